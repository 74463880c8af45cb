// A hostile demo folder: a symbolic link to a file elsewhere, a FIFO nobody writes or a folder
// planted at every name the module and the tool open (the replay, recovery's copy, the key file
// and its temporary, the tool's output files). Whatever a command makes of it, it ends (each run
// is bounded by the harness's time limit, never by a timed assertion), the file outside the
// folder keeps its bytes, and nothing appears beside it.
//
// And two processes on one replay: two recorders of one name started at once.

#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{
	using FJson = nlohmann::json;

	enum class EPlant
	{
		Link,
		Fifo,
		Folder,
	};

	// What the demo folder holds before the command runs.
	enum class EFixture
	{
		Empty,
		// A finished replay "m".
		Finished,
		// "m" cut off by a kill while it was recorded.
		CutOff,
		// "m" encrypted and cut off, its key file removed.
		CutOffEncryptedWithoutKey,
	};

	struct FPlantCase
	{
		const char* What;
		EFixture Fixture;
		// Relative to the working folder.
		std::string Planted;
		std::vector<std::string> Args;
		// The command fails and names what is in the way.
		bool bSaysWhy = false;
	};

	class PlantedPathTest : public ::testing::Test
	{
	protected:
		std::string Demos() const { return Tool.GetWorkDir() + "/Saved/Demos"; }

		// A recording of "m" killed while live, its files kept as they were in Saved.
		void MakeCutOff(const std::string& Into, bool bEncrypted)
		{
			const std::string Gate = Tool.GetWorkDir() + "/never";
			std::vector<std::string> Args = {"--set", "localReplay.ChunkUploadDelayInSeconds=0.2", "record", "m", "--duration", "1s", "--gate", Gate};
			if (bEncrypted)
			{
				Args.push_back("--encrypt");
			}
			const pid_t Record = Tool.Start(Args, "cut");
			bool bGrown = false;
			for (int Attempt = 0; Attempt < 1000 && !bGrown; ++Attempt)
			{
				const FJson Document = FJson::parse(Tool.Run({"--json", "list"}).Out, nullptr, false);
				for (const FJson& Replay : Document.is_discarded() ? FJson::array() : Document["replays"])
				{
					bGrown = bGrown || (Replay["name"] == "m" && Replay["live"] == true && Replay["length_ms"].get<int64_t>() >= 500);
				}
				if (!bGrown)
				{
					std::this_thread::sleep_for(std::chrono::milliseconds(20));
				}
			}
			ASSERT_TRUE(bGrown);
			ASSERT_EQ(kill(Record, SIGKILL), 0);
			Tool.Wait(Record, "cut");
			std::filesystem::create_directories(Into);
			for (const std::filesystem::directory_entry& Entry : std::filesystem::directory_iterator(Demos()))
			{
				std::filesystem::rename(Entry.path(), Into + "/" + Entry.path().filename().string());
			}
		}

		void Fill(EFixture Fixture)
		{
			std::filesystem::remove_all(Demos());
			std::filesystem::create_directories(Demos());
			const std::string From = Fixture == EFixture::Finished ? Finished : Fixture == EFixture::CutOff ? CutOff : Fixture == EFixture::CutOffEncryptedWithoutKey ? CutOffEncrypted : "";
			if (From.empty())
			{
				return;
			}
			for (const std::filesystem::directory_entry& Entry : std::filesystem::directory_iterator(From))
			{
				if (Fixture != EFixture::CutOffEncryptedWithoutKey || Entry.path().extension() != ".key")
				{
					std::filesystem::copy_file(Entry.path(), Demos() + "/" + Entry.path().filename().string());
				}
			}
		}

		static void Plant(EPlant Plant, const std::string& At, const std::string& Target)
		{
			std::filesystem::create_directories(std::filesystem::path(At).parent_path());
			switch (Plant)
			{
			case EPlant::Link: std::filesystem::create_symlink(Target, At); break;
			case EPlant::Fifo: ASSERT_EQ(mkfifo(At.c_str(), 0600), 0); break;
			case EPlant::Folder: std::filesystem::create_directory(At); break;
			}
		}

		FToolProcess Tool;
		std::string Finished;
		std::string CutOff;
		std::string CutOffEncrypted;
	};
}

