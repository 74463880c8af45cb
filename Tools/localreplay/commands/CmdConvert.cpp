// convert: the same replay with its payloads stored another way (the module's
// ConvertLocalFileReplay, LocalFileReplayEditing.h): under a new name, or over the source once
// the new file reads back.

#include "commands/CommandOptions.h"

#include "LocalFileCodecNetworkReplayStreaming.h"
#include "replay/ReplayEdits.h"
#include "output/ToolUnits.h"

namespace LocalReplayTool
{
	int RunConvert(const FGlobalOptions& Global, FToolLog& Log, const FConvertCommandOptions& Options)
	{
		const std::string Command = "convert";
		int Exit = 0;
		FString StreamName;
		if (!CommandSupport::ResolveReplay(Command, Options.Replay, StreamName, Exit))
		{
			return Exit;
		}
		if (Options.bPlain == (Options.bCompress || Options.bEncrypt))
		{
			return FToolOutput::Fail(Command, {EExitCode::Usage, Options.bPlain ? "--plain stores payloads neither compressed nor encrypted; give it alone" : "say how to store the payloads: --compress, --encrypt (or both) or --plain", {}});
		}
		if (Options.Level != 0 && (!Options.bCompress || Options.Level < 1 || Options.Level > FLocalFileCodecNetworkReplayStreamer::GetMaxCompressionLevel()))
		{
			return FToolOutput::Fail(Command, {EExitCode::Usage, "--level needs --compress and must be between 1 and " + std::to_string(FLocalFileCodecNetworkReplayStreamer::GetMaxCompressionLevel()), {}});
		}
		FLocalFileConvertOptions Convert;
		Convert.Form = FLocalFilePayloadForm{Options.bCompress, Options.bEncrypt};

		FReplayToolHost Host(Global, Log);
		FEditTarget Target;
		FLocalFileEditReport Report;
		bool bResolved = false;
		if (!RunReplayEdit(Host, Command, Options.Level,
				[&](FLocalFileNetworkReplayStreamer& Streamer)
				{
					bResolved = ResolveEditTarget(Command, Host, StreamName, Options.OutName, "", true, Target, Exit);
					if (!bResolved)
					{
						return FLocalFileEditReport();
					}
					// In place is what was asked for when no name was given.
					Convert.bReplace = Target.bInPlace || Options.bForce;
					return ConvertLocalFileReplay(Streamer, Target.Source, Target.Destination, Convert);
				},
				Report, Exit) ||
			!bResolved)
		{
			return Exit;
		}
		if (Report.Result == ELocalFileEditResult::DestinationExists)
		{
			Report.Message = FString::FromUtf8("a replay named '" + Target.DestinationName + "' exists already; give --force to replace it, or another name with -o");
		}
		const std::string Headline = "Converted '" + Target.SourceName + "' from " + FormName(Report.SourceForm) + " to " + FormName(Report.Form) +
			(Target.bInPlace ? ", replacing " + Target.Source.ToUtf8() + " once the new file read back" : " into '" + Target.DestinationName + "' (" + Target.Destination.ToUtf8() + ")");
		return RenderEditReport(Global, Command, Target, Report, Headline);
	}

	namespace
	{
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
