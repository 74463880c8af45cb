// The codec module beside the plain one, on the tool's synthetic match: recording and playback
// throughput with nothing, compression, encryption and both, the file sizes, and the game
// thread's time per frame. Every figure is a ratio of two runs made in turns (Repetitions pairs),
// so the plain module is measured in the same run as the codec module.
//
// A recording is fed as a game feeds it: every replication frame is written into the stream
// archive with the replay's length, a checkpoint every 30 s of game, and every 15 s of game the
// streamer is ticked (localReplay.ChunkUploadDelayInSeconds 0), which hands the bytes to a flush on
// the worker; the game thread waits while the worker still writes the previous chunk (polling
// briefly, then blocked until the work's completion reaches it, so that its core is free for the
// codec's workers). The recording figures "stop left out" time the recording up to its last chunk
// written, without the stop's sync, which costs the same on every side. The game
// thread's time is measured in recordings of their own, frame by frame on the host's test clock
// as a game records, a codec recording and a plain one side by side (see
// RecordGameThreadSideBySide): the mean frame and the 99th-percentile frame, against the plain
// module's.
// Playback loads every chunk back to back (a priority range over the whole replay) and reads all
// it can each frame.
//
// Sizes: LOCALREPLAY_CODEC_BENCH_MINUTES of game (30 by default, about 12 MiB of stream).
// LOCALREPLAY_CODEC_BENCH_CHUNK_FRAMES sets the frames of one chunk (450 by default, 15 s of game,
// about 100 KiB; 4500 gives chunks of about 1 MiB, which the codec compresses in pieces).
// LOCALREPLAY_CODEC_BENCH_LEVEL sets localReplayCodec.CompressionLevel (the module's default
// otherwise), LOCALREPLAY_CODEC_BENCH_WORKERS localReplayCodec.Workers (1: one core's figures).
// LOCALREPLAY_CODEC_BENCH_GIB=1 adds the same figures on 1 GiB of the match (its chunks repeated;
// each chunk is compressed on its own, so the statistics are the same), plain against both.
#include "BenchmarkSupport.h"
#include "HAL/ConsoleManager.h"
#include "HAL/FileManager.h"
#include "HAL/PlatformTime.h"
#include "HostSession.h"
#include "LocalFileCodecNetworkReplayStreaming.h"
#include "synthetic/SyntheticMatch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <zstd.h>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

using namespace BenchmarkSupport;
using LocalReplayTool::FBytes;
using LocalReplayTool::FMatchSettings;
using LocalReplayTool::FSyntheticMatch;

namespace
{
	std::optional<FScopedTempFolder> GFolder;

	int64 EnvOr(const char* Name, int64 Default) { return EnvInt(Name, Default, 0); }

	// One chunk's worth of the match: its frames, and the checkpoint written after them, if any.
	struct FChunk
	{
		std::vector<FBytes> Frames;
		FBytes Checkpoint;
		uint32 EndTimeMs = 0;
	};

	struct FMatchStream
	{
		std::vector<FChunk> Chunks;
		int64 StreamBytes = 0;
		int64 Frames = 0;
	};

	// The match cut every 15 s of game; with Repeat > 1 its chunks again and again (times moved on).
	FMatchStream MakeStream(uint32 Minutes, int64 TargetBytes)
	{
		FMatchSettings Settings;
		Settings.Seed = 2024;
		Settings.DurationMs = Minutes * 60000;
		Settings.CheckpointIntervalMs = 30000;
		const FSyntheticMatch Match(Settings);
		const int64 FramesPerChunk = EnvInt("LOCALREPLAY_CODEC_BENCH_CHUNK_FRAMES", 450, 1);
		FMatchStream Base;
		FChunk Current;
		for (uint32 Frame = 0; Frame < Match.GetNumFrames(); ++Frame)
		{
			FBytes Bytes;
			Match.WriteFrame(Frame, Bytes);
			Base.StreamBytes += static_cast<int64>(Bytes.size());
			Current.Frames.push_back(std::move(Bytes));
			Current.EndTimeMs = Match.GetFrameTimeMs(Frame);
			if (Match.IsCheckpointFrame(Frame))
			{
				Match.WriteCheckpoint(Frame, Current.Checkpoint);
			}
			if (Current.Frames.size() == static_cast<size_t>(FramesPerChunk) || Frame + 1 == Match.GetNumFrames())
			{
				Base.Chunks.push_back(std::move(Current));
				Current = FChunk();
			}
		}
		Base.Frames = Match.GetNumFrames();
		if (TargetBytes <= Base.StreamBytes)
		{
			return Base;
		}
		FMatchStream Long;
		const uint32 Span = Base.Chunks.back().EndTimeMs + 1;
		for (uint32 Round = 0; Long.StreamBytes < TargetBytes; ++Round)
		{
			for (const FChunk& Chunk : Base.Chunks)
			{
				FChunk Copy = Chunk;
				Copy.EndTimeMs += Round * Span;
				Long.Chunks.push_back(std::move(Copy));
			}
			Long.StreamBytes += Base.StreamBytes;
			Long.Frames += Base.Frames;
		}
		return Long;
	}

	enum class EMode
	{
		Plain,
		None,
		Compressed,
		Encrypted,
		Both,
		// Not the module: a writer and reader of the same bytes in one zstd frame per chunk on one
		// thread, as a single-threaded zstd container does (see FPeerLike).
		Peer,
		// Encrypted with the first scheme (XChaCha20-Poly1305), as every earlier version wrote.
		EncryptedFirstScheme,
	};

