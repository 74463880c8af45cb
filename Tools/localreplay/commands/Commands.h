// The tool's commands: each one a small function over one host session, returning the exit code,
// and the entry of the command table (cli/Command.h) that adds its options and runs it. The option
// records hold what the command line gave, unparsed where parsing can fail (durations, sizes), so
// that the command reports a usage error in its own words.
//
// Threads: main thread.
#pragma once

#include "cli/Command.h"
#include "host/ToolHost.h"
#include "host/ToolLog.h"

#include <cstdint>
#include <string>
#include <vector>

namespace LocalReplayTool
{
	struct FDemoOptions
	{
		// Empty: the demo's own "sample-match", which each run replaces.
		std::string Name;
		bool bForce = false;
		std::string Duration = "10m";
		uint32_t Seed = 2024;
		// Through the codec module: compressed (zstd) and/or encrypted.
		bool bCompress = false;
		bool bEncrypt = false;
	};

	struct FRecordCommandOptions
	{
		std::string Name;
		std::string Duration = "60s";
		// Bytes of stream per second of game; empty: whatever the actors take.
		std::string Rate;
		uint32_t Actors = 40;
		uint32_t FramesPerSecond = 30;
		std::string CheckpointInterval = "30s";
		std::string FriendlyName;
		uint32_t NetworkVersion = 1;
		uint32_t Changelist = 1;
		uint32_t Seed = 1;
		bool bRealTime = false;
		bool bNoEvents = false;
		// Through the codec module: compressed at Level (0: its default, 3) and/or encrypted.
		bool bCompress = false;
		int32_t Level = 0;
		bool bEncrypt = false;
		// Replace an existing replay of the same name.
		bool bForce = false;
		// Wait before the stop until this file exists (empty: no wait).
		std::string GateFile;
		double GateTimeoutSeconds = 120.0;
	};

	struct FPlayCommandOptions
	{
		std::string Replay;
		std::string Seek;
		bool bRealTime = false;
		// Game time per real time, 0.25 to 16; empty: as fast as possible (or 1 with --realtime).
		std::string Rate;
		// Stop at this replay time (empty: the end).
		std::string Until;
		// Play from --seek (or the start) to --until (or the end) again and again: until Ctrl-C or
		// --timeout with bLoop, Loops times when Loops is above 0.
		bool bLoop = false;
		uint32_t Loops = 0;
		double TimeoutSeconds = 0.0;
	};

	struct FClipCommandOptions
	{
		std::string Replay;
		std::string From;
		std::string To;
		// The clip's name, in the source's folder; empty: the source's name + "-clip".
		std::string OutName;
		bool bDeltaCheckpoints = false;
		bool bForce = false;
	};

	struct FConvertCommandOptions
	{
		std::string Replay;
		bool bCompress = false;
		int32_t Level = 0;
		bool bEncrypt = false;
		bool bPlain = false;
		// The new name, in the source's folder; empty: the source is replaced once the new file
		// reads back.
		std::string OutName;
		bool bForce = false;
	};

	struct FExportCommandOptions
	{
		std::string Replay;
		std::string From;
		std::string To;
		bool bJsonLines = false;
		bool bRaw = false;
		std::string OutFile;
	};

	struct FWatchCommandOptions
	{
		std::string Name;
		double TimeoutSeconds = 0.0;
		double PollSeconds = 0.5;
		// How long to wait for the replay to appear.
		double WaitSeconds = 60.0;
	};

	struct FListCommandOptions
	{
		uint32_t NetworkVersion = 0;
		uint32_t Changelist = 0;
		// time (newest first), name (natural order), length or size (largest first).
		std::string Sort = "time";
		bool bReverse = false;
		// 0: all.
		uint32_t Limit = 0;
	};

	struct FEventsCommandOptions
	{
		std::vector<std::string> Replays;
		std::string Group;
		// time (by Time1, then Time2, then as stored) or file (as stored).
		std::string Order = "time";
		bool bJsonLines = false;
	};

	struct FEventDataCommandOptions
	{
		std::string Id;
		std::string Replay;
		std::string OutFile;
	};

	struct FRecoverCommandOptions
	{
		std::vector<std::string> Replays;
		bool bDryRun = false;
	};

	struct FTimelineCommandOptions
	{
		std::string Replay;
		// .svg, .html or .png; empty: text on stdout.
		std::string OutFile;
		// Pixels (files) or characters (text); 0: 1200 pixels, or the terminal's width.
		int32_t Width = 0;
	};

	struct FInfoCommandOptions
	{
		std::vector<std::string> Replays;
	};

	// delete, keep: one replay by name.
	struct FNameCommandOptions
	{
		std::string Name;
	};

	struct FRenameCommandOptions
	{
		std::string OldName;
		std::string NewName;
	};

	struct FFriendlyNameCommandOptions
	{
		std::string Name;
		std::string FriendlyName;
	};

	struct FVerifyCommandOptions
	{
		std::vector<std::string> Files;
		// Read the chunks without decrypting or decompressing them.
		bool bNoDecode = false;
		// The reader's findings fail a file too.
		bool bStrict = false;
	};

