// The host side of the tool: what an engine does around a replay-streaming module.
//
// Starting the host loads the engine configuration, applies --set console variables, starts a host
// session with the main thread as the game thread, and loads the module by name through its
// exported InitializeModule (the module manager finds the library next to the executable or in
// ../lib). The factory it returns creates every streamer the commands use. Each frame advances the
// clock (the test clock, when the command drives it), ticks the tickable objects (the factory,
// which ticks its streamers) and runs the game thread's queued tasks (request completions).
// Shutdown unloads the module, whose ShutdownModule flushes outstanding file work.
//
// Threads: main (game) thread only.
#pragma once

#include "CoreMinimal.h"
#include "NetworkReplayStreaming.h"
#include "host/ToolFaults.h"
#include "output/ToolOutput.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class FHostSession;

namespace LocalReplayTool
{
	// Options shared by every command.
	struct FGlobalOptions
	{
		// Folder of the replay files; empty: the host's default (<project>/Saved/Demos/).
		std::string DemoDir;
		// Project folder for the default demo folder; empty: the working directory.
		std::string ProjectDir;
		// Engine configuration file (INI).
		std::string ConfigFile;
		// NAME=VALUE console variable settings.
		std::vector<std::string> Settings;
		// Verbosity of the module's log category; also what --verbose echoes.
		std::string LogLevel = "log";
		bool bVerbose = false;
		bool bJson = false;
		bool bNoProgress = false;
		// Only results on stdout; no warnings, notes or progress on stderr.
		bool bQuiet = false;
		// Master key file of the codec module (--key-file, else LOCALREPLAY_KEY_FILE); empty: none.
		std::string KeyFile;
		// The object store of s3:// locations and of ship (store/StoreLocations.h): its endpoint
		// (else LOCALREPLAY_S3_ENDPOINT), a credentials file (else the AWS_* variables), and
		// buckets addressed by host name instead of path.
		std::string StoreEndpoint;
		std::string StoreCredentialsFile;
		bool bStoreVirtualHost = false;
	};

	enum class EToolClock
	{
		// The platform clock follows real time.
		Real,
		// The tool drives the host's test clock, so that the module's throttles pass at once.
		Test,
	};

	inline constexpr const char* ModuleName = "LocalFileNetworkReplayStreaming";
	// The module that compresses and encrypts (zstd, XChaCha20-Poly1305); it reads every file.
	inline constexpr const char* CodecModuleName = "LocalFileCodecNetworkReplayStreaming";

	// Which module streams, and what the codec module's recordings store.
	struct FModuleChoice
	{
		bool bCompress = false;
		bool bEncrypt = false;
		// zstd level; 0: the module's setting.
		int32_t CompressionLevel = 0;

		bool NeedsCodec() const { return bCompress || bEncrypt; }
	};

	class FReplayToolHost
	{
	public:
		FReplayToolHost(const FGlobalOptions& InOptions, FToolLog& InLog);
		~FReplayToolHost();
		FReplayToolHost(const FReplayToolHost&) = delete;
		FReplayToolHost& operator=(const FReplayToolHost&) = delete;

		// The module Start loads: the plain one unless Choice needs the codec module.
		void ChooseModule(const FModuleChoice& Choice) { Module = Choice; }
		// False with OutError set (its Code says whether the command line was at fault).
		bool Start(EToolClock Clock, FToolError& OutError);
		// After Start, before any streamer is made: the module the stored replay StreamName needs,
		// by the flags of its head (the codec module for a compressed or encrypted replay, set to
		// store what the file stores). A file that cannot be read keeps the module there is.
		bool ChooseModuleForReplay(const FString& StreamName, FToolError& OutError);
		// The same for several replays: the codec module when any of them needs it.
		bool ChooseModuleForReplays(const std::vector<FString>& StreamNames, FToolError& OutError);
		// The name of the module in use.
		const char* GetModuleName() const { return Module.NeedsCodec() ? CodecModuleName : ModuleName; }
		// Releases the module and the session; the streamers the caller holds must be gone.
		void Shutdown();

		// A new streamer on the tool's demo folder.
		TSharedPtr<INetworkReplayStreamer> CreateStreamer();

		// The demo folder, absolute and ending with "/".
		const FString& GetDemoDir() const { return DemoDir; }
		// The file a replay name stands for, for messages.
		FString GetReplayFile(const FString& StreamName) const;

		// One host frame: the clock moves by SimSeconds (test clock only), then the tickables and
		// the game thread's tasks run.
		void Frame(double SimSeconds);
		// Frames without moving the test clock until Done is true; false after TimeoutSeconds of
		// real time.
		bool WaitUntil(const std::function<bool()>& Done, double TimeoutSeconds = 120.0);

		bool IsTestClock() const { return bTestClock; }
		FToolLog& GetLog() { return Log; }
		const FGlobalOptions& GetOptions() const { return Options; }

	private:
		// Sets the --set variables; an unknown name or a value that does not parse is a usage error.
		bool ApplySettings(FToolError& OutError);
		// Gives the codec module the master key file of --key-file or LOCALREPLAY_KEY_FILE.
		bool UseMasterKeyFile(FToolError& OutError);
		// Loads the chosen module and takes its factory.
		bool LoadChosenModule(FToolError& OutError);

		const FGlobalOptions& Options;
		FToolLog& Log;
		// Installed first and removed last, so that it sees every file-system call.
		std::unique_ptr<FToolFaults> Faults;
		std::unique_ptr<FHostSession> Session;
		INetworkReplayStreamingFactory* Factory = nullptr;
		FString DemoDir;
		bool bTestClock = false;
		bool bModuleLoaded = false;
		FModuleChoice Module;
		double LastRealFrameSeconds = 0.0;
	};

	// Ctrl-C and SIGTERM: the first one asks the running command to stop cleanly (a recording is
	// finished with what it holds); a second one ends the process at once.
	void InstallInterruptHandler();
	bool WasInterrupted();

	// Replay names given on the command line: valid UTF-8 and the names a user may choose
	// (LocalFileReplayNames::GetUserNameProblem). Empty when Name is usable, else why not.
	std::string ValidateReplayName(const std::string& Name);
	// Names and paths are kept as UTF-8 text: other bytes would be replaced, and two names could
	// then mean one file.
	bool IsValidUtf8(const std::string& Text);
	// "permission denied: FILE cannot be read by this user" when something is at File that this
	// process may not open; empty otherwise (no file, or it opens, or it fails for another reason).
	std::string DescribeAccessProblem(const FString& File);
	// "'NAME' was abandoned by its recorder: ... run 'localreplay recover NAME'".
	std::string AbandonedMessage(const std::string& Name);
	// "name" or a path (holds '/' or ends with ".replay"); paths become absolute. OutIsPath says
	// which one it was.
	FString ResolveReplayArgument(const std::string& Argument, bool& bOutIsPath);
}
