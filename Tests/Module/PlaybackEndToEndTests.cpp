// Replays recorded through the streamer and played back by a simulated demo player, tick by tick
// on the test clock: after the recording, and live while it is still being recorded.

#include "PlaybackTestSupport.h"
#include "TransformingStreamer.h"

#include <algorithm>

namespace
{
	// What a demo recorder does each frame: stream bytes, the replay time, a checkpoint every
	// 5 s and an event every 7 s. Keeps a copy of everything it handed over.
	class FRecorderSim
	{
	public:
		explicit FRecorderSim(FLocalFileNetworkReplayStreamer& InStreamer) : Streamer(InStreamer) {}

		bool Start(const FString& Name)
		{
			FStartStreamingParameters Params;
			Params.StreamName = Name;
			Params.FriendlyName = FString(u"End to end");
			Params.ReplayVersion = FNetworkReplayVersion(FString(u"Playback"), 7, 1234);
			Params.bRecord = true;
			Streamer.StartStreaming(Params, FStartStreamingCallback::CreateLambda([this](const FStartStreamingResult& Result) { StartResult = Result; }));
			// The host hands over its header right after the start.
			TArray<uint8> Header = FReplayFileBuilder::Payload(48, 90);
			Streamer.GetHeaderArchive()->Serialize(Header.GetData(), Header.Num());
			return true;
		}

		// One recorded frame of 100 ms.
		void Step()
		{
			++Frame;
			TimeInMS += 100;
			TArray<uint8> Bytes = FReplayFileBuilder::Payload(40 + (Frame * 37) % 120, static_cast<uint8>(Frame));
			Streamer.GetStreamingArchive()->Serialize(Bytes.GetData(), Bytes.Num());
			Stream.Append(Bytes);
			Streamer.UpdateTotalDemoTime(TimeInMS);

			if (Frame % 50 == 0)
			{
				TArray<uint8> Checkpoint = FReplayFileBuilder::Payload(200 + Frame % 64, static_cast<uint8>(Frame * 3));
				Streamer.GetCheckpointArchive()->Serialize(Checkpoint.GetData(), Checkpoint.Num());
				Streamer.FlushCheckpoint(TimeInMS);
				Checkpoints.Add(Checkpoint);
				CheckpointTimes.Add(TimeInMS);
				// The stream after a checkpoint starts with the bytes written after it.
				CheckpointStreamOffsets.Add(Stream.Num());
			}
			if (Frame % 70 == 0)
			{
				Streamer.AddEvent(TimeInMS, FString(u"kills"), FString::Printf(u"frame %d", Frame), FReplayFileBuilder::Payload(16, static_cast<uint8>(Frame)));
			}
		}

		FLocalFileNetworkReplayStreamer& Streamer;
		std::optional<FStartStreamingResult> StartResult;
		int32 Frame = 0;
		uint32 TimeInMS = 0;
		TArray<uint8> Stream;
		TArray<TArray<uint8>> Checkpoints;
		TArray<uint32> CheckpointTimes;
		TArray<int32> CheckpointStreamOffsets;
	};

	// What a demo player does each frame: read what it may from the stream archive, a few hundred
	// bytes at a time.
	class FPlayerSim
	{
	public:
		explicit FPlayerSim(FLocalFileNetworkReplayStreamer& InStreamer) : Streamer(InStreamer) {}

		void Step()
		{
			FArchive& Ar = *Streamer.GetStreamingArchive();
			MostHeld = std::max(MostHeld, Ar.TotalSize());
			if (!Streamer.IsDataAvailable())
			{
				return;
			}
			const int64 Count = std::min<int64>(300, Ar.TotalSize() - Ar.Tell());
			const int32 First = Read.AddUninitialized(static_cast<int32>(Count));
			Ar.Serialize(Read.GetData() + First, Count);
			EXPECT_FALSE(Ar.IsError());
		}

		bool AtEnd() const { return Streamer.GetStreamingArchive()->AtEnd(); }

		FLocalFileNetworkReplayStreamer& Streamer;
		TArray<uint8> Read;
		int64 MostHeld = 0;
	};

	const FString ReplayName(u"endtoend");
}

class FRecordedPlaybackTest : public FPlaybackTest
{
protected:
	// Records Frames frames of 100 ms and stops. Each frame's file work finishes before the next
	// frame, so the chunks are cut the same way on every run.
	void Record(FRecorderSim& Recording, int32 Frames)
	{
		Recording.Start(ReplayName);
		ASSERT_TRUE(TickUntil([&] { return Recording.StartResult.has_value(); }));
		ASSERT_EQ(Recording.StartResult->Result, EStreamingOperationResult::Success);
		for (int32 Frame = 0; Frame < Frames; ++Frame)
		{
			Recording.Step();
			TickFrame(0.1f);
			ASSERT_TRUE(TickUntil([&] { return !Recording.Streamer.HasPendingFileRequests(); }));
		}
		Recording.Streamer.StopStreaming();
		ASSERT_TRUE(TickUntil([&] { return !Recording.Streamer.IsStreaming() && !Recording.Streamer.HasPendingFileRequests(); }));
		ASSERT_FALSE(Recording.Streamer.HasError());
	}

