// Seeking by time and by checkpoint: full and delta checkpoints, the seek to the start, the
// positioning of the stream, and every busy and invalid answer.

#include "FaultInjectingFileManager.h"
#include "PlaybackTestSupport.h"

#include <chrono>
#include <filesystem>
#include <fstream>

namespace
{
	const FString ReplayName(u"seeking");

	// The result as it looks when a seek fills in nothing. The checkpoint fields start at -2
	// because -1 is a real answer: it stands for the start of the stream, before any checkpoint.
	void ExpectDefaultResult(const FGotoOutcome& Outcome)
	{
		EXPECT_TRUE(Outcome.bCalled);
		EXPECT_EQ(Outcome.Result.Result, EStreamingOperationResult::Unspecified);
		EXPECT_EQ(Outcome.Result.ExtraTimeMS, -1);
		EXPECT_EQ(Outcome.Result.CheckpointStartTime, -2);
		EXPECT_EQ(Outcome.Result.CheckpointIndex, -2);
	}

	// ExtraTimeMS is the part of the target time that lies after the checkpoint. A seek by index
	// has no target time, and its callers expect -1 here.
	void ExpectSuccess(const FGotoOutcome& Outcome, int32 CheckpointIndex, int32 CheckpointStartTime, int64 ExtraTimeMS)
	{
		EXPECT_TRUE(Outcome.bCalled);
		EXPECT_EQ(Outcome.Result.Result, EStreamingOperationResult::Success);
		EXPECT_EQ(Outcome.Result.CheckpointIndex, CheckpointIndex);
		EXPECT_EQ(Outcome.Result.CheckpointStartTime, CheckpointStartTime);
		EXPECT_EQ(Outcome.Result.ExtraTimeMS, ExtraTimeMS);
	}

	// The delta layout: each checkpoint's decoded size (int32, little-endian) and bytes.
	TArray<uint8> DeltaBlocks(const FTestReplayPlan& Plan, int32 LastCheckpoint)
	{
		TArray<uint8> Bytes;
		// The last checkpoint is included, so LastCheckpoint 2 gives three blocks, 0 to 2, in
		// order.
		for (int32 Index = 0; Index <= LastCheckpoint; ++Index)
		{
			const TArray<uint8> Payload = Plan.CheckpointPayload(Index);
			FReplayBytes Size;
			Size.I32(Payload.Num());
			Bytes.Append(Size.Bytes);
			Bytes.Append(Payload);
		}
		return Bytes;
	}

	// Opening for both input and output keeps the existing content, so the bytes change in place
	// while the file's length and all other offsets stay as they were.
	void OverwriteFileBytes(const FString& File, int64 Offset, int32 Count, uint8 Value)
	{
		std::fstream Stream(File.ToUtf8(), std::ios::in | std::ios::out | std::ios::binary);
		Stream.seekp(Offset);
		for (int32 Index = 0; Index < Count; ++Index)
		{
			Stream.put(static_cast<char>(Value));
		}
	}
}

