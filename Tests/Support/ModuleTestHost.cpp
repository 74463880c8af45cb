/*
 * Carries a test from SetUp to TearDown on two clocks: TickFrame and AdvanceClock move the test
 * clock by hand, while the waiting helpers measure their timeouts on a steady real clock. SetUp
 * changes process-wide state (assertion handling, log verbosity, project folder) before it starts
 * the session and then the factory. TearDown drains the added streamers, ends the factory and then
 * the session, and restores assertion handling and verbosity last. Factory stays null when SetUp
 * fails, so TearDown and TickFrame test it first.
 */
#include "ModuleTestHost.h"

#include "Async/TaskGraph.h"
#include "HAL/PlatformTime.h"
#include "Misc/ConfigCacheIni.h"
#include "Misc/Paths.h"
#include "Modules/ModuleInterface.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

// The module's exported entry point.
extern "C" IModuleInterface* InitializeModule();

namespace
{
	const TCHAR* const FactorySection = u"LocalFileNetworkReplayStreamingFactory";

	// The random number separates processes running at once, the counter the folders within one
	// process. Both prefixes share the counter: in the first test the project folder's name ends
	// in -0 and the demo folder's in -1; the next demo folder ends in -2.
	std::filesystem::path MakeUniqueTempFolder(const char* Prefix)
	{
		static std::atomic<uint32> Counter{0};
		std::random_device Random;
		const std::filesystem::path Path = std::filesystem::temp_directory_path() / (std::string(Prefix) + std::to_string(Random()) + "-" + std::to_string(Counter.fetch_add(1)));
		std::filesystem::create_directories(Path);
		return Path;
	}

	FString ToFolderString(const std::filesystem::path& Path)
	{
		return FString::FromUtf8(Path.string() + "/");
	}

	// The project folder of the whole test program, so that the module's default demo folder (built
	// once per process) never points into the working directory.
	class FTestProjectFolder
	{
	public:
		FTestProjectFolder() : Path(MakeUniqueTempFolder("localreplay-project-")) {}
		~FTestProjectFolder()
		{
			std::error_code Ignored;
			std::filesystem::remove_all(Path, Ignored);
		}
		FString Get() const { return ToFolderString(Path); }

	private:
		std::filesystem::path Path;
	};

	const FTestProjectFolder& GetTestProjectFolder()
	{
		// Built by the first SetUp and destroyed at program exit, so the path stays valid from one
		// test to the next.
		static const FTestProjectFolder Folder;
		return Folder;
	}

	using FClock = std::chrono::steady_clock;

	FClock::time_point DeadlineAfter(double Seconds)
	{
		return FClock::now() + std::chrono::duration_cast<FClock::duration>(std::chrono::duration<double>(Seconds));
	}
}

FModuleTestHost::FModuleTestHost() = default;
FModuleTestHost::~FModuleTestHost() = default;

void FModuleTestHost::SetUp()
{
	bPreviousContinueOnFailure = FAssertionHandler::GetContinueOnFailure();
	FAssertionHandler::SetContinueOnFailure(true);
	FAssertionHandler::ResetFailures();

	LogLocalFileReplay.SetVerbosity(ELogVerbosity::VeryVerbose);

	FPaths::SetProjectDir(GetTestProjectFolder().Get());
	DemoPath = ToFolderString(MakeUniqueTempFolder("localreplay-demos-"));

	FHostSessionOptions Options;
	Options.bUseTestClock = true;
	Session = std::make_unique<FHostSession>(Options);

	IModuleInterface* Module = InitializeModule();
	Factory = dynamic_cast<FLocalFileNetworkReplayStreamingFactory*>(Module);
	// A failed ASSERT leaves SetUp here, before StartupModule; gtest then skips the test body but
	// still calls TearDown, with Factory null.
	ASSERT_NE(Factory, nullptr) << "InitializeModule did not return the factory";
	Factory->StartupModule();
}

