// Recording: stream flushes, the header chunk and checkpoints.
// Filled in with recording support.

#include "LocalFileNetworkReplayStreaming.h"

void FLocalFileNetworkReplayStreamer::UpdateTotalDemoTime(uint32 /*TimeInMS*/)
{
}

void FLocalFileNetworkReplayStreamer::FlushStream(const uint32 /*CurrentTimeInMS*/)
{
}

void FLocalFileNetworkReplayStreamer::ConditionallyFlushStream()
{
}

void FLocalFileNetworkReplayStreamer::WriteHeader()
{
}

void FLocalFileNetworkReplayStreamer::FlushCheckpoint(const uint32 /*TimeInMS*/)
{
}

void FLocalFileNetworkReplayStreamer::FlushCheckpointInternal(const uint32 /*CheckpointTimeInMS*/)
{
}

void FLocalFileNetworkReplayStreamer::RefreshHeader()
{
}