	TSharedPtr<FLocalFileNetworkReplayStreamer> MakeStreamer(EMode Mode)
	{
		if (Mode == EMode::Plain)
		{
			return MakeShared<FLocalFileNetworkReplayStreamer>(GFolder->DemoPath());
		}
		SetConsoleVariable(u"localReplayCodec.Compress", Mode == EMode::Compressed || Mode == EMode::Both ? u"1" : u"0");
		SetConsoleVariable(u"localReplayCodec.Encrypt", Mode == EMode::Encrypted || Mode == EMode::Both || Mode == EMode::EncryptedFirstScheme ? u"1" : u"0");
		SetConsoleVariable(u"localReplayCodec.Cipher", Mode == EMode::EncryptedFirstScheme ? u"1" : u"0");
		return MakeShared<FLocalFileCodecNetworkReplayStreamer>(GFolder->DemoPath());
	}

	FString StreamNameOf(EMode Mode)
	{
		const TCHAR* Names[] = {u"plain", u"none", u"compressed", u"encrypted", u"both", u"peer", u"encrypted-first-scheme"};
		return FString(Names[static_cast<int32>(Mode)]);
	}

	struct FRun
	{
		double Seconds = 0.0;
		// A recording's time until its last chunk is written, its stop left out (the stop's sync
		// costs the same on every side, about 25 ms here, and on a short recording hides what the
		// chunks cost); the whole time elsewhere.
		double StreamSeconds = 0.0;
		int64 FileBytes = 0;
	};

	// Time of F, added to Total.
	template <typename FunctorType>
	void Timed(double& Total, FunctorType&& F)
	{
		const double Start = NowSeconds();
		F();
		Total += NowSeconds() - Start;
	}

	// How long a wait for the streamer's work polls before it blocks (LOCALREPLAY_CODEC_BENCH_SPIN_US):
	// longer than a plain chunk's work (up to about 2 ms for 1 MiB here), so that the baseline never
	// pays a wake-up, which on this loaded machine can cost more than the chunk (polling 200 us
	// instead halved compressed recording of 100 KiB chunks, 40 against 80 MiB/s).
	double SpinSeconds()
	{
		static const double Seconds = static_cast<double>(EnvOr("LOCALREPLAY_CODEC_BENCH_SPIN_US", 2000)) * 1e-6;
		return Seconds;
	}

	// One turn of a wait for the streamer's work that began at Since: a poll that gives the core
	// away at each turn for SpinSeconds, then a block until a completion reaches the game thread.
	// A sleep (20 us asked, about 94 us slept on this machine) would add to every chunk of the plain
	// side most of all and make the codec's ratios look milder than they are; polling throughout
	// would keep one of the benchmark's cores from the codec's workers while they compress.
	void WaitTurn(double Since)
	{
		if (NowSeconds() - Since < SpinSeconds())
		{
			std::this_thread::yield();
		}
		else
		{
			FTaskGraphInterface::Get().WaitForGameThreadTask(0.001);
		}
	}

	void WaitForWork(FLocalFileNetworkReplayStreamer& Streamer)
	{
		const double Since = NowSeconds();
		for (;;)
		{
			Streamer.Tick(0.0f);
			PumpGameThread();
			if (!Streamer.HasPendingFileRequests())
			{
				return;
			}
			WaitTurn(Since);
		}
	}

	void Frame(FLocalFileNetworkReplayStreamer& Streamer, double& GameThread)
	{
		Timed(GameThread, [&] {
			Streamer.Tick(0.0f);
			PumpGameThread();
		});
	}

	// A recording of Name through a streamer of Mode, started and holding the match's header; null
	// when the start fails. Not timed.
	TSharedPtr<FLocalFileNetworkReplayStreamer> StartMatchRecording(EMode Mode, const FString& Name)
	{
		FBytes Header;
		FSyntheticMatch(FMatchSettings()).WriteHeader(Header);
		return BenchmarkSupport::StartRecording(MakeStreamer(Mode), Name, FString(u"Codec benchmark"), TArrayView<const uint8>(Header.data(), static_cast<int32>(Header.size())));
	}

	// What a game writes for one chunk's stretch: its frames, the game time they end at, and its
	// checkpoint when it has one.
	void WriteChunk(FLocalFileNetworkReplayStreamer& Streamer, const FChunk& Chunk)
	{
		FArchive& Ar = *Streamer.GetStreamingArchive();
		for (const FBytes& Bytes : Chunk.Frames)
		{
			Ar.Serialize(const_cast<uint8*>(Bytes.data()), static_cast<int64>(Bytes.size()));
		}
		Streamer.UpdateTotalDemoTime(Chunk.EndTimeMs);
		if (!Chunk.Checkpoint.empty())
		{
			Streamer.GetCheckpointArchive()->Serialize(const_cast<uint8*>(Chunk.Checkpoint.data()), static_cast<int64>(Chunk.Checkpoint.size()));
			Streamer.FlushCheckpoint(Chunk.EndTimeMs);
		}
	}

	// The peer-like baseline: each chunk's frames gathered into one buffer, compressed as one zstd
	// frame at the module's level on the calling thread and written with write(); checkpoints the
	// same. Played back by read() and one-thread decompression of each, the bytes copied out as a
	// reader of the module copies them. No sync on either side, as the module's recording makes
	// none per chunk.
	class FPeerLike
	{
	public:
		~FPeerLike()
		{
			ZSTD_freeCCtx(Compressor);
			ZSTD_freeDCtx(Decompressor);
		}

		bool Record(const FMatchStream& Stream, FRun& Out)
		{
			const std::string File = GFolder->Path.string() + "/peer.zst";
			const double Start = NowSeconds();
			const int Descriptor = ::open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (Descriptor < 0)
			{
				return false;
			}
			Stored.clear();
			bool bOk = true;
			for (const FChunk& Chunk : Stream.Chunks)
			{
				Payload.clear();
				for (const FBytes& Bytes : Chunk.Frames)
				{
					Payload.insert(Payload.end(), Bytes.begin(), Bytes.end());
				}
				bOk = bOk && Write(Descriptor, Payload, false);
				if (!Chunk.Checkpoint.empty())
				{
					bOk = bOk && Write(Descriptor, Chunk.Checkpoint, true);
				}
			}
			bOk = ::close(Descriptor) == 0 && bOk;
			Out.Seconds = NowSeconds() - Start;
			Out.StreamSeconds = Out.Seconds;
			Out.FileBytes = static_cast<int64>(std::filesystem::file_size(File));
			return bOk;
		}

