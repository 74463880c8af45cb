// The reader's chunk walk: one chunk head, then its body by kind, every field taken from a block
// of the file in memory by LocalFileChunkBody. A field the file ends inside (or that cannot be
// read) leaves the fields after it unread, and the chunk is then a live file's torn tail or
// damage, checked in the same order for every chunk: torn tail, sizes, kind, short read.
#include "LocalFileChunkBody.h"
#include "LocalFileReplayIndexParse.h"
#include "LocalFileReplayTypes.h"

#include <algorithm>
#include <cstring>

using namespace LocalFileReplayFormat;

namespace LocalFileReplayReading
{
	bool FReplayIndexParse::ReadChunks()
	{
		ChunksStart = Archive.Tell();
		bHeadCut = Archive.IsError();
		DataFieldsBytes = LocalFileChunkBody::DataFieldsSize(Version);
		bMayReadAgain = DataFieldsBytes == DataChunkFieldsSize;
		MaxStringBytes = Archive.GetMaxSerializeSize();
		int64 Pos = ChunksStart;
		EChunkStep Step = EChunkStep::Next;
		while (Step == EChunkStep::Next && Pos < FileSize)
		{
			ReadDataRun(Pos);
			if (Pos < FileSize)
			{
				Step = ReadChunk(Pos);
			}
		}
		// The archive goes back to its own block for whoever reads it next.
		FollowStride(0);
		FitLists();
		return Step != EChunkStep::Refused;
	}

	EChunkStep FReplayIndexParse::ReadChunk(int64& Pos)
	{
		const int64 ChunkStart = Pos;
		bMayBeTorn = Info.bIsLive && !bHeadCut;
		bChunkCut = bHeadCut;
		if (bMayBeTorn && FileSize - ChunkStart < ChunkHeadSize)
		{
			return EndAtTornChunk(ChunkStart, std::nullopt);
		}

		ReserveLists(ChunkStart);
		// The head, and a data chunk's fields with it as a rule.
		const uint8* Bytes = nullptr;
		const int64 Held = BytesAt(ChunkStart, ChunkHeadSize + DataFieldsBytes, Bytes);
		uint32 ChunkKind = 0;
		int32 Size = 0;
		int64 HeadBytes = 0;
		if (Held >= ChunkKindSize)
		{
			std::memcpy(&ChunkKind, Bytes, sizeof(ChunkKind));
			HeadBytes = ChunkKindSize;
		}
		if (Held >= ChunkHeadSize)
		{
			std::memcpy(&Size, Bytes + ChunkKindSize, sizeof(Size));
			HeadBytes = ChunkHeadSize;
		}
		bChunkCut = bChunkCut || HeadBytes < ChunkHeadSize;
		const int32 ChunkIndex = Info.Chunks.Add(FLocalFileChunkRecord{static_cast<ELocalFileChunkKind>(ChunkKind), Size, ChunkStart, ChunkStart + HeadBytes});
		const int64 DataOffset = ChunkStart + HeadBytes;

		if (Size >= 0 && DataOffset + Size > FileSize && bMayBeTorn && !bChunkCut)
		{
			return EndAtTornChunk(ChunkStart, ChunkKind);
		}
		// A power cut can leave the space the recorder was writing into as zeros, which read
		// as an empty header chunk; the recorder never writes an empty header. Whatever follows
		// them (the later sectors of a write whose first ones never landed, say) is past the
		// last chunk the recording completed.
		if (bMayBeTorn && !bChunkCut && ChunkKind == static_cast<uint32>(ELocalFileChunkKind::Header) && Size == 0)
		{
			return EndAtTornChunk(ChunkStart, ChunkKind);
		}
		if (Size < 0 || DataOffset + Size > FileSize)
		{
			return RefuseChunk(ELocalFileReplayProblemKind::ChunkSize, ChunkStart, FString::Printf(u"ReadReplayInfo: Invalid chunk size: %lld", static_cast<int64>(Size)), true, ChunkIndex);
		}

		const EChunkStep Step = ReadChunkBody(ChunkIndex);
		if (Step != EChunkStep::Next)
		{
			return Step;
		}
		if (bChunkCut)
		{
			if (bMayBeTorn)
			{
				return EndAtTornChunk(ChunkStart, ChunkKind);
			}
			return RefuseChunk(ELocalFileReplayProblemKind::ArchiveError, ChunkStart, FString(u"ReadReplayInfo: Archive error after parsing chunk"), true, ChunkIndex);
		}

		// The body may be longer than its fields (an event rewritten by a shorter one).
		const FLocalFileChunkRecord& Read = Info.Chunks[ChunkIndex];
		FollowStride(Read.DataOffset + Read.Size - ChunkStart);
		Pos = Read.DataOffset + Read.Size;
		return EChunkStep::Next;
	}

