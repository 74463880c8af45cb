/*
 * Runs a program as a child process inside a private temporary folder and collects its exit code,
 * stdout and stderr. The Run variants draw a fresh tag, start the child with it and hand the same
 * tag to Wait, because the tag names the two capture files that the child writes and Wait reads
 * back. Starting and waiting can also be called separately, which leaves room to act on the live
 * process in between, for instance with WaitUntilCatches. The folder lives as long as the object.
 */
#include "ToolProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace
{
	std::vector<std::string> MakeEnvironment(bool bColorAllowed, const std::vector<std::string>& ExtraEnv)
	{
		std::vector<std::string> Env;
		for (char** Entry = environ; *Entry != nullptr; ++Entry)
		{
			const std::string Text = *Entry;
			// The '=' stays in the name so that only whole names match: "PATH=" is not a prefix of
			// "PATHS=1".
			const std::string Name = Text.substr(0, Text.find('=') + 1);
			const bool bReplaced = std::any_of(ExtraEnv.begin(), ExtraEnv.end(), [&](const std::string& Extra) { return Extra.rfind(Name, 0) == 0; });
			// An inherited NO_COLOR is dropped even when colour is allowed, so the caller's shell
			// cannot influence the result. Replaced variables are dropped so that they don't
			// appear twice.
			if (Name == "NO_COLOR=" || bReplaced)
			{
				continue;
			}
			Env.push_back(Text);
		}
		if (!bColorAllowed)
		{
			Env.push_back("NO_COLOR=1");
		}
		Env.insert(Env.end(), ExtraEnv.begin(), ExtraEnv.end());
		return Env;
	}
}

FToolProcess::FToolProcess()
{
	std::string Template = (std::filesystem::temp_directory_path() / "localreplay-tool-XXXXXX").string();
	// mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated
	// buffer.
	std::vector<char> Buffer(Template.begin(), Template.end());
	Buffer.push_back('\0');
	const char* Made = mkdtemp(Buffer.data());
	WorkDir = Made != nullptr ? std::string(Made) : std::string();
}

FToolProcess::~FToolProcess()
{
	if (!WorkDir.empty())
	{
		// The error_code overload reports failure without throwing, which matters in a destructor.
		std::error_code Ignored;
		std::filesystem::remove_all(WorkDir, Ignored);
	}
}

std::string FToolProcess::ReplayPath(const std::string& Name) const
{
	return WorkDir + "/Saved/Demos/" + Name + ".replay";
}

pid_t FToolProcess::Start(const std::vector<std::string>& Args, const std::string& Tag, bool bColorAllowed, const std::vector<std::string>& ExtraEnv) const
{
	return StartProgram(LOCALREPLAY_TOOL_PATH, Args, Tag, bColorAllowed, ExtraEnv);
}

pid_t FToolProcess::StartProgram(const std::string& Program, const std::vector<std::string>& Args, const std::string& Tag, bool bColorAllowed, const std::vector<std::string>& ExtraEnv) const
{
	const std::string OutPath = WorkDir + "/.run-" + Tag + ".out";
	const std::string ErrPath = WorkDir + "/.run-" + Tag + ".err";

	posix_spawn_file_actions_t Actions;
	posix_spawn_file_actions_init(&Actions);
	// Reading stdin gives end of file at once, so a child that expects input does not hang.
	posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_addchdir_np(&Actions, WorkDir.c_str());

	std::vector<std::string> Argv;
	Argv.push_back(Program);
	Argv.insert(Argv.end(), Args.begin(), Args.end());
	// These pointers refer to the strings in Argv, which must stay unchanged until the spawn call
	// returns. The same holds for Env below.
	std::vector<char*> ArgvPointers;
	for (std::string& Arg : Argv)
	{
		ArgvPointers.push_back(Arg.data());
	}
	ArgvPointers.push_back(nullptr);

	std::vector<std::string> Env = MakeEnvironment(bColorAllowed, ExtraEnv);
	std::vector<char*> EnvPointers;
	for (std::string& Entry : Env)
	{
		EnvPointers.push_back(Entry.data());
	}
	EnvPointers.push_back(nullptr);

	pid_t Pid = -1;
	// A bare name is looked up on PATH.
	const int Result = posix_spawnp(&Pid, Program.c_str(), &Actions, nullptr, ArgvPointers.data(), EnvPointers.data());
	posix_spawn_file_actions_destroy(&Actions);
	// posix_spawnp returns an error number instead of a pid; -1 is turned into an error result by
	// Wait.
	return Result == 0 ? Pid : -1;
}

