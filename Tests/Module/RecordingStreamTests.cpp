// Recording stream data, the header and checkpoints: a whole recording read back from the file,
// what a reader of the live file sees, when the stream is flushed and when it is not, header
// rewrites in place and moved, checkpoints with and without stream data, and the header download.
#include "RecordingTestHelpers.h"
#include "TransformingStreamer.h"

#include <cstring>
#include <functional>
#include <iterator>
#include <utility>

namespace
{
	// Opens the gate when the test leaves its scope, so that no work is left waiting on it.
	struct FGateOpener
	{
		// Shared rather than held by value, so work handed to a streamer can keep its own
		// reference to the gate and still use it after this struct is gone.
		TSharedPtr<FTestGate> Gate = MakeShared<FTestGate>();
		~FGateOpener() { Gate->Open(); }
	};

	// Reads a replay file from its byte layout alone, the way an outside reader does: nothing of
	// the module (no index reader, no host archive) is used.
	class FRawReader
	{
	public:
		// Keeps a reference to the array, not a copy, so the bytes must outlive the reader. A
		// temporary will do only while the full expression that made it is still being evaluated.
		explicit FRawReader(const TArray<uint8>& InBytes) : Bytes(InBytes) {}

		int64 Pos = 0;
		// Set at the first failed read and never cleared. Reads after a failure may return zeros
		// or empty arrays, so loops whose length comes from the file test this flag.
		bool bFailed = false;

		int64 Remaining() const { return Bytes.Num() - Pos; }
		// Puts the value together from single bytes, lowest first, so the result does not depend
		// on the host's byte order. The bytes 7F E2 A2 1C give 0x1CA2E27F.
		uint32 U32()
		{
			uint32 Value = 0;
			for (int32 Shift = 0; Shift < 32; Shift += 8)
			{
				Value |= static_cast<uint32>(Byte()) << Shift;
			}
			return Value;
		}
		int32 I32() { return static_cast<int32>(U32()); }
		// The low half comes first in the file. Reading the halves in two separate statements
		// fixes their order, which two calls within one expression would not.
		int64 I64()
		{
			const uint64 Low = U32();
			const uint64 High = U32();
			return static_cast<int64>(Low | (High << 32));
		}
		// Takes Count bytes from the current position and moves past them. A negative count, or
		// one larger than what is left, marks the reader as failed, returns an empty array and
		// leaves the position where it was. A count of zero is valid and gives an empty array.
		TArray<uint8> Raw(int64 Count)
		{
			if (Count < 0 || Count > Remaining())
			{
				Fail("raw bytes");
				return TArray<uint8>();
			}
			// The narrowing cannot lose anything: Count has just been checked against Remaining(),
			// which is at most the int32 size of the array.
			TArray<uint8> Out(Bytes.GetData() + Pos, static_cast<int32>(Count));
			Pos += Count;
			return Out;
		}
		// int32 count: 0 empty; > 0 that many bytes, one per character, the last a zero; < 0 that
		// many UTF-16 units, the last a zero.
		FString String(bool* bOutWide = nullptr, int32* bOutCount = nullptr)
		{
			const int32 Count = I32();
			// Both outputs are filled before the early return for an empty string, so a caller
			// gets them in that case too.
			if (bOutWide)
			{
				*bOutWide = Count < 0;
			}
			if (bOutCount)
			{
				*bOutCount = Count;
			}
			if (Count == 0)
			{
				return FString();
			}
			std::u16string Text;
			// Count is widened before it is negated, since the lowest int32 has no positive
			// counterpart in 32 bits. A count of -257 gives 257 units: 256 characters and the
			// terminator.
			const int64 Units = Count > 0 ? Count : -static_cast<int64>(Count);
			// The failure test ends the loop when the bytes run out. Without it, a damaged count
			// could keep the loop going for billions of rounds of zeros.
			for (int64 Index = 0; Index < Units && !bFailed; ++Index)
			{
				const char16_t Unit = Count > 0 ? static_cast<char16_t>(Byte()) : static_cast<char16_t>(Byte() | (Byte() << 8));
				// The last unit is the terminator: it is checked to be zero and kept out of the
				// text, so a count of 5 gives a string of 4 characters.
				if (Index + 1 < Units)
				{
					Text.push_back(Unit);
				}
				else if (Unit != 0)
				{
					Fail("string terminator");
				}
			}
			return FString(Text);
		}

	private:
		// The single-byte read under the integers and strings. Past the end it records the failure
		// and returns 0 without moving, so callers can finish the value they are building and
		// leave the check for later.
		uint8 Byte()
		{
			if (Remaining() < 1)
			{
				Fail("byte");
				return 0;
			}
			return Bytes[static_cast<int32>(Pos++)];
		}
		// Reports a test failure for the first bad read only. The reads that follow it would fail
		// for the same reason and bury the useful position under repeats.
		void Fail(const char* What)
		{
			if (!bFailed)
			{
				ADD_FAILURE() << "read past the end: " << What << " at " << Pos;
			}
			bFailed = true;
		}

		const TArray<uint8>& Bytes;
	};

	// The fields stand in the order in which they are stored. Apart from the name, the key and the
	// number of custom versions, their sizes are fixed.
	struct FRawHead
	{
		uint32 Magic = 0;
		uint32 Version = 0;
		int32 NumCustomVersions = 0;
		// Holds the last custom version read, as each round of the parse overwrites it. That is
		// enough here because the test also checks that the count is 1.
		FGuid CustomVersionKey;
		int32 CustomVersion = 0;
		uint32 LengthInMS = 0;
		uint32 NetworkVersion = 0;
		uint32 Changelist = 0;
		FString FriendlyName;
		bool bNameWide = false;
		// The stored count with its sign, which FriendlyName alone cannot show: the sign tells the
		// encoding, and the size includes the terminator.
		int32 NameCount = 0;
		uint32 Live = 0;
		int64 Timestamp = 0;
		uint32 Compressed = 0;
		uint32 Encrypted = 0;
		TArray<uint8> Key;
		// Offset of the first chunk.
		int64 End = 0;
	};
	struct FRawChunk
	{
		uint32 Kind = 0;
		int32 Size = 0;
		// Offset of the kind word, not of the body. The body begins 8 bytes later, after kind and
		// size.
		int64 Start = 0;
		TArray<uint8> Body;
	};
	struct FRawFile
	{
		FRawHead Head;
		TArray<FRawChunk> Chunks;
	};

	// A version-7 file: the head, then kind, size and body of every chunk to the end of the file.
	FRawFile ParseRawReplay(const TArray<uint8>& Bytes)
	{
		// Walks the file strictly front to back, since the position of each field depends on the
		// lengths before it. After a failed read it still returns what it has, with a test failure
		// recorded, so callers check the chunk count before they index.
		FRawFile File;
		FRawReader Reader(Bytes);
		FRawHead& Head = File.Head;
		Head.Magic = Reader.U32();
		Head.Version = Reader.U32();
		// The custom versions: a count, then a GUID (four uint32) and an int32 version each.
		Head.NumCustomVersions = Reader.I32();
		// Stops on failure as well as on the count, because the count itself comes from the file.
		for (int32 Index = 0; Index < Head.NumCustomVersions && !Reader.bFailed; ++Index)
		{
			Head.CustomVersionKey.A = Reader.U32();
			Head.CustomVersionKey.B = Reader.U32();
			Head.CustomVersionKey.C = Reader.U32();
			Head.CustomVersionKey.D = Reader.U32();
			Head.CustomVersion = Reader.I32();
		}
		Head.LengthInMS = Reader.U32();
		Head.NetworkVersion = Reader.U32();
		Head.Changelist = Reader.U32();
		Head.FriendlyName = Reader.String(&Head.bNameWide, &Head.NameCount);
		Head.Live = Reader.U32();
		Head.Timestamp = Reader.I64();
		Head.Compressed = Reader.U32();
		Head.Encrypted = Reader.U32();
		// The key is an int32 byte count followed by that many bytes. An unencrypted file has a
		// count of 0, which still takes up four bytes in the head.
		Head.Key = Reader.Raw(Reader.I32());
		Head.End = Reader.Pos;

		// Must end exactly on the last byte. A leftover piece too short for a kind and a size, or
		// a size reaching past the end, sets the failure flag instead of being skipped.
		while (Reader.Remaining() > 0 && !Reader.bFailed)
		{
			FRawChunk& Chunk = File.Chunks.AddDefaulted_GetRef();
			Chunk.Start = Reader.Pos;
			Chunk.Kind = Reader.U32();
			Chunk.Size = Reader.I32();
			Chunk.Body = Reader.Raw(Chunk.Size);
		}
		EXPECT_FALSE(Reader.bFailed);
		return File;
	}

