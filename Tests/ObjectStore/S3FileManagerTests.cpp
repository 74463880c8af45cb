// The read-only file manager over a bucket: the bytes a reader gets are the object's, whatever the
// block boundaries; the cache stays within its bound; an object replaced between reads, or a store
// that cannot be reached, fails the read without copying anything; nothing is written under it.
#include "ObjectStore/S3FileManager.h"
#include "ObjectStoreTestSupport.h"

#include <thread>

using namespace ObjectStore;
using namespace ObjectStoreTest;

namespace
{
const FString Mount(u"/.localreplay-s3-test/mount");

FString Under(const char* Name)
{
	return Mount + u"/" + FString::FromUtf8(Name);
}

struct FStoreFixture
{
	FStoreFixture() : Client(Options(), FS3Credentials::FromEnvironment()), Bucket(Client) {}
	FS3Client Client;
	FScopedBucket Bucket;
};
} // namespace

TEST(S3FileManager, ReadersGetTheObjectsBytesAcrossBlocksAndTheCacheStaysBounded)
{
	SKIP_WITHOUT_OBJECT_STORE();
	FStoreFixture Store;
	const std::vector<uint8_t> Bytes = RandomBytes(40000, 3);
	ASSERT_TRUE(Store.Client.PutObject({Store.Bucket.Get(), "p/a.replay"}, Bytes).Ok());
	ASSERT_TRUE(Store.Client.PutObject({Store.Bucket.Get(), "p/b.replay"}, BytesOf("bb")).Ok());
	ASSERT_TRUE(Store.Client.PutObject({Store.Bucket.Get(), "p/notes.txt"}, BytesOf("n")).Ok());
	ASSERT_TRUE(Store.Client.PutObject({Store.Bucket.Get(), "p/deeper/c.replay"}, BytesOf("c")).Ok());
	ASSERT_TRUE(Store.Client.PutObject({Store.Bucket.Get(), "elsewhere.replay"}, BytesOf("e")).Ok());

	FS3FileManagerSettings Small;
	Small.BlockBytes = 4096;
	Small.MaxCachedBlocks = 4;
	// One range at a time and nothing read ahead, so that what the cache keeps is exact.
	Small.ParallelFetches = 1;
	Small.MaxReadAheadBlocks = 0;
	FS3ReadOnlyFileManager Files(Options(), FS3Credentials::FromEnvironment(), Store.Bucket.Get(), "p", Mount, Small);

	TArray<FString> Found;
	Files.FindFiles(Found, Under("*.replay"), true, false);
	ASSERT_EQ(Found.Num(), 2) << Files.LastError();
	EXPECT_EQ(Found[0], FString(u"a.replay"));
	EXPECT_EQ(Found[1], FString(u"b.replay"));
	EXPECT_EQ(Files.FileSize(Under("a.replay")), 40000);
	EXPECT_TRUE(Files.FileExists(Under("deeper/c.replay")));
	EXPECT_FALSE(Files.FileExists(Under("missing.replay")));
	EXPECT_GT(Files.GetTimeStamp(Under("a.replay")).GetTicks(), FDateTime(2020, 1, 1).GetTicks());
	EXPECT_TRUE(Files.DirectoryExists(Under("deeper")));
	EXPECT_FALSE(Files.DirectoryExists(Under("nothing-here")));

	std::unique_ptr<FArchive> Reader = Files.CreateFileReader(Under("a.replay"));
	ASSERT_TRUE(Reader);
	EXPECT_EQ(Reader->TotalSize(), 40000);
	// Reads inside a block, across one boundary, across several, and the last bytes.
	const std::pair<int64, int64> Reads[] = {{0, 100}, {4000, 200}, {5000, 15000}, {39990, 10}, {100, 1}};
	for (const auto& [Offset, Length] : Reads)
	{
		std::vector<uint8_t> Got(static_cast<size_t>(Length));
		Reader->Seek(Offset);
		Reader->Serialize(Got.data(), Length);
		ASSERT_FALSE(Reader->IsError()) << Offset << ": " << Files.LastError();
		EXPECT_TRUE(std::equal(Got.begin(), Got.end(), Bytes.begin() + Offset)) << Offset;
		EXPECT_EQ(Reader->Tell(), Offset + Length);
	}

	// The cache: a whole read fetches the ten blocks once; another reader then finds the last four
	// in the cache, and the first one evicted.
	FS3ReadOnlyFileManager Fresh(Options(), FS3Credentials::FromEnvironment(), Store.Bucket.Get(), "p", Mount, Small);
	std::unique_ptr<FArchive> Whole = Fresh.CreateFileReader(Under("a.replay"));
	std::vector<uint8_t> All(40000);
	Whole->Serialize(All.data(), 40000);
	ASSERT_FALSE(Whole->IsError()) << Fresh.LastError();
	EXPECT_TRUE(All == Bytes);
	EXPECT_EQ(Fresh.BlocksFetched(), 10);
	std::unique_ptr<FArchive> Second = Fresh.CreateFileReader(Under("a.replay"));
	const int64_t FromCacheBefore = Fresh.BlocksFromCache();
	uint8_t One = 0;
	Second->Seek(39000);
	Second->Serialize(&One, 1);
	EXPECT_EQ(One, Bytes[39000]);
	EXPECT_EQ(Fresh.BlocksFromCache() - FromCacheBefore, 1);
	EXPECT_EQ(Fresh.BlocksFetched(), 10);
	Second->Seek(0);
	Second->Serialize(&One, 1);
	EXPECT_EQ(One, Bytes[0]);
	EXPECT_EQ(Fresh.BlocksFetched(), 11) << "the first block was evicted: at most 4 are kept";

	// A read past the end fails and copies nothing.
	std::vector<uint8_t> Past(20, 0xAB);
	Reader->Seek(39990);
	Reader->Serialize(Past.data(), 20);
	EXPECT_TRUE(Reader->IsError());
	EXPECT_EQ(Past, std::vector<uint8_t>(20, 0xAB));

	// Nothing is written, moved or deleted under the mount; other paths reach the disk.
	EXPECT_EQ(Files.CreateFileWriter(Under("new.replay")), nullptr);
	EXPECT_FALSE(Files.Move(Under("c.replay"), Under("a.replay")));
	EXPECT_FALSE(Files.Delete(Under("a.replay")));
	EXPECT_TRUE(Files.FileExists(Under("a.replay")));
	FScopedFolder Local;
	const std::string LocalFile = Local.File("local.bin", {1, 2, 3});
	EXPECT_EQ(Files.FileSize(FString::FromUtf8(LocalFile)), 3);
}

