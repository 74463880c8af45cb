/*
 * Runs the engine side around a replay-streaming module and checks the text a user hands to the
 * tool. Start applies log level, file faults, project folder, configuration, master key and
 * console variables in that order, then opens the session, loads the module and settles DemoDir.
 * The factory from that load makes the streamers; ChooseModuleForReplays may later swap module and
 * factory, while DemoDir stays. Commands make progress through Frame or WaitUntil, and Shutdown
 * unloads the module before it ends the session. The free functions at the end need no host: they
 * note signals and vet names, paths and files.
 */
#include "host/ToolHost.h"

#include "HAL/ConsoleManager.h"
#include "HAL/FileManager.h"
#include "HAL/PlatformTime.h"
#include "HostSession.h"
#include "LocalFileCodecNetworkReplayStreaming.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "LocalFileNetworkReplayStreamingFactory.h"
#include "LocalFileReplayInfo.h"
#include "LocalFileReplayNames.h"
#include "LocalFileReplayReader.h"
#include "Misc/ConfigCacheIni.h"
#include "Misc/Paths.h"
#include "Modules/ModuleManager.h"
#include "Tickable/TickableGameObject.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <chrono>
#include <climits>
#include <memory>
#include <thread>

// The tool links both modules (it uses their reader, recovery and payload decoding), so it loads
// them by name through these entry points rather than opening their libraries a second time.
HOST_DECLARE_MODULE_ENTRY_POINT(LocalFileNetworkReplayStreaming);
HOST_DECLARE_MODULE_ENTRY_POINT(LocalFileCodecNetworkReplayStreaming);

namespace LocalReplayTool
{
	namespace
	{
		const TCHAR* const ModuleLogCategory = u"LogLocalFileReplay";

		// Registers both modules whichever one is chosen, and must run before LoadModule, which
		// then finds the linked entry point by name.
		void RegisterLinkedModules()
		{
			FModuleManager& Modules = FModuleManager::Get();
			Modules.RegisterLinkedModule(FString(ModuleName), &HOST_MODULE_ENTRY_POINT(LocalFileNetworkReplayStreaming));
			Modules.RegisterLinkedModule(FString(CodecModuleName), &HOST_MODULE_ENTRY_POINT(LocalFileCodecNetworkReplayStreaming));
		}

		// Set by the signal handler and never cleared, so once a signal has arrived WasInterrupted
		// stays true for the rest of the process.
		std::atomic<bool> GInterrupted{false};

		// Does no more than store a flag, because very little may be called from inside a signal
		// handler; the running command has to poll WasInterrupted.
		void OnInterrupt(int)
		{
			GInterrupted.store(true);
		}

		// A steady clock, so neither a change of the system time nor the host's test clock
		// disturbs frame deltas and timeouts. Only differences between two readings mean anything.
		double RealSeconds()
		{
			return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
		}

		std::string WorkingDirectory()
		{
			char Buffer[PATH_MAX];
			if (getcwd(Buffer, sizeof(Buffer)) == nullptr)
			{
				return std::string();
			}
			return Buffer;
		}

		// Joins a relative path to the working directory after dropping leading "./" parts. In
		// /work, "./demos" becomes "/work/demos" and "." becomes "/work"; ".." parts are kept as
		// they are, not resolved.
		std::string MakeAbsolute(const std::string& Path)
		{
			if (LocalFileReplayNames::IsAbsolutePath(FString::FromUtf8(Path)))
			{
				return Path;
			}
			std::string Base = WorkingDirectory();
			std::string Relative = Path;
			while (Relative.rfind("./", 0) == 0)
			{
				Relative.erase(0, 2);
			}
			if (Relative == ".")
			{
				Relative.clear();
			}
			return Relative.empty() ? Base : Base + "/" + Relative;
		}

		std::string WithTrailingSlash(std::string Path)
		{
			if (Path.empty() || Path.back() != '/')
			{
				Path += '/';
			}
			return Path;
		}

		bool ParseVerbosity(const std::string& Text, ELogVerbosity::Type& Out)
		{
			return ParseLogVerbosity(FString::FromUtf8(Text), Out);
		}
	}

	FReplayToolHost::FReplayToolHost(const FGlobalOptions& InOptions, FToolLog& InLog)
		: Options(InOptions)
		, Log(InLog)
	{
	}

