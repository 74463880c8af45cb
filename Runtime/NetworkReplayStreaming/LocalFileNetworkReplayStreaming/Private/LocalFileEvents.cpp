// Recording events and event queries.
// Filled in with event support; until then events are dropped and queries refused at once.

#include "LocalFileNetworkReplayStreaming.h"

// The empty body gives the caller no sign that the event was dropped: there is no return value,
// delegate or log line.
void FLocalFileNetworkReplayStreamer::AddEvent(const uint32 /*TimeInMS*/, const FString& /*Group*/, const FString& /*Meta*/, const TArray<uint8>& /*Data*/)
{
}

// Neither adds nor updates, so calling it repeatedly with one name has no effect either.
void FLocalFileNetworkReplayStreamer::AddOrUpdateEvent(const FString& /*Name*/, const uint32 /*TimeInMS*/, const FString& /*Group*/, const FString& /*Meta*/, const TArray<uint8>& /*Data*/)
{
}

// Like the other listing overloads, only forwards; the answer is given in
// EnumerateEvents_Internal.
void FLocalFileNetworkReplayStreamer::EnumerateEvents(const FString& Group, const FEnumerateEventsCallback& Delegate)
{
	EnumerateEvents_Internal(FString(), Group, Delegate);
}

void FLocalFileNetworkReplayStreamer::EnumerateEvents(const FString& ReplayName, const FString& Group, const FEnumerateEventsCallback& Delegate)
{
	EnumerateEvents_Internal(ReplayName, Group, Delegate);
}

void FLocalFileNetworkReplayStreamer::EnumerateEvents(const FString& ReplayName, const FString& Group, const int32 /*UserIndex*/, const FEnumerateEventsCallback& Delegate)
{
	EnumerateEvents_Internal(ReplayName, Group, Delegate);
}

// The empty replay name makes no difference here, since RequestEventData_Internal ignores both
// names.
void FLocalFileNetworkReplayStreamer::RequestEventData(const FString& EventID, const FRequestEventDataCallback& Delegate)
{
	RequestEventData_Internal(FString(), EventID, Delegate);
}

void FLocalFileNetworkReplayStreamer::RequestEventData(const FString& ReplayName, const FString& EventID, const FRequestEventDataCallback& Delegate)
{
	RequestEventData_Internal(ReplayName, EventID, Delegate);
}

void FLocalFileNetworkReplayStreamer::RequestEventData(const FString& ReplayName, const FString& EventID, const int32 /*UserIndex*/, const FRequestEventDataCallback& Delegate)
{
	RequestEventData_Internal(ReplayName, EventID, Delegate);
}

// Passes through the next overload to the one taking a user index, the only one of the three that
// runs the delegate.
void FLocalFileNetworkReplayStreamer::RequestEventGroupData(const FString& Group, const FRequestEventGroupDataCallback& Delegate)
{
	RequestEventGroupData(FString(), Group, Delegate);
}

void FLocalFileNetworkReplayStreamer::RequestEventGroupData(const FString& ReplayName, const FString& Group, const FRequestEventGroupDataCallback& Delegate)
{
	RequestEventGroupData(ReplayName, Group, -1, Delegate);
}

// The delegate gets a default-constructed result and runs inside this call, on the caller's
// thread.
void FLocalFileNetworkReplayStreamer::RequestEventGroupData(const FString& /*ReplayName*/, const FString& /*Group*/, const int32 /*UserIndex*/, const FRequestEventGroupDataCallback& Delegate)
{
	Delegate.ExecuteIfBound(FRequestEventGroupDataResult());
}

// Hands back the result type's defaults; the group is not looked at.
void FLocalFileNetworkReplayStreamer::SearchEvents(const FString& /*EventGroup*/, const FSearchEventsCallback& Delegate)
{
	Delegate.ExecuteIfBound(FSearchEventsResult());
}

// Single end point of the three EnumerateEvents overloads, so a change here reaches them all.
void FLocalFileNetworkReplayStreamer::EnumerateEvents_Internal(const FString& /*ReplayName*/, const FString& /*Group*/, const FEnumerateEventsCallback& Delegate)
{
	Delegate.ExecuteIfBound(FEnumerateEventsResult());
}

// Runs the delegate before returning, so callers must have their own state ready before they ask.
// An unbound delegate is skipped.
void FLocalFileNetworkReplayStreamer::RequestEventData_Internal(const FString& /*ReplayName*/, const FString& /*EventID*/, const FRequestEventDataCallback& Delegate)
{
	Delegate.ExecuteIfBound(FRequestEventDataResult());
}
