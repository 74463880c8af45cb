// EnumerateStreams over a demo folder of 1,000 replays, beside opendir() + open() + read() of each
// file's head + close(): once as the first listing of the folder (every file's time stamp moved
// before each turn, so that nothing known of them still holds) and once over a folder that has
// not changed since the last listing (nor in the two seconds before it). Times are wall-clock,
// since the listing runs on a worker.
#include "Async/TaskGraph.h"
#include "BenchmarkSupport.h"
#include "HAL/FileManager.h"
#include "HostSession.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "Misc/Paths.h"
#include "ReplayFileBuilder.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace BenchmarkSupport;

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
		static std::unique_ptr<FBenchLibrary> Library = std::make_unique<FBenchLibrary>();
		return *Library;
	}

	// The whole operation as the host sees it: queue, worker, completion on the game thread.
	double TimeEnumerateStreams(FBenchLibrary& Library, bool& bOutOk)
	{
		const double Start = NowSeconds();
		std::optional<FEnumerateStreamsResult> Answer;
		Library.Streamer->EnumerateStreams(FNetworkReplayVersion(), 0, FString(), TArray<FString>(),
			FEnumerateStreamsCallback::CreateLambda([&Answer](const FEnumerateStreamsResult& Result) { Answer = Result; }));
		TickUntil(*Library.Streamer, [&Answer] { return Answer.has_value(); });
		const double Seconds = NowSeconds() - Start;
		bOutOk = Answer->FoundStreams.Num() == NumReplays;
		return Seconds;
	}

	// The floor: list the folder, open every replay file, read its head bytes and close it.
	double TimeOpenAndReadHeads(FBenchLibrary& Library, bool& bOutOk)
	{
		const double Start = NowSeconds();
		const std::string Folder = Library.Folder.string();
		std::vector<uint8> Head(static_cast<size_t>(Library.HeadSize));
		int32 Read = 0;
		if (DIR* Dir = ::opendir(Folder.c_str()))
		{
			while (const dirent* Entry = ::readdir(Dir))
			{
				const std::string Name = Entry->d_name;
				if (Name.size() < 7 || Name.compare(Name.size() - 7, 7, ".replay") != 0)
				{
					continue;
				}
				const int File = ::open((Folder + "/" + Name).c_str(), O_RDONLY);
				if (File < 0)
				{
					continue;
				}
				Read += ::read(File, Head.data(), Head.size()) == static_cast<ssize_t>(Head.size()) ? 1 : 0;
				::close(File);
			}
			::closedir(Dir);
		}
		benchmark::DoNotOptimize(Head.data());
		bOutOk = Read == NumReplays;
		return NowSeconds() - Start;
	}

	// Every replay's modification time moved on, as if each had been written since.
	void TouchEveryReplay(FBenchLibrary& Library)
	{
		static int64 Step = 0;
		++Step;
		const timespec Times[2] = {{UTIME_OMIT, UTIME_OMIT}, {1700000000 + Step, 0}};
		for (const auto& Entry : std::filesystem::directory_iterator(Library.Folder))
		{
			::utimensat(AT_FDCWD, Entry.path().c_str(), Times, 0);
		}
	}

	void Compare(benchmark::State& State, FFigure& Item, bool bChanged)
	{
		FBenchLibrary& Library = GetLibrary();
		bool bOk = false;
		TimeEnumerateStreams(Library, bOk);
		FSamples Seconds[2];
		for (auto _ : State)
		{
			const bool bMeasured = MeasurePairs(Item.Samples, Repetitions(), [&Library, bChanged](bool& bListed) {
				if (bChanged)
				{
					TouchEveryReplay(Library);
				}
				return TimeEnumerateStreams(Library, bListed);
			}, [&Library](bool& bRead) { return TimeOpenAndReadHeads(Library, bRead); }, 1.0, &Seconds);
			if (!bMeasured)
			{
				State.SkipWithError("a replay was not listed or its head not read");
				return;
			}
			State.SetIterationTime(1.0);
		}
		ReportCounters(State, Item);
		State.counters["list_ms"] = Seconds[0].Median() * 1000.0;
		State.counters["heads_ms"] = Seconds[1].Median() * 1000.0;
	}

	void BM_EnumerateStreams_First(benchmark::State& State)
	{
		Compare(State, Figure("EnumerateStreams vs open+read heads, 1000 replays, first", "<= 2x", EGoal::AtMost, 2.0), true);
	}
	void BM_EnumerateStreams_Unchanged(benchmark::State& State)
	{
		// A folder left alone for a while, as a replay browser's usually is: files changed in the
		// last two seconds are read again at each listing, since a coarse file clock could hide
		// their next change.
		std::this_thread::sleep_for(std::chrono::milliseconds(2500));
		Compare(State, Figure("EnumerateStreams vs open+read heads, 1000 replays, unchanged", "<= 1.2x", EGoal::AtMost, 1.2), false);
	}

	BENCHMARK(BM_EnumerateStreams_First)->Iterations(1)->UseManualTime();
	BENCHMARK(BM_EnumerateStreams_Unchanged)->Iterations(1)->UseManualTime();
}

int main(int argc, char** argv)
{
	LogLocalFileReplay.SetVerbosity(ELogVerbosity::Warning);
	return BenchmarkMain(argc, argv);
}
