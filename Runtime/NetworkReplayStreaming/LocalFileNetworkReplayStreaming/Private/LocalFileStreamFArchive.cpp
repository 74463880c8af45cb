// The byte buffer behind the streamer's header, stream and checkpoint archives. Its bytes are held
// in pieces: appending never moves what is held, and dropping read bytes never moves what is kept.

#include "LocalFileStreamFArchive.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

// Callers write, read and append bytes at a single logical position, ArchivePos, while the storage
// is a list of pieces that each either own their bytes or share someone else's. Serialize checks
// the range, then CopyHeld walks the pieces that Locate finds through a cached cursor.
// DropReadBytes trims the front through FrontSkip, so the piece sizes added up, minus FrontSkip,
// equal Buffer.Size. Emptied pieces of the archive's own go to Spare, where NewSegment picks them
// up again. The cursor and the lists carry no lock here, so even reads need one thread at a time.
int64 FLocalFileStreamFArchive::Tell()
{
	return ArchivePos;
}

int64 FLocalFileStreamFArchive::TotalSize()
{
	return Buffer.Size;
}

bool FLocalFileStreamFArchive::AtEnd()
{
	// Having read all held bytes is not the end by itself: until bEndOfReplay is set, more may
	// still be appended.
	return bEndOfReplay && ArchivePos >= Buffer.Size;
}

void FLocalFileStreamFArchive::Locate(int64 Pos, int32& OutSegment, int64& OutOffset) const
{
	// Most lookups land in the piece of the last one or the next.
	if (CursorSegment >= Buffer.Segments.Num() || Pos < CursorStart)
	{
		CursorSegment = 0;
		// CursorStart is the logical position of the piece's first byte, so dropped bytes make it
		// negative. With FrontSkip 10 and pieces of 100 and 50 bytes, position 95 passes the first
		// piece (-10 + 100 = 90) and lands at offset 5 of the second.
		CursorStart = -Buffer.FrontSkip;
	}
	while (CursorSegment < Buffer.Segments.Num() - 1 && Pos >= CursorStart + Buffer.Segments[CursorSegment].Num())
	{
		CursorStart += Buffer.Segments[CursorSegment].Num();
		++CursorSegment;
	}
	OutSegment = CursorSegment;
	OutOffset = Pos - CursorStart;
}

// Copy on write: shared bytes may have other readers, so the piece gets its own copy before a
// change.
TArray<uint8>& FLocalFileStreamFArchive::FPiece::MakeOwned()
{
	if (Shared.IsValid())
	{
		Owned = *Shared;
		Shared.Reset();
	}
	return Owned;
}

TArray<uint8> FLocalFileStreamFArchive::FPiece::Take()
{
	// Owned bytes move out without a copy; shared ones must be copied. The piece is left empty
	// either way.
	TArray<uint8> Bytes = Shared.IsValid() ? TArray<uint8>(*Shared) : std::move(Owned);
	Shared.Reset();
	Owned.Empty();
	return Bytes;
}

// The caller must have checked that Pos to Pos + Num lies inside the held bytes. Past the end
// Count would no longer be positive and the loop would not advance.
void FLocalFileStreamFArchive::CopyHeld(int64 Pos, uint8* Data, int64 Num, bool bWrite)
{
	while (Num > 0)
	{
		int32 Segment = 0;
		int64 Offset = 0;
		Locate(Pos, Segment, Offset);
		FPiece& Piece = Buffer.Segments[Segment];
		const int64 Count = std::min<int64>(Num, Piece.Num() - Offset);
		if (bWrite)
		{
			std::memcpy(Piece.MakeOwned().GetData() + Offset, Data, static_cast<SIZE_T>(Count));
		}
		else
		{
			std::memcpy(Data, Piece.GetData() + Offset, static_cast<SIZE_T>(Count));
		}
		Data += Count;
		Pos += Count;
		Num -= Count;
	}
}

TArray<uint8> FLocalFileStreamFArchive::NewSegment(int32 Capacity)
{
	for (int32 Index = Spare.Num() - 1; Index >= 0; --Index)
	{
		// A larger spare will do, since Serialize fills a piece up to its real capacity rather
		// than to SegmentBytes.
		if (Spare[Index].Max() >= Capacity)
		{
			TArray<uint8> Piece = std::move(Spare[Index]);
			Spare.RemoveAt(Index);
			Piece.Reset();
			return Piece;
		}
	}
	TArray<uint8> Piece;
	Piece.Reserve(Capacity);
	return Piece;
}

