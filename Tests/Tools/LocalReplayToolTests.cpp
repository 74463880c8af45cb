// The localreplay tool as users run it: a separate process in an empty folder of its own, its exit
// status, what it prints on stdout and stderr, and what it leaves on disk.

#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

using FJson = nlohmann::json;

namespace
{
	// Takes whatever text the tool printed, so malformed or empty output must not end the test
	// program. Callers check is_discarded() before they read members.
	FJson ParseJson(const std::string& Text)
	{
		// The third argument turns exceptions off, so text that does not parse comes back as a
		// discarded value instead of throwing.
		return FJson::parse(Text, nullptr, false);
	}

	// Overwrites four bytes in place in the host's byte order and leaves the string's length
	// alone, so a patched replay differs from the original only in that field. Offset must lie
	// between 0 and size - 4.
	void PutU32(std::string& Bytes, int64_t Offset, uint32_t Value)
	{
		// A failed ASSERT in this helper returns from the helper, not from the test that called
		// it. The failure is still recorded, and Bytes then stays unpatched.
		ASSERT_GE(Offset, 0);
		ASSERT_LE(Offset + 4, static_cast<int64_t>(Bytes.size()));
		std::memcpy(Bytes.data() + Offset, &Value, 4);
	}

	// ESC, byte 0x1b, starts terminal colour and cursor sequences. One in either stream is enough
	// to show that the tool formatted its output for a terminal.
	bool HasEscape(const FToolRun& Run)
	{
		return Run.Out.find('\x1b') != std::string::npos || Run.Err.find('\x1b') != std::string::npos;
	}
}

// GoogleTest builds a new fixture object for each test, so each test has its own Tool and starts
// without replays. That is why several tests can reuse names such as "sealed" or "cut" without
// meeting each other's files.
class LocalReplayToolTest : public ::testing::Test
{
protected:
	// The limit is in seconds of real time for the whole process. Tests that run the demo raise it
	// to 600, and one that hunts for an endless loop lowers it to 60.
	FToolRun Run(const std::vector<std::string>& Args, double TimeoutSeconds = 120.0) const { return Tool.Run(Args, TimeoutSeconds); }

	// Runs a command that must succeed with a JSON document on stdout and nothing on stderr.
	FJson RunJson(const std::vector<std::string>& Args, double TimeoutSeconds = 120.0) const
	{
		// The checks below are EXPECTs because ASSERT can only be used in a function that returns
		// void. After a failure the caller still gets a document, possibly a discarded one.
		// Commands that should fail, or that run with --verbose, go through Run and ParseJson
		// instead, since this method insists on exit status 0 and an empty stderr.
		const FToolRun Result = Run(Args, TimeoutSeconds);
		EXPECT_TRUE(Result.bFinished);
		EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
		EXPECT_EQ(Result.Err, "");
		FJson Document = ParseJson(Result.Out);
		EXPECT_FALSE(Document.is_discarded()) << Result.Out;
		return Document;
	}

	// The listed replays by name.
	std::map<std::string, FJson> ListReplays(const std::vector<std::string>& Extra = {}) const
	{
		std::vector<std::string> Args = {"--json", "list"};
		// Extra lands after the command name, so filters and folder options are given as options
		// of list.
		Args.insert(Args.end(), Extra.begin(), Extra.end());
		const FJson Document = RunJson(Args);
		std::map<std::string, FJson> Replays;
		// A discarded document contains no key, so a failed listing yields an empty map here and
		// the failure already recorded by RunJson explains why.
		if (Document.contains("replays"))
		{
			for (const FJson& Replay : Document["replays"])
			{
				// Two listed replays with the same name would collapse into one entry, the later
				// one winning. The map answers whether a name is listed, not how often.
				Replays[Replay["name"].get<std::string>()] = Replay;
			}
		}
		return Replays;
	}

	FToolProcess Tool;
};

// Runs the demo twice: once as text with its defaults, then as JSON with a chosen name and length.
// The first run checks the wording a person sees, the second checks the numbers behind it. Both
// are also checked by what they leave on disk.
TEST_F(LocalReplayToolTest, DemoPassesEveryCheck)
{
	// Exactly what CI runs.
	const FToolRun Human = Run({"demo"}, 600.0);
	// A run that hit the time limit has no exit status or output worth comparing, so the test
	// stops here.
	ASSERT_TRUE(Human.bFinished);
	EXPECT_EQ(Human.ExitCode, 0) << Human.Out << Human.Err;
	EXPECT_NE(Human.Out.find("checks passed."), std::string::npos) << Human.Out;
	EXPECT_EQ(Human.Out.find("FAILED"), std::string::npos) << Human.Out;
	EXPECT_EQ(Human.Err, "");
	// A fresh process has to accept the replay the demo left behind, which shows that the file is
	// complete on disk and not just good within the demo's own process.
	EXPECT_EQ(Run({"verify", "sample-match"}).ExitCode, 0);
	// The report names the timeline page it wrote beside the replay.
	const std::string Page = Tool.GetWorkDir() + "/Saved/Demos/sample-match.timeline.html";
	EXPECT_NE(Human.Out.find("timeline   " + Page + "\n"), std::string::npos) << Human.Out;
	EXPECT_NE(FToolProcess::ReadFile(Page).find("<svg"), std::string::npos);

	const FJson Demo = RunJson({"--json", "demo", "--name", "short-match", "--duration", "3m"}, 600.0);
	EXPECT_EQ(Demo["ok"], true);
	for (const FJson& Check : Demo["checks"])
	{
		EXPECT_EQ(Check["ok"], true) << Check["name"] << ": " << Check["detail"];
	}
	// The count is asserted because the checks below index element 0, and indexing a const JSON
	// array past its end is undefined.
	ASSERT_EQ(Demo["seeks"].size(), 5u);
	for (const FJson& Seek : Demo["seeks"])
	{
		EXPECT_EQ(Seek["ok"], true) << Seek.dump();
		// The report carries both what the seek did and what was expected of it. Comparing them
		// here means the test does not rest solely on the tool's own "ok".
		EXPECT_EQ(Seek["checkpoint_index"], Seek["expected"]["checkpoint_index"]);
		EXPECT_EQ(Seek["extra_ms"], Seek["expected"]["extra_ms"]);
	}
	// Before the first checkpoint: the start of the replay, the whole time still to skip.
	EXPECT_EQ(Demo["seeks"][0]["checkpoint_index"], -1);
	EXPECT_EQ(Demo["seeks"][0]["extra_ms"], Demo["seeks"][0]["requested_ms"]);
	const FJson& Replay = Demo["replay"];
	// 3m is 3 * 60 * 1000 = 180000 ms.
	EXPECT_EQ(Replay["length_ms"], 180000);
	// Checkpoints fall every 30 s, at 30, 60, 90, 120 and 150 s. There is none at 180 s, where the
	// recording ends, which is why the count is five and not six.
	EXPECT_EQ(Replay["checkpoints"], 5);
	EXPECT_EQ(Replay["chunks"]["checkpoint"], Replay["checkpoints"]);
	EXPECT_EQ(Replay["chunks"]["header"], 1);
	// Playback has to check as many frames as were recorded, so a frame lost at a chunk border
	// shows up as a difference.
	EXPECT_EQ(Demo["playback"]["frames_verified"], Replay["frames"]);
	EXPECT_TRUE(FToolProcess::FileExists(Tool.ReplayPath("short-match")));
	EXPECT_EQ(Replay["timeline_file"], Tool.GetWorkDir() + "/Saved/Demos/short-match.timeline.html");
}

