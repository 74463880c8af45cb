// What the commands' entries use to add their options: the parser, and the arguments and options
// several commands share, worded once.
//
// Include this first: CLI11 must come before the host's headers, whose assertion macros (check,
// verify) would otherwise rewrite names in its headers.
//
// Threads: main thread.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/ToolHelp.h"
#include "commands/Commands.h"

#include <cstdint>
#include <string>
#include <vector>

namespace LocalReplayTool::CommandOptions
{
	// REPLAY: one replay, by name or by the path of its file.
	inline void AddReplayArgument(CLI::App& Command, std::string& Replay)
	{
		Command.add_option("REPLAY", Replay, "Replay name, or path to a replay file")->required();
	}

	// REPLAY...: replays by name or by path, in order.
	inline void AddReplaysArgument(CLI::App& Command, std::vector<std::string>& Replays)
	{
		Command.add_option("REPLAY", Replays, "Replay names, or paths to replay files")->required();
	}

	// NAME: a replay of the demo folder by name.
	inline void AddNameArgument(CLI::App& Command, std::string& Name)
	{
		Command.add_option("NAME", Name, "Replay name")->required();
	}

	// -f/--force: replace the replay Description names.
	inline void AddForceFlag(CLI::App& Command, bool& bForce, const std::string& Description)
	{
		Command.add_flag("-f,--force", bForce, Description);
	}

	// --level: the zstd level of --compress (0 when not given: the codec's default).
	inline void AddLevelOption(CLI::App& Command, int32_t& Level)
	{
		Command.add_option("--level", Level, "zstd level with --compress, 1 (fastest) to 22 (smallest) (default: 3)")->type_name("N");
	}

	// --timeout: seconds before a command that follows a replay gives up (0: never).
	inline void AddTimeoutOption(CLI::App& Command, double& TimeoutSeconds)
	{
		Command.add_option("--timeout", TimeoutSeconds, "Give up after this many seconds (default: no limit)")->type_name("SECONDS");
	}
}
