// Starting and stopping a stream.
// Filled in with stream start and stop; until then a start is refused and a stop does nothing.

#include "LocalFileNetworkReplayStreaming.h"

void FLocalFileNetworkReplayStreamer::StartStreaming(const FStartStreamingParameters& Params, const FStartStreamingCallback& Delegate)
{
	FStartStreamingResult Result;
	Result.bRecording = Params.bRecord;
	Delegate.ExecuteIfBound(Result);
}

void FLocalFileNetworkReplayStreamer::StopStreaming()
{
}