TEST_F(PlantedPathTest, NothingOutsideTheFolderChangesAndNothingHangs)
{
	const std::string Fixtures = Tool.GetWorkDir() + "/fixtures";
	Finished = Fixtures + "/finished";
	CutOff = Fixtures + "/cut";
	CutOffEncrypted = Fixtures + "/cut-encrypted";
	ASSERT_EQ(Tool.Run({"record", "m", "--duration", "2s"}).ExitCode, 0);
	std::filesystem::create_directories(Finished);
	std::filesystem::rename(Tool.ReplayPath("m"), Finished + "/m.replay");
	ASSERT_NO_FATAL_FAILURE(MakeCutOff(CutOff, false));
	ASSERT_NO_FATAL_FAILURE(MakeCutOff(CutOffEncrypted, true));
	ASSERT_TRUE(std::filesystem::exists(CutOffEncrypted + "/m.replay.key"));

	const std::string Replay = "Saved/Demos/m.replay";
	const std::vector<FPlantCase> Cases = {
		{"record over", EFixture::Empty, Replay, {"record", "m", "--force", "--duration", "1s"}},
		{"record over, encrypted", EFixture::Empty, Replay, {"record", "m", "--force", "--encrypt", "--duration", "1s"}},
		{"play", EFixture::Empty, Replay, {"play", "m"}},
		{"info", EFixture::Empty, Replay, {"info", "m"}},
		{"verify", EFixture::Empty, Replay, {"verify", "m"}},
		{"recover", EFixture::Empty, Replay, {"recover", "m"}},
		{"set-friendly-name", EFixture::Empty, Replay, {"set-friendly-name", "m", "x"}},
		{"delete", EFixture::Empty, Replay, {"delete", "m"}},
		{"rename from", EFixture::Empty, Replay, {"rename", "m", "n"}},
		{"rename onto", EFixture::Finished, "Saved/Demos/n.replay", {"rename", "m", "n"}},
		{"recovery's copy", EFixture::CutOff, Replay + ".recovering", {"recover", "m"}},
		{"the key, recover", EFixture::CutOffEncryptedWithoutKey, Replay + ".key", {"recover", "m"}, true},
		{"the key, dry run", EFixture::CutOffEncryptedWithoutKey, Replay + ".key", {"recover", "m", "--dry-run"}, true},
		{"the key, recording", EFixture::Empty, Replay + ".key", {"record", "m", "--encrypt", "--duration", "1s"}},
		{"the key's temporary", EFixture::Empty, Replay + ".key.tmp", {"record", "m", "--encrypt", "--duration", "1s"}},
		{"listing cache", EFixture::Finished, "Saved/Demos/.localreplay-listing", {"list"}},
		{"listing cache's temporary", EFixture::Finished, "Saved/Demos/.localreplay-listing.tmp", {"list"}},
		{"demo's page", EFixture::Empty, "Saved/Demos/sample-match.timeline.html", {"demo"}},
		{"timeline page", EFixture::Finished, "page.html", {"timeline", "m", "--out", "page.html"}, true},
		{"timeline picture", EFixture::Finished, "picture.png", {"timeline", "m", "--out", "picture.png"}, true},
		{"event data", EFixture::Finished, "data.bin", {"event-data", "m_round1", "--out", "data.bin"}, true},
	};
	const std::string Outside = Tool.GetWorkDir() + "/outside";
	for (const FPlantCase& Case : Cases)
	{
		for (const EPlant Kind : {EPlant::Link, EPlant::Fifo, EPlant::Folder})
		{
			SCOPED_TRACE(std::string(Case.What) + (Kind == EPlant::Link ? " / link" : Kind == EPlant::Fifo ? " / FIFO" : " / folder"));
			std::filesystem::remove_all(Outside);
			std::filesystem::create_directories(Outside);
			FToolProcess::WriteFile(Outside + "/target", "kept");
			ASSERT_NO_FATAL_FAILURE(Fill(Case.Fixture));
			const std::string At = Tool.GetWorkDir() + "/" + Case.Planted;
			std::filesystem::remove_all(At);
			ASSERT_NO_FATAL_FAILURE(Plant(Kind, At, Outside + "/target"));

			const FToolRun Run = Tool.Run(Case.Args, 60.0);
			EXPECT_TRUE(Run.bFinished) << "it hung";
			EXPECT_TRUE(Run.ExitCode >= 0 && Run.ExitCode <= 3) << Run.ExitCode << "\n" << Run.Err;
			EXPECT_EQ(FToolProcess::ReadFile(Outside + "/target"), "kept") << Run.Err;
			EXPECT_EQ(FToolProcess::ListFiles(Outside), std::vector<std::string>{"target"});
			if (Case.bSaysWhy)
			{
				EXPECT_EQ(Run.ExitCode, 1);
				const bool bNamed = Kind == EPlant::Link ? Run.Err.find("symbolic link") != std::string::npos
					: Kind == EPlant::Folder						  ? Run.Err.find("folder") != std::string::npos
																	  : Run.Err.find("FIFO") != std::string::npos || Run.Err.find("not a regular file") != std::string::npos;
				EXPECT_TRUE(bNamed) << Run.Err;
			}
			std::error_code Ignored;
			std::filesystem::remove_all(At, Ignored);
		}
	}
}

// A recovered replay keeps the permissions it had.
TEST_F(PlantedPathTest, RecoveredReplayKeepsItsMode)
{
	const std::string Fixtures = Tool.GetWorkDir() + "/fixtures";
	CutOff = Fixtures + "/cut";
	ASSERT_NO_FATAL_FAILURE(MakeCutOff(CutOff, false));
	for (const std::filesystem::perms Mode : {std::filesystem::perms(0600), std::filesystem::perms(0640)})
	{
		ASSERT_NO_FATAL_FAILURE(Fill(EFixture::CutOff));
		std::filesystem::permissions(Tool.ReplayPath("m"), Mode);
		const FToolRun Recovered = Tool.Run({"recover", "m"});
		EXPECT_TRUE(Recovered.ExitCode == 0 || Recovered.ExitCode == 3) << Recovered.Err;
		EXPECT_EQ(std::filesystem::status(Tool.ReplayPath("m")).permissions() & std::filesystem::perms::all, Mode);
		EXPECT_EQ(FToolProcess::ListFiles(Demos()), std::vector<std::string>{"m.replay"});
	}
}

