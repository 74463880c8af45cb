/*
 * Supplies time, sleeping, the executable's directory and the thread id on Linux. Seconds reads a
 * steady clock unless the test clock is on; then it returns a shared atomic value that stands
 * still until it is set or advanced. Sleep waits in real time in both cases.
 */
#include "HAL/PlatformTime.h"

#include "HAL/PlatformProcess.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <climits>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
	std::atomic<bool> GTestClockEnabled{false};
	std::atomic<double> GTestSeconds{0.0};

	double RealSeconds()
	{
		using FClock = std::chrono::steady_clock;
		return std::chrono::duration<double>(FClock::now().time_since_epoch()).count();
	}
}

double FPlatformTime::Seconds()
{
	if (GTestClockEnabled.load(std::memory_order_acquire))
	{
		return GTestSeconds.load(std::memory_order_acquire);
	}
	return RealSeconds();
}

void FPlatformTime::SetTestClock(bool bEnable)
{
	if (bEnable && !GTestClockEnabled.load(std::memory_order_acquire))
	{
		// Starts from real time so that switching does not make time jump. Stored before the flag,
		// so a reader that sees the flag also sees this value.
		GTestSeconds.store(RealSeconds(), std::memory_order_release);
	}
	GTestClockEnabled.store(bEnable, std::memory_order_release);
}

bool FPlatformTime::IsTestClockEnabled()
{
	return GTestClockEnabled.load(std::memory_order_acquire);
}

void FPlatformTime::SetTestSeconds(double NewSeconds)
{
	GTestSeconds.store(NewSeconds, std::memory_order_release);
}

void FPlatformTime::AdvanceTestSeconds(double DeltaSeconds)
{
	double Current = GTestSeconds.load(std::memory_order_relaxed);
	// A failed exchange reloads Current, so concurrent advances add up.
	while (!GTestSeconds.compare_exchange_weak(Current, Current + DeltaSeconds, std::memory_order_acq_rel, std::memory_order_relaxed))
	{
	}
}

void FPlatformProcess::Sleep(float Seconds)
{
	// Negated so that NaN yields as well.
	if (!(Seconds > 0.0f))
	{
		std::this_thread::yield();
		return;
	}
	std::this_thread::sleep_for(std::chrono::duration<double>(Seconds));
}

const FString& FPlatformProcess::GetExecutableDir()
{
	static const FString Dir = []() {
		char Buffer[PATH_MAX];
		const ssize_t Length = readlink("/proc/self/exe", Buffer, sizeof(Buffer) - 1);
		if (Length <= 0)
		{
			return FString();
		}
		std::string Path(Buffer, static_cast<size_t>(Length));
		const size_t Slash = Path.rfind('/');
		// "/opt/app" gives "/opt"; "/app" gives "/", not an empty string.
		Path.resize(Slash == std::string::npos ? 0 : (Slash == 0 ? 1 : Slash));
		return FString::FromUtf8(Path);
	}();
	return Dir;
}

uint32 FPlatformTLS::GetCurrentThreadId()
{
	return static_cast<uint32>(syscall(SYS_gettid));
}
