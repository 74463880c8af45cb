// Clips and conversions of stored replays (LocalFileReplayEditing.h).
//
// One engine does both: a plan says which chunks of the source the new file keeps (a conversion
// keeps every one but the cleared and unknown ones), what their checkpoint fields become and how
// payloads are stored; the writer then copies the kept chunks in the source's order, recoding
// each payload only as far as its stored form changes.

#include "LocalFileReplayEditing.h"

#include "HAL/FileManager.h"
#include "LocalFileChunkBody.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "LocalFileReplayNames.h"
#include "LocalFileReplayReader.h"
#include "LocalFileReplayWriter.h"
#include "Misc/Paths.h"
#include "Serialization/MemoryWriter.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace
{
	// What a kept chunk becomes.
	struct FKeptChunk
	{
		int32 SourceChunk = INDEX_NONE;
		// Checkpoints: the fields the new file stores (the data chunk index counts in the new file).
		FString Id;
		FString Metadata;
	};

	struct FEditPlan
	{
		TArray<FKeptChunk> Chunks;
		FLocalFilePayloadForm Form;
		uint32 LengthInMS = 0;
	};

	FLocalFileEditReport Refuse(FLocalFileEditReport Report, ELocalFileEditResult Result, FString Message)
	{
		Report.Result = Result;
		Report.Message = std::move(Message);
		return Report;
	}

	int64 CheckpointDataChunk(const FLocalFileEventRecord& Checkpoint)
	{
		return Checkpoint.Metadata.IsNumeric() ? FCString::Atoi64(*Checkpoint.Metadata) : -1;
	}

	// Which record of a list stands for chunk ChunkIndex; INDEX_NONE when none does.
	template <typename FRecord>
	int32 FindRecord(const TArray<FRecord>& Records, int32 ChunkIndex)
	{
		for (int32 Number = 0; Number < Records.Num(); ++Number)
		{
			if (Records[Number].ChunkIndex == ChunkIndex)
			{
				return Number;
			}
		}
		return INDEX_NONE;
	}
}

bool LocalFileReplayStartsAtCheckpoint(const FLocalFileReplayInfo& Info)
{
	return Info.Checkpoints.Num() > 0 && Info.DataChunks.Num() > 0 && CheckpointDataChunk(Info.Checkpoints[0]) == 0 && Info.DataChunks[0].Time1 > 0;
}

const TCHAR* LexToString(ELocalFileEditResult Result)
{
	switch (Result)
	{
	case ELocalFileEditResult::Written: return u"Written";
	case ELocalFileEditResult::BadRange: return u"BadRange";
	case ELocalFileEditResult::Unreadable: return u"Unreadable";
	case ELocalFileEditResult::StillRecording: return u"StillRecording";
	case ELocalFileEditResult::Unfinished: return u"Unfinished";
	case ELocalFileEditResult::DestinationExists: return u"DestinationExists";
	case ELocalFileEditResult::CodecFailed: return u"CodecFailed";
	case ELocalFileEditResult::WriteFailed: return u"WriteFailed";
	case ELocalFileEditResult::StreamerBusy: return u"StreamerBusy";
	}
	return u"Invalid";
}

// The streamer's friend: it uses the hooks and the work-side state a recording uses.
class FLocalFileReplayEditor
{
public:
	explicit FLocalFileReplayEditor(FLocalFileNetworkReplayStreamer& InStreamer) : Streamer(InStreamer) {}

