// Kills: a fast recording is killed with SIGKILL at random moments over its life (a fixed seed),
// alternately with large and with small chunks. Most moments count from the recorder's first
// completed chunk, so that however slow the machine, most kills find something to recover; the
// others count from the process start and also reach the moments before the header chunk. The recorder tells what it completed in its own
// log (each completed write logs its request type); after every kill the file is recovered, must
// read, and must hold every chunk that the recorder had completed. No file may be lost.

#include "ToolProcess.h"
#include "SanitizedBuild.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

namespace
{
	using FJson = nlohmann::json;
	using FClock = std::chrono::steady_clock;

	// Sanitized recorders are several times slower; fewer kills keep the run bounded.
	constexpr int Kills = bSanitizedBuild ? 24 : 100;

	struct FShape
	{
		const char* Name;
		std::vector<std::string> Args;
	};

	std::string CompletedLine(const std::string& Type) { return "FLocalFileNetworkReplayStreamer::OnFileRequestComplete. Type: " + Type + "\n"; }

	int CountCompleted(const std::string& Log, const std::string& Type)
	{
		const std::string Line = CompletedLine(Type);
		int Count = 0;
		for (size_t At = Log.find(Line); At != std::string::npos; At = Log.find(Line, At + Line.size()))
		{
			++Count;
		}
		return Count;
	}
}

namespace
{
	// Waits until the recorder's log (written line by line) shows its header chunk complete, or
	// for at most a minute.
	void WaitForHeaderChunk(const FToolProcess& Tool, const std::string& Tag)
	{
		const std::string Log = Tool.GetWorkDir() + "/.run-" + Tag + ".err";
		const auto Deadline = FClock::now() + std::chrono::seconds(60);
		while (FToolProcess::ReadFile(Log).find(CompletedLine("WritingHeader")) == std::string::npos && FClock::now() < Deadline)
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
	}

	// Kills one recording of Args KillAfter seconds after its start, or after its header chunk was
	// complete, recovers it and checks it. Returns the recover command's exit status (-1 when no
	// file was left).
	int KillAndRecover(const FToolProcess& Tool, const std::vector<std::string>& Args, double KillAfter, bool bAfterHeader, const std::string& Tag)
	{
		const pid_t Recorder = Tool.Start(Args, Tag);
		if (bAfterHeader)
		{
			WaitForHeaderChunk(Tool, Tag);
		}
		std::this_thread::sleep_for(std::chrono::duration<double>(KillAfter));
		kill(Recorder, SIGKILL);
		const FToolRun Killed = Tool.Wait(Recorder, Tag);

		// What the recorder had completed when it died (its log is written line by line).
		const bool bHeader = CountCompleted(Killed.Err, "WritingHeader") > 0;
		const int DataChunks = CountCompleted(Killed.Err, "WritingStream");
		const int Checkpoints = CountCompleted(Killed.Err, "WritingCheckpoint");
		if (!FToolProcess::FileExists(Tool.ReplayPath("killed")))
		{
			EXPECT_FALSE(bHeader) << "a file with completed chunks is gone";
			return -1;
		}

		const FToolRun Recover = Tool.Run({"--json", "recover", "killed"});
		const FJson Report = FJson::parse(Recover.Out, nullptr, false);
		EXPECT_FALSE(Report.is_discarded()) << Recover.Out << Recover.Err;
		if (Report.is_discarded())
		{
			return Recover.ExitCode;
		}
		if (Recover.ExitCode == 1)
		{
			// Killed before its header chunk was complete: nothing of it was.
			EXPECT_FALSE(bHeader) << Recover.Err;
			EXPECT_EQ(DataChunks, 0);
			return 1;
		}
		EXPECT_TRUE(Recover.ExitCode == 0 || Recover.ExitCode == 3) << Recover.Err;
		const FJson& File = Report["files"][0];
		EXPECT_GE(File["data_chunks"].get<int>(), DataChunks) << "a data chunk the recorder completed is lost";
		EXPECT_GE(File["checkpoints"].get<int>(), Checkpoints) << "a checkpoint the recorder completed is lost";
		EXPECT_EQ(File["changed"].get<bool>(), File["was_live"].get<bool>());

		const FToolRun Verified = Tool.Run({"verify", "killed"});
		EXPECT_EQ(Verified.ExitCode, 0) << Verified.Out << Verified.Err;
		return Recover.ExitCode;
	}
}