	EChunkStep FReplayIndexParse::ReadChunkBody(int32 ChunkIndex)
	{
		const FLocalFileChunkRecord& Chunk = Info.Chunks[ChunkIndex];
		switch (Chunk.Type)
		{
		case ELocalFileChunkKind::Header:
			// An empty header is never written (a run of zero bytes reads as such chunks).
			if (Info.HeaderChunkIndex != INDEX_NONE && Info.bIsLive && Chunk.Size > 0)
			{
				return TakeLaterHeader(ChunkIndex);
			}
			if (Info.HeaderChunkIndex != INDEX_NONE)
			{
				return RefuseChunk(ELocalFileReplayProblemKind::MultipleHeaders, Chunk.StartOffset, FString(u"ReadReplayInfo: Found multiple header chunks"), true, ChunkIndex);
			}
			Info.HeaderChunkIndex = ChunkIndex;
			return EChunkStep::Next;

		case ELocalFileChunkKind::Data:
			return ReadDataChunk(ChunkIndex);

		case ELocalFileChunkKind::Checkpoint:
		case ELocalFileChunkKind::Event:
			return ReadEventChunk(ChunkIndex);

		case ELocalFileChunkKind::Cleared:
			HOST_LOG(LogLocalFileReplay, Verbose, u"ReadReplayInfo: Skipping unknown (cleared) chunk");
			return EChunkStep::Next;

		default:
			Warn(ELocalFileReplayProblemKind::UnknownChunkKind, Chunk.StartOffset, FString::Printf(u"ReadReplayInfo: Unhandled file chunk type: %d", static_cast<int32>(Chunk.Type)), ChunkIndex,
				static_cast<uint32>(Chunk.Type));
			return EChunkStep::Next;
		}
	}

	// A live file's header replace writes the new chunk before it retires the old one; cut in
	// between, both stand and the later one is the header.
	EChunkStep FReplayIndexParse::TakeLaterHeader(int32 ChunkIndex)
	{
		FLocalFileChunkRecord& Earlier = Info.Chunks[Info.HeaderChunkIndex];
		const FLocalFileChunkRecord& Later = Info.Chunks[ChunkIndex];
		HOST_LOG(LogLocalFileReplay, Verbose, u"ReadReplayInfo: Live replay holds a replaced header chunk at offset %lld; the one at offset %lld is its header", Earlier.StartOffset,
			Later.StartOffset);
		AddProblem(ELocalFileReplayProblemKind::ReplacedHeader, ELocalFileReplayProblemSeverity::Finding, Earlier.StartOffset,
			FString::Printf(u"the replay is live and its header chunk at offset %lld was replaced by the one at offset %lld before it was retired: it is skipped", Earlier.StartOffset,
				Later.StartOffset),
			Info.HeaderChunkIndex, static_cast<uint32>(ELocalFileChunkKind::Header));
		Earlier.Type = ELocalFileChunkKind::Cleared;
		Info.HeaderChunkIndex = ChunkIndex;
		return EChunkStep::Next;
	}

