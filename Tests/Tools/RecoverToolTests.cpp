// A recording cut off by a kill, as the tool's users meet it: the list shows it abandoned and
// suggests recover, play and watch stop at once instead of waiting, recover finishes it (and a
// second time finds nothing to do), and names that are not UTF-8 are refused.

#include "ReplayFileBuilder.h"
#include "SanitizedBuild.h"
#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

namespace
{
	using FJson = nlohmann::json;

	constexpr int FaultedCalls = bSanitizedBuild ? 4 : 12;

	class RecoverToolTest : public ::testing::Test
	{
	protected:
		// The listed entry of Name, or null.
		FJson Listed(const std::string& Name) const
		{
			const FToolRun Run = Tool.Run({"--json", "list"});
			const FJson Document = FJson::parse(Run.Out, nullptr, false);
			if (!Document.is_discarded() && Document.contains("replays"))
			{
				for (const FJson& Replay : Document["replays"])
				{
					if (Replay["name"] == Name)
					{
						return Replay;
					}
				}
			}
			return FJson();
		}

		FToolProcess Tool;
	};
}

TEST_F(RecoverToolTest, AKilledRecordingIsShownAbandonedRefusedByPlayAndFinishedByRecover)
{
	const pid_t Record = Tool.Start({"--set", "localReplay.ChunkUploadDelayInSeconds=0.2", "record", "cut", "--duration", "60s", "--realtime"}, "record");
	// Killed once it has written a few chunks.
	bool bGrown = false;
	for (int Attempt = 0; Attempt < 500 && !bGrown; ++Attempt)
	{
		const FJson Entry = Listed("cut");
		bGrown = !Entry.is_null() && Entry["live"] == true && Entry["length_ms"].get<int64_t>() >= 1000;
		if (!bGrown)
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		else
		{
			// A recording that is alive is not abandoned.
			EXPECT_EQ(Entry["abandoned"], false);
		}
	}
	ASSERT_TRUE(bGrown);
	ASSERT_EQ(kill(Record, SIGKILL), 0);
	Tool.Wait(Record, "record");

	EXPECT_EQ(Listed("cut")["abandoned"], true);
	const FToolRun Table = Tool.Run({"list"});
	EXPECT_NE(Table.Out.find("abandoned"), std::string::npos) << Table.Out;
	EXPECT_NE(Table.Out.find("localreplay recover cut"), std::string::npos) << Table.Out;

	for (const char* Command : {"play", "watch"})
	{
		SCOPED_TRACE(Command);
		const FToolRun Refused = Tool.Run({Command, "cut"}, 20.0);
		EXPECT_EQ(Refused.ExitCode, 1);
		EXPECT_NE(Refused.Err.find("'cut' was abandoned by its recorder"), std::string::npos) << Refused.Err;
		EXPECT_NE(Refused.Err.find("localreplay recover cut"), std::string::npos) << Refused.Err;
		// Waiting for data would end in the give-up message instead.
		EXPECT_EQ(Refused.Err.find("gave up"), std::string::npos) << Refused.Err;
	}

	const std::string Before = FToolProcess::ReadFile(Tool.ReplayPath("cut"));
	const FToolRun DryRun = Tool.Run({"--json", "recover", "cut", "--dry-run"});
	EXPECT_TRUE(DryRun.ExitCode == 0 || DryRun.ExitCode == 3) << DryRun.Err;
	EXPECT_EQ(FToolProcess::ReadFile(Tool.ReplayPath("cut")), Before);

	const FToolRun Recovered = Tool.Run({"--json", "recover", "cut"});
	EXPECT_EQ(Recovered.ExitCode, DryRun.ExitCode) << Recovered.Err;
	const FJson Report = FJson::parse(Recovered.Out, nullptr, false);
	ASSERT_FALSE(Report.is_discarded()) << Recovered.Out;
	ASSERT_EQ(Report["files"].size(), 1u);
	EXPECT_EQ(Report["files"][0]["changed"], true);
	EXPECT_GE(Report["files"][0]["data_chunks"].get<int64_t>(), 1);
	EXPECT_EQ(Report["files"][0]["dropped_bytes"].get<int64_t>() > 0, Recovered.ExitCode == 3);

	const FJson Entry = Listed("cut");
	EXPECT_EQ(Entry["live"], false);
	EXPECT_EQ(Entry["abandoned"], false);
	EXPECT_EQ(Entry["length_ms"], Report["files"][0]["length_ms"]);
	EXPECT_EQ(Tool.Run({"verify", "cut"}).ExitCode, 0);
	// Played now, it ends where the recording was cut (earlier than the match it began).
	const FToolRun Played = Tool.Run({"play", "cut"}, 60.0);
	EXPECT_EQ(Played.Err.find("abandoned"), std::string::npos) << Played.Err;

	const FToolRun Again = Tool.Run({"recover", "cut"});
	EXPECT_EQ(Again.ExitCode, 0) << Again.Err;
	EXPECT_NE(Again.Out.find("nothing to do"), std::string::npos) << Again.Out;
}

