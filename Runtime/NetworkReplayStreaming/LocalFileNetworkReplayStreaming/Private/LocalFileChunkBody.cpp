// Chunk body fields (LocalFileChunkBody.h).
#include "LocalFileChunkBody.h"

#include <string>

namespace
{
	// Reads fields from a span in body order; every take checks the bytes left first.
	struct FFieldCursor
	{
		const uint8* Span;
		int64 SpanBytes;
		// Held by reference, so the error, field and position a take sets stay in the caller's
		// result after the cursor is gone.
		FLocalFileChunkBodyDecode& Decode;

		// Returns false so that a take can return it directly. It leaves Consumed alone, which
		// therefore still points at the field that failed.
		bool Fail(ELocalFileChunkBodyError Error, ELocalFileChunkField Field)
		{
			Decode.Error = Error;
			Decode.Field = Field;
			return false;
		}

		// Copies four bytes in the host's byte order into any four-byte field. memcpy is used
		// because strings of odd length leave later words unaligned.
		bool TakeWord(void* Out, ELocalFileChunkField Field)
		{
			if (SpanBytes - Decode.Consumed < 4)
			{
				// Counted from the start of the span and only as far as this field's end, so the
				// whole body may need more.
				Decode.Needed = Decode.Consumed + 4;
				return Fail(ELocalFileChunkBodyError::Cut, Field);
			}
			std::memcpy(Out, Span + Decode.Consumed, 4);
			Decode.Consumed += 4;
			return true;
		}

		// A string is an int32 count, then its units with a terminator the count includes:
		// positive for one-byte units, negative for two-byte ones. MaxStringBytes of zero or less
		// sets no limit.
		bool TakeString(FString& Out, int64 MaxStringBytes, ELocalFileChunkField Field)
		{
			const int64 Start = Decode.Consumed;
			int32 SaveNum = 0;
			if (!TakeWord(&SaveNum, Field))
			{
				return false;
			}
			// An empty string is the count alone, so the cursor stays just past those four bytes
			// and no terminator is expected.
			if (SaveNum == 0)
			{
				Out = FString();
				return true;
			}
			// A failed string leaves the cursor at its start, so Consumed says where it is.
			Decode.Consumed = Start;
			// INT32_MIN has no positive int32 counterpart, so negating it below would overflow.
			if (SaveNum == INT32_MIN)
			{
				return Fail(ELocalFileChunkBodyError::BadStringCount, Field);
			}
			const bool bWide = SaveNum < 0;
			const int32 Count = bWide ? -SaveNum : SaveNum;
			// Widened first, because a large count of two-byte units does not fit an int32.
			const int64 Bytes = int64(Count) * (bWide ? 2 : 1);
			// Tested before the bytes left, so an oversized string is refused rather than reported
			// as merely needing more bytes.
			if (MaxStringBytes > 0 && Bytes > MaxStringBytes)
			{
				return Fail(ELocalFileChunkBodyError::StringTooLarge, Field);
			}
			// With Start 0, a count of -3 takes 6 bytes after the count. A span of 8 leaves only
			// 4, so Needed becomes 10 and Consumed stays 0.
			if (SpanBytes - Start - 4 < Bytes)
			{
				Decode.Needed = Start + 4 + Bytes;
				return Fail(ELocalFileChunkBodyError::Cut, Field);
			}
			const uint8* Units = Span + Start + 4;
			std::u16string Text;
			if (bWide)
			{
				// Count is at least 1 here, so a lone terminator gives an empty text.
				Text.resize(static_cast<size_t>(Count - 1));
				std::memcpy(Text.data(), Units, static_cast<size_t>(Bytes - 2));
				// The last unit is dropped whatever it holds. A non-zero one does not fail the
				// decode, but clears the flag for the whole body.
				Decode.bStringsTerminated = Decode.bStringsTerminated && Units[Bytes - 2] == 0 && Units[Bytes - 1] == 0;
			}
			else
			{
				// Each byte is one unit; the terminator is not taken.
				Text.assign(Units, Units + (Count - 1));
				Decode.bStringsTerminated = Decode.bStringsTerminated && Units[Bytes - 1] == 0;
			}
			Out = FString(std::move(Text));
			Decode.Consumed = Start + 4 + Bytes;
			return true;
		}
	};

