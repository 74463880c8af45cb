// What record, play and watch did, and how it is shown: each command fills a report, and a
// renderer turns it into text or into a JSON document. Both renderings read the one report, so
// they show the same numbers; the commands only choose which one is printed.
//
// Threads: main thread.
#pragma once

#include "output/ToolOutput.h"
#include "replay/ReplayPlayer.h"

#include <cstdint>
#include <string>

namespace LocalReplayTool
{
	struct FRecordReport
	{
		std::string Name;
		std::string File;
		// -1: the file's size could not be read.
		int64_t FileSize = -1;
		uint32_t LengthMs = 0;
		uint32_t Frames = 0;
		uint32_t Actors = 0;
		uint32_t FramesPerSecond = 0;
		uint64_t StreamBytes = 0;
		uint32_t Checkpoints = 0;
		uint32_t CheckpointIntervalMs = 0;
		uint32_t EventWrites = 0;
		uint64_t Events = 0;
		uint32_t NetworkVersion = 0;
		uint32_t Changelist = 0;
		bool bRealTime = false;
		double RealSeconds = 0.0;
		bool bInterrupted = false;
	};

	FJson RecordReportToJson(const FRecordReport& Report);
	std::string RecordReportToText(const FRecordReport& Report);

	// A play or a watch: what was asked, where it started, what the player read and checked.
	struct FPlayReport
	{
		// "play" or "watch".
		std::string Command;
		std::string Replay;
		EPlayPace Pace = EPlayPace::Fast;
		// 0: as fast as possible.
		double Rate = 0.0;
		// UINT32_MAX: to the end.
		uint32_t UntilMs = UINT32_MAX;
		// Passes asked for (0: until stopped) and done.
		uint32_t Passes = 1;
		uint32_t PassesDone = 0;
		// Playback started with a seek (--seek, or a clip's first checkpoint).
		bool bSought = false;
		bool bStartedAtClipCheckpoint = false;
		uint32_t StartMs = 0;
		FGotoResult Seek;
		bool bStartsAtCheckpoint = false;
		// The player's view: the replay's length, whether its frames are the synthetic match's,
		// what it read.
		uint32_t LengthMs = 0;
		bool bFramed = false;
		FPlayStats Stats;
	};

	// The player's counters, as play and watch both report them.
	FJson PlayStatsToJson(const FPlayReport& Report);
	FJson PlayReportToJson(const FPlayReport& Report);
	std::string PlayReportToText(const FPlayReport& Report);
	FJson WatchReportToJson(const FPlayReport& Report);
	std::string WatchReportToText(const FPlayReport& Report);

	// "checkpoint 3 (2:00.000) +10.000 s", "the start +7.500 s": where a seek started playback.
	std::string StartPointText(const FGotoResult& Seek);
	// "4x", "0.5x": a play rate.
	std::string RateText(double Rate);
}
