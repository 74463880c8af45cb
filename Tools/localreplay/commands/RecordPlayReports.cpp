/*
 * Renders finished recordings and playbacks as a short text summary or a JSON document. Recording
 * has its own report, while play and watch share FPlayReport: PlayStatsToJson supplies their
 * common JSON fields, and VerificationText and ReadText their common wording. Play adds what only
 * it has, such as pace, seek and loops. The functions only read the report they are given, so its
 * counters must be final before the call.
 */
#include "commands/RecordPlayReports.h"

#include "output/ToolUnits.h"

#include <algorithm>
#include <cstdio>

namespace LocalReplayTool
{
	namespace
	{
		std::string PaceName(EPlayPace Pace)
		{
			switch (Pace)
			{
			case EPlayPace::Fast:
				return "fast";
			case EPlayPace::RealTime:
				return "realtime";
			case EPlayPace::Follow:
				return "follow";
			}
			// The switch has no default label, so a compiler can point out an enumerator added
			// later. This return covers a value outside the three names.
			return "fast";
		}

		std::string VerificationText(const FPlayReport& Report)
		{
			// Only framed replays carry frames that can be compared, so for others the text says
			// that nothing was checked and does not suggest a match.
			if (!Report.bFramed)
			{
				return "not checked (the replay was not recorded by localreplay)";
			}
			const uint32_t Verified = Report.Stats.FramesVerified;
			return (Verified == 1 ? "the only frame matched" : "all " + CountOf(static_cast<int64_t>(Verified), "frame") + " matched") + std::string(" the synthetic match");
		}

		std::string RateSuffix(double Rate)
		{
			// A rate of 0 or less means none was set, and the suffix disappears. A rate of 2 gives
			// " at 2x".
			return Rate > 0.0 ? " at " + RateText(Rate) : std::string();
		}

		// ", 1.2 MB in 1,801 frames": what was read.
		std::string ReadText(const FPlayReport& Report)
		{
			return FormatBytes(static_cast<int64_t>(Report.Stats.Bytes)) + (Report.bFramed ? " in " + CountOf(Report.Stats.Frames, "frame") : std::string());
		}
	}

	std::string StartPointText(const FGotoResult& Seek)
	{
		// A negative checkpoint index means that the seek began at the start of the stream. The
		// extra time follows in both cases, as the distance between that point and the time asked
		// for.
		return (Seek.CheckpointIndex < 0 ? std::string("the start") : "checkpoint " + std::to_string(Seek.CheckpointIndex) + " (" + FormatReplayTime(static_cast<uint32_t>(Seek.CheckpointStartTime)) + ")") + " " +
			FormatSecondsMs(Seek.ExtraTimeMS);
	}

	std::string RateText(double Rate)
	{
		char Text[32];
		// %g drops trailing zeros, so 2.0 becomes "2x" and 0.5 stays "0.5x". Its six significant
		// digits fit the buffer with ease.
		std::snprintf(Text, sizeof(Text), "%g", Rate);
		return std::string(Text) + "x";
	}

	FJson RecordReportToJson(const FRecordReport& Report)
	{
		FJson Document = MakeJsonDocument("record");
		Document["name"] = Report.Name;
		Document["file"] = Report.File;
		Document["file_size_bytes"] = SizeOrNull(Report.FileSize);
		Document["length_ms"] = Report.LengthMs;
		Document["frames"] = Report.Frames;
		Document["actors"] = Report.Actors;
		Document["frames_per_second"] = Report.FramesPerSecond;
		Document["stream_bytes"] = Report.StreamBytes;
		Document["checkpoints"] = Report.Checkpoints;
		Document["checkpoint_interval_ms"] = Report.CheckpointIntervalMs;
		Document["event_writes"] = Report.EventWrites;
		Document["events"] = Report.Events;
		Document["network_version"] = Report.NetworkVersion;
		Document["changelist"] = Report.Changelist;
		Document["realtime"] = Report.bRealTime;
		Document["real_seconds"] = Report.RealSeconds;
		Document["interrupted"] = Report.bInterrupted;
		return Document;
	}

	// Each label is padded to 13 characters after a two-space indent, so the values line up; the
	// play and watch summaries use the same column.
	std::string RecordReportToText(const FRecordReport& Report)
	{
		std::string Out = "Recorded '" + Report.Name + "' to " + Report.File + "\n";
		Out += "  game time    " + FormatReplayTime(Report.LengthMs) + ", " + CountOf(Report.Frames, "frame") + " of " + CountOf(Report.Actors, "actor") + " at " + std::to_string(Report.FramesPerSecond) + " fps\n";
		// The rate is per second of game time, not of time spent recording, so it holds for a
		// recording made faster than real time. Dividing by 1000.0 keeps the fraction: 1500 ms
		// count as 1.5 s, not 1.
		Out += "  stream       " + FormatBytes(static_cast<int64_t>(Report.StreamBytes)) + " (" + FormatRate(static_cast<double>(Report.StreamBytes), Report.LengthMs / 1000.0) + " of game)\n";
		Out += "  checkpoints  " + FormatCount(Report.Checkpoints) + (Report.CheckpointIntervalMs > 0 ? ", every " + FormatReplayTime(Report.CheckpointIntervalMs) : std::string()) + "\n";
		// Two counts are shown because updating an event writes it again: 3 events with 2 updates
		// make 5 writes.
		Out += "  events       " + FormatCount(static_cast<int64_t>(Report.Events)) + " (" + CountOf(Report.EventWrites, "write") + " with updates)\n";
		Out += "  file         " + FormatBytes(Report.FileSize) + "\n";
		Out += "  took         " + FormatElapsed(Report.RealSeconds) + (Report.bRealTime ? " (real time)" : "") + "\n";
		return Out;
	}

