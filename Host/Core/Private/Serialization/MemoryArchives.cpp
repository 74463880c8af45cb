/*
 * Reads from and writes to memory through a shared Offset that Seek moves and transfers advance.
 * Seek accepts positions past the end: a later ReadBytes then fails, while the writer fills the
 * gap with zeros. Requests out of range set the error state and leave both data and Offset
 * untouched.
 */
#include "Serialization/ArchiveCountMem.h"
#include "Serialization/LargeMemoryReader.h"
#include "Serialization/MemoryReader.h"
#include "Serialization/MemoryWriter.h"

#include <cstring>

void FMemoryArchive::Seek(int64 InPos)
{
	if (InPos < 0)
	{
		SetError();
		return;
	}
	Offset = InPos;
}

void FMemoryArchive::ReadBytes(const uint8* Data, int64 Size, void* V, int64 Num)
{
	// Comparing with Size - Offset avoids the overflow that Offset + Num could hit.
	if (Num < 0 || Offset > Size || Num > Size - Offset)
	{
		SetError();
		return;
	}
	if (Num > 0)
	{
		std::memcpy(V, Data + Offset, static_cast<SIZE_T>(Num));
		Offset += Num;
	}
}

FMemoryWriter::FMemoryWriter(TArray<uint8>& InBytes, bool bInIsPersistent, bool bSetOffset, const FString& InArchiveName) : Bytes(InBytes), ArchiveName(InArchiveName)
{
	SetIsSaving(true);
	SetIsPersistent(bInIsPersistent);
	if (bSetOffset)
	{
		Offset = Bytes.Num();
	}
}

void FMemoryWriter::Serialize(void* V, int64 Num)
{
	// Array sizes are int32, so a write may not end beyond INT32_MAX.
	if (Num < 0 || Offset > INT32_MAX || Num > INT32_MAX - Offset)
	{
		SetError();
		return;
	}
	if (Num == 0)
	{
		return;
	}
	const int64 End = Offset + Num;
	if (End > Bytes.Num())
	{
		// With 4 bytes present, a 2-byte write at offset 6 adds 2 zeros, then 2 raw bytes that the
		// copy fills. Writes inside existing data overwrite it without growing the array.
		if (Offset > Bytes.Num())
		{
			Bytes.AddZeroed(static_cast<int32>(Offset - Bytes.Num()));
		}
		Bytes.AddUninitialized(static_cast<int32>(End - Bytes.Num()));
	}
	std::memcpy(Bytes.GetData() + Offset, V, static_cast<SIZE_T>(Num));
	Offset = End;
}

FString FMemoryWriter::GetArchiveName() const
{
	return ArchiveName.IsEmpty() ? FString(u"FMemoryWriter") : ArchiveName;
}

FMemoryReader::FMemoryReader(const TArray<uint8>& InBytes, bool bInIsPersistent, const FString& InArchiveName) : Bytes(InBytes), ArchiveName(InArchiveName)
{
	SetIsLoading(true);
	SetIsPersistent(bInIsPersistent);
}

FString FMemoryReader::GetArchiveName() const
{
	return ArchiveName.IsEmpty() ? FString(u"FMemoryReader") : ArchiveName;
}

FLargeMemoryReader::FLargeMemoryReader(const uint8* InData, int64 InNum, ELargeMemoryReaderFlags InFlags, const FString& InArchiveName)
	: Data(InData), Size(InData && InNum > 0 ? InNum : 0), ArchiveName(InArchiveName)
{
	SetIsLoading(true);
	SetIsPersistent((static_cast<uint8>(InFlags) & static_cast<uint8>(ELargeMemoryReaderFlags::Persistent)) != 0);
}

FString FLargeMemoryReader::GetArchiveName() const
{
	return ArchiveName.IsEmpty() ? FString(u"FLargeMemoryReader") : ArchiveName;
}
