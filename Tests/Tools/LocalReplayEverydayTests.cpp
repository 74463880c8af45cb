// The localreplay tool as people use it every day: safe defaults (no silent overwrite, unreadable
// files named), finding one's way (suggestions, help, completion), orders and exports, quiet
// output, time zones and display widths. Each test runs the tool as a process.

#include "output/ToolOutput.h"
#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

using FJson = nlohmann::json;

namespace
{
	std::vector<std::string> Lines(const std::string& Text)
	{
		return FToolProcess::SplitLines(Text);
	}

	// Each argument gets a trailing space, so {"--json", "list"} becomes "--json list " and text
	// streamed right after it in a failure message stays apart. It is meant for traces and
	// messages only; nothing is run from it.
	std::string Joined(const std::vector<std::string>& Args)
	{
		std::string Out;
		for (const std::string& Arg : Args)
		{
			Out += Arg + " ";
		}
		return Out;
	}

	// The commands the main help lists, so that commands added later are covered too.
	std::vector<std::string> ListedCommands(const std::string& Help)
	{
		std::vector<std::string> Commands;
		// Turns on at the "Commands:" heading. Empty lines before the heading are therefore passed
		// over, and the first empty line after it ends the list.
		bool bIn = false;
		for (const std::string& Line : Lines(Help))
		{
			if (Line == "Commands:")
			{
				bIn = true;
				continue;
			}
			if (bIn && Line.empty())
			{
				break;
			}
			// A command's row has its name starting at column 2. A description wrapped onto a
			// deeper indented line has a space there and is skipped. The size check comes first so
			// that Line[2] exists.
			if (bIn && Line.size() > 2 && Line[2] != ' ')
			{
				// The name runs from column 2 to the next space: in "  list   ..." the space is
				// found at 6, so 6 - 2 = 4 characters are taken. With no space after the name, the
				// count becomes huge and substr stops at the line's end.
				Commands.push_back(Line.substr(2, Line.find(' ', 2) - 2));
			}
		}
		return Commands;
	}
}

class LocalReplayEverydayTest : public ::testing::Test
{
protected:
	FToolRun Run(const std::vector<std::string>& Args) const { return Tool.Run(Args); }

	// For commands that must succeed: a nonzero exit is a test failure here, so tests of failing
	// commands call Run and parse the output themselves. The checks are EXPECT_ because ASSERT_
	// can't be used in a function that returns a value. Broken JSON gives a discarded value rather
	// than an exception.
	FJson RunJson(const std::vector<std::string>& Args) const
	{
		const FToolRun Result = Run(Args);
		EXPECT_EQ(Result.ExitCode, 0) << Joined(Args) << Result.Err;
		FJson Document = FJson::parse(Result.Out, nullptr, false);
		EXPECT_FALSE(Document.is_discarded()) << Result.Out;
		return Document;
	}

	// The ASSERT_ leaves only this helper: when a recording fails, the failure is noted but the
	// calling test goes on.
	void Record(const std::string& Name, const std::string& Duration, const std::vector<std::string>& Extra = {}) const
	{
		std::vector<std::string> Args = {"record", Name, "--duration", Duration};
		Args.insert(Args.end(), Extra.begin(), Extra.end());
		const FToolRun Result = Run(Args);
		ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
	}

	// googletest builds the fixture anew for each test, so no test shares this object with
	// another. Tests that expect an exact number of listed replays count on starting without any.
	FToolProcess Tool;
};

TEST_F(LocalReplayEverydayTest, RecordNeverReplacesAReplayWithoutForce)
{
	Record("match1", "3s", {"--friendly-name", "Keep me"});
	// The whole file is kept and compared after the refused recording, so even a changed header
	// field or timestamp would show.
	const std::string Before = FToolProcess::ReadFile(Tool.ReplayPath("match1"));

	const FToolRun Again = Run({"record", "match1", "--duration", "2s"});
	EXPECT_EQ(Again.ExitCode, 1);
	EXPECT_EQ(Again.Out, "");
	EXPECT_NE(Again.Err.find("already exists"), std::string::npos) << Again.Err;
	EXPECT_NE(Again.Err.find("--force"), std::string::npos) << Again.Err;
	EXPECT_EQ(FToolProcess::ReadFile(Tool.ReplayPath("match1")), Before);

	// The new length differs from the first recording's 3 s, so the 2000 ms below can only come
	// from the replacement.
	const FJson Forced = RunJson({"--json", "record", "match1", "--duration", "2s", "--force"});
	EXPECT_EQ(Forced["length_ms"], 2000);
	const FJson Listed = RunJson({"--json", "list"});
	ASSERT_EQ(Listed["replays"].size(), 1u);
	EXPECT_EQ(Listed["replays"][0]["length_ms"], 2000);
	// The forced run passes no friendly name, so the default made from the replay's name must
	// appear. "Keep me" belonged to the replaced file and must not carry over.
	EXPECT_EQ(Listed["replays"][0]["friendly_name"], "Synthetic match match1");
}