// Polls every 5 ms until the child exits or the deadline passes. After a timeout bFinished and
// ExitCode keep their defaults, but the output written so far is still returned.
FToolRun FToolProcess::Wait(pid_t Pid, const std::string& Tag, double TimeoutSeconds) const
{
	FToolRun Run;
	if (Pid <= 0)
	{
		Run.Err = "the tool could not be started";
		return Run;
	}
	const auto Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(TimeoutSeconds);
	int Status = 0;
	while (true)
	{
		const pid_t Done = waitpid(Pid, &Status, WNOHANG);
		if (Done == Pid)
		{
			Run.bFinished = true;
			break;
		}
		if (std::chrono::steady_clock::now() > Deadline)
		{
			// Only the process this test started.
			kill(Pid, SIGKILL);
			// This blocking wait reaps the killed child, so no zombie remains and it has stopped
			// writing before the files are read.
			waitpid(Pid, &Status, 0);
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	if (Run.bFinished)
	{
		// Death by signal is reported as shells do it: exit(3) gives 3, SIGTERM (15) gives 143.
		Run.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + (WIFSIGNALED(Status) ? WTERMSIG(Status) : 0);
	}
	Run.Out = ReadFile(WorkDir + "/.run-" + Tag + ".out");
	Run.Err = ReadFile(WorkDir + "/.run-" + Tag + ".err");
	std::remove((WorkDir + "/.run-" + Tag + ".out").c_str());
	std::remove((WorkDir + "/.run-" + Tag + ".err").c_str());
	return Run;
}

FToolRun FToolProcess::Run(const std::vector<std::string>& Args, double TimeoutSeconds, bool bColorAllowed) const
{
	const std::string Tag = std::to_string(NextRun++);
	return Wait(Start(Args, Tag, bColorAllowed), Tag, TimeoutSeconds);
}

FToolRun FToolProcess::RunWithEnv(const std::vector<std::string>& Args, const std::vector<std::string>& ExtraEnv, double TimeoutSeconds) const
{
	const std::string Tag = std::to_string(NextRun++);
	return Wait(Start(Args, Tag, false, ExtraEnv), Tag, TimeoutSeconds);
}

FToolRun FToolProcess::RunProgram(const std::string& Program, const std::vector<std::string>& Args, double TimeoutSeconds) const
{
	const std::string Tag = std::to_string(NextRun++);
	return Wait(StartProgram(Program, Args, Tag, false), Tag, TimeoutSeconds);
}

std::vector<std::string> FToolProcess::SplitLines(const std::string& Text)
{
	// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
	std::vector<std::string> Lines;
	std::istringstream Stream(Text);
	for (std::string Line; std::getline(Stream, Line);)
	{
		Lines.push_back(Line);
	}
	return Lines;
}

std::string FToolProcess::ReadFile(const std::string& Path)
{
	// A file that cannot be opened yields an empty string, the same as an empty file.
	std::ifstream File(Path, std::ios::binary);
	std::ostringstream Content;
	Content << File.rdbuf();
	return Content.str();
}

void FToolProcess::WriteFile(const std::string& Path, const std::string& Bytes)
{
	std::ofstream File(Path, std::ios::binary | std::ios::trunc);
	File.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

std::string FToolProcess::DecodeBase64(const std::string& Text)
{
	static const std::string Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string Out;
	uint32_t Bits = 0;
	int Count = 0;
	for (const char C : Text)
	{
		// Characters outside the alphabet, such as line breaks and '=' padding, are skipped.
		const size_t Value = Alphabet.find(C);
		if (Value == std::string::npos)
		{
			continue;
		}
		Bits = (Bits << 6) | static_cast<uint32_t>(Value);
		Count += 6;
		// Each character adds 6 bits and a byte leaves once 8 are waiting. "TWE=" gives 'M' after
		// 12 bits with 4 left, then 'a' after 10 with 2 left, which are dropped.
		if (Count >= 8)
		{
			Count -= 8;
			Out += static_cast<char>((Bits >> Count) & 0xFF);
		}
	}
	return Out;
}

bool FToolProcess::FileExists(const std::string& Path)
{
	std::error_code Ignored;
	return std::filesystem::is_regular_file(Path, Ignored);
}

// Waits until the process has installed a handler for the signal; sent earlier, the signal would
// take its default action.
bool FToolProcess::WaitUntilCatches(pid_t Pid, int Signal, double TimeoutSeconds)
{
	const auto Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(TimeoutSeconds);
	// Signal n is bit n-1 of the hexadecimal SigCgt mask, so SIGTERM (15) is 0x4000.
	const unsigned long long Bit = 1ull << (Signal - 1);
	while (std::chrono::steady_clock::now() < Deadline)
	{
		std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
		// The status file cannot be opened once the process is gone, so waiting longer is
		// pointless.
		if (!Status)
		{
			return false;
		}
		std::string Line;
		while (std::getline(Status, Line))
		{
			if (Line.rfind("SigCgt:", 0) == 0 && (std::stoull(Line.substr(7), nullptr, 16) & Bit) != 0)
			{
				return true;
			}
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return false;
}

std::vector<std::string> FToolProcess::ListFiles(const std::string& Folder)
{
	std::vector<std::string> Files;
	std::error_code Error;
	// A missing folder sets Error and gives an empty list.
	for (auto It = std::filesystem::recursive_directory_iterator(Folder, Error); !Error && It != std::filesystem::recursive_directory_iterator(); It.increment(Error))
	{
		const std::string Name = std::filesystem::relative(It->path(), Folder).string();
		// Capture files of a run that has not been collected yet are left out.
		if (It->is_regular_file() && Name.rfind(".run-", 0) != 0)
		{
			Files.push_back(Name);
		}
	}
	// Directory iteration has no defined order; sorting makes lists comparable.
	std::sort(Files.begin(), Files.end());
	return Files;
}
