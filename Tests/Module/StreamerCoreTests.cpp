// The streamer object: folders and file names, free space, queries, result codes and errors.
#include "FaultInjectingFileManager.h"
#include "EnumNames.h"
#include "ModuleTestHost.h"
#include "RecordingTestHelpers.h"

#include "Misc/Paths.h"

#include <iterator>
#include <atomic>
#include <filesystem>

namespace
{
	using FAccess = FLocalFileStreamerTestAccess;

	// Checks the streamer along two routes. Static functions, such as the path join and the result
	// names, are called directly with tables of inputs and expected outputs, while state-dependent
	// ones are asked again as one streamer goes from idle to recording, back to idle and into
	// playback. Disk failures come from a fault-injecting file manager installed for the rest of a
	// test's scope. FAccess reaches the archives, the request queue and the error recording, so
	// requests can be held or cancelled at a chosen moment.
	class FStreamerCoreTest : public FRecordingTest
	{
	};

	TEST_F(FStreamerCoreTest, ConstructorsChooseTheDemoFolder)
	{
		const FString DefaultFolder = FPaths::ProjectDir() + u"Saved/Demos/";
		EXPECT_EQ(FLocalFileNetworkReplayStreamer::GetDefaultDemoSavePath(), DefaultFolder);
		// Addresses are compared, not text: both calls must return a reference to the same stored
		// string.
		EXPECT_EQ(&FLocalFileNetworkReplayStreamer::GetDefaultDemoSavePath(), &FLocalFileNetworkReplayStreamer::GetDefaultDemoSavePath()) << "built once";
		EXPECT_EQ(MakeShared<FLocalFileNetworkReplayStreamer>()->GetDemoPath(), DefaultFolder);

		struct FCase
		{
			const char* Given;
			const char* Stored;
		};
		// The constructor adds a closing separator only where one is missing, and a relative
		// folder stays relative. SetDemoPath differs: it stores its argument unchanged.
		const FCase Cases[] = {
			{"/tmp/replays", "/tmp/replays/"},
			{"/tmp/replays/", "/tmp/replays/"},
			{"relative/Folder", "relative/Folder/"},
		};
		for (const FCase& Case : Cases)
		{
			EXPECT_EQ(MakeShared<FLocalFileNetworkReplayStreamer>(FString(Case.Given))->GetDemoPath(), FString(Case.Stored)) << Case.Given;
		}
	}

	TEST_F(FStreamerCoreTest, FullFileNamesJoinRelativeNamesWithTheFolderAndExtension)
	{
		struct FCase
		{
			const char* Folder;
			const char* Stream;
			const char* Full;
		};
		// The third row has no closing separator on the folder, so the join must supply it:
		// "/data/demos" and "match" must not become "/data/demosmatch.replay".
		const FCase Cases[] = {
			{"/data/demos/", "match", "/data/demos/match.replay"},
			{"/data/demos/", "sub/match", "/data/demos/sub/match.replay"},
			{"/data/demos", "match", "/data/demos/match.replay"},
			// Absolute names are taken as they are, without an extension.
			{"/data/demos/", "/elsewhere/match", "/elsewhere/match"},
			{"/data/demos/", "/elsewhere/match.replay", "/elsewhere/match.replay"},
		};
		for (const FCase& Case : Cases)
		{
			EXPECT_EQ(FLocalFileNetworkReplayStreamer::GetDemoFullFilename(FString(Case.Folder), FString(Case.Stream)), FString(Case.Full)) << Case.Folder << " + " << Case.Stream;
		}
		// The member overload takes just the stream name and joins it with the streamer's own
		// folder.
		const TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
		EXPECT_EQ(Streamer->GetDemoFullFilename(FString("match")), GetDemoPath() + u"match.replay");
	}

