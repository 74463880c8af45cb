/*
 * Carries a replay edit from a command's request to its exit status. RunReplayEdit checks the
 * names and options, starts the host, works out the target and hands a codec streamer to the
 * request's Edit callback; RenderEditReport then prints the resulting report as JSON, as a bare
 * path or as a few lines of text. A step that fails before the edit returns its exit code at once,
 * and no report is rendered for it. How the replay's content changes is decided in the callback,
 * not here.
 */
#include "replay/ReplayEdits.h"

#include "commands/Commands.h"
#include "HAL/FileManager.h"
#include "LocalFileCodecNetworkReplayStreaming.h"
#include "Misc/Paths.h"
#include "output/ToolUnits.h"

namespace LocalReplayTool
{
	std::string FormName(const FLocalFilePayloadForm& Form)
	{
		if (Form.bCompressed && Form.bEncrypted)
		{
			return "compressed, encrypted";
		}
		return Form.bCompressed ? "compressed" : (Form.bEncrypted ? "encrypted" : "plain");
	}

	namespace
	{
		// The new file NewName (a replay name; empty: in place when bInPlaceByDefault, else the
		// source's name + DefaultSuffix) in the folder of the source SourceStream. A usage error for a
		// bad name.
		bool ResolveEditTarget(const std::string& Command, const FReplayToolHost& Host, const FString& SourceStream, const std::string& NewName, const std::string& DefaultSuffix,
			bool bInPlaceByDefault, FEditTarget& OutTarget, int& OutExitCode)
		{
			OutTarget.Source = Host.GetReplayFile(SourceStream);
			OutTarget.SourceName = SourceStream.ToUtf8();
			// Measured before the edit runs, because an in-place edit replaces this file and its
			// old size could not be read afterwards.
			OutTarget.SourceSize = IFileManager::Get().FileSize(OutTarget.Source);
			if (NewName.empty() && bInPlaceByDefault)
			{
				OutTarget.Destination = OutTarget.Source;
				OutTarget.DestinationName = OutTarget.SourceName;
				OutTarget.bInPlace = true;
				return true;
			}
			// The new file goes beside its source, under a plain replay name.
			const std::string Base = FPaths::GetBaseFilename(OutTarget.Source).ToUtf8();
			// With source "match.replay", suffix "-clip" and no new name, this gives "match-clip",
			// and the destination becomes "match-clip.replay" in the same folder.
			OutTarget.DestinationName = NewName.empty() ? Base + DefaultSuffix : NewName;
			// The derived default name goes through the same check as one the user typed, so a
			// suffix must itself keep the name valid.
			if (!CommandSupport::CheckName(Command, OutTarget.DestinationName, OutExitCode))
			{
				return false;
			}
			OutTarget.Destination = FPaths::GetPath(OutTarget.Source) + u"/" + FString::FromUtf8(OutTarget.DestinationName) + FString(u".replay");
			// An explicit name can still lead back to the source. The flag must be set for that
			// case too, since RunReplayEdit uses it to apply InPlaceRefusal.
			OutTarget.bInPlace = OutTarget.Destination.Equals(OutTarget.Source, ESearchCase::CaseSensitive);
			return true;
		}

		FJson FormToJson(const FLocalFilePayloadForm& Form)
		{
			return FJson{{"compressed", Form.bCompressed}, {"encrypted", Form.bEncrypted}};
		}

		// A missing index becomes null, so that a JSON reader does not take -1 for a chunk or
		// checkpoint number.
		FJson IndexOrNull(int32 Index)
		{
			return Index == INDEX_NONE ? FJson(nullptr) : FJson(Index);
		}