	// Reads the source; a refusal ends the edit there.
	std::optional<FLocalFileEditReport> Open(const FString& InSource, const FString& InDestination, bool bReplace, FLocalFileEditReport& Report)
	{
		Source = InSource;
		Destination = InDestination;
		if (Streamer.IsFileRequestWorkRunning())
		{
			return Refuse(Report, ELocalFileEditResult::StreamerBusy, FString(u"the streamer given is busy with a stream"));
		}
		IFileManager& FileManager = IFileManager::Get();
		if (FileManager.IsFileLocked(Source))
		{
			return Refuse(Report, ELocalFileEditResult::StillRecording, FString(u"it is still being recorded"));
		}
		SourceReader = Streamer.CreateLocalFileReader(Source);
		if (!SourceReader.IsValid())
		{
			return Refuse(Report, ELocalFileEditResult::Unreadable, FString(u"it cannot be opened"));
		}
		FLocalFileReplaySerializationInfo Serialization;
		if (!MakeReader().Read(*SourceReader, Info, Serialization, &SourceFindings))
		{
			return Refuse(Report, ELocalFileEditResult::Unreadable, FString(u"it is not a readable replay"));
		}
		if (Info.bIsLive)
		{
			return Refuse(Report, ELocalFileEditResult::Unfinished, FString(u"its recording never finished; recover it first"));
		}
		if (!bReplace && FileManager.FileExists(Destination))
		{
			return Refuse(Report, ELocalFileEditResult::DestinationExists, FString::Printf(u"%s exists already", Destination));
		}
		if (FileManager.IsFileLocked(Destination))
		{
			return Refuse(Report, ELocalFileEditResult::StillRecording, FString::Printf(u"%s is being recorded", Destination));
		}
		Report.SourceForm = FLocalFilePayloadForm{Info.bCompressed, Info.bEncrypted};
		return std::nullopt;
	}

	const FLocalFileReplayInfo& GetSource() const { return Info; }

	FLocalFileEditReport Write(const FEditPlan& Plan, FLocalFileEditReport Report)
	{
		Report.Form = Plan.Form;
		Report.LengthInMS = Plan.LengthInMS;
		const FString Temporary = LocalFileReplayNames::GetWritingFilename(Destination);
		const FString SavedFilename = Streamer.TaskStreamFilename;
		// The hooks keep an encrypted file's key beside the file being written.
		Streamer.TaskStreamFilename = Temporary;
		FString Why;
		ELocalFileEditResult Failure = ELocalFileEditResult::WriteFailed;
		const bool bWritten = WriteFile(Temporary, Plan, Failure, Why) && ReadsBack(Temporary, Plan, Report, Why);
		Streamer.TaskStreamFilename = SavedFilename;
		SourceReader.Reset();

		IFileManager& FileManager = IFileManager::Get();
		// Durable before it takes the destination's name, so that a power cut cannot leave the
		// name on an empty file.
		if (!bWritten || !FileManager.SyncFile(Temporary) || FileManager.IsFileLocked(Source) || FileManager.IsFileLocked(Destination) ||
			!FileManager.Move(Destination, Temporary, true, false, false, true))
		{
			RemoveWithSidecars(Temporary);
			return Refuse(Report, bWritten ? ELocalFileEditResult::WriteFailed : Failure, Why.IsEmpty() ? FString(u"the new file could not be put in place") : Why);
		}
		// Until the folder is on the disk a power cut may bring back what the name held before,
		// which still needs its side files.
		if (!FileManager.SyncDirectory(FPaths::GetPath(Destination)))
		{
			return Refuse(Report, ELocalFileEditResult::WriteFailed, FString(u"the new file is in place, but the folder could not be synced to the disk"));
		}
		// A key kept beside the temporary file (its final head could not be made durable in
		// time) is of no use now: the file in place holds the key. Side files of a replaced
		// destination belonged to what it held before.
		RemoveSidecars(Temporary);
		for (const FString& Side : LocalFileReplayNames::GetSideFilenames(Destination))
		{
			FileManager.Delete(Side, false, false, true);
		}
		Report.FileSize = FileManager.FileSize(Destination);
		Report.Result = ELocalFileEditResult::Written;
		return Report;
	}

private:
	FLocalFileNetworkReplayStreamer& Streamer;
	FString Source;
	FString Destination;
	TSharedPtr<FArchive> SourceReader;
	FLocalFileReplayInfo Info;
	TArray<uint8> Key;
	FLocalFileReplayReport SourceFindings;
	// A chunk's fields and stored payload while it is copied, kept from chunk to chunk.
	TArray<uint8> Fields;
	TArray<uint8> Stored;

	FLocalFileReplayReader MakeReader() const
	{
		FLocalFileReplayReadOptions Options;
		Options.DecompressedSizeBackCompat = [this](FArchive& Archive) { return Streamer.GetDecompressedSizeBackCompat(Archive); };
		return FLocalFileReplayReader(std::move(Options));
	}