	TEST_F(FStreamerCoreTest, FreeStorageSpaceOfAMissingFolderCreatesItFirst)
	{
		const FString Folder = GetDemoPath() + u"not/yet/there/";
		// Starts at zero so that the check below proves a value was written. The real disk's
		// figure varies by machine, so it can only be tested as positive.
		uint64 FreeSpace = 0;
		EXPECT_TRUE(FLocalFileNetworkReplayStreamer::GetDemoFreeStorageSpace(FreeSpace, Folder));
		EXPECT_GT(FreeSpace, 0u);
		EXPECT_TRUE(std::filesystem::is_directory(Folder.ToUtf8()));

		FFaultInjectingFileManager Faults;
		// Declared after Faults and therefore destroyed before it, so the override never outlives
		// the manager it refers to.
		FScopedFileManagerOverride Installed(Faults);
		// The two numbers differ so that a mix-up shows: the second, 123, is the one that must
		// come back.
		Faults.SetDiskSpace(1000, 123);
		EXPECT_TRUE(FLocalFileNetworkReplayStreamer::GetDemoFreeStorageSpace(FreeSpace, Folder));
		EXPECT_EQ(FreeSpace, 123u);
	}

	TEST_F(FStreamerCoreTest, FreeStorageSpaceFailureIsLoggedAndLeavesTheValue)
	{
		FFaultInjectingFileManager Faults;
		FScopedFileManagerOverride Installed(Faults);
		Faults.FailOperation(EFileOperation::DiskSpace);

		// Existing folder, and a missing one whose creation fails.
		const FString Missing = GetDemoPath() + u"missing/";
		for (const FString& Folder : {GetDemoPath(), Missing})
		{
			SCOPED_TRACE(Folder.ToUtf8());
			// The folder fault is armed in the second pass alone, so the first pass fails purely
			// on the disk space query.
			if (Folder == Missing)
			{
				Faults.FailOperation(EFileOperation::MakeDirectory);
			}
			// Cleared in each pass, so the count of 1 below belongs to this folder and not to the
			// one before.
			Log.Clear();
			// A non-zero marker: a failing call that reset the output to 0 would be caught as well
			// as one that wrote a wrong size.
			uint64 FreeSpace = 4242;
			EXPECT_FALSE(FLocalFileNetworkReplayStreamer::GetDemoFreeStorageSpace(FreeSpace, Folder));
			EXPECT_EQ(FreeSpace, 4242u);
			EXPECT_EQ(Log.Count(FString::Printf(u"FLocalFileNetworkReplayStreamer::GetDemoFreeStorageSpace. Unable to determine free space in %s.", Folder), ELogVerbosity::Log), 1);
		}
	}

	TEST_F(FStreamerCoreTest, ResultCodesPrintTheirNames)
	{
		const auto& Names = ExpectedLocalFileReplayResultNames;
		// Ties the table to the loop bound below: a name added or removed stops the build until
		// both agree, and the loop cannot read past the table.
		static_assert(std::size(ExpectedLocalFileReplayResultNames) == 12);
		for (uint32 Value = 0; Value < 12; ++Value)
		{
			EXPECT_EQ(FString(LexToString(static_cast<ELocalFileReplayResult>(Value))), FString(Names[Value])) << Value;
		}
		// 12 is the first value after the named range 0 to 11. The larger ones check that the
		// fallback covers far values too, not just the next one.
		for (const uint32 Value : {12u, 255u, 0xFFFFFFFFu})
		{
			EXPECT_EQ(FString(LexToString(static_cast<ELocalFileReplayResult>(Value))), FString("Invalid")) << Value;
		}
	}

	TEST_F(FStreamerCoreTest, DemoPathCanChangeOnlyWhileNoStreamIsNamed)
	{
		const TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, FString("open"), Bytes(40, 1));
		// The recording has given the streamer a current name, so the change is refused, and the
		// next check shows that the old folder is still in place.
		EXPECT_EQ(Streamer->SetDemoPath(FString("/somewhere/else/")), EStreamingOperationResult::Unspecified);
		EXPECT_EQ(Streamer->GetDemoPath(), GetDemoPath());