// Records one replay of 70 s and reads it back through list, info, events, event-data and play.
// Those commands have to agree with what record reported, so the numbers taken from Recorded serve
// as the reference for the rest of the test.
TEST_F(LocalReplayToolTest, RecordedReplayShowsInListInfoAndEvents)
{
	const FJson Recorded = RunJson({"--json", "record", "match1", "--duration", "70s", "--network-version", "3", "--changelist", "42"});
	EXPECT_EQ(Recorded["length_ms"], 70000);
	// 30 frames per second for 70 s give 2100 frames, and the frame at time 0 makes 2101. Frame
	// numbers therefore run from 0 to 2100.
	EXPECT_EQ(Recorded["frames"], 2101);
	EXPECT_EQ(Recorded["checkpoints"], 2);
	const uint64_t StreamBytes = Recorded["stream_bytes"].get<uint64_t>();
	const size_t EventCount = Recorded["events"].get<size_t>();
	EXPECT_GT(EventCount, 2u);

	std::map<std::string, FJson> Listed = ListReplays();
	// Asserted before the lookups below, because operator[] on the map would insert a null entry
	// for a missing name and the comparisons would then fail with misleading messages.
	ASSERT_EQ(Listed.count("match1"), 1u);
	EXPECT_EQ(Listed["match1"]["length_ms"], 70000);
	// The size in the list is that of the decoded stream, not of the file on disk. The file size
	// is compared separately in info's report.
	EXPECT_EQ(Listed["match1"]["size_bytes"].get<uint64_t>(), StreamBytes);
	EXPECT_EQ(Listed["match1"]["changelist"], 42);
	EXPECT_EQ(Listed["match1"]["live"], false);
	EXPECT_EQ(Listed["match1"]["friendly_name"], "Synthetic match match1");
	EXPECT_GT(Listed["match1"]["timestamp_ticks"].get<int64_t>(), 0);
	// Version filters: 0 matches any; a mismatch in either number leaves it out.
	EXPECT_EQ(ListReplays({"--network-version", "3", "--changelist", "42"}).count("match1"), 1u);
	// A filter that is not given does not restrict the list, so here the network version alone, 4
	// against the recorded 3, keeps the replay out.
	EXPECT_EQ(ListReplays({"--network-version", "4"}).count("match1"), 0u);
	EXPECT_EQ(ListReplays({"--changelist", "41"}).count("match1"), 0u);

	const FJson Info = RunJson({"--json", "info", "match1"});
	EXPECT_EQ(Info["head"]["length_ms"], 70000);
	EXPECT_EQ(Info["head"]["network_version"], 3);
	EXPECT_EQ(Info["head"]["changelist"], 42);
	EXPECT_EQ(Info["head"]["live"], false);
	EXPECT_EQ(Info["head"]["format_version"], 7);
	EXPECT_EQ(Info["file_size_bytes"], Recorded["file_size_bytes"]);
	ASSERT_EQ(Info["checkpoints"].size(), 2u);
	EXPECT_EQ(Info["checkpoints"][0]["time1_ms"], 30000);
	EXPECT_EQ(Info["checkpoints"][1]["time1_ms"], 60000);
	EXPECT_EQ(Info["events"].size(), EventCount);
	// These two carry the expected start of the next data chunk, in bytes and in milliseconds.
	// Starting both at 0 also pins the first chunk to the beginning of the stream.
	uint64_t Decoded = 0;
	uint32_t PreviousEnd = 0;
	for (const FJson& Chunk : Info["data_chunks"])
	{
		// The data chunks must tile the stream in order: a chunk's offset equals the sum of the
		// decoded sizes before it, and its start time equals the end time of the one before. A
		// gap, an overlap or a swapped pair breaks one of the two comparisons.
		EXPECT_EQ(Chunk["stream_offset"].get<uint64_t>(), Decoded);
		EXPECT_EQ(Chunk["start_ms"].get<uint32_t>(), PreviousEnd);
		EXPECT_LE(Chunk["start_ms"].get<uint32_t>(), Chunk["end_ms"].get<uint32_t>());
		Decoded += Chunk["decoded_bytes"].get<uint64_t>();
		PreviousEnd = Chunk["end_ms"].get<uint32_t>();
	}
	// With no gaps on the way, reaching the full size and 70000 ms shows that nothing is missing
	// at the end either.
	EXPECT_EQ(Decoded, StreamBytes);
	EXPECT_EQ(PreviousEnd, 70000u);
	// A path reads the same file.
	EXPECT_EQ(RunJson({"--json", "info", Tool.ReplayPath("match1")})["stream_bytes"], Info["stream_bytes"]);

	const FJson Events = RunJson({"--json", "events", "match1"});
	ASSERT_EQ(Events["events"].size(), EventCount);
	std::set<std::string> Groups;
	for (const FJson& Event : Events["events"])
	{
		Groups.insert(Event["group"].get<std::string>());
		// rfind with position 0 can only match at the very start, so this tests for a prefix.
		// Event ids begin with the replay's name and an underscore.
		EXPECT_EQ(Event["id"].get<std::string>().rfind("match1_", 0), 0u) << Event.dump();
	}
	EXPECT_EQ(Groups, (std::set<std::string>{"kills", "rounds", "score"}));
	const FJson Rounds = RunJson({"--json", "events", "match1", "--group", "rounds"});
	ASSERT_EQ(Rounds["events"].size(), 1u);
	EXPECT_EQ(Rounds["events"][0]["id"], "match1_round1");

	// Round 1 has not ended at 70 s: its event still holds the first version.
	const FJson Round = RunJson({"--json", "event-data", "match1_round1"});
	EXPECT_NE(Round["data_text"].get<std::string>().find("in progress"), std::string::npos) << Round.dump();
	const std::string OutFile = Tool.GetWorkDir() + "/scoreboard.txt";
	const FJson Board = RunJson({"--json", "event-data", "match1_scoreboard", "--replay", "match1", "--out", OutFile});
	// With --out the payload goes to the file and the JSON report still carries it as text, so the
	// two can be compared.
	EXPECT_EQ(FToolProcess::ReadFile(OutFile), Board["data_text"].get<std::string>());
	EXPECT_GT(Board["size_bytes"].get<int>(), 0);

	// Playing from a seek continues right after the checkpoint and checks every frame.
	const FJson Played = RunJson({"--json", "play", "match1", "--seek", "45s"});
	EXPECT_EQ(Played["seek"]["checkpoint_index"], 0);
	EXPECT_EQ(Played["seek"]["checkpoint_time_ms"], 30000);
	EXPECT_EQ(Played["seek"]["extra_ms"], 15000);
	// Frame 900 falls at 30 s (900 / 30), the checkpoint's own time, so the stream resumes with
	// frame 901. From 901 to 2100 there are 1200 frames, including those passed over on the way to
	// 45 s.
	EXPECT_EQ(Played["first_frame"], 901);
	EXPECT_EQ(Played["last_frame"], 2100);
	EXPECT_EQ(Played["frames_verified"], 1200);
	EXPECT_EQ(Played["reached_end"], true);
	const FJson Whole = RunJson({"--json", "play", "match1"});
	// Played from the start, the replay has its whole stream read, down to the last byte the
	// recorder counted.
	EXPECT_EQ(Whole["stream_bytes_read"].get<uint64_t>(), StreamBytes);
	EXPECT_EQ(Whole["frames_verified"], 2101);
}

