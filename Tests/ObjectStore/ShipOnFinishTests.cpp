// Ship on finish against the local Swift: recordings made through the module are shipped by the
// host-side shipper on its own thread when they finish, and count as archived only once the stored
// copy was checked; a failed upload is tried again; what a stop leaves (an upload failed or cut
// off) is shipped when shipping starts again; and while shipping runs, the clean-up of automatic
// replays deletes none that is not archived.
#include "FaultProxy.h"
#include "LocalFileReplayArchive.h"
#include "ObjectStore/ReplayShipOnFinish.h"
#include "ObjectStoreTestSupport.h"
#include "Misc/Paths.h"
#include "RecordingTestHelpers.h"

#include <chrono>
#include <functional>
#include <map>
#include <thread>

using namespace ObjectStore;
using namespace ObjectStoreTest;

namespace
{
class FShipOnFinishTest : public FRecordingTest
{
protected:
	FShipOnFinishTest() : Direct(Options(), FS3Credentials::FromEnvironment()) {}

	void SetUp() override
	{
		FRecordingTest::SetUp();
		SKIP_WITHOUT_OBJECT_STORE();
		Bucket.emplace(Direct);
	}

	// Settings for a shipper of this test's folder, talking to Endpoint (the store, or a proxy).
	FShipOnFinishSettings Settings(const std::string& Endpoint) const
	{
		FShipOnFinishSettings Out;
		Out.Store = Options();
		Out.Store.Endpoint = Endpoint;
		// A proxy counts one request per connection; the client's own retries are out of the way.
		Out.Store.bReuseConnections = false;
		Out.Store.MaxRetries = 0;
		Out.Credentials = FS3Credentials::FromEnvironment();
		Out.Location = {Bucket->Get(), "ships"};
		Out.CatchUpFolders = {GetDemoPath()};
		Out.RetryDelaySeconds = 0.05;
		Out.MaxRetryDelaySeconds = 0.2;
		return Out;
	}

	// Every try a shipper made, heard on its thread.
	struct FHeard
	{
		std::mutex Mutex;
		std::vector<FShipAttempt> Attempts;
		std::vector<std::thread::id> Threads;
		// Whether the replay counted as archived when the try was reported.
		std::vector<bool> bArchivedThen;

		void Listen(FReplayShipOnFinish& Shipper)
		{
			Shipper.OnAttempt = [this](const FShipAttempt& Attempt) {
				std::lock_guard Lock(Mutex);
				Attempts.push_back(Attempt);
				Threads.push_back(std::this_thread::get_id());
				bArchivedThen.push_back(LocalFileReplayArchive::IsArchived(Attempt.Filename));
			};
		}
		size_t Count()
		{
			std::lock_guard Lock(Mutex);
			return Attempts.size();
		}
	};

	// Real time: the shipper's thread does not follow the test clock.
	static bool WaitFor(const std::function<bool()>& Condition, double Seconds = 30.0)
	{
		const auto Until = std::chrono::steady_clock::now() + std::chrono::duration<double>(Seconds);
		while (!Condition())
		{
			if (std::chrono::steady_clock::now() > Until) return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return true;
	}

	// Starts Shipper and waits until its look through the folder is done, so that it never meets
	// the recording a test makes next half written.
	static void StartSettled(FReplayShipOnFinish& Shipper)
	{
		Shipper.Start();
		ASSERT_TRUE(WaitFor([&] { return Shipper.GetPendingCount() == 0; }));
	}

	// A short recording through the module, stopped as the host's demo recorder stops it; an empty
	// name takes an automatic one. The file's name.
	FString Record(const FString& StreamName, uint8 Seed)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		const std::optional<FStartStreamingResult> Started = Start(*Streamer, RecordParams(StreamName), &Header);
		EXPECT_TRUE(Started && Started->Result == EStreamingOperationResult::Success);
		WaitIdle(*Streamer);
		Write(Streamer->GetStreamingArchive(), Bytes(3000, Seed));
		Streamer->UpdateTotalDemoTime(2000);
		const FFinishedListener Finished;
		Stop(*Streamer);
		EXPECT_EQ(Finished.Heard.Num(), 1);
		return Finished.Heard.Num() == 1 ? Finished.Heard[0].Value : FString();
	}

	std::string Stored(const FString& StreamName) const { return Direct.GetObject({Bucket->Get(), "ships/" + StreamName.ToUtf8() + ".replay"}).Body; }
	static std::string Local(const FString& File)
	{
		const TArray<uint8> Bytes = ReadFile(File);
		return std::string(reinterpret_cast<const char*>(Bytes.GetData()), static_cast<size_t>(Bytes.Num()));
	}
	static int32 KeepUnarchived() { return IConsoleManager::Get().FindConsoleVariable(u"localReplay.KeepUnarchivedReplays")->GetInt(); }