// Full checkpoints at 0, 10 and 20 s, 30 s long, 0 to 12 s held; a seek to 15 s.
TEST_F(FPlaybackTest, WorkedExampleSeekReloadsFromTheCheckpointUnderPriority)
{
	// The default plan has 15 chunks of 2 s and 100 bytes each, with checkpoints before chunks 0,
	// 5 and 10. Most offsets expected in this file follow from that: chunk 5 starts at 10 s and at
	// byte 500.
	const FTestReplayPlan Plan;
	WriteReplay(ReplayName, Plan);
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
	LoadUpTo(*S, 12000);
	ASSERT_TRUE(CoversExactly(*S, 0, 12000));

	const FGotoOutcome Outcome = GotoTime(*S, 15000);
	// The last checkpoint at or before 15000 is number 1 at 10000, which leaves 5000 ms to skip.
	ExpectSuccess(Outcome, 1, 10000, 5000);
	EXPECT_EQ(CheckpointBytes(*S), Plan.CheckpointPayload(1));
	EXPECT_EQ(S->GetCheckpointArchive()->Tell(), 0);
	EXPECT_EQ(S->StreamDataOffset, 500);
	// The target lies past the held 12 s, so the held bytes are dropped, including chunk 5, which
	// was already there. The stream restarts at chunk 5, hence the offset of 500 above.
	EXPECT_EQ(S->GetStreamingArchive()->TotalSize(), 0);
	EXPECT_EQ(S->Schedule.GetPriorityEnd(), 15000u);
	EXPECT_EQ(S->Schedule.GetPendingSeekTime(), -1);

	// Chunks 5 and 6 arrive before the target does. Until 15 s itself is held the player must be
	// told that there is no data, or it would start reading too early.
	TickUntil([&] {
		if (!S->IsDataAvailableForTimeRange(15000, 15000))
		{
			EXPECT_FALSE(S->IsDataAvailable());
		}
		return S->IsDataAvailable();
	});
	// Loaded again from the checkpoint's data chunk on.
	EXPECT_TRUE(CoversExactly(*S, 10000, 16000));
	// The end index is exclusive: chunks 5, 6 and 7. Chunk 7 runs from 14 to 16 s and so contains
	// the target, and loading under priority stops there.
	EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(5, 8));
}

TEST_F(FPlaybackTest, GotoTimeChoosesTheCheckpointAndTheTimeToSkip)
{
	struct FCase
	{
		const char* Name;
		// For each checkpoint, the chunk it stands in front of. With 2 s chunks, {2, 5} puts
		// checkpoints at 4 s and 10 s, so a seek to 3 s finds none before it.
		std::vector<int32> CheckpointBeforeChunk;
		uint32 TimeInMS;
		int32 CheckpointIndex;
		int32 CheckpointStartTime;
		int64 ExtraTimeMS;
	};
	// A time at or before the end is split into checkpoint start and remainder: 19999 is 10000 +
	// 9999. A time past the end is first clamped to the length: 99999 becomes 30000, which is
	// 20000 + 10000.
	const FCase Cases[] = {
		{"before the first checkpoint", {2, 5}, 3000, -1, -1, 3000},
		{"no checkpoints", {}, 7000, -1, -1, 7000},
		{"exactly at a checkpoint", {0, 5, 10}, 10000, 1, 10000, 0},
		{"between checkpoints", {0, 5, 10}, 19999, 1, 10000, 9999},
		{"past the end", {0, 5, 10}, 99999, 2, 20000, 10000},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		FTestReplayPlan Plan;
		Plan.CheckpointBeforeChunk = Case.CheckpointBeforeChunk;
		WriteReplay(ReplayName, Plan);
		TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
		// Leftover bytes that the seek has to replace or clear. Without them an archive that was
		// never touched would pass the check for an empty one.
		S->CheckpointAr.SetBytes({9, 9, 9});

		ExpectSuccess(GotoTime(*S, Case.TimeInMS), Case.CheckpointIndex, Case.CheckpointStartTime, Case.ExtraTimeMS);
		if (Case.CheckpointIndex < 0)
		{
			EXPECT_EQ(S->GetCheckpointArchive()->TotalSize(), 0) << "a seek to the start leaves no checkpoint";
		}
		else
		{
			EXPECT_EQ(CheckpointBytes(*S), Plan.CheckpointPayload(Case.CheckpointIndex));
		}

		// Loading runs with priority to the target, then the player may read.
		const uint32 Target = std::min<uint32>(Case.TimeInMS, 30000);
		TickUntil([&] { return S->IsDataAvailable(); });
		EXPECT_TRUE(S->IsDataAvailableForTimeRange(Target, Target));
		// Loaded from the checkpoint's data chunk on, or from the start without one.
		const int32 First = Case.CheckpointIndex < 0 ? 0 : Case.CheckpointBeforeChunk[Case.CheckpointIndex];
		// Loading may have gone beyond the target by now, so the expected range is worked out from
		// what is held: 500 bytes from chunk 5 on are compared with chunks 5 to 9.
		const TArray<uint8> Held = HeldBytes(*S);
		EXPECT_GT(Held.Num(), 0);
		EXPECT_EQ(Held, Plan.StreamBytes(First, First + Held.Num() / Plan.ChunkBytes));
		// The next case writes its replay under the same name, so this playback must be finished
		// with the file first.
		S->StopStreaming();
		WaitIdle(*S);
	}
}

