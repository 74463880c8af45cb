// FLocalFileStreamFArchive: the in-memory byte buffer with a position behind the streamer's
// header, stream and checkpoint archives. The host writes into it while recording and reads from
// it while playing; the streamer moves whole buffers between it and its file requests.
//
// Threads: game thread only (one thread at a time, like every archive).
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayTypes.h"
#include "Serialization/Archive.h"

#include <utility>

class LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileStreamFArchive : public FArchive
{
public:
	FLocalFileStreamFArchive() = default;

	virtual int64 Tell() override;
	virtual int64 TotalSize() override;
	int64 Tell() const { return ArchivePos; }
	int64 TotalSize() const { return Buffer.Size; }

	// At the end only once the owner has flagged that no more data will come and every byte has
	// been read.
	virtual bool AtEnd() override;

	// Loading: a read past the end logs an Error, sets the error state and copies nothing.
	// Saving: overwrites at the position and grows the buffer at the end.
	virtual void Serialize(void* Data, int64 Num) override;

	// The position must not pass the end of the buffer.
	virtual void Seek(int64 InPos) override;

	// Empties the buffer (keeping some of its allocation for later bytes), rewinds and clears
	// the end flag.
	void Reset();

	// A copy of the bytes held, whole (the position is not involved).
	TArray<uint8> GetBytes() const;
	// Replaces the contents and rewinds; the end flag stays as it is.
	void SetBytes(TArray<uint8>&& Bytes);
	// Moves the contents out and leaves the archive as Reset does (the host writes on into it).
	TArray<uint8> TakeBytes();
	// The same, as the pieces the bytes are held in, in order: never copied, however many.
	TArray<TArray<uint8>> TakeSegments();
	// Buffers that held bytes taken out, for later bytes to go into instead of new allocations.
	void RecycleSegments(TArray<TArray<uint8>>&& Spent);
	// Adds bytes after the end; the position stays.
	void AppendBytes(const TArray<uint8>& Bytes);
	// The same without a copy: the archive reads them where they are, sharing them with whoever
	// else holds them (which must not change them). A write over them copies them first.
	void AppendSharedBytes(TSharedPtr<const TArray<uint8>> Bytes);
	// Drops the first Count bytes, which must all have been read (0 <= Count <= Tell()); the
	// position moves back by Count, so it stays on the same byte. The one place where held bytes
	// go: how they go (moved now, or skipped by a start offset and compacted later) is this
	// archive's own affair.
	void DropReadBytes(int64 Count);

	// Set by the owner when no more data will come for this archive (playback).
	void SetEndOfReplay(bool bInEndOfReplay) { bEndOfReplay = bInEndOfReplay; }
	bool IsEndOfReplay() const { return bEndOfReplay; }

private:
	// The tests' one view inside (Tests/Support/ModuleTestHost.h).
	friend struct FLocalFileStreamerTestAccess;

	// The capacity of a piece the host writes into: large enough that a recording's chunk mostly
	// fits one piece, small enough that a new piece costs little. A full piece is never grown:
	// the next bytes go into a new one, so nothing held is ever copied to make room.
	static constexpr int32 SegmentBytes = 1024 * 1024;
	// Spent pieces kept for reuse.
	static constexpr int32 MaxSpareSegments = 2;

	// A piece of the bytes held: one the archive owns (and writes into), or bytes it shares.
	struct FPiece
	{
		TArray<uint8> Owned;
		TSharedPtr<const TArray<uint8>> Shared;

		const uint8* GetData() const { return Shared.IsValid() ? Shared->GetData() : Owned.GetData(); }
		int64 Num() const { return Shared.IsValid() ? Shared->Num() : Owned.Num(); }
		// The piece's bytes, its own from now on.
		TArray<uint8>& MakeOwned();
		// The bytes moved out (copied when shared).
		TArray<uint8> Take();
	};

	// The piece holding archive offset Pos (< Size) and Pos's offset inside it.
	void Locate(int64 Pos, int32& OutSegment, int64& OutOffset) const;
	// A piece with room for at least Capacity bytes: a spare one, or a new one.
	TArray<uint8> NewSegment(int32 Capacity);
	// Copies Num bytes at archive offset Pos (< Size) out of, or (bWrite) into, the pieces.
	void CopyHeld(int64 Pos, uint8* Data, int64 Num, bool bWrite);
	// Keeps the owned buffers of spent pieces for reuse.
	void RecyclePieces(TArray<FPiece>&& Spent);

	// The bytes held.
	struct FHeldBytes
	{
		// In order; the first FrontSkip bytes of the first piece are dropped ones.
		TArray<FPiece> Segments;
		int64 FrontSkip = 0;
		// Bytes held past FrontSkip.
		int64 Size = 0;

		int64 Num() const { return Size; }
	};
	FHeldBytes Buffer;
	TArray<TArray<uint8>> Spare;
	bool bEndOfReplay = false;
	// 0 <= ArchivePos <= Buffer.Num(), kept so by every member.
	int64 ArchivePos = 0;
	// Where the last lookup found its piece, so that reading or writing on from there is quick.
	mutable int32 CursorSegment = 0;
	mutable int64 CursorStart = 0;
};