		Stop(*Streamer);
		EXPECT_EQ(Streamer->GetCurrentStreamName(), FString());
		EXPECT_EQ(Streamer->SetDemoPath(FString("/somewhere/else")), EStreamingOperationResult::Success);
		FString Folder;
		EXPECT_EQ(Streamer->GetDemoPath(Folder), EStreamingOperationResult::Success);
		EXPECT_EQ(Folder, FString("/somewhere/else")) << "taken as given, without a separator";
	}

	TEST_F(FStreamerCoreTest, QueriesReportTheStreamerState)
	{
		const TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
		EXPECT_EQ(Streamer->GetMaxFriendlyNameSize(), 256u);
		EXPECT_TRUE(Streamer->IsCheckpointTypeSupported(EReplayCheckpointType::Full));
		EXPECT_TRUE(Streamer->IsCheckpointTypeSupported(EReplayCheckpointType::Delta));
		// A value that is neither Full nor Delta must be refused, so the answer cannot be a
		// constant true.
		EXPECT_FALSE(Streamer->IsCheckpointTypeSupported(static_cast<EReplayCheckpointType>(2)));

		// The getters must hand out the streamer's own archives, hence the pointer comparison. The
		// streamer is still idle here, so they are available before any stream starts.
		EXPECT_EQ(Streamer->GetHeaderArchive(), static_cast<FArchive*>(&FAccess::Header(*Streamer)));
		EXPECT_EQ(Streamer->GetStreamingArchive(), static_cast<FArchive*>(&FAccess::Stream(*Streamer)));
		EXPECT_EQ(Streamer->GetCheckpointArchive(), static_cast<FArchive*>(&FAccess::Checkpoint(*Streamer)));

		EXPECT_FALSE(Streamer->IsStreaming());
		EXPECT_EQ(Streamer->GetStreamerState(), EReplayStreamerState::Idle);
		StartRecording(*Streamer, FString("named"), Bytes(40, 1));
		// 4321 is expected twice: at once while recording, and again when the same stream is
		// played back.
		Streamer->UpdateTotalDemoTime(4321);
		EXPECT_TRUE(Streamer->IsStreaming());
		EXPECT_EQ(Streamer->GetStreamerState(), EReplayStreamerState::Recording);
		// Live holds for the recording alone: it is false again after the stop, and stays false in
		// playback although a stream is then open.
		EXPECT_TRUE(Streamer->IsLive());
		EXPECT_EQ(Streamer->GetTotalDemoTime(), 4321u);
		EXPECT_EQ(Streamer->GetCurrentStreamName(), FString("named"));

		Stop(*Streamer);
		EXPECT_FALSE(Streamer->IsStreaming());
		EXPECT_EQ(Streamer->GetStreamerState(), EReplayStreamerState::Idle);
		EXPECT_FALSE(Streamer->IsLive());

		const std::optional<FStartStreamingResult> Played = Start(*Streamer, PlayParams(FString("named")));
		// Asserted, not just expected: the next line dereferences the optional, and the playback
		// checks mean nothing if the start failed.
		ASSERT_TRUE(Played.has_value());
		ASSERT_EQ(Played->Result, EStreamingOperationResult::Success);
		EXPECT_TRUE(Streamer->IsStreaming());
		EXPECT_EQ(Streamer->GetStreamerState(), EReplayStreamerState::Playback);
		EXPECT_FALSE(Streamer->IsLive());
		EXPECT_EQ(Streamer->GetTotalDemoTime(), 4321u);
		EXPECT_EQ(Streamer->GetCurrentStreamName(), FString("named"));
		Stop(*Streamer);
	}

	TEST_F(FStreamerCoreTest, ErrorRecordCarriesTheCodeTheEnumerationAndItsName)
	{
		struct FCase
		{
			ELocalFileReplayResult Code;
			const char* Context;
		};
		// Success and Unknown carry an empty context, while the two specific failures carry their
		// own enumerator name.
		const FCase Cases[] = {
			{ELocalFileReplayResult::Success, ""},
			{ELocalFileReplayResult::StreamChunkIndexMismatch, "StreamChunkIndexMismatch"},
			{ELocalFileReplayResult::FileWriter, "FileWriter"},
			{ELocalFileReplayResult::Unknown, ""},
		};
		for (const FCase& Case : Cases)
		{
			const Vyr::Net::TNetResult<ELocalFileReplayResult> Result = FLocalFileNetworkReplayStreamer::MakeReplayResult(Case.Code);
			EXPECT_EQ(Result.GetCode(), Case.Code);
			EXPECT_EQ(Result.GetEnumName(), FString("ELocalFileReplayResult"));
			EXPECT_EQ(Result.GetErrorContext(), FString(Case.Context));
		}
	}

	TEST_F(FStreamerCoreTest, SetLastErrorRecordsTheErrorCancelsEveryRequestAndGoesIdle)
	{
		const TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, FString("recording"), Bytes(40, 1));

		auto Gate = MakeShared<FTestGate>();
		// Shared and captured by value, because a work may still be running if an assertion leaves
		// the test early. Atomic, because works count outside the game thread.
		auto Completions = MakeShared<std::atomic<int32>>(0);
		auto Works = MakeShared<std::atomic<int32>>(0);
		// This work waits before it counts, so Works stays 0 until the gate opens. The request
		// queued next must never get its turn.
		FAccess::Enqueue(*Streamer, EQueuedLocalFileRequestType::WritingStream, [Gate, Works]() { Gate->Wait(); ++*Works; }, [Completions]() { ++*Completions; });
		FAccess::Enqueue(*Streamer, EQueuedLocalFileRequestType::StopRecording, [Works]() { ++*Works; }, [Completions]() { ++*Completions; });
		// A stop pending behind them: the error must forget it too.
		Streamer->StopStreaming();
		Streamer->Tick(0.0f);
		ASSERT_TRUE(Streamer->IsFileRequestInProgress());
		// The work has to be inside the gate before the error is recorded. Cancelled any earlier,
		// it might never run, and the final count of 1 would not hold.
		ASSERT_TRUE(PumpUntil([&] { return Gate->HasEntered(); }));
		// Taken before the error makes the streamer drop its active request. Being weak, it does
		// not keep the request alive, so its expiry shows that the work has let go as well.
		const TWeakPtr<FQueuedLocalFileRequest> Running(FAccess::Active(*Streamer));

		FAccess::RecordError(*Streamer, ELocalFileReplayResult::FileWriter);
		EXPECT_FALSE(Streamer->IsStreaming());
		// False although the work is still blocked at the gate: cancelling drops the request
		// without waiting for it.
		EXPECT_FALSE(Streamer->IsFileRequestInProgress());
		EXPECT_FALSE(Streamer->HasPendingFileRequests());
		EXPECT_TRUE(Streamer->HasError());
		const Vyr::Net::FNetResultError Error = Streamer->GetLastError();
		EXPECT_EQ(Error.GetCodeAs<ELocalFileReplayResult>(), ELocalFileReplayResult::FileWriter);
		EXPECT_EQ(Error.GetEnumName(), FString("ELocalFileReplayResult"));
		EXPECT_EQ(Error.GetErrorContext(), FString("FileWriter"));
		EXPECT_EQ(Streamer->GetCurrentStreamName(), FString("recording")) << "cancelling forgets nothing else";

		Gate->Open();
		ASSERT_TRUE(PumpUntil([&] { return !Running.IsValid(); }));
		// Extra frames give a stray completion or the queued work the chance to run, so that the
		// counts below would expose it.
		TickFrames(2);
		EXPECT_EQ(*Works, 1) << "the running work finished; the queued one never ran";
		EXPECT_EQ(*Completions, 0);
		// The pending stop went with the rest: a new stop finds nothing to stop (a stop still
		// pending would trip the check that none is, and answer "Already called").
		Streamer->StopStreaming();
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::StopStreaming. Not currently streaming.", ELogVerbosity::Log), 1);
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::StopStreaming. Already called"), 0);

		// The error stays readable through the cancelling and the later stop, and is cleared by
		// this call.
		Streamer->HandleLastError();
		EXPECT_FALSE(Streamer->HasError());
	}
}