TEST(S3FileManager, ForwardReadsAreFetchedAheadInLargeRangesAndLargeReadsInParallel)
{
	SKIP_WITHOUT_OBJECT_STORE();
	FStoreFixture Store;
	const std::vector<uint8_t> Bytes = RandomBytes(1 << 20, 21);
	ASSERT_TRUE(Store.Client.PutObject({Store.Bucket.Get(), "long.replay"}, Bytes).Ok());
	FS3FileManagerSettings Small;
	Small.BlockBytes = 4096;
	Small.MaxCachedBlocks = 32;
	Small.MaxRangeBytes = 32 << 10;
	Small.MaxReadAheadBlocks = 16;
	struct FCase
	{
		const char* What;
		int64 Step;
		// At most this many GETs for the 256 blocks.
		int64_t MaxRanges;
	};
	// Forward in small reads: the read-ahead grows to 16 blocks, fetched 8 to a range. In one read:
	// ranges of 8 blocks, four at a time.
	const FCase Cases[] = {{"forward in 1000-byte reads", 1000, 256 / 8 + 8}, {"one read", 1 << 20, 256 / 8}};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.What);
		FS3ReadOnlyFileManager Files(Options(), FS3Credentials::FromEnvironment(), Store.Bucket.Get(), "", Mount, Small);
		std::unique_ptr<FArchive> Reader = Files.CreateFileReader(Under("long.replay"));
		ASSERT_TRUE(Reader);
		std::vector<uint8_t> Got(Bytes.size());
		for (int64 Offset = 0; Offset < static_cast<int64>(Bytes.size()); Offset += Case.Step)
		{
			const int64 Length = std::min<int64>(Case.Step, static_cast<int64>(Bytes.size()) - Offset);
			Reader->Serialize(Got.data() + Offset, Length);
			ASSERT_FALSE(Reader->IsError()) << Offset << ": " << Files.LastError();
			ASSERT_LE(Files.BlocksCached(), 32);
		}
		EXPECT_TRUE(Got == Bytes);
		EXPECT_LE(Files.RangesFetched(), Case.MaxRanges);
		EXPECT_GE(Files.BlocksFetched(), 256);
	}

	// Going backwards reads no more than it needs.
	FS3ReadOnlyFileManager Files(Options(), FS3Credentials::FromEnvironment(), Store.Bucket.Get(), "", Mount, Small);
	std::unique_ptr<FArchive> Reader = Files.CreateFileReader(Under("long.replay"));
	for (int64 Offset = (1 << 20) - 4096; Offset >= (1 << 20) - 10 * 4096; Offset -= 4096)
	{
		uint8_t One = 0;
		Reader->Seek(Offset);
		Reader->Serialize(&One, 1);
		EXPECT_EQ(One, Bytes[static_cast<size_t>(Offset)]);
	}
	EXPECT_EQ(Files.BlocksFetched(), 10);
}