	void RemoveSidecars(const FString& File)
	{
		LocalFileReplayNames::RemoveSideFiles(File);
	}

	void RemoveWithSidecars(const FString& File)
	{
		IFileManager::Get().Delete(File, false, false, true);
		RemoveSidecars(File);
	}

	bool ReadStored(int64 Offset, int32 Size, TArray<uint8>& Out)
	{
		Out.SetNumUninitialized(Size);
		SourceReader->Seek(Offset);
		SourceReader->Serialize(Out.GetData(), Size);
		return !SourceReader->IsError();
	}

	// The stored bytes of source chunk SourceChunk as the new file stores them at NewChunk.
	// Payloads are decrypted only when either file encrypts and decompressed only when the
	// compression changes.
	bool Recode(ELocalFileChunkKind Kind, int32 SourceChunk, int32 NewChunk, bool bCompressible, int32 DecodedSize, TArray<uint8>& InOutBytes, const FLocalFilePayloadForm& Form,
		ELocalFileEditResult& OutFailure, FString& OutWhy)
	{
		const bool bSourceCompressed = Info.bCompressed && bCompressible;
		const bool bNewCompressed = Form.bCompressed && bCompressible;
		// Always opened: the new file seals for another chunk under another key, or not at all.
		if (Info.bEncrypted)
		{
			Streamer.PayloadChunk = FLocalFilePayloadChunk{Kind, SourceChunk};
			TArray<uint8> Plain;
			if (!Streamer.DecryptBuffer(TArrayView<const uint8>(InOutBytes), Plain, TArrayView<const uint8>(Info.EncryptionKey)))
			{
				OutFailure = ELocalFileEditResult::CodecFailed;
				OutWhy = FString::Printf(u"chunk %d of the source does not decrypt", SourceChunk);
				return false;
			}
			InOutBytes = std::move(Plain);
		}
		if (bSourceCompressed != bNewCompressed)
		{
			TArray<uint8> Changed;
			if (bSourceCompressed)
			{
				if (!Streamer.DecompressBuffer(InOutBytes, Changed) || (DecodedSize >= 0 && Changed.Num() != DecodedSize))
				{
					OutFailure = ELocalFileEditResult::CodecFailed;
					OutWhy = FString::Printf(u"chunk %d of the source does not decompress to its size", SourceChunk);
					return false;
				}
			}
			else if (!Streamer.CompressBuffer(InOutBytes, Changed))
			{
				OutFailure = ELocalFileEditResult::CodecFailed;
				OutWhy = FString(u"the streamer cannot compress (a compressed replay needs the codec streamer)");
				return false;
			}
			InOutBytes = std::move(Changed);
		}
		if (Form.bEncrypted)
		{
			// Sealed for the chunk it is now.
			Streamer.PayloadChunk = FLocalFilePayloadChunk{Kind, NewChunk};
			TArray<uint8> Sealed;
			if (!Streamer.EncryptBuffer(TArrayView<const uint8>(InOutBytes), Sealed, TArrayView<const uint8>(Key)))
			{
				OutFailure = ELocalFileEditResult::CodecFailed;
				OutWhy = FString(u"the streamer cannot encrypt (an encrypted replay needs the codec streamer)");
				return false;
			}
			InOutBytes = std::move(Sealed);
		}
		return true;
	}

	bool MakeKey(const FEditPlan& Plan, ELocalFileEditResult& OutFailure, FString& OutWhy)
	{
		Key.Reset();
		if (!Plan.Form.bEncrypted)
		{
			return true;
		}
		Streamer.MakeEncryptionKey(Key);
		if (Key.Num() == 0)
		{
			OutFailure = ELocalFileEditResult::CodecFailed;
			OutWhy = FString(u"the streamer makes no key (an encrypted replay needs the codec streamer)");
			return false;
		}
		return true;
	}

