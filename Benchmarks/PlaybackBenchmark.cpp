// Playback of a large replay (1 GiB of stream data in 1 MiB chunks by default, and the same in
// 64 KiB chunks) under priority loading, ticking as fast as possible and reading every byte out of
// the streaming archive as soon as it is there, beside read() of the same file in blocks of the
// chunk size + one copy + the same read-out; the peak resident memory that playback adds, measured
// in a fresh process per case; and how often a seek opens the replay file.
//
// The 1 MiB case runs with localReplay.MaxBufferedStreamChunks at its default of ten and at two.
// The replays are written to a temporary folder at start and deleted at exit; their size in MiB
// can be set with the environment variable LOCALREPLAY_PLAYBACK_BENCH_MIB.
#include "Async/TaskGraph.h"
#include "BenchmarkSupport.h"
#include "HAL/ConsoleManager.h"
#include "HAL/FileManager.h"
#include "HostSession.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "ReplayFileBuilder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace BenchmarkSupport;

namespace
{
	constexpr int32 LargeChunkBytes = 1024 * 1024;
	constexpr int32 SmallChunkBytes = 64 * 1024;
	constexpr uint32 ChunkMS = 1000;

	int32 GetReplayMiB()
	{
		return static_cast<int32>(EnvInt("LOCALREPLAY_PLAYBACK_BENCH_MIB", 1024, 16));
	}

	// A checksum both readers compute over the bytes they get, so neither can skip work; eight
	// bytes a step so that it costs little beside the reading.
	uint64 Checksum(const uint8* Data, int64 Count, uint64 Sum)
	{
		constexpr uint64 Prime = 0x100000001B3ull;
		int64 Index = 0;
		for (; Index + 8 <= Count; Index += 8)
		{
			uint64 Word;
			std::memcpy(&Word, Data + Index, sizeof(Word));
			Sum = (Sum ^ Word) * Prime;
		}
		for (; Index < Count; ++Index)
		{
			Sum = (Sum ^ Data[Index]) * Prime;
		}
		return Sum;
	}

	// Header, a small checkpoint every 60 chunks, and data chunks of ChunkBytes up to the replay's
	// size: written chunk by chunk so that making the file needs no more than one chunk of memory.
	struct FBigReplay
	{
		std::filesystem::path Folder;
		FString DemoPath;
		FString StreamName;
		FString Filename;
		int32 ChunkBytes = 0;
		int32 NumChunks = 0;
		int64 FileSize = 0;
		int64 StreamBytes = 0;
		uint64 StreamChecksum = 0;

		// The process that writes the replay owns it; a measuring child process only reads it.
		bool bOwner = false;

		FBigReplay(bool bWrite, int32 InChunkBytes) : ChunkBytes(InChunkBytes), bOwner(bWrite)
		{
			const char* Given = std::getenv("LOCALREPLAY_PLAYBACK_FOLDER");
			Folder = !bWrite && Given ? std::filesystem::path(Given) : std::filesystem::temp_directory_path() / ("PlaybackBenchmark-" + std::to_string(getpid()));
			std::filesystem::create_directories(Folder);
			DemoPath = FString::FromUtf8((Folder.string() + "/").c_str());
			StreamName = FString::Printf(u"BigReplay%d", ChunkBytes);
			Filename = FLocalFileNetworkReplayStreamer::GetDemoFullFilename(DemoPath, StreamName);
			NumChunks = static_cast<int32>(int64(GetReplayMiB()) * 1024 * 1024 / ChunkBytes);

			FReplayFileBuilder Head(7);
			Head.FriendlyName = u"Playback benchmark";
			Head.LengthInMS = NumChunks * ChunkMS;
			Head.AddHeaderChunk(FReplayFileBuilder::Payload(1000));
			std::ofstream File;
			if (bWrite)
			{
				File.open(Filename.ToUtf8(), std::ios::binary | std::ios::trunc);
			}
			const TArray<uint8> Start = Head.Build();
			File.write(reinterpret_cast<const char*>(Start.GetData()), Start.Num());

			TArray<uint8> Payload = FReplayFileBuilder::Payload(ChunkBytes);
			int32 NumCheckpoints = 0;
			for (int32 Index = 0; Index < NumChunks; ++Index)
			{
				if (Index % 60 == 0)
				{
					FReplayBytes Checkpoint;
					AppendCheckpointChunk(Checkpoint, FString::Printf(u"checkpoint%d", NumCheckpoints++), FString::Printf(u"%d", Index), Index * ChunkMS,
						FReplayFileBuilder::Payload(4096, static_cast<uint8>(Index)));
					File.write(reinterpret_cast<const char*>(Checkpoint.Bytes.GetData()), Checkpoint.Num());
				}

				// Every chunk differs, so a chunk delivered twice or out of order shows in the sum.
				for (int32 Byte = 0; Byte < 8; ++Byte)
				{
					Payload[Byte] = static_cast<uint8>(Index >> (Byte * 8));
				}
				FReplayBytes Chunk;
				AppendDataChunkHead(Chunk, Index * ChunkMS, (Index + 1) * ChunkMS, ChunkBytes);
				File.write(reinterpret_cast<const char*>(Chunk.Bytes.GetData()), Chunk.Num());
				File.write(reinterpret_cast<const char*>(Payload.GetData()), Payload.Num());
				StreamChecksum = Checksum(Payload.GetData(), Payload.Num(), StreamChecksum);
				StreamBytes += Payload.Num();
			}
			File.close();
			FileSize = static_cast<int64>(std::filesystem::file_size(Filename.ToUtf8()));
		}
		~FBigReplay()
		{
			if (bOwner)
			{
				std::error_code Ignored;
				std::filesystem::remove(Filename.ToUtf8(), Ignored);
				std::filesystem::remove(Folder, Ignored);
			}
		}
	};

