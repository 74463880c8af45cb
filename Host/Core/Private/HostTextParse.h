// Strict text-to-number parsing shared by the console manager and the configuration cache:
// the whole text (blanks around it aside) must be the number.
#pragma once

#include "Containers/String.h"

namespace HostPrivate
{
	bool ParseStrictInt64(const FString& Text, int64& OutValue);
	// Finite values only.
	bool ParseStrictDouble(const FString& Text, double& OutValue);
	// "true", "yes", "on" (any case) or a non-zero integer are true; "false", "no", "off" or
	// zero are false; anything else does not parse.
	bool ParseStrictBool(const FString& Text, bool& OutValue);
	// Shortest text that reads back as the same float, with a fraction part ("20.0").
	FString FloatToString(float Value);
}
