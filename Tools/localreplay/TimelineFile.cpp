// Timeline pictures as files: the kind by the name's extension, PNG through rsvg-convert.

#include "Timeline.h"

#include "LocalFileReplayNames.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

// POSIX leaves this declaration to the program. ConvertToPng passes it on, so rsvg-convert runs
// with this process's environment.
extern char** environ;

namespace LocalReplayTool
{
	namespace
	{
		// Only Text is folded to lower case, and only A to Z, so Suffix must be given in lower
		// case: "A.SVG" ends with ".svg".
		bool EndsWith(const std::string& Text, const std::string& Suffix)
		{
			// Without this test the unsigned subtraction below would wrap for a short Text and
			// index far outside it.
			if (Text.size() < Suffix.size())
			{
				return false;
			}
			for (size_t i = 0; i < Suffix.size(); ++i)
			{
				const char C = Text[Text.size() - Suffix.size() + i];
				if ((C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C) != Suffix[i])
				{
					return false;
				}
			}
			return true;
		}

		bool WriteWhole(const std::string& Path, const std::string& Bytes, std::string& OutWhy)
		{
			std::ofstream File(Path, std::ios::binary | std::ios::trunc);
			if (!File)
			{
				OutWhy = "cannot create " + Path + ": " + std::strerror(errno);
				return false;
			}
			File.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
			// Closing flushes the buffered bytes, so a write that fails only then still shows in
			// the stream's state tested next.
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
			// The process id keeps two processes drawing the same picture apart: a.png in process
			// 42 goes through a.png.tmp-42.svg.
			const std::string SvgPath = PngPath + ".tmp-" + std::to_string(getpid()) + ".svg";
			if (!WriteWhole(SvgPath, Svg, OutWhy))
			{
				return false;
			}
			// posix_spawnp wants pointers to non-const characters, hence these local strings,
			// which must outlive the call.
			std::string Program = "rsvg-convert";
			std::string Flag = "-o";
			std::string Out = PngPath;
			std::string In = SvgPath;
			char* Args[] = {Program.data(), Flag.data(), Out.data(), In.data(), nullptr};
			pid_t Child = 0;
			// The error number is the return value, not errno.
			const int Spawned = posix_spawnp(&Child, Program.c_str(), nullptr, nullptr, Args, environ);
			int Status = 0;
			bool bOk = false;
			if (Spawned != 0)
			{
				OutWhy = "PNG output needs rsvg-convert (Debian package librsvg2-bin): " + std::string(std::strerror(Spawned));
			}
			else if (waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
			{
				OutWhy = "rsvg-convert could not render the timeline";
			}
			else
			{
				bOk = true;
			}
			// Reached after success and failure alike, and only after the wait, since the
			// converter reads this file.
			std::remove(SvgPath.c_str());
			return bOk;
		}
	}

	ETimelineFile TimelineFileKind(const std::string& Path)
	{
		if (EndsWith(Path, ".svg"))
		{
			return ETimelineFile::Svg;
		}
		if (EndsWith(Path, ".html") || EndsWith(Path, ".htm"))
		{
			return ETimelineFile::Html;
		}
		return EndsWith(Path, ".png") ? ETimelineFile::Png : ETimelineFile::None;
	}

	// The name is judged before anything is rendered, so an unknown ending creates no file. A PNG
	// starts as the SVG page.
	bool WriteTimelineFile(const FTimeline& Timeline, const std::string& Path, int32_t Width, std::string& OutWhy)
	{
		const ETimelineFile Kind = TimelineFileKind(Path);
		if (Kind == ETimelineFile::None)
		{
			OutWhy = Path + ": the name must end in .svg, .html or .png";
			return false;
		}
		const std::string Page = RenderTimelineSvg(Timeline, Width, Kind == ETimelineFile::Html ? ETimelinePage::Html : ETimelinePage::Svg);
		return Kind == ETimelineFile::Png ? ConvertToPng(Page, Path, OutWhy) : WriteWhole(Path, Page, OutWhy);
	}

	// The comparison is case-sensitive, and a path that is nothing but the extension keeps it.
	std::string TimelinePageFor(const std::string& ReplayPath)
	{
		const std::string Extension = LocalFileReplayNames::GetReplayExtension().ToUtf8();
		const bool bHasExtension = ReplayPath.size() > Extension.size() && ReplayPath.compare(ReplayPath.size() - Extension.size(), Extension.size(), Extension) == 0;
		return (bHasExtension ? ReplayPath.substr(0, ReplayPath.size() - Extension.size()) : ReplayPath) + ".timeline.html";
	}
}
