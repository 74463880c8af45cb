// The replay file reader: parses a replay's head and chunk index from an archive into an
// FLocalFileReplayInfo, and says where and why a file cannot be read.
//
// Contract:
// - The archive is a loading archive positioned at the start of the file whose TotalSize() is the
//   file size; the reader seeks within it and reads only chunk heads and the small fields of data,
//   checkpoint and event bodies, never their payloads.
// - Read returns true exactly when the index is valid and the archive had no error. After a
//   refusal the index holds what was read up to there (the offending record included) with
//   bIsValid false, and the archive's error state is set wherever the refusal says so (see the
//   problem kinds below).
// - Every refusal and warning is logged to LogLocalFileReplay with the same text its problem
//   carries in the report, except those the log never showed (EmptyFile, NotAReplay,
//   MissingHeader, and the findings from ReversedTimeRange on), which are only in the report.
// - A live file (head's live flag set) may end in a chunk that is still being written. A chunk
//   head cut short, a body size or a body's stored size that runs past the end of the file, or
//   fields that cannot be read to their end then end the index, and so do zero bytes at a
//   chunk's start (a power cut's tail, which would read as an empty header chunk): the chunks before it are the replay, the torn one is left out, a Verbose line and a
//   TornTail finding say where (an error anywhere before that chunk is damage all the same). Zeros
//   at a chunk's start end the index whatever follows them: a write whose first sectors never
//   landed leaves its later ones behind them. A second,
//   non-empty header chunk in a live file is a header replace cut before the old one was retired:
//   the later one is the header. A complete file refuses the same bytes as damage.
// - A padded friendly name (version >= 1) that ends in a zero is a head torn after its first
//   sector, refused as an unreadable name whatever the file holds after it.
//
// Threads: any thread. The reader touches only its arguments, the host's registry of custom
// versions (read only) and the current value of localReplay.MaxFriendlySerializeBytes; it holds
// no state between calls.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayInfo.h"
#include "Templates/Function.h"

#include <optional>

// A refusal makes the file unreadable; a finding is worth knowing but the module plays the file.
enum class ELocalFileReplayProblemSeverity : uint8
{
	Unreadable,
	Finding,
};

enum class ELocalFileReplayProblemKind : uint8
{
	// Refusals. "Error state" means the reader sets the archive's error state.
	EmptyFile,             // no bytes at all; no log
	NotAReplay,            // wrong magic; no log above Verbose (a finding with AllowMissingHeader)
	CustomVersion,         // missing, newer or invalid custom version; error state
	FriendlyName,          // name above localReplay.MaxFriendlySerializeBytes or unreadable; error state
	EncryptionKeySize,     // key length above the limit; error state
	MissingEncryptionKey,  // complete, encrypted, no key; error state
	ChunkSize,             // body size negative or past the end; error state
	MultipleHeaders,       // a second header chunk; error state
	DataChunkDiskSize,     // stored size negative or past the end; error state
	DataChunkMemorySize,   // decoded size negative; error state
	CheckpointDiskSize,    // error state
	EventDiskSize,         // error state
	ArchiveError,          // a field read failed (ran past the end of the file)
	OverlappingDataChunks, // error state
	DuplicateCheckpointId, // error state
	MissingHeader,         // no header chunk; no log above Verbose (never with AllowMissingHeader)

	// Findings.
	OldFriendlyName,       // version 0: the name's length must not change
	UnknownChunkKind,      // skipped
	TornTail,              // a live file's last chunk is incomplete and left out
	ReplacedHeader,        // a live file's earlier of two header chunks (a replace cut short), skipped
	ReversedTimeRange,     // a data chunk starts after it ends
	TimePastLength,        // a complete replay's data chunk, checkpoint or event after its length
	PayloadOutsideChunk,   // a record's stored bytes run outside its chunk's body
	DecodedSizeMismatch,   // decoded size differs from stored size in a plain replay
	CheckpointMetadata,    // a checkpoint's metadata names no data chunk
	DamagedChunk,          // a salvage read's index ends before a chunk that fails a check (the reason says which)
};

struct LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileReplayProblem
{
	ELocalFileReplayProblemKind Kind = ELocalFileReplayProblemKind::ArchiveError;
	ELocalFileReplayProblemSeverity Severity = ELocalFileReplayProblemSeverity::Unreadable;
	// File offset the problem is at: the chunk's kind word for a chunk, the field for the head.
	int64 Offset = 0;
	// Index in the index's Chunks of the chunk it concerns (for a torn tail: the index it would
	// have had); INDEX_NONE for the head and the whole file.
	int32 ChunkIndex = INDEX_NONE;
	// The chunk's kind word, when it was read.
	std::optional<uint32> ChunkKind;
	// The log's text for a logged problem; a plain sentence otherwise.
	FString Reason;

	bool IsRefusal() const { return Severity == ELocalFileReplayProblemSeverity::Unreadable; }
};

// What one read found, in the order found.
struct LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileReplayReport
{
	// TotalSize() of the archive read.
	int64 FileSize = 0;
	TArray<FLocalFileReplayProblem> Problems;

	// The problem that made the read fail, or null when the file reads.
	const FLocalFileReplayProblem* FindRefusal() const;
	// The first problem of this kind, or null.
	const FLocalFileReplayProblem* Find(ELocalFileReplayProblemKind Kind) const;
	bool IsReadable() const { return FindRefusal() == nullptr; }
};

struct FLocalFileReplayReadOptions
{
	EReadReplayInfoFlags Flags = EReadReplayInfoFlags::None;
	// Salvage read (recovery): a chunk that fails a check ends the index before it, as a live
	// file's torn tail does, live or not; a DamagedChunk finding says where and why, the log has
	// it at Verbose only. The head and the rules over the whole index refuse as in any other read.
	bool bEndAtDamage = false;
	// Decoded size of a compressed data chunk of a file older than EncryptionSupport, for an
	// archive positioned at its stored bytes. Unset: 0.
	TFunction<int32(FArchive&)> DecompressedSizeBackCompat;
};

class LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileReplayReader
{
public:
	FLocalFileReplayReader() = default;
	explicit FLocalFileReplayReader(FLocalFileReplayReadOptions InOptions) : Options(std::move(InOptions)) {}

	// The head and the chunk index. SerializationInfo receives the file's version word, custom
	// versions and stored friendly name, for a later rewrite of the head. Report (optional)
	// receives every problem met.
	bool Read(FArchive& Archive, FLocalFileReplayInfo& Info, FLocalFileReplaySerializationInfo& SerializationInfo, FLocalFileReplayReport* Report = nullptr) const;

	// The head alone (no chunk is read): true when it reads without a refusal. Info gets the
	// head's fields; bIsValid stays false.
	bool ReadHead(FArchive& Archive, FLocalFileReplayInfo& Info, FLocalFileReplaySerializationInfo& SerializationInfo, FLocalFileReplayReport* Report = nullptr) const;

	// "ChunkSize", "TornTail", ...: the kind's name as it stands above.
	static const TCHAR* ToString(ELocalFileReplayProblemKind Kind);

private:
	FLocalFileReplayReadOptions Options;
};