	std::optional<FBigReplay> GReplay;
	std::optional<FBigReplay> GSmallChunkReplay;

	// One playback of the whole replay; false when it failed or played other bytes.
	bool PlayOnce(const FBigReplay& Replay, TArray<uint8>& Scratch)
	{
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = StartPlayback(Replay.DemoPath, Replay.StreamName);
		if (!Streamer.IsValid())
		{
			return false;
		}

		Streamer->SetHighPriorityTimeRange(0, Replay.NumChunks * ChunkMS);
		FArchive& Ar = *Streamer->GetStreamingArchive();
		int64 Read = 0;
		uint64 Sum = 0;
		while (!Ar.AtEnd() && !Streamer->HasError())
		{
			Streamer->Tick(0.0f);
			PumpGameThread();
			const int64 Available = Ar.TotalSize() - Ar.Tell();
			if (Available == 0)
			{
				std::this_thread::yield();
				continue;
			}
			for (int64 Left = Available; Left > 0;)
			{
				const int64 Count = std::min<int64>(Left, Scratch.Num());
				Ar.Serialize(Scratch.GetData(), Count);
				Sum = Checksum(Scratch.GetData(), Count, Sum);
				Left -= Count;
			}
			Read += Available;
		}
		const bool bOk = Read == Replay.StreamBytes && Sum == Replay.StreamChecksum;
		Streamer->StopStreaming();
		WaitIdle(*Streamer);
		return bOk;
	}

	// The floor: read() in blocks of the chunk size, one copy (as into the streaming archive), and
	// the same read-out as the player's: a copy out and the checksum.
	bool ReadOnce(const FBigReplay& Replay, TArray<uint8>& Scratch)
	{
		TArray<uint8> Block;
		Block.SetNumUninitialized(Replay.ChunkBytes);
		TArray<uint8> Held;
		Held.SetNumUninitialized(Replay.ChunkBytes);
		const int File = ::open(Replay.Filename.ToUtf8().c_str(), O_RDONLY);
		if (File < 0)
		{
			return false;
		}
		uint64 Sum = 0;
		for (;;)
		{
			const ssize_t Count = ::read(File, Block.GetData(), Block.Num());
			if (Count <= 0)
			{
				break;
			}
			std::memcpy(Held.GetData(), Block.GetData(), static_cast<size_t>(Count));
			std::memcpy(Scratch.GetData(), Held.GetData(), static_cast<size_t>(Count));
			Sum = Checksum(Scratch.GetData(), Count, Sum);
		}
		::close(File);
		benchmark::DoNotOptimize(Sum);
		return true;
	}

