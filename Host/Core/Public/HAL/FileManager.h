// IFileManager: every file-system call of the host and its modules goes through IFileManager::Get(),
// so that tests can install a replacement (for instance one that injects faults) with
// SetOverride or FScopedFileManagerOverride.
//
// Every operation of the default manager may be called from any thread at the same time; a
// replacement must be as well. An archive it returns belongs to the caller and is used by one
// thread at a time. Paths are UTF-8 on disk and used as given (relative ones against the working
// directory).
#pragma once

#include "Containers/Array.h"
#include "Containers/String.h"
#include "HAL/Platform.h"
#include "Misc/DateTime.h"
#include "Serialization/Archive.h"

#include <memory>

enum EFileRead : uint32
{
	FILEREAD_None = 0x00,
	// Let another writer hold the file open meanwhile (always so on this platform).
	FILEREAD_AllowWrite = 0x04,
	// Refuse a symbolic link at Filename instead of reading the file it points to.
	FILEREAD_NoFollow = 0x10,
};

enum EFileWrite : uint32
{
	FILEWRITE_None = 0x00,
	// Make a read-only file writable first.
	FILEWRITE_EvenIfReadOnly = 0x02,
	// Keep the contents and start at their end instead of replacing them.
	FILEWRITE_Append = 0x08,
	// Let readers open the file meanwhile (always so on this platform).
	FILEWRITE_AllowRead = 0x10,
	// Hold an advisory lock on the file for as long as the writer is open, which IsFileLocked
	// shows to every process; the open fails while another writer holds the lock.
	FILEWRITE_Lock = 0x40,
	// Only a new file: the open fails when anything is at Filename already. With FILEWRITE_Lock
	// the file appears at Filename already locked, so no other process ever sees it unlocked.
	FILEWRITE_CreateNew = 0x80,
	// Create a new file, readable and writable by its owner only from the start; fails when
	// anything (a link included, which is not followed) is at the name already. For secrets.
	FILEWRITE_NewPrivate = 0x100,
};

// Who holds the advisory lock of a file (FILEWRITE_Lock).
enum class EFileLockHolder : uint8
{
	None,
	// A writer that this process opened.
	ThisProcess,
	OtherProcess,
};

class HOSTCORE_API IFileManager
{
public:
	virtual ~IFileManager() = default;

	// The installed override, or else the manager of the real disk.
	static IFileManager& Get();
	// The manager of the real disk, whatever is installed.
	static IFileManager& GetDefault();
	// Installs Manager (nullptr restores the default) and returns what was installed before, or
	// nullptr for the default. The caller keeps ownership and must keep the manager alive until
	// nothing can still be using it.
	static IFileManager* SetOverride(IFileManager* Manager);

	// Opening never blocks and only regular files pass: a FIFO, folder or device at the path is
	// refused (and the reason logged) without being waited on. Writers never follow a symbolic
	// link at the path itself.
	//
	// A loading archive over the whole file, or nullptr when it cannot be opened (missing, not a
	// regular file, no permission). Its TotalSize() is the file size when it was opened: bytes a
	// writer appends later are seen by a reader opened later. A read past that size, or a read
	// the disk cannot satisfy, sets the error state and copies nothing.
	virtual std::unique_ptr<FArchive> CreateFileReader(const FString& Filename, uint32 ReadFlags = FILEREAD_None) = 0;
	// A saving archive, or nullptr when the file cannot be opened. Missing parent folders are
	// created. Without FILEWRITE_Append the contents are replaced; with it they are kept and
	// writing starts at their end. The writer buffers; Seek, Flush and Close write out what is
	// buffered, and the destructor closes. Seek may go back to any earlier offset to overwrite
	// there. Tell() is the offset of the next byte written, TotalSize() the file size with the
	// buffered bytes. A failed write (full disk, I/O error) sets the error state; later writes are
	// dropped, and Close() returns false.
	virtual std::unique_ptr<FArchive> CreateFileWriter(const FString& Filename, uint32 WriteFlags = FILEWRITE_None) = 0;
	// A writer of a new file beside Filename under a name nobody can guess (Filename, Suffix and
	// random characters, in OutTemporary), created exclusively. Its permission bits are Mode, or
	// with Mode -1 those of the regular file at Filename (links not followed), or the default for
	// new files when there is none. For files that are written whole and then moved over Filename.
	virtual std::unique_ptr<FArchive> CreateTemporaryFileWriter(const FString& Filename, const FString& Suffix, FString& OutTemporary, int32 Mode = -1) = 0;

