// What the tool says and does where a user meets the edges: what is in the way of a recording,
// encrypted replays through every reading command, abandoned files, names with escape sequences,
// output that cannot be written, and commands that only read.

#include "ReplayFileBuilder.h"
#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

using FJson = nlohmann::json;

namespace
{
	std::string ToBytes(const TArray<uint8>& Bytes) { return std::string(reinterpret_cast<const char*>(Bytes.GetData()), static_cast<size_t>(Bytes.Num())); }

	class ToolTruthTest : public ::testing::Test
	{
	protected:
		std::string Demos() const { return Tool.GetWorkDir() + "/Saved/Demos"; }

		FToolProcess Tool;
	};

	TEST_F(ToolTruthTest, ARecordingReplacesOnlyAReplayAndOnlyWithForce)
	{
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
			const char* Said;
		};
		const std::vector<std::string> Record = {"record", "m", "--duration", "1s"};
		const std::vector<std::string> Demo = {"demo", "--name", "m", "--duration", "2s"};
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
			const FToolRun Run = Tool.Run(Args, 60.0);
			ASSERT_TRUE(Run.bFinished);
			EXPECT_EQ(Run.ExitCode, Case.Exit) << Run.Err;
			EXPECT_NE(Run.Err.find(Case.Said), std::string::npos) << Run.Err;
			const std::filesystem::file_status Status = std::filesystem::symlink_status(Path);
			switch (Case.There)
			{
			case EThere::Replay:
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
			const FJson Event = FJson::parse(Line, nullptr, false);
			ASSERT_FALSE(Event.is_discarded()) << Line;
			EXPECT_FALSE(Event["data_base64"].get<std::string>().empty()) << Line;
		}
		for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{{"events", "sealed"}, {"play", "sealed"}, {"verify", "sealed"}, {"info", "sealed"}})
		{
			const FToolRun Run = Tool.Run(Args);
			EXPECT_EQ(Run.ExitCode, 0) << Args[0] << ": " << Run.Err;
		}
	}

	TEST_F(ToolTruthTest, InfoCallsACutOffRecordingAbandoned)
	{
		FReplayFileBuilder Builder = MakeSampleReplay(7);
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
		EXPECT_EQ(Document["head"]["live"], true);
		EXPECT_EQ(Document["head"]["abandoned"], true);
		const FJson Listed = FJson::parse(Tool.Run({"--json", "list"}).Out, nullptr, false);
		ASSERT_FALSE(Listed.is_discarded());
		ASSERT_EQ(Listed["replays"].size(), 1u);
		EXPECT_EQ(Listed["replays"][0]["abandoned"], true) << "list and info agree";
	}
}
