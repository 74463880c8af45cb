// A streamer's request queue: the requests not yet started, oldest first, and the one in flight.
//
// The queue keeps the order and the active slot; starting a request (its work, or its answer from
// the read cache) and what a completion does are the streamer's (LocalFileRequests.cpp).
//
// Threads: game thread only.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayTypes.h"
#include "LocalFileRequests.h"

#include <utility>

class LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileRequestQueue
{
public:
	void Add(TSharedPtr<FQueuedLocalFileRequest>&& Request) { Queued.Add(std::move(Request)); }
	// The oldest queued request becomes the active one and is returned; null (and nothing changes)
	// while one is active or when none waits.
	TSharedPtr<FQueuedLocalFileRequest> ActivateNext();
	// Frees the active slot.
	void ReleaseActive() { Active.Reset(); }
	// Marks the active request cancelled (its running work then posts no completion) and forgets
	// it and every queued one.
	void CancelAll();

	bool HasActive() const { return Active.IsValid(); }
	// A request is active or queued.
	bool HasPending() const { return Active.IsValid() || Queued.Num() > 0; }
	// A request of this kind is queued or active.
	bool IsPendingOrActive(EQueuedLocalFileRequestType::Type RequestType) const;
	const TSharedPtr<FQueuedLocalFileRequest>& GetActive() const { return Active; }
	const TArray<TSharedPtr<FQueuedLocalFileRequest>>& GetQueued() const { return Queued; }

private:
	TArray<TSharedPtr<FQueuedLocalFileRequest>> Queued;
	TSharedPtr<FQueuedLocalFileRequest> Active;
};