	// A stored size that runs past the end of the file: a live file's torn tail, else damage.
	EChunkStep FReplayIndexParse::StoredBytesPastTheEnd(int32 ChunkIndex, ELocalFileReplayProblemKind Kind, FString Reason)
	{
		const FLocalFileChunkRecord& Chunk = Info.Chunks[ChunkIndex];
		if (bMayBeTorn)
		{
			return EndAtTornChunk(Chunk.StartOffset, static_cast<uint32>(Chunk.Type));
		}
		return RefuseChunk(Kind, Chunk.StartOffset, std::move(Reason), true, ChunkIndex);
	}

	EChunkStep FReplayIndexParse::ReadDataChunk(int32 ChunkIndex)
	{
		const FLocalFileChunkRecord& Chunk = Info.Chunks[ChunkIndex];
		FLocalFileDataChunkRecord& DataChunk = Info.DataChunks.AddDefaulted_GetRef();
		DataChunk.ChunkIndex = ChunkIndex;
		DataChunk.StreamOffset = Info.TotalStreamSize;

		const uint8* Bytes = nullptr;
		const int64 Held = DataFieldsBytes > 0 ? BytesAt(Chunk.DataOffset, DataFieldsBytes, Bytes) : 0;
		FLocalFileDataChunkFields Fields;
		const FLocalFileChunkBodyDecode Decode = LocalFileChunkBody::DecodeData(Bytes, Held, Version, Fields);
		bChunkCut = bChunkCut || !Decode.IsOk();
		LocalFileChunkBody::TakeFields(Fields, DataChunk);
		DataChunk.FileOffset = Chunk.DataOffset + Decode.Consumed;
		if (!HasVersion(Version, ELocalFileFormatVersion::DataChunkTimes))
		{
			DataChunk.DiskSize = Chunk.Size;
		}
		if (!HasVersion(Version, ELocalFileFormatVersion::EncryptionSupport))
		{
			DataChunk.MemorySize = Info.bCompressed ? DecompressedSizeAt(DataChunk.FileOffset) : DataChunk.DiskSize;
		}

		if (bMayBeTorn && bChunkCut)
		{
			return EndAtTornChunk(Chunk.StartOffset, static_cast<uint32>(Chunk.Type));
		}
		if (DataChunk.DiskSize < 0 || DataChunk.FileOffset + DataChunk.DiskSize > FileSize)
		{
			FString Reason = FString::Printf(u"ReadReplayInfo: Invalid stream chunk disk size: %lld", static_cast<int64>(DataChunk.DiskSize));
			if (DataChunk.DiskSize >= 0)
			{
				return StoredBytesPastTheEnd(ChunkIndex, ELocalFileReplayProblemKind::DataChunkDiskSize, std::move(Reason));
			}
			return RefuseChunk(ELocalFileReplayProblemKind::DataChunkDiskSize, Chunk.StartOffset, std::move(Reason), true, ChunkIndex);
		}
		if (DataChunk.MemorySize < 0)
		{
			return RefuseChunk(ELocalFileReplayProblemKind::DataChunkMemorySize, Chunk.StartOffset, FString::Printf(u"ReadReplayInfo: Invalid stream chunk memory size: %d", DataChunk.MemorySize), true,
				ChunkIndex);
		}
		Info.TotalStreamSize += DataChunk.MemorySize;
		// Times are final where the chunk stores them; older files get theirs after the walk.
		if (!bChunkCut && DataFieldsBytes > 0 && OverlapScan.Scanned == Info.DataChunks.Num() - 1)
		{
			OverlapScan.Add(DataChunk.Time1, DataChunk.Time2);
		}
		return EChunkStep::Next;
	}

