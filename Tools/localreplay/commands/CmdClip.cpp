// clip: a new replay beside the source holding what plays one stretch of it (the module's
// ClipLocalFileReplay, LocalFileReplayEditing.h). Times keep the source's clock; the clip plays
// from its first checkpoint.

#include "commands/CommandOptions.h"

#include "replay/ReplayEdits.h"
#include "output/ToolUnits.h"

namespace LocalReplayTool
{
	int RunClip(const FGlobalOptions& Global, FToolLog& Log, const FClipCommandOptions& Options)
	{
		const std::string Command = "clip";
		int Exit = 0;
		FString StreamName;
		if (!CommandSupport::ResolveReplay(Command, Options.Replay, StreamName, Exit))
		{
			return Exit;
		}
		FLocalFileClipOptions Clip;
		if (!ParseDurationMs(Options.From, Clip.FromMS) || !ParseDurationMs(Options.To, Clip.ToMS))
		{
			return FToolOutput::Fail(Command, {EExitCode::Usage, "invalid --from '" + Options.From + "' or --to '" + Options.To + "' (replay times such as 90s or 1:30)", {}});
		}
		if (Clip.FromMS > Clip.ToMS)
		{
			return FToolOutput::Fail(Command, {EExitCode::Usage, "the range is reversed: --from " + FormatReplayTime(Clip.FromMS) + " comes after --to " + FormatReplayTime(Clip.ToMS), {}});
		}
		Clip.bDeltaCheckpoints = Options.bDeltaCheckpoints;
		Clip.bReplace = Options.bForce;

		FReplayToolHost Host(Global, Log);
		FEditTarget Target;
		FLocalFileEditReport Report;
		const auto Edit = [&](FLocalFileNetworkReplayStreamer& Streamer) { return ClipLocalFileReplay(Streamer, Target.Source, Target.Destination, Clip); };
		bool bResolved = false;
		if (!RunReplayEdit(Host, Command, 0,
				[&](FLocalFileNetworkReplayStreamer& Streamer)
				{
					bResolved = ResolveEditTarget(Command, Host, StreamName, Options.OutName, "-clip", false, Target, Exit);
					if (bResolved && Target.bInPlace)
					{
						Exit = FToolOutput::Fail(Command, {EExitCode::Usage, "a clip cannot replace its source; give another name with -o", {}});
						bResolved = false;
					}
					return bResolved ? Edit(Streamer) : FLocalFileEditReport();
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
		const std::string Headline = "Clipped '" + Target.SourceName + "' " + FormatReplayTime(Clip.FromMS) + " to " + FormatReplayTime(Clip.ToMS) + " into '" + Target.DestinationName + "' (" +
			Target.Destination.ToUtf8() + ")";
		return RenderEditReport(Global, Command, Target, Report, Headline);
	}

	namespace
	{
		void AddClipOptions(CLI::App& Command, FClipCommandOptions& Options)
		{
			CommandOptions::AddReplayArgument(Command, Options.Replay);
			Command.add_option("--from", Options.From, "Replay time the clip starts playing, e.g. 1:30")->type_name("TIME")->required();
			Command.add_option("--to", Options.To, "Replay time the clip plays to")->type_name("TIME")->required();
			Command.add_option("-o,--out", Options.OutName, "Name of the clip, in the source's folder (default: the source's name + '-clip')")->type_name("NAME");
			Command.add_flag("--delta-checkpoints", Options.bDeltaCheckpoints, "The replay's checkpoints are deltas: keep every checkpoint up to the start's");
			CommandOptions::AddForceFlag(Command, Options.bForce, "Replace a replay of the clip's name");
			SetExamples(&Command, {{"clip match1 --from 2:00 --to 2:30 -o highlight", "thirty seconds of 'match1' as 'highlight'"}, {"play highlight", "plays from its first checkpoint"}});
		}
	}

	FCommand MakeClipCommand()
	{
		return MakeCommand("clip",
			"Cut a clip: a new replay beside the source with what plays it from --from to --to (the checkpoint before --from, the data from there, the checkpoints and events "
			"inside); times keep the source's clock, a clip plays from its first checkpoint, stored as the source is (an encrypted one under a key of its own)",
			AddClipOptions, RunClip);
	}
}
