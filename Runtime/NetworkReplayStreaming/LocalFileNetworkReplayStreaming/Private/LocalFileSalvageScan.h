// The salvage scan of recovery: where a file's index ends before damage (a chunk head that cannot
// be right, a page of zeros, a file cut short), it looks on for the next place at which chunks lie
// as a recording writes them, one after another, each fitting the index kept so far, and hands
// back that run of chunks.
//
// What fits: a data chunk whose body is exactly its fields and stored bytes, whose decoded size is
// not negative (and equals the stored size in a plain replay), and whose time range starts no
// earlier than the kept data ends; a checkpoint or event whose strings, times and stored bytes lie
// whole in its body (a checkpoint's two times equal, its id new); after the first chunk of a run
// also a cleared chunk and an event whose body is longer than its fields (one updated in place by
// a shorter one). A run starts only with a data chunk, a checkpoint or an event that fills its
// body exactly. Only files that store data chunk times and decoded sizes are scanned.
//
// Threads: any; it touches only its arguments.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayInfo.h"
#include "Serialization/Archive.h"
#include "Templates/Function.h"

#include <optional>
#include <vector>

namespace LocalFileSalvage
{
	struct FRunChunk
	{
		ELocalFileChunkKind Kind = ELocalFileChunkKind::Cleared;
		int32 Size = 0;
		int64 Start = 0;
		// Data chunks: times and sizes (FileOffset set; ChunkIndex and StreamOffset are not).
		FLocalFileDataChunkRecord Data;
		// Checkpoints and events: id and times (FileOffset set; ChunkIndex is not).
		FLocalFileEventRecord Event;
	};

	// A run of chunks that lie one after the other from Start to End.
	struct FRun
	{
		int64 Start = 0;
		int64 End = 0;
		std::vector<FRunChunk> Chunks;
	};

	// What the chunks kept so far say a later chunk must fit.
	struct FKeptSoFar
	{
		bool bPlain = true;
		// The latest end of a kept data chunk.
		uint32 DataEnd = 0;
		// Ids of kept checkpoints, folded to lower case.
		TArray<FString> CheckpointIds;

		static FKeptSoFar From(const FLocalFileReplayInfo& Info);
		void Add(const FRunChunk& Chunk);
	};

	// Whether a file of this format version can be scanned.
	bool CanScan(uint32 FormatVersion);

	// The first run at or after From (up to FileSize) that Accept takes, Kept updated with its
	// chunks; nullopt when there is none. Accept sees each candidate run and may refuse it (its
	// first payload does not decode, for instance) or take only its first chunks (dropping the
	// others from its Chunks and moving its End back to where they start); Kept is not changed by
	// a refused one. A failed read ends the scan with bOutReadFailed set: what lies beyond is
	// unknown, not missing.
	std::optional<FRun> FindRun(FArchive& Archive, int64 From, int64 FileSize, FKeptSoFar& Kept, const TFunction<bool(FRun&)>& Accept, bool& bOutReadFailed);
}