// Sets the options that decide size and content to values whose outcome can be worked out by hand,
// then checks the result in record's report, in info and by playing it.
TEST_F(LocalReplayToolTest, RecordOptionsShapeTheReplay)
{
	// 64 KiB per second at 20 frames per second: every frame is 65536 / 20 = 3276 bytes.
	const FJson Recorded =
		RunJson({"--json", "record", "shaped", "--duration", "10s", "--rate", "64K", "--fps", "20", "--actors", "10", "--checkpoint-interval", "0", "--no-events", "--friendly-name", "Shaped"});
	// 10 s at 20 frames per second are 200 frames, plus the one at time 0.
	EXPECT_EQ(Recorded["frames"], 201);
	// The division 65536 / 20 = 3276.8 drops its fraction, so the stream holds 201 * 3276 = 658476
	// bytes.
	EXPECT_EQ(Recorded["stream_bytes"], 201 * 3276);
	// An interval of 0 turns checkpoints off instead of asking for one at every frame.
	EXPECT_EQ(Recorded["checkpoints"], 0);
	EXPECT_EQ(Recorded["events"], 0);
	const FJson Info = RunJson({"--json", "info", "shaped"});
	EXPECT_TRUE(Info["checkpoints"].empty());
	EXPECT_TRUE(Info["events"].empty());
	EXPECT_EQ(Info["head"]["friendly_name"], "Shaped");
	EXPECT_EQ(Info["stream_bytes"], 201 * 3276);
	// A replay without checkpoints or events must still play from its start to its end.
	const FJson Played = RunJson({"--json", "play", "shaped"});
	EXPECT_EQ(Played["frames_verified"], 201);
	EXPECT_EQ(Played["reached_end"], true);
}

// Builds damaged copies of one good replay in memory, each with a single kind of damage, and gives
// them to verify and play. The good file is never written to, and its bytes are compared at the
// end. Patch positions come from info's report, so the test does not hard-code where chunks lie.
TEST_F(LocalReplayToolTest, VerifyAcceptsGoodFilesAndRejectsDamagedOnes)
{
	ASSERT_EQ(Run({"record", "good", "--duration", "40s"}).ExitCode, 0);
	const FToolRun Good = Run({"verify", "good"});
	EXPECT_EQ(Good.ExitCode, 0) << Good.Err;
	EXPECT_EQ(Good.Out.rfind("ok", 0), 0u) << Good.Out;
	EXPECT_EQ(Good.Err, "");

	const FJson Info = RunJson({"--json", "info", "good"});
	const std::string Original = FToolProcess::ReadFile(Tool.ReplayPath("good"));
	// At least two data chunks are needed, because the overlap case moves the second one onto the
	// first.
	ASSERT_GE(Info["data_chunks"].size(), 2u);
	const FJson& Chunks = Info["chunks"];
	// This is the second chunk of whatever kind, while SecondData below is the second chunk of
	// stream data. chunk_index leads from the list of data chunks back to the list of chunks of
	// all kinds, where the file offsets are.
	const int64_t SecondChunk = Chunks[1]["offset"].get<int64_t>();
	const FJson& SecondData = Info["data_chunks"][1];
	const int64_t SecondDataChunk = Chunks[SecondData["chunk_index"].get<size_t>()]["offset"].get<int64_t>();
	const int64_t SecondDataBody = Chunks[SecondData["chunk_index"].get<size_t>()]["data_offset"].get<int64_t>();

	struct FDamage
	{
		const char* Name;
		std::string Bytes;
		const char* Reason;
		// Where the first reported problem must point, in bytes from the start of the file. -1
		// means that the position is not checked.
		int64_t Offset;
	};
	std::vector<FDamage> Damages;
	{
		std::string Bytes = Original;
		// The last 100 bytes go, so a chunk near the end claims more bytes than the file still
		// has. Which chunk that is depends on the layout, hence no expected offset.
		Bytes.resize(Bytes.size() - 100);
		Damages.push_back({"truncated", Bytes, "Invalid chunk size", -1});
	}
	{
		std::string Bytes = Original;
		Bytes.replace(0, 4, "XXXX");
		Damages.push_back({"bad-magic", Bytes, "not a replay file", 0});
	}
	{
		std::string Bytes = Original;
		// The chunk's size field lies four bytes after its start. 0x7FFFFFF0 is still positive as
		// a signed 32-bit number, so it has to be rejected for reaching past the end of the file,
		// not for being negative.
		PutU32(Bytes, SecondChunk + 4, 0x7FFFFFF0u);
		Damages.push_back({"chunk-size", Bytes, "Invalid chunk size", SecondChunk});
	}
	{
		// The second data chunk now starts at 0: it overlaps the first.
		std::string Bytes = Original;
		// The first four bytes of a data chunk's body hold its start time. The structure stays
		// readable, so the problem is found by comparing chunks with each other and is reported at
		// the chunk's own offset, not at the patched field.
		PutU32(Bytes, SecondDataBody, 0);
		Damages.push_back({"overlap", Bytes, "overlapping data chunks", SecondDataChunk});
	}
	// A file of zero bytes has no header to read and must be reported as empty instead of failing
	// in some later step.
	Damages.push_back({"empty", std::string(), "empty", 0});

	// The good replay goes first, so files[0] in the combined run at the end is the one that must
	// pass.
	std::vector<std::string> AllPaths = {Tool.ReplayPath("good")};
	for (const FDamage& Damage : Damages)
	{
		SCOPED_TRACE(Damage.Name);
		const std::string Path = Tool.GetWorkDir() + "/" + Damage.Name + ".replay";
		FToolProcess::WriteFile(Path, Damage.Bytes);
		AllPaths.push_back(Path);

		const FToolRun Bad = Run({"verify", Path});
		EXPECT_EQ(Bad.ExitCode, 1);
		EXPECT_NE(Bad.Err.find(Damage.Reason), std::string::npos) << Bad.Err;
		EXPECT_NE(Bad.Out.find("BAD"), std::string::npos) << Bad.Out;

		// The same file again with --json. RunJson would not do, since the expected exit status is
		// 1, yet stdout must still hold a complete document.
		const FToolRun Json = Run({"--json", "verify", Path});
		EXPECT_EQ(Json.ExitCode, 1);
		const FJson Report = ParseJson(Json.Out);
		ASSERT_FALSE(Report.is_discarded()) << Json.Out;
		EXPECT_EQ(Report["ok"], false);
		// Asserted so that problems[0] exists when its offset is read below.
		ASSERT_FALSE(Report["files"][0]["problems"].empty());
		if (Damage.Offset >= 0)
		{
			EXPECT_EQ(Report["files"][0]["problems"][0]["offset"], Damage.Offset);
		}
		// Checking changes nothing.
		EXPECT_EQ(FToolProcess::ReadFile(Path), Damage.Bytes);

		// A damaged replay cannot be played either, and the module's reader says why.
		const std::string Copy = Tool.ReplayPath(std::string("broken-") + Damage.Name);
		FToolProcess::WriteFile(Copy, Damage.Bytes);
		const FToolRun Play = Run({"play", std::string("broken-") + Damage.Name});
		EXPECT_EQ(Play.ExitCode, 1);
		EXPECT_EQ(Play.Out, "");
		EXPECT_NE(Play.Err.find("broken-" + std::string(Damage.Name)), std::string::npos) << Play.Err;
		// A failed attempt to play must not repair, shorten or remove the file.
		EXPECT_EQ(FToolProcess::ReadFile(Copy), Damage.Bytes);
	}
	// One bad file among good ones fails the whole run; each file gets its line.
	std::vector<std::string> Args = {"--json", "verify"};
	Args.insert(Args.end(), AllPaths.begin(), AllPaths.end());
	// Six paths in one call: the good replay followed by the five damaged files. Checking must go
	// on after the first bad file, or the report would hold fewer entries than there are paths.
	const FToolRun Mixed = Run(Args);
	EXPECT_EQ(Mixed.ExitCode, 1);
	const FJson Report = ParseJson(Mixed.Out);
	ASSERT_EQ(Report["files"].size(), AllPaths.size());
	EXPECT_EQ(Report["files"][0]["ok"], true);
	EXPECT_EQ(Report["files"][0]["bytes_read"].get<int64_t>() > 0, true);
	EXPECT_EQ(FToolProcess::ReadFile(Tool.ReplayPath("good")), Original);
}