		bool Play(const FMatchStream& Stream, FRun& Out)
		{
			const std::string File = GFolder->Path.string() + "/peer.zst";
			const double Start = NowSeconds();
			const int Descriptor = ::open(File.c_str(), O_RDONLY);
			if (Descriptor < 0)
			{
				return false;
			}
			if (!Decompressor)
			{
				Decompressor = ZSTD_createDCtx();
			}
			bool bOk = true;
			int64 Read = 0;
			for (const auto& [StoredBytes, DecodedBytes, bCheckpoint] : Stored)
			{
				// Playback reads the stream; checkpoints only on a seek.
				if (bCheckpoint)
				{
					bOk = bOk && ::lseek(Descriptor, StoredBytes, SEEK_CUR) >= 0;
					continue;
				}
				Compressed.resize(static_cast<size_t>(StoredBytes));
				Decoded.resize(static_cast<size_t>(DecodedBytes));
				Scratch.resize(static_cast<size_t>(DecodedBytes));
				bOk = bOk && ::read(Descriptor, Compressed.data(), Compressed.size()) == static_cast<ssize_t>(Compressed.size());
				bOk = bOk && ZSTD_decompressDCtx(Decompressor, Decoded.data(), Decoded.size(), Compressed.data(), Compressed.size()) == Decoded.size();
				std::memcpy(Scratch.data(), Decoded.data(), Decoded.size());
				Read += DecodedBytes;
			}
			::close(Descriptor);
			Out.Seconds = NowSeconds() - Start;
			return bOk && Read == Stream.StreamBytes;
		}

	private:
		bool Write(int Descriptor, const FBytes& Bytes, bool bCheckpoint)
		{
			if (!Compressor)
			{
				Compressor = ZSTD_createCCtx();
			}
			Frame.resize(ZSTD_compressBound(Bytes.size()));
			const size_t Size = ZSTD_compressCCtx(Compressor, Frame.data(), Frame.size(), Bytes.data(), Bytes.size(), FLocalFileCodecNetworkReplayStreamer::GetCompressionLevel());
			if (ZSTD_isError(Size))
			{
				return false;
			}
			Stored.emplace_back(static_cast<int64>(Size), static_cast<int64>(Bytes.size()), bCheckpoint);
			return ::write(Descriptor, Frame.data(), Size) == static_cast<ssize_t>(Size);
		}

		ZSTD_CCtx* Compressor = nullptr;
		ZSTD_DCtx* Decompressor = nullptr;
		// Each frame written: its stored and decoded size, and whether it is a checkpoint.
		std::vector<std::tuple<int64, int64, bool>> Stored;
		FBytes Payload;
		FBytes Frame;
		FBytes Compressed;
		FBytes Decoded;
		FBytes Scratch;
	};
	std::optional<FPeerLike> GPeer;

	bool Record(const FMatchStream& Stream, EMode Mode, FRun& Out)
	{
		if (Mode == EMode::Peer)
		{
			return GPeer->Record(Stream, Out);
		}
		const FString Name = StreamNameOf(Mode);
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = StartMatchRecording(Mode, Name);
		if (!Streamer)
		{
			return false;
		}

		const double Start = NowSeconds();
		double GameThread = 0.0;
		for (const FChunk& Chunk : Stream.Chunks)
		{
			Timed(GameThread, [&] { WriteChunk(*Streamer, Chunk); });
			// The worker may still write the last chunk: waited for, not counted as the game thread's
			// (a game goes on with its frame meanwhile). Then the one tick that hands the bytes over.
			WaitForWork(*Streamer);
			Frame(*Streamer, GameThread);
		}
		WaitForWork(*Streamer);
		// Every chunk is in the file; the stop then makes it durable, the same work on every side.
		Out.StreamSeconds = NowSeconds() - Start;
		Streamer->StopStreaming();
		TickUntil(*Streamer, [&] { return !Streamer->IsStreaming() && !Streamer->HasPendingFileRequests(); });
		Out.Seconds = NowSeconds() - Start;
		Out.FileBytes = IFileManager::Get().FileSize(Streamer->GetDemoFullFilename(Name));
		return !Streamer->HasError() && Out.FileBytes > 0;
	}

	// Not timed: while Streamer's request work runs, sleeps until its completion waits in the game
	// thread's queue. False when no request was in progress.
	bool WaitForCompletion(FLocalFileNetworkReplayStreamer& Streamer)
	{
		if (!Streamer.IsFileRequestInProgress())
		{
			return false;
		}
		// The completion is queued right after the work's count drops: a moment's grace for that.
		for (int32 Grace = 0; Streamer.IsFileRequestInProgress() && FTaskGraphInterface::Get().GetNumQueuedTasks(ENamedThreads::GameThread) == 0 && Grace < 1000;)
		{
			if (Streamer.IsFileRequestWorkRunning())
			{
				std::this_thread::sleep_for(std::chrono::microseconds(20));
			}
			else
			{
				++Grace;
				std::this_thread::yield();
			}
		}
		return true;
	}