TEST_F(FPlaybackTest, SeeksWhileAnotherIsPendingAreAnsweredBusy)
{
	const FTestReplayPlan Plan;
	WriteReplay(ReplayName, Plan);
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);

	FGotoOutcome First;
	S->GotoTimeInMS(15000, RecordGoto(First), EReplayCheckpointType::Full);
	// A valid seek is answered from a later tick, so it is still pending when the next two calls
	// are made.
	ASSERT_FALSE(First.bCalled);

	FGotoOutcome ByTime;
	S->GotoTimeInMS(25000, RecordGoto(ByTime), EReplayCheckpointType::Full);
	// No tick has run since the call: a busy answer comes from within the call itself, with the
	// result unfilled.
	ExpectDefaultResult(ByTime);
	EXPECT_TRUE(Log.Has("FLocalFileNetworkReplayStreamer::GotoTimeInMS. Busy processing pending requests.", ELogVerbosity::Log));

	FGotoOutcome ByIndex;
	S->GotoCheckpointIndex(2, RecordGoto(ByIndex), EReplayCheckpointType::Delta);
	ExpectDefaultResult(ByIndex);
	EXPECT_TRUE(Log.Has("FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. Busy processing another checkpoint.", ELogVerbosity::Warning));

	TickUntil([&] { return First.bCalled; });
	// The refused calls left the first seek's target alone: the answer is the one for 15000, not
	// for 25000 or index 2.
	ExpectSuccess(First, 1, 10000, 5000);

	// A time seek counts as pending from the call on, before its checkpoint request exists.
	S->Schedule.StartTimeSeek(3000);
	FGotoOutcome WhileTimePending;
	S->GotoTimeInMS(1000, RecordGoto(WhileTimePending), EReplayCheckpointType::Full);
	ExpectDefaultResult(WhileTimePending);
	// The refused seek to 1000 must not replace the time that was already pending.
	EXPECT_EQ(S->Schedule.GetPendingSeekTime(), 3000);
	// The time seek was started by hand and no request will end it, so the test does.
	S->Schedule.EndTimeSeek();
}

TEST_F(FPlaybackTest, InvalidCheckpointIndexIsAnsweredAtOnce)
{
	WriteReplay(ReplayName, FTestReplayPlan());
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
	// The two values just outside the valid range: the plan has checkpoints 0 to 2, and -1 is
	// accepted as the start of the stream.
	for (const int32 Index : {3, -2})
	{
		FGotoOutcome Outcome;
		S->GotoCheckpointIndex(Index, RecordGoto(Outcome), EReplayCheckpointType::Full);
		ExpectDefaultResult(Outcome);
		EXPECT_FALSE(S->HasPendingFileRequests());
	}
	EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. Invalid checkpoint index.", ELogVerbosity::Warning), 2);
	EXPECT_EQ(S->Schedule.GetPendingSeekTime(), -1);
}

