// Recovery of cut-off and damaged replays (LocalFileReplayRecovery.h).
//
// The reader decides what the file holds and where its sound part ends: a live file's torn tail
// (a cut chunk or chunk head, or the zeros a power cut leaves) or, in its salvage read, the first
// chunk that fails a check, is reported with its offset and left out of the index. The salvage
// scan then looks past it for chunks that lie as a recording writes them; the reader's refusals
// of the head and of the whole index stand.

#include "LocalFileReplayRecovery.h"

#include "HAL/FileManager.h"
#include "LocalFileChunkBody.h"
#include "LocalFileReplayFormat.h"
#include "LocalFileReplayNames.h"
#include "LocalFileReplayReader.h"
#include "LocalFileReplayWriter.h"
#include "LocalFileSalvageScan.h"
#include "Misc/Paths.h"

#include <algorithm>
#include <memory>
#include <optional>

using namespace LocalFileReplayFormat;

namespace
{
	// The first End bytes of a file, read as a file of that size: for the index of what lies
	// before a chunk.
	class FPrefixReader final : public FArchive
	{
	public:
		FPrefixReader(FArchive& InInner, int64 InEnd) : Inner(InInner), End(InEnd) { SetIsLoading(true); }

		virtual void Serialize(void* V, int64 Num) override
		{
			if (IsError() || Num < 0 || Inner.Tell() + Num > End)
			{
				SetError();
				return;
			}
			Inner.Serialize(V, Num);
			if (Inner.IsError())
			{
				Inner.ClearError();
				SetError();
			}
		}
		virtual void Seek(int64 InPos) override { Inner.Seek(InPos); }
		virtual int64 Tell() override { return Inner.Tell(); }
		virtual int64 TotalSize() override { return End; }
		virtual int64 GetLoadedBytes(const uint8*& OutBytes) override { return std::max<int64>(0, std::min(Inner.GetLoadedBytes(OutBytes), End - Inner.Tell())); }
		virtual void SetReadBlockSize(int64 Bytes) override { Inner.SetReadBlockSize(Bytes); }

	private:
		FArchive& Inner;
		int64 End;
	};

	FLocalFileRecoverReport Refuse(FLocalFileRecoverReport Report, ELocalFileRecoverResult Result, FString Message)
	{
		Report.Result = Result;
		Report.Message = std::move(Message);
		Report.bUnchanged = true;
		return Report;
	}

	// The end of the head: where the first chunk starts, or the whole prefix when there is none.
	int64 HeadEnd(const FLocalFileReplayInfo& Info, int64 End) { return Info.Chunks.Num() > 0 ? Info.Chunks[0].StartOffset : End; }

	using FSerializationInfo = FLocalFileReplaySerializationInfo;
	// What a step returns: set when the recovery ends there, with the report to hand back.
	using FRefusal = std::optional<FLocalFileRecoverReport>;

	// The file, open for reading; its size goes into the report. It is read where it lies, so that
	// its size is limited by nothing but the disk.
	FRefusal OpenFile(const FString& Filename, FLocalFileRecoverReport& Report, std::unique_ptr<FArchive>& OutReader)
	{
		OutReader = IFileManager::Get().CreateFileReader(Filename, FILEREAD_AllowWrite);
		if (!OutReader)
		{
			return Refuse(Report, ELocalFileRecoverResult::Unrecoverable, FString(u"it cannot be opened"));
		}
		Report.FileSize = OutReader->TotalSize();
		if (Report.FileSize <= 0)
		{
			return Refuse(Report, ELocalFileRecoverResult::Unrecoverable, FString(u"it is empty"));
		}
		return std::nullopt;
	}

	// Where the sound part of the file ends, and what else the salvage read found.
	struct FWrittenPart
	{
		int64 End = 0;
		// A live file's torn tail ends it; or a chunk that fails a check (DamageReason says how).
		bool bTornTail = false;
		bool bDamaged = false;
		FString DamageReason;
		// Header chunks the reader skipped because a later one replaced them.
		TArray<int32> ReplacedHeaders;
		// The first data chunk of a plain replay whose decoded size differs from its stored size.
		int32 SizeMismatchChunk = INDEX_NONE;
	};

