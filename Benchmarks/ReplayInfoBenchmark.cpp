// ReadReplayInfo on a replay of 100,000 data chunks, beside a bare walk of the same chunk heads
// with 64 KiB pread() blocks: the ratio is the reader's own cost. The same at 1,000,000 chunks,
// per chunk, shows whether the cost stays linear. And playback's StartStreaming of the 100,000-chunk
// replay (index, header, the caller told) beside ReadReplayInfo of it. And the bytes a playback's
// StartStreaming reads of a 10-hour replay of 16 KiB chunks (one every 0.9 s, a checkpoint each
// minute), as a share of the file (counted by the kernel, and through the file seam as the
// host's reader fetches them), with its time beside one read() pass over the file and beside a
// bare walk of the chunk heads (one pread() of each 8-byte head).
// LOCALREPLAY_INFO_BENCH_MAX_CHUNKS sets the largest replay (1,000,000 by default).
#include "BenchmarkSupport.h"
#include "HostSession.h"
#include "ProcessIo.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "ReadCountingFileManager.h"
#include "ReplayFileBuilder.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

using namespace BenchmarkSupport;

namespace
{
	// Small bodies make the heads dense. At 24 head bytes plus 200, a 64 KiB block holds about 292
	// data chunks, so TimeWalk spends its time on heads and few system calls.
	constexpr int32 PayloadBytes = 200;
	constexpr int64 WalkBlockBytes = 64 * 1024;

	// Set in main before the benchmarks run and reset after them. The replay constructors and
	// TimeStartStreaming dereference it without a check.
	std::optional<FScopedTempFolder> GFolder;