	// Shutdown comes first because unloading the module can still flush file work, and the fault
	// manager has to see those calls too. Shutdown alone leaves Faults installed.
	FReplayToolHost::~FReplayToolHost()
	{
		Shutdown();
		Faults.reset();
	}

	// The option wins over the environment variable, and an empty variable counts as unset. With
	// no key file at all this succeeds and leaves the key provider untouched.
	bool FReplayToolHost::UseMasterKeyFile(FToolError& OutError)
	{
		std::string KeyFile = Options.KeyFile;
		if (KeyFile.empty())
		{
			if (const char* FromEnvironment = std::getenv("LOCALREPLAY_KEY_FILE"))
			{
				KeyFile = FromEnvironment;
			}
		}
		if (KeyFile.empty())
		{
			return true;
		}
		// Checked now, so that a wrong path fails before anything is recorded without protection.
		const FString Path = FString::FromUtf8(MakeAbsolute(KeyFile));
		FString KeyId;
		FString Error;
		if (!FLocalFileCodecNetworkReplayStreamer::CheckMasterKeyFile(Path, KeyId, Error))
		{
			OutError = {EExitCode::Usage, "cannot use the master key file '" + KeyFile + "': " + Error.ToUtf8(), {}};
			return false;
		}
		FLocalFileCodecNetworkReplayStreamer::SetKeyProvider(FLocalFileCodecNetworkReplayStreamer::MakeKeyFileProvider(Path));
		return true;
	}

	// A false return can leave earlier steps in force, even a session or a loaded module.
	// Shutdown, which the destructor also runs, releases whichever of them exist.
	bool FReplayToolHost::Start(EToolClock Clock, FToolError& OutError)
	{
		ELogVerbosity::Type Verbosity = ELogVerbosity::Log;
		if (!ParseVerbosity(Options.LogLevel, Verbosity))
		{
			OutError = {EExitCode::Usage, "unknown log level '" + Options.LogLevel + "'", {}};
			return false;
		}
		Log.SetEcho(Options.bVerbose ? Verbosity : ELogVerbosity::NoLogging);
		Faults = FToolFaults::FromEnvironment();

		if (!Options.ProjectDir.empty())
		{
			const std::string Project = MakeAbsolute(Options.ProjectDir);
			if (!IFileManager::Get().DirectoryExists(FString::FromUtf8(Project)))
			{
				OutError = {EExitCode::Usage, "project folder '" + Options.ProjectDir + "' does not exist", {}};
				return false;
			}
			FPaths::SetProjectDir(FString::FromUtf8(Project));
		}

		if (!Options.ConfigFile.empty())
		{
			// The mark notes the current place in the log, so that the error quotes only what this
			// load reported and not older messages.
			const uint64_t Mark = Log.Mark();
			if (!FConfigCacheIni::Get().LoadEngineIni(FString::FromUtf8(Options.ConfigFile)))
			{
				OutError = {EExitCode::Usage, "cannot read the engine configuration file '" + Options.ConfigFile + "'", {}};
				OutError.AddReasonsSince(Log, Mark);
				return false;
			}
		}

		if (!UseMasterKeyFile(OutError))
		{
			return false;
		}

		// The modules' libraries are linked into the tool, so their console variables exist already: a bad setting stops the tool before the module is
		// started and touches the disk.
		if (!ApplySettings(OutError))
		{
			return false;
		}

		FHostSessionOptions SessionOptions;
		SessionOptions.bUseTestClock = Clock == EToolClock::Test;
		Session = std::make_unique<FHostSession>(SessionOptions);
		bTestClock = Clock == EToolClock::Test;
		// The starting point for the first Frame; without it the first delta would be measured
		// from zero, the clock's own epoch, and the tickables would get a huge step.
		LastRealFrameSeconds = RealSeconds();

		// Applied before the module is loaded, so that the chosen level already governs what the
		// module logs while it starts.
		if (FLogCategoryBase* Category = FLogCategoryBase::Find(ModuleLogCategory))
		{
			Category->SetVerbosity(Verbosity);
		}

		if (!LoadChosenModule(OutError))
		{
			return false;
		}

		if (!Options.DemoDir.empty())
		{
			DemoDir = FString::FromUtf8(WithTrailingSlash(MakeAbsolute(Options.DemoDir)));
		}
		else
		{
			// The module's own default folder, as a freshly made streamer reports it.
			TSharedPtr<INetworkReplayStreamer> Probe = Factory->CreateReplayStreamer();
			FString Default;
			if (Probe.IsValid())
			{
				Probe->GetDemoPath(Default);
			}
			Probe.Reset();
			DemoDir = FString::FromUtf8(WithTrailingSlash(MakeAbsolute(Default.ToUtf8())));
		}
		return true;
	}