	// The body of a data chunk: four 32-bit words, 16 bytes in all, and then the stored bytes.
	struct FRawDataBody
	{
		uint32 Time1 = 0;
		uint32 Time2 = 0;
		int32 StoredSize = 0;
		int32 DecodedSize = 0;
		TArray<uint8> Stored;
		// Bytes of the body after the stored bytes.
		int64 Rest = 0;
	};
	// Expects the body alone, without the chunk's kind and size words. It checks nothing about the
	// times or sizes and leaves that to the caller.
	FRawDataBody ParseDataBody(const TArray<uint8>& Body)
	{
		FRawDataBody Data;
		FRawReader Reader(Body);
		Data.Time1 = Reader.U32();
		Data.Time2 = Reader.U32();
		Data.StoredSize = Reader.I32();
		Data.DecodedSize = Reader.I32();
		Data.Stored = Reader.Raw(Data.StoredSize);
		Data.Rest = Reader.Remaining();
		return Data;
	}

	// The body shared by events and checkpoints, which differ only in the chunk kind: three
	// strings, three 32-bit words and then the stored bytes.
	struct FRawEventBody
	{
		FString Id;
		FString Group;
		FString Metadata;
		uint32 Time1 = 0;
		uint32 Time2 = 0;
		int32 StoredSize = 0;
		TArray<uint8> Stored;
		// Offset in the body just after the stored bytes, and the bytes left from there.
		int64 End = 0;
		// Zero for a chunk written once. It is above zero when a shorter version was written over
		// a longer one, because the chunk's size word still covers the longer body.
		int64 Rest = 0;
	};
	// Finds the end of the current content from the lengths inside the body, not from the chunk
	// size, which can be larger after an update in place.
	FRawEventBody ParseEventBody(const TArray<uint8>& Body)
	{
		FRawEventBody Event;
		FRawReader Reader(Body);
		Event.Id = Reader.String();
		Event.Group = Reader.String();
		Event.Metadata = Reader.String();
		Event.Time1 = Reader.U32();
		Event.Time2 = Reader.U32();
		Event.StoredSize = Reader.I32();
		Event.Stored = Reader.Raw(Event.StoredSize);
		Event.End = Reader.Pos;
		Event.Rest = Reader.Remaining();
		return Event;
	}

	// The kind words are spelled out here instead of being taken from the module's enum, so a
	// changed enum value shows up as a failure and does not change both sides alike.
	constexpr uint32 RawHeader = 0;
	constexpr uint32 RawData = 1;
	constexpr uint32 RawCheckpoint = 2;
	constexpr uint32 RawEvent = 3;
	// The kind given to a chunk that has been replaced. Its size stays valid, so a reader can step
	// over it to the next chunk.
	constexpr uint32 RawCleared = 0xFFFFFFFF;

