// The fault loop: a short recording is run once to count its file-system calls, then once for
// every call with that call failing alone, and once with every call from it on failing, each with
// a full disk and with an I/O error. Every run ends with the recording's error or completes; a run
// that completes leaves a finished file; recovery afterwards keeps every chunk the recording had
// completed before the fault, byte for byte. Recovery itself is run the same way over its own
// calls: a failed one leaves the file as it was. Both run on an in-memory disk: hundreds of runs,
// each with its syncs, cost the real disk seconds and show nothing more.
#include "FaultInjectingFileManager.h"
#include "HAL/InMemoryFileManager.h"
#include "LocalFileReplayRecovery.h"
#include "RecordingTestHelpers.h"
#include "SanitizedBuild.h"

namespace
{
	// Sanitized runs are many times slower: every other call is enough to show the same paths.
	constexpr int32 CallStep = bSanitizedBuild ? 2 : 1;

	// What the game thread's index showed once a chunk's write had completed, and how many file
	// calls had been made by then.
	struct FCompletion
	{
		int32 CallCount = 0;
		int32 Chunks = 0;
	};

	class FFaultLoopTest : public FRecordingTest
	{
	protected:
		// What the fault injector of each test wraps.
		FInMemoryFileManager Disk;

		// The short recording: a header, a data chunk, an event, a data chunk and a checkpoint, and
		// a last data chunk written by the stop. It stops driving the streamer once that fails.
		// Completions (when given) are observed after every frame.
		bool Record(const FString& Name, FFaultInjectingFileManager& Faults, TArray<FCompletion>* Completions)
		{
			TSharedPtr<FStreamer> Streamer = CreateStreamer();
			FFinishedListener Finished;
			int32 SeenChunks = 0;
			auto Settle = [&] {
				TickUntil([&] {
					const int32 Chunks = FRecordingTestAccess::CurrentInfo(*Streamer).Chunks.Num();
					if (Completions && Chunks != SeenChunks)
					{
						Completions->Add({Faults.GetTotalCallCount(), Chunks});
					}
					SeenChunks = Chunks;
					return !Streamer->HasPendingFileRequests();
				});
				return !Streamer->HasError() && Streamer->GetStreamerState() == EReplayStreamerState::Recording;
			};

			const TArray<uint8> Header = Bytes(10, 1);
			std::optional<FStartStreamingResult> Started;
			Streamer->StartStreaming(RecordParams(Name), FStartStreamingCallback::CreateLambda([&Started](const FStartStreamingResult& Result) { Started = Result; }));
			Write(Streamer->GetHeaderArchive(), Header);
			// A start that failed says so to its caller only, who then stops, as a host does.
			if (Settle() && Started.has_value() && Started->WasSuccessful())
			{
				Write(Streamer->GetStreamingArchive(), Bytes(300, 2));
				Streamer->UpdateTotalDemoTime(1000);
				FRecordingTestAccess::Recording(*Streamer).FlushStream(1000);
			}
			if (Settle())
			{
				Streamer->AddOrUpdateEvent(FString(u"kill"), 1200, FString(u"g"), FString(u"m"), Bytes(20, 3));
			}
			if (Settle())
			{
				Write(Streamer->GetStreamingArchive(), Bytes(200, 4));
				Streamer->UpdateTotalDemoTime(2000);
				Write(Streamer->GetCheckpointArchive(), Bytes(50, 5));
				Streamer->FlushCheckpoint(2000);
			}
			if (Settle())
			{
				Write(Streamer->GetStreamingArchive(), Bytes(100, 6));
				Streamer->UpdateTotalDemoTime(2500);
			}
			if (Streamer->GetStreamerState() == EReplayStreamerState::Recording)
			{
				Streamer->StopStreaming();
			}
			Settle();
			const bool bSucceeded = Started.has_value() && Started->WasSuccessful() && !Streamer->HasError() && Finished.Heard.Num() == 1;
			EXPECT_FALSE(Streamer->IsStreaming());
			if (Streamer->HasError())
			{
				const ELocalFileReplayResult Code = Streamer->GetLastError().GetCodeAs<ELocalFileReplayResult>();
				EXPECT_TRUE(Code == ELocalFileReplayResult::FileWriter || Code == ELocalFileReplayResult::InvalidReplayInfo) << FString(LexToString(Code)).ToUtf8();
				EXPECT_EQ(Finished.Heard.Num(), 0) << "a recording that failed is not announced as written";
			}
			Streamer.Reset();
			TickFrames(2);
			return bSucceeded;
		}