	// The game thread's side of two recordings made side by side, frame by frame as a game
	// records: each replication frame is one frame of each recording (its bytes, the replay's
	// length, the checkpoint where the match has one, then one tick of the streamer and of the game
	// thread's queue), the one going first drawn each frame, so that whatever the busy machine does
	// falls on both alike. The host's clock moves on by the frame's time, so that each streamer
	// flushes by itself every localReplay.ChunkUploadDelayInSeconds of game. At 30 frames a second a
	// chunk's work is done long before the next frame, so after each frame (not timed) the benchmark
	// waits while the work it started runs, and then runs its completion as part of the frame:
	// what is timed is each recording's own game-thread work, with no worker competing for the
	// machine meanwhile. OutFrameSeconds[Side] gets every frame's time.
	bool RecordGameThreadSideBySide(const FMatchStream& Stream, const EMode (&Modes)[2], std::vector<double> (&OutFrameSeconds)[2])
	{
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamers[2];
		for (int32 Side = 0; Side < 2; ++Side)
		{
			Streamers[Side] = StartMatchRecording(Modes[Side], StreamNameOf(Modes[Side]) + u"-frames");
			if (!Streamers[Side])
			{
				return false;
			}
			OutFrameSeconds[Side].clear();
			OutFrameSeconds[Side].reserve(static_cast<size_t>(Stream.Frames));
		}
		SetConsoleVariable(u"localReplay.ChunkUploadDelayInSeconds", u"15");
		FPlatformTime::SetTestClock(true);
		uint32 LastTimeMs = 0;
		uint64 TurnBits = 0x9E3779B97F4A7C15ull;
		for (const FChunk& Chunk : Stream.Chunks)
		{
			const uint32 FirstTimeMs = LastTimeMs;
			for (size_t Index = 0; Index < Chunk.Frames.size(); ++Index)
			{
				const FBytes& Bytes = Chunk.Frames[Index];
				const bool bLast = Index + 1 == Chunk.Frames.size();
				// The frames of a chunk share its stretch of game time evenly.
				const uint32 TimeMs = bLast ? Chunk.EndTimeMs : FirstTimeMs + static_cast<uint32>((static_cast<uint64>(Chunk.EndTimeMs - FirstTimeMs) * (Index + 1)) / Chunk.Frames.size());
				FPlatformTime::AdvanceTestSeconds(static_cast<double>(TimeMs - LastTimeMs) / 1000.0);
				LastTimeMs = TimeMs;
				// Who goes first is drawn anew each frame: a fixed pattern would meet the chunks'
				// fixed number of frames and give the frames after a wait to one side only.
				TurnBits ^= TurnBits << 13;
				TurnBits ^= TurnBits >> 7;
				TurnBits ^= TurnBits << 17;
				for (int32 Turn = 0; Turn < 2; ++Turn)
				{
					const int32 Side = (Turn + static_cast<int32>(TurnBits & 1)) % 2;
					FLocalFileNetworkReplayStreamer& Streamer = *Streamers[Side];
					const double Start = NowSeconds();
					Streamer.GetStreamingArchive()->Serialize(const_cast<uint8*>(Bytes.data()), static_cast<int64>(Bytes.size()));
					Streamer.UpdateTotalDemoTime(TimeMs);
					if (bLast && !Chunk.Checkpoint.empty())
					{
						Streamer.GetCheckpointArchive()->Serialize(const_cast<uint8*>(Chunk.Checkpoint.data()), static_cast<int64>(Chunk.Checkpoint.size()));
						Streamer.FlushCheckpoint(TimeMs);
					}
					Streamer.Tick(1.0f / 30.0f);
					PumpGameThread();
					double Seconds = NowSeconds() - Start;
					// The work this frame started, finished as if between frames, and its completion,
					// which is this side's game-thread work (the two share the game thread's queue).
					if (WaitForCompletion(Streamer))
					{
						const double CompletionStart = NowSeconds();
						PumpGameThread();
						Seconds += NowSeconds() - CompletionStart;
					}
					OutFrameSeconds[Side].push_back(Seconds);
				}
			}
		}
		FPlatformTime::SetTestClock(false);
		SetConsoleVariable(u"localReplay.ChunkUploadDelayInSeconds", u"0");
		bool bOk = true;
		for (TSharedPtr<FLocalFileNetworkReplayStreamer>& Streamer : Streamers)
		{
			WaitForWork(*Streamer);
			Streamer->StopStreaming();
			TickUntil(*Streamer, [&] { return !Streamer->IsStreaming() && !Streamer->HasPendingFileRequests(); });
			bOk = bOk && !Streamer->HasError();
		}
		return bOk;
	}

	// The Fraction-quantile of Values (sorted in place).
	double Quantile(std::vector<double>& Values, double Fraction)
	{
		std::sort(Values.begin(), Values.end());
		return Values.empty() ? 0.0 : Values[std::min(Values.size() - 1, static_cast<size_t>(Fraction * static_cast<double>(Values.size())))];
	}

	// The mean of the frames' times, the slowest 0.1% left out: on a shared machine those are the
	// frames during which another program took the core.
	double TrimmedMeanFrame(std::vector<double> Frames)
	{
		const double Limit = Quantile(Frames, 0.999);
		double Sum = 0.0;
		size_t Count = 0;
		for (const double Seconds : Frames)
		{
			if (Seconds <= Limit)
			{
				Sum += Seconds;
				++Count;
			}
		}
		return Count ? Sum / static_cast<double>(Count) : 0.0;
	}

