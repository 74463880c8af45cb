// The salvage scan (LocalFileSalvageScan.h).
#include "LocalFileSalvageScan.h"

#include "LocalFileChunkBody.h"
#include "LocalFileReplayFormat.h"

#include <cstring>

using namespace LocalFileReplayFormat;

namespace LocalFileSalvage
{
	namespace
	{
		// The longest id, group or metadata a fitting checkpoint or event may have, in units: far
		// above what a recording writes, far below what random bytes would claim.
		constexpr int32 MaxStringUnits = 1024;
		// Comes to 3 * (4 + 2048) + 12 = 6168 bytes, the limit on what FitsEvent reads of a body,
		// however large the size in the head claims to be.
		constexpr int64 MaxEventFieldsBytes = 3 * (4 + 2 * int64(MaxStringUnits)) + 12;
		constexpr int64 ScanBlockBytes = 64 * 1024;

		class FScan
		{
		public:
			FScan(FArchive& InArchive, int64 InFileSize) : Archive(InArchive), FileSize(InFileSize) {}

			// Stays set once a read fails. FitsAt and RunFrom return nullopt for a misfit and for
			// a failed read alike, so FindRun looks here to tell the two apart.
			bool bReadFailed = false;

			bool ReadAt(int64 At, void* Out, int64 Num)
			{
				Archive.Seek(At);
				Archive.Serialize(Out, Num);
				if (Archive.IsError())
				{
					// The archive's error is cleared so that it can still be used after the scan;
					// the failure lives on in bReadFailed.
					Archive.ClearError();
					bReadFailed = true;
					return false;
				}
				return true;
			}

			// The chunk at Pos when it fits what is kept so far.
			std::optional<FRunChunk> FitsAt(int64 Pos, const FKeptSoFar& Kept, bool bFirst)
			{
				uint8 Head[ChunkHeadSize];
				// The length is tested before the read, so a tail too short for a head counts as a
				// misfit and not as a failed read.
				if (FileSize - Pos < ChunkHeadSize || !ReadAt(Pos, Head, ChunkHeadSize))
				{
					return std::nullopt;
				}
				FRunChunk Chunk;
				uint32 Kind = 0;
				std::memcpy(&Kind, Head, sizeof(Kind));
				std::memcpy(&Chunk.Size, Head + ChunkKindSize, sizeof(Chunk.Size));
				Chunk.Kind = static_cast<ELocalFileChunkKind>(Kind);
				Chunk.Start = Pos;
				const int64 BodyStart = Pos + ChunkHeadSize;
				// BodyStart is 64-bit, so a size close to the int32 limit cannot wrap the sum and
				// slip past the end of the file.
				if (Chunk.Size < 0 || BodyStart + Chunk.Size > FileSize)
				{
					return std::nullopt;
				}
				switch (Chunk.Kind)
				{
				case ELocalFileChunkKind::Data: return FitsData(Chunk, BodyStart, Kept) ? std::optional<FRunChunk>(Chunk) : std::nullopt;
				case ELocalFileChunkKind::Checkpoint:
				case ELocalFileChunkKind::Event: return FitsEvent(Chunk, BodyStart, Kept, bFirst) ? std::optional<FRunChunk>(Chunk) : std::nullopt;
				// Nothing in a cleared chunk's body is checked, so its head alone is too little
				// evidence to begin a run on.
				case ELocalFileChunkKind::Cleared: return bFirst ? std::nullopt : std::optional<FRunChunk>(Chunk);
				default: return std::nullopt;
				}
			}

			// The run from Pos, with Trial the kept chunks and the run's own.
			std::optional<FRun> RunFrom(int64 Pos, FKeptSoFar& Trial)
			{
				FRun Run;
				Run.Start = Pos;
				int64 At = Pos;
				// Each chunk joins Trial before the next is judged, so a repeated checkpoint id or
				// a data chunk that goes back in time ends the run there. The chunks before it
				// still count.
				while (At < FileSize)
				{
					std::optional<FRunChunk> Chunk = FitsAt(At, Trial, Run.Chunks.empty());
					if (!Chunk)
					{
						break;
					}
					Trial.Add(*Chunk);
					At = Chunk->Start + ChunkHeadSize + Chunk->Size;
					Run.Chunks.push_back(std::move(*Chunk));
				}
				if (Run.Chunks.empty())
				{
					return std::nullopt;
				}
				Run.End = At;
				return Run;
			}