void FLocalFileStreamFArchive::Serialize(void* Data, int64 Num)
{
	if (IsLoading())
	{
		// A negative position is refused too: it would read before the buffer.
		if (Num < 0 || ArchivePos < 0 || ArchivePos + Num > Buffer.Size)
		{
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileStreamFArchive::Serialize: Attempted to serialize past end of archive: Position = %i, Size=%i, Requested = %lli", ArchivePos, Buffer.Size, Num);
			SetError();
			return;
		}

		CopyHeld(ArchivePos, static_cast<uint8*>(Data), Num, false);
		ArchivePos += Num;
	}
	else if (IsSaving())
	{
		check(ArchivePos <= Buffer.Num());
		if (Num < 0 || ArchivePos < 0 || ArchivePos > Buffer.Size)
		{
			// Outside the archive's contract; never write outside the buffer.
			SetError();
			return;
		}

		// One archive's bytes go into one chunk of the file, whose size is an int32.
		const int64 NumBytesToAdd = ArchivePos + Num - Buffer.Size;
		check(NumBytesToAdd <= std::numeric_limits<int32>::max() - Buffer.Size);
		if (NumBytesToAdd > std::numeric_limits<int32>::max() - Buffer.Size)
		{
			SetError();
			return;
		}

		uint8* Bytes = static_cast<uint8*>(Data);
		// A write may start inside the held bytes and run past them. With Size 100, ArchivePos 80
		// and Num 50, the first 20 bytes overwrite and the other 30 are appended.
		const int64 Inside = std::min(Num, Buffer.Size - ArchivePos);
		if (Inside > 0)
		{
			CopyHeld(ArchivePos, Bytes, Inside, true);
		}
		for (int64 Left = Num - Inside, Done = Inside; Left > 0;)
		{
			// Shared bytes are never grown: new bytes go into a piece of the archive's own.
			if (Buffer.Segments.Num() == 0 || Buffer.Segments.Last().Shared.IsValid() || Buffer.Segments.Last().Owned.Num() == Buffer.Segments.Last().Owned.Max())
			{
				Buffer.Segments.Add(FPiece{NewSegment(SegmentBytes), nullptr});
			}
			TArray<uint8>& Piece = Buffer.Segments.Last().Owned;
			const int32 Count = static_cast<int32>(std::min<int64>(Left, Piece.Max() - Piece.Num()));
			Piece.Append(Bytes + Done, Count);
			Buffer.Size += Count;
			Done += Count;
			Left -= Count;
		}
		ArchivePos += Num;
	}
}

void FLocalFileStreamFArchive::Seek(int64 InPos)
{
	check(InPos <= Buffer.Num());
	// A refused seek leaves the position where it was. Negative positions pass here and are
	// refused by Serialize.
	if (InPos > Buffer.Size)
	{
		SetError();
		return;
	}
	ArchivePos = InPos;
}

void FLocalFileStreamFArchive::Reset()
{
	TArray<FPiece> Spent = std::move(Buffer.Segments);
	Buffer.Segments.Empty();
	RecyclePieces(std::move(Spent));
	Buffer.FrontSkip = 0;
	Buffer.Size = 0;
	ArchivePos = 0;
	bEndOfReplay = false;
	CursorSegment = 0;
	CursorStart = 0;
}

TArray<uint8> FLocalFileStreamFArchive::GetBytes() const
{
	TArray<uint8> Bytes;
	Bytes.Reserve(static_cast<int32>(Buffer.Size));
	for (int32 Index = 0; Index < Buffer.Segments.Num(); ++Index)
	{
		// Only the first piece can hold dropped bytes, because DropReadBytes removes every piece
		// it passes completely.
		const int64 Skip = Index == 0 ? Buffer.FrontSkip : 0;
		const FPiece& Piece = Buffer.Segments[Index];
		Bytes.Append(Piece.GetData() + Skip, static_cast<int32>(Piece.Num() - Skip));
	}
	return Bytes;
}

void FLocalFileStreamFArchive::SetBytes(TArray<uint8>&& Bytes)
{
	// Reset clears the end flag, but replacing the bytes says nothing about whether the replay has
	// ended, so the flag is carried over.
	const bool bWasEnd = bEndOfReplay;
	Reset();
	bEndOfReplay = bWasEnd;
	Buffer.Size = Bytes.Num();
	if (Buffer.Size > 0)
	{
		Buffer.Segments.Add(FPiece{std::move(Bytes), nullptr});
	}
}