	// Used by Start and again when a stored replay needs another module. The console variables are
	// set before the load, and only for the codec module; a level of 0 leaves the level variable
	// as it is.
	bool FReplayToolHost::LoadChosenModule(FToolError& OutError)
	{
		// What the codec module's recordings store, read by its streamers when they start.
		IConsoleManager& Console = IConsoleManager::Get();
		if (Module.NeedsCodec())
		{
			Console.FindConsoleVariable(u"localReplayCodec.Compress")->Set(Module.bCompress ? 1 : 0);
			Console.FindConsoleVariable(u"localReplayCodec.Encrypt")->Set(Module.bEncrypt ? 1 : 0);
			if (Module.CompressionLevel != 0)
			{
				Console.FindConsoleVariable(u"localReplayCodec.CompressionLevel")->Set(Module.CompressionLevel);
			}
		}

		const char* Name = GetModuleName();
		const uint64_t Mark = Log.Mark();
		RegisterLinkedModules();
		IModuleInterface* Loaded = FModuleManager::Get().LoadModule(FString(Name));
		if (Loaded == nullptr)
		{
			OutError = {EExitCode::Failure, std::string("cannot load the replay module ") + Name, {}};
			OutError.AddReasonsSince(Log, Mark);
			return false;
		}
		// Set before the factory is checked: if the cast below fails, Shutdown still knows that
		// there is a module to unload.
		bModuleLoaded = true;
		// The module cleans up the default folder's automatic replays as it starts: whatever went
		// is told, never silently.
		if (const FLocalFileNetworkReplayStreamingFactory* LocalFactory = dynamic_cast<const FLocalFileNetworkReplayStreamingFactory*>(Loaded))
		{
			for (const FLocalFileNetworkReplayStreamer::FCleanupRemoval& Removal : LocalFactory->GetStartupRemovals())
			{
				FToolOutput::ReportCleanupRemoval(Removal.Filename.ToUtf8(), Removal.Reason.ToUtf8(), Removal.bForSpace);
			}
		}
		Factory = dynamic_cast<INetworkReplayStreamingFactory*>(Loaded);
		if (Factory == nullptr)
		{
			OutError = {EExitCode::Failure, std::string("module ") + Name + " is not a replay-streaming factory", {}};
			return false;
		}
		ELogVerbosity::Type Verbosity = ELogVerbosity::Log;
		// The result can be ignored, as Start has already refused a level that does not parse.
		ParseVerbosity(Options.LogLevel, Verbosity);
		if (FLogCategoryBase* Category = FLogCategoryBase::Find(ModuleLogCategory))
		{
			Category->SetVerbosity(Verbosity);
		}
		return true;
	}

	bool FReplayToolHost::ChooseModuleForReplay(const FString& StreamName, FToolError& OutError)
	{
		return ChooseModuleForReplays({StreamName}, OutError);
	}

	// Combines the flags of the replays named: one that is compressed and another that is
	// encrypted ask for the codec module with both settings on. If the choice in force already
	// matches, nothing is reloaded; otherwise the module is unloaded, so streamers made from the
	// old factory must be gone by then.
	bool FReplayToolHost::ChooseModuleForReplays(const std::vector<FString>& StreamNames, FToolError& OutError)
	{
		// The flags come first in the head: a reader that gives up later has read them. The codec
		// module reads every file, so one replay that needs it is enough.
		FModuleChoice Needed;
		for (const FString& StreamName : StreamNames)
		{
			FLocalFileReplayInfo Info;
			const std::unique_ptr<FArchive> File = IFileManager::Get().CreateFileReader(LocalFileReplayNames::GetReplayFilename(DemoDir, StreamName), FILEREAD_AllowWrite);
			FLocalFileReplaySerializationInfo Serialization;
			if (File)
			{
				FLocalFileReplayReader().Read(*File, Info, Serialization);
			}
			Needed.bCompress = Needed.bCompress || Info.bCompressed;
			Needed.bEncrypt = Needed.bEncrypt || Info.bEncrypted;
		}
		if (Needed.NeedsCodec() == Module.NeedsCodec() && Needed.bCompress == Module.bCompress && Needed.bEncrypt == Module.bEncrypt)
		{
			return true;
		}
		if (bModuleLoaded)
		{
			// The factory is the module object itself seen through another interface, so the
			// pointer must not outlive the unload.
			Factory = nullptr;
			FModuleManager::Get().UnloadModule(FString(GetModuleName()));
			bModuleLoaded = false;
		}
		// Changed only after the unload, because GetModuleName derives the name from Module: set
		// earlier, the unload could name the new module and leave the old one loaded.
		Module = Needed;
		return LoadChosenModule(OutError);
	}