	// Drives one recording through data, checkpoints, header refreshes and events, and parses the
	// file between steps. The demo time is raised before each event, so a head rewritten at the
	// wrong moment would show a length the test does not expect.
	TEST_F(FRecordingTest, AnOutsideReaderFindsEveryFieldWhereTheFileLayoutPutsIt)
	{
		const FString Name(u"outside");
		// The array from ReadFile is a temporary that lives until the whole expression is done,
		// long enough for the reader that refers to it.
		auto Parse = [&] { return ParseRawReplay(ReadFile(GetDemoFile(Name))); };
		auto ExpectData = [](const FRawChunk& Chunk, uint32 Time1, uint32 Time2, const TArray<uint8>& Bytes) {
			EXPECT_EQ(Chunk.Kind, RawData);
			// The 16 is the four words in front of the payload: 40 stream bytes make a chunk of
			// size 56.
			EXPECT_EQ(Chunk.Size, 16 + Bytes.Num());
			const FRawDataBody Data = ParseDataBody(Chunk.Body);
			EXPECT_EQ(Data.Time1, Time1);
			EXPECT_EQ(Data.Time2, Time2);
			EXPECT_EQ(Data.StoredSize, Bytes.Num());
			EXPECT_EQ(Data.DecodedSize, Bytes.Num());
			EXPECT_EQ(Data.Stored, Bytes);
			EXPECT_EQ(Data.Rest, 0);
		};
		// Serves events and checkpoints, with the expected kind passed in. The parsed body is
		// returned so that the caller can also check how many bytes follow the stored ones, which
		// depends on whether the chunk was updated in place.
		auto ExpectEvent = [](const FRawChunk& Chunk, uint32 Kind, const FString& Id, const FString& Group, const FString& Metadata, uint32 Time, const TArray<uint8>& Bytes) {
			EXPECT_EQ(Chunk.Kind, Kind);
			const FRawEventBody Event = ParseEventBody(Chunk.Body);
			EXPECT_EQ(Event.Id, Id);
			EXPECT_EQ(Event.Group, Group);
			EXPECT_EQ(Event.Metadata, Metadata);
			EXPECT_EQ(Event.Time1, Time);
			EXPECT_EQ(Event.Time2, Time);
			EXPECT_EQ(Event.StoredSize, Bytes.Num());
			EXPECT_EQ(Event.Stored, Bytes);
			return Event;
		};

		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		// Taken on both sides of the start to bracket the timestamp in the head, whose exact value
		// the test cannot know.
		const int64 TicksBeforeStart = FDateTime::Now().GetTicks();
		const TArray<uint8> FirstHeader = Bytes(24, 1);
		const std::optional<FStartStreamingResult> Started = Start(*Streamer, RecordParams(Name, FString(u"Seen from outside")), &FirstHeader);
		ASSERT_TRUE(Started.has_value());
		ASSERT_EQ(Started->Result, EStreamingOperationResult::Success);
		WaitIdle(*Streamer);
		const int64 TicksAfterStart = FDateTime::Now().GetTicks();

		// A data chunk, then an event; the event does not rewrite the head.
		const TArray<uint8> Stream1 = Bytes(40, 2);
		Write(Streamer->GetStreamingArchive(), Stream1);
		Streamer->UpdateTotalDemoTime(1500);
		// Flushes directly, without waiting for the timer, so the chunk ends at a time the test
		// chooses.
		FRecordingTestAccess::Recording(*Streamer).FlushStream(1500);
		WaitIdle(*Streamer);
		// Moves the demo time past the last flush. If writing the event rewrote the head, the
		// length would read 1700 and not 1500.
		Streamer->UpdateTotalDemoTime(1700);
		const TArray<uint8> Score1 = Bytes(10, 3);
		Streamer->AddOrUpdateEvent(FString(u"score"), 1200, FString(u"score"), FString(u"1-0"), Score1);
		WaitIdle(*Streamer);
		const FRawFile AfterFirstEvent = Parse();
		EXPECT_EQ(AfterFirstEvent.Head.LengthInMS, 1500u);
		// Header, data and event.
		ASSERT_EQ(AfterFirstEvent.Chunks.Num(), 3);
		ExpectEvent(AfterFirstEvent.Chunks[2], RawEvent, FString(u"outside_score"), FString(u"score"), FString(u"1-0"), 1200, Score1);

		// A checkpoint with its data chunk, then a smaller update of the event, in place.
		const TArray<uint8> Stream2 = Bytes(33, 4);
		// Stream bytes are pending when the checkpoint is flushed, so the flush writes two chunks:
		// the data first, then the checkpoint.
		Write(Streamer->GetStreamingArchive(), Stream2);
		Streamer->UpdateTotalDemoTime(3000);
		const TArray<uint8> Checkpoint1 = Bytes(50, 5);
		Write(Streamer->GetCheckpointArchive(), Checkpoint1);
		Streamer->FlushCheckpoint(3000);
		WaitIdle(*Streamer);
		Streamer->UpdateTotalDemoTime(3500);
		// 4 bytes in place of 10, with an id, group and metadata of unchanged length, make the new
		// body 6 bytes shorter than the one it overwrites.
		const TArray<uint8> Score2 = Bytes(4, 6);
		Streamer->AddOrUpdateEvent(FString(u"score"), 3200, FString(u"score"), FString(u"2-0"), Score2);
		WaitIdle(*Streamer);

		const FRawFile Live = Parse();
		EXPECT_EQ(Live.Head.Live, 1u);
		EXPECT_EQ(Live.Head.LengthInMS, 3000u) << "the head is rewritten after data and checkpoint chunks only";
		// Header, data, event, data and checkpoint. The update of the event adds no chunk.
		ASSERT_EQ(Live.Chunks.Num(), 5);
		const FRawChunk& InPlace = Live.Chunks[2];
		EXPECT_EQ(InPlace.Start, AfterFirstEvent.Chunks[2].Start);
		EXPECT_EQ(InPlace.Size, AfterFirstEvent.Chunks[2].Size) << "the size word keeps the first version's size";
		const FRawEventBody Updated = ExpectEvent(InPlace, RawEvent, FString(u"outside_score"), FString(u"score"), FString(u"2-0"), 3200, Score2);
		EXPECT_EQ(Updated.End + Updated.Rest, InPlace.Size);
		// Compares the bytes behind the new content with those at the same offsets in the first
		// version, so an in-place write that cleared or shifted the tail would fail.
		EXPECT_EQ(Slice(InPlace.Body, Updated.End, Updated.Rest), Slice(AfterFirstEvent.Chunks[2].Body, Updated.End, Updated.Rest)) << "the tail of the first version stays";

		// A header of another size moves to the end; an unnamed event; neither rewrites the head.
		Streamer->RefreshHeader();
		// 30 bytes against the first header's 24, so the new header cannot take the place of the
		// old one.
		const TArray<uint8> SecondHeader = Bytes(30, 7);
		Write(Streamer->GetHeaderArchive(), SecondHeader);
		WaitIdle(*Streamer);
		Streamer->UpdateTotalDemoTime(3900);
		const TArray<uint8> Kill = Bytes(12, 8);
		Streamer->AddEvent(3800, FString(u"kills"), FString(u"first"), Kill);
		WaitIdle(*Streamer);
		EXPECT_EQ(Parse().Head.LengthInMS, 3000u);

		// A second checkpoint, then a larger update of the event, which moves it.
		const TArray<uint8> Stream3 = Bytes(21, 9);
		Write(Streamer->GetStreamingArchive(), Stream3);
		Streamer->UpdateTotalDemoTime(4200);
		const TArray<uint8> Checkpoint2 = Bytes(44, 10);
		Write(Streamer->GetCheckpointArchive(), Checkpoint2);
		Streamer->FlushCheckpoint(4200);
		// 25 bytes do not fit into the chunk made for 10, so the event goes to the end of the
		// file. Nothing waits for the worker between the checkpoint, this event and the stop, so
		// their order in the file comes from the queue.
		const TArray<uint8> Score3 = Bytes(25, 11);
		Streamer->AddOrUpdateEvent(FString(u"score"), 4100, FString(u"score"), FString(u"3-0"), Score3);
		const TArray<uint8> Stream4 = Bytes(17, 12);
		// Left unflushed on purpose: the stop has to write these bytes as the last data chunk,
		// ending at 5000.
		Write(Streamer->GetStreamingArchive(), Stream4);
		Streamer->UpdateTotalDemoTime(5000);
		Stop(*Streamer);

		const FRawFile File = Parse();
		const FRawHead& Head = File.Head;
		EXPECT_EQ(Head.Magic, 0x1CA2E27Fu);
		EXPECT_EQ(Head.Version, 7u);
		EXPECT_EQ(Head.NumCustomVersions, 1);
		EXPECT_EQ(Head.CustomVersionKey, FGuid(0x95a4f03e, 0x7e0b49e4, 0xba43d356, 0x94ff87d9));
		EXPECT_EQ(Head.CustomVersion, 7);
		EXPECT_EQ(Head.LengthInMS, 5000u);
		EXPECT_EQ(Head.NetworkVersion, 7u);
		EXPECT_EQ(Head.Changelist, 1234u);
		EXPECT_TRUE(Head.bNameWide);
		// The name is padded to 256 characters and stored as UTF-16 with a terminator: 257 units,
		// negative because they are wide. The fixed width is what keeps the head's length
		// independent of the name given here.
		EXPECT_EQ(Head.NameCount, -257);
		EXPECT_EQ(Head.FriendlyName, FString(u"Seen from outside").RightPad(256));
		EXPECT_EQ(Head.Live, 0u);
		EXPECT_GE(Head.Timestamp, TicksBeforeStart);
		EXPECT_LE(Head.Timestamp, TicksAfterStart);
		EXPECT_EQ(Head.Compressed, 0u);
		EXPECT_EQ(Head.Encrypted, 0u);
		EXPECT_EQ(Head.Key.Num(), 0);
		EXPECT_EQ(Head.End, Live.Head.End) << "the head keeps its length";
		// In order: magic and version, custom version count, one GUID with its version, three
		// 32-bit words, the name, the live flag, the timestamp, the two flags and the empty key's
		// count. The name takes 4 + 257 * 2 = 518 bytes, and the sum is 586.
		EXPECT_EQ(Head.End, 8 + 4 + 20 + 12 + 518 + 4 + 8 + 4 + 4 + 4);

		// Index 0 is the first header, retired when the larger one was written at index 5. Index 2
		// is the first event chunk, retired when the event moved to index 9.
		const uint32 ExpectedKinds[] = {RawCleared, RawData, RawCleared, RawData, RawCheckpoint, RawHeader, RawEvent, RawData, RawCheckpoint, RawEvent, RawData};
		ASSERT_EQ(File.Chunks.Num(), 11);
		int64 Offset = Head.End;
		for (int32 Index = 0; Index < File.Chunks.Num(); ++Index)
		{
			EXPECT_EQ(File.Chunks[Index].Kind, ExpectedKinds[Index]) << Index;
			EXPECT_EQ(File.Chunks[Index].Start, Offset) << Index;
			// The 8 is the kind and size words. Each chunk has to start exactly where the one
			// before it ends, retired chunks included.
			Offset += 8 + File.Chunks[Index].Size;
		}

		// The retired header and event keep their size words and bodies; only the kind changed.
		EXPECT_EQ(File.Chunks[0].Size, FirstHeader.Num());
		EXPECT_EQ(File.Chunks[0].Body, FirstHeader);
		EXPECT_EQ(File.Chunks[2].Size, InPlace.Size);
		EXPECT_EQ(File.Chunks[2].Body, InPlace.Body);
		EXPECT_EQ(File.Chunks[5].Size, SecondHeader.Num());
		EXPECT_EQ(File.Chunks[5].Body, SecondHeader);

		// The four ranges join without a gap: each data chunk starts at the time at which the
		// previous one ended.
		ExpectData(File.Chunks[1], 0, 1500, Stream1);
		ExpectData(File.Chunks[3], 1500, 3000, Stream2);
		ExpectData(File.Chunks[7], 3000, 4200, Stream3);
		ExpectData(File.Chunks[10], 4200, 5000, Stream4);

		// Checkpoints: "checkpoint<n>", group "checkpoint", the index of the next data chunk.
		const FRawEventBody First = ExpectEvent(File.Chunks[4], RawCheckpoint, FString(u"checkpoint0"), FString(u"checkpoint"), FString(u"2"), 3000, Checkpoint1);
		EXPECT_EQ(First.Rest, 0);
		const FRawEventBody Second = ExpectEvent(File.Chunks[8], RawCheckpoint, FString(u"checkpoint1"), FString(u"checkpoint"), FString(u"3"), 4200, Checkpoint2);
		EXPECT_EQ(Second.Rest, 0);

		const FRawEventBody Unnamed = ParseEventBody(File.Chunks[6].Body);
		EXPECT_TRUE(Unnamed.Id.StartsWith(FString(u"outside_"), ESearchCase::CaseSensitive));
		// Cuts off "outside_", which is 8 characters long, and leaves the generated part.
		const FString Guid = Unnamed.Id.RightChop(8);
		EXPECT_EQ(Guid.Len(), 32);
		for (int32 Index = 0; Index < Guid.Len(); ++Index)
		{
			EXPECT_TRUE((Guid[Index] >= u'0' && Guid[Index] <= u'9') || (Guid[Index] >= u'A' && Guid[Index] <= u'F')) << Unnamed.Id.ToUtf8();
		}
		ExpectEvent(File.Chunks[6], RawEvent, Unnamed.Id, FString(u"kills"), FString(u"first"), 3800, Kill);
		EXPECT_EQ(Unnamed.Rest, 0);
		// The moved event is a new chunk sized for its own content, so no bytes of an earlier
		// version follow it.
		const FRawEventBody Moved = ExpectEvent(File.Chunks[9], RawEvent, FString(u"outside_score"), FString(u"score"), FString(u"3-0"), 4100, Score3);
		EXPECT_EQ(Moved.Rest, 0);
	}