	// The run of whole data chunks from Pos that the block holds, the lists have room for, and
	// that pass every check of ReadChunk and ReadDataChunk (DataChunkFits), read in one loop: a
	// recording is mostly such runs, and the index benchmark shows the cost of a full chunk step
	// for each of them (2.5x a bare head walk against 1.5x). The first chunk that is anything else
	// is left to ReadChunk. Only once the lists are sized, so that they are sized and grown at the
	// same chunks as chunk by chunk.
	[[gnu::noinline]] void FReplayIndexParse::ReadDataRun(int64& InOutPos)
	{
		if (!bListsReserved || bHeadCut || DataFieldsBytes != DataChunkFieldsSize)
		{
			return;
		}
		TArray<FLocalFileChunkRecord>& Chunks = Info.Chunks;
		TArray<FLocalFileDataChunkRecord>& DataChunks = Info.DataChunks;
		int64 Room = std::min(Chunks.Max() - Chunks.Num(), DataChunks.Max() - DataChunks.Num());
		// The running values in locals: written back once, at the end of the run.
		FOverlapScan Scan = OverlapScan;
		const bool bScan = Scan.Scanned == DataChunks.Num();
		int64 StreamSize = Info.TotalStreamSize;
		int32 ChunkIndex = Chunks.Num();
		int64 Pos = InOutPos;
		int64 LastStride = 0;
		// Only files whose data fields are laid out as the latest version's come here (the test
		// above): decoded as such, the decoder's choice by version folds away.
		constexpr uint32 FieldsVersion = LatestVersion;
		const int64 EndOfFile = FileSize;
		constexpr int64 HeadAndFields = ChunkHeadSize + DataChunkFieldsSize;
		bool bRunGoesOn = true;
		while (bRunGoesOn && Room > 0)
		{
			// The chunks that the block holds whole, one block at a time.
			const uint8* Held = nullptr;
			const int64 HeldStart = Pos;
			const int64 HeldEnd = Pos + BytesAt(Pos, HeadAndFields, Held);
			if (HeldEnd - Pos < HeadAndFields)
			{
				break;
			}
			while (Room > 0 && HeldEnd - Pos >= HeadAndFields)
			{
				const uint8* const Bytes = Held + (Pos - HeldStart);
				uint32 Kind;
				int32 Size;
				std::memcpy(&Kind, Bytes, sizeof(Kind));
				std::memcpy(&Size, Bytes + ChunkKindSize, sizeof(Size));
				FLocalFileDataChunkFields Fields;
				LocalFileChunkBody::DecodeData(Bytes + ChunkHeadSize, DataChunkFieldsSize, FieldsVersion, Fields);
				const int64 DataOffset = Pos + ChunkHeadSize;
				if (Kind != static_cast<uint32>(ELocalFileChunkKind::Data) || !DataChunkFits(Size, DataOffset, Fields, DataOffset + DataChunkFieldsSize, EndOfFile))
				{
					bRunGoesOn = false;
					break;
				}
				Chunks.Add(FLocalFileChunkRecord{ELocalFileChunkKind::Data, Size, Pos, DataOffset});
				DataChunks.Add(FLocalFileDataChunkRecord{ChunkIndex++, Fields.Time1, Fields.Time2, Fields.DiskSize, Fields.MemorySize, DataOffset + DataChunkFieldsSize, StreamSize});
				StreamSize += Fields.MemorySize;
				if (bScan)
				{
					Scan.Add(Fields.Time1, Fields.Time2);
				}
				LastStride = ChunkHeadSize + Size;
				Pos = DataOffset + Size;
				--Room;
			}
		}
		if (Pos != InOutPos)
		{
			FollowStride(LastStride);
			Info.TotalStreamSize = StreamSize;
			OverlapScan = Scan;
			InOutPos = Pos;
		}
	}

	// A compressed data chunk of a file that does not store its decoded size: the hook asks the
	// stored bytes.
	int32 FReplayIndexParse::DecompressedSizeAt(int64 FileOffset)
	{
		if (!Options.DecompressedSizeBackCompat)
		{
			return 0;
		}
		DropBlockView();
		const bool bWasError = Archive.IsError();
		Archive.Seek(FileOffset);
		const int32 Size = Options.DecompressedSizeBackCompat(Archive);
		bChunkCut = bChunkCut || (!bWasError && Archive.IsError());
		return Size;
	}

