// Game-thread call times of a recording while its worker is stuck in slow writes (every write
// call of the file takes 200 ms): the host writes 16 KiB into the stream archive each frame,
// ticks, runs the game thread's queue (request completions) and now and then fills the
// checkpoint archive and calls FlushCheckpoint, then stops the recording. The figure is the
// longest single call of a repetition; no call should take over 1 ms however much the stream
// archive holds. Each call's CPU time is shown too: on a busy machine the wall time includes
// waits for a core. LOCALREPLAY_STUCK_BENCH_MIB sets how much the host writes (128 by default).
#include "BenchmarkSupport.h"
#include "FaultInjectingFileManager.h"
#include "HAL/ConsoleManager.h"
#include "HAL/FileManager.h"
#include "HostSession.h"
#include "ReplayFileBuilder.h"

#include <filesystem>
#include <optional>
#include <string>
#include <time.h>
#include <unistd.h>

using namespace BenchmarkSupport;

namespace
{
	constexpr int32 HostWriteBytes = 16 * 1024;
	constexpr int32 CheckpointBytes = 64 * 1024;
	constexpr int32 FramesPerCheckpoint = 500;
	constexpr std::chrono::milliseconds SlowWrite(200);

	std::optional<FScopedTempFolder> GFolder;

	// CPU seconds the calling thread has used: unlike the wall clock, it leaves out the time the
	// thread waited for a core, which on a busy machine can be several milliseconds at a time.
	double ThreadCpuSeconds()
	{
		timespec Now{};
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
		return static_cast<double>(Now.tv_sec) + static_cast<double>(Now.tv_nsec) * 1e-9;
	}

	// The longest call of each kind, in seconds.
	struct FLongest
	{
		double Write = 0.0;
		double Tick = 0.0;
		double Completions = 0.0;
		double Checkpoint = 0.0;
		double Stop = 0.0;
		int32 CallsOver1ms = 0;
		// The longest call's CPU time, and how many calls used over 1 ms of CPU.
		double LongestCpu = 0.0;
		int32 CpuOver1ms = 0;

		template <typename FunctorType>
		void Time(double& Longest, FunctorType&& Call)
		{
			const double Start = NowSeconds();
			const double StartCpu = ThreadCpuSeconds();
			Call();
			const double Cpu = ThreadCpuSeconds() - StartCpu;
			const double Seconds = NowSeconds() - Start;
			Longest = std::max(Longest, Seconds);
			CallsOver1ms += Seconds > 0.001 ? 1 : 0;
			LongestCpu = std::max(LongestCpu, Cpu);
			CpuOver1ms += Cpu > 0.001 ? 1 : 0;
		}
		double All() const { return std::max({Write, Tick, Completions, Checkpoint, Stop}); }
	};

	bool RecordWhileStuck(FFaultInjectingFileManager& Files, int64 HostBytes, FLongest& Longest)
	{
		const FString StreamName(u"Stuck");
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = StartRecording(GFolder->DemoPath(), StreamName);
		if (!Streamer.IsValid())
		{
			return false;
		}

		Files.SetWriteDelay(SlowWrite);
		TArray<uint8> Bytes = FReplayFileBuilder::Payload(HostWriteBytes);
		TArray<uint8> Checkpoint = FReplayFileBuilder::Payload(CheckpointBytes);
		FArchive& StreamAr = *Streamer->GetStreamingArchive();
		FArchive& CheckpointAr = *Streamer->GetCheckpointArchive();
		uint32 TimeInMS = 0;
		for (int64 Frame = 0; Frame * HostWriteBytes < HostBytes; ++Frame)
		{
			TimeInMS += 16;
			Streamer->UpdateTotalDemoTime(TimeInMS);
			Longest.Time(Longest.Write, [&] { StreamAr.Serialize(Bytes.GetData(), Bytes.Num()); });
			Longest.Time(Longest.Tick, [&] { Streamer->Tick(0.016f); });
			Longest.Time(Longest.Completions, [] { PumpGameThread(); });
			if (Frame % FramesPerCheckpoint == FramesPerCheckpoint - 1)
			{
				Longest.Time(Longest.Write, [&] { CheckpointAr.Serialize(Checkpoint.GetData(), Checkpoint.Num()); });
				Longest.Time(Longest.Checkpoint, [&] { Streamer->FlushCheckpoint(TimeInMS); });
			}
		}
		Longest.Time(Longest.Stop, [&] { Streamer->StopStreaming(); });
		Files.SetWriteDelay(std::chrono::milliseconds(0));
		while (Streamer->IsStreaming() || Streamer->HasPendingFileRequests())
		{
			Longest.Time(Longest.Tick, [&] { Streamer->Tick(0.016f); });
			Longest.Time(Longest.Completions, [] { PumpGameThread(); });
			std::this_thread::yield();
		}
		const bool bOk = !Streamer->HasError();
		std::filesystem::remove(Streamer->GetDemoFullFilename(StreamName).ToUtf8());
		return bOk;
	}

	void BM_GameThreadCallsWhileStuck(benchmark::State& State)
	{
		const int64 HostBytes = EnvInt("LOCALREPLAY_STUCK_BENCH_MIB", 128, 1) * 1024 * 1024;
		FFigure& Item = Figure("longest game-thread call, worker stuck (ms)", "<= 1 ms", EGoal::AtMost, 1.0);
		FFigure& Over = Figure("game-thread calls over 1 ms, worker stuck", "0", EGoal::AtMost, 0.0);
		FFigure& Cpu = Figure("longest game-thread call's CPU time, worker stuck (ms)", "<= 1 ms", EGoal::AtMost, 1.0);
		FFigure& CpuOver = Figure("game-thread calls over 1 ms of CPU, worker stuck", "0", EGoal::AtMost, 0.0);
		FFaultInjectingFileManager Files;
		FScopedFileManagerOverride Installed(Files);
		for (auto _ : State)
		{
			FLongest All;
			for (int32 Rep = 0; Rep < Repetitions(5); ++Rep)
			{
				FLongest Longest;
				if (!RecordWhileStuck(Files, HostBytes, Longest))
				{
					State.SkipWithError("the recording failed");
					return;
				}
				Item.Samples.Add(Longest.All() * 1000.0);
				Over.Samples.Add(Longest.CallsOver1ms);
				Cpu.Samples.Add(Longest.LongestCpu * 1000.0);
				CpuOver.Samples.Add(Longest.CpuOver1ms);
				All.Write = std::max(All.Write, Longest.Write);
				All.Tick = std::max(All.Tick, Longest.Tick);
				All.Completions = std::max(All.Completions, Longest.Completions);
				All.Checkpoint = std::max(All.Checkpoint, Longest.Checkpoint);
				All.Stop = std::max(All.Stop, Longest.Stop);
			}
			State.SetIterationTime(All.All());
			State.counters["write_ms"] = All.Write * 1000.0;
			State.counters["tick_ms"] = All.Tick * 1000.0;
			State.counters["completions_ms"] = All.Completions * 1000.0;
			State.counters["checkpoint_ms"] = All.Checkpoint * 1000.0;
			State.counters["stop_ms"] = All.Stop * 1000.0;
		}
	}

	BENCHMARK(BM_GameThreadCallsWhileStuck)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

int main(int argc, char** argv)
{
	LogLocalFileReplay.SetVerbosity(ELogVerbosity::Error);
	GFolder.emplace("StuckWorkerBenchmark");
	FHostSession Session;
	SetConsoleVariable(u"localReplay.ChunkUploadDelayInSeconds", u"0");
	const int Status = BenchmarkMain(argc, argv);
	GFolder.reset();
	return Status;
}
