/*
 * Creates random 128-bit identifiers held as four 32-bit parts, and converts them to and from
 * hexadecimal text. Parse accepts both forms that ToString writes.
 */
#include "Misc/Guid.h"

#include <random>

FGuid FGuid::NewGuid()
{
	// One engine per thread, so no lock is needed.
	thread_local std::mt19937_64 Engine(std::random_device{}());
	FGuid Guid;
	do
	{
		const uint64 High = Engine();
		const uint64 Low = Engine();
		Guid = FGuid(static_cast<uint32>(High >> 32), static_cast<uint32>(High), static_cast<uint32>(Low >> 32), static_cast<uint32>(Low));
	} while (!Guid.IsValid());
	return Guid;
}

FString FGuid::ToString(EGuidFormats::Type Format) const
{
	if (Format == EGuidFormats::Type::DigitsWithHyphens)
	{
		// B and C are split into halves for the 8-4-4-4-12 grouping: B = 0x9ABCDEF0 prints as
		// "9ABC-DEF0".
		return FString::Printf(u"%08X-%04X-%04X-%04X-%04X%08X", A, B >> 16, B & 0xFFFF, C >> 16, C & 0xFFFF, D);
	}
	return FString::Printf(u"%08X%08X%08X%08X", A, B, C, D);
}

bool FGuid::Parse(const FString& Text, FGuid& OutGuid)
{
	// Hyphens are removed wherever they stand; only the 32 digits count.
	const FString Digits = Text.Replace(u"-", u"");
	if (Digits.Len() != 32)
	{
		return false;
	}
	uint32 Parts[4] = {};
	for (int32 Index = 0; Index < 32; ++Index)
	{
		const TCHAR Char = Digits[Index];
		uint32 Value = 0;
		if (Char >= u'0' && Char <= u'9')
		{
			Value = Char - u'0';
		}
		else if (Char >= u'a' && Char <= u'f')
		{
			Value = Char - u'a' + 10;
		}
		else if (Char >= u'A' && Char <= u'F')
		{
			Value = Char - u'A' + 10;
		}
		else
		{
			return false;
		}
		// Eight digits fill each part, highest first: "1" then "F" gives 0x1F.
		Parts[Index / 8] = (Parts[Index / 8] << 4) | Value;
	}
	OutGuid = FGuid(Parts[0], Parts[1], Parts[2], Parts[3]);
	return true;
}
