// The everyday editing verbs through the tool, on plain, compressed and encrypted replays and on
// a recovered one: a clip plays exactly the source's frames from its first checkpoint (the
// synthetic match's own check) and holds the source's stream bytes; clips and conversions pass
// verify --strict and the timeline; export gives the records in time order and the decoded
// stream; play keeps a rate, stops at --until, loops and stops cleanly on Ctrl-C; and every bad
// request gets its own clear error.

#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <thread>

using FJson = nlohmann::json;

namespace
{
	class ReplayEditToolTest : public ::testing::Test
	{
	protected:
		FJson RunJson(const std::vector<std::string>& Args, int ExpectedExit = 0) const
		{
			const FToolRun Result = Tool.Run(Args, 300.0);
			EXPECT_EQ(Result.ExitCode, ExpectedExit) << Result.Err;
			const FJson Document = FJson::parse(Result.Out, nullptr, false);
			EXPECT_FALSE(Document.is_discarded()) << Result.Out << Result.Err;
			return Document;
		}

		int Run(const std::vector<std::string>& Args) const { return Tool.Run(Args, 300.0).ExitCode; }

		// The decoded stream of Name (export --raw), over the given range options.
		std::string Stream(const std::string& Name, std::vector<std::string> Range = {}) const
		{
			const std::string File = Tool.GetWorkDir() + "/" + Name + ".stream";
			std::vector<std::string> Args = {"export", Name, "--raw", "-o", File};
			Args.insert(Args.end(), Range.begin(), Range.end());
			EXPECT_EQ(Run(Args), 0);
			return FToolProcess::ReadFile(File);
		}

		// A recording of Flags whose recorder was killed while it kept the replay live (every
		// frame written, the head still live), then finished by recover.
		void RecordKilledAndRecover(const std::string& Name, const std::vector<std::string>& Flags)
		{
			std::vector<std::string> Args = {"record", Name, "--duration", "100s", "--gate", Tool.GetWorkDir() + "/never"};
			Args.insert(Args.end(), Flags.begin(), Flags.end());
			const pid_t Recorder = Tool.Start(Args, Name);
			ASSERT_GT(Recorder, 0);
			bool bAtGate = false;
			for (int Attempt = 0; Attempt < 1000 && !bAtGate; ++Attempt)
			{
				const FJson Listed = FJson::parse(Tool.Run({"--json", "list"}).Out, nullptr, false);
				// The last chunk flushed before the gate ends at 90 s (the frames after it wait in
				// memory): a kill at 80 s could land before the 90 s flush, and the replay would
				// then end in data at 80 s beside an event at 86.8 s.
				for (const FJson& Replay : Listed.value("replays", FJson::array()))
				{
					bAtGate = bAtGate || (Replay["name"] == Name && Replay["length_ms"].get<int64_t>() >= 90000);
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			}
			ASSERT_TRUE(bAtGate);
			// Only the process this test started.
			ASSERT_EQ(kill(Recorder, SIGKILL), 0);
			Tool.Wait(Recorder, Name);
			// Unfinished: no clip or conversion until it is recovered.
			const FToolRun Refused = Tool.Run({"clip", Name, "--from", "40s", "--to", "50s"});
			EXPECT_EQ(Refused.ExitCode, 1);
			EXPECT_NE(Refused.Err.find("recover it first"), std::string::npos) << Refused.Err;
			// 3: the kill cut a chunk being written, which recovery dropped.
			const int Recovered = Run({"recover", Name});
			ASSERT_TRUE(Recovered == 0 || Recovered == 3) << Recovered;
		}

		FToolProcess Tool;
	};

	struct FSourceCase
	{
		const char* Name;
		std::vector<std::string> Flags;
		bool bRecovered;
		// What convert turns it into.
		std::vector<std::string> ConvertTo;
	};

	class ReplayEditFormTest : public ReplayEditToolTest, public ::testing::WithParamInterface<FSourceCase>
	{
	};

