/*
 * Checks the real clock, the test clock that replaces it, and a few facts about the process. The
 * test clock is one switch and one time for the whole process, so each test that turns it on turns
 * it off again. A host session does the same for a clock it turned on itself.
 */
#include "CoreMinimal.h"
#include "HAL/PlatformProcess.h"
#include "HAL/PlatformTime.h"
#include "HostSession.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(PlatformTimeTest, RealClockMovesForwardAcrossASleep)
{
	ASSERT_FALSE(FPlatformTime::IsTestClockEnabled());
	const double Before = FPlatformTime::Seconds();
	FPlatformProcess::Sleep(0.02f);
	const double After = FPlatformTime::Seconds();
	// The bound is 5 ms below the 20 ms asked for, leaving room for timer error. There is no upper
	// bound, because a busy machine may sleep longer.
	EXPECT_GE(After - Before, 0.015);
}

TEST(PlatformTimeTest, TestClockStandsStillUntilSetOrAdvanced)
{
	FPlatformTime::SetTestClock(true);
	const double Frozen = FPlatformTime::Seconds();
	FPlatformProcess::Sleep(0.01f);
	EXPECT_EQ(FPlatformTime::Seconds(), Frozen);

	FPlatformTime::SetTestSeconds(100.0);
	EXPECT_EQ(FPlatformTime::Seconds(), 100.0);
	FPlatformTime::AdvanceTestSeconds(3.0);
	EXPECT_EQ(FPlatformTime::Seconds(), 103.0);
	FPlatformTime::AdvanceTestSeconds(0.25);
	EXPECT_EQ(FPlatformTime::Seconds(), 103.25);

	FPlatformTime::SetTestClock(false);
	EXPECT_FALSE(FPlatformTime::IsTestClockEnabled());
	const double Real = FPlatformTime::Seconds();
	FPlatformProcess::Sleep(0.005f);
	EXPECT_GT(FPlatformTime::Seconds(), Real);
}

TEST(PlatformTimeTest, TurningTheTestClockOnStartsAtTheRealTime)
{
	const double Real = FPlatformTime::Seconds();
	FPlatformTime::SetTestClock(true);
	const double Test = FPlatformTime::Seconds();
	FPlatformTime::SetTestClock(false);
	EXPECT_GE(Test, Real);
	// Generous for a slow machine, yet it catches a start far from real time.
	EXPECT_LT(Test - Real, 5.0);
}

TEST(PlatformTimeTest, AdvancesFromSeveralThreadsAreAllCounted)
{
	FPlatformTime::SetTestClock(true);
	FPlatformTime::SetTestSeconds(0.0);
	std::vector<std::thread> Threads;
	for (int32 Index = 0; Index < 4; ++Index)
	{
		Threads.emplace_back([]() {
			for (int32 Step = 0; Step < 1000; ++Step)
			{
				// 0.5 is exact in binary, so the sum is exact whatever the interleaving.
				FPlatformTime::AdvanceTestSeconds(0.5);
				(void)FPlatformTime::Seconds();
			}
		});
	}
	for (std::thread& Thread : Threads)
	{
		Thread.join();
	}
	// 4 threads times 1000 steps times 0.5 is 2000; an update lost between threads would leave
	// less.
	EXPECT_EQ(FPlatformTime::Seconds(), 2000.0);
	FPlatformTime::SetTestClock(false);
}

TEST(PlatformTimeTest, HostSessionOwnsTheTestClockItTurnedOn)
{
	{
		// The inner scope matters: the session's destructor turns the clock off before the next
		// check.
		FHostSession Session(FHostSessionOptions{1, true});
		EXPECT_TRUE(FPlatformTime::IsTestClockEnabled());
	}
	EXPECT_FALSE(FPlatformTime::IsTestClockEnabled());

	// A clock turned on by the test itself stays on.
	FPlatformTime::SetTestClock(true);
	{
		// The clock was already on, so this session must leave it alone when it ends.
		FHostSession Session(FHostSessionOptions{1, true});
	}
	EXPECT_TRUE(FPlatformTime::IsTestClockEnabled());
	FPlatformTime::SetTestClock(false);
}

TEST(PlatformProcessTest, FactsAboutTheProcess)
{
	EXPECT_TRUE(FPlatformProcess::SupportsMultithreading());
	EXPECT_FALSE(FPlatformProcess::GetExecutableDir().IsEmpty());
	EXPECT_FALSE(FPlatformProcess::GetExecutableDir().EndsWith(FString(u"/")));
	uint32 OtherId = 0;
	std::thread Other([&]() { OtherId = FPlatformTLS::GetCurrentThreadId(); });
	Other.join();
	EXPECT_NE(OtherId, FPlatformTLS::GetCurrentThreadId());
}