TEST(S3FileManager, AnObjectReplacedBetweenReadsFailsTheReadWithoutCopying)
{
	SKIP_WITHOUT_OBJECT_STORE();
	FStoreFixture Store;
	const FS3Target Target{Store.Bucket.Get(), "m.replay"};
	const std::vector<uint8_t> First = RandomBytes(20000, 4);
	ASSERT_TRUE(Store.Client.PutObject(Target, First).Ok());
	FS3FileManagerSettings Small;
	Small.BlockBytes = 4096;
	FS3ReadOnlyFileManager Files(Options(), FS3Credentials::FromEnvironment(), Store.Bucket.Get(), "", Mount, Small);
	std::unique_ptr<FArchive> Reader = Files.CreateFileReader(Under("m.replay"));
	ASSERT_TRUE(Reader);
	std::vector<uint8_t> Head(100);
	Reader->Serialize(Head.data(), 100);
	ASSERT_FALSE(Reader->IsError()) << Files.LastError();

	// Same size, other bytes: only the ETag tells.
	ASSERT_TRUE(Store.Client.PutObject(Target, RandomBytes(20000, 5)).Ok());
	std::vector<uint8_t> Later(5000, 0xCD);
	Reader->Seek(10000);
	Reader->Serialize(Later.data(), 5000);
	EXPECT_TRUE(Reader->IsError());
	EXPECT_EQ(Later, std::vector<uint8_t>(5000, 0xCD));
	EXPECT_NE(Files.LastError().find("changed while it was read"), std::string::npos) << Files.LastError();
}

TEST(S3FileManager, AStoreThatCannotBeReachedFailsReadsWithItsReason)
{
	SKIP_WITHOUT_OBJECT_STORE();
	FStoreFixture Store;
	ASSERT_TRUE(Store.Client.PutObject({Store.Bucket.Get(), "m.replay"}, RandomBytes(9000, 6)).Ok());
	FS3FileManagerSettings Small;
	Small.BlockBytes = 4096;
	FS3ReadOnlyFileManager Files(Options(), FS3Credentials::FromEnvironment(), Store.Bucket.Get(), "", Mount, Small);
	std::unique_ptr<FArchive> Reader = Files.CreateFileReader(Under("m.replay"));
	ASSERT_TRUE(Reader);

	// The object goes away under the reader (as when a store loses it or the bucket is emptied).
	ASSERT_TRUE(Store.Client.DeleteObject({Store.Bucket.Get(), "m.replay"}).Ok());
	std::vector<uint8_t> Got(100, 0);
	Reader->Serialize(Got.data(), 100);
	EXPECT_TRUE(Reader->IsError());
	EXPECT_EQ(Got, std::vector<uint8_t>(100, 0));
	EXPECT_FALSE(Files.LastError().empty());

	FS3Credentials Wrong = FS3Credentials::FromEnvironment();
	Wrong.SecretAccessKey += "-wrong";
	FS3ReadOnlyFileManager Denied(Options(), Wrong, Store.Bucket.Get(), "", Mount, Small);
	TArray<FString> Found;
	Denied.FindFiles(Found, Under("*.replay"), true, false);
	EXPECT_EQ(Found.Num(), 0);
	EXPECT_NE(Denied.LastError().find("403"), std::string::npos) << Denied.LastError();
}

TEST(S3FileManager, ReadersOnSeveralThreadsShareOneManager)
{
	// As the module's workers and the game thread do: readers of their own, one manager, one cache.
	SKIP_WITHOUT_OBJECT_STORE();
	FStoreFixture Store;
	const std::vector<uint8_t> Bytes = RandomBytes(64 << 10, 12);
	ASSERT_TRUE(Store.Client.PutObject({Store.Bucket.Get(), "shared.replay"}, Bytes).Ok());
	FS3FileManagerSettings Small;
	Small.BlockBytes = 4096;
	Small.MaxCachedBlocks = 6;
	FS3ReadOnlyFileManager Files(Options(), FS3Credentials::FromEnvironment(), Store.Bucket.Get(), "", Mount, Small);
	std::atomic<int> Mismatches{0};
	std::vector<std::thread> Threads;
	for (int Thread = 0; Thread < 4; ++Thread)
	{
		Threads.emplace_back([&, Thread] {
			std::unique_ptr<FArchive> Reader = Files.CreateFileReader(Under("shared.replay"));
			for (int Step = 0; Reader && Step < 24; ++Step)
			{
				const int64 Offset = ((Thread * 7 + Step * 5) % 15) * 4000;
				std::vector<uint8_t> Got(3000);
				Reader->Seek(Offset);
				Reader->Serialize(Got.data(), 3000);
				if (Reader->IsError() || !std::equal(Got.begin(), Got.end(), Bytes.begin() + Offset)) ++Mismatches;
			}
			if (!Reader) ++Mismatches;
		});
	}
	for (std::thread& Thread : Threads) Thread.join();
	EXPECT_EQ(Mismatches.load(), 0) << Files.LastError();
	EXPECT_GT(Files.BlocksFromCache(), 0);
}
