// The stream archive and what is known about the bytes it holds.

#include "LocalFilePlaybackStream.h"

#include <utility>

// Tracks which part of the replay's stream the archive holds: DataOffset is the stream position of
// the first held byte, and ChunkIndex is the next data chunk to append. AppendChunk adds at the
// end and frees passed bytes at the front, while PositionAt seeks within the held bytes or starts
// over elsewhere. A held-back chunk belongs at ChunkIndex, so calls that reposition that index
// drop it.
void FLocalFilePlaybackStream::Reset()
{
	DropHeldBackChunk();
	Archive.Reset();
	TimeRange = FLocalFileStreamTimeRange(0, 0);
	DataOffset = 0;
	ChunkIndex = 0;
}

void FLocalFilePlaybackStream::KeepBytesAndRestart()
{
	DropHeldBackChunk();
	Archive.SetEndOfReplay(false);
	TimeRange = FLocalFileStreamTimeRange(0, 0);
	DataOffset = 0;
	ChunkIndex = 0;
}

void FLocalFilePlaybackStream::AppendChunk(const FLocalFileDataChunkRecord& Chunk, TSharedPtr<const TArray<uint8>> Bytes, const FLocalFileDataChunkRecord* FirstKept)
{
	if (Archive.TotalSize() == 0)
	{
		TimeRange.Min = Chunk.Time1;
	}
	TimeRange.Max = Chunk.Time2;

	if (FirstKept != nullptr)
	{
		// With FirstKept at stream offset 5000 and DataOffset 2000, 3000 bytes can go, but only
		// once the reader has passed them. Otherwise they stay, and a later append frees them.
		const int64 ExcessBytes = FirstKept->StreamOffset - DataOffset;
		if (ExcessBytes > 0 && ExcessBytes <= Archive.Tell())
		{
			Archive.DropReadBytes(ExcessBytes);
			TimeRange.Min = FirstKept->Time1;
			DataOffset += ExcessBytes;
		}
	}

	Archive.AppendSharedBytes(std::move(Bytes));
	++ChunkIndex;
}

bool FLocalFilePlaybackStream::CanDropBefore(const FLocalFileDataChunkRecord* FirstKept) const
{
	return FirstKept == nullptr || FirstKept->StreamOffset - DataOffset <= Archive.Tell();
}

void FLocalFilePlaybackStream::HoldBackNextChunk(TSharedPtr<const TArray<uint8>> Bytes)
{
	HeldBack = std::move(Bytes);
}

bool FLocalFilePlaybackStream::TakeHeldBackChunk(TSharedPtr<const TArray<uint8>>& OutBytes)
{
	if (!HeldBack.IsValid())
	{
		return false;
	}
	OutBytes = std::move(HeldBack);
	HeldBack.Reset();
	return true;
}

void FLocalFilePlaybackStream::DropHeldBackChunk()
{
	HeldBack.Reset();
}

void FLocalFilePlaybackStream::DiscardBytes()
{
	DropHeldBackChunk();
	Archive.Reset();
}

void FLocalFilePlaybackStream::Rewind()
{
	Archive.Seek(0);
	Archive.SetEndOfReplay(false);
}

bool FLocalFilePlaybackStream::PositionAt(int32 DataChunkIndex, int64 StreamOffset, bool bReuseHeld)
{
	// Stream offset 7000 with DataOffset 5000 is archive position 2000. On reuse ChunkIndex stays,
	// so loading goes on after the held bytes.
	const int64 HeldPosition = StreamOffset - DataOffset;
	if (bReuseHeld && HeldPosition >= 0 && HeldPosition <= Archive.TotalSize())
	{
		Archive.Seek(HeldPosition);
		Archive.SetEndOfReplay(false);
		return true;
	}

	DropHeldBackChunk();
	Archive.Reset();
	DataOffset = StreamOffset;
	TimeRange = FLocalFileStreamTimeRange(0, 0);
	ChunkIndex = DataChunkIndex;
	return false;
}

TArray<TArray<uint8>> FLocalFilePlaybackStream::TakeFlush(uint32 EndTimeInMS, uint32& OutStartTimeInMS)
{
	OutStartTimeInMS = TimeRange.Min;
	TimeRange.Max = EndTimeInMS;
	TArray<TArray<uint8>> Bytes = Archive.TakeSegments();
	// The next flush starts where this one ended.
	TimeRange.Min = TimeRange.Max;
	++ChunkIndex;
	return Bytes;
}