	FRefusal ReadWrittenPart(FArchive& Archive, const FLocalFileRecoverReport& Report, FLocalFileReplayInfo& Info, FSerializationInfo& Serialization, FWrittenPart& Out)
	{
		FLocalFileReplayReport Found;
		FLocalFileReplayReadOptions ReadOptions;
		ReadOptions.bEndAtDamage = true;
		if (!FLocalFileReplayReader(ReadOptions).Read(Archive, Info, Serialization, &Found))
		{
			const FLocalFileReplayProblem* Refusal = Found.FindRefusal();
			if (!Refusal || Refusal->ChunkIndex == INDEX_NONE)
			{
				return Refuse(Report, ELocalFileRecoverResult::Unrecoverable, FString(u"its head cannot be read or it holds no header chunk"));
			}
			return Refuse(Report, ELocalFileRecoverResult::Unrecoverable,
				FString::Printf(u"it is damaged at offset %lld (%s), which no salvage can mend", static_cast<int64>(Refusal->Offset), Refusal->Reason));
		}
		Out.End = Report.FileSize;
		for (const FLocalFileReplayProblem& Problem : Found.Problems)
		{
			switch (Problem.Kind)
			{
			case ELocalFileReplayProblemKind::TornTail:
			case ELocalFileReplayProblemKind::DamagedChunk:
				Out.End = Problem.Offset;
				Out.bTornTail = Problem.Kind == ELocalFileReplayProblemKind::TornTail;
				Out.bDamaged = !Out.bTornTail;
				Out.DamageReason = Problem.Reason;
				break;
			case ELocalFileReplayProblemKind::ReplacedHeader:
				if (Info.Chunks.IsValidIndex(Problem.ChunkIndex))
				{
					Out.ReplacedHeaders.Add(Problem.ChunkIndex);
				}
				break;
			case ELocalFileReplayProblemKind::DecodedSizeMismatch:
				if (Out.SizeMismatchChunk == INDEX_NONE)
				{
					Out.SizeMismatchChunk = Problem.ChunkIndex;
				}
				break;
			default: break;
			}
		}
		return std::nullopt;
	}

	struct FPayloadRef
	{
		FLocalFilePayloadChunk Chunk;
		int64 FileOffset = 0;
		int32 DiskSize = 0;
		int64 ChunkStart = 0;
	};

	// The stored bytes of a payload; false when they cannot be read.
	bool ReadPayload(FArchive& Source, const FPayloadRef& Ref, TArray<uint8>& OutStored)
	{
		OutStored.SetNumUninitialized(std::max(Ref.DiskSize, 0));
		Source.Seek(Ref.FileOffset);
		Source.Serialize(OutStored.GetData(), OutStored.Num());
		const bool bRead = !Source.IsError();
		Source.ClearError();
		return bRead;
	}

	// A plain replay whose data chunk decodes to another size than it stores may have lost its
	// compressed flag: when that chunk's bytes decompress, nothing read as plain would play.
	FRefusal CheckPlainSizes(FArchive& Source, const FLocalFileRecoverOptions& Options, const FLocalFileReplayInfo& Info, const FWrittenPart& Part, const FLocalFileRecoverReport& Report)
	{
		if (Part.SizeMismatchChunk == INDEX_NONE || !Options.OpensPayload)
		{
			return std::nullopt;
		}
		const FLocalFileDataChunkRecord* Data = Info.DataChunks.FindByPredicate([&Part](const FLocalFileDataChunkRecord& Record) { return Record.ChunkIndex == Part.SizeMismatchChunk; });
		TArray<uint8> Stored;
		if (!Data || !ReadPayload(Source, FPayloadRef{FLocalFilePayloadChunk{ELocalFileChunkKind::Data, Data->ChunkIndex}, Data->FileOffset, Data->DiskSize, 0}, Stored) ||
			!Options.OpensPayload(FLocalFilePayloadChunk{ELocalFileChunkKind::Data, Data->ChunkIndex}, TArrayView<const uint8>(), true, false, Stored))
		{
			return std::nullopt;
		}
		return Refuse(Report, ELocalFileRecoverResult::Unrecoverable,
			FString::Printf(u"its head says its payloads are stored plain, but the data chunk at offset %lld is compressed: its flags do not match its payloads",
				Info.Chunks[Data->ChunkIndex].StartOffset));
	}

	bool PayloadsAreEncoded(const FLocalFileRecoverOptions& Options, const FLocalFileReplayInfo& Info) { return Options.OpensPayload && (Info.bCompressed || Info.bEncrypted); }

	FPayloadRef DataPayload(ELocalFileChunkKind Kind, int32 ChunkIndex, int64 ChunkStart, const FLocalFileDataChunkRecord& Data)
	{
		return FPayloadRef{FLocalFilePayloadChunk{Kind, ChunkIndex, Data.MemorySize > 0 ? int64(Data.MemorySize) : int64(-1)}, Data.FileOffset, Data.DiskSize, ChunkStart};
	}
	FPayloadRef EventPayload(ELocalFileChunkKind Kind, int32 ChunkIndex, int64 ChunkStart, const FLocalFileEventRecord& Event)
	{
		return FPayloadRef{FLocalFilePayloadChunk{Kind, ChunkIndex}, Event.FileOffset, Event.DiskSize, ChunkStart};
	}

	// Every payload of the index (data chunks', checkpoints' and events'), in file order.
	TArray<FPayloadRef> PayloadsOf(const FLocalFileReplayInfo& Info)
	{
		TArray<FPayloadRef> Payloads;
		Payloads.Reserve(Info.DataChunks.Num() + Info.Checkpoints.Num() + Info.Events.Num());
		for (const FLocalFileDataChunkRecord& Data : Info.DataChunks)
		{
			Payloads.Add(DataPayload(ELocalFileChunkKind::Data, Data.ChunkIndex, Info.Chunks[Data.ChunkIndex].StartOffset, Data));
		}
		for (const TArray<FLocalFileEventRecord>* List : {&Info.Checkpoints, &Info.Events})
		{
			const ELocalFileChunkKind Kind = List == &Info.Checkpoints ? ELocalFileChunkKind::Checkpoint : ELocalFileChunkKind::Event;
			for (const FLocalFileEventRecord& Event : *List)
			{
				Payloads.Add(EventPayload(Kind, Event.ChunkIndex, Info.Chunks[Event.ChunkIndex].StartOffset, Event));
			}
		}
		std::sort(Payloads.begin(), Payloads.end(), [](const FPayloadRef& A, const FPayloadRef& B) { return A.Chunk.ChunkIndex < B.Chunk.ChunkIndex; });
		return Payloads;
	}