	void AppendWord(TArray<uint8>& Out, const void* Word)
	{
		Out.Append(static_cast<const uint8*>(Word), 4);
	}

	// False when the string cannot be stored: its count would not fit an int32.
	bool AppendString(TArray<uint8>& Out, const FString& Text)
	{
		const int32 Len = Text.Len();
		if (Len == 0)
		{
			const int32 Zero = 0;
			AppendWord(Out, &Zero);
			return true;
		}
		// The count includes the terminator, and Len + 1 would overflow.
		if (Len == INT32_MAX)
		{
			return false;
		}
		if (Text.IsPureAnsi())
		{
			const int32 SaveNum = Len + 1;
			AppendWord(Out, &SaveNum);
			const int32 At = Out.Num();
			Out.AddUninitialized(SaveNum);
			uint8* Units = Out.GetData() + At;
			for (int32 Index = 0; Index < Len; ++Index)
			{
				Units[Index] = static_cast<uint8>(Text[Index]);
			}
			Units[Len] = 0;
			return true;
		}
		// The negative count marks two-byte units and never reaches INT32_MIN, which TakeString
		// refuses. The byte count below is an int32 product, which AppendEvent's size check keeps
		// in range.
		const int32 SaveNum = -(Len + 1);
		AppendWord(Out, &SaveNum);
		// The units with their terminator.
		Out.Append(reinterpret_cast<const uint8*>(*Text), (Len + 1) * 2);
		return true;
	}

	// Bytes a string takes stored, or -1 when it cannot be.
	int64 StoredStringBytes(const FString& Text)
	{
		const int64 Len = Text.Len();
		if (Len == INT32_MAX)
		{
			return -1;
		}
		// Must match what AppendString writes: three ANSI characters take 4 + 4 = 8 bytes, three
		// others 4 + 8 = 12.
		return Len == 0 ? 4 : 4 + (Len + 1) * (Text.IsPureAnsi() ? 1 : 2);
	}
}

// Consumed is the body's length on success and the failed field's offset otherwise.
FString FLocalFileChunkBodyDecode::Describe() const
{
	const TCHAR* Name = LocalFileChunkBody::FieldName(Field);
	switch (Error)
	{
	case ELocalFileChunkBodyError::None:
		return FString::Printf(u"the fields take %lld bytes", Consumed);
	case ELocalFileChunkBodyError::Cut:
		return FString::Printf(u"the %s at byte %lld runs past the end of the bytes", Name, Consumed);
	case ELocalFileChunkBodyError::BadStringCount:
		return FString::Printf(u"the %s at byte %lld has a count no string can have", Name, Consumed);
	case ELocalFileChunkBodyError::StringTooLarge:
		return FString::Printf(u"the %s at byte %lld is larger than strings may be", Name, Consumed);
	}
	return FString();
}

namespace LocalFileChunkBody
{
	const TCHAR* FieldName(ELocalFileChunkField Field)
	{
		switch (Field)
		{
		case ELocalFileChunkField::Time1: return u"start time";
		case ELocalFileChunkField::Time2: return u"end time";
		case ELocalFileChunkField::DiskSize: return u"stored size";
		case ELocalFileChunkField::MemorySize: return u"decoded size";
		case ELocalFileChunkField::Id: return u"id";
		case ELocalFileChunkField::Group: return u"group";
		case ELocalFileChunkField::Metadata: return u"metadata";
		}
		return u"field";
	}

