// The replay file reader, one step per function: the head (magic and versions, friendly name,
// flags and key), then the chunk walk (one chunk head, then its body by kind), then the rules
// over the whole index (old chunk times, findings, overlap, duplicate ids, the header chunk).
#include "LocalFileReplayReader.h"

#include "LocalFileIndexStorage.h"
#include "LocalFileReplaySettings.h"
#include "LocalFileReplayTypes.h"
#include "Serialization/ArchiveCountMem.h"
#include "Serialization/CustomVersion.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace LocalFileReplayFormat;

namespace
{
	int64 GetIndexMemSize(const FLocalFileReplayInfo& Info)
	{
		FArchiveCountMem CountBytesAr;
		Info.CountBytes(CountBytesAr);
		return static_cast<int64>(CountBytesAr.GetMax() + sizeof(Info));
	}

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

		void Add(const FLocalFileDataChunkRecord& Chunk) { Add(Chunk.Time1, Chunk.Time2); }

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
			MaxEnd = std::max(MaxEnd, Time2);
		}
	};

	// A data chunk (index in DataChunks) whose time range overlaps another's, or INDEX_NONE.
	// Sorted by start, a range overlaps an earlier one exactly when it starts before the largest
	// end seen. Scan holds what was fed in of the first chunks.
	int32 FindOverlappingDataChunk(const TArray<FLocalFileDataChunkRecord>& DataChunks, FOverlapScan& Scan)
	{
		while (Scan.bSorted && Scan.Scanned < DataChunks.Num())
		{
			Scan.Add(DataChunks[Scan.Scanned]);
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

	enum class EChunkStep : uint8
	{
		Next,
		// A live file's torn tail: the index ends before this chunk.
		End,
		Refused,
	};

	// One read of one file. Every step returns false (or Refused) on a refusal, which it has
	// logged and reported.
	class FReplayIndexParse
	{
	public:
		FReplayIndexParse(FArchive& InArchive, FLocalFileReplayInfo& InInfo, FLocalFileReplaySerializationInfo& InSerialization, const FLocalFileReplayReadOptions& InOptions,
			FLocalFileReplayReport* InReport)
			: Archive(InArchive), Info(InInfo), Serialization(InSerialization), Options(InOptions), Report(InReport)
		{
		}

		bool ReadWholeFile()
		{
			bool bMagic = false;
			if (!ReadHead(bMagic))
			{
				return false;
			}
			if (bMagic)
			{
				if (!ReadChunks())
				{
					return false;
				}
				FillOldDataChunkTimes();
				ReportFindings();
			}
			return CheckIndexRules(bMagic);
		}

		// Steps up to the key. bOutMagic is false for a file that is not a replay.
		bool ReadHead(bool& bOutMagic)
		{
			// An index read again keeps its lists' memory: the pages are already there.
			LocalFileIndexStorage::Reset(Info);
			FileSize = Archive.TotalSize();
			if (Report)
			{
				Report->FileSize = FileSize;
			}
			if (FileSize == 0)
			{
				AddProblem(ELocalFileReplayProblemKind::EmptyFile, ELocalFileReplayProblemSeverity::Unreadable, 0, FString(u"the file is empty"));
				return false;
			}

			uint32 MagicNumber = 0;
			uint32 FileVersion = 0;
			Archive << MagicNumber << FileVersion;
			bOutMagic = MagicNumber == FileMagic;
			if (!bOutMagic)
			{
				const bool bAllowed = EnumHasAnyFlags(Options.Flags, EReadReplayInfoFlags::AllowMissingHeader);
				AddProblem(ELocalFileReplayProblemKind::NotAReplay, bAllowed ? ELocalFileReplayProblemSeverity::Finding : ELocalFileReplayProblemSeverity::Unreadable, MagicOffset,
					FString::Printf(u"not a replay file: it starts with 0x%08X instead of 0x%08X", MagicNumber, FileMagic));
				return true;
			}
			return ReadCustomVersions(FileVersion) && ReadFriendlyName() && ReadFlagsAndKey();
		}

	private:
		FArchive& Archive;
		FLocalFileReplayInfo& Info;
		FLocalFileReplaySerializationInfo& Serialization;
		const FLocalFileReplayReadOptions& Options;
		FLocalFileReplayReport* Report;
		int64 FileSize = 0;
		uint32 Version = 0;
		// The chunk being read may be a live file's torn tail: the file is live, and nothing read
		// before this chunk failed (an earlier error is damage, never a tail).
		bool bMayBeTorn = false;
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
		std::unique_ptr<uint8[]> Block;
		const uint8* BlockData = nullptr;
		int64 BlockStart = 0;
		int64 BlockLen = 0;
		bool bBlockIsView = false;
		// Where the chunk walk began, and whether the index's lists were sized from what it met.
		int64 ChunksStart = 0;
		bool bListsReserved = false;

		void AddProblem(ELocalFileReplayProblemKind Kind, ELocalFileReplayProblemSeverity Severity, int64 Offset, FString Reason, int32 ChunkIndex = INDEX_NONE,
			std::optional<uint32> ChunkKind = std::nullopt)
		{
			if (Report)
			{
				Report->Problems.Add(FLocalFileReplayProblem{Kind, Severity, Offset, ChunkIndex, ChunkKind, std::move(Reason)});
			}
		}

		// Logs Reason at Error, reports it, sets the error state when asked; always false.
		bool Refuse(ELocalFileReplayProblemKind Kind, int64 Offset, FString Reason, bool bSetError, int32 ChunkIndex = INDEX_NONE)
		{
			HOST_LOG(LogLocalFileReplay, Error, u"%s", Reason);
			if (bSetError)
			{
				Archive.SetError();
			}
			std::optional<uint32> ChunkKind;
			if (Info.Chunks.IsValidIndex(ChunkIndex))
			{
				ChunkKind = static_cast<uint32>(Info.Chunks[ChunkIndex].Type);
			}
			AddProblem(Kind, ELocalFileReplayProblemSeverity::Unreadable, Offset, std::move(Reason), ChunkIndex, ChunkKind);
			return false;
		}

		void Warn(ELocalFileReplayProblemKind Kind, int64 Offset, FString Reason, int32 ChunkIndex = INDEX_NONE, std::optional<uint32> ChunkKind = std::nullopt)
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"%s", Reason);
			AddProblem(Kind, ELocalFileReplayProblemSeverity::Finding, Offset, std::move(Reason), ChunkIndex, ChunkKind);
		}

		// The first missing, newer or invalid custom version of the file; older ones are fine.
		bool CheckCustomVersions(const FCustomVersionContainer& Container)
		{
			const TArray<FCustomVersionDifference> Differences = FCurrentCustomVersions::Compare(Container, FString(FLocalFileReplayCustomVersion::FriendlyName));
			for (const FCustomVersionDifference& Difference : Differences)
			{
				const FGuid Key = Difference.Version ? Difference.Version->Key : FGuid();
				const int32 FileVersion = Difference.Version ? Difference.Version->Version : 0;
				switch (Difference.Type)
				{
				case ECustomVersionDifference::Missing:
					return Refuse(ELocalFileReplayProblemKind::CustomVersion, CustomVersionsOffset,
						FString::Printf(u"Replay was saved with a custom version that is not present. Tag %s Version %d", Key.ToString(EGuidFormats::Type::Digits), FileVersion), true);
				case ECustomVersionDifference::Invalid:
					return Refuse(ELocalFileReplayProblemKind::CustomVersion, CustomVersionsOffset,
						FString::Printf(u"Replay was saved with an invalid custom version. Tag %s Version %d", Key.ToString(EGuidFormats::Type::Digits), FileVersion), true);
				case ECustomVersionDifference::Newer:
				{
					const std::optional<FCustomVersion> Current = FCurrentCustomVersions::Get(Key);
					return Refuse(ELocalFileReplayProblemKind::CustomVersion, CustomVersionsOffset,
						FString::Printf(u"Replay was saved with a newer custom version than the current. Tag %s Name '%s' ReplayVersion %d  MaxExpected %d",
							Key.ToString(EGuidFormats::Type::Digits), Current ? Current->FriendlyName : FString(), FileVersion, Current ? Current->Version : 0),
						true);
				}
				case ECustomVersionDifference::Older:
					break;
				}
			}
			return true;
		}

		bool ReadCustomVersions(uint32 FileVersion)
		{
			FCustomVersionContainer CustomVersions;
			if (HasVersion(FileVersion, ELocalFileFormatVersion::CustomVersions))
			{
				CustomVersions.Serialize(Archive, ECustomVersionSerializationFormat::Optimized);
				if (!CheckCustomVersions(CustomVersions))
				{
					return false;
				}
				Archive.SetCustomVersions(CustomVersions);
			}
			else
			{
				const FString VersionName(FLocalFileReplayCustomVersion::FriendlyName);
				Archive.SetCustomVersion(FLocalFileReplayCustomVersion::Guid, static_cast<int32>(FileVersion), VersionName);
				CustomVersions.SetVersion(FLocalFileReplayCustomVersion::Guid, static_cast<int32>(FileVersion), VersionName);
			}
			Serialization.FileVersion = FileVersion;
			Serialization.FileCustomVersions = CustomVersions;
			Version = Serialization.GetFormatVersion();

			Archive << Info.LengthInMS << Info.NetworkVersion << Info.Changelist;
			return true;
		}

		bool ReadFriendlyName()
		{
			// The string reader refuses a name above the limit by setting the error state.
			FString StoredName;
			const int64 NamePos = Archive.Tell();
			const int64 PreviousMaxSerializeSize = Archive.GetMaxSerializeSize();
			Archive.SetMaxSerializeSize(CVarLocalReplayMaxFriendlySerializeBytes.GetValueOnAnyThread());
			Archive << StoredName;
			Archive.SetMaxSerializeSize(PreviousMaxSerializeSize);
			if (Archive.IsError())
			{
				return Refuse(ELocalFileReplayProblemKind::FriendlyName, NamePos, FString(u"ReadReplayInfo: Failed to serialize replay friendly name."), false);
			}
			Serialization.FileFriendlyName = StoredName;
			// The bytes taken tell the width: a count word, then one or two bytes per unit and terminator.
			const int64 NameBytes = Archive.Tell() - NamePos - static_cast<int64>(sizeof(int32));
			Serialization.FileFriendlyNameWidth = (NameBytes > 0 && NameBytes == 2 * (int64(StoredName.Len()) + 1)) ? ELocalFileFriendlyNameWidth::Wide : ELocalFileFriendlyNameWidth::Narrow;
			if (HasVersion(Version, ELocalFileFormatVersion::PaddedFriendlyName))
			{
				// A padded name ends in blanks, never in a zero: zeros there are a head whose write
				// never landed beyond its first sectors (a power cut before the start's sync), whose
				// flags, timestamp and key read as zeros too. Not a head this format writes.
				if (!StoredName.IsEmpty() && StoredName[StoredName.Len() - 1] == u'\0')
				{
					return Refuse(ELocalFileReplayProblemKind::FriendlyName, NamePos, FString(u"ReadReplayInfo: Failed to serialize replay friendly name."), true);
				}
				Info.FriendlyName = StoredName.TrimEnd();
			}
			else
			{
				Warn(ELocalFileReplayProblemKind::OldFriendlyName, NamePos, FString(u"ReadReplayInfo - Loading an old replay, friendly name length **must not** be changed."));
			}
			return true;
		}

		bool ReadFlagsAndKey()
		{
			uint32 IsLive = 0;
			Archive << IsLive;
			Info.bIsLive = IsLive != 0;

			if (HasVersion(Version, ELocalFileFormatVersion::RecordingTimestamp))
			{
				Archive << Info.Timestamp;
			}

			if (HasVersion(Version, ELocalFileFormatVersion::CompressionFlag))
			{
				uint32 Compressed = 0;
				Archive << Compressed;
				Info.bCompressed = Compressed != 0;
			}

			const int64 KeyPos = Archive.Tell();
			if (HasVersion(Version, ELocalFileFormatVersion::EncryptionSupport))
			{
				uint32 Encrypted = 0;
				Archive << Encrypted;
				Info.bEncrypted = Encrypted != 0;

				// Check the length before the array reader allocates it.
				const int64 KeyLengthPos = Archive.Tell();
				uint32 KeyLength = 0;
				Archive << KeyLength;
				if (KeyLength > MaxEncryptionKeyBytes)
				{
					return Refuse(ELocalFileReplayProblemKind::EncryptionKeySize, KeyLengthPos,
						FString::Printf(u"ReadReplayInfo: Serialized an invalid encryption key size: %d", static_cast<int32>(KeyLength)), true);
				}
				Archive.Seek(KeyLengthPos);
				Archive << Info.EncryptionKey;
			}

			if (!Info.bIsLive && Info.bEncrypted && Info.EncryptionKey.IsEmpty())
			{
				return Refuse(ELocalFileReplayProblemKind::MissingEncryptionKey, KeyPos, FString(u"ReadReplayInfo: Completed replay is marked encrypted but has no key!"), true);
			}
			return true;
		}

		bool ReadChunks()
		{
			// Old formats lay data chunks out differently; they take the field-by-field path.
			bool bFromBlock = HasVersion(Version, ELocalFileFormatVersion::DataChunkTimes) && HasVersion(Version, ELocalFileFormatVersion::EncryptionSupport);
			ChunksStart = Archive.Tell();
			const bool bWalked = WalkChunks(bFromBlock);
			// The archive goes back to its own block for whoever reads it next.
			FollowStride(0);
			FitLists();
			return bWalked;
		}

		bool WalkChunks(bool bFromBlock)
		{
			while (true)
			{
				if (bFromBlock && !Archive.IsError())
				{
					int64 Pos = Archive.Tell();
					while (ReadChunkFromBlock(Pos, bFromBlock))
					{
					}
					if (Archive.Tell() != Pos)
					{
						Archive.Seek(Pos);
					}
				}
				if (Archive.AtEnd())
				{
					break;
				}
				DropBlockView();
				const EChunkStep Step = ReadChunk();
				if (Step == EChunkStep::Refused)
				{
					return false;
				}
				if (Step == EChunkStep::End)
				{
					break;
				}
			}
			return true;
		}

		// A long replay's lists would otherwise grow by doubling, each step copying what they hold
		// into fresh memory. Once the walk has met enough chunks to tell how densely they lie, each
		// list is sized for the rest of the file at that density, with some room to spare.
		static constexpr int32 ChunksBeforeReserve = 256;

		template <typename RecordType>
		void ReserveList(TArray<RecordType>& List, int64 Walked, int64 Remaining)
		{
			const int64 Expected = List.Num() + (Remaining * List.Num() / Walked) * 6 / 5 + 64;
			// Never more than the rest of the file could hold, were every chunk a bare head.
			const int64 Bound = List.Num() + Remaining / ChunkHeadSize + 1;
			List.Reserve(static_cast<int32>(std::min<int64>({Expected, Bound, int64(INT32_MAX)})));
		}

		void ReserveLists(int64 Pos)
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

		void FitLists()
		{
			if (bListsReserved)
			{
				FitList(Info.Chunks);
				FitList(Info.DataChunks);
				FitList(Info.Checkpoints);
				FitList(Info.Events);
			}
		}

		// The bytes [At, At + Num) from the block of the file held in memory, reading the block
		// anew from At when they are not all in it; null when the block cannot be read.
		const uint8* BlockBytes(int64 At, int64 Num)
		{
			if (At >= BlockStart && At + Num <= BlockStart + BlockLen)
			{
				return BlockData + (At - BlockStart);
			}
			Archive.Seek(At);
			const uint8* Loaded = nullptr;
			const int64 Held = std::min(Archive.GetLoadedBytes(Loaded), FileSize - At);
			BlockStart = At;
			if (Loaded && Held >= Num)
			{
				BlockData = Loaded;
				BlockLen = Held;
				bBlockIsView = true;
				return BlockData;
			}
			if (!Block)
			{
				Block.reset(new uint8[static_cast<size_t>(HeadBlockBytes)]);
			}
			const int64 Count = std::min<int64>({std::max(ReadBlockBytes, Num), HeadBlockBytes, FileSize - At});
			BlockData = Block.get();
			BlockLen = Count;
			bBlockIsView = false;
			Archive.Serialize(Block.get(), Count);
			if (Archive.IsError() || Count < Num)
			{
				BlockLen = 0;
				return nullptr;
			}
			return BlockData;
		}

		// Chooses the block for what follows a chunk that spanned Stride bytes, by how far apart
		// the last few chunks lay (a small checkpoint among large data chunks changes nothing);
		// 0 ends the walk.
		void FollowStride(int64 Stride)
		{
			MeanStride = Stride == 0 ? 0 : (MeanStride * 3 + Stride) / 4;
			const int64 Wanted = MeanStride >= HeadOnlyStride ? HeadOnlyBlockBytes : HeadBlockBytes;
			if (Wanted != ReadBlockBytes)
			{
				ReadBlockBytes = Wanted;
				Archive.SetReadBlockSize(Wanted == HeadBlockBytes ? 0 : Wanted);
			}
		}

		// Before the archive is read other than through the block: a view would not survive it.
		void DropBlockView()
		{
			if (bBlockIsView)
			{
				BlockLen = 0;
			}
		}

		// Reads fields from the block in memory; Take fails once they run past its end.
		struct FBlockCursor
		{
			const uint8* At;
			const uint8* End;

			bool Take(void* Out, int64 Num)
			{
				if (End - At < Num)
				{
					return false;
				}
				std::memcpy(Out, At, static_cast<size_t>(Num));
				At += Num;
				return true;
			}

			// A string as the archive loads it (a count of units, negative for two-byte ones,
			// the last unit a terminator that is dropped), in the cases that load without a
			// refusal; anything else is left to the archive.
			bool TakeString(FString& Out, int64 MaxSerializeSize)
			{
				int32 SaveNum = 0;
				if (!Take(&SaveNum, sizeof(SaveNum)) || SaveNum == INT32_MIN)
				{
					return false;
				}
				const bool bWide = SaveNum < 0;
				const int32 Count = bWide ? -SaveNum : SaveNum;
				const int64 ByteSize = int64(Count) * (bWide ? 2 : 1);
				if (End - At < ByteSize || (MaxSerializeSize > 0 && ByteSize > MaxSerializeSize))
				{
					return false;
				}
				std::u16string Units;
				if (Count > 0 && bWide)
				{
					Units.resize(static_cast<size_t>(Count - 1));
					std::memcpy(Units.data(), At, static_cast<size_t>(ByteSize - 2));
				}
				else if (Count > 0)
				{
					// Each byte is one unit; built from them at once, not zeroed first.
					Units.assign(At, At + Count - 1);
				}
				At += ByteSize;
				Out = FString(std::move(Units));
				return true;
			}
		};

		// The common case of the chunk walk without a call into the archive per field: a data,
		// checkpoint or event chunk whose head and fields lie whole in the file and pass every
		// check. Anything else (another kind, a bad or torn size, an unreadable block) is left to
		// ReadChunk, which reads it, logs and reports exactly as for any chunk. Advances Pos past
		// the chunk.
		bool ReadChunkFromBlock(int64& Pos, bool& bOutFromBlock)
		{
			constexpr int64 HeadAndFields = ChunkHeadSize + DataChunkFieldsSize;
			if (bListsReserved)
			{
				ReadDataRunFromBlock(Pos);
			}
			if (Pos < 0 || FileSize - Pos < HeadAndFields)
			{
				return false;
			}
			const uint8* Bytes = BlockBytes(Pos, HeadAndFields);
			if (!Bytes)
			{
				// Read again field by field: that path alone decides whether the chunk is refused.
				Archive.ClearError();
				bOutFromBlock = false;
				return false;
			}
			uint32 Kind = 0;
			int32 Size = 0;
			std::memcpy(&Kind, Bytes, sizeof(Kind));
			std::memcpy(&Size, Bytes + ChunkKindSize, sizeof(Size));
			const int64 DataOffset = Pos + ChunkHeadSize;
			if (Size < 0 || DataOffset + Size > FileSize)
			{
				return false;
			}
			const ELocalFileChunkKind Type = static_cast<ELocalFileChunkKind>(Kind);
			if (Type == ELocalFileChunkKind::Data)
			{
				FLocalFileDataChunkRecord DataChunk;
				std::memcpy(&DataChunk.Time1, Bytes + ChunkHeadSize, sizeof(DataChunk.Time1));
				std::memcpy(&DataChunk.Time2, Bytes + ChunkHeadSize + 4, sizeof(DataChunk.Time2));
				std::memcpy(&DataChunk.DiskSize, Bytes + ChunkHeadSize + 8, sizeof(DataChunk.DiskSize));
				std::memcpy(&DataChunk.MemorySize, Bytes + ChunkHeadSize + 12, sizeof(DataChunk.MemorySize));
				DataChunk.FileOffset = Pos + HeadAndFields;
				if (DataChunk.DiskSize < 0 || DataChunk.FileOffset + DataChunk.DiskSize > FileSize || DataChunk.MemorySize < 0)
				{
					return false;
				}
				DataChunk.ChunkIndex = AddChunkFromBlock(Type, Size, Pos);
				DataChunk.StreamOffset = Info.TotalStreamSize;
				Info.TotalStreamSize += DataChunk.MemorySize;
				// Its times are final (the block is only walked in files that store them).
				if (OverlapScan.Scanned == Info.DataChunks.Num())
				{
					OverlapScan.Add(DataChunk);
				}
				Info.DataChunks.Add(DataChunk);
			}
			else if (Type == ELocalFileChunkKind::Checkpoint || Type == ELocalFileChunkKind::Event)
			{
				FLocalFileEventRecord Event;
				if (!ReadEventFieldsFromBlock(Pos, Event))
				{
					return false;
				}
				Event.ChunkIndex = AddChunkFromBlock(Type, Size, Pos);
				(Type == ELocalFileChunkKind::Checkpoint ? Info.Checkpoints : Info.Events).Add(std::move(Event));
			}
			else
			{
				return false;
			}
			FollowStride(DataOffset + Size - Pos);
			Pos = DataOffset + Size;
			return true;
		}

		// The run of data chunks from Pos that lie whole in the block and pass every check of
		// ReadChunkFromBlock, as long as the lists have room for them: a recording is mostly such
		// runs. The records are built straight into the lists from plain loads of the block, with
		// the running values in locals; the first chunk that is anything else is left to the
		// caller. Only once the lists are sized, and never beyond their room, so that the lists are
		// sized and grown at the same chunks as by the walk one chunk at a time.
		// Kept out of line: inlined into the whole walk, its running values would live on the stack.
		[[gnu::noinline]] void ReadDataRunFromBlock(int64& InOutPos)
		{
			constexpr int64 HeadAndFields = ChunkHeadSize + DataChunkFieldsSize;
			TArray<FLocalFileChunkRecord>& Chunks = Info.Chunks;
			TArray<FLocalFileDataChunkRecord>& DataChunks = Info.DataChunks;
			int64 Room = std::min(Chunks.Max() - Chunks.Num(), DataChunks.Max() - DataChunks.Num());
			const int64 BlockEnd = BlockStart + BlockLen;
			const int64 Size = FileSize;
			int64 Pos = InOutPos;
			if (Room <= 0 || Pos < BlockStart || BlockEnd - Pos < HeadAndFields)
			{
				return;
			}
			const uint8* const Data = BlockData;
			const int64 DataStart = BlockStart;
			int64 StreamSize = Info.TotalStreamSize;
			FOverlapScan Scan = OverlapScan;
			const bool bScan = Scan.Scanned == DataChunks.Num();
			const int64 RunStart = Pos;
			int64 LastStride = 0;
			int32 ChunkIndex = Chunks.Num();
			while (Room > 0 && BlockEnd - Pos >= HeadAndFields)
			{
				const uint8* const Bytes = Data + (Pos - DataStart);
				uint32 Kind;
				int32 BodySize;
				uint32 Time1;
				uint32 Time2;
				int32 DiskSize;
				int32 MemorySize;
				std::memcpy(&Kind, Bytes, sizeof(Kind));
				std::memcpy(&BodySize, Bytes + ChunkKindSize, sizeof(BodySize));
				std::memcpy(&Time1, Bytes + ChunkHeadSize, sizeof(Time1));
				std::memcpy(&Time2, Bytes + ChunkHeadSize + 4, sizeof(Time2));
				std::memcpy(&DiskSize, Bytes + ChunkHeadSize + 8, sizeof(DiskSize));
				std::memcpy(&MemorySize, Bytes + ChunkHeadSize + 12, sizeof(MemorySize));
				const int64 DataOffset = Pos + ChunkHeadSize;
				const int64 FileOffset = Pos + HeadAndFields;
				// One test for all: any negative size sets the sign bit of the or.
				if (Kind != static_cast<uint32>(ELocalFileChunkKind::Data) || (BodySize | DiskSize | MemorySize) < 0 || DataOffset + BodySize > Size || FileOffset + DiskSize > Size)
				{
					break;
				}
				Chunks.Add(FLocalFileChunkRecord{ELocalFileChunkKind::Data, BodySize, Pos, DataOffset});
				DataChunks.Add(FLocalFileDataChunkRecord{ChunkIndex++, Time1, Time2, DiskSize, MemorySize, FileOffset, StreamSize});
				StreamSize += MemorySize;
				if (bScan)
				{
					Scan.Add(Time1, Time2);
				}
				LastStride = ChunkHeadSize + BodySize;
				Pos = DataOffset + BodySize;
				--Room;
			}
			if (Pos != RunStart)
			{
				FollowStride(LastStride);
				bMayBeTorn = Info.bIsLive;
				Info.TotalStreamSize = StreamSize;
				OverlapScan = Scan;
				InOutPos = Pos;
			}
		}

		// An event's or checkpoint's fields, from the block or (when they run past its end) from
		// a block read anew at the chunk.
		bool ReadEventFieldsFromBlock(int64 Pos, FLocalFileEventRecord& Event)
		{
			const int64 MaxSerializeSize = Archive.GetMaxSerializeSize();
			for (int32 Attempt = 0; Attempt < 2; ++Attempt)
			{
				const int64 Held = BlockStart + BlockLen - Pos;
				if (Attempt == 1 && (BlockStart == Pos || FileSize - Pos <= Held || !BlockBytes(Pos, Held + 1)))
				{
					Archive.ClearError();
					return false;
				}
				FBlockCursor Cursor{BlockData + (Pos - BlockStart) + ChunkHeadSize, BlockData + BlockLen};
				if (Cursor.TakeString(Event.Id, MaxSerializeSize) && Cursor.TakeString(Event.Group, MaxSerializeSize) && Cursor.TakeString(Event.Metadata, MaxSerializeSize) &&
					Cursor.Take(&Event.Time1, sizeof(Event.Time1)) && Cursor.Take(&Event.Time2, sizeof(Event.Time2)) && Cursor.Take(&Event.DiskSize, sizeof(Event.DiskSize)))
				{
					Event.FileOffset = BlockStart + (Cursor.At - BlockData);
					return Event.DiskSize >= 0 && Event.FileOffset + Event.DiskSize <= FileSize;
				}
			}
			return false;
		}

		int32 AddChunkFromBlock(ELocalFileChunkKind Type, int32 Size, int64 Pos)
		{
			ReserveLists(Pos);
			bMayBeTorn = Info.bIsLive;
			const int32 ChunkIndex = Info.Chunks.Emplace();
			FLocalFileChunkRecord& Chunk = Info.Chunks[ChunkIndex];
			Chunk.Type = Type;
			Chunk.Size = Size;
			Chunk.StartOffset = Pos;
			Chunk.DataOffset = Pos + ChunkHeadSize;
			return ChunkIndex;
		}

		// Leaves the torn chunk (the last one listed, with its record) out of the index.
		EChunkStep EndAtTornChunk(int64 ChunkStart, std::optional<uint32> ChunkKind)
		{
			DropLastChunk(ChunkStart);
			HOST_LOG(LogLocalFileReplay, Verbose, u"ReadReplayInfo: Live replay ends in an incomplete chunk at offset %lld; the index ends before it", ChunkStart);
			AddProblem(ELocalFileReplayProblemKind::TornTail, ELocalFileReplayProblemSeverity::Finding, ChunkStart,
				FString::Printf(u"the replay is live and its last chunk, at offset %lld, is incomplete: it is left out", ChunkStart), Info.Chunks.Num(), ChunkKind);
			return EChunkStep::End;
		}

		// A chunk that fails a check: refused, or, for a salvage read, the end of the index.
		EChunkStep RefuseChunk(ELocalFileReplayProblemKind Kind, int64 Offset, FString Reason, bool bSetError, int32 ChunkIndex)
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
		void DropLastChunk(int64 ChunkStart)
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

		EChunkStep ReadChunk()
		{
			const int64 ChunkStart = Archive.Tell();
			bMayBeTorn = Info.bIsLive && !Archive.IsError();
			if (bMayBeTorn && FileSize - ChunkStart < ChunkHeadSize)
			{
				return EndAtTornChunk(ChunkStart, std::nullopt);
			}

			ReserveLists(ChunkStart);
			uint32 ChunkKind = 0;
			Archive << ChunkKind;
			const int32 ChunkIndex = Info.Chunks.Emplace();
			FLocalFileChunkRecord& Chunk = Info.Chunks[ChunkIndex];
			Chunk.Type = static_cast<ELocalFileChunkKind>(ChunkKind);
			Archive << Chunk.Size;
			Chunk.StartOffset = ChunkStart;
			Chunk.DataOffset = Archive.Tell();

			if (Chunk.Size >= 0 && Chunk.DataOffset + Chunk.Size > FileSize && bMayBeTorn && !Archive.IsError())
			{
				return EndAtTornChunk(ChunkStart, ChunkKind);
			}
			// A power cut can leave the space the recorder was writing into as zeros, which read
			// as an empty header chunk; the recorder never writes an empty header. Whatever follows
			// them (the later sectors of a write whose first ones never landed, say) is past the
			// last chunk the recording completed.
			if (bMayBeTorn && !Archive.IsError() && Chunk.Type == ELocalFileChunkKind::Header && Chunk.Size == 0)
			{
				return EndAtTornChunk(ChunkStart, ChunkKind);
			}
			if (Chunk.Size < 0 || Chunk.DataOffset + Chunk.Size > FileSize)
			{
				return RefuseChunk(ELocalFileReplayProblemKind::ChunkSize, ChunkStart, FString::Printf(u"ReadReplayInfo: Invalid chunk size: %lld", static_cast<int64>(Chunk.Size)), true, ChunkIndex);
			}

			const EChunkStep Step = ReadChunkBody(ChunkIndex);
			if (Step != EChunkStep::Next)
			{
				return Step;
			}

			if (Archive.IsError())
			{
				if (bMayBeTorn)
				{
					return EndAtTornChunk(ChunkStart, ChunkKind);
				}
				return RefuseChunk(ELocalFileReplayProblemKind::ArchiveError, ChunkStart, FString(u"ReadReplayInfo: Archive error after parsing chunk"), false, ChunkIndex);
			}

			// The body may be longer than its fields (an event rewritten by a shorter one).
			const FLocalFileChunkRecord& Read = Info.Chunks[ChunkIndex];
			FollowStride(Read.DataOffset + Read.Size - ChunkStart);
			Archive.Seek(Read.DataOffset + Read.Size);
			return EChunkStep::Next;
		}

		EChunkStep ReadChunkBody(int32 ChunkIndex)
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
		EChunkStep TakeLaterHeader(int32 ChunkIndex)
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
		EChunkStep StoredBytesPastTheEnd(int32 ChunkIndex, ELocalFileReplayProblemKind Kind, FString Reason)
		{
			const FLocalFileChunkRecord& Chunk = Info.Chunks[ChunkIndex];
			if (bMayBeTorn)
			{
				return EndAtTornChunk(Chunk.StartOffset, static_cast<uint32>(Chunk.Type));
			}
			return RefuseChunk(Kind, Chunk.StartOffset, std::move(Reason), true, ChunkIndex);
		}

		EChunkStep ReadDataChunk(int32 ChunkIndex)
		{
			const FLocalFileChunkRecord& Chunk = Info.Chunks[ChunkIndex];
			FLocalFileDataChunkRecord& DataChunk = Info.DataChunks.AddDefaulted_GetRef();
			DataChunk.ChunkIndex = ChunkIndex;
			DataChunk.StreamOffset = Info.TotalStreamSize;

			if (HasVersion(Version, ELocalFileFormatVersion::DataChunkTimes))
			{
				Archive << DataChunk.Time1 << DataChunk.Time2 << DataChunk.DiskSize;
			}
			else
			{
				DataChunk.DiskSize = Chunk.Size;
			}

			if (HasVersion(Version, ELocalFileFormatVersion::EncryptionSupport))
			{
				Archive << DataChunk.MemorySize;
				DataChunk.FileOffset = Archive.Tell();
			}
			else
			{
				DataChunk.FileOffset = Archive.Tell();
				DataChunk.MemorySize = (Info.bCompressed && Options.DecompressedSizeBackCompat) ? Options.DecompressedSizeBackCompat(Archive) : (Info.bCompressed ? 0 : DataChunk.DiskSize);
			}

			if (bMayBeTorn && Archive.IsError())
			{
				return EndAtTornChunk(Chunk.StartOffset, static_cast<uint32>(Chunk.Type));
			}
			if (DataChunk.DiskSize < 0 || DataChunk.FileOffset + DataChunk.DiskSize > FileSize)
			{
				if (DataChunk.DiskSize >= 0)
				{
					return StoredBytesPastTheEnd(ChunkIndex, ELocalFileReplayProblemKind::DataChunkDiskSize,
						FString::Printf(u"ReadReplayInfo: Invalid stream chunk disk size: %lld", static_cast<int64>(DataChunk.DiskSize)));
				}
				return RefuseChunk(ELocalFileReplayProblemKind::DataChunkDiskSize, Chunk.StartOffset, FString::Printf(u"ReadReplayInfo: Invalid stream chunk disk size: %lld", static_cast<int64>(DataChunk.DiskSize)),
					true, ChunkIndex);
			}
			if (DataChunk.MemorySize < 0)
			{
				return RefuseChunk(ELocalFileReplayProblemKind::DataChunkMemorySize, Chunk.StartOffset, FString::Printf(u"ReadReplayInfo: Invalid stream chunk memory size: %d", DataChunk.MemorySize), true,
					ChunkIndex);
			}
			Info.TotalStreamSize += DataChunk.MemorySize;
			return EChunkStep::Next;
		}

		EChunkStep ReadEventChunk(int32 ChunkIndex)
		{
			const FLocalFileChunkRecord& Chunk = Info.Chunks[ChunkIndex];
			const bool bCheckpoint = Chunk.Type == ELocalFileChunkKind::Checkpoint;
			FLocalFileEventRecord& Event = (bCheckpoint ? Info.Checkpoints : Info.Events).AddDefaulted_GetRef();
			Event.ChunkIndex = ChunkIndex;
			Archive << Event.Id << Event.Group << Event.Metadata << Event.Time1 << Event.Time2 << Event.DiskSize;
			Event.FileOffset = Archive.Tell();

			if (bMayBeTorn && Archive.IsError())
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

		// Old files keep no times in their data chunks: each chunk spans the gap between two
		// checkpoints, the last one running to the end of the replay.
		void FillOldDataChunkTimes()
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

		void AddFinding(ELocalFileReplayProblemKind Kind, int32 ChunkIndex, FString Reason)
		{
			const FLocalFileChunkRecord& Chunk = Info.Chunks[ChunkIndex];
			AddProblem(Kind, ELocalFileReplayProblemSeverity::Finding, Chunk.StartOffset, std::move(Reason), ChunkIndex, static_cast<uint32>(Chunk.Type));
		}

		// What names the record; it is made only for a finding, not once per record.
		template <typename FWhat>
		void ReportPayloadPlace(const FWhat& What, int32 ChunkIndex, int64 FileOffset, int32 DiskSize)
		{
			const FLocalFileChunkRecord& Chunk = Info.Chunks[ChunkIndex];
			if (FileOffset + DiskSize > Chunk.DataOffset + Chunk.Size)
			{
				AddFinding(ELocalFileReplayProblemKind::PayloadOutsideChunk, ChunkIndex, FString::Printf(u"%s: its %d stored bytes at offset %lld run outside its chunk", What(), DiskSize, FileOffset));
			}
		}

		// A live replay's head may lag behind its chunks; a complete one's length is final.
		template <typename FWhat>
		void ReportLateTime(const FWhat& What, const TCHAR* Verb, int32 ChunkIndex, uint32 TimeInMS)
		{
			if (!Info.bIsLive && TimeInMS > Info.LengthInMS)
			{
				AddFinding(ELocalFileReplayProblemKind::TimePastLength, ChunkIndex, FString::Printf(u"%s %s %u ms, after the replay's length of %u ms", What(), Verb, TimeInMS, Info.LengthInMS));
			}
		}

		// What the module plays through but a reader of the file should know. Only the report
		// has these; the log never showed them.
		void ReportFindings()
		{
			if (!Report)
			{
				return;
			}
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

		int64 ChunkStartOf(int32 ChunkIndex) const { return Info.Chunks.IsValidIndex(ChunkIndex) ? Info.Chunks[ChunkIndex].StartOffset : 0; }

		// Overlap, duplicate ids, the header chunk, and the summary line.
		bool CheckIndexRules(bool bMagic)
		{
			const int32 Overlapping = FindOverlappingDataChunk(Info.DataChunks, OverlapScan);
			if (Overlapping != INDEX_NONE)
			{
				const int32 ChunkIndex = Info.DataChunks[Overlapping].ChunkIndex;
				return Refuse(ELocalFileReplayProblemKind::OverlappingDataChunks, ChunkStartOf(ChunkIndex), FString(u"ReadReplayInfo: Found overlapping data chunks"), true, ChunkIndex);
			}

			// The ids stay where they are in the index: the set only points at them, from a table
			// with open addressing (a node per id would be one allocation and free per checkpoint).
			const int32 NumCheckpoints = Info.Checkpoints.Num();
			int32 TableBits = 4;
			while ((size_t(1) << TableBits) < 2 * static_cast<size_t>(NumCheckpoints))
			{
				++TableBits;
			}
			const size_t Mask = (size_t(1) << TableBits) - 1;
			std::vector<const FString*> CheckpointIds(NumCheckpoints > 0 ? Mask + 1 : 0, nullptr);
			for (const FLocalFileEventRecord& Checkpoint : Info.Checkpoints)
			{
				size_t Slot = IdSlot(Checkpoint.Id, TableBits);
				for (; CheckpointIds[Slot]; Slot = (Slot + 1) & Mask)
				{
					if (FStringIgnoreCaseKeyFuncs::Matches(*CheckpointIds[Slot], Checkpoint.Id))
					{
						return Refuse(ELocalFileReplayProblemKind::DuplicateCheckpointId, ChunkStartOf(Checkpoint.ChunkIndex),
							FString::Printf(u"ReadReplayInfo: Found duplicate checkpoint id: %s", Checkpoint.Id), true, Checkpoint.ChunkIndex);
					}
				}
				CheckpointIds[Slot] = &Checkpoint.Id;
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
	};
}

const FLocalFileReplayProblem* FLocalFileReplayReport::FindRefusal() const
{
	for (const FLocalFileReplayProblem& Problem : Problems)
	{
		if (Problem.IsRefusal())
		{
			return &Problem;
		}
	}
	return nullptr;
}

const FLocalFileReplayProblem* FLocalFileReplayReport::Find(ELocalFileReplayProblemKind Kind) const
{
	for (const FLocalFileReplayProblem& Problem : Problems)
	{
		if (Problem.Kind == Kind)
		{
			return &Problem;
		}
	}
	return nullptr;
}

bool FLocalFileReplayReader::Read(FArchive& Archive, FLocalFileReplayInfo& Info, FLocalFileReplaySerializationInfo& SerializationInfo, FLocalFileReplayReport* Report) const
{
	FReplayIndexParse Parse(Archive, Info, SerializationInfo, Options, Report);
	return Parse.ReadWholeFile();
}

bool FLocalFileReplayReader::ReadHead(FArchive& Archive, FLocalFileReplayInfo& Info, FLocalFileReplaySerializationInfo& SerializationInfo, FLocalFileReplayReport* Report) const
{
	FReplayIndexParse Parse(Archive, Info, SerializationInfo, Options, Report);
	bool bMagic = false;
	return Parse.ReadHead(bMagic) && bMagic && !Archive.IsError();
}

const TCHAR* FLocalFileReplayReader::ToString(ELocalFileReplayProblemKind Kind)
{
	switch (Kind)
	{
	case ELocalFileReplayProblemKind::EmptyFile: return u"EmptyFile";
	case ELocalFileReplayProblemKind::NotAReplay: return u"NotAReplay";
	case ELocalFileReplayProblemKind::CustomVersion: return u"CustomVersion";
	case ELocalFileReplayProblemKind::FriendlyName: return u"FriendlyName";
	case ELocalFileReplayProblemKind::EncryptionKeySize: return u"EncryptionKeySize";
	case ELocalFileReplayProblemKind::MissingEncryptionKey: return u"MissingEncryptionKey";
	case ELocalFileReplayProblemKind::ChunkSize: return u"ChunkSize";
	case ELocalFileReplayProblemKind::MultipleHeaders: return u"MultipleHeaders";
	case ELocalFileReplayProblemKind::DataChunkDiskSize: return u"DataChunkDiskSize";
	case ELocalFileReplayProblemKind::DataChunkMemorySize: return u"DataChunkMemorySize";
	case ELocalFileReplayProblemKind::CheckpointDiskSize: return u"CheckpointDiskSize";
	case ELocalFileReplayProblemKind::EventDiskSize: return u"EventDiskSize";
	case ELocalFileReplayProblemKind::ArchiveError: return u"ArchiveError";
	case ELocalFileReplayProblemKind::OverlappingDataChunks: return u"OverlappingDataChunks";
	case ELocalFileReplayProblemKind::DuplicateCheckpointId: return u"DuplicateCheckpointId";
	case ELocalFileReplayProblemKind::MissingHeader: return u"MissingHeader";
	case ELocalFileReplayProblemKind::OldFriendlyName: return u"OldFriendlyName";
	case ELocalFileReplayProblemKind::UnknownChunkKind: return u"UnknownChunkKind";
	case ELocalFileReplayProblemKind::TornTail: return u"TornTail";
	case ELocalFileReplayProblemKind::ReplacedHeader: return u"ReplacedHeader";
	case ELocalFileReplayProblemKind::ReversedTimeRange: return u"ReversedTimeRange";
	case ELocalFileReplayProblemKind::TimePastLength: return u"TimePastLength";
	case ELocalFileReplayProblemKind::PayloadOutsideChunk: return u"PayloadOutsideChunk";
	case ELocalFileReplayProblemKind::DecodedSizeMismatch: return u"DecodedSizeMismatch";
	case ELocalFileReplayProblemKind::CheckpointMetadata: return u"CheckpointMetadata";
	case ELocalFileReplayProblemKind::DamagedChunk: return u"DamagedChunk";
	}
	return u"Unknown";
}