	// The new file's index as a recording starts it: the source's head fields, live, no chunks.
	FLocalFileReplayInfo StartNewInfo(const FEditPlan& Plan) const
	{
		FLocalFileReplayInfo New;
		New.LengthInMS = Plan.LengthInMS;
		New.NetworkVersion = Info.NetworkVersion;
		New.Changelist = Info.Changelist;
		New.FriendlyName = Info.FriendlyName;
		New.Timestamp = Info.Timestamp;
		New.bIsLive = true;
		New.bCompressed = Plan.Form.bCompressed;
		New.bEncrypted = Plan.Form.bEncrypted;
		New.EncryptionKey = Key;
		return New;
	}

	bool WriteFile(const FString& Temporary, const FEditPlan& Plan, ELocalFileEditResult& OutFailure, FString& OutWhy)
	{
		if (!MakeKey(Plan, OutFailure, OutWhy))
		{
			return false;
		}
		FLocalFileReplayInfo New = StartNewInfo(Plan);
		const FLocalFileReplayHeadFlags Flags{Plan.Form.bCompressed, Plan.Form.bEncrypted};
		FString FixedName;
		Streamer.FixupFriendlyNameLength(New.FriendlyName, FixedName);

		TSharedPtr<FArchive> Out = Streamer.CreateLocalFileWriterForOverwrite(Temporary);
		if (!Out.IsValid())
		{
			OutWhy = FString::Printf(u"%s cannot be created", Temporary);
			return false;
		}
		// A live head first, as a recording's, with zeros for the key.
		FLocalFileReplaySerializationInfo Serialization;
		if (!FLocalFileReplayHeadWriter::Write(*Out, New, Serialization, FixedName, Flags))
		{
			Out->Close();
			OutWhy = FString(u"the new file's head could not be written");
			return false;
		}
		const int64 HeadSize = Out->Tell();
		Out->Flush();
		Streamer.OnRecordingFileCreated(Temporary, TArrayView<const uint8>(Key));

		FLocalFileChunkWriter Chunks(*Out, HeadSize);
		for (const FKeptChunk& Kept : Plan.Chunks)
		{
			if (!CopyChunk(Kept, Plan, Chunks, New, OutFailure, OutWhy))
			{
				Out->Close();
				if (OutWhy.IsEmpty())
				{
					OutWhy = FString(u"the new file could not be written");
				}
				return false;
			}
		}

		// The final head, in one write over the live one: not live, the real key.
		New.bIsLive = false;
		TArray<uint8> FinalHead;
		FMemoryWriter HeadWriter(FinalHead);
		FLocalFileReplaySerializationInfo FinalSerialization;
		const bool bFinal = FLocalFileReplayHeadWriter::Write(HeadWriter, New, FinalSerialization, FixedName, Flags) && FLocalFileReplayHeadWriter::RewriteInPlace(*Out, FinalHead, HeadSize);
		Out.Reset();
		Streamer.OnFinalHeadWritten(Temporary, bFinal);
		if (!bFinal)
		{
			OutWhy = FString(u"the new file's final head could not be written");
		}
		return bFinal;
	}

