// FString: the host's text type, UTF-16 code units with value semantics.
// Equality and ordering are case-sensitive; pass ESearchCase::IgnoreCase where text is compared
// the way users see names (replay names, groups, ids), or key containers with
// FStringIgnoreCaseKeyFuncs.
#pragma once

#include "Containers/Array.h"
#include "HAL/Platform.h"

#include <string>
#include <string_view>
#include <type_traits>

namespace ESearchCase
{
	enum Type
	{
		CaseSensitive,
		IgnoreCase,
	};
}

namespace ESearchDir
{
	enum Type
	{
		FromStart,
		FromEnd,
	};
}

// Declared ahead because a format argument can be built from an FString, while FString::Printf in
// turn needs the argument type.
class FString;

namespace HostPrivate
{
	// One argument of a printf-style format, captured by type so that a mismatch cannot read
	// garbage off the stack.
	struct FFormatArg
	{
		// Tells which one of the value fields below is filled; the others keep their defaults.
		enum class EKind : uint8
		{
			Signed,
			Unsigned,
			Double,
			Text,
			Pointer,
		};
		EKind Kind;
		int64 Signed = 0;
		uint64 Unsigned = 0;
		double Double = 0.0;
		// Borrowed, not copied: the text must live until the formatting call has returned.
		std::u16string_view Text;
		const void* Pointer = nullptr;

		FFormatArg(bool V) : Kind(EKind::Signed), Signed(V ? 1 : 0) {}
		FFormatArg(char V) : Kind(EKind::Signed), Signed(V) {}
		// Carried as a number, so u'A' arrives as Unsigned 65 and not as text.
		FFormatArg(char16_t V) : Kind(EKind::Unsigned), Unsigned(V) {}
		FFormatArg(signed char V) : Kind(EKind::Signed), Signed(V) {}
		FFormatArg(short V) : Kind(EKind::Signed), Signed(V) {}
		FFormatArg(int V) : Kind(EKind::Signed), Signed(V) {}
		FFormatArg(long V) : Kind(EKind::Signed), Signed(V) {}
		FFormatArg(long long V) : Kind(EKind::Signed), Signed(V) {}
		FFormatArg(unsigned char V) : Kind(EKind::Unsigned), Unsigned(V) {}
		FFormatArg(unsigned short V) : Kind(EKind::Unsigned), Unsigned(V) {}
		FFormatArg(unsigned int V) : Kind(EKind::Unsigned), Unsigned(V) {}
		FFormatArg(unsigned long V) : Kind(EKind::Unsigned), Unsigned(V) {}
		FFormatArg(unsigned long long V) : Kind(EKind::Unsigned), Unsigned(V) {}
		FFormatArg(float V) : Kind(EKind::Double), Double(V) {}
		FFormatArg(double V) : Kind(EKind::Double), Double(V) {}
		// A null pointer becomes an empty text, since a string_view may not be built from null.
		FFormatArg(const TCHAR* V) : Kind(EKind::Text), Text(V ? std::u16string_view(V) : std::u16string_view()) {}
		FFormatArg(const FString& V);
		// Enums, scoped ones included, go on as their underlying type: EKind::Text, with its uint8
		// base, arrives as Unsigned 3.
		template <typename E, typename = std::enable_if_t<std::is_enum_v<E>>>
		FFormatArg(E V) : FFormatArg(static_cast<std::underlying_type_t<E>>(V))
		{
		}
		// Takes pointers other than TCHAR text. A const char* lands here too, so it is carried as
		// an address and not as characters.
		FFormatArg(const void* V) : Kind(EKind::Pointer), Pointer(V) {}
	};

	HOSTCORE_API FString FormatString(const TCHAR* Format, const FFormatArg* Args, int32 NumArgs);
}

class HOSTCORE_API FString
{
public:
	FString() = default;
	// Null gives an empty string.
	FString(const TCHAR* Text) : Data(Text ? Text : u"") {}
	// Takes exactly Count code units, so Text needs no terminator and may contain zeros.
	FString(const TCHAR* Text, int32 Count) : Data(Text, Count) {}
	FString(std::u16string Text) : Data(std::move(Text)) {}
	FString(std::u16string_view Text) : Data(Text) {}
	// Text given as UTF-8 (plain ASCII literals included).
	explicit FString(const char* Utf8);
	// Explicit, so that a change of encoding is visible where it happens.
	explicit FString(const std::string& Utf8);

