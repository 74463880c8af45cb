// CLI11 comes first: the host's assertion macros (check, verify) would otherwise rewrite names in
// its headers.
#include <CLI/CLI.hpp>

#include "ToolCli.h"

#include "Commands.h"
#include "ToolHelp.h"
#include "ToolOutput.h"
#include "ToolProgress.h"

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

		// Returns a piece ready to append, with its leading space, or an empty string when
		// NearestName finds nothing. Callers can therefore add it to a message without a test:
		// "unknown command 'lst'" becomes "unknown command 'lst' (did you mean 'list'?)" if 'list'
		// is the nearest name.
		std::string Suggestion(const std::string& Typed, const std::vector<std::string>& Candidates)
		{
			const std::string Nearest = NearestName(Typed, Candidates);
			return Nearest.empty() ? std::string() : " (did you mean '" + Nearest + "'?)";
		}

		// The named option words of the command line's active command and of the root, for
		// suggestions.
		std::vector<std::string> KnownOptions(const CLI::App& App)
		{
			std::vector<std::string> Names = OptionNames(App);
			// Called without an argument, get_subcommands() gives the commands met on the command
			// line, not all that are defined. RunHelp uses the other form.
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
				// On success this fills the variables bound by add_option and add_flag in
				// RunCommandLine. On failure some of them may already be filled, which does no
				// harm because the caller returns at once.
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
				// The parser's own wording is the fallback, kept for problems such as a missing
				// required argument. The two cases below replace it when a leftover word explains
				// the problem better.
				std::string Message = Error.what();
				// The words the parser could not place, in the order they were typed.
				const std::vector<std::string> Remaining = App.remaining();
				// With no command recognised, a first leftover word without a dash must have been
				// meant as one. The emptiness tests come first because front() needs an element
				// and an empty argument has no first character to judge.
				if (App.get_subcommands().empty() && !Remaining.empty() && !Remaining.front().empty() && Remaining.front()[0] != '-')
				{
					Message = "unknown command '" + Remaining.front() + "'" + Suggestion(Remaining.front(), CommandNames(App));
				}
				else
				{
					for (const std::string& Word : Remaining)
					{
						// The length test leaves out a lone '-', which commands such as event-data
						// take as the name for stdout. The first word that passes decides the
						// message; later ones are not reported.
						if (Word.size() > 1 && Word[0] == '-')
						{
							// Drops a value attached with '=', so '--sede=5' is reported and
							// compared as '--sede'. Without '=', find returns npos and substr
							// keeps the whole word.
							const std::string Option = Word.substr(0, Word.find('='));
							Message = "unknown option '" + Option + "'" + Suggestion(Option, KnownOptions(App));
							break;
						}
					}
				}
				// Stays empty when the error came before a command was recognised. For 'key new'
				// it is 'key', the command directly under the root.
				std::string Command;
				if (!App.get_subcommands().empty())
				{
					Command = App.get_subcommands().front()->get_name();
				}
				FToolOutput::ReportError(Command, {EExitCode::Usage, Message, {}});
				return static_cast<int>(EExitCode::Usage);
			}
			// No exit status is negative, so -1 can tell RunCommandLine to carry on. It returns
			// every value from 0 up as the status of the process, including the 0 after --help.
			return -1;
		}

		// Global is read after the whole command line has been parsed, so --json counts whether it
		// stands before or after --version. Only the JSON form adds the file format version as a
		// field of its own.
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

		// help [COMMAND]: the main help, or the help of one command.
		int RunHelp(const CLI::App& App, const std::string& Topic)
		{
			// The formatter directly: App.help() would show the help of the command being run,
			// which is "help" itself.
			if (Topic.empty())
			{
				// The empty topic comes from a plain 'help', since its COMMAND argument is not
				// required.
				FToolOutput::Print(App.get_formatter()->make_help(&App, App.get_name(), CLI::AppFormatMode::Normal));
				return 0;
			}
			// The empty filter makes get_subcommands return every defined command rather than the
			// parsed ones. Only the root's direct children are searched, so 'key' is a topic while
			// 'new', which lies under it, is not.
			for (const CLI::App* Command : App.get_subcommands({}))
			{
				if (Command->get_name() == Topic)
				{
					// The second argument is the name the help is made under. For the topic 'list'
					// it is 'localreplay list', so the help carries the whole command and not just
					// its last word.
					FToolOutput::Print(Command->get_formatter()->make_help(Command, App.get_name() + " " + Topic, CLI::AppFormatMode::Normal));
					return 0;
				}
			}
			return FToolOutput::Fail("help", {EExitCode::Usage, "unknown command '" + Topic + "'" + Suggestion(Topic, CommandNames(App)), {}});
		}

		// Works from the App itself, so it must run after all commands and options have been
		// added. The shell's name is checked here and not by the parser, which accepts any word as
		// SHELL.
		int RunCompletion(const CLI::App& App, const std::string& Shell)
		{
			std::string Script;
			if (!MakeCompletionScript(App, Shell, Script))
			{
				std::string Shells;
				for (const std::string& Known : CompletionShells())
				{
					// The separator goes before each name but the first, so three names a, b and c
					// give "a, b, c" with nothing trailing.
					Shells += (Shells.empty() ? "" : ", ") + Known;
				}
				return FToolOutput::Fail("completion", {EExitCode::Usage, "no completion for the shell '" + Shell + "' (known: " + Shells + ")" + Suggestion(Shell, CompletionShells()), {}});
			}
			FToolOutput::Print(Script);
			return 0;
		}
	}

	// Parses and runs; RunTool checks afterwards that the results reached stdout.
	static int RunCommandLine(int ArgC, const char* const* ArgV);

	// Wraps RunCommandLine with one last check. Buffered output can fail as late as the flush,
	// after a command has returned 0, so only here can that 0 still be turned into a failure.
	// Other statuses pass through unchanged, as with 2 for a usage error.
	int RunTool(int ArgC, const char* const* ArgV)
	{
		// The locals of RunCommandLine, Log among them, are destroyed by the time it returns.
		// Anything they still write to stdout on the way out therefore comes before the flush
		// below.
		const int Exit = RunCommandLine(ArgC, ArgV);
		// A result that never reached its reader is no success: a full disk, a closed pipe.
		// stdout first: the stream under std::cout is stdout, and its error code is wanted.
		const bool bWritten = FToolOutput::FlushStandardOutput() && std::cout.flush().good();
		// A command that failed has said why already.
		if (!bWritten && Exit == 0)
		{
			// The command name is left empty because at this level it is no longer known which
			// command ran.
			FToolOutput::ReportError("", {EExitCode::Failure, "cannot write the output: " + FToolOutput::GetStandardOutputError(), {}});
			return static_cast<int>(EExitCode::Failure);
		}
		return Exit;
	}

	// Works in three stages. First it describes every option and command to the parser, then it
	// parses, then it runs the one command found. The parser keeps references to the locals bound
	// here, so each must be declared before its add_option call and stay alive until
	// ParseArguments returns. A variable whose option is not given keeps the value it was
	// initialised with, so defaults live in the option structs and the help texts only repeat
	// them: change both together.
	static int RunCommandLine(int ArgC, const char* const* ArgV)
	{
		// The second argument fixes the name that get_name() returns, so help titles do not depend
		// on how the program was started.
		CLI::App App{"localreplay: record, play, check and tidy network replays kept in local files.", "localreplay"};
		// Set before the commands are added: each command inherits the formatter.
		App.formatter(MakeHelpFormatter());
		App.footer(Footer);
		// Zero is allowed so that '--version' parses on its own; a missing command is caught after
		// parsing. The limit of one also matters for 'help list': once 'help' is taken, 'list' is
		// read as its argument and not as a second command.
		App.require_subcommand(0, 1);
		// Lets a command hand options it does not know to the root, so 'list --json' works like
		// '--json list'. Commands inherit this setting when they are added, so it has to come
		// before the first add_subcommand. It is also why KnownOptions offers the root's options
		// together with the command's.
		App.fallthrough();
		// Each pair is a command line without the program's name and a note on it, which may be
		// empty.
		SetExamples(&App, {{"demo", "record, play, seek and check a 10-minute match"}, {"record match1 --duration 5m", ""}, {"list", ""}, {"info match1", ""},
			{"play match1 --seek 2m", ""}, {"timeline match1 -o match1.html", "the replay drawn along game time"},
			{"watch match1", "follow a replay another process is recording"}});

		// Filled from the root's options and handed to every command that is dispatched at the
		// end. Help and completion do not receive it.
		FGlobalOptions Global;
		App.add_option("-d,--demo-dir", Global.DemoDir, "Folder of the replay files (default: the project's Saved/Demos/)")->type_name("DIR");
		App.add_option("--project-dir", Global.ProjectDir, "Project folder whose Saved/Demos/ is the default demo folder (default: the working directory)")->type_name("DIR");
		// Repeated uses gather in Settings, one value for each --set. Without the limit the option
		// would also take the plain words after its value: in 'record --set A=1 match2' it would
		// swallow the replay name.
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
		// A plain flag, so parsing goes on after it and the version is printed only once --json is
		// known too. The rest of the line must still be valid: 'info --version' fails because
		// REPLAY is missing.
		bool bVersion = false;
		App.add_flag("--version", bVersion, "Print the version and exit (as JSON with --json)");

		FDemoOptions Demo;
		// App owns the command; the pointer is kept to add its options and, after parsing, to ask
		// parsed() whether this command was chosen. The same pattern repeats for every command
		// below: a variable or struct for the values, the command, its options, its examples.
		CLI::App* DemoCommand = App.add_subcommand("demo", "Record a synthetic networked match at simulated speed, play it back byte for byte, seek, list it and its events; exit 0 only when every check passes");
		DemoCommand->add_option("--name", Demo.Name, "Replay name (default: sample-match, which each run replaces)")->type_name("NAME");
		DemoCommand->add_flag("-f,--force", Demo.bForce, "Replace a replay of the name given with --name (without it, an existing replay is never overwritten)");
		DemoCommand->add_option("--duration", Demo.Duration, "Game time to record (default: 10m)")->type_name("TIME");
		DemoCommand->add_option("--seed", Demo.Seed, "Seed of the synthetic match");
		DemoCommand->add_flag("--compress", Demo.bCompress, "Run the demo through the codec module, compressing with zstd");
		DemoCommand->add_flag("--encrypt", Demo.bEncrypt, "Run the demo through the codec module, encrypting with XChaCha20-Poly1305");
		SetExamples(DemoCommand, {{"demo", "the 10-minute sample match"}, {"--json demo --duration 3m", "a shorter run, the report as JSON"}});

		FRecordCommandOptions Record;
		CLI::App* RecordCommand = App.add_subcommand("record",
			"Record a synthetic match into the demo folder. The match is replicated the way a game's network layer sends it: quantised "
			"positions and rotations as small changes against the previous frame, only for actors that moved, full state for actors that "
			"spawn, and now and then a burst of many actors at once; so its stream compresses as real replication data does. --compress "
			"and --encrypt record through LocalFileCodecNetworkReplayStreaming (zstd, XChaCha20-Poly1305); every other command picks the "
			"module a file's flags need.");
		// A name without dashes makes a positional argument. Since it is required, leaving it out
		// fails in ParseArguments with the usage status, and RunRecord is never entered without a
		// name having been given.
		RecordCommand->add_option("NAME", Record.Name, "Replay name")->required();
		RecordCommand->add_option("--duration", Record.Duration, "Game time to record, e.g. 90s, 10m, 1:30 (default: 60s)")->type_name("TIME");
		// Here a rate is an amount of data per second of game. The option of the same name under
		// 'play' is a factor of real time.
		RecordCommand->add_option("--rate", Record.Rate, "Stream bytes per second of game, e.g. 64K, 1M (default: what the actors take)")->type_name("BYTES");
		RecordCommand->add_option("--actors", Record.Actors, "Moving actors replicated every frame (default: 40)");
		RecordCommand->add_option("--fps", Record.FramesPerSecond, "Replication frames per second (default: 30)");
		RecordCommand->add_option("--checkpoint-interval", Record.CheckpointInterval, "Game time between checkpoints; 0 for none (default: 30s)")->type_name("TIME");
		RecordCommand->add_option("--friendly-name", Record.FriendlyName, "Friendly name stored in the replay")->type_name("TEXT");
		RecordCommand->add_option("--network-version", Record.NetworkVersion, "Network version stored in the replay (default: 1)");
		RecordCommand->add_option("--changelist", Record.Changelist, "Changelist stored in the replay (default: 1)");
		RecordCommand->add_option("--seed", Record.Seed, "Seed of the synthetic match (default: 1)");
		RecordCommand->add_flag("--realtime", Record.bRealTime, "Record at the speed of real time instead of as fast as possible");
		RecordCommand->add_flag("--no-events", Record.bNoEvents, "Record no events");
		RecordCommand->add_flag("--compress", Record.bCompress, "Compress data and checkpoints with zstd (through the codec module)");
		RecordCommand->add_option("--level", Record.Level, "zstd level with --compress, 1 (fastest) to 22 (smallest) (default: 3)")->type_name("N");
		RecordCommand->add_flag("--encrypt", Record.bEncrypt, "Encrypt data, checkpoints and events with a fresh key (through the codec module). With --key-file the file holds that key only wrapped with the master key; without, the key is written into the file when the recording completes (sealed against damage, not kept secret)");
		RecordCommand->add_flag("-f,--force", Record.bForce, "Replace a replay of the same name (without it, an existing replay is never overwritten)");
		RecordCommand->add_option("--gate", Record.GateFile, "After the last frame, keep the replay live until FILE exists, then stop (for scripts that act on a live replay)")->type_name("FILE");
		RecordCommand->add_option("--gate-timeout", Record.GateTimeoutSeconds, "Seconds to wait for the --gate file before failing (default: 120)")->type_name("SECONDS");
		SetExamples(RecordCommand, {{"record match1 --duration 5m", "five minutes of game, as fast as the machine goes"}, {"record match1 --force", "record again over an existing 'match1'"},
			{"--set localReplay.ChunkUploadDelayInSeconds=2 record match2 --duration 20s --realtime", "in real time, flushing every 2 s, for 'watch' in another terminal"}});

		FPlayCommandOptions Play;
		CLI::App* PlayCommand = App.add_subcommand("play", "Play a replay through the streamer to the end, checking replays recorded by this tool frame by frame");
		PlayCommand->add_option("REPLAY", Play.Replay, "Replay name, or path to a replay file")->required();
		PlayCommand->add_option("--seek", Play.Seek, "Seek to this replay time first, e.g. 90s or 1:30")->type_name("TIME");
		// The parser does not make --realtime and --rate exclusive, so both can be set when
		// RunPlay gets the struct.
		PlayCommand->add_flag("--realtime", Play.bRealTime, "Play at the speed of real time instead of as fast as possible (--rate 1)");
		PlayCommand->add_option("--rate", Play.Rate, "Play at this many times real time, 0.25 to 16, against the game clock (default: as fast as possible)")->type_name("R");
		PlayCommand->add_option("--until", Play.Until, "Stop at this replay time (replays recorded by localreplay, whose frames carry their times)")->type_name("TIME");
		// --loop and --loops are two options with a field each: a flag and a count. The parser
		// does not tie them together, so 'play match1 --loops 3' arrives with bLoop unset.
		PlayCommand->add_flag("--loop", Play.bLoop, "Play from --seek (or the start) to --until (or the end) again and again, until Ctrl-C or --timeout");
		PlayCommand->add_option("--loops", Play.Loops, "Loop this many times, then stop")->type_name("N");
		PlayCommand->add_option("--timeout", Play.TimeoutSeconds, "Give up after this many seconds (default: no limit)")->type_name("SECONDS");
		SetExamples(PlayCommand, {{"play match1", "play to the end, checking every frame"}, {"play match1 --seek 2:10", "start from the checkpoint before 2:10"},
			{"play match1 --rate 4 --seek 1m --until 2m --loop", "skim one minute at 4x, over and over, until Ctrl-C"}, {"play Saved/Demos/match1.replay", "a file by its path"}});

		FWatchCommandOptions Watch;
		CLI::App* WatchCommand = App.add_subcommand("watch", "Follow a replay that another process is recording until its recording completes");
		WatchCommand->add_option("NAME", Watch.Name, "Replay name")->required();
		// Same name as the option of 'play', but bound to a field of Watch. Each command has its
		// own option names, so the two do not clash.
		WatchCommand->add_option("--timeout", Watch.TimeoutSeconds, "Give up after this many seconds (default: no limit)")->type_name("SECONDS");
		WatchCommand->add_option("--poll", Watch.PollSeconds, "Seconds between rereads of the replay's index (default: 0.5)")->type_name("SECONDS");
		WatchCommand->add_option("--wait", Watch.WaitSeconds, "Seconds to wait for the replay to appear (default: 60)")->type_name("SECONDS");
		SetExamples(WatchCommand, {{"watch match2", "wait for 'match2' to appear and follow it to its end"}});

		FListCommandOptions List;
		CLI::App* ListCommand = App.add_subcommand("list", "List the replays of the demo folder, newest first; files that cannot be read are named on stderr");
		ListCommand->add_option("--network-version", List.NetworkVersion, "Only replays of this network version (0: any)");
		ListCommand->add_option("--changelist", List.Changelist, "Only replays of this changelist (0: any)");
		ListCommand->add_option("--sort", List.Sort, "Order: time (newest first, the default), name (natural order: m2 before m10), length (longest first), size (largest first)")
			->type_name("KEY");
		ListCommand->add_flag("-r,--reverse", List.bReverse, "Reverse the order");
		ListCommand->add_option("-n,--limit", List.Limit, "Show only the first N replays of the order")->type_name("N");
		// In '-q list' the option belongs to the root and stands before the command. Because of
		// the fallthrough set above, 'list -q' means the same.
		SetExamples(ListCommand, {{"list", "newest first"}, {"list --sort name", "by name, m2 before m10"}, {"list --sort size --limit 3", "the three largest"}, {"-q list", "names only, one a line"}});

		// A vector bound to a positional argument takes any number of words, and required() asks
		// for at least one. 'info a b' gives two entries, in the order typed.
		std::vector<std::string> InfoReplays;
		CLI::App* InfoCommand = App.add_subcommand("info", "Show replay files' heads, chunks, data chunk times and sizes, checkpoints and events; for a damaged file what could be read, then the problem");
		InfoCommand->add_option("REPLAY", InfoReplays, "Replay names, or paths to replay files")->required();
		SetExamples(InfoCommand, {{"info match1", ""}, {"info match1 Saved/Demos/old.replay", "two files, one after the other"}, {"--json info match1", "the whole index as JSON"}});

		FEventsCommandOptions Events;
		CLI::App* EventsCommand = App.add_subcommand("events", "List the events of replays, in time order");
		// The list of names ends at the next option, so in 'events match1 match2 --group kills'
		// the word 'kills' goes to Group and not to Replays.
		EventsCommand->add_option("REPLAY", Events.Replays, "Replay names, or paths to replay files")->required();
		EventsCommand->add_option("--group", Events.Group, "Only events of this group")->type_name("GROUP");
		EventsCommand->add_option("--order", Events.Order, "time (by start time, the default) or file (as stored)")->type_name("ORDER");
		EventsCommand->add_flag("--jsonl", Events.bJsonLines, "One JSON object a line for each event, with its data in base64 (for export)");
		SetExamples(EventsCommand, {{"events match1", ""}, {"events match1 match2 --group kills", "one group of two replays"}, {"events match1 --jsonl > match1-events.jsonl", "export every event with its data"}});

		FEventDataCommandOptions EventData;
		CLI::App* EventDataCommand = App.add_subcommand("event-data", "Print or save the data of one event");
		EventDataCommand->add_option("ID", EventData.Id, "Event id, as 'events' lists it")->required();
		EventDataCommand->add_option("--replay", EventData.Replay, "Replay that holds the event (default: the name the id starts with)")->type_name("REPLAY");
		// A lone '-' is passed on as an ordinary value; the parser gives it no special meaning.
		EventDataCommand->add_option("-o,--out", EventData.OutFile, "Write the data to this file ('-': stdout, as it is)")->type_name("FILE");
		SetExamples(EventDataCommand, {{"event-data match1_round1", ""}, {"event-data final_round1 --replay final", "an event of a renamed replay"}, {"event-data match1_scoreboard -o - | jq .", "the raw bytes on stdout"}});

		std::string DeleteName;
		CLI::App* DeleteCommand = App.add_subcommand("delete", "Delete a replay");
		DeleteCommand->add_option("NAME", DeleteName, "Replay name")->required();
		SetExamples(DeleteCommand, {{"delete match1", ""}});

		std::string KeepName;
		CLI::App* KeepCommand = App.add_subcommand("keep", "Keep a replay (local replays are kept until deleted; this checks that it exists)");
		KeepCommand->add_option("NAME", KeepName, "Replay name")->required();
		SetExamples(KeepCommand, {{"keep match1", ""}});

		std::string OldName;
		std::string NewName;
		CLI::App* RenameCommand = App.add_subcommand("rename", "Rename a replay file");
		// Positional arguments are filled in the order they are added, so OLD must be added before
		// NEW. Both are strings, and swapping these two lines would compile and rename in the
		// wrong direction.
		RenameCommand->add_option("OLD", OldName, "Current replay name")->required();
		RenameCommand->add_option("NEW", NewName, "New replay name")->required();
		SetExamples(RenameCommand, {{"rename match1 final", "the file becomes final.replay; its events keep their ids"}});

		std::string FriendlyReplay;
		std::string FriendlyText;
		CLI::App* FriendlyCommand = App.add_subcommand("set-friendly-name", "Change the friendly name stored in a replay");
		FriendlyCommand->add_option("NAME", FriendlyReplay, "Replay name")->required();
		// Takes a single word, so a name with spaces must be quoted in the shell. Unquoted,
		// 'set-friendly-name final Grand final' leaves the last word over and ends as a usage
		// error.
		FriendlyCommand->add_option("FRIENDLY_NAME", FriendlyText, "New friendly name")->required();
		SetExamples(FriendlyCommand, {{"set-friendly-name final \"Grand final\"", ""}});

		std::vector<std::string> VerifyFiles;
		// Holds the flag's negative sense. RunVerify takes the positive one, so the dispatch below
		// passes !bNoDecode, and without the flag payloads are decoded.
		bool bNoDecode = false;
		CLI::App* VerifyCommand = App.add_subcommand("verify", "Check replay files: parse each one, read every chunk, decrypt and decompress every payload; exit 1 if any is damaged");
		VerifyCommand->add_option("REPLAY", VerifyFiles, "Replay files (paths) or names in the demo folder")->required();
		VerifyCommand->add_flag("--no-decode", bNoDecode, "Read the chunks but do not decrypt or decompress them");
		bool bVerifyStrict = false;
		VerifyCommand->add_flag("--strict", bVerifyStrict, "Also fail files with findings that do not stop playback (reversed or late times, a torn live tail, ...)");
		SetExamples(VerifyCommand, {{"verify match1", ""}, {"verify Saved/Demos/*.replay", "every file of the folder"}, {"verify --strict match1", "also fail on findings"}});

		std::string KeyNewFile;
		CLI::App* KeyCommand = App.add_subcommand("key", "Master keys of the codec module: with one (--key-file), an encrypted replay holds only its key wrapped, and its structure is sealed");
		// Exactly one subcommand is needed, so a bare 'key' already fails while parsing. That is
		// why the dispatch below tests only KeyNewCommand. A second subcommand of 'key' would need
		// its own test there.
		KeyCommand->require_subcommand(1);
		CLI::App* KeyNewCommand = KeyCommand->add_subcommand("new", "Write a new random master key to FILE (mode 0600; never over an existing file)");
		KeyNewCommand->add_option("FILE", KeyNewFile, "The new key file")->required();
		// The examples hang on 'key' and not on 'new', because RunHelp finds only commands
		// directly under the root.
		SetExamples(KeyCommand, {{"key new ~/.config/localreplay/replays.key", ""}, {"--key-file ~/.config/localreplay/replays.key record match1 --encrypt", "a replay kept secret"}});

		std::string HelpTopic;
		CLI::App* HelpCommand = App.add_subcommand("help", "Show the help of a command, or this help");
		HelpCommand->add_option("COMMAND", HelpTopic, "Command to explain");
		// The two commands marked this way, help and completion, are run without Global, so a root
		// option would have no effect on them.
		SetTakesNoGlobalOptions(HelpCommand);
		SetExamples(HelpCommand, {{"help list", ""}});

		std::string CompletionShell;
		CLI::App* CompletionCommand = App.add_subcommand("completion", "Print a shell completion script for bash, zsh or fish");
		CompletionCommand->add_option("SHELL", CompletionShell, "bash, zsh or fish")->required();
		SetTakesNoGlobalOptions(CompletionCommand);
		SetExamples(CompletionCommand, {{"completion bash > ~/.local/share/bash-completion/completions/localreplay", ""}, {"completion zsh > \"${fpath[1]}/_localreplay\"", ""},
			{"completion fish > ~/.config/fish/completions/localreplay.fish", ""}});

		FRecoverCommandOptions Recover;
		CLI::App* RecoverCommand = App.add_subcommand("recover",
			"Finish replays whose recording was cut off and salvage damaged or cut-short ones, keeping every complete chunk; exit 0 nothing lost, 3 a torn tail or damage dropped, 1 not recoverable");
		RecoverCommand->add_option("REPLAY", Recover.Replays, "Replay names, or paths to replay files")->required();
		RecoverCommand->add_flag("--dry-run", Recover.bDryRun, "Report what would be kept and dropped; change nothing");
		SetExamples(RecoverCommand, {{"recover match1 --dry-run", "what would be kept and dropped"}, {"recover match1", "finish the cut-off recording"}});

		FTimelineCommandOptions Timeline;
		CLI::App* TimelineCommand = App.add_subcommand("timeline", "Draw a replay along game time: data, checkpoints, events, gaps; SVG, HTML, PNG or text");
		TimelineCommand->add_option("REPLAY", Timeline.Replay, "Replay name, or path to a replay file")->required();
		// There is no separate option for the format: the ending of the name decides, as
		// TimelineFileKind reads it. '.htm' counts as '.html', and upper case is accepted.
		TimelineCommand->add_option("-o,--out", Timeline.OutFile, "Write a picture: FILE.svg, FILE.html (self-contained page) or FILE.png (needs rsvg-convert); default: text on stdout")->type_name("FILE");
		// One number with two units, pixels for a picture and characters for text, so its meaning
		// depends on whether -o is given.
		TimelineCommand->add_option("--width", Timeline.Width, "Width in pixels (default 1200), or in characters for text (default: the terminal's)")->type_name("N");
		SetExamples(TimelineCommand, {{"timeline match1", "as text"}, {"timeline match1 -o match1.html", "a self-contained page"}});

		FClipCommandOptions Clip;
		CLI::App* ClipCommand = App.add_subcommand("clip",
			"Cut a clip: a new replay beside the source with what plays it from --from to --to (the checkpoint before --from, the data from there, the checkpoints and events "
			"inside); times keep the source's clock, a clip plays from its first checkpoint, stored as the source is (an encrypted one under a key of its own)");
		ClipCommand->add_option("REPLAY", Clip.Replay, "Replay name, or path to a replay file")->required();
		// An option and still required: --from and --to may come in either order, but leaving out
		// one is a usage error. Their values are not compared with each other here.
		ClipCommand->add_option("--from", Clip.From, "Replay time the clip starts playing, e.g. 1:30")->type_name("TIME")->required();
		ClipCommand->add_option("--to", Clip.To, "Replay time the clip plays to")->type_name("TIME")->required();
		ClipCommand->add_option("-o,--out", Clip.OutName, "Name of the clip, in the source's folder (default: the source's name + '-clip')")->type_name("NAME");
		ClipCommand->add_flag("--delta-checkpoints", Clip.bDeltaCheckpoints, "The replay's checkpoints are deltas: keep every checkpoint up to the start's");
		ClipCommand->add_flag("-f,--force", Clip.bForce, "Replace a replay of the clip's name");
		SetExamples(ClipCommand, {{"clip match1 --from 2:00 --to 2:30 -o highlight", "thirty seconds of 'match1' as 'highlight'"}, {"play highlight", "plays from its first checkpoint"}});

		FConvertCommandOptions Convert;
		CLI::App* ConvertCommand = App.add_subcommand("convert",
			"Store a replay's payloads another way (compressed, encrypted or plain), everything else unchanged; into a new name, or over the source once the new file reads back");
		ConvertCommand->add_option("REPLAY", Convert.Replay, "Replay name, or path to a replay file")->required();
		ConvertCommand->add_flag("--compress", Convert.bCompress, "Compress data and checkpoints with zstd");
		ConvertCommand->add_option("--level", Convert.Level, "zstd level with --compress, 1 (fastest) to 22 (smallest) (default: 3)")->type_name("N");
		ConvertCommand->add_flag("--encrypt", Convert.bEncrypt, "Encrypt data, checkpoints and events under a fresh key");
		// Only the names from CommandNames are compared, so a mistyped option of a command is
		// never suggested in place of a command.
		ConvertCommand->add_flag("--plain", Convert.bPlain, "Store the payloads neither compressed nor encrypted");
		ConvertCommand->add_option("-o,--out", Convert.OutName, "Write a new replay of this name, in the source's folder (default: replace the source)")->type_name("NAME");
		ConvertCommand->add_flag("-f,--force", Convert.bForce, "Replace a replay of the -o name");
		SetExamples(ConvertCommand, {{"convert match1 --compress", "archive compressed, in place"}, {"convert match1 --plain -o match1-plain", "a plain copy beside it"}});

		FExportCommandOptions Export;
		CLI::App* ExportCommand = App.add_subcommand("export",
			"Export a replay in time order: its header, data chunks, checkpoints and events as JSON lines with their times, sizes and decoded payloads in base64, or the decoded stream alone");
		ExportCommand->add_option("REPLAY", Export.Replay, "Replay name, or path to a replay file")->required();
		ExportCommand->add_option("--from", Export.From, "Only data chunks that end at or after this time, and checkpoints and events from it")->type_name("TIME");
		ExportCommand->add_option("--to", Export.To, "Only data chunks that start at or before this time, and checkpoints and events up to it")->type_name("TIME");
		ExportCommand->add_flag("--jsonl", Export.bJsonLines, "One JSON object a line on stdout (the default; see docs/localreplay-json.md)");
		ExportCommand->add_flag("--raw", Export.bRaw, "The decoded stream bytes alone, into -o FILE");
		ExportCommand->add_option("-o,--out", Export.OutFile, "File for --raw ('-': stdout)")->type_name("FILE");
		SetExamples(ExportCommand, {{"export match1 --from 1m --to 2m > minute2.jsonl", "one minute as JSON lines"}, {"export match1 --raw -o match1.stream", "the stream bytes"}});

		// From here on the bound variables hold what the user typed. Any option added after this
		// call would never be seen.
		const int ParseResult = ParseArguments(App, ArgC, ArgV);
		if (ParseResult >= 0)
		{
			return ParseResult;
		}

		// Comes before the test for a missing command, so '--version' works alone. It also wins
		// over a command: 'list --version' prints the version and lists nothing.
		if (bVersion)
		{
			return PrintVersion(Global);
		}
		// Help and completion only describe App, so they return before the interrupt handler, the
		// progress bar and the log are set up.
		if (HelpCommand->parsed())
		{
			return RunHelp(App, HelpTopic);
		}
		if (CompletionCommand->parsed())
		{
			return RunCompletion(App, CompletionShell);
		}
		// Catches what the lower limit of zero let through the parser. It has to follow the
		// --version test, since that flag is valid without a command.
		if (App.get_subcommands().empty())
		{
			// The lambda is called on the spot to join the command names inside the message
			// expression, so the loop runs only when this error is reported.
			return FToolOutput::Fail("", {EExitCode::Usage, "no command given" + std::string(" (commands: ") + [&] {
				std::string Names;
				for (const std::string& Name : CommandNames(App))
				{
					Names += (Names.empty() ? "" : ", ") + Name;
				}
				return Names;
			}() + ")", {}});
		}

		// Quiet mode and the progress bar are settings of the whole process, not arguments of the
		// commands, so both must be in place before the first Run call below.
		FToolOutput::SetQuiet(Global.bQuiet);
		// Either option is enough to turn the bar off; --quiet includes --no-progress.
		FProgressBar::Configure(!Global.bNoProgress && !Global.bQuiet);
		InstallInterruptHandler();
		// Lives until the chosen command has returned, and all commands but 'key new' are given
		// it.
		FToolLog Log;
		// The parser admits at most one command, so at most one of these tests holds and their
		// order does not matter. The result of the command goes back to RunTool as the exit
		// status.
		if (DemoCommand->parsed())
		{
			return RunDemo(Global, Log, Demo);
		}
		if (RecordCommand->parsed())
		{
			return RunRecord(Global, Log, Record);
		}
		if (PlayCommand->parsed())
		{
			return RunPlay(Global, Log, Play);
		}
		if (WatchCommand->parsed())
		{
			return RunWatch(Global, Log, Watch);
		}
		if (ListCommand->parsed())
		{
			return RunList(Global, Log, List);
		}
		if (InfoCommand->parsed())
		{
			return RunInfo(Global, Log, InfoReplays);
		}
		if (EventsCommand->parsed())
		{
			return RunEvents(Global, Log, Events);
		}
		if (EventDataCommand->parsed())
		{
			return RunEventData(Global, Log, EventData);
		}
		if (DeleteCommand->parsed())
		{
			return RunDelete(Global, Log, DeleteName);
		}
		if (KeepCommand->parsed())
		{
			return RunKeep(Global, Log, KeepName);
		}
		if (RenameCommand->parsed())
		{
			// Both names are strings, so the compiler would not notice them swapped: the current
			// name goes first, the new one second.
			return RunRename(Global, Log, OldName, NewName);
		}
		if (FriendlyCommand->parsed())
		{
			return RunSetFriendlyName(Global, Log, FriendlyReplay, FriendlyText);
		}
		if (RecoverCommand->parsed())
		{
			return RunRecover(Global, Log, Recover);
		}
		// Tests the nested command and not 'key' itself, which is parsed along with it.
		if (KeyNewCommand->parsed())
		{
			return RunKeyNew(Global, KeyNewFile);
		}
		if (VerifyCommand->parsed())
		{
			return RunVerify(Global, Log, VerifyFiles, !bNoDecode, bVerifyStrict);
		}
		if (TimelineCommand->parsed())
		{
			return RunTimeline(Global, Log, Timeline);
		}
		if (ClipCommand->parsed())
		{
			return RunClip(Global, Log, Clip);
		}
		if (ConvertCommand->parsed())
		{
			return RunConvert(Global, Log, Convert);
		}
		if (ExportCommand->parsed())
		{
			return RunExport(Global, Log, Export);
		}
		// Every command defined above has a branch, so this is reached only if one is added
		// without its test here. It then ends as a usage error instead of reporting success for
		// work that was not done.
		FToolOutput::ReportError("", {EExitCode::Usage, "no command given", {}});
		return static_cast<int>(EExitCode::Usage);
	}
}