TEST_F(LocalReplayEverydayTest, ListOrdersLimitsAndNamesTheFilesItCannotRead)
{
	// Recorded in this order, so m1 is the newest; lengths 3 s, 1 s, 2 s.
	Record("m10", "3s");
	Record("m2", "1s");
	Record("m1", "2s");

	struct FCase
	{
		std::vector<std::string> Args;
		std::vector<std::string> Names;
	};
	// Names sort by their numbers: m1, m2, m10, where plain character order would give m1, m10,
	// m2. Time, length and size put the newest, longest or largest first. The last case shows that
	// the limit applies after the reversal: the lengths reversed give m2, m1, m10, and one is
	// kept, m2; limiting first would leave m10.
	const FCase Cases[] = {
		{{}, {"m1", "m2", "m10"}},
		{{"--sort", "time", "--reverse"}, {"m10", "m2", "m1"}},
		{{"--sort", "name"}, {"m1", "m2", "m10"}},
		{{"--sort", "name", "-r"}, {"m10", "m2", "m1"}},
		{{"--sort", "length"}, {"m10", "m1", "m2"}},
		{{"--sort", "size", "--limit", "2"}, {"m10", "m1"}},
		{{"-n", "1", "--sort", "length", "--reverse"}, {"m2"}},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Joined(Case.Args));
		std::vector<std::string> Quiet = {"-q", "list"};
		Quiet.insert(Quiet.end(), Case.Args.begin(), Case.Args.end());
		const FToolRun Names = Run(Quiet);
		EXPECT_EQ(Names.ExitCode, 0) << Names.Err;
		EXPECT_EQ(Lines(Names.Out), Case.Names);

		// The same options go through the JSON output too, so the two forms can't drift apart in
		// order or limit.
		std::vector<std::string> Json = {"--json", "list"};
		Json.insert(Json.end(), Case.Args.begin(), Case.Args.end());
		const FJson Document = RunJson(Json);
		std::vector<std::string> Listed;
		for (const FJson& Replay : Document["replays"])
		{
			Listed.push_back(Replay["name"].get<std::string>());
		}
		EXPECT_EQ(Listed, Case.Names);
	}

	// Files the library cannot read are named on stderr (not with -q) and in the JSON.
	FToolProcess::WriteFile(Tool.ReplayPath("garbage"), "not a replay at all");
	// Two ways of being unreadable: no bytes at all, and bytes that aren't a replay.
	FToolProcess::WriteFile(Tool.ReplayPath("empty"), "");
	const FToolRun Listed = Run({"list"});
	// Unreadable files don't make the listing fail; they are only reported beside it.
	EXPECT_EQ(Listed.ExitCode, 0);
	EXPECT_NE(Listed.Err.find("2 files"), std::string::npos) << Listed.Err;
	// The files are named in alphabetical order, not in the order they were written above. That is
	// also why garbage.replay is at index 1 in the JSON check below.
	EXPECT_NE(Listed.Err.find("empty.replay, garbage.replay"), std::string::npos) << Listed.Err;
	EXPECT_NE(Listed.Err.find("verify"), std::string::npos) << Listed.Err;
	EXPECT_EQ(Listed.Out.find("garbage"), std::string::npos) << Listed.Out;
	const FJson Document = RunJson({"--json", "list"});
	ASSERT_EQ(Document["unreadable"].size(), 2u);
	EXPECT_EQ(Document["unreadable"][1]["file"], Tool.ReplayPath("garbage"));
	EXPECT_EQ(Run({"-q", "list"}).Err, "");

	const FToolRun Missing = Run({"list", "--demo-dir", "no/such/folder"});
	// Unlike a file that can't be read, a folder that doesn't exist is an error.
	EXPECT_EQ(Missing.ExitCode, 1);
	EXPECT_EQ(Missing.Out, "");
	EXPECT_NE(Missing.Err.find("no such folder"), std::string::npos) << Missing.Err;
}

