// ReadReplayInfo on a replay of 100,000 data chunks, beside a bare walk of the same chunk heads
// with the host's file reader: the ratio of the two is the parser's own cost.
#include "HAL/FileManager.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "ReplayFileBuilder.h"
#include "Serialization/LargeMemoryReader.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace
{
	constexpr int32 NumDataChunks = 100000;
	constexpr int32 PayloadBytes = 200;

	struct FBenchReplay
	{
		std::filesystem::path Folder;
		FString StreamName = FString(u"Bench");
		FString Filename;
		int64 HeadSize = 0;
		int64 FileSize = 0;
		TArray<uint8> Bytes;
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer;

		FBenchReplay()
		{
			Folder = std::filesystem::temp_directory_path() / ("ReplayInfoBenchmark-" + std::to_string(getpid()));
			std::filesystem::create_directories(Folder);
			Streamer = MakeShared<FLocalFileNetworkReplayStreamer>(FString::FromUtf8(Folder.string().c_str()));
			Filename = Streamer->GetDemoFullFilename(StreamName);

			// A recorded replay's shape: header, then data chunks with a checkpoint every 50.
			FReplayFileBuilder Builder(7);
			Builder.FriendlyName = u"Benchmark";
			Builder.LengthInMS = NumDataChunks * 100;
			Builder.AddHeaderChunk(FReplayFileBuilder::Payload(1000));
			const TArray<uint8> Payload = FReplayFileBuilder::Payload(PayloadBytes);
			for (int32 Index = 0; Index < NumDataChunks; ++Index)
			{
				if (Index % 50 == 0)
				{
					Builder.AddCheckpointChunk(FString::Printf(u"checkpoint%d", Index / 50), u"checkpoint", FString::Printf(u"%d", Index), Index * 100, Index * 100, Payload);
				}
				Builder.AddDataChunk(Index * 100, Index * 100 + 100, Payload);
			}
			Bytes = Builder.Build();
			HeadSize = Builder.BuildHead().Num();
			FileSize = Bytes.Num();
			FReplayFileBuilder::WriteBytesToFile(Filename, Bytes);
		}
		~FBenchReplay()
		{
			std::error_code Ignored;
			std::filesystem::remove_all(Folder, Ignored);
		}
	};

	FBenchReplay& GetReplay()
	{
		static FBenchReplay Replay;
		return Replay;
	}

	void BM_ReadReplayInfo_File(benchmark::State& State)
	{
		FBenchReplay& Replay = GetReplay();
		for (auto _ : State)
		{
			FLocalFileReplayInfo Info;
			const bool bOk = Replay.Streamer->ReadReplayInfo(Replay.StreamName, Info, EReadReplayInfoFlags::None);
			if (!bOk || Info.DataChunks.Num() != NumDataChunks)
			{
				State.SkipWithError("ReadReplayInfo failed");
				break;
			}
			benchmark::DoNotOptimize(Info.TotalStreamSize);
		}
		State.SetItemsProcessed(State.iterations() * NumDataChunks);
	}

	// Only the chunk heads: kind and size, then a seek over the body.
	void BM_WalkChunkHeads_File(benchmark::State& State)
	{
		FBenchReplay& Replay = GetReplay();
		for (auto _ : State)
		{
			std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(Replay.Filename, FILEREAD_AllowWrite);
			if (!Reader)
			{
				State.SkipWithError("cannot open the replay");
				break;
			}
			const int64 Size = Reader->TotalSize();
			Reader->Seek(Replay.HeadSize);
			int32 Chunks = 0;
			while (!Reader->AtEnd())
			{
				uint32 Kind = 0;
				int32 ChunkSize = 0;
				*Reader << Kind << ChunkSize;
				const int64 Next = Reader->Tell() + ChunkSize;
				if (Reader->IsError() || ChunkSize < 0 || Next > Size)
				{
					break;
				}
				Reader->Seek(Next);
				++Chunks;
			}
			benchmark::DoNotOptimize(Chunks);
		}
		State.SetItemsProcessed(State.iterations() * NumDataChunks);
	}

	// The parser alone, over the file's bytes in memory.
	void BM_ReadReplayInfo_Memory(benchmark::State& State)
	{
		FBenchReplay& Replay = GetReplay();
		for (auto _ : State)
		{
			FLargeMemoryReader Reader(Replay.Bytes.GetData(), Replay.Bytes.Num());
			FLocalFileReplayInfo Info;
			if (!Replay.Streamer->ReadReplayInfo(Reader, Info, EReadReplayInfoFlags::None))
			{
				State.SkipWithError("ReadReplayInfo failed");
				break;
			}
			benchmark::DoNotOptimize(Info.TotalStreamSize);
		}
		State.SetItemsProcessed(State.iterations() * NumDataChunks);
	}

	BENCHMARK(BM_ReadReplayInfo_File)->Unit(benchmark::kMillisecond);
	BENCHMARK(BM_WalkChunkHeads_File)->Unit(benchmark::kMillisecond);
	BENCHMARK(BM_ReadReplayInfo_Memory)->Unit(benchmark::kMillisecond);
}

BENCHMARK_MAIN();
