// The host's replay-streaming interface: what a replay-streaming module implements.
//
// - INetworkReplayStreamingFactory: the module object; creates streamers and waits for their
//   outstanding work in Flush. Game thread only.
// - INetworkReplayStreamer: one recording or one playback. The host's demo recorder and player
//   call every operation on the game thread; asynchronous results come back through the
//   callbacks, also on the game thread (a call refused at once runs its callback before it
//   returns). The order of the virtual operations below is fixed: modules built separately
//   rely on it. The base keeps the streamer's last error (game thread only, not locked).
// - FNetworkReplayStreaming: static helpers for replay file naming, safe on any thread.
#pragma once

#include "CoreMinimal.h"
#include "Modules/ModuleInterface.h"
#include "NetResult.h"
#include "NetworkReplayStreamingTypes.h"

#include <optional>

class FArchive;
// The host's analytics sink; streamers that report telemetry receive it, others ignore it.
class IAnalyticsProvider;

class HOST_REPLAY_STREAMING_API INetworkReplayStreamer
{
public:
	virtual ~INetworkReplayStreamer();

	INetworkReplayStreamer(const INetworkReplayStreamer&) = delete;
	INetworkReplayStreamer& operator=(const INetworkReplayStreamer&) = delete;

	// Opens a recording (Params.bRecord) or a playback.
	virtual void StartStreaming(const FStartStreamingParameters& Params, const FStartStreamingCallback& Delegate) = 0;
	virtual void StopStreaming() = 0;

	// The archives the host writes into (recording) or reads from (playback); never null, and
	// they live as long as the streamer.
	virtual FArchive* GetHeaderArchive() = 0;
	virtual FArchive* GetStreamingArchive() = 0;
	virtual FArchive* GetCheckpointArchive() = 0;

	// Stores the checkpoint the host has written into the checkpoint archive.
	virtual void FlushCheckpoint(const uint32 TimeInMS) = 0;

	// Loads a checkpoint (-1: the start of the replay) into the checkpoint archive.
	virtual void GotoCheckpointIndex(const int32 CheckpointIndex, const FGotoCallback& Delegate, EReplayCheckpointType CheckpointType) = 0;
	virtual void GotoTimeInMS(const uint32 TimeInMS, const FGotoCallback& Delegate, EReplayCheckpointType CheckpointType) = 0;
	virtual bool IsCheckpointTypeSupported(EReplayCheckpointType CheckpointType) const = 0;

	virtual void UpdateTotalDemoTime(uint32 TimeInMS) = 0;
	// The playback position the host has reached; for streamers that follow it.
	virtual void UpdatePlaybackTime(uint32 TimeInMS) = 0;
	virtual uint32 GetTotalDemoTime() = 0;

	virtual bool IsDataAvailable() const = 0;
	virtual void SetHighPriorityTimeRange(const uint32 StartTimeInMS, const uint32 EndTimeInMS) = 0;
	virtual bool IsDataAvailableForTimeRange(const uint32 StartTimeInMS, const uint32 EndTimeInMS) = 0;
	virtual bool IsLoadingCheckpoint() const = 0;

	virtual void AddEvent(const uint32 TimeInMS, const FString& Group, const FString& Meta, const TArray<uint8>& Data) = 0;
	virtual void AddOrUpdateEvent(const FString& Name, const uint32 TimeInMS, const FString& Group, const FString& Meta, const TArray<uint8>& Data) = 0;

	// Event queries; an empty replay name means the open replay.
	virtual void EnumerateEvents(const FString& Group, const FEnumerateEventsCallback& Delegate) = 0;
	virtual void EnumerateEvents(const FString& ReplayName, const FString& Group, const FEnumerateEventsCallback& Delegate) = 0;
	virtual void EnumerateEvents(const FString& ReplayName, const FString& Group, const int32 UserIndex, const FEnumerateEventsCallback& Delegate) = 0;
	virtual void RequestEventData(const FString& EventID, const FRequestEventDataCallback& Delegate) = 0;
	virtual void RequestEventData(const FString& ReplayName, const FString& EventID, const FRequestEventDataCallback& Delegate) = 0;
	virtual void RequestEventData(const FString& ReplayName, const FString& EventID, const int32 UserIndex, const FRequestEventDataCallback& Delegate) = 0;
	virtual void RequestEventGroupData(const FString& Group, const FRequestEventGroupDataCallback& Delegate) = 0;
	virtual void RequestEventGroupData(const FString& ReplayName, const FString& Group, const FRequestEventGroupDataCallback& Delegate) = 0;
	virtual void RequestEventGroupData(const FString& ReplayName, const FString& Group, const int32 UserIndex, const FRequestEventGroupDataCallback& Delegate) = 0;
	virtual void SearchEvents(const FString& EventGroup, const FSearchEventsCallback& Delegate) = 0;

	// RefreshHeader stores the header archive; DownloadHeader fills it from the replay.
	virtual void RefreshHeader() = 0;
	virtual void DownloadHeader(const FDownloadHeaderCallback& Delegate) = 0;