	// One kept chunk of the source appended to the new file, its payload recoded and its fields
	// as the plan says; cleared and unknown chunks are left out.
	bool CopyChunk(const FKeptChunk& Kept, const FEditPlan& Plan, FLocalFileChunkWriter& Chunks, FLocalFileReplayInfo& New, ELocalFileEditResult& OutFailure, FString& OutWhy)
	{
		const FLocalFileChunkRecord& Chunk = Info.Chunks[Kept.SourceChunk];
		const int32 NewChunk = New.Chunks.Num();
		Fields.Reset();
		bool bRead = true;
		bool bRecoded = true;
		bool bFields = true;
		switch (Chunk.Type)
		{
		case ELocalFileChunkKind::Header:
			// Stored as the host gave it.
			bRead = ReadStored(Chunk.DataOffset, Chunk.Size, Stored);
			break;
		case ELocalFileChunkKind::Data:
		{
			const FLocalFileDataChunkRecord& Data = Info.DataChunks[FindRecord(Info.DataChunks, Kept.SourceChunk)];
			bRead = ReadStored(Data.FileOffset, Data.DiskSize, Stored);
			bRecoded = bRead && Recode(Chunk.Type, Kept.SourceChunk, NewChunk, true, Data.MemorySize, Stored, Plan.Form, OutFailure, OutWhy);
			LocalFileChunkBody::AppendData(FLocalFileDataChunkFields{Data.Time1, Data.Time2, Stored.Num(), Data.MemorySize}, Fields);
			break;
		}
		case ELocalFileChunkKind::Checkpoint:
		case ELocalFileChunkKind::Event:
		{
			const bool bCheckpoint = Chunk.Type == ELocalFileChunkKind::Checkpoint;
			const TArray<FLocalFileEventRecord>& Records = bCheckpoint ? Info.Checkpoints : Info.Events;
			const FLocalFileEventRecord& Record = Records[FindRecord(Records, Kept.SourceChunk)];
			bRead = ReadStored(Record.FileOffset, Record.DiskSize, Stored);
			bRecoded = bRead && Recode(Chunk.Type, Kept.SourceChunk, NewChunk, bCheckpoint, -1, Stored, Plan.Form, OutFailure, OutWhy);
			bFields = LocalFileChunkBody::AppendEvent(
				FLocalFileEventChunkFields{bCheckpoint ? Kept.Id : Record.Id, Record.Group, bCheckpoint ? Kept.Metadata : Record.Metadata, Record.Time1, Record.Time2, Stored.Num()}, Fields);
			break;
		}
		default:
			return true;
		}
		if (!bRead)
		{
			OutWhy = FString::Printf(u"chunk %d of the source cannot be read", Kept.SourceChunk);
		}
		int32 Written = INDEX_NONE;
		return bRead && bRecoded && bFields &&
			Chunks.Append(Chunk.Type, FLocalFileChunkBody{TArrayView<const uint8>(Fields), TArrayView<const uint8>(Stored)}, New, Written) == ELocalFileReplayResult::Success;
	}

	// A finding the source has itself (an event after its length, say) is copied, not made.
	bool IsNewFinding(const FLocalFileReplayProblem& Problem) const
	{
		return SourceFindings.Find(Problem.Kind) == nullptr;
	}

	// The new file reads as the plan says, with no finding the source did not have.
	bool ReadsBack(const FString& Temporary, const FEditPlan& Plan, FLocalFileEditReport& Report, FString& OutWhy)
	{
		TSharedPtr<FArchive> In = Streamer.CreateLocalFileReader(Temporary);
		FLocalFileReplayInfo Back;
		FLocalFileReplaySerializationInfo Serialization;
		FLocalFileReplayReport Found;
		const bool bRead = In.IsValid() && MakeReader().Read(*In, Back, Serialization, &Found);
		In.Reset();
		if (!bRead || Back.bIsLive || std::any_of(Found.Problems.begin(), Found.Problems.end(), [this](const FLocalFileReplayProblem& Problem) { return IsNewFinding(Problem); }) || Back.Chunks.Num() != Plan.Chunks.Num() || Back.LengthInMS != Plan.LengthInMS ||
			Back.bCompressed != Plan.Form.bCompressed || Back.bEncrypted != Plan.Form.bEncrypted)
		{
			OutWhy = FString(u"the new file does not read back as written");
			return false;
		}
		Report.DataChunks = Back.DataChunks.Num();
		Report.Checkpoints = Back.Checkpoints.Num();
		Report.Events = Back.Events.Num();
		Report.StreamBytes = Back.TotalStreamSize;
		return true;
	}
};

namespace
{
	// Every chunk of the source but cleared and unknown ones, checkpoint fields as they are.
	FEditPlan PlanWhole(const FLocalFileReplayInfo& Info)
	{
		FEditPlan Plan;
		Plan.LengthInMS = Info.LengthInMS;
		for (int32 ChunkIndex = 0; ChunkIndex < Info.Chunks.Num(); ++ChunkIndex)
		{
			const ELocalFileChunkKind Kind = Info.Chunks[ChunkIndex].Type;
			if (ChunkIndex == Info.HeaderChunkIndex || Kind == ELocalFileChunkKind::Data || Kind == ELocalFileChunkKind::Event)
			{
				Plan.Chunks.Add(FKeptChunk{ChunkIndex, FString(), FString()});
			}
			else if (Kind == ELocalFileChunkKind::Checkpoint)
			{
				const FLocalFileEventRecord& Checkpoint = Info.Checkpoints[FindRecord(Info.Checkpoints, ChunkIndex)];
				Plan.Chunks.Add(FKeptChunk{ChunkIndex, Checkpoint.Id, Checkpoint.Metadata});
			}
		}
		return Plan;
	}