	bool FReplayToolHost::ApplySettings(FToolError& OutError)
	{
		IConsoleManager& Console = IConsoleManager::Get();
		for (const std::string& Setting : Options.Settings)
		{
			// Splits at the first "=", so a value may hold more of them: "a=b=c" sets a to "b=c".
			// Settings before a refused one stay applied.
			const size_t Equals = Setting.find('=');
			if (Equals == std::string::npos || Equals == 0)
			{
				OutError = {EExitCode::Usage, "--set takes NAME=VALUE, not '" + Setting + "'", {}};
				return false;
			}
			const FString Name = FString::FromUtf8(Setting.substr(0, Equals));
			const FString Value = FString::FromUtf8(Setting.substr(Equals + 1));
			if (Console.FindConsoleVariable(Name) == nullptr)
			{
				std::string Known;
				for (const FString& Candidate : Console.GetConsoleVariableNames())
				{
					Known += (Known.empty() ? "" : ", ") + Candidate.ToUtf8();
				}
				OutError = {EExitCode::Usage, "unknown console variable '" + Name.ToUtf8() + "'", {}};
				if (!Known.empty())
				{
					OutError.Reasons.push_back("known variables: " + Known);
				}
				return false;
			}
			const uint64_t Mark = Log.Mark();
			if (!Console.ProcessSetting(Name, Value))
			{
				OutError = {EExitCode::Usage, "cannot set " + Name.ToUtf8() + " to '" + Value.ToUtf8() + "'", {}};
				OutError.AddReasonsSince(Log, Mark);
				return false;
			}
		}
		return true;
	}

	// May be called more than once, or after a Start that failed: each step acts only on what
	// exists. The module goes first, so that its shutdown still runs within the session.
	void FReplayToolHost::Shutdown()
	{
		if (bModuleLoaded)
		{
			Factory = nullptr;
			// ShutdownModule flushes what is still queued, then the factory and its streamers go.
			FModuleManager::Get().UnloadModule(FString(GetModuleName()));
			bModuleLoaded = false;
		}
		Session.reset();
		bTestClock = false;
	}

	// Empty when no factory is loaded, that is before Start, after Shutdown or after a failed
	// load. The demo folder is set on each new streamer, which would otherwise use the module's
	// default.
	TSharedPtr<INetworkReplayStreamer> FReplayToolHost::CreateStreamer()
	{
		if (Factory == nullptr)
		{
			return TSharedPtr<INetworkReplayStreamer>();
		}
		TSharedPtr<INetworkReplayStreamer> Streamer = Factory->CreateReplayStreamer();
		if (Streamer.IsValid())
		{
			Streamer->SetDemoPath(DemoDir);
		}
		return Streamer;
	}

	FString FReplayToolHost::GetReplayFile(const FString& StreamName) const
	{
		return LocalFileReplayNames::GetReplayFilename(DemoDir, StreamName);
	}

	// With the test clock, SimSeconds is both the clock's step and the delta the tickables get;
	// with the real clock it is ignored and the time since the last frame counts. Tasks run after
	// the ticks, so completions queued by a tick are handled in the same frame.
	void FReplayToolHost::Frame(double SimSeconds)
	{
		const double Now = RealSeconds();
		double DeltaSeconds = Now - LastRealFrameSeconds;
		LastRealFrameSeconds = Now;
		if (bTestClock)
		{
			if (SimSeconds > 0.0)
			{
				FPlatformTime::AdvanceTestSeconds(SimSeconds);
			}
			DeltaSeconds = SimSeconds;
		}
		FTickableGameObject::TickObjects(static_cast<float>(DeltaSeconds));
		if (Session)
		{
			Session->ProcessGameThreadTasks();
		}
	}

