// Records and enumerations that cross the boundary between the host's demo recorder/player and
// a replay streamer: start parameters, the result records handed to callbacks, stream and event
// descriptions, and the callback delegate types.
//
// All are plain values. A streamer fills a result record (possibly on a worker thread) and hands
// it to the caller's callback on the game thread; every result record starts with the result
// code, which is Unspecified (6) until the operation sets it.
#pragma once

#include "CoreMinimal.h"

#define HOST_REPLAY_STREAMING_API __attribute__((visibility("default")))

// Outcome codes of streaming operations. The numbers are part of the contract with callers.
enum class EStreamingOperationResult : int32
{
	Success = 0,
	Unsupported = 1,
	ReplayNotFound = 2,
	ReplayCorrupt = 3,
	NotEnoughSpace = 4,
	Busy = 5,
	Unspecified = 6,
	UnfinishedTask = 7,
	EventNotFound = 8,
	DecryptFailure = 9,
};

// The value's name, e.g. u"ReplayNotFound"; u"Invalid" for a value without a name.
HOST_REPLAY_STREAMING_API const TCHAR* LexToString(EStreamingOperationResult Result);

enum class EReplayStreamerState : uint8
{
	Idle = 0,
	Recording = 1,
	Playback = 2,
};

HOST_REPLAY_STREAMING_API const TCHAR* LexToString(EReplayStreamerState State);

enum class EReplayCheckpointType : uint8
{
	Full = 0,  // each checkpoint stands alone
	Delta = 1, // each checkpoint holds the changes since the previous one
};

struct FNetworkReplayVersion
{
	FString AppString;
	uint32 NetworkVersion = 0;
	uint32 Changelist = 0;

	FNetworkReplayVersion() = default;
	FNetworkReplayVersion(const FString& InAppString, uint32 InNetworkVersion, uint32 InChangelist)
		: AppString(InAppString)
		, NetworkVersion(InNetworkVersion)
		, Changelist(InChangelist)
	{
	}
};

struct FStartStreamingParameters
{
	// Replay name without folder and extension, or an absolute path; may be empty when recording
	// (the streamer then picks a name).
	FString StreamName;
	// User-visible title of a recording.
	FString FriendlyName;
	// Address of the game being recorded; for streamers that publish it.
	FString DemoURL;
	// Local users taking part; for streamers that track viewers.
	TArray<int32> UserIndices;
	FNetworkReplayVersion ReplayVersion;
	bool bRecord = false;
};

// Not polymorphic, so that every derived record starts with its result code.
struct FStreamingResultBase
{
	EStreamingOperationResult Result = EStreamingOperationResult::Unspecified;

	bool WasSuccessful() const { return Result == EStreamingOperationResult::Success; }
};

struct FStartStreamingResult : FStreamingResultBase
{
	bool bRecording = false;
};

struct FGotoResult : FStreamingResultBase
{
	// Replay time still to skip after the loaded checkpoint; -1 when none.
	int64 ExtraTimeMS = -1;
	// Time and index of the loaded checkpoint; -1 for the start of the replay, -2 when not set.
	int32 CheckpointStartTime = -2;
	int32 CheckpointIndex = -2;
};

struct FDownloadHeaderResult : FStreamingResultBase
{
};

struct FDeleteFinishedStreamResult : FStreamingResultBase
{
};

struct FKeepReplayResult : FStreamingResultBase
{
	FString ReplayName;
};

struct FRenameReplayResult : FStreamingResultBase
{
};

// One stored replay as listed by EnumerateStreams.
struct FNetworkReplayStreamInfo
{
	FString Name; // the stream name: file name without folder and extension
	FString FriendlyName;
	FDateTime Timestamp;
	int64 SizeInBytes = 0;
	uint32 LengthInMS = 0;
	uint32 Changelist = 0;
	int32 NumViewers = 0;
	bool bIsLive = false;
	bool bShouldKeep = false;
};

struct FEnumerateStreamsResult : FStreamingResultBase
{
	TArray<FNetworkReplayStreamInfo> FoundStreams;
	// Names a service holds back for replays being created; local storage reserves none.
	TArray<FString> ReservedNames;
};

struct FReplayEventListItem
{
	FString ID;
	FString Group;
	FString Metadata;
	uint32 Time1 = 0;
	uint32 Time2 = 0;
};

struct FReplayEventList
{
	TArray<FReplayEventListItem> ReplayEvents;
};

struct FEnumerateEventsResult : FStreamingResultBase
{
	FReplayEventList ReplayEventList;
};

struct FRequestEventDataResult : FStreamingResultBase
{
	TArray<uint8> EventData;
};

struct FRequestEventGroupDataResult : FStreamingResultBase
{
	// One item per matching event, and one data result per event whose data was read, in the
	// same order.
	TArray<FReplayEventListItem> ReplayEventListItems;
	TArray<FRequestEventDataResult> ReplayEventListResults;
};

struct FSearchEventsResult : FStreamingResultBase
{
	TArray<FReplayEventListItem> FoundEvents;
	TArray<FString> FoundReplayNames;
};

// A key and value describing a streamer, for the host's telemetry.
struct FReplayAttribute
{
	FString Key;
	FString Value;
};

// Callbacks of the streamer's asynchronous operations; each is executed only if bound.
using FStartStreamingCallback = TDelegate<void(const FStartStreamingResult&)>;
using FGotoCallback = TDelegate<void(const FGotoResult&)>;
using FDownloadHeaderCallback = TDelegate<void(const FDownloadHeaderResult&)>;
using FEnumerateStreamsCallback = TDelegate<void(const FEnumerateStreamsResult&)>;
using FEnumerateEventsCallback = TDelegate<void(const FEnumerateEventsResult&)>;
using FRequestEventDataCallback = TDelegate<void(const FRequestEventDataResult&)>;
using FRequestEventGroupDataCallback = TDelegate<void(const FRequestEventGroupDataResult&)>;
using FSearchEventsCallback = TDelegate<void(const FSearchEventsResult&)>;
using FDeleteFinishedStreamCallback = TDelegate<void(const FDeleteFinishedStreamResult&)>;
using FKeepReplayCallback = TDelegate<void(const FKeepReplayResult&)>;
using FRenameReplayCallback = TDelegate<void(const FRenameReplayResult&)>;
