// Chunk loading, data availability and live refresh of a playing streamer, on replay files made
// byte by byte.

#include "FaultInjectingFileManager.h"
#include "LocalFilePlaybackFile.h"
#include "PlaybackTestSupport.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>

namespace
{
	const FString ReplayName(u"playback");

	// The text has to match the streamer's log line exactly, index included. Some tests expect a
	// count of 0 for a chunk, and a text that no longer matches would let those pass without
	// testing anything.
	FString LoadLine(int32 Index)
	{
		return FString::Printf(u"FLocalFileNetworkReplayStreamer::ConditionallyLoadNextChunk. Index: %d", Index);
	}

	// Counts how many requests of one type have left the queue since the log was last cleared. A
	// request that has already finished is counted too, which CountQueued cannot do because it
	// looks only at the active and waiting ones.
	int32 CountDequeued(const FLogCapture& Log, const TCHAR* TypeName)
	{
		return Log.Count(FString(u"FLocalFileNetworkReplayStreamer::ProcessNextFileRequest. Dequeue Type: ") + TypeName, ELogVerbosity::Verbose);
	}
}

TEST_F(FPlaybackTest, LoadWaitsForTheMinimumDelayBetweenChunks)
{
	WriteReplay(ReplayName, FTestReplayPlan());
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);

	// The stamp is moved back instead of the clock forward. One second is too short for a load and
	// three seconds are enough, so the two ticks enclose the minimum delay.
	S->LastChunkTime = Now() - 1.0;
	S->Tick(0.0f);
	EXPECT_EQ(CountQueued(*S, EQueuedLocalFileRequestType::ReadingStream), 0);

	S->LastChunkTime = Now() - 3.0;
	S->Tick(0.0f);
	EXPECT_EQ(CountQueued(*S, EQueuedLocalFileRequestType::ReadingStream), 1);
	EXPECT_EQ(S->LastChunkTime, Now()) << "the time is taken when the load is queued";
	EXPECT_EQ(Log.Count(LoadLine(0), ELogVerbosity::Log), 1);

	WaitIdle(*S);
	EXPECT_EQ(HeldBytes(*S), FTestReplayPlan().StreamBytes(0, 1));
	EXPECT_TRUE(CoversExactly(*S, 0, 2000));
	// The next load goes on with the chunk after it.
	LoadUpTo(*S, 4000);
	EXPECT_EQ(HeldBytes(*S), FTestReplayPlan().StreamBytes(0, 2));
}

TEST_F(FPlaybackTest, BufferTestHoldsLoadingWhileEnoughPlayTimeIsAhead)
{
	struct FCase
	{
		int32 HeldBytes;
		int32 ReadPosition;
		FLocalFileStreamTimeRange Range;
		bool bLoads;
	};
	// Half of the 20 s upload delay is the limit: 30 s held and read to 10 % leaves 27 s.
	const FCase Cases[] = {
		{1000, 100, {0, 30000}, false},
		{1000, 700, {0, 30000}, true},
		{0, 0, {0, 30000}, true},
		{1000, 0, {5000, 5000}, true},
	};

	WriteReplay(ReplayName, FTestReplayPlan());
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(testing::Message() << "held " << Case.HeldBytes << " read " << Case.ReadPosition << " range " << Case.Range.Min << ".." << Case.Range.Max);
		Log.Clear();
		TArray<uint8> Zeroed;
		Zeroed.SetNumZeroed(Case.HeldBytes);
		S->StageLoadedChunk(0, Case.Range.Min, Case.Range.Max, std::move(Zeroed));
		ASSERT_EQ(S->StreamChunkIndex, 1);
		S->GetStreamingArchive()->Seek(Case.ReadPosition);
		S->LastChunkTime = Now() - 5.0;

		S->Tick(0.0f);
		EXPECT_EQ(CountQueued(*S, EQueuedLocalFileRequestType::ReadingStream), Case.bLoads ? 1 : 0);
		EXPECT_EQ(S->LastChunkTime == Now(), Case.bLoads);
		if (!Case.bLoads)
		{
			EXPECT_TRUE(Log.Has("ConditionallyLoadNextChunk. Cancelling due buffer being large enough. TotalStreamTime: 30.00, PercentIn: 0.10, TimeLeft: 27.00", ELogVerbosity::VeryVerbose));
		}
		FLocalFileStreamerTestAccess::Requests(*S).CancelAll();
	}
}

TEST_F(FPlaybackTest, PriorityLoadsBackToBackUntilTheRangeIsReached)
{
	FTestReplayPlan Plan;
	Plan.NumChunks = 30;
	WriteReplay(ReplayName, Plan);
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
	LoadUpTo(*S, 20000);
	ASSERT_TRUE(CoversExactly(*S, 0, 20000));
	EXPECT_TRUE(S->IsDataAvailable());

	// The clock stands still: only priority can explain further loads.
	S->LastChunkTime = Now();
	// Both throttles would refuse a load here: the last one was just now, and 20 s of unread play
	// time is twice the limit. The end at 45000 falls inside chunk 22, which runs from 44000 to
	// 46000, so 23 chunks end up held.
	S->SetHighPriorityTimeRange(0, 45000);
	S->Tick(0.0f);
	EXPECT_EQ(CountQueued(*S, EQueuedLocalFileRequestType::ReadingStream), 1);
	S->Tick(0.0f);
	EXPECT_EQ(CountQueued(*S, EQueuedLocalFileRequestType::ReadingStream), 1) << "never two chunk loads";

	int32 MostLoads = 0;
	TickUntil([&] {
		MostLoads = std::max(MostLoads, CountQueued(*S, EQueuedLocalFileRequestType::ReadingStream));
		EXPECT_FALSE(S->IsDataAvailable());
		return S->IsDataAvailableForTimeRange(45000, 45000) && !S->HasPendingFileRequests();
	});
	// Equal to 1 rather than at most 1, so the check also fails if no load was ever seen in the
	// queue.
	EXPECT_EQ(MostLoads, 1);
	EXPECT_TRUE(CoversExactly(*S, 0, 46000));
	EXPECT_FALSE(S->IsDataAvailable()) << "the priority holds until a tick clears it";

	// IsDataAvailable is true only once no priority is left waiting.
	TickFrame();
	EXPECT_TRUE(S->IsDataAvailable());
	EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(0, 23));
}