	// Where a clip starts and ends in the source: its start checkpoint (INDEX_NONE: the replay's
	// own start), its first and last data chunks and the times they span.
	struct FClipRange
	{
		int32 Start = INDEX_NONE;
		int32 FirstData = 0;
		int32 LastData = 0;
		uint32 StartTime = 0;
		uint32 EndTime = 0;
	};

	// The clip's range, or the reason it cannot be played from the source.
	std::optional<FString> FindClipRange(const FLocalFileReplayInfo& Info, uint32 From, uint32 To, FClipRange& Range)
	{
		if (From > To)
		{
			return FString::Printf(u"the range is reversed: it starts at %u ms, after its end at %u ms", From, To);
		}
		if (Info.DataChunks.Num() == 0)
		{
			return FString(u"the replay holds no stream data");
		}
		if (From > Info.LengthInMS)
		{
			return FString::Printf(u"the range starts at %u ms, past the replay's end at %u ms", From, Info.LengthInMS);
		}
		// The start: the last checkpoint at or before From, or the replay's own start.
		for (int32 Number = 0; Number < Info.Checkpoints.Num(); ++Number)
		{
			const int64 DataChunk = CheckpointDataChunk(Info.Checkpoints[Number]);
			if (Info.Checkpoints[Number].Time1 <= From && DataChunk >= 0 && DataChunk < Info.DataChunks.Num())
			{
				Range.Start = Number;
			}
		}
		if (Range.Start == INDEX_NONE && LocalFileReplayStartsAtCheckpoint(Info))
		{
			return FString::Printf(u"the range starts at %u ms, before the replay's first checkpoint at %u ms, and the replay can only be played from a checkpoint", From, Info.Checkpoints[0].Time1);
		}
		Range.FirstData = Range.Start == INDEX_NONE ? 0 : static_cast<int32>(CheckpointDataChunk(Info.Checkpoints[Range.Start]));
		Range.LastData = Info.DataChunks.Num() - 1;
		for (int32 Number = Range.FirstData; Number < Info.DataChunks.Num(); ++Number)
		{
			if (Info.DataChunks[Number].Time2 >= To)
			{
				Range.LastData = Number;
				break;
			}
		}
		Range.StartTime = Range.Start == INDEX_NONE ? 0 : Info.Checkpoints[Range.Start].Time1;
		for (int32 Number = Range.FirstData; Number <= Range.LastData; ++Number)
		{
			Range.EndTime = std::max(Range.EndTime, Info.DataChunks[Number].Time2);
		}
		return std::nullopt;
	}

