/*
 * Implements a UTF-16 string with UTF-8 conversion, comparison, search, slicing, hashing, number
 * parsing and a printf-style formatter. Operations that ignore case go through FoldCase, which
 * knows only ASCII and Latin-1 letters and maps one unit to one unit, so equality, search
 * positions and hashes agree. The slicing methods clamp their counts and positions to the string
 * instead of failing. Lengths and positions count UTF-16 units, so a character outside the basic
 * plane counts as two.
 */
#include "Containers/String.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace
{
	bool IsWhiteSpace(TCHAR Char)
	{
		return Char == u' ' || Char == u'\t' || Char == u'\r' || Char == u'\n' || Char == u'\v' || Char == u'\f';
	}

	// Picks the shortest form and spreads the bits over it, six per trailing byte. U+20AC takes
	// three bytes: 0xE2, 0x82, 0xAC. ToUtf8 replaces lone surrogates before they get here.
	void AppendUtf8(std::string& Out, uint32 CodePoint)
	{
		if (CodePoint < 0x80)
		{
			Out += static_cast<char>(CodePoint);
		}
		else if (CodePoint < 0x800)
		{
			Out += static_cast<char>(0xC0 | (CodePoint >> 6));
			Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
		}
		else if (CodePoint < 0x10000)
		{
			Out += static_cast<char>(0xE0 | (CodePoint >> 12));
			Out += static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F));
			Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
		}
		else
		{
			Out += static_cast<char>(0xF0 | (CodePoint >> 18));
			Out += static_cast<char>(0x80 | ((CodePoint >> 12) & 0x3F));
			Out += static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F));
			Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
		}
	}

	// The result has the same length as the input, so an index found in folded text is also valid
	// in the original.
	std::u16string FoldString(std::u16string_view Text)
	{
		std::u16string Result(Text);
		for (TCHAR& Char : Result)
		{
			Char = FoldCase(Char);
		}
		return Result;
	}

	// Start is a bound on where the match begins: the lowest position for a forward search and the
	// highest for a backward one, where npos means no bound.
	std::u16string_view::size_type FindIn(std::u16string_view Hay, std::u16string_view Needle, ESearchCase::Type Case, bool bFromEnd, std::u16string_view::size_type Start)
	{
		if (Case == ESearchCase::CaseSensitive)
		{
			return bFromEnd ? Hay.rfind(Needle, Start) : Hay.find(Needle, Start);
		}
		const std::u16string FoldedHay = FoldString(Hay);
		const std::u16string FoldedNeedle = FoldString(Needle);
		return bFromEnd ? FoldedHay.rfind(FoldedNeedle, Start) : FoldedHay.find(FoldedNeedle, Start);
	}
}

TCHAR FoldCase(TCHAR Char)
{
	if (Char >= u'A' && Char <= u'Z')
	{
		return static_cast<TCHAR>(Char + 32);
	}
	// These are the Latin-1 capitals, whose small forms lie 32 higher, such as 0xC4 and 0xE4. 0xD7
	// sits among them but is the multiplication sign, and 0xDF is a small letter, so both stay as
	// they are.
	if (Char >= 0xC0 && Char <= 0xDE && Char != 0xD7)
	{
		return static_cast<TCHAR>(Char + 32);
	}
	return Char;
}

FString::FString(const char* Utf8) : FString(FromUtf8(Utf8 ? std::string_view(Utf8) : std::string_view())) {}

FString::FString(const std::string& Utf8) : FString(FromUtf8(Utf8)) {}

