/*
 * Finds the module's own streamer behind the host interface with a dynamic_cast and asks it for
 * pending requests.
 */
#include "host/StreamerWork.h"

#include "LocalFileNetworkReplayStreaming.h"

namespace LocalReplayTool
{
	bool HasPendingFileWork(const INetworkReplayStreamer& Streamer)
	{
		const FLocalFileNetworkReplayStreamer* Local = dynamic_cast<const FLocalFileNetworkReplayStreamer*>(&Streamer);
		return Local != nullptr && Local->HasPendingFileRequests();
	}
}