	EChunkStep FReplayIndexParse::ReadEventChunk(int32 ChunkIndex)
	{
		const FLocalFileChunkRecord& Chunk = Info.Chunks[ChunkIndex];
		const bool bCheckpoint = Chunk.Type == ELocalFileChunkKind::Checkpoint;
		FLocalFileEventRecord& Event = (bCheckpoint ? Info.Checkpoints : Info.Events).AddDefaulted_GetRef();
		Event.ChunkIndex = ChunkIndex;
		const FLocalFileChunkBodyDecode Decode = DecodeEventAt(Chunk.DataOffset, Event);
		bChunkCut = bChunkCut || !Decode.IsOk();
		Event.FileOffset = Chunk.DataOffset + Decode.Consumed;

		if (bMayBeTorn && bChunkCut)
		{
			return EndAtTornChunk(Chunk.StartOffset, static_cast<uint32>(Chunk.Type));
		}
		if (Event.DiskSize < 0 || Event.FileOffset + Event.DiskSize > FileSize)
		{
			const ELocalFileReplayProblemKind Kind = bCheckpoint ? ELocalFileReplayProblemKind::CheckpointDiskSize : ELocalFileReplayProblemKind::EventDiskSize;
			FString Reason = bCheckpoint ? FString::Printf(u"ReadReplayInfo: Invalid checkpoint disk size: %lld", static_cast<int64>(Event.DiskSize))
										 : FString::Printf(u"ReadReplayInfo: Invalid event disk size: %lld", static_cast<int64>(Event.DiskSize));
			if (Event.DiskSize >= 0)
			{
				return StoredBytesPastTheEnd(ChunkIndex, Kind, std::move(Reason));
			}
			return RefuseChunk(Kind, Chunk.StartOffset, std::move(Reason), true, ChunkIndex);
		}
		return EChunkStep::Next;
	}

	// What a decode leaves in fields it never reached.
	static void ClearEventFields(FLocalFileEventRecord& Out)
	{
		Out.Id = FString();
		Out.Group = FString();
		Out.Metadata = FString();
		Out.Time1 = 0;
		Out.Time2 = 0;
		Out.DiskSize = 0;
	}

	// The fields from the block, read on from the chunk while a field runs past what the block
	// holds (the fields may run on past the chunk's body, up to the end of the file, as any read of
	// them field by field would take them). Out's fields are fresh.
	FLocalFileChunkBodyDecode FReplayIndexParse::DecodeEventAt(int64 DataOffset, FLocalFileEventRecord& Out)
	{
		const uint8* Bytes = nullptr;
		// Whatever the block holds from there, to begin with.
		int64 Held = BytesAt(DataOffset, 0, Bytes);
		while (true)
		{
			const FLocalFileChunkBodyDecode Decode = LocalFileChunkBody::DecodeEvent(Bytes, Held, MaxStringBytes, Out);
			if (Decode.IsOk())
			{
				return Decode;
			}
			const int64 InFile = FileSize - DataOffset;
			if (Decode.Error != ELocalFileChunkBodyError::Cut || Held >= InFile || Decode.Needed > InFile)
			{
				return DecodeEventThroughArchive(DataOffset, Out);
			}
			const int64 Wanted = std::min(std::max(Decode.Needed, 2 * Held), InFile);
			const int64 Loaded = BytesAt(DataOffset, Wanted, Bytes);
			if (Loaded < Wanted)
			{
				// The block could not be read.
				return DecodeEventThroughArchive(DataOffset, Out);
			}
			Held = Loaded;
			ClearEventFields(Out);
		}
	}

	// Fields the block cannot give whole (a string the host's string reader refuses, a field
	// past the end of the file, a block that could not be read) are read through the archive
	// itself: what a refused string leaves in the fields after it, where it leaves the archive
	// and what it logs are the host's, and the checks after the fields then see what a read of
	// them field by field sees (a stored size taken from a refused string's bytes, say).
	FLocalFileChunkBodyDecode FReplayIndexParse::DecodeEventThroughArchive(int64 DataOffset, FLocalFileEventRecord& Out)
	{
		DropBlockView();
		ClearEventFields(Out);
		const bool bWasError = Archive.IsError();
		Archive.Seek(DataOffset);
		Archive << Out.Id << Out.Group << Out.Metadata << Out.Time1 << Out.Time2 << Out.DiskSize;
		FLocalFileChunkBodyDecode Decode;
		Decode.Consumed = Archive.Tell() - DataOffset;
		if (!bWasError && Archive.IsError())
		{
			Decode.Error = ELocalFileChunkBodyError::Cut;
		}
		return Decode;
	}

