/*
 * Supplies the printable enumeration names and the shared base of a streamer. The base holds one
 * optional error: SetExtendedError fills it, HasError and GetLastError read it, and
 * HandleLastError clears it. The telemetry attributes join that error with the name and state
 * reported by the derived streamer.
 */
#include "NetworkReplayStreaming.h"

const TCHAR* LexToString(EStreamingOperationResult Result)
{
	// Without a default label the compiler can warn about an enumerator that has no name here. A
	// number outside the enumeration, such as 42, reaches the return below the switch.
	switch (Result)
	{
	case EStreamingOperationResult::Success: return u"Success";
	case EStreamingOperationResult::Unsupported: return u"Unsupported";
	case EStreamingOperationResult::ReplayNotFound: return u"ReplayNotFound";
	case EStreamingOperationResult::ReplayCorrupt: return u"ReplayCorrupt";
	case EStreamingOperationResult::NotEnoughSpace: return u"NotEnoughSpace";
	case EStreamingOperationResult::Busy: return u"Busy";
	case EStreamingOperationResult::Unspecified: return u"Unspecified";
	case EStreamingOperationResult::UnfinishedTask: return u"UnfinishedTask";
	case EStreamingOperationResult::EventNotFound: return u"EventNotFound";
	case EStreamingOperationResult::DecryptFailure: return u"DecryptFailure";
	}
	return u"Invalid";
}

const TCHAR* LexToString(EReplayStreamerState State)
{
	switch (State)
	{
	case EReplayStreamerState::Idle: return u"Idle";
	case EReplayStreamerState::Recording: return u"Recording";
	case EReplayStreamerState::Playback: return u"Playback";
	}
	return u"Invalid";
}

// Out of line so that the interface's type information lives in this library only, which keeps
// casts working across separately loaded modules.
INetworkReplayStreamer::INetworkReplayStreamer() = default;
INetworkReplayStreamer::~INetworkReplayStreamer() = default;

Vyr::Net::FNetResultError INetworkReplayStreamer::GetLastError() const
{
	// Returned by value, so the caller's record outlives HandleLastError. A stored error may
	// itself carry code 0, so only HasError tells whether one is pending.
	return LastError ? *LastError : Vyr::Net::FNetResultError();
}

bool INetworkReplayStreamer::HasError() const
{
	return LastError.has_value();
}

void INetworkReplayStreamer::HandleLastError()
{
	LastError.reset();
}

void INetworkReplayStreamer::SetExtendedError(Vyr::Net::FNetResultError&& Result)
{
	LastError = std::move(Result);
}

void INetworkReplayStreamer::AppendCommonReplayAttributes(TArray<FReplayAttribute>& OutAttributes)
{
	// Both getters are pure virtual in this base, so call this only on a fully constructed
	// streamer.
	OutAttributes.Add(FReplayAttribute{FString(u"StreamName"), GetCurrentStreamName()});
	OutAttributes.Add(FReplayAttribute{FString(u"StreamerState"), FString(LexToString(GetStreamerState()))});
	if (LastError)
	{
		OutAttributes.Add(FReplayAttribute{FString(u"LastErrorEnum"), LastError->EnumName});
		OutAttributes.Add(FReplayAttribute{FString(u"LastErrorCode"), FString::FromInt(LastError->Code)});
		OutAttributes.Add(FReplayAttribute{FString(u"LastErrorContext"), LastError->ErrorContext});
	}
}

void INetworkReplayStreamingFactory::Flush()
{
}
