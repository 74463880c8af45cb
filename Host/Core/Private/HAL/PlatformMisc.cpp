/*
 * Passes the disk space query on to the file manager and returns its result unchanged.
 */
#include "HAL/PlatformMisc.h"

#include "HAL/FileManager.h"

bool FPlatformMisc::GetDiskTotalAndFreeSpace(const FString& Path, uint64& TotalNumberOfBytes, uint64& NumberOfFreeBytes)
{
	return IFileManager::Get().GetDiskTotalAndFreeSpace(Path, TotalNumberOfBytes, NumberOfFreeBytes);
}