TEST_F(FPlaybackTest, DeltaSeekReadsEachCheckpointOfTheChainOnce)
{
	FTestReplayPlan Plan;
	// Checkpoints at 0, 6, 12 and 18 s. The seek to 12500 therefore lands on checkpoint 2 with 500
	// ms to skip, and needs the blocks of 0, 1 and 2.
	Plan.CheckpointBeforeChunk = {0, 3, 6, 9};
	const FString File = WriteReplay(ReplayName, Plan);
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);

	ExpectSuccess(GotoTime(*S, 12500, EReplayCheckpointType::Delta), 2, 12000, 500);
	EXPECT_EQ(CheckpointBytes(*S), DeltaBlocks(Plan, 2));
	// One entry for each checkpoint of the chain read so far. The next seek builds on these.
	EXPECT_EQ(S->CheckpointPayloadCache.Num(), 3);
	EXPECT_EQ(S->StreamChunkIndex, 6);
	EXPECT_EQ(S->Schedule.GetPriorityEnd(), 12500u);

	// Spoil checkpoints 0 to 2 in the file: the next seek must take them from memory.
	for (int32 Index = 0; Index <= 2; ++Index)
	{
		const FLocalFileEventRecord& Checkpoint = S->CurrentReplayInfo.Checkpoints[Index];
		OverwriteFileBytes(File, Checkpoint.FileOffset, Checkpoint.DiskSize, 0xFF);
	}
	// Needs blocks 0 to 3, of which only 3 is still intact in the file. Had any of the others been
	// read again, the 0xFF bytes would show in the comparison below.
	ExpectSuccess(GotoCheckpoint(*S, 3, EReplayCheckpointType::Delta), 3, 18000, -1);
	EXPECT_EQ(CheckpointBytes(*S), DeltaBlocks(Plan, 3));
	ASSERT_EQ(S->CheckpointPayloadCache.Num(), 4);
	for (const auto& Pair : S->CheckpointPayloadCache)
	{
		// Even the entries used by both seeks carry no access time.
		EXPECT_EQ(Pair.Value->LastAccessTime, 0.0);
	}
	EXPECT_EQ(S->RequestCache.Find(S->CurrentReplayInfo.Checkpoints[3].ChunkIndex), nullptr) << "delta checkpoints stay out of the read cache";
}

TEST_F(FPlaybackTest, FullSeekBackToALoadedCheckpointNeedsNoFileRead)
{
	const FTestReplayPlan Plan;
	WriteReplay(ReplayName, Plan);
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
	// These two seeks fill the memory that the third one draws on: the first loads checkpoint 1
	// and chunks 5 to 7, and the second moves the stream away to chunk 10.
	ExpectSuccess(GotoTime(*S, 15000), 1, 10000, 5000);
	TickUntil([&] { return S->IsDataAvailable(); });
	ExpectSuccess(GotoTime(*S, 25000), 2, 20000, 5000);
	TickUntil([&] { return S->IsDataAvailable(); });
	WaitIdle(*S);

	// Installed only now, so that its call count starts at zero after all the loading above.
	FFaultInjectingFileManager Files;
	FScopedFileManagerOverride Installed(Files);

	// Back to checkpoint 1: its bytes and the chunks after it come from memory, each inside the
	// tick that makes its request active, with no worker task and no file opened.
	FGotoOutcome Back;
	S->GotoTimeInMS(13000, RecordGoto(Back), EReplayCheckpointType::Full);
	// One tick completes the whole seek. The stream is empty afterwards, with the read of chunk 5
	// queued for the next tick.
	S->Tick(0.0f);
	ExpectSuccess(Back, 1, 10000, 3000);
	EXPECT_EQ(CheckpointBytes(*S), Plan.CheckpointPayload(1));
	EXPECT_EQ(S->GetStreamingArchive()->TotalSize(), 0);
	EXPECT_EQ(CountQueued(*S, EQueuedLocalFileRequestType::ReadingStream), 1);
	// Each tick adds one chunk. Chunk is the exclusive end, so the first pass expects chunk 5
	// alone and the second 5 and 6. The target of 13 s lies in chunk 6, so two ticks are enough.
	for (int32 Chunk = 6; Chunk <= 7; ++Chunk)
	{
		S->Tick(0.0f);
		EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(5, Chunk)) << "served in the tick that made it active";
	}
	EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(5, 7));
	EXPECT_EQ(Files.GetCallCount(EFileOperation::CreateReader), 0);
}

