// ReadReplayInfo on a replay of 100,000 data chunks, beside a bare walk of the same chunk heads
// with 64 KiB pread() blocks: the ratio is the reader's own cost. The same at 1,000,000 chunks,
// per chunk, shows whether the cost stays linear. And playback's StartStreaming of the 100,000-chunk
// replay (index, header, the caller told) beside ReadReplayInfo of it.
// LOCALREPLAY_INFO_BENCH_MAX_CHUNKS sets the largest replay (1,000,000 by default).
#include "BenchmarkSupport.h"
#include "HostSession.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "ReplayFileBuilder.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

using namespace BenchmarkSupport;

namespace
{
	constexpr int32 PayloadBytes = 200;
	constexpr int64 WalkBlockBytes = 64 * 1024;

	// Empty until main fills it. Replay() and TimeStartStreaming dereference it unchecked, so both
	// may run only between the emplace and the reset in main.
	std::optional<FScopedTempFolder> GFolder;

	struct FBenchReplay
	{
		FString StreamName;
		FString Filename;
		int32 NumDataChunks = 0;
		// Offset of the first chunk head in the file, where TimeWalk starts.
		int64 HeadSize = 0;
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer;

		explicit FBenchReplay(int32 InNumDataChunks) : NumDataChunks(InNumDataChunks)
		{
			StreamName = FString::Printf(u"Bench%d", NumDataChunks);
			Streamer = MakeShared<FLocalFileNetworkReplayStreamer>(GFolder->DemoPath());
			Filename = Streamer->GetDemoFullFilename(StreamName);

			// A recorded replay's shape: header, then data chunks with a checkpoint every 50.
			FReplayFileBuilder Builder(7);
			Builder.FriendlyName = u"Benchmark";
			Builder.LengthInMS = static_cast<uint32>(NumDataChunks) * 100;
			Builder.AddHeaderChunk(FReplayFileBuilder::Payload(1000));
			const TArray<uint8> Payload = FReplayFileBuilder::Payload(PayloadBytes);
			for (int32 Index = 0; Index < NumDataChunks; ++Index)
			{
				// The checkpoint goes in ahead of the data chunk with the same start time. Index 0
				// counts too, so 100,000 data chunks get 2,000 checkpoints.
				if (Index % 50 == 0)
				{
					Builder.AddCheckpointChunk(FString::Printf(u"checkpoint%d", Index / 50), u"checkpoint", FString::Printf(u"%d", Index), Index * 100, Index * 100, Payload);
				}
				// Chunks follow each other without gaps: index 3 covers 300 to 400 ms, and the
				// last one ends exactly at LengthInMS.
				Builder.AddDataChunk(Index * 100, Index * 100 + 100, Payload);
			}
			HeadSize = Builder.BuildHead().Num();
			Builder.WriteToFile(Filename);
		}
	};

	// Builds a replay on first use and keeps it for later benchmarks. The slot depends only on
	// which side of 100,000 the count falls, so once a slot is filled, another count from the same
	// side gets the existing replay. Returning the pointer by reference lets main free it.
	std::unique_ptr<FBenchReplay>& Replay(int32 NumDataChunks)
	{
		static std::unique_ptr<FBenchReplay> Small;
		static std::unique_ptr<FBenchReplay> Large;
		std::unique_ptr<FBenchReplay>& Slot = NumDataChunks <= 100000 ? Small : Large;
		if (!Slot)
		{
			Slot = std::make_unique<FBenchReplay>(NumDataChunks);
		}
		return Slot;
	}

	double TimeReadReplayInfo(FBenchReplay& Bench, bool& bOutOk)
	{
		const double Start = NowSeconds();
		FLocalFileReplayInfo Info;
		// The count check keeps a read that found only part of the chunks from passing as a fast
		// one.
		bOutOk = Bench.Streamer->ReadReplayInfo(Bench.StreamName, Info, EReadReplayInfoFlags::None) && Info.DataChunks.Num() == Bench.NumDataChunks;
		return NowSeconds() - Start;
	}

	// Only the chunk heads: kind and size from 64 KiB blocks, skipping over the bodies.
	double TimeWalk(FBenchReplay& Bench, bool& bOutOk)
	{
		const double Start = NowSeconds();
		const int File = ::open(Bench.Filename.ToUtf8().c_str(), O_RDONLY);
		bOutOk = File >= 0;
		if (!bOutOk)
		{
			return 0.0;
		}
		// Static, so two walks must not run at the same time.
		static uint8 Block[WalkBlockBytes];
		int64 BlockStart = 0;
		int64 BlockEnd = 0;
		int64 Pos = Bench.HeadSize;
		int32 Chunks = 0;
		for (;;)
		{
			// Refills at Pos whenever the 8-byte head is not wholly in the block, so a head never
			// straddles two blocks. With BlockEnd at 65536 and Pos at 65530, the next read starts
			// at 65530. BlockEnd of 0 forces the first read.
			if (Pos + 8 > BlockEnd)
			{
				const ssize_t Count = ::pread(File, Block, sizeof(Block), Pos);
				// Covers end of file, a read error (-1) and a tail too short for a head; the chunk
				// count after the loop decides whether the walk succeeded.
				if (Count < 8)
				{
					break;
				}
				BlockStart = Pos;
				BlockEnd = Pos + Count;
			}
			int32 Size = 0;
			// The size follows the 4-byte kind and may be unaligned, hence the copy.
			std::memcpy(&Size, Block + (Pos - BlockStart) + 4, sizeof(Size));
			// A negative size could move Pos backwards and keep the loop from ending.
			if (Size < 0)
			{
				break;
			}
			Pos += 8 + Size;
			++Chunks;
		}
		::close(File);
		benchmark::DoNotOptimize(Chunks);
		// Strictly more, because the walk also counts the header and checkpoints: 100,000 + 1 +
		// 2,000 = 102,001 for the smaller replay.
		bOutOk = Chunks > Bench.NumDataChunks;
		return NowSeconds() - Start;
	}