	// Plays from where the stream is to the end of the replay, 250 ms a frame.
	void PlayToEnd(FPlayerSim& Player)
	{
		ASSERT_TRUE(TickUntil(
			[&] {
				Player.Step();
				return Player.AtEnd();
			},
			0.25f, 60.0));
	}
};

class FPlaybackEndToEndTest : public FRecordedPlaybackTest, public testing::WithParamInterface<const TCHAR*>
{
};

// Played with the stream archive trimmed to ten chunks, and with every chunk kept.
TEST_P(FPlaybackEndToEndTest, RecordedReplayPlaysBackByteForByte)
{
	FScopedCVar UploadDelay(u"localReplay.ChunkUploadDelayInSeconds", u"1.0");
	FScopedCVar MaxChunks(u"localReplay.MaxBufferedStreamChunks", GetParam());

	TSharedPtr<FLocalFileNetworkReplayStreamer> Recorder = CreateStreamer();
	FRecorderSim Recording(*Recorder);
	Record(Recording, 600);
	if (HasFatalFailure())
	{
		return;
	}

	TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
	const std::optional<FStartStreamingResult> Started = StartPlayback(*Streamer, ReplayName);
	ASSERT_TRUE(Started.has_value());
	ASSERT_EQ(Started->Result, EStreamingOperationResult::Success);
	EXPECT_EQ(ReadWholeArchive(*Streamer->GetHeaderArchive()), FReplayFileBuilder::Payload(48, 90));
	const int32 NumChunks = FLocalFileStreamerTestAccess::CurrentInfo(*Streamer).DataChunks.Num();
	ASSERT_GT(NumChunks, 20);

	FPlayerSim Player(*Streamer);
	PlayToEnd(Player);
	EXPECT_EQ(Player.Read.Num(), Recording.Stream.Num());
	EXPECT_TRUE(Player.Read == Recording.Stream);
	if (FString(GetParam()) == FString(u"0"))
	{
		EXPECT_EQ(Player.MostHeld, Recording.Stream.Num()) << "every chunk kept";
	}
	else
	{
		// The reader keeps up, so what is held never passes the ten chunks kept and the one added.
		TArray<int32> Sizes;
		for (const FLocalFileDataChunkRecord& Chunk : FLocalFileStreamerTestAccess::CurrentInfo(*Streamer).DataChunks)
		{
			Sizes.Add(Chunk.MemorySize);
		}
		Sizes.Sort([](int32 A, int32 B) { return A > B; });
		int64 Bound = 0;
		for (int32 Index = 0; Index < 11; ++Index)
		{
			Bound += Sizes[Index];
		}
		EXPECT_LE(Player.MostHeld, Bound) << "passed chunks dropped";
	}

	// Back to the checkpoint at 30 s and on to the end again.
	const int32 Checkpoint = 5;
	ASSERT_EQ(Recording.CheckpointTimes[Checkpoint], 30000u);
	FGotoOutcome Outcome = GotoTime(*Streamer, 30700);
	EXPECT_EQ(Outcome.Result.Result, EStreamingOperationResult::Success);
	EXPECT_EQ(Outcome.Result.CheckpointIndex, Checkpoint);
	EXPECT_EQ(Outcome.Result.ExtraTimeMS, 700);
	EXPECT_TRUE(ReadWholeArchive(*Streamer->GetCheckpointArchive()) == Recording.Checkpoints[Checkpoint]);

	FPlayerSim Replayer(*Streamer);
	PlayToEnd(Replayer);
	const TArray<uint8> Rest(Recording.Stream.GetData() + Recording.CheckpointStreamOffsets[Checkpoint], Recording.Stream.Num() - Recording.CheckpointStreamOffsets[Checkpoint]);
	EXPECT_EQ(Replayer.Read.Num(), Rest.Num());
	EXPECT_TRUE(Replayer.Read == Rest);
	EXPECT_FALSE(Streamer->HasError());

	Streamer->StopStreaming();
	ASSERT_TRUE(TickUntil([&] { return !Streamer->IsStreaming(); }));
}

INSTANTIATE_TEST_SUITE_P(MaxBufferedStreamChunks, FPlaybackEndToEndTest, testing::Values(u"10", u"0"),
	[](const testing::TestParamInfo<const TCHAR*>& Info) { return (FString(u"Keep") + Info.param).ToUtf8(); });

