// FLargeMemoryReader: a loading archive over a caller-owned block of bytes of 64-bit size. It
// neither owns nor copies the bytes, which must outlive it. A read past the end sets the error
// state and copies nothing.
#pragma once

#include "Serialization/MemoryArchive.h"

enum class ELargeMemoryReaderFlags : uint8
{
	None = 0,
	Persistent = 0x2,
};

class HOSTCORE_API FLargeMemoryReader : public FMemoryArchive
{
public:
	// A null Data or a negative Num gives an empty reader.
	FLargeMemoryReader(const uint8* InData, int64 InNum, ELargeMemoryReaderFlags InFlags = ELargeMemoryReaderFlags::None, const FString& InArchiveName = FString());

	virtual void Serialize(void* V, int64 Num) override { ReadBytes(Data, Size, V, Num); }
	virtual int64 TotalSize() override { return Size; }
	virtual FString GetArchiveName() const override;
	virtual int64 GetLoadedBytes(const uint8*& OutBytes) override { return LoadedBytes(Data, Size, OutBytes); }

	const uint8* GetData() const { return Data; }

private:
	const uint8* Data;
	int64 Size;
	FString ArchiveName;
};