TEST_F(FPlaybackTest, SeekInsideTheHeldRangeOnlyMovesThePosition)
{
	const FTestReplayPlan Plan;
	WriteReplay(ReplayName, Plan);
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
	LoadUpTo(*S, 30000);
	// Puts the reader in chunk 14, beyond the target, so the seek has to move it backwards.
	S->GetStreamingArchive()->Seek(1400);
	const TArray<uint8> Held = HeldBytes(*S);

	ExpectSuccess(GotoTime(*S, 13000), 1, 10000, 3000);
	// The position goes to the start of the checkpoint's chunk, 5 × 100 bytes, and not to 13 s
	// itself. The remaining 3000 ms are reported for the caller to skip.
	EXPECT_EQ(S->GetStreamingArchive()->Tell(), 500);
	EXPECT_EQ(HeldBytes(*S), Held);
	// The next chunk to load is still 15, past the last one, so nothing is fetched a second time.
	EXPECT_EQ(S->StreamChunkIndex, 15);
	EXPECT_TRUE(CoversExactly(*S, 0, 30000));
	TickFrame();
	EXPECT_TRUE(S->IsDataAvailable()) << "the target is held already: no priority is left waiting";

	// The same by index, with no time pending.
	ExpectSuccess(GotoCheckpoint(*S, 2), 2, 20000, -1);
	// Checkpoint 2 stands before chunk 10, which starts at byte 1000.
	EXPECT_EQ(S->GetStreamingArchive()->Tell(), 1000);
	EXPECT_EQ(HeldBytes(*S), Held);
	EXPECT_TRUE(S->IsDataAvailable()) << "bytes after the reader and no priority left waiting";
}

// With no time seek pending there is no time to load up to: the seek must not leave a priority
// that can never be reached, or the player would wait for good.
TEST_F(FPlaybackTest, DirectCheckpointSeekSetsNoUnreachablePriority)
{
	const FTestReplayPlan Plan;
	WriteReplay(ReplayName, Plan);
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);

	ExpectSuccess(GotoCheckpoint(*S, 2), 2, 20000, -1);
	EXPECT_EQ(S->Schedule.GetPriorityEnd(), 0u);
	// Loading goes on from the checkpoint's data chunk.
	TickUntil([&] { return S->IsDataAvailable(); });
	// Without a priority the first chunk loaded is enough for data to be available, so just chunk
	// 10 is held.
	EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(10, 11));

	// Index -1 is the seek to the start. It succeeds without a checkpoint, so its index and start
	// time are both answered with -1.
	ExpectSuccess(GotoCheckpoint(*S, -1), -1, -1, -1);
	EXPECT_EQ(S->Schedule.GetPriorityEnd(), 0u);
	EXPECT_EQ(S->StreamDataOffset, 0);
	TickUntil([&] { return S->IsDataAvailable(); });
	EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(0, 1));

	// Held from the start: the seek to the start keeps the bytes.
	LoadUpTo(*S, 8000);
	// A position in the middle of chunk 2, so that the return to 0 below is a real move. The four
	// chunks up to 8 s must survive it unchanged.
	S->GetStreamingArchive()->Seek(250);
	ExpectSuccess(GotoCheckpoint(*S, -1), -1, -1, -1);
	EXPECT_EQ(S->GetStreamingArchive()->Tell(), 0);
	EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(0, 4));
}