	// Compares whole heads byte for byte after each write, so a change to any other field, such as
	// the timestamp or the padded name, would be caught even if the head still parsed.
	TEST_F(FRecordingTest, TheHeadAfterEachChunkDiffersFromTheFirstOnlyInTheLength)
	{
		// The length word follows the magic, the version and the one custom version.
		constexpr int32 LengthOffset = 8 + 4 + 20;
		const FString Name(u"heads");
		// Parses the file only to learn where the head ends and returns the raw bytes up to there.
		auto Head = [&] {
			const TArray<uint8> File = ReadFile(GetDemoFile(Name));
			return Slice(File, 0, ParseRawReplay(File).Head.End);
		};
		// Takes the array by value: the patch goes into the copy, and the first head stays as it
		// was for the next round.
		auto WithLength = [](TArray<uint8> HeadBytes, uint32 LengthInMS) {
			std::memcpy(HeadBytes.GetData() + LengthOffset, &LengthInMS, sizeof(LengthInMS));
			return HeadBytes;
		};

		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		const TArray<uint8> Header = Bytes(24, 1);
		const std::optional<FStartStreamingResult> Started = Start(*Streamer, RecordParams(Name, FString(u"Heads")), &Header);
		ASSERT_TRUE(Started.has_value());
		ASSERT_EQ(Started->Result, EStreamingOperationResult::Success);
		WaitIdle(*Streamer);
		const TArray<uint8> First = Head();

		// Data chunks and a checkpoint, each with a length that is not the last one's.
		const uint32 Lengths[] = {1000, 1000, 2500, 70000, 3};
		for (int32 Index = 0; Index < static_cast<int32>(std::size(Lengths)); ++Index)
		{
			Write(Streamer->GetStreamingArchive(), Bytes(30 + Index, static_cast<uint8>(2 + Index)));
			Streamer->UpdateTotalDemoTime(Lengths[Index]);
			// This round flushes through a checkpoint, which writes the pending stream data as
			// well, so the head is compared after two chunks and not after one.
			if (Index == 3)
			{
				Write(Streamer->GetCheckpointArchive(), Bytes(20, 9));
				Streamer->FlushCheckpoint(Lengths[Index]);
			}
			else
			{
				FRecordingTestAccess::Recording(*Streamer).FlushStream(Lengths[Index]);
			}
			WaitIdle(*Streamer);
			EXPECT_EQ(Head(), WithLength(First, Lengths[Index])) << Index;
		}

		// The finished head is built anew: no longer live.
		Streamer->UpdateTotalDemoTime(4000);
		Stop(*Streamer);
		const TArray<uint8> Finished = Head();
		const FRawHead Parsed = ParseRawReplay(ReadFile(GetDemoFile(Name))).Head;
		EXPECT_EQ(Parsed.Live, 0u);
		EXPECT_EQ(Parsed.LengthInMS, 4000u);
		// Only the size is compared here, because the live word and the length have changed. The
		// size must match, or the chunks behind the head would no longer be where they were.
		EXPECT_EQ(Finished.Num(), First.Num());
	}

	// Keeps its own account of what each flush should have taken while it records 75 seconds, then
	// compares that account with the index and the bytes read back from the file.
	TEST_F(FRecordingTest, ARecordingFromStartToStopReadsBackCompletely)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();

		int32 NumHeard = 0;
		FString HeardName;
		FString HeardFile;
		// The delegate belongs to the class, not to this streamer, and the lambda refers to local
		// variables. The handle is kept so that the listener can be removed before they go out of
		// scope.
		const FDelegateHandle Listener = FStreamer::OnReplayFinishedWriting.AddLambda([&](const FString& Name, const FString& File) {
			++NumHeard;
			HeardName = Name;
			HeardFile = File;
		});

		const TArray<uint8> Header = Bytes(48, 3);
		const std::optional<FStartStreamingResult> Started = Start(*Streamer, RecordParams(FString(u"match"), FString(u"Final match")), &Header);
		ASSERT_TRUE(Started.has_value());
		EXPECT_EQ(Started->Result, EStreamingOperationResult::Success);
		EXPECT_TRUE(Started->bRecording);
		WaitIdle(*Streamer);

		// What the file must hold, noted as the simulated recorder goes.
		struct FExpectedChunk
		{
			TArray<uint8> Bytes;
			uint32 Time1;
			uint32 Time2;
		};
		struct FExpectedCheckpoint
		{
			TArray<uint8> Bytes;
			uint32 Time;
			// The number of data chunks noted up to the checkpoint, which is also the index of the
			// one that will follow it.
			int32 NextDataChunk;
		};
		TArray<FExpectedChunk> Chunks;
		TArray<FExpectedCheckpoint> Checkpoints;
		TArray<uint8> Unflushed;
		uint32 UnflushedSince = 0;
		// Turns the bytes gathered since the last flush into one expected chunk and starts the
		// next range where this one ends. The copy into Chunks has to come before the reset.
		auto NoteFlush = [&](uint32 TimeInMS) {
			Chunks.Add(FExpectedChunk{Unflushed, UnflushedSince, TimeInMS});
			Unflushed.Reset();
			UnflushedSince = TimeInMS;
		};

		const TArray<uint8> FirstEventData = Bytes(12, 9);
		const TArray<uint8> ScoreData = Bytes(20, 2);
		uint32 TimeInMS = 0;
		for (int32 Second = 1; Second <= 75; ++Second)
		{
			TimeInMS = static_cast<uint32>(Second) * 1000;
			// Size and fill both depend on the second, so frames that were swapped, lost or
			// written twice would not compare equal.
			const TArray<uint8> Frame = Bytes(100 + Second, static_cast<uint8>(Second));
			Write(Streamer->GetStreamingArchive(), Frame);
			Unflushed.Append(Frame);
			Streamer->UpdateTotalDemoTime(TimeInMS);

			if (Second == 30 || Second == 60)
			{
				const TArray<uint8> Checkpoint = Bytes(300 + Second, static_cast<uint8>(0x40 + Second));
				Write(Streamer->GetCheckpointArchive(), Checkpoint);
				Streamer->FlushCheckpoint(TimeInMS);
				// Must come before the checkpoint is noted, because the checkpoint's own flush
				// adds a data chunk that counts. At 30 s the chunks ending at 21 s and 30 s make
				// the next index 2; at 60 s it is 4.
				NoteFlush(TimeInMS);
				Checkpoints.Add(FExpectedCheckpoint{Checkpoint, TimeInMS, Chunks.Num()});
			}
			if (Second == 40)
			{
				Streamer->AddEvent(TimeInMS, FString(u"kills"), FString(u"first"), FirstEventData);
			}
			if (Second == 45)
			{
				Streamer->AddOrUpdateEvent(FString(u"score"), TimeInMS, FString(u"score"), FString(u"1-0"), Bytes(8, 1));
			}
			if (Second == 50)
			{
				// 20 bytes after 8: the larger update moves the event to a new chunk, yet the
				// index must still list it once.
				Streamer->AddOrUpdateEvent(FString(u"score"), TimeInMS, FString(u"score"), FString(u"2-0"), ScoreData);
			}

			// One second of game time; the file work then finishes before the clock moves on, so
			// that the periodic flushes fall on known seconds.
			TickFrame(1.0f);
			WaitIdle(*Streamer);
			// The periodic flush took the bytes at this frame's length.
			if (Unflushed.Num() > 0 && Streamer->GetStreamingArchive()->TotalSize() == 0)
			{
				NoteFlush(TimeInMS);
			}
		}

		Streamer->StopStreaming();
		// The stop takes what came in after the checkpoint at 60 s, giving a last chunk from 60000
		// to 75000.
		NoteFlush(TimeInMS);
		EXPECT_TRUE(Streamer->IsStreaming()) << "the stop completes in a request";
		EXPECT_EQ(NumHeard, 0);
		ASSERT_TRUE(TickUntil([&] { return !Streamer->IsStreaming(); }));
		FStreamer::OnReplayFinishedWriting.Remove(Listener);

		EXPECT_EQ(NumHeard, 1);
		EXPECT_EQ(HeardName, FString(u"match"));
		EXPECT_EQ(HeardFile, GetDemoFile(FString(u"match")));
		EXPECT_TRUE(Streamer->GetCurrentStreamName().IsEmpty());
		// Periodic flushes 21 s after the header and after the first checkpoint, the two
		// checkpoints' own and the stop's.
		ASSERT_EQ(Chunks.Num(), 5);
		EXPECT_EQ(Chunks[0].Time2, 21000u);
		EXPECT_EQ(Chunks[2].Time2, 51000u);

		bool bValid = false;
		const FLocalFileReplayInfo Info = ReadIndex(FString(u"match"), &bValid);
		ASSERT_TRUE(bValid);
		const TArray<uint8> File = ReadFile(GetDemoFile(FString(u"match")));
		EXPECT_FALSE(Info.bIsLive);
		EXPECT_EQ(Info.LengthInMS, 75000u);
		EXPECT_EQ(Info.FriendlyName, FString(u"Final match"));
		EXPECT_EQ(Info.NetworkVersion, 7u);
		EXPECT_EQ(Info.Changelist, 1234u);
		EXPECT_GT(Info.Timestamp.GetTicks(), 0);
		EXPECT_FALSE(Info.bCompressed);
		EXPECT_FALSE(Info.bEncrypted);

