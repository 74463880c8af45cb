/*
 * Pins down the exact bytes the archive classes write and how readers react to short or damaged
 * input. Expected bytes are listed by hand, a value is written through FMemoryWriter and compared
 * with them, and in many tests the same bytes are loaded again through FMemoryReader. SaveString
 * and LoadString wrap that path for strings; LoadString hands out the error flag apart from the
 * text, because a failed load still returns a string. The later tests cover custom versions, where
 * a writer puts bytes relative to the end, a reader over the caller's own block, and the counting
 * of heap bytes.
 */
#include "CoreMinimal.h"
#include "Serialization/Archive.h"
#include "Serialization/ArchiveCountMem.h"
#include "Serialization/LargeMemoryReader.h"
#include "Serialization/MemoryReader.h"
#include "Serialization/MemoryWriter.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
	// Takes int so that character literals and values such as 0xFF can stand in one list without a
	// narrowing error; each is cut to its low 8 bits.
	TArray<uint8> Bytes(std::initializer_list<int> Values)
	{
		TArray<uint8> Result;
		for (int Value : Values)
		{
			Result.Add(static_cast<uint8>(Value));
		}
		return Result;
	}

	TArray<uint8> SaveString(FString Text, bool bForceUnicode = false)
	{
		TArray<uint8> Out;
		FMemoryWriter Writer(Out);
		Writer.SetForceUnicode(bForceUnicode);
		Writer << Text;
		EXPECT_FALSE(Writer.IsError());
		return Out;
	}

	FString LoadString(const TArray<uint8>& In, int64 MaxSerializeSize = 0, bool* bOutError = nullptr)
	{
		FMemoryReader Reader(In);
		// A maximum of 0 means no limit here: the cases that pass 0 still load payloads of several
		// bytes.
		Reader.SetMaxSerializeSize(MaxSerializeSize);
		// Starts with text that no test expects, so a load that leaves the string untouched cannot
		// pass for one that emptied it.
		FString Text(u"not loaded");
		Reader << Text;
		if (bOutError)
		{
			*bOutError = Reader.IsError();
		}
		return Text;
	}
}

TEST(ArchiveStringTest, EncodesEachFormExactly)
{
	struct FCase
	{
		const char* Name;
		FString Text;
		bool bForceUnicode;
		TArray<uint8> Expected;
	};
	// The count is an int32 that includes the terminating zero, and its sign gives the character
	// width. "ab" is 3 with one byte per character, or -3 (FD FF FF FF) with two. An empty string
	// is a bare 0 in both modes. The last case is U+1F3AE, stored as the units D83C DFAE plus the
	// terminator, so again -3.
	const FCase Cases[] = {
		{"empty", FString(), false, Bytes({0, 0, 0, 0})},
		{"empty, force unicode", FString(), true, Bytes({0, 0, 0, 0})},
		{"ascii as 8-bit", FString(u"ab"), false, Bytes({3, 0, 0, 0, 'a', 'b', 0})},
		{"ascii forced to UTF-16", FString(u"ab"), true, Bytes({0xFD, 0xFF, 0xFF, 0xFF, 'a', 0, 'b', 0, 0, 0})},
		{"0x7F stays 8-bit", FString(u"\x7F"), false, Bytes({2, 0, 0, 0, 0x7F, 0})},
		{"0x80 goes UTF-16", FString(u"a\u00E9"), false, Bytes({0xFD, 0xFF, 0xFF, 0xFF, 'a', 0, 0xE9, 0, 0, 0})},
		{"surrogate pair", FString::FromUtf8("\xF0\x9F\x8E\xAE"), false, Bytes({0xFD, 0xFF, 0xFF, 0xFF, 0x3C, 0xD8, 0xAE, 0xDF, 0, 0})},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		const TArray<uint8> Saved = SaveString(Case.Text, Case.bForceUnicode);
		EXPECT_EQ(Saved, Case.Expected);
		// Starts as the wrong answer, so the check below also proves that LoadString wrote it.
		bool bError = true;
		EXPECT_EQ(LoadString(Saved, 0, &bError), Case.Text);
		EXPECT_FALSE(bError);
	}
}