TEST_F(RecoverToolTest, RecoverRefusesAFileBeingRecordedAndWhatIsNotThere)
{
	const pid_t Record = Tool.Start({"--set", "localReplay.ChunkUploadDelayInSeconds=0.2", "record", "busy", "--duration", "30s", "--realtime"}, "record");
	bool bLive = false;
	for (int Attempt = 0; Attempt < 500 && !bLive; ++Attempt)
	{
		bLive = Listed("busy")["live"] == true;
		if (!bLive)
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	}
	ASSERT_TRUE(bLive);
	const std::string Before = FToolProcess::ReadFile(Tool.ReplayPath("busy"));
	const FToolRun Refused = Tool.Run({"recover", "busy"});
	kill(Record, SIGKILL);
	Tool.Wait(Record, "record");
	EXPECT_EQ(Refused.ExitCode, 1);
	EXPECT_NE(Refused.Err.find("it is still being recorded"), std::string::npos) << Refused.Err;

	const FToolRun Missing = Tool.Run({"recover", "nothing-here"});
	EXPECT_EQ(Missing.ExitCode, 1);
	EXPECT_NE(Missing.Err.find("cannot recover"), std::string::npos) << Missing.Err;
}

TEST_F(RecoverToolTest, NamesThatAreNotUtf8AreRefused)
{
	for (const char* Command : {"record", "play", "recover", "delete"})
	{
		SCOPED_TRACE(Command);
		const FToolRun Refused = Tool.Run({Command, "bad\xff\xfename"});
		EXPECT_EQ(Refused.ExitCode, 2) << Refused.Err;
		EXPECT_NE(Refused.Err.find("UTF-8"), std::string::npos) << Refused.Err;
	}
	EXPECT_TRUE(FToolProcess::ListFiles(Tool.GetWorkDir()).empty() || !FToolProcess::FileExists(Tool.GetWorkDir() + "/Saved/Demos/bad\xef\xbf\xbd\xef\xbf\xbdname.replay"));
}

