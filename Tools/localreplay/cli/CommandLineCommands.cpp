// help and completion: the commands about the command line itself, made from the parser's tree.

#include <CLI/CLI.hpp>

#include "cli/Command.h"
#include "cli/ToolHelp.h"
#include "output/ToolOutput.h"

namespace LocalReplayTool
{
	namespace
	{
		struct FHelpOptions
		{
			// Empty: the main help.
			std::string Topic;
		};

		struct FCompletionOptions
		{
			std::string Shell;
		};

		// The parser keeps a reference to Options.Topic and fills it during the parse, so Options
		// must outlive the parser's use of it. MakeCommandLineCommand ensures that by sharing
		// ownership with the returned run function.
		void AddHelpOptions(CLI::App& Command, FHelpOptions& Options)
		{
			Command.add_option("COMMAND", Options.Topic, "Command to explain");
			// Changes the help text only. Skipping the session setup depends on the false that
			// MakeCommandLineCommand stores in bTakesGlobalOptions, so the two must agree.
			SetTakesNoGlobalOptions(&Command);
			SetExamples(&Command, {{"help list", ""}});
		}

		void AddCompletionOptions(CLI::App& Command, FCompletionOptions& Options)
		{
			// Being required, a missing shell fails in the parser and RunCompletion is not
			// reached.
			Command.add_option("SHELL", Options.Shell, "bash, zsh or fish")->required();
			SetTakesNoGlobalOptions(&Command);
			SetExamples(&Command, {{"completion bash > ~/.local/share/bash-completion/completions/localreplay", ""}, {"completion zsh > \"${fpath[1]}/_localreplay\"", ""},
				{"completion fish > ~/.config/fish/completions/localreplay.fish", ""}});
		}

		// help [COMMAND]: the main help, or the help of one command.
		int RunHelp(const CLI::App& App, const FHelpOptions& Options)
		{
			const std::string& Topic = Options.Topic;
			// The formatter directly: App.help() would show the help of the command being run,
			// which is "help" itself.
			if (Topic.empty())
			{
				FToolOutput::Print(App.get_formatter()->make_help(&App, App.get_name(), CLI::AppFormatMode::Normal));
				return 0;
			}
			// The empty filter asks for all subcommands; the overload without an argument would
			// return just those given on the command line.
			for (const CLI::App* Command : App.get_subcommands({}))
			{
				if (Command->get_name() == Topic)
				{
					FToolOutput::Print(Command->get_formatter()->make_help(Command, App.get_name() + " " + Topic, CLI::AppFormatMode::Normal));
					return 0;
				}
			}
			// With a command named list, the topic "lsit" gives "unknown command 'lsit' (did you
			// mean 'list'?)" and the usage exit status.
			return FToolOutput::Fail("help", {EExitCode::Usage, "unknown command '" + Topic + "'" + Suggestion(Topic, CommandNames(App)), {}});
		}

		int RunCompletion(const CLI::App& App, const FCompletionOptions& Options)
		{
			const std::string& Shell = Options.Shell;
			std::string Script;
			if (!MakeCompletionScript(App, Shell, Script))
			{
				// Joins the known shells as "bash, zsh, fish", from the same list that feeds the
				// suggestion.
				std::string Shells;
				for (const std::string& Known : CompletionShells())
				{
					Shells += (Shells.empty() ? "" : ", ") + Known;
				}
				return FToolOutput::Fail("completion", {EExitCode::Usage, "no completion for the shell '" + Shell + "' (known: " + Shells + ")" + Suggestion(Shell, CompletionShells()), {}});
			}
			FToolOutput::Print(Script);
			return 0;
		}
	}

	FCommand MakeHelpCommand()
	{
		return MakeCommandLineCommand("help", "Show the help of a command, or this help", AddHelpOptions, RunHelp);
	}

	FCommand MakeCompletionCommand()
	{
		return MakeCommandLineCommand("completion", "Print a shell completion script for bash, zsh or fish", AddCompletionOptions, RunCompletion);
	}
}