	// The events as export decodes them (every form), without where the file keeps them.
	std::vector<FJson> EventLines(const FToolProcess& Tool, const std::string& Name)
	{
		std::vector<FJson> Out;
		for (const std::string& Line : FToolProcess::SplitLines(Tool.Run({"export", Name}).Out))
		{
			FJson Event = FJson::parse(Line, nullptr, false);
			if (Event.is_object() && Event.value("type", "") == "event")
			{
				Event.erase("chunk");
				Event.erase("stored_bytes");
				Out.push_back(Event);
			}
		}
		return Out;
	}
}

TEST_P(ReplayEditFormTest, ClipAndConvertPlayTheSourcesFramesAndPassEveryCheck)
{
	const FSourceCase& Case = GetParam();
	const std::string Name = "m";
	if (Case.bRecovered)
	{
		RecordKilledAndRecover(Name, Case.Flags);
	}
	else
	{
		std::vector<std::string> Args = {"record", Name, "--duration", "100s"};
		Args.insert(Args.end(), Case.Flags.begin(), Case.Flags.end());
		ASSERT_EQ(Run(Args), 0);
	}
	const FJson Source = RunJson({"--json", "info", Name});

	// The clip: from the checkpoint at 30 s (frame 900) to the chunk that reaches 61 s.
	const FJson Clipped = RunJson({"--json", "clip", Name, "--from", "35s", "--to", "61s", "-o", "c"});
	EXPECT_EQ(Clipped["result"], "Written") << Clipped["message"];
	EXPECT_EQ(Clipped["form"], Clipped["source_form"]);
	EXPECT_EQ(Clipped["start_ms"], 30000);
	EXPECT_GE(Clipped["length_ms"].get<int64_t>(), 61000);
	const FJson Played = RunJson({"--json", "play", "c"});
	EXPECT_TRUE(Played["starts_at_checkpoint"].get<bool>());
	EXPECT_EQ(Played["first_frame"], 901);
	EXPECT_GE(Played["last_frame_time_ms"].get<int64_t>(), 61000);
	EXPECT_EQ(Played["last_frame_time_ms"], Clipped["length_ms"]);
	EXPECT_EQ(Played["frames_verified"], Played["frames_read"]);
	EXPECT_TRUE(Played["reached_end"].get<bool>());
	// Byte for byte the source's stream over the clip's chunks: those inside its span (the chunk
	// before ends at its start, the one after starts at its end).
	const std::string Inside = std::to_string(Clipped["start_ms"].get<int64_t>() + 1) + "ms";
	const std::string Before = std::to_string(Clipped["length_ms"].get<int64_t>() - 1) + "ms";
	EXPECT_EQ(Stream("c"), Stream(Name, {"--from", Inside, "--to", Before}));
	EXPECT_EQ(Run({"verify", "--strict", "c"}), 0);
	EXPECT_EQ(Run({"timeline", "c"}), 0);

	// The conversion: the same replay stored another way.
	std::vector<std::string> Convert = {"--json", "convert", Name, "-o", "x"};
	Convert.insert(Convert.end(), Case.ConvertTo.begin(), Case.ConvertTo.end());
	const FJson Converted = RunJson(Convert);
	EXPECT_EQ(Converted["result"], "Written") << Converted["message"];
	EXPECT_EQ(Run({"verify", "--strict", "x"}), 0);
	EXPECT_EQ(Run({"timeline", "x"}), 0);
	const FJson Info = RunJson({"--json", "info", "x"});
	for (const char* Key : {"length_ms", "friendly_name", "network_version", "changelist", "timestamp_ticks"})
	{
		EXPECT_EQ(Info["head"][Key], Source["head"][Key]) << Key;
	}
	ASSERT_EQ(Info["checkpoints"].size(), Source["checkpoints"].size());
	for (size_t Number = 0; Number < Info["checkpoints"].size(); ++Number)
	{
		for (const char* Key : {"id", "metadata", "time1_ms", "time2_ms"})
		{
			EXPECT_EQ(Info["checkpoints"][Number][Key], Source["checkpoints"][Number][Key]) << Key;
		}
	}
	ASSERT_EQ(Info["data_chunks"].size(), Source["data_chunks"].size());
	for (size_t Number = 0; Number < Info["data_chunks"].size(); ++Number)
	{
		for (const char* Key : {"start_ms", "end_ms", "decoded_bytes", "stream_offset"})
		{
			EXPECT_EQ(Info["data_chunks"][Number][Key], Source["data_chunks"][Number][Key]) << Key;
		}
	}
	const std::vector<FJson> Events = EventLines(Tool, Name);
	EXPECT_EQ(Events.size(), Source["events"].size());
	EXPECT_EQ(EventLines(Tool, "x"), Events);
	const FJson PlayedWhole = RunJson({"--json", "play", "x"});
	// 30 frames a second and one at 0 s, to the end of the source's last data chunk: a recovered
	// one's length also covers an event recorded after that chunk, when the chunk that would have
	// held its frames was still in memory at the kill.
	ASSERT_FALSE(Source["data_chunks"].empty());
	EXPECT_EQ(PlayedWhole["frames_verified"], Source["data_chunks"].back()["end_ms"].get<int64_t>() * 30 / 1000 + 1);
	EXPECT_LE(Source["data_chunks"].back()["end_ms"].get<int64_t>(), Source["head"]["length_ms"].get<int64_t>());
	EXPECT_EQ(Stream("x"), Stream(Name));

	// Nothing left beside the replays: no temporary file, no key file. The folder's listing cache
	// may be there (list writes it once the files are a few seconds old).
	for (const std::string& File : FToolProcess::ListFiles(Tool.GetWorkDir() + "/Saved/Demos"))
	{
		if (File == ".localreplay-listing")
		{
			continue;
		}
		EXPECT_TRUE(File.size() > 7 && File.compare(File.size() - 7, 7, ".replay") == 0) << File;
	}
}

INSTANTIATE_TEST_SUITE_P(Forms, ReplayEditFormTest,
	::testing::Values(FSourceCase{"Plain", {}, false, {"--compress", "--encrypt"}}, FSourceCase{"Compressed", {"--compress"}, false, {"--plain"}},
		FSourceCase{"Encrypted", {"--encrypt"}, false, {"--compress"}}, FSourceCase{"CompressedEncrypted", {"--compress", "--encrypt"}, false, {"--plain"}},
		FSourceCase{"RecoveredEncrypted", {"--encrypt"}, true, {"--plain"}}),
	[](const ::testing::TestParamInfo<FSourceCase>& Info) { return std::string(Info.param.Name); });

TEST_F(ReplayEditToolTest, ConvertInPlaceReplacesTheSourceOnlyOnceTheNewFileReadsBack)
{
	ASSERT_EQ(Run({"record", "m", "--duration", "40s"}), 0);
	const std::string Plain = Stream("m");
	const FJson Converted = RunJson({"--json", "convert", "m", "--compress", "--level", "9"});
	EXPECT_TRUE(Converted["in_place"].get<bool>());
	EXPECT_EQ(Converted["form"], FJson({{"compressed", true}, {"encrypted", false}}));
	EXPECT_LT(Converted["size_bytes"].get<int64_t>(), Converted["source_size_bytes"].get<int64_t>());
	EXPECT_EQ(RunJson({"--json", "info", "m"})["head"]["compressed"], true);
	EXPECT_EQ(Stream("m"), Plain);
	EXPECT_EQ(RunJson({"--json", "play", "m"})["frames_verified"], 1201);
}

TEST_F(ReplayEditToolTest, BadRequestsGetClearErrors)
{
	ASSERT_EQ(Run({"record", "m", "--duration", "100s"}), 0);
	ASSERT_EQ(Run({"clip", "m", "--from", "35s", "--to", "61s", "-o", "m-c"}), 0);
	ASSERT_EQ(Run({"clip", "m", "--from", "1s", "--to", "5s", "-o", "early"}), 0);
	// Before the first checkpoint of a replay that starts at its start: from the start.
	EXPECT_EQ(RunJson({"--json", "play", "early"})["first_frame"], 0);

	struct FBad
	{
		std::vector<std::string> Args;
		int Exit;
		const char* Says;
	};
	const FBad Cases[] = {
		{{"clip", "m", "--from", "40s", "--to", "30s"}, 2, "the range is reversed"},
		{{"clip", "m", "--from", "200s", "--to", "300s"}, 1, "past the replay's end"},
		{{"clip", "m-c", "--from", "10s", "--to", "40s"}, 1, "before the replay's first checkpoint"},
		{{"clip", "m", "--from", "40s", "--to", "50s", "-o", "m-c"}, 1, "exists already; give --force"},
		{{"clip", "m", "--from", "40s", "--to", "50s", "-o", "m"}, 2, "cannot replace its source"},
		{{"clip", "m", "--from", "soon", "--to", "50s"}, 2, "invalid --from"},
		{{"clip", "missing", "--from", "1s", "--to", "2s"}, 1, "cannot be opened"},
		{{"clip", "m", "--from", "1s", "--to", "2s", "-o", "a/b"}, 2, "invalid replay name"},
		{{"convert", "m"}, 2, "say how to store the payloads"},
		{{"convert", "m", "--plain", "--compress"}, 2, "give it alone"},
		{{"convert", "m", "--encrypt", "--level", "5"}, 2, "--level needs --compress"},
		{{"convert", "m", "--compress", "-o", "m-c"}, 1, "exists already; give --force"},
		{{"export", "m", "--raw"}, 2, "--raw needs -o FILE"},
		{{"export", "m", "--jsonl", "--raw", "-o", "f"}, 2, "not both"},
		{{"export", "m", "-o", "f"}, 2, "-o goes with --raw"},
		{{"--json", "export", "m"}, 2, "--json goes with --raw"},
		{{"export", "m", "--from", "50s", "--to", "40s"}, 2, "the range is reversed"},
		{{"export", "m", "--from", "200s"}, 1, "past the end"},
		{{"play", "m", "--rate", "0.1"}, 2, "invalid --rate"},
		{{"play", "m", "--rate", "17"}, 2, "invalid --rate"},
		{{"play", "m", "--rate", "fast"}, 2, "invalid --rate"},
		{{"play", "m", "--realtime", "--rate", "2"}, 2, "--realtime is --rate 1"},
		{{"play", "m", "--seek", "50s", "--until", "40s"}, 2, "comes before --seek"},
	};
	for (const FBad& Case : Cases)
	{
		std::string Command;
		for (const std::string& Arg : Case.Args)
		{
			Command += Arg + " ";
		}
		SCOPED_TRACE(Command);
		const FToolRun Result = Tool.Run(Case.Args);
		EXPECT_EQ(Result.ExitCode, Case.Exit) << Result.Err;
		EXPECT_NE(Result.Err.find(Case.Says), std::string::npos) << Result.Err;
		EXPECT_TRUE(Result.Out.empty()) << Result.Out;
	}
	// The refusals wrote nothing.
	EXPECT_EQ(FToolProcess::ListFiles(Tool.GetWorkDir() + "/Saved/Demos").size(), 3u);
	EXPECT_FALSE(FToolProcess::FileExists(Tool.GetWorkDir() + "/f"));
}

TEST_F(ReplayEditToolTest, PlayKeepsARateStopsAtUntilLoopsAndStopsCleanlyOnInterrupt)
{
	ASSERT_EQ(Run({"record", "m", "--duration", "60s"}), 0);

	const FJson Fast = RunJson({"--json", "play", "m", "--rate", "16", "--seek", "40s", "--until", "44s"});
	EXPECT_EQ(Fast["pace"], "realtime");
	EXPECT_EQ(Fast["rate"], 16.0);
	EXPECT_TRUE(Fast["reached_until"].get<bool>());
	EXPECT_FALSE(Fast["reached_end"].get<bool>());
	EXPECT_EQ(Fast["last_frame_time_ms"], 44000);
	EXPECT_EQ(Fast["frames_verified"], Fast["frames_read"]);
	// Four seconds of game at 16x take a quarter of a second of real time at the least.
	EXPECT_GE(Fast["real_seconds"].get<double>(), 0.24);

	const FJson Looped = RunJson({"--json", "play", "m", "--seek", "40s", "--until", "45s", "--loops", "3"});
	EXPECT_EQ(Looped["loops"], 3);
	EXPECT_EQ(Looped["last_frame_time_ms"], 45000);
	EXPECT_EQ(Looped["frames_verified"], Looped["frames_read"]);
	const FJson Once = RunJson({"--json", "play", "m", "--seek", "40s", "--until", "45s"});
	EXPECT_GT(Looped["frames_read"].get<int64_t>(), 2 * Once["frames_read"].get<int64_t>());
	const FToolRun Text = Tool.Run({"play", "m", "--rate", "4", "--seek", "10s", "--until", "11s"});
	EXPECT_NE(Text.Out.find("realtime at 4x"), std::string::npos) << Text.Out;

	const pid_t Player = Tool.Start({"play", "m", "--loop", "--rate", "1", "--seek", "10s", "--until", "12s"}, "loop");
	ASSERT_GT(Player, 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	ASSERT_TRUE(FToolProcess::WaitUntilCatches(Player, SIGINT));
	// Only the process this test started.
	kill(Player, SIGINT);
	const FToolRun Stopped = Tool.Wait(Player, "loop", 30.0);
	EXPECT_TRUE(Stopped.bFinished);
	EXPECT_EQ(Stopped.ExitCode, 130) << Stopped.Err;
	EXPECT_NE(Stopped.Err.find("interrupted"), std::string::npos) << Stopped.Err;
}

TEST_F(ReplayEditToolTest, ExportGivesTheRecordsInTimeOrderAndTheDecodedStream)
{
	ASSERT_EQ(Run({"record", "m", "--duration", "65s", "--encrypt", "--compress"}), 0);
	const FJson Info = RunJson({"--json", "info", "m"});
	const std::vector<std::string> Lines = FToolProcess::SplitLines(Tool.Run({"export", "m"}).Out);
	ASSERT_GT(Lines.size(), 2u);
	const FJson Head = FJson::parse(Lines[0]);
	EXPECT_EQ(Head["command"], "export");
	EXPECT_EQ(Head["encrypted"], true);
	std::string Decoded;
	int64_t Data = 0;
	int64_t Checkpoints = 0;
	int64_t Events = 0;
	int64_t LastTime = -1;
	for (size_t Number = 1; Number < Lines.size(); ++Number)
	{
		const FJson Line = FJson::parse(Lines[Number]);
		const std::string Type = Line["type"];
		const std::string Bytes = FToolProcess::DecodeBase64(Line["data_base64"]);
		EXPECT_EQ(static_cast<int64_t>(Bytes.size()), Line["size_bytes"].get<int64_t>());
		if (Number == 1)
		{
			EXPECT_EQ(Type, "header");
			continue;
		}
		EXPECT_GE(Line["time1_ms"].get<int64_t>(), LastTime) << Lines[Number];
		LastTime = Line["time1_ms"].get<int64_t>();
		if (Type == "data")
		{
			EXPECT_EQ(Line["stream_offset"].get<int64_t>(), static_cast<int64_t>(Decoded.size()));
			Decoded += Bytes;
			++Data;
		}
		Checkpoints += Type == "checkpoint";
		Events += Type == "event";
	}
	EXPECT_EQ(Data, static_cast<int64_t>(Info["data_chunks"].size()));
	EXPECT_EQ(Checkpoints, static_cast<int64_t>(Info["checkpoints"].size()));
	EXPECT_EQ(Events, static_cast<int64_t>(Info["events"].size()));
	EXPECT_EQ(Decoded, Stream("m"));

	// A range keeps the data chunks that overlap it and the checkpoints and events inside it.
	for (const std::string& Text : FToolProcess::SplitLines(Tool.Run({"export", "m", "--from", "25s", "--to", "35s"}).Out))
	{
		const FJson Line = FJson::parse(Text);
		if (Line.contains("type") && Line["type"] == "data")
		{
			EXPECT_LE(Line["time1_ms"].get<int64_t>(), 35000);
			EXPECT_GE(Line["time2_ms"].get<int64_t>(), 25000);
		}
		else if (Line.contains("type") && Line["type"] != "header")
		{
			EXPECT_GE(Line["time1_ms"].get<int64_t>(), 25000);
			EXPECT_LE(Line["time1_ms"].get<int64_t>(), 35000);
		}
	}
	const FJson Raw = RunJson({"--json", "export", "m", "--raw", "-o", Tool.GetWorkDir() + "/part.stream", "--from", "25s", "--to", "35s"});
	EXPECT_EQ(Raw["stream_bytes"].get<int64_t>(), static_cast<int64_t>(FToolProcess::ReadFile(Tool.GetWorkDir() + "/part.stream").size()));
	EXPECT_LT(Raw["stream_bytes"].get<int64_t>(), static_cast<int64_t>(Decoded.size()));
}