namespace
{
	// Each read of a file opened through it waits, once gated, until the test allows one more.
	class FGatedReadFileManager : public FFileManagerWrapper
	{
	public:
		void Gate()
		{
			std::lock_guard Lock(State->Mutex);
			State->bGated = true;
		}
		void AllowOneRead()
		{
			{
				std::lock_guard Lock(State->Mutex);
				++State->Allowed;
			}
			State->Changed.notify_all();
		}
		void Ungate()
		{
			{
				std::lock_guard Lock(State->Mutex);
				State->bGated = false;
			}
			State->Changed.notify_all();
		}

		std::unique_ptr<FArchive> CreateFileReader(const FString& Filename, uint32 ReadFlags) override
		{
			std::unique_ptr<FArchive> Reader = FFileManagerWrapper::CreateFileReader(Filename, ReadFlags);
			return Reader ? std::make_unique<FGatedReader>(std::move(Reader), State) : nullptr;
		}

	private:
		// Shared with the readers, which a streamer may keep after the manager is gone.
		struct FGateState
		{
			std::mutex Mutex;
			std::condition_variable Changed;
			int32 Allowed = 0;
			bool bGated = false;

			void WaitForRead()
			{
				std::unique_lock Lock(Mutex);
				Changed.wait(Lock, [this] { return !bGated || Allowed > 0; });
				if (bGated)
				{
					--Allowed;
				}
			}
		};

		// The playback keeps the file it opens: its reads are what the gate holds.
		class FGatedReader : public FArchive
		{
		public:
			FGatedReader(std::unique_ptr<FArchive> InInner, std::shared_ptr<FGateState> InState) : Inner(std::move(InInner)), State(std::move(InState)) { SetIsLoading(true); }

			void Serialize(void* V, int64 Num) override
			{
				State->WaitForRead();
				Inner->Serialize(V, Num);
				if (Inner->IsError())
				{
					SetError();
				}
			}
			void Seek(int64 InPos) override { Inner->Seek(InPos); }
			int64 Tell() override { return Inner->Tell(); }
			int64 TotalSize() override { return Inner->TotalSize(); }
			bool AtEnd() override { return Inner->AtEnd(); }
			bool GetFileIdentity(FFileIdentity& OutIdentity) override { return Inner->GetFileIdentity(OutIdentity); }

		private:
			std::unique_ptr<FArchive> Inner;
			std::shared_ptr<FGateState> State;
		};

		std::shared_ptr<FGateState> State = std::make_shared<FGateState>();
	};
}

// A chunk read from the file goes on with the next one inside its completion, so that the next
// read runs while the host reads; a chunk whose append would keep bytes the reader has not passed
// yet waits for the next tick, which appends it and trims as a load after that tick would.
TEST_F(FPlaybackTest, TheNextLoadStartsInTheCompletionOfTheLast)
{
	FScopedCVar MaxChunks(u"localReplay.MaxBufferedStreamChunks", u"2");
	const FTestReplayPlan Plan;
	WriteReplay(ReplayName, Plan);
	FGatedReadFileManager Reads;
	FScopedFileManagerOverride Installed(Reads);
	TSharedPtr<FPlaybackTestStreamer> S = CreateTickedStreamer<FPlaybackTestStreamer>();
	ASSERT_TRUE(StartPlayback(*S, ReplayName).has_value());
	Reads.Gate();
	struct FUngate
	{
		FGatedReadFileManager& Reads;
		~FUngate() { Reads.Ungate(); }
	} Ungate{Reads};

	S->SetHighPriorityTimeRange(0, 30000);
	S->Tick(0.0f);
	S->Tick(0.0f);
	ASSERT_EQ(CountQueued(*S, EQueuedLocalFileRequestType::ReadingStream), 1);

	// No tick from here: only the completions run.
	Reads.AllowOneRead();
	ASSERT_TRUE(PumpUntil([&] { return S->StreamChunkIndex == 1; }));
	EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(0, 1));
	ASSERT_TRUE(S->ActiveRequest.IsValid()) << "chunk 1 is being read already";
	EXPECT_EQ(S->ActiveRequest->GetRequestType(), EQueuedLocalFileRequestType::ReadingStream);
	EXPECT_EQ(S->QueuedRequests.Num(), 0);
	EXPECT_EQ(Log.Count(LoadLine(1), ELogVerbosity::Log), 1);

	// Chunk 1 drops nothing and goes in; chunk 2 would drop chunk 0, which nobody has read.
	Reads.AllowOneRead();
	ASSERT_TRUE(PumpUntil([&] { return S->StreamChunkIndex == 2; }));
	Reads.AllowOneRead();
	ASSERT_TRUE(PumpUntil([&] { return !S->HasPendingFileRequests(); }));
	EXPECT_EQ(S->StreamDataOffset, 0);
	EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(0, 2));
	EXPECT_EQ(S->StreamChunkIndex, 2) << "chunk 2 is held back";
	EXPECT_EQ(Log.Count(LoadLine(3), ELogVerbosity::Log), 0);

	// Read to the end: the tick appends chunk 2 without chunk 0 and starts the read of chunk 3.
	S->GetStreamingArchive()->Seek(S->GetStreamingArchive()->TotalSize());
	S->Tick(0.0f);
	EXPECT_EQ(S->StreamChunkIndex, 3);
	EXPECT_EQ(S->StreamDataOffset, Plan.ChunkBytes);
	EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(1, 3));
	EXPECT_TRUE(CoversExactly(*S, 2000, 6000));
	ASSERT_TRUE(S->ActiveRequest.IsValid());
	EXPECT_EQ(S->ActiveRequest->GetRequestType(), EQueuedLocalFileRequestType::ReadingStream);
	EXPECT_EQ(Log.Count(LoadLine(3), ELogVerbosity::Log), 1);
	Reads.Ungate();
	WaitIdle(*S);
}

