// FMemoryWriter: a saving archive that writes into a caller-owned byte array at its position,
// overwriting what is there and growing the array at the end. The array must outlive the writer.
#pragma once

#include "Serialization/MemoryArchive.h"

class HOSTCORE_API FMemoryWriter : public FMemoryArchive
{
public:
	// bSetOffset starts at the end of what Bytes holds (appending) instead of at 0.
	explicit FMemoryWriter(TArray<uint8>& InBytes, bool bInIsPersistent = false, bool bSetOffset = false, const FString& InArchiveName = FString());

	// Writing past the end first fills the gap with zeros. A write that would grow the array past
	// its int32 size limit sets the error state and writes nothing.
	virtual void Serialize(void* V, int64 Num) override;
	virtual int64 TotalSize() override { return Bytes.Num(); }
	virtual FString GetArchiveName() const override;

private:
	TArray<uint8>& Bytes;
	FString ArchiveName;
};
