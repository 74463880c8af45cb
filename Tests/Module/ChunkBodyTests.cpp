// The chunk body fields: what they encode to (the bytes the host's archives would write), what
// they decode to, and a decode of every prefix of an encoded body, which must stop with a cut at
// the field the prefix ends in and never look past the bytes it was given.
#include "LocalFileChunkBody.h"
#include "Serialization/MemoryReader.h"
#include "Serialization/MemoryWriter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{
	FLocalFileEventChunkFields Event(const char16_t* Id, const char16_t* Group, const char16_t* Metadata, uint32 Time1, uint32 Time2, int32 DiskSize)
	{
		return FLocalFileEventChunkFields{FString(Id), FString(Group), FString(Metadata), Time1, Time2, DiskSize};
	}

	// The same fields as a host archive writes them, field by field.
	TArray<uint8> ArchiveBytes(FLocalFileEventChunkFields Fields)
	{
		// Fields comes in by value because the archive operators take a non-const reference;
		// writing a caller's const row would not compile.
		TArray<uint8> Bytes;
		FMemoryWriter Writer(Bytes);
		Writer << Fields.Id << Fields.Group << Fields.Metadata << Fields.Time1 << Fields.Time2 << Fields.DiskSize;
		return Bytes;
	}

	// Uses EXPECT rather than ASSERT, so one run reports every field that differs and not just the
	// first.
	void ExpectSame(const FLocalFileEventChunkFields& Got, const FLocalFileEventChunkFields& Want)
	{
		EXPECT_EQ(Got.Id, Want.Id);
		EXPECT_EQ(Got.Group, Want.Group);
		EXPECT_EQ(Got.Metadata, Want.Metadata);
		EXPECT_EQ(Got.Time1, Want.Time1);
		EXPECT_EQ(Got.Time2, Want.Time2);
		EXPECT_EQ(Got.DiskSize, Want.DiskSize);
	}

	// A copy of the first Num bytes in a block of exactly that size, so that a read past it is a
	// heap overflow the address sanitizer reports.
	std::unique_ptr<uint8[]> Prefix(const TArray<uint8>& Bytes, int64 Num)
	{
		// Num 0 still allocates one byte, so the decoder gets a pointer to real storage along with
		// a length of 0.
		std::unique_ptr<uint8[]> Copy(new uint8[static_cast<size_t>(std::max<int64>(Num, 1))]);
		std::memcpy(Copy.get(), Bytes.GetData(), static_cast<size_t>(Num));
		return Copy;
	}

	// Shared by the round-trip test and the cut test, so a row added here is checked by both. Rows
	// need text the archive can write and AppendEvent accepts, since both tests assert that it
	// returns true.
	const std::vector<FLocalFileEventChunkFields>& EventTable()
	{
		// The rows cover empty strings, plain ASCII, text that forces the wide form, and the edges
		// of the number fields: the highest uint32, -1 and the highest int32.
		static const std::vector<FLocalFileEventChunkFields> Table = {
			Event(u"", u"", u"", 0, 0, 0),
			Event(u"checkpoint0", u"checkpoint", u"0", 1000, 1000, 4096),
			Event(u"Replay_0123456789ABCDEF", u"kills", u"{\"by\":7}", 5, 9, 12),
			// Not every character below 0x80: stored as UTF-16.
			Event(u"\u00e9v\u00e9nement", u"groupe \u4e2d", u"m\u00e9ta", 0xFFFFFFFFu, 0, -1),
			Event(u"x", u"", u"a longer metadata text that runs on for a good many bytes of its own", 7, 7, 0x7FFFFFFF),
		};
		return Table;
	}
}

