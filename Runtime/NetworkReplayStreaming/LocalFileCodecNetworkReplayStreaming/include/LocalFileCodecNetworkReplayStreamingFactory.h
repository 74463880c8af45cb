// The codec module object: the plain module's factory, making codec streamers. It ticks, keeps and
// flushes them as the plain factory does.
//
// Threads: game thread only.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileCodecNetworkReplayStreaming.h"
#include "LocalFileNetworkReplayStreamingFactory.h"

class LOCALFILECODECNETWORKREPLAYSTREAMING_API FLocalFileCodecNetworkReplayStreamingFactory : public FLocalFileNetworkReplayStreamingFactory
{
public:
	// Always a new codec streamer on the default demo folder.
	virtual TSharedPtr<INetworkReplayStreamer> CreateReplayStreamer() override;
};
