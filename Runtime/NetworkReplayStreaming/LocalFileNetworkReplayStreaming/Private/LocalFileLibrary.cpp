// The replay library: automatic names and clean-up, enumeration, delete, keep and rename.
// Filled in with library support; until then nothing is named, deleted or listed.

#include "LocalFileNetworkReplayStreaming.h"

FString FLocalFileNetworkReplayStreamer::GetAutomaticDemoName() const
{
	return FString();
}

bool FLocalFileNetworkReplayStreamer::CleanUpOldReplays(const FString& /*DemoPath*/, TArrayView<const FString> /*AdditionalRelativeDemoPaths*/)
{
	return true;
}

bool FLocalFileNetworkReplayStreamer::IsNamedStreamLive(const FString& /*StreamName*/) const
{
	return false;
}

void FLocalFileNetworkReplayStreamer::EnumerateStreams(const FNetworkReplayVersion& /*ReplayVersion*/, const int32 /*UserIndex*/, const FString& /*MetaString*/, const TArray<FString>& /*ExtraParms*/, const FEnumerateStreamsCallback& Delegate)
{
	Delegate.ExecuteIfBound(FEnumerateStreamsResult());
}

void FLocalFileNetworkReplayStreamer::EnumerateRecentStreams(const FNetworkReplayVersion& /*ReplayVersion*/, const int32 /*UserIndex*/, const FEnumerateStreamsCallback& Delegate)
{
	Delegate.ExecuteIfBound(FEnumerateStreamsResult());
}

void FLocalFileNetworkReplayStreamer::AddUserToReplay(const FString& /*UserString*/)
{
}

void FLocalFileNetworkReplayStreamer::DeleteFinishedStream(const FString& StreamName, const FDeleteFinishedStreamCallback& Delegate)
{
	DeleteFinishedStream_Internal(StreamName, Delegate);
}

void FLocalFileNetworkReplayStreamer::DeleteFinishedStream(const FString& StreamName, const int32 /*UserIndex*/, const FDeleteFinishedStreamCallback& Delegate)
{
	DeleteFinishedStream_Internal(StreamName, Delegate);
}

void FLocalFileNetworkReplayStreamer::KeepReplay(const FString& ReplayName, const bool /*bKeep*/, const FKeepReplayCallback& Delegate)
{
	KeepReplay_Internal(ReplayName, false, Delegate);
}

void FLocalFileNetworkReplayStreamer::KeepReplay(const FString& ReplayName, const bool /*bKeep*/, const int32 /*UserIndex*/, const FKeepReplayCallback& Delegate)
{
	KeepReplay_Internal(ReplayName, false, Delegate);
}

void FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName(const FString& ReplayName, const FString& NewFriendlyName, const FRenameReplayCallback& Delegate)
{
	RenameReplayFriendlyName_Internal(ReplayName, NewFriendlyName, Delegate);
}

void FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName(const FString& ReplayName, const FString& NewFriendlyName, const int32 /*UserIndex*/, const FRenameReplayCallback& Delegate)
{
	RenameReplayFriendlyName_Internal(ReplayName, NewFriendlyName, Delegate);
}

void FLocalFileNetworkReplayStreamer::RenameReplay(const FString& ReplayName, const FString& NewName, const FRenameReplayCallback& Delegate)
{
	RenameReplay_Internal(ReplayName, NewName, Delegate);
}

void FLocalFileNetworkReplayStreamer::RenameReplay(const FString& ReplayName, const FString& NewName, const int32 /*UserIndex*/, const FRenameReplayCallback& Delegate)
{
	RenameReplay_Internal(ReplayName, NewName, Delegate);
}

void FLocalFileNetworkReplayStreamer::DeleteFinishedStream_Internal(const FString& /*StreamName*/, const FDeleteFinishedStreamCallback& Delegate)
{
	Delegate.ExecuteIfBound(FDeleteFinishedStreamResult());
}

void FLocalFileNetworkReplayStreamer::KeepReplay_Internal(const FString& /*ReplayName*/, const bool /*bKeep*/, const FKeepReplayCallback& Delegate)
{
	Delegate.ExecuteIfBound(FKeepReplayResult());
}

void FLocalFileNetworkReplayStreamer::RenameReplay_Internal(const FString& /*ReplayName*/, const FString& /*NewName*/, const FRenameReplayCallback& Delegate)
{
	Delegate.ExecuteIfBound(FRenameReplayResult());
}

void FLocalFileNetworkReplayStreamer::RenameReplayFriendlyName_Internal(const FString& /*ReplayName*/, const FString& /*NewFriendlyName*/, const FRenameReplayCallback& Delegate)
{
	Delegate.ExecuteIfBound(FRenameReplayResult());
}