// Stored compressed, then encrypted, by the recording; decrypted, then decompressed, by playback.
TEST_F(FRecordedPlaybackTest, CompressedAndEncryptedReplayPlaysBack)
{
	TSharedPtr<FTransformingStreamer> Recorder = CreateTickedStreamer<FTransformingStreamer>();
	FRecorderSim Recording(*Recorder);
	Record(Recording, 300);
	if (HasFatalFailure())
	{
		return;
	}
	ASSERT_GT(Recorder->CountCalls(ETransformHook::Encrypt), 0);

	TSharedPtr<FTransformingStreamer> Streamer = CreateTickedStreamer<FTransformingStreamer>();
	ASSERT_EQ(StartPlayback(*Streamer, ReplayName)->Result, EStreamingOperationResult::Success);
	FPlayerSim Player(*Streamer);
	PlayToEnd(Player);
	EXPECT_TRUE(Player.Read == Recording.Stream);
	EXPECT_EQ(Streamer->CountCalls(ETransformHook::Decrypt), Streamer->CountCalls(ETransformHook::Decompress));

	const FGotoOutcome Full = GotoCheckpoint(*Streamer, 2);
	EXPECT_EQ(Full.Result.Result, EStreamingOperationResult::Success);
	EXPECT_TRUE(ReadWholeArchive(*Streamer->GetCheckpointArchive()) == Recording.Checkpoints[2]);

	const FGotoOutcome Delta = GotoCheckpoint(*Streamer, 3, EReplayCheckpointType::Delta);
	EXPECT_EQ(Delta.Result.Result, EStreamingOperationResult::Success);
	TArray<uint8> Expected;
	for (int32 Index = 0; Index <= 3; ++Index)
	{
		FReplayBytes Size;
		Size.I32(Recording.Checkpoints[Index].Num());
		Expected.Append(Size.Bytes);
		Expected.Append(Recording.Checkpoints[Index]);
	}
	EXPECT_TRUE(ReadWholeArchive(*Streamer->GetCheckpointArchive()) == Expected);
	EXPECT_FALSE(Streamer->HasError());
	Streamer->StopStreaming();
	WaitIdle(*Streamer);
}

// A recording and a playback of the same file in one process: the player starts while the
// recording runs, follows it through the refreshes of the index and ends once it has stopped.
TEST_F(FPlaybackTest, LiveReplayIsFollowedUntilTheRecordingStops)
{
	FScopedCVar UploadDelay(u"localReplay.ChunkUploadDelayInSeconds", u"2.0");

	TSharedPtr<FLocalFileNetworkReplayStreamer> Recorder = CreateStreamer();
	FRecorderSim Recording(*Recorder);
	Recording.Start(ReplayName);
	ASSERT_TRUE(TickUntil([&] { return Recording.StartResult.has_value(); }));
	// Six seconds recorded before anyone watches, each frame's file work finished before the next
	// frame. Frames that outran the worker would keep the header refresh queued by the start
	// pending, which holds back every stream flush, and the file would have no data chunk yet.
	for (int32 Frame = 0; Frame < 60; ++Frame)
	{
		Recording.Step();
		TickFrame(0.1f);
		ASSERT_TRUE(TickUntil([&] { return !Recorder->HasPendingFileRequests(); }));
	}

	// Start watching while the recorder has nothing in flight (the clock stands still meanwhile,
	// so no flush falls due).
	TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
	const std::optional<FStartStreamingResult> Started = StartPlayback(*Streamer, ReplayName);
	ASSERT_TRUE(Started.has_value());
	ASSERT_EQ(Started->Result, EStreamingOperationResult::Success);
	EXPECT_TRUE(Streamer->IsLive());
	const int32 ChunksAtStart = FLocalFileStreamerTestAccess::CurrentInfo(*Streamer).DataChunks.Num();
	ASSERT_GT(ChunksAtStart, 0);

	FPlayerSim Player(*Streamer);
	bool bStopped = false;
	ASSERT_TRUE(TickUntil(
		[&] {
			if (Recording.TimeInMS < 60000)
			{
				Recording.Step();
				EXPECT_FALSE(Player.AtEnd()) << "ended while still recording";
			}
			else if (!bStopped)
			{
				Recorder->StopStreaming();
				bStopped = true;
			}
			Player.Step();
			return Player.AtEnd();
		},
		0.1f, 60.0));

	EXPECT_FALSE(Streamer->IsLive());
	EXPECT_GT(FLocalFileStreamerTestAccess::CurrentInfo(*Streamer).DataChunks.Num(), ChunksAtStart + 8);
	EXPECT_EQ(Player.Read.Num(), Recording.Stream.Num());
	EXPECT_TRUE(Player.Read == Recording.Stream);
	EXPECT_FALSE(Streamer->HasError());
	EXPECT_FALSE(Recorder->HasError());

	Streamer->StopStreaming();
	ASSERT_TRUE(TickUntil([&] { return !Streamer->IsStreaming() && !Recorder->IsStreaming(); }));
}