TEST_F(LocalReplayEverydayTest, EventsInTimeOrderFromSeveralReplaysAndAsJsonLines)
{
	// The lengths matter: this replay must hold more than two events, and both must hold at least
	// one event of the group "rounds", or the checks below fail.
	Record("a", "70s");
	Record("b", "20s");

	const FJson ByTime = RunJson({"--json", "events", "a"});
	const FJson ByFile = RunJson({"--json", "events", "a", "--order", "file"});
	EXPECT_EQ(ByTime["order"], "time");
	// This must stop the test on a mismatch, because the loop uses one index for both arrays.
	ASSERT_EQ(ByTime["events"].size(), ByFile["events"].size());
	ASSERT_GT(ByTime["events"].size(), 2u);
	// Multisets compare the ids without regard to order but still count repeats: {x, x, y} differs
	// from {x, y, y}, which plain sets would call equal.
	std::multiset<std::string> TimeIds;
	std::multiset<std::string> FileIds;
	for (size_t i = 0; i < ByTime["events"].size(); ++i)
	{
		TimeIds.insert(ByTime["events"][i]["id"].get<std::string>());
		FileIds.insert(ByFile["events"][i]["id"].get<std::string>());
		if (i > 0)
		{
			// Equal times are allowed, since several events may share a moment; only a step
			// backwards fails.
			EXPECT_LE(ByTime["events"][i - 1]["time1_ms"].get<uint32_t>(), ByTime["events"][i]["time1_ms"].get<uint32_t>());
		}
	}
	EXPECT_EQ(TimeIds, FileIds);

	const FJson Both = RunJson({"--json", "events", "a", "b", "--group", "rounds"});
	EXPECT_EQ(Both["replays"], FJson::array({"a", "b"}));
	std::set<std::string> Replays;
	for (const FJson& Event : Both["events"])
	{
		Replays.insert(Event["replay"].get<std::string>());
		EXPECT_EQ(Event["group"], "rounds");
	}
	// The group filter must still leave events from both replays. The set folds repeats, so the
	// number of rounds in each doesn't matter.
	EXPECT_EQ(Replays, (std::set<std::string>{"a", "b"}));
	const FToolRun Table = Run({"events", "a", "b"});
	// rfind with position 0 can only match at the very start, so this checks that the header
	// begins with the REPLAY column.
	EXPECT_EQ(Table.Out.rfind("REPLAY", 0), 0u) << Table.Out;

	// One object a line, each with the event's data, which event-data -o - gives byte for byte.
	const FToolRun Export = Run({"events", "a", "--jsonl"});
	ASSERT_EQ(Export.ExitCode, 0) << Export.Err;
	const std::vector<std::string> ExportLines = Lines(Export.Out);
	// The export has no --order, so its lines follow the same default time order as ByTime and can
	// be matched by index.
	ASSERT_EQ(ExportLines.size(), ByTime["events"].size());
	for (size_t i = 0; i < ExportLines.size(); ++i)
	{
		const FJson Line = FJson::parse(ExportLines[i], nullptr, false);
		ASSERT_FALSE(Line.is_discarded()) << ExportLines[i];
		EXPECT_EQ(Line["id"], ByTime["events"][i]["id"]);
		const FToolRun Raw = Run({"event-data", Line["id"].get<std::string>(), "--replay", "a", "-o", "-"});
		EXPECT_EQ(Raw.ExitCode, 0) << Raw.Err;
		EXPECT_EQ(FToolProcess::DecodeBase64(Line["data_base64"].get<std::string>()), Raw.Out) << Line["id"];
	}
	// The two output forms exclude each other. Status 2 marks wrong usage, while 1 is used for a
	// command that was understood but failed.
	EXPECT_EQ(Run({"--json", "events", "a", "--jsonl"}).ExitCode, 2);
}