	// Pairs of side-by-side recordings of Case and Baseline, the two sides changing places in the
	// second of each pair; each pair adds the geometric mean of its two ratios of the mean frame to
	// Mean and of the 99th-percentile frame to Slowest (so that anything that favours one side
	// cancels out), and the baseline's microseconds per frame to BaselineFrame.
	bool MeasureGameThread(const FMatchStream& Stream, int32 Pairs, EMode Case, EMode Baseline, FFigure& Mean, FFigure& Slowest, FFigure& BaselineFrame)
	{
		std::vector<double> Frames[2];
		for (int32 Pair = 0; Pair < Pairs; ++Pair)
		{
			double MeanRatio = 1.0;
			double SlowestRatio = 1.0;
			double BaselineSeconds = 0.0;
			for (int32 CaseSide = 0; CaseSide < 2; ++CaseSide)
			{
				const EMode Modes[2] = {CaseSide == 0 ? Case : Baseline, CaseSide == 0 ? Baseline : Case};
				if (!RecordGameThreadSideBySide(Stream, Modes, Frames))
				{
					return false;
				}
				std::vector<double>& CaseFrames = Frames[CaseSide];
				std::vector<double>& BaselineFrames = Frames[1 - CaseSide];
				const double BaselineMean = TrimmedMeanFrame(BaselineFrames);
				MeanRatio *= TrimmedMeanFrame(CaseFrames) / BaselineMean;
				SlowestRatio *= Quantile(CaseFrames, 0.99) / Quantile(BaselineFrames, 0.99);
				BaselineSeconds += BaselineMean / 2.0;
			}
			Mean.Samples.Add(std::sqrt(MeanRatio));
			Slowest.Samples.Add(std::sqrt(SlowestRatio));
			BaselineFrame.Samples.Add(BaselineSeconds * 1e6);
		}
		return true;
	}

	bool Play(const FMatchStream& Stream, EMode Mode, FRun& Out)
	{
		if (Mode == EMode::Peer)
		{
			return GPeer->Play(Stream, Out);
		}
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = MakeStreamer(Mode);
		const double Start = NowSeconds();
		FStartStreamingParameters Params;
		Params.StreamName = StreamNameOf(Mode);
		std::optional<FStartStreamingResult> Started;
		Streamer->StartStreaming(Params, FStartStreamingCallback::CreateLambda([&Started](const FStartStreamingResult& Result) { Started = Result; }));
		TickUntil(*Streamer, [&Started] { return Started.has_value(); });
		if (!Started->WasSuccessful())
		{
			return false;
		}
		Streamer->SetHighPriorityTimeRange(0, Streamer->GetTotalDemoTime());
		FArchive& Ar = *Streamer->GetStreamingArchive();
		FBytes Scratch;
		int64 Read = 0;
		double GameThread = 0.0;
		double WaitingSince = NowSeconds();
		while (!Ar.AtEnd() && !Streamer->HasError())
		{
			Frame(*Streamer, GameThread);
			const int64 Available = Ar.TotalSize() - Ar.Tell();
			if (Available > 0)
			{
				Scratch.resize(static_cast<size_t>(Available));
				Ar.Serialize(Scratch.data(), Available);
				Read += Available;
				WaitingSince = NowSeconds();
			}
			else if (Streamer->IsFileRequestInProgress())
			{
				WaitTurn(WaitingSince);
			}
			else
			{
				std::this_thread::yield();
			}
		}
		const bool bOk = !Streamer->HasError() && Read == Stream.StreamBytes;
		Streamer->StopStreaming();
		TickUntil(*Streamer, [&] { return !Streamer->IsStreaming() && !Streamer->HasPendingFileRequests(); });
		Out.Seconds = NowSeconds() - Start;
		return bOk;
	}

	// Pairs of (Case, Baseline) runs of Step, adding Case's seconds over Baseline's to Ratio (and the
	// file sizes' ratio to Size, and the ratio of the recordings' times with their stops left out
	// to StreamRatio, when given).
	template <typename StepType>
	bool MeasureModes(int32 Pairs, EMode Case, EMode Baseline, StepType&& Step, FFigure& Ratio, FFigure* Size = nullptr, FFigure* StreamRatio = nullptr)
	{
		for (int32 Pair = 0; Pair < Pairs; ++Pair)
		{
			FRun CaseRun;
			FRun BaselineRun;
			const bool bCaseFirst = Pair % 2 == 0;
			if (!Step(bCaseFirst ? Case : Baseline, bCaseFirst ? CaseRun : BaselineRun) || !Step(bCaseFirst ? Baseline : Case, bCaseFirst ? BaselineRun : CaseRun))
			{
				return false;
			}
			Ratio.Samples.Add(CaseRun.Seconds / BaselineRun.Seconds);
			if (StreamRatio)
			{
				StreamRatio->Samples.Add(CaseRun.StreamSeconds / BaselineRun.StreamSeconds);
			}
			if (Size)
			{
				Size->Samples.Add(static_cast<double>(CaseRun.FileBytes) / static_cast<double>(BaselineRun.FileBytes));
			}
		}
		return true;
	}

	// Absolute throughput of one mode, for the table: MiB of stream per second.
	template <typename StepType>
	bool MeasureThroughput(int32 Runs, EMode Mode, const FMatchStream& Stream, StepType&& Step, FFigure& Figure)
	{
		for (int32 Run = 0; Run < Runs; ++Run)
		{
			FRun Result;
			if (!Step(Mode, Result))
			{
				return false;
			}
			Figure.Samples.Add(static_cast<double>(Stream.StreamBytes) / (1024.0 * 1024.0) / Result.Seconds);
		}
		return true;
	}

	// The codec's own work alone, on the match's chunks as flushes hand them over: the hooks of a
	// codec streamer called directly, each chunk's payload one buffer. The ceiling of every codec
	// figure above: a chunk's codec work runs on one core, after the file work of the one before.
	class FCodecProbe : public FLocalFileCodecNetworkReplayStreamer
	{
	public:
		using FLocalFileCodecNetworkReplayStreamer::FLocalFileCodecNetworkReplayStreamer;
		using FLocalFileCodecNetworkReplayStreamer::CompressBuffer;
		using FLocalFileCodecNetworkReplayStreamer::DecompressBuffer;
	};

