/*
 * Implements the default behaviour of the archive base class and the operators that move strings,
 * byte arrays, GUIDs and dates through an archive. One operator serves both directions and
 * branches on IsLoading, so the load and save halves must keep the same layout. Strings and byte
 * arrays start with an int32 count, which is checked against the archive's limits before memory is
 * allocated for the payload. Failures are recorded in the archive's error state, which the loaders
 * test before they use what was read.
 */
#include "Serialization/Archive.h"

#include "Logging/LogMacros.h"

#include <string>

HOST_DEFINE_LOG_CATEGORY_STATIC(LogSerialization, Log, All);

namespace
{
	// With no size to check against, a payload above this is taken as damage rather than data.
	constexpr int64 MaxUncheckedPayloadBytes = int64(1) << 28;

	// Whether a load of PayloadBytes may go ahead; sets the error state when not.
	bool CheckLoadSize(FArchive& Ar, int64 PayloadBytes)
	{
		const int64 Limit = Ar.GetMaxSerializeSize();
		const int64 Remaining = Ar.GetRemainingBytes();
		// A Limit of 0 or less means no limit, and a negative Remaining means the size is unknown;
		// only then does the fixed ceiling apply. With Limit 100 and Remaining 40, a payload of 50
		// passes the first test but fails the second.
		const bool bTooLarge = PayloadBytes < 0 || (Limit > 0 && PayloadBytes > Limit) || (Remaining >= 0 && PayloadBytes > Remaining) || (Remaining < 0 && PayloadBytes > MaxUncheckedPayloadBytes);
		if (bTooLarge)
		{
			Ar.SetError();
		}
		return !bTooLarge;
	}

	void LoadString(FArchive& Ar, FString& Value)
	{
		Value.Empty();
		int32 SaveNum = 0;
		Ar << SaveNum;
		if (Ar.IsError() || SaveNum == 0)
		{
			return;
		}
		// INT32_MIN has no positive int32 counterpart, so the negation below would overflow.
		if (SaveNum == INT32_MIN)
		{
			Ar.SetError();
			return;
		}
		// The sign selects the encoding and the magnitude counts units with the terminator: "abc"
		// is 4 and 4 bytes when narrow, -4 and 8 bytes when wide.
		const bool bWide = SaveNum < 0;
		const int32 Count = bWide ? -SaveNum : SaveNum;
		const int64 ByteSize = int64(Count) * (bWide ? 2 : 1);
		if (!CheckLoadSize(Ar, ByteSize))
		{
			HOST_LOG(LogSerialization, Log, u"String of %lld bytes refused while loading %s (limit %lld)", ByteSize, Ar.GetArchiveName(), Ar.GetMaxSerializeSize());
			return;
		}
		// The last unit is the terminator; it is dropped whatever it holds.
		std::u16string Units;
		if (bWide)
		{
			Units.resize(Count);
			Ar.Serialize(Units.data(), ByteSize);
		}
		else
		{
			std::string Narrow(Count, '\0');
			Ar.Serialize(Narrow.data(), ByteSize);
			Units.resize(Count);
			for (int32 Index = 0; Index < Count; ++Index)
			{
				// Going through uint8 keeps bytes from 0x80 up in the range 128 to 255; a signed
				// char would extend its sign into the wide unit.
				Units[Index] = static_cast<TCHAR>(static_cast<uint8>(Narrow[Index]));
			}
		}
		// Value was emptied at the start, so a failed read leaves it empty rather than partly
		// filled.
		if (Ar.IsError())
		{
			return;
		}
		// Count is at least 1 here, so the subtraction cannot go below zero.
		Units.resize(Count - 1);
		Value = FString(std::move(Units));
	}

	void SaveNarrow(FArchive& Ar, const FString& Value, int32* OutReplaced)
	{
		const int32 Len = Value.Len();
		int32 SaveNum = Len + 1;
		Ar << SaveNum;
		std::string Narrow(Len + 1, '\0');
		for (int32 Index = 0; Index < Len; ++Index)
		{
			const TCHAR Char = Value[Index];
			if (Char < 0x80)
			{
				Narrow[Index] = static_cast<char>(Char);
			}
			else
			{
				Narrow[Index] = '?';
				if (OutReplaced)
				{
					++*OutReplaced;
				}
			}
		}
		Ar.Serialize(Narrow.data(), SaveNum);
	}
}

void FArchive::Serialize(void*, int64) {}

void FArchive::Seek(int64) {}

int64 FArchive::Tell()
{
	return INDEX_NONE;
}

int64 FArchive::TotalSize()
{
	return INDEX_NONE;
}

bool FArchive::AtEnd()
{
	const int64 Pos = Tell();
	const int64 Size = TotalSize();
	// An unknown position or size (INDEX_NONE) counts as not at the end.
	return Pos >= 0 && Size >= 0 && Pos >= Size;
}

void FArchive::Flush() {}

bool FArchive::GetFileIdentity(FFileIdentity& /*OutIdentity*/)
{
	return false;
}

bool FArchive::GetFileStamp(FFileStamp& /*OutStamp*/)
{
	return false;
}

