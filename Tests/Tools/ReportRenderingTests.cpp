// The text and JSON renderings of one report tell the same story: every number the JSON holds
// is the one the text shows, in the text's human form, and what the text leaves out or adds
// (a seek line, loops, the pace) follows the same fields.

#include "commands/InspectReports.h"
#include "commands/RecordPlayReports.h"
#include "output/ToolUnits.h"

#include <gtest/gtest.h>

using namespace LocalReplayTool;

namespace
{
	// Plain case-sensitive substring search, not anchored to a line. Callers put the label's
	// padding or the closing "\n" into Part when the position in the row matters, and compare the
	// result with a bool when the part must also be absent.
	bool Contains(const std::string& Text, const std::string& Part)
	{
		return Text.find(Part) != std::string::npos;
	}

	// Builds a report whose derived fields agree with its arguments, so the cases differ only in
	// what the test varies. A FileSize of -1 means the size is unknown; the JSON side may then
	// hold null.
	FRecordReport MakeRecordReport(uint32_t LengthMs, uint32_t IntervalMs, bool bRealTime, int64_t FileSize)
	{
		FRecordReport Report;
		Report.Name = "match1";
		Report.File = "/demos/match1.replay";
		Report.FileSize = FileSize;
		Report.LengthMs = LengthMs;
		Report.FramesPerSecond = 30;
		// One frame per 1/30 s plus the one at time zero: 60000 ms gives 1801, 90500 ms gives
		// 2716. The product is computed in 32 bits, so lengths above about 143 million ms would
		// wrap.
		Report.Frames = LengthMs * 30 / 1000 + 1;
		Report.Actors = 40;
		Report.StreamBytes = 1234567;
		// An interval of 0 means no checkpoints, and the test for it also keeps the division from
		// failing. 90500 ms at 10000 ms gives 9.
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
	// An ordinary recording, one in real time without checkpoints, and one with an unknown file
	// size, so each optional part of the text is met both present and absent.
	const FRecordReport Reports[] = {
		MakeRecordReport(60000, 30000, false, 2000000),
		MakeRecordReport(1000, 0, true, 4096),
		MakeRecordReport(90500, 10000, false, -1),
	};
	for (const FRecordReport& Report : Reports)
	{
		const FJson Json = RecordReportToJson(Report);
		// Both renderings come from the same report, and the expected text is built from the
		// JSON's values with the shared format helpers. A rendering that reads the wrong field
		// fails here; a mistake inside a helper would show on both sides and pass.
		const std::string Text = RecordReportToText(Report);
		SCOPED_TRACE(Text);
		EXPECT_EQ(Json["command"], "record");
		EXPECT_TRUE(Contains(Text, "Recorded '" + Json["name"].get<std::string>() + "' to " + Json["file"].get<std::string>()));
		EXPECT_TRUE(Contains(Text, FormatReplayTime(Json["length_ms"].get<uint32_t>()) + ", " + CountOf(Json["frames"].get<int64_t>(), "frame") + " of " + CountOf(Json["actors"].get<int64_t>(), "actor") +
			" at " + std::to_string(Json["frames_per_second"].get<uint32_t>()) + " fps"));
		EXPECT_TRUE(Contains(Text, "stream       " + FormatBytes(Json["stream_bytes"].get<int64_t>())));
		EXPECT_TRUE(Contains(Text, "checkpoints  " + FormatCount(Json["checkpoints"].get<int64_t>())));
		const uint32_t Interval = Json["checkpoint_interval_ms"];
		// Comparing two bools checks both directions: with an interval the phrase must be there,
		// and with 0 the text must not say "every" followed by the zero time.
		EXPECT_EQ(Contains(Text, ", every " + FormatReplayTime(Interval)), Interval > 0);
		EXPECT_TRUE(Contains(Text, "events       " + FormatCount(Json["events"].get<int64_t>()) + " (" + CountOf(Json["event_writes"].get<int64_t>(), "write") + " with updates)"));
		// null is turned back into -1, so the text must show whatever FormatBytes gives for an
		// unknown size.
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
	// In order: a plain fast play, a sought and looped one that stops at a given time, a live one
	// without frame information, and a live one that is followed.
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
		// A rate above 0 decides first, so the third case is RealTime although it is live; only
		// the fourth becomes Follow, and the first is Fast.
		Report.Pace = Case.Rate > 0.0 ? EPlayPace::RealTime : (Case.bLive ? EPlayPace::Follow : EPlayPace::Fast);
		Report.Rate = Case.Rate;
		// Only the second case has a stop time. The others hold UINT32_MAX, and the check for "to"
		// and the time of 42000 ms below must then find nothing.
		Report.UntilMs = Case.bReachedUntil ? 42000 : UINT32_MAX;
		Report.Passes = Case.Passes;
		// With Passes at 0 the passes done are set separately to 7, so the two fields differ
		// there; otherwise they are equal.
		Report.PassesDone = Case.Passes == 0 ? 7 : Case.Passes;
		Report.bSought = Case.bSought;
		// The seek's numbers must add up to this: the checkpoint at 10000 ms plus 2000 ms of extra
		// time.
		Report.StartMs = 12000;
		Report.Seek.Result = EStreamingOperationResult::Success;
		Report.Seek.CheckpointIndex = 1;
		Report.Seek.CheckpointStartTime = 10000;
		Report.Seek.ExtraTimeMS = 2000;
		Report.LengthMs = 60000;
		Report.bFramed = Case.bFramed;
		Report.Stats.Bytes = 765432;
		// Agrees with the frame range below: 0 to 1800, both included, is 1801 frames.
		Report.Stats.Frames = 1801;
		// Unlike the frames read, so that a rendering showing one for the other is caught.
		Report.Stats.FramesVerified = Case.bFramed ? 1790 : 0;
		Report.Stats.FirstFrame = 0;
		Report.Stats.LastFrame = 1800;
		// A live replay can grow past the length first read. 61000 against 60000 makes the larger
		// of the two matter in the watch text.
		Report.Stats.LastTimeMs = Case.bLive ? 61000 : 60000;
		Report.Stats.bReachedUntil = Case.bReachedUntil;
		Report.Stats.bSawLive = Case.bLive;
		Report.Stats.RealSeconds = 0.5;

		const FJson Json = PlayReportToJson(Report);
		const std::string Text = PlayReportToText(Report);
		SCOPED_TRACE(Text);
		// The frame count belongs to the text only when the JSON says the stream is synthetic. The
		// same string is expected in the watch text further down.
		const std::string Read = FormatBytes(Json["stream_bytes_read"].get<int64_t>()) + (Json["synthetic"].get<bool>() ? " in " + CountOf(Json["frames_read"].get<int64_t>(), "frame") : std::string());
		EXPECT_TRUE(Contains(Text, FormatReplayTime(Json["length_ms"].get<uint32_t>()) + " of game, " + Read + "\n"));
		EXPECT_EQ(Contains(Text, "to " + FormatReplayTime(42000) + ":"), Json["reached_until"].get<bool>());
		EXPECT_EQ(Contains(Text, "started at"), Json.contains("seek"));
		// The JSON is const, and reading a missing key of a const nlohmann object is undefined, so
		// the key is tested before it is used.
		if (Json.contains("seek"))
		{
			const FJson& Seek = Json["seek"];
			EXPECT_TRUE(Contains(Text, "started at   checkpoint " + std::to_string(Seek["checkpoint_index"].get<int32_t>()) + " (" + FormatReplayTime(Seek["checkpoint_time_ms"].get<uint32_t>()) + ") " +
				FormatSecondsMs(Seek["extra_ms"].get<int64_t>()) + " for " + FormatReplayTime(Seek["requested_ms"].get<uint32_t>())));
		}
		// Any pass count but 1 must give the line, including 0.
		EXPECT_EQ(Contains(Text, "looped       " + CountOf(Json["loops"].get<int64_t>(), "time")), Case.Passes != 1);
		// Without a rate the parenthesis closes right after the pace, so a rate shown by mistake
		// breaks the match.
		EXPECT_TRUE(Contains(Text, ", " + Json["pace"].get<std::string>() + (Json["rate"].is_null() ? ")" : " at " + RateText(Json["rate"].get<double>()) + ")")));
		EXPECT_EQ(Contains(Text, "all " + CountOf(Json["frames_verified"].get<int64_t>(), "frame") + " matched"), Json["synthetic"].get<bool>());

		const FJson WatchJson = WatchReportToJson(Report);
		const std::string WatchText = WatchReportToText(Report);
		// The report still carries the command "play", so the watch rendering has to name its own
		// command.
		EXPECT_EQ(WatchJson["command"], "watch");
		const FJson Stats = PlayStatsToJson(Report);
		// The keys come from the shared statistics, so a field added there is compared in both
		// documents without a change here.
		for (const auto& [Key, Value] : Stats.items())
		{
			EXPECT_EQ(WatchJson[Key], Json[Key]) << Key;
		}
		// 61000 ms for the live cases, 60000 ms for the others, where length and last frame time
		// are equal.
		const uint32_t Watched = std::max(WatchJson["length_ms"].get<uint32_t>(), WatchJson["last_frame_time_ms"].get<uint32_t>());
		EXPECT_TRUE(Contains(WatchText, "to the end: " + FormatReplayTime(Watched) + " of game, " + Read + "\n")) << WatchText;
		EXPECT_EQ(Contains(WatchText, "yes, followed while it was recorded"), WatchJson["was_live"].get<bool>()) << WatchText;
	}
}

namespace
{
	// A small replay's inspection: two data chunks, a checkpoint and an event.
	FInspection MakeInspection(bool bEncrypted, bool bLive, const std::string& Cipher)
	{
		FInspection Inspection;
		Inspection.Path = "/demos/match1.replay";
		Inspection.FileSize = 123456;
		Inspection.bOpened = true;
		Inspection.bIndexValid = true;
		FLocalFileReplayInfo& Index = Inspection.Index;
		Index.LengthInMS = 65000;
		Index.NetworkVersion = 3;
		Index.Changelist = 4;
		Index.FriendlyName = FString::FromUtf8("Final round");
		Index.bIsLive = bLive;
		Index.bCompressed = bEncrypted;
		Index.bEncrypted = bEncrypted;
		// Only the field's length counts here: it becomes "40-byte key field" in the text.
		Index.EncryptionKey.SetNum(bEncrypted ? 40 : 0);
		Index.TotalStreamSize = 500000;
		Index.HeaderChunkIndex = 0;
		const ELocalFileChunkKind Kinds[] = {ELocalFileChunkKind::Header, ELocalFileChunkKind::Event, ELocalFileChunkKind::Data, ELocalFileChunkKind::Checkpoint, ELocalFileChunkKind::Data};
		// Each chunk's second offset lies 8 bytes after its first, and chunks are 10000 apart:
		// chunk 2 has 20586 and 20594. The entries below repeat the second one.
		for (int32 i = 0; i < 5; ++i)
		{
			Index.Chunks.Add({Kinds[i], 1000 * (i + 1), 586 + 10000 * i, 594 + 10000 * i});
		}
		// The first number is an index into Chunks and must point at a chunk of the matching kind,
		// here 2 and 4. The two streams of 250000 bytes add up to TotalStreamSize, and the second
		// starts at 250000.
		Index.DataChunks.Add({2, 0, 30000, 3000, 250000, 20594, 0});
		Index.DataChunks.Add({4, 30001, 65000, 4000, 250000, 40594, 250000});
		Index.Checkpoints.Add({3, FString::FromUtf8("checkpoint0"), FString::FromUtf8("checkpoint"), FString::FromUtf8("1"), 30000, 30000, 4000, 30594});
		Index.Events.Add({1, FString::FromUtf8("match1_kill"), FString::FromUtf8("kills"), FString::FromUtf8("red"), 12000, 12000, 2000, 10594});
		Inspection.Protection.Kind = bEncrypted ? "key-in-file" : "none";
		Inspection.Protection.Cipher = Cipher;
		return Inspection;
	}
}

TEST(ReportRendering, InfoTextShowsTheHeadAndTablesOfItsJson)
{
	struct FCase
	{
		bool bEncrypted;
		bool bLive;
		const char* Cipher;
		bool bDamaged;
	};
	// Plain, encrypted with a known cipher, encrypted while still live so that no cipher is named
	// yet, and damaged.
	const FCase Cases[] = {
		{false, false, "", false},
		{true, false, "AES-256-GCM", false},
		{true, true, "", false},
		{false, false, "", true},
	};
	for (const FCase& Case : Cases)
	{
		FInspection Inspection = MakeInspection(Case.bEncrypted, Case.bLive, Case.Cipher);
		if (Case.bDamaged)
		{
			// The reader stopped at the last chunk: what it read is still shown.
			Inspection.bIndexValid = false;
			// 40586 is the first offset of chunk 4, the last one: 586 + 10000 * 4.
			Inspection.Problems.emplace_back(40586, "the chunk's size runs past the end of the file", "ChunkSize");
		}
		Inspection.Warnings.emplace_back(-1, "the file is marked live", "Live");
		const FJson Json = InspectionToJson(Inspection);
		const std::string Text = InspectionToText(Inspection, true);
		SCOPED_TRACE(Text);
		// The index must be shown even when it is not valid, as in the damaged case. The checks
		// below read the head and the tables, so they cannot go on without it.
		ASSERT_TRUE(ShowsIndex(Inspection));
		EXPECT_EQ(Json["ok"], !Case.bDamaged);
		const FJson& Head = Json["head"];
		EXPECT_TRUE(Contains(Text, "File        " + Json["path"].get<std::string>() + "\n"));
		EXPECT_TRUE(Contains(Text, "Length      " + FormatReplayTime(Head["length_ms"].get<uint32_t>()) + "\n"));
		EXPECT_TRUE(Contains(Text, "Friendly    " + Head["friendly_name"].get<std::string>() + "\n"));
		EXPECT_TRUE(Contains(Text, "Protection  " + Head["protection_note"].get<std::string>() + "\n"));
		EXPECT_TRUE(Contains(Text, "Versions    network " + std::to_string(Head["network_version"].get<uint32_t>()) + ", changelist " + std::to_string(Head["changelist"].get<uint32_t>())));
		const std::string Field = std::to_string(Head["encryption_key_bytes"].get<int>()) + "-byte key field";
		// Three wordings, chosen by the JSON: not encrypted, encrypted with a named cipher, or
		// encrypted with the cipher null.
		if (!Head["encrypted"].get<bool>())
		{
			EXPECT_TRUE(Contains(Text, ", not encrypted\n"));
		}
		else if (Head["cipher"].is_string())
		{
			EXPECT_TRUE(Contains(Text, "encrypted with " + Head["cipher"].get<std::string>() + " (" + Field + ")\n"));
		}
		else
		{
			EXPECT_TRUE(Contains(Text, "encrypted (" + Field + (Head["live"].get<bool>() ? ", its cipher named when the recording completes)" : "")));
		}
		EXPECT_EQ(Contains(Text, "Stored      "), Head["compressed"].get<bool>() || Head["encrypted"].get<bool>());
		// The total comes from the JSON but the counts by kind are literal, so they must change
		// together with Kinds in the fixture.
		EXPECT_TRUE(Contains(Text, "Chunks      " + std::to_string(Json["chunks"].size()) + ": 1 header, 2 data, 1 checkpoint, 1 event\n"));
		for (const FJson& Data : Json["data_chunks"])
		{
			EXPECT_TRUE(Contains(Text, FormatReplayTime(Data["start_ms"].get<uint32_t>()) + "  " + FormatReplayTime(Data["end_ms"].get<uint32_t>())));
			// The newline pins the stream offset as the last column of its row.
			EXPECT_TRUE(Contains(Text, FormatCount(Data["stream_offset"].get<int64_t>()) + "\n"));
		}
		EXPECT_TRUE(Contains(Text, Json["checkpoints"][0]["id"].get<std::string>()));
		EXPECT_TRUE(Contains(Text, Json["events"][0]["group"].get<std::string>() + "  " + Json["events"][0]["id"].get<std::string>()));
		EXPECT_TRUE(Contains(Text, "\nNote: " + Json["warnings"][0]["reason"].get<std::string>() + "\n"));
		EXPECT_FALSE(Contains(InspectionToText(Inspection, false), "Note: ")) << "-q leaves the notes out";
		EXPECT_EQ(Json["problems"].size(), Case.bDamaged ? 1u : 0u);
	}
}

TEST(ReportRendering, ListTextShowsTheReplaysOfItsJson)
{
	FListReport Report;
	Report.DemoDir = "/demos/";
	Report.Sort = "time";
	// Neither ascending nor natural name order, so a rendering that sorts by name again would fail
	// the row search below.
	const char* Names[] = {"match10", "match2", "cut"};
	for (int i = 0; i < 3; ++i)
	{
		FListEntry Entry;
		Entry.Info.Name = FString::FromUtf8(Names[i]);
		Entry.Info.FriendlyName = FString::FromUtf8(std::string("Round ") + std::to_string(i));
		Entry.Info.LengthInMS = 60000 + 1000 * i;
		Entry.Info.SizeInBytes = 400000 + i;
		Entry.Info.Changelist = 7 + i;
		Entry.Info.bIsLive = i == 2;
		// The third replay is both live and abandoned, which tests that the text prefers
		// "abandoned".
		Entry.bAbandoned = i == 2;
		Entry.bArchived = i == 1;
		// The first replay has no known file size: null in the JSON, a lone dash in the row.
		Entry.FileSize = i == 0 ? -1 : 500000;
		Report.Replays.push_back(Entry);
	}
	const FJson Json = ListReportToJson(Report);
	const std::string Text = ListReportToText(Report, false);
	SCOPED_TRACE(Text);
	std::string Quiet;
	// Each search starts after the previous row's beginning, so rows in another order than the
	// JSON's are not found.
	size_t At = 0;
	for (const FJson& Replay : Json["replays"])
	{
		const std::string Name = Replay["name"];
		Quiet += Name + "\n";
		// Rows in the report's order, each with its numbers and state.
		const size_t Row = Text.find(Name + "  ", At);
		// Stops the test here, since substr would throw on a position of npos.
		ASSERT_NE(Row, std::string::npos) << Name;
		const std::string Line = Text.substr(Row, Text.find('\n', Row) - Row);
		At = Row + 1;
		EXPECT_TRUE(Contains(Line, Replay["friendly_name"].get<std::string>()));
		EXPECT_TRUE(Contains(Line, FormatReplayTime(Replay["length_ms"].get<uint32_t>())));
		// The file's size, then the stream's (the fixture's differ, so a swap is caught).
		const size_t FileSizeAt = Line.find(Replay["file_size_bytes"].is_null() ? std::string("  -  ") : "  " + FormatBytes(Replay["file_size_bytes"].get<int64_t>()));
		const size_t StreamAt = Line.find("  " + FormatBytes(Replay["size_bytes"].get<int64_t>()));
		// Both positions must be found before their order means anything: npos is the largest
		// value, so a missing stream size alone would still satisfy the comparison.
		EXPECT_NE(FileSizeAt, std::string::npos) << Line;
		EXPECT_NE(StreamAt, std::string::npos) << Line;
		EXPECT_LT(FileSizeAt, StreamAt) << Line;
		const std::string State = Replay["abandoned"].get<bool>() ? "abandoned" : Replay["live"].get<bool>() ? "live" : Replay["archived"].get<bool>() ? "archived" : "";
		// The state must end the row. The length is compared first because the subtraction would
		// wrap on a shorter line. An empty state matches any ending, so the first row's state is
		// not checked.
		EXPECT_EQ(Line.size() >= State.size() && Line.compare(Line.size() - State.size(), State.size(), State) == 0, true) << Line;
	}
	EXPECT_TRUE(Contains(Text, "\n1 recording was cut off before it finished; finish with: localreplay recover cut\n"));
	// Quiet output is the bare names, one to a line, without the table or the hint about cut-off
	// recordings.
	EXPECT_EQ(ListReportToText(Report, true), Quiet);
	EXPECT_EQ(UnreadableWarning(Report), "");

	// The same report is reused without replays, now with a changelist filter and two unreadable
	// files.
	Report.Replays.clear();
	Report.Changelist = 9;
	Report.Unreadable = {{"torn.replay", true}, {"junk.replay", false}};
	const FJson Empty = ListReportToJson(Report);
	// With a filter set, the empty list says that the filter may be the cause.
	EXPECT_EQ(ListReportToText(Report, false), "No replays in /demos/ that match the version filter.\n");
	// The JSON gives the path with the directory in front, while the warning names the directory
	// once and then the bare files.
	EXPECT_EQ(Empty["unreadable"][0]["file"], "/demos/torn.replay");
	EXPECT_EQ(Empty["unreadable"][1]["recoverable"], false);
	// Only the recoverable file is offered to recover.
	EXPECT_TRUE(Contains(UnreadableWarning(Report), "2 files in /demos/ cannot be read and are not listed: torn.replay, junk.replay"));
	// The closing parenthesis right after torn.replay shows that junk.replay does not follow it in
	// the command.
	EXPECT_TRUE(Contains(UnreadableWarning(Report), "localreplay recover torn.replay)"));
}
