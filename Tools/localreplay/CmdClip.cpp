// clip: a new replay beside the source holding what plays one stretch of it (the module's
// ClipLocalFileReplay, LocalFileReplayEditing.h). Times keep the source's clock; the clip plays
// from its first checkpoint.

#include "Commands.h"

#include "ReplayEdits.h"
#include "ToolUnits.h"

namespace LocalReplayTool
{
	// Checks the arguments before a host exists, then resolves the target and clips inside the
	// callback that RunReplayEdit gives a streamer, and finally renders the report. Failures
	// before that last step return the status left in Exit or by Fail.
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
		// Equal times pass: just a reversed range is refused here.
		if (Clip.FromMS > Clip.ToMS)
		{
			return FToolOutput::Fail(Command, {EExitCode::Usage, "the range is reversed: --from " + FormatReplayTime(Clip.FromMS) + " comes after --to " + FormatReplayTime(Clip.ToMS), {}});
		}
		Clip.bDeltaCheckpoints = Options.bDeltaCheckpoints;
		Clip.bReplace = Options.bForce;

		FReplayToolHost Host(Global, Log);
		FEditTarget Target;
		FLocalFileEditReport Report;
		// Captures Target by reference because it is still empty at this point; ResolveEditTarget
		// fills it before Edit is called.
		const auto Edit = [&](FLocalFileNetworkReplayStreamer& Streamer) { return ClipLocalFileReplay(Streamer, Target.Source, Target.Destination, Clip); };
		// RunReplayEdit may succeed although the callback gave up and returned an empty report.
		// This flag tells the two apart, so that such a report is not rendered and Exit is
		// returned.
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
		// Swaps in a message that names the options the user can give. Result stays as it is, so
		// the report still counts as a failure.
		if (Report.Result == ELocalFileEditResult::DestinationExists)
		{
			Report.Message = FString::FromUtf8("a replay named '" + Target.DestinationName + "' exists already; give --force to replace it, or another name with -o");
		}
		const std::string Headline = "Clipped '" + Target.SourceName + "' " + FormatReplayTime(Clip.FromMS) + " to " + FormatReplayTime(Clip.ToMS) + " into '" + Target.DestinationName + "' (" +
			Target.Destination.ToUtf8() + ")";
		return RenderEditReport(Global, Command, Target, Report, Headline);
	}
}
