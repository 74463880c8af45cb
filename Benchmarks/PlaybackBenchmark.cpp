// Playback of a large replay (1 GiB of stream data by default) under priority loading, beside a
// plain sequential read of the same file with the host's file reader, and the memory playback
// holds meanwhile: the stream archive's allocation plus the read cache, which should stay near
// localReplay.MaxBufferedStreamChunks chunks plus localReplay.MaxCacheSize whatever the replay's
// size, and the process's peak resident size.
//
// The playback runs once with the default of ten buffered chunks and once with two. The replay is
// written to a temporary folder at start and deleted at exit; its size in MiB can be set with the
// environment variable LOCALREPLAY_PLAYBACK_BENCH_MIB.
#include "Async/TaskGraph.h"
#include "HAL/ConsoleManager.h"
#include "HAL/FileManager.h"
#include "HostSession.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "ReplayFileBuilder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace
{
	constexpr int32 ChunkBytes = 1024 * 1024;
	constexpr uint32 ChunkMS = 1000;

	int32 GetReplayMiB()
	{
		const char* Value = std::getenv("LOCALREPLAY_PLAYBACK_BENCH_MIB");
		const int32 MiB = Value ? std::atoi(Value) : 1024;
		return std::max(MiB, 16);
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

	// Header, a small checkpoint every 60 chunks, and NumChunks data chunks of 1 MiB: written chunk
	// by chunk so that making the file needs no more than one chunk of memory.
	struct FBigReplay
	{
		std::filesystem::path Folder;
		FString DemoPath;
		FString StreamName = FString(u"BigReplay");
		FString Filename;
		int32 NumChunks = 0;
		int64 FileSize = 0;
		int64 StreamBytes = 0;
		uint64 StreamChecksum = 0;

		FBigReplay()
		{
			Folder = std::filesystem::temp_directory_path() / ("PlaybackBenchmark-" + std::to_string(getpid()));
			std::filesystem::create_directories(Folder);
			DemoPath = FString::FromUtf8((Folder.string() + "/").c_str());
			Filename = FLocalFileNetworkReplayStreamer::GetDemoFullFilename(DemoPath, StreamName);
			NumChunks = GetReplayMiB();

			FReplayFileBuilder Head(7);
			Head.FriendlyName = u"Playback benchmark";
			Head.LengthInMS = NumChunks * ChunkMS;
			Head.AddHeaderChunk(FReplayFileBuilder::Payload(1000));
			std::ofstream File(Filename.ToUtf8(), std::ios::binary | std::ios::trunc);
			const TArray<uint8> Start = Head.Build();
			File.write(reinterpret_cast<const char*>(Start.GetData()), Start.Num());

			TArray<uint8> Payload = FReplayFileBuilder::Payload(ChunkBytes);
			int32 NumCheckpoints = 0;
			for (int32 Index = 0; Index < NumChunks; ++Index)
			{
				if (Index % 60 == 0)
				{
					FReplayBytes Checkpoint;
					const FString Id = FString::Printf(u"checkpoint%d", NumCheckpoints++);
					const FString Metadata = FString::Printf(u"%d", Index);
					const TArray<uint8> CheckpointPayload = FReplayFileBuilder::Payload(4096, static_cast<uint8>(Index));
					FReplayBytes Body;
					Body.String(Id);
					Body.String(FString(u"checkpoint"));
					Body.String(Metadata);
					Body.U32(Index * ChunkMS);
					Body.U32(Index * ChunkMS);
					Body.I32(CheckpointPayload.Num());
					Body.Raw(CheckpointPayload);
					Checkpoint.U32(2);
					Checkpoint.I32(static_cast<int32>(Body.Num()));
					Checkpoint.Raw(Body.Bytes);
					File.write(reinterpret_cast<const char*>(Checkpoint.Bytes.GetData()), Checkpoint.Num());
				}

				// Every chunk differs, so a chunk delivered twice or out of order shows in the sum.
				for (int32 Byte = 0; Byte < 8; ++Byte)
				{
					Payload[Byte] = static_cast<uint8>(Index >> (Byte * 8));
				}
				FReplayBytes Chunk;
				Chunk.U32(1);
				Chunk.I32(16 + ChunkBytes);
				Chunk.U32(Index * ChunkMS);
				Chunk.U32((Index + 1) * ChunkMS);
				Chunk.I32(ChunkBytes);
				Chunk.I32(ChunkBytes);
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
			std::error_code Ignored;
			std::filesystem::remove_all(Folder, Ignored);
		}
	};

	std::optional<FBigReplay> GReplay;

	class FBenchStreamer : public FLocalFileNetworkReplayStreamer
	{
	public:
		using FLocalFileNetworkReplayStreamer::FLocalFileNetworkReplayStreamer;

		int64 HeldBytes() const { return GetHeldPlaybackBytes(); }
	};

	void PumpGameThread()
	{
		FTaskGraphInterface::Get().ProcessThreadUntilIdle(ENamedThreads::GameThread);
	}

	// The player reads every byte as soon as it is in the stream archive, while the streamer loads
	// the whole replay under priority, chunk after chunk with no delay.
	void BM_PriorityPlayback(benchmark::State& State)
	{
		const FBigReplay& Replay = *GReplay;
		// The argument is localReplay.MaxBufferedStreamChunks.
		IConsoleVariable* MaxChunks = IConsoleManager::Get().FindConsoleVariable(u"localReplay.MaxBufferedStreamChunks");
		const int32 PreviousMaxChunks = MaxChunks->GetInt();
		MaxChunks->Set(static_cast<int32>(State.range(0)));
		TArray<uint8> Scratch;
		Scratch.SetNumUninitialized(ChunkBytes);
		const double ResidentBefore = CurrentResidentMiB();
		int64 PeakHeld = 0;

		for (auto _ : State)
		{
			TSharedPtr<FBenchStreamer> Streamer = MakeShared<FBenchStreamer>(Replay.DemoPath);
			std::optional<FStartStreamingResult> Started;
			FStartStreamingParameters Params;
			Params.StreamName = Replay.StreamName;
			Streamer->StartStreaming(Params, FStartStreamingCallback::CreateLambda([&Started](const FStartStreamingResult& Result) { Started = Result; }));
			while (!Started)
			{
				Streamer->Tick(0.0f);
				PumpGameThread();
				std::this_thread::yield();
			}
			if (!Started->WasSuccessful())
			{
				State.SkipWithError("playback did not start");
				break;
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
				PeakHeld = std::max(PeakHeld, Streamer->HeldBytes());
				for (int64 Left = Available; Left > 0;)
				{
					const int64 Count = std::min<int64>(Left, Scratch.Num());
					Ar.Serialize(Scratch.GetData(), Count);
					Sum = Checksum(Scratch.GetData(), Count, Sum);
					Left -= Count;
				}
				Read += Available;
			}
			if (Read != Replay.StreamBytes || Sum != Replay.StreamChecksum)
			{
				State.SkipWithError("played bytes differ from the replay's stream");
				break;
			}
			Streamer->StopStreaming();
			while (Streamer->HasPendingFileRequests())
			{
				Streamer->Tick(0.0f);
				PumpGameThread();
				std::this_thread::yield();
			}
		}

		MaxChunks->Set(PreviousMaxChunks);
		State.SetBytesProcessed(State.iterations() * Replay.StreamBytes);
		State.counters["ReplayMiB"] = static_cast<double>(Replay.StreamBytes) / (1024.0 * 1024.0);
		State.counters["PeakHeldMiB"] = static_cast<double>(PeakHeld) / (1024.0 * 1024.0);
		State.counters["ResidentBeforeMiB"] = ResidentBefore;
		State.counters["PeakResidentMiB"] = PeakResidentMiB();
	}

	// The same file read front to back in 1 MiB reads, with the same checksum.
	void BM_SequentialRead(benchmark::State& State)
	{
		const FBigReplay& Replay = *GReplay;
		TArray<uint8> Scratch;
		Scratch.SetNumUninitialized(ChunkBytes);
		for (auto _ : State)
		{
			std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(Replay.Filename, FILEREAD_AllowWrite);
			if (!Reader)
			{
				State.SkipWithError("cannot open the replay");
				break;
			}
			uint64 Sum = 0;
			for (int64 Left = Reader->TotalSize(); Left > 0;)
			{
				const int64 Count = std::min<int64>(Left, Scratch.Num());
				Reader->Serialize(Scratch.GetData(), Count);
				Sum = Checksum(Scratch.GetData(), Count, Sum);
				Left -= Count;
			}
			benchmark::DoNotOptimize(Sum);
		}
		State.SetBytesProcessed(State.iterations() * Replay.FileSize);
	}

	BENCHMARK(BM_PriorityPlayback)->Arg(10)->Arg(2)->ArgName("MaxBufferedChunks")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
	BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

int main(int argc, char** argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
	{
		return 1;
	}
	// One line per chunk at Log would swamp the figures.
	LogLocalFileReplay.SetVerbosity(ELogVerbosity::Warning);
	FHostSession Session;
	GReplay.emplace();
	benchmark::RunSpecifiedBenchmarks();
	GReplay.reset();
	benchmark::Shutdown();
	return 0;
}