	// The clip's plan, or the reason its range cannot be played from the source.
	std::optional<FString> PlanClip(const FLocalFileReplayInfo& Info, const FLocalFileClipOptions& Options, FEditPlan& Plan, FLocalFileEditReport& Report)
	{
		FClipRange Range;
		if (std::optional<FString> Refusal = FindClipRange(Info, Options.FromMS, Options.ToMS, Range))
		{
			return Refusal;
		}
		Plan.LengthInMS = Range.EndTime;
		Report.StartCheckpoint = Range.Start;
		Report.StartMS = Range.StartTime;
		Report.FirstDataChunk = Range.FirstData;
		Report.LastDataChunk = Range.LastData;
		int32 CheckpointsKept = 0;
		for (int32 ChunkIndex = 0; ChunkIndex < Info.Chunks.Num(); ++ChunkIndex)
		{
			const ELocalFileChunkKind Kind = Info.Chunks[ChunkIndex].Type;
			if (ChunkIndex == Info.HeaderChunkIndex)
			{
				Plan.Chunks.Add(FKeptChunk{ChunkIndex, FString(), FString()});
			}
			else if (Kind == ELocalFileChunkKind::Data)
			{
				const int32 Number = FindRecord(Info.DataChunks, ChunkIndex);
				if (Number >= Range.FirstData && Number <= Range.LastData)
				{
					Plan.Chunks.Add(FKeptChunk{ChunkIndex, FString(), FString()});
				}
			}
			else if (Kind == ELocalFileChunkKind::Checkpoint)
			{
				const int32 Number = FindRecord(Info.Checkpoints, ChunkIndex);
				const FLocalFileEventRecord& Checkpoint = Info.Checkpoints[Number];
				const int64 DataChunk = CheckpointDataChunk(Checkpoint);
				const bool bChain = Options.bDeltaCheckpoints && Range.Start != INDEX_NONE && Number < Range.Start;
				const bool bInside = Range.Start != INDEX_NONE ? Number >= Range.Start : true;
				if (bChain || (bInside && DataChunk >= Range.FirstData && DataChunk <= Range.LastData && Checkpoint.Time1 <= Range.EndTime))
				{
					// Numbered as a recording numbers them; its data chunk counted in the clip (a
					// delta chain's earlier links all come before the clip's first).
					Plan.Chunks.Add(FKeptChunk{ChunkIndex, LocalFileChunkBody::CheckpointId(CheckpointsKept), LocalFileChunkBody::CheckpointMetadata(std::max<int64>(DataChunk - Range.FirstData, 0))});
					++CheckpointsKept;
				}
			}
			else if (Kind == ELocalFileChunkKind::Event)
			{
				const FLocalFileEventRecord& Event = Info.Events[FindRecord(Info.Events, ChunkIndex)];
				if (Event.Time1 >= Range.StartTime && Event.Time2 <= Range.EndTime && Event.Time1 <= Event.Time2)
				{
					Plan.Chunks.Add(FKeptChunk{ChunkIndex, FString(), FString()});
				}
			}
		}
		return std::nullopt;
	}
}

FLocalFileEditReport ClipLocalFileReplay(FLocalFileNetworkReplayStreamer& Streamer, const FString& Source, const FString& Destination, const FLocalFileClipOptions& Options)
{
	FLocalFileEditReport Report;
	if (Source.Equals(Destination, ESearchCase::CaseSensitive))
	{
		return Refuse(Report, ELocalFileEditResult::DestinationExists, FString(u"a clip cannot replace its source"));
	}
	FLocalFileReplayEditor Editor(Streamer);
	if (std::optional<FLocalFileEditReport> Refused = Editor.Open(Source, Destination, Options.bReplace, Report))
	{
		return *Refused;
	}
	FEditPlan Plan;
	Plan.Form = Report.SourceForm;
	if (std::optional<FString> Bad = PlanClip(Editor.GetSource(), Options, Plan, Report))
	{
		return Refuse(Report, ELocalFileEditResult::BadRange, *Bad);
	}
	return Editor.Write(Plan, Report);
}

FLocalFileEditReport ConvertLocalFileReplay(FLocalFileNetworkReplayStreamer& Streamer, const FString& Source, const FString& Destination, const FLocalFileConvertOptions& Options)
{
	FLocalFileEditReport Report;
	FLocalFileReplayEditor Editor(Streamer);
	if (std::optional<FLocalFileEditReport> Refused = Editor.Open(Source, Destination, Options.bReplace, Report))
	{
		return *Refused;
	}
	FEditPlan Plan = PlanWhole(Editor.GetSource());
	Plan.Form = Options.Form;
	const FLocalFileReplayInfo& Info = Editor.GetSource();
	Report.FirstDataChunk = Info.DataChunks.Num() > 0 ? 0 : INDEX_NONE;
	Report.LastDataChunk = Info.DataChunks.Num() - 1;
	Report.StartCheckpoint = LocalFileReplayStartsAtCheckpoint(Info) ? 0 : INDEX_NONE;
	Report.StartMS = Report.StartCheckpoint == 0 ? Info.Checkpoints[0].Time1 : 0;
	return Editor.Write(Plan, Report);
}