		private:
			FArchive& Archive;
			int64 FileSize;

			bool FitsData(FRunChunk& Chunk, int64 BodyStart, const FKeptSoFar& Kept)
			{
				uint8 Fields[DataChunkFieldsSize];
				if (Chunk.Size < DataChunkFieldsSize || !ReadAt(BodyStart, Fields, DataChunkFieldsSize))
				{
					return false;
				}
				FLocalFileDataChunkFields Decoded;
				// Decodes with the latest layout whatever the file's own version, which is not
				// known here; CanScan has to be asked first.
				LocalFileChunkBody::DecodeData(Fields, DataChunkFieldsSize, LatestVersion, Decoded);
				FLocalFileDataChunkRecord& Data = Chunk.Data;
				LocalFileChunkBody::TakeFields(Decoded, Data);
				Data.FileOffset = BodyStart + DataChunkFieldsSize;
				// With kept data ending at 5000, a chunk of 5000 to 6000 fits and one of 4990 to
				// 6000 does not.
				return Data.DiskSize >= 0 && Data.MemorySize >= 0 && int64(Chunk.Size) == DataChunkFieldsSize + Data.DiskSize && Data.Time1 <= Data.Time2 &&
					Data.Time1 >= Kept.DataEnd && (!Kept.bPlain || Data.MemorySize == Data.DiskSize);
			}

			static bool IsShortString(const FString& Text) { return Text.Len() < MaxStringUnits; }

			bool FitsEvent(FRunChunk& Chunk, int64 BodyStart, const FKeptSoFar& Kept, bool bFirst)
			{
				const int64 Num = std::min<int64>(Chunk.Size, MaxEventFieldsBytes);
				std::vector<uint8> Body(static_cast<size_t>(Num));
				if (Num == 0 || !ReadAt(BodyStart, Body.data(), Num))
				{
					return false;
				}
				// Strings of random bytes rarely end in a terminator or stay short.
				FLocalFileEventChunkFields Fields;
				const FLocalFileChunkBodyDecode Decode = LocalFileChunkBody::DecodeEvent(Body.data(), Num, 0, Fields);
				if (!Decode.IsOk() || !Decode.bStringsTerminated || !IsShortString(Fields.Id) || !IsShortString(Fields.Group) || !IsShortString(Fields.Metadata))
				{
					return false;
				}
				FLocalFileEventRecord& Event = Chunk.Event;
				// Moves the strings out of Fields, so the length checks come before this and the
				// checks below read Event.
				LocalFileChunkBody::TakeFields(std::move(Fields), Event);
				const int64 FieldsBytes = Decode.Consumed;
				Event.FileOffset = BodyStart + FieldsBytes;
				const bool bCheckpoint = Chunk.Kind == ELocalFileChunkKind::Checkpoint;
				// Only an event is ever rewritten in place by a shorter one.
				const bool bExact = bFirst || bCheckpoint;
				// A body of 100 bytes with 60 of fields and 30 stored is refused for a checkpoint
				// or the first chunk of a run, but fits for a later event.
				if (Event.DiskSize < 0 || (bExact ? FieldsBytes + Event.DiskSize != Chunk.Size : FieldsBytes + Event.DiskSize > Chunk.Size))
				{
					return false;
				}
				if (!bCheckpoint)
				{
					return Event.Time1 <= Event.Time2;
				}
				if (Event.Time1 != Event.Time2 || Event.Id.IsEmpty())
				{
					return false;
				}
				// Ids that differ only in case count as the same checkpoint.
				for (const FString& Id : Kept.CheckpointIds)
				{
					if (FStringIgnoreCaseKeyFuncs::Matches(Id, Event.Id))
					{
						return false;
					}
				}
				return true;
			}
		};
	}