// Chunks with empty time ranges at 0 s, trimmed to the newest two: the held range starts at 0 s,
// but its bytes begin at chunk 3. Reusing them would put the reader outside the held bytes.
TEST_F(FPlaybackTest, SeekReloadsWhenTheTargetChunkIsNoLongerHeld)
{
	FScopedCVar MaxChunks(u"localReplay.MaxBufferedStreamChunks", u"2");
	FTestReplayPlan Plan;
	// Time can't tell the first chunks apart: 0 to 2 all cover 0 to 0, and chunk 3 starts at 0 as
	// well. Only the byte offset shows which of them are still held.
	Plan.ChunkTimes = {{0, 0}, {0, 0}, {0, 0}, {0, 2000}, {2000, 4000}};
	Plan.CheckpointBeforeChunk = {0};
	WriteReplay(ReplayName, Plan);

	enum class ESeek
	{
		CheckpointByIndex,
		ByTime,
		StartByIndex,
	};
	// Three routes to the same place. Each one has to check that chunk 0 is really held, not just
	// that the held time includes 0.
	for (const ESeek Seek : {ESeek::CheckpointByIndex, ESeek::ByTime, ESeek::StartByIndex})
	{
		SCOPED_TRACE(static_cast<int32>(Seek));
		TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
		S->SetHighPriorityTimeRange(0, 4000);
		TickUntil([&] {
			// Keeps the reader at the end on every tick, so that no unread bytes stand in the way
			// of trimming the older chunks.
			S->GetStreamingArchive()->Seek(S->GetStreamingArchive()->TotalSize());
			return S->StreamChunkIndex == 5 && !S->HasPendingFileRequests();
		});
		// Three dropped chunks of 100 bytes. Chunks 3 and 4 are what remains, and together they
		// cover 0 to 4 s.
		ASSERT_EQ(S->StreamDataOffset, 300);
		ASSERT_TRUE(S->IsDataAvailableForTimeRange(0, 0)) << "the held time starts at the beginning";

		switch (Seek)
		{
		case ESeek::CheckpointByIndex:
			ExpectSuccess(GotoCheckpoint(*S, 0), 0, 0, -1);
			break;
		case ESeek::ByTime:
			ExpectSuccess(GotoTime(*S, 0), 0, 0, 0);
			break;
		case ESeek::StartByIndex:
			ExpectSuccess(GotoCheckpoint(*S, -1), -1, -1, -1);
			break;
		}
		// Both counters return to the beginning: offset 300 and next chunk 5 would be the old
		// values if the held bytes had been reused.
		EXPECT_EQ(S->StreamDataOffset, 0);
		EXPECT_EQ(S->StreamChunkIndex, 0);
		EXPECT_EQ(S->GetStreamingArchive()->Tell(), 0);

		// The next load starts at chunk 0 without waiting for the delay.
		TickUntil([&] { return S->StreamChunkIndex == 1 && !S->HasPendingFileRequests(); });
		EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(0, 1));
		S->StopStreaming();
		WaitIdle(*S);
	}
}

TEST_F(FPlaybackTest, CheckpointWhoseDataChunkIsNotListedYet)
{
	FTestReplayPlan Plan;
	// Five chunks cover 0 to 10 s, numbered 0 to 4, so the second checkpoint at 10 s points at a
	// chunk 5 that a live replay hasn't got yet.
	Plan.NumChunks = 5;
	Plan.CheckpointBeforeChunk = {0, 5};
	Plan.bLive = true;
	WriteReplay(ReplayName, Plan);
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
	LoadUpTo(*S, 4000);
	const TArray<uint8> Held = HeldBytes(*S);

	// Full, by time: clamped to the checkpoint, the stream stays where it is.
	ExpectSuccess(GotoTime(*S, 10000), 1, 10000, -1);
	EXPECT_TRUE(Log.Has("FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. Clamped to checkpoint: 10000", ELogVerbosity::Warning));
	// The held time becomes the empty range at 10 s, while the bytes and the next chunk to load
	// (2, after the 4 s loaded) stay as they were. No priority is set either, since there is no
	// chunk that could satisfy it.
	EXPECT_TRUE(CoversExactly(*S, 10000, 10000));
	EXPECT_EQ(HeldBytes(*S), Held);
	EXPECT_EQ(S->StreamChunkIndex, 2);
	EXPECT_EQ(S->Schedule.GetPriorityEnd(), 0u);
	EXPECT_EQ(CheckpointBytes(*S), Plan.CheckpointPayload(1));

	// Delta: refused.
	const FGotoOutcome Delta = GotoCheckpoint(*S, 1, EReplayCheckpointType::Delta);
	EXPECT_EQ(Delta.Result.Result, EStreamingOperationResult::Unspecified);
	EXPECT_TRUE(Log.Has("FLocalFileNetworkReplayStreamer::GotoCheckpointIndexDelta. Checkpoint data chunk index invalid: 5", ELogVerbosity::Error));
	// Refusing a seek is an answer to the caller, not a streaming error, so playback may go on.
	EXPECT_FALSE(S->HasError());
}

