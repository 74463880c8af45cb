// What syncing a recording costs, for each localReplay.SyncIntervalInSeconds against no sync while
// recording (-1; the stop syncs either way), each pair interleaved:
//   - a recording as fast as the disk cache takes it (64 KiB chunks flushed back to back): its
//     time from start to finished stop, and its longest game-thread call;
//   - a game recorded in real time at 60 frames a second, 2 KiB of stream a frame, a chunk every
//     second: the game thread's time, its longest frame, and the loss window: the most seconds of
//     game that were not yet synced at any frame (stream bytes not yet flushed included). With the
//     default chunk delay of 20 s the window is 20 s longer.
// Sizes: LOCALREPLAY_DURABILITY_BENCH_MIB (stream MiB of the fast recording, 64 by default) and
// LOCALREPLAY_DURABILITY_BENCH_SECONDS (seconds of the game, 12 by default).
#include "BenchmarkSupport.h"
#include "HAL/FileManager.h"
#include "HostSession.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>

using namespace BenchmarkSupport;

namespace
{
	constexpr int32 HostWriteBytes = 16 * 1024;
	const TCHAR* const NoSync = u"-1";

	std::optional<FScopedTempFolder> GFolder;

	// Counts the syncs of replay files that succeeded, from any thread.
	class FSyncCountingFileManager : public FFileManagerWrapper
	{
	public:
		virtual bool SyncFile(const FString& Filename) override
		{
			const bool bSynced = FFileManagerWrapper::SyncFile(Filename);
			if (bSynced)
			{
				Syncs.fetch_add(1, std::memory_order_release);
			}
			return bSynced;
		}
		std::atomic<int64> Syncs{0};
	};

	FSyncCountingFileManager& Counting()
	{
		static FSyncCountingFileManager Manager;
		return Manager;
	}

	void StopRecording(FLocalFileNetworkReplayStreamer& Streamer)
	{
		Streamer.StopStreaming();
		TickUntil(Streamer, [&Streamer] { return !Streamer.IsStreaming() && !Streamer.HasPendingFileRequests(); });
	}

	// Longest of the timed calls.
	struct FLongest
	{
		double Seconds = 0.0;
		template <typename FunctorType>
		void Time(FunctorType&& Call)
		{
			const double Start = NowSeconds();
			Call();
			Seconds = std::max(Seconds, NowSeconds() - Start);
		}
	};

	// Seconds from start to finished stop of a fast recording with the interval Interval; its
	// longest game-thread call into OutLongest.
	double RecordFast(const TCHAR* Interval, double& OutLongest, bool& bOutOk)
	{
		SetConsoleVariable(u"localReplay.SyncIntervalInSeconds", Interval);
		constexpr int32 ChunkBytes = 64 * 1024;
		const int32 Chunks = static_cast<int32>(EnvInt("LOCALREPLAY_DURABILITY_BENCH_MIB", 64, 1) * 1024 * 1024 / ChunkBytes);
		const FString Name(u"Fast");
		TArray<uint8> Bytes = FReplayFileBuilder::Payload(ChunkBytes);
		FLongest Longest;
		const double Start = NowSeconds();
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = StartRecording(GFolder->DemoPath(), Name);
		bOutOk = Streamer.IsValid();
		if (!bOutOk)
		{
			return 0.0;
		}
		FArchive& Ar = *Streamer->GetStreamingArchive();
		for (int32 Chunk = 0; Chunk < Chunks; ++Chunk)
		{
			Longest.Time([&] { Streamer->UpdateTotalDemoTime(static_cast<uint32>(Chunk) * 100); });
			for (int32 Done = 0; Done < ChunkBytes; Done += HostWriteBytes)
			{
				Longest.Time([&] { Ar.Serialize(Bytes.GetData() + Done, HostWriteBytes); });
			}
			while (Ar.TotalSize() > 0)
			{
				Longest.Time([&] {
					Streamer->Tick(0.0f);
					PumpGameThread();
				});
			}
		}
		StopRecording(*Streamer);
		const double Seconds = NowSeconds() - Start;
		bOutOk = !Streamer->HasError();
		const FString Filename = Streamer->GetDemoFullFilename(Name);
		Streamer.Reset();
		std::filesystem::remove(Filename.ToUtf8());
		OutLongest = Longest.Seconds;
		return Seconds;
	}