	// What a power cut leaves where a write never landed: zeros, a 512-byte sector at a time. True
	// when the payload's part of some sector is zeros, 16 bytes or more of them (as many as no
	// sealed or compressed payload holds in a row but by a chance too small to count).
	bool HoldsALostSector(const TArray<uint8>& Stored, int64 FileOffset)
	{
		constexpr int64 SectorBytes = 512;
		constexpr int64 LeastZeros = 16;
		for (int64 From = 0; From < Stored.Num();)
		{
			const int64 SectorEnd = std::min<int64>(Stored.Num(), ((FileOffset + From) / SectorBytes + 1) * SectorBytes - FileOffset);
			if (SectorEnd - From >= LeastZeros && std::all_of(Stored.GetData() + From, Stored.GetData() + SectorEnd, [](uint8 Byte) { return Byte == 0; }))
			{
				return true;
			}
			From = SectorEnd;
		}
		return false;
	}

	// Whether the head's flags and the key hold although the first payload (in Stored) does not
	// open: a later payload decoded with the same flags opens (an event's is never decompressed,
	// so it vouches for the key alone), or, in an encrypted replay, every payload that does not
	// open holds a lost sector's zeros (a payload stored plain may hold zeros of its own). Reads
	// the later payloads until one opens; bOutRead false when one cannot be read.
	bool FlagsAndKeyHold(FArchive& Source, const FLocalFileRecoverOptions& Options, const FLocalFileReplayInfo& Info, const TArray<FPayloadRef>& Payloads, TArray<uint8>& Stored,
		bool& bOutRead)
	{
		const bool bFirstDecompresses = Info.bCompressed && Payloads[0].Chunk.Kind != ELocalFileChunkKind::Event;
		bool bAllLost = Info.bEncrypted && HoldsALostSector(Stored, Payloads[0].FileOffset);
		for (int32 Later = 1; Later < Payloads.Num(); ++Later)
		{
			const FPayloadRef& Payload = Payloads[Later];
			bOutRead = ReadPayload(Source, Payload, Stored);
			if (!bOutRead)
			{
				return false;
			}
			const bool bOpens = Options.OpensPayload(Payload.Chunk, Info.EncryptionKey, Info.bCompressed, Info.bEncrypted, Stored);
			if (bOpens && (!bFirstDecompresses || Payload.Chunk.Kind != ELocalFileChunkKind::Event))
			{
				return true;
			}
			bAllLost = bAllLost && (bOpens || HoldsALostSector(Stored, Payload.FileOffset));
		}
		return bAllLost;
	}

	// The index and the sound part of the file end at End, before a chunk that is left out (its
	// payload does not open): the index of the bytes before it, the key found kept.
	FRefusal EndIndexAt(FArchive& Source, int64 End, FString Reason, const FLocalFileRecoverReport& Report, FLocalFileReplayInfo& Info, FSerializationInfo& Serialization, FWrittenPart& Part)
	{
		Source.Seek(0);
		FPrefixReader Prefix(Source, End);
		FLocalFileReplayInfo Before;
		FSerializationInfo BeforeSerialization;
		FWrittenPart BeforePart;
		if (FRefusal Refused = ReadWrittenPart(Prefix, Report, Before, BeforeSerialization, BeforePart))
		{
			return Refused;
		}
		Before.EncryptionKey = std::move(Info.EncryptionKey);
		BeforePart.End = End;
		// A recorder that was cut off leaves a torn tail; a finished file is damaged there.
		BeforePart.bTornTail = Info.bIsLive;
		BeforePart.bDamaged = !Info.bIsLive;
		BeforePart.DamageReason = std::move(Reason);
		Info = std::move(Before);
		Serialization = std::move(BeforeSerialization);
		Part = std::move(BeforePart);
		return std::nullopt;
	}

