// The text and JSON renderings of one report tell the same story: every number the JSON holds
// is the one the text shows, in the text's human form, and what the text leaves out or adds
// (a seek line, loops, the pace) follows the same fields.

#include "commands/RecordPlayReports.h"
#include "output/ToolUnits.h"

#include <gtest/gtest.h>

using namespace LocalReplayTool;

namespace
{
	bool Contains(const std::string& Text, const std::string& Part)
	{
		return Text.find(Part) != std::string::npos;
	}

	FRecordReport MakeRecordReport(uint32_t LengthMs, uint32_t IntervalMs, bool bRealTime, int64_t FileSize)
	{
		FRecordReport Report;
		Report.Name = "match1";
		Report.File = "/demos/match1.replay";
		Report.FileSize = FileSize;
		Report.LengthMs = LengthMs;
		Report.FramesPerSecond = 30;
		Report.Frames = LengthMs * 30 / 1000 + 1;
		Report.Actors = 40;
		Report.StreamBytes = 1234567;
		Report.Checkpoints = IntervalMs == 0 ? 0 : LengthMs / IntervalMs;
		Report.CheckpointIntervalMs = IntervalMs;
		Report.EventWrites = 17;
		Report.Events = 9;
		Report.NetworkVersion = 3;
		Report.Changelist = 4;
		Report.bRealTime = bRealTime;
		Report.RealSeconds = 1.25;
		return Report;
	}
}

TEST(ReportRendering, RecordTextShowsTheNumbersOfItsJson)
{
	const FRecordReport Reports[] = {
		MakeRecordReport(60000, 30000, false, 2000000),
		MakeRecordReport(1000, 0, true, 4096),
		MakeRecordReport(90500, 10000, false, -1),
	};
	for (const FRecordReport& Report : Reports)
	{
		const FJson Json = RecordReportToJson(Report);
		const std::string Text = RecordReportToText(Report);
		SCOPED_TRACE(Text);
		EXPECT_EQ(Json["command"], "record");
		EXPECT_TRUE(Contains(Text, "Recorded '" + Json["name"].get<std::string>() + "' to " + Json["file"].get<std::string>()));
		EXPECT_TRUE(Contains(Text, FormatReplayTime(Json["length_ms"].get<uint32_t>()) + ", " + CountOf(Json["frames"].get<int64_t>(), "frame") + " of " + CountOf(Json["actors"].get<int64_t>(), "actor") +
			" at " + std::to_string(Json["frames_per_second"].get<uint32_t>()) + " fps"));
		EXPECT_TRUE(Contains(Text, "stream       " + FormatBytes(Json["stream_bytes"].get<int64_t>())));
		EXPECT_TRUE(Contains(Text, "checkpoints  " + FormatCount(Json["checkpoints"].get<int64_t>())));
		const uint32_t Interval = Json["checkpoint_interval_ms"];
		EXPECT_EQ(Contains(Text, ", every " + FormatReplayTime(Interval)), Interval > 0);
		EXPECT_TRUE(Contains(Text, "events       " + FormatCount(Json["events"].get<int64_t>()) + " (" + CountOf(Json["event_writes"].get<int64_t>(), "write") + " with updates)"));
		EXPECT_TRUE(Contains(Text, "file         " + FormatBytes(Json["file_size_bytes"].is_null() ? -1 : Json["file_size_bytes"].get<int64_t>())));
		EXPECT_TRUE(Contains(Text, "took         " + FormatElapsed(Json["real_seconds"].get<double>())));
		EXPECT_EQ(Contains(Text, "(real time)"), Json["realtime"].get<bool>());
	}
}

