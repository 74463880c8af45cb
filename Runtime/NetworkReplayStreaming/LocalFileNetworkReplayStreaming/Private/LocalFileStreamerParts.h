// What the streamer (LocalFileNetworkReplayStreaming.h) keeps behind its pointer to its parts:
// the request queue, the read caches, the playback stream and schedule, the header and checkpoint
// archives and the recording; and the request-building members that need the request types.
// Private to the module (and its tests), so that the public header installs none of these.
//
// Threads: as the streamer's header says for each (game thread, but CheckpointPayloadCache, which
// only delta seek work uses, and PlaybackFile, which only request work uses).
#pragma once

#include "CoreMinimal.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "LocalFilePlaybackFile.h"
#include "LocalFilePlaybackSchedule.h"
#include "LocalFilePlaybackStream.h"
#include "LocalFileReadCache.h"
#include "LocalFileRecording.h"
#include "LocalFileRequestQueue.h"
#include "LocalFileRequests.h"
#include "LocalFileStreamFArchive.h"

#include <utility>

struct FLocalFileStreamerParts
{
	explicit FLocalFileStreamerParts(FLocalFileNetworkReplayStreamer& Streamer) : Recording(Streamer) {}

	FLocalFileRequestQueue Requests;
	// Decoded chunk bytes keyed by chunk-list index (game thread).
	FLocalFileReadCache ReadCache;
	// Decoded checkpoints keyed by checkpoint index (delta seek work only).
	FLocalFileCheckpointPayloadCache CheckpointPayloadCache;
	// The stream archive, its time range, stream offset and next chunk (game thread).
	FLocalFilePlaybackStream Stream;
	// When playback loads: priority, the pending time seek, the pacing of loads and refreshes
	// (game thread).
	FLocalFilePlaybackSchedule Schedule;
	// The replay file a playback reads, kept open while unchanged (request work only).
	FLocalFilePlaybackFile PlaybackFile;
	FLocalFileStreamFArchive HeaderAr;
	FLocalFileStreamFArchive CheckpointAr;
	// The recording's file, its writes and syncs (LocalFileRecording.h).
	FLocalFileRecording Recording;
};

template <typename T>
void FLocalFileNetworkReplayStreamer::EnqueueRequest(EQueuedLocalFileRequestType::Type RequestType, TUniqueFunction<void(T&)>&& WorkFunction, TUniqueFunction<void(T&)>&& CompletionFunction)
{
	AddToQueue(MakeShared<TGenericQueuedLocalFileRequest<T>>(GetSharedStreamer(), RequestType, std::move(WorkFunction), std::move(CompletionFunction)));
}

template <typename R>
void FLocalFileNetworkReplayStreamer::EnqueueDelegateRequest(EQueuedLocalFileRequestType::Type RequestType, const TDelegate<void(const R&)>& Delegate,
	TUniqueFunction<void(TLocalFileRequestCommonData<R>&)>&& WorkFunction)
{
	EnqueueRequest<TLocalFileRequestCommonData<R>>(RequestType, std::move(WorkFunction), [Delegate](TLocalFileRequestCommonData<R>& Data) { Delegate.ExecuteIfBound(Data.Result); });
}

template <typename R>
void FLocalFileNetworkReplayStreamer::EnqueueCachedRequest(EQueuedLocalFileRequestType::Type RequestType, int32 CacheKey, TUniqueFunction<void(TLocalFileRequestCommonData<R>&)>&& WorkFunction,
	TUniqueFunction<void(TLocalFileRequestCommonData<R>&)>&& CompletionFunction)
{
	AddToQueue(MakeShared<TGenericCachedLocalFileRequest<R>>(GetSharedStreamer(), RequestType, CacheKey, std::move(WorkFunction), std::move(CompletionFunction)));
}
