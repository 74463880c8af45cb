// What the tool asks of the module's own streamer beyond the host interface.
//
// Threads: main (game) thread.
#pragma once

#include "NetworkReplayStreaming.h"

namespace LocalReplayTool
{
	// The streamer has file requests queued or running. False for a streamer of another module.
	bool HasPendingFileWork(const INetworkReplayStreamer& Streamer);
}