		ASSERT_TRUE(Info.Chunks.IsValidIndex(Info.HeaderChunkIndex));
		const FLocalFileChunkRecord& HeaderChunk = Info.Chunks[Info.HeaderChunkIndex];
		EXPECT_EQ(Slice(File, HeaderChunk.DataOffset, HeaderChunk.Size), Header);
		EXPECT_EQ(CountChunks(Info, ELocalFileChunkKind::Header), 1);

		ASSERT_EQ(Info.DataChunks.Num(), Chunks.Num());
		int64 StreamOffset = 0;
		for (int32 Index = 0; Index < Chunks.Num(); ++Index)
		{
			SCOPED_TRACE(Index);
			const FLocalFileDataChunkRecord& Record = Info.DataChunks[Index];
			EXPECT_EQ(Record.Time1, Chunks[Index].Time1);
			EXPECT_EQ(Record.Time2, Chunks[Index].Time2);
			// StreamOffset counts the data chunks' bytes alone, as if they lay end to end, unlike
			// FileOffset, which also passes over heads and other chunks.
			EXPECT_EQ(Record.StreamOffset, StreamOffset);
			EXPECT_EQ(Record.MemorySize, Chunks[Index].Bytes.Num());
			EXPECT_EQ(Record.DiskSize, Chunks[Index].Bytes.Num());
			EXPECT_EQ(Info.Chunks[Record.ChunkIndex].Size, 16 + Chunks[Index].Bytes.Num());
			EXPECT_EQ(Slice(File, Record.FileOffset, Record.DiskSize), Chunks[Index].Bytes);
			StreamOffset += Record.MemorySize;
		}
		EXPECT_EQ(Info.TotalStreamSize, StreamOffset);

		ASSERT_EQ(Info.Checkpoints.Num(), Checkpoints.Num());
		for (int32 Index = 0; Index < Checkpoints.Num(); ++Index)
		{
			SCOPED_TRACE(Index);
			const FLocalFileEventRecord& Record = Info.Checkpoints[Index];
			EXPECT_EQ(Record.Id, FString::Printf(u"checkpoint%d", Index));
			EXPECT_EQ(Record.Group, FString(u"checkpoint"));
			EXPECT_EQ(Record.Metadata, FString::FromInt(Checkpoints[Index].NextDataChunk));
			EXPECT_EQ(Record.Time1, Checkpoints[Index].Time);
			EXPECT_EQ(Record.Time2, Checkpoints[Index].Time);
			EXPECT_EQ(Slice(File, Record.FileOffset, Record.DiskSize), Checkpoints[Index].Bytes);
			// Playback resumes from the data chunk right after the checkpoint, which starts there.
			EXPECT_EQ(Info.DataChunks[Checkpoints[Index].NextDataChunk].Time1, Checkpoints[Index].Time);
		}

		// Two and not three: the second version of the score replaces the first.
		ASSERT_EQ(Info.Events.Num(), 2);
		const FLocalFileEventRecord& Unnamed = Info.Events[0];
		EXPECT_TRUE(Unnamed.Id.StartsWith(FString(u"match_"), ESearchCase::CaseSensitive));
		// "match_" is 6 characters, followed by the 32 digits of the generated id.
		EXPECT_EQ(Unnamed.Id.Len(), 6 + 32);
		EXPECT_EQ(Unnamed.Group, FString(u"kills"));
		EXPECT_EQ(Unnamed.Metadata, FString(u"first"));
		EXPECT_EQ(Unnamed.Time1, 40000u);
		EXPECT_EQ(Unnamed.Time2, 40000u);
		EXPECT_EQ(Slice(File, Unnamed.FileOffset, Unnamed.DiskSize), FirstEventData);
		const FLocalFileEventRecord& Score = Info.Events[1];
		EXPECT_EQ(Score.Id, FString(u"match_score"));
		EXPECT_EQ(Score.Metadata, FString(u"2-0"));
		EXPECT_EQ(Score.Time1, 50000u);
		EXPECT_EQ(Slice(File, Score.FileOffset, Score.DiskSize), ScoreData);