	bool MeasureCodecAlone(const FMatchStream& Stream, int32 Runs)
	{
		std::vector<TArray<uint8>> Payloads;
		for (const FChunk& Chunk : Stream.Chunks)
		{
			TArray<uint8>& Payload = Payloads.emplace_back();
			for (const FBytes& Bytes : Chunk.Frames)
			{
				Payload.Append(Bytes.data(), static_cast<int32>(Bytes.size()));
			}
		}
		FCodecProbe Probe(GFolder->DemoPath());
		// A raw key is the first scheme's; the 40-byte field names a later one.
		TArray<uint8> FirstSchemeKey;
		FirstSchemeKey.Init(7, FLocalFileCodecNetworkReplayStreamer::KeyBytes);
		TArray<uint8> AesGcmKey{'L', 'R', 'K', 'F', 1, 2, 0, 0};
		AesGcmKey.Append(FirstSchemeKey);
		std::vector<TArray<uint8>> Compressed(Payloads.size());
		std::vector<TArray<uint8>> Sealed(Payloads.size());
		TArray<uint8> Out;
		const double MiB = static_cast<double>(Stream.StreamBytes) / (1024.0 * 1024.0);
		const std::string Level = std::to_string(FLocalFileCodecNetworkReplayStreamer::GetCompressionLevel());
		FFigure& Compress = Figure("codec hooks alone, zstd level " + Level + ", compress MiB/s", "(reference)", EGoal::AtLeast, 0.0);
		FFigure& Decompress = Figure("codec hooks alone, decompress MiB/s", "(reference)", EGoal::AtLeast, 0.0);
		FFigure& OneThreadCompress = Figure("libzstd one thread, level " + Level + ", compress MiB/s", "(reference)", EGoal::AtLeast, 0.0);
		FFigure& OneThreadDecompress = Figure("libzstd one thread, decompress MiB/s", "(reference)", EGoal::AtLeast, 0.0);
		FFigure& CompressRatio = Figure("codec hooks compress vs libzstd one thread", "(reference)", EGoal::AtLeast, 0.0);
		FFigure& DecompressRatio = Figure("codec hooks decompress vs libzstd one thread", "(reference)", EGoal::AtLeast, 0.0);
		ZSTD_CCtx* OneCompressor = ZSTD_createCCtx();
		ZSTD_DCtx* OneDecompressor = ZSTD_createDCtx();
		std::vector<FBytes> OneFrames(Payloads.size());
		FBytes OneOut;
		struct FCipherFigures
		{
			const TArray<uint8>& Key;
			FFigure& Seal;
			FFigure& Open;
		};
		const FCipherFigures Ciphers[] = {
			{FirstSchemeKey, Figure("XChaCha20-Poly1305 alone, encrypt MiB/s", "(reference)", EGoal::AtLeast, 0.0), Figure("XChaCha20-Poly1305 alone, decrypt MiB/s", "(reference)", EGoal::AtLeast, 0.0)},
			{AesGcmKey, Figure("AES-256-GCM in segments alone, encrypt MiB/s", "(reference)", EGoal::AtLeast, 0.0), Figure("AES-256-GCM in segments alone, decrypt MiB/s", "(reference)", EGoal::AtLeast, 0.0)},
		};
		for (int32 Run = 0; Run < Runs; ++Run)
		{
			double Start = NowSeconds();
			for (size_t Index = 0; Index < Payloads.size(); ++Index)
			{
				if (!Probe.CompressBuffer(Payloads[Index], Compressed[Index]))
				{
					return false;
				}
			}
			Compress.Samples.Add(MiB / (NowSeconds() - Start));
			Start = NowSeconds();
			for (const TArray<uint8>& Frame : Compressed)
			{
				if (!Probe.DecompressBuffer(Frame, Out))
				{
					return false;
				}
			}
			Decompress.Samples.Add(MiB / (NowSeconds() - Start));
			// The same payloads through libzstd alone on this thread, one frame each.
			Start = NowSeconds();
			for (size_t Index = 0; Index < Payloads.size(); ++Index)
			{
				OneFrames[Index].resize(ZSTD_compressBound(static_cast<size_t>(Payloads[Index].Num())));
				const size_t Size = ZSTD_compressCCtx(OneCompressor, OneFrames[Index].data(), OneFrames[Index].size(), Payloads[Index].GetData(), static_cast<size_t>(Payloads[Index].Num()),
					FLocalFileCodecNetworkReplayStreamer::GetCompressionLevel());
				if (ZSTD_isError(Size))
				{
					return false;
				}
				OneFrames[Index].resize(Size);
			}
			OneThreadCompress.Samples.Add(MiB / (NowSeconds() - Start));
			Start = NowSeconds();
			for (size_t Index = 0; Index < Payloads.size(); ++Index)
			{
				OneOut.resize(static_cast<size_t>(Payloads[Index].Num()));
				if (ZSTD_decompressDCtx(OneDecompressor, OneOut.data(), OneOut.size(), OneFrames[Index].data(), OneFrames[Index].size()) != OneOut.size())
				{
					return false;
				}
			}
			OneThreadDecompress.Samples.Add(MiB / (NowSeconds() - Start));
			CompressRatio.Samples.Add(Compress.Samples.Values.back() / OneThreadCompress.Samples.Values.back());
			DecompressRatio.Samples.Add(Decompress.Samples.Values.back() / OneThreadDecompress.Samples.Values.back());
			const FLocalFilePayloadChunk Chunk{ELocalFileChunkKind::Data, 1};
			for (const FCipherFigures& Cipher : Ciphers)
			{
				Start = NowSeconds();
				for (size_t Index = 0; Index < Payloads.size(); ++Index)
				{
					if (!FLocalFileCodecNetworkReplayStreamer::SealPayload(Chunk, Cipher.Key, Payloads[Index], Sealed[Index]))
					{
						return false;
					}
				}
				Cipher.Seal.Samples.Add(MiB / (NowSeconds() - Start));
				Start = NowSeconds();
				for (const TArray<uint8>& Stored : Sealed)
				{
					if (!FLocalFileCodecNetworkReplayStreamer::OpenPayload(Chunk, Cipher.Key, Stored, Out))
					{
						return false;
					}
				}
				Cipher.Open.Samples.Add(MiB / (NowSeconds() - Start));
			}
		}
		ZSTD_freeCCtx(OneCompressor);
		ZSTD_freeDCtx(OneDecompressor);
		return true;
	}