	// A replay file written once, together with a streamer on the same folder, so that repeated
	// timings of ReadReplayInfo include neither the building of the file nor that of a streamer.
	struct FBenchReplay
	{
		FString StreamName;
		FString Filename;
		int32 NumDataChunks = 0;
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
			// Chunks are 100 ms apart. The int32 products of Index below hold up to 21,474,836
			// chunks.
			Builder.LengthInMS = static_cast<uint32>(NumDataChunks) * 100;
			Builder.AddHeaderChunk(FReplayFileBuilder::Payload(1000));
			const TArray<uint8> Payload = FReplayFileBuilder::Payload(PayloadBytes);
			for (int32 Index = 0; Index < NumDataChunks; ++Index)
			{
				// The checkpoint goes in ahead of the data chunk with the same index, the first
				// before chunk 0, so 100,000 data chunks bring 2,000 checkpoints.
				if (Index % 50 == 0)
				{
					Builder.AddCheckpointChunk(FString::Printf(u"checkpoint%d", Index / 50), u"checkpoint", FString::Printf(u"%d", Index), Index * 100, Index * 100, Payload);
				}
				Builder.AddDataChunk(Index * 100, Index * 100 + 100, Payload);
			}
			// TimeWalk starts here, in front of the header chunk, and so counts that chunk and the
			// checkpoints as well.
			HeadSize = Builder.BuildHead().Num();
			Builder.WriteToFile(Filename);
		}
	};

	// Builds a replay on first use and keeps it for later benchmarks. There are two slots, split
	// at 100,000 chunks, and the count matters for the contents only when the slot is empty: once
	// the large one is filled, any count above 100,000 returns that same replay. It returns the
	// pointer by reference so that main can release it.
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
		// Created inside the timed span, so filling its arrays counts as the reader's cost. Its
		// destruction comes after the time is taken and does not.
		FLocalFileReplayInfo Info;
		// Matching the chunk count keeps a read that stopped early from passing as a fast one.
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
		// Static, to keep 64 KiB off the stack. Calls must therefore not overlap.
		static uint8 Block[WalkBlockBytes];
		int64 BlockStart = 0;
		int64 BlockEnd = 0;
		int64 Pos = Bench.HeadSize;
		int32 Chunks = 0;
		for (;;)
		{
			// Refills when the 8 bytes at Pos are not all in the block; both bounds start at 0,
			// which forces the first read. Reading from Pos fetches a split head whole: with a
			// block covering 1000 to 66536, a head at 66530 would end at 66538, so the next block
			// starts at 66530. A body running past the block is skipped the same way.
			if (Pos + 8 > BlockEnd)
			{
				const ssize_t Count = ::pread(File, Block, sizeof(Block), Pos);
				// End of file, a read error and a tail too short for a head all end the walk here;
				// the count check at the end decides whether it succeeded.
				if (Count < 8)
				{
					break;
				}
				BlockStart = Pos;
				BlockEnd = Pos + Count;
			}
			int32 Size = 0;
			// The size follows the 4-byte kind. It is copied out because a head can lie at an
			// unaligned address.
			std::memcpy(&Size, Block + (Pos - BlockStart) + 4, sizeof(Size));
			// A negative size could move Pos backwards and keep the loop from ending. A size of 0
			// is fine, since Pos still advances by 8.
			if (Size < 0)
			{
				break;
			}
			Pos += 8 + Size;
			++Chunks;
		}
		::close(File);
		benchmark::DoNotOptimize(Chunks);
		// Strictly greater, because the header chunk and checkpoints are counted too: a full walk
		// at 100,000 data chunks finds 1 + 2,000 + 100,000 = 102,001.
		bOutOk = Chunks > Bench.NumDataChunks;
		return NowSeconds() - Start;
	}

	double TimeStartStreaming(const FString& StreamName, bool& bOutOk)
	{
		const double Start = NowSeconds();
		TSharedPtr<FLocalFileNetworkReplayStreamer> Player = StartPlayback(GFolder->DemoPath(), StreamName);
		// Taken before the stop, so that shutting the player down stays out of the figure.
		const double Seconds = NowSeconds() - Start;
		bOutOk = Player.IsValid();
		if (bOutOk)
		{
			Player->StopStreaming();
			WaitIdle(*Player);
		}
		return Seconds;
	}

	void BM_ReadReplayInfo_VsWalk(benchmark::State& State)
	{
		// Fetched before the loop, so that building the file is not part of a measurement.
		FBenchReplay& Bench = *Replay(100000);
		FFigure& Item = Figure("ReadReplayInfo vs 64 KiB pread walk, 100k chunks", "<= 1.5x", EGoal::AtMost, 1.5);
		for (auto _ : State)
		{
			// The ratio is the first callback's seconds over the second's, so the reader must come
			// first: 1.5 means it took half as long again as the walk.
			if (!MeasurePairs(Item.Samples, Repetitions(), [&Bench](bool& bOk) { return TimeReadReplayInfo(Bench, bOk); }, [&Bench](bool& bOk) { return TimeWalk(Bench, bOk); }))
			{
				State.SkipWithError("a read failed");
				return;
			}
			// Manual timing needs some value for each iteration. The results are the samples in
			// Item, so a constant will do.
			State.SetIterationTime(1.0);
		}
		ReportCounters(State, Item);
	}

	// Per chunk at the largest size over per chunk at 100,000, each as measured in turns.
	void BM_ReadReplayInfo_Linear(benchmark::State& State)
	{
		// Must stay above 100,000, or Replay would return the small slot for both sides and
		// compare a replay with itself.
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
				// Dividing by each chunk count cancels the size. For example, 10 ms for 100,000
				// chunks is 100 ns each and 110 ms for 1,000,000 is 110 ns each, which gives 1.1.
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
			if (!MeasurePairs(Item.Samples, Repetitions(), [&Bench](bool& bOk) { return TimeStartStreaming(Bench.StreamName, bOk); }, [&Bench](bool& bOk) { return TimeReadReplayInfo(Bench, bOk); }))
			{
				State.SkipWithError("a start or read failed");
				return;
			}
			State.SetIterationTime(1.0);
		}
		ReportCounters(State, Item);
	}

	// A 10-hour recording's shape written chunk by chunk: header, 40,000 data chunks of 16 KiB
	// 900 ms apart, a 4 KiB checkpoint every 67 chunks (about a minute).
	struct FLongReplay
	{
		FString StreamName = FString(u"TenHours");
		FString Filename;
		// The denominator of both byte shares, and the total a full read has to reach.
		int64 FileSize = 0;
		// Where the chunk after the header chunk starts.
		int64 FirstChunk = 0;

		FLongReplay()
		{
			constexpr int32 NumChunks = 40000;
			constexpr int32 ChunkBytes = 16 * 1024;
			constexpr uint32 ChunkMS = 900;
			Filename = FLocalFileNetworkReplayStreamer::GetDemoFullFilename(GFolder->DemoPath(), StreamName);
			FReplayFileBuilder Head(7);
			Head.FriendlyName = u"Ten hours";
			// 40,000 * 900 ms = 36,000,000 ms, which is 10 hours.
			Head.LengthInMS = NumChunks * ChunkMS;
			Head.AddHeaderChunk(FReplayFileBuilder::Payload(1000));
			// Streamed to disk, so that memory holds one chunk at a time and not the whole file of
			// over 600 MiB.
			std::ofstream File(Filename.ToUtf8(), std::ios::binary | std::ios::trunc);
			const TArray<uint8> Start = Head.Build();
			File.write(reinterpret_cast<const char*>(Start.GetData()), Start.Num());
			FirstChunk = Start.Num();
			const TArray<uint8> Payload = FReplayFileBuilder::Payload(ChunkBytes);
			const TArray<uint8> CheckpointPayload = FReplayFileBuilder::Payload(4096);
			for (int32 Index = 0; Index < NumChunks; ++Index)
			{
				FReplayBytes Chunk;
				// 67 * 0.9 s is 60.3 s. Indexes 0 to 39,999 give 598 checkpoints, the last one
				// just before the final data chunk.
				if (Index % 67 == 0)
				{
					AppendCheckpointChunk(Chunk, FString::Printf(u"checkpoint%d", Index / 67), FString::Printf(u"%d", Index), Index * ChunkMS, CheckpointPayload);
				}
				// The head announces ChunkBytes and the payload follows separately. The two
				// lengths must agree, or a walk would land inside a body.
				AppendDataChunkHead(Chunk, Index * ChunkMS, (Index + 1) * ChunkMS, ChunkBytes);
				Chunk.Raw(Payload);
				File.write(reinterpret_cast<const char*>(Chunk.Bytes.GetData()), Chunk.Num());
			}
			// Closing flushes the buffered bytes; the size read next would otherwise come out
			// short.
			File.close();
			FileSize = static_cast<int64>(std::filesystem::file_size(Filename.ToUtf8()));
		}
		~FLongReplay()
		{
			// Taking an error code keeps a failed removal from throwing out of the destructor.
			std::error_code Ignored;
			std::filesystem::remove(Filename.ToUtf8(), Ignored);
		}
	};

	double TimeReadWholeFile(const FLongReplay& Long, bool& bOutOk)
	{
		const double Start = NowSeconds();
		const int File = ::open(Long.Filename.ToUtf8().c_str(), O_RDONLY);
		bOutOk = File >= 0;
		static uint8 Block[WalkBlockBytes];
		int64 Total = 0;
		// Ends at 0 (end of file) or at -1 (error). Comparing Total with the file size tells the
		// two apart.
		for (ssize_t Count; bOutOk && (Count = ::read(File, Block, sizeof(Block))) > 0;)
		{
			Total += Count;
		}
		if (File >= 0)
		{
			::close(File);
		}
		bOutOk = bOutOk && Total == Long.FileSize;
		return NowSeconds() - Start;
	}

	// The least a walk of the index can read: each chunk's kind and size, one pread() a chunk.
	double TimeBareHeadWalk(const FLongReplay& Long, bool& bOutOk)
	{
		const double Start = NowSeconds();
		const int File = ::open(Long.Filename.ToUtf8().c_str(), O_RDONLY);
		bOutOk = File >= 0;
		int64 Chunks = 0;
		for (int64 Pos = Long.FirstChunk; bOutOk && Pos + 8 <= Long.FileSize; ++Chunks)
		{
			uint8 Head[8];
			int32 Size = 0;
			// Eight bytes at a time, because with 16 KiB bodies 64 KiB blocks would fetch nearly
			// the whole file. Here 40,598 heads come to about 317 KiB.
			bOutOk = ::pread(File, Head, sizeof(Head), Pos) == sizeof(Head);
			std::memcpy(&Size, Head + 4, sizeof(Size));
			bOutOk = bOutOk && Size >= 0;
			Pos += 8 + Size;
		}
		if (File >= 0)
		{
			::close(File);
		}
		benchmark::DoNotOptimize(Chunks);
		return NowSeconds() - Start;
	}

	void BM_StartStreaming_LongReplayBytesRead(benchmark::State& State)
	{
		const FLongReplay Long;
		FFigure& Share = Figure("StartStreaming, 10-hour replay of 16 KiB chunks: bytes read / file", "<= 0.1", EGoal::AtMost, 0.1);
		FFigure& Time = Figure("StartStreaming, 10-hour replay of 16 KiB chunks: time vs read() of the file", "(reference)", EGoal::AtMost, 1e9);
		FFigure& SeamShare = Figure("StartStreaming, 10-hour replay of 16 KiB chunks: bytes through the file seam / file", "<= 0.1", EGoal::AtMost, 0.1);
		FFigure& VsHeads = Figure("StartStreaming, 10-hour replay of 16 KiB chunks: time vs a bare head walk", "(reference)", EGoal::AtMost, 1e9);
		for (auto _ : State)
		{
			WarmRead(Long.Filename.ToUtf8());
			if (!MeasurePairs(VsHeads.Samples, Repetitions(), [&Long](bool& bOk) { return TimeStartStreaming(Long.StreamName, bOk); },
					[&Long](bool& bOk) { return TimeBareHeadWalk(Long, bOk); }))
			{
				State.SkipWithError("the start or the head walk failed");
				return;
			}
			for (int32 Rep = 0; Rep < Repetitions(); ++Rep)
			{
				// A new counter for each repetition, declared outside the inner scope because it
				// is read after the override has ended.
				FReadCountingFileManager Counting;
				bool bStarted = false;
				{
					FScopedFileManagerOverride Installed(Counting);
					// The returned time is dropped: this pass is for counting bytes, and timing is
					// done in the other loops.
					TimeStartStreaming(Long.StreamName, bStarted);
				}
				if (!bStarted)
				{
					State.SkipWithError("the start failed");
					return;
				}
				SeamShare.Samples.Add(static_cast<double>(Counting.BytesRead()) / static_cast<double>(Long.FileSize));
			}
			for (int32 Rep = 0; Rep < Repetitions(); ++Rep)
			{
				bool bStarted = false;
				bool bRead = false;
				WarmRead(Long.Filename.ToUtf8());
				// Taken after the warming read and subtracted before TimeReadWholeFile runs.
				// Either of those reads the file itself and would push the share to 1 or more.
				const int64 Before = BytesReadByThisProcess();
				const double StartSeconds = TimeStartStreaming(Long.StreamName, bStarted);
				const int64 Read = BytesReadByThisProcess() - Before;
				const double ReadSeconds = TimeReadWholeFile(Long, bRead);
				// A negative Before means there was no usable byte count, so it is handled as a
				// failure.
				if (!bStarted || !bRead || Before < 0)
				{
					State.SkipWithError("the start or the read failed");
					return;
				}
				// With a file of about 628 MiB, the goal of 0.1 allows about 63 MiB.
				Share.Samples.Add(static_cast<double>(Read) / static_cast<double>(Long.FileSize));
				Time.Samples.Add(StartSeconds / ReadSeconds);
			}
			State.SetIterationTime(1.0);
		}
		State.counters["file_MiB"] = static_cast<double>(Long.FileSize) / (1024.0 * 1024.0);
		ReportCounters(State, Share);
	}

	// One iteration each, since the benchmarks repeat their measurements themselves through
	// Repetitions().
	BENCHMARK(BM_ReadReplayInfo_VsWalk)->Iterations(1)->UseManualTime();
	BENCHMARK(BM_ReadReplayInfo_Linear)->Iterations(1)->UseManualTime();
	BENCHMARK(BM_StartStreaming_VsReadReplayInfo)->Iterations(1)->UseManualTime();
	BENCHMARK(BM_StartStreaming_LongReplayBytesRead)->Iterations(1)->UseManualTime();
}

int main(int argc, char** argv)
{
	LogLocalFileReplay.SetVerbosity(ELogVerbosity::Warning);
	GFolder.emplace("ReplayInfoBenchmark");
	FHostSession Session;
	const int Status = BenchmarkMain(argc, argv);
	// The replays are released while their folder still exists. As function statics they would
	// otherwise live on past GFolder.reset().
	Replay(100000).reset();
	// Any count above 100,000 selects the large slot, whatever size it was built with.
	Replay(100001).reset();
	GFolder.reset();
	return Status;
}
