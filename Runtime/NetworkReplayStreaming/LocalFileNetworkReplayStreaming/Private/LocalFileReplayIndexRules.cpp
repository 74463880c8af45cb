// The reader's rules over the whole index, once the chunk walk is done: old files' data chunk
// times, the findings of the report, overlapping data chunks, duplicate checkpoint ids and the
// header chunk.
#include "LocalFileReplayIndexParse.h"
#include "LocalFileReplayTypes.h"
#include "Serialization/ArchiveCountMem.h"

#include <algorithm>
#include <vector>

using namespace LocalFileReplayFormat;

namespace LocalFileReplayReading
{
	namespace
	{
		int64 GetIndexMemSize(const FLocalFileReplayInfo& Info)
		{
			FArchiveCountMem CountBytesAr;
			Info.CountBytes(CountBytesAr);
			return static_cast<int64>(CountBytesAr.GetMax() + sizeof(Info));
		}

	}

	// Old files keep no times in their data chunks: each chunk spans the gap between two
	// checkpoints, the last one running to the end of the replay.
	void FReplayIndexParse::FillOldDataChunkTimes()
	{
		if (HasVersion(Version, ELocalFileFormatVersion::DataChunkTimes))
		{
			return;
		}
		const int32 NumCheckpoints = Info.Checkpoints.Num();
		for (int32 Index = 0; Index < Info.DataChunks.Num(); ++Index)
		{
			FLocalFileDataChunkRecord& DataChunk = Info.DataChunks[Index];
			DataChunk.Time1 = (Index > 0 && Index <= NumCheckpoints) ? Info.Checkpoints[Index - 1].Time1 : 0;
			DataChunk.Time2 = Index < NumCheckpoints ? Info.Checkpoints[Index].Time1 : Info.LengthInMS;
		}
	}

	void FReplayIndexParse::AddFinding(ELocalFileReplayProblemKind Kind, int32 ChunkIndex, FString Reason)
	{
		const FLocalFileChunkRecord& Chunk = Info.Chunks[ChunkIndex];
		AddProblem(Kind, ELocalFileReplayProblemSeverity::Finding, Chunk.StartOffset, std::move(Reason), ChunkIndex, static_cast<uint32>(Chunk.Type));
	}

	// What names the record; it is made only for a finding, not once per record.
	template <typename FWhat>
	void FReplayIndexParse::ReportPayloadPlace(const FWhat& What, int32 ChunkIndex, int64 FileOffset, int32 DiskSize)
	{
		const FLocalFileChunkRecord& Chunk = Info.Chunks[ChunkIndex];
		if (FileOffset + DiskSize > Chunk.DataOffset + Chunk.Size)
		{
			AddFinding(ELocalFileReplayProblemKind::PayloadOutsideChunk, ChunkIndex, FString::Printf(u"%s: its %d stored bytes at offset %lld run outside its chunk", What(), DiskSize, FileOffset));
		}
	}

	// A live replay's head may lag behind its chunks; a complete one's length is final.
	template <typename FWhat>
	void FReplayIndexParse::ReportLateTime(const FWhat& What, const TCHAR* Verb, int32 ChunkIndex, uint32 TimeInMS)
	{
		if (!Info.bIsLive && TimeInMS > Info.LengthInMS)
		{
			AddFinding(ELocalFileReplayProblemKind::TimePastLength, ChunkIndex, FString::Printf(u"%s %s %u ms, after the replay's length of %u ms", What(), Verb, TimeInMS, Info.LengthInMS));
		}
	}