	// Deletes a file (not a folder; a link itself, never what it points to). A missing file counts
	// as deleted unless bRequireExists; a read-only file is kept unless bEvenReadOnly; a file whose
	// lock a writer of another process holds is kept. Failures are logged unless bQuiet.
	virtual bool Delete(const FString& Filename, bool bRequireExists = false, bool bEvenReadOnly = false, bool bQuiet = false) = 0;
	// Renames file Src to Dest, creating Dest's missing parent folders. An existing Dest is
	// replaced only with bReplace (and, when read-only, only with bEvenIfReadOnly). Atomic within
	// one volume; across volumes the file is copied first. On failure Src is left as it was. A Src
	// whose lock a writer of another process holds is not moved.
	// Attributes travel with the file whatever bAttributes says; there are no retries.
	virtual bool Move(const FString& Dest, const FString& Src, bool bReplace = true, bool bEvenIfReadOnly = false, bool bAttributes = false, bool bDoNotRetryOrError = false) = 0;
	// Appends to Result the names (without folder) of the entries matching Wildcard, whose last
	// component may hold * and ? (case-sensitive; "*.*" matches every name). Files are regular
	// files. The names found by one call are sorted.
	virtual void FindFiles(TArray<FString>& Result, const FString& Wildcard, bool bFiles, bool bDirectories) = 0;
	// Modification time (UTC), or the zero date-time when nothing exists at Filename.
	virtual FDateTime GetTimeStamp(const FString& Filename) = 0;
	// Sets the modification time (UTC); false when the file does not exist.
	virtual bool SetTimeStamp(const FString& Filename, const FDateTime& TimeStamp) = 0;
	virtual bool DirectoryExists(const FString& Path) = 0;
	// True when the folder exists afterwards. bTree creates missing parents too.
	virtual bool MakeDirectory(const FString& Path, bool bTree = false) = 0;
	// Size of a regular file, or -1.
	virtual int64 FileSize(const FString& Filename) = 0;
	virtual bool FileExists(const FString& Filename) = 0;
	// The stamp of a regular file; false when there is none, or when the manager cannot tell
	// (the default), in which case a caller must treat the file as changed.
	virtual bool GetFileStamp(const FString& /*Filename*/, FFileStamp& /*OutStamp*/) { return false; }
	// True when Path itself is a symbolic link (whatever it points to, or if it dangles).
	virtual bool IsSymbolicLink(const FString& Path) = 0;
	// True when an open writer, of this or any other process, holds the advisory lock of the file
	// (FILEWRITE_Lock); false for a missing file.
	virtual bool IsFileLocked(const FString& Filename) = 0;
	// Which process holds that lock; None for a missing file.
	virtual EFileLockHolder GetLockHolder(const FString& Filename) = 0;
	// The entry that Filename names now (a symbolic link itself, not what it points to); false
	// when there is none.
	// Compared with FArchive::GetFileIdentity of an open writer, it tells whether the writer's file
	// was deleted, moved away or replaced meanwhile.
	virtual bool GetFileIdentity(const FString& Filename, FFileIdentity& OutIdentity) = 0;
	// Makes the written contents of a regular file durable (they reach the disk before this
	// returns); false when the file cannot be opened or the disk reports an error.
	virtual bool SyncFile(const FString& Filename) = 0;
	// Makes the entries of a folder durable: a file created in it, renamed into or out of it, or
	// deleted from it stays so after a power cut once this returns true. (A file's own contents
	// need SyncFile.) False when the folder cannot be opened or the disk reports an error.
	virtual bool SyncDirectory(const FString& Path) = 0;
	// Total and free (available to this user) bytes of the volume holding Path; false when Path
	// does not exist. FPlatformMisc::GetDiskTotalAndFreeSpace asks the installed manager.
	virtual bool GetDiskTotalAndFreeSpace(const FString& Path, uint64& TotalNumberOfBytes, uint64& NumberOfFreeBytes) = 0;
};