TEST(ChunkBodyTest, EventFieldsEncodeAsTheArchiveDoesAndDecodeBack)
{
	for (const FLocalFileEventChunkFields& Fields : EventTable())
	{
		SCOPED_TRACE(Fields.Id.ToUtf8());
		TArray<uint8> Bytes;
		Bytes.Add(0xAB); // appended after what the array holds
		// ASSERT, because the comparisons below mean nothing if the append failed.
		ASSERT_TRUE(LocalFileChunkBody::AppendEvent(Fields, Bytes));
		EXPECT_EQ(Bytes[0], 0xAB);
		// Drops the marker byte, so that what is left starts at the first field and can be
		// compared with the archive's bytes and decoded from offset 0.
		Bytes.RemoveAt(0);
		EXPECT_EQ(Bytes, ArchiveBytes(Fields));

		FLocalFileEventChunkFields Decoded;
		// The 0 is the limit on string bytes and means no limit, so the long metadata row passes.
		const FLocalFileChunkBodyDecode Decode = LocalFileChunkBody::DecodeEvent(Bytes.GetData(), Bytes.Num(), 0, Decoded);
		ASSERT_TRUE(Decode.IsOk()) << Decode.Describe().ToUtf8();
		EXPECT_EQ(Decode.Consumed, Bytes.Num());
		ExpectSame(Decoded, Fields);

		// What a host archive loads from the same bytes.
		FLocalFileEventChunkFields Loaded;
		// Decodes the same bytes a second way, so the decoder is held to what a host archive reads
		// and not only to its own encoder.
		FMemoryReader Reader(Bytes);
		Reader << Loaded.Id << Loaded.Group << Loaded.Metadata << Loaded.Time1 << Loaded.Time2 << Loaded.DiskSize;
		ASSERT_FALSE(Reader.IsError());
		ExpectSame(Decoded, Loaded);
	}
}

TEST(ChunkBodyTest, DataFieldsFollowTheFormatVersion)
{
	// Four different values, so that two swapped fields cannot pass.
	const FLocalFileDataChunkFields Fields{100, 250, 4096, 9000};
	TArray<uint8> Bytes;
	// AppendData takes no version and writes all four fields, 16 bytes; only decoding depends on
	// the version.
	LocalFileChunkBody::AppendData(Fields, Bytes);
	TArray<uint8> Expected;
	FMemoryWriter Writer(Expected);
	uint32 Time1 = 100, Time2 = 250;
	int32 DiskSize = 4096, MemorySize = 9000;
	Writer << Time1 << Time2 << DiskSize << MemorySize;
	EXPECT_EQ(Bytes, Expected);

	struct FCase
	{
		ELocalFileFormatVersion Version;
		// Bytes the version's fields take, at 4 each: 12 is both times and the disk size, 16 adds
		// the memory size.
		int64 Consumed;
		FLocalFileDataChunkFields Want;
	};
	// Each row decodes the same 16 bytes. A version that stores fewer fields must stop early and
	// still report success, leaving the rest at 0: with 12 consumed, the 9000 in the last word
	// must not show up in MemorySize.
	const FCase Cases[] = {
		{ELocalFileFormatVersion::RecordingTimestamp, 0, {}},
		{ELocalFileFormatVersion::DataChunkTimes, 12, {100, 250, 4096, 0}},
		{ELocalFileFormatVersion::WideFriendlyName, 12, {100, 250, 4096, 0}},
		{ELocalFileFormatVersion::EncryptionSupport, 16, Fields},
		{ELocalFileFormatVersion::CustomVersions, 16, Fields},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(static_cast<int>(Case.Version));
		FLocalFileDataChunkFields Decoded;
		const FLocalFileChunkBodyDecode Decode = LocalFileChunkBody::DecodeData(Bytes.GetData(), Bytes.Num(), static_cast<uint32>(Case.Version), Decoded);
		ASSERT_TRUE(Decode.IsOk());
		EXPECT_EQ(Decode.Consumed, Case.Consumed);
		// Callers can ask for the size without decoding, so it has to agree with what DecodeData
		// consumes.
		EXPECT_EQ(LocalFileChunkBody::DataFieldsSize(static_cast<uint32>(Case.Version)), Case.Consumed);
		EXPECT_EQ(Decoded.Time1, Case.Want.Time1);
		EXPECT_EQ(Decoded.Time2, Case.Want.Time2);
		EXPECT_EQ(Decoded.DiskSize, Case.Want.DiskSize);
		EXPECT_EQ(Decoded.MemorySize, Case.Want.MemorySize);
	}
}