TEST_F(RecoverToolTest, EveryFileSystemCallOfARecordingFailsInTurnAndTheToolNeverCallsItASuccess)
{
	const std::vector<std::string> Record = {"--set", "localReplay.ChunkUploadDelayInSeconds=0.5", "record", "faulty", "--force", "--duration", "2s", "--rate", "8K",
		"--checkpoint-interval", "1s"};
	const std::string File = Tool.ReplayPath("faulty");

	// Counted from a folder without the replay, as every faulted run starts.
	const FToolRun Counted = Tool.RunWithEnv(Record, {"LOCALREPLAY_FILE_FAULTS=count"});
	ASSERT_EQ(Counted.ExitCode, 0) << Counted.Err;
	const std::string Marker = "localreplay: file-system calls: ";
	const size_t At = Counted.Err.find(Marker);
	ASSERT_NE(At, std::string::npos) << Counted.Err;
	const int Calls = std::stoi(Counted.Err.substr(At + Marker.size()));
	ASSERT_GT(Calls, 20);

	// Calls from the first to the last, in steps that keep the tool runs few (the module's own
	// fault loop takes every call): about 48 runs, 16 under a sanitizer.
	const int Step = Calls / FaultedCalls > 0 ? Calls / FaultedCalls : 1;
	int Failed = 0;
	for (int Call = 0; Call < Calls; Call += Step)
	{
		for (const char* Mode : {"", "+"})
		{
			for (const char* Kind : {":io", ":full"})
			{
				const std::string Fault = std::to_string(Call) + Mode + Kind;
				SCOPED_TRACE("LOCALREPLAY_FILE_FAULTS=" + Fault);
				std::remove(File.c_str());
				const FToolRun Run = Tool.RunWithEnv(Record, {"LOCALREPLAY_FILE_FAULTS=" + Fault}, 60.0);
				ASSERT_TRUE(Run.bFinished);
				ASSERT_TRUE(Run.ExitCode == 0 || Run.ExitCode == 1) << Run.ExitCode << "\n" << Run.Err;
				if (!FToolProcess::FileExists(File))
				{
					continue;
				}
				if (Run.ExitCode == 0)
				{
					// Success is said only of a finished, readable file.
					EXPECT_EQ(Listed("faulty")["live"], false);
					EXPECT_EQ(Tool.Run({"verify", "faulty"}).ExitCode, 0);
					continue;
				}
				++Failed;
				const FToolRun Recovered = Tool.Run({"recover", "faulty"});
				EXPECT_TRUE(Recovered.ExitCode == 0 || Recovered.ExitCode == 3 || Recovered.ExitCode == 1) << Recovered.Err;
				if (Recovered.ExitCode != 1)
				{
					EXPECT_EQ(Tool.Run({"verify", "faulty"}).ExitCode, 0);
					EXPECT_EQ(Listed("faulty")["live"], false);
				}
			}
		}
	}
	EXPECT_GT(Failed, 0) << "no fault ever reached the recording";
}

TEST_F(RecoverToolTest, AHeaderChunkThatCannotBeWrittenEndsTheRecordWithExitOne)
{
	const std::vector<std::string> Record = {"record", "headerless", "--duration", "2s", "--rate", "8K"};
	const std::string File = Tool.ReplayPath("headerless");
	const FToolRun Traced = Tool.RunWithEnv(Record, {"LOCALREPLAY_FILE_FAULTS=trace"});
	ASSERT_EQ(Traced.ExitCode, 0) << Traced.Err;
	// The recording's writer flushes once it has written the new file's head: the first write
	// after that flush is the header chunk's.
	int HeaderWrite = -1;
	int Flushes = 0;
	const std::string Prefix = "localreplay: file-system call ";
	for (size_t At = Traced.Err.find(Prefix); At != std::string::npos && HeaderWrite < 0; At = Traced.Err.find(Prefix, At + 1))
	{
		const std::string Line = Traced.Err.substr(At, Traced.Err.find('\n', At) - At);
		Flushes += Line.find(": Flush " + File) != std::string::npos ? 1 : 0;
		if (Flushes == 1 && Line.find(": Write " + File) != std::string::npos)
		{
			HeaderWrite = std::stoi(Line.substr(Prefix.size()));
		}
	}
	ASSERT_GE(HeaderWrite, 0) << Traced.Err;
	std::remove(File.c_str());

	for (const char* Kind : {":io", ":full"})
	{
		SCOPED_TRACE(Kind);
		std::remove(File.c_str());
		const FToolRun Failed = Tool.RunWithEnv(Record, {"LOCALREPLAY_FILE_FAULTS=" + std::to_string(HeaderWrite) + Kind}, 60.0);
		EXPECT_EQ(Failed.ExitCode, 1) << Failed.Err;
		EXPECT_EQ(Failed.Err.find("Assertion"), std::string::npos) << Failed.Err;
		EXPECT_NE(Failed.Err.find("FileWriter"), std::string::npos) << Failed.Err;
		// Waiting for the cancelled request would end in "did not answer" or "did not finish".
		EXPECT_EQ(Failed.Err.find("did not answer"), std::string::npos) << Failed.Err;
		EXPECT_EQ(Failed.Err.find("did not finish"), std::string::npos) << Failed.Err;
		// Nothing of the replay was complete: the failed start removed its head-only file, so
		// nothing is left for recover and the next recording of the name needs no --force.
		EXPECT_FALSE(FToolProcess::FileExists(File));
		EXPECT_EQ(Tool.Run({"recover", "headerless"}).ExitCode, 1);
		EXPECT_EQ(Tool.Run({"record", "headerless", "--duration", "1s"}).ExitCode, 0);
	}
}