TEST(KillTest, EveryKilledRecordingIsRecoveredWithEveryChunkItCompleted)
{
	// Large chunks: a megabyte each; small ones: a few kilobytes.
	const FShape Shapes[] = {
		{"large", {"--set", "localReplay.ChunkUploadDelayInSeconds=0.5", "record", "killed", "--force", "--duration", "2s", "--rate", "2M", "--checkpoint-interval", "1s"}},
		{"small", {"--set", "localReplay.ChunkUploadDelayInSeconds=0.1", "record", "killed", "--force", "--duration", "3s", "--rate", "32K", "--checkpoint-interval", "1s"}},
	};
	const std::vector<std::string> Logging = {"--verbose", "--log-level", "verbose", "--no-progress"};
	auto ArgsOf = [&](int Shape) {
		std::vector<std::string> Args = Logging;
		Args.insert(Args.end(), Shapes[Shape].Args.begin(), Shapes[Shape].Args.end());
		return Args;
	};

	// How long a whole recording of each shape takes here, so that the kills spread over its life.
	double Lives[2] = {0.0, 0.0};
	{
		FToolProcess Tool;
		for (int Shape = 0; Shape < 2; ++Shape)
		{
			const auto Started = FClock::now();
			const FToolRun Whole = Tool.Run(ArgsOf(Shape));
			Lives[Shape] = std::chrono::duration<double>(FClock::now() - Started).count();
			ASSERT_EQ(Whole.ExitCode, 0) << Whole.Err.substr(0, 2000);
		}
	}

	// The moments come from one seed; four folders take the kills in turn, side by side.
	std::mt19937 Random(20261221);
	std::vector<double> Moments;
	for (int Kill = 0; Kill < Kills; ++Kill)
	{
		Moments.push_back(std::uniform_real_distribution<double>(0.0, Lives[Kill % 2])(Random));
	}
	constexpr int Lanes = 4;
	std::atomic<int> Recovered{0};
	std::atomic<int> TornTails{0};
	std::vector<std::thread> Threads;
	for (int Lane = 0; Lane < Lanes; ++Lane)
	{
		Threads.emplace_back([&, Lane] {
			FToolProcess Tool;
			for (int Kill = Lane; Kill < Kills; Kill += Lanes)
			{
				// One kill in four counts from the start.
				const bool bAfterHeader = Kill % 4 != 3;
				SCOPED_TRACE(testing::Message() << "kill " << Kill << " (" << Shapes[Kill % 2].Name << " chunks) after " << Moments[Kill] << " s from "
												<< (bAfterHeader ? "the header chunk" : "the start"));
				const int Exit = KillAndRecover(Tool, ArgsOf(Kill % 2), Moments[Kill], bAfterHeader, "kill" + std::to_string(Kill));
				Recovered += (Exit == 0 || Exit == 3) ? 1 : 0;
				TornTails += Exit == 3 ? 1 : 0;
			}
		});
	}
	for (std::thread& Thread : Threads)
	{
		Thread.join();
	}
	// Three kills in four come after a completed header chunk: those files held something.
	EXPECT_GE(Recovered.load(), Kills / 2);
	RecordProperty("recovered", Recovered.load());
	RecordProperty("torn_tails", TornTails.load());
	std::printf("%d kills: %d recovered, %d of them with a torn tail dropped\n", Kills, Recovered.load(), TornTails.load());
}
