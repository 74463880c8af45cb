// One read of one replay file by FLocalFileReplayReader, in three parts: the head
// (LocalFileReplayReader.cpp), the chunk walk (LocalFileReplayChunkWalk.cpp) and the rules over the
// whole index (LocalFileReplayIndexRules.cpp). Every step returns false (or Refused) on a refusal,
// which it has logged and reported. Chunk bodies are taken apart by LocalFileChunkBody.h alone.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileChunkBody.h"
#include "LocalFileReplayReader.h"
#include "Serialization/Archive.h"
#include "Serialization/CustomVersion.h"

#include <optional>
#include <vector>

namespace LocalFileReplayReading
{
	// The overlap test over data chunks in file order, as far as they are in time order: recorded
	// files are, and for them the test needs no list of its own and no second pass (the walk feeds
	// each chunk in as it reads it). Only ranges with Time1 < Time2 take part: max(Time1) <
	// min(Time2) can hold for no other.
	struct FOverlapScan
	{
		uint32 LastStart = 0;
		uint32 MaxEnd = 0;
		int32 FirstOverlap = INDEX_NONE;
		// Data chunks fed in so far (the first ones of the list).
		int32 Scanned = 0;
		bool bSorted = true;

		void Add(uint32 Time1, uint32 Time2)
		{
			const int32 Index = Scanned++;
			if (!bSorted || Time1 >= Time2)
			{
				return;
			}
			if (Time1 < LastStart)
			{
				bSorted = false;
				return;
			}
			if (Time1 < MaxEnd && FirstOverlap == INDEX_NONE)
			{
				FirstOverlap = Index;
			}
			LastStart = Time1;
			MaxEnd = MaxEnd > Time2 ? MaxEnd : Time2;
		}
	};

	enum class EChunkStep : uint8
	{
		Next,
		// A live file's torn tail, or a salvage read's damage: the index ends before this chunk.
		End,
		Refused,
	};

	class FReplayIndexParse
	{
	public:
		FReplayIndexParse(FArchive& InArchive, FLocalFileReplayInfo& InInfo, FLocalFileReplaySerializationInfo& InSerialization, const FLocalFileReplayReadOptions& InOptions,
			FLocalFileReplayReport* InReport)
			: Archive(InArchive), Info(InInfo), Serialization(InSerialization), Options(InOptions), Report(InReport)
		{
		}

		bool ReadWholeFile();
		// Steps up to the key. bOutMagic is false for a file that is not a replay.
		bool ReadHead(bool& bOutMagic);

	private:
		FArchive& Archive;
		FLocalFileReplayInfo& Info;
		FLocalFileReplaySerializationInfo& Serialization;
		const FLocalFileReplayReadOptions& Options;
		FLocalFileReplayReport* Report;
		int64 FileSize = 0;
		uint32 Version = 0;
		// Bytes of a data chunk's fields in this file's version.
		int64 DataFieldsBytes = 0;
		// The archive's limit for a string (0: none), which the walk's decodes apply as it would.
		int64 MaxStringBytes = 0;

		// A field of the head could not be read (the file ends inside it): the archive is in its
		// error state, and every chunk after it is damage, never a torn tail.
		bool bHeadCut = false;
		// The chunk being read may be a live file's torn tail: the file is live, and nothing read
		// before this chunk failed.
		bool bMayBeTorn = false;
		// A field of the chunk being read could not be read whole (the file ends inside it, or a
		// read failed twice).
		bool bChunkCut = false;
		// A failed block read may still be read again once.
		bool bMayReadAgain = false;

		// The chunk walk reads the file in blocks this large (bounded by its end), as a plain walk
		// of the chunk heads would.
		static constexpr int64 HeadBlockBytes = 64 * 1024;
		// Where chunks lie this far apart or more, reading whole blocks would read mostly payloads
		// the index skips: each chunk's head is then read alone, in a block this small (and the
		// archive told so), which still holds a checkpoint's or event's fields as a rule.
		static constexpr int64 HeadOnlyBlockBytes = 512;
		static constexpr int64 HeadOnlyStride = 8 * HeadOnlyBlockBytes;
		int64 ReadBlockBytes = HeadBlockBytes;
		int64 MeanStride = 0;
		FOverlapScan OverlapScan;
		// The bytes [BlockStart, BlockStart + BlockLen) of the file: in Block (not zeroed: only bytes
		// read from the file are ever looked at), or, when the archive already held them, where it
		// holds them (a view, gone with the archive's next read).
		std::vector<uint8> Block;
		const uint8* BlockData = nullptr;
		int64 BlockStart = 0;
		int64 BlockLen = 0;
		bool bBlockIsView = false;
		// Where the chunk walk began, and whether the index's lists were sized from what it met.
		int64 ChunksStart = 0;
		bool bListsReserved = false;

