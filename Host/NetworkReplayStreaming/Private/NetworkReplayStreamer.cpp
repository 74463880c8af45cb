#include "NetworkReplayStreaming.h"

const TCHAR* LexToString(EStreamingOperationResult Result)
{
	switch (Result)
	{
	case EStreamingOperationResult::Success: return TEXT("Success");
	case EStreamingOperationResult::Unsupported: return TEXT("Unsupported");
	case EStreamingOperationResult::ReplayNotFound: return TEXT("ReplayNotFound");
	case EStreamingOperationResult::ReplayCorrupt: return TEXT("ReplayCorrupt");
	case EStreamingOperationResult::NotEnoughSpace: return TEXT("NotEnoughSpace");
	case EStreamingOperationResult::Busy: return TEXT("Busy");
	case EStreamingOperationResult::Unspecified: return TEXT("Unspecified");
	case EStreamingOperationResult::UnfinishedTask: return TEXT("UnfinishedTask");
	case EStreamingOperationResult::EventNotFound: return TEXT("EventNotFound");
	case EStreamingOperationResult::DecryptFailure: return TEXT("DecryptFailure");
	}
	return TEXT("Invalid");
}

const TCHAR* LexToString(EReplayStreamerState State)
{
	switch (State)
	{
	case EReplayStreamerState::Idle: return TEXT("Idle");
	case EReplayStreamerState::Recording: return TEXT("Recording");
	case EReplayStreamerState::Playback: return TEXT("Playback");
	}
	return TEXT("Invalid");
}

// Out of line so that the interface's type information lives in this library only, which keeps
// casts working across separately loaded modules.
INetworkReplayStreamer::INetworkReplayStreamer() = default;
INetworkReplayStreamer::~INetworkReplayStreamer() = default;

Vyr::Net::FNetResultError INetworkReplayStreamer::GetLastError() const
{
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
	OutAttributes.Add(FReplayAttribute{FString(TEXT("StreamName")), GetCurrentStreamName()});
	OutAttributes.Add(FReplayAttribute{FString(TEXT("StreamerState")), FString(LexToString(GetStreamerState()))});
	if (LastError)
	{
		OutAttributes.Add(FReplayAttribute{FString(TEXT("LastErrorEnum")), LastError->EnumName});
		OutAttributes.Add(FReplayAttribute{FString(TEXT("LastErrorCode")), FString::FromInt(LastError->Code)});
		OutAttributes.Add(FReplayAttribute{FString(TEXT("LastErrorContext")), LastError->ErrorContext});
	}
}

void INetworkReplayStreamingFactory::Flush()
{
}
