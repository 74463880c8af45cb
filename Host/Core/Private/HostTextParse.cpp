/*
 * Converts text to numbers and booleans, and floats to text. Each parser trims the text first, and
 * the numeric ones then narrow it to ASCII, step over one plus sign and require from_chars to use
 * up the rest. Results go through a local value, so the caller's variable keeps its old content
 * when parsing fails.
 */
#include "HostTextParse.h"

#include <charconv>
#include <cmath>
#include <string>

namespace HostPrivate
{
	namespace
	{
		// ASCII only: a number never needs more, and anything else makes the text invalid.
		bool ToTrimmedAscii(const FString& Text, std::string& Out)
		{
			const FString Trimmed = Text.TrimStartAndEnd();
			Out.clear();
			Out.reserve(Trimmed.Len());
			for (int32 Index = 0; Index < Trimmed.Len(); ++Index)
			{
				const TCHAR Char = Trimmed[Index];
				if (Char >= 0x80)
				{
					return false;
				}
				Out.push_back(static_cast<char>(Char));
			}
			// Blank text fails here, which lets SkipPlusSign read the first character without a
			// length check.
			return !Out.empty();
		}

		// from_chars takes no '+'; one is allowed in front of digits, but not "+" alone or "+-".
		bool SkipPlusSign(const char*& Begin, const char* End)
		{
			if (*Begin != '+')
			{
				return true;
			}
			++Begin;
			return Begin != End && *Begin != '-';
		}
	}

	bool ParseStrictInt64(const FString& Text, int64& OutValue)
	{
		std::string Ascii;
		if (!ToTrimmedAscii(Text, Ascii))
		{
			return false;
		}
		const char* Begin = Ascii.data();
		const char* End = Begin + Ascii.size();
		if (!SkipPlusSign(Begin, End))
		{
			return false;
		}
		int64 Value = 0;
		const std::from_chars_result Result = std::from_chars(Begin, End, Value, 10);
		// "12abc" stops before End, and a number too large for 64 bits sets ec; both are refused.
		if (Result.ec != std::errc() || Result.ptr != End)
		{
			return false;
		}
		OutValue = Value;
		return true;
	}

	bool ParseStrictDouble(const FString& Text, double& OutValue)
	{
		std::string Ascii;
		if (!ToTrimmedAscii(Text, Ascii))
		{
			return false;
		}
		const char* Begin = Ascii.data();
		const char* End = Begin + Ascii.size();
		if (!SkipPlusSign(Begin, End))
		{
			return false;
		}
		double Value = 0.0;
		const std::from_chars_result Result = std::from_chars(Begin, End, Value, std::chars_format::general);
		// from_chars accepts "inf" and "nan", so finiteness needs its own check.
		if (Result.ec != std::errc() || Result.ptr != End || !std::isfinite(Value))
		{
			return false;
		}
		OutValue = Value;
		return true;
	}

	bool ParseStrictBool(const FString& Text, bool& OutValue)
	{
		const FString Trimmed = Text.TrimStartAndEnd();
		static const TCHAR* const TrueWords[] = {u"true", u"yes", u"on"};
		static const TCHAR* const FalseWords[] = {u"false", u"no", u"off"};
		for (const TCHAR* Word : TrueWords)
		{
			if (Trimmed.Equals(Word, ESearchCase::IgnoreCase))
			{
				OutValue = true;
				return true;
			}
		}
		for (const TCHAR* Word : FalseWords)
		{
			if (Trimmed.Equals(Word, ESearchCase::IgnoreCase))
			{
				OutValue = false;
				return true;
			}
		}
		int64 Number = 0;
		// Reached only when no word matched: "2" gives true and "0" false, while "1.5" is not an
		// integer and fails.
		if (ParseStrictInt64(Trimmed, Number))
		{
			OutValue = Number != 0;
			return true;
		}
		return false;
	}

	FString FloatToString(float Value)
	{
		char Buffer[64];
		const std::to_chars_result Result = std::to_chars(Buffer, Buffer + sizeof(Buffer), Value);
		std::string Text(Buffer, Result.ptr);
		// 20.0f prints as "20" and becomes "20.0"; text with an exponent, such as "1e+20", is left
		// as it is, and so are infinities and NaN.
		if (std::isfinite(Value) && Text.find_first_of(".e") == std::string::npos)
		{
			Text += ".0";
		}
		return FString::FromUtf8(Text);
	}
}