	FJson PlayStatsToJson(const FPlayReport& Report)
	{
		const FPlayStats& Stats = Report.Stats;
		FJson Out = FJson::object();
		Out["length_ms"] = Report.LengthMs;
		Out["stream_bytes_read"] = Stats.Bytes;
		Out["frames_read"] = Stats.Frames;
		Out["frames_verified"] = Stats.FramesVerified;
		Out["synthetic"] = Report.bFramed;
		// UINT32_MAX marks that no first frame was seen, which leaves 0 free as a real frame
		// number. The last frame has no such mark, so the frame count decides whether it is null.
		Out["first_frame"] = Stats.FirstFrame == UINT32_MAX ? FJson(nullptr) : FJson(Stats.FirstFrame);
		Out["last_frame"] = Stats.Frames == 0 ? FJson(nullptr) : FJson(Stats.LastFrame);
		Out["last_frame_time_ms"] = Stats.LastTimeMs;
		Out["reached_end"] = Stats.bReachedEnd;
		Out["was_live"] = Stats.bSawLive;
		Out["real_seconds"] = Stats.RealSeconds;
		// With no measurable time the rate is 0 instead of a division by zero, which would give
		// infinity or NaN, neither of which JSON can express.
		Out["bytes_per_second"] = Stats.RealSeconds > 0.0 ? static_cast<double>(Stats.Bytes) / Stats.RealSeconds : 0.0;
		return Out;
	}

	FJson PlayReportToJson(const FPlayReport& Report)
	{
		FJson Document = MakeJsonDocument("play");
		Document["replay"] = Report.Replay;
		Document["pace"] = PaceName(Report.Pace);
		Document["rate"] = Report.Rate > 0.0 ? FJson(Report.Rate) : FJson(nullptr);
		// UINT32_MAX stands for no end time and becomes null, so the marker does not leak out as a
		// time of some 49 days.
		Document["until_ms"] = Report.UntilMs != UINT32_MAX ? FJson(Report.UntilMs) : FJson(nullptr);
		Document["loops"] = Report.PassesDone;
		Document["start_ms"] = Report.StartMs;
		Document["starts_at_checkpoint"] = Report.bStartsAtCheckpoint;
		// Puts the shared statistics at the top level beside the fields of play, so scripts find
		// them under the same keys as in the watch document.
		Document.update(PlayStatsToJson(Report));
		Document["reached_until"] = Report.Stats.bReachedUntil;
		// The "seek" key is present only if a seek took place, so a reader has to test for it.
		if (Report.bSought)
		{
			const FGotoResult& Seek = Report.Seek;
			Document["seek"] = {{"requested_ms", Report.StartMs}, {"result", FString(LexToString(Seek.Result)).ToUtf8()}, {"checkpoint_index", Seek.CheckpointIndex},
				{"checkpoint_time_ms", Seek.CheckpointStartTime}, {"extra_ms", Seek.ExtraTimeMS}};
		}
		return Document;
	}

	std::string PlayReportToText(const FPlayReport& Report)
	{
		const FPlayStats& Stats = Report.Stats;
		const std::string Reached = Stats.bReachedUntil ? "to " + FormatReplayTime(Report.UntilMs) : std::string("to the end");
		std::string Out = "Played '" + Report.Replay + "' " + Reached + ": " + FormatReplayTime(Report.LengthMs) + " of game, " + ReadText(Report) + "\n";
		if (Report.bSought)
		{
			Out += "  started at   " + StartPointText(Report.Seek) + " for " + FormatReplayTime(Report.StartMs) + (Report.bStartedAtClipCheckpoint ? " (the clip's first checkpoint)" : "") + "\n";
		}
		// Tests the passes asked for but prints those done. With 3 asked for and 2 done it says "2
		// times", and a plain single pass gets no line.
		if (Report.Passes != 1)
		{
			Out += "  looped       " + CountOf(Report.PassesDone, "time") + "\n";
		}
		Out += "  checked      " + VerificationText(Report) + "\n";
		// This rate is per second of real time, unlike the one in the recording summary, as it
		// tells how fast the stream was read.
		Out += "  took         " + FormatElapsed(Stats.RealSeconds) + " (" + FormatRate(static_cast<double>(Stats.Bytes), Stats.RealSeconds) + ", " + PaceName(Report.Pace) + RateSuffix(Report.Rate) + ")\n";
		return Out;
	}

	FJson WatchReportToJson(const FPlayReport& Report)
	{
		FJson Document = MakeJsonDocument("watch");
		Document["replay"] = Report.Replay;
		Document.update(PlayStatsToJson(Report));
		return Document;
	}

	std::string WatchReportToText(const FPlayReport& Report)
	{
		const FPlayStats& Stats = Report.Stats;
		// Takes the later of the two times so that the summary is not shorter than what was read:
		// a length of 60000 ms with a last frame at 61500 ms is shown as 61500 ms.
		std::string Out = "Watched '" + Report.Replay + "' to the end: " + FormatReplayTime(std::max(Report.LengthMs, Stats.LastTimeMs)) + " of game, " + ReadText(Report) + "\n";
		Out += "  live         " + std::string(Stats.bSawLive ? "yes, followed while it was recorded" : "no, it had already finished") + "\n";
		Out += "  checked      " + VerificationText(Report) + "\n";
		Out += "  took         " + FormatElapsed(Stats.RealSeconds) + "\n";
		return Out;
	}
}