	struct FSession
	{
		FSession() : Session(std::make_unique<FHostSession>())
		{
			GLog().SetStandardErrorEnabled(false);
			GFolder.emplace("CodecBenchmark");
			GPeer.emplace();
			SetConsoleVariable(u"localReplay.ChunkUploadDelayInSeconds", u"0");
			SetConsoleVariable(u"localReplay.MinLoadNextChunkDelaySeconds", u"0");
			SetConsoleVariable(u"localReplay.MaxBufferedStreamChunks", u"10");
			if (const char* Level = std::getenv("LOCALREPLAY_CODEC_BENCH_LEVEL"))
			{
				SetConsoleVariable(u"localReplayCodec.CompressionLevel", *FString::FromUtf8(Level));
			}
			if (const char* Workers = std::getenv("LOCALREPLAY_CODEC_BENCH_WORKERS"))
			{
				SetConsoleVariable(u"localReplayCodec.Workers", *FString::FromUtf8(Workers));
			}
		}
		~FSession()
		{
			GPeer.reset();
			GFolder.reset();
		}
		std::unique_ptr<FHostSession> Session;
	};

	void RunCodecFigures(benchmark::State& State, const FMatchStream& Stream, const std::string& Suffix, bool bAllModes)
	{
		auto RecordStep = [&Stream](EMode Mode, FRun& Out) { return Record(Stream, Mode, Out); };
		auto PlayStep = [&Stream](EMode Mode, FRun& Out) { return Play(Stream, Mode, Out); };
		const int32 Pairs = Repetitions();
		for (auto _ : State)
		{
			FFigure& GameThread = Figure("game-thread time per frame, both vs plain" + Suffix, "<= 1.1x (unchanged)", EGoal::AtMost, 1.1);
			FFigure& GameThreadSlowest = Figure("game-thread 99th-percentile frame, both vs plain" + Suffix, "<= 1.1x (unchanged)", EGoal::AtMost, 1.1);
			FFigure& PlainFrame = Figure("game-thread us per frame, plain" + Suffix, "(reference)", EGoal::AtLeast, 0.0);
			FFigure& BothRecording = Figure("recording time, both vs plain" + Suffix, "(reference)", EGoal::AtMost, 1e9);
			FFigure& BothSize = Figure("both file size vs plain" + Suffix, "<= 0.333x", EGoal::AtMost, 1.0 / 3.0);
			FFigure& BothPlayback = Figure("playback time, both vs plain" + Suffix, "(reference)", EGoal::AtMost, 1e9);
			bool bOk = true;
			if (bAllModes)
			{
				FFigure& CompressedRecording = Figure("compressed recording time vs plain" + Suffix, "<= 2x (throughput >= 0.5x)", EGoal::AtMost, 2.0);
				FFigure& CompressedSize = Figure("compressed file size vs plain" + Suffix, "<= 0.333x", EGoal::AtMost, 1.0 / 3.0);
				// Seconds of the one-thread zstd writer over the module's: the module's throughput
				// as a multiple of the peer-like one.
				FFigure& PeerRecording = Figure("compressed recording throughput vs one-thread zstd writer" + Suffix, ">= 2x", EGoal::AtLeast, 2.0);
				FFigure& PeerSize = Figure("one-thread zstd writer file size vs compressed" + Suffix, "(reference)", EGoal::AtLeast, 0.0);
				FFigure& PeerStreaming = Figure("compressed recording throughput vs one-thread zstd writer, stop left out" + Suffix, ">= 2x", EGoal::AtLeast, 2.0);
				bOk = bOk && MeasureModes(Pairs, EMode::Peer, EMode::Compressed, RecordStep, PeerRecording, &PeerSize, &PeerStreaming);
				FFigure& EncryptedRecording = Figure("recording time, both vs compressed" + Suffix, "<= 1.15x", EGoal::AtMost, 1.15);
				FFigure& CompressedStreaming = Figure("compressed recording time vs plain, stop left out" + Suffix, "<= 2x (throughput >= 0.5x)", EGoal::AtMost, 2.0);
				bOk = bOk && MeasureModes(Pairs, EMode::Compressed, EMode::Plain, RecordStep, CompressedRecording, &CompressedSize, &CompressedStreaming);
				bOk = bOk && MeasureModes(Pairs, EMode::Both, EMode::Compressed, RecordStep, EncryptedRecording);
				FFigure& EncryptedOnlyRecording = Figure("recording time, encrypted vs none" + Suffix, "<= 1.15x", EGoal::AtMost, 1.15);
				FFigure& NoneRecording = Figure("recording time, codec none vs plain" + Suffix, "(reference)", EGoal::AtMost, 1e9);
				bOk = bOk && MeasureModes(Pairs, EMode::Encrypted, EMode::None, RecordStep, EncryptedOnlyRecording);
				FFigure& FirstSchemeRecording = Figure("recording time, encrypted with the first scheme (XChaCha20-Poly1305) vs none" + Suffix, "(reference)", EGoal::AtMost, 1e9);
				bOk = bOk && MeasureModes(Pairs, EMode::EncryptedFirstScheme, EMode::None, RecordStep, FirstSchemeRecording);
				bOk = bOk && MeasureModes(Pairs, EMode::None, EMode::Plain, RecordStep, NoneRecording);
			}
			bOk = bOk && MeasureModes(Pairs, EMode::Both, EMode::Plain, RecordStep, BothRecording, &BothSize);
			bOk = bOk && MeasureGameThread(Stream, Pairs, EMode::Both, EMode::Plain, GameThread, GameThreadSlowest, PlainFrame);
			// Every mode's file exists now (the last recording of each is kept for playback).
			if (bAllModes)
			{
				FFigure& EncryptedPlayback = Figure("playback time, both vs compressed" + Suffix, "<= 1.15x", EGoal::AtMost, 1.15);
				bOk = bOk && MeasureModes(Pairs, EMode::Both, EMode::Compressed, PlayStep, EncryptedPlayback);
				FFigure& EncryptedOnlyPlayback = Figure("playback time, encrypted vs none" + Suffix, "<= 1.15x", EGoal::AtMost, 1.15);
				FFigure& CompressedPlayback = Figure("playback time, compressed vs plain" + Suffix, "(reference)", EGoal::AtMost, 1e9);
				bOk = bOk && MeasureModes(Pairs, EMode::Encrypted, EMode::None, PlayStep, EncryptedOnlyPlayback);
				FFigure& FirstSchemePlayback = Figure("playback time, encrypted with the first scheme (XChaCha20-Poly1305) vs none" + Suffix, "(reference)", EGoal::AtMost, 1e9);
				bOk = bOk && MeasureModes(Pairs, EMode::EncryptedFirstScheme, EMode::None, PlayStep, FirstSchemePlayback);
				bOk = bOk && MeasureModes(Pairs, EMode::Compressed, EMode::Plain, PlayStep, CompressedPlayback);
				FFigure& PeerPlayback = Figure("compressed playback throughput vs one-thread zstd reader" + Suffix, ">= 2x", EGoal::AtLeast, 2.0);
				bOk = bOk && MeasureModes(Pairs, EMode::Peer, EMode::Compressed, PlayStep, PeerPlayback);
			}
			bOk = bOk && MeasureModes(Pairs, EMode::Both, EMode::Plain, PlayStep, BothPlayback);
			for (EMode Mode : {EMode::Plain, EMode::None, EMode::Compressed, EMode::Encrypted, EMode::Both})
			{
				// The absolute figures of the long case are those of its pairs already.
				if (!bAllModes)
				{
					break;
				}
				const std::string Name = StreamNameOf(Mode).ToUtf8();
				bOk = bOk && MeasureThroughput(Pairs, Mode, Stream, RecordStep, Figure("recording MiB/s, " + Name + Suffix, "(reference)", EGoal::AtLeast, 0.0));
				bOk = bOk && MeasureThroughput(Pairs, Mode, Stream, PlayStep, Figure("playback MiB/s, " + Name + Suffix, "(reference)", EGoal::AtLeast, 0.0));
			}
			bOk = bOk && (!bAllModes || MeasureCodecAlone(Stream, Pairs));
			if (!bOk)
			{
				State.SkipWithError("a recording or playback failed");
				return;
			}
			State.SetIterationTime(1.0);
			ReportCounters(State, BothSize);
		}
	}