TEST_F(FPlaybackTest, AvailabilityQueries)
{
	WriteReplay(ReplayName, FTestReplayPlan());
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);

	S->StageLoadedChunk(0, 10000, 20000);
	EXPECT_TRUE(S->IsDataAvailableForTimeRange(10000, 10000));
	EXPECT_TRUE(S->IsDataAvailableForTimeRange(20000, 20000));
	EXPECT_TRUE(S->IsDataAvailableForTimeRange(10000, 20000));
	EXPECT_FALSE(S->IsDataAvailableForTimeRange(9999, 15000));
	EXPECT_FALSE(S->IsDataAvailableForTimeRange(15000, 20001));
	// Chunk times out of order (a damaged index) leave the range invalid.
	S->StageLoadedChunk(0, 20000, 20000, {1});
	FLocalFileDataChunkRecord Earlier;
	Earlier.Time1 = 5000;
	Earlier.Time2 = 10000;
	S->Stream.AppendChunk(Earlier, TArray<uint8>{2}, nullptr);
	ASSERT_EQ(S->StreamTimeRange, FLocalFileStreamTimeRange(20000, 10000));
	EXPECT_FALSE(S->IsDataAvailableForTimeRange(15000, 15000));

	S->Stream.PositionAt(0, 0, false);
	ASSERT_EQ(S->StreamTimeRange, FLocalFileStreamTimeRange(0, 0));
	EXPECT_FALSE(S->IsDataAvailable()) << "nothing held yet";
	LoadUpTo(*S, 2000);
	EXPECT_TRUE(S->IsDataAvailable());

	S->GotoCheckpointIndex(0, FGotoCallback(), EReplayCheckpointType::Full);
	EXPECT_TRUE(S->IsLoadingCheckpoint());
	EXPECT_FALSE(S->IsDataAvailable()) << "a checkpoint load is pending";
	WaitIdle(*S);
	EXPECT_FALSE(S->IsLoadingCheckpoint());

	LoadUpTo(*S, 2000);
	S->GetStreamingArchive()->Seek(S->GetStreamingArchive()->TotalSize());
	EXPECT_FALSE(S->IsDataAvailable()) << "everything held has been read";
	S->GetStreamingArchive()->Seek(0);
	EXPECT_TRUE(S->IsDataAvailable());

	S->SetLastError(ELocalFileReplayResult::Unknown);
	EXPECT_FALSE(S->IsDataAvailable());
	S->StageLoadedChunk(0, 0, 2000);
	EXPECT_FALSE(S->IsDataAvailableForTimeRange(0, 2000));
}

TEST_F(FPlaybackTest, TrimmingDropsOnlyChunksTheReaderHasPassed)
{
	struct FCase
	{
		const TCHAR* MaxBufferedChunks;
		int32 ReadPosition;
		bool bTrims;
	};
	// 100-byte chunks of 2 s; chunk 12 is appended with chunks 0 to 11 held.
	const FCase Cases[] = {
		{u"10", 350, true},
		{u"10", 300, true},
		{u"10", 299, false},
		{u"0", 1200, false},
	};

	const FTestReplayPlan Plan;
	WriteReplay(ReplayName, Plan);
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(testing::Message() << "max " << FString(Case.MaxBufferedChunks).ToUtf8() << " read " << Case.ReadPosition);
		FScopedCVar MaxChunks(u"localReplay.MaxBufferedStreamChunks", Case.MaxBufferedChunks);
		TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);

		LoadUpTo(*S, 24000);
		ASSERT_EQ(HeldBytes(*S), Plan.StreamBytes(0, 12)) << "the reader has passed nothing yet";
		S->GetStreamingArchive()->Seek(Case.ReadPosition);

		// One chunk more, through chunk 12: the held bytes below end with it.
		LoadUpTo(*S, 26000);
		if (Case.bTrims)
		{
			EXPECT_EQ(S->StreamDataOffset, 300);
			// The position moves back by the bytes dropped, so the reader stays on the same byte
			// of the replay: 350 becomes 50 once the archive starts at byte 300.
			EXPECT_EQ(S->GetStreamingArchive()->Tell(), Case.ReadPosition - 300);
			EXPECT_TRUE(CoversExactly(*S, 6000, 26000));
			EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(3, 13));
		}
		else
		{
			EXPECT_EQ(S->StreamDataOffset, 0);
			EXPECT_EQ(S->GetStreamingArchive()->Tell(), Case.ReadPosition);
			EXPECT_TRUE(CoversExactly(*S, 0, 26000));
			EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(0, 13));
		}
		S->StopStreaming();
		WaitIdle(*S);
	}
}

