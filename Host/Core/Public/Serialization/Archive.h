// FArchive: the host's two-way serialisation archive. One archive both loads and saves through the
// same operator<<, depending on its loading/saving switch. All values are stored little-endian.
//
// Failures never throw: a read past the end, a value that breaks a limit or a failed write sets
// the archive's error state, which stays set until ClearError(); callers test IsError() after a
// sequence of operations. A loaded value is left empty (strings, arrays) or unchanged (numbers)
// when its read failed.
//
// An archive is not thread-safe: one thread at a time uses it.
#pragma once

#include "Containers/Array.h"
#include "Containers/String.h"
#include "HAL/Platform.h"
#include "Misc/DateTime.h"
#include "Misc/Guid.h"
#include "Serialization/CustomVersion.h"

// Which file an open file or a path refers to: two equal identities are one and the same file.
struct FFileIdentity
{
	uint64 Device = 0;
	uint64 Inode = 0;

	bool operator==(const FFileIdentity&) const = default;
};

// What a file is now, to tell whether it changed since it was last looked at: any write, rename
// over it, replacement or change of its times changes at least one field. Times are nanoseconds
// since 1970 as the file system keeps them (often coarser than that).
struct FFileStamp
{
	int64 Size = 0;
	int64 ModifiedNs = 0;
	int64 ChangedNs = 0;
	FFileIdentity Identity;

	bool operator==(const FFileStamp&) const = default;
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "archives copy values in host byte order, which must be little-endian");

class HOSTCORE_API FArchive
{
public:
	FArchive() = default;
	virtual ~FArchive() = default;
	FArchive(const FArchive&) = delete;
	FArchive& operator=(const FArchive&) = delete;

	// Copies Num bytes between V and the archive (into V when loading). The base does nothing.
	virtual void Serialize(void* V, int64 Num);
	virtual void Seek(int64 InPos);
	// Position of the next byte; INDEX_NONE when the archive has no position.
	virtual int64 Tell();
	// Size in bytes; INDEX_NONE when unknown.
	virtual int64 TotalSize();
	// The base: Tell() is known and at or past TotalSize().
	virtual bool AtEnd();
	// Writes out what is buffered.
	virtual void Flush();
	// Flushes and releases what the archive holds; true when it has no error.
	virtual bool Close();
	virtual FString GetArchiveName() const;
	// The file an archive over a file has open, which stays the same when the file is renamed or
	// deleted; false for archives that hold no file (the base).
	virtual bool GetFileIdentity(FFileIdentity& OutIdentity);
	// The stamp of the file an archive over a file has open, as it is now (what
	// IFileManager::GetFileStamp gives for its path while nothing replaced it); false for archives
	// that hold no file (the base).
	virtual bool GetFileStamp(FFileStamp& OutStamp);
	// The permission bits (0777 and the set-id and sticky bits) of the file an archive over a
	// file has open; false for archives that hold no file (the base) or cannot tell.
	virtual bool GetFilePermissions(uint32& OutMode);
	// How many of the bytes from Tell() on a loading archive already holds in memory (never past
	// TotalSize()), with OutBytes pointing at them: what Serialize would copy out, to be looked at
	// in place. They stay valid until the archive is next read, written, closed or destroyed.
	// 0 when it holds none (the base).
	virtual int64 GetLoadedBytes(const uint8*& OutBytes);
	// For a loading archive over a file: a read smaller than its block is served from a block of
	// at most Bytes read from the file at the read's position (never fewer than the read needs),
	// for a reader that skips most of what lies between its reads; 0 or less restores the
	// archive's own block. A hint: archives that hold no file (the base) ignore it.
	virtual void SetReadBlockSize(int64 Bytes);
	// Memory accounting: Num bytes in use of Max allocated. Only counting archives react.
	virtual void CountBytes(SIZE_T Num, SIZE_T Max);

	// Little-endian storage of one value: bytes are copied as they are on this host.
	void ByteOrderSerialize(void* V, int64 Length) { Serialize(V, Length); }

	bool IsLoading() const { return bIsLoading; }
	bool IsSaving() const { return bIsSaving; }
	// Loading and saving exclude each other.
	void SetIsLoading(bool bLoading);
	void SetIsSaving(bool bSaving);
	bool IsPersistent() const { return bIsPersistent; }
	void SetIsPersistent(bool bPersistent) { bIsPersistent = bPersistent; }
	bool IsCountingMemory() const { return bIsCountingMemory; }

	bool IsError() const { return bIsError; }
	void SetError() { bIsError = true; }
	void ClearError() { bIsError = false; }

	// Largest string or array payload (in bytes) a load accepts; 0 = no limit.
	int64 GetMaxSerializeSize() const { return MaxSerializeSize; }
	void SetMaxSerializeSize(int64 InMaxSerializeSize) { MaxSerializeSize = InMaxSerializeSize; }

