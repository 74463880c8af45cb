// Runs the built localreplay tool as a separate process in a folder of the test's own, capturing
// its exit status, stdout and stderr (through files, so a chatty process never blocks on a pipe).
//
// Threads: the test's thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct FToolRun
{
	int ExitCode = -1;
	std::string Out;
	std::string Err;
	// False when the process had to be killed after the time limit.
	bool bFinished = false;
};

class FToolProcess
{
public:
	// A fresh, empty working folder under the system's temporary folder; removed by the destructor.
	FToolProcess();
	~FToolProcess();
	FToolProcess(const FToolProcess&) = delete;
	FToolProcess& operator=(const FToolProcess&) = delete;

	const std::string& GetWorkDir() const { return WorkDir; }
	// WorkDir + "/Saved/Demos/" + Name + ".replay": where the tool keeps a replay by default.
	std::string ReplayPath(const std::string& Name) const;

	// Runs the tool with Args (program name not included) and waits at most TimeoutSeconds.
	// Environment: the test's own, with NO_COLOR=1 unless bColorAllowed, plus ExtraEnv entries
	// ("NAME=VALUE").
	FToolRun Run(const std::vector<std::string>& Args, double TimeoutSeconds = 120.0, bool bColorAllowed = false) const;
	// With extra environment entries ("NAME=VALUE"), which replace the test's own of that name.
	FToolRun RunWithEnv(const std::vector<std::string>& Args, const std::vector<std::string>& ExtraEnv, double TimeoutSeconds = 120.0) const;

	// The same in the background; Wait collects it.
	pid_t Start(const std::vector<std::string>& Args, const std::string& Tag, bool bColorAllowed = false, const std::vector<std::string>& ExtraEnv = {}) const;
	FToolRun Wait(pid_t Pid, const std::string& Tag, double TimeoutSeconds = 120.0) const;

	// Another program (a bare name is looked up on PATH), run the same way in the same folder.
	FToolRun RunProgram(const std::string& Program, const std::vector<std::string>& Args, double TimeoutSeconds = 120.0) const;

	static std::string ReadFile(const std::string& Path);
	// Text split at newlines (a last line without one included).
	static std::vector<std::string> SplitLines(const std::string& Text);
	static void WriteFile(const std::string& Path, const std::string& Bytes);
	static bool FileExists(const std::string& Path);
	// Waits until the running process Pid has a handler for Signal (its SigCgt mask in /proc says
	// so), so a signal the test sends is the tool's to handle and not the default action's of a
	// process still starting. False if the process ended or the time ran out.
	static bool WaitUntilCatches(pid_t Pid, int Signal, double TimeoutSeconds = 60.0);
	// Standard base64 (padding and other characters skipped).
	static std::string DecodeBase64(const std::string& Text);
	// Every file under Folder (relative names), sorted: what a command must not change.
	static std::vector<std::string> ListFiles(const std::string& Folder);

private:
	pid_t StartProgram(const std::string& Program, const std::vector<std::string>& Args, const std::string& Tag, bool bColorAllowed, const std::vector<std::string>& ExtraEnv = {}) const;

	std::string WorkDir;
	mutable int NextRun = 0;
};