FString FString::FromUtf8(std::string_view Utf8)
{
	std::u16string Result;
	// No sequence yields more units than it has bytes (four bytes give two units), so this is
	// enough for the whole result.
	Result.reserve(Utf8.size());
	SIZE_T Index = 0;
	while (Index < Utf8.size())
	{
		const uint8 Lead = static_cast<uint8>(Utf8[Index]);
		uint32 CodePoint = 0xFFFD;
		SIZE_T Extra = 0;
		if (Lead < 0x80)
		{
			CodePoint = Lead;
		}
		else if ((Lead & 0xE0) == 0xC0)
		{
			CodePoint = Lead & 0x1F;
			Extra = 1;
		}
		else if ((Lead & 0xF0) == 0xE0)
		{
			CodePoint = Lead & 0x0F;
			Extra = 2;
		}
		else if ((Lead & 0xF8) == 0xF0)
		{
			CodePoint = Lead & 0x07;
			Extra = 3;
		}
		else
		{
			// A stray continuation byte, or a byte from 0xF8 up, cannot start a character. It
			// becomes one replacement character, and decoding goes on at the next byte.
			++Index;
			Result += static_cast<TCHAR>(0xFFFD);
			continue;
		}
		// Index + Extra is the last byte the lead asks for. When the text ends before it, the loop
		// is skipped and nothing is read past the end.
		bool bValid = Index + Extra < Utf8.size();
		for (SIZE_T Offset = 1; bValid && Offset <= Extra; ++Offset)
		{
			const uint8 Next = static_cast<uint8>(Utf8[Index + Offset]);
			if ((Next & 0xC0) != 0x80)
			{
				bValid = false;
				break;
			}
			// Each continuation byte adds six bits. For 0xE2 0x82 0xAC the value goes from 0x02 to
			// 0x82 to 0x20AC.
			CodePoint = (CodePoint << 6) | (Next & 0x3F);
		}
		if (!bValid)
		{
			Result += static_cast<TCHAR>(0xFFFD);
			// Only the lead is skipped, so a good character after it survives: 0xC3 0x41 gives a
			// replacement character and then "A".
			++Index;
			continue;
		}
		Index += Extra + 1;
		if (CodePoint >= 0x10000)
		{
			// Beyond 16 bits a surrogate pair is needed. U+1F600 leaves 0xF600, whose upper part
			// 0x3D gives 0xD83D and whose low ten bits 0x200 give 0xDE00.
			CodePoint -= 0x10000;
			Result += static_cast<TCHAR>(0xD800 + (CodePoint >> 10));
			Result += static_cast<TCHAR>(0xDC00 + (CodePoint & 0x3FF));
		}
		else
		{
			Result += static_cast<TCHAR>(CodePoint);
		}
	}
	return FString(std::move(Result));
}

std::string FString::ToUtf8() const
{
	// Paths and names are mostly ASCII: a leading run of it goes over unit for unit.
	SIZE_T Ascii = 0;
	while (Ascii < Data.size() && Data[Ascii] < 0x80)
	{
		++Ascii;
	}
	std::string Out(Data.begin(), Data.begin() + static_cast<std::ptrdiff_t>(Ascii));
	if (Ascii == Data.size())
	{
		return Out;
	}
	Out.reserve(Data.size() + 8);
	for (SIZE_T Index = Ascii; Index < Data.size(); ++Index)
	{
		uint32 Unit = Data[Index];
		// A high surrogate directly followed by a low one is joined and both units are consumed:
		// 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
		if (Unit >= 0xD800 && Unit < 0xDC00 && Index + 1 < Data.size() && Data[Index + 1] >= 0xDC00 && Data[Index + 1] < 0xE000)
		{
			Unit = 0x10000 + ((Unit - 0xD800) << 10) + (Data[Index + 1] - 0xDC00);
			++Index;
		}
		else if (Unit >= 0xD800 && Unit < 0xE000)
		{
			// A surrogate without its partner has no valid UTF-8 form, so it is replaced and does
			// not survive a round trip.
			Unit = 0xFFFD;
		}
		AppendUtf8(Out, Unit);
	}
	return Out;
}

TArray<TCHAR> FString::GetCharArray() const
{
	// The extra element is the terminating zero, so even an empty string gives an array of one.
	TArray<TCHAR> Result(Data.c_str(), static_cast<int32>(Data.size()) + 1);
	return Result;
}

bool FString::Equals(const FString& Other, ESearchCase::Type Case) const
{
	return Compare(Other, Case) == 0;
}

int32 FString::Compare(const FString& Other, ESearchCase::Type Case) const
{
	if (Case == ESearchCase::CaseSensitive)
	{
		// The library promises only a sign, so it is reduced to -1, 0 or 1, as in the branch
		// below.
		const int Result = Data.compare(Other.Data);
		return Result < 0 ? -1 : (Result > 0 ? 1 : 0);
	}
	const SIZE_T Common = std::min(Data.size(), Other.Data.size());
	for (SIZE_T Index = 0; Index < Common; ++Index)
	{
		const TCHAR A = FoldCase(Data[Index]);
		const TCHAR B = FoldCase(Other.Data[Index]);
		if (A != B)
		{
			return A < B ? -1 : 1;
		}
	}
	// When the common part is equal the shorter string sorts first, so "ab" comes before "ABC"
	// when case is ignored.
	return Data.size() == Other.Data.size() ? 0 : (Data.size() < Other.Data.size() ? -1 : 1);
}

