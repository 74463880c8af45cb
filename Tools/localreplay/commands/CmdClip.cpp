// clip: a new replay beside the source holding what plays one stretch of it (the module's
// ClipLocalFileReplay, LocalFileReplayEditing.h). Times keep the source's clock; the clip plays
// from its first checkpoint.

#include "commands/CommandOptions.h"

#include "replay/ReplayEdits.h"
#include "output/ToolUnits.h"

namespace LocalReplayTool
{
	// Builds one FEditRequest whose callbacks do the clip-specific work and hands it to
	// RunReplayEdit. The lambdas capture Clip, Request and Options by reference, so Request must
	// not be kept beyond this call.
	int RunClip(const FGlobalOptions& Global, FToolLog& Log, const FClipCommandOptions& Options)
	{
		FLocalFileClipOptions Clip;
		FEditRequest Request;
		Request.Command = "clip";
		Request.Replay = Options.Replay;
		// Parsing happens here, not up front: it writes FromMS and ToMS into Clip, which Edit and
		// Headline read later. Running either of them before this check would use unset times.
		Request.CheckOptions = [&](int& OutExitCode)
		{
			// A bad --from stops the test before --to is parsed, so the message quotes both texts
			// rather than say which one failed.
			if (!ParseDurationMs(Options.From, Clip.FromMS) || !ParseDurationMs(Options.To, Clip.ToMS))
			{
				OutExitCode = FToolOutput::Fail(Request.Command, {EExitCode::Usage, "invalid --from '" + Options.From + "' or --to '" + Options.To + "' (replay times such as 90s or 1:30)", {}});
				return false;
			}
			// Equal times pass: --from 90s --to 1:30 is 90000 ms twice and goes on to the edit.
			// --from 2:00 --to 1:30 is 120000 against 90000 and is refused.
			if (Clip.FromMS > Clip.ToMS)
			{
				OutExitCode = FToolOutput::Fail(Request.Command, {EExitCode::Usage, "the range is reversed: --from " + FormatReplayTime(Clip.FromMS) + " comes after --to " + FormatReplayTime(Clip.ToMS), {}});
				return false;
			}
			return true;
		};
		Request.OutName = Options.OutName;
		Request.DefaultSuffix = "-clip";
		Request.InPlaceRefusal = "a clip cannot replace its source; give another name with -o";
		// Set after CheckOptions was built but before anything runs; Edit sees both flags because
		// it holds Clip by reference.
		Clip.bDeltaCheckpoints = Options.bDeltaCheckpoints;
		Clip.bReplace = Options.bForce;
		Request.Edit = [&](FLocalFileNetworkReplayStreamer& Streamer, const FEditTarget& Target) { return ClipLocalFileReplay(Streamer, Target.Source, Target.Destination, Clip); };
		Request.Headline = [&](const FEditTarget& Target, const FLocalFileEditReport&)
		{
			return "Clipped '" + Target.SourceName + "' " + FormatReplayTime(Clip.FromMS) + " to " + FormatReplayTime(Clip.ToMS) + " into '" + Target.DestinationName + "' (" + Target.Destination.ToUtf8() + ")";
		};
		return RunReplayEdit(Global, Log, Request);
	}

	namespace
	{
		// The parser writes straight into the fields of Options, so that object has to outlive
		// Command. The times stay text here and are turned into milliseconds by RunClip.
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