// Follows two short replays through rename, a new friendly name, keep and delete. After the steps
// that change something it reads the list again in a new process, so the result has to be on disk.
// The order matters: later steps work on the name "second" that the rename produced.
TEST_F(LocalReplayToolTest, RenameFriendlyNameAndDeleteChangeTheList)
{
	ASSERT_EQ(Run({"record", "first", "--duration", "5s"}).ExitCode, 0);
	ASSERT_EQ(Run({"record", "other", "--duration", "5s"}).ExitCode, 0);

	const FToolRun Renamed = Run({"rename", "first", "second"});
	EXPECT_EQ(Renamed.ExitCode, 0) << Renamed.Err;
	EXPECT_EQ(Renamed.Out, "Renamed replay 'first' to 'second'.\n");
	std::map<std::string, FJson> Listed = ListReplays();
	EXPECT_EQ(Listed.count("first"), 0u);
	ASSERT_EQ(Listed.count("second"), 1u);
	// Only the file's name changed.
	EXPECT_EQ(Listed["second"]["friendly_name"], "Synthetic match first");

	// Never onto an existing replay.
	const FToolRun Clash = Run({"rename", "other", "second"});
	EXPECT_EQ(Clash.ExitCode, 1);
	EXPECT_NE(Clash.Err.find("already exists"), std::string::npos) << Clash.Err;
	// A refused rename must leave both files in place, neither moved nor overwritten.
	EXPECT_TRUE(FToolProcess::FileExists(Tool.ReplayPath("other")));
	EXPECT_TRUE(FToolProcess::FileExists(Tool.ReplayPath("second")));

	EXPECT_EQ(Run({"set-friendly-name", "second", "Grand final"}).ExitCode, 0);
	EXPECT_EQ(ListReplays()["second"]["friendly_name"], "Grand final");
	// Changing the friendly name rewrites part of the replay's head, so the file is verified again
	// afterwards.
	EXPECT_EQ(Run({"verify", "second"}).ExitCode, 0);
	EXPECT_EQ(Run({"keep", "second"}).ExitCode, 0);

	const FToolRun Deleted = Run({"delete", "second"});
	EXPECT_EQ(Deleted.ExitCode, 0) << Deleted.Err;
	Listed = ListReplays();
	EXPECT_EQ(Listed.count("second"), 0u);
	EXPECT_EQ(Listed.count("other"), 1u);
	EXPECT_FALSE(FToolProcess::FileExists(Tool.ReplayPath("second")));

	// Deleting twice is an error and not a silent success, so a mistyped name is noticed.
	const FToolRun Again = Run({"delete", "second"});
	EXPECT_EQ(Again.ExitCode, 1);
	EXPECT_EQ(Again.Out, "");
	EXPECT_NE(Again.Err.find("no such replay"), std::string::npos) << Again.Err;
	// The replay is gone by now, so these commands must fail with the ReplayNotFound code, whereas
	// delete above words the same condition as "no such replay".
	for (const std::vector<std::string>& Missing : std::vector<std::vector<std::string>>{{"keep", "second"}, {"set-friendly-name", "second", "x"}, {"rename", "second", "third"}})
	{
		const FToolRun Result = Run(Missing);
		EXPECT_EQ(Result.ExitCode, 1) << Missing[0];
		EXPECT_NE(Result.Err.find("ReplayNotFound"), std::string::npos) << Result.Err;
	}
}