bool FString::StartsWith(const FString& Prefix, ESearchCase::Type Case) const
{
	// An empty prefix matches every string, and EndsWith treats an empty suffix the same way.
	return Prefix.Len() <= Len() && Left(Prefix.Len()).Equals(Prefix, Case);
}

bool FString::EndsWith(const FString& Suffix, ESearchCase::Type Case) const
{
	return Suffix.Len() <= Len() && Right(Suffix.Len()).Equals(Suffix, Case);
}

int32 FString::Find(const FString& Sub, ESearchCase::Type Case, ESearchDir::Type Dir, int32 StartPosition) const
{
	const bool bFromEnd = Dir == ESearchDir::FromEnd;
	std::u16string_view::size_type Start = bFromEnd ? std::u16string_view::npos : 0;
	// INDEX_NONE means that no start was given and the whole string is searched; other negative
	// values count as 0.
	if (StartPosition != INDEX_NONE)
	{
		if (StartPosition < 0)
		{
			StartPosition = 0;
		}
		Start = static_cast<std::u16string_view::size_type>(StartPosition);
		if (bFromEnd)
		{
			// Searching backwards from StartPosition means the match must begin before it.
			if (Start == 0)
			{
				return INDEX_NONE;
			}
			// In "abab", a backward search for "ab" from 2 may begin at 1 at the latest, so it
			// finds the match at 0 and not the one at 2.
			Start -= 1;
		}
	}
	const auto Found = FindIn(Data, Sub.Data, Case, bFromEnd, Start);
	return Found == std::u16string_view::npos ? INDEX_NONE : static_cast<int32>(Found);
}

bool FString::FindChar(TCHAR Char, int32& OutIndex) const
{
	const auto Found = Data.find(Char);
	// OutIndex is written in either case and is INDEX_NONE when the character does not occur. The
	// search is exact about case.
	OutIndex = Found == std::u16string::npos ? INDEX_NONE : static_cast<int32>(Found);
	return OutIndex != INDEX_NONE;
}

bool FString::FindLastChar(TCHAR Char, int32& OutIndex) const
{
	const auto Found = Data.rfind(Char);
	OutIndex = Found == std::u16string::npos ? INDEX_NONE : static_cast<int32>(Found);
	return OutIndex != INDEX_NONE;
}

FString FString::Left(int32 Count) const
{
	return FString(Data.substr(0, static_cast<SIZE_T>(std::clamp(Count, 0, Len()))));
}

FString FString::Right(int32 Count) const
{
	const int32 Clamped = std::clamp(Count, 0, Len());
	return FString(Data.substr(static_cast<SIZE_T>(Len() - Clamped)));
}

FString FString::Mid(int32 Start, int32 Count) const
{
	if (Count <= 0)
	{
		return FString();
	}
	// The end is worked out in 64 bits, since Start + Count can exceed 32. A negative Start uses
	// up part of the count: Mid(-2, 5) of "abcdef" covers -2 to 3 and gives "abc".
	const int64 Begin = std::clamp<int64>(Start, 0, Len());
	const int64 End = std::clamp<int64>(static_cast<int64>(Start) + Count, Begin, Len());
	return FString(Data.substr(static_cast<SIZE_T>(Begin), static_cast<SIZE_T>(End - Begin)));
}

FString FString::LeftChop(int32 Count) const
{
	// Count is clamped before the subtraction, so a negative count removes nothing and one beyond
	// the length leaves an empty string.
	return Left(Len() - std::clamp(Count, 0, Len()));
}

FString FString::RightChop(int32 Count) const
{
	return Right(Len() - std::clamp(Count, 0, Len()));
}

FString FString::TrimEnd() const
{
	SIZE_T End = Data.size();
	while (End > 0 && IsWhiteSpace(Data[End - 1]))
	{
		--End;
	}
	return FString(Data.substr(0, End));
}

FString FString::TrimStart() const
{
	SIZE_T Begin = 0;
	while (Begin < Data.size() && IsWhiteSpace(Data[Begin]))
	{
		++Begin;
	}
	return FString(Data.substr(Begin));
}

FString FString::TrimStartAndEnd() const
{
	return TrimStart().TrimEnd();
}

