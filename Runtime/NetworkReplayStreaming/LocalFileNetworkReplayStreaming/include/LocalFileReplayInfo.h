// The in-memory index of one replay file, and how its head is stored.
//
// The format's constants are in LocalFileReplayFormat.h. The reader (LocalFileReplayReader.h)
// rebuilds an FLocalFileReplayInfo from a file; the head writer (LocalFileReplayWriter.h)
// rewrites the head in place without changing its length.
//
// These are plain values with no locking. The streamer keeps two copies: TaskReplayInfo, used only
// by request work on a worker thread, and CurrentReplayInfo, owned by the game thread.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayFormat.h"
#include "Misc/DateTime.h"
#include "Misc/Guid.h"
#include "Serialization/CustomVersion.h"

class FArchive;

#ifndef LOCALFILENETWORKREPLAYSTREAMING_API
#define LOCALFILENETWORKREPLAYSTREAMING_API __attribute__((visibility("default")))
#endif

// How a head's friendly name is stored: one byte or two bytes per character. Before version 5
// either may occur, and a rewrite has to keep it.
enum class ELocalFileFriendlyNameWidth : uint8
{
	Unknown = 0,
	Narrow = 1,
	Wide = 2,
};

enum class EReadReplayInfoFlags : uint32
{
	None = 0,
	// The index counts as valid without a header chunk.
	AllowMissingHeader = 1,
};

enum class EUpdateReplayInfoFlags : uint32
{
	None = 0,
	// UpdateCurrentReplayInfo also takes the length and the encryption key.
	IncludeLengthAndKey = 1,
};

#define LOCALFILEREPLAY_ENUM_FLAG_OPERATORS(Enum) \
	constexpr Enum operator|(Enum A, Enum B) { return static_cast<Enum>(static_cast<uint32>(A) | static_cast<uint32>(B)); } \
	constexpr Enum operator&(Enum A, Enum B) { return static_cast<Enum>(static_cast<uint32>(A) & static_cast<uint32>(B)); } \
	constexpr Enum operator^(Enum A, Enum B) { return static_cast<Enum>(static_cast<uint32>(A) ^ static_cast<uint32>(B)); } \
	constexpr Enum operator~(Enum A) { return static_cast<Enum>(~static_cast<uint32>(A)); } \
	constexpr Enum& operator|=(Enum& A, Enum B) { return A = A | B; } \
	constexpr Enum& operator&=(Enum& A, Enum B) { return A = A & B; } \
	constexpr Enum& operator^=(Enum& A, Enum B) { return A = A ^ B; } \
	constexpr bool operator!(Enum A) { return static_cast<uint32>(A) == 0; } \
	constexpr bool EnumHasAnyFlags(Enum Flags, Enum Test) { return (static_cast<uint32>(Flags) & static_cast<uint32>(Test)) != 0; } \
	constexpr bool EnumHasAllFlags(Enum Flags, Enum Test) { return (static_cast<uint32>(Flags) & static_cast<uint32>(Test)) == static_cast<uint32>(Test); }

LOCALFILEREPLAY_ENUM_FLAG_OPERATORS(EReadReplayInfoFlags)
LOCALFILEREPLAY_ENUM_FLAG_OPERATORS(EUpdateReplayInfoFlags)

#undef LOCALFILEREPLAY_ENUM_FLAG_OPERATORS

// One chunk of the file, whatever its kind.
struct FLocalFileChunkRecord
{
	ELocalFileChunkKind Type = ELocalFileChunkKind::Cleared;
	// Body size, without the 8 bytes of kind and size.
	int32 Size = 0;
	// File offset of the kind word.
	int64 StartOffset = 0;
	// File offset of the body (StartOffset + 8).
	int64 DataOffset = 0;

	bool operator==(const FLocalFileChunkRecord&) const = default;
};

// One piece of the replication stream.
struct FLocalFileDataChunkRecord
{
	// Index of its chunk in FLocalFileReplayInfo::Chunks.
	int32 ChunkIndex = -1;
	// Start and end time in ms, both inclusive.
	uint32 Time1 = 0;
	uint32 Time2 = 0;
	// Stored (compressed and/or encrypted) bytes.
	int32 DiskSize = 0;
	// Decoded bytes.
	int32 MemorySize = 0;
	// File offset of the stored bytes.
	int64 FileOffset = 0;
	// Offset of its first decoded byte in the whole replication stream.
	int64 StreamOffset = 0;

	bool operator==(const FLocalFileDataChunkRecord&) const = default;
};

// One checkpoint or event.
struct LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileEventRecord
{
	int32 ChunkIndex = -1;
	FString Id;
	FString Group;
	FString Metadata;
	uint32 Time1 = 0;
	uint32 Time2 = 0;
	// Stored bytes of the payload.
	int32 DiskSize = 0;
	// File offset of the stored bytes.
	int64 FileOffset = 0;

	bool operator==(const FLocalFileEventRecord&) const = default;

	void CountBytes(FArchive& Ar) const;
};

struct LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileReplayInfo
{
	uint32 LengthInMS = 0;
	uint32 NetworkVersion = 0;
	uint32 Changelist = 0;
	// Trailing blanks removed; empty for a version-0 file.
	FString FriendlyName;
	FDateTime Timestamp;
	// Sum of the decoded sizes of all data chunks: the stream offset of the next one.
	int64 TotalStreamSize = 0;
	bool bIsLive = false;
	// Set by the reader and by recording start.
	bool bIsValid = false;
	bool bCompressed = false;
	bool bEncrypted = false;
	TArray<uint8> EncryptionKey;
	// Index in Chunks of the header chunk, or -1.
	int32 HeaderChunkIndex = -1;

	// Every chunk in file order, cleared and unknown ones included.
	TArray<FLocalFileChunkRecord> Chunks;
	TArray<FLocalFileEventRecord> Checkpoints;
	TArray<FLocalFileEventRecord> Events;
	TArray<FLocalFileDataChunkRecord> DataChunks;

	bool operator==(const FLocalFileReplayInfo&) const = default;

	// Adds the heap memory held by the index to a memory-counting archive.
	void CountBytes(FArchive& Ar) const;
};

// The stored payload a compression or encryption hook is working on: the chunk's kind and its
// index in the file's chunk list (cleared chunks counted), the same when the payload is written and
// when it is read back. A derived streamer can bind its encoding to the chunk with it.
struct FLocalFilePayloadChunk
{
	ELocalFileChunkKind Kind = ELocalFileChunkKind::Cleared;
	int32 ChunkIndex = INDEX_NONE;
	// The decoded size the chunk stores for its payload (a data chunk's), which a decoder must not
	// go beyond; -1 when it stores none (checkpoints, events, old files that left it 0).
	int64 DecodedSize = -1;
};

// How a file's head is stored, as the reader found it, so that it can be rewritten with the same
// byte length. A fresh one describes a new file of the latest version. The streamer spells it
// FLocalFileNetworkReplayStreamer::FLocalFileSerializationInfo.
struct LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileReplaySerializationInfo
{
	FLocalFileReplaySerializationInfo();

	// The file's version word.
	uint32 FileVersion = LocalFileReplayFormat::LatestVersion;
	// The friendly name exactly as stored (padding included, no terminator).
	FString FileFriendlyName;
	FCustomVersionContainer FileCustomVersions;
	// How the reader found the name stored; Unknown when this record was not filled by a read.
	ELocalFileFriendlyNameWidth FileFriendlyNameWidth = ELocalFileFriendlyNameWidth::Unknown;

	// The "LocalFileReplay" entry of FileCustomVersions, or FileVersion without one.
	uint32 GetFormatVersion() const;
};