	double TimeStartStreaming(FBenchReplay& Bench, bool& bOutOk)
	{
		const double Start = NowSeconds();
		// A new streamer for each sample, so nothing is carried over from an earlier start.
		TSharedPtr<FLocalFileNetworkReplayStreamer> Player = MakeShared<FLocalFileNetworkReplayStreamer>(GFolder->DemoPath());
		std::optional<FStartStreamingResult> Started;
		FStartStreamingParameters Params;
		Params.StreamName = Bench.StreamName;
		// The callback writes to a local by reference, so this frame must stay alive until it has
		// fired.
		Player->StartStreaming(Params, FStartStreamingCallback::CreateLambda([&Started](const FStartStreamingResult& Result) { Started = Result; }));
		TickUntil(*Player, [&Started] { return Started.has_value(); });
		// Taken before the stop, so shutting the player down is not counted.
		const double Seconds = NowSeconds() - Start;
		bOutOk = Started->WasSuccessful();
		Player->StopStreaming();
		WaitIdle(*Player);
		return Seconds;
	}

	void BM_ReadReplayInfo_VsWalk(benchmark::State& State)
	{
		FBenchReplay& Bench = *Replay(100000);
		FFigure& Item = Figure("ReadReplayInfo vs 64 KiB pread walk, 100k chunks", "<= 1.5x", EGoal::AtMost, 1.5);
		for (auto _ : State)
		{
			if (!MeasurePairs(Item.Samples, Repetitions(), [&Bench](bool& bOk) { return TimeReadReplayInfo(Bench, bOk); }, [&Bench](bool& bOk) { return TimeWalk(Bench, bOk); }))
			{
				State.SkipWithError("a read failed");
				return;
			}
			// Manual timing needs some value; the real results are the samples in Item.
			State.SetIterationTime(1.0);
		}
		ReportCounters(State, Item);
	}

	// Per chunk at the largest size over per chunk at 100,000, each as measured in turns.
	void BM_ReadReplayInfo_Linear(benchmark::State& State)
	{
		// 100001 is the smallest count that lands in the second slot. At 100,000 or fewer, Small
		// and Large would be the same replay.
		const int32 Largest = static_cast<int32>(EnvInt("LOCALREPLAY_INFO_BENCH_MAX_CHUNKS", 1000000, 100001));
		FBenchReplay& Small = *Replay(100000);
		FBenchReplay& Large = *Replay(Largest);
		char Name[96];
		std::snprintf(Name, sizeof(Name), "ReadReplayInfo per chunk, %dk vs 100k chunks", Largest / 1000);
		FFigure& Item = Figure(Name, "<= 1.2x (linear)", EGoal::AtMost, 1.2);
		for (auto _ : State)
		{
			for (int32 Rep = 0; Rep < Repetitions(); ++Rep)
			{
				bool bSmallOk = false;
				bool bLargeOk = false;
				const double SmallSeconds = TimeReadReplayInfo(Small, bSmallOk);
				const double LargeSeconds = TimeReadReplayInfo(Large, bLargeOk);
				if (!bSmallOk || !bLargeOk)
				{
					State.SkipWithError("a read failed");
					return;
				}
				// For example, 0.10 s for 100,000 chunks and 1.1 s for 1,000,000 are 1.0 and 1.1
				// microseconds per chunk, a ratio of 1.1.
				Item.Samples.Add((LargeSeconds / Large.NumDataChunks) / (SmallSeconds / Small.NumDataChunks));
			}
			State.SetIterationTime(1.0);
		}
		ReportCounters(State, Item);
	}

	void BM_StartStreaming_VsReadReplayInfo(benchmark::State& State)
	{
		FBenchReplay& Bench = *Replay(100000);
		FFigure& Item = Figure("playback StartStreaming vs ReadReplayInfo, 100k chunks", "<= 2x", EGoal::AtMost, 2.0);
		for (auto _ : State)
		{
			if (!MeasurePairs(Item.Samples, Repetitions(), [&Bench](bool& bOk) { return TimeStartStreaming(Bench, bOk); }, [&Bench](bool& bOk) { return TimeReadReplayInfo(Bench, bOk); }))
			{
				State.SkipWithError("a start or read failed");
				return;
			}
			State.SetIterationTime(1.0);
		}
		ReportCounters(State, Item);
	}

	// One iteration each, since the bodies repeat the measurement themselves.
	BENCHMARK(BM_ReadReplayInfo_VsWalk)->Iterations(1)->UseManualTime();
	BENCHMARK(BM_ReadReplayInfo_Linear)->Iterations(1)->UseManualTime();
	BENCHMARK(BM_StartStreaming_VsReadReplayInfo)->Iterations(1)->UseManualTime();
}

int main(int argc, char** argv)
{
	LogLocalFileReplay.SetVerbosity(ELogVerbosity::Warning);
	GFolder.emplace("ReplayInfoBenchmark");
	// Declared in main, so it outlives the streamers held by the replays freed below.
	FHostSession Session;
	const int Status = BenchmarkMain(argc, argv);
	// Both slots must be emptied before GFolder is reset, because Replay() builds a replay in an
	// empty slot and needs the folder for that.
	Replay(100000).reset();
	// Any count above 100,000 reaches the second slot, whatever size it was built with.
	Replay(100001).reset();
	GFolder.reset();
	return Status;
}
