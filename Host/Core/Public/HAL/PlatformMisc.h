// Platform queries. May be called from any thread.
#pragma once

#include "Containers/String.h"
#include "HAL/Platform.h"

struct HOSTCORE_API FPlatformMisc
{
	// Total and free (available to this user) bytes of the volume holding Path; false when Path
	// does not exist. Asks IFileManager::Get(), so a test's file manager can stand in for the disk.
	static bool GetDiskTotalAndFreeSpace(const FString& Path, uint64& TotalNumberOfBytes, uint64& NumberOfFreeBytes);
};
