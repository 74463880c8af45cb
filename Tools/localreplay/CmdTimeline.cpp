// timeline: a picture of a replay along game time, from the module's own reading of the file.

#include "Commands.h"

#include "HAL/FileManager.h"
#include "ReplayInspector.h"
#include "Timeline.h"
#include "ToolUnits.h"

#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

// POSIX leaves it to the program to declare this. It is handed to posix_spawnp so that the
// converter runs with this tool's environment.
extern char** environ;

namespace LocalReplayTool
{
	using namespace CommandSupport;

	namespace
	{
		// Text is used when no output file is given; the others follow from the ending of its
		// name. Png has no renderer of its own: it is the SVG page, converted.
		enum class EOutputKind
		{
			Text,
			Svg,
			Html,
			Png,
		};

		// Ignores the case of Text but not of Suffix, so the suffix must be passed in lower case:
		// "Map.SVG" ends with ".svg", but nothing ends with ".SVG".
		bool EndsWith(const std::string& Text, const std::string& Suffix)
		{
			if (Text.size() < Suffix.size())
			{
				return false;
			}
			for (size_t i = 0; i < Suffix.size(); ++i)
			{
				// Lines the suffix up with the end of the text: for "a.SVG" and ".svg", i = 1
				// reads index 5 - 4 + 1 = 2, the S. Only A to Z are folded, whatever the locale.
				const char C = Text[Text.size() - Suffix.size() + i];
				if ((C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C) != Suffix[i])
				{
					return false;
				}
			}
			return true;
		}

		// Tries the terminal, then COLUMNS, then falls back to 100. Output that goes to a pipe or
		// file skips the first step.
		int32_t TerminalColumns()
		{
			winsize Size{};
			// A terminal narrower than 40 columns is passed over, as 40 is also the least that
			// --width accepts.
			if (isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &Size) == 0 && Size.ws_col >= 40)
			{
				return Size.ws_col;
			}
			const char* Columns = std::getenv("COLUMNS");
			if (Columns != nullptr)
			{
				// atoi gives 0 for text that is not a number, which the range test then rejects.
				const int Value = std::atoi(Columns);
				if (Value >= 40 && Value <= 1000)
				{
					return Value;
				}
			}
			return 100;
		}

		// Replaces an existing file. On failure OutWhy holds the reason and the caller prints it.
		bool WriteWhole(const std::string& Path, const std::string& Bytes, std::string& OutWhy)
		{
			std::ofstream File(Path, std::ios::binary | std::ios::trunc);
			if (!File)
			{
				OutWhy = "cannot create " + Path + ": " + std::strerror(errno);
				return false;
			}
			File.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
			// Closed before the state is tested, because buffered bytes may be written only now; a
			// full disk would go unnoticed otherwise.
			File.close();
			if (!File)
			{
				OutWhy = "cannot write " + Path;
				return false;
			}
			return true;
		}

		// The SVG rendered by rsvg-convert (librsvg2-bin): the same renderer the tests check with.
		bool ConvertToPng(const std::string& Svg, const std::string& PngPath, std::string& OutWhy)
		{
			// Placed beside the PNG, with the process id in its name so that two runs for the same
			// output do not share it.
			const std::string SvgPath = PngPath + ".tmp-" + std::to_string(getpid()) + ".svg";
			if (!WriteWhole(SvgPath, Svg, OutWhy))
			{
				return false;
			}
			// The argument array needs writable char pointers, so each argument is a local string
			// that lives until the spawn is done. No shell is involved, so spaces in a path need
			// no quoting.
			std::string Program = "rsvg-convert";
			std::string Flag = "-o";
			std::string Out = PngPath;
			std::string In = SvgPath;
			char* Args[] = {Program.data(), Flag.data(), Out.data(), In.data(), nullptr};
			pid_t Child = 0;
			const int Spawned = posix_spawnp(&Child, Program.c_str(), nullptr, nullptr, Args, environ);
			int Status = 0;
			bool bOk = false;
			if (Spawned != 0)
			{
				// posix_spawnp returns the error number itself, so the text comes from Spawned and
				// not from errno.
				OutWhy = "PNG output needs rsvg-convert (Debian package librsvg2-bin): " + std::string(std::strerror(Spawned));
			}
			else if (waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
			{
				// Covers a failed wait, a child ended by a signal and an exit code other than 0.
				OutWhy = "rsvg-convert could not render the timeline";
			}
			else
			{
				bOk = true;
			}
			// Runs whether or not the conversion worked, so that a failed one does not leave the
			// temporary SVG behind.
			std::remove(SvgPath.c_str());
			return bOk;
		}
	}