TEST_F(FPlaybackTest, CheckpointThatCannotBeLoadedAnswersUnfilled)
{
	enum class EFault
	{
		NoEncryption,
		DecryptFails,
		NoCompression,
		DecompressFails,
		MissingFile,
	};
	// The full and the delta seek log under different names. Where the texts are null no specific
	// error is expected, and only the warning about the empty checkpoint is checked.
	struct FCase
	{
		EFault Fault;
		const char* FullText;
		const char* DeltaText;
	};
	const FCase Cases[] = {
		{EFault::NoEncryption, "FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. Encrypted checkpoint but streamer does not support encryption.",
			"FLocalFileNetworkReplayStreamer::GotoCheckpointIndexDelta. Encrypted checkpoint but streamer does not support encryption."},
		{EFault::DecryptFails, "FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. DecryptBuffer FAILED.", "FLocalFileNetworkReplayStreamer::GotoCheckpointIndexDelta. DecryptBuffer FAILED."},
		{EFault::NoCompression, "FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. Compressed checkpoint but streamer does not support compression.",
			"FLocalFileNetworkReplayStreamer::GotoCheckpointIndexDelta. Compressed checkpoint but streamer does not support compression."},
		{EFault::DecompressFails, "FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. DecompressBuffer FAILED.", "FLocalFileNetworkReplayStreamer::GotoCheckpointIndexDelta. DecompressBuffer FAILED."},
		{EFault::MissingFile, nullptr, nullptr},
	};
	for (const FCase& Case : Cases)
	{
		for (const EReplayCheckpointType Type : {EReplayCheckpointType::Full, EReplayCheckpointType::Delta})
		{
			const bool bDelta = Type == EReplayCheckpointType::Delta;
			SCOPED_TRACE(testing::Message() << static_cast<int32>(Case.Fault) << (bDelta ? " delta" : " full"));
			// The texts are counted exactly below, so messages from earlier runs of the loop must
			// not add up.
			Log.Clear();
			const bool bEncryptionFault = Case.Fault == EFault::NoEncryption || Case.Fault == EFault::DecryptFails;
			FTestReplayPlan Plan;
			Plan.bEncrypted = bEncryptionFault;
			// The replay has just the one property its fault needs: encrypted for the first two,
			// compressed for the next two, and plain for the missing file, so no other step can
			// fail first.
			Plan.bCompressed = !bEncryptionFault && Case.Fault != EFault::MissingFile;
			const FString File = WriteReplay(ReplayName, Plan);

			TSharedPtr<FPlaybackTestStreamer> S = CreateTickedStreamer<FPlaybackTestStreamer>();
			S->bEncryption = Case.Fault != EFault::NoEncryption;
			S->bCompression = Case.Fault != EFault::NoCompression;
			ASSERT_TRUE(StartPlayback(*S, ReplayName).has_value());
			// Set after playback has started, so that the failure strikes the checkpoint and not
			// anything decoded during the start.
			S->bFailDecrypt = Case.Fault == EFault::DecryptFails;
			S->bFailDecompress = Case.Fault == EFault::DecompressFails;
			if (Case.Fault == EFault::MissingFile)
			{
				std::filesystem::remove(File.ToUtf8());
			}
			// Stands for the checkpoint of an earlier seek. A failed one must leave it as it is,
			// which is checked below.
			S->CheckpointAr.SetBytes({4, 5, 6});

			const FGotoOutcome Outcome = GotoCheckpoint(*S, 1, Type);
			ExpectDefaultResult(Outcome);
			if (Case.FullText)
			{
				EXPECT_EQ(Log.Count(bDelta ? Case.DeltaText : Case.FullText, ELogVerbosity::Error), 1);
			}
			EXPECT_TRUE(Log.Has(bDelta ? "FLocalFileNetworkReplayStreamer::GotoCheckpointIndexDelta. Checkpoint empty." : "FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. Checkpoint empty.",
				ELogVerbosity::Warning));
			EXPECT_EQ(CheckpointBytes(*S), TArray<uint8>({4, 5, 6}));
			EXPECT_FALSE(S->HasError()) << "no seek failure stops the stream";
			// The pending time must be cleared on failure too. Left set, it would make later time
			// seeks answer busy.
			EXPECT_EQ(S->Schedule.GetPendingSeekTime(), -1);
			S->StopStreaming();
			WaitIdle(*S);
		}
	}
}