// Two recorders of one name started together: one records, the other fails and leaves the
// winner's file alone, which then plays to its end.
TEST_F(PlantedPathTest, SecondRecorderOfANameFailsWithoutTouchingTheFirst)
{
	constexpr int Trials = 8;
	for (int Trial = 0; Trial < Trials; ++Trial)
	{
		SCOPED_TRACE(Trial);
		std::filesystem::remove_all(Demos());
		const std::vector<std::string> Args = {"--json", "record", "m", "--force", "--duration", "2s"};
		const pid_t First = Tool.Start(Args, "first");
		const pid_t Second = Tool.Start(Args, "second");
		const FToolRun A = Tool.Wait(First, "first");
		const FToolRun B = Tool.Wait(Second, "second");
		ASSERT_TRUE(A.bFinished && B.bFinished);
		EXPECT_TRUE(A.ExitCode == 0 || B.ExitCode == 0) << A.Err << B.Err;
		// Both may succeed one after the other. One that fails fails at its start, never when its
		// file was taken from it half-way: nobody deleted or replaced the other's file.
		for (const FToolRun* Run : {&A, &B})
		{
			if (Run->ExitCode != 0)
			{
				EXPECT_NE(Run->Err.find("another process"), std::string::npos) << Run->Err;
			}
		}
		const FToolRun Verified = Tool.Run({"verify", "m"});
		EXPECT_EQ(Verified.ExitCode, 0) << Verified.Out << Verified.Err << "\nfirst: " << A.Err << "\nsecond: " << B.Err;
		const FToolRun Played = Tool.Run({"--json", "play", "m"});
		EXPECT_EQ(Played.ExitCode, 0) << Played.Err;
		const FJson Report = FJson::parse(Played.Out, nullptr, false);
		ASSERT_FALSE(Report.is_discarded());
		EXPECT_EQ(Report["last_frame_time_ms"], 2000);
	}
}

// A replay that never appears: --timeout bounds the wait as well (the wait alone is a minute).
TEST_F(PlantedPathTest, WatchGivesUpAtItsTimeoutWhenTheReplayNeverAppears)
{
	const FToolRun Watched = Tool.Run({"watch", "nothing", "--timeout", "1"}, 30.0);
	EXPECT_TRUE(Watched.bFinished);
	EXPECT_EQ(Watched.ExitCode, 1);
	EXPECT_NE(Watched.Err.find("no replay 'nothing' appeared"), std::string::npos) << Watched.Err;
}

// A finished replay deleted, moved or replaced while it is played: the player ends with an error
// that says so (long before its stall limit), instead of waiting for data that cannot come.
TEST_F(PlantedPathTest, AReplayTakenFromUnderItsPlayerEndsThePlayWithAClearError)
{
	ASSERT_EQ(Tool.Run({"--set", "localReplay.ChunkUploadDelayInSeconds=0.5", "record", "long", "--duration", "30s"}).ExitCode, 0);
	const std::string Kept = Tool.GetWorkDir() + "/long.kept";
	std::filesystem::copy_file(Tool.ReplayPath("long"), Kept);
	for (const char* Change : {"deleted", "moved", "replaced"})
	{
		SCOPED_TRACE(Change);
		std::filesystem::remove(Tool.ReplayPath("long"));
		std::filesystem::copy_file(Kept, Tool.ReplayPath("long"));
		const pid_t Player = Tool.Start({"--verbose", "play", "long", "--realtime"}, "player");
		// Taken away once the player has read a chunk of it.
		bool bReading = false;
		for (int Attempt = 0; Attempt < 1000 && !bReading; ++Attempt)
		{
			bReading = FToolProcess::ReadFile(Tool.GetWorkDir() + "/.run-player.err").find("ConditionallyLoadNextChunk. Index: 0") != std::string::npos;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		ASSERT_TRUE(bReading);
		const std::string File = Tool.ReplayPath("long");
		if (std::string(Change) == "deleted")
		{
			std::filesystem::remove(File);
		}
		else if (std::string(Change) == "moved")
		{
			std::filesystem::rename(File, File + ".moved");
		}
		else
		{
			std::filesystem::copy_file(Kept, File + ".new");
			std::filesystem::rename(File + ".new", File);
		}
		const FToolRun Played = Tool.Wait(Player, "player", 25.0);
		EXPECT_TRUE(Played.bFinished) << "it stalled";
		EXPECT_EQ(Played.ExitCode, 1);
		EXPECT_NE(Played.Err.find("was deleted, moved or replaced during playback"), std::string::npos) << Played.Err;
		std::filesystem::remove(File + ".moved");
	}
}