TEST_F(LocalReplayEverydayTest, EventDataPointsAtTheReplayThatHoldsTheId)
{
	Record("match1", "5s");
	ASSERT_EQ(Run({"rename", "match1", "final"}).ExitCode, 0);
	// A second replay without the event, so the tool has to search for the right one. It also
	// serves as the wrong --replay in the second case.
	Record("other", "2s");

	// The id keeps the old name; the tool finds the replay that holds it.
	for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{{"event-data", "match1_round1"}, {"event-data", "match1_round1", "--replay", "other"}})
	{
		// Neither naming no replay nor naming the wrong one may silently print data from
		// elsewhere: both fail with empty output, and the hint goes to stderr.
		SCOPED_TRACE(Joined(Args));
		const FToolRun Result = Run(Args);
		EXPECT_EQ(Result.ExitCode, 1);
		EXPECT_EQ(Result.Out, "");
		EXPECT_NE(Result.Err.find("replay 'final' holds event 'match1_round1'"), std::string::npos) << Result.Err;
		EXPECT_NE(Result.Err.find("--replay final"), std::string::npos) << Result.Err;
	}
	// Following the hint must work: the same id succeeds once the right replay is named.
	const FToolRun Found = Run({"event-data", "match1_round1", "--replay", "final", "-o", "-"});
	EXPECT_EQ(Found.ExitCode, 0) << Found.Err;
	EXPECT_NE(Found.Out.find("in progress"), std::string::npos) << Found.Out;
	// No replay holds it: no suggestion.
	const FToolRun Nowhere = Run({"event-data", "match1_nothing"});
	EXPECT_EQ(Nowhere.ExitCode, 1);
	EXPECT_EQ(Nowhere.Err.find("holds event"), std::string::npos) << Nowhere.Err;
}

TEST_F(LocalReplayEverydayTest, TyposGetTheNearestSuggestion)
{
	struct FCase
	{
		std::vector<std::string> Args;
		const char* Suggestion;
	};
	// The cases cover each place a word can be mistyped: commands, a command cut short, a
	// command's options, global options, option values, and the arguments of help and completion.
	// The replay "m" is never recorded, as the mistake must be reported before any replay is
	// needed. The null entry is too far from every name to get a suggestion.
	const FCase Cases[] = {
		{{"lsit"}, "did you mean 'list'?"},
		{{"evnets", "m"}, "did you mean 'events'?"},
		{{"set-friendly", "m", "x"}, "did you mean 'set-friendly-name'?"},
		{{"list", "--sortt", "name"}, "did you mean '--sort'?"},
		{{"--jsno", "list"}, "did you mean '--json'?"},
		{{"list", "--sort", "nmae"}, "did you mean 'name'?"},
		{{"events", "m", "--order", "tmie"}, "did you mean 'time'?"},
		{{"help", "recrod"}, "did you mean 'record'?"},
		{{"completion", "bsah"}, "did you mean 'bash'?"},
		{{"frobnicate"}, nullptr},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Joined(Case.Args));
		const FToolRun Result = Run(Case.Args);
		EXPECT_EQ(Result.ExitCode, 2) << Result.Err;
		EXPECT_EQ(Result.Out, "");
		if (Case.Suggestion != nullptr)
		{
			EXPECT_NE(Result.Err.find(Case.Suggestion), std::string::npos) << Result.Err;
		}
		else
		{
			EXPECT_EQ(Result.Err.find("did you mean"), std::string::npos) << Result.Err;
		}
	}
}