// Every prefix shorter than the fields: a cut, reported at the field the prefix ends in, with
// every whole field before it decoded and nothing read past the prefix.
TEST(ChunkBodyTest, EveryCutStopsAtTheFieldItEndsIn)
{
	for (const FLocalFileEventChunkFields& Fields : EventTable())
	{
		TArray<uint8> Bytes;
		ASSERT_TRUE(LocalFileChunkBody::AppendEvent(Fields, Bytes));
		// Where each field starts, from the host's own writer.
		std::vector<int64> Starts;
		{
			// Builds seven offsets: the start of each of the six fields, then the end of the last
			// one. For the checkpoint0 row, a string takes a 4-byte count, its characters and a
			// terminator, which gives 0, 16, 31, 37, 41, 45 and 49.
			TArray<uint8> Scratch;
			FMemoryWriter Writer(Scratch);
			FLocalFileEventChunkFields Copy = Fields;
			Starts.push_back(Writer.Tell());
			Writer << Copy.Id;
			Starts.push_back(Writer.Tell());
			Writer << Copy.Group;
			Starts.push_back(Writer.Tell());
			Writer << Copy.Metadata;
			Starts.push_back(Writer.Tell());
			Writer << Copy.Time1;
			Starts.push_back(Writer.Tell());
			Writer << Copy.Time2;
			Starts.push_back(Writer.Tell());
			// DiskSize is not written; its end is the start plus the 4 bytes of an int32.
			Starts.push_back(Writer.Tell() + 4);
		}
		// Runs parallel to Starts: Order[i] is the field that begins at Starts[i]. Both must
		// change together if the stored order does.
		const ELocalFileChunkField Order[] = {ELocalFileChunkField::Id, ELocalFileChunkField::Group, ELocalFileChunkField::Metadata, ELocalFileChunkField::Time1, ELocalFileChunkField::Time2,
			ELocalFileChunkField::DiskSize};
		for (int64 Cut = 0; Cut < Bytes.Num(); ++Cut)
		{
			SCOPED_TRACE(Fields.Id.ToUtf8() + " cut at " + std::to_string(Cut));
			int32 Field = 0;
			// Finds the field the cut falls in. With starts at 31 and 37, a cut at 33 gives field
			// 2, Metadata; a cut at exactly 31 gives it too, with none of its bytes present. The
			// loop stays inside Starts because Cut is below the last entry.
			while (Starts[Field + 1] <= Cut)
			{
				++Field;
			}
			const std::unique_ptr<uint8[]> Span = Prefix(Bytes, Cut);
			FLocalFileEventChunkFields Decoded;
			const FLocalFileChunkBodyDecode Decode = LocalFileChunkBody::DecodeEvent(Span.get(), Cut, 0, Decoded);
			ASSERT_EQ(Decode.Error, ELocalFileChunkBodyError::Cut);
			EXPECT_EQ(Decode.Field, Order[Field]);
			// Consumed stops at the start of the cut field; bytes of a partly present field are
			// not counted.
			EXPECT_EQ(Decode.Consumed, Starts[Field]);
			// Enough to fetch for the field cut short, and no more than it takes.
			EXPECT_GT(Decode.Needed, Cut);
			// A range and not one value: while a string's count is itself cut, the full length of
			// the string cannot be known yet. Needed is measured from the start of the body, like
			// Cut.
			EXPECT_LE(Decode.Needed, Starts[Field + 1]);
			EXPECT_NE(Decode.Describe().Find(LocalFileChunkBody::FieldName(Order[Field])), INDEX_NONE) << Decode.Describe().ToUtf8();
			// Fields before the cut hold their values, while the cut field and those after it keep
			// their defaults. DiskSize is last, so no cut in this loop leaves it whole.
			EXPECT_EQ(Decoded.Id, Field > 0 ? Fields.Id : FString());
			EXPECT_EQ(Decoded.Group, Field > 1 ? Fields.Group : FString());
			EXPECT_EQ(Decoded.Metadata, Field > 2 ? Fields.Metadata : FString());
			EXPECT_EQ(Decoded.Time1, Field > 3 ? Fields.Time1 : 0u);
			EXPECT_EQ(Decoded.Time2, Field > 4 ? Fields.Time2 : 0u);
		}
	}

	TArray<uint8> Data;
	// Word i holds i + 1, which the check on Words below relies on.
	LocalFileChunkBody::AppendData(FLocalFileDataChunkFields{1, 2, 3, 4}, Data);
	for (const uint32 Version : {uint32(4), uint32(7)})
	{
		for (int64 Cut = 0; Cut < LocalFileChunkBody::DataFieldsSize(Version); ++Cut)
		{
			SCOPED_TRACE("data, version " + std::to_string(Version) + ", cut at " + std::to_string(Cut));
			const std::unique_ptr<uint8[]> Span = Prefix(Data, Cut);
			FLocalFileDataChunkFields Decoded;
			const FLocalFileChunkBodyDecode Decode = LocalFileChunkBody::DecodeData(Span.get(), Cut, Version, Decoded);
			ASSERT_EQ(Decode.Error, ELocalFileChunkBodyError::Cut);
			// Integer division rounds down to whole fields: a cut at 7 consumes 4 and ends in
			// field 1, Time2.
			EXPECT_EQ(Decode.Consumed, Cut / 4 * 4);
			// Exact here, unlike for the strings, because the version alone fixes the size.
			EXPECT_EQ(Decode.Needed, LocalFileChunkBody::DataFieldsSize(Version));
			// Holds only while enumerators 0 to 3 are the data fields in stored order.
			EXPECT_EQ(Decode.Field, static_cast<ELocalFileChunkField>(Cut / 4));
			const uint32 Words[] = {Decoded.Time1, Decoded.Time2, static_cast<uint32>(Decoded.DiskSize), static_cast<uint32>(Decoded.MemorySize)};
			for (int64 Word = 0; Word < 4; ++Word)
			{
				// With a cut at 9 two words are whole, so the words must read 1, 2, 0, 0.
				EXPECT_EQ(Words[Word], Word < Cut / 4 ? uint32(Word + 1) : 0u);
			}
		}
	}
}