TEST_F(FPlaybackTest, EndOfReplayOnlyForAFinishedReplay)
{
	for (const bool bLive : {false, true})
	{
		SCOPED_TRACE(bLive ? "live" : "finished");
		FTestReplayPlan Plan;
		Plan.NumChunks = 3;
		Plan.bLive = bLive;
		WriteReplay(ReplayName, Plan);
		TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);

		LoadUpTo(*S, 6000);
		ASSERT_EQ(HeldBytes(*S), Plan.StreamBytes());
		S->GetStreamingArchive()->Seek(S->GetStreamingArchive()->TotalSize());
		TickFrame();
		// Having read everything held is not enough for the end. While the replay is live more
		// chunks may follow, so a host must not take this for the end of the demo.
		EXPECT_EQ(S->GetStreamingArchive()->AtEnd(), !bLive);
		S->StopStreaming();
		WaitIdle(*S);
	}
}

TEST_F(FPlaybackTest, CompletionForAnotherChunkEmptiesTheStreamAndSetsTheError)
{
	WriteReplay(ReplayName, FTestReplayPlan());
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
	LoadUpTo(*S, 2000);

	S->SetHighPriorityTimeRange(0, 4000);
	S->Tick(0.0f);
	S->Tick(0.0f);
	ASSERT_TRUE(S->ActiveRequest.IsValid() && S->ActiveRequest->GetRequestType() == EQueuedLocalFileRequestType::ReadingStream);
	// A seek moved the stream while the load was in flight, and a chunk came in there.
	S->StageLoadedChunk(4, 8000, 10000, FTestReplayPlan().ChunkPayload(4));
	ASSERT_TRUE(PumpUntil([&] { return S->HasError(); }));

	EXPECT_TRUE(Log.Has("FLocalFileNetworkReplayStreamer::ConditionallyLoadNextChunk failed with requested chunk index mismatch.", ELogVerbosity::Warning));
	EXPECT_EQ(S->GetStreamingArchive()->TotalSize(), 0);
	EXPECT_EQ(S->GetStreamingArchive()->Tell(), 0);
	EXPECT_EQ(S->GetLastError().GetCodeAs<ELocalFileReplayResult>(), ELocalFileReplayResult::StreamChunkIndexMismatch);
	EXPECT_EQ(S->GetLastError().GetEnumName(), FString(u"ELocalFileReplayResult"));
	EXPECT_EQ(S->GetStreamerState(), EReplayStreamerState::Idle);
	EXPECT_FALSE(S->HasPendingFileRequests());
	EXPECT_FALSE(S->IsDataAvailable());
}

TEST_F(FPlaybackTest, StoredChunksAreDecryptedThenDecompressed)
{
	FTestReplayPlan Plan;
	Plan.bCompressed = true;
	Plan.bEncrypted = true;
	WriteReplay(ReplayName, Plan);
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);

	LoadUpTo(*S, 30000);
	EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes());
	// One call for each of the 15 data chunks. The plan's three checkpoints are stored the same
	// way but are not decoded, because nothing here jumps to them. The order matters: the
	// encryption marker is the outermost byte, so decompressing first would be refused.
	EXPECT_EQ(S->DecryptCalls.load(), 15);
	EXPECT_EQ(S->DecompressCalls.load(), 15);
	EXPECT_FALSE(S->HasError());
}

TEST_F(FPlaybackTest, ChunkDecodeFailuresStopTheStream)
{
	struct FCase
	{
		bool bEncrypted;
		bool bSupported;
		const char* Text;
		ELocalFileReplayResult Code;
	};
	// Each case stores the replay with one transform only. Without support the hook is reported as
	// missing; with support it is there but told to fail. The texts are matched against the log
	// letter for letter.
	const FCase Cases[] = {
		{true, false, "ConditionallyLoadNextChunk: Replay is marked encrypted but streamer does not support it.", ELocalFileReplayResult::EncryptionNotSupported},
		{true, true, "ConditionallyLoadNextChunk failed to decrypt data.", ELocalFileReplayResult::DecryptBuffer},
		{false, false, "ConditionallyLoadNextChunk: Replay is marked compressed but streamer does not support it.", ELocalFileReplayResult::CompressionNotSupported},
		{false, true, "ConditionallyLoadNextChunk failed to uncompresss data.", ELocalFileReplayResult::DecompressBuffer},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Text);
		Log.Clear();
		FTestReplayPlan Plan;
		Plan.bEncrypted = Case.bEncrypted;
		Plan.bCompressed = !Case.bEncrypted;
		WriteReplay(ReplayName, Plan);

		// Not made with StartTestPlayback, since the hook switches have to be set before playback
		// starts. The hook that is not under test stays enabled, so it cannot be the cause of the
		// error.
		TSharedPtr<FPlaybackTestStreamer> S = CreateTickedStreamer<FPlaybackTestStreamer>();
		S->bEncryption = !Case.bEncrypted || Case.bSupported;
		S->bCompression = Case.bEncrypted || Case.bSupported;
		S->bFailDecrypt = Case.bEncrypted && Case.bSupported;
		S->bFailDecompress = !Case.bEncrypted && Case.bSupported;
		ASSERT_TRUE(StartPlayback(*S, ReplayName).has_value());

		S->SetHighPriorityTimeRange(0, 2000);
		ASSERT_TRUE(TickUntil([&] { return S->HasError(); }));
		EXPECT_EQ(Log.Count(Case.Text, ELogVerbosity::Error), 1);
		EXPECT_EQ(S->GetLastError().GetCodeAs<ELocalFileReplayResult>(), Case.Code);
		EXPECT_EQ(S->GetLastError().GetErrorContext(), FString(LexToString(Case.Code)));
		EXPECT_EQ(S->GetStreamerState(), EReplayStreamerState::Idle);
		// The index still names the chunk that failed, so it is not counted as part of the stream.
		EXPECT_EQ(S->StreamChunkIndex, 0);
		EXPECT_EQ(S->GetStreamingArchive()->TotalSize(), 0);
	}
}

