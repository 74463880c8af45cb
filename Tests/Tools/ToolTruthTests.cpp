// What the tool says and does where a user meets the edges: what is in the way of a recording,
// encrypted replays through every reading command, abandoned files, names with escape sequences,
// output that cannot be written, and commands that only read.

#include "ReplayFileBuilder.h"
#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

using FJson = nlohmann::json;

namespace
{
	// The length is passed explicitly, so zero bytes inside a replay survive the copy and two
	// files can be compared as plain strings.
	std::string ToBytes(const TArray<uint8>& Bytes) { return std::string(reinterpret_cast<const char*>(Bytes.GetData()), static_cast<size_t>(Bytes.Num())); }

	// GoogleTest builds a new fixture for each test, so each one gets its own FToolProcess and
	// with it an empty folder; a replay named 'm' in one test cannot meet the 'm' of another.
	class ToolTruthTest : public ::testing::Test
	{
	protected:
		// The folder ReplayPath points into. A test that puts a file here itself has to create the
		// folder first, because no run of the tool has made it yet.
		std::string Demos() const { return Tool.GetWorkDir() + "/Saved/Demos"; }

		FToolProcess Tool;
	};

	TEST_F(ToolTruthTest, ARecordingReplacesOnlyAReplayAndOnlyWithForce)
	{
		// What already stands at the replay's path when the command starts. The numeric value is
		// what the trace message prints as the kind.
		enum class EThere
		{
			Replay,
			Pipe,
			Folder,
		};
		struct FCase
		{
			std::vector<std::string> Command;
			EThere There;
			bool bForce;
			int Exit;
			// A piece of the expected stderr. For the successful cases it is empty, and since
			// find("") returns 0 the check then passes whatever was printed.
			const char* Said;
		};
		const std::vector<std::string> Record = {"record", "m", "--duration", "1s"};
		const std::vector<std::string> Demo = {"demo", "--name", "m", "--duration", "2s"};
		// --force turns the refusal into a success just for a real replay. Over a pipe or a folder
		// the exit status and the message are the same with it and without it.
		const FCase Cases[] = {
			{Record, EThere::Replay, false, 1, "a replay named 'm' already exists"},
			{Record, EThere::Replay, true, 0, ""},
			{Demo, EThere::Replay, false, 1, "a replay named 'm' already exists"},
			{Demo, EThere::Replay, true, 0, ""},
			{Record, EThere::Pipe, false, 1, "is in the way and is not a replay file"},
			{Record, EThere::Pipe, true, 1, "is in the way and is not a replay file"},
			{Demo, EThere::Folder, true, 1, "is in the way and is not a replay file"},
			{Record, EThere::Folder, false, 1, "is in the way and is not a replay file"},
		};
		const std::string Path = Tool.ReplayPath("m");
		std::filesystem::create_directories(Demos());
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(Case.Command[0] + (Case.bForce ? " --force" : "") + " over kind " + std::to_string(static_cast<int>(Case.There)));
			// Removes what the previous case left, be it file, pipe or folder. Without this mkfifo
			// would fail on an existing path, and a "nothing forced" case could meet the wrong
			// kind of entry.
			std::filesystem::remove_all(Path);
			std::string Before;
			switch (Case.There)
			{
			case EThere::Replay:
				Before = ToBytes(MakeSampleReplay(7).Build());
				FToolProcess::WriteFile(Path, Before);
				break;
			case EThere::Pipe:
				ASSERT_EQ(mkfifo(Path.c_str(), 0644), 0);
				break;
			case EThere::Folder:
				std::filesystem::create_directory(Path);
				break;
			}
			std::vector<std::string> Args = Case.Command;
			if (Case.bForce)
			{
				Args.push_back("--force");
			}
			// Opening a pipe that has nobody at its other end can block for good. The time limit
			// turns such a hang into bFinished == false, which is checked before the exit status
			// means anything.
			const FToolRun Run = Tool.Run(Args, 60.0);
			ASSERT_TRUE(Run.bFinished);
			EXPECT_EQ(Run.ExitCode, Case.Exit) << Run.Err;
			EXPECT_NE(Run.Err.find(Case.Said), std::string::npos) << Run.Err;
			// Looks at the entry itself without opening it or following a link, so checking a pipe
			// cannot block the test.
			const std::filesystem::file_status Status = std::filesystem::symlink_status(Path);
			switch (Case.There)
			{
			case EThere::Replay:
				// One comparison covers both directions: unforced, the bytes must equal Before;
				// forced, they must differ from it.
				EXPECT_EQ(FToolProcess::ReadFile(Path) == Before, !Case.bForce) << "replaced exactly when forced";
				break;
			case EThere::Pipe:
				EXPECT_TRUE(std::filesystem::is_fifo(Status));
				break;
			case EThere::Folder:
				EXPECT_TRUE(std::filesystem::is_directory(Status));
				break;
			}
		}
		std::filesystem::remove_all(Path);
		// The demo's own replay is its to replace, run after run.
		EXPECT_EQ(Tool.Run({"demo", "--duration", "2s"}).ExitCode, 0);
		EXPECT_EQ(Tool.Run({"demo", "--duration", "2s"}).ExitCode, 0);
	}

	TEST_F(ToolTruthTest, AnEncryptedReplayReadsThroughEveryReadingCommand)
	{
		ASSERT_EQ(Tool.Run({"record", "sealed", "--duration", "2s", "--compress", "--encrypt"}).ExitCode, 0);
		const FToolRun Lines = Tool.Run({"events", "sealed", "--jsonl"});
		ASSERT_EQ(Lines.ExitCode, 0) << Lines.Err;
		const std::vector<std::string> Events = FToolProcess::SplitLines(Lines.Out);
		ASSERT_FALSE(Events.empty());
		for (const std::string& Line : Events)
		{
			// The last argument turns exceptions off: bad JSON gives a discarded value, which the
			// next check reports together with the offending line. The other parses in these tests
			// work the same way.
			const FJson Event = FJson::parse(Line, nullptr, false);
			ASSERT_FALSE(Event.is_discarded()) << Line;
			// A zero exit status would not show that the payloads came through, so every line has
			// to carry some event data.
			EXPECT_FALSE(Event["data_base64"].get<std::string>().empty()) << Line;
		}
		// The vector type is spelled out because a loop cannot deduce an element type from nested
		// braces.
		for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{{"events", "sealed"}, {"play", "sealed"}, {"verify", "sealed"}, {"info", "sealed"}})
		{
			const FToolRun Run = Tool.Run(Args);
			EXPECT_EQ(Run.ExitCode, 0) << Args[0] << ": " << Run.Err;
		}
	}

	TEST_F(ToolTruthTest, ListShowsAndSortsByWhatAFileTakesOnTheDisk)
	{
		// The compressed replay holds the longer stream in the smaller file.
		ASSERT_EQ(Tool.Run({"record", "big", "--duration", "4s"}).ExitCode, 0);
		ASSERT_EQ(Tool.Run({"record", "packed", "--duration", "8s", "--compress"}).ExitCode, 0);
		const FJson Listed = FJson::parse(Tool.Run({"--json", "list", "--sort", "size"}).Out, nullptr, false);
		ASSERT_FALSE(Listed.is_discarded());
		ASSERT_EQ(Listed["replays"].size(), 2u);
		// The order is largest file first. Had the sort gone by stream length, "packed" with its 8
		// seconds would come before "big" with its 4.
		EXPECT_EQ(Listed["replays"][0]["name"], "big");
		for (const FJson& Replay : Listed["replays"])
		{
			// file_size_bytes is held against the file system's own figure, while size_bytes,
			// compared below, is the length of the stream inside.
			EXPECT_EQ(Replay["file_size_bytes"].get<int64_t>(), static_cast<int64_t>(std::filesystem::file_size(Tool.ReplayPath(Replay["name"].get<std::string>()))));
		}
		EXPECT_GT(Listed["replays"][1]["size_bytes"].get<int64_t>(), Listed["replays"][0]["size_bytes"].get<int64_t>()) << "the stream is the larger one's";
		const std::vector<std::string> Lines = FToolProcess::SplitLines(Tool.Run({"list", "--sort", "size"}).Out);
		// A heading and one row for each of the two replays.
		ASSERT_GE(Lines.size(), 3u);
		// A missing STREAM column would give npos, the largest value, and let this comparison
		// pass; the next check rules that out.
		EXPECT_LT(Lines[0].find("SIZE"), Lines[0].find("STREAM")) << Lines[0];
		EXPECT_NE(Lines[0].find("STREAM"), std::string::npos) << Lines[0];
		// rfind with position 0 tests for a prefix, and the space after the name keeps a longer
		// name starting with "big" from matching.
		EXPECT_EQ(Lines[1].rfind("big ", 0), 0u) << Lines[1];
	}

	TEST_F(ToolTruthTest, OutputThatCannotBeWrittenIsAFailure)
	{
		ASSERT_EQ(Tool.Run({"record", "m", "--duration", "1s"}).ExitCode, 0);
		for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{{"list"}, {"--json", "list"}, {"info", "m"}, {"events", "m"}, {"--version"}})
		{
			// The shell takes the first argument after the script as $0, here the tool's path, and
			// the rest as "$@". Its redirection overrides the capture of stdout, and exec puts the
			// tool in the shell's place, so the exit status is the tool's own. Writes to /dev/full
			// fail with "No space left on device"; with buffered output that may surface only at a
			// flush, which the tool has to notice too.
			std::vector<std::string> Shell = {"-c", "exec \"$0\" \"$@\" > /dev/full", LOCALREPLAY_TOOL_PATH};
			Shell.insert(Shell.end(), Args.begin(), Args.end());
			const FToolRun Full = Tool.RunProgram("/bin/sh", Shell);
			EXPECT_EQ(Full.ExitCode, 1) << Args.back() << ": " << Full.Err;
			EXPECT_NE(Full.Err.find("cannot write the output: No space left on device"), std::string::npos) << Full.Err;
		}
	}

	TEST_F(ToolTruthTest, NamesFromFilesArePrintedEscaped)
	{
		ASSERT_EQ(Tool.Run({"record", "m", "--duration", "1s"}).ExitCode, 0);
		// To a terminal these bytes mean: set the window title to "owned", then clear the screen.
		const FToolRun Set = Tool.Run({"set-friendly-name", "m", "evil\x1b]0;owned\x07\x1b[2J"});
		ASSERT_EQ(Set.ExitCode, 0);
		// The doubled backslashes stand for single ones in the output: the escape byte is shown as
		// the four characters \x1b.
		EXPECT_EQ(Set.Out, "Friendly name of 'm' set to 'evil\\x1b]0;owned\\x07\\x1b[2J'.\n");
		for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{{"list"}, {"info", "m"}})
		{
			const FToolRun Run = Tool.Run(Args);
			EXPECT_EQ(Run.ExitCode, 0) << Run.Err;
			// The runs set NO_COLOR, so an escape byte found here could not be put down to the
			// tool's own colouring.
			EXPECT_EQ(Run.Out.find('\x1b'), std::string::npos) << Args[0];
			EXPECT_NE(Run.Out.find("evil\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << Run.Out;
		}
		// JSON keeps the text itself, escaped as JSON escapes it.
		const FJson Listed = FJson::parse(Tool.Run({"--json", "list"}).Out, nullptr, false);
		ASSERT_FALSE(Listed.is_discarded());
		EXPECT_EQ(Listed["replays"][0]["friendly_name"], "evil\x1b]0;owned\x07\x1b[2J");
	}

	TEST_F(ToolTruthTest, AnEncryptedRecordingInProgressIsRefusedWithItsReason)
	{
		// Nothing exists at this path yet. The recording stays live until the test creates the
		// file, which gives the commands below a stable unfinished replay to meet.
		const std::string Gate = Tool.GetWorkDir() + "/sealed.gate";
		// Returns while the recorder is still running. The tag has to be the same in Wait, which
		// collects this run's output by it.
		const pid_t Record = Tool.Start({"record", "sealed", "--duration", "2s", "--encrypt", "--gate", Gate}, "record");
		bool bLive = false;
		// Up to 600 tries with a pause of 50 ms before each: at least 30 seconds of patience, plus
		// the time the info runs take.
		for (int Try = 0; Try < 600 && !bLive; ++Try)
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
			const FJson Info = FJson::parse(Tool.Run({"--json", "info", "sealed"}).Out, nullptr, false);
			// The order matters: a const JSON value must not be indexed with a key it lacks, so
			// parsing and "head" are checked first. Waiting for both flags makes sure the refusal
			// below concerns a replay that is live and encrypted.
			bLive = !Info.is_discarded() && Info.contains("head") && Info["head"]["live"] == true && Info["head"]["encrypted"] == true;
		}
		ASSERT_TRUE(bLive) << "the recording never reached its gate";
		for (const char* Command : {"play", "watch"})
		{
			// The gate opens only after this loop, so a command that waited for the recording to
			// end would hang; the limit cuts that short.
			const FToolRun Run = Tool.Run({Command, "sealed"}, 60.0);
			EXPECT_EQ(Run.ExitCode, 1) << Command;
			EXPECT_NE(Run.Err.find("'sealed' is encrypted and still being recorded"), std::string::npos) << Run.Err;
		}
		// Has to come after the refusals, which need a live recording, and before Wait, which
		// needs one that can finish.
		FToolProcess::WriteFile(Gate, "");
		EXPECT_EQ(Tool.Wait(Record, "record").ExitCode, 0);
		EXPECT_EQ(Tool.Run({"play", "sealed"}).ExitCode, 0) << "finished, its head holds the key";
	}

	// Another user, for whom a mode-0000 replay cannot be read (root reads everything).
	TEST_F(ToolTruthTest, AReplayThisUserMayNotReadIsSaidToBeSo)
	{
		if (geteuid() != 0 || !FToolProcess::FileExists("/usr/bin/setpriv"))
		{
			GTEST_SKIP() << "needs root and setpriv to run the tool as another user";
		}
		ASSERT_EQ(Tool.Run({"record", "m", "--duration", "1s"}).ExitCode, 0);
		// The other user must be able to pass through these folders to reach the file. Otherwise
		// the denial could come from a folder and say nothing about the replay's own mode.
		for (const std::string& Folder : {Tool.GetWorkDir(), Tool.GetWorkDir() + "/Saved", Demos()})
		{
			ASSERT_EQ(chmod(Folder.c_str(), 0777), 0);
		}
		// Done after recording, when the file exists. Its mode is now the one thing these steps
		// set against the other user.
		ASSERT_EQ(chmod(Tool.ReplayPath("m").c_str(), 0), 0);
		const std::vector<std::vector<std::string>> Commands = {{"info", "m"}, {"verify", "m"}, {"play", "m"}, {"events", "m"}, {"set-friendly-name", "m", "x"}, {"timeline", "m"}};
		for (const std::vector<std::string>& Command : Commands)
		{
			// setpriv changes user and group, drops the supplementary groups and then becomes the
			// tool, so the exit status checked is the tool's.
			std::vector<std::string> Args = {"--reuid=65534", "--regid=65534", "--clear-groups", LOCALREPLAY_TOOL_PATH};
			Args.insert(Args.end(), Command.begin(), Command.end());
			const FToolRun Run = Tool.RunProgram("/usr/bin/setpriv", Args);
			EXPECT_EQ(Run.ExitCode, 1) << Command[0] << ": " << Run.Err;
			EXPECT_NE(Run.Err.find("permission denied"), std::string::npos) << Command[0] << ": " << Run.Err;
			// A file that cannot be opened says nothing about its contents, so the message must
			// not call it damaged.
			EXPECT_EQ(Run.Err.find("damaged"), std::string::npos) << Command[0] << ": " << Run.Err;
			EXPECT_EQ(Run.Err.find("Unspecified"), std::string::npos) << Command[0] << ": " << Run.Err;
		}
	}

	TEST_F(ToolTruthTest, InfoCallsACutOffRecordingAbandoned)
	{
		FReplayFileBuilder Builder = MakeSampleReplay(7);
		// The head claims a recording in progress, but the bytes are simply written to disk, so no
		// process holds the file. That is the state a killed recorder leaves behind.
		Builder.bIsLive = true;
		std::filesystem::create_directories(Demos());
		FToolProcess::WriteFile(Tool.ReplayPath("cut"), ToBytes(Builder.Build()));

		const FToolRun Text = Tool.Run({"info", "cut"});
		EXPECT_EQ(Text.ExitCode, 0) << Text.Err;
		EXPECT_NE(Text.Out.find("abandoned (marked live, no recorder holds it)"), std::string::npos) << Text.Out;
		EXPECT_EQ(Text.Out.find("being recorded"), std::string::npos) << Text.Out;
		const FToolRun Json = Tool.Run({"--json", "info", "cut"});
		const FJson Document = FJson::parse(Json.Out, nullptr, false);
		ASSERT_FALSE(Document.is_discarded()) << Json.Out;
		// Both flags are true together: "live" repeats what the head says, "abandoned" is the
		// verdict that nobody is recording.
		EXPECT_EQ(Document["head"]["live"], true);
		EXPECT_EQ(Document["head"]["abandoned"], true);
		const FJson Listed = FJson::parse(Tool.Run({"--json", "list"}).Out, nullptr, false);
		ASSERT_FALSE(Listed.is_discarded());
		ASSERT_EQ(Listed["replays"].size(), 1u);
		EXPECT_EQ(Listed["replays"][0]["abandoned"], true) << "list and info agree";
	}
}