	// Saves every string as UTF-16, also pure ASCII ones.
	bool IsForcingUnicode() const { return bForceUnicode; }
	void SetForceUnicode(bool bInForceUnicode) { bForceUnicode = bInForceUnicode; }

	const FCustomVersionContainer& GetCustomVersions() const { return CustomVersions; }
	void SetCustomVersions(const FCustomVersionContainer& InContainer) { CustomVersions = InContainer; }
	void SetCustomVersion(const FGuid& Key, int32 Version, const FString& FriendlyName) { CustomVersions.SetVersion(Key, Version, FriendlyName); }
	void ResetCustomVersions() { CustomVersions.Empty(); }
	// The archive's version of Key, or -1 when it has none.
	int32 CustomVer(const FGuid& Key) const;

	// Bytes a load may still take, or -1 when the archive cannot tell.
	int64 GetRemainingBytes();

	friend FArchive& operator<<(FArchive& Ar, int8& Value) { Ar.ByteOrderSerialize(&Value, sizeof(Value)); return Ar; }
	friend FArchive& operator<<(FArchive& Ar, uint8& Value) { Ar.ByteOrderSerialize(&Value, sizeof(Value)); return Ar; }
	friend FArchive& operator<<(FArchive& Ar, int16& Value) { Ar.ByteOrderSerialize(&Value, sizeof(Value)); return Ar; }
	friend FArchive& operator<<(FArchive& Ar, uint16& Value) { Ar.ByteOrderSerialize(&Value, sizeof(Value)); return Ar; }
	friend FArchive& operator<<(FArchive& Ar, int32& Value) { Ar.ByteOrderSerialize(&Value, sizeof(Value)); return Ar; }
	friend FArchive& operator<<(FArchive& Ar, uint32& Value) { Ar.ByteOrderSerialize(&Value, sizeof(Value)); return Ar; }
	friend FArchive& operator<<(FArchive& Ar, int64& Value) { Ar.ByteOrderSerialize(&Value, sizeof(Value)); return Ar; }
	friend FArchive& operator<<(FArchive& Ar, uint64& Value) { Ar.ByteOrderSerialize(&Value, sizeof(Value)); return Ar; }
	friend FArchive& operator<<(FArchive& Ar, float& Value) { Ar.ByteOrderSerialize(&Value, sizeof(Value)); return Ar; }
	friend FArchive& operator<<(FArchive& Ar, double& Value) { Ar.ByteOrderSerialize(&Value, sizeof(Value)); return Ar; }
	// Flags are stored as uint32 0/1 by their owners; a bool has no storage of its own.
	friend FArchive& operator<<(FArchive& Ar, bool& Value) = delete;

	// int32 count; 0 = empty; > 0: count 8-bit characters; < 0: -count UTF-16 units. The count
	// includes the terminating zero. A load over the size limit sets the error state and yields "".
	friend HOSTCORE_API FArchive& operator<<(FArchive& Ar, FString& Value);
	// int32 count, then the bytes. A load over the size limit or the remaining bytes sets the
	// error state and yields an empty array.
	friend HOSTCORE_API FArchive& operator<<(FArchive& Ar, TArray<uint8>& Value);
	friend HOSTCORE_API FArchive& operator<<(FArchive& Ar, FGuid& Value);
	friend HOSTCORE_API FArchive& operator<<(FArchive& Ar, FDateTime& Value);
	friend HOSTCORE_API FArchive& operator<<(FArchive& Ar, FCustomVersionContainer& Value);

protected:
	void SetIsCountingMemory(bool bCounting) { bIsCountingMemory = bCounting; }

private:
	bool bIsLoading = false;
	bool bIsSaving = false;
	bool bIsPersistent = false;
	bool bIsCountingMemory = false;
	bool bIsError = false;
	bool bForceUnicode = false;
	int64 MaxSerializeSize = 0;
	FCustomVersionContainer CustomVersions;
};

// Saves Value with one byte per character whatever the force-unicode switch says; characters
// above 0x7F are stored as '?'. Saving archives only. Returns how many characters were replaced.
HOSTCORE_API int32 SaveStringAsAnsi(FArchive& Ar, const FString& Value);

// Heap bytes held by a value, for memory-counting archives.
template <typename T>
void CountHeapBytes(FArchive& Ar, const TArray<T>& Array)
{
	Ar.CountBytes(static_cast<SIZE_T>(Array.Num()) * sizeof(T), static_cast<SIZE_T>(Array.Max()) * sizeof(T));
}
HOSTCORE_API void CountHeapBytes(FArchive& Ar, const FString& Text);
