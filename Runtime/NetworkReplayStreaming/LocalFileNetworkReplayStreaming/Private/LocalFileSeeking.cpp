// Seeking to checkpoints and times.
// Filled in with seeking support; until then every seek is refused at once.

#include "LocalFileNetworkReplayStreaming.h"

void FLocalFileNetworkReplayStreamer::GotoTimeInMS(const uint32 /*TimeInMS*/, const FGotoCallback& Delegate, EReplayCheckpointType /*CheckpointType*/)
{
	Delegate.ExecuteIfBound(FGotoResult());
}

void FLocalFileNetworkReplayStreamer::GotoCheckpointIndex(const int32 /*CheckpointIndex*/, const FGotoCallback& Delegate, EReplayCheckpointType /*CheckpointType*/)
{
	Delegate.ExecuteIfBound(FGotoResult());
}

void FLocalFileNetworkReplayStreamer::GotoStartOfReplayInternal(const FGotoCallback& Delegate)
{
	Delegate.ExecuteIfBound(FGotoResult());
}

void FLocalFileNetworkReplayStreamer::GotoCheckpointIndexFullInternal(const int32 /*CheckpointIndex*/, const FGotoCallback& Delegate)
{
	Delegate.ExecuteIfBound(FGotoResult());
}

void FLocalFileNetworkReplayStreamer::GotoCheckpointIndexDeltaInternal(const int32 /*CheckpointIndex*/, const FGotoCallback& Delegate)
{
	Delegate.ExecuteIfBound(FGotoResult());
}

void FLocalFileNetworkReplayStreamer::PositionStreamAtCheckpoint(const int32 /*DataChunkIndex*/, const bool /*bDataAvailable*/)
{
}