	void PriorityPlayback(benchmark::State& State, const FBigReplay& Replay, const char* FigureName, const char* GoalText, double Goal)
	{
		const int32 MaxChunksValue = static_cast<int32>(State.range(0));
		IConsoleVariable& MaxChunks = ConsoleVariable(u"localReplay.MaxBufferedStreamChunks");
		const int32 PreviousMaxChunks = MaxChunks.GetInt();
		MaxChunks.Set(MaxChunksValue);
		char Name[128];
		std::snprintf(Name, sizeof(Name), FigureName, MaxChunksValue);
		FFigure& Item = Figure(Name, GoalText, EGoal::AtLeast, Goal);
		TArray<uint8> Scratch;
		Scratch.SetNumUninitialized(LargeChunkBytes);
		const std::string Filename = Replay.Filename.ToUtf8();

		for (auto _ : State)
		{
			// Throughput ratio: read()'s seconds over playback's, scaled from the file's bytes to the
			// stream's so that both count the same bytes. Each side starts from a warm page cache.
			const double Scale = static_cast<double>(Replay.StreamBytes) / static_cast<double>(Replay.FileSize);
			const auto Timed = [&](auto&& Run, bool& bOk) {
				WarmRead(Filename);
				const double Start = NowSeconds();
				bOk = Run();
				const double Seconds = NowSeconds() - Start;
				NotePlacement(Item);
				return Seconds;
			};
			FSamples Sides[2];
			const bool bMeasured = MeasurePairs(Item.Samples, Repetitions(5), [&](bool& bOk) { return Timed([&] { return ReadOnce(Replay, Scratch); }, bOk); },
				[&](bool& bOk) { return Timed([&] { return PlayOnce(Replay, Scratch); }, bOk); }, Scale, &Sides);
			State.counters["read_ms"] = Sides[0].Median() * 1e3;
			State.counters["play_ms"] = Sides[1].Median() * 1e3;
			if (!bMeasured)
			{
				State.SkipWithError("playback failed or played other bytes");
				MaxChunks.Set(PreviousMaxChunks);
				return;
			}
			State.SetIterationTime(1.0);
		}
		MaxChunks.Set(PreviousMaxChunks);
		State.SetBytesProcessed(static_cast<int64>(Repetitions(5)) * Replay.StreamBytes);
		ReportCounters(State, Item);
	}

	void BM_PriorityPlayback(benchmark::State& State) { PriorityPlayback(State, *GReplay, "playback vs read()+copy, %d buffered chunks", ">= 0.8x", 0.8); }
	void BM_PriorityPlaybackSmallChunks(benchmark::State& State)
	{
		PriorityPlayback(State, *GSmallChunkReplay, "playback vs read()+copy, 64 KiB chunks, %d buffered", ">= 1.5x", 1.5);
	}

	// Counts the replay readers opened, on any thread.
	class FCountingFileManager : public FFileManagerWrapper
	{
	public:
		std::atomic<int32> Readers{0};

		virtual std::unique_ptr<FArchive> CreateFileReader(const FString& Filename, uint32 ReadFlags) override
		{
			++Readers;
			return FFileManagerWrapper::CreateFileReader(Filename, ReadFlags);
		}
	};

	// Seeks by time to the middle of successive minutes of the 64 KiB replay, each loaded under
	// priority until the player may read: the files opened per seek, from the call to the data.
	void BM_SeekFileOpens(benchmark::State& State)
	{
		const FBigReplay& Replay = *GSmallChunkReplay;
		FFigure& Item = Figure("seek: replay file opens per seek, 64 KiB chunks", "<= 1", EGoal::AtMost, 1.0);
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = StartPlayback(Replay.DemoPath, Replay.StreamName);
		if (!Streamer.IsValid())
		{
			State.SkipWithError("the playback did not start");
			return;
		}
		FCountingFileManager Counting;
		FScopedFileManagerOverride Override(Counting);
		for (auto _ : State)
		{
			const uint32 Minutes = std::max<uint32>(Replay.NumChunks * ChunkMS / 60000, 1);
			for (uint32 Minute = 0; Minute < std::min<uint32>(Minutes, 10); ++Minute)
			{
				const uint32 Target = (Minute * 60 + 30) * 1000;
				const int32 Before = Counting.Readers.load();
				std::optional<FGotoResult> Result;
				Streamer->GotoTimeInMS(Target, FGotoCallback::CreateLambda([&Result](const FGotoResult& Got) { Result = Got; }), EReplayCheckpointType::Full);
				TickUntil(*Streamer, [&] { return Result.has_value() && (Streamer->IsDataAvailable() || Streamer->HasError()); });
				if (!Result->WasSuccessful() || Streamer->HasError())
				{
					State.SkipWithError("a seek failed");
					return;
				}
				Item.Samples.Add(Counting.Readers.load() - Before);
			}
			State.SetIterationTime(1.0);
		}
		Streamer->StopStreaming();
		WaitIdle(*Streamer);
		ReportCounters(State, Item);
	}