TEST(ArchiveStringTest, EightBitCharactersLoadAsLatin1)
{
	// A lone 0xE9 is not valid UTF-8, so this fails if 8-bit text is ever decoded as such.
	// SaveString itself would store this character as UTF-16.
	EXPECT_EQ(LoadString(Bytes({2, 0, 0, 0, 0xE9, 0})), FString(u"\u00E9"));
}

TEST(ArchiveStringTest, MaxSerializeSizeLimitsPayloadBytes)
{
	// A 256-character UTF-16 name takes 514 payload bytes.
	const FString Name = FString(u"x").RightPad(256);
	const TArray<uint8> Saved = SaveString(Name, true);
	bool bError = false;
	EXPECT_EQ(LoadString(Saved, 514, &bError), Name);
	EXPECT_FALSE(bError);
	// 256 characters and the terminator are 257 units of 2 bytes, 514. The four count bytes are
	// not part of the limit, and one byte too few refuses the whole string instead of cutting it.
	EXPECT_EQ(LoadString(Saved, 513, &bError), FString());
	EXPECT_TRUE(bError);
}

TEST(ArchiveStringTest, DamagedCountsFailWithEmptyString)
{
	struct FCase
	{
		const char* Name;
		TArray<uint8> Stored;
	};
	// In order: 5 bytes wanted with 3 left; -2, so 4 bytes wanted with 2 left; the smallest int32,
	// whose negation does not fit an int32; the largest int32 with nothing behind it; and two
	// bytes where the count itself needs four.
	const FCase Cases[] = {
		{"count beyond the remaining bytes", Bytes({5, 0, 0, 0, 'a', 'b', 0})},
		{"wide count beyond the remaining bytes", Bytes({0xFE, 0xFF, 0xFF, 0xFF, 'a', 0})},
		{"most negative count", Bytes({0, 0, 0, 0x80, 0, 0})},
		{"huge count", Bytes({0xFF, 0xFF, 0xFF, 0x7F})},
		{"count cut short", Bytes({1, 0})},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		bool bError = false;
		EXPECT_EQ(LoadString(Case.Stored, 0, &bError), FString());
		EXPECT_TRUE(bError);
	}
}

TEST(ArchiveStringTest, SaveAsAnsiReplacesWideCharactersEvenWhenForcingUnicode)
{
	TArray<uint8> Out;
	FMemoryWriter Writer(Out);
	Writer.SetForceUnicode(true);
	// Returns how many characters were replaced, here the two above 0x7F. The stored count is +5,
	// four characters and the terminator, so the 8-bit form wins over the forced mode.
	EXPECT_EQ(SaveStringAsAnsi(Writer, FString(u"a\u00E9\u20ACb")), 2);
	EXPECT_EQ(Out, Bytes({5, 0, 0, 0, 'a', '?', '?', 'b', 0}));
	EXPECT_FALSE(Writer.IsError());
}

