#pragma once

#include "HAL/Platform.h"

class FString;

namespace ELogVerbosity
{
	enum Type : uint8
	{
		NoLogging = 0,
		Fatal,
		Error,
		Warning,
		Display,
		Log,
		Verbose,
		VeryVerbose,
		All = VeryVerbose,
	};
}

// "Error", "Warning", "Display", "Log", "Verbose", "VeryVerbose" (and "NoLogging", "Fatal").
HOSTCORE_API const TCHAR* ToString(ELogVerbosity::Type Verbosity);
// Parses those names ignoring case; false when unknown.
HOSTCORE_API bool ParseLogVerbosity(const FString& Text, ELogVerbosity::Type& OutVerbosity);
