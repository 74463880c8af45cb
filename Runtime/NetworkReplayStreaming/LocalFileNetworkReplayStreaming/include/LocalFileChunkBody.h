// The fields at the start of data, checkpoint and event chunk bodies, before their stored bytes:
// the one place that knows their layout. Every writer of a chunk builds its fields here and every
// reader of a chunk (the index reader, the salvage scan of recovery, the tool) takes them apart
// here, over a span of bytes whose remaining size is checked before every field.
//
//   data (DataChunkTimes on):         start time, end time (uint32), stored size (int32),
//                                     [decoded size (int32), EncryptionSupport on]
//   checkpoint and event:             id, group, metadata (strings), start time, end time (uint32),
//                                     stored size (int32)
//
// A string is stored as the host's archives store one: an int32 count of units including a
// terminator (0 for an empty string), then the units, one byte each for a count above 0 and two
// bytes each (UTF-16) for a negative count. A string whose characters are all below 0x80 is
// written one byte per unit, any other as UTF-16. The terminator unit is dropped on reading,
// whatever it holds, as the archives do.
//
// Plain functions of their arguments; any thread.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayFormat.h"
#include "LocalFileReplayInfo.h"
#include "LocalFileReplayTypes.h"

#include <cstring>
#include <utility>

struct FLocalFileDataChunkFields
{
	uint32 Time1 = 0;
	uint32 Time2 = 0;
	int32 DiskSize = 0;
	int32 MemorySize = 0;
};

struct FLocalFileEventChunkFields
{
	FString Id;
	FString Group;
	FString Metadata;
	uint32 Time1 = 0;
	uint32 Time2 = 0;
	int32 DiskSize = 0;
};

// The fields in body order.
enum class ELocalFileChunkField : uint8
{
	Time1,
	Time2,
	DiskSize,
	MemorySize,
	Id,
	Group,
	Metadata,
};

enum class ELocalFileChunkBodyError : uint8
{
	None,
	// The field runs past the end of the span.
	Cut,
	// A string count no archive writes (the lowest int32, whose negation has no int32).
	BadStringCount,
	// A string larger than the limit the caller gave.
	StringTooLarge,
};

// What a decode took: the bytes of the fields read, and where and why it stopped if it did. The
// fields before the one that failed hold what was read; the others keep their defaults.
struct LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileChunkBodyDecode
{
	ELocalFileChunkBodyError Error = ELocalFileChunkBodyError::None;
	// The field that failed (meaningful only with an error).
	ELocalFileChunkField Field = ELocalFileChunkField::Time1;
	// Bytes taken: with an error, the offset in the span of the field that failed.
	int64 Consumed = 0;
	// With a cut: the bytes from the span's start that would hold the field cut short (a string's
	// count tells how many its units need), so that a reader can fetch that many and decode again.
	int64 Needed = 0;
	// False when a string's last unit, which is dropped, was not a terminator (0): the host's
	// archives never write one so, and load it all the same.
	bool bStringsTerminated = true;

	bool IsOk() const { return Error == ELocalFileChunkBodyError::None; }
	// A sentence for a reader of the file: which field, at which byte, and why.
	FString Describe() const;
};

namespace LocalFileChunkBody
{
	// "start time", "group", ...
	LOCALFILENETWORKREPLAYSTREAMING_API const TCHAR* FieldName(ELocalFileChunkField Field);

	// Bytes of a data chunk's fields in a file of this format version: 16, 12, or 0 before
	// DataChunkTimes (the stored size is then the whole body and no times are stored).
	constexpr int64 DataFieldsSize(uint32 Version)
	{
		using namespace LocalFileReplayFormat;
		return HasVersion(Version, ELocalFileFormatVersion::EncryptionSupport) ? DataChunkFieldsSize
			: HasVersion(Version, ELocalFileFormatVersion::DataChunkTimes)      ? DataChunkTimesFieldsSize
																				 : 0;
	}