	// One body order for both output types, which need only share these member names. The chain
	// stops at the first failure: earlier fields are already filled, the failed one and those
	// after it keep their old values.
	template <typename FieldsType>
	static FLocalFileChunkBodyDecode DecodeEventInto(const uint8* Span, int64 SpanBytes, int64 MaxStringBytes, FieldsType& Out)
	{
		FLocalFileChunkBodyDecode Decode;
		FFieldCursor Cursor{Span, SpanBytes, Decode};
		(void)(Cursor.TakeString(Out.Id, MaxStringBytes, ELocalFileChunkField::Id) && Cursor.TakeString(Out.Group, MaxStringBytes, ELocalFileChunkField::Group) &&
			Cursor.TakeString(Out.Metadata, MaxStringBytes, ELocalFileChunkField::Metadata) && Cursor.TakeWord(&Out.Time1, ELocalFileChunkField::Time1) &&
			Cursor.TakeWord(&Out.Time2, ELocalFileChunkField::Time2) && Cursor.TakeWord(&Out.DiskSize, ELocalFileChunkField::DiskSize));
		return Decode;
	}

	FLocalFileChunkBodyDecode DecodeEvent(const uint8* Span, int64 SpanBytes, int64 MaxStringBytes, FLocalFileEventChunkFields& Out)
	{
		return DecodeEventInto(Span, SpanBytes, MaxStringBytes, Out);
	}

	FLocalFileChunkBodyDecode DecodeEvent(const uint8* Span, int64 SpanBytes, int64 MaxStringBytes, FLocalFileEventRecord& Out)
	{
		return DecodeEventInto(Span, SpanBytes, MaxStringBytes, Out);
	}

	void AppendData(const FLocalFileDataChunkFields& Fields, TArray<uint8>& Out)
	{
		AppendWord(Out, &Fields.Time1);
		AppendWord(Out, &Fields.Time2);
		AppendWord(Out, &Fields.DiskSize);
		AppendWord(Out, &Fields.MemorySize);
	}

	// Sizes are summed before anything is written, so a refusal leaves Out unchanged. The 12 is
	// the three words after the strings; three empty strings make a body of 24 bytes.
	bool AppendEvent(const FLocalFileEventChunkFields& Fields, TArray<uint8>& Out)
	{
		const int64 IdBytes = StoredStringBytes(Fields.Id);
		const int64 GroupBytes = StoredStringBytes(Fields.Group);
		const int64 MetadataBytes = StoredStringBytes(Fields.Metadata);
		if (IdBytes < 0 || GroupBytes < 0 || MetadataBytes < 0 || int64(Out.Num()) + IdBytes + GroupBytes + MetadataBytes + 12 > int64(INT32_MAX))
		{
			return false;
		}
		Out.Reserve(static_cast<int32>(Out.Num() + IdBytes + GroupBytes + MetadataBytes + 12));
		// The results can be ignored: the one length AppendString refuses already gave -1 above.
		AppendString(Out, Fields.Id);
		AppendString(Out, Fields.Group);
		AppendString(Out, Fields.Metadata);
		AppendWord(Out, &Fields.Time1);
		AppendWord(Out, &Fields.Time2);
		AppendWord(Out, &Fields.DiskSize);
		return true;
	}

	FString CheckpointId(int64 CheckpointNumber) { return FString::Printf(LocalFileReplayFormat::CheckpointIdFormat, CheckpointNumber); }

	FString CheckpointMetadata(int64 DataChunkCount) { return FString::Printf(LocalFileReplayFormat::CheckpointMetadataFormat, DataChunkCount); }

	// A checkpoint is stored as an event of a fixed group. It marks a single moment, so both times
	// are equal, and its metadata carries the data chunk count.
	FLocalFileEventChunkFields MakeCheckpoint(int32 CheckpointNumber, int32 DataChunkCount, uint32 TimeInMS, int32 StoredSize)
	{
		FLocalFileEventChunkFields Fields;
		Fields.Id = CheckpointId(CheckpointNumber);
		Fields.Group = FString(LocalFileReplayFormat::CheckpointGroup);
		Fields.Metadata = CheckpointMetadata(DataChunkCount);
		Fields.Time1 = TimeInMS;
		Fields.Time2 = TimeInMS;
		Fields.DiskSize = StoredSize;
		return Fields;
	}
}
