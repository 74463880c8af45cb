// The fault table against the real server, through a fault proxy on loopback: 503 answers, the
// server going down mid-upload and mid-read. Each ends with a clear error; nothing local is lost
// or changed, no archive record is written for an upload that did not finish, and the next try
// after the server is back starts cleanly. (Wrong credentials, a missing bucket and an object
// changed between reads are in S3ClientTests, S3FileManagerTests and ReplayShippingTests.)
#include "FaultProxy.h"
#include "LocalFileReplayArchive.h"
#include "ObjectStore/S3FileManager.h"
#include "ObjectStoreTestSupport.h"
#include "ReplayFileBuilder.h"
#include "ObjectStore/ReplayShipping.h"

#include "HAL/FileManager.h"

using namespace ObjectStore;
using namespace ObjectStoreTest;

namespace
{
FS3Options Through(const FFaultProxy& Proxy)
{
	FS3Options Out = Options();
	Out.Endpoint = Proxy.Endpoint();
	Out.bReuseConnections = false;
	Out.MaxRetries = 2;
	return Out;
}

std::vector<uint8_t> ReadAll(const std::string& Path)
{
	std::ifstream In(Path, std::ios::binary | std::ios::ate);
	std::vector<uint8_t> Bytes(static_cast<size_t>(In.tellg()));
	In.seekg(0);
	In.read(reinterpret_cast<char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
	return Bytes;
}
} // namespace

TEST(ObjectStoreFaults, Answers503AreRetriedUntilTheRetriesRunOut)
{
	SKIP_WITHOUT_OBJECT_STORE();
	FS3Client Direct(Options(), FS3Credentials::FromEnvironment());
	FScopedBucket Bucket(Direct);
	struct FCase
	{
		int Answers503;
		bool bOk;
		int Attempts;
	};
	// Two 503s are within the two retries; three are not.
	const FCase Cases[] = {{0, true, 1}, {2, true, 3}, {3, false, 3}};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Answers503);
		FFaultProxy Proxy(Endpoint());
		Proxy.Answer503(Case.Answers503);
		FS3Client Client(Through(Proxy), FS3Credentials::FromEnvironment());
		const FS3Response Put = Client.PutObject({Bucket.Get(), "r.replay"}, RandomBytes(2000, 1));
		EXPECT_EQ(Put.Ok(), Case.bOk) << Put.Error;
		EXPECT_EQ(Put.Attempts, Case.Attempts);
		if (!Case.bOk)
		{
			EXPECT_EQ(Put.Status, 503);
			EXPECT_NE(Put.Error.find("HTTP 503"), std::string::npos) << Put.Error;
			EXPECT_NE(Put.Error.find("after 3 tries"), std::string::npos) << Put.Error;
		}
	}
}