		// Problems (LocalFileReplayReader.cpp).
		void AddProblem(ELocalFileReplayProblemKind Kind, ELocalFileReplayProblemSeverity Severity, int64 Offset, FString Reason, int32 ChunkIndex = INDEX_NONE,
			std::optional<uint32> ChunkKind = std::nullopt);
		// Logs Reason at Error, reports it, sets the error state when asked; always false.
		bool Refuse(ELocalFileReplayProblemKind Kind, int64 Offset, FString Reason, bool bSetError, int32 ChunkIndex = INDEX_NONE);
		void Warn(ELocalFileReplayProblemKind Kind, int64 Offset, FString Reason, int32 ChunkIndex = INDEX_NONE, std::optional<uint32> ChunkKind = std::nullopt);

		// The head (LocalFileReplayReader.cpp).
		bool CheckCustomVersions(const FCustomVersionContainer& Container);
		bool ReadCustomVersions(uint32 FileVersion);
		bool ReadFriendlyName();
		bool ReadFlagsAndKey();

		// The chunk walk (LocalFileReplayChunkWalk.cpp).
		bool ReadChunks();
		EChunkStep ReadChunk(int64& Pos);
		EChunkStep ReadChunkBody(int32 ChunkIndex);
		EChunkStep ReadDataChunk(int32 ChunkIndex);
		void ReadDataRun(int64& InOutPos);
		// A data chunk whose body and stored bytes lie in the file and whose sizes are not
		// negative: what every data chunk must be (its fields read whole).
		static bool DataChunkFits(int32 Size, int64 DataOffset, const FLocalFileDataChunkFields& Fields, int64 FileOffset, int64 EndOfFile)
		{
			// One test for all: any negative size sets the sign bit of the or.
			return (Size | Fields.DiskSize | Fields.MemorySize) >= 0 && DataOffset + Size <= EndOfFile && FileOffset + Fields.DiskSize <= EndOfFile;
		}
		EChunkStep ReadEventChunk(int32 ChunkIndex);
		FLocalFileChunkBodyDecode DecodeEventAt(int64 DataOffset, FLocalFileEventRecord& Out);
		FLocalFileChunkBodyDecode DecodeEventThroughArchive(int64 DataOffset, FLocalFileEventRecord& Out);
		int32 DecompressedSizeAt(int64 FileOffset);
		EChunkStep TakeLaterHeader(int32 ChunkIndex);
		EChunkStep StoredBytesPastTheEnd(int32 ChunkIndex, ELocalFileReplayProblemKind Kind, FString Reason);
		EChunkStep EndAtTornChunk(int64 ChunkStart, std::optional<uint32> ChunkKind);
		EChunkStep RefuseChunk(ELocalFileReplayProblemKind Kind, int64 Offset, FString Reason, bool bSetError, int32 ChunkIndex);
		void DropLastChunk(int64 ChunkStart);

		// The file's bytes for the walk (LocalFileReplayChunkWalk.cpp).
		// The bytes of the file from At on that the block holds, at least Num of them when the file
		// has them: OutBytes points at them, the count held is returned. Fewer than Num only at
		// the end of the file or when the block could not be read (then 0).
		int64 BytesAt(int64 At, int64 Num, const uint8*& OutBytes)
		{
			if (At >= BlockStart && At - BlockStart + Num <= BlockLen)
			{
				OutBytes = BlockData + (At - BlockStart);
				return BlockLen - (At - BlockStart);
			}
			return LoadBlock(At, Num, OutBytes);
		}
		int64 LoadBlock(int64 At, int64 Num, const uint8*& OutBytes);
		void FollowStride(int64 Stride);
		// Before the archive is read other than through the block: a view would not survive it.
		void DropBlockView()
		{
			if (bBlockIsView)
			{
				BlockLen = 0;
			}
		}
		void ReserveLists(int64 Pos);
		void FitLists();

		// The rules over the whole index (LocalFileReplayIndexRules.cpp).
		void FillOldDataChunkTimes();
		void AddFinding(ELocalFileReplayProblemKind Kind, int32 ChunkIndex, FString Reason);
		template <typename FWhat>
		void ReportPayloadPlace(const FWhat& What, int32 ChunkIndex, int64 FileOffset, int32 DiskSize);
		template <typename FWhat>
		void ReportLateTime(const FWhat& What, const TCHAR* Verb, int32 ChunkIndex, uint32 TimeInMS);
		void ReportFindings();
		void ReportDataChunkFindings();
		int32 FindOverlappingDataChunk();
		const FLocalFileEventRecord* FindDuplicateCheckpoint() const;
		int64 ChunkStartOf(int32 ChunkIndex) const { return Info.Chunks.IsValidIndex(ChunkIndex) ? Info.Chunks[ChunkIndex].StartOffset : 0; }
		bool CheckIndexRules(bool bMagic);
	};
}
