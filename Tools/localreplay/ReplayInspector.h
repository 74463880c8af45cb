// Reading replay files directly, for `info` and `verify`: the index comes from the module's own
// reader (FLocalFileNetworkReplayStreamer::ReadReplayInfo on a streamer the factory made), so the
// tool shows and checks exactly what the module would see. `verify` then reads every chunk's
// bytes and checks the records against their chunks.
//
// This is the only part of the tool that uses the module's own types; the header keeps them out.
//
// Threads: main (game) thread.
#pragma once

#include "CoreMinimal.h"
#include "ToolHost.h"

#include <cstdint>
#include <string>
#include <vector>

namespace LocalReplayTool
{
	class FProgressBar;

	struct FIndexCustomVersion
	{
		std::string Guid;
		int32_t Version = 0;
		// "LocalFileReplay" for the format's own entry; empty for others (files store no names).
		std::string Name;
	};

	struct FIndexChunk
	{
		uint32_t Kind = 0;
		int32_t Size = 0;
		int64_t StartOffset = 0;
		int64_t DataOffset = 0;
	};

	struct FIndexDataChunk
	{
		int32_t ChunkIndex = -1;
		uint32_t Time1 = 0;
		uint32_t Time2 = 0;
		int32_t DiskSize = 0;
		int32_t MemorySize = 0;
		int64_t FileOffset = 0;
		int64_t StreamOffset = 0;
	};

	struct FIndexEvent
	{
		int32_t ChunkIndex = -1;
		std::string Id;
		std::string Group;
		std::string Metadata;
		uint32_t Time1 = 0;
		uint32_t Time2 = 0;
		int32_t DiskSize = 0;
		int64_t FileOffset = 0;
	};

	// FLocalFileReplayInfo and the head's storage details, in the tool's own terms.
	struct FReplayIndex
	{
		uint32_t VersionWord = 0;
		uint32_t FormatVersion = 0;
		std::vector<FIndexCustomVersion> CustomVersions;
		uint32_t LengthMs = 0;
		uint32_t NetworkVersion = 0;
		uint32_t Changelist = 0;
		std::string FriendlyName;
		int64_t TimestampTicks = 0;
		int64_t TotalStreamSize = 0;
		bool bLive = false;
		bool bCompressed = false;
		bool bEncrypted = false;
		int32_t KeyBytes = 0;
		int32_t HeaderChunkIndex = -1;
		std::vector<FIndexChunk> Chunks;
		std::vector<FIndexDataChunk> DataChunks;
		std::vector<FIndexEvent> Checkpoints;
		std::vector<FIndexEvent> Events;
	};

	struct FReplayProblem
	{
		// File offset the problem is at; -1 when it concerns the whole file.
		int64_t Offset = -1;
		std::string Reason;
	};

	struct FInspection
	{
		std::string Path;
		int64_t FileSize = -1;
		bool bOpened = false;
		// The module's reader accepted the file.
		bool bIndexValid = false;
		// What the reader built (also after a failure: what it had read up to there).
		FReplayIndex Index;
		// Damage: the file is bad when there is any.
		std::vector<FReplayProblem> Problems;
		// Worth knowing, not damage (a replay still being recorded, chunks of unknown kinds).
		std::vector<FReplayProblem> Warnings;
		// Chunk bodies read (verify).
		int64_t BytesRead = 0;

		bool IsGood() const { return bOpened && bIndexValid && Problems.empty(); }
	};

	// Reads the file's index; with bVerifyChunks also every chunk body, checking each record
	// against its chunk. Progress (optional) counts bytes.
	FInspection InspectReplayFile(FReplayToolHost& Host, const FString& Path, bool bVerifyChunks, FProgressBar* Progress);

	// "Header", "Data", "Checkpoint", "Event", "Cleared" or "Unknown(7)".
	std::string ChunkKindName(uint32_t Kind);
	// The module's file format version.
	uint32_t GetLatestFormatVersion();
}
