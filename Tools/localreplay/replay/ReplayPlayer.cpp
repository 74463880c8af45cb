/*
 * Plays a replay through the module's streamer and checks what comes out against what was
 * recorded. Open starts the streamer and reads the header; if that describes a synthetic match,
 * the expected frames are generated from it. PlayToEnd and Seek then alternate host frames, which
 * let the module load, with ConsumeAvailable, which reads, checks and counts whole frames.
 * NextFrame and Stats carry the position from call to call, and Seek sets NextFrame anew from the
 * checkpoint it loaded. Open must have succeeded before either is called, since both use Streamer
 * without testing it.
 */
#include "replay/ReplayPlayer.h"

#include "HAL/FileManager.h"
#include "LocalFileReplayEditing.h"
#include "LocalFileReplayNames.h"
#include "LocalFileReplayReader.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "synthetic/MatchRecorder.h"
#include "Misc/Paths.h"
#include "replay/ReplayInspector.h"
#include "replay/ReplayLibrary.h"
#include "Serialization/Archive.h"
#include "output/ToolProgress.h"
#include "output/ToolUnits.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace LocalReplayTool
{
	namespace
	{
		// Wall time for timeouts, stalls and pacing. It is a steady clock, so changes to the
		// system time do not disturb it, and it is independent of the host's clock, which PumpFast
		// moves in half-second steps.
		double RealSeconds()
		{
			return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
		}

		// Test-clock seconds per fast frame: large against the loading throttles (seconds), so a
		// chunk load is due on almost every frame.
		constexpr double FastFrameSeconds = 0.5;

		// Reads the archive from its start whatever its position, then puts the position back. An
		// empty archive is a success with an empty Out.
		bool ReadAll(FArchive& Ar, FBytes& Out)
		{
			Out.clear();
			const int64 Size = Ar.TotalSize();
			if (Size <= 0)
			{
				return true;
			}
			Out.resize(static_cast<size_t>(Size));
			const int64 Previous = Ar.Tell();
			Ar.Seek(0);
			Ar.Serialize(Out.data(), Size);
			const bool bOk = !Ar.IsError();
			Ar.Seek(Previous);
			return bOk;
		}

		// The first differing byte, or -1.
		int64_t FirstDifference(const uint8* A, const uint8* B, int64_t Num)
		{
			for (int64_t i = 0; i < Num; ++i)
			{
				if (A[i] != B[i])
				{
					return i;
				}
			}
			return -1;
		}
	}

	// The frame is generated into Scratch and the view points there, so it holds only until
	// Scratch is next changed. An index past the match gives an empty view, which CheckFrame
	// reports as a frame the match does not have.
	TArrayView<const uint8> FGeneratedReplay::GetFrame(uint32_t FrameIndex, FBytes& Scratch) const
	{
		Scratch.clear();
		if (FrameIndex >= Match.GetNumFrames())
		{
			return TArrayView<const uint8>();
		}
		Match.WriteFrame(FrameIndex, Scratch);
		return MakeArrayView(static_cast<const uint8*>(Scratch.data()), static_cast<int32>(Scratch.size()));
	}

	TArrayView<const uint8> FGeneratedReplay::GetCheckpoint(uint32_t FrameIndex, FBytes& Scratch) const
	{
		Scratch.clear();
		if (!Match.IsCheckpointFrame(FrameIndex))
		{
			return TArrayView<const uint8>();
		}
		Match.WriteCheckpoint(FrameIndex, Scratch);
		return MakeArrayView(static_cast<const uint8*>(Scratch.data()), static_cast<int32>(Scratch.size()));
	}

	uint32_t FRecordedReplay::GetNumFrames() const
	{
		return static_cast<uint32_t>(Recording.FrameOffsets.size());
	}

	TArrayView<const uint8> FRecordedReplay::GetFrame(uint32_t FrameIndex, FBytes& Scratch) const
	{
		(void)Scratch;
		if (FrameIndex >= Recording.FrameOffsets.size())
		{
			return TArrayView<const uint8>();
		}
		const int64_t Start = Recording.FrameOffsets[FrameIndex];
		// A frame ends where the next begins, and the last one ends with the stream: with offsets
		// 0, 120, 300 and a stream of 450 bytes, frame 1 is bytes 120 to 299 and frame 2 is 300 to
		// 449. The view points into Recording, so Scratch is not needed.
		const int64_t End = FrameIndex + 1 < Recording.FrameOffsets.size() ? Recording.FrameOffsets[FrameIndex + 1] : static_cast<int64_t>(Recording.Stream.size());
		return MakeArrayView(static_cast<const uint8*>(Recording.Stream.data() + Start), static_cast<int32>(End - Start));
	}

	// Checkpoints are sparse, so they are searched by the frame they were taken at; a frame
	// without one gives an empty view.
	TArrayView<const uint8> FRecordedReplay::GetCheckpoint(uint32_t FrameIndex, FBytes& Scratch) const
	{
		(void)Scratch;
		for (const FRecordedCheckpoint& Checkpoint : Recording.Checkpoints)
		{
			if (Checkpoint.FrameIndex == FrameIndex)
			{
				return MakeArrayView(static_cast<const uint8*>(Checkpoint.Bytes.data()), static_cast<int32>(Checkpoint.Bytes.size()));
			}
		}
		return TArrayView<const uint8>();
	}

	FReplayPlayer::FReplayPlayer(FReplayToolHost& InHost)
		: Host(InHost)
	{
	}

	FReplayPlayer::~FReplayPlayer()
	{
		Close();
	}

	namespace
	{
		// The head's encryption flag; false for a file without a readable head.
		// The file's own head: whether it is encrypted, and whether it is still live.
		bool ReadEncryption(const FString& File, bool& bOutEncrypted, bool& bOutLive)
		{
			// FILEREAD_AllowWrite lets the file be opened while a recorder still has it open for
			// writing.
			std::unique_ptr<FArchive> Archive = IFileManager::Get().CreateFileReader(File, FILEREAD_AllowWrite);
			FLocalFileReplayInfo Info;
			FLocalFileReplaySerializationInfo Serialization;
			if (!Archive || !FLocalFileReplayReader().ReadHead(*Archive, Info, Serialization))
			{
				// Both flags stay as the caller set them. Open then goes on, and the module's own
				// refusal explains the file.
				return false;
			}
			bOutEncrypted = Info.bEncrypted;
			bOutLive = Info.bIsLive;
			return true;
		}

		std::string EncryptedLiveMessage(const FString& StreamName)
		{
			return "'" + EscapeForTerminal(StreamName.ToUtf8()) + "' is encrypted and still being recorded: its key reaches the file only when the recording ends; play it then";
		}
	}

	void FReplayPlayer::MakeError(const std::string& Message, FToolError& OutError)
	{
		OutError.Code = EExitCode::Failure;
		OutError.Message = Message;
	}

	void FReplayPlayer::MakeModuleError(const std::string& Message, FToolError& OutError)
	{
		MakeError(Message, OutError);
		OutError.AddReasonsSince(Host.GetLog(), OpenMark);
	}

	// Refuses replays that could not be played to an end, before and after the streamer has
	// started. Once it has started, each refusal calls Close, so a failed Open leaves no streamer
	// behind.
	bool FReplayPlayer::Open(const FString& InStreamName, FToolError& OutError)
	{
		StreamName = InStreamName;
		// Taken before the first request, because MakeModuleError quotes the log from this mark
		// on.
		OpenMark = Host.GetLog().Mark();
		// Its head holds zeros in place of the key until the recording ends, and a player takes
		// the key from the head only. Asked before the module opens it, which may meet a sealed
		// chunk first and call the file damaged (an abandoned one gets its own advice below).
		const FString File = Host.GetReplayFile(StreamName);
		bool bEncrypted = false;
		bool bLive = false;
		if (ReadEncryption(File, bEncrypted, bLive) && bEncrypted && bLive && !LocalFileReplayNames::IsAbandonedReplayFile(File))
		{
			MakeError(EncryptedLiveMessage(StreamName), OutError);
			return false;
		}
		if (!StartPlayback(OutError) || !TakeHeader(OutError))
		{
			Close();
			return false;
		}
		bWasLiveAtOpen = Streamer->IsLive();
		Stats.bSawLive = bWasLiveAtOpen;
		FindStartPoint();
		// Nobody writes to an abandoned file any more, so playback would wait for data that never
		// comes.
		if (bWasLiveAtOpen && LocalFileReplayNames::IsAbandonedReplayFile(File))
		{
			MakeError(AbandonedMessage(StreamName.ToUtf8()), OutError);
			Close();
			return false;
		}
		// A recording that started since the look above.
		if (bWasLiveAtOpen && ReadEncryption(File, bEncrypted, bLive) && bEncrypted)
		{
			MakeError(EncryptedLiveMessage(StreamName), OutError);
			Close();
			return false;
		}
		return true;
	}

	// Sorts a failed start by what can explain it: a missing replay names the path looked for, a
	// corrupt one gets the checks further down, and other codes or a missing answer get the
	// module's log.
	bool FReplayPlayer::StartPlayback(FToolError& OutError)
	{
		Streamer = Host.CreateStreamer();
		if (!Streamer.IsValid())
		{
			MakeModuleError("the module gave no streamer", OutError);
			return false;
		}
		FStartStreamingParameters Params;
		Params.StreamName = StreamName;
		Params.bRecord = false;
		FStartStreamingResult Started;
		if (!CallAndWait<FStartStreamingResult>(Host, [&](const FStartStreamingCallback& D) { Streamer->StartStreaming(Params, D); }, Started))
		{
			MakeModuleError("cannot play '" + StreamName.ToUtf8() + "': the module did not answer", OutError);
			return false;
		}
		if (Started.WasSuccessful())
		{
			return true;
		}
		const std::string Name = "'" + StreamName.ToUtf8() + "'";
		const std::string Code = " [" + DescribeResult(Started.Result) + "]";
		if (Started.Result == EStreamingOperationResult::ReplayNotFound)
		{
			MakeError("no replay " + Name + " (looked for " + Host.GetReplayFile(StreamName).ToUtf8() + ")" + Code, OutError);
			return false;
		}
		if (Started.Result != EStreamingOperationResult::ReplayCorrupt)
		{
			MakeModuleError("cannot play " + Name + Code, OutError);
			return false;
		}
		// A file this user may not read is not damaged; a damaged one's reason is the reader's
		// problem report, and only a file the reader reads leaves the module's log to say why.
		const std::string Denied = DescribeAccessProblem(Host.GetReplayFile(StreamName));
		const std::vector<std::string> Unreadable = Denied.empty() ? ExplainUnreadable(Host.GetReplayFile(StreamName)) : std::vector<std::string>();
		const std::string Message = "replay " + Name + " cannot be played: " + (Denied.empty() ? std::string("its index is damaged or incomplete") : Denied) + Code;
		if (Denied.empty() && Unreadable.empty())
		{
			MakeModuleError(Message, OutError);
			return false;
		}
		MakeError(Message, OutError);
		// Empty when access was denied: the message already says it all.
		OutError.Reasons = Unreadable;
		return false;
	}

	// A header that is not a synthetic match's is no error: playback goes on without generated
	// frames to compare with. For a match, NextFrame becomes 0, so the stream has to begin at
	// frame 0 unless the file lost its first frames. Expected only points at Generated, which is
	// built on *Match and so is made after it.
	bool FReplayPlayer::TakeHeader(FToolError& OutError)
	{
		if (!ReadAll(*Streamer->GetHeaderArchive(), Header))
		{
			MakeError("cannot read the header of '" + StreamName.ToUtf8() + "'", OutError);
			return false;
		}
		FMatchSettings Settings;
		if (FSyntheticMatch::ReadHeader(Header.data(), static_cast<int64_t>(Header.size()), Settings))
		{
			Match = std::make_unique<FSyntheticMatch>(Settings);
			Generated = std::make_unique<FGeneratedReplay>(*Match);
			Expected = Generated.get();
			NextFrame = 0;
		}
		return true;
	}

	// Best effort: if the file cannot be read, the start point keeps its defaults and Open goes
	// on.
	void FReplayPlayer::FindStartPoint()
	{
		// Where a player starts it: the streamer's index is its own, so the file's is read here
		// (chunk heads only).
		std::unique_ptr<FArchive> File = IFileManager::Get().CreateFileReader(Host.GetReplayFile(StreamName), FILEREAD_AllowWrite);
		FLocalFileReplayInfo Index;
		FLocalFileReplaySerializationInfo Serialization;
		if (File && FLocalFileReplayReader().Read(*File, Index, Serialization) && LocalFileReplayStartsAtCheckpoint(Index))
		{
			bStartsAtCheckpoint = true;
			StartMs = Index.Checkpoints[0].Time1;
		}
	}

	// Stops the streamer and runs host frames until it is idle, for at most 30 seconds, before
	// letting it go. It may be called repeatedly, since after the first call there is no streamer
	// left; the destructor relies on this.
	void FReplayPlayer::Close()
	{
		if (Streamer.IsValid())
		{
			if (Streamer->GetStreamerState() != EReplayStreamerState::Idle)
			{
				Streamer->StopStreaming();
				Host.WaitUntil([&] { return Streamer->GetStreamerState() == EReplayStreamerState::Idle; }, 30.0);
			}
			Streamer.Reset();
		}
	}

	uint32_t FReplayPlayer::GetTotalDemoTime() const
	{
		return Streamer.IsValid() ? Streamer->GetTotalDemoTime() : 0;
	}

	// Reads the index from disk on each call, so the answer reflects the file as it is now.
	// OutDataChunks changes only on success.
	bool FReplayPlayer::ReadDataChunks(TArray<FLocalFileDataChunkRecord>& OutDataChunks) const
	{
		std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(Host.GetReplayFile(StreamName), FILEREAD_AllowWrite);
		FLocalFileReplayInfo Info;
		FLocalFileReplaySerializationInfo Serialization;
		if (!Reader || !FLocalFileReplayReader().Read(*Reader, Info, Serialization))
		{
			return false;
		}
		OutDataChunks = std::move(Info.DataChunks);
		return true;
	}

	uint32_t FReplayPlayer::StreamDataEndMs() const
	{
		TArray<FLocalFileDataChunkRecord> DataChunks;
		if (!ReadDataChunks(DataChunks))
		{
			// The largest value, so that the minimum in CheckFramesHeld falls back on the
			// streamer's length.
			return UINT32_MAX;
		}
		uint32_t End = 0;
		for (const FLocalFileDataChunkRecord& Data : DataChunks)
		{
			// Takes the maximum and so does not depend on the order of the chunks.
			End = std::max(End, Data.Time2);
		}
		return End;
	}

	// Tells a gap in the file from a skip by the streamer for the frames FirstMissing up to, not
	// including, NextHeld. One of them inside a data chunk is enough for false: the file has it,
	// so the stream should have delivered it. A live replay, or one without a match to give frame
	// times, gets false too.
	bool FReplayPlayer::AreFramesLostFromTheFile(uint32_t FirstMissing, uint32_t NextHeld) const
	{
		TArray<FLocalFileDataChunkRecord> DataChunks;
		if (!Match || Streamer->IsLive() || !ReadDataChunks(DataChunks))
		{
			return false;
		}
		// A frame is written before the flush at its time: it is in the chunk with Time1 < its
		// time <= Time2 (the first frame, at 0, in the first chunk).
		for (uint32_t Frame = FirstMissing; Frame < NextHeld; ++Frame)
		{
			const uint32_t TimeMs = Match->GetFrameTimeMs(Frame);
			for (const FLocalFileDataChunkRecord& Data : DataChunks)
			{
				// With chunks 0 to 5000 and 10000 to 15000, frames at 5100 and 10000 lie in
				// neither and count as lost; one at 10001 lies in the second.
				if ((Data.Time1 < TimeMs || (TimeMs == 0 && Data.Time1 == 0)) && TimeMs <= Data.Time2)
				{
					return false;
				}
			}
		}
		return true;
	}

	bool FReplayPlayer::CheckStreamer(FToolError& OutError)
	{
		// Asked before the state, so that an error is reported with its cause and not just as
		// playback that stopped.
		if (Streamer->HasError())
		{
			// The result's words where it names a cause; the module's log where it does not.
			const std::string Meaning = ExplainLastError(*Streamer);
			if (Meaning.empty())
			{
				MakeModuleError("playback of '" + StreamName.ToUtf8() + "' failed: " + DescribeLastError(*Streamer), OutError);
			}
			else
			{
				MakeError("playback of '" + StreamName.ToUtf8() + "' failed: " + DescribeLastError(*Streamer), OutError);
				OutError.Reasons.push_back(Meaning);
			}
			return false;
		}
		if (Streamer->GetStreamerState() != EReplayStreamerState::Playback)
		{
			MakeModuleError("playback of '" + StreamName.ToUtf8() + "' stopped unexpectedly", OutError);
			return false;
		}
		return true;
	}

	bool FReplayPlayer::IsAtEnd()
	{
		return Streamer->GetStreamingArchive()->AtEnd();
	}

	void FReplayPlayer::PumpFast()
	{
		Host.Frame(FastFrameSeconds);
	}

	// Looks at the next frame's head without consuming it. True means the whole frame is loaded.
	// False has two meanings: with OutError clear the data is not there yet and the caller pumps
	// and tries again; with OutError set the stream is not at a frame start. Callers therefore
	// pass a clear OutError and test it.
	bool FReplayPlayer::PeekNextFrame(uint32_t& OutFrameIndex, uint32_t& OutTimeMs, uint32_t& OutFrameBytes, FToolError& OutError)
	{
		FArchive& Ar = *Streamer->GetStreamingArchive();
		const int64 Position = Ar.Tell();
		const int64 Available = Ar.TotalSize() - Position;
		if (!Streamer->IsDataAvailable() || Available < FSyntheticMatch::FrameHeadBytes)
		{
			return false;
		}
		uint8 Head[FSyntheticMatch::FrameHeadBytes];
		Ar.Serialize(Head, sizeof(Head));
		Ar.Seek(Position);
		if (Ar.IsError() || !FSyntheticMatch::PeekFrame(Head, sizeof(Head), OutFrameBytes, OutFrameIndex, OutTimeMs))
		{
			MakeError("the stream of '" + StreamName.ToUtf8() + "' holds no frame where one should start (after frame " + std::to_string(Stats.LastFrame) + ")", OutError);
			return false;
		}
		// OutFrameBytes counts from the frame's start, head included, as does Available. The
		// outputs are already filled when this is false, so they must not be used then.
		return Available >= OutFrameBytes;
	}

	bool FReplayPlayer::ConsumeAvailable(uint32_t LimitMs, uint32_t MaxFrames, uint32_t& OutFramesRead, uint64_t& OutBytesRead, FToolError& OutError)
	{
		uint32_t FirstFrame = UINT32_MAX;
		return ConsumeAvailable(LimitMs, MaxFrames, OutFramesRead, OutBytesRead, FirstFrame, OutError);
	}

	// Reads what is loaded and never waits; pumping is up to the caller. It stops before the first
	// frame later than LimitMs, leaving it in the stream for IsPastUntil and ReadFrameAfter to
	// find. True with no frames read means that nothing was due or loaded, and OutFirstFrame is
	// then UINT32_MAX.
	bool FReplayPlayer::ConsumeAvailable(uint32_t LimitMs, uint32_t MaxFrames, uint32_t& OutFramesRead, uint64_t& OutBytesRead, uint32_t& OutFirstFrame, FToolError& OutError)
	{
		OutFirstFrame = UINT32_MAX;
		OutFramesRead = 0;
		OutBytesRead = 0;
		FArchive& Ar = *Streamer->GetStreamingArchive();
		while (Streamer->IsDataAvailable() && OutFramesRead < MaxFrames)
		{
			const int64 Available = Ar.TotalSize() - Ar.Tell();
			if (Available <= 0)
			{
				break;
			}
			// Without frames there are no times or counts, so neither LimitMs nor MaxFrames holds
			// anything back and OutFramesRead stays 0.
			if (!IsFramed())
			{
				// Another program's stream: its bytes, unchecked.
				Scratch.resize(static_cast<size_t>(Available));
				Ar.Serialize(Scratch.data(), Available);
				if (Ar.IsError())
				{
					MakeError("reading the stream of '" + StreamName.ToUtf8() + "' failed", OutError);
					return false;
				}
				OutBytesRead += static_cast<uint64_t>(Available);
				Stats.Bytes += static_cast<uint64_t>(Available);
				continue;
			}

			uint32_t FrameIndex = 0;
			uint32_t TimeMs = 0;
			uint32_t FrameBytes = 0;
			if (!PeekNextFrame(FrameIndex, TimeMs, FrameBytes, OutError))
			{
				// An incomplete frame is no failure; its bytes stay in the stream for the next
				// call.
				return !OutError.IsSet();
			}
			if (TimeMs > LimitMs)
			{
				break;
			}
			Scratch.resize(FrameBytes);
			Ar.Serialize(Scratch.data(), FrameBytes);
			if (Ar.IsError())
			{
				MakeError("reading frame " + std::to_string(FrameIndex) + " of '" + StreamName.ToUtf8() + "' failed", OutError);
				return false;
			}
			// Has to come before CountFrame, which moves NextFrame on and would make the order
			// check meaningless.
			if (!CheckFrame(FrameIndex, OutError))
			{
				return false;
			}
			CountFrame(FrameIndex, TimeMs, FrameBytes);
			OutFirstFrame = OutFirstFrame == UINT32_MAX ? FrameIndex : OutFirstFrame;
			++OutFramesRead;
			OutBytesRead += FrameBytes;
		}
		return true;
	}

	// Checks order first, then content. A frame before NextFrame always fails; one after it passes
	// only if the file lost all frames between. If 100 is due and 130 comes, frames 100 to 129
	// must be missing from the file. NextFrame at UINT32_MAX means the position is unknown and any
	// index is accepted. Without Expected the order is all that can be checked.
	bool FReplayPlayer::CheckFrame(uint32_t FrameIndex, FToolError& OutError)
	{
		if (NextFrame != UINT32_MAX && FrameIndex != NextFrame && !(FrameIndex > NextFrame && AreFramesLostFromTheFile(NextFrame, FrameIndex)))
		{
			MakeError("the stream of '" + StreamName.ToUtf8() + "' skips from frame " + std::to_string(NextFrame) + " to frame " + std::to_string(FrameIndex), OutError);
			return false;
		}
		if (Expected == nullptr)
		{
			return true;
		}
		// Generated into ExpectedBytes because Scratch holds the frame just read.
		const TArrayView<const uint8> Want = Expected->GetFrame(FrameIndex, ExpectedBytes);
		if (Want.Num() == 0)
		{
			MakeError("the stream of '" + StreamName.ToUtf8() + "' holds frame " + std::to_string(FrameIndex) + ", which the match does not have", OutError);
			return false;
		}
		if (static_cast<size_t>(Want.Num()) != Scratch.size())
		{
			MakeError("frame " + std::to_string(FrameIndex) + " of '" + StreamName.ToUtf8() + "' has " + std::to_string(Scratch.size()) + " bytes, the recording had " + std::to_string(Want.Num()), OutError);
			return false;
		}
		const int64_t Difference = FirstDifference(Scratch.data(), Want.GetData(), static_cast<int64_t>(Scratch.size()));
		if (Difference >= 0)
		{
			MakeError("frame " + std::to_string(FrameIndex) + " of '" + StreamName.ToUtf8() + "' differs from the recording at byte " + std::to_string(Difference), OutError);
			return false;
		}
		++Stats.FramesVerified;
		return true;
	}

	void FReplayPlayer::CountFrame(uint32_t FrameIndex, uint32_t TimeMs, uint32_t FrameBytes)
	{
		NextFrame = FrameIndex + 1;
		if (Stats.FirstFrame == UINT32_MAX)
		{
			Stats.FirstFrame = FrameIndex;
		}
		Stats.LastFrame = FrameIndex;
		Stats.LastTimeMs = TimeMs;
		++Stats.Frames;
		Stats.Bytes += FrameBytes;
	}

	// What one PlayToEnd keeps from pass to pass.
	struct FReplayPlayer::FPlayLoop
	{
		double Start = 0.0;
		// When data last came, the library was last asked, the host's clock last moved.
		double LastProgress = 0.0;
		double LastLibraryCheck = 0.0;
		double LastFrame = 0.0;
		// Replay time this call started from; the real-time limit is counted from here, so a
		// second PlayToEnd goes on where the last one stopped.
		uint32_t FromMs = 0;
		// Data came in the last pass: a follower is behind the recording and reads on at full speed.
		bool bCatchingUp = false;
		std::unique_ptr<FReplayLibrary> Library;
	};

	// Each pass pumps the host, checks the streamer, reads what is due, then looks for a reason to
	// stop: UntilMs passed, the end of the stream, a finished recording or lost patience. Stats
	// adds up over several calls, except for the two end flags, which are cleared here.
	bool FReplayPlayer::PlayToEnd(const FPlayOptions& Options, FProgressBar* Progress, FToolError& OutError)
	{
		FPlayLoop Loop;
		Loop.Start = RealSeconds();
		Loop.LastProgress = Loop.LastLibraryCheck = Loop.LastFrame = Loop.Start;
		Loop.FromMs = Stats.LastTimeMs;
		Stats.bReachedEnd = false;
		Stats.bReachedUntil = false;
		while (true)
		{
			if (WasInterrupted())
			{
				MakeError("playback of '" + StreamName.ToUtf8() + "' interrupted at " + FormatReplayTime(Stats.LastTimeMs), OutError);
				OutError.Code = EExitCode::Interrupted;
				return false;
			}
			const double Now = RealSeconds();
			PumpAtPace(Options, Loop);
			if (!CheckStreamer(OutError))
			{
				return false;
			}
			Stats.bSawLive = Stats.bSawLive || Streamer->IsLive();

			uint32_t Limit = Options.UntilMs;
			if (Options.Pace == EPlayPace::RealTime)
			{
				// Starting from 60000 ms at rate 4, two real seconds allow frames up to 68000 ms.
				// The minimum with UntilMs also keeps the value within 32 bits.
				const double Reached = Loop.FromMs + (RealSeconds() - Loop.Start) * 1000.0 * Options.Rate;
				Limit = static_cast<uint32_t>(std::min<double>(Reached, Limit));
			}
			uint32_t FramesRead = 0;
			uint64_t BytesRead = 0;
			if (!ConsumeAvailable(Limit, UINT32_MAX, FramesRead, BytesRead, OutError))
			{
				return false;
			}
			Loop.LastProgress = BytesRead > 0 ? Now : Loop.LastProgress;
			Loop.bCatchingUp = BytesRead > 0;
			if (Progress != nullptr)
			{
				Progress->SetTotal(std::max(GetTotalDemoTime(), Stats.LastTimeMs));
				Progress->Update(IsFramed() ? Stats.LastTimeMs : GetTotalDemoTime());
			}

			if (!IsPastUntil(Options.UntilMs, Stats.bReachedUntil, OutError))
			{
				return false;
			}
			Stats.bReachedEnd = !Stats.bReachedUntil && IsAtEnd();
			if (Stats.bReachedUntil || Stats.bReachedEnd)
			{
				break;
			}
			const double Idle = RealSeconds() - Loop.LastProgress;
			// A replay once seen live may stop growing without the streamer reporting its end. The
			// library is asked only after two idle seconds, and no more than every two, as each
			// answer takes a listing of the folder.
			if (Stats.bSawLive && Idle > 2.0 && RealSeconds() - Loop.LastLibraryCheck > 2.0)
			{
				if (!CheckFinishedRecording(Loop, Stats.bReachedEnd, OutError))
				{
					return false;
				}
				if (Stats.bReachedEnd)
				{
					break;
				}
			}
			if (!CheckPatience(Options, RealSeconds() - Loop.Start, Idle, OutError))
			{
				return false;
			}
			if (Options.Pace == EPlayPace::Fast && BytesRead == 0)
			{
				std::this_thread::yield();
			}
		}
		Stats.RealSeconds += RealSeconds() - Loop.Start;
		// Completeness is checked only for a match played to its end without a seek; after a seek,
		// or a stop at UntilMs, missing frames are expected.
		return !(IsFramed() && Match && Stats.bReachedEnd && !bSought) || CheckFramesHeld(OutError);
	}

	// Runs one host frame, and the pace decides how much clock time it gets and how long the
	// thread sleeps first. Following drops its sleep while data keeps coming.
	void FReplayPlayer::PumpAtPace(const FPlayOptions& Options, FPlayLoop& Loop)
	{
		switch (Options.Pace)
		{
		case EPlayPace::Fast:
			PumpFast();
			break;
		case EPlayPace::RealTime:
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
			// The host's clock runs at the rate too, so the module's loading keeps pace with the
			// game time played (its throttles are in clock seconds).
			const double FrameNow = RealSeconds();
			Host.Frame(Host.IsTestClock() ? (FrameNow - Loop.LastFrame) * Options.Rate : 0.0);
			Loop.LastFrame = FrameNow;
			break;
		}
		case EPlayPace::Follow:
		{
			if (Loop.bCatchingUp)
			{
				PumpFast();
				break;
			}
			constexpr double SleepSeconds = 0.01;
			std::this_thread::sleep_for(std::chrono::duration<double>(SleepSeconds));
			// The live refresh waits ten clock seconds between rereads of the index: let that much
			// test-clock time pass per poll interval.
			const double Poll = std::max(Options.PollSeconds, 0.02);
			// With a poll interval of 1 s each 10 ms sleep passes 0.1 clock seconds, so 100
			// passes, about a real second, make up the ten.
			Host.Frame(10.0 * SleepSeconds / Poll);
			break;
		}
		}
	}

	// The answer is bOutPast; the return value only says whether the stream could be read. The
	// last frame read cannot prove that UntilMs was reached, as another due frame may not be
	// loaded yet. Only a loaded frame beyond it does: for 30000, a next frame at 30033. UINT32_MAX
	// means no limit.
	bool FReplayPlayer::IsPastUntil(uint32_t UntilMs, bool& bOutPast, FToolError& OutError)
	{
		bOutPast = false;
		if (UntilMs == UINT32_MAX || !IsFramed())
		{
			return true;
		}
		uint32_t NextIndex = 0;
		uint32_t NextTime = 0;
		uint32_t NextBytes = 0;
		bOutPast = PeekNextFrame(NextIndex, NextTime, NextBytes, OutError) && NextTime > UntilMs;
		return !OutError.IsSet();
	}

	bool FReplayPlayer::CheckFinishedRecording(FPlayLoop& Loop, bool& bOutEnded, FToolError& OutError)
	{
		// A live replay that has stopped growing: ask the library whether its recording has
		// finished and everything it wrote has been read.
		Loop.LastLibraryCheck = RealSeconds();
		if (!Loop.Library)
		{
			Loop.Library = std::make_unique<FReplayLibrary>(Host);
		}
		FNetworkReplayStreamInfo Info;
		FToolError ListError;
		const bool bListed = Loop.Library->Find(StreamName, Info, ListError);
		// A failed listing proves nothing, so the replay counts as gone only if the listing worked
		// and the file is missing as well.
		if (!bListed && !ListError.IsSet() && !FPaths::FileExists(Host.GetReplayFile(StreamName)))
		{
			MakeError("replay '" + StreamName.ToUtf8() + "' disappeared while it was played", OutError);
			return false;
		}
		if (bListed && Info.bIsLive && LocalFileReplayNames::IsAbandonedReplayFile(Host.GetReplayFile(StreamName)))
		{
			// Its recorder died: nothing more will come.
			MakeError(AbandonedMessage(StreamName.ToUtf8()), OutError);
			return false;
		}
		if (bListed && !Info.bIsLive)
		{
			// Frames are judged by time and work after a seek too. Bytes count only without one,
			// because a seek jumps over parts of the stream and Stats.Bytes no longer adds up to
			// its size. If neither holds, playback goes on and the library is asked again later.
			const bool bAllFrames = IsFramed() && Stats.LastTimeMs >= Info.LengthInMS;
			const bool bAllBytes = !bSought && Stats.Bytes >= static_cast<uint64_t>(Info.SizeInBytes);
			bOutEnded = bAllFrames || bAllBytes;
		}
		return true;
	}

	// Elapsed is measured against the limit for the whole call, Idle against the limit for a pause
	// in the data. Zero or less turns either off.
	bool FReplayPlayer::CheckPatience(const FPlayOptions& Options, double Elapsed, double Idle, FToolError& OutError)
	{
		if (Options.TimeoutSeconds > 0.0 && Elapsed > Options.TimeoutSeconds)
		{
			MakeModuleError("gave up on '" + StreamName.ToUtf8() + "' after " + FormatElapsed(Options.TimeoutSeconds) + (Streamer->IsLive() ? ": it is still being recorded" : ""), OutError);
			return false;
		}
		if (Options.StallSeconds <= 0.0 || Idle <= Options.StallSeconds)
		{
			return true;
		}
		if (Streamer->IsLive())
		{
			MakeModuleError("no new data in '" + StreamName.ToUtf8() + "' for " + FormatElapsed(Idle) + " at " + FormatReplayTime(Stats.LastTimeMs) +
					": it is still marked live, so its recording may have ended without finishing the file (use 'watch' to wait for it)",
				OutError);
		}
		else
		{
			MakeModuleError("playback of '" + StreamName.ToUtf8() + "' stalled: no data for " + FormatElapsed(Idle) + " at " + FormatReplayTime(Stats.LastTimeMs), OutError);
		}
		return false;
	}

	bool FReplayPlayer::CheckFramesHeld(FToolError& OutError)
	{
		// The frames the replay holds, not those its recording planned: one that stopped early
		// (interrupted, or recovered) ends where its stream does, a clip of the match where its
		// length says.
		const uint32_t EndMs = std::min(GetTotalDemoTime(), StreamDataEndMs());
		// Frame 0 is at time 0, hence the one added: 10000 ms at 30 frames a second hold 301
		// frames, 0 to 300. The product is taken in 64 bits, since at 60 frames a second it
		// outgrows 32 bits after about 20 hours.
		const uint32_t FramesHeld = std::min<uint64_t>(Match->GetNumFrames(), static_cast<uint64_t>(EndMs) * Match->GetSettings().FramesPerSecond / 1000 + 1);
		// Both the count and the time must fall short. A last frame at EndMs passes even if the
		// computed count is higher.
		if (NextFrame < FramesHeld && Stats.LastTimeMs < EndMs)
		{
			MakeError("the stream of '" + StreamName.ToUtf8() + "' ended after frame " + std::to_string(Stats.LastFrame) + " of " + std::to_string(FramesHeld) + " (the replay ends at " +
					FormatReplayTime(EndMs) + ")",
				OutError);
			return false;
		}
		return true;
	}

	// A seek the module refuses still returns true: the caller finds the refusal in
	// OutOutcome.Result. False is for no answer, a failed streamer, an unreadable checkpoint or
	// bad frames after it.
	bool FReplayPlayer::Seek(uint32_t TimeMs, FSeekOutcome& OutOutcome, FToolError& OutError)
	{
		OutOutcome = FSeekOutcome();
		OutOutcome.RequestedMs = TimeMs;
		// Set before the request, so whatever comes of it, the checks that need the whole stream
		// read from its start are off from here on.
		bSought = true;
		if (!CallAndWait<FGotoResult>(Host, [&](const FGotoCallback& D) { Streamer->GotoTimeInMS(TimeMs, D, EReplayCheckpointType::Full); }, OutOutcome.Result))
		{
			MakeModuleError("seeking '" + StreamName.ToUtf8() + "' to " + FormatReplayTime(TimeMs) + " got no answer", OutError);
			return false;
		}
		if (!CheckStreamer(OutError))
		{
			return false;
		}
		if (!OutOutcome.Result.WasSuccessful())
		{
			return true;
		}
		if (!ReadAll(*Streamer->GetCheckpointArchive(), OutOutcome.Checkpoint))
		{
			MakeError("cannot read the checkpoint loaded for " + FormatReplayTime(TimeMs), OutError);
			return false;
		}
		// Has to run before any frame is read, as it sets the NextFrame that CheckFrame compares
		// with.
		CheckSeekCheckpoint(OutOutcome);
		return ReadPastSeekTarget(OutOutcome, OutError);
	}

	// Index -1 means no checkpoint was loaded, so frames start at 0. After a checkpoint of frame
	// 300 the stream must go on with 301. A checkpoint that cannot be parsed leaves the position
	// unknown, and the first frame read sets it again. A mismatch is only noted in Outcome and
	// does not fail the seek.
	void FReplayPlayer::CheckSeekCheckpoint(FSeekOutcome& Outcome)
	{
		if (!IsFramed())
		{
			return;
		}
		uint32_t CheckpointFrame = 0;
		if (Outcome.Result.CheckpointIndex == -1)
		{
			NextFrame = 0;
		}
		else if (FSyntheticMatch::PeekCheckpoint(Outcome.Checkpoint.data(), static_cast<int64_t>(Outcome.Checkpoint.size()), CheckpointFrame))
		{
			Outcome.CheckpointFrame = CheckpointFrame;
			NextFrame = CheckpointFrame + 1;
			if (Expected != nullptr)
			{
				Outcome.bCheckpointCompared = true;
				const TArrayView<const uint8> Want = Expected->GetCheckpoint(CheckpointFrame, ExpectedBytes);
				Outcome.bCheckpointMatches = Want.Num() > 0 && static_cast<size_t>(Want.Num()) == Outcome.Checkpoint.size() && FirstDifference(Want.GetData(), Outcome.Checkpoint.data(), Want.Num()) < 0;
			}
		}
		else
		{
			NextFrame = UINT32_MAX;
		}
	}

	bool FReplayPlayer::ReadPastSeekTarget(FSeekOutcome& Outcome, FToolError& OutError)
	{
		// Read what the host would replay to reach the requested time, and one frame past it.
		const int64_t Base = std::max<int64_t>(Outcome.Result.CheckpointStartTime, 0);
		// A checkpoint at 30000 ms with 4500 ms extra gives a target of 34500. Negative values
		// count as 0.
		const uint32_t Target = static_cast<uint32_t>(Base + std::max<int64_t>(Outcome.Result.ExtraTimeMS, 0));
		double LastProgress = RealSeconds();
		while (true)
		{
			uint32_t FramesRead = 0;
			uint64_t BytesRead = 0;
			uint32_t FirstFrame = UINT32_MAX;
			if (!ConsumeAvailable(Target, UINT32_MAX, FramesRead, BytesRead, FirstFrame, OutError))
			{
				return false;
			}
			Outcome.FramesRead += FramesRead;
			Outcome.FirstFrameAfter = Outcome.FirstFrameAfter == UINT32_MAX ? FirstFrame : Outcome.FirstFrameAfter;
			// Bytes without frames carry no time, so the first data to arrive counts as past the
			// target.
			bool bPastTarget = !IsFramed() && BytesRead > 0;
			if (IsFramed() && !ReadFrameAfter(Target, Outcome, BytesRead, bPastTarget, OutError))
			{
				return false;
			}
			if (BytesRead > 0)
			{
				LastProgress = RealSeconds();
			}
			// A target at or near the end may have no later frame, so the end of the stream
			// completes the seek as well.
			if (bPastTarget || IsAtEnd())
			{
				return true;
			}
			if (RealSeconds() - LastProgress > 30.0)
			{
				MakeModuleError("after seeking to " + FormatReplayTime(Outcome.RequestedMs) + " no data came for 30 s", OutError);
				return false;
			}
			PumpFast();
			if (!CheckStreamer(OutError))
			{
				return false;
			}
		}
	}

	// Reads one frame beyond Target, to show that the stream goes on after the point sought. If
	// none is loaded yet it returns true with bOutRead unchanged, and the caller pumps and tries
	// again.
	bool FReplayPlayer::ReadFrameAfter(uint32_t Target, FSeekOutcome& Outcome, uint64_t& InOutBytesRead, bool& bOutRead, FToolError& OutError)
	{
		uint32_t NextIndex = 0;
		uint32_t NextTime = 0;
		uint32_t NextBytes = 0;
		const bool bHasNext = PeekNextFrame(NextIndex, NextTime, NextBytes, OutError);
		if (OutError.IsSet())
		{
			return false;
		}
		if (!bHasNext || NextTime <= Target)
		{
			return true;
		}
		uint64_t ExtraBytes = 0;
		uint32_t ExtraFrames = 0;
		uint32_t FirstFrame = UINT32_MAX;
		// The frame was just seen whole and later than Target, so the time limit is lifted and the
		// count of 1 ends the read.
		if (!ConsumeAvailable(UINT32_MAX, 1, ExtraFrames, ExtraBytes, FirstFrame, OutError))
		{
			return false;
		}
		Outcome.FramesRead += ExtraFrames;
		Outcome.FirstFrameAfter = Outcome.FirstFrameAfter == UINT32_MAX ? FirstFrame : Outcome.FirstFrameAfter;
		InOutBytesRead += ExtraBytes;
		bOutRead = ExtraFrames == 1;
		return true;
	}
}