		// Every chunk of Baseline's first ExpectedChunks is in Got, at its place, byte for byte.
		void ExpectChunksKept(const FLocalFileReplayInfo& Baseline, const TArray<uint8>& BaselineBytes, const FLocalFileReplayInfo& Got, const TArray<uint8>& GotBytes, int32 ExpectedChunks)
		{
			ASSERT_GE(Got.Chunks.Num(), ExpectedChunks);
			for (int32 Index = 0; Index < ExpectedChunks; ++Index)
			{
				const FLocalFileChunkRecord& Chunk = Baseline.Chunks[Index];
				EXPECT_EQ(Got.Chunks[Index], Chunk) << Index;
				const int64 End = Chunk.DataOffset + Chunk.Size;
				ASSERT_LE(End, GotBytes.Num());
				EXPECT_EQ(Slice(GotBytes, Chunk.StartOffset, End - Chunk.StartOffset), Slice(BaselineBytes, Chunk.StartOffset, End - Chunk.StartOffset)) << "chunk " << Index;
			}
		}
	};
}

TEST_F(FFaultLoopTest, EveryCallOfARecordingFailsInTurnAndNothingCompleteIsLost)
{
	FFaultInjectingFileManager Faults(Disk);
	FScopedFileManagerOverride Installed(Faults);

	TArray<FCompletion> Completions;
	// One name for every run: it is stored in the event's id, and each start replaces the file.
	// The counted run, like every faulted one, starts over a finished file of that name.
	const FString BaselineName(u"loop");
	ASSERT_TRUE(Record(BaselineName, Faults, nullptr));
	const TArray<uint8> Previous = ReadFile(GetDemoFile(BaselineName));
	const int32 CallsBefore = Faults.GetTotalCallCount();
	ASSERT_TRUE(Record(BaselineName, Faults, &Completions));
	const TArray<FFileCall> Calls = Faults.GetCalls();
	const int32 CallCount = Calls.Num() - CallsBefore;
	bool bValid = false;
	const FLocalFileReplayInfo Baseline = ReadIndex(BaselineName, &bValid);
	ASSERT_TRUE(bValid);
	ASSERT_FALSE(Baseline.bIsLive);
	ASSERT_EQ(Baseline.DataChunks.Num(), 3);
	const TArray<uint8> BaselineBytes = ReadFile(GetDemoFile(BaselineName));
	for (FCompletion& Completion : Completions)
	{
		Completion.CallCount -= CallsBefore;
	}
	// Every kind of call a recording makes is in the loop.
	TSet<int32> Kinds;
	for (int32 Index = CallsBefore; Index < Calls.Num(); ++Index)
	{
		Kinds.Add(static_cast<int32>(Calls[Index].Op));
	}
	for (EFileOperation Op : {EFileOperation::CreateWriter, EFileOperation::Write, EFileOperation::Seek, EFileOperation::Flush, EFileOperation::Delete, EFileOperation::Size,
			 EFileOperation::FileExists, EFileOperation::DiskSpace, EFileOperation::Identity, EFileOperation::Sync, EFileOperation::SyncDirectory})
	{
		EXPECT_TRUE(Kinds.Contains(static_cast<int32>(Op))) << LexToString(Op);
	}

	int32 Runs = 0;
	for (int32 Call = 0; Call < CallCount; Call += CallStep)
	{
		for (const bool bFromHereOn : {false, true})
		{
			for (const EFileFault Fault : {EFileFault::IOError, EFileFault::DiskFull})
			{
				const FString& Name = BaselineName;
				SCOPED_TRACE(testing::Message() << "call " << Call << " " << LexToString(Calls[CallsBefore + Call].Op) << (bFromHereOn ? " and every one after it" : " alone")
											 << (Fault == EFileFault::DiskFull ? ", disk full" : ", I/O error"));
				ASSERT_TRUE(WriteFile(GetDemoFile(Name), Previous));
				const int32 Start = Faults.GetTotalCallCount();
				Faults.FailCalls(Start + Call, bFromHereOn ? -1 : 1, Fault);
				const bool bSucceeded = Record(Name, Faults, nullptr);
				Faults.ClearFaults();
				++Runs;

				// The chunks whose completion was seen with no more calls made than this one.
				int32 Expected = 0;
				for (const FCompletion& Completion : Completions)
				{
					if (Completion.CallCount <= Call)
					{
						Expected = Completion.Chunks;
					}
				}

				const FString File = GetDemoFile(Name);
				bool bReads = false;
				const FLocalFileReplayInfo Before = ReadIndex(Name, &bReads);
				if (bSucceeded)
				{
					EXPECT_TRUE(bReads);
					EXPECT_FALSE(Before.bIsLive) << "a recording that completed left its file live";
				}
				if (bReads)
				{
					ExpectChunksKept(Baseline, BaselineBytes, Before, ReadFile(File), Expected);
				}

				const FLocalFileRecoverReport Report = RecoverLocalFileReplay(File);
				if (Report.Result == ELocalFileRecoverResult::Unrecoverable)
				{
					// Only when nothing, not even the header chunk, was complete.
					EXPECT_EQ(Expected, 0) << Report.Message.ToUtf8();
					continue;
				}
				EXPECT_TRUE(Report.Result == ELocalFileRecoverResult::Recovered || Report.Result == ELocalFileRecoverResult::RecoveredTornTail)
					<< FString(LexToString(Report.Result)).ToUtf8() << ": " << Report.Message.ToUtf8();
				const FLocalFileReplayInfo After = ReadIndex(Name, &bValid);
				ASSERT_TRUE(bValid);
				EXPECT_FALSE(After.bIsLive);
				ExpectChunksKept(Baseline, BaselineBytes, After, ReadFile(File), Expected);
			}
		}
	}
	EXPECT_GE(Runs, CallCount * 2);
}