	void FReplayIndexParse::ReportDataChunkFindings()
	{
		const bool bPlain = !Info.bCompressed && !Info.bEncrypted;
		for (int32 Number = 0; Number < Info.DataChunks.Num(); ++Number)
		{
			const FLocalFileDataChunkRecord& Data = Info.DataChunks[Number];
			const auto What = [Number] { return FString::Printf(u"data chunk %d", Number); };
			if (Data.Time1 > Data.Time2)
			{
				AddFinding(ELocalFileReplayProblemKind::ReversedTimeRange, Data.ChunkIndex, FString::Printf(u"%s starts at %u ms, after it ends at %u ms", What(), Data.Time1, Data.Time2));
			}
			ReportLateTime(What, u"ends at", Data.ChunkIndex, Data.Time2);
			ReportPayloadPlace(What, Data.ChunkIndex, Data.FileOffset, Data.DiskSize);
			if (bPlain && Data.DiskSize != Data.MemorySize)
			{
				AddFinding(ELocalFileReplayProblemKind::DecodedSizeMismatch, Data.ChunkIndex,
					FString::Printf(u"%s: its decoded size %d differs from its stored size %d in a replay that is neither compressed nor encrypted", What(), Data.MemorySize, Data.DiskSize));
			}
		}
	}

	// What the module plays through but a reader of the file should know. Only the report
	// has these; the log never showed them.
	void FReplayIndexParse::ReportFindings()
	{
		if (!Report)
		{
			return;
		}
		ReportDataChunkFindings();
		for (int32 Number = 0; Number < Info.Checkpoints.Num(); ++Number)
		{
			const FLocalFileEventRecord& Checkpoint = Info.Checkpoints[Number];
			const auto What = [Number, &Checkpoint] { return FString::Printf(u"checkpoint %d ('%s')", Number, Checkpoint.Id); };
			ReportLateTime(What, u"is at", Checkpoint.ChunkIndex, Checkpoint.Time1);
			ReportPayloadPlace(What, Checkpoint.ChunkIndex, Checkpoint.FileOffset, Checkpoint.DiskSize);
			const int64 DataChunk = Checkpoint.Metadata.IsNumeric() ? FCString::Atoi64(*Checkpoint.Metadata) : -1;
			if (DataChunk < 0 || DataChunk > Info.DataChunks.Num())
			{
				AddFinding(ELocalFileReplayProblemKind::CheckpointMetadata, Checkpoint.ChunkIndex, FString::Printf(u"%s: its metadata '%s' names no data chunk", What(), Checkpoint.Metadata));
			}
		}
		for (int32 Number = 0; Number < Info.Events.Num(); ++Number)
		{
			const FLocalFileEventRecord& Event = Info.Events[Number];
			const auto What = [Number, &Event] { return FString::Printf(u"event %d ('%s')", Number, Event.Id); };
			ReportLateTime(What, u"is at", Event.ChunkIndex, Event.Time1);
			ReportPayloadPlace(What, Event.ChunkIndex, Event.FileOffset, Event.DiskSize);
		}
	}

	// A data chunk (index in DataChunks) whose time range overlaps another's, or INDEX_NONE.
	// Sorted by start, a range overlaps an earlier one exactly when it starts before the largest
	// end seen. The scan holds what the walk fed in of the first chunks.
	int32 FReplayIndexParse::FindOverlappingDataChunk()
	{
		const TArray<FLocalFileDataChunkRecord>& DataChunks = Info.DataChunks;
		FOverlapScan& Scan = OverlapScan;
		while (Scan.bSorted && Scan.Scanned < DataChunks.Num())
		{
			Scan.Add(DataChunks[Scan.Scanned].Time1, DataChunks[Scan.Scanned].Time2);
		}
		if (Scan.bSorted)
		{
			return Scan.FirstOverlap;
		}

		struct FRange
		{
			uint32 Start;
			uint32 End;
			int32 Index;
			bool operator<(const FRange& Other) const { return Start != Other.Start ? Start < Other.Start : (End != Other.End ? End < Other.End : Index < Other.Index); }
		};
		std::vector<FRange> Ranges;
		Ranges.reserve(DataChunks.Num());
		for (int32 Index = 0; Index < DataChunks.Num(); ++Index)
		{
			const FLocalFileDataChunkRecord& Chunk = DataChunks[Index];
			if (Chunk.Time1 < Chunk.Time2)
			{
				Ranges.push_back({Chunk.Time1, Chunk.Time2, Index});
			}
		}
		std::sort(Ranges.begin(), Ranges.end());
		uint32 MaxEnd = 0;
		for (const FRange& Range : Ranges)
		{
			if (Range.Start < MaxEnd)
			{
				return Range.Index;
			}
			MaxEnd = std::max(MaxEnd, Range.End);
		}
		return INDEX_NONE;
	}