// A chunk that cannot be read as the index lists it yields nothing: no error, no bytes in the
// stream, the priority given up, and the same chunk is tried again later.
TEST_F(FPlaybackTest, UnreadableChunkIsRetriedWithoutReachingTheStream)
{
	enum class EFault
	{
		TruncatedFile,
		FailedRead,
		NotInTaskReplayInfo,
	};
	const FTestReplayPlan Plan;
	for (const EFault Fault : {EFault::TruncatedFile, EFault::FailedRead, EFault::NotInTaskReplayInfo})
	{
		SCOPED_TRACE(static_cast<int32>(Fault));
		const FString File = WriteReplay(ReplayName, Plan);
		// Installed before the start: the playback keeps the file it opened then.
		FFaultInjectingFileManager Faults;
		std::optional<FScopedFileManagerOverride> Installed(std::in_place, Faults);
		TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
		switch (Fault)
		{
		case EFault::TruncatedFile:
			// The file now ends inside the first data chunk's stored bytes.
			std::filesystem::resize_file(File.ToUtf8(), S->CurrentReplayInfo.DataChunks[0].FileOffset + 10);
			break;
		case EFault::FailedRead:
			Faults.FailOperation(EFileOperation::Read, 0, -1, FString(u".replay"));
			break;
		case EFault::NotInTaskReplayInfo:
			S->TaskReplayInfo.DataChunks.Empty();
			break;
		}

		S->SetHighPriorityTimeRange(0, 2000);
		TickUntil([&] { return Log.Count(LoadLine(0)) > 0 && !S->HasPendingFileRequests(); });
		EXPECT_FALSE(S->HasError());
		EXPECT_EQ(S->GetStreamingArchive()->TotalSize(), 0);
		EXPECT_EQ(S->Schedule.GetPriorityEnd(), 0u);
		EXPECT_TRUE(S->RequestCache.IsEmpty());

		Installed.reset();
		WriteReplay(ReplayName, Plan);
		S->TaskReplayInfo = S->CurrentReplayInfo;
		AdvanceClock(3.0);
		// The chunk that yielded nothing is loaded again, not skipped.
		TickUntil([&] { return S->GetStreamingArchive()->TotalSize() > 0; });
		EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(0, 1));

		S->StopStreaming();
		WaitIdle(*S);
		Log.Clear();
	}
}

// A load under priority reads the chunks that would be loaded right after it in the same work;
// each still counts as its own load (its log line, the read cache, trims, held-back appends), and
// the stream and its answers end as they would with one load per chunk.
TEST_F(FPlaybackTest, PriorityLoadReadsTheChunksAfterItInOneWork)
{
	struct FCase
	{
		const TCHAR* MaxBufferedChunks;
		// Works that read the file, then loads served from the read cache: chunk 10 cannot go in
		// before the reader has passed chunk 1 (ten buffered), so it waits for a tick and the two
		// read with it come from the cache; with two buffered chunks a load reads one.
		int32 FileLoads;
		int32 CachedLoads;
	};
	const FCase Cases[] = {
		{u"10", 3, 2},
		{u"2", 13, 0},
		{u"0", 1, 0},
	};
	FTestReplayPlan Plan;
	Plan.NumChunks = 30;
	WriteReplay(ReplayName, Plan);
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(FString(Case.MaxBufferedChunks).ToUtf8());
		FScopedCVar MaxChunks(u"localReplay.MaxBufferedStreamChunks", Case.MaxBufferedChunks);
		FFaultInjectingFileManager Files;
		FScopedFileManagerOverride Installed(Files);
		TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
		const int32 ReadsBefore = Files.GetCallCount(EFileOperation::Read);
		Log.Clear();

		// Chunks 0 to 12: the last one is the first to reach 25 s.
		LoadUpTo(*S, 25000);
		EXPECT_TRUE(CoversExactly(*S, 0, 26000));
		EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(0, 13));
		for (int32 Chunk = 0; Chunk <= 13; ++Chunk)
		{
			EXPECT_EQ(Log.Count(LoadLine(Chunk), ELogVerbosity::Log), Chunk < 13 ? 1 : 0) << "chunk " << Chunk;
		}
		EXPECT_EQ(CountDequeued(Log, u"ReadingStream"), Case.FileLoads + Case.CachedLoads);
		EXPECT_EQ(Files.GetCallCount(EFileOperation::Read) - ReadsBefore, 13) << "each chunk read once";
		EXPECT_EQ(Files.GetCallCount(EFileOperation::CreateReader), 1) << "the file the start opened";
		S->StopStreaming();
		WaitIdle(*S);
	}
}