TEST_F(FFaultLoopTest, EveryCallOfARecoveryFailsInTurnAndTheFileStaysAsItWas)
{
	FFaultInjectingFileManager Faults(Disk);
	FScopedFileManagerOverride Installed(Faults);
	const FString Name(u"cut");
	{
		// A recording whose recorder went away: live, unlocked, with a torn tail.
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, Name, Bytes(10, 1));
		Write(Streamer->GetStreamingArchive(), Bytes(80, 2));
		Streamer->UpdateTotalDemoTime(1000);
		FRecordingTestAccess::Recording(*Streamer).FlushStream(1000);
		WaitIdle(*Streamer);
		LetRecorderGo(Streamer);
	}
	TArray<uint8> Cut = ReadFile(GetDemoFile(Name));
	Cut.Append(TArray<uint8>({1, 0, 0, 0, 100, 0, 0, 0, 7, 7}));
	ASSERT_TRUE(WriteFile(GetDemoFile(Name), Cut));

	const int32 CallsBefore = Faults.GetTotalCallCount();
	FLocalFileRecoverOptions DryRun;
	DryRun.bDryRun = true;
	ASSERT_EQ(RecoverLocalFileReplay(GetDemoFile(Name), DryRun).Result, ELocalFileRecoverResult::RecoveredTornTail);
	// A real run makes the dry run's calls and then its writes; count those.
	const FString Copy = GetDemoPath() + u"copy.replay";
	ASSERT_TRUE(WriteFile(Copy, Cut));
	const int32 CopyStart = Faults.GetTotalCallCount();
	ASSERT_EQ(RecoverLocalFileReplay(Copy).Result, ELocalFileRecoverResult::RecoveredTornTail);
	const int32 CallCount = Faults.GetTotalCallCount() - CopyStart;
	ASSERT_GT(CallCount, Faults.GetTotalCallCount() - CallsBefore - CallCount);
	// The syncs that make the recovered file and its rename durable are in the loop.
	TSet<int32> Kinds;
	const TArray<FFileCall> Calls = Faults.GetCalls();
	for (int32 Index = CopyStart; Index < Calls.Num(); ++Index)
	{
		Kinds.Add(static_cast<int32>(Calls[Index].Op));
	}
	EXPECT_TRUE(Kinds.Contains(static_cast<int32>(EFileOperation::Sync)));
	EXPECT_TRUE(Kinds.Contains(static_cast<int32>(EFileOperation::SyncDirectory)));

	// The copies a recovery under every failing call could not remove.
	auto Leftovers = [&] {
		TArray<FString> Left;
		Disk.FindFiles(Left, GetDemoFile(Name) + u".recovering-*", true, false);
		return Left;
	};
	for (int32 Call = 0; Call < CallCount; ++Call)
	{
		for (const bool bFromHereOn : {false, true})
		{
			for (const EFileFault Fault : {EFileFault::IOError, EFileFault::DiskFull})
			{
				SCOPED_TRACE(testing::Message() << "call " << Call << (bFromHereOn ? " on" : " once") << (Fault == EFileFault::DiskFull ? " full" : " io"));
				for (const FString& Left : Leftovers())
				{
					Disk.Delete(GetDemoPath() + Left);
				}
				ASSERT_TRUE(WriteFile(GetDemoFile(Name), Cut));
				Faults.FailCalls(Faults.GetTotalCallCount() + Call, bFromHereOn ? -1 : 1, Fault);
				const FLocalFileRecoverReport Report = RecoverLocalFileReplay(GetDemoFile(Name));
				Faults.ClearFaults();
				const TArray<uint8> Now = ReadFile(GetDemoFile(Name));
				if (Report.Result == ELocalFileRecoverResult::RecoveredTornTail || !Report.bUnchanged)
				{
					// The fault hit a call whose failure changes nothing (a failed clean-up), or the
					// folder's sync after the rename: the file is the recovered one, not yet durable.
					bool bValid = false;
					EXPECT_FALSE(ReadIndex(Name, &bValid).bIsLive);
					EXPECT_TRUE(bValid);
				}
				else
				{
					EXPECT_EQ(Now, Cut) << FString(LexToString(Report.Result)).ToUtf8() << ": the original must stay as it was";
				}
				if (!bFromHereOn)
				{
					// With every call failing, even removing it fails.
					EXPECT_EQ(Leftovers().Num(), 0) << "no copy is left behind";
				}
			}
		}
	}
}
