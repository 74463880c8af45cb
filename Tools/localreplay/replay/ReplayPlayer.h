// Plays a replay through a streamer, as a game's demo player would: StartStreaming for playback,
// then, frame after frame, reading the stream archive while the streamer says data is available,
// and GotoTimeInMS for seeks (the loaded checkpoint comes back in the checkpoint archive).
//
// A replay recorded by this tool starts with the synthetic match's header; the player then reads
// the stream frame by frame and checks every frame (and every checkpoint a seek loads) against
// the match it rebuilds, or against the copy the demo kept. Other replays are read as raw bytes.
//
// Paces: Fast moves the test clock ahead in big steps, so loading throttles pass at once; RealTime
// keeps to the replay's own timing at a rate (game seconds per real second), moving the test
// clock at that rate (the real clock, at rate 1, when the host runs on it); Follow is for a replay another process is
// still recording: it polls often and ends once the recording has finished and everything written
// has been read.
//
// Threads: main (game) thread.
#pragma once

#include "CoreMinimal.h"
#include "NetworkReplayStreaming.h"
#include "LocalFileReplayInfo.h"
#include "synthetic/SyntheticMatch.h"
#include "host/ToolHost.h"

#include <cstdint>
#include <memory>
#include <string>

namespace LocalReplayTool
{
	class FProgressBar;
	struct FRecordResult;

	// What frames and checkpoints should hold.
	class IExpectedReplay
	{
	public:
		virtual ~IExpectedReplay() = default;
		virtual uint32_t GetNumFrames() const = 0;
		// The whole frame, size word included, held in Scratch or in the replay's own storage; an
		// empty view when there is no such frame.
		virtual TArrayView<const uint8> GetFrame(uint32_t FrameIndex, FBytes& Scratch) const = 0;
		// The checkpoint taken after that frame; empty when none was.
		virtual TArrayView<const uint8> GetCheckpoint(uint32_t FrameIndex, FBytes& Scratch) const = 0;
	};

	// The match rebuilt from its settings.
	class FGeneratedReplay : public IExpectedReplay
	{
	public:
		explicit FGeneratedReplay(const FSyntheticMatch& InMatch) : Match(InMatch) {}
		virtual uint32_t GetNumFrames() const override { return Match.GetNumFrames(); }
		virtual TArrayView<const uint8> GetFrame(uint32_t FrameIndex, FBytes& Scratch) const override;
		virtual TArrayView<const uint8> GetCheckpoint(uint32_t FrameIndex, FBytes& Scratch) const override;

	private:
		const FSyntheticMatch& Match;
	};

	// The bytes a recording actually handed to the streamer.
	class FRecordedReplay : public IExpectedReplay
	{
	public:
		explicit FRecordedReplay(const FRecordResult& InRecording) : Recording(InRecording) {}
		virtual uint32_t GetNumFrames() const override;
		virtual TArrayView<const uint8> GetFrame(uint32_t FrameIndex, FBytes& Scratch) const override;
		virtual TArrayView<const uint8> GetCheckpoint(uint32_t FrameIndex, FBytes& Scratch) const override;

	private:
		const FRecordResult& Recording;
	};

	enum class EPlayPace
	{
		Fast,
		RealTime,
		Follow,
	};

	struct FPlayOptions
	{
		EPlayPace Pace = EPlayPace::Fast;
		// Real seconds before giving up; 0: no limit.
		double TimeoutSeconds = 0.0;
		// Real seconds without new data before giving up; 0: wait as long as the timeout allows.
		double StallSeconds = 30.0;
		// Follow: real seconds between rereads of a live replay's index.
		double PollSeconds = 0.5;
		// RealTime: game seconds per real second.
		double Rate = 1.0;
		// Frames timed after this are not played (replays recorded by this tool, whose frames carry
		// their times); UINT32_MAX: to the end.
		uint32_t UntilMs = UINT32_MAX;
	};

	struct FPlayStats
	{
		uint64_t Bytes = 0;
		uint32_t Frames = 0;
		uint32_t FramesVerified = 0;
		uint32_t FirstFrame = UINT32_MAX;
		uint32_t LastFrame = 0;
		uint32_t LastTimeMs = 0;
		double RealSeconds = 0.0;
		bool bReachedEnd = false;
		// The next frame lies after FPlayOptions::UntilMs.
		bool bReachedUntil = false;
		// The replay was still being recorded while it played.
		bool bSawLive = false;
	};

	struct FSeekOutcome
	{
		uint32_t RequestedMs = 0;
		FGotoResult Result;
		// What the checkpoint archive held after the seek.
		FBytes Checkpoint;
		// The frame the checkpoint was taken after (synthetic replays), else -1.
		int64_t CheckpointFrame = -1;
		// Whether the checkpoint matched the expected one (only meaningful when compared).
		bool bCheckpointCompared = false;
		bool bCheckpointMatches = false;
		// The frames read after the seek, through the requested time and one frame past it.
		uint32_t FirstFrameAfter = UINT32_MAX;
		uint32_t FramesRead = 0;
	};

	class FReplayPlayer
	{
	public:
		explicit FReplayPlayer(FReplayToolHost& InHost);
		~FReplayPlayer();
		FReplayPlayer(const FReplayPlayer&) = delete;
		FReplayPlayer& operator=(const FReplayPlayer&) = delete;

		// Starts playback; on success the header is in hand.
		bool Open(const FString& StreamName, FToolError& OutError);
		// Stops the playback and waits until the streamer is idle.
		void Close();

