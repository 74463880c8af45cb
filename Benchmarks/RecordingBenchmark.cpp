// Recording through the streamer, beside plain write() appends of the same bytes in the same
// chunk sizes (no fsync), and as a ceiling for it two bare threads writing the streamer's file
// layout beside the same appends; the cost of one 64 KiB flush of a recording that already holds many
// chunks, beside the same flush of one that holds 1,000; and an idle recording Tick.
//
// The streamer records as a game does with localReplay.ChunkUploadDelayInSeconds at 0: the host
// writes a chunk's bytes into the stream archive in 16 KiB writes, and every tick with no file
// work running flushes them, so that the next chunk is written into memory while the worker
// writes the last one. localReplay.SyncIntervalInSeconds stays at its default (5 s, stated in
// each throughput line as sync_interval_s): a recording of this size is over in well under that,
// so it makes no sync while recording, as write() makes none (its start and stop, which sync, are
// not timed). DurabilityBenchmark sets each sync interval against none. Sizes: LOCALREPLAY_RECORD_BENCH_MIB (stream MiB per recording, 256 by
// default) and LOCALREPLAY_FLUSH_BENCH_CHUNKS (the largest chunk count, 100,000 by default).
#include "BenchmarkSupport.h"
#include "HAL/ConsoleManager.h"
#include "HAL/FileManager.h"
#include "HostSession.h"
#include "ReplayFileBuilder.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

using namespace BenchmarkSupport;

namespace
{
	constexpr int32 HostWriteBytes = 16 * 1024;

	std::optional<FScopedTempFolder> GFolder;

	FString DemoPath() { return GFolder->DemoPath(); }

	int64 EnvOr(const char* Name, int64 Default) { return EnvInt(Name, Default, 1); }

	TSharedPtr<FLocalFileNetworkReplayStreamer> StartRecording(const FString& StreamName) { return BenchmarkSupport::StartRecording(DemoPath(), StreamName); }

	void StopRecording(FLocalFileNetworkReplayStreamer& Streamer)
	{
		Streamer.StopStreaming();
		TickUntil(Streamer, [&Streamer] { return !Streamer.IsStreaming() && !Streamer.HasPendingFileRequests(); });
	}

	void WriteChunk(FArchive& Ar, TArray<uint8>& Bytes, int32 ChunkBytes)
	{
		for (int32 Done = 0; Done < ChunkBytes; Done += HostWriteBytes)
		{
			Ar.Serialize(Bytes.GetData() + Done, std::min(HostWriteBytes, ChunkBytes - Done));
		}
	}

	// Ticks until the stream archive's bytes have gone into a flush.
	void FlushWritten(FLocalFileNetworkReplayStreamer& Streamer)
	{
		FArchive& Ar = *Streamer.GetStreamingArchive();
		TickUntil(Streamer, [&Ar] { return Ar.TotalSize() == 0; });
	}

	// Seconds to record NumChunks chunks, start and stop excluded.
	double RecordThroughStreamer(int32 ChunkBytes, int32 NumChunks, bool& bOutOk)
	{
		const FString StreamName(u"Throughput");
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = StartRecording(StreamName);
		bOutOk = Streamer.IsValid();
		if (!bOutOk)
		{
			return 0.0;
		}
		TArray<uint8> Bytes = FReplayFileBuilder::Payload(ChunkBytes);
		FArchive& Ar = *Streamer->GetStreamingArchive();
		const double Start = NowSeconds();
		for (int32 Chunk = 0; Chunk < NumChunks; ++Chunk)
		{
			Streamer->UpdateTotalDemoTime(static_cast<uint32>(Chunk) * 100);
			WriteChunk(Ar, Bytes, ChunkBytes);
			FlushWritten(*Streamer);
		}
		WaitIdle(*Streamer);
		const double Seconds = NowSeconds() - Start;
		bOutOk = !Streamer->HasError();
		StopRecording(*Streamer);
		const FString Filename = Streamer->GetDemoFullFilename(StreamName);
		bOutOk = bOutOk && IFileManager::Get().FileSize(Filename) > static_cast<int64>(ChunkBytes) * NumChunks;
		Streamer.Reset();
		std::filesystem::remove(Filename.ToUtf8());
		return Seconds;
	}