	// Every payload of the index opens with the head's flags and the key (its own, or the one
	// found); the index ends before the first that does not. In a live file that is a torn tail:
	// a power cut kept the chunk's head and size word and lost a sector of its payload (a kill
	// never leaves that: the size word is written last); in a finished one it is damage. Where it
	// is the first payload, the flags or the key may be wrong instead: the file is refused unless
	// they are shown to hold (FlagsAndKeyHold). Each payload is read once.
	FRefusal CheckPayloads(FArchive& Source, const FLocalFileRecoverOptions& Options, FLocalFileReplayInfo& Info, FSerializationInfo& Serialization, FWrittenPart& Part,
		const FLocalFileRecoverReport& Report)
	{
		if (!PayloadsAreEncoded(Options, Info))
		{
			return std::nullopt;
		}
		const TArray<FPayloadRef> Payloads = PayloadsOf(Info);
		TArray<uint8> Stored;
		auto Opens = [&](const FPayloadRef& Payload, bool& bOutRead) {
			bOutRead = ReadPayload(Source, Payload, Stored);
			return bOutRead && Options.OpensPayload(Payload.Chunk, Info.EncryptionKey, Info.bCompressed, Info.bEncrypted, Stored);
		};
		int32 Failed = 0;
		bool bRead = true;
		while (Failed < Payloads.Num() && Opens(Payloads[Failed], bRead))
		{
			++Failed;
		}
		if (!bRead)
		{
			return Refuse(Report, ELocalFileRecoverResult::Unrecoverable, FString(u"it cannot be read"));
		}
		if (Failed == Payloads.Num())
		{
			return std::nullopt;
		}
		if (Failed == 0 && !FlagsAndKeyHold(Source, Options, Info, Payloads, Stored, bRead))
		{
			if (!bRead)
			{
				return Refuse(Report, ELocalFileRecoverResult::Unrecoverable, FString(u"it cannot be read"));
			}
			if (Report.bKeyFound)
			{
				return Refuse(Report, ELocalFileRecoverResult::Unrecoverable, FString(u"the key kept for it does not open its first payload: it is not this replay's key"));
			}
			return Refuse(Report, ELocalFileRecoverResult::Unrecoverable,
				FString::Printf(u"its first payload (the chunk at offset %lld) does not decode with the head's flags and key: its flags do not match its payloads", Payloads[0].ChunkStart));
		}
		const int64 ChunkStart = Payloads[Failed].ChunkStart;
		return EndIndexAt(Source, ChunkStart, FString::Printf(u"the payload of the chunk at offset %lld does not open", ChunkStart), Report, Info, Serialization, Part);
	}

	using FGap = FLocalFileRecoverSpan;

	// What the recovered file will hold.
	struct FSalvagePlan
	{
		// Where the kept chunks end; everything after is dropped.
		int64 KeptEnd = 0;
		TArray<FGap> Gaps;
		int32 Chunks = 0;
		int32 DataChunks = 0;
		int64 StreamBytes = 0;
		int32 Checkpoints = 0;
		int32 Events = 0;
		// The end of the last data chunk, or the latest checkpoint or event when one comes later
		// (the recording reached that time; only its stream from the last data chunk on is lost).
		uint32 LengthInMS = 0;
		int64 DamagedBytes() const
		{
			int64 Bytes = 0;
			for (const FGap& Gap : Gaps)
			{
				Bytes += Gap.End - Gap.Start;
			}
			return Bytes;
		}
	};

	// How many cleared chunks fill the damage from GapStart up to Run: one, unless payloads are
	// bound to their chunk's index (an encrypted replay), when it is as many as make the run's first
	// payload open where it stands. 0 when its first payload opens at no place: the run is not
	// taken (a compressed one's must open as well). The run ends before the first later payload
	// that does not open at its place, as the index does (CheckPayloads).
	int32 FitRun(FArchive& Source, LocalFileSalvage::FRun& Run, int64 GapStart, int32 ChunksBefore, const FLocalFileRecoverOptions& Options, const FLocalFileReplayInfo& Info)
	{
		if (!PayloadsAreEncoded(Options, Info))
		{
			return 1;
		}
		int32 Cleared = 0;
		TArray<uint8> Stored;
		for (int32 Place = 0; Place < static_cast<int32>(Run.Chunks.size()); ++Place)
		{
			const LocalFileSalvage::FRunChunk& Chunk = Run.Chunks[Place];
			if (Chunk.Kind == ELocalFileChunkKind::Cleared)
			{
				continue;
			}
			FPayloadRef Ref = Chunk.Kind == ELocalFileChunkKind::Data ? DataPayload(Chunk.Kind, INDEX_NONE, Chunk.Start, Chunk.Data) : EventPayload(Chunk.Kind, INDEX_NONE, Chunk.Start, Chunk.Event);
			const bool bRead = ReadPayload(Source, Ref, Stored);
			if (Cleared > 0)
			{
				Ref.Chunk.ChunkIndex = ChunksBefore + Cleared + Place;
				if (!bRead || !Options.OpensPayload(Ref.Chunk, Info.EncryptionKey, Info.bCompressed, Info.bEncrypted, Stored))
				{
					Run.End = Chunk.Start;
					Run.Chunks.resize(static_cast<size_t>(Place));
					break;
				}
				continue;
			}
			if (!bRead)
			{
				return 0;
			}
			// The damage took at least one chunk; as many as its bytes could have held at most.
			constexpr int64 MostChunksTried = 4096;
			const int64 MostCleared = Info.bEncrypted ? std::min<int64>((Run.Start - GapStart) / ChunkHeadSize, MostChunksTried) : 1;
			for (int32 Tried = 1; Tried <= MostCleared && Cleared == 0; ++Tried)
			{
				Ref.Chunk.ChunkIndex = ChunksBefore + Tried + Place;
				if (Options.OpensPayload(Ref.Chunk, Info.EncryptionKey, Info.bCompressed, Info.bEncrypted, Stored))
				{
					Cleared = Tried;
				}
			}
			if (Cleared == 0)
			{
				return 0;
			}
		}
		return std::max(Cleared, 1);
	}

