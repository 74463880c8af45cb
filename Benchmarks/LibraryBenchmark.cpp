// EnumerateStreams over a demo folder of 1,000 replays, beside opening the same files and reading
// their heads directly with the host's file reader, and beside reading each file's index on the
// calling thread: the first gap is the index walk, the second the request queue's round trip.
// Times are wall-clock, since the listing runs on a worker thread.
#include "Async/TaskGraph.h"
#include "HAL/FileManager.h"
#include "HostSession.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "Misc/Paths.h"
#include "ReplayFileBuilder.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace
{
	constexpr int32 NumReplays = 1000;
	// A replay of some ten minutes: a data chunk every 20 s, a checkpoint every 10 chunks, events.
	constexpr int32 NumDataChunks = 30;
	constexpr int32 NumEvents = 5;
	constexpr int32 PayloadBytes = 1024;

	struct FBenchLibrary
	{
		std::filesystem::path Folder;
		FString DemoPath;
		int64 HeadSize = 0;
		std::unique_ptr<FHostSession> Session;
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer;

		FBenchLibrary()
		{
			Folder = std::filesystem::temp_directory_path() / ("LibraryBenchmark-" + std::to_string(getpid()));
			std::filesystem::create_directories(Folder);
			DemoPath = FString::FromUtf8(Folder.string() + "/");
			Session = std::make_unique<FHostSession>();
			Streamer = MakeShared<FLocalFileNetworkReplayStreamer>(DemoPath);

			const TArray<uint8> Payload = FReplayFileBuilder::Payload(PayloadBytes);
			for (int32 Replay = 0; Replay < NumReplays; ++Replay)
			{
				FReplayFileBuilder Builder(7);
				Builder.FriendlyName = FString::Printf(u"Match %d", Replay);
				Builder.NetworkVersion = 3;
				Builder.Changelist = 1000 + Replay % 4;
				Builder.LengthInMS = NumDataChunks * 20000;
				Builder.TimestampTicks = FDateTime(2024, 1, 1).GetTicks() + Replay;
				Builder.AddHeaderChunk(FReplayFileBuilder::Payload(2000));
				for (int32 Chunk = 0; Chunk < NumDataChunks; ++Chunk)
				{
					if (Chunk % 10 == 0)
					{
						Builder.AddCheckpointChunk(FString::Printf(u"checkpoint%d", Chunk / 10), u"checkpoint", FString::Printf(u"%d", Chunk), Chunk * 20000, Chunk * 20000, Payload);
					}
					Builder.AddDataChunk(Chunk * 20000, Chunk * 20000 + 20000, Payload);
				}
				for (int32 Event = 0; Event < NumEvents; ++Event)
				{
					Builder.AddEventChunk(FString::Printf(u"replay%d_event%d", Replay, Event), u"Kills", u"meta", Event * 1000, Event * 1000, FReplayFileBuilder::Payload(64));
				}
				HeadSize = Builder.BuildHead().Num();
				Builder.WriteToFile(Streamer->GetDemoFullFilename(FString::Printf(u"replay%04d", Replay)));
			}
		}
		~FBenchLibrary()
		{
			Streamer.Reset();
			Session.reset();
			std::error_code Ignored;
			std::filesystem::remove_all(Folder, Ignored);
		}

		TArray<FString> FindReplayFiles() const
		{
			TArray<FString> Files;
			IFileManager::Get().FindFiles(Files, DemoPath + u"*" + FNetworkReplayStreaming::GetReplayFileExtension(), true, false);
			return Files;
		}
	};

	FBenchLibrary& GetLibrary()
	{
		static FBenchLibrary Library;
		return Library;
	}

	// The whole operation as the host sees it: queue, worker, completion on the game thread.
	void BM_EnumerateStreams(benchmark::State& State)
	{
		FBenchLibrary& Library = GetLibrary();
		for (auto _ : State)
		{
			std::optional<FEnumerateStreamsResult> Answer;
			Library.Streamer->EnumerateStreams(FNetworkReplayVersion(), 0, FString(), TArray<FString>(),
				FEnumerateStreamsCallback::CreateLambda([&Answer](const FEnumerateStreamsResult& Result) { Answer = Result; }));
			while (!Answer.has_value())
			{
				Library.Streamer->Tick(0.0f);
				FTaskGraphInterface::Get().ProcessThreadUntilIdle(ENamedThreads::GameThread);
			}
			if (Answer->FoundStreams.Num() != NumReplays)
			{
				State.SkipWithError("EnumerateStreams did not list every replay");
				break;
			}
		}
		State.SetItemsProcessed(State.iterations() * NumReplays);
	}

	// The floor: list the folder, open every file and read its head bytes.
	void BM_OpenAndReadHeads(benchmark::State& State)
	{
		FBenchLibrary& Library = GetLibrary();
		TArray<uint8> Head;
		Head.SetNumUninitialized(static_cast<int32>(Library.HeadSize));
		for (auto _ : State)
		{
			int32 Read = 0;
			for (const FString& File : Library.FindReplayFiles())
			{
				std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(Library.DemoPath + File, FILEREAD_AllowWrite);
				if (!Reader)
				{
					continue;
				}
				Reader->Serialize(Head.GetData(), Head.Num());
				Read += Reader->IsError() ? 0 : 1;
			}
			if (Read != NumReplays)
			{
				State.SkipWithError("a head could not be read");
				break;
			}
			benchmark::DoNotOptimize(Head.GetData());
		}
		State.SetItemsProcessed(State.iterations() * NumReplays);
	}

	// What the listing does on its worker, run on the calling thread: list and read every index.
	void BM_ReadEveryIndex(benchmark::State& State)
	{
		FBenchLibrary& Library = GetLibrary();
		for (auto _ : State)
		{
			int32 Valid = 0;
			for (const FString& File : Library.FindReplayFiles())
			{
				FLocalFileReplayInfo Info;
				Valid += Library.Streamer->ReadReplayInfo(FPaths::GetBaseFilename(File), Info, EReadReplayInfoFlags::None) ? 1 : 0;
			}
			if (Valid != NumReplays)
			{
				State.SkipWithError("an index could not be read");
				break;
			}
		}
		State.SetItemsProcessed(State.iterations() * NumReplays);
	}

	BENCHMARK(BM_EnumerateStreams)->Unit(benchmark::kMillisecond)->UseRealTime();
	BENCHMARK(BM_OpenAndReadHeads)->Unit(benchmark::kMillisecond)->UseRealTime();
	BENCHMARK(BM_ReadEveryIndex)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_MAIN();