FString FString::RightPad(int32 Count) const
{
	FString Result = *this;
	// Count is the total width wanted, not the number of spaces to add; a string that is already
	// long enough comes back unchanged.
	if (Count > Len())
	{
		Result.Data.append(static_cast<SIZE_T>(Count - Len()), u' ');
	}
	return Result;
}

FString FString::LeftPad(int32 Count) const
{
	if (Count <= Len())
	{
		return *this;
	}
	return FString(std::u16string(static_cast<SIZE_T>(Count - Len()), u' ') + Data);
}

bool FString::RemoveFromEnd(const FString& Suffix, ESearchCase::Type Case)
{
	// An empty suffix would pass EndsWith, so it is ruled out first: true means that something was
	// removed.
	if (Suffix.IsEmpty() || !EndsWith(Suffix, Case))
	{
		return false;
	}
	// Folding keeps lengths, so the suffix's own length is right to cut even when the match
	// ignored case.
	Data.resize(Data.size() - Suffix.Data.size());
	return true;
}

bool FString::RemoveFromStart(const FString& Prefix, ESearchCase::Type Case)
{
	if (Prefix.IsEmpty() || !StartsWith(Prefix, Case))
	{
		return false;
	}
	Data.erase(0, Prefix.Data.size());
	return true;
}

FString FString::ToLower() const
{
	return FString(FoldString(Data));
}

FString FString::ToUpper() const
{
	std::u16string Result = Data;
	for (TCHAR& Char : Result)
	{
		// The reverse of FoldCase, with 0xF7, the division sign, left out. 0xFF is excluded
		// because its capital lies outside Latin-1.
		if ((Char >= u'a' && Char <= u'z') || (Char >= 0xE0 && Char <= 0xFE && Char != 0xF7))
		{
			Char = static_cast<TCHAR>(Char - 32);
		}
	}
	return FString(std::move(Result));
}

FString FString::Replace(const FString& From, const FString& To, ESearchCase::Type Case) const
{
	// An empty From would match at Position without moving it forward, and the loop would not end.
	if (From.IsEmpty())
	{
		return *this;
	}
	std::u16string Result;
	SIZE_T Position = 0;
	while (true)
	{
		const auto Found = FindIn(Data, From.Data, Case, false, Position);
		if (Found == std::u16string_view::npos)
		{
			break;
		}
		Result.append(Data, Position, Found - Position);
		Result += To.Data;
		// The search resumes behind the match in the source text, so inserted text is not searched
		// again and matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba".
		Position = Found + From.Data.size();
	}
	Result.append(Data, Position, std::u16string::npos);
	return FString(std::move(Result));
}

bool FString::Split(const FString& Separator, FString* OutLeft, FString* OutRight, ESearchCase::Type Case, ESearchDir::Type Dir) const
{
	const int32 Index = Find(Separator, Case, Dir);
	// Without a separator neither output is touched, so callers must look at the return value
	// before using them.
	if (Index == INDEX_NONE)
	{
		return false;
	}
	if (OutLeft)
	{
		*OutLeft = Left(Index);
	}
	if (OutRight)
	{
		*OutRight = Mid(Index + Separator.Len());
	}
	return true;
}

bool FString::IsPureAnsi() const
{
	for (const TCHAR Char : Data)
	{
		if (Char >= 0x80)
		{
			return false;
		}
	}
	return true;
}

bool FString::IsNumeric() const
{
	if (Data.empty())
	{
		return false;
	}
	SIZE_T Index = (Data[0] == u'-' || Data[0] == u'+') ? 1 : 0;
	bool bDigits = false;
	bool bDot = false;
	for (; Index < Data.size(); ++Index)
	{
		if (Data[Index] >= u'0' && Data[Index] <= u'9')
		{
			bDigits = true;
		}
		else if (Data[Index] == u'.' && !bDot)
		{
			bDot = true;
		}
		else
		{
			return false;
		}
	}
	// At least one digit is required, so "-" and "." fail while "5." and ".5" pass. Exponents and
	// spaces are refused in the loop.
	return bDigits;
}

FString FString::FromInt(int64 Value)
{
	return FString(std::to_string(Value));
}

uint32 GetTypeHash(const FString& Text)
{
	// FNV-1a over the code units.
	uint32 Hash = 2166136261u;
	for (const TCHAR Char : Text.View())
	{
		Hash = (Hash ^ Char) * 16777619u;
	}
	return Hash;
}

