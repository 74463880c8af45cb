// The platform clock: seconds as a double from a monotonic clock, with a test clock that tests
// set and advance by hand so that throttles of several seconds are tested without waiting.
//
// Threads: every function may be called from any thread.
#pragma once

#include "HAL/Platform.h"

struct HOSTCORE_API FPlatformTime
{
	// Seconds since an arbitrary start; never goes back while the test clock stays off. With the
	// test clock on: the test clock's value.
	static double Seconds();

	// Turning the test clock on freezes it at the current real time (so differences taken across
	// the switch stay sensible); from then on it moves only through SetTestSeconds and
	// AdvanceTestSeconds. Turning it off returns to the real clock.
	static void SetTestClock(bool bEnable);
	static bool IsTestClockEnabled();
	static void SetTestSeconds(double NewSeconds);
	static void AdvanceTestSeconds(double DeltaSeconds);
};
