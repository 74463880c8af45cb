// The read cache of decoded chunks and checkpoints.
// Filled in with the read cache; until then nothing is cached and every lookup misses.

#include "LocalFileNetworkReplayStreaming.h"

void FLocalFileNetworkReplayStreamer::AddRequestToCache(int32 /*ChunkIndex*/, TArray<uint8>&& /*RequestData*/)
{
}

void FLocalFileNetworkReplayStreamer::AddRequestToCache(int32 /*ChunkIndex*/, const TArray<uint8>& /*RequestData*/)
{
}

void FLocalFileNetworkReplayStreamer::CleanupRequestCache()
{
}

bool FLocalFileNetworkReplayStreamer::ServeRequestFromCache(int32 /*CacheKey*/, TArray<uint8>& /*OutBytes*/)
{
	return false;
}