	static FString FromUtf8(std::string_view Utf8);
	std::string ToUtf8() const;

	int32 Len() const { return static_cast<int32>(Data.size()); }
	bool IsEmpty() const { return Data.empty(); }
	void Empty() { Data.clear(); }
	void Reset() { Data.clear(); }
	void Reserve(int32 Count) { Data.reserve(Count); }

	TCHAR& operator[](int32 Index) { return Data[Index]; }
	const TCHAR& operator[](int32 Index) const { return Data[Index]; }
	// Never null; terminated.
	const TCHAR* operator*() const { return Data.c_str(); }
	// The characters followed by the terminating zero.
	TArray<TCHAR> GetCharArray() const;

	FString& operator+=(const FString& Other)
	{
		Data += Other.Data;
		return *this;
	}
	// Other must be a terminated text and not null; the null check of the constructor is not
	// repeated here.
	FString& operator+=(const TCHAR* Other)
	{
		Data += Other;
		return *this;
	}
	FString& operator+=(TCHAR Char)
	{
		Data += Char;
		return *this;
	}
	FString& AppendChar(TCHAR Char)
	{
		Data += Char;
		return *this;
	}
	FString& Append(const FString& Other) { return *this += Other; }

	friend FString operator+(const FString& A, const FString& B) { return FString(A.Data + B.Data); }
	friend FString operator+(const FString& A, const TCHAR* B) { return FString(A.Data + B); }
	friend FString operator+(const TCHAR* A, const FString& B) { return FString(A + B.Data); }

	bool operator==(const FString& Other) const { return Data == Other.Data; }
	bool operator!=(const FString& Other) const { return Data != Other.Data; }
	// Orders by code unit, so "Z" (0x5A) sorts before "a" (0x61). Use Compare with IgnoreCase for
	// lists shown to users.
	bool operator<(const FString& Other) const { return Data < Other.Data; }

	bool Equals(const FString& Other, ESearchCase::Type Case = ESearchCase::CaseSensitive) const;
	// <0, 0 or >0.
	int32 Compare(const FString& Other, ESearchCase::Type Case = ESearchCase::CaseSensitive) const;
	// The searching and matching methods from here on ignore case by default, whereas ==, Equals
	// and Compare respect it. Pass the case explicitly when mixing them.
	bool StartsWith(const FString& Prefix, ESearchCase::Type Case = ESearchCase::IgnoreCase) const;
	bool EndsWith(const FString& Suffix, ESearchCase::Type Case = ESearchCase::IgnoreCase) const;
	bool Contains(const FString& Sub, ESearchCase::Type Case = ESearchCase::IgnoreCase) const { return Find(Sub, Case) != INDEX_NONE; }
	// Gives INDEX_NONE when Sub is not found, which is what Contains tests for.
	int32 Find(const FString& Sub, ESearchCase::Type Case = ESearchCase::IgnoreCase, ESearchDir::Type Dir = ESearchDir::FromStart, int32 StartPosition = INDEX_NONE) const;
	bool FindChar(TCHAR Char, int32& OutIndex) const;
	bool FindLastChar(TCHAR Char, int32& OutIndex) const;

	FString Left(int32 Count) const;
	FString Right(int32 Count) const;
	// The default Count is the largest int32, so it is at least as long as any length Len() can
	// report.
	FString Mid(int32 Start, int32 Count = 0x7fffffff) const;
	FString LeftChop(int32 Count) const;
	FString RightChop(int32 Count) const;

	// Without trailing white space (blanks, tabs, line ends).
	FString TrimEnd() const;
	FString TrimStart() const;
	FString TrimStartAndEnd() const;
	void TrimEndInline() { *this = TrimEnd(); }
	// Padded on the right with blanks to at least Count characters; never cut.
	FString RightPad(int32 Count) const;
	FString LeftPad(int32 Count) const;
	// Removes Suffix from the end when present; true when removed.
	bool RemoveFromEnd(const FString& Suffix, ESearchCase::Type Case = ESearchCase::IgnoreCase);
	bool RemoveFromStart(const FString& Prefix, ESearchCase::Type Case = ESearchCase::IgnoreCase);
	FString ToLower() const;
	FString ToUpper() const;
	FString Replace(const FString& From, const FString& To, ESearchCase::Type Case = ESearchCase::IgnoreCase) const;
	// Splits at the first (or last) occurrence of Separator.
	bool Split(const FString& Separator, FString* OutLeft, FString* OutRight, ESearchCase::Type Case = ESearchCase::IgnoreCase, ESearchDir::Type Dir = ESearchDir::FromStart) const;
	// Every character is below 0x80.
	bool IsPureAnsi() const;
	bool IsNumeric() const;