	mutable FS3Client Direct;
	std::optional<FScopedBucket> Bucket;
	const TArray<uint8> Header = Bytes(40, 2);
};

TEST_F(FShipOnFinishTest, AFinishedRecordingIsShippedOnTheShippersThreadAndArchivedOnceChecked)
{
	ASSERT_EQ(KeepUnarchived(), 0);
	FHeard Heard;
	FReplayShipOnFinish Shipper(Settings(Endpoint()));
	Heard.Listen(Shipper);
	StartSettled(Shipper);
	EXPECT_EQ(KeepUnarchived(), 1) << "the clean-up keeps what is not archived while shipping runs";

	const FString File = Record(FString(u"final"), 5);
	ASSERT_TRUE(WaitFor([&] { return Heard.Count() >= 1; }));
	Shipper.Stop();
	ASSERT_EQ(Heard.Attempts.size(), 1u);
	EXPECT_EQ(Heard.Attempts[0].Result.Outcome, EShipOutcome::Shipped) << Heard.Attempts[0].Result.Error;
	EXPECT_NE(Heard.Threads[0], std::this_thread::get_id()) << "never on the game thread";
	EXPECT_TRUE(Heard.bArchivedThen[0]);
	EXPECT_TRUE(Stored(u"final") == Local(File)) << "the stored copy is the file";
	FLocalFileArchiveRecord Record;
	ASSERT_TRUE(LocalFileReplayArchive::IsArchived(File, &Record));
	EXPECT_EQ(Record.Location.ToUtf8(), "s3://" + Bucket->Get() + "/ships/final.replay");
	EXPECT_EQ(KeepUnarchived(), 0) << "Stop puts the setting back";
}

TEST_F(FShipOnFinishTest, AFailedUploadIsTriedAgainAndCountsAsArchivedOnlyOnceItSucceeds)
{
	// The first try's two requests (open uploads, PUT) get 503s; the retry reaches the store.
	FFaultProxy Proxy(Endpoint());
	Proxy.Answer503(2);
	FHeard Heard;
	FReplayShipOnFinish Shipper(Settings(Proxy.Endpoint()));
	Heard.Listen(Shipper);
	StartSettled(Shipper);
	const FString File = Record(FString(u"flaky"), 7);
	ASSERT_TRUE(WaitFor([&] { return Heard.Count() >= 2; }));
	Shipper.Stop();
	ASSERT_EQ(Heard.Attempts.size(), 2u);
	EXPECT_EQ(Heard.Attempts[0].Result.Outcome, EShipOutcome::Failed);
	EXPECT_NE(Heard.Attempts[0].Result.Error.find("503"), std::string::npos) << Heard.Attempts[0].Result.Error;
	EXPECT_TRUE(Heard.Attempts[0].bWillRetry);
	EXPECT_FALSE(Heard.bArchivedThen[0]);
	EXPECT_EQ(Heard.Attempts[1].Attempt, 2);
	EXPECT_EQ(Heard.Attempts[1].Result.Outcome, EShipOutcome::Shipped) << Heard.Attempts[1].Result.Error;
	EXPECT_TRUE(LocalFileReplayArchive::IsArchived(File));
	EXPECT_TRUE(Stored(u"flaky") == Local(File)) << "the stored copy is the file";
	EXPECT_EQ(Log.Count(u"Shipped flaky to s3://" + FString::FromUtf8(Bucket->Get()) + u"/ships/flaky.replay.", ELogVerbosity::Display), 1);
}

TEST_F(FShipOnFinishTest, WhatAStopLeavesUnshippedIsShippedWhenShippingStartsAgain)
{
	// Beside the recording: a replay cut off while it was recorded, and one already archived.
	FReplayFileBuilder Abandoned = MakeSampleReplay(7);
	Abandoned.bIsLive = true;
	ASSERT_TRUE(Abandoned.WriteToFile(GetDemoFile(FString(u"cutoff"))));
	ASSERT_TRUE(MakeSampleReplay(7).WriteToFile(GetDemoFile(FString(u"old"))));
	ASSERT_EQ(ShipReplayFile(Direct, {Bucket->Get(), "ships"}, GetDemoFile(FString(u"old")), "old").Outcome, EShipOutcome::Shipped);

	FString File;
	{
		// The store is down for the whole session.
		FFaultProxy Proxy(Endpoint());
		Proxy.Stop();
		FHeard Heard;
		FReplayShipOnFinish Shipper(Settings(Proxy.Endpoint()));
		Heard.Listen(Shipper);
		StartSettled(Shipper);
		File = Record(FString(u"unlucky"), 9);
		ASSERT_TRUE(WaitFor([&] {
			std::lock_guard Lock(Heard.Mutex);
			return std::count_if(Heard.Attempts.begin(), Heard.Attempts.end(), [](const FShipAttempt& A) { return A.StreamName == "unlucky"; }) >= 2;
		}));
		Shipper.Stop();
		EXPECT_GE(Shipper.GetPendingCount(), 1);
		for (const FShipAttempt& Attempt : Heard.Attempts)
		{
			EXPECT_NE(Attempt.StreamName, "old") << "an archived replay is not sent again";
			EXPECT_NE(Attempt.Result.Outcome, EShipOutcome::Shipped) << Attempt.StreamName;
		}
		EXPECT_FALSE(LocalFileReplayArchive::IsArchived(File));
		EXPECT_EQ(Log.Count(u"Stopped; replays not shipped yet: 1. They are shipped when shipping starts again.", ELogVerbosity::Display), 1);
	}

	FHeard Heard;
	FReplayShipOnFinish Shipper(Settings(Endpoint()));
	Heard.Listen(Shipper);
	Shipper.Start();
	ASSERT_TRUE(WaitFor([&] { return Shipper.GetPendingCount() == 0 && Heard.Count() >= 2; }));
	Shipper.Stop();
	std::map<std::string, EShipOutcome> Outcomes;
	for (const FShipAttempt& Attempt : Heard.Attempts) Outcomes[Attempt.StreamName] = Attempt.Result.Outcome;
	EXPECT_EQ(Outcomes.size(), 2u) << "the archived replay is not even looked at again";
	EXPECT_EQ(Outcomes["unlucky"], EShipOutcome::Shipped);
	EXPECT_EQ(Outcomes["cutoff"], EShipOutcome::Refused);
	EXPECT_TRUE(LocalFileReplayArchive::IsArchived(File));
	EXPECT_TRUE(Stored(u"unlucky") == Local(File)) << "the stored copy is the file";
	EXPECT_EQ(Direct.HeadObject({Bucket->Get(), "ships/cutoff.replay"}).Status, 404);
}

TEST_F(FShipOnFinishTest, StopCutsOffAnUploadInProgressAndTheNextStartShipsItWhole)
{
	// Two parts of 5 MiB; an event carries the bulk.
	FReplayFileBuilder Big = MakeSampleReplay(7);
	Big.AddEventChunk(u"big", u"Bulk", u"", 5000, 5000, FReplayFileBuilder::Payload((5 << 20) + 1000, 3));
	const FString File = GetDemoFile(FString(u"big"));
	ASSERT_TRUE(Big.WriteToFile(File));
	FShipOnFinishSettings InParts = Settings(Endpoint());
	InParts.Upload.MultipartThreshold = 5 << 20;
	InParts.Upload.PartSize = 5 << 20;

	std::atomic<bool> bFirstPartSent{false};
	FHeard Heard;
	{
		FShipOnFinishSettings Slow = InParts;
		Slow.Upload.Progress = [&](int64_t Sent, int64_t) {
			if (Sent > 0 && !bFirstPartSent.exchange(true))
			{
				// Hold the second part back until Stop has cancelled it.
				std::this_thread::sleep_for(std::chrono::milliseconds(300));
			}
		};
		FReplayShipOnFinish Shipper(Slow);
		Heard.Listen(Shipper);
		Shipper.Start();
		ASSERT_TRUE(WaitFor([&] { return bFirstPartSent.load(); }));
		Shipper.Stop();
	}
	ASSERT_EQ(Heard.Attempts.size(), 1u);
	EXPECT_EQ(Heard.Attempts[0].Result.Outcome, EShipOutcome::Failed);
	EXPECT_NE(Heard.Attempts[0].Result.Error.find("cancelled"), std::string::npos) << Heard.Attempts[0].Result.Error;
	EXPECT_FALSE(Heard.Attempts[0].bWillRetry);
	EXPECT_FALSE(LocalFileReplayArchive::IsArchived(File));
	EXPECT_EQ(Direct.HeadObject({Bucket->Get(), "ships/big.replay"}).Status, 404);

	FHeard Again;
	FReplayShipOnFinish Shipper(InParts);
	Again.Listen(Shipper);
	Shipper.Start();
	ASSERT_TRUE(WaitFor([&] { return Again.Count() >= 1; }));
	Shipper.Stop();
	EXPECT_EQ(Again.Attempts[0].Result.Outcome, EShipOutcome::Shipped) << Again.Attempts[0].Result.Error;
	EXPECT_EQ(Again.Attempts[0].Result.Parts, 2);
	std::vector<std::string> Open;
	ASSERT_TRUE(Direct.ListMultipartUploads({Bucket->Get(), "ships/big.replay"}, Open).Ok());
	EXPECT_TRUE(Open.empty()) << "the upload cut off was aborted";
	EXPECT_TRUE(Stored(u"big") == Local(File)) << "the stored copy is the file";
}

TEST_F(FShipOnFinishTest, TheCleanUpDeletesNoAutomaticReplayBeforeItsCopyIsKept)
{
	FScopedReplayNamingConfig Config;
	Config.MaxReplays(2);
	TArray<FString> Files;
	{
		FFaultProxy Proxy(Endpoint());
		Proxy.Stop();
		FReplayShipOnFinish Shipper(Settings(Proxy.Endpoint()));
		StartSettled(Shipper);
		for (uint8 Seed = 1; Seed <= 3; ++Seed)
		{
			Files.Add(Record(FString(), Seed));
		}
		EXPECT_TRUE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		Shipper.Stop();
	}
	// Three automatic replays against a limit of two: the third took a number past the limit, and
	// the clean-up deleted none of them.
	ASSERT_EQ(Files.Num(), 3);
	EXPECT_EQ(FPaths::GetBaseFilename(Files[2]), FString(u"demo3"));
	for (const FString& File : Files)
	{
		EXPECT_TRUE(IFileManager::Get().FileExists(File)) << File.ToUtf8();
	}

	// The store is back: every one is shipped, and the clean-up may delete down to the limit.
	FReplayShipOnFinish Shipper(Settings(Endpoint()));
	Shipper.Start();
	ASSERT_TRUE(WaitFor([&] { return Shipper.GetPendingCount() == 0; }));
	for (const FString& File : Files)
	{
		EXPECT_TRUE(LocalFileReplayArchive::IsArchived(File)) << File.ToUtf8();
	}
	EXPECT_TRUE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
	Shipper.Stop();
	int32 Left = 0;
	for (const FString& File : Files)
	{
		Left += IFileManager::Get().FileExists(File) ? 1 : 0;
	}
	EXPECT_LT(Left, Files.Num()) << "archived, they may go again";
}
} // namespace