// Runs a recorder and a watcher at the same time, with the test as a third party that tries to
// interfere. The steps are tied together by conditions and not by fixed sleeps: first the list
// must show the replay live, then the refusals are checked, then the watcher must have loaded
// data, and only then may the recording finish.
TEST_F(LocalReplayToolTest, WatchFollowsARecordingInAnotherProcess)
{
	// The recorder keeps the replay live after its last frame until the test opens its gate, so
	// nothing below depends on how long the recording takes.
	const std::string Gate = Tool.GetWorkDir() + "/live1.gate";
	// The watcher starts first and waits for the replay to appear.
	const pid_t Watch = Tool.Start({"--json", "--verbose", "watch", "live1", "--timeout", "120"}, "watch");
	const pid_t Record = Tool.Start({"--json", "--set", "localReplay.ChunkUploadDelayInSeconds=0.5", "record", "live1", "--duration", "5s", "--realtime", "--gate", Gate}, "record");
	// Gives up on a condition only when it has not come true after a minute.
	auto WaitFor = [](const std::function<bool()>& Condition) {
		// A steady clock is not moved by changes to the system time. The deadline is looked at
		// between attempts, so one slow attempt can run past it before the wait gives up.
		const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (!Condition())
		{
			if (std::chrono::steady_clock::now() > Deadline)
			{
				return false;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return true;
	};

	// While it is being recorded the library shows it live, and no library operation of this
	// process takes it from the recorder, whatever the settings allow.
	const bool bSawLive = WaitFor([&] {
		// Run and ParseJson are used here instead of RunJson, since an attempt that fails while
		// the recording is starting just means trying again and must not fail the test.
		const FJson Document = ParseJson(Run({"--json", "list"}).Out);
		if (!Document.is_discarded())
		{
			for (const FJson& Replay : Document["replays"])
			{
				if (Replay["name"] == "live1" && Replay["live"] == true)
				{
					return true;
				}
			}
		}
		return false;
	});
	EXPECT_TRUE(bSawLive);
	// These four would remove, move, relabel or replace the replay. Even --force must not get past
	// a recorder in another process.
	for (const std::vector<std::string>& Change : std::vector<std::vector<std::string>>{
			 {"delete", "live1"}, {"rename", "live1", "taken"}, {"set-friendly-name", "live1", "Taken"}, {"record", "live1", "--force", "--duration", "1s"}})
	{
		const FToolRun Refused = Run(Change);
		EXPECT_EQ(Refused.ExitCode, 1) << Change[0];
		EXPECT_NE(Refused.Err.find("another process"), std::string::npos) << Refused.Err;
	}
	EXPECT_FALSE(FToolProcess::FileExists(Tool.ReplayPath("taken")));

	// The watcher has opened the replay (it loads stream data) before the recording may end.
	EXPECT_TRUE(WaitFor([&] { return FToolProcess::ReadFile(Tool.GetWorkDir() + "/.run-watch.err").find("ConditionallyLoadNextChunk. Index: 0") != std::string::npos; }));
	// The file's existence is the signal, so its content can be empty. It must be written before
	// the Waits below, because the recorder does not finish while the gate is missing.
	FToolProcess::WriteFile(Gate, "");

	const FToolRun Recorded = Tool.Wait(Record, "record");
	const FToolRun Watched = Tool.Wait(Watch, "watch");
	ASSERT_EQ(Recorded.ExitCode, 0) << Recorded.Err;
	ASSERT_EQ(Watched.ExitCode, 0) << Watched.Err;
	const FJson RecordReport = ParseJson(Recorded.Out);
	const FJson WatchReport = ParseJson(Watched.Out);
	ASSERT_FALSE(RecordReport.is_discarded());
	ASSERT_FALSE(WatchReport.is_discarded()) << Watched.Out;
	EXPECT_EQ(WatchReport["was_live"], true);
	EXPECT_EQ(WatchReport["reached_end"], true);
	// The watcher followed a growing file, so equal totals show that it missed nothing that was
	// appended after it started.
	EXPECT_EQ(WatchReport["stream_bytes_read"], RecordReport["stream_bytes"]);
	EXPECT_EQ(WatchReport["frames_verified"], RecordReport["frames"]);
	EXPECT_EQ(WatchReport["last_frame_time_ms"], 5000);
	EXPECT_EQ(ListReplays()["live1"]["live"], false);
	// The refused set-friendly-name must not take effect later either, once the recorder has let
	// go of the replay.
	EXPECT_NE(ListReplays()["live1"]["friendly_name"], "Taken");
}

// Goes through command lines that must be turned down before any work starts. Exit status 2 marks
// a usage error, as opposed to 1 for a command that was understood but failed.
TEST_F(LocalReplayToolTest, UsageErrorsExitTwoAndChangeNothing)
{
	ASSERT_EQ(Run({"record", "keepme", "--duration", "3s"}).ExitCode, 0);
	const std::vector<std::string> FilesBefore = FToolProcess::ListFiles(Tool.GetWorkDir());
	const std::string Bytes = FToolProcess::ReadFile(Tool.ReplayPath("keepme"));

	// The cases cover missing and surplus arguments, unknown commands and options, names that
	// contain a path or the file extension, and values that do not parse or are out of range. Bad
	// global options are paired with "delete keepme", so an option that was wrongly let through
	// would remove the file and show up in the comparison at the end.
	const std::vector<std::vector<std::string>> Cases = {
		{},
		{"bogus"},
		{"--frobnicate", "list"},
		{"list", "extra"},
		{"record"},
		{"record", "a/b"},
		{"record", "x.replay"},
		{"record", "x", "--duration", "abc"},
		{"record", "x", "--rate", "fast"},
		{"record", "x", "--actors", "many"},
		{"record", "x", "--gate", "g", "--gate-timeout", "-1"},
		{"rename", "keepme", "../moved"},
		{"rename", "keepme"},
		{"delete", "sub/keepme"},
		{"set-friendly-name", "keepme"},
		{"play", "keepme", "--seek", "zz"},
		{"watch", "keepme", "--poll", "0"},
		{"--set", "nonsense", "delete", "keepme"},
		{"--set", "localReplay.NoSuchSetting=1", "delete", "keepme"},
		{"--set", "localReplay.MaxCacheSize=lots", "delete", "keepme"},
		{"--log-level", "loud", "delete", "keepme"},
		{"--config", "missing.ini", "delete", "keepme"},
		{"--project-dir", "no/such/folder", "delete", "keepme"},
	};
	for (const std::vector<std::string>& Args : Cases)
	{
		std::string Line;
		for (const std::string& Arg : Args)
		{
			Line += Arg + " ";
		}
		// The trace puts the command line into each failure message, since the loop gives no other
		// hint of which case went wrong.
		SCOPED_TRACE(Line);
		const FToolRun Result = Run(Args);
		EXPECT_EQ(Result.ExitCode, 2) << Result.Err;
		EXPECT_EQ(Result.Out, "");
		EXPECT_NE(Result.Err.find("error:"), std::string::npos) << Result.Err;
	}
	// Comparing the list of files catches anything created, renamed or removed. The bytes are
	// compared separately because a change in place would leave the list the same.
	EXPECT_EQ(FToolProcess::ListFiles(Tool.GetWorkDir()), FilesBefore);
	EXPECT_EQ(FToolProcess::ReadFile(Tool.ReplayPath("keepme")), Bytes);
}

// Goes through failures of growing depth: a replay that does not exist, an event missing from a
// good replay, a file cut short, and a payload that does not decrypt. Each must exit with 1 and
// tell the user what went wrong without help from the log.
TEST_F(LocalReplayToolTest, FailuresNameTheReplayAndTheReason)
{
	const FToolRun Play = Run({"play", "nothere"});
	EXPECT_EQ(Play.ExitCode, 1);
	EXPECT_EQ(Play.Out, "");
	EXPECT_NE(Play.Err.find("'nothere'"), std::string::npos) << Play.Err;
	EXPECT_NE(Play.Err.find("ReplayNotFound"), std::string::npos) << Play.Err;

	for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{{"info", "nothere"}, {"events", "nothere"}, {"event-data", "nothere_round1"}, {"verify", "nothere"}})
	{
		const FToolRun Result = Run(Args);
		EXPECT_EQ(Result.ExitCode, 1) << Args[0];
		EXPECT_NE(Result.Err.find("nothere"), std::string::npos) << Args[0] << ": " << Result.Err;
	}

	ASSERT_EQ(Run({"record", "match", "--duration", "3s"}).ExitCode, 0);
	// The replay exists but the event does not, so the error has to be EventNotFound and not
	// ReplayNotFound.
	const FToolRun NoEvent = Run({"event-data", "match_nosuchevent"});
	EXPECT_EQ(NoEvent.ExitCode, 1);
	EXPECT_NE(NoEvent.Err.find("EventNotFound"), std::string::npos) << NoEvent.Err;

	// A file the module cannot read: the reason is its reader's problem report, with the offset,
	// as info gives it, not a log line of the module's.
	std::string Damaged = FToolProcess::ReadFile(Tool.ReplayPath("match"));
	Damaged.resize(Damaged.size() - 10);
	FToolProcess::WriteFile(Tool.ReplayPath("cut"), Damaged);
	const FToolRun Info = Run({"info", "cut"});
	const std::string::size_type ReasonAt = Info.Err.find("is damaged: at offset ");
	ASSERT_NE(ReasonAt, std::string::npos) << Info.Err;
	// "is damaged: " is 12 characters long, so the text taken starts at "at offset" and runs up to
	// the end of that line. Taking it from info's own message spares the test from working out the
	// offset.
	const std::string Reason = Info.Err.substr(ReasonAt + 12, Info.Err.find('\n', ReasonAt) - ReasonAt - 12);
	for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{{"play", "cut"}, {"events", "cut"}, {"event-data", "cut_round1"}})
	{
		const FToolRun Cut = Run(Args);
		EXPECT_EQ(Cut.ExitCode, 1) << Args[0];
		// The other commands print the same reason on a line of its own, indented by two spaces.
		// Searching with both line breaks makes sure that nothing is added to it.
		EXPECT_NE(Cut.Err.find("\n  " + Reason + "\n"), std::string::npos) << Args[0] << ": " << Cut.Err;
		EXPECT_EQ(Cut.Err.find("LogLocalFileReplay"), std::string::npos) << Args[0] << ": " << Cut.Err;
	}

	// A payload that does not decrypt: the streamer's error code, in words.
	ASSERT_EQ(Run({"record", "sealed", "--duration", "20s", "--encrypt"}).ExitCode, 0);
	const FJson Sealed = RunJson({"--json", "info", "sealed"});
	std::string Bytes = FToolProcess::ReadFile(Tool.ReplayPath("sealed"));
	// XOR with a non-zero mask is certain to change the byte, and the file keeps its length. The
	// chunk structure stays intact, so the damage comes to light when the payload is decrypted.
	Bytes[static_cast<size_t>(Sealed["data_chunks"][0]["file_offset"].get<int64_t>() + 100)] ^= 0x20;
	FToolProcess::WriteFile(Tool.ReplayPath("sealed"), Bytes);
	const FToolRun Sealing = Run({"play", "sealed"});
	EXPECT_EQ(Sealing.ExitCode, 1);
	EXPECT_NE(Sealing.Err.find("DecryptBuffer (5)\n  a chunk it read does not decrypt"), std::string::npos) << Sealing.Err;
	EXPECT_EQ(Sealing.Err.find("LogLocalFileReplay"), std::string::npos) << Sealing.Err;
}

