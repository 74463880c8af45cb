// Reading replay files directly, for `info`, `verify`, `timeline` and `demo`: the index and every
// problem come from the module's own reader and its report (LocalFileReplayReader.h), kept in the
// module's own index records, so the tool shows and checks exactly what the module sees and knows
// no rule or model of its own. `verify` then reads every chunk's bytes back.
//
// Threads: main (game) thread.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayInfo.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace LocalReplayTool
{
	class FProgressBar;

	// One custom version of a file's head.
	struct FCustomVersionEntry
	{
		std::string Guid;
		int32_t Version = 0;
		// "LocalFileReplay" for the format's own entry; empty for others (files store no names).
		std::string Name;
	};

	// What protects an encrypted replay, as the codec module reads its key field.
	struct FReplayProtection
	{
		// "none" (not encrypted), "key-in-file" (the raw key is in the head: sealed against
		// damage, not kept secret), "master-key" (the key is wrapped with a master key the file
		// does not hold; KeyId names it once the recording completed, bSealed says the structure
		// is sealed) or "unknown".
		std::string Kind = "none";
		std::string KeyId;
		bool bSealed = false;
		// The cipher its payloads are sealed with, as the key field names it ("AES-256-GCM", ...);
		// empty where the field does not say (a live head's zeros, an unknown scheme).
		std::string Cipher;
	};

	struct FReplayProblem
	{
		FReplayProblem() = default;
		FReplayProblem(int64_t InOffset, std::string InReason, std::string InKind = std::string()) : Offset(InOffset), Reason(std::move(InReason)), Kind(std::move(InKind)) {}

		// File offset the problem is at; -1 when it concerns the whole file.
		int64_t Offset = -1;
		std::string Reason;
		// The reader's name for it ("ChunkSize", "TornTail", ...), the tool's own ("NoSuchFile",
		// "CannotOpen", "ChunkUnreadable", "Live"), or empty.
		std::string Kind;
		// The chunk it concerns (index in the chunk list) and its kind's name; -1 and empty for the
		// head or the whole file.
		int32_t ChunkIndex = -1;
		std::string ChunkKind;
		// A finding of the module's reader: not damage, but it fails `verify --strict`.
		bool bFinding = false;
	};

	struct FInspection
	{
		std::string Path;
		int64_t FileSize = -1;
		bool bOpened = false;
		// The module's reader accepted the file.
		bool bIndexValid = false;
		// What the module's reader built (also after a failure: what it had read up to there), and
		// how the head is stored.
		FLocalFileReplayInfo Index;
		FLocalFileReplaySerializationInfo Serialization;
		FReplayProtection Protection;
		// Damage: the reader's refusal, or a chunk that cannot be read back.
		std::vector<FReplayProblem> Problems;
		// Not damage: the reader's findings, and the tool's notes (a replay still being recorded).
		std::vector<FReplayProblem> Warnings;
		// Marked live while no recorder holds it: its recording was cut off.
		bool bAbandoned = false;
		// Chunk bodies read (verify).
		int64_t BytesRead = 0;

		// With bStrict the reader's findings count as damage too.
		bool IsGood(bool bStrict = false) const
		{
			if (!bOpened || !bIndexValid || !Problems.empty())
			{
				return false;
			}
			for (const FReplayProblem& Warning : Warnings)
			{
				if (bStrict && Warning.bFinding)
				{
					return false;
				}
			}
			return true;
		}
	};

	// "at offset 913: " and the reason; the reason alone for the whole file.
	std::string ProblemText(const FReplayProblem& Problem);
	// Why the module's reader refuses the file at Path, as info says it, one line a problem;
	// empty when it reads the file or cannot open it.
	std::vector<std::string> ExplainUnreadable(const FString& Path);

	// Reads the file's index and the reader's report; with bVerifyChunks also every chunk body.
	// Progress (optional) counts bytes.
	FInspection InspectReplayFile(const FString& Path, bool bVerifyChunks, FProgressBar* Progress);

	// The head's custom versions, in the order the file stores them.
	std::vector<FCustomVersionEntry> ListCustomVersions(const FLocalFileReplaySerializationInfo& Serialization);

	// "Header", "Data", "Checkpoint", "Event", "Cleared" or "Unknown(7)".
	std::string ChunkKindName(uint32_t Kind);
	std::string ChunkKindName(ELocalFileChunkKind Kind);
	// The module's file format version.
	uint32_t GetLatestFormatVersion();
	// Chunk counts by kind, in the order header, data, checkpoint, event, cleared, other.
	struct FChunkCounts
	{
		int32_t Header = 0;
		int32_t Data = 0;
		int32_t Checkpoint = 0;
		int32_t Event = 0;
		int32_t Cleared = 0;
		int32_t Other = 0;
	};
	FChunkCounts CountChunkKinds(const FLocalFileReplayInfo& Index);
}
