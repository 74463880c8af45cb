// Recovery of cut-off recordings (LocalFileReplayRecovery.h).
//
// The reader decides what the file holds and where its written part ends: a live file's torn tail
// (a cut chunk or chunk head, or the zeros a power cut leaves) is reported with its offset and
// left out of the index. Recovery keeps the bytes before it; whatever the reader refuses is
// damage that recovery does not guess its way around.

#include "LocalFileReplayRecovery.h"

#include "HAL/FileManager.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "LocalFileReplayNames.h"
#include "LocalFileReplayReader.h"
#include "LocalFileReplayWriter.h"
#include "Misc/Paths.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace
{
	// Writes a head that states the file's own flags, not those of a streamer that supports
	// neither compression nor encryption.
	class FRecoveryStreamer final : public FLocalFileNetworkReplayStreamer
	{
	public:
		FRecoveryStreamer(const FString& Folder, bool bInCompressed, bool bInEncrypted) : FLocalFileNetworkReplayStreamer(Folder), bCompressed(bInCompressed), bEncrypted(bInEncrypted) {}

	protected:
		virtual bool SupportsCompression() override { return bCompressed; }
		virtual bool SupportsEncryption() const override { return bEncrypted; }

	private:
		bool bCompressed;
		bool bEncrypted;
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

	using FSerializationInfo = FLocalFileNetworkReplayStreamer::FLocalFileSerializationInfo;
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

	// The index of the whole file, in OutEnd where its written part ends (at the torn tail the
	// reader found, or at the end of the file), and in OutReplacedHeaders the header chunks the
	// reader skipped because a later one replaced them.
	FRefusal ReadWrittenPart(FArchive& Archive, const FLocalFileRecoverReport& Report, FLocalFileReplayInfo& Info, FSerializationInfo& Serialization, int64& OutEnd,
		TArray<int32>& OutReplacedHeaders)
	{
		FLocalFileReplayReport Found;
		if (!FLocalFileReplayReader().Read(Archive, Info, Serialization, &Found))
		{
			const FLocalFileReplayProblem* Refusal = Found.FindRefusal();
			if (!Refusal || Refusal->ChunkIndex == INDEX_NONE)
			{
				return Refuse(Report, ELocalFileRecoverResult::Unrecoverable, FString(u"its head cannot be read or it holds no header chunk"));
			}
			return Refuse(Report, ELocalFileRecoverResult::Unrecoverable,
				FString::Printf(u"it is damaged at offset %lld, which is not the tail of a cut-off recording", static_cast<int64>(Refusal->Offset)));
		}
		const FLocalFileReplayProblem* Torn = Found.Find(ELocalFileReplayProblemKind::TornTail);
		OutEnd = Torn ? Torn->Offset : Report.FileSize;
		for (const FLocalFileReplayProblem& Problem : Found.Problems)
		{
			if (Problem.Kind == ELocalFileReplayProblemKind::ReplacedHeader && Info.Chunks.IsValidIndex(Problem.ChunkIndex))
			{
				OutReplacedHeaders.Add(Problem.ChunkIndex);
			}
		}
		return std::nullopt;
	}

	// What the part kept, up to KeptEnd, holds, into the report.
	void DescribeKeptPart(const FLocalFileReplayInfo& Info, int64 KeptEnd, FLocalFileRecoverReport& Report)
	{
		Report.bWasLive = Info.bIsLive;
		Report.KeptBytes = KeptEnd;
		Report.DroppedBytes = Report.FileSize - KeptEnd;
		Report.DataChunks = Info.DataChunks.Num();
		Report.Checkpoints = Info.Checkpoints.Num();
		Report.Events = Info.Events.Num();
		Report.StreamBytes = Info.TotalStreamSize;
		for (const FLocalFileDataChunkRecord& DataChunk : Info.DataChunks)
		{
			Report.LengthInMS = std::max(Report.LengthInMS, DataChunk.Time2);
		}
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

	// The kept bytes with the finished head (not live, the found length) into Temporary, the
	// replaced header chunks retired as the recorder would have. False when it cannot be written
	// or the head would change its length.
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

	// The copy is made under a name nobody can guess or plant a link at, with the original's
	// permissions; OutTemporary is empty when it could not be created.
	bool WriteRecoveredCopy(const FString& Filename, FString& OutTemporary, const FString& Folder, FArchive& Source, int64 KeptEnd, FLocalFileReplayInfo& Info,
		FSerializationInfo& Serialization, const TArray<int32>& ReplacedHeaders)
	{
		FRecoveryStreamer Writer(Folder, Info.bCompressed, Info.bEncrypted);
		const int64 OldHeadEnd = HeadEnd(Info, KeptEnd);
		// Named LocalFileReplayNames::GetRecoveringFilename(Filename) and random characters.
		const FString Suffix = LocalFileReplayNames::GetRecoveringFilename(Filename).RightChop(Filename.Len());
		std::unique_ptr<FArchive> Out = IFileManager::Get().CreateTemporaryFileWriter(Filename, Suffix, OutTemporary);
		if (!Out)
		{
			return false;
		}
		if (!CopyPrefix(Source, *Out, KeptEnd))
		{
			Out->Close();
			return false;
		}
		Out->Seek(0);
		const bool bHead = Writer.WriteReplayInfo(*Out, Info, Serialization);
		// The head keeps its length, or every chunk after it would be misread.
		const bool bSameLength = Out->Tell() == OldHeadEnd;
		bool bRetired = true;
		FLocalFileChunkWriter Chunks(*Out, KeptEnd);
		for (const int32 ChunkIndex : ReplacedHeaders)
		{
			bRetired = bRetired && Chunks.Retire(ChunkIndex, Info) == ELocalFileReplayResult::Success;
		}
		// On the disk before it is renamed over the original: a rename can reach the disk before
		// the data of the file it names.
		return Out->Close() && bHead && bSameLength && bRetired && IFileManager::Get().SyncFile(OutTemporary);
	}

	// The copy reads back as the finished replay, with every chunk of the original.
	bool ReadsBackFinished(const FLocalFileNetworkReplayStreamer& Reader, const FString& Temporary, const FLocalFileReplayInfo& Info)
	{
		std::unique_ptr<FArchive> In = IFileManager::Get().CreateFileReader(Temporary, FILEREAD_None);
		FLocalFileReplayInfo Back;
		FSerializationInfo BackSerialization;
		return In && Reader.ReadReplayInfo(*In, Back, BackSerialization, EReadReplayInfoFlags::None) && !Back.bIsLive && Back.Chunks.Num() == Info.Chunks.Num() &&
			Back.HeaderChunkIndex == Info.HeaderChunkIndex && Back.DataChunks == Info.DataChunks && Back.TotalStreamSize == Info.TotalStreamSize;
	}
}

const TCHAR* LexToString(ELocalFileRecoverResult Result)
{
	switch (Result)
	{
	case ELocalFileRecoverResult::Recovered: return u"Recovered";
	case ELocalFileRecoverResult::RecoveredTornTail: return u"RecoveredTornTail";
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

	const FString Folder = FPaths::GetPath(Filename);
	const FLocalFileNetworkReplayStreamer Reader(Folder);
	FLocalFileReplayInfo Info;
	FSerializationInfo Serialization;
	int64 KeptEnd = Report.FileSize;
	TArray<int32> ReplacedHeaders;
	if (FRefusal Refused = ReadWrittenPart(*Source, Report, Info, Serialization, KeptEnd, ReplacedHeaders))
	{
		return *Refused;
	}

	DescribeKeptPart(Info, KeptEnd, Report);
	Report.RetiredHeaderChunks = ReplacedHeaders.Num();
	const ELocalFileRecoverResult Success = Report.DroppedBytes > 0 ? ELocalFileRecoverResult::RecoveredTornTail : ELocalFileRecoverResult::Recovered;

	if (!Info.bIsLive)
	{
		Report.LengthInMS = Info.LengthInMS;
		return Refuse(Report, ELocalFileRecoverResult::Recovered, FString(u"it is complete; nothing to do"));
	}
	if (FRefusal Refused = RestoreKey(Filename, Options, Info, Report))
	{
		return *Refused;
	}
	if (Options.bDryRun)
	{
		Report.Result = Success;
		Report.Message = FString(u"dry run: nothing written");
		return Report;
	}

	// The new file goes beside the old one, so that the rename stays on one volume.
	FString Temporary;
	Info.bIsLive = false;
	Info.LengthInMS = Report.LengthInMS;
	const bool bReadsBack = WriteRecoveredCopy(Filename, Temporary, Folder, *Source, KeptEnd, Info, Serialization, ReplacedHeaders) && ReadsBackFinished(Reader, Temporary, Info);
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

	Report.Result = Success;
	Report.bUnchanged = false;
	Report.Message = Report.DroppedBytes > 0 ? FString::Printf(u"dropped a torn tail of %lld bytes", Report.DroppedBytes) : FString(u"finished the recording; nothing was lost");
	return Report;
}
