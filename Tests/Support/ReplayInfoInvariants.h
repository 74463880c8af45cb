// What every index the reader accepts must satisfy, checked from the outside: used by the tests
// and by the fuzzer on whatever input the reader says yes to. Pairwise checks, so keep the inputs
// small (thousands of chunks, not millions).
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayInfo.h"

#include <algorithm>
#include <initializer_list>

// Empty when Info is a sound index of a file of FileSize bytes, else what is wrong.
inline FString FindReplayInfoFault(const FLocalFileReplayInfo& Info, int64 FileSize, bool bAllowMissingHeader)
{
	// -1 stands for no chunk seen yet, so the first chunk may start at any offset; each later one
	// must start exactly where the one before ended, with no gap or overlap.
	int64 ExpectedStart = -1;
	for (int32 Index = 0; Index < Info.Chunks.Num(); ++Index)
	{
		const FLocalFileChunkRecord& Chunk = Info.Chunks[Index];
		// The 8 bytes are the chunk's kind and size words. With StartOffset 600 and Size 40,
		// DataOffset must be 608 and the file at least 648 bytes long.
		if (Chunk.DataOffset != Chunk.StartOffset + 8 || Chunk.Size < 0 || Chunk.DataOffset + Chunk.Size > FileSize)
		{
			return FString::Printf(u"chunk %d lies outside the file", Index);
		}
		if (ExpectedStart >= 0 && Chunk.StartOffset != ExpectedStart)
		{
			return FString::Printf(u"chunk %d does not follow the one before", Index);
		}
		ExpectedStart = Chunk.DataOffset + Chunk.Size;
	}

	// Shared by the three record lists. LastChunkIndex is updated through the reference, so within
	// one list the chunk indices must rise strictly and no chunk can be listed twice. The index is
	// validated before it is used to look up the type.
	auto CheckRecord = [&](int32 ChunkIndex, ELocalFileChunkKind Kind, int32& LastChunkIndex, int64 FileOffset, int32 DiskSize) -> bool
	{
		if (!Info.Chunks.IsValidIndex(ChunkIndex) || Info.Chunks[ChunkIndex].Type != Kind || ChunkIndex <= LastChunkIndex)
		{
			return false;
		}
		LastChunkIndex = ChunkIndex;
		return DiskSize >= 0 && FileOffset >= Info.Chunks[ChunkIndex].DataOffset && FileOffset + DiskSize <= FileSize;
	};

	int32 LastChunk = -1;
	int64 StreamOffset = 0;
	for (int32 Index = 0; Index < Info.DataChunks.Num(); ++Index)
	{
		const FLocalFileDataChunkRecord& Data = Info.DataChunks[Index];
		if (!CheckRecord(Data.ChunkIndex, ELocalFileChunkKind::Data, LastChunk, Data.FileOffset, Data.DiskSize))
		{
			return FString::Printf(u"data chunk %d is not a sound record", Index);
		}
		// Stream offsets are the running sum of the decoded sizes: sizes 100 and 75 need offsets 0
		// and 100, and a total of 175.
		if (Data.MemorySize < 0 || Data.StreamOffset != StreamOffset)
		{
			return FString::Printf(u"data chunk %d has a wrong stream offset or size", Index);
		}
		StreamOffset += Data.MemorySize;
	}
	if (StreamOffset != Info.TotalStreamSize)
	{
		return FString(u"TotalStreamSize is not the sum of the decoded sizes");
	}

	for (const TArray<FLocalFileEventRecord>* List : {&Info.Checkpoints, &Info.Events})
	{
		const ELocalFileChunkKind Kind = List == &Info.Checkpoints ? ELocalFileChunkKind::Checkpoint : ELocalFileChunkKind::Event;
		// Checkpoints and events may interleave in the file, so each list starts its own ordering;
		// without the reset, an event stored before the last checkpoint would be refused.
		LastChunk = -1;
		for (int32 Index = 0; Index < List->Num(); ++Index)
		{
			const FLocalFileEventRecord& Event = (*List)[Index];
			if (!CheckRecord(Event.ChunkIndex, Kind, LastChunk, Event.FileOffset, Event.DiskSize))
			{
				return FString::Printf(u"event or checkpoint %d is not a sound record", Index);
			}
		}
	}

	for (int32 A = 0; A < Info.Checkpoints.Num(); ++A)
	{
		for (int32 B = A + 1; B < Info.Checkpoints.Num(); ++B)
		{
			// Ids that differ only in case count as the same.
			if (Info.Checkpoints[A].Id.Equals(Info.Checkpoints[B].Id, ESearchCase::IgnoreCase))
			{
				return FString::Printf(u"checkpoints %d and %d share an id", A, B);
			}
		}
	}

	for (int32 A = 0; A < Info.DataChunks.Num(); ++A)
	{
		for (int32 B = A + 1; B < Info.DataChunks.Num(); ++B)
		{
			const FLocalFileDataChunkRecord& First = Info.DataChunks[A];
			const FLocalFileDataChunkRecord& Second = Info.DataChunks[B];
			// Ranges that only touch pass: 0-3000 and 3000-9000 give 3000 < 3000, which is false,
			// while 0-3000 and 2500-9000 give 2500 < 3000 and fail. An empty range overlaps
			// nothing, and a record whose Time1 is after its Time2 is left out.
			if (First.Time1 <= First.Time2 && Second.Time1 <= Second.Time2 && std::max(First.Time1, Second.Time1) < std::min(First.Time2, Second.Time2))
			{
				return FString::Printf(u"data chunks %d and %d overlap", A, B);
			}
		}
	}

	if (Info.bIsValid && !bAllowMissingHeader && !Info.Chunks.IsValidIndex(Info.HeaderChunkIndex))
	{
		return FString(u"valid without a header chunk");
	}
	// Applies even when bAllowMissingHeader is set: the index is either -1 or names a chunk of the
	// header kind.
	if (Info.HeaderChunkIndex != -1 && (!Info.Chunks.IsValidIndex(Info.HeaderChunkIndex) || Info.Chunks[Info.HeaderChunkIndex].Type != ELocalFileChunkKind::Header))
	{
		return FString(u"the header chunk index is wrong");
	}
	return FString();
}
