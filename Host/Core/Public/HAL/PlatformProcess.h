// Sleeping and process facts.
//
// Threads: every function may be called from any thread.
#pragma once

#include "Containers/String.h"
#include "HAL/Platform.h"

struct HOSTCORE_API FPlatformProcess
{
	// Really sleeps, also while the test clock of FPlatformTime is on (that clock does not move
	// by itself); tests that go through a sleep should keep the sleep short. Zero or less yields.
	static void Sleep(float Seconds);
	static bool SupportsMultithreading() { return true; }
	// The folder holding the running executable, without a trailing '/'; empty when unknown.
	static const FString& GetExecutableDir();
};

struct HOSTCORE_API FPlatformTLS
{
	// The operating system's id of the calling thread.
	static uint32 GetCurrentThreadId();
};