// Chunks that need decoding are read and decoded together under priority too, each once; a chunk
// whose stored bytes fail to decode, wherever it lies in a load's run, ends the playback when its
// own turn comes, with its one error line and code, and no byte of it or after it in the stream.
TEST_F(FPlaybackTest, PriorityLoadDecodesTheChunksItReadsWithItsOwn)
{
	FTestReplayPlan Plan;
	Plan.NumChunks = 30;
	Plan.bCompressed = true;
	Plan.bEncrypted = true;
	WriteReplay(ReplayName, Plan);
	FScopedCVar MaxChunks(u"localReplay.MaxBufferedStreamChunks", u"0");
	{
		TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
		Log.Clear();
		LoadUpTo(*S, 25000);
		EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(0, 13));
		EXPECT_EQ(S->DecryptCalls.load(), 13);
		EXPECT_EQ(S->DecompressCalls.load(), 13);
		EXPECT_EQ(CountDequeued(Log, u"ReadingStream"), 1) << "one work read all thirteen";
		S->StopStreaming();
		WaitIdle(*S);
	}

	for (int32 Damaged = 0; Damaged < 13; ++Damaged)
	{
		SCOPED_TRACE(Damaged);
		TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
		S->DamagedChunk = S->CurrentReplayInfo.DataChunks[Damaged].ChunkIndex;
		Log.Clear();
		S->SetHighPriorityTimeRange(0, 25000);
		ASSERT_TRUE(TickUntil([&] { return S->HasError(); }));
		EXPECT_EQ(Log.Count("ConditionallyLoadNextChunk failed to decrypt data.", ELogVerbosity::Error), 1);
		EXPECT_EQ(S->GetLastError().GetCodeAs<ELocalFileReplayResult>(), ELocalFileReplayResult::DecryptBuffer);
		EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(0, Damaged));
		EXPECT_EQ(Log.Count(LoadLine(Damaged), ELogVerbosity::Log), 1);
		EXPECT_EQ(Log.Count(LoadLine(Damaged + 1), ELogVerbosity::Log), 0);
		WaitIdle(*S);
	}
}

// A read failing anywhere in a load's run of chunks loses nothing and lets no unread byte in: the
// chunk it hit and those after it are loaded again by their own loads.
TEST_F(FPlaybackTest, FailedReadInsideALoadsRunIsLoadedAgain)
{
	FTestReplayPlan Plan;
	Plan.NumChunks = 30;
	WriteReplay(ReplayName, Plan);
	// Thirteen chunks are read when nothing fails; a fault past the last read hits nothing.
	for (int32 FailedRead = 0; FailedRead < 20; ++FailedRead)
	{
		SCOPED_TRACE(FailedRead);
		FFaultInjectingFileManager Files;
		FScopedFileManagerOverride Installed(Files);
		TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
		Files.FailOperation(EFileOperation::Read, FailedRead, 1, FString(u".replay"));
		const int32 ReadsBefore = Files.GetCallCount(EFileOperation::Read);
		Log.Clear();

		// A load that read nothing ends the priority: ask again, as a seeking host would.
		for (int32 Attempt = 0; Attempt < 3 && !S->IsDataAvailableForTimeRange(25000, 25000); ++Attempt)
		{
			LoadUpTo(*S, 25000);
		}
		EXPECT_FALSE(S->HasError());
		EXPECT_TRUE(CoversExactly(*S, 0, 26000));
		EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes(0, 13));
		const int32 Reads = Files.GetCallCount(EFileOperation::Read) - ReadsBefore;
		EXPECT_EQ(Reads, FailedRead < 13 ? 14 : 13) << "the failed read and one more for it";
		S->StopStreaming();
		WaitIdle(*S);
	}
}

// The playback's kept file is read again only while the file at its path is the one it opened and
// unchanged, as a reader opened then would read it; any change opens the path anew (one open through
// the file seam), and only another file at the path (or none) counts as the playback's file gone.
TEST_F(FPlaybackTest, KeptPlaybackFileIsUsedOnlyWhileTheFileAtItsPathIsUnchanged)
{
	enum class EChange
	{
		None,
		Grown,
		Touched,
		Replaced,
		Deleted,
	};
	struct FCase
	{
		EChange Change;
		bool bKeptUsed;
		bool bGone;
		int64 SizeAfter;
	};
	const FCase Cases[] = {
		{EChange::None, true, false, 100},
		{EChange::Grown, false, false, 150},
		{EChange::Touched, false, false, 100},
		{EChange::Replaced, false, true, 100},
		{EChange::Deleted, false, true, -1},
	};
	const auto WriteBytes = [](const std::string& Path, int32 Count, bool bAppend) {
		std::ofstream Out(Path, std::ios::binary | (bAppend ? std::ios::app : std::ios::trunc));
		Out << std::string(static_cast<size_t>(Count), 'x');
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(static_cast<int32>(Case.Change));
		const FString File = GetDemoFile(FString(u"kept"));
		const std::string Path = File.ToUtf8();
		WriteBytes(Path, 100, false);
		FFaultInjectingFileManager Files;
		FScopedFileManagerOverride Installed(Files);

		FLocalFilePlaybackFile Playback;
		ASSERT_FALSE(Playback.FindUsable(File, 0).IsValid());
		const TSharedPtr<FArchive> First(std::shared_ptr<FArchive>(IFileManager::Get().CreateFileReader(File, FILEREAD_AllowWrite)));
		ASSERT_TRUE(First.IsValid());
		Playback.Keep(File, First);
		Playback.TakeAsIndexedFile(*First);
		EXPECT_EQ(Playback.FindUsable(File, 100), First);
		EXPECT_FALSE(Playback.FindUsable(File, 101).IsValid()) << "it holds no byte 100";
		Playback.Keep(File, First);

		switch (Case.Change)
		{
		case EChange::None:
			break;
		case EChange::Grown:
			WriteBytes(Path, 50, true);
			break;
		case EChange::Touched:
			std::filesystem::last_write_time(Path, std::filesystem::last_write_time(Path) - std::chrono::seconds(5));
			break;
		case EChange::Replaced:
			WriteBytes(Path + ".new", 100, false);
			std::filesystem::rename(Path + ".new", Path);
			break;
		case EChange::Deleted:
			std::filesystem::remove(Path);
			break;
		}

		const int32 OpensBefore = Files.GetCallCount(EFileOperation::CreateReader);
		TSharedPtr<FArchive> Reader = Playback.FindUsable(File, 100);
		EXPECT_EQ(Reader.IsValid(), Case.bKeptUsed);
		if (!Reader.IsValid())
		{
			Reader = TSharedPtr<FArchive>(std::shared_ptr<FArchive>(IFileManager::Get().CreateFileReader(File, FILEREAD_AllowWrite)));
		}
		EXPECT_EQ(Files.GetCallCount(EFileOperation::CreateReader) - OpensBefore, Case.bKeptUsed ? 0 : 1);
		EXPECT_EQ(Reader.IsValid() ? Reader->TotalSize() : -1, Case.SizeAfter);
		EXPECT_EQ(Playback.IsGone(File, Reader.Get()), Case.bGone);
		std::filesystem::remove(Path);
	}
}

