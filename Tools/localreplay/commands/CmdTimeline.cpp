// timeline: a picture of a replay along game time, from the module's own reading of the file.

#include "commands/CommandOptions.h"

#include "HAL/FileManager.h"
#include "replay/ReplayInspector.h"
#include "timeline/Timeline.h"
#include "output/ToolUnits.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace LocalReplayTool
{
	using namespace CommandSupport;

	namespace
	{
		// Draws one replay along game time, as text on stdout or as a picture file, with a JSON
		// description on request. The options are checked first, then the host finds the file, the
		// inspection reads it and the timeline is built from that inspection alone. Damage ends
		// the command only when no chunk could be read; otherwise it is a warning and the readable
		// part is drawn. The text width comes from the terminal, then from COLUMNS, then falls
		// back to 100.
		int32_t TerminalColumns()
		{
			winsize Size{};
			// A terminal that reports fewer than 40 columns, or 0 for an unknown size, falls
			// through to COLUMNS.
			if (isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &Size) == 0 && Size.ws_col >= 40)
			{
				return Size.ws_col;
			}
			const char* Columns = std::getenv("COLUMNS");
			if (Columns != nullptr)
			{
				// atoi gives 0 for text that does not start with a number, which the lower bound
				// then rejects.
				const int Value = std::atoi(Columns);
				if (Value >= 40 && Value <= 1000)
				{
					return Value;
				}
			}
			return 100;
		}
	}

	int RunTimeline(const FGlobalOptions& Global, FToolLog& Log, const FTimelineCommandOptions& Options)
	{
		const std::string Command = "timeline";
		int Exit = 0;
		FString StreamName;
		if (!ResolveReplay(Command, Options.Replay, StreamName, Exit))
		{
			return Exit;
		}
		// None has two meanings here: no -o was given, or its suffix is unknown. The next check
		// turns the second into a usage error, so from there on None means text.
		const ETimelineFile Kind = Options.OutFile.empty() ? ETimelineFile::None : TimelineFileKind(Options.OutFile);
		if (!Options.OutFile.empty() && Kind == ETimelineFile::None)
		{
			return FToolOutput::Fail(Command, {EExitCode::Usage, "-o '" + Options.OutFile + "': the name must end in .svg, .html or .png", {}});
		}
		// 0 stands for "not given", so it passes and the width is chosen once the kind of output
		// is known.
		if (Options.Width != 0 && (Options.Width < 40 || Options.Width > 20000))
		{
			return FToolOutput::Fail(Command, {EExitCode::Usage, "--width " + std::to_string(Options.Width) + ": give 40 to 20000", {}});
		}

		FReplayToolHost Host(Global, Log);
		if (!StartHost(Host, EToolClock::Real, Command, Exit))
		{
			return Exit;
		}
		const FString Path = Host.GetReplayFile(StreamName);
		const FInspection Inspection = InspectReplayFile(Path, false, nullptr);
		// Without a single chunk read there is nothing to put on the time axis.
		if (!Inspection.bIndexValid && Inspection.Index.Chunks.IsEmpty())
		{
			FToolError Error{EExitCode::Failure, Inspection.Path + ": nothing to draw", {}};
			for (const FReplayProblem& Problem : Inspection.Problems)
			{
				// A negative offset means the problem has no position; offset 0 is a real one and
				// is printed.
				Error.Reasons.push_back((Problem.Offset >= 0 ? "at offset " + std::to_string(Problem.Offset) + ": " : std::string()) + Problem.Reason);
			}
			return FToolOutput::Fail(Command, Error);
		}

		const FTimeline Timeline = BuildTimeline(Inspection);
		if (Timeline.Stop.bStopped)
		{
			FToolOutput::ReportWarning(Command, Inspection.Path + " is damaged: drawn up to where reading stopped" +
					(Timeline.Stop.Offset >= 0 ? " at offset " + std::to_string(Timeline.Stop.Offset) : std::string()) + ": " + Timeline.Stop.Reason);
		}

		const bool bText = Kind == ETimelineFile::None;
		const int32_t Width = Options.Width != 0 ? Options.Width : (bText ? TerminalColumns() : DefaultTimelineWidth);
		// Stays empty for text output, which the JSON below turns into null for both the path and
		// the size.
		std::string Written;
		if (!bText)
		{
			std::string Why;
			if (!WriteTimelineFile(Timeline, Options.OutFile, Width, Why))
			{
				return FToolOutput::Fail(Command, {EExitCode::Failure, Why, {}});
			}
			Written = Options.OutFile;
		}

		if (Global.bJson)
		{
			FJson Document = MakeJsonDocument(Command);
			Document["output"] = Written.empty() ? FJson(nullptr) : FJson(Written);
			// A size lookup that fails gives a negative number; the document shows 0 instead.
			Document["output_bytes"] = Written.empty() ? FJson(nullptr) : FJson(std::max<int64>(IFileManager::Get().FileSize(FString::FromUtf8(Written)), 0));
			// With no picture the document uses the fixed default width, not the terminal's, so a
			// replay gives the same JSON in a window of 80 columns or of 200.
			TimelineToJson(Timeline, bText ? DefaultTimelineWidth : Width, Document);
			FToolOutput::PrintJson(Document);
		}
		else if (bText)
		{
			FToolOutput::Print(RenderTimelineText(Timeline, Width, FToolOutput::UseColor(STDOUT_FILENO)));
		}
		else
		{
			FToolOutput::PrintLine("Wrote the timeline of '" + Timeline.Name + "' to " + Written + " (" + FormatBytes(IFileManager::Get().FileSize(FString::FromUtf8(Written))) + ")");
		}
		return 0;
	}

	namespace
	{
		// The parser only stores the values; the suffix of -o and the range of --width are checked
		// in RunTimeline.
		void AddTimelineOptions(CLI::App& Command, FTimelineCommandOptions& Options)
		{
			CommandOptions::AddReplayArgument(Command, Options.Replay);
			Command.add_option("-o,--out", Options.OutFile, "Write a picture: FILE.svg, FILE.html (self-contained page) or FILE.png (needs rsvg-convert); default: text on stdout")->type_name("FILE");
			Command.add_option("--width", Options.Width, "Width in pixels (default 1200), or in characters for text (default: the terminal's)")->type_name("N");
			SetExamples(&Command, {{"timeline match1", "as text"}, {"timeline match1 -o match1.html", "a self-contained page"}});
		}
	}

	FCommand MakeTimelineCommand()
	{
		return MakeCommand("timeline", "Draw a replay along game time: data, checkpoints, events, gaps; SVG, HTML, PNG or text", AddTimelineOptions, RunTimeline);
	}
}