	FKeptSoFar FKeptSoFar::From(const FLocalFileReplayInfo& Info)
	{
		FKeptSoFar Kept;
		Kept.bPlain = !Info.bCompressed && !Info.bEncrypted;
		for (const FLocalFileDataChunkRecord& Data : Info.DataChunks)
		{
			// Takes the maximum, so the records need not be in time order; without data chunks the
			// end stays 0 and any start time fits.
			Kept.DataEnd = std::max(Kept.DataEnd, Data.Time2);
		}
		for (const FLocalFileEventRecord& Checkpoint : Info.Checkpoints)
		{
			Kept.CheckpointIds.Add(Checkpoint.Id);
		}
		return Kept;
	}

	void FKeptSoFar::Add(const FRunChunk& Chunk)
	{
		if (Chunk.Kind == ELocalFileChunkKind::Data)
		{
			DataEnd = std::max(DataEnd, Chunk.Data.Time2);
		}
		else if (Chunk.Kind == ELocalFileChunkKind::Checkpoint)
		{
			CheckpointIds.Add(Chunk.Event.Id);
		}
	}

	bool CanScan(uint32 FormatVersion) { return HasVersion(FormatVersion, ELocalFileFormatVersion::EncryptionSupport); }

	// Tries every byte offset as a possible chunk start, since damage leaves no alignment to rely
	// on. Cheap tests on the block in memory come first, and only offsets that pass them cost a
	// copy of Kept and further reads.
	std::optional<FRun> FindRun(FArchive& Archive, int64 From, int64 FileSize, FKeptSoFar& Kept, const TFunction<bool(FRun&)>& Accept, bool& bOutReadFailed)
	{
		FScan Scan(Archive, FileSize);
		static const uint8 ZeroBlock[ScanBlockBytes] = {};
		std::vector<uint8> Block(static_cast<size_t>(ScanBlockBytes + ChunkHeadSize));
		for (int64 BlockStart = From; BlockStart <= FileSize - ChunkHeadSize && !Scan.bReadFailed; BlockStart += ScanBlockBytes)
		{
			// Each block holds the head of a chunk that starts in its last bytes.
			const int64 Count = std::min<int64>(ScanBlockBytes + ChunkHeadSize - 1, FileSize - BlockStart);
			if (!Scan.ReadAt(BlockStart, Block.data(), Count))
			{
				break;
			}
			// Only offsets with a whole head in the block are tried: if 100 bytes are left and a
			// head took 8, that is 93 starts, 0 to 92.
			const int64 Starts = std::min<int64>(ScanBlockBytes, Count - ChunkHeadSize + 1);
			// A run of zeros (a page that never landed, space reserved and never written) holds no
			// chunk head.
			if (Count >= ScanBlockBytes && std::memcmp(Block.data(), ZeroBlock, static_cast<size_t>(ScanBlockBytes)) == 0)
			{
				// The few bytes read past the block need not be zero: a head starts with its
				// nonzero kind byte, and every start in this block is a zero byte.
				continue;
			}
			for (int64 Offset = 0; Offset < Starts; ++Offset)
			{
				const uint8* Bytes = Block.data() + Offset;
				// Kinds 1 to 3 (data, checkpoint, event) in a little-endian word.
				if (Bytes[0] < 1 || Bytes[0] > 3 || Bytes[1] != 0 || Bytes[2] != 0 || Bytes[3] != 0)
				{
					continue;
				}
				int32 Size = 0;
				std::memcpy(&Size, Bytes + ChunkKindSize, sizeof(Size));
				const int64 Pos = BlockStart + Offset;
				if (Size < 0 || Pos + ChunkHeadSize + Size > FileSize)
				{
					continue;
				}
				// A fresh copy for each candidate, because RunFrom adds to it even when the run is
				// refused later.
				FKeptSoFar Trial = Kept;
				std::optional<FRun> Run = Scan.RunFrom(Pos, Trial);
				// A run cut off by a failed read is dropped without asking Accept, as its true end
				// is unknown. The flag then ends the outer loop too.
				if (Scan.bReadFailed)
				{
					break;
				}
				// After a refusal the search goes on at the next byte, not behind the run, so the
				// refused run's later chunks can be offered again as a run of their own.
				if (Run && Accept(*Run))
				{
					// What Accept kept of the run, which may end before the run did.
					for (const FRunChunk& Chunk : Run->Chunks)
					{
						Kept.Add(Chunk);
					}
					return Run;
				}
			}
		}
		bOutReadFailed = Scan.bReadFailed;
		return std::nullopt;
	}
}
