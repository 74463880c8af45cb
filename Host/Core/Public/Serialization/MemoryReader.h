// FMemoryReader: a loading archive over a caller-owned byte array (not copied; it must outlive
// the reader). A read past the end sets the error state and copies nothing.
#pragma once

#include "Serialization/MemoryArchive.h"

class HOSTCORE_API FMemoryReader : public FMemoryArchive
{
public:
	explicit FMemoryReader(const TArray<uint8>& InBytes, bool bInIsPersistent = false, const FString& InArchiveName = FString());
	// The reader keeps a reference: a temporary array would be gone before the first read.
	FMemoryReader(TArray<uint8>&& InBytes, bool bInIsPersistent = false, const FString& InArchiveName = FString()) = delete;

	virtual void Serialize(void* V, int64 Num) override { ReadBytes(Bytes.GetData(), Bytes.Num(), V, Num); }
	virtual int64 TotalSize() override { return Bytes.Num(); }
	virtual FString GetArchiveName() const override;
	virtual int64 GetLoadedBytes(const uint8*& OutBytes) override { return LoadedBytes(Bytes.GetData(), Bytes.Num(), OutBytes); }

private:
	const TArray<uint8>& Bytes;
	FString ArchiveName;
};