	struct FPaced
	{
		double GameThreadSeconds = 0.0;
		double LongestFrame = 0.0;
		// Seconds of game.
		double LossWindow = 0.0;
	};

	// A game at 60 frames a second in real time, recorded with the interval Interval.
	FPaced RecordPaced(const TCHAR* Interval, bool& bOutOk)
	{
		SetConsoleVariable(u"localReplay.SyncIntervalInSeconds", Interval);
		constexpr double FrameSeconds = 1.0 / 60.0;
		constexpr int32 FrameBytes = 2048;
		const int32 Frames = static_cast<int32>(EnvInt("LOCALREPLAY_DURABILITY_BENCH_SECONDS", 12, 2) * 60);
		const FString Name(u"Paced");
		TArray<uint8> Bytes = FReplayFileBuilder::Payload(FrameBytes);
		FPaced Result;
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = StartRecording(GFolder->DemoPath(), Name);
		bOutOk = Streamer.IsValid();
		if (!bOutOk)
		{
			return Result;
		}
		FArchive& Ar = *Streamer->GetStreamingArchive();
		// The game times of the flushes not yet known to be synced, oldest first, and the game time
		// up to which everything is.
		std::deque<double> Unsynced;
		double SyncedUpTo = 0.0;
		int64 SyncsSeen = Counting().Syncs.load(std::memory_order_acquire);
		bool bHeld = false;
		const double Start = NowSeconds();
		double LastGame = 0.0;
		for (int32 Frame = 0; Frame < Frames; ++Frame)
		{
			const double FrameStart = NowSeconds();
			const double Game = FrameStart - Start;
			Streamer->UpdateTotalDemoTime(static_cast<uint32>(Game * 1000.0));
			Ar.Serialize(Bytes.GetData(), FrameBytes);
			Streamer->Tick(static_cast<float>(FrameSeconds));
			PumpGameThread();
			const double FrameEnd = NowSeconds();
			Result.GameThreadSeconds += FrameEnd - FrameStart;
			Result.LongestFrame = std::max(Result.LongestFrame, FrameEnd - FrameStart);

			// A flush took the bytes held: they are written, not yet synced.
			const bool bHolds = Ar.TotalSize() > 0;
			if (bHeld && !bHolds)
			{
				Unsynced.push_back(Game);
			}
			bHeld = bHolds;
			// A sync seen now covers at least the flushes of earlier frames.
			const int64 Syncs = Counting().Syncs.load(std::memory_order_acquire);
			if (Syncs != SyncsSeen)
			{
				SyncsSeen = Syncs;
				while (!Unsynced.empty() && Unsynced.front() <= LastGame)
				{
					SyncedUpTo = Unsynced.front();
					Unsynced.pop_front();
				}
			}
			Result.LossWindow = std::max(Result.LossWindow, Game - SyncedUpTo);
			LastGame = Game;
			const double Sleep = Start + (Frame + 1) * FrameSeconds - NowSeconds();
			if (Sleep > 0.0)
			{
				std::this_thread::sleep_for(std::chrono::duration<double>(Sleep));
			}
		}
		StopRecording(*Streamer);
		bOutOk = !Streamer->HasError();
		const FString Filename = Streamer->GetDemoFullFilename(Name);
		Streamer.Reset();
		std::filesystem::remove(Filename.ToUtf8());
		return Result;
	}

	std::string Label(const TCHAR* Interval)
	{
		const std::string Text = FString(Interval).ToUtf8();
		return Text == "0" ? std::string("sync behind every write") : "sync within " + Text + " s";
	}

