// The replay file format's constants, and nothing else: every number and name a reader or writer
// of a replay file needs. docs/file-format.md describes the layout in prose; the reader is
// LocalFileReplayReader.h, the writers LocalFileReplayWriter.h.
//
// A replay file is a head followed by chunks running to the end of the file:
//   head:  magic, version word, [custom versions], length, network version, changelist,
//          friendly name, live flag, [timestamp], [compressed flag], [encrypted flag, key]
//   chunk: kind (uint32), body size (int32), body
// All integers are little-endian. Plain compile-time values, usable on any thread.
#pragma once

#include "CoreMinimal.h"
#include "Misc/Guid.h"

// What a chunk body holds. Readers skip Cleared and unknown kinds.
enum class ELocalFileChunkKind : uint32
{
	Header = 0,
	Data = 1,
	Checkpoint = 2,
	Event = 3,
	// A retired header or event chunk: its kind word was overwritten in place.
	Cleared = 0xFFFFFFFF,
};

// File format versions. Each includes everything of the ones before it.
enum class ELocalFileFormatVersion : uint32
{
	Initial = 0,
	// Friendly name padded or cut to a fixed length so the head can be rewritten in place.
	PaddedFriendlyName = 1,
	CompressionFlag = 2,
	RecordingTimestamp = 3,
	// Data chunk bodies start with start time, end time and stored size.
	DataChunkTimes = 4,
	// Friendly name always stored as UTF-16.
	WideFriendlyName = 5,
	// Encrypted flag and key in the head; data chunks carry their decoded size.
	EncryptionSupport = 6,
	// The head carries a custom-version container after the version word.
	CustomVersions = 7,
};

// The format as a host custom version: registered by the module at load, written into every new
// head and checked against the host's registry by the reader.
struct FLocalFileReplayCustomVersion
{
	static constexpr FGuid Guid{0x95a4f03e, 0x7e0b49e4, 0xba43d356, 0x94ff87d9};
	static constexpr const TCHAR* FriendlyName = u"LocalFileReplay";
};

namespace LocalFileReplayFormat
{
	// First word of every replay file.
	inline constexpr uint32 FileMagic = 0x1CA2E27F;
	// Format version this module writes, as the version word and as its custom version.
	inline constexpr uint32 LatestVersion = static_cast<uint32>(ELocalFileFormatVersion::CustomVersions);
	// Characters the friendly name is padded or cut to (from PaddedFriendlyName on).
	inline constexpr uint32 MaxFriendlyNameLen = 256;
	// Longest encryption key a head may hold, in bytes.
	inline constexpr uint32 MaxEncryptionKeyBytes = 4096;

	// The head's fields at fixed offsets; everything after the version word moves with the
	// custom-version container and the name.
	inline constexpr int64 MagicOffset = 0;
	inline constexpr int64 VersionWordOffset = 4;
	// Where the custom-version container starts (version word 7 and up).
	inline constexpr int64 CustomVersionsOffset = 8;

	// A chunk's kind word and size word, before its body.
	inline constexpr int64 ChunkKindSize = 4;
	inline constexpr int64 ChunkHeadSize = 8;
	// Offset of the size word within a chunk head.
	inline constexpr int64 ChunkSizeWordOffset = ChunkKindSize;
	// A body's size word is an int32.
	inline constexpr int64 MaxChunkBodySize = 0x7FFFFFFF;

	// Data chunk fields before the stored bytes: start time, end time, stored size, decoded size
	// (EncryptionSupport on); without the decoded size (DataChunkTimes up to WideFriendlyName).
	inline constexpr int64 DataChunkFieldsSize = 16;
	inline constexpr int64 DataChunkTimesFieldsSize = 12;

	// What this module writes into a checkpoint chunk's id, group and metadata.
	inline constexpr const TCHAR* CheckpointIdFormat = u"checkpoint%ld";
	inline constexpr const TCHAR* CheckpointGroup = u"checkpoint";
	inline constexpr const TCHAR* CheckpointMetadataFormat = u"%ld";

	constexpr bool HasVersion(uint32 Version, ELocalFileFormatVersion Needed)
	{
		return Version >= static_cast<uint32>(Needed);
	}
}
