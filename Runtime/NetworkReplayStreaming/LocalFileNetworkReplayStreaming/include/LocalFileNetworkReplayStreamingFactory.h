// The module object: the host's module interface, its replay-streaming factory and a tickable
// object at once. It creates streamers, holds a strong reference to each, ticks them every frame
// and drops those that nobody else holds and that have no file request left. On shutdown it waits
// (within an optional limit) for their outstanding requests.
//
// Threads: game thread only.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "LocalFileReplayTypes.h"
#include "NetworkReplayStreaming.h"
#include "Tickable/TickableGameObject.h"

class LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileNetworkReplayStreamingFactory : public INetworkReplayStreamingFactory, public FTickableGameObject
{
public:
	FLocalFileNetworkReplayStreamingFactory() = default;
	virtual ~FLocalFileNetworkReplayStreamingFactory() override;

	// Deletes surplus automatic replays in the default demo folder, when it exists.
	virtual void StartupModule() override;
	// What the last StartupModule deleted, and why.
	const TArray<FLocalFileNetworkReplayStreamer::FCleanupRemoval>& GetStartupRemovals() const { return StartupRemovals; }
	// Flush().
	virtual void ShutdownModule() override;
	// Always a new streamer on the default demo folder.
	virtual TSharedPtr<INetworkReplayStreamer> CreateReplayStreamer() override;
	// Ticks the streamers and runs the game thread's tasks until no streamer has a request left,
	// within [LocalFileNetworkReplayStreamingFactory] MaxFlushTimeSeconds (0 or less: no limit),
	// unless bFlushStreamersOnShutdown is false. Both keys are read on every call.
	virtual void Flush() override;

	// Ticks every streamer, last first, and drops the released ones that have no request left.
	virtual void Tick(float DeltaSeconds) override;
	virtual bool IsTickableWhenPaused() const override { return true; }
	virtual TStatId GetStatId() const override;
	virtual bool IsTickableInEditor() const override { return true; }

	// Some streamer has an active or queued request.
	bool HasAnyPendingRequests() const;

protected:
	// Every streamer created and not yet dropped, in creation order.
	TArray<TSharedPtr<FLocalFileNetworkReplayStreamer>> LocalFileStreamers;
	TArray<FLocalFileNetworkReplayStreamer::FCleanupRemoval> StartupRemovals;
};