TEST_F(LocalReplayEverydayTest, EveryCommandHasHelpWithExamplesAndCompletion)
{
	const FToolRun Main = Run({"help"});
	ASSERT_EQ(Main.ExitCode, 0);
	EXPECT_EQ(Main.Out, Run({"--help"}).Out);
	const std::vector<std::string> Commands = ListedCommands(Main.Out);
	// Guards the loop below: if the help's layout changed and no commands were found, it would
	// otherwise pass without checking anything.
	ASSERT_GE(Commands.size(), 15u) << Main.Out;

	// Kept in the order bash, zsh, fish; the shell cases further down pick their script by this
	// index.
	std::vector<std::string> Scripts;
	for (const char* Shell : {"bash", "zsh", "fish"})
	{
		const FToolRun Script = Run({"completion", Shell});
		EXPECT_EQ(Script.ExitCode, 0) << Shell;
		Scripts.push_back(Script.Out);
	}
	for (const std::string& Command : Commands)
	{
		SCOPED_TRACE(Command);
		const FToolRun Help = Run({"help", Command});
		EXPECT_EQ(Help.ExitCode, 0);
		EXPECT_EQ(Help.Out, Run({Command, "--help"}).Out);
		EXPECT_EQ(Help.Out.rfind("Usage: localreplay ", 0), 0u) << Help.Out;
		EXPECT_NE(Help.Out.find("\nExamples:\n  localreplay "), std::string::npos) << Help.Out;
		const bool bGlobals = Command != "help" && Command != "completion";
		// Compares two truth values, so it works both ways: help and completion must not show the
		// global options, and every other command must.
		EXPECT_EQ(Help.Out.find("\nGlobal options:\n") != std::string::npos, bGlobals) << Help.Out;
		for (const std::string& Script : Scripts)
		{
			EXPECT_NE(Script.find(Command), std::string::npos);
		}
	}

	// Argument names, not their types; lines wrapped to the terminal's width.
	const FToolRun Friendly = Tool.RunWithEnv({"set-friendly-name", "--help"}, {"COLUMNS=50"});
	EXPECT_NE(Friendly.Out.find("set-friendly-name NAME FRIENDLY_NAME"), std::string::npos) << Friendly.Out;
	EXPECT_EQ(Friendly.Out.find("TEXT"), std::string::npos) << Friendly.Out;
	for (const std::string& Line : Lines(Friendly.Out))
	{
		// Only a single word longer than the line may stick out.
		if (LocalReplayTool::DisplayWidth(Line) > 50)
		{
			// A line over 50 columns passes when it has one word or when its first two words can't
			// share a line. Words of 30 and 25 characters need 30 + 25 + 1 = 56 and pass; 20 and
			// 25 need 46, could have been wrapped better, and fail. Indentation isn't counted.
			std::istringstream Words(Line);
			std::string First;
			std::string Second;
			Words >> First >> Second;
			EXPECT_TRUE(Second.empty() || First.size() + Second.size() + 1 > 50 || Line.find(' ', Line.find_first_not_of(' ')) == std::string::npos) << Line;
		}
	}

	// The scripts complete commands, options and replay names (from the demo folder) in their
	// shells; zsh's completion system needs a terminal, so its script is checked for syntax.
	Record("match1", "1s");
	// The folder part of the tool's path, up to the last slash. It goes to the front of PATH
	// below, so that "localreplay" in the shells means the tool under test.
	const std::string ToolDir = std::string(LOCALREPLAY_TOOL_PATH).substr(0, std::string(LOCALREPLAY_TOOL_PATH).rfind('/'));
	struct FShellCase
	{
		const char* Shell;
		size_t Script;
		std::string Probe;
		std::string Expected;
	};
	// The bash probe fills in by hand what the shell would set on a Tab press: the words, and the
	// index of the one being completed. It then calls the completion function and prints its
	// replies. fish offers "complete -C" for the same purpose; it prints a tab and a description
	// after a candidate, which cut removes. Outputs are compared exactly, so one extra candidate
	// fails the case.
	const FShellCase Shells[] = {
		{"/bin/bash", 0,
			"bash -c 'source completion.script; "
			"COMP_WORDS=(localreplay li); COMP_CWORD=1; _localreplay; echo \"[${COMPREPLY[*]}]\"; "
			"COMP_WORDS=(localreplay play ma); COMP_CWORD=2; _localreplay; echo \"[${COMPREPLY[*]}]\"; "
			"COMP_WORDS=(localreplay list --so); COMP_CWORD=2; _localreplay; echo \"[${COMPREPLY[*]}]\"'",
			"[list]\n[match1]\n[--sort]\n"},
		{"/usr/bin/zsh", 1, "zsh -n completion.script && echo parsed", "parsed\n"},
		{"/usr/bin/fish", 2,
			"fish -c 'source completion.script; complete -C \"localreplay li\" | cut -f1; complete -C \"localreplay play ma\"; complete -C \"localreplay list --so\" | cut -f1'",
			"list\nmatch1\n--sort\n"},
	};
	for (const FShellCase& Case : Shells)
	{
		SCOPED_TRACE(Case.Shell);
		if (!FToolProcess::FileExists(Case.Shell))
		{
			// A shell that isn't installed is passed over, not counted as a failure.
			continue;
		}
		FToolProcess::WriteFile(Tool.GetWorkDir() + "/completion.script", Scripts[Case.Script]);
		// The probe runs in the work folder because the script is sourced by a relative name and
		// the replay to complete, match1, lies in the demo folder below it.
		const std::string Command = "cd '" + Tool.GetWorkDir() + "' && PATH='" + ToolDir + "':$PATH " + Case.Probe;
		FILE* Pipe = popen(Command.c_str(), "r");
		ASSERT_NE(Pipe, nullptr);
		std::string Output;
		char Buffer[256];
		while (std::fgets(Buffer, sizeof(Buffer), Pipe) != nullptr)
		{
			Output += Buffer;
		}
		// pclose gives the shell's wait status, which is 0 only when the command exited normally
		// with 0. It must be called after the output is read to its end.
		EXPECT_EQ(pclose(Pipe), 0);
		EXPECT_EQ(Output, Case.Expected);
	}
}