	static FString FromInt(int64 Value);
	static FString Chr(TCHAR Char) { return FString(std::u16string(1, Char)); }

	template <typename... ArgTypes>
	static FString Printf(const TCHAR* Format, const ArgTypes&... Args)
	{
		// The empty case needs its own branch because an array of zero elements is not allowed.
		if constexpr (sizeof...(Args) == 0)
		{
			return HostPrivate::FormatString(Format, nullptr, 0);
		}
		else
		{
			// Views in Packed point into the caller's arguments. Temporaries among these live
			// until the full expression with the Printf call ends, which is long enough. The count
			// goes along because the array decays to a pointer.
			const HostPrivate::FFormatArg Packed[] = {HostPrivate::FFormatArg(Args)...};
			return HostPrivate::FormatString(Format, Packed, static_cast<int32>(sizeof...(Args)));
		}
	}
	template <typename... ArgTypes>
	FString& Appendf(const TCHAR* Format, const ArgTypes&... Args)
	{
		// The new text is complete before anything is appended, so the string may be one of its
		// own arguments.
		return *this += Printf(Format, Args...);
	}

	const std::u16string& GetStdString() const { return Data; }
	// The view ends when the string is changed or destroyed.
	std::u16string_view View() const { return Data; }
	// Heap bytes held: nothing while the text fits in the string object itself.
	SIZE_T GetAllocatedSize() const
	{
		const auto* Storage = reinterpret_cast<const char*>(Data.data());
		const auto* Self = reinterpret_cast<const char*>(&Data);
		// Short text is kept in a buffer inside the string object, so a data pointer within the
		// object's own bytes means there is no heap block. Otherwise the terminator is counted
		// too: a capacity of 30 gives 31 * 2 = 62 bytes.
		const bool bInline = Storage >= Self && Storage < Self + sizeof(Data);
		return bInline ? 0 : (Data.capacity() + 1) * sizeof(TCHAR);
	}

private:
	std::u16string Data;
};

// Defined down here because View() needs the complete FString.
inline HostPrivate::FFormatArg::FFormatArg(const FString& V) : Kind(EKind::Text), Text(V.View()) {}

// Lower-case fold used by every ignore-case comparison: ASCII and Latin-1 letters.
HOSTCORE_API TCHAR FoldCase(TCHAR Char);

// Goes with the case-sensitive ==, and is what TDefaultMapKeyFuncs picks up for FString keys. The
// ignore-case variant belongs with FStringIgnoreCaseKeyFuncs.
HOSTCORE_API uint32 GetTypeHash(const FString& Text);
HOSTCORE_API uint32 GetTypeHashIgnoreCase(const FString& Text);

// Returns the text unchanged, so templates can call LexToString without treating strings apart.
inline FString LexToString(const FString& Value) { return Value; }
inline FString LexToString(int32 Value) { return FString::FromInt(Value); }
inline FString LexToString(int64 Value) { return FString::FromInt(Value); }

struct FCString
{
	HOSTCORE_API static int64 Atoi64(const TCHAR* Text);
	// Narrows the 64-bit result, so a value outside int32 keeps only its low 32 bits: 4294967297
	// from Atoi64 becomes 1.
	static int32 Atoi(const TCHAR* Text) { return static_cast<int32>(Atoi64(Text)); }
	HOSTCORE_API static double Atod(const TCHAR* Text);
	HOSTCORE_API static int32 Stricmp(const TCHAR* A, const TCHAR* B);
};

// Key functions for TMap/TSet that compare FString keys ignoring case.
struct FStringIgnoreCaseKeyFuncs
{
	// Hash and Matches must both ignore case. With the case-sensitive hash, "Abc" and "abc" would
	// usually get different hashes, and a lookup would miss a key that Matches calls equal.
	static uint32 GetKeyHash(const FString& Key) { return GetTypeHashIgnoreCase(Key); }
	static bool Matches(const FString& A, const FString& B) { return A.Equals(B, ESearchCase::IgnoreCase); }
};