// Forwards every operation to another manager, so that a replacement overrides only what it needs.
class HOSTCORE_API FFileManagerWrapper : public IFileManager
{
public:
	explicit FFileManagerWrapper(IFileManager& InInner = IFileManager::GetDefault()) : Inner(InInner) {}

	virtual std::unique_ptr<FArchive> CreateFileReader(const FString& Filename, uint32 ReadFlags = FILEREAD_None) override { return Inner.CreateFileReader(Filename, ReadFlags); }
	virtual std::unique_ptr<FArchive> CreateFileWriter(const FString& Filename, uint32 WriteFlags = FILEWRITE_None) override { return Inner.CreateFileWriter(Filename, WriteFlags); }
	virtual std::unique_ptr<FArchive> CreateTemporaryFileWriter(const FString& Filename, const FString& Suffix, FString& OutTemporary, int32 Mode = -1) override
	{
		return Inner.CreateTemporaryFileWriter(Filename, Suffix, OutTemporary, Mode);
	}
	virtual bool Delete(const FString& Filename, bool bRequireExists = false, bool bEvenReadOnly = false, bool bQuiet = false) override { return Inner.Delete(Filename, bRequireExists, bEvenReadOnly, bQuiet); }
	virtual bool Move(const FString& Dest, const FString& Src, bool bReplace = true, bool bEvenIfReadOnly = false, bool bAttributes = false, bool bDoNotRetryOrError = false) override
	{
		return Inner.Move(Dest, Src, bReplace, bEvenIfReadOnly, bAttributes, bDoNotRetryOrError);
	}
	virtual void FindFiles(TArray<FString>& Result, const FString& Wildcard, bool bFiles, bool bDirectories) override { Inner.FindFiles(Result, Wildcard, bFiles, bDirectories); }
	virtual FDateTime GetTimeStamp(const FString& Filename) override { return Inner.GetTimeStamp(Filename); }
	virtual bool SetTimeStamp(const FString& Filename, const FDateTime& TimeStamp) override { return Inner.SetTimeStamp(Filename, TimeStamp); }
	virtual bool DirectoryExists(const FString& Path) override { return Inner.DirectoryExists(Path); }
	virtual bool MakeDirectory(const FString& Path, bool bTree = false) override { return Inner.MakeDirectory(Path, bTree); }
	virtual int64 FileSize(const FString& Filename) override { return Inner.FileSize(Filename); }
	virtual bool FileExists(const FString& Filename) override { return Inner.FileExists(Filename); }
	virtual bool GetFileStamp(const FString& Filename, FFileStamp& OutStamp) override { return Inner.GetFileStamp(Filename, OutStamp); }
	virtual bool IsSymbolicLink(const FString& Path) override { return Inner.IsSymbolicLink(Path); }
	virtual bool IsFileLocked(const FString& Filename) override { return Inner.IsFileLocked(Filename); }
	virtual EFileLockHolder GetLockHolder(const FString& Filename) override { return Inner.GetLockHolder(Filename); }
	virtual bool GetFileIdentity(const FString& Filename, FFileIdentity& OutIdentity) override { return Inner.GetFileIdentity(Filename, OutIdentity); }
	virtual bool SyncFile(const FString& Filename) override { return Inner.SyncFile(Filename); }
	virtual bool SyncDirectory(const FString& Path) override { return Inner.SyncDirectory(Path); }
	virtual bool GetDiskTotalAndFreeSpace(const FString& Path, uint64& TotalNumberOfBytes, uint64& NumberOfFreeBytes) override
	{
		return Inner.GetDiskTotalAndFreeSpace(Path, TotalNumberOfBytes, NumberOfFreeBytes);
	}

protected:
	IFileManager& GetInner() const { return Inner; }

private:
	IFileManager& Inner;
};

// Installs a manager for its lifetime and restores the one before it afterwards.
class FScopedFileManagerOverride
{
public:
	explicit FScopedFileManagerOverride(IFileManager& Manager) : Previous(IFileManager::SetOverride(&Manager)) {}
	~FScopedFileManagerOverride() { IFileManager::SetOverride(Previous); }
	FScopedFileManagerOverride(const FScopedFileManagerOverride&) = delete;
	FScopedFileManagerOverride& operator=(const FScopedFileManagerOverride&) = delete;

private:
	IFileManager* Previous;
};