	void AddToPlan(FSalvagePlan& Plan, ELocalFileChunkKind Kind, const FLocalFileDataChunkRecord* Data, const FLocalFileEventRecord* Event)
	{
		if (Kind == ELocalFileChunkKind::Data)
		{
			++Plan.DataChunks;
			Plan.StreamBytes += Data->MemorySize;
			Plan.LengthInMS = std::max(Plan.LengthInMS, Data->Time2);
		}
		else if (Kind == ELocalFileChunkKind::Checkpoint || Kind == ELocalFileChunkKind::Event)
		{
			++(Kind == ELocalFileChunkKind::Checkpoint ? Plan.Checkpoints : Plan.Events);
			Plan.LengthInMS = std::max({Plan.LengthInMS, Event->Time1, Event->Time2});
		}
	}

	// The chunks kept before the damage, and every run found after it, with the damage between.
	FRefusal PlanSalvage(FArchive& Source, const FLocalFileRecoverOptions& Options, const FLocalFileReplayInfo& Info, const FSerializationInfo& Serialization, const FWrittenPart& Part,
		const FLocalFileRecoverReport& Report, FSalvagePlan& Plan)
	{
		Plan.KeptEnd = Part.End;
		Plan.Chunks = Info.Chunks.Num();
		for (const FLocalFileDataChunkRecord& Data : Info.DataChunks)
		{
			AddToPlan(Plan, ELocalFileChunkKind::Data, &Data, nullptr);
		}
		for (const FLocalFileEventRecord& Checkpoint : Info.Checkpoints)
		{
			AddToPlan(Plan, ELocalFileChunkKind::Checkpoint, nullptr, &Checkpoint);
		}
		for (const FLocalFileEventRecord& Event : Info.Events)
		{
			AddToPlan(Plan, ELocalFileChunkKind::Event, nullptr, &Event);
		}
		if (Part.End >= Report.FileSize || !LocalFileSalvage::CanScan(Serialization.GetFormatVersion()))
		{
			return std::nullopt;
		}
		LocalFileSalvage::FKeptSoFar Kept = LocalFileSalvage::FKeptSoFar::From(Info);
		while (Plan.KeptEnd < Report.FileSize)
		{
			const int64 GapStart = Plan.KeptEnd;
			int32 Cleared = 0;
			const TFunction<bool(LocalFileSalvage::FRun&)> Accept = [&](LocalFileSalvage::FRun& Run) {
				Cleared = FitRun(Source, Run, GapStart, Plan.Chunks, Options, Info);
				return Cleared > 0;
			};
			bool bReadFailed = false;
			// A chunk head took the damage's first bytes at least.
			const std::optional<LocalFileSalvage::FRun> Run = LocalFileSalvage::FindRun(Source, GapStart + ChunkHeadSize, Report.FileSize, Kept, Accept, bReadFailed);
			if (bReadFailed)
			{
				return Refuse(Report, ELocalFileRecoverResult::Unrecoverable, FString(u"it cannot be read to its end"));
			}
			if (!Run)
			{
				break;
			}
			Plan.Gaps.Add(FGap{GapStart, Run->Start, Cleared});
			Plan.Chunks += Cleared + static_cast<int32>(Run->Chunks.size());
			for (const LocalFileSalvage::FRunChunk& Chunk : Run->Chunks)
			{
				AddToPlan(Plan, Chunk.Kind, &Chunk.Data, &Chunk.Event);
			}
			Plan.KeptEnd = Run->End;
		}
		return std::nullopt;
	}

	// What the plan keeps and drops, into the report.
	void DescribePlan(const FLocalFileReplayInfo& Info, const FSalvagePlan& Plan, FLocalFileRecoverReport& Report)
	{
		Report.bWasLive = Info.bIsLive;
		Report.DamagedBytes = Plan.DamagedBytes();
		Report.DamagedSpans = Plan.Gaps.Num();
		Report.Damage = Plan.Gaps;
		Report.DroppedBytes = Report.FileSize - Plan.KeptEnd + Report.DamagedBytes;
		Report.KeptBytes = Report.FileSize - Report.DroppedBytes;
		Report.FirstDamageOffset = Plan.Gaps.Num() > 0 ? Plan.Gaps[0].Start : (Plan.KeptEnd < Report.FileSize ? Plan.KeptEnd : -1);
		Report.LengthInMS = Plan.LengthInMS;
		Report.DataChunks = Plan.DataChunks;
		Report.Checkpoints = Plan.Checkpoints;
		Report.Events = Plan.Events;
		Report.StreamBytes = Plan.StreamBytes;
	}