// The engine configuration's section turns shipping on and says where; wrong settings say why.
TEST(ShipOnFinishSettings, FromTheEngineConfiguration)
{
	const TCHAR* Section = u"LocalFileReplayShipping";
	struct FCase
	{
		const char* What;
		const TCHAR* To;
		const TCHAR* Endpoint;
		bool bOn;
		const char* Error;
	};
	const FCase Cases[] = {
		{"off", nullptr, u"http://localhost:1", false, ""},
		{"not s3://", u"/tmp/elsewhere", u"http://localhost:1", false, "is not an object store location"},
		{"no endpoint", u"s3://b/p", u"ftp://x", false, "endpoint"},
		{"on", u"s3://b/season1/", u"http://localhost:1", true, ""},
	};
	FScopedFolder Folder;
	const std::string Credentials = Folder.File("s3.conf", {});
	std::ofstream(Credentials) << "aws_access_key_id = a:b\naws_secret_access_key = s\n";
	std::filesystem::permissions(Credentials, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
	GConfig->SetString(Section, u"CredentialsFile", FString::FromUtf8(Credentials));
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.What);
		if (Case.To) GConfig->SetString(Section, u"ShipFinishedReplaysTo", FString(Case.To));
		GConfig->SetString(Section, u"Endpoint", FString(Case.Endpoint));
		GConfig->SetDouble(Section, u"RetryDelaySeconds", 2.5);
		FShipOnFinishSettings Settings;
		std::string Error;
		const bool bOn = FShipOnFinishSettings::FromConfig(FString(u"/demos/"), Settings, Error);
		GConfig->RemoveKey(Section, u"ShipFinishedReplaysTo");
		GConfig->RemoveKey(Section, u"Endpoint");
		GConfig->RemoveKey(Section, u"RetryDelaySeconds");
		EXPECT_EQ(bOn, Case.bOn) << Error;
		EXPECT_NE(Error.find(Case.Error), std::string::npos) << Error;
		EXPECT_EQ(Error.empty(), *Case.Error == 0) << Error;
		if (bOn)
		{
			EXPECT_EQ(Settings.Location.Bucket, "b");
			EXPECT_EQ(Settings.Location.Prefix, "season1");
			EXPECT_EQ(Settings.Store.Endpoint, "http://localhost:1");
			EXPECT_EQ(Settings.RetryDelaySeconds, 2.5);
			EXPECT_EQ(Settings.Credentials.AccessKeyId, "a:b");
			ASSERT_EQ(Settings.CatchUpFolders.size(), 1u);
			EXPECT_EQ(Settings.CatchUpFolders[0], FString(u"/demos/"));
		}
	}
	GConfig->RemoveKey(Section, u"CredentialsFile");
}
