// FLocalFileStreamFArchive: the in-memory byte buffer with a position behind the streamer's
// header, stream and checkpoint archives. The host writes into it while recording and reads from
// it while playing; the streamer moves whole buffers between it and its file requests.
//
// Threads: game thread only (one thread at a time, like every archive).
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayTypes.h"
#include "Serialization/Archive.h"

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

	TArray<uint8> Buffer;
	// Set by the streamer when no more data will come for this archive (playback).
	bool bEndOfReplay = false;
	// 0 <= ArchivePos <= Buffer.Num().
	int64 ArchivePos = 0;
};
