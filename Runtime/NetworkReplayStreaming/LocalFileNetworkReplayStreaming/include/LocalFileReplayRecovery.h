// Recovery of a replay file whose recording never finished, or that was damaged or cut short
// since: the recorder was killed, lost power, ran out of disk or failed a write, or a copy of a
// finished file stopped part-way.
//
// RecoverLocalFileReplay keeps every complete chunk. Where the index ends before damage (a torn
// tail of a live file: a cut chunk or chunk head, or the zeros a power cut leaves, whatever
// follows them; a chunk head that cannot be right; a finished file cut short) it looks on for the
// next chunks that lie as a recording writes them and fit the index kept so far
// (LocalFileSalvageScan.h), keeps them, and turns the damaged bytes between into cleared chunks,
// as many as the damage took where payloads are bound to their chunk's index (an encrypted
// replay), so every kept chunk keeps its place. What is left at the end is dropped. The replay's
// length becomes the end of its last data chunk, or its latest checkpoint or event when that comes
// later (the recording reached that time; a recorder adds events between its data flushes), so
// nothing kept lies after it; a checkpoint after damage names the data chunk that now follows it.
// A header chunk that a cut-short replace left beside its successor is retired.
// The head is finished (not live, the new length, the key). It refuses a file the reader refuses
// in its head or as a whole (overlapping data chunks, duplicate checkpoint ids, no header chunk),
// a plain replay whose data chunks' decoded sizes differ from their stored sizes (its compressed
// flag was lost), and, given OpensPayload, a file whose first payload does not open with its flags
// and key (the flags do not match its payloads, or the key found is not its key) unless a later
// payload shows them right or the first holds a lost sector's zeros. Given OpensPayload it opens
// every payload it keeps, each once, and ends the kept index before the first that does not (a
// power cut kept its chunk's head and lost part of its payload), as before a torn tail.
//
// It writes the result to a new file in the same folder, syncs it to the disk and reads it back,
// and only then renames it over the original and syncs the folder, so a failure or a power cut
// never leaves the file worse than it was. A file whose recorder still holds it (its advisory
// lock) is refused.
//
// Threads: any thread; it touches only the file it is given and a temporary file beside it.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayInfo.h"
#include "LocalFileReplayTypes.h"

enum class ELocalFileRecoverResult : uint8
{
	// The file is complete now and nothing was lost: it was already complete, or only its head
	// needed finishing.
	Recovered,
	// Complete now, without the torn tail the recorder left.
	RecoveredTornTail,
	// Complete now, without damage that was not a torn tail: damaged bytes in the middle (the
	// chunks found after them are kept), or the missing end of a finished file.
	Salvaged,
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
	// Whether Stored, the payload of Chunk, opens: decrypted with Key when bEncrypted, then
	// decompressed when bCompressed (event payloads are never compressed), as a reader of the
	// replay decodes it. Unset: payloads are not looked at.
	TFunction<bool(const FLocalFilePayloadChunk& Chunk, TArrayView<const uint8> Key, bool bCompressed, bool bEncrypted, TArrayView<const uint8> Stored)> OpensPayload;
};

// Damaged bytes between kept chunks, [Start, End), held in the recovered file as ClearedChunks
// cleared chunks (all but the last a bare chunk head).
struct FLocalFileRecoverSpan
{
	int64 Start = 0;
	int64 End = 0;
	int32 ClearedChunks = 1;
};

struct FLocalFileRecoverReport
{
	ELocalFileRecoverResult Result = ELocalFileRecoverResult::Unrecoverable;
	// Why, for a result other than Recovered; what was done otherwise.
	FString Message;
	// The file was marked live (its recording never finished).
	bool bWasLive = false;
	int64 FileSize = 0;
	// Bytes kept (head and complete chunks) and bytes dropped (FileSize - KeptBytes), of which
	// DamagedBytes lay between kept chunks (now the bodies of cleared chunks, DamagedSpans of them)
	// and the rest at the end.
	int64 KeptBytes = 0;
	int64 DroppedBytes = 0;
	int64 DamagedBytes = 0;
	int32 DamagedSpans = 0;
	TArray<FLocalFileRecoverSpan> Damage;
	// The first damaged offset, -1 when none: where the first span or the dropped end begins.
	int64 FirstDamageOffset = -1;
	// Header chunks that a replace had superseded but not yet retired when the recording stopped
	// (the reader of a live file skips them); the recovered file holds them as cleared chunks, as
	// a complete file may hold only one header chunk.
	int32 RetiredHeaderChunks = 0;
	// The chunks kept.
	int32 DataChunks = 0;
	int32 Checkpoints = 0;
	int32 Events = 0;
	int64 StreamBytes = 0;
	// The recovered replay's length: the end of its last data chunk, or its latest checkpoint or
	// event when that comes later.
	uint32 LengthInMS = 0;
	// Nothing was written (a dry run, a complete file, or a failure).
	bool bUnchanged = true;
	// The key of an encrypted replay came from FindKey.
	bool bKeyFound = false;
};

// Finishes the replay file Filename (a full path). See the top of this file.
LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileRecoverReport RecoverLocalFileReplay(const FString& Filename, const FLocalFileRecoverOptions& Options = FLocalFileRecoverOptions());

// "Recovered", "RecoveredTornTail", "Salvaged", ...
LOCALFILENETWORKREPLAYSTREAMING_API const TCHAR* LexToString(ELocalFileRecoverResult Result);
