// CLI11 comes first: the host's assertion macros (check, verify) would otherwise rewrite names in
// its headers.
#include <CLI/CLI.hpp>

#include "cli/ToolCli.h"

#include "cli/Command.h"
#include "cli/ToolHelp.h"
#include "store/StoreLocations.h"
#include "commands/Commands.h"
#include "output/ToolOutput.h"
#include "output/ToolProgress.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace LocalReplayTool
{
	namespace
	{
		const char* const Footer = "Times: replay times are m:ss.fff from the start of the replay; recording dates are the "
								   "recording machine's wall-clock time as the file stores it, shown in this machine's time zone with its UTC offset.\n"
								   "Exit status: 0 success, 1 the operation failed, 2 usage error, 130 interrupted (Ctrl-C; a recording is finished cleanly first).\n"
								   "Run 'localreplay help COMMAND' for the arguments, options and examples of a command.";

		// The named option words of the command line's active command and of the root, for
		// suggestions.
		std::vector<std::string> KnownOptions(const CLI::App& App)
		{
			std::vector<std::string> Names = OptionNames(App);
			for (const CLI::App* Command : App.get_subcommands())
			{
				const std::vector<std::string> More = OptionNames(*Command);
				Names.insert(Names.end(), More.begin(), More.end());
			}
			return Names;
		}

		// The parser reports problems by throwing; this is the one place that catches, and it
		// turns each into an exit status.
		int ParseArguments(CLI::App& App, int ArgC, const char* const* ArgV)
		{
			try
			{
				App.parse(ArgC, ArgV);
			}
			catch (const CLI::ParseError& Error)
			{
				if (Error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
				{
					// --help prints to stdout and succeeds.
					App.exit(Error, std::cout, std::cerr);
					return 0;
				}
				std::string Message = Error.what();
				const std::vector<std::string> Remaining = App.remaining();
				if (App.get_subcommands().empty() && !Remaining.empty() && !Remaining.front().empty() && Remaining.front()[0] != '-')
				{
					Message = "unknown command '" + Remaining.front() + "'" + Suggestion(Remaining.front(), CommandNames(App));
				}
				else
				{
					for (const std::string& Word : Remaining)
					{
						if (Word.size() > 1 && Word[0] == '-')
						{
							const std::string Option = Word.substr(0, Word.find('='));
							Message = "unknown option '" + Option + "'" + Suggestion(Option, KnownOptions(App));
							break;
						}
					}
				}
				std::string Command;
				if (!App.get_subcommands().empty())
				{
					Command = App.get_subcommands().front()->get_name();
				}
				FToolOutput::ReportError(Command, {EExitCode::Usage, Message, {}});
				return static_cast<int>(EExitCode::Usage);
			}
			return -1;
		}

		int PrintVersion(const FGlobalOptions& Global)
		{
			if (Global.bJson)
			{
				FJson Document = MakeJsonDocument("version");
				Document["version"] = GetVersionNumber();
				Document["file_format_version"] = GetLatestFileFormatVersion();
				FToolOutput::PrintJson(Document);
			}
			else
			{
				FToolOutput::PrintLine(GetVersionText());
			}
			return 0;
		}
	}

	// Parses and runs; RunTool checks afterwards that the results reached stdout.
	static int RunCommandLine(int ArgC, const char* const* ArgV);

	int RunTool(int ArgC, const char* const* ArgV)
	{
		const int Exit = RunCommandLine(ArgC, ArgV);
		// A result that never reached its reader is no success: a full disk, a closed pipe.
		// stdout first: the stream under std::cout is stdout, and its error code is wanted.
		const bool bWritten = FToolOutput::FlushStandardOutput() && std::cout.flush().good();
		// A command that failed has said why already.
		if (!bWritten && Exit == 0)
		{
			FToolOutput::ReportError("", {EExitCode::Failure, "cannot write the output: " + FToolOutput::GetStandardOutputError(), {}});
			return static_cast<int>(EExitCode::Failure);
		}
		return Exit;
	}

	static std::string JoinCommandNames(const CLI::App& App)
	{
		std::string Names;
		for (const std::string& Name : CommandNames(App))
		{
			Names += (Names.empty() ? "" : ", ") + Name;
		}
		return Names;
	}

	// The options every command takes, before its name.
	static void AddGlobalOptions(CLI::App& App, FGlobalOptions& Global, bool& bVersion)
	{
		App.add_option("-d,--demo-dir", Global.DemoDir, "Folder of the replay files (default: the project's Saved/Demos/)")->type_name("DIR");
		App.add_option("--project-dir", Global.ProjectDir, "Project folder whose Saved/Demos/ is the default demo folder (default: the working directory)")->type_name("DIR");
		App.add_option("--set", Global.Settings, "Set a console variable, e.g. --set localReplay.ChunkUploadDelayInSeconds=5 (repeatable)")->type_name("NAME=VALUE")->allow_extra_args(false);
		// Both are checked when the host starts, before anything else is done.
		App.add_option("-c,--config", Global.ConfigFile, "Engine configuration file (INI)")->type_name("FILE");
		App.add_option("--log-level", Global.LogLevel, "Verbosity of the module's log: error, warning, display, log, verbose, veryverbose (default: log)")->type_name("LEVEL");
		App.add_flag("-v,--verbose", Global.bVerbose, "Show the module's log lines on stderr");
		App.add_flag("--json", Global.bJson, "Print results as JSON (see docs/localreplay-json.md)");
		App.add_flag("--no-progress", Global.bNoProgress, "Never draw a progress bar");
		App.add_flag("-q,--quiet", Global.bQuiet, "Print only results: no progress, warnings or notes; list prints names, events ids, record the file, verify the damaged files");
		App.add_option("--key-file", Global.KeyFile, "Master key file (made by key new) that protects what the codec module records and opens what it protected (default: $LOCALREPLAY_KEY_FILE)")
			->type_name("FILE");
		App.add_option("--endpoint", Global.StoreEndpoint, "Object store of s3:// locations and ship, e.g. http://localhost:8080 (default: $LOCALREPLAY_S3_ENDPOINT)")->type_name("URL");
		App.add_option("--credentials", Global.StoreCredentialsFile, "Object store credentials file, mode 0600 (default: $AWS_ACCESS_KEY_ID, $AWS_SECRET_ACCESS_KEY, $AWS_REGION)")->type_name("FILE");
		App.add_flag("--virtual-host", Global.bStoreVirtualHost, "Address buckets by host name (BUCKET.host) instead of by path");
		App.add_flag("--version", bVersion, "Print the version and exit (as JSON with --json)");
	}

	static int RunCommandLine(int ArgC, const char* const* ArgV)
	{
		CLI::App App{"localreplay: record, play, check and tidy network replays kept in local files.", "localreplay"};
		// Set before the commands are added: each command inherits the formatter.
		App.formatter(MakeHelpFormatter());
		App.footer(Footer);
		App.require_subcommand(0, 1);
		App.fallthrough();
		SetExamples(&App, {{"demo", "record, play, seek and check a 10-minute match"}, {"record match1 --duration 5m", ""}, {"list", ""}, {"info match1", ""},
			{"play match1 --seek 2m", ""}, {"timeline match1 -o match1.html", "the replay drawn along game time"},
			{"watch match1", "follow a replay another process is recording"}});

		FGlobalOptions Global;
		bool bVersion = false;
		AddGlobalOptions(App, Global, bVersion);

		struct FDefinedCommand
		{
			const FCommand* Command = nullptr;
			CLI::App* Parser = nullptr;
			FCommandRun Run;
		};
		std::vector<FDefinedCommand> Commands;
		for (const FCommand& Command : GetCommands())
		{
			CLI::App* Parser = App.add_subcommand(Command.Name, Command.Summary);
			Commands.push_back({&Command, Parser, Command.Define(*Parser)});
		}

		const int ParseResult = ParseArguments(App, ArgC, ArgV);
		if (ParseResult >= 0)
		{
			return ParseResult;
		}

		if (bVersion)
		{
			return PrintVersion(Global);
		}
		const auto Given = std::find_if(Commands.begin(), Commands.end(), [](const FDefinedCommand& Command) { return Command.Parser->parsed(); });
		if (Given == Commands.end())
		{
			return FToolOutput::Fail("", {EExitCode::Usage, "no command given (commands: " + JoinCommandNames(App) + ")", {}});
		}
		if (!Given->Command->bTakesGlobalOptions)
		{
			return Given->Run({Global, App, nullptr});
		}

		FToolOutput::SetQuiet(Global.bQuiet);
		FProgressBar::Configure(!Global.bNoProgress && !Global.bQuiet);
		InstallInterruptHandler();
		StoreLocations::Configure(Global);
		if (StoreLocations::IsStoreUrl(Global.DemoDir))
		{
			// A folder in the object store: read through a mounted file manager.
			std::string Path;
			std::string Error;
			bool bUsage = false;
			if (!StoreLocations::MountPath(Global.DemoDir, false, Path, Error, bUsage))
			{
				return FToolOutput::Fail(Given->Command->Name, {bUsage ? EExitCode::Usage : EExitCode::Failure, Error, {}});
			}
			Global.DemoDir = Path;
		}
		FToolLog Log;
		const int Exit = Given->Run({Global, App, &Log});
		if (Exit != 0)
		{
			// A failure reading from the store reaches the module as a failed read: say what it was.
			if (const std::string StoreError = StoreLocations::LastStoreError(); !StoreError.empty())
			{
				FToolOutput::ReportNote("the object store: " + StoreError);
			}
		}
		return Exit;
	}
}