// Checks which stream carries what. Results go to stdout, logs and errors to stderr, and neither
// gets escape sequences when it is not a terminal. The last argument of Tool.Run lets the
// environment permit colour, so plain output has to come from the tool's own check of its streams.
TEST_F(LocalReplayToolTest, ResultsOnStdoutOnlyAndNoColourOffATerminal)
{
	// An empty folder is a normal result: status 0 and one line naming the folder that was
	// searched.
	const FToolRun Empty = Tool.Run({"list"}, 60.0, true);
	EXPECT_EQ(Empty.ExitCode, 0);
	EXPECT_EQ(Empty.Out, "No replays in " + Tool.GetWorkDir() + "/Saved/Demos/.\n");
	EXPECT_EQ(Empty.Err, "");

	// Colour allowed by the environment, but stdout and stderr are files: plain text, no bar.
	for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{{"record", "plain", "--duration", "65s"}, {"list"}, {"verify", "plain"}, {"play", "plain"}, {"info", "plain"}})
	{
		const FToolRun Result = Tool.Run(Args, 120.0, true);
		EXPECT_EQ(Result.ExitCode, 0) << Args[0] << ": " << Result.Err;
		EXPECT_FALSE(HasEscape(Result)) << Args[0];
		EXPECT_EQ(Result.Err, "") << Args[0];
		EXPECT_FALSE(Result.Out.empty()) << Args[0];
	}
	const FToolRun Failed = Tool.Run({"play", "absent"}, 60.0, true);
	EXPECT_EQ(Failed.ExitCode, 1);
	EXPECT_FALSE(HasEscape(Failed));

	// --verbose shows the module's log on stderr; stdout stays the result alone.
	const FToolRun Verbose = Run({"--verbose", "list"});
	EXPECT_EQ(Verbose.ExitCode, 0);
	EXPECT_NE(Verbose.Err.find("LogModuleManager"), std::string::npos) << Verbose.Err;
	// Log categories such as LogModuleManager start with "Log", so the word turning up on stdout
	// would mean that log lines leaked into the result.
	EXPECT_EQ(Verbose.Out.find("Log"), std::string::npos) << Verbose.Out;
}

// Checks that the general help lists the commands, that each listed one has a help page of its
// own, and that the replay folder can be moved with an option.
TEST_F(LocalReplayToolTest, HelpVersionAndTheDemoFolderOption)
{
	const FToolRun Help = Run({"--help"});
	EXPECT_EQ(Help.ExitCode, 0);
	for (const char* Command : {"demo", "record", "play", "watch", "list", "info", "events", "event-data", "delete", "keep", "rename", "set-friendly-name", "verify"})
	{
		// The spaces around the name keep it from matching inside a longer word, such as "record"
		// in "recording".
		EXPECT_NE(Help.Out.find(std::string("  ") + Command + " "), std::string::npos) << Command;
		const FToolRun CommandHelp = Run({Command, "--help"});
		EXPECT_EQ(CommandHelp.ExitCode, 0) << Command;
		EXPECT_NE(CommandHelp.Out.find("Usage:"), std::string::npos) << Command;
	}
	EXPECT_NE(Run({"record", "--help"}).Out.find("--duration"), std::string::npos);
	const FToolRun Version = Run({"--version"});
	EXPECT_EQ(Version.ExitCode, 0);
	EXPECT_EQ(Version.Out.rfind("localreplay ", 0), 0u) << Version.Out;

	ASSERT_EQ(Run({"--demo-dir", "elsewhere", "record", "away", "--duration", "2s"}).ExitCode, 0);
	// A relative folder is taken from the directory the tool runs in, and replays go straight into
	// it, without Saved/Demos in between.
	EXPECT_TRUE(FToolProcess::FileExists(Tool.GetWorkDir() + "/elsewhere/away.replay"));
	// The short form is given after the command here, while --demo-dir stood before it above, so
	// both positions have to work.
	EXPECT_EQ(ListReplays({"-d", "elsewhere"}).count("away"), 1u);
	EXPECT_EQ(ListReplays().count("away"), 0u);
	EXPECT_EQ(Run({"list", "-d", "elsewhere"}).Out.find("away") != std::string::npos, true);
}

// Recorded through the codec module, read by every command through the module its flags need; a
// flipped byte is found by verify's decoding, and only by it.
TEST_F(LocalReplayToolTest, CompressedAndEncryptedReplaysThroughTheCodecModule)
{
	EXPECT_EQ(Run({"record", "sealed", "--duration", "90s", "--level", "5"}).ExitCode, 2) << "--level needs --compress";
	// 99 lies outside the accepted levels. Like the missing --compress, this is a usage error with
	// status 2.
	EXPECT_EQ(Run({"record", "sealed", "--duration", "90s", "--compress", "--level", "99"}).ExitCode, 2);
	const FJson Recorded = RunJson({"--json", "record", "sealed", "--duration", "90s", "--compress", "--encrypt"});
	const FJson Plain = RunJson({"--json", "record", "plain", "--duration", "90s"});
	EXPECT_FALSE(FToolProcess::FileExists(Tool.ReplayPath("sealed") + ".key")) << "the key is in the final head";

	const FJson Info = RunJson({"--json", "info", "sealed"});
	EXPECT_EQ(Info["head"]["compressed"], true);
	EXPECT_EQ(Info["head"]["encrypted"], true);
	// The 40-byte key field of a later cipher (its tag, version and scheme, then the key).
	EXPECT_EQ(Info["head"]["encryption_key_bytes"], 40);
	// New recordings take AES-256-GCM or ChaCha20-Poly1305 by the CPU; both renderings name it.
	ASSERT_TRUE(Info["head"]["cipher"].is_string()) << Info["head"].dump();
	const std::string Cipher = Info["head"]["cipher"];
	EXPECT_TRUE(Cipher == "AES-256-GCM" || Cipher == "ChaCha20-Poly1305") << Cipher;
	EXPECT_EQ(Info["stream_bytes"], Recorded["stream_bytes"]);
	// The stream size counts decoded bytes, so it must match that of an uncompressed recording of
	// the same length. The saving shows in the stored bytes below.
	EXPECT_EQ(Info["stream_bytes"], Plain["stream_bytes"]);
	EXPECT_GT(Info["compression_ratio"].get<double>(), 1.0);
	EXPECT_LT(Info["stream_stored_bytes"].get<int64_t>(), Info["stream_bytes"].get<int64_t>());
	const FToolRun Text = Run({"info", "sealed"});
	EXPECT_NE(Text.Out.find("compressed, encrypted with " + Cipher + " (40-byte key field)"), std::string::npos) << Text.Out;
	EXPECT_EQ(RunJson({"--json", "info", "plain"})["head"]["cipher"], nullptr);
	EXPECT_NE(Text.Out.find("decoded (ratio "), std::string::npos) << Text.Out;

	const FJson Played = RunJson({"--json", "play", "sealed", "--seek", "40s"});
	EXPECT_EQ(Played["reached_end"], true) << Played.dump();
	// After a seek just part of the replay is read, so the count is compared with the frames read
	// and not with the frames recorded.
	EXPECT_EQ(Played["frames_verified"], Played["frames_read"]) << Played.dump();
	const FJson Events = RunJson({"--json", "events", "sealed"});
	ASSERT_FALSE(Events["events"].empty());
	const std::string Id = Events["events"][0]["id"].get<std::string>();
	EXPECT_EQ(Run({"event-data", Id}).ExitCode, 0);
	// Renaming rewrites the head of an encrypted replay. The verify that follows shows that its
	// payloads still decode afterwards.
	EXPECT_EQ(Run({"set-friendly-name", "sealed", "Sealed match"}).ExitCode, 0);
	EXPECT_EQ(RunJson({"--json", "info", "sealed"})["head"]["friendly_name"], "Sealed match");
	const FJson Verified = RunJson({"--json", "verify", "sealed", "plain"});
	EXPECT_EQ(Verified["ok"], true);
	EXPECT_GT(Verified["files"][0]["payloads_decoded"].get<int>(), 0);

	// One flipped byte inside the first data chunk's ciphertext.
	std::string Bytes = FToolProcess::ReadFile(Tool.ReplayPath("sealed"));
	// -1 stands for no data chunk found, and the assert after the loop then stops the test before
	// the offset is used as an index.
	int64_t Offset = -1;
	for (const FJson& Chunk : Info["chunks"])
	{
		if (Chunk["kind"] == "Data")
		{
			// The offsets come from Info, read before the friendly name was changed, so this
			// relies on that rewrite leaving the chunks where they were. The byte chosen lies 56
			// bytes past data_offset.
			Offset = Chunk["data_offset"].get<int64_t>() + 16 + 40;
			break;
		}
	}
	ASSERT_GT(Offset, 0);
	Bytes[static_cast<size_t>(Offset)] ^= 0x08;
	FToolProcess::WriteFile(Tool.ReplayPath("sealed"), Bytes);
	// Without decoding, verify looks at the structure, which one changed byte of the same length
	// does not disturb. This run passes and the next one fails on the same file.
	EXPECT_EQ(Run({"verify", "--no-decode", "sealed"}).ExitCode, 0);
	const FToolRun Damaged = Run({"verify", "sealed"});
	EXPECT_EQ(Damaged.ExitCode, 1);
	EXPECT_NE(Damaged.Out.find("does not decrypt"), std::string::npos) << Damaged.Out;
	EXPECT_EQ(Run({"play", "sealed"}).ExitCode, 1);

	const FJson Demo = RunJson({"--json", "demo", "--name", "sealed-demo", "--duration", "2m", "--compress", "--encrypt"}, 600.0);
	EXPECT_EQ(Demo["ok"], true);
	EXPECT_EQ(RunJson({"--json", "info", "sealed-demo"})["head"]["encrypted"], true);
}