	// The outcome and what the user is told of it.
	void DescribeOutcome(const FWrittenPart& Part, FLocalFileRecoverReport& Report)
	{
		const int64 DroppedAtEnd = Report.DroppedBytes - Report.DamagedBytes;
		FString Message;
		if (Report.DamagedSpans > 0)
		{
			Report.Result = ELocalFileRecoverResult::Salvaged;
			Message = FString::Printf(u"dropped %lld damaged bytes in %d place%s from offset %lld and kept the chunks found after them", Report.DamagedBytes, Report.DamagedSpans,
				Report.DamagedSpans == 1 ? u"" : u"s", Report.FirstDamageOffset);
			if (DroppedAtEnd > 0)
			{
				Message += FString::Printf(u"; dropped %lld bytes at the end", DroppedAtEnd);
			}
		}
		else if (DroppedAtEnd > 0 && Part.bTornTail)
		{
			Report.Result = ELocalFileRecoverResult::RecoveredTornTail;
			Message = FString::Printf(u"dropped a torn tail of %lld bytes", DroppedAtEnd);
		}
		else if (DroppedAtEnd > 0)
		{
			Report.Result = ELocalFileRecoverResult::Salvaged;
			Message = FString::Printf(u"dropped %lld bytes from offset %lld to the end (%s)", DroppedAtEnd, Report.FirstDamageOffset, Part.DamageReason);
		}
		else
		{
			Report.Result = ELocalFileRecoverResult::Recovered;
			Message = FString(u"finished the recording; nothing was lost");
		}
		Report.Message = std::move(Message);
	}

	// A live head holds zeros in place of the key; the recorder may have kept it elsewhere. The
	// found key must take the zeros' place exactly, or the head would change its length.
	FRefusal RestoreKey(const FString& Filename, const FLocalFileRecoverOptions& Options, FLocalFileReplayInfo& Info, FLocalFileRecoverReport& Report)
	{
		if (!Info.bEncrypted || !std::all_of(Info.EncryptionKey.begin(), Info.EncryptionKey.end(), [](uint8 Byte) { return Byte == 0; }))
		{
			return std::nullopt;
		}
		TArray<uint8> Key;
		if (!Options.FindKey || !Options.FindKey(Filename, Key) || Key.Num() != Info.EncryptionKey.Num() || Key.Num() == 0)
		{
			return Refuse(Report, ELocalFileRecoverResult::Unrecoverable, FString(u"it is encrypted and its key was never written, so it cannot be decrypted"));
		}
		Info.EncryptionKey = std::move(Key);
		Report.bKeyFound = true;
		return std::nullopt;
	}

	// The first Count bytes of Source into Out, a block at a time.
	bool CopyPrefix(FArchive& Source, FArchive& Out, int64 Count)
	{
		constexpr int64 BlockBytes = 1024 * 1024;
		TArray<uint8> Block;
		Block.SetNumUninitialized(static_cast<int32>(std::min(BlockBytes, Count)));
		Source.Seek(0);
		for (int64 Done = 0; Done < Count && !Source.IsError() && !Out.IsError();)
		{
			const int64 Step = std::min(BlockBytes, Count - Done);
			Source.Serialize(Block.GetData(), Step);
			Out.Serialize(Block.GetData(), Step);
			Done += Step;
		}
		return !Source.IsError() && !Out.IsError();
	}

	// The damaged bytes of Gap as cleared chunks: all but the last bare heads, the last one's body
	// the rest of the damage.
	void WriteClearedChunks(FArchive& Out, const FGap& Gap)
	{
		for (int32 Number = 0; Number < Gap.ClearedChunks; ++Number)
		{
			const bool bLast = Number + 1 == Gap.ClearedChunks;
			uint32 Kind = static_cast<uint32>(ELocalFileChunkKind::Cleared);
			int32 Size = bLast ? static_cast<int32>(Gap.End - Gap.Start - ChunkHeadSize * Gap.ClearedChunks) : 0;
			Out.Seek(Gap.Start + ChunkHeadSize * Number);
			Out << Kind << Size;
		}
	}

	// The kept bytes with the damage cleared, the finished head (not live, the found length) and
	// the replaced header chunks retired as the recorder would have, into a new file beside
	// Filename. The copy is made under a name nobody can guess or plant a link at, with the
	// original's permissions; OutTemporary is empty when it could not be created. False when it
	// cannot be written or the head would change its length.
	bool WriteKeptBytes(const FString& Filename, FString& OutTemporary, FArchive& Source, const FSalvagePlan& Plan, FLocalFileReplayInfo& Info,
		FSerializationInfo& Serialization, const TArray<int32>& ReplacedHeaders)
	{
		const int64 OldHeadEnd = HeadEnd(Info, Plan.KeptEnd);
		// Named LocalFileReplayNames::GetRecoveringFilename(Filename) and random characters.
		const FString Suffix = LocalFileReplayNames::GetRecoveringFilename(Filename).RightChop(Filename.Len());
		std::unique_ptr<FArchive> Out = IFileManager::Get().CreateTemporaryFileWriter(Filename, Suffix, OutTemporary);
		if (!Out)
		{
			return false;
		}
		if (!CopyPrefix(Source, *Out, Plan.KeptEnd))
		{
			Out->Close();
			return false;
		}
		for (const FGap& Gap : Plan.Gaps)
		{
			WriteClearedChunks(*Out, Gap);
		}
		Out->Seek(0);
		// The head states the file's own flags.
		const FString FixedName = FLocalFileReplayHeadWriter::FitFriendlyName(Info.FriendlyName, static_cast<int32>(MaxFriendlyNameLen));
		const bool bHead = FLocalFileReplayHeadWriter::Write(*Out, Info, Serialization, FixedName, FLocalFileReplayHeadFlags{Info.bCompressed, Info.bEncrypted});
		// The head keeps its length, or every chunk after it would be misread.
		const bool bSameLength = Out->Tell() == OldHeadEnd;
		bool bRetired = true;
		FLocalFileChunkWriter Chunks(*Out, Plan.KeptEnd);
		for (const int32 ChunkIndex : ReplacedHeaders)
		{
			bRetired = bRetired && Chunks.Retire(ChunkIndex, Info) == ELocalFileReplayResult::Success;
		}
		return Out->Close() && bHead && bSameLength && bRetired;
	}

