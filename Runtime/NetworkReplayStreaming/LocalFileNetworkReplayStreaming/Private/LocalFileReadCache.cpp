// The read caches of one playback: recently loaded chunks under a byte limit, and the decoded
// checkpoints a delta seek chains.

#include "LocalFileReadCache.h"

#include "HAL/PlatformTime.h"
#include "LocalFileReplaySettings.h"

#include <utility>

TSharedPtr<const TArray<uint8>> FLocalFileReadCache::Add(int32 Key, TArray<uint8>&& Bytes)
{
	// Replaces (and releases) any entry already held under this chunk.
	const TSharedPtr<FCachedFileRequest> Entry = MakeShared<FCachedFileRequest>(std::move(Bytes), FPlatformTime::Seconds());
	Entries.Add(Key, Entry);
	Trim();
	// The entry's bytes, owned with the entry.
	return TSharedPtr<const TArray<uint8>>(std::shared_ptr<const TArray<uint8>>(Entry.ToStd(), &Entry->Bytes));
}

void FLocalFileReadCache::Trim()
{
	// The map stays small (bounded by bytes), so one scan per evicted entry is cheap enough and
	// needs no ordering by time.
	while (Entries.Num() > 0)
	{
		uint32 TotalSize = 0;
		const int32* OldestKey = nullptr;
		double OldestTime = 0.0;

		for (const auto& Pair : Entries)
		{
			if (!Pair.Value.IsValid())
			{
				continue;
			}
			TotalSize += static_cast<uint32>(Pair.Value->Bytes.Num());
			if (OldestKey == nullptr || Pair.Value->LastAccessTime < OldestTime)
			{
				OldestKey = &Pair.Key;
				OldestTime = Pair.Value->LastAccessTime;
			}
		}

		if (TotalSize <= static_cast<uint32>(CVarLocalReplayMaxCacheSize.GetValueOnAnyThread()) || OldestKey == nullptr)
		{
			return;
		}

		const int32 EvictedKey = *OldestKey;
		Entries.Remove(EvictedKey);
	}
}

bool FLocalFileReadCache::Serve(int32 Key, TArray<uint8>& OutBytes)
{
	if (Entries.Num() == 0)
	{
		return false;
	}

	const TSharedPtr<FCachedFileRequest>* Found = Entries.Find(Key);
	if (Found == nullptr)
	{
		return false;
	}

	// Held for the copy: nothing may release the entry meanwhile.
	const TSharedPtr<FCachedFileRequest> Entry = *Found;
	if (!Entry.IsValid())
	{
		return false;
	}

	Entry->LastAccessTime = FPlatformTime::Seconds();
	OutBytes = Entry->Bytes;
	return true;
}

bool FLocalFileReadCache::Contains(int32 Key) const
{
	const TSharedPtr<FCachedFileRequest>* Found = Entries.Find(Key);
	return Found != nullptr && Found->IsValid();
}

const TArray<uint8>* FLocalFileCheckpointPayloadCache::Find(int32 CheckpointIndex) const
{
	const TSharedPtr<FCachedFileRequest>* Found = Entries.Find(CheckpointIndex);
	return Found != nullptr && Found->IsValid() ? &(*Found)->Bytes : nullptr;
}

void FLocalFileCheckpointPayloadCache::Add(int32 CheckpointIndex, TArray<uint8>&& Payload)
{
	Entries.Add(CheckpointIndex, MakeShared<FCachedFileRequest>(std::move(Payload), 0.0));
}