// info names the cipher the key field of each scheme stands for, with a master key or without;
// the first scheme's field is the raw 32-byte key of earlier versions.
TEST_F(LocalReplayToolTest, InfoNamesTheCipherOfEveryScheme)
{
	const std::string KeyFile = Tool.GetWorkDir() + "/names.key";
	ASSERT_EQ(Run({"key", "new", KeyFile}).ExitCode, 0);
	struct FCase
	{
		const char* Scheme;
		bool bMasterKey;
		const char* Cipher;
		int KeyFieldBytes;
	};
	// Without a master key the field is 32 bytes for the first scheme and 40 for the later ones,
	// whose extra 8 bytes precede the 32-byte key. With a master key it is 148 bytes for schemes 1
	// and 3 alike, so its length alone cannot tell which cipher was used.
	const FCase Cases[] = {
		{"1", false, "XChaCha20-Poly1305", 32},
		{"2", false, "AES-256-GCM", 40},
		{"3", false, "ChaCha20-Poly1305", 40},
		{"1", true, "XChaCha20-Poly1305", 148},
		{"3", true, "ChaCha20-Poly1305", 148},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(std::string(Case.Scheme) + (Case.bMasterKey ? " with a master key" : ""));
		// The cases share the name "named", so --force is needed to record over the replay of the
		// case before.
		std::vector<std::string> Record = {"--set", std::string("localReplayCodec.Cipher=") + Case.Scheme, "record", "named", "--duration", "5s", "--encrypt", "--force"};
		if (Case.bMasterKey)
		{
			// Put at the front because --key-file is a global option and here goes before the
			// command, next to --set.
			Record.insert(Record.begin(), {"--key-file", KeyFile});
		}
		ASSERT_EQ(Run(Record).ExitCode, 0);
		// No key file is given, even in the cases recorded with a master key: naming the cipher
		// must not depend on being able to decrypt.
		const FJson Info = RunJson({"--json", "info", "named"});
		EXPECT_EQ(Info["head"]["cipher"], Case.Cipher);
		EXPECT_EQ(Info["head"]["encryption_key_bytes"], Case.KeyFieldBytes);
		EXPECT_NE(Run({"info", "named"}).Out.find(std::string("not compressed, encrypted with ") + Case.Cipher + " (" + std::to_string(Case.KeyFieldBytes) + "-byte key field)"),
			std::string::npos);
	}
}

// A master key made by key new protects what --key-file (or LOCALREPLAY_KEY_FILE) records: info
// names the protection and the key id with or without the key, only the key opens the replay,
// and verify finds a cut at a chunk boundary by the seal. A replay without one says plainly that
// its key is in the file.
TEST_F(LocalReplayToolTest, AMasterKeyFileKeepsEncryptedReplaysSecret)
{
	const std::string KeyFile = Tool.GetWorkDir() + "/replays.key";
	const FJson Made = RunJson({"--json", "key", "new", KeyFile});
	ASSERT_EQ(Made["key_id"].get<std::string>().size(), 32u) << Made.dump();
	struct stat Mode;
	ASSERT_EQ(stat(KeyFile.c_str(), &Mode), 0);
	// The mask drops the file type bits that stat puts in the same field. Mode 0600 lets only the
	// owner read and write the file.
	EXPECT_EQ(Mode.st_mode & 0777, 0600u);
	const std::string Before = FToolProcess::ReadFile(KeyFile);
	// Replacing a key file would make the replays recorded with the old key unreadable, so a
	// second key new has to fail and leave the bytes as they were.
	EXPECT_EQ(Run({"key", "new", KeyFile}).ExitCode, 1) << "an existing key file was replaced";
	EXPECT_EQ(FToolProcess::ReadFile(KeyFile), Before);
	// A key file that cannot be read is a usage error even for list, which decrypts nothing here.
	// The option is checked whatever the command.
	EXPECT_EQ(Run({"--key-file", KeyFile + ".missing", "list"}).ExitCode, 2);
	// A key file others may read is refused, as ssh refuses such a private key.
	const std::string OpenKeyFile = Tool.GetWorkDir() + "/open.key";
	// The content is that of the good key file, so the mode is the sole reason left to refuse it.
	// chmod sets the mode exactly, whatever the umask was when the file was created.
	FToolProcess::WriteFile(OpenKeyFile, Before);
	ASSERT_EQ(chmod(OpenKeyFile.c_str(), 0644), 0);
	const FToolRun Refused = Run({"--key-file", OpenKeyFile, "list"});
	EXPECT_EQ(Refused.ExitCode, 2);
	EXPECT_NE(Refused.Err.find("is open to other users (mode 644)"), std::string::npos) << Refused.Err;

	ASSERT_EQ(Run({"--key-file", KeyFile, "record", "secret", "--duration", "60s", "--compress", "--encrypt"}).ExitCode, 0);
	ASSERT_EQ(Tool.RunWithEnv({"record", "fromenv", "--duration", "20s", "--encrypt"}, {"LOCALREPLAY_KEY_FILE=" + KeyFile}).ExitCode, 0);
	ASSERT_EQ(Run({"record", "open", "--duration", "20s", "--encrypt"}).ExitCode, 0);
	for (const char* Name : {"secret", "fromenv"})
	{
		SCOPED_TRACE(Name);
		// Read without the key on purpose: protection, key id and seal must be visible to someone
		// who cannot open the replay.
		const FJson Info = RunJson({"--json", "info", Name});
		EXPECT_EQ(Info["head"]["protection"], "master-key");
		EXPECT_EQ(Info["head"]["master_key_id"], Made["key_id"]);
		EXPECT_EQ(Info["head"]["sealed"], true);
		EXPECT_EQ(Info["head"]["encryption_key_bytes"], 148);
		// The head holds nothing of the key file.
		EXPECT_EQ(FToolProcess::ReadFile(Tool.ReplayPath(Name)).find(Before.substr(4)), std::string::npos);
	}
	const FToolRun Text = Run({"info", "secret"});
	EXPECT_NE(Text.Out.find("kept secret with master key " + Made["key_id"].get<std::string>() + "; structure sealed"), std::string::npos) << Text.Out;
	const FJson Open = RunJson({"--json", "info", "open"});
	EXPECT_EQ(Open["head"]["protection"], "key-in-file");
	EXPECT_NE(Run({"info", "open"}).Out.find("not kept secret"), std::string::npos);

	EXPECT_EQ(Run({"--key-file", KeyFile, "play", "secret"}).ExitCode, 0);
	// One call with the master key covers replays that need it as well as one that carries its own
	// key, so giving a key must not get in the way of the latter.
	EXPECT_EQ(RunJson({"--json", "--key-file", KeyFile, "verify", "secret", "fromenv", "open"})["ok"], true);
	EXPECT_EQ(Run({"play", "secret"}).ExitCode, 1) << "played without its master key";
	const FToolRun Unkeyed = Run({"verify", "secret"});
	EXPECT_EQ(Unkeyed.ExitCode, 1);
	EXPECT_NE(Unkeyed.Out.find("cannot be unwrapped"), std::string::npos) << Unkeyed.Out;
	const std::string Other = Tool.GetWorkDir() + "/other.key";
	ASSERT_EQ(Run({"key", "new", Other}).ExitCode, 0);
	// A valid key file with the wrong key must fail just as a missing one does.
	EXPECT_EQ(Run({"--key-file", Other, "play", "secret"}).ExitCode, 1);

	// Cut exactly before its last chunk: every chunk left is whole, only the seal tells.
	const FJson Info = RunJson({"--json", "info", "secret"});
	const std::string Bytes = FToolProcess::ReadFile(Tool.ReplayPath("secret"));
	// Keeps the bytes from 0 up to the last chunk's offset, so the file ends exactly on a chunk
	// boundary and no chunk has a size that reaches past the end.
	FToolProcess::WriteFile(Tool.ReplayPath("cut"), Bytes.substr(0, static_cast<size_t>(Info["chunks"].back()["offset"].get<int64_t>())));
	// The key is given, so the failure cannot be blamed on a missing one.
	const FToolRun Cut = Run({"--key-file", KeyFile, "verify", "cut"});
	EXPECT_EQ(Cut.ExitCode, 1);
	EXPECT_NE(Cut.Out.find("does not match its seal"), std::string::npos) << Cut.Out;
	EXPECT_EQ(Run({"--key-file", KeyFile, "play", "cut"}).ExitCode, 1);
}