	bool ReadIndex(const FString& File, FLocalFileReplayInfo& Info, FLocalFileReplayReport* Found = nullptr)
	{
		std::unique_ptr<FArchive> In = IFileManager::Get().CreateFileReader(File, FILEREAD_None);
		FSerializationInfo Serialization;
		return In && FLocalFileReplayReader().Read(*In, Info, Serialization, Found);
	}

	// In the copy, which reads as a finished replay now: gives each checkpoint after damage the
	// index of the data chunk that now follows it (a shorter number fits the old body; the payload
	// moves up, the rest of the body is ignored).
	bool RenumberCheckpoints(const FString& Temporary, const FSalvagePlan& Plan)
	{
		if (Plan.Gaps.IsEmpty())
		{
			return true;
		}
		FLocalFileReplayInfo Back;
		std::unique_ptr<FArchive> In = IFileManager::Get().CreateFileReader(Temporary, FILEREAD_None);
		FSerializationInfo Serialization;
		if (!In || !FLocalFileReplayReader().Read(*In, Back, Serialization))
		{
			return false;
		}
		struct FRenumber
		{
			int32 ChunkIndex;
			TArray<uint8> Fields;
			TArray<uint8> Payload;
		};
		TArray<FRenumber> Renumbered;
		const int64 FirstGap = Plan.Gaps[0].Start;
		int32 DataBefore = 0;
		for (const FLocalFileEventRecord& Checkpoint : Back.Checkpoints)
		{
			while (DataBefore < Back.DataChunks.Num() && Back.DataChunks[DataBefore].ChunkIndex < Checkpoint.ChunkIndex)
			{
				++DataBefore;
			}
			const FLocalFileChunkRecord& Chunk = Back.Chunks[Checkpoint.ChunkIndex];
			FString Metadata = LocalFileChunkBody::CheckpointMetadata(DataBefore);
			if (Chunk.StartOffset < FirstGap || !Checkpoint.Metadata.IsNumeric() || Checkpoint.Metadata == Metadata)
			{
				continue;
			}
			FRenumber& Entry = Renumbered.AddDefaulted_GetRef();
			Entry.ChunkIndex = Checkpoint.ChunkIndex;
			const int32 DiskSize = Checkpoint.DiskSize;
			const bool bBuilt = LocalFileChunkBody::AppendEvent(FLocalFileEventChunkFields{Checkpoint.Id, Checkpoint.Group, Metadata, Checkpoint.Time1, Checkpoint.Time2, DiskSize}, Entry.Fields);
			Entry.Payload.SetNumUninitialized(DiskSize);
			In->Seek(Checkpoint.FileOffset);
			In->Serialize(Entry.Payload.GetData(), DiskSize);
			if (!bBuilt || In->IsError() || Entry.Fields.Num() + int64(DiskSize) > Chunk.Size)
			{
				// It keeps its old number; the reader reports one that names no data chunk.
				Renumbered.Pop();
			}
		}
		In.reset();
		if (Renumbered.IsEmpty())
		{
			return true;
		}
		std::unique_ptr<FArchive> Out = IFileManager::Get().CreateFileWriter(Temporary, FILEWRITE_Append);
		if (!Out)
		{
			return false;
		}
		FLocalFileChunkWriter Chunks(*Out, Plan.KeptEnd);
		bool bDone = true;
		for (const FRenumber& Entry : Renumbered)
		{
			bDone = bDone && Chunks.Overwrite(Entry.ChunkIndex, FLocalFileChunkBody{Entry.Fields, Entry.Payload}, Back) == ELocalFileReplayResult::Success;
		}
		return Out->Close() && bDone;
	}

	bool WriteRecoveredCopy(const FString& Filename, FString& OutTemporary, FArchive& Source, const FSalvagePlan& Plan, FLocalFileReplayInfo& Info,
		FSerializationInfo& Serialization, const TArray<int32>& ReplacedHeaders)
	{
		// On the disk before it is renamed over the original: a rename can reach the disk before
		// the data of the file it names.
		return WriteKeptBytes(Filename, OutTemporary, Source, Plan, Info, Serialization, ReplacedHeaders) && RenumberCheckpoints(OutTemporary, Plan) &&
			IFileManager::Get().SyncFile(OutTemporary);
	}

