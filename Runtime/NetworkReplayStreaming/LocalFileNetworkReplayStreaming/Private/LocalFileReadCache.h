// The read caches of one playback.
//
// FLocalFileReadCache: decoded bytes of recently loaded data chunks and full checkpoints, keyed by
// their index in the replay's chunk list, kept up to localReplay.MaxCacheSize bytes so that a
// backward seek reloads them without a file read, a worker task or decoding. The least recently
// used entries go first. Game thread only.
//
// FLocalFileCheckpointPayloadCache: decoded checkpoints keyed by checkpoint index, which a delta
// seek chains together; nothing is evicted (a replay has few checkpoints and each is read once).
// Used only by the delta seek's work (one request work at a time) and emptied by a start, when no
// request is active.
//
// Both hold entries of one replay; a new stream starts them empty.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileRequests.h"

class LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileReadCache
{
public:
	// Keeps Bytes under Key, replacing (and releasing) any entry already there, then evicts the
	// least recently used entries until the total fits the limit. Returns the bytes as kept, for
	// others to share and never change: they last as long as anyone holds them, evicted or not.
	TSharedPtr<const TArray<uint8>> Add(int32 Key, TArray<uint8>&& Bytes);
	// Copies the entry's bytes and refreshes its time; false when Key has no entry.
	bool Serve(int32 Key, TArray<uint8>& OutBytes);
	// Key has an entry (its time stays).
	bool Contains(int32 Key) const;
	void Empty() { Entries.Empty(); }

	int32 Num() const { return Entries.Num(); }

private:
	// Evicts the least recently used entries until the total fits localReplay.MaxCacheSize.
	void Trim();

	// The tests' one view inside (Tests/Support/ModuleTestHost.h).
	friend struct FLocalFileStreamerTestAccess;
	TMap<int32, TSharedPtr<FCachedFileRequest>> Entries;
};

class LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileCheckpointPayloadCache
{
public:
	// The decoded bytes of checkpoint CheckpointIndex, or null.
	const TArray<uint8>* Find(int32 CheckpointIndex) const;
	void Add(int32 CheckpointIndex, TArray<uint8>&& Payload);
	void Empty() { Entries.Empty(); }
	int32 Num() const { return Entries.Num(); }

private:
	// The tests' one view inside (Tests/Support/ModuleTestHost.h).
	friend struct FLocalFileStreamerTestAccess;
	TMap<int32, TSharedPtr<FCachedFileRequest>> Entries;
};
