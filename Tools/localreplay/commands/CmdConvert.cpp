// convert: the same replay with its payloads stored another way (the module's
// ConvertLocalFileReplay, LocalFileReplayEditing.h): under a new name, or over the source once
// the new file reads back.

#include "commands/CommandOptions.h"

#include "LocalFileCodecNetworkReplayStreaming.h"
#include "replay/ReplayEdits.h"
#include "output/ToolUnits.h"

namespace LocalReplayTool
{
	// Describes the conversion as an FEditRequest and leaves the running to RunReplayEdit. Some
	// lambdas refer to Request and Options, so neither may go away while the request is in use.
	int RunConvert(const FGlobalOptions& Global, FToolLog& Log, const FConvertCommandOptions& Options)
	{
		FEditRequest Request;
		Request.Command = "convert";
		Request.Replay = Options.Replay;
		Request.CheckOptions = [&](int& OutExitCode)
		{
			// One comparison catches both misuses: no storage flag at all (false == false) and
			// --plain beside another flag (true == true). --compress with --encrypt gives false ==
			// true and passes.
			if (Options.bPlain == (Options.bCompress || Options.bEncrypt))
			{
				OutExitCode = FToolOutput::Fail(Request.Command,
					{EExitCode::Usage, Options.bPlain ? "--plain stores payloads neither compressed nor encrypted; give it alone" : "say how to store the payloads: --compress, --encrypt (or both) or --plain", {}});
				return false;
			}
			// Level 0 stands for "not given" and passes with or without --compress. Any other
			// value needs --compress and the codec's range: 3 without --compress is refused, and
			// so is -1 with it.
			if (Options.Level != 0 && (!Options.bCompress || Options.Level < 1 || Options.Level > FLocalFileCodecNetworkReplayStreamer::GetMaxCompressionLevel()))
			{
				OutExitCode = FToolOutput::Fail(Request.Command, {EExitCode::Usage, "--level needs --compress and must be between 1 and " + std::to_string(FLocalFileCodecNetworkReplayStreamer::GetMaxCompressionLevel()), {}});
				return false;
			}
			return true;
		};
		Request.OutName = Options.OutName;
		// Without -o the source itself is the target, unlike clip, which refuses to work in place.
		Request.bInPlaceByDefault = true;
		Request.CompressionLevel = Options.Level;
		Request.Edit = [&](FLocalFileNetworkReplayStreamer& Streamer, const FEditTarget& Target)
		{
			FLocalFileConvertOptions Convert;
			// --plain needs no field of its own: once CheckOptions has passed, it means that both
			// of these are false.
			Convert.Form = FLocalFilePayloadForm{Options.bCompress, Options.bEncrypt};
			// In place is what was asked for when no name was given.
			Convert.bReplace = Target.bInPlace || Options.bForce;
			return ConvertLocalFileReplay(Streamer, Target.Source, Target.Destination, Convert);
		};
		// Both forms come from the report of the finished edit, not from the flags, so the line
		// tells what the source was stored as and what was written. It captures nothing.
		Request.Headline = [](const FEditTarget& Target, const FLocalFileEditReport& Report)
		{
			return "Converted '" + Target.SourceName + "' from " + FormName(Report.SourceForm) + " to " + FormName(Report.Form) +
				(Target.bInPlace ? ", replacing " + Target.Source.ToUtf8() + " once the new file read back" : " into '" + Target.DestinationName + "' (" + Target.Destination.ToUtf8() + ")");
		};
		return RunReplayEdit(Global, Log, Request);
	}

	namespace
	{
		// Binds each flag to a field of Options, which must live as long as Command. Combinations
		// are not restricted here; RunConvert's CheckOptions refuses the contradictory ones with
		// its own messages.
		void AddConvertOptions(CLI::App& Command, FConvertCommandOptions& Options)
		{
			CommandOptions::AddReplayArgument(Command, Options.Replay);
			Command.add_flag("--compress", Options.bCompress, "Compress data and checkpoints with zstd");
			CommandOptions::AddLevelOption(Command, Options.Level);
			Command.add_flag("--encrypt", Options.bEncrypt, "Encrypt data, checkpoints and events under a fresh key");
			Command.add_flag("--plain", Options.bPlain, "Store the payloads neither compressed nor encrypted");
			Command.add_option("-o,--out", Options.OutName, "Write a new replay of this name, in the source's folder (default: replace the source)")->type_name("NAME");
			CommandOptions::AddForceFlag(Command, Options.bForce, "Replace a replay of the -o name");
			SetExamples(&Command, {{"convert match1 --compress", "archive compressed, in place"}, {"convert match1 --plain -o match1-plain", "a plain copy beside it"}});
		}
	}

	FCommand MakeConvertCommand()
	{
		return MakeCommand("convert",
			"Store a replay's payloads another way (compressed, encrypted or plain), everything else unchanged; into a new name, or over the source once the new file reads back",
			AddConvertOptions, RunConvert);
	}
}
