// What the tool's library commands do to a replay's side files, what the module's clean-up of
// automatic replays removed (and that a kept replay survives it), each checked on disk.

#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using FJson = nlohmann::json;

namespace
{
	class LibraryTruthTest : public ::testing::Test
	{
	protected:
		std::string Key(const std::string& Name) const { return Tool.ReplayPath(Name) + ".key"; }
		std::string Recovering(const std::string& Name) const { return Tool.ReplayPath(Name) + ".recovering"; }

		FToolProcess Tool;
	};

	TEST_F(LibraryTruthTest, EveryChangeOfAReplayTakesItsSideFiles)
	{
		struct FCase
		{
			std::vector<std::string> Args;
			// Side files of "r" and "s" left afterwards (paths relative to the demo folder).
			std::vector<std::string> Left;
			// s.replay.key, when left, holds r's planted key.
			bool bKeyMoved;
		};
		const FCase Cases[] = {
			{{"delete", "r"}, {}, false},
			{{"rename", "r", "s"}, {"s.replay.key"}, true},
			{{"record", "r", "--duration", "1s", "--force"}, {}, false},
			// The new recording's key goes once its final head holds its own key.
			{{"record", "r", "--duration", "1s", "--force", "--encrypt"}, {}, false},
		};
		const std::string KeyBytes(36, 'k');
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(Case.Args[0] + " " + Case.Args.back());
			for (const char* Name : {"r", "s"})
			{
				for (const std::string& Path : {Tool.ReplayPath(Name), Key(Name), Recovering(Name)})
				{
					std::remove(Path.c_str());
				}
			}
			ASSERT_EQ(Tool.Run({"record", "r", "--duration", "1s"}).ExitCode, 0);
			FToolProcess::WriteFile(Key("r"), KeyBytes);
			FToolProcess::WriteFile(Recovering("r"), "left by a recovery");

			const FToolRun Changed = Tool.Run(Case.Args);
			ASSERT_EQ(Changed.ExitCode, 0) << Changed.Err;
			for (const std::string& Side : {std::string("r.replay.key"), std::string("r.replay.recovering"), std::string("s.replay.key"), std::string("s.replay.recovering")})
			{
				const bool bExpected = std::find(Case.Left.begin(), Case.Left.end(), Side) != Case.Left.end();
				const std::string Path = Tool.GetWorkDir() + "/Saved/Demos/" + Side;
				EXPECT_EQ(FToolProcess::FileExists(Path), bExpected) << Side;
			}
			if (Case.bKeyMoved)
			{
				EXPECT_EQ(FToolProcess::ReadFile(Key("s")), KeyBytes);
			}
		}
	}

	TEST_F(LibraryTruthTest, TheCleanUpSaysWhatItRemovedAndAKeptReplaySurvivesIt)
	{
		for (const char* Name : {"demo1", "demo2", "demo3"})
		{
			ASSERT_EQ(Tool.Run({"record", Name, "--duration", "1s"}).ExitCode, 0);
		}
		const std::string Config = Tool.GetWorkDir() + "/engine.ini";
		FToolProcess::WriteFile(Config, "[NetworkReplayStreaming]\nMaxNumberOfAutomaticReplays=2\n");

		// The oldest automatic replay is kept first: it moves out of the clean-up's way.
		const FToolRun Kept = Tool.Run({"--json", "keep", "demo1"});
		ASSERT_EQ(Kept.ExitCode, 0) << Kept.Err;
		const FJson KeptDocument = FJson::parse(Kept.Out);
		EXPECT_EQ(KeptDocument["name"], "demo1");
		EXPECT_EQ(KeptDocument["kept_name"], "kept-demo1");
		EXPECT_EQ(KeptDocument["file"], Tool.ReplayPath("kept-demo1"));
		EXPECT_EQ(Tool.Run({"keep", "kept-demo1"}).Out, "Replay 'kept-demo1' is kept.\n");

		// Two automatic replays are one too many for a limit of two (room is kept for the next).
		const FToolRun Listed = Tool.Run({"--config", Config, "--json", "list"});
		ASSERT_EQ(Listed.ExitCode, 0) << Listed.Err;
		const FJson Document = FJson::parse(Listed.Out);
		ASSERT_TRUE(Document.contains("cleanup")) << Listed.Out;
		ASSERT_EQ(Document["cleanup"].size(), 1u);
		EXPECT_EQ(Document["cleanup"][0]["file"], Tool.ReplayPath("demo2"));
		EXPECT_EQ(Document["cleanup"][0]["reason"], "count");
		EXPECT_EQ(Document["cleanup"][0]["why"], "more than 1 automatic replays");
		EXPECT_NE(Listed.Err.find("localreplay: note: the clean-up of automatic replays deleted " + Tool.ReplayPath("demo2") + " (more than 1 automatic replays)"), std::string::npos)
			<< Listed.Err;
		std::vector<std::string> Names;
		for (const FJson& Replay : Document["replays"])
		{
			Names.push_back(Replay["name"]);
		}
		std::sort(Names.begin(), Names.end());
		EXPECT_EQ(Names, (std::vector<std::string>{"demo3", "kept-demo1"}));

		// Nothing more to remove: nothing is said.
		const FToolRun Again = Tool.Run({"--config", Config, "list"});
		EXPECT_EQ(Again.Err.find("clean-up"), std::string::npos) << Again.Err;
	}
}
