// What a recording makes durable, and when: the start syncs the new file and then its folder
// before it reports success; while recording, a sync follows the writes once they have waited
// localReplay.SyncIntervalInSeconds; the stop syncs the chunks before the final head and the head
// before OnReplayFinishedWriting. What a power cut does with the rest is in PowerLossTests.cpp.
#include "FaultInjectingFileManager.h"
#include "Misc/Paths.h"
#include "RecordingTestHelpers.h"

namespace
{
	using FStreamer = FLocalFileNetworkReplayStreamer;

	class FDurabilityTest : public FRecordingTest
	{
	protected:
		// The calls of Op on Path, by their number in Calls.
		static TArray<int32> CallsOf(const TArray<FFileCall>& Calls, EFileOperation Op, const FString& Path)
		{
			TArray<int32> Found;
			for (int32 Index = 0; Index < Calls.Num(); ++Index)
			{
				if (Calls[Index].Op == Op && Calls[Index].Path == Path)
				{
					Found.Add(Index);
				}
			}
			return Found;
		}
		static bool AnyBetween(const TArray<int32>& Indices, int32 After, int32 Before)
		{
			return Indices.ContainsByPredicate([&](int32 Index) { return Index > After && Index < Before; });
		}
	};
}

TEST_F(FDurabilityTest, TheStartAndTheStopSyncWhatTheyReportBeforeTheyReportIt)
{
	FFaultInjectingFileManager Faults;
	FScopedFileManagerOverride Installed(Faults);
	const FScopedConsoleVariable NoSyncWhileRecording(u"localReplay.SyncIntervalInSeconds", u"-1");
	const FString Name(u"durable");
	const FString File = GetDemoFile(Name);

	int32 CallsAtStart = -1;
	int32 CallsAtFinish = -1;
	const FDelegateHandle Finished = FStreamer::OnReplayFinishedWriting.AddLambda([&](const FString&, const FString&) { CallsAtFinish = Faults.GetTotalCallCount(); });
	TSharedPtr<FStreamer> Streamer = CreateStreamer();
	Streamer->StartStreaming(RecordParams(Name), FStartStreamingCallback::CreateLambda([&](const FStartStreamingResult& Result) {
		EXPECT_TRUE(Result.WasSuccessful());
		CallsAtStart = Faults.GetTotalCallCount();
	}));
	Write(Streamer->GetHeaderArchive(), Bytes(10, 1));
	WaitIdle(*Streamer);
	Write(Streamer->GetStreamingArchive(), Bytes(300, 2));
	Streamer->UpdateTotalDemoTime(1000);
	FRecordingTestAccess::Recording(*Streamer).FlushStream(1000);
	WaitIdle(*Streamer);
	const int32 CallsBeforeStop = Faults.GetTotalCallCount();
	Write(Streamer->GetStreamingArchive(), Bytes(100, 3));
	Streamer->UpdateTotalDemoTime(1500);
	Stop(*Streamer);
	FStreamer::OnReplayFinishedWriting.Remove(Finished);

	const TArray<FFileCall> Calls = Faults.GetCalls();
	const TArray<int32> Writes = CallsOf(Calls, EFileOperation::Write, File);
	const TArray<int32> Syncs = CallsOf(Calls, EFileOperation::Sync, File);
	const TArray<int32> FolderSyncs = CallsOf(Calls, EFileOperation::SyncDirectory, FPaths::GetPath(File));
	ASSERT_GE(Writes.Num(), 4);
	ASSERT_GE(CallsAtStart, 0);
	ASSERT_GE(CallsAtFinish, 0);

	// The start: the new head, then the file's sync, then the folder's, then the answer.
	const int32 HeadWrite = Writes[0];
	ASSERT_FALSE(Syncs.IsEmpty());
	ASSERT_FALSE(FolderSyncs.IsEmpty());
	EXPECT_GT(Syncs[0], HeadWrite);
	EXPECT_GT(FolderSyncs[0], Syncs[0]);
	EXPECT_LT(FolderSyncs[0], CallsAtStart);
	EXPECT_FALSE(AnyBetween(Writes, HeadWrite, FolderSyncs[0]));

	// While recording nothing more is synced (the setting says only at the stop).
	EXPECT_FALSE(AnyBetween(Syncs, Syncs[0], CallsBeforeStop));
	// The stop: the last chunk, a sync, the final head (the last write), a sync, then the broadcast.
	const int32 FinalHead = Writes.Last();
	const int32 LastChunk = Writes[Writes.Num() - 2];
	EXPECT_GT(LastChunk, CallsBeforeStop);
	EXPECT_TRUE(AnyBetween(Syncs, LastChunk, FinalHead)) << "the chunks reach the disk before the head that finishes them";
	EXPECT_TRUE(AnyBetween(Syncs, FinalHead, CallsAtFinish)) << "the final head reaches the disk before the stop is announced";
	EXPECT_FALSE(ReadIndex(Name).bIsLive);
}

// localReplay.SyncIntervalInSeconds: how long a write may wait for its sync. The tick queues the
// sync once the oldest unsynced write has waited that long; 0 syncs behind every write, a negative
// value only at the stop.
TEST_F(FDurabilityTest, TheSettingBoundsHowLongAWriteWaitsForItsSync)
{
	struct FCase
	{
		const TCHAR* Interval;
		// Syncs of the file made by the time the flush has completed, and after the clock then
		// moved on by 6 s.
		int32 SyncsAfterFlush;
		int32 SyncsAfterWaiting;
	};
	const FCase Cases[] = {{u"-1", 0, 0}, {u"0", 1, 1}, {u"5", 0, 1}, {u"10", 0, 0}};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(FString(Case.Interval).ToUtf8());
		const FScopedConsoleVariable Interval(u"localReplay.SyncIntervalInSeconds", Case.Interval);
		FFaultInjectingFileManager Faults;
		FScopedFileManagerOverride Installed(Faults);
		const FString Name(u"interval");
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		// The header chunk is a write too; it has its sync (or not) before the clock moves.
		StartRecording(*Streamer, Name, Bytes(10, 1));
		AdvanceClock(20.0);
		TickFrames(2);
		WaitIdle(*Streamer);
		const int32 Before = Faults.GetCallCount(EFileOperation::Sync);

		Write(Streamer->GetStreamingArchive(), Bytes(300, 2));
		Streamer->UpdateTotalDemoTime(1000);
		FRecordingTestAccess::Recording(*Streamer).FlushStream(1000);
		WaitIdle(*Streamer);
		TickFrames(2);
		WaitIdle(*Streamer);
		EXPECT_EQ(Faults.GetCallCount(EFileOperation::Sync) - Before, Case.SyncsAfterFlush);
		AdvanceClock(6.0);
		TickFrames(2);
		WaitIdle(*Streamer);
		EXPECT_EQ(Faults.GetCallCount(EFileOperation::Sync) - Before, Case.SyncsAfterWaiting);
		EXPECT_FALSE(Streamer->HasError());
		Stop(*Streamer);
		EXPECT_FALSE(ReadIndex(Name).bIsLive);
	}
}
