// The command line: global options, one subcommand for each entry of the command table
// (cli/Command.h, commands/CommandTable.cpp), and the run of the one given.
//
// Threads: main thread.
#pragma once

namespace LocalReplayTool
{
	// Parses the arguments, runs the command and returns the process exit status: 0 success,
	// 1 the operation failed, 2 the command line was wrong (nothing was attempted).
	int RunTool(int ArgC, const char* const* ArgV);
}