TEST(ReportRendering, PlayAndWatchTextShowTheNumbersOfTheirJson)
{
	struct FCase
	{
		bool bFramed;
		bool bSought;
		uint32_t Passes;
		double Rate;
		bool bReachedUntil;
		bool bLive;
	};
	const FCase Cases[] = {
		{true, false, 1, 0.0, false, false},
		{true, true, 3, 4.0, true, false},
		{false, true, 0, 0.5, false, true},
		{true, false, 1, 0.0, false, true},
	};
	for (const FCase& Case : Cases)
	{
		FPlayReport Report;
		Report.Command = "play";
		Report.Replay = "match1";
		Report.Pace = Case.Rate > 0.0 ? EPlayPace::RealTime : (Case.bLive ? EPlayPace::Follow : EPlayPace::Fast);
		Report.Rate = Case.Rate;
		Report.UntilMs = Case.bReachedUntil ? 42000 : UINT32_MAX;
		Report.Passes = Case.Passes;
		Report.PassesDone = Case.Passes == 0 ? 7 : Case.Passes;
		Report.bSought = Case.bSought;
		Report.StartMs = 12000;
		Report.Seek.Result = EStreamingOperationResult::Success;
		Report.Seek.CheckpointIndex = 1;
		Report.Seek.CheckpointStartTime = 10000;
		Report.Seek.ExtraTimeMS = 2000;
		Report.LengthMs = 60000;
		Report.bFramed = Case.bFramed;
		Report.Stats.Bytes = 765432;
		Report.Stats.Frames = 1801;
		// Unlike the frames read, so that a rendering showing one for the other is caught.
		Report.Stats.FramesVerified = Case.bFramed ? 1790 : 0;
		Report.Stats.FirstFrame = 0;
		Report.Stats.LastFrame = 1800;
		Report.Stats.LastTimeMs = Case.bLive ? 61000 : 60000;
		Report.Stats.bReachedUntil = Case.bReachedUntil;
		Report.Stats.bSawLive = Case.bLive;
		Report.Stats.RealSeconds = 0.5;

		const FJson Json = PlayReportToJson(Report);
		const std::string Text = PlayReportToText(Report);
		SCOPED_TRACE(Text);
		const std::string Read = FormatBytes(Json["stream_bytes_read"].get<int64_t>()) + (Json["synthetic"].get<bool>() ? " in " + CountOf(Json["frames_read"].get<int64_t>(), "frame") : std::string());
		EXPECT_TRUE(Contains(Text, FormatReplayTime(Json["length_ms"].get<uint32_t>()) + " of game, " + Read + "\n"));
		EXPECT_EQ(Contains(Text, "to " + FormatReplayTime(42000) + ":"), Json["reached_until"].get<bool>());
		EXPECT_EQ(Contains(Text, "started at"), Json.contains("seek"));
		if (Json.contains("seek"))
		{
			const FJson& Seek = Json["seek"];
			EXPECT_TRUE(Contains(Text, "started at   checkpoint " + std::to_string(Seek["checkpoint_index"].get<int32_t>()) + " (" + FormatReplayTime(Seek["checkpoint_time_ms"].get<uint32_t>()) + ") " +
				FormatSecondsMs(Seek["extra_ms"].get<int64_t>()) + " for " + FormatReplayTime(Seek["requested_ms"].get<uint32_t>())));
		}
		EXPECT_EQ(Contains(Text, "looped       " + CountOf(Json["loops"].get<int64_t>(), "time")), Case.Passes != 1);
		EXPECT_TRUE(Contains(Text, ", " + Json["pace"].get<std::string>() + (Json["rate"].is_null() ? ")" : " at " + RateText(Json["rate"].get<double>()) + ")")));
		EXPECT_EQ(Contains(Text, "all " + CountOf(Json["frames_verified"].get<int64_t>(), "frame") + " matched"), Json["synthetic"].get<bool>());

		const FJson WatchJson = WatchReportToJson(Report);
		const std::string WatchText = WatchReportToText(Report);
		EXPECT_EQ(WatchJson["command"], "watch");
		const FJson Stats = PlayStatsToJson(Report);
		for (const auto& [Key, Value] : Stats.items())
		{
			EXPECT_EQ(WatchJson[Key], Json[Key]) << Key;
		}
		const uint32_t Watched = std::max(WatchJson["length_ms"].get<uint32_t>(), WatchJson["last_frame_time_ms"].get<uint32_t>());
		EXPECT_TRUE(Contains(WatchText, "to the end: " + FormatReplayTime(Watched) + " of game, " + Read + "\n")) << WatchText;
		EXPECT_EQ(Contains(WatchText, "yes, followed while it was recorded"), WatchJson["was_live"].get<bool>()) << WatchText;
	}
}