	double RecordWithWrite(int32 ChunkBytes, int32 NumChunks, bool& bOutOk)
	{
		const std::string Filename = (GFolder->Path / "Baseline.replay").string();
		TArray<uint8> Bytes = FReplayFileBuilder::Payload(ChunkBytes);
		const double Start = NowSeconds();
		const int File = ::open(Filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		bOutOk = File >= 0;
		for (int32 Chunk = 0; bOutOk && Chunk < NumChunks; ++Chunk)
		{
			bOutOk = ::write(File, Bytes.GetData(), ChunkBytes) == ChunkBytes;
		}
		if (File >= 0)
		{
			bOutOk = ::close(File) == 0 && bOutOk;
		}
		const double Seconds = NowSeconds() - Start;
		std::filesystem::remove(Filename);
		return Seconds;
	}

	// The ceiling of any recorder that copies the host's bytes on the game thread and writes them
	// on another: no streamer code at all, only the file layout the streamer writes (a 586-byte
	// head, a 1,008-byte header chunk, then each chunk behind its 24-byte head, the head
	// rewritten after each) and two threads handing two buffers back and forth by spinning, so
	// that no hand-off costs a wake-up.
	double RecordWithTwoThreads(int32 ChunkBytes, int32 NumChunks, bool& bOutOk)
	{
		constexpr int64 HeadBytes = 586;
		constexpr int64 HeaderChunkBytes = 1008;
		constexpr int64 ChunkHeadBytes = 24;
		const std::string Filename = (GFolder->Path / "Ceiling.replay").string();
		TArray<uint8> Bytes = FReplayFileBuilder::Payload(ChunkBytes);
		TArray<uint8> Head = FReplayFileBuilder::Payload(static_cast<int32>(HeadBytes + HeaderChunkBytes));
		TArray<uint8> ChunkHead = FReplayFileBuilder::Payload(static_cast<int32>(ChunkHeadBytes));
		TArray<uint8> Buffers[2] = {FReplayFileBuilder::Payload(ChunkBytes), FReplayFileBuilder::Payload(ChunkBytes)};
		const int File = ::open(Filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		bOutOk = File >= 0 && ::pwrite(File, Head.GetData(), Head.Num(), 0) == Head.Num();
		std::atomic<int32> Filled{-1};
		std::atomic<int32> Written{-1};
		std::atomic<bool> bWriteFailed{false};
		const double Start = NowSeconds();
		std::thread Writer([&] {
			int64 Offset = HeadBytes + HeaderChunkBytes;
			for (int32 Chunk = 0; bOutOk && Chunk < NumChunks; ++Chunk)
			{
				while (Filled.load(std::memory_order_acquire) < Chunk)
				{
				}
				iovec Pieces[2] = {{ChunkHead.GetData(), static_cast<size_t>(ChunkHeadBytes)}, {Buffers[Chunk % 2].GetData(), static_cast<size_t>(ChunkBytes)}};
				const bool bChunk = ::pwritev(File, Pieces, 2, Offset) == ChunkHeadBytes + ChunkBytes;
				const bool bHead = ::pwrite(File, Head.GetData(), HeadBytes, 0) == HeadBytes;
				if (!bChunk || !bHead)
				{
					bWriteFailed = true;
				}
				Offset += ChunkHeadBytes + ChunkBytes;
				Written.store(Chunk, std::memory_order_release);
			}
		});
		for (int32 Chunk = 0; bOutOk && Chunk < NumChunks; ++Chunk)
		{
			// The buffer filled two chunks ago must be out.
			while (Written.load(std::memory_order_acquire) < Chunk - 2)
			{
			}
			uint8* To = Buffers[Chunk % 2].GetData();
			for (int32 Done = 0; Done < ChunkBytes; Done += HostWriteBytes)
			{
				std::memcpy(To + Done, Bytes.GetData() + Done, std::min(HostWriteBytes, ChunkBytes - Done));
			}
			Filled.store(Chunk, std::memory_order_release);
		}
		Writer.join();
		bOutOk = bOutOk && !bWriteFailed;
		if (File >= 0)
		{
			bOutOk = ::close(File) == 0 && bOutOk;
		}
		const double Seconds = NowSeconds() - Start;
		std::filesystem::remove(Filename);
		return Seconds;
	}

	void RecordingThroughput(benchmark::State& State, int32 ChunkBytes, const char* FigureName, const char* GoalText, double Goal)
	{
		const int64 StreamBytes = EnvOr("LOCALREPLAY_RECORD_BENCH_MIB", 256) * 1024 * 1024;
		const int32 NumChunks = static_cast<int32>(std::max<int64>(StreamBytes / ChunkBytes, 4));
		FFigure& Item = Figure(FigureName, GoalText, EGoal::AtLeast, Goal);
		FFigure& Ceiling = Figure(std::string(FigureName) + ": two bare threads, same layout", "(ceiling)", EGoal::AtLeast, 0.0);
		for (auto _ : State)
		{
			// Throughput ratio: write()'s seconds over the streamer's.
			// Each side's own time per chunk too, to tell which side moved.
			// Each side writes into page-cache memory warmed just before it.
			FSamples Sides[2];
			const int64 Bytes = static_cast<int64>(NumChunks) * ChunkBytes;
			const bool bMeasured = MeasurePairs(Item.Samples, Repetitions(),
				[&](bool& bOk) {
					WarmWrite(GFolder->Path, Bytes);
					return RecordWithWrite(ChunkBytes, NumChunks, bOk);
				},
				[&](bool& bOk) {
					WarmWrite(GFolder->Path, Bytes);
					const double Seconds = RecordThroughStreamer(ChunkBytes, NumChunks, bOk);
					NotePlacement(Item);
					return Seconds;
				},
				1.0, &Sides);
			State.counters["write_us_per_chunk"] = Sides[0].Median() / NumChunks * 1e6;
			State.counters["streamer_us_per_chunk"] = Sides[1].Median() / NumChunks * 1e6;
			// Measured after the streamer's pairs, so that measuring the ceiling changes nothing in
			// how the figure above is measured.
			const bool bCeilingMeasured = MeasurePairs(Ceiling.Samples, Repetitions(),
				[&](bool& bOk) {
					WarmWrite(GFolder->Path, Bytes);
					return RecordWithWrite(ChunkBytes, NumChunks, bOk);
				},
				[&](bool& bOk) {
					WarmWrite(GFolder->Path, Bytes);
					return RecordWithTwoThreads(ChunkBytes, NumChunks, bOk);
				});
			if (!bMeasured || !bCeilingMeasured)
			{
				State.SkipWithError("a recording failed");
				return;
			}
			State.counters["ceiling"] = Ceiling.Samples.Median();
			State.counters["sync_interval_s"] = ConsoleVariable(u"localReplay.SyncIntervalInSeconds").GetFloat();
			State.SetIterationTime(1.0);
		}
		State.SetBytesProcessed(static_cast<int64>(Repetitions()) * NumChunks * ChunkBytes);
		ReportCounters(State, Item);
	}

	void BM_RecordingThroughput_1MiB(benchmark::State& State) { RecordingThroughput(State, 1024 * 1024, "recording vs write(), 1 MiB chunks", ">= 0.9x", 0.9); }
	void BM_RecordingThroughput_64KiB(benchmark::State& State) { RecordingThroughput(State, 64 * 1024, "recording vs write(), 64 KiB chunks", ">= 0.6x", 0.6); }

	// Tiny flushes until the recording holds Count data chunks.
	void GrowTo(FLocalFileNetworkReplayStreamer& Streamer, int32& Chunks, int32 Count, uint32& TimeInMS)
	{
		FArchive& Ar = *Streamer.GetStreamingArchive();
		uint8 Bytes[16] = {};
		for (; Chunks < Count; ++Chunks)
		{
			TimeInMS += 10;
			Streamer.UpdateTotalDemoTime(TimeInMS);
			Ar.Serialize(Bytes, sizeof(Bytes));
			FlushWritten(Streamer);
		}
		WaitIdle(Streamer);
	}

	// Seconds of one 64 KiB flush, from the tick that queues it to its completion; the median of
	// several, since one is short beside the machine's noise.
	double TimeFlushes(FLocalFileNetworkReplayStreamer& Streamer, int32& Chunks, uint32& TimeInMS, TArray<uint8>& Bytes)
	{
		constexpr int32 Flushes = 15;
		FArchive& Ar = *Streamer.GetStreamingArchive();
		FSamples Times;
		for (int32 Flush = 0; Flush < Flushes; ++Flush)
		{
			TimeInMS += 10;
			Streamer.UpdateTotalDemoTime(TimeInMS);
			WriteChunk(Ar, Bytes, Bytes.Num());
			const double Start = NowSeconds();
			FlushWritten(Streamer);
			WaitIdle(Streamer);
			Times.Add(NowSeconds() - Start);
			++Chunks;
		}
		return Times.Median();
	}

	void BM_FlushCostByLength(benchmark::State& State)
	{
		const int32 Largest = static_cast<int32>(EnvOr("LOCALREPLAY_FLUSH_BENCH_CHUNKS", 100000));
		std::vector<int32> Counts;
		for (int32 Count : {4000, 16000, 100000})
		{
			if (Counts.empty() || Counts.back() < std::min(Count, Largest))
			{
				Counts.push_back(std::min(Count, Largest));
			}
		}
		FFigure& Absolute = Figure("64 KiB flush at 1k chunks (us)", "(reference)", EGoal::AtMost, 1e9);
		for (auto _ : State)
		{
			TSharedPtr<FLocalFileNetworkReplayStreamer> Reference = StartRecording(FString(u"FlushReference"));
			TSharedPtr<FLocalFileNetworkReplayStreamer> Long = StartRecording(FString(u"FlushLong"));
			if (!Reference.IsValid() || !Long.IsValid())
			{
				State.SkipWithError("a recording did not start");
				return;
			}
			int32 ReferenceChunks = 0;
			int32 LongChunks = 0;
			uint32 ReferenceTime = 0;
			uint32 LongTime = 0;
			GrowTo(*Reference, ReferenceChunks, 1000, ReferenceTime);
			TArray<uint8> Bytes = FReplayFileBuilder::Payload(64 * 1024);
			for (const int32 Count : Counts)
			{
				GrowTo(*Long, LongChunks, Count, LongTime);
				char Name[64];
				std::snprintf(Name, sizeof(Name), "64 KiB flush at %dk vs 1k chunks", Count / 1000);
				FFigure& Item = Figure(Name, Count == Counts.back() ? "<= 1.1x" : "(flat)", EGoal::AtMost, 1.1);
				for (int32 Rep = 0; Rep < Repetitions(); ++Rep)
				{
					double ReferenceSeconds = 0.0;
					double LongSeconds = 0.0;
					if (Rep % 2 == 0)
					{
						ReferenceSeconds = TimeFlushes(*Reference, ReferenceChunks, ReferenceTime, Bytes);
						LongSeconds = TimeFlushes(*Long, LongChunks, LongTime, Bytes);
					}
					else
					{
						LongSeconds = TimeFlushes(*Long, LongChunks, LongTime, Bytes);
						ReferenceSeconds = TimeFlushes(*Reference, ReferenceChunks, ReferenceTime, Bytes);
					}
					Item.Samples.Add(LongSeconds / ReferenceSeconds);
					Absolute.Samples.Add(ReferenceSeconds * 1e6);
				}
				State.counters[Name] = Item.Samples.Median();
			}
			if (Reference->HasError() || Long->HasError())
			{
				State.SkipWithError("a recording failed");
				return;
			}
			StopRecording(*Reference);
			StopRecording(*Long);
			std::filesystem::remove(Reference->GetDemoFullFilename(FString(u"FlushReference")).ToUtf8());
			std::filesystem::remove(Long->GetDemoFullFilename(FString(u"FlushLong")).ToUtf8());
			State.SetIterationTime(1.0);
		}
	}

	void BM_IdleRecordingTick(benchmark::State& State)
	{
		FFigure& Item = Figure("idle recording Tick (ns)", "<= 1000 ns", EGoal::AtMost, 1000.0);
		SetConsoleVariable(u"localReplay.ChunkUploadDelayInSeconds", u"1000000");
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = StartRecording(FString(u"IdleTick"));
		if (!Streamer.IsValid())
		{
			State.SkipWithError("the recording did not start");
			return;
		}
		uint8 Bytes[64] = {};
		Streamer->GetStreamingArchive()->Serialize(Bytes, sizeof(Bytes));
		constexpr int32 Ticks = 1000000;
		for (auto _ : State)
		{
			double Total = 0.0;
			for (int32 Rep = 0; Rep < Repetitions(); ++Rep)
			{
				const double Start = NowSeconds();
				for (int32 Tick = 0; Tick < Ticks; ++Tick)
				{
					Streamer->Tick(0.0f);
				}
				const double Seconds = NowSeconds() - Start;
				Item.Samples.Add(Seconds / Ticks * 1e9);
				Total += Seconds;
			}
			State.SetIterationTime(Total);
		}
		SetConsoleVariable(u"localReplay.ChunkUploadDelayInSeconds", u"0");
		StopRecording(*Streamer);
		std::filesystem::remove(Streamer->GetDemoFullFilename(FString(u"IdleTick")).ToUtf8());
		ReportCounters(State, Item);
	}

	BENCHMARK(BM_RecordingThroughput_1MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
	BENCHMARK(BM_RecordingThroughput_64KiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
	BENCHMARK(BM_FlushCostByLength)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
	BENCHMARK(BM_IdleRecordingTick)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

int main(int argc, char** argv)
{
	LogLocalFileReplay.SetVerbosity(ELogVerbosity::Warning);
	GFolder.emplace("RecordingBenchmark");
	FHostSession Session;
	SetConsoleVariable(u"localReplay.ChunkUploadDelayInSeconds", u"0");
	const int Status = BenchmarkMain(argc, argv);
	GFolder.reset();
	return Status;
}