	// Decodes a data chunk's fields as this format version stores them. Inline: the index reader
	// calls it for every data chunk of a replay.
	inline FLocalFileChunkBodyDecode DecodeData(const uint8* Span, int64 SpanBytes, uint32 Version, FLocalFileDataChunkFields& Out)
	{
		FLocalFileChunkBodyDecode Decode;
		const int64 Wanted = DataFieldsSize(Version);
		if (SpanBytes >= Wanted)
		{
			if (Wanted > 0)
			{
				std::memcpy(&Out.Time1, Span, 4);
				std::memcpy(&Out.Time2, Span + 4, 4);
				std::memcpy(&Out.DiskSize, Span + 8, 4);
			}
			if (Wanted == LocalFileReplayFormat::DataChunkFieldsSize)
			{
				std::memcpy(&Out.MemorySize, Span + 12, 4);
			}
			Decode.Consumed = Wanted;
			return Decode;
		}
		// Cut short: the whole fields before the cut, as a field-by-field read would leave them.
		uint32* const Words[] = {&Out.Time1, &Out.Time2, reinterpret_cast<uint32*>(&Out.DiskSize), reinterpret_cast<uint32*>(&Out.MemorySize)};
		int64 Taken = 0;
		for (int32 Word = 0; Word < 4 && SpanBytes - Taken >= 4; ++Word)
		{
			std::memcpy(Words[Word], Span + Taken, 4);
			Taken += 4;
		}
		Decode.Error = ELocalFileChunkBodyError::Cut;
		Decode.Field = static_cast<ELocalFileChunkField>(Taken / 4);
		Decode.Consumed = Taken;
		Decode.Needed = Wanted;
		return Decode;
	}

	// Decodes a checkpoint's or event's fields. MaxStringBytes > 0 refuses a string whose units
	// take more bytes than that (as an archive's size limit does); 0 sets no limit.
	LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileChunkBodyDecode DecodeEvent(const uint8* Span, int64 SpanBytes, int64 MaxStringBytes, FLocalFileEventChunkFields& Out);
	// The same, straight into an index record's fields (its chunk index and file offset are the
	// caller's): the index reader's walk, which would otherwise move every string once more.
	LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileChunkBodyDecode DecodeEvent(const uint8* Span, int64 SpanBytes, int64 MaxStringBytes, FLocalFileEventRecord& Out);

	// The fields into an index record (its chunk index and file offset are the caller's).
	inline void TakeFields(const FLocalFileDataChunkFields& Fields, FLocalFileDataChunkRecord& Out)
	{
		Out.Time1 = Fields.Time1;
		Out.Time2 = Fields.Time2;
		Out.DiskSize = Fields.DiskSize;
		Out.MemorySize = Fields.MemorySize;
	}

	inline void TakeFields(FLocalFileEventChunkFields&& Fields, FLocalFileEventRecord& Out)
	{
		Out.Id = std::move(Fields.Id);
		Out.Group = std::move(Fields.Group);
		Out.Metadata = std::move(Fields.Metadata);
		Out.Time1 = Fields.Time1;
		Out.Time2 = Fields.Time2;
		Out.DiskSize = Fields.DiskSize;
	}

	// Appends a data chunk's fields in the layout this module writes (LatestVersion).
	LOCALFILENETWORKREPLAYSTREAMING_API void AppendData(const FLocalFileDataChunkFields& Fields, TArray<uint8>& Out);

	// Appends a checkpoint's or event's fields. False (Out as it was) when a string cannot be
	// stored or the fields would not fit an array.
	LOCALFILENETWORKREPLAYSTREAMING_API bool AppendEvent(const FLocalFileEventChunkFields& Fields, TArray<uint8>& Out);

	// The fields the recorder gives its checkpoint number CheckpointNumber, taken at TimeInMS with
	// DataChunkCount data chunks before it (the one its playback starts at).
	LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileEventChunkFields MakeCheckpoint(int32 CheckpointNumber, int32 DataChunkCount, uint32 TimeInMS, int32 StoredSize);

	// The id of the recorder's checkpoint number CheckpointNumber.
	LOCALFILENETWORKREPLAYSTREAMING_API FString CheckpointId(int64 CheckpointNumber);

	// The metadata of a checkpoint that has DataChunkCount data chunks before it.
	LOCALFILENETWORKREPLAYSTREAMING_API FString CheckpointMetadata(int64 DataChunkCount);
}