// A file deleted, moved or replaced (another file renamed over it) under a playback ends it at
// the next chunk with an error that says so, instead of reading nothing, or another file's bytes,
// for ever.
TEST_F(FPlaybackTest, FileTakenAwayUnderAPlaybackEndsItWithAnError)
{
	enum class EChange
	{
		Deleted,
		Moved,
		Replaced,
	};
	const FTestReplayPlan Plan;
	for (const EChange Change : {EChange::Deleted, EChange::Moved, EChange::Replaced})
	{
		SCOPED_TRACE(static_cast<int32>(Change));
		const std::string File = WriteReplay(ReplayName, Plan).ToUtf8();
		TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
		switch (Change)
		{
		case EChange::Deleted:
			std::filesystem::remove(File);
			break;
		case EChange::Moved:
			std::filesystem::rename(File, File + ".moved");
			break;
		case EChange::Replaced:
			std::filesystem::copy_file(File, File + ".copy");
			std::filesystem::rename(File + ".copy", File);
			break;
		}

		S->SetHighPriorityTimeRange(0, 2000);
		ASSERT_TRUE(TickUntil([&] { return S->HasError(); }));
		EXPECT_EQ(Log.Count(u"FLocalFileNetworkReplayStreamer::ConditionallyLoadNextChunk. The replay file " + FString::FromUtf8(File.c_str()) + u" was deleted, moved or replaced during playback.", ELogVerbosity::Error), 1);
		EXPECT_EQ(S->GetLastError().GetCodeAs<ELocalFileReplayResult>(), ELocalFileReplayResult::InvalidReplayInfo);
		EXPECT_EQ(S->GetStreamerState(), EReplayStreamerState::Idle);
		EXPECT_EQ(S->GetStreamingArchive()->TotalSize(), 0);
		std::filesystem::remove(File + ".moved");
		Log.Clear();
	}
}