TEST(ArchiveTest, NumbersAreLittleEndian)
{
	TArray<uint8> Out;
	FMemoryWriter Writer(Out);
	uint32 Magic = 0x1CA2E27F;
	int64 Ticks = -2;
	uint16 Short = 0x0102;
	double Real = 1.0;
	Writer << Magic << Ticks << Short << Real;
	// 4 + 8 + 2 + 8 = 22 bytes without padding. -2 becomes FE and seven FF, and 1.0 is
	// 0x3FF0000000000000 as an IEEE 754 double, so F0 3F come last.
	EXPECT_EQ(Out, Bytes({0x7F, 0xE2, 0xA2, 0x1C, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));

	FMemoryReader Reader(Out);
	uint32 Magic2 = 0;
	int64 Ticks2 = 0;
	uint16 Short2 = 0;
	double Real2 = 0;
	Reader << Magic2 << Ticks2 << Short2 << Real2;
	EXPECT_EQ(Magic2, Magic);
	EXPECT_EQ(Ticks2, Ticks);
	EXPECT_EQ(Short2, Short);
	EXPECT_EQ(Real2, Real);
	EXPECT_TRUE(Reader.AtEnd());
	EXPECT_FALSE(Reader.IsError());
}

TEST(ArchiveTest, GuidAndDateTimeLayout)
{
	TArray<uint8> Out;
	FMemoryWriter Writer(Out);
	FGuid Guid(0x95a4f03e, 0x7e0b49e4, 0xba43d356, 0x94ff87d9);
	FDateTime Time(0x0102030405060708LL);
	Writer << Guid << Time;
	// Each of the four GUID parts is little-endian on its own, so the stored bytes differ from the
	// printed digits. The ticks follow as one 64-bit number.
	EXPECT_EQ(Out, Bytes({0x3e, 0xf0, 0xa4, 0x95, 0xe4, 0x49, 0x0b, 0x7e, 0x56, 0xd3, 0x43, 0xba, 0xd9, 0x87, 0xff, 0x94, 8, 7, 6, 5, 4, 3, 2, 1}));

	FMemoryReader Reader(Out);
	FGuid Guid2;
	FDateTime Time2;
	Reader << Guid2 << Time2;
	EXPECT_EQ(Guid2, Guid);
	EXPECT_EQ(Time2, Time);
}

TEST(ArchiveTest, ShortReadSetsErrorAndCopiesNothing)
{
	const TArray<uint8> Three = Bytes({1, 2, 3});
	FMemoryReader Reader(Three);
	uint16 First = 0;
	Reader << First;
	EXPECT_EQ(First, 0x0201);

	uint16 Second = 0xBEEF;
	Reader << Second;
	EXPECT_TRUE(Reader.IsError());
	EXPECT_EQ(Second, 0xBEEF);
	// Two bytes were wanted at position 2 of 3. The read fails as a whole and does not move, which
	// is why the single byte can be read next.
	EXPECT_EQ(Reader.Tell(), 2);

	// The error stays set; the last byte is still readable.
	uint8 Last = 0;
	Reader << Last;
	EXPECT_EQ(Last, 3);
	EXPECT_TRUE(Reader.IsError());
	Reader.ClearError();
	EXPECT_FALSE(Reader.IsError());
}

TEST(ArchiveTest, ByteArrayRoundTripAndDamagedCounts)
{
	TArray<uint8> Key = Bytes({9, 8, 7});
	TArray<uint8> Out;
	FMemoryWriter Writer(Out);
	Writer << Key;
	EXPECT_EQ(Out, Bytes({3, 0, 0, 0, 9, 8, 7}));

	{
		FMemoryReader Reader(Out);
		// Holds an element already, so the load has to replace the contents and not append to
		// them.
		TArray<uint8> Loaded = Bytes({1});
		Reader << Loaded;
		EXPECT_EQ(Loaded, Key);
		EXPECT_FALSE(Reader.IsError());
	}
	struct FCase
	{
		const char* Name;
		TArray<uint8> Stored;
		int64 MaxSerializeSize;
	};
	// In the last case all three bytes are there, but 3 is above the maximum of 2. A failed load
	// has to leave the array empty, not with its earlier element.
	const FCase Cases[] = {
		{"negative count", Bytes({0xFF, 0xFF, 0xFF, 0xFF}), 0},
		{"count beyond the remaining bytes", Bytes({4, 0, 0, 0, 1, 2, 3}), 0},
		{"count above the maximum", Bytes({3, 0, 0, 0, 1, 2, 3}), 2},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		FMemoryReader Reader(Case.Stored);
		Reader.SetMaxSerializeSize(Case.MaxSerializeSize);
		TArray<uint8> Loaded = Bytes({1});
		Reader << Loaded;
		EXPECT_TRUE(Reader.IsError());
		EXPECT_TRUE(Loaded.IsEmpty());
	}
}

TEST(ArchiveTest, ArchiveCustomVersions)
{
	const FGuid Key(1, 2, 3, 4);
	TArray<uint8> Out;
	FMemoryWriter Writer(Out);
	EXPECT_EQ(Writer.CustomVer(Key), -1);
	Writer.SetCustomVersion(Key, 7, FString(u"Format"));
	EXPECT_EQ(Writer.CustomVer(Key), 7);

	FCustomVersionContainer Other;
	Other.SetVersion(FGuid(5, 6, 7, 8), 2, FString());
	// Replaces the whole set instead of merging, so Key answers -1 again, as if it had never been
	// set.
	Writer.SetCustomVersions(Other);
	EXPECT_EQ(Writer.CustomVer(Key), -1);
	EXPECT_EQ(Writer.CustomVer(FGuid(5, 6, 7, 8)), 2);
}

TEST(MemoryWriterTest, OverwritesInsideAndGrowsAtTheEnd)
{
	TArray<uint8> Out = Bytes({1, 2, 3, 4});
	FMemoryWriter Writer(Out, false, /*bSetOffset*/ true);
	EXPECT_EQ(Writer.Tell(), 4);
	uint8 Five = 5;
	Writer << Five;
	Writer.Seek(1);
	uint16 Patch = 0x0909;
	Writer << Patch;
	EXPECT_EQ(Writer.Tell(), 3);
	EXPECT_EQ(Out, Bytes({1, 9, 9, 4, 5}));

	// Across the end: only the difference is added.
	Writer.Seek(4);
	// Written at 4 in an array of 5: the low byte 5 lands on the existing 5, and 6, 7 and 8 are
	// added.
	uint32 Wide = 0x08070605;
	Writer << Wide;
	EXPECT_EQ(Out, Bytes({1, 9, 9, 4, 5, 6, 7, 8}));
	EXPECT_EQ(Writer.TotalSize(), 8);

	// Past the end the gap is zeros.
	Writer.Seek(10);
	// The size was 8, so positions 8 and 9 are filled with zeros and the 5 lands at 10.
	Writer << Five;
	EXPECT_EQ(Out, Bytes({1, 9, 9, 4, 5, 6, 7, 8, 0, 0, 5}));
	EXPECT_FALSE(Writer.IsError());
}

TEST(LargeMemoryReaderTest, ReadsCallersBytesWithoutCopying)
{
	const std::vector<uint8> Block = {1, 0, 0, 0, 2};
	// The reader works on Block's own memory, so Block has to outlive it.
	FLargeMemoryReader Reader(Block.data(), int64(Block.size()));
	EXPECT_TRUE(Reader.IsLoading());
	EXPECT_EQ(Reader.GetData(), Block.data());
	EXPECT_EQ(Reader.TotalSize(), 5);
	int32 One = 0;
	Reader << One;
	EXPECT_EQ(One, 1);
	int32 Beyond = 42;
	Reader << Beyond;
	EXPECT_TRUE(Reader.IsError());
	EXPECT_EQ(Beyond, 42);
	EXPECT_EQ(Reader.Tell(), 4);
	// The failed 4-byte read left the one remaining byte unread.
	EXPECT_FALSE(Reader.AtEnd());
}

TEST(ArchiveCountMemTest, CountsHeapBytesOfArraysAndStrings)
{
	TArray<uint8> Array;
	// Makes the capacity larger than the element count, so that GetNum and GetMax must differ.
	Array.Reserve(100);
	Array.AddZeroed(10);
	const FString Long = FString(u"x").RightPad(100);
	const FString Short(u"x");

	FArchiveCountMem Counter;
	EXPECT_TRUE(Counter.IsCountingMemory());
	CountHeapBytes(Counter, Array);
	EXPECT_EQ(Counter.GetNum(), 10u);
	EXPECT_EQ(Counter.GetMax(), SIZE_T(Array.Max()));
	CountHeapBytes(Counter, Long);
	// Totals add up over calls: 10 array bytes, then 100 characters and the terminator.
	EXPECT_EQ(Counter.GetNum(), 10u + 101u * sizeof(TCHAR));
	EXPECT_EQ(Counter.GetMax(), SIZE_T(Array.Max()) + Long.GetAllocatedSize());
	const SIZE_T Before = Counter.GetMax();
	CountHeapBytes(Counter, Short);
	// Compared with GetAllocatedSize and not a number, so the check holds whatever a one-character
	// string allocates.
	EXPECT_EQ(Counter.GetMax(), Before + Short.GetAllocatedSize());
}