	void BM_FastRecording(benchmark::State& State, const TCHAR* Interval, bool bDefault)
	{
		FFigure& Time = Figure("fast recording, " + Label(Interval) + " vs none", bDefault ? "<= 1.05x" : "(reference)", EGoal::AtMost, bDefault ? 1.05 : 1e9);
		FFigure& Call = Figure("fast recording, longest game-thread call, " + Label(Interval) + " vs none", bDefault ? "<= 1.5x" : "(reference)", EGoal::AtMost, bDefault ? 1.5 : 1e9);
		// Every tick with bytes held flushes them.
		SetConsoleVariable(u"localReplay.ChunkUploadDelayInSeconds", u"0");
		for (auto _ : State)
		{
			FSamples Calls[2];
			const bool bMeasured = MeasurePairs(Time.Samples, Repetitions(), [&](bool& bOk) {
				double Longest = 0.0;
				const double Seconds = RecordFast(Interval, Longest, bOk);
				Calls[0].Add(Longest);
				return Seconds;
			},
				[&](bool& bOk) {
					double Longest = 0.0;
					const double Seconds = RecordFast(NoSync, Longest, bOk);
					Calls[1].Add(Longest);
					return Seconds;
				});
			if (!bMeasured)
			{
				State.SkipWithError("a recording failed");
				return;
			}
			for (size_t Pair = 0; Pair < Calls[0].Values.size(); ++Pair)
			{
				Call.Samples.Add(Calls[0].Values[Pair] / Calls[1].Values[Pair]);
			}
			State.counters["longest_call_us"] = Calls[0].Median() * 1e6;
			State.counters["longest_call_none_us"] = Calls[1].Median() * 1e6;
			State.SetIterationTime(1.0);
		}
		ReportCounters(State, Time);
	}

	void BM_PacedRecording(benchmark::State& State, const TCHAR* Interval, bool bDefault)
	{
		FFigure& Time = Figure("game at 60 fps, game-thread time, " + Label(Interval) + " vs none", bDefault ? "<= 1.05x" : "(reference)", EGoal::AtMost, bDefault ? 1.05 : 1e9);
		FFigure& Frame = Figure("game at 60 fps, longest frame, " + Label(Interval) + " vs none", bDefault ? "<= 1.5x" : "(reference)", EGoal::AtMost, bDefault ? 1.5 : 1e9);
		// Chunks every second: the window is that plus the interval, and the sync's own time.
		FFigure& Window = Figure("game at 60 fps, loss window (s of game), chunks every 1 s, " + Label(Interval), bDefault ? "<= 6.5 s" : "(reference)", EGoal::AtMost, bDefault ? 6.5 : 1e9);
		FFigure& NoneWindow = Figure("game at 60 fps, loss window (s of game), chunks every 1 s, no sync while recording", "(reference)", EGoal::AtMost, 1e9);
		SetConsoleVariable(u"localReplay.ChunkUploadDelayInSeconds", u"1");
		for (auto _ : State)
		{
			FSamples Frames[2];
			const bool bMeasured = MeasurePairs(Time.Samples, Repetitions(5), [&](bool& bOk) {
				const FPaced Paced = RecordPaced(Interval, bOk);
				Frames[0].Add(Paced.LongestFrame);
				Window.Samples.Add(Paced.LossWindow);
				return Paced.GameThreadSeconds;
			},
				[&](bool& bOk) {
					const FPaced Paced = RecordPaced(NoSync, bOk);
					Frames[1].Add(Paced.LongestFrame);
					NoneWindow.Samples.Add(Paced.LossWindow);
					return Paced.GameThreadSeconds;
				});
			if (!bMeasured)
			{
				State.SkipWithError("a recording failed");
				return;
			}
			for (size_t Pair = 0; Pair < Frames[0].Values.size(); ++Pair)
			{
				Frame.Samples.Add(Frames[0].Values[Pair] / Frames[1].Values[Pair]);
			}
			State.counters["longest_frame_us"] = Frames[0].Median() * 1e6;
			State.counters["longest_frame_none_us"] = Frames[1].Median() * 1e6;
			State.counters["loss_window_s"] = Window.Samples.Median();
			State.SetIterationTime(1.0);
		}
		ReportCounters(State, Time);
	}

	BENCHMARK_CAPTURE(BM_FastRecording, EveryWrite, u"0", false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
	BENCHMARK_CAPTURE(BM_FastRecording, Within100ms, u"0.1", false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
	BENCHMARK_CAPTURE(BM_FastRecording, Within1s, u"1", false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
	BENCHMARK_CAPTURE(BM_FastRecording, Default, u"5", true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
	BENCHMARK_CAPTURE(BM_PacedRecording, EveryWrite, u"0", false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
	BENCHMARK_CAPTURE(BM_PacedRecording, Default, u"5", true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

int main(int argc, char** argv)
{
	LogLocalFileReplay.SetVerbosity(ELogVerbosity::Warning);
	GFolder.emplace("DurabilityBenchmark");
	FHostSession Session;
	FScopedFileManagerOverride Installed(Counting());
	const int Status = BenchmarkMain(argc, argv);
	GFolder.reset();
	return Status;
}