		// The game thread's index describes the same file.
		const FLocalFileReplayInfo& Current = FAccess::CurrentInfo(*Streamer);
		// Compared list by list with what was read back from the file, so the index the streamer
		// kept while writing must agree with the one rebuilt from the bytes.
		EXPECT_EQ(Current.Chunks, Info.Chunks);
		EXPECT_EQ(Current.DataChunks, Info.DataChunks);
		EXPECT_EQ(Current.Checkpoints, Info.Checkpoints);
		EXPECT_EQ(Current.Events, Info.Events);
		EXPECT_EQ(Current.LengthInMS, 75000u);
		EXPECT_FALSE(Streamer->IsLive());
	}

	// Reads the index from disk after each flush while the recording goes on, which holds only if
	// every write leaves a complete file with a head that matches it.
	TEST_F(FRecordingTest, ALiveReaderSeesEachNewChunkWithTheNewLength)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, FString(u"live"), Bytes(16, 1));

		for (int32 Round = 1; Round <= 3; ++Round)
		{
			SCOPED_TRACE(Round);
			const TArray<uint8> Data = Bytes(50 * Round, static_cast<uint8>(Round));
			Write(Streamer->GetStreamingArchive(), Data);
			// The demo time moves 10 s a round while the clock moves 21 s. The chunk times must
			// follow the demo time; the clock only decides when the timer flushes.
			Streamer->UpdateTotalDemoTime(Round * 10000);
			TickFrame(21.0f);
			WaitIdle(*Streamer);

			bool bValid = false;
			const FLocalFileReplayInfo Info = ReadIndex(FString(u"live"), &bValid);
			ASSERT_TRUE(bValid);
			EXPECT_TRUE(Info.bIsLive);
			EXPECT_EQ(Info.LengthInMS, static_cast<uint32>(Round * 10000));
			ASSERT_EQ(Info.DataChunks.Num(), Round);
			EXPECT_EQ(Info.DataChunks.Last().Time1, static_cast<uint32>((Round - 1) * 10000));
			EXPECT_EQ(Info.DataChunks.Last().Time2, static_cast<uint32>(Round * 10000));
			EXPECT_EQ(ReadStored(FString(u"live"), Info.DataChunks.Last().FileOffset, Info.DataChunks.Last().DiskSize), Data);
		}
	}

	TEST_F(FRecordingTest, TheTimerFlushesOnlyWhenTheQueueIsIdleAndTheDelayHasPassed)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, FString(u"timer"), Bytes(16, 1));

		const TArray<uint8> Data = Bytes(40, 5);
		Write(Streamer->GetStreamingArchive(), Data);
		Streamer->UpdateTotalDemoTime(5000);

		// Not before the delay.
		TickFrames(4, 4.0f);
		EXPECT_EQ(Streamer->GetStreamingArchive()->TotalSize(), Data.Num());

		// Never while a request is pending, however long ago the last flush was.
		FGateOpener Opener;
		TSharedPtr<FTestGate> Gate = Opener.Gate;
		// A request that does no file work and simply holds the worker at the gate, to keep the
		// queue busy for as long as the test needs.
		FAccess::Enqueue(*Streamer, EQueuedLocalFileRequestType::EnumeratingStreams, [Gate]() { Gate->Wait(); }, []() {});
		// Waits until the worker is really inside the request, so the ticks that follow run with
		// one in progress.
		ASSERT_TRUE(TickUntil([&] { return Gate->HasEntered(); }));
		// 500 s in all, many times the delay, so only the pending request can be holding the flush
		// back.
		TickFrames(5, 100.0f);
		EXPECT_EQ(Streamer->GetStreamingArchive()->TotalSize(), Data.Num());
		EXPECT_FALSE(Streamer->IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::WritingStream));

		Gate->Open();
		ASSERT_TRUE(TickUntil([&] { return !Streamer->HasPendingFileRequests(); }));
		// The delay ran out long ago, so a single tick with an idle queue is enough to take the
		// stream.
		TickFrame();
		EXPECT_EQ(Streamer->GetStreamingArchive()->TotalSize(), 0);
		WaitIdle(*Streamer);

		const FLocalFileReplayInfo Info = ReadIndex(FString(u"timer"));
		ASSERT_EQ(Info.DataChunks.Num(), 1);
		EXPECT_EQ(Info.DataChunks[0].Time1, 0u);
		EXPECT_EQ(Info.DataChunks[0].Time2, 5000u);
	}

	TEST_F(FRecordingTest, AFlushStartsOnTheWorkerInTheTickThatQueuesIt)
	{
		// No sync queued behind the flush either: the queue shows only the hand-off.
		const FScopedConsoleVariable NoSync(u"localReplay.SyncIntervalInSeconds", u"-1");
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, FString(u"prompt"), Bytes(16, 1));

		const TArray<uint8> Data = Bytes(40, 3);
		Write(Streamer->GetStreamingArchive(), Data);
		Streamer->UpdateTotalDemoTime(1000);
		// Makes the flush due without running a frame, so the one tick below is the first to see
		// it.
		AdvanceClock(21.0);
		// One tick and nothing else: the flush is taken and already running, not left queued for
		// the next frame.
		Streamer->Tick(0.0f);
		EXPECT_EQ(Streamer->GetStreamingArchive()->TotalSize(), 0);
		EXPECT_TRUE(Streamer->IsFileRequestInProgress());
		EXPECT_TRUE(Streamer->IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::WritingStream));
		// The request has left the queue because it is the one in progress. A count of 1 would
		// mean it was still waiting for a later tick.
		EXPECT_EQ(FAccess::Queue(*Streamer).Num(), 0);
		WaitIdle(*Streamer);

		const FLocalFileReplayInfo Info = ReadIndex(FString(u"prompt"));
		ASSERT_EQ(Info.DataChunks.Num(), 1);
		EXPECT_EQ(ReadStored(FString(u"prompt"), Info.DataChunks[0].FileOffset, Info.DataChunks[0].DiskSize), Data);
	}

	// Compresses as FTransformingStreamer does; its first compression waits for Gate, which holds
	// the recording's first data chunk on the worker.
	class FHeldFlushStreamer : public FTransformingStreamer
	{
	public:
		FHeldFlushStreamer(const FString& DemoPath, TSharedPtr<FTestGate> InGate) : FTransformingStreamer(DemoPath, true, false), Gate(std::move(InGate)) {}

	protected:
		bool CompressBuffer(const TArray<uint8>& InBuffer, TArray<uint8>& OutCompressed) override
		{
			// exchange returns the old value, so exactly one call sees false and waits; later
			// calls go straight through, even if the gate is still closed.
			if (!bHeld.exchange(true))
			{
				Gate->Wait();
			}
			return FTransformingStreamer::CompressBuffer(InBuffer, OutCompressed);
		}

	private:
		TSharedPtr<FTestGate> Gate;
		std::atomic<bool> bHeld{false};
	};

	// Holds the first flush on the worker and lets the timer run on, to show which flushes share a
	// request and which have to queue separately, and that the chunks stay apart in the file
	// either way.
	TEST_F(FRecordingTest, ChunksFlushedWhileAFlushIsWrittenGoOutTogetherInOrderOneChunkEach)
	{
		const FScopedConsoleVariable NoSync(u"localReplay.SyncIntervalInSeconds", u"-1");
		FGateOpener Opener;
		TSharedPtr<FHeldFlushStreamer> Streamer = CreateTickedStreamer<FHeldFlushStreamer>(Opener.Gate);
		StartRecording(*Streamer, FString(u"batched"), Bytes(16, 1));
		FArchive& Ar = *Streamer->GetStreamingArchive();
		const TArray<uint8> Data[] = {Bytes(40, 2), Bytes(50, 3), Bytes(60, 4), Bytes(70, 5)};
		// One timer flush: writes block Index, sets the demo time to (Index + 1) * 1000, makes the
		// delay pass and ticks once. Block 2 therefore ends at 3000.
		const auto TimerTick = [&](int32 Index) {
			Write(&Ar, Data[Index]);
			Streamer->UpdateTotalDemoTime(static_cast<uint32>(Index + 1) * 1000);
			AdvanceClock(21.0);
			Streamer->Tick(0.0f);
		};

		TimerTick(0);
		// Until the worker is held inside the first compression, a second flush could meet an idle
		// queue and be handed over instead of waiting.
		ASSERT_TRUE(WaitUntil([&] { return Opener.Gate->HasEntered(); }));
		// While the first is written, the timer takes the next two into one request behind it.
		for (const int32 Index : {1, 2})
		{
			TimerTick(Index);
			EXPECT_EQ(Ar.TotalSize(), 0) << Index;
			// Still 1 after the second round: that chunk joined the request already waiting and
			// did not add another.
			EXPECT_EQ(FAccess::Queue(*Streamer).Num(), 1) << Index;
		}
		// Behind another kind of request the timer waits, and a flush goes behind that one.
		Streamer->AddOrUpdateEvent(FString(u"e"), 3000, FString(u"g"), FString(u"m"), Bytes(8, 6));
		TimerTick(3);
		// The 70 bytes stay in the archive. Joined to the earlier request, they would be written
		// ahead of the event.
		EXPECT_EQ(Ar.TotalSize(), Data[3].Num());
		FAccess::Recording(*Streamer).FlushStream(4000);
		// The request with two chunks, the event, and the flush just made. The first flush is on
		// the worker and not counted.
		EXPECT_EQ(FAccess::Queue(*Streamer).Num(), 3);

		Opener.Gate->Open();
		WaitIdle(*Streamer);
		ASSERT_FALSE(Streamer->HasError());
		const FLocalFileReplayInfo Info = ReadIndex(FString(u"batched"));
		TArray<ELocalFileChunkKind> Kinds;
		for (const FLocalFileChunkRecord& Chunk : Info.Chunks)
		{
			Kinds.Add(Chunk.Type);
		}
		using K = ELocalFileChunkKind;
		// The second and third data chunks come from one request but remain two chunks, and the
		// last one lands behind the event as it was queued.
		EXPECT_EQ(Kinds, (TArray<ELocalFileChunkKind>{K::Header, K::Data, K::Data, K::Data, K::Event, K::Data}));
		ASSERT_EQ(Info.DataChunks.Num(), 4);
		for (int32 Index = 0; Index < 4; ++Index)
		{
			const FLocalFileDataChunkRecord& Chunk = Info.DataChunks[Index];
			EXPECT_EQ(Chunk.Time1, static_cast<uint32>(Index) * 1000) << Index;
			EXPECT_EQ(Chunk.Time2, static_cast<uint32>(Index + 1) * 1000) << Index;
			// The file holds the compressed form, so each block is compressed again here. Matching
			// block by block shows that the shared request did not merge them before compressing.
			EXPECT_EQ(ReadStored(FString(u"batched"), Chunk.FileOffset, Chunk.DiskSize), FTransformingStreamer::Compress(Data[Index])) << Index;
		}
		EXPECT_EQ(Info.LengthInMS, 4000u);
		Stop(*Streamer);
	}

	// A flush without bytes must leave the recording state alone. If it moved the time range on,
	// the stretch from 1000 to 2000 would belong to no chunk.
	TEST_F(FRecordingTest, AnEmptyStreamIsNotFlushedAndTheNextChunkStartsAtTheLastFlush)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, FString(u"gaps"), Bytes(16, 1));

		const TArray<uint8> First = Bytes(30, 1);
		Write(Streamer->GetStreamingArchive(), First);
		Streamer->UpdateTotalDemoTime(1000);
		TickFrame(21.0f);
		WaitIdle(*Streamer);
		EXPECT_EQ(FRecordingTestAccess::ChunkIndex(*Streamer), 1);

		// Nothing to flush: nothing queued, and the time range and count stay.
		Streamer->UpdateTotalDemoTime(2000);
		TickFrame(21.0f);
		EXPECT_FALSE(Streamer->HasPendingFileRequests());
		// The same through a direct call, which does not pass through the timer's own checks.
		FRecordingTestAccess::Recording(*Streamer).FlushStream(2000);
		EXPECT_FALSE(Streamer->HasPendingFileRequests());
		EXPECT_EQ(FRecordingTestAccess::TimeRange(*Streamer), FLocalFileStreamTimeRange(1000, 1000));
		EXPECT_EQ(FRecordingTestAccess::ChunkIndex(*Streamer), 1);

		const TArray<uint8> Second = Bytes(70, 2);
		Write(Streamer->GetStreamingArchive(), Second);
		Streamer->UpdateTotalDemoTime(3000);
		TickFrame(21.0f);
		WaitIdle(*Streamer);

		const FLocalFileReplayInfo Info = ReadIndex(FString(u"gaps"));
		ASSERT_EQ(Info.DataChunks.Num(), 2);
		EXPECT_EQ(Info.DataChunks[0].Time1, 0u);
		EXPECT_EQ(Info.DataChunks[0].Time2, 1000u);
		// Starts at 1000, the last real flush, and not at 2000, where there was nothing to write.
		EXPECT_EQ(Info.DataChunks[1].Time1, 1000u);
		EXPECT_EQ(Info.DataChunks[1].Time2, 3000u);
		EXPECT_EQ(Info.DataChunks[0].StreamOffset, 0);
		EXPECT_EQ(Info.DataChunks[1].StreamOffset, First.Num());
		EXPECT_EQ(Info.Chunks[Info.DataChunks[1].ChunkIndex].Size, 16 + Second.Num());
		EXPECT_EQ(Info.DataChunks[1].MemorySize, Info.DataChunks[1].DiskSize);
		EXPECT_EQ(ReadStored(FString(u"gaps"), Info.DataChunks[1].FileOffset, Info.DataChunks[1].DiskSize), Second);
	}

	// A refused flush must keep both the bytes and the start of the range, so that the next one
	// covers everything since the last successful flush.
	TEST_F(FRecordingTest, AFlushWaitsWhileAHeaderRefreshIsQueued)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, FString(u"waits"), Bytes(16, 1));

		const TArray<uint8> First = Bytes(30, 1);
		Write(Streamer->GetStreamingArchive(), First);
		Streamer->UpdateTotalDemoTime(1000);
		// Queues the header write. The flush below comes before any tick could have carried it
		// out.
		Streamer->RefreshHeader();
		Write(Streamer->GetHeaderArchive(), Bytes(16, 2));
		FRecordingTestAccess::Recording(*Streamer).FlushStream(1000);
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::FlushStream. Waiting on header upload.", ELogVerbosity::Warning), 1);
		EXPECT_EQ(Streamer->GetStreamingArchive()->TotalSize(), First.Num());
		// Still at zero: the refused flush did not count as one.
		EXPECT_EQ(FRecordingTestAccess::TimeRange(*Streamer), FLocalFileStreamTimeRange(0, 0));
		WaitIdle(*Streamer);

		const TArray<uint8> Second = Bytes(20, 2);
		Write(Streamer->GetStreamingArchive(), Second);
		Streamer->UpdateTotalDemoTime(2000);
		FRecordingTestAccess::Recording(*Streamer).FlushStream(2000);
		WaitIdle(*Streamer);

		const FLocalFileReplayInfo Info = ReadIndex(FString(u"waits"));
		ASSERT_EQ(Info.DataChunks.Num(), 1);
		EXPECT_EQ(Info.DataChunks[0].Time1, 0u);
		EXPECT_EQ(Info.DataChunks[0].Time2, 2000u);
		// One chunk of 50 bytes, the 30 that were held back and then the 20 new ones, covering 0
		// to 2000.
		TArray<uint8> Both = First;
		Both.Append(Second);
		EXPECT_EQ(ReadStored(FString(u"waits"), Info.DataChunks[0].FileOffset, Info.DataChunks[0].DiskSize), Both);
	}

	// Follows the header's chunk record through two refreshes: with 10 bytes again the record
	// stays the same, with 33 bytes the old chunk is retired and a new one is added at the end.
	TEST_F(FRecordingTest, AHeaderOfTheSameSizeIsRewrittenInPlaceAndOneOfAnotherSizeMoves)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, FString(u"header"), Bytes(10, 1));
		Write(Streamer->GetStreamingArchive(), Bytes(25, 7));
		Streamer->UpdateTotalDemoTime(1000);
		TickFrame(21.0f);
		WaitIdle(*Streamer);
		const FLocalFileReplayInfo Before = ReadIndex(FString(u"header"));
		ASSERT_EQ(Before.Chunks.Num(), 2);

		// The refresh writes only after what was queued before it: here a data chunk.
		Write(Streamer->GetStreamingArchive(), Bytes(5, 8));
		Streamer->UpdateTotalDemoTime(2000);
		FRecordingTestAccess::Recording(*Streamer).FlushStream(2000);
		Streamer->RefreshHeader();
		const TArray<uint8> SameSize = Bytes(10, 50);
		Write(Streamer->GetHeaderArchive(), SameSize);
		WaitIdle(*Streamer);

		bool bValid = false;
		const FLocalFileReplayInfo InPlace = ReadIndex(FString(u"header"), &bValid);
		ASSERT_TRUE(bValid);
		// The header and two data chunks; the refresh itself added none.
		ASSERT_EQ(InPlace.Chunks.Num(), 3);
		EXPECT_EQ(InPlace.HeaderChunkIndex, Before.HeaderChunkIndex);
		// Offset, size and kind must all be unchanged, so the new content is checked separately by
		// reading the bytes.
		EXPECT_EQ(InPlace.Chunks[InPlace.HeaderChunkIndex], Before.Chunks[Before.HeaderChunkIndex]);
		EXPECT_EQ(ReadStored(FString(u"header"), InPlace.Chunks[InPlace.HeaderChunkIndex].DataOffset, 10), SameSize);

		Streamer->RefreshHeader();
		const TArray<uint8> Larger = Bytes(33, 60);
		Write(Streamer->GetHeaderArchive(), Larger);
		WaitIdle(*Streamer);

		const FLocalFileReplayInfo Moved = ReadIndex(FString(u"header"), &bValid);
		ASSERT_TRUE(bValid);
		ASSERT_EQ(Moved.Chunks.Num(), 4);
		EXPECT_EQ(Moved.Chunks[Before.HeaderChunkIndex].Type, ELocalFileChunkKind::Cleared);
		EXPECT_EQ(Moved.Chunks[Before.HeaderChunkIndex].StartOffset, Before.Chunks[Before.HeaderChunkIndex].StartOffset);
		EXPECT_EQ(Moved.HeaderChunkIndex, 3);
		EXPECT_EQ(CountChunks(Moved, ELocalFileChunkKind::Header), 1);
		EXPECT_EQ(ReadStored(FString(u"header"), Moved.Chunks[3].DataOffset, Moved.Chunks[3].Size), Larger);
		// Moving the header touches no data chunk: their offsets and chunk indices stay valid
		// because the old header is retired and not removed.
		EXPECT_EQ(Moved.DataChunks, InPlace.DataChunks);
		EXPECT_EQ(FAccess::CurrentInfo(*Streamer).HeaderChunkIndex, 3);
	}

	// The game thread's index takes only what each write added or changed; after every write it
	// must still equal the worker's whole index (less the length and key it keeps for itself).
	TEST_F(FRecordingTest, TheGameThreadsIndexEqualsTheWorkersAfterEveryKindOfWrite)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, FString(u"handoff"), Bytes(10, 1));
		uint32 TimeInMS = 0;
		// Writes Count bytes and flushes them at once, half a second after the previous data.
		// Count also picks the fill, so blocks of different sizes differ in content.
		const auto Data = [&](int32 Count) {
			Write(Streamer->GetStreamingArchive(), Bytes(Count, static_cast<uint8>(Count)));
			TimeInMS += 500;
			Streamer->UpdateTotalDemoTime(TimeInMS);
			FRecordingTestAccess::Recording(*Streamer).FlushStream(TimeInMS);
		};
		const auto Header = [&](int32 Count) {
			Streamer->RefreshHeader();
			Write(Streamer->GetHeaderArchive(), Bytes(Count, 77));
		};
		// Flushes at the current demo time without adding stream data, so data is written along
		// with it only if some was pending.
		const auto Checkpoint = [&] {
			Write(Streamer->GetCheckpointArchive(), Bytes(40, 5));
			Streamer->FlushCheckpoint(TimeInMS);
		};
		const auto Event = [&](const TCHAR* Id, int32 Count) { Streamer->AddOrUpdateEvent(FString(Id), TimeInMS, FString(u"g"), FString(u"m"), Bytes(Count, 9)); };
		// The order matters, as each step builds on the file left by the earlier ones: the header
		// of 10 bytes matches the one from the start, 24 and 40 do not, and the event goes from 16
		// bytes to 4 and then to 64.
		const std::pair<const char*, std::function<void()>> Steps[] = {
			{"a data chunk", [&] { Data(30); }},
			{"a checkpoint", [&] { Checkpoint(); }},
			{"a header of the same size, in place", [&] { Header(10); }},
			{"a larger header, the old one retired", [&] { Header(24); }},
			{"an event", [&] { Event(u"e1", 16); }},
			{"the event smaller, in place", [&] { Event(u"e1", 4); }},
			{"the event larger, moved", [&] { Event(u"e1", 64); }},
			{"a second event and data", [&] { Event(u"e2", 8); Data(12); }},
			{"a data chunk and a checkpoint", [&] { Data(50); Checkpoint(); }},
			{"another larger header", [&] { Header(40); }},
		};
		for (const auto& [What, Step] : Steps)
		{
			Step();
			// The worker must be done before its index is read, or the comparison could catch it
			// in the middle of a change.
			WaitIdle(*Streamer);
			ASSERT_FALSE(Streamer->HasError()) << What;
			// Copies, because the two fields that may differ are evened out below and the
			// streamer's own index must not be touched.
			FLocalFileReplayInfo Current = FAccess::CurrentInfo(*Streamer);
			FLocalFileReplayInfo Task = FAccess::TaskInfo(*Streamer);
			Current.LengthInMS = Task.LengthInMS;
			Current.EncryptionKey = Task.EncryptionKey;
			// Compares the whole struct, so a field that a write changed but did not pass on to
			// the game thread fails at the step that caused it.
			EXPECT_TRUE(Current == Task) << What;
		}
		Stop(*Streamer);
	}

	// A header write that cannot go ahead must warn and leave the file without a header, and a
	// missing header alone must not put the streamer into an error state.
	TEST_F(FRecordingTest, WriteHeaderRefusesWithoutNameHeaderOrStream)
	{
		// No header bytes: the refresh queued by the start finds nothing to write.
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		const std::optional<FStartStreamingResult> Started = Start(*Streamer, RecordParams(FString(u"noheader")));
		ASSERT_TRUE(Started.has_value());
		WaitIdle(*Streamer);
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::WriteHeader. No header to upload", ELogVerbosity::Warning), 1);
		EXPECT_FALSE(Streamer->HasError());

		// The stream stopped by an error: the name is still known but nothing is streaming.
		FAccess::RecordError(*Streamer, ELocalFileReplayResult::Unknown);
		Streamer->RefreshHeader();
		Write(Streamer->GetHeaderArchive(), Bytes(8, 1));
		WaitIdle(*Streamer);
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::WriteHeader. Not currently streaming", ELogVerbosity::Warning), 1);
		// Starts as true, so the check below passes only if the read itself reports an invalid
		// index.
		bool bValid = true;
		ReadIndex(FString(u"noheader"), &bValid);
		EXPECT_FALSE(bValid) << "no header chunk may have been written";
	}

	// Pairs each checkpoint's time and metadata with the data chunks around it, since those two
	// values tell playback where to resume.
	TEST_F(FRecordingTest, CheckpointsFollowTheDataChunkThatEndsAtThem)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, FString(u"checkpoints"), Bytes(16, 1));

		// One round of the loop: the stream bytes written beforehand, the time passed to the
		// flush, and the time and metadata the checkpoint should end up with.
		struct FStep
		{
			int32 StreamBytes;
			uint32 TimeInMS;
			// Differs from TimeInMS in the round without stream data: flushed at 2000, it is
			// recorded at 1000, because the next data chunk, number 1, begins there.
			uint32 ExpectedTime;
			const char* ExpectedMetadata;
		};
		// With stream data the checkpoint comes right after its data chunk and names the next
		// one; without, it is timed at the end of the last data chunk.
		const FStep Steps[] = {
			{40, 1000, 1000, "1"},
			{0, 2000, 1000, "1"},
			{25, 3000, 3000, "2"},
		};
		TArray<TArray<uint8>> Payloads;
		for (const FStep& Step : Steps)
		{
			if (Step.StreamBytes > 0)
			{
				Write(Streamer->GetStreamingArchive(), Bytes(Step.StreamBytes, 3));
			}
			Streamer->UpdateTotalDemoTime(Step.TimeInMS);
			// The number of payloads so far sets size and fill, giving 64, 65 and 66 bytes with
			// different contents, so a checkpoint that got another one's bytes would be noticed.
			Payloads.Add(Bytes(64 + Payloads.Num(), static_cast<uint8>(0x80 + Payloads.Num())));
			Write(Streamer->GetCheckpointArchive(), Payloads.Last());
			Streamer->FlushCheckpoint(Step.TimeInMS);
			// Checked before the worker has been waited for: the bytes are taken during the call,
			// and the archive is ready for the next checkpoint when it returns.
			EXPECT_EQ(Streamer->GetCheckpointArchive()->TotalSize(), 0);
			EXPECT_EQ(Streamer->GetCheckpointArchive()->Tell(), 0);
			WaitIdle(*Streamer);
		}

		// An empty checkpoint archive flushes nothing, not even the stream.
		Write(Streamer->GetStreamingArchive(), Bytes(9, 9));
		Streamer->FlushCheckpoint(4000);
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::FlushCheckpoint. Checkpoint is empty.", ELogVerbosity::Warning), 1);
		EXPECT_FALSE(Streamer->HasPendingFileRequests());
		// The 9 stream bytes stay for a later flush, and the index read below must not show them.
		EXPECT_EQ(Streamer->GetStreamingArchive()->TotalSize(), 9);

		const FLocalFileReplayInfo Info = ReadIndex(FString(u"checkpoints"));
		ASSERT_EQ(Info.Checkpoints.Num(), 3);
		ASSERT_EQ(Info.DataChunks.Num(), 2);
		// The second checkpoint follows the first directly, as no data was pending, while the
		// third comes after the data chunk its own flush wrote.
		const ELocalFileChunkKind ExpectedOrder[] = {ELocalFileChunkKind::Header, ELocalFileChunkKind::Data, ELocalFileChunkKind::Checkpoint, ELocalFileChunkKind::Checkpoint, ELocalFileChunkKind::Data,
			ELocalFileChunkKind::Checkpoint};
		ASSERT_EQ(Info.Chunks.Num(), 6);
		for (int32 Index = 0; Index < 6; ++Index)
		{
			EXPECT_EQ(Info.Chunks[Index].Type, ExpectedOrder[Index]) << Index;
		}
		for (int32 Index = 0; Index < 3; ++Index)
		{
			SCOPED_TRACE(Index);
			const FLocalFileEventRecord& Checkpoint = Info.Checkpoints[Index];
			EXPECT_EQ(Checkpoint.Id, FString::Printf(u"checkpoint%d", Index));
			EXPECT_EQ(Checkpoint.Group, FString(u"checkpoint"));
			EXPECT_EQ(Checkpoint.Metadata, FString(Steps[Index].ExpectedMetadata));
			EXPECT_EQ(Checkpoint.Time1, Steps[Index].ExpectedTime);
			EXPECT_EQ(Checkpoint.Time2, Steps[Index].ExpectedTime);
			EXPECT_EQ(ReadStored(FString(u"checkpoints"), Checkpoint.FileOffset, Checkpoint.DiskSize), Payloads[Index]);
		}
		EXPECT_EQ(Info.DataChunks[1].Time1, 1000u);
		EXPECT_EQ(Info.DataChunks[1].Time2, 3000u);
		EXPECT_EQ(Info.LengthInMS, 3000u);
	}

	// Covers three cases: no stream at all, a header that can be read, and a header whose bytes
	// are gone although the index still lists it.
	TEST_F(FRecordingTest, DownloadHeaderAnswersAtOnceWithoutAnIndexAndNeverHandsOverBytesItCouldNotRead)
	{
		TSharedPtr<FStreamer> Fresh = CreateStreamer();
		std::optional<FDownloadHeaderResult> Answer;
		Fresh->DownloadHeader(FDownloadHeaderCallback::CreateLambda([&Answer](const FDownloadHeaderResult& Result) { Answer = Result; }));
		// No tick has run since the call, so the callback must have been called from within
		// DownloadHeader.
		ASSERT_TRUE(Answer.has_value());
		EXPECT_EQ(Answer->Result, EStreamingOperationResult::Unspecified);
		EXPECT_FALSE(Fresh->HasPendingFileRequests());

		const TArray<uint8> Header = Bytes(40, 4);
		FReplayFileBuilder Builder;
		Builder.AddHeaderChunk(Header);
		Builder.AddDataChunk(0, 1000, Bytes(10, 1));
		ASSERT_TRUE(Builder.WriteToFile(GetDemoFile(FString(u"played"))));

		TSharedPtr<FStreamer> Player = CreateStreamer();
		const std::optional<FStartStreamingResult> Started = Start(*Player, PlayParams(FString(u"played")));
		ASSERT_TRUE(Started.has_value());
		ASSERT_EQ(Started->Result, EStreamingOperationResult::Success);
		EXPECT_EQ(ReadWholeArchive(*Player->GetHeaderArchive()), Header);
		EXPECT_EQ(Player->GetHeaderArchive()->Tell(), 0);

		// The file loses its header behind the index's back.
		ASSERT_TRUE(WriteFile(GetDemoFile(FString(u"played")), Builder.BuildHead()));
		// Clears the first answer; otherwise the wait below would end at once on the old result.
		Answer.reset();
		Player->DownloadHeader(FDownloadHeaderCallback::CreateLambda([&Answer](const FDownloadHeaderResult& Result) { Answer = Result; }));
		ASSERT_TRUE(TickUntil([&Answer] { return Answer.has_value(); }));
		EXPECT_EQ(Answer->Result, EStreamingOperationResult::Unspecified);
		// The archive held the 40 bytes of the first download. They must be gone too, so that a
		// caller cannot take the old header for the result of the failed read.
		EXPECT_EQ(ReadWholeArchive(*Player->GetHeaderArchive()).Num(), 0);
		Stop(*Player);
	}
}