	struct FKeyCommandOptions
	{
		// key new FILE.
		std::string NewFile;
	};

	int RunDemo(const FGlobalOptions& Global, FToolLog& Log, const FDemoOptions& Options);
	int RunRecord(const FGlobalOptions& Global, FToolLog& Log, const FRecordCommandOptions& Options);
	int RunPlay(const FGlobalOptions& Global, FToolLog& Log, const FPlayCommandOptions& Options);
	int RunWatch(const FGlobalOptions& Global, FToolLog& Log, const FWatchCommandOptions& Options);
	int RunList(const FGlobalOptions& Global, FToolLog& Log, const FListCommandOptions& Options);
	int RunInfo(const FGlobalOptions& Global, FToolLog& Log, const FInfoCommandOptions& Options);
	int RunEvents(const FGlobalOptions& Global, FToolLog& Log, const FEventsCommandOptions& Options);
	int RunEventData(const FGlobalOptions& Global, FToolLog& Log, const FEventDataCommandOptions& Options);
	int RunDelete(const FGlobalOptions& Global, FToolLog& Log, const FNameCommandOptions& Options);
	int RunKeep(const FGlobalOptions& Global, FToolLog& Log, const FNameCommandOptions& Options);
	int RunRename(const FGlobalOptions& Global, FToolLog& Log, const FRenameCommandOptions& Options);
	int RunSetFriendlyName(const FGlobalOptions& Global, FToolLog& Log, const FFriendlyNameCommandOptions& Options);
	int RunRecover(const FGlobalOptions& Global, FToolLog& Log, const FRecoverCommandOptions& Options);
	// Whether recover would keep something of File (a full path), which the library cannot read:
	// what list advises for it agrees with what recover does.
	bool IsRecoverable(const FString& File);
	// A new master key file (mode 0600, never over an existing file).
	int RunKeyNew(const FGlobalOptions& Global, const std::string& File);
	int RunVerify(const FGlobalOptions& Global, FToolLog& Log, const FVerifyCommandOptions& Options);
	int RunTimeline(const FGlobalOptions& Global, FToolLog& Log, const FTimelineCommandOptions& Options);
	int RunClip(const FGlobalOptions& Global, FToolLog& Log, const FClipCommandOptions& Options);
	int RunConvert(const FGlobalOptions& Global, FToolLog& Log, const FConvertCommandOptions& Options);
	int RunExport(const FGlobalOptions& Global, FToolLog& Log, const FExportCommandOptions& Options);

	// The entries of the command table (CommandTable.cpp), each beside its command's Run.
	FCommand MakeDemoCommand();
	FCommand MakeRecordCommand();
	FCommand MakePlayCommand();
	FCommand MakeWatchCommand();
	FCommand MakeListCommand();
	FCommand MakeInfoCommand();
	FCommand MakeEventsCommand();
	FCommand MakeEventDataCommand();
	FCommand MakeDeleteCommand();
	FCommand MakeKeepCommand();
	FCommand MakeRenameCommand();
	FCommand MakeSetFriendlyNameCommand();
	FCommand MakeVerifyCommand();
	FCommand MakeKeyCommand();
	FCommand MakeRecoverCommand();
	FCommand MakeTimelineCommand();
	FCommand MakeClipCommand();
	FCommand MakeConvertCommand();
	FCommand MakeExportCommand();
	FCommand MakeShipCommand();

	// "localreplay 1.0.0 (replay file format 7)".
	std::string GetVersionText();
	// "1.0.0": the package's version.
	std::string GetVersionNumber();
	uint32_t GetLatestFileFormatVersion();

	// Shared by the commands.
	namespace CommandSupport
	{
		// Starts Host; reports a failure and returns false.
		bool StartHost(FReplayToolHost& Host, EToolClock Clock, const std::string& Command, int& OutExitCode);
		// StartHost, then the module the stored replay StreamName needs (none given: the plain one).
		bool StartHostFor(FReplayToolHost& Host, EToolClock Clock, const std::string& Command, const FString& StreamName, int& OutExitCode);
		// A usage error for a bad replay name; empty when fine.
		bool CheckName(const std::string& Command, const std::string& Name, int& OutExitCode);
		// A name or a path on the command line, as the streamer takes it: a plain name, or an
		// absolute path to a file anywhere.
		bool ResolveReplay(const std::string& Command, const std::string& Argument, FString& OutStreamName, int& OutExitCode);
		// ResolveReplay for each argument, in order; stops at the first bad one.
		bool ResolveReplays(const std::string& Command, const std::vector<std::string>& Arguments, std::vector<FString>& OutStreamNames, int& OutExitCode);
		// A new recording of Name may go to its file: nothing is there, or bForce and a replay file
		// is (a folder, a pipe or a link there is never replaced). Reports why not and returns false.
		bool CheckRecordingTarget(FReplayToolHost& Host, const std::string& Command, const std::string& Name, bool bForce, int& OutExitCode);
		// A usage error unless Value is one of Choices (with the nearest as a suggestion).
		bool CheckChoice(const std::string& Command, const std::string& Option, const std::string& Value, const std::vector<std::string>& Choices, int& OutExitCode);
	}
}
