// info, verify: replay files read with the module's own reader.

#include "commands/CommandOptions.h"

#include "commands/InspectReports.h"
#include "HAL/FileManager.h"
#include "Misc/Paths.h"
#include "replay/ReplayDecode.h"
#include "replay/ReplayInspector.h"
#include "output/ToolProgress.h"
#include "output/ToolUnits.h"

namespace LocalReplayTool
{
	using namespace CommandSupport;

	// Reports on replay files without changing them: info shows what their index holds, verify
	// also reads their chunks and decodes the payloads. Both commands resolve the names, start a
	// host and pass each file to InspectReplayFile, whose FInspection then feeds the text or JSON
	// report and the error for a damaged file. A bad file does not end the run; the remaining
	// files are still handled and the exit code tells of the failure at the end.
	int RunInfo(const FGlobalOptions& Global, FToolLog& Log, const FInfoCommandOptions& Options)
	{
		int Exit = 0;
		std::vector<FString> StreamNames;
		if (!ResolveReplays("info", Options.Replays, StreamNames, Exit))
		{
			return Exit;
		}
		FReplayToolHost Host(Global, Log);
		if (!StartHost(Host, EToolClock::Real, "info", Exit))
		{
			return Exit;
		}
		FJson Files = FJson::array();
		bool bAllGood = true;
		for (size_t i = 0; i < StreamNames.size(); ++i)
		{
			const FInspection Inspection = InspectReplayFile(Host.GetReplayFile(StreamNames[i]), false, nullptr);
			// A damaged file: what the reader could read, then the problem with its offset, exit 1.
			const bool bShowIndex = ShowsIndex(Inspection);
			// With several files each gets an entry, even one without an index to show, so that
			// none is missing from the list. A single file of that kind adds nothing, and only the
			// error below is reported.
			if (Global.bJson && (bShowIndex || StreamNames.size() > 1))
			{
				Files.push_back(InspectionToJson(Inspection));
			}
			else if (bShowIndex)
			{
				// -q: the index only, without the notes.
				FToolOutput::Print((i > 0 ? "\n" : "") + InspectionToText(Inspection, !FToolOutput::IsQuiet()));
			}
			if (!Inspection.bIndexValid)
			{
				bAllGood = false;
				// The loop goes on after a failure. Exit keeps the code of the last damaged file,
				// and the return uses it only when bAllGood is false.
				Exit = FToolOutput::Fail("info", DamageError(Inspection));
			}
		}
		if (Global.bJson && !Files.empty())
		{
			FJson Document = MakeJsonDocument("info");
			if (StreamNames.size() == 1)
			{
				// One file: its report is the document.
				Document.update(Files.front());
			}
			else
			{
				Document["ok"] = bAllGood;
				Document["files"] = std::move(Files);
			}
			FToolOutput::PrintJson(Document);
		}
		return bAllGood ? 0 : Exit;
	}

	namespace
	{
		// Every file's index and chunks read back, and (unless bDecode is off) its payloads decoded.
		FVerifyReport VerifyFiles(FReplayToolHost& Host, const std::vector<FString>& StreamNames, bool bDecode, bool bStrict)
		{
			FVerifyReport Report;
			Report.bStrict = bStrict;
			for (const FString& StreamName : StreamNames)
			{
				const FString Path = Host.GetReplayFile(StreamName);
				const int64 Size = IFileManager::Get().FileSize(Path);
				// Small files are done before a bar would be worth drawing.
				std::unique_ptr<FProgressBar> Progress;
				// The limit is 8388608 bytes, and a file of exactly that size gets no bar. A
				// negative size from a failed measurement stays below it too, so the cast to
				// unsigned only sees positive values.
				if (Size > 8 * 1024 * 1024)
				{
					Progress = std::make_unique<FProgressBar>("verifying " + FPaths::GetCleanFilename(Path).ToUtf8(), EProgressUnit::Bytes, static_cast<uint64_t>(Size));
				}
				Report.Files.push_back(InspectReplayFile(Path, true, Progress.get()));
				// Files and Decoded run in parallel, with entry i of both describing the same
				// replay. That is why an empty report is added when decoding is off.
				Report.Decoded.push_back(bDecode ? DecodeReplayPayloads(Report.Files.back()) : FDecodeReport());
			}
			return Report;
		}
	}

	int RunVerify(const FGlobalOptions& Global, FToolLog& Log, const FVerifyCommandOptions& Options)
	{
		int Exit = 0;
		std::vector<FString> StreamNames;
		if (!ResolveReplays("verify", Options.Files, StreamNames, Exit))
		{
			return Exit;
		}
		FReplayToolHost Host(Global, Log);
		if (!StartHost(Host, EToolClock::Real, "verify", Exit))
		{
			return Exit;
		}
		const FVerifyReport Report = VerifyFiles(Host, StreamNames, !Options.bNoDecode, Options.bStrict);
		// Problems found by the inspection are reported as errors first, then the full report is
		// printed. The loop does not touch the exit code; that comes from the report's own count
		// of bad files.
		for (const FInspection& Result : Report.Files)
		{
			// Uses the same strictness as the report, so --strict turns findings that do not stop
			// playback into errors here as well.
			if (!Result.IsGood(Report.bStrict))
			{
				FToolOutput::ReportError("verify", DamageError(Result));
			}
		}
		if (Global.bJson)
		{
			FToolOutput::PrintJson(VerifyReportToJson(Report));
		}
		else
		{
			FToolOutput::Print(VerifyReportToText(Report, Global.bQuiet));
		}
		return Report.CountBad() == 0 ? 0 : static_cast<int>(EExitCode::Failure);
	}

	namespace
	{
		void AddInfoOptions(CLI::App& Command, FInfoCommandOptions& Options)
		{
			CommandOptions::AddReplaysArgument(Command, Options.Replays);
			SetExamples(&Command, {{"info match1", ""}, {"info match1 Saved/Demos/old.replay", "two files, one after the other"}, {"--json info match1", "the whole index as JSON"}});
		}

		void AddVerifyOptions(CLI::App& Command, FVerifyCommandOptions& Options)
		{
			// A name without dashes makes this a positional argument. It is required, so the
			// parser rejects a verify with no files before RunVerify is called.
			Command.add_option("REPLAY", Options.Files, "Replay files (paths) or names in the demo folder")->required();
			Command.add_flag("--no-decode", Options.bNoDecode, "Read the chunks but do not decrypt or decompress them");
			Command.add_flag("--strict", Options.bStrict, "Also fail files with findings that do not stop playback (reversed or late times, a torn live tail, ...)");
			SetExamples(&Command, {{"verify match1", ""}, {"verify Saved/Demos/*.replay", "every file of the folder"}, {"verify --strict match1", "also fail on findings"}});
		}
	}

	FCommand MakeInfoCommand()
	{
		return MakeCommand("info", "Show replay files' heads, chunks, data chunk times and sizes, checkpoints and events; for a damaged file what could be read, then the problem", AddInfoOptions,
			RunInfo);
	}

	// Decoding is the default, and RunVerify passes the opposite of bNoDecode on to VerifyFiles.
	FCommand MakeVerifyCommand()
	{
		return MakeCommand("verify", "Check replay files: parse each one, read every chunk, decrypt and decompress every payload; exit 1 if any is damaged", AddVerifyOptions, RunVerify);
	}
}
