// key new: a master key file for the codec module's --key-file.

#include "commands/CommandOptions.h"
#include "LocalFileCodecNetworkReplayStreaming.h"
#include "output/ToolOutput.h"

namespace LocalReplayTool
{
	int RunKeyNew(const FGlobalOptions& Global, const std::string& File)
	{
		if (File.empty())
		{
			return FToolOutput::Fail("key new", {EExitCode::Usage, "no key file given", {}});
		}
		// No host session: nothing but the key file is touched, and no demo folder is made.
		const FString Path = FString::FromUtf8(File);
		FString Error;
		FString KeyId;
		if (!FLocalFileCodecNetworkReplayStreamer::WriteNewMasterKeyFile(Path, Error) || !FLocalFileCodecNetworkReplayStreamer::CheckMasterKeyFile(Path, KeyId, Error))
		{
			return FToolOutput::Fail("key new", {EExitCode::Failure, Error.ToUtf8(), {}});
		}
		if (Global.bJson)
		{
			FJson Document = MakeJsonDocument("key new");
			Document["file"] = File;
			Document["key_id"] = KeyId.ToUtf8();
			FToolOutput::PrintJson(Document);
			return 0;
		}
		FToolOutput::PrintLine("Master key " + KeyId.ToUtf8() + " written to " + File + " (readable by you only).");
		FToolOutput::PrintLine("Replays recorded with --key-file " + File + " can be read only with it: keep a copy where it cannot be lost with them.");
		return 0;
	}

	namespace
	{
		void AddKeyOptions(CLI::App& Command, FKeyCommandOptions& Options)
		{
			Command.require_subcommand(1);
			CLI::App* NewCommand = Command.add_subcommand("new", "Write a new random master key to FILE (mode 0600; never over an existing file)");
			NewCommand->add_option("FILE", Options.NewFile, "The new key file")->required();
			SetExamples(&Command, {{"key new ~/.config/localreplay/replays.key", ""}, {"--key-file ~/.config/localreplay/replays.key record match1 --encrypt", "a replay kept secret"}});
		}

		// The one subcommand, new, is required, so the parser has seen it when this runs.
		int RunKey(const FGlobalOptions& Global, FToolLog&, const FKeyCommandOptions& Options)
		{
			return RunKeyNew(Global, Options.NewFile);
		}
	}

	FCommand MakeKeyCommand()
	{
		return MakeCommand("key", "Master keys of the codec module: with one (--key-file), an encrypted replay holds only its key wrapped, and its structure is sealed", AddKeyOptions, RunKey);
	}
}