// A seek never reads a checkpoint from a file that replaced the played one.
TEST_F(FPlaybackTest, SeekInAFileReplacedUnderThePlaybackLoadsNothingOfIt)
{
	FTestReplayPlan Plan;
	Plan.CheckpointBeforeChunk = {0, 5, 10};
	const std::string File = WriteReplay(ReplayName, Plan).ToUtf8();
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
	std::filesystem::copy_file(File, File + ".copy");
	std::filesystem::rename(File + ".copy", File);

	const FGotoOutcome Outcome = GotoTime(*S, 15000);
	EXPECT_FALSE(Outcome.Result.WasSuccessful());
	EXPECT_EQ(Log.Count(u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. The replay file " + FString::FromUtf8(File.c_str()) + u" was deleted, moved or replaced during playback.", ELogVerbosity::Error), 1);
	EXPECT_EQ(S->GetCheckpointArchive()->TotalSize(), 0);
	S->StopStreaming();
	WaitIdle(*S);
}

// The lists of a streamer that went are read into by the next playback start; what they held
// before is gone from the new index, on both sides.
TEST_F(FPlaybackTest, StartReadsIntoTheListsOfAStreamerThatWent)
{
	FTestReplayPlan LongPlan;
	LongPlan.NumChunks = 400;
	LongPlan.CheckpointBeforeChunk = {0, 100, 200, 300};
	FTestReplayPlan ShortPlan;
	ShortPlan.bEncrypted = true;
	WriteReplay(u"long", LongPlan);
	WriteReplay(ReplayName, ShortPlan);
	{
		// Ticked by hand in the wait below instead of through CreateTickedStreamer, so that the
		// test decides when its reference goes.
		TSharedPtr<FPlaybackTestStreamer> First = MakeShared<FPlaybackTestStreamer>(GetDemoPath());
		std::optional<FStartStreamingResult> Outcome;
		FStartStreamingParameters Params;
		Params.StreamName = u"long";
		First->StartStreaming(Params, FStartStreamingCallback::CreateLambda([&Outcome](const FStartStreamingResult& Result) { Outcome = Result; }));
		ASSERT_TRUE(TickUntil([&] { First->Tick(0.0f); return Outcome.has_value() && !First->HasPendingFileRequests(); }));
		ASSERT_TRUE(Outcome->WasSuccessful());
		ASSERT_EQ(First->TaskReplayInfo.DataChunks.Num(), 400);
		// A weak pointer shows when the streamer is really gone without keeping it alive. The
		// second start must come after that, when the lists have been left behind.
		const TWeakPtr<FPlaybackTestStreamer> Gone(First);
		First.Reset();
		// The last reference may be a finished work's, let go on its worker.
		ASSERT_TRUE(TickUntil([&Gone] { return !Gone.IsValid(); }));
	}

	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
	FLocalFileReplayInfo Fresh;
	// Read separately into an info of its own, so the comparison would show any of the 400 chunks
	// or four checkpoints that stayed behind.
	ASSERT_TRUE(S->ReadReplayInfo(ReplayName, Fresh, EReadReplayInfoFlags::None));
	EXPECT_EQ(S->TaskReplayInfo, Fresh);
	EXPECT_EQ(S->CurrentReplayInfo, Fresh);
	// Max is the capacity of the list, not its length. An index of 15 chunks has no need for room
	// for 400, so that room must come from the first streamer.
	EXPECT_GE(S->TaskReplayInfo.DataChunks.Max(), 400) << "the lists are the ones the first streamer left";
	LoadUpTo(*S, 6000);
	EXPECT_EQ(HeldBytes(*S), ShortPlan.StreamBytes(0, 3));
}

TEST_F(FPlaybackTest, FinishedReplayIsNeverRefreshed)
{
	WriteReplay(ReplayName, FTestReplayPlan());
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
	LoadUpTo(*S, 30000);
	// Each frame passes the ten second interval and every chunk is loaded already, so the only
	// thing left to prevent a refresh is that the replay is finished.
	TickFrames(10, 11.0f);
	EXPECT_EQ(CountDequeued(Log, u"RefreshingLiveStream"), 0);
}

TEST_F(FPlaybackTest, LiveRefreshWaitsForAnIdleQueueAndTenSeconds)
{
	FTestReplayPlan Plan;
	Plan.NumChunks = 3;
	Plan.bLive = true;
	WriteReplay(ReplayName, Plan);
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);

	// The first tick queues a chunk load, so it does not refresh however old the last refresh is.
	S->Schedule.NoteRefreshQueued(0.0);
	S->Tick(0.0f);
	EXPECT_EQ(CountQueued(*S, EQueuedLocalFileRequestType::ReadingStream), 1);
	EXPECT_EQ(CountQueued(*S, EQueuedLocalFileRequestType::RefreshingLiveStream), 0);

	LoadUpTo(*S, 6000);
	S->Schedule.NoteRefreshQueued(0.0);
	S->Tick(0.0f);
	ASSERT_EQ(CountQueued(*S, EQueuedLocalFileRequestType::RefreshingLiveStream), 1);
	EXPECT_EQ(S->Schedule.GetLastRefreshTime(), Now());
	WaitIdle(*S);

	for (const double Step : {5.0, 5.0})
	{
		AdvanceClock(Step);
		S->Tick(0.0f);
		EXPECT_EQ(CountQueued(*S, EQueuedLocalFileRequestType::RefreshingLiveStream), 0);
	}
	AdvanceClock(0.5);
	S->Tick(0.0f);
	EXPECT_EQ(CountQueued(*S, EQueuedLocalFileRequestType::RefreshingLiveStream), 1);
	WaitIdle(*S);
}

TEST_F(FPlaybackTest, RefreshAdoptsTheIndexOnlyWhenTheStreamGrewOrEnded)
{
	FTestReplayPlan Plan;
	Plan.NumChunks = 3;
	Plan.CheckpointBeforeChunk = {0};
	Plan.bLive = true;
	WriteReplay(ReplayName, Plan);
	TSharedPtr<FPlaybackTestStreamer> S = StartTestPlayback(ReplayName);
	LoadUpTo(*S, 6000);
	ASSERT_EQ(HeldBytes(*S), Plan.StreamBytes());
	WaitIdle(*S);

	// Steps past the refresh interval and lets one refresh run to its end. The count proves that
	// it did run, so an unchanged index afterwards means the file was read and not adopted, rather
	// than never looked at.
	auto Refresh = [&] {
		const int32 Before = CountDequeued(Log, u"RefreshingLiveStream");
		AdvanceClock(10.5);
		TickFrame();
		WaitIdle(*S);
		EXPECT_EQ(CountDequeued(Log, u"RefreshingLiveStream"), Before + 1);
	};

	// Same stream size, still live, other length and name: nothing is taken.
	FReplayFileBuilder SameSize = Plan.Build();
	SameSize.LengthInMS = 9999;
	SameSize.FriendlyName = FString(u"renamed");
	WriteReplay(ReplayName, SameSize);
	Refresh();
	EXPECT_EQ(S->GetTotalDemoTime(), 6000u);
	EXPECT_EQ(S->CurrentReplayInfo.FriendlyName, FString(u"Playback test"));

	// Two more chunks: loading goes on past the former end.
	Plan.NumChunks = 5;
	WriteReplay(ReplayName, Plan);
	Refresh();
	ASSERT_EQ(S->CurrentReplayInfo.DataChunks.Num(), 5);
	EXPECT_EQ(S->GetTotalDemoTime(), 10000u);
	LoadUpTo(*S, 10000);
	// The chunks held before the refresh stay in place and loading goes on at chunk 3, so the
	// stream is whole from the start with nothing loaded twice.
	EXPECT_EQ(HeldBytes(*S), Plan.StreamBytes());
	S->GetStreamingArchive()->Seek(S->GetStreamingArchive()->TotalSize());
	TickFrame();
	EXPECT_FALSE(S->GetStreamingArchive()->AtEnd()) << "still live";

	// The recording stopped without writing more stream data: the finished index is still taken,
	// or the player would wait for the end for ever.
	Plan.bLive = false;
	WriteReplay(ReplayName, Plan);
	Refresh();
	// One more tick after the new index is in, so that the streamer can mark the end for a reader
	// that already stands on the last byte.
	TickFrame();
	EXPECT_FALSE(S->IsLive());
	EXPECT_TRUE(S->GetStreamingArchive()->AtEnd());
}