TEST_F(LocalReplayEverydayTest, QuietPrintsOnlyResultsAndVersionSpeaksJson)
{
	const FToolRun Recorded = Run({"-q", "record", "q1", "--duration", "2s"});
	EXPECT_EQ(Recorded.ExitCode, 0);
	EXPECT_EQ(Recorded.Out, Tool.ReplayPath("q1") + "\n");
	EXPECT_EQ(Recorded.Err, "");
	for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{{"-q", "play", "q1", "--seek", "1m"}, {"-q", "keep", "q1"}, {"-q", "rename", "q1", "q2"}, {"-q", "delete", "q2"}})
	{
		// The commands build on each other, so their order matters: keep must leave q1 under its
		// name for the rename, and delete needs the renamed q2. The seek to 1m lies past the end
		// of this 2 s replay, which without -q prints a warning.
		SCOPED_TRACE(Joined(Args));
		const FToolRun Result = Run(Args);
		EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
		EXPECT_EQ(Result.Out, "");
		EXPECT_EQ(Result.Err, "");
	}
	// verify -q names only the damaged files.
	ASSERT_EQ(Run({"record", "good", "--duration", "1s"}).ExitCode, 0);
	FToolProcess::WriteFile(Tool.ReplayPath("junk"), "not a replay");
	const FToolRun Checked = Run({"-q", "verify", "good", "junk"});
	EXPECT_EQ(Checked.ExitCode, 1);
	EXPECT_EQ(Checked.Out.find("good"), std::string::npos) << Checked.Out;
	// The output must start with the damaged file's line; details may follow it.
	EXPECT_EQ(Checked.Out.rfind("BAD   " + Tool.ReplayPath("junk") + "\n", 0), 0u) << Checked.Out;
	EXPECT_EQ(Run({"-q", "verify", "good"}).Out, "");

	const FToolRun Demo = Run({"-q", "demo", "--duration", "1m"});
	EXPECT_EQ(Demo.ExitCode, 0) << Demo.Err;
	EXPECT_EQ(Lines(Demo.Out).size(), 1u) << Demo.Out;
	EXPECT_NE(Demo.Out.find("checks passed."), std::string::npos) << Demo.Out;
	EXPECT_EQ(Demo.Err, "");

	const FToolRun Text = Run({"--version"});
	const FJson Version = RunJson({"--json", "--version"});
	EXPECT_EQ(Version["command"], "version");
	// The expected text is built from the JSON values, so the two forms must agree without the
	// test fixing a version.
	EXPECT_EQ(Text.Out, "localreplay " + Version["version"].get<std::string>() + " (replay file format " + std::to_string(Version["file_format_version"].get<int>()) + ")\n");
	EXPECT_EQ(RunJson({"--version", "--json"}), Version);
}

TEST_F(LocalReplayEverydayTest, TimesCarryTheirZoneAndSeeksPastTheEndWarn)
{
	// A zone far from UTC (POSIX form, no zone database needed): the stored wall-clock time is
	// read back in it, so the instant is now and the offset +05:30.
	const std::vector<std::string> Zone = {"TZ=XST-5:30"};
	// In POSIX form the sign is reversed: the offset is what must be added to local time to get
	// UTC, so -5:30 means a zone 5 hours 30 minutes ahead of it.
	ASSERT_EQ(Tool.RunWithEnv({"record", "zoned", "--duration", "2s"}, Zone).ExitCode, 0);
	const int64_t NowMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
	const FToolRun Listed = Tool.RunWithEnv({"--json", "list"}, Zone);
	const FJson Document = FJson::parse(Listed.Out, nullptr, false);
	ASSERT_FALSE(Document.is_discarded()) << Listed.Out;
	const FJson& Replay = Document["replays"][0];
	// A minute of slack covers the time the two commands take. Misreading the zone would shift the
	// instant by 5.5 hours, or 19,800,000 ms, far beyond it.
	EXPECT_NEAR(static_cast<double>(Replay["timestamp_epoch_ms"].get<int64_t>()), static_cast<double>(NowMs), 60000.0);
	// The date, the separator and the time to the second take 10 + 1 + 8 = 19 characters, and the
	// milliseconds with their point take 4, so the offset starts at 23.
	EXPECT_EQ(Replay["timestamp_local"].get<std::string>().substr(19 + 4), "+05:30") << Replay.dump();
	const FToolRun Table = Tool.RunWithEnv({"list"}, Zone);
	EXPECT_NE(Table.Out.find(" +05:30 "), std::string::npos) << Table.Out;

	const FToolRun Past = Run({"play", "zoned", "--seek", "10m"});
	// Seeking too far only warns; playback still takes place and the command succeeds.
	EXPECT_EQ(Past.ExitCode, 0) << Past.Err;
	EXPECT_NE(Past.Err.find("warning: --seek 10:00.000 is past the end of 'zoned' (0:02.000); playback started at"), std::string::npos) << Past.Err;
	EXPECT_NE(Past.Out.find("started at"), std::string::npos) << Past.Out;
}