// Killed between writing a new header chunk and retiring the old one: recover says it retired the
// old one, and the finished file verifies.
TEST_F(RecoverToolTest, RecoverRetiresAHeaderChunkAReplaceLeftBehind)
{
	FReplayFileBuilder Builder = MakeSampleReplay(7);
	Builder.bIsLive = true;
	Builder.AddHeaderChunk(FReplayFileBuilder::Payload(44, 2));
	const TArray<uint8> Bytes = Builder.Build();
	const std::string Path = Tool.GetWorkDir() + "/replaced.replay";
	FToolProcess::WriteFile(Path, std::string(reinterpret_cast<const char*>(Bytes.GetData()), static_cast<size_t>(Bytes.Num())));

	const FToolRun DryRun = Tool.Run({"recover", Path, "--dry-run"});
	EXPECT_EQ(DryRun.ExitCode, 0) << DryRun.Err;
	EXPECT_NE(DryRun.Out.find("retired  1 header chunk already replaced by a later one"), std::string::npos) << DryRun.Out;

	const FToolRun Recovered = Tool.Run({"--json", "recover", Path});
	EXPECT_EQ(Recovered.ExitCode, 0) << Recovered.Err;
	const FJson Report = FJson::parse(Recovered.Out, nullptr, false);
	ASSERT_FALSE(Report.is_discarded()) << Recovered.Out;
	ASSERT_EQ(Report["files"].size(), 1u);
	EXPECT_EQ(Report["files"][0]["result"], "Recovered");
	EXPECT_EQ(Report["files"][0]["changed"], true);
	EXPECT_EQ(Report["files"][0]["retired_header_chunks"], 1);
	const FToolRun Verified = Tool.Run({"verify", Path});
	EXPECT_EQ(Verified.ExitCode, 0) << Verified.Out << Verified.Err;
}

namespace
{
	// Offsets in the head of a replay this tool records (format 7, before the key field):
	// the live flag after magic, version, custom versions, three words and the name; the
	// compressed flag after the live flag and the timestamp.
	constexpr size_t LiveFlagOffset = 8 + 24 + 12 + 518;
	constexpr size_t CompressedFlagOffset = LiveFlagOffset + 4 + 8;

	struct FChunkPlace
	{
		std::string Kind;
		size_t Offset;
		int32_t Size;
	};

	void PutWord(std::string& Bytes, size_t At, int32_t Word) { std::memcpy(Bytes.data() + At, &Word, sizeof(Word)); }

	struct FDamagedFile
	{
		const char* Name;
		// Which recording: plain, or compressed and encrypted.
		bool bSealed;
		std::string (*Damage)(std::string Bytes, const std::vector<FChunkPlace>& Data);
		int Exit;
		const char* Result;
		// Data chunks of the recording it keeps: all of them less this many.
		int LessData;
	};

