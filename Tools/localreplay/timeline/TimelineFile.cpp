// Timeline pictures as files: the kind by the name's extension, PNG through rsvg-convert.

#include "timeline/Timeline.h"

#include "HAL/FileManager.h"
#include "LocalFileReplayNames.h"
#include "output/ToolOutput.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace LocalReplayTool
{
	namespace
	{
		bool EndsWith(const std::string& Text, const std::string& Suffix)
		{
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

		// rsvg-convert's PNG of the SVG file at SvgPath, read from its standard output. The pipe is
		// the one raw descriptor the tool opens: it is no file of the disk (the PNG is written by
		// WriteOutputFile, through the file manager, and rsvg-convert opens the SVG itself).
		bool RenderPng(const std::string& SvgPath, std::string& OutPng, std::string& OutWhy)
		{
			int Pipe[2];
			if (pipe2(Pipe, O_CLOEXEC) != 0)
			{
				OutWhy = std::string("cannot start rsvg-convert: ") + std::strerror(errno);
				return false;
			}
			posix_spawn_file_actions_t Actions;
			posix_spawn_file_actions_init(&Actions);
			posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
			std::string Program = "rsvg-convert";
			std::string In = SvgPath;
			char* Args[] = {Program.data(), In.data(), nullptr};
			pid_t Child = 0;
			const int Spawned = posix_spawnp(&Child, Program.c_str(), &Actions, nullptr, Args, environ);
			posix_spawn_file_actions_destroy(&Actions);
			close(Pipe[1]);
			if (Spawned != 0)
			{
				close(Pipe[0]);
				OutWhy = "PNG output needs rsvg-convert (Debian package librsvg2-bin): " + std::string(std::strerror(Spawned));
				return false;
			}
			char Block[65536];
			for (;;)
			{
				const ssize_t Got = read(Pipe[0], Block, sizeof(Block));
				if (Got < 0 && errno == EINTR)
				{
					continue;
				}
				if (Got <= 0)
				{
					break;
				}
				OutPng.append(Block, static_cast<size_t>(Got));
			}
			close(Pipe[0]);
			int Status = 0;
			pid_t Waited;
			do
			{
				Waited = waitpid(Child, &Status, 0);
			} while (Waited < 0 && errno == EINTR);
			if (Waited != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0 || OutPng.empty())
			{
				OutWhy = "rsvg-convert could not render the timeline";
				return false;
			}
			return true;
		}

		bool WriteWhole(const std::string& Path, const std::string& Bytes, std::string& OutWhy) { return WriteOutputFile(Path, Bytes.data(), Bytes.size(), OutWhy); }

		// The SVG rendered by rsvg-convert (librsvg2-bin): the same renderer the tests check with.
		// It reads a temporary copy nobody can guess the name of and writes the PNG to a pipe; the
		// tool writes the file itself, so the picture goes where every output of the tool goes.
		bool ConvertToPng(const std::string& Svg, const std::string& PngPath, std::string& OutWhy)
		{
			IFileManager& FileManager = IFileManager::Get();
			FString SvgName;
			{
				std::unique_ptr<FArchive> SvgFile = FileManager.CreateTemporaryFileWriter(FString::FromUtf8(PngPath.c_str()), FString(u".svg"), SvgName, 0600);
				if (SvgFile)
				{
					SvgFile->Serialize(const_cast<char*>(Svg.data()), static_cast<int64>(Svg.size()));
				}
				if (!SvgFile || !SvgFile->Close())
				{
					OutWhy = "cannot write a temporary picture beside " + PngPath;
					if (!SvgName.IsEmpty())
					{
						FileManager.Delete(SvgName, false, true, true);
					}
					return false;
				}
			}
			std::string Png;
			const bool bOk = RenderPng(SvgName.ToUtf8(), Png, OutWhy);
			FileManager.Delete(SvgName, false, true, true);
			return bOk && WriteWhole(PngPath, Png, OutWhy);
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

	std::string TimelinePageFor(const std::string& ReplayPath)
	{
		const std::string Extension = LocalFileReplayNames::GetReplayExtension().ToUtf8();
		const bool bHasExtension = ReplayPath.size() > Extension.size() && ReplayPath.compare(ReplayPath.size() - Extension.size(), Extension.size(), Extension) == 0;
		return (bHasExtension ? ReplayPath.substr(0, ReplayPath.size() - Extension.size()) : ReplayPath) + ".timeline.html";
	}
}
