// Shared by the benchmark programs: paired measurements of a case and its baseline, the figure
// lines that scripts/run-benchmarks.sh gathers into one table, and small helpers for driving a
// streamer from the calling thread as a game thread does.
//
// Every figure is a ratio (or a time) measured in pairs: each repetition runs the case and its
// baseline back to back, in alternating order, so that the machine's drifts fall on both sides.
// A program prints one line per figure after its benchmarks:
//   FIGURE<TAB>name<TAB>median<TAB>min<TAB>max<TAB>goal text<TAB>yes|no
// and, for a figure whose sides noted where their threads ran, one line more:
//   PLACEMENT<TAB>name<TAB>the processors each named thread of the process last ran on
// The page cache is warmed before each side (WarmRead, WarmWrite) so that neither side pays for
// pages the machine has not handed out yet.
#pragma once

#include "Async/TaskGraph.h"
#include "CoreMinimal.h"
#include "HAL/ConsoleManager.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "ReplayFileBuilder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace BenchmarkSupport
{
	inline double NowSeconds()
	{
		return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
	}

	struct FSamples
	{
		std::vector<double> Values;

		void Add(double Value) { Values.push_back(Value); }
		bool IsEmpty() const { return Values.empty(); }
		double Median() const
		{
			if (Values.empty())
			{
				return 0.0;
			}
			std::vector<double> Sorted = Values;
			std::sort(Sorted.begin(), Sorted.end());
			const size_t Mid = Sorted.size() / 2;
			return Sorted.size() % 2 ? Sorted[Mid] : (Sorted[Mid - 1] + Sorted[Mid]) / 2.0;
		}
		double Min() const { return Values.empty() ? 0.0 : *std::min_element(Values.begin(), Values.end()); }
		double Max() const { return Values.empty() ? 0.0 : *std::max_element(Values.begin(), Values.end()); }
	};

	// How a figure's median compares with its goal.
	enum class EGoal
	{
		AtLeast,
		AtMost,
	};

	struct FFigure
	{
		std::string Name;
		std::string GoalText;
		EGoal Goal = EGoal::AtLeast;
		double GoalValue = 0.0;
		FSamples Samples;
		// Thread name (the task graph's workers as one) -> the processors its threads were last
		// seen on, over every noted side.
		std::map<std::string, std::set<int>> Placement;
	};

	// Figures in the order they were first named; a deque, so that references stay valid.
	inline std::deque<FFigure>& Figures()
	{
		static std::deque<FFigure> All;
		return All;
	}

	inline FFigure& Figure(const std::string& Name, const std::string& GoalText, EGoal Goal, double GoalValue)
	{
		for (FFigure& Existing : Figures())
		{
			if (Existing.Name == Name)
			{
				return Existing;
			}
		}
		Figures().push_back(FFigure{Name, GoalText, Goal, GoalValue, FSamples(), {}});
		return Figures().back();
	}

	// Adds to Item where every thread of this process ran last (its name and processor, from
	// /proc), so that a figure can be read beside the placement of the threads that made it.
	inline void NotePlacement(FFigure& Item)
	{
		DIR* Tasks = ::opendir("/proc/self/task");
		if (!Tasks)
		{
			return;
		}
		while (const dirent* Entry = ::readdir(Tasks))
		{
			if (Entry->d_name[0] == '.')
			{
				continue;
			}
			const std::string Task = std::string("/proc/self/task/") + Entry->d_name;
			std::string Name;
			std::getline(std::ifstream(Task + "/comm"), Name);
			// The task graph's workers as one group, the other threads by name.
			if (Name.rfind("TaskWorker", 0) == 0)
			{
				Name = "workers";
			}
			std::string Stat;
			std::getline(std::ifstream(Task + "/stat"), Stat);
			// The fields after the parenthesised name; the processor is the 39th field in all.
			const size_t Close = Stat.rfind(')');
			if (Close == std::string::npos)
			{
				continue;
			}
			std::istringstream Fields(Stat.substr(Close + 2));
			std::string Field;
			int Processor = -1;
			for (int Index = 3; Index <= 39 && Fields >> Field; ++Index)
			{
				if (Index == 39)
				{
					Processor = std::atoi(Field.c_str());
				}
			}
			if (Processor >= 0)
			{
				Item.Placement[Name].insert(Processor);
			}
		}
		::closedir(Tasks);
	}

	// Reads the whole file once, so that the side measured next finds it in the page cache.
	inline void WarmRead(const std::string& Filename)
	{
		const int File = ::open(Filename.c_str(), O_RDONLY);
		if (File < 0)
		{
			return;
		}
		std::vector<char> Block(1 << 20);
		while (::read(File, Block.data(), Block.size()) > 0)
		{
		}
		::close(File);
	}

	// Writes Bytes into a scratch file in Folder and removes it, so that the side measured next
	// writes into page-cache memory the machine has handed out already.
	inline void WarmWrite(const std::filesystem::path& Folder, int64 Bytes)
	{
		const std::string Filename = (Folder / "warm.scratch").string();
		const int File = ::open(Filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (File < 0)
		{
			return;
		}
		std::vector<char> Block(1 << 20, 1);
		for (int64 Done = 0; Done < Bytes; Done += static_cast<int64>(Block.size()))
		{
			if (::write(File, Block.data(), Block.size()) <= 0)
			{
				break;
			}
		}
		::close(File);
		std::filesystem::remove(Filename);
	}

	// The counters Google Benchmark shows beside the case: the figure's median and spread so far.
	inline void ReportCounters(benchmark::State& State, const FFigure& Item)
	{
		State.counters["median"] = Item.Samples.Median();
		State.counters["min"] = Item.Samples.Min();
		State.counters["max"] = Item.Samples.Max();
		State.counters["samples"] = static_cast<double>(Item.Samples.Values.size());
	}

	inline void PrintFigures()
	{
		for (const FFigure& Item : Figures())
		{
			if (Item.Samples.IsEmpty())
			{
				std::printf("FIGURE\t%s\t-\t-\t-\t%s\tno (not measured)\n", Item.Name.c_str(), Item.GoalText.c_str());
				continue;
			}
			const double Median = Item.Samples.Median();
			const bool bMet = Item.Goal == EGoal::AtLeast ? Median >= Item.GoalValue : Median <= Item.GoalValue;
			std::printf("FIGURE\t%s\t%.3g\t%.3g\t%.3g\t%s\t%s\n", Item.Name.c_str(), Median, Item.Samples.Min(), Item.Samples.Max(), Item.GoalText.c_str(), bMet ? "yes" : "no");
			if (!Item.Placement.empty())
			{
				std::string Text;
				for (const auto& [Name, Processors] : Item.Placement)
				{
					if (!Text.empty())
					{
						Text.append("; ");
					}
					Text.append(Name).append(":");
					for (const int Processor : Processors)
					{
						Text.append(" ").append(std::to_string(Processor));
					}
				}
				std::printf("PLACEMENT\t%s\t%s\n", Item.Name.c_str(), Text.c_str());
			}
		}
		std::fflush(stdout);
	}

	// Repetitions of each pair: LOCALREPLAY_BENCH_REPETITIONS, at least 5.
	// The whole number in the environment variable Name, at least Min; Default when it is not set.
	inline int64 EnvInt(const char* Name, int64 Default, int64 Min)
	{
		const char* Value = std::getenv(Name);
		return Value ? std::max<int64>(std::atoll(Value), Min) : Default;
	}

	inline IConsoleVariable& ConsoleVariable(const TCHAR* Name)
	{
		IConsoleVariable* Variable = IConsoleManager::Get().FindConsoleVariable(Name);
		check(Variable);
		return *Variable;
	}

	inline void SetConsoleVariable(const TCHAR* Name, const TCHAR* Value) { ConsoleVariable(Name).Set(Value); }

	inline int32 Repetitions(int32 Default = 7)
	{
		return static_cast<int32>(std::max<int64>(EnvInt("LOCALREPLAY_BENCH_REPETITIONS", Default, 5), 5));
	}

	// Case seconds over baseline seconds (times Scale) for Count pairs, each pair in the other
	// order from the last; false as soon as either side reports a failure. Each side is
	// double(bool& bOutOk): its seconds. The sides' own seconds go to Seconds when given.
	template <typename CaseType, typename BaselineType>
	bool MeasurePairs(FSamples& Samples, int32 Count, CaseType&& Case, BaselineType&& Baseline, double Scale = 1.0, FSamples (*Seconds)[2] = nullptr)
	{
		for (int32 Pair = 0; Pair < Count; ++Pair)
		{
			bool bCaseOk = false;
			bool bBaselineOk = false;
			double CaseSeconds = 0.0;
			double BaselineSeconds = 0.0;
			if (Pair % 2 == 0)
			{
				CaseSeconds = Case(bCaseOk);
				BaselineSeconds = Baseline(bBaselineOk);
			}
			else
			{
				BaselineSeconds = Baseline(bBaselineOk);
				CaseSeconds = Case(bCaseOk);
			}
			if (!bCaseOk || !bBaselineOk)
			{
				return false;
			}
			Samples.Add(CaseSeconds / BaselineSeconds * Scale);
			if (Seconds)
			{
				(*Seconds)[0].Add(CaseSeconds);
				(*Seconds)[1].Add(BaselineSeconds);
			}
		}
		return true;
	}

	// A folder of its own under the system's temporary folder, removed with everything in it.
	struct FScopedTempFolder
	{
		std::filesystem::path Path;

		explicit FScopedTempFolder(const std::string& Name) : Path(std::filesystem::temp_directory_path() / (Name + "-" + std::to_string(::getpid())))
		{
			std::filesystem::create_directories(Path);
		}
		~FScopedTempFolder()
		{
			std::error_code Ignored;
			std::filesystem::remove_all(Path, Ignored);
		}
		FString DemoPath() const { return FString::FromUtf8(Path.string() + "/"); }
	};

	inline void PumpGameThread()
	{
		FTaskGraphInterface::Get().ProcessThreadUntilIdle(ENamedThreads::GameThread);
	}

	// Frames until Done() holds: tick, run the game thread's queue, let the worker run.
	template <typename FunctorType>
	void TickUntil(FLocalFileNetworkReplayStreamer& Streamer, FunctorType&& Done)
	{
		while (!Done())
		{
			Streamer.Tick(0.0f);
			PumpGameThread();
			if (!Done())
			{
				std::this_thread::yield();
			}
		}
	}

	inline void WaitIdle(FLocalFileNetworkReplayStreamer& Streamer)
	{
		TickUntil(Streamer, [&Streamer] { return !Streamer.HasPendingFileRequests(); });
	}

	// A recording of StreamName started on Streamer with Header written and every request
	// finished; null when the start failed.
	inline TSharedPtr<FLocalFileNetworkReplayStreamer> StartRecording(TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer, const FString& StreamName, const FString& FriendlyName,
		TArrayView<const uint8> Header)
	{
		FStartStreamingParameters Params;
		Params.StreamName = StreamName;
		Params.FriendlyName = FriendlyName;
		Params.ReplayVersion = FNetworkReplayVersion(FString(u"Benchmark"), 1, 1);
		Params.bRecord = true;
		std::optional<FStartStreamingResult> Started;
		Streamer->StartStreaming(Params, FStartStreamingCallback::CreateLambda([&Started](const FStartStreamingResult& Result) { Started = Result; }));
		Streamer->GetHeaderArchive()->Serialize(const_cast<uint8*>(Header.GetData()), Header.Num());
		TickUntil(*Streamer, [&Started] { return Started.has_value(); });
		WaitIdle(*Streamer);
		if (!Started->WasSuccessful())
		{
			return nullptr;
		}
		return Streamer;
	}

	// A plain recording started with a 1,000-byte header written and every request finished; null
	// when the start failed.
	inline TSharedPtr<FLocalFileNetworkReplayStreamer> StartRecording(const FString& DemoPath, const FString& StreamName)
	{
		const TArray<uint8> Header = FReplayFileBuilder::Payload(1000);
		return StartRecording(MakeShared<FLocalFileNetworkReplayStreamer>(DemoPath), StreamName, FString(u"Benchmark"), Header);
	}

	// A playback of StreamName in DemoPath started on a new streamer, once its start has been
	// answered; null when the start failed.
	inline TSharedPtr<FLocalFileNetworkReplayStreamer> StartPlayback(const FString& DemoPath, const FString& StreamName)
	{
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = MakeShared<FLocalFileNetworkReplayStreamer>(DemoPath);
		std::optional<FStartStreamingResult> Started;
		FStartStreamingParameters Params;
		Params.StreamName = StreamName;
		Streamer->StartStreaming(Params, FStartStreamingCallback::CreateLambda([&Started](const FStartStreamingResult& Result) { Started = Result; }));
		TickUntil(*Streamer, [&Started] { return Started.has_value(); });
		return Started->WasSuccessful() ? Streamer : nullptr;
	}

	// The bytes of a checkpoint chunk (group "checkpoint") and of a plain data chunk's head, for
	// replays written chunk by chunk.
	inline void AppendCheckpointChunk(FReplayBytes& Out, const FString& Id, const FString& Metadata, uint32 TimeInMS, const TArray<uint8>& Payload)
	{
		FReplayBytes Body;
		Body.String(Id);
		Body.String(FString(u"checkpoint"));
		Body.String(Metadata);
		Body.U32(TimeInMS);
		Body.U32(TimeInMS);
		Body.I32(Payload.Num());
		Body.Raw(Payload);
		Out.U32(2);
		Out.I32(static_cast<int32>(Body.Num()));
		Out.Raw(Body.Bytes);
	}
	inline void AppendDataChunkHead(FReplayBytes& Out, uint32 Time1, uint32 Time2, int32 PayloadBytes)
	{
		Out.U32(1);
		Out.I32(16 + PayloadBytes);
		Out.U32(Time1);
		Out.U32(Time2);
		Out.I32(PayloadBytes);
		Out.I32(PayloadBytes);
	}

	inline int BenchmarkMain(int argc, char** argv)
	{
		benchmark::Initialize(&argc, argv);
		if (benchmark::ReportUnrecognizedArguments(argc, argv))
		{
			return 1;
		}
		benchmark::RunSpecifiedBenchmarks();
		benchmark::Shutdown();
		PrintFigures();
		return 0;
	}
}