void FModuleTestHost::TearDown()
{
	// Let the test's own streamers finish what they queued; nothing else ticks them.
	const FClock::time_point Deadline = DeadlineAfter(10.0);
	auto AnyTickedStreamerBusy = [this] {
		for (const TSharedPtr<FLocalFileNetworkReplayStreamer>& Streamer : TickedStreamers)
		{
			if (Streamer->HasPendingFileRequests())
			{
				return true;
			}
		}
		return false;
	};
	while (AnyTickedStreamerBusy() && FClock::now() < Deadline)
	{
		TickFrame();
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	EXPECT_FALSE(AnyTickedStreamerBusy()) << "a test streamer still had requests at the end of the test";
	TickedStreamers.Empty();

	if (Factory)
	{
		// The module's shutdown waits for the factory's streamers; bound it in real time so that a
		// stuck request fails the test instead of hanging it.
		FConfigCacheIni& Config = FConfigCacheIni::Get();
		Config.RemoveKey(FactorySection, u"bFlushStreamersOnShutdown");
		Config.SetDouble(FactorySection, u"MaxFlushTimeSeconds", 10.0);
		// The test clock stands still unless advanced, so a limit measured on it would not run out
		// while ShutdownModule blocks this thread.
		FPlatformTime::SetTestClock(false);
		Factory->ShutdownModule();
		EXPECT_FALSE(Factory->HasAnyPendingRequests()) << "the factory's streamers still had requests at shutdown";
		Config.RemoveKey(FactorySection, u"MaxFlushTimeSeconds");
		delete static_cast<IModuleInterface*>(Factory);
		Factory = nullptr;
	}

	// Ends before the count is checked, so that assertions failing during shutdown are counted
	// too. The count must match exactly: with 2 expected, 1 fails the test just as 3 does.
	Session.reset();

	EXPECT_EQ(FAssertionHandler::GetFailureCount(), ExpectedAssertionFailures) << "last assertion failure: " << FAssertionHandler::GetLastFailure().ToUtf8();
	FAssertionHandler::ResetFailures();
	FAssertionHandler::SetContinueOnFailure(bPreviousContinueOnFailure);

	LogLocalFileReplay.ResetVerbosity();

	std::error_code Ignored;
	std::filesystem::remove_all(std::filesystem::path(DemoPath.ToUtf8()), Ignored);
}

TSharedPtr<FLocalFileNetworkReplayStreamer> FModuleTestHost::CreateStreamer()
{
	// Not added to TickedStreamers: the factory ticks its own streamers, and an entry there would
	// tick this one twice a frame.
	TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = StaticCastSharedPtr<FLocalFileNetworkReplayStreamer>(Factory->CreateReplayStreamer());
	EXPECT_EQ(Streamer->SetDemoPath(DemoPath), EStreamingOperationResult::Success);
	return Streamer;
}

// The clock moves first so that the ticks see the new time; tasks run last so that completions
// queued by then are handled in the same frame.
void FModuleTestHost::TickFrame(float DeltaSeconds)
{
	if (DeltaSeconds != 0.0f)
	{
		FPlatformTime::AdvanceTestSeconds(DeltaSeconds);
	}
	if (Factory)
	{
		Factory->Tick(DeltaSeconds);
	}
	for (const TSharedPtr<FLocalFileNetworkReplayStreamer>& Streamer : TickedStreamers)
	{
		Streamer->Tick(DeltaSeconds);
	}
	ProcessGameThreadTasks();
}

void FModuleTestHost::TickFrames(int32 NumFrames, float DeltaSeconds)
{
	for (int32 Frame = 0; Frame < NumFrames; ++Frame)
	{
		TickFrame(DeltaSeconds);
	}
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0. The timeout does not bound test time: with at least 200 microseconds a frame, 10 s
// allows up to 50,000 frames, or 50,000 s of test clock at DeltaSeconds 1.0.
bool FModuleTestHost::TickUntil(const TFunction<bool()>& Condition, float DeltaSeconds, double TimeoutSeconds)
{
	const FClock::time_point Deadline = DeadlineAfter(TimeoutSeconds);
	while (!Condition())
	{
		if (FClock::now() >= Deadline)
		{
			ADD_FAILURE() << "condition not reached within " << TimeoutSeconds << " s of frames";
			return false;
		}
		TickFrame(DeltaSeconds);
		// Leave the workers room to finish what the frame started.
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	return true;
}

bool FModuleTestHost::PumpUntil(const TFunction<bool()>& Condition, double TimeoutSeconds)
{
	if (!Session->PumpUntil(Condition, TimeoutSeconds))
	{
		ADD_FAILURE() << "condition not reached within " << TimeoutSeconds << " s of game-thread tasks";
		return false;
	}
	return true;
}

// This blocks the game thread, so a condition that needs a tick or a request completion times out
// here; TickUntil or PumpUntil serve those.
bool FModuleTestHost::WaitUntil(const TFunction<bool()>& Condition, double TimeoutSeconds)
{
	const FClock::time_point Deadline = DeadlineAfter(TimeoutSeconds);
	while (!Condition())
	{
		if (FClock::now() >= Deadline)
		{
			ADD_FAILURE() << "condition not reached within " << TimeoutSeconds << " s";
			return false;
		}
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	return true;
}

void FModuleTestHost::ProcessGameThreadTasks()
{
	FTaskGraphInterface::Get().ProcessThreadUntilIdle(ENamedThreads::GameThread);
}

double FModuleTestHost::Now() const
{
	return FPlatformTime::Seconds();
}

void FModuleTestHost::AdvanceClock(double Seconds)
{
	FPlatformTime::AdvanceTestSeconds(Seconds);
}
