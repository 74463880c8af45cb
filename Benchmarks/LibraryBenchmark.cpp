// EnumerateStreams over a demo folder of 1,000 replays, beside opendir() + open() + read() of each
// file's head + close(): as the first listing of the folder (every file's time stamp moved before
// each turn, so that nothing known of them still holds), over a folder that has not changed since
// the last listing (nor in the two seconds before it), and the same in a new process (the memory
// forgotten before each turn, so that only the folder's listing cache file is known). With
// LOCALREPLAY_LIBRARY_BENCH_LARGE=1 the same over 100,000 smaller replays, and the unchanged
// 100,000 after a listing of another folder of 10,000 before each turn. Times are wall-clock,
// since the listing runs on a worker; the page cache is warm (every side has read the files
// before it is timed).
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
	constexpr int32 NumEvents = 5;

	std::unique_ptr<FHostSession>& GetSession()
	{
		static std::unique_ptr<FHostSession> Session = std::make_unique<FHostSession>();
		return Session;
	}

	struct FBenchLibrary
	{
		std::filesystem::path Folder;
		FString DemoPath;
		int32 NumReplays = 0;
		int64 HeadSize = 0;
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer;

		// NumDataChunks 30 of 1 KiB: a replay of some ten minutes, a data chunk every 20 s, a
		// checkpoint every 10 chunks, events.
		FBenchLibrary(const std::string& Name, int32 InNumReplays, int32 NumDataChunks, int32 PayloadBytes) : NumReplays(InNumReplays)
		{
			GetSession();
			Folder = std::filesystem::temp_directory_path() / ("LibraryBenchmark-" + Name + "-" + std::to_string(getpid()));
			std::filesystem::create_directories(Folder);
			DemoPath = FString::FromUtf8(Folder.string() + "/");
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
		static std::unique_ptr<FBenchLibrary> Library = std::make_unique<FBenchLibrary>("1k", 1000, 30, 1024);
		return *Library;
	}

	bool LargeWanted() { return EnvInt("LOCALREPLAY_LIBRARY_BENCH_LARGE", 0, 0) != 0; }

	// 100,000 replays of a few minutes (ten data chunks of 256 bytes), and another folder of 10,000.
	FBenchLibrary& GetLargeLibrary()
	{
		static std::unique_ptr<FBenchLibrary> Library = std::make_unique<FBenchLibrary>("100k", 100000, 10, 256);
		return *Library;
	}
	FBenchLibrary& GetOtherLibrary()
	{
		static std::unique_ptr<FBenchLibrary> Library = std::make_unique<FBenchLibrary>("10k", 10000, 10, 256);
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
		bOutOk = Answer->FoundStreams.Num() == Library.NumReplays;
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
		bOutOk = Read == Library.NumReplays;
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

	// What changes before each timed listing.
	enum class EBefore
	{
		// Every file's stamp moved: the first listing of a changed folder.
		Touch,
		// Nothing: the same process lists an unchanged folder again.
		Nothing,
		// The memory forgotten: a new process lists the unchanged folder.
		NewProcess,
		// Another folder listed (not timed) first.
		OtherFolder,
	};

	void Compare(benchmark::State& State, FBenchLibrary& Library, FFigure& Item, EBefore Before)
	{
		bool bOk = false;
		TimeEnumerateStreams(Library, bOk);
		TimeOpenAndReadHeads(Library, bOk);
		FSamples Seconds[2];
		for (auto _ : State)
		{
			const bool bMeasured = MeasurePairs(Item.Samples, Repetitions(), [&Library, Before](bool& bListed) {
				switch (Before)
				{
				case EBefore::Touch:
					TouchEveryReplay(Library);
					break;
				case EBefore::NewProcess:
					FLocalFileNetworkReplayStreamer::ForgetListingsInMemory();
					break;
				case EBefore::OtherFolder:
				{
					bool bOtherOk = false;
					TimeEnumerateStreams(GetOtherLibrary(), bOtherOk);
					break;
				}
				case EBefore::Nothing:
					break;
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

	// A folder left alone for a while, as a replay browser's usually is: files changed in the last
	// two seconds are read again at each listing, since a coarse file clock could hide their next
	// change.
	void LetSettle(FBenchLibrary& Library)
	{
		benchmark::DoNotOptimize(Library.NumReplays);
		std::this_thread::sleep_for(std::chrono::milliseconds(2500));
	}

	void BM_EnumerateStreams_First(benchmark::State& State)
	{
		Compare(State, GetLibrary(), Figure("EnumerateStreams vs open+read heads, 1000 replays, first", "<= 2x", EGoal::AtMost, 2.0), EBefore::Touch);
	}
	void BM_EnumerateStreams_Unchanged(benchmark::State& State)
	{
		LetSettle(GetLibrary());
		Compare(State, GetLibrary(), Figure("EnumerateStreams vs open+read heads, 1000 replays, unchanged", "<= 1.2x", EGoal::AtMost, 1.2), EBefore::Nothing);
	}
	void BM_EnumerateStreams_NewProcess(benchmark::State& State)
	{
		LetSettle(GetLibrary());
		Compare(State, GetLibrary(), Figure("EnumerateStreams vs open+read heads, 1000 replays, new process, unchanged", "<= 1.2x", EGoal::AtMost, 1.2), EBefore::NewProcess);
	}

	// The 100,000-replay folder, made once (opt-in); false when not wanted.
	bool LargeReady(benchmark::State& State)
	{
		if (!LargeWanted())
		{
			State.SkipWithError("opt-in: LOCALREPLAY_LIBRARY_BENCH_LARGE=1");
			return false;
		}
		GetLargeLibrary();
		GetOtherLibrary();
		return true;
	}
	void BM_EnumerateStreams_LargeFirst(benchmark::State& State)
	{
		if (LargeReady(State))
		{
			Compare(State, GetLargeLibrary(), Figure("EnumerateStreams vs open+read heads, 100000 replays, first", "<= 2x", EGoal::AtMost, 2.0), EBefore::Touch);
		}
	}
	void BM_EnumerateStreams_LargeUnchanged(benchmark::State& State)
	{
		if (LargeReady(State))
		{
			LetSettle(GetLargeLibrary());
			Compare(State, GetLargeLibrary(), Figure("EnumerateStreams vs open+read heads, 100000 replays, unchanged", "<= 1.2x", EGoal::AtMost, 1.2), EBefore::Nothing);
		}
	}
	void BM_EnumerateStreams_LargeNewProcess(benchmark::State& State)
	{
		if (LargeReady(State))
		{
			LetSettle(GetLargeLibrary());
			Compare(State, GetLargeLibrary(), Figure("EnumerateStreams vs open+read heads, 100000 replays, new process, unchanged", "<= 1.2x", EGoal::AtMost, 1.2), EBefore::NewProcess);
		}
	}
	void BM_EnumerateStreams_LargeAfterOtherFolder(benchmark::State& State)
	{
		if (LargeReady(State))
		{
			LetSettle(GetLargeLibrary());
			Compare(State, GetLargeLibrary(), Figure("EnumerateStreams vs open+read heads, 100000 replays, unchanged, after listing 10000 others", "<= 1.2x", EGoal::AtMost, 1.2),
				EBefore::OtherFolder);
		}
	}

	BENCHMARK(BM_EnumerateStreams_First)->Iterations(1)->UseManualTime();
	BENCHMARK(BM_EnumerateStreams_Unchanged)->Iterations(1)->UseManualTime();
	BENCHMARK(BM_EnumerateStreams_NewProcess)->Iterations(1)->UseManualTime();
	BENCHMARK(BM_EnumerateStreams_LargeFirst)->Iterations(1)->UseManualTime();
	BENCHMARK(BM_EnumerateStreams_LargeUnchanged)->Iterations(1)->UseManualTime();
	BENCHMARK(BM_EnumerateStreams_LargeNewProcess)->Iterations(1)->UseManualTime();
	BENCHMARK(BM_EnumerateStreams_LargeAfterOtherFolder)->Iterations(1)->UseManualTime();
}

int main(int argc, char** argv)
{
	LogLocalFileReplay.SetVerbosity(ELogVerbosity::Warning);
	return BenchmarkMain(argc, argv);
}
