/*
 * Holds the checks a command makes before its real work. On failure they print the error
 * themselves, store the exit code in OutExitCode and return false, so the caller just returns that
 * code; on success OutExitCode is left alone.
 */
#include "Commands.h"

#include "ReplayInspector.h"

namespace LocalReplayTool
{
	std::string GetVersionText()
	{
		// The format number is asked for at run time, so this text follows the replay module.
		return "localreplay 1.0.0 (replay file format " + std::to_string(GetLatestFormatVersion()) + ")";
	}

	namespace CommandSupport
	{
		bool StartHost(FReplayToolHost& Host, EToolClock Clock, const std::string& Command, int& OutExitCode)
		{
			FToolError Error;
			if (!Host.Start(Clock, Error))
			{
				OutExitCode = FToolOutput::Fail(Command, Error);
				return false;
			}
			return true;
		}

		// ValidateReplayName answers with the problem in words; an empty answer means that the
		// name is valid.
		bool CheckName(const std::string& Command, const std::string& Name, int& OutExitCode)
		{
			const std::string Problem = ValidateReplayName(Name);
			if (!Problem.empty())
			{
				OutExitCode = FToolOutput::Fail(Command, {EExitCode::Usage, "invalid replay name '" + Name + "': " + Problem, {}});
				return false;
			}
			return true;
		}

		// Accepts a replay name or a path. A path skips the naming rules, while a plain name must
		// pass CheckName. OutStreamName is filled before that check, so use it only after a true
		// return.
		bool ResolveReplay(const std::string& Command, const std::string& Argument, FString& OutStreamName, int& OutExitCode)
		{
			// Tested first, before the argument is converted or repeated in a message.
			if (!IsValidUtf8(Argument))
			{
				OutExitCode = FToolOutput::Fail(Command, {EExitCode::Usage, "invalid replay name or path: it must be valid UTF-8", {}});
				return false;
			}
			bool bIsPath = false;
			OutStreamName = ResolveReplayArgument(Argument, bIsPath);
			if (bIsPath)
			{
				return true;
			}
			return CheckName(Command, Argument, OutExitCode);
		}
	}
}
