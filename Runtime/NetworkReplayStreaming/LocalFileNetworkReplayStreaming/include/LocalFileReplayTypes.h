// Small shared names of the module: its export macro, its log category, its result codes and the
// kinds of queued file request. Plain values, usable on any thread.
#pragma once

#include "CoreMinimal.h"

#define LOCALFILENETWORKREPLAYSTREAMING_API __attribute__((visibility("default")))

// Every message of the module goes here.
HOST_DECLARE_LOG_CATEGORY(LogLocalFileReplay, Log, VeryVerbose)

// The module's own result codes; reflected as "ELocalFileReplayResult::<Name>" and carried in the
// host's network-result records under the enumeration name "ELocalFileReplayResult".
enum class ELocalFileReplayResult : uint32
{
	Success = 0,
	InvalidReplayInfo = 1,
	StreamChunkIndexMismatch = 2,
	DecompressBuffer = 3,
	CompressionNotSupported = 4,
	DecryptBuffer = 5,
	EncryptionNotSupported = 6,
	EncryptBuffer = 7,
	CompressBuffer = 8,
	InvalidName = 9,
	FileWriter = 10,
	Unknown = 11,
};

// Number of ELocalFileReplayResult values (0 .. Count - 1).
inline constexpr uint32 LocalFileReplayResultCount = 12;

// The value's name without the enumeration prefix ("Success", "InvalidName", ...); "Invalid" for
// a value outside the enumeration.
LOCALFILENETWORKREPLAYSTREAMING_API const TCHAR* LexToString(ELocalFileReplayResult Result);

// The kinds of queued file request; the names are what the queue's log lines print.
namespace EQueuedLocalFileRequestType
{
	enum Type : int32
	{
		StartRecording = 0,
		WriteHeader = 1,
		WritingHeader = 2,
		WritingStream = 3,
		StopRecording = 4,
		StartPlayback = 5,
		ReadingHeader = 6,
		ReadingStream = 7,
		EnumeratingStreams = 8,
		WritingCheckpoint = 9,
		ReadingCheckpoint = 10,
		UpdatingEvent = 11,
		EnumeratingEvents = 12,
		RequestingEvent = 13,
		StopStreaming = 14,
		DeletingFinishedStream = 15,
		RefreshingLiveStream = 16,
		KeepReplay = 17,
		RenameReplay = 18,
		RenameReplayFriendlyName = 19,
	};

	// "StartRecording", ...; "Unknown EQueuedLocalFileRequestType type." outside 0..19.
	LOCALFILENETWORKREPLAYSTREAMING_API const TCHAR* ToString(Type RequestType);
}