TArray<uint8> FLocalFileStreamFArchive::TakeBytes()
{
	TArray<uint8> Bytes;
	if (Buffer.Segments.Num() == 1 && Buffer.FrontSkip == 0)
	{
		Bytes = Buffer.Segments[0].Take();
		Buffer.Segments.Empty();
	}
	else
	{
		Bytes = GetBytes();
	}
	Reset();
	return Bytes;
}

TArray<TArray<uint8>> FLocalFileStreamFArchive::TakeSegments()
{
	if (Buffer.FrontSkip > 0)
	{
		// The caller receives bare arrays and cannot know about FrontSkip, so the dropped bytes
		// must really leave the first piece.
		Buffer.Segments[0].MakeOwned().RemoveAt(0, static_cast<int32>(Buffer.FrontSkip));
		Buffer.FrontSkip = 0;
	}
	TArray<TArray<uint8>> Taken;
	Taken.Reserve(Buffer.Segments.Num());
	for (FPiece& Piece : Buffer.Segments)
	{
		Taken.Add(Piece.Take());
	}
	Buffer.Segments.Empty();
	Reset();
	return Taken;
}

void FLocalFileStreamFArchive::RecycleSegments(TArray<TArray<uint8>>&& Spent)
{
	for (TArray<uint8>& Piece : Spent)
	{
		// Beyond the limit the remaining pieces stay in Spent and are freed with it, which bounds
		// the memory kept for reuse.
		if (Spare.Num() >= MaxSpareSegments)
		{
			break;
		}
		if (Piece.Max() > 0)
		{
			Piece.Reset();
			Spare.Add(std::move(Piece));
		}
	}
}

void FLocalFileStreamFArchive::RecyclePieces(TArray<FPiece>&& Spent)
{
	TArray<TArray<uint8>> Buffers;
	for (FPiece& Piece : Spent)
	{
		// A shared buffer may still be in use elsewhere, so it is released and not recycled.
		if (!Piece.Shared.IsValid())
		{
			Buffers.Add(std::move(Piece.Owned));
		}
	}
	RecycleSegments(std::move(Buffers));
}

void FLocalFileStreamFArchive::AppendBytes(const TArray<uint8>& Bytes)
{
	if (Bytes.Num() == 0)
	{
		return;
	}
	TArray<uint8> Piece = NewSegment(Bytes.Num());
	Piece.Append(Bytes);
	Buffer.Segments.Add(FPiece{std::move(Piece), nullptr});
	Buffer.Size += Bytes.Num();
}

void FLocalFileStreamFArchive::AppendSharedBytes(TSharedPtr<const TArray<uint8>> Bytes)
{
	if (!Bytes.IsValid() || Bytes->Num() == 0)
	{
		return;
	}
	// The size is read before the next line moves the pointer away.
	Buffer.Size += Bytes->Num();
	Buffer.Segments.Add(FPiece{TArray<uint8>(), std::move(Bytes)});
}

void FLocalFileStreamFArchive::DropReadBytes(int64 Count)
{
	if (!ensure(Count >= 0 && Count <= ArchivePos))
	{
		return;
	}
	Buffer.Size -= Count;
	ArchivePos -= Count;
	// Counting from the first piece's start makes whole pieces easy to find. Two pieces of 100
	// with FrontSkip 30 and Count 90 give 120: one piece goes and FrontSkip becomes 20.
	Count += Buffer.FrontSkip;
	int32 Whole = 0;
	while (Whole < Buffer.Segments.Num() && Count >= Buffer.Segments[Whole].Num())
	{
		Count -= Buffer.Segments[Whole].Num();
		++Whole;
	}
	if (Whole > 0)
	{
		TArray<FPiece> Spent;
		for (int32 Index = 0; Index < Whole; ++Index)
		{
			Spent.Add(std::move(Buffer.Segments[Index]));
		}
		Buffer.Segments.RemoveAt(0, Whole);
		RecyclePieces(std::move(Spent));
	}
	Buffer.FrontSkip = Count;
	// Piece indexes and positions have both shifted, so the old cursor would point at the wrong
	// bytes.
	CursorSegment = 0;
	CursorStart = -Buffer.FrontSkip;
}
