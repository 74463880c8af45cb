// Recovery of a replay whose recording never finished: the recorder was killed, lost power, ran out
// of disk or failed a write, and left a file still marked live, possibly ending in a chunk it was
// writing when it stopped (a torn tail, perhaps only zero bytes).
//
// RecoverLocalFileReplay keeps every complete chunk, drops the torn tail the reader reports (and
// refuses a file the reader refuses), retires a header chunk that a cut-short replace left
// beside its successor, clears the live flag and sets the length to the end of the last data
// chunk. It writes the result to a new file in the same folder, syncs it to the disk and reads it
// back, and only then renames it over the original and syncs the folder, so a failure or a power
// cut never leaves the file worse than it was. A file whose recorder still holds it (its advisory
// lock) is refused.
//
// Threads: any thread; it touches only the file it is given and a temporary file beside it.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayTypes.h"

enum class ELocalFileRecoverResult : uint8
{
	// The file is complete now and nothing was lost: it was already complete, or only its head
	// needed finishing.
	Recovered,
	// Complete now, without the torn tail the recorder left.
	RecoveredTornTail,
	// Refused: the file is still being recorded.
	StillRecording,
	// Nothing could be kept: no file, no readable head or header chunk, or an encrypted replay
	// whose key was never written.
	Unrecoverable,
	// The recovered file could not be written, synced or read back, and the original is as it
	// was; or (bUnchanged false) it replaced the original but the folder could not be synced, so
	// a power cut may still bring the original back.
	WriteFailed,
};

struct FLocalFileRecoverOptions
{
	// Find out what would be kept and dropped; write nothing.
	bool bDryRun = false;
	// The key of an encrypted replay whose head still holds zeros in its place (a recording keeps
	// it elsewhere until its final head, a key file beside the replay for instance): false when
	// there is none. Without one such a replay cannot be recovered.
	TFunction<bool(const FString& ReplayFilename, TArray<uint8>& OutKey)> FindKey;
};

struct FLocalFileRecoverReport
{
	ELocalFileRecoverResult Result = ELocalFileRecoverResult::Unrecoverable;
	// Why, for a result other than Recovered; what was done otherwise.
	FString Message;
	// The file was marked live (its recording never finished).
	bool bWasLive = false;
	int64 FileSize = 0;
	// Bytes kept (head and complete chunks) and bytes of the torn tail dropped.
	int64 KeptBytes = 0;
	int64 DroppedBytes = 0;
	// Header chunks that a replace had superseded but not yet retired when the recording stopped
	// (the reader of a live file skips them); the recovered file holds them as cleared chunks, as
	// a complete file may hold only one header chunk.
	int32 RetiredHeaderChunks = 0;
	// The chunks kept.
	int32 DataChunks = 0;
	int32 Checkpoints = 0;
	int32 Events = 0;
	int64 StreamBytes = 0;
	// The recovered replay's length, the end of its last data chunk.
	uint32 LengthInMS = 0;
	// Nothing was written (a dry run, a complete file, or a failure).
	bool bUnchanged = true;
	// The key of an encrypted replay came from FindKey.
	bool bKeyFound = false;
};

// Finishes the replay file Filename (a full path). See the top of this file.
LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileRecoverReport RecoverLocalFileReplay(const FString& Filename, const FLocalFileRecoverOptions& Options = FLocalFileRecoverOptions());

// "Recovered", "RecoveredTornTail", ...
LOCALFILENETWORKREPLAYSTREAMING_API const TCHAR* LexToString(ELocalFileRecoverResult Result);
