#include "CoreMinimal.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <thread>

DEFINE_LOG_CATEGORY_STATIC(LogTestCategory, Log, Verbose);

TEST(LogTest, CapturesCategoryVerbosityAndFiltersByVerbosity)
{
	FLogCapture Capture;
	UE_LOG(LogTestCategory, Warning, TEXT("Value %d"), 3);
	UE_LOG(LogTestCategory, Verbose, TEXT("hidden at the default verbosity"));
	LogTestCategory.SetVerbosity(ELogVerbosity::VeryVerbose); // clamped to Verbose
	EXPECT_EQ(LogTestCategory.GetVerbosity(), ELogVerbosity::Verbose);
	UE_LOG(LogTestCategory, Verbose, TEXT("shown"));
	UE_LOG(LogTestCategory, VeryVerbose, TEXT("compiled out"));
	LogTestCategory.ResetVerbosity();

	const std::vector<FLogLine> Lines = Capture.GetLines();
	ASSERT_EQ(Lines.size(), 2u);
	EXPECT_EQ(Lines[0].Category, FString(TEXT("LogTestCategory")));
	EXPECT_EQ(Lines[0].Verbosity, ELogVerbosity::Warning);
	EXPECT_EQ(Lines[0].Message, FString(TEXT("Value 3")));
	EXPECT_EQ(Lines[1].Message, FString(TEXT("shown")));
	EXPECT_EQ(FLogCategoryBase::Find(FString(TEXT("logtestcategory"))), &LogTestCategory);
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
				UE_LOG(LogTestCategory, Log, TEXT("line"));
			}
		});
	}
	for (std::thread& Thread : Threads)
	{
		Thread.join();
	}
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
	EXPECT_EQ(FAssertionHandler::GetLastFailure(), FString(TEXT("Items.IsValidIndex(0)")));
	EXPECT_FALSE(ensure(Items.Num() == 1));
	FAssertionHandler::SetContinueOnFailure(false);
	FAssertionHandler::ResetFailures();
}

TEST(AssertionDeathTest, StopsByDefault)
{
	EXPECT_DEATH({ check(1 + 1 == 3); }, "Assertion failed: 1 \\+ 1 == 3");
}