bool FArchive::GetFilePermissions(uint32& /*OutMode*/)
{
	return false;
}

void FArchive::SetReadBlockSize(int64 /*Bytes*/)
{
}

int64 FArchive::GetLoadedBytes(const uint8*& OutBytes)
{
	OutBytes = nullptr;
	return 0;
}

bool FArchive::Close()
{
	// Flush comes first so that an error it raises is included in the result.
	Flush();
	return !IsError();
}

FString FArchive::GetArchiveName() const
{
	return FString(u"FArchive");
}

void FArchive::CountBytes(SIZE_T, SIZE_T) {}

void FArchive::SetIsLoading(bool bLoading)
{
	// Turning one mode on turns the other off, but turning it off leaves the other alone, so both
	// can be false.
	bIsLoading = bLoading;
	if (bLoading)
	{
		bIsSaving = false;
	}
}

void FArchive::SetIsSaving(bool bSaving)
{
	bIsSaving = bSaving;
	if (bSaving)
	{
		bIsLoading = false;
	}
}

int32 FArchive::CustomVer(const FGuid& Key) const
{
	const FCustomVersion* Found = CustomVersions.GetVersion(Key);
	return Found ? Found->Version : -1;
}

int64 FArchive::GetRemainingBytes()
{
	const int64 Size = TotalSize();
	const int64 Pos = Tell();
	if (Size < 0 || Pos < 0)
	{
		return -1;
	}
	// A position past the end gives 0, because a negative result would read as "unknown".
	return Pos < Size ? Size - Pos : 0;
}

FArchive& operator<<(FArchive& Ar, FString& Value)
{
	if (Ar.IsLoading())
	{
		LoadString(Ar, Value);
		return Ar;
	}
	const int32 Len = Value.Len();
	if (Len == 0)
	{
		int32 Zero = 0;
		Ar << Zero;
		return Ar;
	}
	// Len + 1 would overflow int32.
	if (Len == INT32_MAX)
	{
		Ar.SetError();
		return Ar;
	}
	if (Ar.IsForcingUnicode() || !Value.IsPureAnsi())
	{
		int32 SaveNum = -(Len + 1);
		Ar << SaveNum;
		// Saving only reads the units, terminator included.
		Ar.Serialize(const_cast<TCHAR*>(*Value), int64(Len + 1) * 2);
	}
	else
	{
		SaveNarrow(Ar, Value, nullptr);
	}
	return Ar;
}

int32 SaveStringAsAnsi(FArchive& Ar, const FString& Value)
{
	if (!Ar.IsSaving())
	{
		Ar.SetError();
		return 0;
	}
	if (Value.IsEmpty())
	{
		int32 Zero = 0;
		Ar << Zero;
		return 0;
	}
	int32 Replaced = 0;
	// Each UTF-16 unit from 0x80 up becomes one '?', so "né" is stored as "n?" and returns 1,
	// while a surrogate pair counts as 2.
	SaveNarrow(Ar, Value, &Replaced);
	if (Replaced > 0)
	{
		HOST_LOG(LogSerialization, Log, u"Saved \"%s\" as ANSI: %d characters replaced by '?'", Value, Replaced);
	}
	return Replaced;
}

FArchive& operator<<(FArchive& Ar, TArray<uint8>& Value)
{
	if (Ar.IsLoading())
	{
		Value.Reset();
		int32 Count = 0;
		Ar << Count;
		if (Ar.IsError() || Count == 0)
		{
			return Ar;
		}
		// This also refuses a negative Count, before it reaches the allocation.
		if (!CheckLoadSize(Ar, Count))
		{
			HOST_LOG(LogSerialization, Log, u"Byte array of %d bytes refused while loading %s", Count, Ar.GetArchiveName());
			return Ar;
		}
		Value.SetNumUninitialized(Count);
		Ar.Serialize(Value.GetData(), Count);
		if (Ar.IsError())
		{
			// Drops the uninitialized or partly read bytes.
			Value.Reset();
		}
		return Ar;
	}
	int32 Count = Value.Num();
	Ar << Count;
	Ar.Serialize(Value.GetData(), Count);
	return Ar;
}

FArchive& operator<<(FArchive& Ar, FGuid& Value)
{
	return Ar << Value.A << Value.B << Value.C << Value.D;
}

FArchive& operator<<(FArchive& Ar, FDateTime& Value)
{
	int64 Ticks = Value.GetTicks();
	Ar << Ticks;
	// After a failed load Value keeps its earlier date.
	if (Ar.IsLoading() && !Ar.IsError())
	{
		Value = FDateTime(Ticks);
	}
	return Ar;
}

FArchive& operator<<(FArchive& Ar, FCustomVersionContainer& Value)
{
	Value.Serialize(Ar);
	return Ar;
}

void CountHeapBytes(FArchive& Ar, const FString& Text)
{
	const SIZE_T Allocated = Text.GetAllocatedSize();
	// The first figure is the bytes in use, terminator included, and the second the bytes
	// reserved; a string without an allocation counts 0 for both.
	Ar.CountBytes(Allocated ? (SIZE_T(Text.Len()) + 1) * sizeof(TCHAR) : 0, Allocated);
}