TEST_F(FPlaybackTest, SeekAfterAStopRequestReadsNothing)
{
	for (const EReplayCheckpointType Type : {EReplayCheckpointType::Full, EReplayCheckpointType::Delta})
	{
		SCOPED_TRACE(Type == EReplayCheckpointType::Delta ? "delta" : "full");
		WriteReplay(ReplayName, FTestReplayPlan());
		TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
		S->CheckpointAr.SetBytes({7, 8});

		FFaultInjectingFileManager Files;
		FScopedFileManagerOverride Installed(Files);
		FGotoOutcome Outcome;
		S->GotoTimeInMS(15000, RecordGoto(Outcome), Type);
		// No tick has run since the seek was requested, so the stop is in place before any
		// checkpoint could be read.
		S->StopStreaming();
		TickUntil([&] { return Outcome.bCalled; });

		// The caller still gets its answer, unfilled, so nobody is left waiting for a callback
		// that never comes.
		ExpectDefaultResult(Outcome);
		EXPECT_EQ(Files.GetCallCount(EFileOperation::CreateReader), 0);
		EXPECT_EQ(CheckpointBytes(*S), TArray<uint8>({7, 8}));
		EXPECT_EQ(S->Schedule.GetPendingSeekTime(), -1);
		WaitIdle(*S);
		EXPECT_EQ(S->GetStreamerState(), EReplayStreamerState::Idle);
	}
}

// A seek and the loads under priority after it read through the file the playback keeps open:
// none opens the file again, unless the file changed at its path since (here its times), which
// is opened once and kept again.
TEST_F(FPlaybackTest, SeekOpensTheReplayFileAtMostOnce)
{
	FTestReplayPlan Plan;
	// 30 chunks of 2 s make 60 s, with checkpoints at 0, 20 and 40 s. The target of 57 s leaves
	// many reads after the checkpoint, so a reader opened anew for each would be plain in the
	// count.
	Plan.NumChunks = 30;
	Plan.CheckpointBeforeChunk = {0, 10, 20};
	for (const EReplayCheckpointType Type : {EReplayCheckpointType::Full, EReplayCheckpointType::Delta})
	{
		for (const bool bTouched : {false, true})
		{
			SCOPED_TRACE(testing::Message() << (Type == EReplayCheckpointType::Delta ? "delta" : "full") << (bTouched ? ", touched" : ""));
			const FString File = WriteReplay(ReplayName, Plan);
			FFaultInjectingFileManager Files;
			FScopedFileManagerOverride Installed(Files);
			TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
			LoadUpTo(*S, 4000);
			if (bTouched)
			{
				// Moves the write time on by 5 s and leaves the content alone, so the same bytes
				// are expected with and without it.
				std::filesystem::last_write_time(File.ToUtf8(), std::filesystem::last_write_time(File.ToUtf8()) + std::chrono::seconds(5));
			}
			// Starting playback and loading to 4 s have opened the file already. Only what comes
			// after this point is compared.
			const int32 Opened = Files.GetCallCount(EFileOperation::CreateReader);

			// Checkpoint 2 at 40 s, then nine chunks under priority up to 57 s.
			ExpectSuccess(GotoTime(*S, 57000, Type), 2, 40000, 17000);
			TickUntil([&] { return S->IsDataAvailable(); });
			// Chunks 20 to 28, the end index being exclusive. Chunk 28 runs from 56 to 58 s and
			// holds the target.
			EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(20, 29));
			// The delta seek reads checkpoints 0 to 2 as well, yet the limit is the same: one new
			// reader after the change of times, shared by all the reads that follow, and none
			// otherwise.
			EXPECT_EQ(Files.GetCallCount(EFileOperation::CreateReader) - Opened, bTouched ? 1 : 0);
			EXPECT_FALSE(S->HasError());
			S->StopStreaming();
			WaitIdle(*S);
		}
	}
}
