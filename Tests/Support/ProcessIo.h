// What this process has read so far, for tests and benchmarks that bound how much a read takes.
#pragma once

#include "HAL/Platform.h"

#include <fstream>
#include <string>

// Bytes this process has read from files so far, on every thread (the kernel's count in
// /proc/self/io); -1 when it cannot be told.
inline int64 BytesReadByThisProcess()
{
	std::ifstream Io("/proc/self/io");
	std::string Key;
	int64 Value = 0;
	while (Io >> Key >> Value)
	{
		if (Key == "rchar:")
		{
			return Value;
		}
	}
	return -1;
}
