// Shipping replays to the local Swift: only finished replays go, the stored object is the file's
// bytes, the archive record is written only after the check, a second ship of an unchanged replay
// sends nothing, and a failed upload leaves no record; the local file is never changed.
#include "LocalFileReplayArchive.h"
#include "ObjectStoreTestSupport.h"
#include "ReplayFileBuilder.h"
#include "ObjectStore/ReplayShipping.h"

#include "HAL/FileManager.h"

using namespace ObjectStore;
using namespace ObjectStoreTest;

namespace
{
// Reads the raw bytes through stream-buffer iterators, which skip no whitespace and translate
// nothing in binary mode. A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadAll(const std::string& Path)
{
	std::ifstream In(Path, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

// The order of the members matters: Bucket keeps a reference to Client and uses it again in its
// destructor, so Client has to be built first and destroyed last. Location is filled in the
// constructor body because it needs the bucket's generated name.
struct FShipFixture
{
	FShipFixture() : Client(Options(), FS3Credentials::FromEnvironment()), Bucket(Client) { Location = {Bucket.Get(), "team/replays"}; }

	// Writes a sample replay as Name.replay into the fixture's folder and returns its path. A
	// failed write is reported with EXPECT because gtest's ASSERT macros only work in functions
	// that return void.
	FString Replay(const char* Name, bool bLive)
	{
		FReplayFileBuilder Builder = MakeSampleReplay(7);
		Builder.bIsLive = bLive;
		const FString Path = FString::FromUtf8((Folder.Path / (std::string(Name) + ".replay")).string());
		EXPECT_TRUE(Builder.WriteToFile(Path));
		return Path;
	}

	FS3Client Client;
	FScopedBucket Bucket;
	FScopedFolder Folder;
	FStoreLocation Location;
};
} // namespace

TEST(ReplayShipping, OnlyFinishedReplaysAreShippedAndTheirRecordFollowsTheCheck)
{
	SKIP_WITHOUT_OBJECT_STORE();
	FShipFixture Ship;
	const FString Finished = Ship.Replay("finished", false);
	// The next two replays are written alike, both flagged live. Only the lock taken below on the
	// second separates one that was cut off from one still being recorded, so the two refusals
	// must have different reasons.
	const FString Abandoned = Ship.Replay("abandoned", true);
	const FString Recording = Ship.Replay("recording", true);
	const FString Garbage = FString::FromUtf8(Ship.Folder.File("garbage.replay", RandomBytes(300, 2)));
	// A recorder holds the live file's lock, as the module's recording does.
	std::unique_ptr<FArchive> Recorder = IFileManager::Get().CreateFileWriter(Recording, FILEWRITE_Append | FILEWRITE_Lock);
	// The writer has to stay open until the loop is done, since closing it would give up the lock
	// and the recording case would look like the abandoned one.
	ASSERT_TRUE(Recorder);

	struct FCase
	{
		const char* Name;
		FString File;
		EShipOutcome Outcome;
		const char* Reason;
	};
	const FCase Cases[] = {
		{"finished", Finished, EShipOutcome::Shipped, ""},
		{"abandoned", Abandoned, EShipOutcome::Refused, "was cut off"},
		{"recording", Recording, EShipOutcome::Refused, "is being recorded"},
		{"garbage", Garbage, EShipOutcome::Refused, "not a readable replay"},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		// Bytes and timestamp are both taken before shipping: a rewrite with identical bytes would
		// pass the comparison of contents but still move the timestamp.
		const std::vector<uint8_t> Before = ReadAll(Case.File.ToUtf8());
		const FDateTime TimeBefore = IFileManager::Get().GetTimeStamp(Case.File);
		const FShipResult Result = ShipReplayFile(Ship.Client, Ship.Location, Case.File, Case.Name);
		EXPECT_EQ(Result.Outcome, Case.Outcome) << Result.Error;
		EXPECT_NE(Result.Error.find(Case.Reason), std::string::npos) << Result.Error;
		// The URL is expected for refused replays too, for example one ending in
		// /team/replays/garbage.replay, so a caller can name the target whatever the outcome.
		EXPECT_EQ(Result.Url, "s3://" + Ship.Bucket.Get() + "/team/replays/" + Case.Name + ".replay");
		// Asks the store itself what it holds instead of relying on the result that ShipReplayFile
		// returned.
		const FS3Response Stored = Ship.Client.GetObject({Ship.Bucket.Get(), Ship.Location.KeyOf(Case.Name)});
		EXPECT_EQ(LocalFileReplayArchive::IsArchived(Case.File), Case.Outcome == EShipOutcome::Shipped);
		if (Case.Outcome == EShipOutcome::Shipped)
		{
			ASSERT_TRUE(Stored.Ok()) << Stored.Error;
			EXPECT_TRUE(Stored.Body == std::string(Before.begin(), Before.end())) << "the stored object is the file, byte for byte";
			FLocalFileArchiveRecord Record;
			ASSERT_TRUE(LocalFileReplayArchive::ReadRecord(Case.File, Record));
			EXPECT_EQ(Record.Location.ToUtf8(), Result.Url);
			// Ties the local record to the stored copy: the checksum written down must be the ETag
			// the store reports for the object now.
			EXPECT_EQ(Record.StoredChecksum.ToUtf8(), Stored.ETag());
		}
		else
		{
			EXPECT_EQ(Stored.Status, 404) << "nothing was sent";
		}
		EXPECT_TRUE(ReadAll(Case.File.ToUtf8()) == Before) << "the local file is never changed";
		EXPECT_EQ(IFileManager::Get().GetTimeStamp(Case.File), TimeBefore);
	}

	// Shipped again unchanged: only checked. Once the stored copy is gone, sent again.
	EXPECT_EQ(ShipReplayFile(Ship.Client, Ship.Location, Finished, "finished").Outcome, EShipOutcome::AlreadyArchived);
	// The replay and its record stay on disk, so a ship that looked at the record alone would
	// still answer AlreadyArchived. Expecting Shipped proves that the store is asked as well.
	ASSERT_TRUE(Ship.Client.DeleteObject({Ship.Bucket.Get(), Ship.Location.KeyOf("finished")}).Ok());
	EXPECT_EQ(ShipReplayFile(Ship.Client, Ship.Location, Finished, "finished").Outcome, EShipOutcome::Shipped);
	EXPECT_TRUE(Ship.Client.HeadObject({Ship.Bucket.Get(), Ship.Location.KeyOf("finished")}).Ok());
}

TEST(ReplayShipping, AFailedUploadLeavesNoRecord)
{
	SKIP_WITHOUT_OBJECT_STORE();
	FShipFixture Ship;
	const FString Finished = Ship.Replay("m", false);
	struct FCase
	{
		const char* What;
		FStoreLocation Location;
		FS3Credentials Credentials;
		const char* Reason;
	};
	FS3Credentials Wrong = FS3Credentials::FromEnvironment();
	// The access key id stays valid and only the secret differs, so the request is refused for its
	// signature.
	Wrong.SecretAccessKey += "x";
	const FCase Cases[] = {
		{"missing bucket", {UniqueName("lrmissing"), ""}, FS3Credentials::FromEnvironment(), "NoSuchBucket"},
		{"wrong credentials", Ship.Location, Wrong, "403"},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.What);
		FS3Client Client(Options(), Case.Credentials);
		// Both cases ship the same file, which works only because neither may leave a record
		// behind.
		const FShipResult Result = ShipReplayFile(Client, Case.Location, Finished, "m");
		EXPECT_EQ(Result.Outcome, EShipOutcome::Failed);
		EXPECT_NE(Result.Error.find(Case.Reason), std::string::npos) << Result.Error;
		// Looks for the record file on disk rather than asking IsArchived, so a file left behind
		// in any state fails the test.
		EXPECT_FALSE(IFileManager::Get().FileExists(LocalFileReplayArchive::GetArchivedFilename(Finished)));
	}
}
