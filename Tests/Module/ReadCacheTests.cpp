// The read cache: what it takes, its bound and least-recently-used eviction, cached requests that
// complete without a worker task, and its reset when a streamer opens another replay.

#include "PlaybackTestSupport.h"

#include <algorithm>

namespace
{
	constexpr int32 MiB = 1024 * 1024;

	TArray<uint8> Bytes(int32 Count, uint8 Value = 1)
	{
		TArray<uint8> Result;
		Result.Init(Value, Count);
		return Result;
	}

	TArray<int32> CachedKeys(const FPlaybackTestStreamer& S)
	{
		TArray<int32> Keys;
		for (const auto& Pair : S.RequestCache)
		{
			Keys.Add(Pair.Key);
		}
		Keys.Sort([](int32 A, int32 B) { return A < B; });
		return Keys;
	}
}

class FReadCacheTest : public FPlaybackTest
{
protected:
	// An idle streamer whose index lists eight chunks.
	TSharedPtr<FPlaybackTestStreamer> MakeStreamer()
	{
		TSharedPtr<FPlaybackTestStreamer> S = CreateTickedStreamer<FPlaybackTestStreamer>();
		S->CurrentReplayInfo.bIsValid = true;
		S->CurrentReplayInfo.Chunks.SetNum(8);
		return S;
	}
};

TEST_F(FReadCacheTest, RejectsWhatCannotBelongToTheOpenReplay)
{
	TSharedPtr<FPlaybackTestStreamer> S = MakeStreamer();
	S->AddRequestToCache(0, TArray<uint8>());
	S->AddRequestToCache(-1, Bytes(10));
	S->AddRequestToCache(8, Bytes(10));
	S->CurrentReplayInfo.bIsValid = false;
	S->AddRequestToCache(1, Bytes(10));
	EXPECT_TRUE(S->RequestCache.IsEmpty());

	S->CurrentReplayInfo.bIsValid = true;
	TArray<uint8> Taken = Bytes(10, 3);
	S->AddRequestToCache(7, std::move(Taken));
	EXPECT_TRUE(Taken.IsEmpty()) << "the bytes are taken over";
	ASSERT_NE(S->RequestCache.Find(7), nullptr);
	EXPECT_EQ((*S->RequestCache.Find(7))->Bytes, Bytes(10, 3));
	EXPECT_EQ((*S->RequestCache.Find(7))->LastAccessTime, Now());

	const TArray<uint8> Kept = Bytes(5, 4);
	S->AddRequestToCache(6, Kept);
	EXPECT_EQ(Kept.Num(), 5) << "the copying form leaves the caller's bytes";
	EXPECT_EQ((*S->RequestCache.Find(6))->Bytes, Kept);
}

TEST_F(FReadCacheTest, EvictsTheLeastRecentlyUsedBeyondTheBound)
{
	TSharedPtr<FPlaybackTestStreamer> S = MakeStreamer();

	// Three 4 MiB entries under the default 10 MiB: the oldest goes.
	S->AddRequestToCache(1, Bytes(4 * MiB));
	AdvanceClock(1.0);
	S->AddRequestToCache(2, Bytes(4 * MiB));
	AdvanceClock(1.0);
	S->AddRequestToCache(3, Bytes(4 * MiB));
	EXPECT_EQ(CachedKeys(*S), TArray<int32>({2, 3}));

	// An entry that is served is used again: the other one goes first.
	AdvanceClock(1.0);
	TArray<uint8> Served;
	EXPECT_TRUE(S->ServeRequestFromCache(2, Served));
	EXPECT_EQ(Served.Num(), 4 * MiB);
	EXPECT_EQ((*S->RequestCache.Find(2))->LastAccessTime, Now());
	EXPECT_FALSE(S->ServeRequestFromCache(5, Served));
	AdvanceClock(1.0);
	S->AddRequestToCache(4, Bytes(4 * MiB));
	EXPECT_EQ(CachedKeys(*S), TArray<int32>({2, 4}));

	// 11 MiB alone breaks the bound: everything goes, the new entry last.
	S->AddRequestToCache(5, Bytes(11 * MiB));
	EXPECT_TRUE(S->RequestCache.IsEmpty());
}

