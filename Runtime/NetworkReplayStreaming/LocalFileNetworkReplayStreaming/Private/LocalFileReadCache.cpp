// The read cache: decoded bytes of recently loaded data chunks and full checkpoints, kept in
// memory up to localReplay.MaxCacheSize bytes so that a backward seek reloads them without a file
// read, a worker task or decoding. Least recently used entries go first.

#include "LocalFileNetworkReplayStreaming.h"

#include "HAL/PlatformTime.h"
#include "LocalFileReplaySettings.h"

#include <utility>

void FLocalFileNetworkReplayStreamer::AddRequestToCache(int32 ChunkIndex, TArray<uint8>&& RequestData)
{
	if (!CurrentReplayInfo.bIsValid || ChunkIndex < 0 || ChunkIndex >= CurrentReplayInfo.Chunks.Num() || RequestData.Num() == 0)
	{
		return;
	}

	// Replaces (and releases) any entry already held under this chunk.
	RequestCache.Add(ChunkIndex, MakeShared<FCachedFileRequest>(std::move(RequestData), FPlatformTime::Seconds()));

	CleanupRequestCache();
}

void FLocalFileNetworkReplayStreamer::AddRequestToCache(int32 ChunkIndex, const TArray<uint8>& RequestData)
{
	TArray<uint8> Copy(RequestData);
	AddRequestToCache(ChunkIndex, std::move(Copy));
}

void FLocalFileNetworkReplayStreamer::CleanupRequestCache()
{
	// The map stays small (bounded by bytes), so one scan per evicted entry is cheap enough and
	// needs no ordering by time.
	while (RequestCache.Num() > 0)
	{
		uint32 TotalSize = 0;
		const int32* OldestKey = nullptr;
		double OldestTime = 0.0;

		for (const auto& Pair : RequestCache)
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
		RequestCache.Remove(EvictedKey);
	}
}

bool FLocalFileNetworkReplayStreamer::ServeRequestFromCache(int32 CacheKey, TArray<uint8>& OutBytes)
{
	if (RequestCache.Num() == 0)
	{
		return false;
	}

	const TSharedPtr<FCachedFileRequest>* Found = RequestCache.Find(CacheKey);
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

void FLocalFileNetworkReplayStreamer::ResetPlaybackStateForNewStream()
{
	// Entries are keyed by chunk and checkpoint index of one replay; a new replay starts empty.
	RequestCache.Empty();
	CheckpointPayloadCache.Empty();
	// Left over from a seek or priority load of the last replay, they would hold up the next one.
	HighPriorityEndTime = 0;
	LastGotoTimeInMS = -1;
}
