// Records a synthetic match through a streamer, as a game's demo recorder would: the header into
// the header archive at the start, one frame per tick into the stream archive with the replay
// length kept current, checkpoints into the checkpoint archive followed by FlushCheckpoint, events
// with AddEvent / AddOrUpdateEvent, and StopStreaming at the end.
//
// With the test clock the tool moves the clock one frame per tick, so a long match takes as long
// as the work does; in real time each frame waits for its moment.
//
// Threads: main (game) thread.
#pragma once

#include "CoreMinimal.h"
#include "NetworkReplayStreaming.h"
#include "synthetic/SyntheticMatch.h"
#include "host/ToolHost.h"

#include <string>
#include <vector>

namespace LocalReplayTool
{
	class FProgressBar;

	// What a recording wrote, kept by the demo so that playback can be checked against it.
	struct FRecordedCheckpoint
	{
		uint32_t FrameIndex = 0;
		uint32_t TimeMs = 0;
		FBytes Bytes;
	};

	struct FExpectedEvent
	{
		// Empty for events the streamer named.
		std::string Name;
		std::string Group;
		std::string Meta;
		uint32_t TimeMs = 0;
		TArray<uint8> Data;
		// How many times it was written (updates included).
		uint32_t Writes = 0;
	};

	struct FRecordOptions
	{
		FString StreamName;
		FString FriendlyName;
		uint32_t NetworkVersion = 1;
		uint32_t Changelist = 1;
		FMatchSettings Match;
		bool bRealTime = false;
		// Keep a copy of every byte written (the demo compares playback with it).
		bool bKeepCopy = false;
		// After the last frame the recording stays live, ticking, until this file exists; it fails
		// when the file has not appeared after GateTimeoutSeconds of real time. Empty: no wait.
		std::string GateFile;
		double GateTimeoutSeconds = 120.0;
	};

	struct FRecordResult
	{
		uint32_t Frames = 0;
		uint32_t LengthMs = 0;
		uint64_t StreamBytes = 0;
		uint32_t CheckpointCount = 0;
		uint32_t EventWrites = 0;
		double RealSeconds = 0.0;
		// The replay appeared in the library, marked live, before the first frame.
		bool bListedLive = false;
		// Ctrl-C stopped the recording early; the file was finished with what it holds.
		bool bInterrupted = false;

		// Kept with bKeepCopy.
		FBytes Header;
		FBytes Stream;
		std::vector<int64_t> FrameOffsets;
		std::vector<FRecordedCheckpoint> Checkpoints;
		// The final state of every event, in the order first added.
		std::vector<FExpectedEvent> Events;
	};

	bool RecordMatch(FReplayToolHost& Host, const FRecordOptions& Options, FProgressBar* Progress, FRecordResult& OutResult, FToolError& OutError);
}