	const FDamagedFile DamagedFiles[] = {
		{"live, zeros then bytes after the last chunk", false,
			[](std::string Bytes, const std::vector<FChunkPlace>&) {
				Bytes[LiveFlagOffset] = 1;
				return Bytes + std::string(4096, '\0') + std::string(300, '\xAB');
			},
			3, "RecoveredTornTail", 0},
		{"live, a size word flipped in the middle", false,
			[](std::string Bytes, const std::vector<FChunkPlace>& Data) {
				Bytes[LiveFlagOffset] = 1;
				PutWord(Bytes, Data[Data.size() / 2].Offset + 4, Data[Data.size() / 2].Size | 0x40000000);
				return Bytes;
			},
			3, "Salvaged", 1},
		{"finished, cut short", false, [](std::string Bytes, const std::vector<FChunkPlace>& Data) { return Bytes.substr(0, Data[Data.size() - 2].Offset + 20); }, 3, "Salvaged", 2},
		{"finished and sealed, a size word flipped in the middle", true,
			[](std::string Bytes, const std::vector<FChunkPlace>& Data) {
				PutWord(Bytes, Data[3].Offset + 4, -1);
				return Bytes;
			},
			3, "Salvaged", 1},
		// Two chunks lost: the chunks after them open only at their own indices.
		{"finished and sealed, two chunks zeroed", true,
			[](std::string Bytes, const std::vector<FChunkPlace>& Data) {
				std::fill(Bytes.begin() + static_cast<std::ptrdiff_t>(Data[2].Offset), Bytes.begin() + static_cast<std::ptrdiff_t>(Data[4].Offset), '\0');
				return Bytes;
			},
			3, "Salvaged", 2},
		{"finished, compressed flag set over plain payloads", false,
			[](std::string Bytes, const std::vector<FChunkPlace>&) {
				Bytes[CompressedFlagOffset] = 1;
				return Bytes;
			},
			1, "Unrecoverable", 0},
	};
}

