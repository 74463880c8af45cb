// Base of the archives over bytes in memory: a position and the seek rules they share.
#pragma once

#include "Serialization/Archive.h"

class HOSTCORE_API FMemoryArchive : public FArchive
{
public:
	// A negative position sets the error state and leaves the position unchanged.
	virtual void Seek(int64 InPos) override;
	virtual int64 Tell() override { return Offset; }

protected:
	// Copies Num bytes at Offset of [Data, Data + Size) into V and advances; a read that does
	// not fit sets the error state, copies nothing and leaves the position unchanged.
	void ReadBytes(const uint8* Data, int64 Size, void* V, int64 Num);
	// The bytes of [Data, Data + Size) from Offset on, for GetLoadedBytes.
	int64 LoadedBytes(const uint8* Data, int64 Size, const uint8*& OutBytes) const
	{
		const bool bInside = Data && Offset >= 0 && Offset < Size;
		OutBytes = bInside ? Data + Offset : nullptr;
		return bInside ? Size - Offset : 0;
	}

	int64 Offset = 0;
};