TEST_F(LocalReplayEverydayTest, TablesAlignByDisplayWidthAndCountsReadNaturally)
{
	// Here bytes, characters and screen columns all differ: a Japanese character takes three bytes
	// in UTF-8 but two columns, while é takes one column. Padding by bytes or by characters would
	// push the later columns out of line.
	Record("wide", "1s", {"--friendly-name", "日本語の試合 🎮 café"});
	Record("narrow", "1s", {"--friendly-name", "plain"});
	const FToolRun Listed = Run({"list"});
	ASSERT_EQ(Listed.ExitCode, 0) << Listed.Err;
	const std::vector<std::string> Rows = Lines(Listed.Out);
	// The header and one row for each of the two replays.
	ASSERT_EQ(Rows.size(), 3u) << Listed.Out;
	// The length column ends at the same screen column in every row.
	std::set<size_t> Ends;
	for (size_t i = 1; i < Rows.size(); ++i)
	{
		const size_t At = Rows[i].find("0:01.000");
		ASSERT_NE(At, std::string::npos) << Rows[i];
		// Both replays last 1 s, so the same 8 characters stand in each row. The width up to their
		// end is the column's right edge, and the set keeps a single value only when the edges
		// agree.
		Ends.insert(LocalReplayTool::DisplayWidth(Rows[i].substr(0, At + 8)));
	}
	EXPECT_EQ(Ends.size(), 1u) << Listed.Out;
	// The heading is aligned to the right as well: the end of its 6 letters must fall on the same
	// screen column as the times below it.
	EXPECT_EQ(LocalReplayTool::DisplayWidth(Rows[0].substr(0, Rows[0].find("LENGTH") + 6)), *Ends.begin()) << Listed.Out;

	// A duration of zero still records one frame, which with one actor tests the singular of both
	// words.
	const FToolRun One = Run({"record", "tiny", "--duration", "0", "--actors", "1"});
	ASSERT_EQ(One.ExitCode, 0) << One.Err;
	EXPECT_NE(One.Out.find("1 frame of 1 actor at"), std::string::npos) << One.Out;
	const FToolRun Second = Run({"record", "second", "--duration", "1s", "--actors", "1"});
	ASSERT_EQ(Second.ExitCode, 0) << Second.Err;
	EXPECT_NE(Second.Out.find("events       1 (1 write with updates)"), std::string::npos) << Second.Out;
}