// Recordings damaged as a power cut, a bad sector or a stopped copy leave them: what recover
// answers matches what list advised, and every file it recovers verifies strictly and plays to
// its end, once and for all (a second recover has nothing to do).
TEST_F(RecoverToolTest, DamagedRecordingsAreSalvagedAndThenVerifyStrictlyAndPlay)
{
	std::map<bool, std::string> Source;
	std::map<bool, std::vector<FChunkPlace>> Data;
	for (const bool bSealed : {false, true})
	{
		std::vector<std::string> Record = {"--set", "localReplay.ChunkUploadDelayInSeconds=0.25", "record", "source", "--force", "--duration", "4s", "--checkpoint-interval", "1s"};
		if (bSealed)
		{
			Record.insert(Record.end(), {"--compress", "--encrypt"});
		}
		ASSERT_EQ(Tool.Run(Record).ExitCode, 0);
		Source[bSealed] = FToolProcess::ReadFile(Tool.ReplayPath("source"));
		const FJson Info = FJson::parse(Tool.Run({"--json", "info", "source"}).Out, nullptr, false);
		ASSERT_FALSE(Info.is_discarded());
		for (const FJson& Chunk : Info["chunks"])
		{
			if (Chunk["kind"] == "Data")
			{
				Data[bSealed].push_back({"Data", Chunk["offset"].get<size_t>(), Chunk["size"].get<int32_t>()});
			}
		}
		ASSERT_GE(Data[bSealed].size(), 8u);
	}
	ASSERT_EQ(Tool.Run({"delete", "source"}).ExitCode, 0);

	for (const FDamagedFile& Case : DamagedFiles)
	{
		SCOPED_TRACE(Case.Name);
		const std::string Path = Tool.ReplayPath("damaged");
		const std::string Damaged = Case.Damage(Source[Case.bSealed], Data[Case.bSealed]);
		FToolProcess::WriteFile(Path, Damaged);
		// List shows the file, or says whether recover can keep anything of it.
		const FJson Listed = FJson::parse(Tool.Run({"--json", "list"}).Out, nullptr, false);
		ASSERT_FALSE(Listed.is_discarded());
		const bool bListed = !Listed["replays"].empty();
		if (!bListed)
		{
			ASSERT_EQ(Listed["unreadable"].size(), 1u);
			EXPECT_EQ(Listed["unreadable"][0]["recoverable"], Case.Exit != 1);
		}

		const FToolRun Recovered = Tool.Run({"--json", "recover", "damaged"});
		EXPECT_EQ(Recovered.ExitCode, Case.Exit) << Recovered.Err;
		const FJson Report = FJson::parse(Recovered.Out, nullptr, false);
		ASSERT_FALSE(Report.is_discarded()) << Recovered.Out;
		const FJson& File = Report["files"][0];
		EXPECT_EQ(File["result"], Case.Result) << File["message"];
		if (Case.Exit == 1)
		{
			EXPECT_NE(File["message"].get<std::string>().find("flags do not match"), std::string::npos) << File["message"];
			EXPECT_EQ(FToolProcess::ReadFile(Path), Damaged);
			continue;
		}
		EXPECT_EQ(File["data_chunks"].get<int>(), static_cast<int>(Data[Case.bSealed].size()) - Case.LessData);
		if (std::string(Case.Result) == "Salvaged")
		{
			EXPECT_EQ(File["message"].get<std::string>().find("torn"), std::string::npos) << File["message"];
		}
		const FToolRun Strict = Tool.Run({"verify", "--strict", "damaged"});
		EXPECT_EQ(Strict.ExitCode, 0) << Strict.Out << Strict.Err;
		const FToolRun Played = Tool.Run({"play", "damaged"}, 60.0);
		EXPECT_EQ(Played.ExitCode, 0) << Played.Err;
		EXPECT_NE(Played.Out.find("frames matched the synthetic match"), std::string::npos) << Played.Out;
		const FToolRun Again = Tool.Run({"recover", "damaged"});
		EXPECT_EQ(Again.ExitCode, 0) << Again.Err;
		EXPECT_NE(Again.Out.find("nothing to do"), std::string::npos) << Again.Out;
	}
}

// A recording stopped by SIGTERM is finished with what it had, and plays to its end: the check
// of a played replay counts the frames up to the replay's length, not the planned duration.
TEST_F(RecoverToolTest, ARecordingStoppedBySigtermPlaysToItsEnd)
{
	const pid_t Record = Tool.Start({"--set", "localReplay.ChunkUploadDelayInSeconds=0.2", "record", "termed", "--duration", "60s", "--realtime"}, "record");
	bool bGrown = false;
	for (int Attempt = 0; Attempt < 500 && !bGrown; ++Attempt)
	{
		const FJson Entry = Listed("termed");
		bGrown = !Entry.is_null() && Entry["length_ms"].get<int64_t>() >= 600;
		if (!bGrown)
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	}
	ASSERT_TRUE(bGrown);
	ASSERT_TRUE(FToolProcess::WaitUntilCatches(Record, SIGTERM));
	// Only the process this test started.
	ASSERT_EQ(kill(Record, SIGTERM), 0);
	const FToolRun Stopped = Tool.Wait(Record, "record");
	EXPECT_NE(Stopped.ExitCode, 0);
	EXPECT_EQ(Listed("termed")["live"], false);
	const FToolRun Played = Tool.Run({"play", "termed"}, 60.0);
	EXPECT_EQ(Played.ExitCode, 0) << Played.Err;
	EXPECT_NE(Played.Out.find("frames matched the synthetic match"), std::string::npos) << Played.Out;
}

