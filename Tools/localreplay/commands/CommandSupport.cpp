/*
 * Supplies the version texts and the checks that commands run before their real work: starting the
 * host, resolving replay arguments, validating names and choices, and looking at a recording's
 * target. The helpers that return bool share one contract. On failure they report the error
 * themselves, put its exit code in OutExitCode and return false, so the caller only has to return
 * that code. On success they leave OutExitCode as it was.
 */
#include "commands/Commands.h"

#include "HAL/FileManager.h"
#include "replay/ReplayInspector.h"
#include "cli/ToolHelp.h"
#include "store/StoreLocations.h"

#include <algorithm>

namespace LocalReplayTool
{
	std::string GetVersionNumber()
	{
		return LOCALREPLAY_VERSION;
	}

	uint32_t GetLatestFileFormatVersion()
	{
		return GetLatestFormatVersion();
	}

	std::string GetVersionText()
	{
		// The literals are joined at compile time, so LOCALREPLAY_VERSION must expand to a string
		// literal, not to a variable.
		return "localreplay " LOCALREPLAY_VERSION " (replay file format " + std::to_string(GetLatestFormatVersion()) + ")";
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

		// The module is chosen only after the host has started. If that choice fails, the result
		// is false with Host already running.
		bool StartHostFor(FReplayToolHost& Host, EToolClock Clock, const std::string& Command, const FString& StreamName, int& OutExitCode)
		{
			if (!StartHost(Host, Clock, Command, OutExitCode))
			{
				return false;
			}
			FToolError Error;
			if (!StreamName.IsEmpty() && !Host.ChooseModuleForReplay(StreamName, Error))
			{
				OutExitCode = FToolOutput::Fail(Command, Error);
				return false;
			}
			return true;
		}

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

		// Names are appended and OutStreamNames is not cleared. With three arguments and a bad
		// second one, it holds the first name and the third is not looked at.
		bool ResolveReplays(const std::string& Command, const std::vector<std::string>& Arguments, std::vector<FString>& OutStreamNames, int& OutExitCode)
		{
			for (const std::string& Argument : Arguments)
			{
				FString StreamName;
				if (!ResolveReplay(Command, Argument, StreamName, OutExitCode))
				{
					return false;
				}
				OutStreamNames.push_back(StreamName);
			}
			return true;
		}

		bool CheckRecordingTarget(FReplayToolHost& Host, const std::string& Command, const std::string& Name, bool bForce, int& OutExitCode)
		{
			const FString File = Host.GetReplayFile(FString::FromUtf8(Name));
			IFileManager& Files = IFileManager::Get();
			// Another recorder may create the file while this looks: only something seen at the
			// path, and then seen not to be a file, is in the way. A file that appears is the
			// module's to settle when it opens it ("another process").
			FFileIdentity Identity;
			// A link skips the file branch below and is refused even with bForce, whatever it
			// points to.
			const bool bLink = Files.IsSymbolicLink(File);
			if (!bLink && !Files.GetFileIdentity(File, Identity))
			{
				return true;
			}
			if (!bLink && Files.FileExists(File))
			{
				if (bForce)
				{
					return true;
				}
				OutExitCode = FToolOutput::Fail(Command, {EExitCode::Failure, "a replay named '" + EscapeForTerminal(Name) + "' already exists (" + EscapeForTerminal(File.ToUtf8()) + "); give --force to replace it, or choose another name", {}});
				return false;
			}
			// The identity is looked up a second time because the entry may have vanished since
			// the first look; then nothing is in the way and the recording may go ahead.
			if (bLink || Files.GetFileIdentity(File, Identity))
			{
				OutExitCode = FToolOutput::Fail(Command, {EExitCode::Failure, EscapeForTerminal(File.ToUtf8()) + " is in the way and is not a replay file (a folder, a pipe, a device or a link); remove it or choose another name", {}});
				return false;
			}
			return true;
		}

		bool CheckChoice(const std::string& Command, const std::string& Option, const std::string& Value, const std::vector<std::string>& Choices, int& OutExitCode)
		{
			// The comparison is exact, so "Time" does not match "time".
			if (std::find(Choices.begin(), Choices.end(), Value) != Choices.end())
			{
				return true;
			}
			std::string Known;
			for (const std::string& Choice : Choices)
			{
				Known += (Known.empty() ? "" : ", ") + Choice;
			}
			const std::string Nearest = NearestName(Value, Choices);
			OutExitCode = FToolOutput::Fail(Command, {EExitCode::Usage, "invalid " + Option + " '" + Value + "' (one of: " + Known + ")" + (Nearest.empty() ? "" : "; did you mean '" + Nearest + "'?"), {}});
			return false;
		}

		// Tries a store URL first, then a path, then a plain name. Only a plain name goes through
		// CheckName, since a path may hold characters that a name may not. When that check fails,
		// OutStreamName is already set, so callers must not use it after false.
		bool ResolveReplay(const std::string& Command, const std::string& Argument, FString& OutStreamName, int& OutExitCode)
		{
			if (StoreLocations::IsStoreUrl(Argument))
			{
				// A replay in the object store reads through a mounted file manager at a local path.
				std::string Path;
				std::string Error;
				bool bUsage = false;
				if (!StoreLocations::MountPath(Argument, true, Path, Error, bUsage))
				{
					OutExitCode = FToolOutput::Fail(Command, {bUsage ? EExitCode::Usage : EExitCode::Failure, Error, {}});
					return false;
				}
				OutStreamName = FString::FromUtf8(Path);
				return true;
			}
			// Checked before the text is converted or looked up, and the message leaves the
			// argument out because its bytes are not valid text.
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