	// Library operations on stored replays.
	virtual void KeepReplay(const FString& ReplayName, const bool bKeep, const FKeepReplayCallback& Delegate) = 0;
	virtual void KeepReplay(const FString& ReplayName, const bool bKeep, const int32 UserIndex, const FKeepReplayCallback& Delegate) = 0;
	virtual void RenameReplayFriendlyName(const FString& ReplayName, const FString& NewFriendlyName, const FRenameReplayCallback& Delegate) = 0;
	virtual void RenameReplayFriendlyName(const FString& ReplayName, const FString& NewFriendlyName, const int32 UserIndex, const FRenameReplayCallback& Delegate) = 0;
	virtual void RenameReplay(const FString& ReplayName, const FString& NewName, const FRenameReplayCallback& Delegate) = 0;
	virtual void RenameReplay(const FString& ReplayName, const FString& NewName, const int32 UserIndex, const FRenameReplayCallback& Delegate) = 0;

	virtual bool IsLive() const = 0;
	virtual FString GetCurrentStreamName() = 0;
	virtual EReplayStreamerState GetStreamerState() = 0;

	virtual void DeleteFinishedStream(const FString& StreamName, const FDeleteFinishedStreamCallback& Delegate) = 0;
	virtual void DeleteFinishedStream(const FString& StreamName, const int32 UserIndex, const FDeleteFinishedStreamCallback& Delegate) = 0;
	virtual void EnumerateStreams(const FNetworkReplayVersion& ReplayVersion, const int32 UserIndex, const FString& MetaString, const TArray<FString>& ExtraParms, const FEnumerateStreamsCallback& Delegate) = 0;
	virtual void EnumerateRecentStreams(const FNetworkReplayVersion& ReplayVersion, const int32 UserIndex, const FEnumerateStreamsCallback& Delegate) = 0;

	// The last error, kept by this base. A streamer records a failure that broke its stream with
	// SetExtendedError (a Vyr::Net::TNetResult<T> converts implicitly); HasError() then stays
	// true until the host calls HandleLastError(). A later error replaces an earlier one.
	// GetLastError() gives a default record (code 0, empty texts) when there is none.
	virtual Vyr::Net::FNetResultError GetLastError() const;
	virtual bool HasError() const;
	virtual void HandleLastError();
	virtual void SetExtendedError(Vyr::Net::FNetResultError&& Result);

	virtual void AddUserToReplay(const FString& UserString) = 0;
	virtual void SetAnalyticsProvider(TSharedPtr<IAnalyticsProvider>& InProvider) = 0;
	virtual uint32 GetMaxFriendlyNameSize() const = 0;

	// Folder of the replays; SetDemoPath refuses (Unspecified) while a stream is open.
	virtual EStreamingOperationResult SetDemoPath(const FString& DemoPath) = 0;
	virtual EStreamingOperationResult GetDemoPath(FString& DemoPath) = 0;

	// How much replay time the host wants buffered ahead; for streamers that prefetch.
	virtual void SetTimeBufferHintSeconds(const float InTimeBufferHintSeconds) = 0;

	// Appends the attributes every replay telemetry event carries: "StreamName",
	// "StreamerState" and, while an error is pending, "LastErrorEnum", "LastErrorCode" and
	// "LastErrorContext".
	virtual void AppendCommonReplayAttributes(TArray<FReplayAttribute>& OutAttributes);

	// The local user the streamer acts for; for streamers that keep per-user storage.
	virtual void SetUserIndex(const int32 UserIndex) = 0;

protected:
	INetworkReplayStreamer();

private:
	std::optional<Vyr::Net::FNetResultError> LastError;
};

class HOST_REPLAY_STREAMING_API INetworkReplayStreamingFactory : public IModuleInterface
{
public:
	// A new streamer for one recording or playback; the factory keeps it ticked until the
	// caller has released it and its work is done.
	virtual TSharedPtr<INetworkReplayStreamer> CreateReplayStreamer() = 0;
	// Waits for the streamers' outstanding work. A factory without background work does nothing.
	virtual void Flush();
};

// Naming rules of replay files and automatic recordings. The last three read the engine
// configuration (section "NetworkReplayStreaming") on every call and fall back to the defaults
// when the key is absent.
class HOST_REPLAY_STREAMING_API FNetworkReplayStreaming
{
public:
	FNetworkReplayStreaming() = delete;

	// ".replay"
	static FString GetReplayFileExtension();
	// Key "AutomaticReplayPrefix", default "demo". An empty value counts as absent: with an
	// empty prefix every replay would be taken for an automatic one and could be cleaned up.
	static FString GetAutomaticReplayPrefix();
	// Key "MaxNumberOfAutomaticReplays", default 10; 0 or less means no limit.
	static int32 GetMaxNumberOfAutomaticReplays();
	// Key "bUseDateTimeAsAutomaticReplayPostfix", default false.
	static bool UseDateTimeAsAutomaticReplayPostfix();
};