// The key file of an encrypted recording that was cut off goes only once recover has made the
// finished replay durable: each file-system call of recover fails in turn, and whenever the key
// file is gone the replay reads finished. A failed folder sync after the rename is a failure
// (exit 1) that keeps the key, since a power cut could still bring the live original back.
TEST_F(RecoverToolTest, RecoverRemovesTheKeyFileOnlyOnceTheFinishedReplayIsOnTheDisk)
{
	const std::vector<std::string> Record = {"record", "sealed", "--encrypt", "--force", "--duration", "2s", "--rate", "8K"};
	const std::string File = Tool.ReplayPath("sealed");
	const std::string Key = File + ".key";
	const std::string Prefix = "localreplay: file-system call ";
	// The calls of a traced run, in order, as "OPERATION PATH".
	auto CallsOf = [&](const FToolRun& Run) {
		std::vector<std::string> Calls;
		for (const std::string& Line : FToolProcess::SplitLines(Run.Err))
		{
			if (Line.rfind(Prefix, 0) == 0)
			{
				Calls.push_back(Line.substr(Line.find(": ", Prefix.size()) + 2));
			}
		}
		return Calls;
	};

	// Cut off at its final head: every call from that write on fails. Each run replaces the last
	// one's replay, so the counted one does too.
	ASSERT_EQ(Tool.Run(Record).ExitCode, 0);
	const FToolRun Traced = Tool.RunWithEnv(Record, {"LOCALREPLAY_FILE_FAULTS=trace"});
	ASSERT_EQ(Traced.ExitCode, 0) << Traced.Err;
	const std::vector<std::string> RecordCalls = CallsOf(Traced);
	int FinalHead = -1;
	for (int Index = 0; Index < static_cast<int>(RecordCalls.size()); ++Index)
	{
		FinalHead = RecordCalls[Index] == "Write " + File ? Index : FinalHead;
	}
	ASSERT_GT(FinalHead, 0);
	const FToolRun Cut = Tool.RunWithEnv(Record, {"LOCALREPLAY_FILE_FAULTS=" + std::to_string(FinalHead) + "+:io"});
	ASSERT_EQ(Cut.ExitCode, 1) << Cut.Err;
	ASSERT_TRUE(FToolProcess::FileExists(Key));
	ASSERT_EQ(Listed("sealed")["live"], true);
	const std::string Replay = FToolProcess::ReadFile(File);
	const std::string KeyBytes = FToolProcess::ReadFile(Key);

	const FToolRun Counted = Tool.RunWithEnv({"recover", "sealed"}, {"LOCALREPLAY_FILE_FAULTS=trace"});
	ASSERT_TRUE(Counted.ExitCode == 0 || Counted.ExitCode == 3) << Counted.Err;
	EXPECT_FALSE(FToolProcess::FileExists(Key));
	const std::vector<std::string> RecoverCalls = CallsOf(Counted);
	int FolderSyncs = 0;
	for (int Call = 0; Call < static_cast<int>(RecoverCalls.size()); ++Call)
	{
		SCOPED_TRACE("call " + std::to_string(Call) + ": " + RecoverCalls[Call]);
		FToolProcess::WriteFile(File, Replay);
		FToolProcess::WriteFile(Key, KeyBytes);
		const FToolRun Run = Tool.RunWithEnv({"recover", "sealed"}, {"LOCALREPLAY_FILE_FAULTS=" + std::to_string(Call) + ":io"});
		ASSERT_TRUE(Run.ExitCode == 0 || Run.ExitCode == 3 || Run.ExitCode == 1) << Run.Err;
		if (RecoverCalls[Call].rfind("SyncDirectory ", 0) == 0)
		{
			++FolderSyncs;
			EXPECT_EQ(Run.ExitCode, 1) << Run.Err;
		}
		if (!FToolProcess::FileExists(Key))
		{
			EXPECT_NE(Run.ExitCode, 1) << Run.Err;
			EXPECT_EQ(Listed("sealed")["live"], false);
			EXPECT_EQ(Tool.Run({"verify", "sealed"}).ExitCode, 0);
		}
	}
	EXPECT_EQ(FolderSyncs, 1);
}