		const FBytes& GetHeader() const { return Header; }
		// Set when the header is the synthetic match's.
		const FSyntheticMatch* GetMatch() const { return Match.get(); }
		// Replaces what frames are checked against; null: no byte checks.
		void SetExpected(const IExpectedReplay* InExpected) { Expected = InExpected; }
		bool IsFramed() const { return Match != nullptr; }
		bool WasLiveAtOpen() const { return bWasLiveAtOpen; }
		// The replay begins with a checkpoint that comes before all of its data (a clip): it is
		// played from there, never from its first stream byte. GetStartMs is that checkpoint's time.
		bool StartsAtCheckpoint() const { return bStartsAtCheckpoint; }
		uint32_t GetStartMs() const { return StartMs; }
		uint32_t GetTotalDemoTime() const;
		// The end of the replay's last data chunk, read from its file now (UINT32_MAX when it
		// cannot be read): a recovered replay's length may cover events recorded after it.
		uint32_t StreamDataEndMs() const;
		// Whether the frames from FirstMissing up to NextHeld lie in no data chunk of the finished
		// replay's file: a salvaged replay's damage took them, so the stream skips them rightly.
		bool AreFramesLostFromTheFile(uint32_t FirstMissing, uint32_t NextHeld) const;
		// The data chunk records of the replay's file as it is now; false when it cannot be read.
		bool ReadDataChunks(TArray<FLocalFileDataChunkRecord>& OutDataChunks) const;

		bool PlayToEnd(const FPlayOptions& Options, FProgressBar* Progress, FToolError& OutError);
		// GotoTimeInMS, then reads through the requested time (fast pace). A refused seek is not an
		// error here: OutOutcome.Result says what the streamer answered.
		bool Seek(uint32_t TimeMs, FSeekOutcome& OutOutcome, FToolError& OutError);

		const FPlayStats& GetStats() const { return Stats; }

	private:
		// Reads whole frames (or raw bytes) while data is available, up to frames timed at most
		// LimitMs and at most MaxFrames frames. False on a check or stream failure.
		bool ConsumeAvailable(uint32_t LimitMs, uint32_t MaxFrames, uint32_t& OutFramesRead, uint64_t& OutBytesRead, FToolError& OutError);
		bool ConsumeAvailable(uint32_t LimitMs, uint32_t MaxFrames, uint32_t& OutFramesRead, uint64_t& OutBytesRead, uint32_t& OutFirstFrame, FToolError& OutError);
		// The next whole frame's index, time and size, without reading it; false when none is
		// there yet (or on a broken stream, with OutError set).
		bool PeekNextFrame(uint32_t& OutFrameIndex, uint32_t& OutTimeMs, uint32_t& OutFrameBytes, FToolError& OutError);
		// Open's steps: the streamer started for playback, the header taken (and the synthetic
		// match it names), where a player starts.
		bool StartPlayback(FToolError& OutError);
		bool TakeHeader(FToolError& OutError);
		void FindStartPoint();
		// A frame read: in sequence and as the match (or the recording) has it; then counted.
		bool CheckFrame(uint32_t FrameIndex, FToolError& OutError);
		void CountFrame(uint32_t FrameIndex, uint32_t TimeMs, uint32_t FrameBytes);
		// PlayToEnd's steps, over the state it keeps between passes.
		struct FPlayLoop;
		void PumpAtPace(const FPlayOptions& Options, FPlayLoop& Loop);
		bool IsPastUntil(uint32_t UntilMs, bool& bOutPast, FToolError& OutError);
		bool CheckFinishedRecording(FPlayLoop& Loop, bool& bOutEnded, FToolError& OutError);
		bool CheckPatience(const FPlayOptions& Options, double Elapsed, double Idle, FToolError& OutError);
		bool CheckFramesHeld(FToolError& OutError);
		// Seek's steps: the loaded checkpoint against the match, then the frames to the target
		// and the one after it.
		void CheckSeekCheckpoint(FSeekOutcome& Outcome);
		bool ReadPastSeekTarget(FSeekOutcome& Outcome, FToolError& OutError);
		bool ReadFrameAfter(uint32_t Target, FSeekOutcome& Outcome, uint64_t& InOutBytesRead, bool& bOutRead, FToolError& OutError);
		bool CheckStreamer(FToolError& OutError);
		bool IsAtEnd();
		void PumpFast();
		// A failure the player decides from what it read or from the module's results, which say
		// why; MakeModuleError for one no result explains: what the module logged since Open is
		// the reason then.
		void MakeError(const std::string& Message, FToolError& OutError);
		void MakeModuleError(const std::string& Message, FToolError& OutError);

		FReplayToolHost& Host;
		TSharedPtr<INetworkReplayStreamer> Streamer;
		FString StreamName;
		uint64_t OpenMark = 0;
		FBytes Header;
		std::unique_ptr<FSyntheticMatch> Match;
		std::unique_ptr<FGeneratedReplay> Generated;
		const IExpectedReplay* Expected = nullptr;
		bool bWasLiveAtOpen = false;
		bool bStartsAtCheckpoint = false;
		uint32_t StartMs = 0;
		bool bSought = false;
		// Frame index the next read must have; UINT32_MAX when not known (raw streams).
		uint32_t NextFrame = UINT32_MAX;
		FBytes Scratch;
		FBytes ExpectedBytes;
		FPlayStats Stats;
	};
}