	// The copy reads back as the finished replay the plan describes, nothing in it after its length.
	bool ReadsBackFinished(const FString& Temporary, const FSalvagePlan& Plan, const FLocalFileRecoverReport& Report)
	{
		FLocalFileReplayInfo Back;
		FLocalFileReplayReport Found;
		return ReadIndex(Temporary, Back, &Found) && !Back.bIsLive && Back.LengthInMS == Plan.LengthInMS && Back.Chunks.Num() == Plan.Chunks && Back.DataChunks.Num() == Plan.DataChunks &&
			Back.TotalStreamSize == Plan.StreamBytes && Back.Checkpoints.Num() == Report.Checkpoints && Back.Events.Num() == Report.Events &&
			!Found.Find(ELocalFileReplayProblemKind::TimePastLength);
	}
	// Writes the recovered copy beside the file, reads it back, and moves it over the file (closing
	// the source first); the report says how that went.
	FLocalFileRecoverReport ReplaceWithRecoveredCopy(const FString& Filename, std::unique_ptr<FArchive>& Source, const FSalvagePlan& Plan, FLocalFileReplayInfo& Info,
		FSerializationInfo& Serialization, const FWrittenPart& Part, FLocalFileRecoverReport Report)
	{
		IFileManager& FileManager = IFileManager::Get();
		const FString Folder = FPaths::GetPath(Filename);
		// The new file goes beside the old one, so that the rename stays on one volume.
		FString Temporary;
		Info.bIsLive = false;
		Info.LengthInMS = Plan.LengthInMS;
		const bool bReadsBack = WriteRecoveredCopy(Filename, Temporary, *Source, Plan, Info, Serialization, Part.ReplacedHeaders) && ReadsBackFinished(Temporary, Plan, Report);
		Source.reset();
		// The recorder may have come back meanwhile: its file is not replaced under it.
		if (!bReadsBack || FileManager.IsFileLocked(Filename) || !FileManager.Move(Filename, Temporary, true, false, false, true))
		{
			if (!Temporary.IsEmpty())
			{
				FileManager.Delete(Temporary, false, false, true);
			}
			return Refuse(Report, ELocalFileRecoverResult::WriteFailed, FString(u"the recovered file could not be written and read back; the original is unchanged"));
		}
		// Until the folder is on the disk a power cut may bring the original back, which still needs
		// whatever it needed before (a key file, say).
		if (!FileManager.SyncDirectory(Folder))
		{
			Report.Result = ELocalFileRecoverResult::WriteFailed;
			Report.bUnchanged = false;
			Report.Message = FString(u"the recovered file replaced the original, but the folder could not be synced to the disk");
			return Report;
		}

		DescribeOutcome(Part, Report);
		Report.bUnchanged = false;
		return Report;
	}
}

const TCHAR* LexToString(ELocalFileRecoverResult Result)
{
	switch (Result)
	{
	case ELocalFileRecoverResult::Recovered: return u"Recovered";
	case ELocalFileRecoverResult::RecoveredTornTail: return u"RecoveredTornTail";
	case ELocalFileRecoverResult::Salvaged: return u"Salvaged";
	case ELocalFileRecoverResult::StillRecording: return u"StillRecording";
	case ELocalFileRecoverResult::Unrecoverable: return u"Unrecoverable";
	case ELocalFileRecoverResult::WriteFailed: return u"WriteFailed";
	}
	return u"Invalid";
}

FLocalFileRecoverReport RecoverLocalFileReplay(const FString& Filename, const FLocalFileRecoverOptions& Options)
{
	FLocalFileRecoverReport Report;
	IFileManager& FileManager = IFileManager::Get();

	if (FileManager.IsFileLocked(Filename))
	{
		return Refuse(Report, ELocalFileRecoverResult::StillRecording, FString(u"it is still being recorded"));
	}

	std::unique_ptr<FArchive> Source;
	if (FRefusal Refused = OpenFile(Filename, Report, Source))
	{
		return *Refused;
	}

	FLocalFileReplayInfo Info;
	FSerializationInfo Serialization;
	FWrittenPart Part;
	if (FRefusal Refused = ReadWrittenPart(*Source, Report, Info, Serialization, Part))
	{
		return *Refused;
	}
	Report.bWasLive = Info.bIsLive;
	if (FRefusal Refused = CheckPlainSizes(*Source, Options, Info, Part, Report))
	{
		return *Refused;
	}
	const bool bComplete = !Info.bIsLive && Part.End == Report.FileSize;
	if (!bComplete)
	{
		if (FRefusal Refused = RestoreKey(Filename, Options, Info, Report))
		{
			return *Refused;
		}
	}
	if (FRefusal Refused = CheckPayloads(*Source, Options, Info, Serialization, Part, Report))
	{
		return *Refused;
	}
	if (bComplete && Part.End == Report.FileSize)
	{
		FSalvagePlan Whole;
		PlanSalvage(*Source, Options, Info, Serialization, Part, Report, Whole);
		DescribePlan(Info, Whole, Report);
		Report.LengthInMS = Info.LengthInMS;
		return Refuse(Report, ELocalFileRecoverResult::Recovered, FString(u"it is complete; nothing to do"));
	}
	FSalvagePlan Plan;
	if (FRefusal Refused = PlanSalvage(*Source, Options, Info, Serialization, Part, Report, Plan))
	{
		return *Refused;
	}
	DescribePlan(Info, Plan, Report);
	Report.RetiredHeaderChunks = Part.ReplacedHeaders.Num();
	if (Options.bDryRun)
	{
		DescribeOutcome(Part, Report);
		Report.Message = FString(u"dry run: nothing written; would have ") + Report.Message;
		return Report;
	}

	return ReplaceWithRecoveredCopy(Filename, Source, Plan, Info, Serialization, Part, std::move(Report));
}
