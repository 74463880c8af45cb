// The tool's commands, in the order the help lists them. A new command is a function that makes
// its entry (cli/Command.h) beside its Run, and one line here.

#include "commands/Commands.h"

namespace LocalReplayTool
{
	const std::vector<FCommand>& GetCommands()
	{
		static const std::vector<FCommand> Commands = {
			MakeDemoCommand(),
			MakeRecordCommand(),
			MakePlayCommand(),
			MakeWatchCommand(),
			MakeListCommand(),
			MakeInfoCommand(),
			MakeEventsCommand(),
			MakeEventDataCommand(),
			MakeDeleteCommand(),
			MakeKeepCommand(),
			MakeRenameCommand(),
			MakeSetFriendlyNameCommand(),
			MakeVerifyCommand(),
			MakeKeyCommand(),
			MakeHelpCommand(),
			MakeCompletionCommand(),
			MakeRecoverCommand(),
			MakeTimelineCommand(),
			MakeClipCommand(),
			MakeConvertCommand(),
			MakeExportCommand(),
			MakeShipCommand(),
		};
		return Commands;
	}
}