	double CurrentResidentMiB()
	{
		std::ifstream Statm("/proc/self/statm");
		long Pages = 0;
		long Resident = 0;
		Statm >> Pages >> Resident;
		return static_cast<double>(Resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
	}

	double PeakResidentMiB()
	{
		rusage Usage{};
		getrusage(RUSAGE_SELF, &Usage);
		return static_cast<double>(Usage.ru_maxrss) / 1024.0;
	}

	// In the fresh process: one playback, then the peak resident growth on stdout.
	int RunResidentCase(int32 MaxChunksValue)
	{
		FHostSession Session;
		ConsoleVariable(u"localReplay.MaxBufferedStreamChunks").Set(MaxChunksValue);
		GReplay.emplace(false, LargeChunkBytes);
		TArray<uint8> Scratch;
		Scratch.SetNumZeroed(LargeChunkBytes);
		const double Before = CurrentResidentMiB();
		if (!PlayOnce(*GReplay, Scratch))
		{
			return 1;
		}
		std::printf("RESIDENT_GROWTH_MIB %f\n", PeakResidentMiB() - Before);
		return 0;
	}

	void BM_PlaybackResidentGrowth(benchmark::State& State)
	{
		const int32 MaxChunksValue = static_cast<int32>(State.range(0));
		const double CacheMiB = ConsoleVariable(u"localReplay.MaxCacheSize").GetInt() / (1024.0 * 1024.0);
		const double GoalMiB = MaxChunksValue * (LargeChunkBytes / (1024.0 * 1024.0)) + CacheMiB + 8.0;
		char Name[96];
		char GoalText[64];
		std::snprintf(Name, sizeof(Name), "playback peak RSS growth, %d buffered chunks (MiB)", MaxChunksValue);
		std::snprintf(GoalText, sizeof(GoalText), "<= %.0f MiB", GoalMiB);
		FFigure& Item = Figure(Name, GoalText, EGoal::AtMost, GoalMiB);
		char Self[4096] = {};
		if (readlink("/proc/self/exe", Self, sizeof(Self) - 1) <= 0)
		{
			State.SkipWithError("cannot find this program");
			return;
		}
		for (auto _ : State)
		{
			for (int32 Rep = 0; Rep < Repetitions(5); ++Rep)
			{
				const std::string Command = "LOCALREPLAY_PLAYBACK_RESIDENT_CASE=" + std::to_string(MaxChunksValue) + " LOCALREPLAY_PLAYBACK_FOLDER='" + GReplay->Folder.string() + "' '" + Self + "'";
				FILE* Child = popen(Command.c_str(), "r");
				double Growth = -1.0;
				char Line[256];
				while (Child && std::fgets(Line, sizeof(Line), Child))
				{
					std::sscanf(Line, "RESIDENT_GROWTH_MIB %lf", &Growth);
				}
				const int Status = Child ? pclose(Child) : -1;
				if (Status != 0 || Growth < 0.0)
				{
					State.SkipWithError("the playback process failed");
					return;
				}
				Item.Samples.Add(Growth);
			}
			State.SetIterationTime(1.0);
		}
		ReportCounters(State, Item);
	}

	BENCHMARK(BM_PriorityPlayback)->Arg(10)->Arg(2)->ArgName("MaxBufferedChunks")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
	BENCHMARK(BM_PriorityPlaybackSmallChunks)->Arg(10)->ArgName("MaxBufferedChunks")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
	BENCHMARK(BM_SeekFileOpens)->UseManualTime()->Iterations(1);
	BENCHMARK(BM_PlaybackResidentGrowth)->Arg(10)->Arg(2)->ArgName("MaxBufferedChunks")->UseManualTime()->Iterations(1);
}

int main(int argc, char** argv)
{
	// One line per chunk at Log would swamp the figures.
	LogLocalFileReplay.SetVerbosity(ELogVerbosity::Warning);
	if (const char* Case = std::getenv("LOCALREPLAY_PLAYBACK_RESIDENT_CASE"))
	{
		return RunResidentCase(std::atoi(Case));
	}
	int Status = 0;
	{
		FHostSession Session;
		GReplay.emplace(true, LargeChunkBytes);
		GSmallChunkReplay.emplace(true, SmallChunkBytes);
		Status = BenchmarkMain(argc, argv);
		GReplay.reset();
		GSmallChunkReplay.reset();
	}
	return Status;
}
