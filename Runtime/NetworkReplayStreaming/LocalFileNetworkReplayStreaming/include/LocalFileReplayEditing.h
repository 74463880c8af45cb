// New replays made from stored ones: a clip (what plays one stretch of a replay) and a
// conversion (the same replay with its payloads stored another way).
//
// Both write an ordinary replay file, through the module's head and chunk writers, in the order a
// recording writes one: a live head with zeros in place of the key, the chunks in the source's
// order, then the final head. The file is written beside the destination under a temporary name
// (LocalFileReplayNames::GetWritingFilename), read back and checked (every chunk where it should be, no findings),
// made durable, and only then renamed into place, the folder then synced; a failure before the
// rename leaves the destination as it was and removes the temporary file (a failed folder sync
// after it is reported, with the new file in place).
//
// Payloads pass through the hooks of the streamer given: the source's are decrypted with the
// source's key (and decompressed only when the stored form changes), the new file's are
// compressed and encrypted as a recording of that streamer would, under a key the streamer makes
// for it (MakeEncryptionKey, the recording start's own), kept beside the file while it is written
// (OnRecordingFileCreated) and let go once the final head holds it (OnFinalHeadWritten). A
// compressed or encrypted source or result therefore needs the codec streamer.
//
// A clip keeps the source's clock: every time in it (data chunks, checkpoints, events, the length)
// is the source's, since the stream's own bytes carry their times and are opaque here. It holds the
// header; the last checkpoint at or before From (every checkpoint up to it when the source's
// checkpoints are deltas), or the source's start when From comes before the first checkpoint; the
// data chunks from that checkpoint's data chunk to the first one that reaches To (or the last); the
// checkpoints after the start whose data chunk the clip holds and the events inside the clip's time
// span. Its length is the end of its last data chunk. A clip that does not begin at the source's
// start begins with its checkpoint, before any data chunk (LocalFileReplayStartsAtCheckpoint): a
// player starts it there, with GotoCheckpointIndex(0) (GotoTimeInMS at any time at or after that
// checkpoint's lands there too), never by reading the stream from its first byte.
//
// Threads: any thread. The streamer given must be one no stream uses meanwhile (one made for the
// call): its hooks and their state are used as its request work would use them.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayInfo.h"
#include "LocalFileReplayTypes.h"

class FLocalFileNetworkReplayStreamer;

enum class ELocalFileEditResult : uint8
{
	Written,
	// The clip's range cannot be played from the source: reversed, past its end, or before its
	// first checkpoint where the source itself starts at one.
	BadRange,
	// No replay, or one the reader refuses.
	Unreadable,
	// The source is being recorded now.
	StillRecording,
	// The source's recording never finished (run recovery first).
	Unfinished,
	// The destination exists and replacing it was not asked for.
	DestinationExists,
	// A payload does not decode, or the streamer cannot store what was asked (its hooks refuse).
	CodecFailed,
	// The new file could not be written, read back or put in place; the destination is unchanged.
	WriteFailed,
	// The streamer given is running request work.
	StreamerBusy,
};

// How a replay's payloads are stored.
struct FLocalFilePayloadForm
{
	bool bCompressed = false;
	bool bEncrypted = false;

	bool operator==(const FLocalFilePayloadForm& Other) const { return bCompressed == Other.bCompressed && bEncrypted == Other.bEncrypted; }
};

struct FLocalFileClipOptions
{
	// Replay times, inclusive: what the clip must play.
	uint32 FromMS = 0;
	uint32 ToMS = 0;
	// The source's checkpoints are deltas: a clip keeps every checkpoint up to its start's.
	bool bDeltaCheckpoints = false;
	// An existing destination may be replaced.
	bool bReplace = false;
};

struct FLocalFileConvertOptions
{
	FLocalFilePayloadForm Form;
	// An existing destination may be replaced; needed when it is the source itself, which is
	// replaced only once the new file reads back.
	bool bReplace = false;
};

struct FLocalFileEditReport
{
	ELocalFileEditResult Result = ELocalFileEditResult::Unreadable;
	// Why, for any result but Written.
	FString Message;
	// What the new file holds (set once the plan is made, also when writing then fails).
	FLocalFilePayloadForm SourceForm;
	FLocalFilePayloadForm Form;
	// The source's checkpoint a clip starts at; INDEX_NONE: the source's start.
	int32 StartCheckpoint = INDEX_NONE;
	// Where playback of the new file starts (its first checkpoint's time, or 0) and its length.
	uint32 StartMS = 0;
	uint32 LengthInMS = 0;
	// The source's data chunks kept, first and last (INDEX_NONE when none).
	int32 FirstDataChunk = INDEX_NONE;
	int32 LastDataChunk = INDEX_NONE;
	int32 DataChunks = 0;
	int32 Checkpoints = 0;
	int32 Events = 0;
	int64 StreamBytes = 0;
	int64 FileSize = 0;
};

// Writes the clip of Source (a full path) for Options' range to Destination (a full path, not
// the source). See the top of this file.
LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileEditReport ClipLocalFileReplay(FLocalFileNetworkReplayStreamer& Streamer, const FString& Source, const FString& Destination,
	const FLocalFileClipOptions& Options);

// Writes Source with its payloads stored as Options.Form to Destination, which may be Source
// itself (with bReplace). Everything else stays: times, checkpoints, events, header, names.
LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileEditReport ConvertLocalFileReplay(FLocalFileNetworkReplayStreamer& Streamer, const FString& Source, const FString& Destination,
	const FLocalFileConvertOptions& Options);

// True when a player starts the replay at its first checkpoint: that checkpoint comes before every
// data chunk and the data does not start at time 0 (a clip that does not begin at its source's
// start).
LOCALFILENETWORKREPLAYSTREAMING_API bool LocalFileReplayStartsAtCheckpoint(const FLocalFileReplayInfo& Info);

// "Written", "BadRange", ...
LOCALFILENETWORKREPLAYSTREAMING_API const TCHAR* LexToString(ELocalFileEditResult Result);
