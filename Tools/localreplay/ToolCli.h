// The command line: global options, one subcommand per job, and the dispatch to Commands.h.
//
// Threads: main thread.
#pragma once

namespace LocalReplayTool
{
	// Parses the arguments, runs the command and returns the process exit status: 0 success,
	// 1 the operation failed, 2 the command line was wrong (nothing was attempted).
	int RunTool(int ArgC, const char* const* ArgV);
}