	// Leaves the torn chunk (the last one listed, with its record) out of the index.
	EChunkStep FReplayIndexParse::EndAtTornChunk(int64 ChunkStart, std::optional<uint32> ChunkKind)
	{
		DropLastChunk(ChunkStart);
		HOST_LOG(LogLocalFileReplay, Verbose, u"ReadReplayInfo: Live replay ends in an incomplete chunk at offset %lld; the index ends before it", ChunkStart);
		AddProblem(ELocalFileReplayProblemKind::TornTail, ELocalFileReplayProblemSeverity::Finding, ChunkStart,
			FString::Printf(u"the replay is live and its last chunk, at offset %lld, is incomplete: it is left out", ChunkStart), Info.Chunks.Num(), ChunkKind);
		return EChunkStep::End;
	}

	// A chunk that fails a check: refused, or, for a salvage read, the end of the index.
	EChunkStep FReplayIndexParse::RefuseChunk(ELocalFileReplayProblemKind Kind, int64 Offset, FString Reason, bool bSetError, int32 ChunkIndex)
	{
		if (!Options.bEndAtDamage)
		{
			Refuse(Kind, Offset, std::move(Reason), bSetError, ChunkIndex);
			return EChunkStep::Refused;
		}
		std::optional<uint32> ChunkKind;
		if (Info.Chunks.IsValidIndex(ChunkIndex))
		{
			ChunkKind = static_cast<uint32>(Info.Chunks[ChunkIndex].Type);
		}
		const int64 ChunkStart = Info.Chunks.IsValidIndex(ChunkIndex) ? Info.Chunks[ChunkIndex].StartOffset : Offset;
		DropLastChunk(ChunkStart);
		HOST_LOG(LogLocalFileReplay, Verbose, u"ReadReplayInfo: %s; the index ends before the chunk at offset %lld", Reason, ChunkStart);
		AddProblem(ELocalFileReplayProblemKind::DamagedChunk, ELocalFileReplayProblemSeverity::Finding, ChunkStart, std::move(Reason), Info.Chunks.Num(), ChunkKind);
		return EChunkStep::End;
	}

	// The last chunk listed, when it starts at ChunkStart, and its record, out of the index.
	void FReplayIndexParse::DropLastChunk(int64 ChunkStart)
	{
		if (Info.Chunks.Num() > 0 && Info.Chunks.Last().StartOffset == ChunkStart)
		{
			const int32 TornIndex = Info.Chunks.Num() - 1;
			if (Info.HeaderChunkIndex == TornIndex)
			{
				Info.HeaderChunkIndex = INDEX_NONE;
			}
			TArray<FLocalFileDataChunkRecord>& Data = Info.DataChunks;
			// Its decoded size was not yet counted in TotalStreamSize.
			if (Data.Num() > 0 && Data.Last().ChunkIndex == TornIndex)
			{
				Data.Pop();
			}
			for (TArray<FLocalFileEventRecord>* List : {&Info.Checkpoints, &Info.Events})
			{
				if (List->Num() > 0 && List->Last().ChunkIndex == TornIndex)
				{
					List->Pop();
				}
			}
			Info.Chunks.Pop();
		}
		Archive.ClearError();
	}

