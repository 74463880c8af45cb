// One command of the tool: its name, its one-line summary, the options it adds to the command line
// and what runs it. The commands are listed in commands/CommandTable.cpp, in the order the help
// shows them; the command line (ToolCli.cpp) builds one subcommand for each and runs the one given.
//
// Threads: main thread.
#pragma once

#include "host/ToolHost.h"
#include "host/ToolLog.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CLI
{
	class App;
}

namespace LocalReplayTool
{
	struct FCommandContext
	{
		const FGlobalOptions& Global;
		// The whole command line, for the commands that explain it (help, completion).
		const CLI::App& Root;
		// The tool's log device; null for the commands that take no global options, which run
		// before the log device is installed.
		FToolLog* Log = nullptr;
	};

	// Runs a command with the values the command line gave its options; returns the exit status.
	using FCommandRun = std::function<int(const FCommandContext&)>;

	struct FCommand
	{
		std::string Name;
		std::string Summary;
		// Adds the command's arguments, options, examples (and subcommands) to its parser and
		// returns what runs it with the values they receive.
		std::function<FCommandRun(CLI::App& Command)> Define;
		// help and completion take none: they run before the session is set up (quiet, progress,
		// interrupt handler, log device), and their help leaves the global options out.
		bool bTakesGlobalOptions = true;
	};

	// A command over one host session: Run gets the global options, the log device and the
	// command's own options, filled in by AddOptions.
	template <typename TOptions>
	FCommand MakeCommand(std::string Name, std::string Summary, void (*AddOptions)(CLI::App&, TOptions&), int (*Run)(const FGlobalOptions&, FToolLog&, const TOptions&))
	{
		return {std::move(Name), std::move(Summary), [AddOptions, Run](CLI::App& Command) -> FCommandRun
			{
				auto Options = std::make_shared<TOptions>();
				AddOptions(Command, *Options);
				return [Options, Run](const FCommandContext& Context) { return Run(Context.Global, *Context.Log, *Options); };
			},
			true};
	}

	// A command about the command line itself (help, completion): no session, no global options.
	template <typename TOptions>
	FCommand MakeCommandLineCommand(std::string Name, std::string Summary, void (*AddOptions)(CLI::App&, TOptions&), int (*Run)(const CLI::App& Root, const TOptions&))
	{
		return {std::move(Name), std::move(Summary), [AddOptions, Run](CLI::App& Command) -> FCommandRun
			{
				auto Options = std::make_shared<TOptions>();
				AddOptions(Command, *Options);
				return [Options, Run](const FCommandContext& Context) { return Run(Context.Root, *Options); };
			},
			false};
	}

	// Every command of the tool, in the order of the help listing.
	const std::vector<FCommand>& GetCommands();

	// The commands about the command line (cli/CommandLineCommands.cpp).
	FCommand MakeHelpCommand();
	FCommand MakeCompletionCommand();
}
