/*
 * Tests the log macros and the assertion handler, reading the written lines back through an
 * FLogCapture. The category's verbosity and the handler's continue flag and failure count are
 * shared by the whole process, so a test that changes them puts them back before it ends.
 */
#include "CoreMinimal.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <thread>

HOST_DEFINE_LOG_CATEGORY_STATIC(LogTestCategory, Log, Verbose);

TEST(LogTest, CapturesCategoryVerbosityAndFiltersByVerbosity)
{
	FLogCapture Capture;
	HOST_LOG(LogTestCategory, Warning, u"Value %d", 3);
	HOST_LOG(LogTestCategory, Verbose, u"hidden at the default verbosity");
	LogTestCategory.SetVerbosity(ELogVerbosity::VeryVerbose); // clamped to Verbose
	EXPECT_EQ(LogTestCategory.GetVerbosity(), ELogVerbosity::Verbose);
	HOST_LOG(LogTestCategory, Verbose, u"shown");
	HOST_LOG(LogTestCategory, VeryVerbose, u"compiled out");
	// LogTestCategory is shared with the threaded test below, so the raised verbosity must not
	// stay.
	LogTestCategory.ResetVerbosity();

	const std::vector<FLogLine> Lines = Capture.GetLines();
	ASSERT_EQ(Lines.size(), 2u);
	EXPECT_EQ(Lines[0].Category, FString(u"LogTestCategory"));
	EXPECT_EQ(Lines[0].Verbosity, ELogVerbosity::Warning);
	EXPECT_EQ(Lines[0].Message, FString(u"Value 3"));
	EXPECT_EQ(Lines[1].Message, FString(u"shown"));
	EXPECT_EQ(FLogCategoryBase::Find(FString(u"logtestcategory")), &LogTestCategory);
}

TEST(LogTest, LinesFromSeveralThreadsAllArrive)
{
	FLogCapture Capture;
	std::vector<std::thread> Threads;
	for (int32 Index = 0; Index < 4; ++Index)
	{
		Threads.emplace_back([] {
			for (int32 Line = 0; Line < 100; ++Line)
			{
				HOST_LOG(LogTestCategory, Log, u"line");
			}
		});
	}
	for (std::thread& Thread : Threads)
	{
		Thread.join();
	}
	// Counted only after the joins: 4 threads times 100 lines gives 400, and a lost line would
	// lower it.
	EXPECT_EQ(Capture.Count("line", ELogVerbosity::Log), 400);
}

TEST(AssertionTest, ReportsExpressionTextAndContinuesWhenAsked)
{
	FLogCapture Capture;
	FAssertionHandler::SetContinueOnFailure(true);
	FAssertionHandler::ResetFailures();
	TArray<int32> Items;
	check(Items.IsValidIndex(0));
	EXPECT_EQ(FAssertionHandler::GetFailureCount(), 1);
	EXPECT_EQ(FAssertionHandler::GetLastFailure(), FString(u"Items.IsValidIndex(0)"));
	EXPECT_FALSE(ensure(Items.Num() == 1));
	EXPECT_EQ(FAssertionHandler::GetFailureCount(), 2) << "an ensure is counted too";
	EXPECT_EQ(FAssertionHandler::GetLastFailure(), FString(u"Items.Num() == 1"));
	// Left on, the flag would let a later failed check in this process carry on.
	FAssertionHandler::SetContinueOnFailure(false);
	FAssertionHandler::ResetFailures();
}

TEST(AssertionDeathTest, StopsByDefault)
{
	// The pattern is a regular expression, hence the escaped plus; the check runs in a child
	// process.
	EXPECT_DEATH({ check(1 + 1 == 3); }, "Assertion failed: 1 \\+ 1 == 3");
}
