// FInMemoryFileManager: a whole file system in memory behind IFileManager, so that tests can run
// streamers, recovery and the library without the disk, and a power cut can be had at any moment.
//
//   FInMemoryFileManager Disk;
//   FScopedFileManagerOverride Installed(Disk);
//   ... record, play, rename ...
//   Disk.PowerCut(); // what the disk holds after a power cut now
//
// It keeps, for every file, the bytes written to it and the bytes it had at its last SyncFile,
// and for every folder its entries and the entries it had at its last SyncDirectory: a power cut
// (PowerCut) leaves only what was synced, as a disk behind a page cache would at worst. The states
// in between (unsynced data that landed in part, torn writes, lost pages) come from its power-loss
// log (StartPowerLossLog, FPowerLossModel), which it feeds with every change made to one folder.
//
// The rules are those of the manager of the real disk, as far as they apply without other
// processes, links, FIFOs or devices: only regular files are opened; writers create missing parent
// folders; FILEWRITE_CreateNew and FILEWRITE_NewPrivate fail on a taken name; a lock writer's lock
// shows as this process's; temporary writers take a random name; read-only files (mode without
// write bits) are kept by writers, Delete and Move unless told otherwise; identities stay with a
// file across renames; stamps change with every write. Paths are '/'-separated; a relative path
// counts from the root. Names are case-sensitive.
//
// Every member may be called from any thread at the same time (one lock guards the whole file
// system); the archives it returns stay usable after the manager is gone.
#pragma once

#include "HAL/FileManager.h"
#include "HAL/PowerLossModel.h"

#include <memory>

class HOSTCORE_API FInMemoryFileManager : public IFileManager
{
public:
	// A file system holding an empty root folder, on a volume of CapacityBytes.
	explicit FInMemoryFileManager(uint64 CapacityBytes = uint64(1) << 40);
	virtual ~FInMemoryFileManager() override;
	FInMemoryFileManager(const FInMemoryFileManager&) = delete;
	FInMemoryFileManager& operator=(const FInMemoryFileManager&) = delete;

	virtual std::unique_ptr<FArchive> CreateFileReader(const FString& Filename, uint32 ReadFlags = FILEREAD_None) override;
	virtual std::unique_ptr<FArchive> CreateFileWriter(const FString& Filename, uint32 WriteFlags = FILEWRITE_None) override;
	virtual std::unique_ptr<FArchive> CreateTemporaryFileWriter(const FString& Filename, const FString& Suffix, FString& OutTemporary, int32 Mode = -1) override;
	virtual bool Delete(const FString& Filename, bool bRequireExists = false, bool bEvenReadOnly = false, bool bQuiet = false) override;
	virtual bool Move(const FString& Dest, const FString& Src, bool bReplace = true, bool bEvenIfReadOnly = false, bool bAttributes = false, bool bDoNotRetryOrError = false) override;
	virtual void FindFiles(TArray<FString>& Result, const FString& Wildcard, bool bFiles, bool bDirectories) override;
	virtual FDateTime GetTimeStamp(const FString& Filename) override;
	virtual bool SetTimeStamp(const FString& Filename, const FDateTime& TimeStamp) override;
	virtual bool DirectoryExists(const FString& Path) override;
	virtual bool MakeDirectory(const FString& Path, bool bTree = false) override;
	virtual int64 FileSize(const FString& Filename) override;
	virtual bool FileExists(const FString& Filename) override;
	virtual bool GetFileStamp(const FString& Filename, FFileStamp& OutStamp) override;
	// There are no links in memory.
	virtual bool IsSymbolicLink(const FString& Path) override;
	virtual bool IsFileLocked(const FString& Filename) override;
	virtual EFileLockHolder GetLockHolder(const FString& Filename) override;
	virtual bool GetFileIdentity(const FString& Filename, FFileIdentity& OutIdentity) override;
	virtual bool SyncFile(const FString& Filename) override;
	virtual bool SyncDirectory(const FString& Path) override;
	// The capacity, and what the files' bytes leave of it (those of deleted files still held
	// open or by a folder's last synced entries included, as a real disk keeps them).
	virtual bool GetDiskTotalAndFreeSpace(const FString& Path, uint64& TotalNumberOfBytes, uint64& NumberOfFreeBytes) override;

	// A power cut now: every folder holds the entries of its last sync (the root's are kept) and
	// every file the bytes of its last sync. Archives opened before fail every later call (their
	// process is gone); locks are released.
	void PowerCut();

	// Folder (made with its parents when missing) holds exactly Files from now on, all of it on the
	// disk (synced), as a crash state leaves it; the files' identities are new.
	void RestoreFolder(const FString& Folder, const TArray<FCrashFile>& Files);

	// From now on every change made to the files directly in Folder is logged; what the folder
	// holds now counts as on the disk (it and its parents are synced first). Returns the log,
	// which lives as long as this manager or until the next StartPowerLossLog.
	FPowerLossModel& StartPowerLossLog(const FString& Folder);

private:
	// The file system, shared with the archives it hands out.
	struct FState;
	class FFileArchive;
	std::shared_ptr<FState> State;
};