TEST_F(FReadCacheTest, ReplacingAnEntryCountsOnlyTheNewBytes)
{
	TSharedPtr<FPlaybackTestStreamer> S = MakeStreamer();
	S->AddRequestToCache(1, Bytes(4 * MiB, 1));
	AdvanceClock(1.0);
	S->AddRequestToCache(1, Bytes(1 * MiB, 2));
	ASSERT_EQ(S->RequestCache.Num(), 1);
	EXPECT_EQ((*S->RequestCache.Find(1))->Bytes, Bytes(1 * MiB, 2));
	EXPECT_EQ((*S->RequestCache.Find(1))->LastAccessTime, Now());

	// 1 + 9 MiB is exactly the bound.
	AdvanceClock(1.0);
	S->AddRequestToCache(2, Bytes(9 * MiB));
	EXPECT_EQ(CachedKeys(*S), TArray<int32>({1, 2}));
}

TEST_F(FReadCacheTest, BoundOfZeroKeepsNothing)
{
	FScopedCVar NoCache(u"localReplay.MaxCacheSize", u"0");
	TSharedPtr<FPlaybackTestStreamer> S = MakeStreamer();
	for (int32 Key = 0; Key < 3; ++Key)
	{
		S->AddRequestToCache(Key, Bytes(1));
		EXPECT_TRUE(S->RequestCache.IsEmpty());
	}
}

TEST_F(FReadCacheTest, CachedRequestCompletesInTheCallThatMakesItActive)
{
	TSharedPtr<FPlaybackTestStreamer> S = MakeStreamer();
	S->AddRequestToCache(3, Bytes(64, 9));
	AdvanceClock(2.0);

	bool bWorkRan = false;
	std::optional<TLocalFileRequestCommonData<FStreamingResultBase>> Completed;
	FLocalFileStreamerTestAccess::EnqueueCached<FStreamingResultBase>(*S, EQueuedLocalFileRequestType::ReadingStream, 3,
		[&bWorkRan](TLocalFileRequestCommonData<FStreamingResultBase>&) { bWorkRan = true; },
		[&Completed](TLocalFileRequestCommonData<FStreamingResultBase>& Data) { Completed = Data; });

	// Nothing needs file work, so nothing is started and the call answers false.
	EXPECT_FALSE(S->ProcessNextFileRequest());
	ASSERT_TRUE(Completed.has_value());
	EXPECT_FALSE(bWorkRan);
	EXPECT_EQ(Completed->DataBuffer, Bytes(64, 9));
	EXPECT_EQ(Completed->ErrorCode, ELocalFileReplayResult::Success);
	EXPECT_EQ(Completed->Result.Result, EStreamingOperationResult::Unspecified);
	EXPECT_FALSE(S->HasPendingFileRequests());
	EXPECT_EQ((*S->RequestCache.Find(3))->LastAccessTime, Now());

	// A miss runs the work.
	FLocalFileStreamerTestAccess::EnqueueCached<FStreamingResultBase>(*S, EQueuedLocalFileRequestType::ReadingStream, 4,
		[&bWorkRan](TLocalFileRequestCommonData<FStreamingResultBase>&) { bWorkRan = true; }, [](TLocalFileRequestCommonData<FStreamingResultBase>&) {});
	EXPECT_TRUE(S->ProcessNextFileRequest());
	WaitIdle(*S);
	EXPECT_TRUE(bWorkRan);
}

