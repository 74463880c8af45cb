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
	int64 TotalSize() const { return Buffer.Num(); }

	// At the end only once the owner has flagged that no more data will come and every byte has
	// been read.
	virtual bool AtEnd() override;

	// Loading: a read past the end logs an Error, sets the error state and copies nothing.
	// Saving: overwrites at the position and grows the buffer at the end.
	virtual void Serialize(void* Data, int64 Num) override;

	// The position must not pass the end of the buffer.
	virtual void Seek(int64 InPos) override;

	// Empties the buffer (keeping its allocation), rewinds and clears the end flag.
	void Reset()
	{
		Buffer.Reset();
		ArchivePos = 0;
		bEndOfReplay = false;
	}

	// The bytes held, for reading them whole (the position is not involved).
	const TArray<uint8>& GetBytes() const { return Buffer; }
	// Replaces the contents and rewinds; the end flag stays as it is.
	void SetBytes(TArray<uint8>&& Bytes)
	{
		Buffer = std::move(Bytes);
		ArchivePos = 0;
	}
	// Moves the contents out and leaves the archive as Reset does (the host writes on into it).
	TArray<uint8> TakeBytes()
	{
		TArray<uint8> Bytes = std::move(Buffer);
		Reset();
		return Bytes;
	}
	// Adds bytes after the end; the position stays.
	void AppendBytes(const TArray<uint8>& Bytes) { Buffer.Append(Bytes); }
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
	TArray<uint8> Buffer;
	bool bEndOfReplay = false;
	// 0 <= ArchivePos <= Buffer.Num(), kept so by every member.
	int64 ArchivePos = 0;
};
