// FLocalFilePlaybackStream: the stream archive the host reads replication data from (or writes it
// into while recording), with what the streamer knows about the bytes it holds: the replay time
// they cover, their offset in the whole stream, and the next data chunk to load.
//
// Invariants, kept by every member: the archive's position never passes its end; DataOffset is the
// stream offset of the archive's first byte; during playback the time range spans the data chunks
// whose bytes are held, and ChunkIndex is the data chunk that follows them. Callers change the
// stream only through these members, never the archive's bytes or position directly (the host's
// reads through FArchive only move the position).
//
// Recording uses the same state for what is not yet flushed: the archive holds the bytes written
// since the last flush, the time range starts where that flush ended, and ChunkIndex counts the
// flushes queued.
//
// Threads: game thread only.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayInfo.h"
#include "LocalFileStreamFArchive.h"

// Replay time covered by stream bytes, in ms; both ends inclusive. Valid when Min <= Max.
struct FLocalFileStreamTimeRange
{
	uint32 Min = 0;
	uint32 Max = 0;

	FLocalFileStreamTimeRange() = default;
	FLocalFileStreamTimeRange(uint32 InMin, uint32 InMax) : Min(InMin), Max(InMax) {}

	bool IsValid() const { return Min <= Max; }
	bool Contains(uint32 TimeInMS) const { return Min <= TimeInMS && TimeInMS <= Max; }
	bool operator==(const FLocalFileStreamTimeRange&) const = default;
};

class LOCALFILENETWORKREPLAYSTREAMING_API FLocalFilePlaybackStream
{
public:
	// What the host reads from or writes into (its mode is set by the start and the stop).
	FLocalFileStreamFArchive& GetArchive() { return Archive; }
	const FLocalFileStreamFArchive& GetArchive() const { return Archive; }

	const FLocalFileStreamTimeRange& GetTimeRange() const { return TimeRange; }
	// Stream offset of the first byte held.
	int64 GetDataOffset() const { return DataOffset; }
	// Next data chunk to load (playback) or number of flushes queued (recording).
	int32 GetChunkIndex() const { return ChunkIndex; }
	// The held bytes cover both times.
	bool CoversTimeRange(uint32 StartTimeInMS, uint32 EndTimeInMS) const { return TimeRange.IsValid() && TimeRange.Contains(StartTimeInMS) && TimeRange.Contains(EndTimeInMS); }
	// Bytes are held that the host has not read yet.
	bool HasUnreadBytes() const { return Archive.Tell() < Archive.TotalSize(); }

	// Empty, at the start of the stream: no bytes, time range (0, 0), offset 0, chunk 0. The end
	// flag is cleared; the archive's mode stays.
	void Reset();

	// Like Reset, but the bytes held stay where they are (a first start keeps what the host wrote
	// before it).
	void KeepBytesAndRestart();

	// Playback: appends the decoded bytes of data chunk Chunk, which must be the one GetChunkIndex
	// names, and moves on to the next chunk. The first chunk of an empty stream starts the time
	// range. With FirstKept the bytes before that chunk's start are dropped first, when the host
	// has read them all.
	// The bytes are shared with whoever else holds them (the read cache), never changed.
	void AppendChunk(const FLocalFileDataChunkRecord& Chunk, TSharedPtr<const TArray<uint8>> Bytes, const FLocalFileDataChunkRecord* FirstKept);
	void AppendChunk(const FLocalFileDataChunkRecord& Chunk, TArray<uint8>&& Bytes, const FLocalFileDataChunkRecord* FirstKept)
	{
		AppendChunk(Chunk, MakeShared<const TArray<uint8>>(std::move(Bytes)), FirstKept);
	}
	// Playback: AppendChunk with FirstKept would drop all the bytes before it (none are left
	// unread), or has none to drop.
	bool CanDropBefore(const FLocalFileDataChunkRecord* FirstKept) const;
	// Playback: the loaded bytes of the chunk GetChunkIndex names, kept aside for a later
	// AppendChunk. Whatever moves the stream to another chunk or empties it drops them.
	void HoldBackNextChunk(TSharedPtr<const TArray<uint8>> Bytes);
	// Playback: true, with the held-back bytes moved to OutBytes, when there are some.
	bool TakeHeldBackChunk(TSharedPtr<const TArray<uint8>>& OutBytes);
	// Playback, after a failed load: drops the bytes held; nothing is read again before a new
	// start or seek repositions the stream.
	void DiscardBytes();
	// Playback: no more data will come (a finished replay whose last chunk is loaded).
	void MarkEndOfReplay() { Archive.SetEndOfReplay(true); }
	// Playback: back to the first byte held, more data expected.
	void Rewind();
	// Playback, a seek: when the byte at StreamOffset is held (its chunk's start lies among the
	// held bytes, or just past them) the host reads on from there and this returns true; otherwise
	// the stream is emptied to reload from data chunk DataChunkIndex, which starts at StreamOffset,
	// and this returns false.
	bool PositionAt(int32 DataChunkIndex, int64 StreamOffset, bool bReuseHeld);
	// Playback, a seek to a checkpoint whose data chunk a live replay's index does not list yet:
	// the held time is only the checkpoint's, until the next reposition or reload.
	void ClampTimeRangeTo(uint32 TimeInMS) { TimeRange = FLocalFileStreamTimeRange(TimeInMS, TimeInMS); }

	// Recording: the bytes written since the last flush, in the pieces the archive holds them in,
	// which now ends at EndTimeInMS; the next flush starts there. OutStartTimeInMS is where this
	// one started.
	TArray<TArray<uint8>> TakeFlush(uint32 EndTimeInMS, uint32& OutStartTimeInMS);
	// Recording: the end of the last flush (where a checkpoint written now resumes the stream).
	uint32 GetFlushedEndTime() const { return TimeRange.Max; }

private:
	void DropHeldBackChunk();

	// The tests' one view inside (Tests/Support/ModuleTestHost.h).
	friend struct FLocalFileStreamerTestAccess;
	FLocalFileStreamFArchive Archive;
	// Time covered by the bytes held (playback) or not yet flushed (recording).
	FLocalFileStreamTimeRange TimeRange;
	int64 DataOffset = 0;
	int32 ChunkIndex = 0;
	// Loaded bytes of chunk ChunkIndex not appended yet, or null.
	TSharedPtr<const TArray<uint8>> HeldBack;
};