TEST(ObjectStoreFaults, TheServerGoingDownMidUploadLeavesNoRecordAndTheNextShipStartsClean)
{
	SKIP_WITHOUT_OBJECT_STORE();
	FS3Client Direct(Options(), FS3Credentials::FromEnvironment());
	FScopedBucket Bucket(Direct);
	FScopedFolder Folder;
	// A replay large enough for two parts of 5 MiB: an event carries the bulk.
	FReplayFileBuilder Builder = MakeSampleReplay(7);
	Builder.AddEventChunk(u"big", u"Bulk", u"", 5000, 5000, FReplayFileBuilder::Payload((5 << 20) + 1000, 3));
	const FString Replay = FString::FromUtf8((Folder.Path / "big.replay").string());
	ASSERT_TRUE(Builder.WriteToFile(Replay));
	const std::vector<uint8_t> Before = ReadAll(Replay.ToUtf8());
	FUploadOptions InParts;
	InParts.MultipartThreshold = 5 << 20;
	InParts.PartSize = 5 << 20;
	const FStoreLocation Location{Bucket.Get(), "p"};

	// Requests: list open uploads, start the upload, part 1, part 2: the server goes down while it
	// answers part 1, or the last part (it has the bytes; the client never hears back).
	for (const int Skip : {2, 3})
	{
		SCOPED_TRACE(Skip);
		FFaultProxy Proxy(Endpoint());
		Proxy.StopAfter(Skip, 0);
		FS3Client Client(Through(Proxy), FS3Credentials::FromEnvironment());
		const FShipResult Result = ShipReplayFile(Client, Location, Replay, "big", InParts);
		EXPECT_EQ(Result.Outcome, EShipOutcome::Failed);
		EXPECT_FALSE(Result.Error.empty());
		EXPECT_NE(Result.Error.find(Proxy.Endpoint()), std::string::npos) << "the error names the store: " << Result.Error;
		EXPECT_FALSE(IFileManager::Get().FileExists(LocalFileReplayArchive::GetArchivedFilename(Replay)));
		EXPECT_TRUE(ReadAll(Replay.ToUtf8()) == Before) << "the local file is unchanged";
		EXPECT_EQ(Direct.HeadObject({Bucket.Get(), "p/big.replay"}).Status, 404) << "no object appeared";
	}

	// The server is back: the upload left open is aborted and the replay shipped whole.
	const FShipResult Again = ShipReplayFile(Direct, Location, Replay, "big", InParts);
	ASSERT_EQ(Again.Outcome, EShipOutcome::Shipped) << Again.Error;
	EXPECT_EQ(Again.Parts, 2);
	std::vector<std::string> Open;
	ASSERT_TRUE(Direct.ListMultipartUploads({Bucket.Get(), "p/big.replay"}, Open).Ok());
	EXPECT_TRUE(Open.empty());
	EXPECT_TRUE(LocalFileReplayArchive::IsArchived(Replay));
	const FS3Response Stored = Direct.GetObject({Bucket.Get(), "p/big.replay"});
	EXPECT_TRUE(Stored.Body == std::string(Before.begin(), Before.end()));
}

TEST(ObjectStoreFaults, TheServerGoingDownMidReadFailsTheReadWithoutWrongBytes)
{
	SKIP_WITHOUT_OBJECT_STORE();
	FS3Client Direct(Options(), FS3Credentials::FromEnvironment());
	FScopedBucket Bucket(Direct);
	const std::vector<uint8_t> Bytes = RandomBytes(64 << 10, 8);
	ASSERT_TRUE(Direct.PutObject({Bucket.Get(), "m.replay"}, Bytes).Ok());
	// Cut at the start or in the middle of an answer: the client has part of it. Without reading
	// ahead the cut answer is the one the later read asks for; with it, the one fetching ahead,
	// which the later read then waits for and has to fetch again.
	for (const int32_t ReadAhead : {0, 4})
	{
		for (const int64_t CutAt : {int64_t(0), int64_t(9000)})
		{
			SCOPED_TRACE(std::to_string(ReadAhead) + " blocks ahead, cut at " + std::to_string(CutAt));
			FFaultProxy Proxy(Endpoint());
			FS3FileManagerSettings Small;
			Small.BlockBytes = 16 << 10;
			Small.MaxReadAheadBlocks = ReadAhead;
			FS3ReadOnlyFileManager Files(Through(Proxy), FS3Credentials::FromEnvironment(), Bucket.Get(), "", FString(u"/.localreplay-s3-test"), Small);
			std::unique_ptr<FArchive> Reader = Files.CreateFileReader(FString(u"/.localreplay-s3-test/m.replay"));
			ASSERT_TRUE(Reader);
			// Requests: the HEAD, the first block, then (reading ahead) the blocks after it.
			if (ReadAhead > 0) Proxy.StopAfter(2, CutAt);
			std::vector<uint8_t> First(100);
			Reader->Serialize(First.data(), 100);
			ASSERT_FALSE(Reader->IsError()) << Files.LastError();
			EXPECT_TRUE(std::equal(First.begin(), First.end(), Bytes.begin()));
			if (ReadAhead == 0) Proxy.StopAfter(2, CutAt);
			std::vector<uint8_t> Later(20000, 0xEE);
			Reader->Seek(16 << 10);
			Reader->Serialize(Later.data(), 20000);
			EXPECT_TRUE(Reader->IsError());
			EXPECT_EQ(Later, std::vector<uint8_t>(20000, 0xEE)) << "nothing is copied from a cut answer";
			EXPECT_NE(Files.LastError().find(Proxy.Endpoint()), std::string::npos) << Files.LastError();
		}
	}
}