	// The id's slot in a table of 2^Bits: ids that match ignoring case share it. Case folding
	// only ever sets bit 5 of a unit that lacks it (A-Z, and the Latin-1 capitals), so the hash
	// takes every unit with that bit set; its high bits, spread by a multiply, pick the slot
	// (ids that differ in their last digits differ in few low bits).
	static size_t IdSlot(const FString& Id, int32 Bits)
	{
		uint64 Hash = 14695981039346656037ull;
		for (const TCHAR Unit : Id.View())
		{
			Hash = (Hash ^ (Unit | 0x20)) * 1099511628211ull;
		}
		return static_cast<size_t>((Hash * 0x9E3779B97F4A7C15ull) >> (64 - Bits));
	}

	// The first checkpoint, in file order, whose id an earlier one has (ignoring case), or null.
	// The ids stay where they are in the index: the set only points at them, from a table with
	// open addressing (a node per id, as a hash set keeps, costs an allocation per checkpoint,
	// which the index benchmark shows).
	const FLocalFileEventRecord* FReplayIndexParse::FindDuplicateCheckpoint() const
	{
		const int32 NumCheckpoints = Info.Checkpoints.Num();
		int32 TableBits = 4;
		while ((size_t(1) << TableBits) < 2 * static_cast<size_t>(NumCheckpoints))
		{
			++TableBits;
		}
		const size_t Mask = (size_t(1) << TableBits) - 1;
		std::vector<const FString*> Ids(NumCheckpoints > 0 ? Mask + 1 : 0, nullptr);
		for (const FLocalFileEventRecord& Checkpoint : Info.Checkpoints)
		{
			size_t Slot = IdSlot(Checkpoint.Id, TableBits);
			for (; Ids[Slot]; Slot = (Slot + 1) & Mask)
			{
				if (FStringIgnoreCaseKeyFuncs::Matches(*Ids[Slot], Checkpoint.Id))
				{
					return &Checkpoint;
				}
			}
			Ids[Slot] = &Checkpoint.Id;
		}
		return nullptr;
	}

	// Overlap, duplicate ids, the header chunk, and the summary line.
	bool FReplayIndexParse::CheckIndexRules(bool bMagic)
	{
		const int32 Overlapping = FindOverlappingDataChunk();
		if (Overlapping != INDEX_NONE)
		{
			const int32 ChunkIndex = Info.DataChunks[Overlapping].ChunkIndex;
			return Refuse(ELocalFileReplayProblemKind::OverlappingDataChunks, ChunkStartOf(ChunkIndex), FString(u"ReadReplayInfo: Found overlapping data chunks"), true, ChunkIndex);
		}
		if (const FLocalFileEventRecord* Duplicate = FindDuplicateCheckpoint())
		{
			return Refuse(ELocalFileReplayProblemKind::DuplicateCheckpointId, ChunkStartOf(Duplicate->ChunkIndex), FString::Printf(u"ReadReplayInfo: Found duplicate checkpoint id: %s", Duplicate->Id),
				true, Duplicate->ChunkIndex);
		}

		Info.bIsValid = EnumHasAnyFlags(Options.Flags, EReadReplayInfoFlags::AllowMissingHeader) || Info.Chunks.IsValidIndex(Info.HeaderChunkIndex);
		if (!Info.bIsValid && bMagic)
		{
			AddProblem(ELocalFileReplayProblemKind::MissingHeader, ELocalFileReplayProblemSeverity::Unreadable, FileSize, FString(u"the file has no header chunk"));
		}

		// The arguments are only evaluated when Verbose is on.
		HOST_LOG(LogLocalFileReplay, Verbose, u"ReadReplayInfo: IsValid: %s MemSize: %lld bytes", Info.bIsValid ? u"true" : u"false", GetIndexMemSize(Info));

		return !Archive.IsError() && Info.bIsValid;
	}
}