	// Runs a frame before it first asks Done, so even a timeout of 0 gives one frame and one
	// check. The deadline uses real time because Frame(0.0) leaves the test clock still. Done is
	// asked before the deadline is checked, so a condition met in a late frame still counts.
	bool FReplayToolHost::WaitUntil(const std::function<bool()>& Done, double TimeoutSeconds)
	{
		const double Deadline = RealSeconds() + TimeoutSeconds;
		for (;;)
		{
			Frame(0.0);
			if (Done())
			{
				return true;
			}
			if (RealSeconds() > Deadline)
			{
				return false;
			}
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}
	}

	void InstallInterruptHandler()
	{
		struct sigaction Action = {};
		Action.sa_handler = OnInterrupt;
		sigemptyset(&Action.sa_mask);
		// Back to the default after the first signal, so that a second one ends the process.
		Action.sa_flags = SA_RESETHAND;
		sigaction(SIGINT, &Action, nullptr);
		sigaction(SIGTERM, &Action, nullptr);
	}

	bool WasInterrupted()
	{
		return GInterrupted.load();
	}

	bool IsValidUtf8(const std::string& Text)
	{
		for (size_t Index = 0; Index < Text.size();)
		{
			const unsigned char Lead = static_cast<unsigned char>(Text[Index]);
			// The lead byte's high bits give the sequence length; 0 marks a stray continuation
			// byte or an impossible lead. The size check that follows keeps the loop below from
			// reading past the end.
			const int Length = Lead < 0x80 ? 1 : (Lead >> 5) == 0x6 ? 2 : (Lead >> 4) == 0xE ? 3 : (Lead >> 3) == 0x1E ? 4 : 0;
			if (Length == 0 || Index + Length > Text.size())
			{
				return false;
			}
			// Keeps the payload bits of the lead byte, then adds six per following byte. C3 A9
			// gives 3, then (3 << 6) | 0x29 = 0xE9, which is valid; C0 80 gives 0, below the
			// two-byte minimum of 0x80, and is refused.
			uint32_t CodePoint = Length == 1 ? Lead : Lead & (0x7F >> Length);
			for (int Follow = 1; Follow < Length; ++Follow)
			{
				const unsigned char Byte = static_cast<unsigned char>(Text[Index + Follow]);
				if ((Byte & 0xC0) != 0x80)
				{
					return false;
				}
				CodePoint = (CodePoint << 6) | (Byte & 0x3F);
			}
			// Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
			constexpr uint32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
			if (CodePoint < Smallest[Length] || (CodePoint >= 0xD800 && CodePoint <= 0xDFFF) || CodePoint > 0x10FFFF)
			{
				return false;
			}
			Index += Length;
		}
		return true;
	}

	std::string DescribeAccessProblem(const FString& File)
	{
		FFileIdentity Identity;
		if (!IFileManager::Get().GetFileIdentity(File, Identity))
		{
			return std::string();
		}
		// Cleared so that an EACCES left by an earlier call is not taken for the result of this
		// open.
		errno = 0;
		const bool bOpened = IFileManager::Get().CreateFileReader(File, FILEREAD_AllowWrite) != nullptr;
		if (bOpened || errno != EACCES)
		{
			return std::string();
		}
		return "permission denied: " + EscapeForTerminal(File.ToUtf8()) + " cannot be read by this user";
	}

	std::string AbandonedMessage(const std::string& Name)
	{
		return "'" + Name + "' was abandoned by its recorder: its recording never finished and nothing more will be written to it; run 'localreplay recover " + Name +
			"' to finish it";
	}

	std::string ValidateReplayName(const std::string& Name)
	{
		// Checked first: the rule itself reads text, and other bytes would be replaced.
		if (!Name.empty() && !IsValidUtf8(Name))
		{
			return "a replay name must be valid UTF-8";
		}
		return LocalFileReplayNames::GetUserNameProblem(FString::FromUtf8(Name)).ToUtf8();
	}

	// Decides by form alone, without looking at the disk: "match1" stays a name, while
	// "old/match1" and "match1.replay" are paths and become absolute. A name is returned
	// unchecked; ValidateReplayName is the separate test for it.
	FString ResolveReplayArgument(const std::string& Argument, bool& bOutIsPath)
	{
		const FString Text = FString::FromUtf8(Argument);
		bOutIsPath = Argument.find('/') != std::string::npos || Text.EndsWith(LocalFileReplayNames::GetReplayExtension());
		if (!bOutIsPath)
		{
			return Text;
		}
		return FString::FromUtf8(MakeAbsolute(Argument));
	}
}