// An encrypted recording killed before its stop: its head holds zeros, its key waits in the key
// file, and recover finishes it with that key, so every payload decodes; the key file then goes.
TEST_F(LocalReplayToolTest, KilledEncryptedRecordingIsRecoveredWithItsKeptKey)
{
	const std::string Gate = Tool.GetWorkDir() + "/sealed.gate";
	const std::string File = Tool.ReplayPath("sealed");
	// The gate file is never created in this test, so the recorder cannot finish by itself and is
	// still waiting when it is killed.
	const pid_t Record = Tool.Start({"--set", "localReplay.ChunkUploadDelayInSeconds=1", "record", "sealed", "--duration", "1m", "--compress", "--encrypt", "--gate", Gate}, "record");
	// The recorder holds the replay live at its gate once every frame is written.
	const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	bool bLive = false;
	while (!bLive && std::chrono::steady_clock::now() < Deadline)
	{
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		// The first attempts may come before the replay exists, so a failed info counts as not
		// ready yet and does not fail the test.
		const FToolRun Info = Run({"--json", "info", "sealed"});
		const FJson Document = ParseJson(Info.Out);
		// The order of the conditions matters: "head" is read only once the document is known to
		// have it. 59000 of the 60000 ms are enough, and the key file must exist too, since
		// recovery depends on it.
		bLive = !Document.is_discarded() && Document.contains("head") && Document["head"]["length_ms"].get<int64_t>() >= 59000 && FToolProcess::FileExists(File + ".key");
	}
	ASSERT_TRUE(bLive) << "the recording never reached its gate";
	// The live head's key field holds zeros: nothing names the cipher before the stop.
	const FJson LiveInfo = RunJson({"--json", "info", "sealed"});
	EXPECT_EQ(LiveInfo["head"]["cipher"], nullptr) << LiveInfo["head"].dump();
	EXPECT_NE(Run({"info", "sealed"}).Out.find("its cipher named when the recording completes"), std::string::npos);
	// SIGKILL cannot be caught, so the recorder has no chance to write its final head or to remove
	// the key file.
	ASSERT_EQ(::kill(Record, SIGKILL), 0);
	// Waits for the killed process to be gone before its files are looked at. Its result is not
	// checked, as being killed is expected.
	Tool.Wait(Record, "record");

	EXPECT_EQ(FToolProcess::ReadFile(File + ".key").size(), 44u);
	EXPECT_EQ(Run({"play", "sealed"}).ExitCode, 1) << "no key in the head yet";
	const FToolRun Recovered = Run({"recover", "sealed"});
	// Two statuses are accepted here, since the kill can leave the file in slightly different
	// states. Whether the recovery worked is decided by the checks that follow.
	EXPECT_TRUE(Recovered.ExitCode == 0 || Recovered.ExitCode == 3) << Recovered.Out << Recovered.Err;
	// The key is in the head now, so the separate file must not stay behind.
	EXPECT_FALSE(FToolProcess::FileExists(File + ".key"));
	const FJson Info = RunJson({"--json", "info", "sealed"});
	EXPECT_EQ(Info["head"]["live"], false);
	EXPECT_EQ(Info["head"]["encryption_key_bytes"], 40);
	EXPECT_TRUE(Info["head"]["cipher"].is_string()) << Info["head"].dump();
	EXPECT_EQ(Run({"verify", "sealed"}).ExitCode, 0);
	// Every payload decrypts and decompresses with the key recover put into the head.
	const FJson Verified = RunJson({"--json", "verify", "sealed"});
	EXPECT_GT(Verified["files"][0]["payloads_decoded"].get<int>(), 6);
	const FJson Events = RunJson({"--json", "events", "sealed"});
	ASSERT_FALSE(Events["events"].empty());
	// Verify decodes payloads in bulk. Reading one event by its id also takes the way a user
	// would.
	EXPECT_EQ(Run({"event-data", Events["events"][0]["id"].get<std::string>()}).ExitCode, 0);
}

// Passes far shorter than the time limit: the loop still ends at the limit.
TEST_F(LocalReplayToolTest, ALoopOfShortPassesStopsAtItsTimeLimit)
{
	ASSERT_EQ(Run({"record", "short", "--duration", "3s"}).ExitCode, 0);
	// The tool's own limit is 1 s and the test allows the process 60 s. If the limit were counted
	// anew for each pass, no pass would reach it and the loop would run until the test's limit,
	// which shows as bFinished being false.
	const FToolRun Looped = Run({"play", "short", "--loop", "--timeout", "1"}, 60.0);
	EXPECT_TRUE(Looped.bFinished) << "the loop never stopped";
	// Running into the time limit is reported as a failure with status 1, even though the passes
	// themselves played through.
	EXPECT_EQ(Looped.ExitCode, 1);
	EXPECT_NE(Looped.Err.find("gave up on 'short' after 1"), std::string::npos) << Looped.Err;
}
