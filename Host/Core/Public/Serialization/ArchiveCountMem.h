// FArchiveCountMem: adds up what values report through CountBytes (bytes in use and bytes
// allocated). It neither loads nor saves.
#pragma once

#include "Serialization/Archive.h"

class HOSTCORE_API FArchiveCountMem : public FArchive
{
public:
	FArchiveCountMem() { SetIsCountingMemory(true); }

	virtual void CountBytes(SIZE_T InNum, SIZE_T InMax) override
	{
		Num += InNum;
		Max += InMax;
	}
	virtual FString GetArchiveName() const override { return FString(u"FArchiveCountMem"); }

	SIZE_T GetNum() const { return Num; }
	SIZE_T GetMax() const { return Max; }

private:
	SIZE_T Num = 0;
	SIZE_T Max = 0;
};
