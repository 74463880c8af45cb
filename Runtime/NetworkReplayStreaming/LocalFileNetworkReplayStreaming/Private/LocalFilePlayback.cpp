// Playback: chunk loading, data availability, live refresh and the header download.
// Filled in with playback support.

#include "LocalFileNetworkReplayStreaming.h"

void FLocalFileNetworkReplayStreamer::TickPlayback()
{
}

void FLocalFileNetworkReplayStreamer::ConditionallyLoadNextChunk()
{
}

void FLocalFileNetworkReplayStreamer::ConditionallyRefreshReplayInfo()
{
}

bool FLocalFileNetworkReplayStreamer::IsDataAvailable() const
{
	return false;
}

void FLocalFileNetworkReplayStreamer::SetHighPriorityTimeRange(const uint32 /*StartTimeInMS*/, const uint32 /*EndTimeInMS*/)
{
}

bool FLocalFileNetworkReplayStreamer::IsDataAvailableForTimeRange(const uint32 /*StartTimeInMS*/, const uint32 /*EndTimeInMS*/)
{
	return false;
}

bool FLocalFileNetworkReplayStreamer::IsLoadingCheckpoint() const
{
	return false;
}

void FLocalFileNetworkReplayStreamer::DownloadHeader(const FDownloadHeaderCallback& Delegate)
{
	Delegate.ExecuteIfBound(FDownloadHeaderResult());
}