	void BM_CodecOnSyntheticMatch(benchmark::State& State)
	{
		FSession Session;
		const FMatchStream Stream = MakeStream(static_cast<uint32>(std::max<int64>(EnvOr("LOCALREPLAY_CODEC_BENCH_MINUTES", 30), 1)), 0);
		RunCodecFigures(State, Stream, "", true);
	}

	// For profiling one mode on its own: LOCALREPLAY_CODEC_BENCH_PROFILE=<plain|none|compressed|
	// encrypted|both> records and plays only that mode, LOCALREPLAY_BENCH_REPETITIONS times.
	void BM_CodecProfileOneMode(benchmark::State& State)
	{
		const char* Wanted = std::getenv("LOCALREPLAY_CODEC_BENCH_PROFILE");
		if (!Wanted)
		{
			State.SkipWithError("opt-in: LOCALREPLAY_CODEC_BENCH_PROFILE=<mode>");
			return;
		}
		FSession Session;
		const FMatchStream Stream = MakeStream(static_cast<uint32>(std::max<int64>(EnvOr("LOCALREPLAY_CODEC_BENCH_MINUTES", 30), 1)), 0);
		for (auto _ : State)
		{
			for (EMode Mode : {EMode::Plain, EMode::None, EMode::Compressed, EMode::Encrypted, EMode::Both})
			{
				if (StreamNameOf(Mode).ToUtf8() != Wanted)
				{
					continue;
				}
				auto RecordStep = [&Stream](EMode Case, FRun& Out) { return Record(Stream, Case, Out); };
				auto PlayStep = [&Stream](EMode Case, FRun& Out) { return Play(Stream, Case, Out); };
				if (!MeasureThroughput(Repetitions(), Mode, Stream, RecordStep, Figure("recording MiB/s, " + std::string(Wanted), "(reference)", EGoal::AtLeast, 0.0)) ||
					!MeasureThroughput(Repetitions(), Mode, Stream, PlayStep, Figure("playback MiB/s, " + std::string(Wanted), "(reference)", EGoal::AtLeast, 0.0)))
				{
					State.SkipWithError("a recording or playback failed");
					return;
				}
			}
			State.SetIterationTime(1.0);
		}
	}

	void BM_CodecOnOneGiB(benchmark::State& State)
	{
		if (EnvOr("LOCALREPLAY_CODEC_BENCH_GIB", 0) == 0)
		{
			State.SkipWithError("opt-in: LOCALREPLAY_CODEC_BENCH_GIB=1");
			return;
		}
		FSession Session;
		const FMatchStream Stream = MakeStream(30, 1024ll * 1024 * 1024);
		RunCodecFigures(State, Stream, ", 1 GiB", false);
	}
}

BENCHMARK(BM_CodecOnSyntheticMatch)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CodecProfileOneMode)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CodecOnOneGiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
	return BenchmarkMain(argc, argv);
}
