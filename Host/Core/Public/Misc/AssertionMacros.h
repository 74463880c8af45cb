// Assertions. A failed assertion reports its expression text (and message) at Error in LogCore
// and stops the program, unless a test host asked to continue, in which case it is only
// reported and counted.
#pragma once

#include "Containers/String.h"
#include "HAL/Platform.h"

class HOSTCORE_API FAssertionHandler
{
public:
	static void SetContinueOnFailure(bool bContinue);
	static bool GetContinueOnFailure();
	static int32 GetFailureCount();
	// The expression text of the most recent failure.
	static FString GetLastFailure();
	static void ResetFailures();

	static void OnFailed(const char* Expression, const char* File, int32 Line, const FString& Message);
	static void OnEnsureFailed(const char* Expression, const char* File, int32 Line);
};

#define check(expr) \
	do \
	{ \
		if (!(expr)) [[unlikely]] \
		{ \
			FAssertionHandler::OnFailed(#expr, __FILE__, __LINE__, FString()); \
		} \
	} while (0)

#define checkf(expr, Format, ...) \
	do \
	{ \
		if (!(expr)) [[unlikely]] \
		{ \
			FAssertionHandler::OnFailed(#expr, __FILE__, __LINE__, FString::Printf(Format, ##__VA_ARGS__)); \
		} \
	} while (0)

#define verify(expr) check(expr)
#define checkNoEntry() FAssertionHandler::OnFailed("Enclosing block should never be called", __FILE__, __LINE__, FString())

// Evaluates to the condition; when it is false it is reported and counted like a failed assertion
// but never stops the program: for a precondition the caller then handles, as in
// "if (!ensure(X)) return;".
#define ensure(expr) \
	([&]() -> bool { \
		const bool bEnsureResult = static_cast<bool>(expr); \
		if (!bEnsureResult) [[unlikely]] \
		{ \
			FAssertionHandler::OnEnsureFailed(#expr, __FILE__, __LINE__); \
		} \
		return bEnsureResult; \
	}())