uint32 GetTypeHashIgnoreCase(const FString& Text)
{
	uint32 Hash = 2166136261u;
	for (const TCHAR Char : Text.View())
	{
		// Uses the same folding as Compare, so strings that are equal when case is ignored hash
		// alike. A change to one must be made to the other, or lookups by such keys break.
		Hash = (Hash ^ FoldCase(Char)) * 16777619u;
	}
	return Hash;
}

int64 FCString::Atoi64(const TCHAR* Text)
{
	if (!Text)
	{
		return 0;
	}
	// Leading text that forms a number is used and the rest ignored: "12ab" gives 12 and "ab"
	// gives 0. Values out of range stop at the 64-bit limits.
	return std::strtoll(FString(Text).ToUtf8().c_str(), nullptr, 10);
}

double FCString::Atod(const TCHAR* Text)
{
	if (!Text)
	{
		return 0.0;
	}
	return std::strtod(FString(Text).ToUtf8().c_str(), nullptr);
}

int32 FCString::Stricmp(const TCHAR* A, const TCHAR* B)
{
	return FString(A).Compare(FString(B), ESearchCase::IgnoreCase);
}

namespace HostPrivate
{
	FString FormatString(const TCHAR* Format, const FFormatArg* Args, int32 NumArgs)
	{
		std::u16string Out;
		if (!Format)
		{
			return FString();
		}
		int32 NextArg = 0;
		const std::u16string_view Fmt(Format);
		for (SIZE_T Index = 0; Index < Fmt.size(); ++Index)
		{
			const TCHAR Char = Fmt[Index];
			if (Char != u'%')
			{
				Out += Char;
				continue;
			}
			if (Index + 1 < Fmt.size() && Fmt[Index + 1] == u'%')
			{
				Out += u'%';
				++Index;
				continue;
			}
			// %[flags][width][.precision][length]conversion
			std::string Spec = "%";
			// Flags, width and precision are gathered in Spec as plain characters, so that numbers
			// can be handed to snprintf with the caller's layout.
			SIZE_T Cursor = Index + 1;
			while (Cursor < Fmt.size() && (Fmt[Cursor] == u'-' || Fmt[Cursor] == u'+' || Fmt[Cursor] == u' ' || Fmt[Cursor] == u'0' || Fmt[Cursor] == u'#'))
			{
				Spec += static_cast<char>(Fmt[Cursor++]);
			}
			while (Cursor < Fmt.size() && Fmt[Cursor] >= u'0' && Fmt[Cursor] <= u'9')
			{
				Spec += static_cast<char>(Fmt[Cursor++]);
			}
			if (Cursor < Fmt.size() && Fmt[Cursor] == u'.')
			{
				Spec += static_cast<char>(Fmt[Cursor++]);
				while (Cursor < Fmt.size() && Fmt[Cursor] >= u'0' && Fmt[Cursor] <= u'9')
				{
					Spec += static_cast<char>(Fmt[Cursor++]);
				}
			}
			while (Cursor < Fmt.size() && (Fmt[Cursor] == u'l' || Fmt[Cursor] == u'h' || Fmt[Cursor] == u'z' || Fmt[Cursor] == u'j' || Fmt[Cursor] == u't'))
			{
				// Length letters are dropped, because each argument carries its own kind and
				// integers are always printed as 64-bit values.
				++Cursor;
			}
			if (Cursor >= Fmt.size())
			{
				// A format that ends inside a specifier is copied as it stands, so "50%" prints
				// "50%".
				Out.append(Fmt.substr(Index));
				break;
			}
			const TCHAR Conversion = Fmt[Cursor];
			// The loop's own increment then steps past the conversion letter, also when the
			// argument is missing.
			Index = Cursor;
			if (NextArg >= NumArgs)
			{
				// A missing argument prints nothing rather than reading garbage.
				continue;
			}
			const FFormatArg& Arg = Args[NextArg++];
			// Numbers are limited to this buffer; snprintf cuts a longer result at 127 characters
			// and still terminates it.
			char Buffer[128];
			switch (Conversion)
			{
			case u'd':
			case u'i':
			case u'u':
			case u'x':
			case u'X':
			case u'o':
			{
				const bool bSigned = Conversion == u'd' || Conversion == u'i';
				// The argument is read by its real kind and then converted to what the letter asks
				// for, so a mismatch is still defined. A signed -1 under %u prints
				// 18446744073709551615.
				int64 SignedValue = Arg.Kind == FFormatArg::EKind::Unsigned ? static_cast<int64>(Arg.Unsigned) : Arg.Signed;
				uint64 UnsignedValue = Arg.Kind == FFormatArg::EKind::Unsigned ? Arg.Unsigned : static_cast<uint64>(Arg.Signed);
				if (Arg.Kind == FFormatArg::EKind::Double)
				{
					// A floating point argument loses its fraction, so 2.9 prints as 2.
					SignedValue = static_cast<int64>(Arg.Double);
					UnsignedValue = static_cast<uint64>(SignedValue);
				}
				// "%05d" becomes "%05lld" and "%x" becomes "%llx", matching the casts in the calls
				// below.
				const std::string Full = Spec + (bSigned ? "lld" : std::string("ll") + static_cast<char>(Conversion));
				if (bSigned)
				{
					std::snprintf(Buffer, sizeof(Buffer), Full.c_str(), static_cast<long long>(SignedValue));
				}
				else
				{
					std::snprintf(Buffer, sizeof(Buffer), Full.c_str(), static_cast<unsigned long long>(UnsignedValue));
				}
				Out += FString::FromUtf8(Buffer).View();
				break;
			}
			case u'f':
			case u'F':
			case u'e':
			case u'E':
			case u'g':
			case u'G':
			{
				double Value = Arg.Double;
				if (Arg.Kind == FFormatArg::EKind::Signed)
				{
					Value = static_cast<double>(Arg.Signed);
				}
				else if (Arg.Kind == FFormatArg::EKind::Unsigned)
				{
					Value = static_cast<double>(Arg.Unsigned);
				}
				const std::string Full = Spec + static_cast<char>(Conversion);
				std::snprintf(Buffer, sizeof(Buffer), Full.c_str(), Value);
				Out += FString::FromUtf8(Buffer).View();
				break;
			}
			case u'c':
				// Appends a single UTF-16 unit; the width in Spec is not used.
				Out += static_cast<TCHAR>(Arg.Kind == FFormatArg::EKind::Unsigned ? Arg.Unsigned : static_cast<uint64>(Arg.Signed));
				break;
			case u'p':
				std::snprintf(Buffer, sizeof(Buffer), "%p", Arg.Pointer);
				Out += FString::FromUtf8(Buffer).View();
				break;
			case u's':
			// Letters not handled above print their argument as text.
			default:
			{
				std::u16string_view Text;
				std::u16string Converted;
				if (Arg.Kind == FFormatArg::EKind::Text)
				{
					Text = Arg.Text;
				}
				else if (Arg.Kind == FFormatArg::EKind::Signed)
				{
					Converted = FString::FromInt(Arg.Signed).GetStdString();
					Text = Converted;
				}
				else if (Arg.Kind == FFormatArg::EKind::Unsigned)
				{
					Converted = FString(std::to_string(Arg.Unsigned)).GetStdString();
					Text = Converted;
				}
				else
				{
					// A double printed as text has six decimals, so 1.5 gives "1.500000".
					Converted = FString(std::to_string(Arg.Double)).GetStdString();
					Text = Converted;
				}
				// Width and left-justification apply to strings too.
				int32 Width = 0;
				bool bLeft = false;
				for (const char SpecChar : Spec)
				{
					if (SpecChar == '-')
					{
						bLeft = true;
					}
				}
				// The first digit from 1 to 9 starts the width, which skips flags and a leading
				// zero: "%-08s" gives 8. Stopping at the dot keeps a precision from being taken
				// for a width.
				for (SIZE_T SpecIndex = 1; SpecIndex < Spec.size(); ++SpecIndex)
				{
					if (Spec[SpecIndex] >= '1' && Spec[SpecIndex] <= '9')
					{
						Width = std::atoi(Spec.c_str() + SpecIndex);
						break;
					}
					if (Spec[SpecIndex] == '.')
					{
						break;
					}
				}
				// For "%-6s" and "abc" this is 3, and the spaces go behind the text. Text wider
				// than the field gives a negative value and is printed in full.
				const int32 Pad = Width - static_cast<int32>(Text.size());
				if (Pad > 0 && !bLeft)
				{
					Out.append(static_cast<SIZE_T>(Pad), u' ');
				}
				Out += Text;
				if (Pad > 0 && bLeft)
				{
					Out.append(static_cast<SIZE_T>(Pad), u' ');
				}
				break;
			}
			}
		}
		return FString(std::move(Out));
	}
}
