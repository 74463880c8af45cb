// A host session for programs and tests: while it lives, the constructing thread is the game
// thread and the task graph runs. The destructor drains the task graph (workers and the game
// thread's queue), shuts it down, and turns the test clock off again if the session turned it on.
//
// One session at a time (the task graph starts once).
//
// Threads: construct, pump and destroy on the same thread (the game thread).
#pragma once

#include "HAL/Platform.h"
#include "Templates/Function.h"

struct FHostSessionOptions
{
	// Worker threads; 0 or less means the hardware threads less one, but at least 2.
	int32 NumWorkers = 0;
	// Starts with the test clock of FPlatformTime on (frozen until advanced).
	bool bUseTestClock = false;
};

class HOSTCORE_API FHostSession
{
public:
	FHostSession() : FHostSession(FHostSessionOptions()) {}
	explicit FHostSession(const FHostSessionOptions& Options);
	~FHostSession();
	FHostSession(const FHostSession&) = delete;
	FHostSession& operator=(const FHostSession&) = delete;

	// Runs the game thread's queued tasks.
	void ProcessGameThreadTasks();
	// Runs the game thread's tasks until Condition is true (checked after each round) or
	// TimeoutSeconds of real time have passed; true when Condition became true. The real clock
	// is used even while the test clock is on.
	bool PumpUntil(const TFunction<bool()>& Condition, double TimeoutSeconds = 10.0);

	static int32 GetDefaultNumWorkers();

private:
	bool bTurnedOnTestClock = false;
};