		// Prints the report (JSON with bJson) and returns the exit status: 0 written, 1 not.
		int RenderEditReport(const FGlobalOptions& Global, const std::string& Command, const FEditTarget& Target, const FLocalFileEditReport& Report, const std::string& Headline)
		{
			// Written is the one result that counts as success; an existing destination is a
			// failure like the others.
			const bool bWritten = Report.Result == ELocalFileEditResult::Written;
			if (!bWritten)
			{
				// Reported before the output form is chosen, so a failed edit with JSON output
				// gives both this error and a full document with its result and message.
				FToolOutput::ReportError(Command, {EExitCode::Failure, "cannot " + Command + " '" + Target.SourceName + "': " + Report.Message.ToUtf8(), {}});
			}
			if (Global.bJson)
			{
				FJson Document = MakeJsonDocument(Command);
				Document["replay"] = Target.SourceName;
				Document["file"] = Target.Source.ToUtf8();
				Document["new_replay"] = Target.DestinationName;
				Document["new_file"] = Target.Destination.ToUtf8();
				Document["in_place"] = Target.bInPlace;
				Document["result"] = FString(LexToString(Report.Result)).ToUtf8();
				Document["message"] = Report.Message.ToUtf8();
				Document["source_form"] = FormToJson(Report.SourceForm);
				Document["form"] = FormToJson(Report.Form);
				Document["start_checkpoint"] = IndexOrNull(Report.StartCheckpoint);
				Document["start_ms"] = Report.StartMS;
				Document["length_ms"] = Report.LengthInMS;
				Document["first_data_chunk"] = IndexOrNull(Report.FirstDataChunk);
				Document["last_data_chunk"] = IndexOrNull(Report.LastDataChunk);
				Document["data_chunks"] = Report.DataChunks;
				Document["checkpoints"] = Report.Checkpoints;
				Document["events"] = Report.Events;
				Document["stream_bytes"] = Report.StreamBytes;
				Document["source_size_bytes"] = SizeOrNull(Target.SourceSize);
				// Null after a failure, when there is no new file whose size could be stated.
				Document["size_bytes"] = bWritten ? SizeOrNull(Report.FileSize) : FJson(nullptr);
				FToolOutput::PrintJson(Document);
				return bWritten ? 0 : static_cast<int>(EExitCode::Failure);
			}
			// The error is already out, so text mode adds nothing more.
			if (!bWritten)
			{
				return static_cast<int>(EExitCode::Failure);
			}
			if (Global.bQuiet)
			{
				FToolOutput::PrintLine(Target.Destination.ToUtf8());
				return 0;
			}
			std::string Out = Headline + "\n";
			Out += "  plays from   " +
				(Report.StartCheckpoint == INDEX_NONE ? std::string("the start")
													  : "its first checkpoint, " + FormatReplayTime(Report.StartMS) + " (checkpoint " + std::to_string(Report.StartCheckpoint) + " of the source)") +
				"\n";
			// LengthInMS is printed as the end of the range, not added to the start: StartMS 60000
			// and LengthInMS 90000 read "1:00.000 to 1:30.000".
			Out += "  holds        " + FormatReplayTime(Report.StartMS) + " to " + FormatReplayTime(Report.LengthInMS) + ": " + CountOf(Report.DataChunks, "data chunk") + " (" + FormatBytes(Report.StreamBytes) +
				" of stream), " + CountOf(Report.Checkpoints, "checkpoint") + ", " + CountOf(Report.Events, "event") + "\n";
			Out += "  stored       " + FormName(Report.Form) + (Report.Form.bEncrypted ? " (under a key of its own)" : "") + "\n";
			// A negative SourceSize means the size is unknown, and the comparison is then left
			// out.
			Out += "  file         " + FormatBytes(Report.FileSize) + (Target.SourceSize >= 0 ? " (the source: " + FormatBytes(Target.SourceSize) + ")" : std::string()) + "\n";
			FToolOutput::Print(Out);
			return 0;
		}
	}

	// The request's CheckOptions, Edit and Headline must all be set: calling an empty
	// std::function throws. Exit is filled by whichever step fails and is returned unchanged.
	int RunReplayEdit(const FGlobalOptions& Global, FToolLog& Log, const FEditRequest& Request)
	{
		const std::string& Command = Request.Command;
		int Exit = 0;
		FString StreamName;
		// CheckOptions runs only once the source name has resolved, so a bad name is reported
		// ahead of bad options.
		if (!CommandSupport::ResolveReplay(Command, Request.Replay, StreamName, Exit) || !Request.CheckOptions(Exit))
		{
			return Exit;
		}
		FReplayToolHost Host(Global, Log);
		// The codec module's settings (the compression level among them) are in place once it is
		// loaded; its streamer reads and writes every stored form.
		Host.ChooseModule(FModuleChoice{true, true, Request.CompressionLevel});
		if (!CommandSupport::StartHost(Host, EToolClock::Real, Command, Exit))
		{
			return Exit;
		}
		FEditTarget Target;
		if (!ResolveEditTarget(Command, Host, StreamName, Request.OutName, Request.DefaultSuffix, Request.bInPlaceByDefault, Target, Exit))
		{
			return Exit;
		}
		// Can be decided only after the target is resolved, and has to come before Edit, while the
		// source is still untouched.
		if (Target.bInPlace && !Request.InPlaceRefusal.empty())
		{
			return FToolOutput::Fail(Command, {EExitCode::Usage, Request.InPlaceRefusal, {}});
		}
		const TSharedPtr<FLocalFileCodecNetworkReplayStreamer> Streamer = MakeShared<FLocalFileCodecNetworkReplayStreamer>(Host.GetDemoDir());
		FLocalFileEditReport Report = Request.Edit(*Streamer, Target);
		// Replaces the message with one that names the options that help. It must happen before
		// rendering, which prints Message in both the error and the JSON.
		if (Report.Result == ELocalFileEditResult::DestinationExists)
		{
			Report.Message = FString::FromUtf8("a replay named '" + Target.DestinationName + "' exists already; give --force to replace it, or another name with -o");
		}
		// Headline is called even when the edit failed and its text will not be shown, so the
		// callback has to cope with a report that holds no written file.
		return RenderEditReport(Global, Command, Target, Report, Request.Headline(Target, Report));
	}
}