	// Settles output kind and width first, then reads the replay file directly by its path, builds
	// one timeline and renders it. The host is used here to turn the stream name into that path.
	int RunTimeline(const FGlobalOptions& Global, FToolLog& Log, const FTimelineCommandOptions& Options)
	{
		const std::string Command = "timeline";
		int Exit = 0;
		FString StreamName;
		if (!ResolveReplay(Command, Options.Replay, StreamName, Exit))
		{
			return Exit;
		}
		EOutputKind Kind = EOutputKind::Text;
		if (!Options.OutFile.empty())
		{
			if (EndsWith(Options.OutFile, ".svg"))
			{
				Kind = EOutputKind::Svg;
			}
			else if (EndsWith(Options.OutFile, ".html") || EndsWith(Options.OutFile, ".htm"))
			{
				Kind = EOutputKind::Html;
			}
			else if (EndsWith(Options.OutFile, ".png"))
			{
				Kind = EOutputKind::Png;
			}
			else
			{
				return FToolOutput::Fail(Command, {EExitCode::Usage, "-o '" + Options.OutFile + "': the name must end in .svg, .html or .png", {}});
			}
		}
		// Zero means that no width was given; the default is chosen further down, once the output
		// kind is known.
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
		if (!Inspection.bIndexValid && Inspection.Index.Chunks.empty())
		{
			// Both conditions are needed: a damaged replay with some readable chunks is still
			// drawn in part, and a valid one without chunks is not an error.
			FToolError Error{EExitCode::Failure, Inspection.Path + ": nothing to draw", {}};
			for (const FReplayProblem& Problem : Inspection.Problems)
			{
				// A negative offset means that the problem has no known place in the file.
				Error.Reasons.push_back((Problem.Offset >= 0 ? "at offset " + std::to_string(Problem.Offset) + ": " : std::string()) + Problem.Reason);
			}
			return FToolOutput::Fail(Command, Error);
		}

		const FTimeline Timeline = BuildTimeline(Inspection);
		// Damage alone is a warning: the readable part is drawn and the command can still return
		// 0.
		if (Timeline.Stop.bStopped)
		{
			FToolOutput::ReportWarning(Command, Inspection.Path + " is damaged: drawn up to where reading stopped" +
					(Timeline.Stop.Offset >= 0 ? " at offset " + std::to_string(Timeline.Stop.Offset) : std::string()) + ": " + Timeline.Stop.Reason);
		}

		const int32_t Width = Options.Width != 0 ? Options.Width : (Kind == EOutputKind::Text ? TerminalColumns() : 1200);
		std::string Written;
		if (Kind != EOutputKind::Text)
		{
			std::string Why;
			const std::string Page = RenderTimelineSvg(Timeline, Width, Kind == EOutputKind::Html ? ETimelinePage::Html : ETimelinePage::Svg);
			const bool bOk = Kind == EOutputKind::Png ? ConvertToPng(Page, Options.OutFile, Why) : WriteWhole(Options.OutFile, Page, Why);
			if (!bOk)
			{
				return FToolOutput::Fail(Command, {EExitCode::Failure, Why, {}});
			}
			// Set only after the file was written, so an empty string means "no output file" below
			// and becomes null in the JSON.
			Written = Options.OutFile;
		}

		if (Global.bJson)
		{
			FJson Document = MakeJsonDocument(Command);
			Document["output"] = Written.empty() ? FJson(nullptr) : FJson(Written);
			// A size that cannot be read comes back negative and is reported as 0.
			Document["output_bytes"] = Written.empty() ? FJson(nullptr) : FJson(std::max<int64>(IFileManager::Get().FileSize(FString::FromUtf8(Written)), 0));
			// Without an output file the width is fixed at 1200, so that the JSON does not change
			// with the terminal it is run in.
			TimelineToJson(Timeline, Kind == EOutputKind::Text ? 1200 : Width, Document);
			FToolOutput::PrintJson(Document);
		}
		else if (Kind == EOutputKind::Text)
		{
			FToolOutput::Print(RenderTimelineText(Timeline, Width, FToolOutput::UseColor(STDOUT_FILENO)));
		}
		else
		{
			FToolOutput::PrintLine("Wrote the timeline of '" + Timeline.Name + "' to " + Written + " (" + FormatBytes(IFileManager::Get().FileSize(FString::FromUtf8(Written))) + ")");
		}
		return 0;
	}
}