TEST(ChunkBodyTest, StringsNoArchiveWouldLoadAreRefused)
{
	// Writes a string count followed by Units bytes of 'a', with no terminator and no check that
	// the two agree, which lets a row claim more than it holds. A negative count means UTF-16, two
	// bytes per unit.
	auto WithCount = [](int32 Count, int32 Units) {
		TArray<uint8> Bytes;
		FMemoryWriter Writer(Bytes);
		Writer << Count;
		for (int32 Index = 0; Index < Units; ++Index)
		{
			uint8 Unit = 'a';
			Writer << Unit;
		}
		return Bytes;
	};
	struct FCase
	{
		const char* What;
		TArray<uint8> Bytes;
		// Counted in bytes, not characters; 0 sets no limit.
		int64 MaxStringBytes;
		ELocalFileChunkBodyError Error;
	};
	// INT32_MIN has no positive counterpart in an int32, so it cannot be a length. Count -5 asks
	// for 10 bytes, over the limit of 8, though its 10 bytes are all present. Count -3 asks for 6
	// and finds 5. Count 8 just fits, so Id is taken and the cut moves on to Group.
	const FCase Cases[] = {
		{"lowest count", WithCount(INT32_MIN, 8), 0, ELocalFileChunkBodyError::BadStringCount},
		{"above the limit", WithCount(9, 9), 8, ELocalFileChunkBodyError::StringTooLarge},
		{"wide, above the limit", WithCount(-5, 10), 8, ELocalFileChunkBodyError::StringTooLarge},
		{"more units than bytes", WithCount(100, 20), 0, ELocalFileChunkBodyError::Cut},
		{"wide, half a unit short", WithCount(-3, 5), 0, ELocalFileChunkBodyError::Cut},
		{"at the limit: the next field is cut", WithCount(8, 8), 8, ELocalFileChunkBodyError::Cut},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.What);
		FLocalFileEventChunkFields Decoded;
		const FLocalFileChunkBodyDecode Decode = LocalFileChunkBody::DecodeEvent(Case.Bytes.GetData(), Case.Bytes.Num(), Case.MaxStringBytes, Decoded);
		EXPECT_EQ(Decode.Error, Case.Error);
		// Picks out the last row, the only one that is both cut and limited. A new row cut inside
		// Id with a limit set would need another test here.
		const bool bIdTaken = Case.Error == ELocalFileChunkBodyError::Cut && Case.MaxStringBytes > 0;
		EXPECT_EQ(Decode.Field, bIdTaken ? ELocalFileChunkField::Group : ELocalFileChunkField::Id);
		EXPECT_EQ(Decode.Consumed, bIdTaken ? Case.Bytes.Num() : 0);
		// Eight units give seven letters: the last unit counted is taken as the terminator, even
		// though it is an 'a' here.
		EXPECT_EQ(Decoded.Id, bIdTaken ? FString(u"aaaaaaa") : FString());
	}
}

TEST(ChunkBodyTest, CheckpointFieldsAreTheRecordersNames)
{
	// The first number ends up in the Id and the second becomes the metadata text. The third fills
	// both times, as a checkpoint is a moment and not a span, and the last is the disk size.
	const FLocalFileEventChunkFields Checkpoint = LocalFileChunkBody::MakeCheckpoint(12, 345, 6000, 77);
	ExpectSame(Checkpoint, Event(u"checkpoint12", u"checkpoint", u"345", 6000, 6000, 77));
}