	int64 FReplayIndexParse::LoadBlock(int64 At, int64 Num, const uint8*& OutBytes)
	{
		OutBytes = nullptr;
		if (At < 0 || At >= FileSize)
		{
			return 0;
		}
		// A head cut short leaves the archive's error state set; its bytes read all the same.
		const bool bWasError = Archive.IsError();
		Archive.ClearError();
		Archive.Seek(At);
		const uint8* Loaded = nullptr;
		const int64 Held = std::min(Archive.GetLoadedBytes(Loaded), FileSize - At);
		BlockStart = At;
		if (Loaded && Held >= std::min(Num, FileSize - At))
		{
			BlockData = Loaded;
			BlockLen = Held;
			bBlockIsView = true;
		}
		else
		{
			const int64 Count = std::min<int64>(std::max(ReadBlockBytes, Num), FileSize - At);
			if (static_cast<int64>(Block.size()) < Count)
			{
				Block.resize(static_cast<size_t>(std::max(Count, HeadBlockBytes)));
			}
			BlockData = Block.data();
			bBlockIsView = false;
			Archive.Serialize(Block.data(), Count);
			if (Archive.IsError() && bMayReadAgain)
			{
				// The first read of a walk that fails is tried once more (files that store their
				// data chunks' decoded sizes; older ones never were) before the chunk counts as
				// unreadable.
				bMayReadAgain = false;
				Archive.ClearError();
				Archive.Seek(At);
				Archive.Serialize(Block.data(), Count);
			}
			BlockLen = Archive.IsError() ? 0 : Count;
		}
		if (bWasError)
		{
			Archive.SetError();
		}
		OutBytes = BlockLen > 0 ? BlockData : nullptr;
		return BlockLen;
	}

	// Chooses the block for what follows a chunk that spanned Stride bytes, by how far apart
	// the last few chunks lay (a small checkpoint among large data chunks changes nothing);
	// 0 ends the walk.
	void FReplayIndexParse::FollowStride(int64 Stride)
	{
		MeanStride = Stride == 0 ? 0 : (MeanStride * 3 + Stride) / 4;
		const int64 Wanted = MeanStride >= HeadOnlyStride ? HeadOnlyBlockBytes : HeadBlockBytes;
		if (Wanted != ReadBlockBytes)
		{
			ReadBlockBytes = Wanted;
			Archive.SetReadBlockSize(Wanted == HeadBlockBytes ? 0 : Wanted);
		}
	}

	// A long replay's lists would otherwise grow by doubling, each step copying what they hold
	// into fresh memory. Once the walk has met enough chunks to tell how densely they lie, each
	// list is sized for the rest of the file at that density, with some room to spare.
	static constexpr int32 ChunksBeforeReserve = 256;

	template <typename RecordType>
	static void ReserveList(TArray<RecordType>& List, int64 Walked, int64 Remaining)
	{
		const int64 Expected = List.Num() + (Remaining * List.Num() / Walked) * 6 / 5 + 64;
		// Never more than the rest of the file could hold, were every chunk a bare head.
		const int64 Bound = List.Num() + Remaining / ChunkHeadSize + 1;
		List.Reserve(static_cast<int32>(std::min<int64>({Expected, Bound, int64(INT32_MAX)})));
	}

	void FReplayIndexParse::ReserveLists(int64 Pos)
	{
		if (bListsReserved || Info.Chunks.Num() < ChunksBeforeReserve)
		{
			return;
		}
		bListsReserved = true;
		const int64 Walked = Pos - ChunksStart;
		const int64 Remaining = FileSize - Pos;
		if (Walked <= 0 || Remaining <= 0)
		{
			return;
		}
		ReserveList(Info.Chunks, Walked, Remaining);
		ReserveList(Info.DataChunks, Walked, Remaining);
		ReserveList(Info.Checkpoints, Walked, Remaining);
		ReserveList(Info.Events, Walked, Remaining);
	}

	// A file whose first chunks lie much more densely than the rest leaves lists sized far
	// beyond what they hold; they give the room back.
	template <typename RecordType>
	static void FitList(TArray<RecordType>& List)
	{
		if (List.Max() > List.Num() + List.Num() / 2 + ChunksBeforeReserve)
		{
			List.Shrink();
		}
	}

	void FReplayIndexParse::FitLists()
	{
		if (bListsReserved)
		{
			FitList(Info.Chunks);
			FitList(Info.DataChunks);
			FitList(Info.Checkpoints);
			FitList(Info.Events);
		}
	}
}