// A chunk read from the file is held once, by the stream and the cache together; evicted from the
// cache, it stays readable in the stream.
TEST_F(FPlaybackTest, TheStreamAndTheCacheShareOneCopyOfAChunk)
{
	FScopedCVar SmallCache(u"localReplay.MaxCacheSize", u"250");
	const FTestReplayPlan Plan;
	WriteReplay(FString(u"shared"), Plan);
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(FString(u"shared"));
	LoadUpTo(*S, 6000);
	ASSERT_EQ(S->StreamChunkIndex, 3);

	const TArray<const uint8*> Pieces = FLocalFileStreamerTestAccess::HeldPieces(S->StreamAr);
	ASSERT_EQ(Pieces.Num(), 3);
	for (int32 Chunk = 1; Chunk < 3; ++Chunk)
	{
		const TSharedPtr<FCachedFileRequest>* Entry = S->RequestCache.Find(S->CurrentReplayInfo.DataChunks[Chunk].ChunkIndex);
		ASSERT_NE(Entry, nullptr);
		EXPECT_EQ((*Entry)->Bytes.GetData(), Pieces[Chunk]) << "chunk " << Chunk << " is held twice";
	}
	EXPECT_EQ(S->RequestCache.Find(S->CurrentReplayInfo.DataChunks[0].ChunkIndex), nullptr) << "beyond the bound";
	EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(0, 3));
}

// Entries are keyed by chunk and checkpoint index: after another replay opens, an entry of the
// last one would be served in place of the new replay's chunk. A stream that ended in an error
// also leaves its stream bytes, a pending time seek and a priority behind.
TEST_F(FPlaybackTest, AnotherReplayStartsWithEmptyCachesAndNoLeftOvers)
{
	FTestReplayPlan First;
	First.CheckpointBeforeChunk = {0, 2};
	WriteReplay(FString(u"first"), First);
	FTestReplayPlan Second = First;
	Second.ChunkBytes = 70;
	Second.CheckpointBytes = 25;
	WriteReplay(FString(u"second"), Second);

	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(FString(u"first"));
	LoadUpTo(*S, 4000);
	GotoCheckpoint(*S, 1, EReplayCheckpointType::Full);
	GotoCheckpoint(*S, 1, EReplayCheckpointType::Delta);
	ASSERT_FALSE(S->RequestCache.IsEmpty());
	ASSERT_FALSE(S->CheckpointPayloadCache.IsEmpty());
	// The first replay ends in an error with a time seek queued and a priority never reached.
	S->SetHighPriorityTimeRange(0, 99000);
	S->GotoTimeInMS(15000, FGotoCallback(), EReplayCheckpointType::Full);
	S->SetLastError(ELocalFileReplayResult::Unknown);
	ASSERT_EQ(S->GetStreamerState(), EReplayStreamerState::Idle);
	S->HandleLastError();

	ASSERT_EQ(StartPlayback(*S, FString(u"second"))->Result, EStreamingOperationResult::Success);
	EXPECT_TRUE(S->RequestCache.IsEmpty());
	EXPECT_TRUE(S->CheckpointPayloadCache.IsEmpty());
	EXPECT_EQ(S->GetStreamingArchive()->TotalSize(), 0) << "the error left the first replay's bytes";
	EXPECT_EQ(S->Schedule.GetPriorityEnd(), 0u);

	LoadUpTo(*S, 4000);
	EXPECT_EQ(HeldBytes(*S), Second.StreamBytes(0, 2));
	const FGotoOutcome Full = GotoTime(*S, 5000);
	EXPECT_EQ(Full.Result.Result, EStreamingOperationResult::Success) << "a time seek is accepted again";
	EXPECT_EQ(CheckpointBytes(*S), Second.CheckpointPayload(1));
	GotoCheckpoint(*S, 1, EReplayCheckpointType::Delta);
	TArray<uint8> Expected;
	for (int32 Index = 0; Index <= 1; ++Index)
	{
		FReplayBytes Size;
		Size.I32(Second.CheckpointBytes);
		Expected.Append(Size.Bytes);
		Expected.Append(Second.CheckpointPayload(Index));
	}
	EXPECT_EQ(CheckpointBytes(*S), Expected);
}
