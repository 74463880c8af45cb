/*
 * Ties the task graph to the life of a session: the constructing thread becomes the game thread,
 * workers start, and the destructor shuts them down. Game thread tasks run here only while the
 * owner pumps them.
 */
#include "HostSession.h"

#include "Async/TaskGraph.h"
#include "HAL/PlatformTime.h"

#include <algorithm>
#include <chrono>
#include <thread>

FHostSession::FHostSession(const FHostSessionOptions& Options)
{
	FTaskGraphInterface::Get().AttachToThread(ENamedThreads::GameThread);
	FTaskGraphInterface::Startup(Options.NumWorkers > 0 ? Options.NumWorkers : GetDefaultNumWorkers());
	if (Options.bUseTestClock && !FPlatformTime::IsTestClockEnabled())
	{
		FPlatformTime::SetTestClock(true);
		bTurnedOnTestClock = true;
	}
}

FHostSession::~FHostSession()
{
	FTaskGraphInterface::Shutdown();
	// A test clock that was already on before this session stays on.
	if (bTurnedOnTestClock)
	{
		FPlatformTime::SetTestClock(false);
	}
}

void FHostSession::ProcessGameThreadTasks()
{
	FTaskGraphInterface::Get().ProcessThreadUntilIdle(ENamedThreads::GameThread);
}

bool FHostSession::PumpUntil(const TFunction<bool()>& Condition, double TimeoutSeconds)
{
	// Uses the real clock, since a test clock may stand still and the wait would then never end.
	const auto Deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(TimeoutSeconds));
	for (;;)
	{
		ProcessGameThreadTasks();
		if (Condition())
		{
			return true;
		}
		if (std::chrono::steady_clock::now() >= Deadline)
		{
			return false;
		}
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
}

int32 FHostSession::GetDefaultNumWorkers()
{
	const int32 Hardware = static_cast<int32>(std::thread::hardware_concurrency());
	// hardware_concurrency may return 0, which gives 2 workers; 8 gives 7.
	return std::max(Hardware - 1, 2);
}