TEST_F(LocalReplayEverydayTest, InterruptFinishesTheRecordingAndExits130)
{
	// --realtime makes the recording last as long as its stated duration, which leaves time to
	// interrupt it midway.
	const pid_t Pid = Tool.Start({"record", "cut", "--duration", "60s", "--realtime"}, "cut");
	// Also protects the kill below: a process id of 0 or less would send the signal to a whole
	// group of processes.
	ASSERT_GT(Pid, 0);
	// Waits at most 500 times 10 ms, about 5 s, for the file to appear. The loop doesn't fail by
	// itself; the checks after the interrupt do.
	for (int Attempt = 0; Attempt < 500 && !FToolProcess::FileExists(Tool.ReplayPath("cut")); ++Attempt)
	{
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	// Before the tool has installed its handler, SIGINT would simply end the process, with no
	// finished file and no exit status 130. So the signal is sent only once it is caught.
	ASSERT_TRUE(FToolProcess::WaitUntilCatches(Pid, SIGINT));
	// Only the process this test started.
	kill(Pid, SIGINT);
	const FToolRun Result = Tool.Wait(Pid, "cut", 60.0);
	// 130 is the shell convention for a process ended by a signal: 128 plus 2, the number of
	// SIGINT.
	EXPECT_EQ(Result.ExitCode, 130) << Result.Err;
	EXPECT_NE(Result.Err.find("interrupted"), std::string::npos) << Result.Err;
	EXPECT_EQ(Run({"verify", "cut"}).ExitCode, 0);
	const FJson Listed = RunJson({"--json", "list"});
	ASSERT_EQ(Listed["replays"].size(), 1u);
	// The file must be closed as a finished replay, not left marked as still being recorded, and
	// its length must be below the full 60 s.
	EXPECT_EQ(Listed["replays"][0]["live"], false);
	EXPECT_LT(Listed["replays"][0]["length_ms"].get<uint32_t>(), 60000u);

	// A watcher waiting for a replay that never comes stops at once, too.
	const pid_t Watcher = Tool.Start({"watch", "never", "--wait", "60"}, "never");
	ASSERT_GT(Watcher, 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	ASSERT_TRUE(FToolProcess::WaitUntilCatches(Watcher, SIGINT));
	kill(Watcher, SIGINT);
	const FToolRun Watched = Tool.Wait(Watcher, "never", 20.0);
	EXPECT_TRUE(Watched.bFinished);
	EXPECT_EQ(Watched.ExitCode, 130) << Watched.Err;
	EXPECT_NE(Watched.Err.find("interrupted while waiting for 'never'"), std::string::npos) << Watched.Err;
}

TEST_F(LocalReplayEverydayTest, InfoOfSeveralFilesShowsEachAndFailsOnADamagedOne)
{
	Record("a", "3s");
	Record("b", "2s");
	std::string Cut = FToolProcess::ReadFile(Tool.ReplayPath("a"));
	// Cuts the last 100 bytes off, so the file ends too early while its beginning stays intact.
	// The size is unsigned, so the recording has to be longer than that.
	Cut.resize(Cut.size() - 100);
	// Placed outside the demo folder, so info has to accept a path next to plain replay names.
	const std::string CutPath = Tool.GetWorkDir() + "/cut.replay";
	FToolProcess::WriteFile(CutPath, Cut);

	const FToolRun Both = Run({"info", "a", "b"});
	EXPECT_EQ(Both.ExitCode, 0) << Both.Err;
	const size_t First = Both.Out.find("File        " + Tool.ReplayPath("a") + "\n");
	const size_t Second = Both.Out.find("File        " + Tool.ReplayPath("b") + "\n");
	EXPECT_NE(First, std::string::npos) << Both.Out;
	EXPECT_NE(Second, std::string::npos) << Both.Out;
	// The files are shown in the order of the arguments.
	EXPECT_LT(First, Second);

	// The damaged file stands in the middle, so finding b in the output proves that info goes on
	// after a failure and reports it only in the exit status and on stderr.
	const FToolRun Damaged = Run({"info", "a", CutPath, "b"});
	EXPECT_EQ(Damaged.ExitCode, 1);
	EXPECT_NE(Damaged.Out.find("File        " + CutPath + "\n"), std::string::npos) << Damaged.Out;
	EXPECT_NE(Damaged.Out.find("File        " + Tool.ReplayPath("b") + "\n"), std::string::npos) << Damaged.Out;
	EXPECT_NE(Damaged.Err.find(CutPath), std::string::npos) << Damaged.Err;

	const FJson Good = RunJson({"--json", "info", "a", "b"});
	EXPECT_EQ(Good["ok"], true);
	ASSERT_EQ(Good["files"].size(), 2u);
	EXPECT_EQ(Good["files"][1]["path"], Tool.ReplayPath("b"));
	EXPECT_EQ(Good["files"][1]["head"]["length_ms"], 2000);
	// Run is used here instead of RunJson, because the exit status must be 1 while the output must
	// still be a complete JSON document.
	const FToolRun Bad = Run({"--json", "info", "a", CutPath});
	EXPECT_EQ(Bad.ExitCode, 1);
	const FJson Report = FJson::parse(Bad.Out, nullptr, false);
	ASSERT_FALSE(Report.is_discarded()) << Bad.Out;
	// One damaged file makes the overall result false, while each file keeps its own result, so a
	// caller can tell which one failed and why.
	EXPECT_EQ(Report["ok"], false);
	ASSERT_EQ(Report["files"].size(), 2u);
	EXPECT_EQ(Report["files"][0]["ok"], true);
	EXPECT_EQ(Report["files"][1]["ok"], false);
	EXPECT_FALSE(Report["files"][1]["problems"].empty());
}
