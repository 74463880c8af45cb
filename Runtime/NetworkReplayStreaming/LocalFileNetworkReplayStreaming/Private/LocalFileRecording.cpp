// Recording: stream data chunks, the header chunk and checkpoints, and moving the header between
// the file and HeaderAr.
//
// The game-thread parts take the bytes out of the archives at once and queue one request per
// chunk; the works append the chunk to the file and then rewrite the head, so that a reader of
// the live file sees a chunk and the new length together. A failed write leaves no record behind
// and retires whatever part of the chunk reached the file, so the file reads as it did before.

#include "LocalFileNetworkReplayStreaming.h"

#include "HAL/FileManager.h"
#include "HAL/PlatformTime.h"
#include "LocalFileChunkBody.h"
#include "LocalFileReplayFormat.h"
#include "LocalFileReplaySettings.h"
#include "LocalFileReplayWriter.h"
#include "LocalFileStreamerParts.h"
#include "Serialization/MemoryWriter.h"

#include <algorithm>
#include <utility>

namespace
{
	// Pieces of a written flush handed back to the stream archive for the next bytes.
	constexpr int32 MaxReusedPieces = 2;

	template <typename FunctionType>
	struct TAtScopeEnd
	{
		FunctionType Function;
		~TAtScopeEnd() { Function(); }
	};
	template <typename FunctionType>
	TAtScopeEnd(FunctionType) -> TAtScopeEnd<FunctionType>;
}

void FLocalFileNetworkReplayStreamer::TrimCodecBuffers()
{
	// A usual chunk's buffers are kept for the next one; those a rare large chunk grew are not.
	constexpr int32 MaxKeptBytes = 4 * 1024 * 1024;
	for (TArray<uint8>* Buffer : {&JoinedPayload, &CompressedPayload, &EncryptedPayload, &DecodedPayload})
	{
		if (Buffer->Max() > MaxKeptBytes)
		{
			Buffer->Empty();
		}
	}
}

void FLocalFileNetworkReplayStreamer::CloseRecordingFile()
{
	if (RecordingFile.IsValid())
	{
		RecordingFile->Close();
		RecordingFile.Reset();
	}
	bHasRecordingFileIdentity = false;
	RecordingFileEnd = 0;
}

TUniqueFunction<void(ELocalFileReplayResult&)> FLocalFileNetworkReplayStreamer::EndRecordingOnFailure(TUniqueFunction<void(ELocalFileReplayResult&)>&& Work)
{
	return [this, Work = std::move(Work)](ELocalFileReplayResult& Result) mutable {
		Work(Result);
		if (Result != ELocalFileReplayResult::Success)
		{
			CloseRecordingFile();
		}
	};
}

bool FLocalFileNetworkReplayStreamer::RewriteRecordingHead()
{
	int64 HeadEnd = 0;
	const bool bWritten = RecordingHead.Rewrite(*RecordingFile, TaskReplayInfo, FLocalFileReplayHeadFlags{SupportsCompression(), AllowEncryptedWrite()}, GetMaxFriendlyNameSize(), HeadEnd);
	// A new file ends with its head; the head's length never changes afterwards.
	RecordingFileEnd = std::max(RecordingFileEnd, HeadEnd);
	if (!bWritten)
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer: unable to rewrite the replay info of %s; nothing more is written to it", TaskStreamFilename);
		CloseRecordingFile();
		return false;
	}
	return true;
}

ELocalFileReplayResult FLocalFileNetworkReplayStreamer::FinishChunkOperation(const ELocalFileReplayResult Result, const FLocalFileChunkWriter& ChunkWriter, TSharedPtr<FArchive>& Writer,
	const FString& FullFilename)
{
	if (Result != ELocalFileReplayResult::Success)
	{
		Writer.Reset();
		CloseRecordingFile();
		if (ChunkWriter.GetTornChunkStart() >= 0)
		{
			FLocalFileChunkWriter::RetireTail(FullFilename, ChunkWriter.GetTornChunkStart(), [this](const FString& Filename) { return CreateLocalFileWriter(Filename); });
		}
		return Result;
	}
	// The recording's own count of where its writes end.
	RecordingFileEnd = ChunkWriter.GetEndOfFile();
	return Result;
}

bool FLocalFileNetworkReplayStreamer::OpenRecordingFile(const TCHAR* NoFileMessage, FString& OutFullFilename, TSharedPtr<FArchive>& OutWriter, ELocalFileReplayResult& OutResult)
{
	if (!HasRecordingFile())
	{
		HOST_LOG(LogLocalFileReplay, Verbose, u"%s", NoFileMessage);
		return false;
	}

	// Someone may have deleted, moved or replaced the file since the start: what would be
	// written now would reach a file nobody can find, or the wrong one.
	FFileIdentity NowAtPath;
	if (bHasRecordingFileIdentity && (!IFileManager::Get().GetFileIdentity(TaskStreamFilename, NowAtPath) || !(NowAtPath == RecordingFileIdentity)))
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer: the replay file %s was deleted, moved or replaced while it was recorded; the recording stops and nothing more is written to it",
			TaskStreamFilename);
		CloseRecordingFile();
		OutResult = ELocalFileReplayResult::FileWriter;
		return false;
	}
	if (RecordingFile->IsError())
	{
		CloseRecordingFile();
		OutResult = ELocalFileReplayResult::FileWriter;
		return false;
	}

	OutFullFilename = TaskStreamFilename;
	OutWriter = RecordingFile;
	return true;
}

// Checkpoints log the stream flush's texts too.
ELocalFileReplayResult FLocalFileNetworkReplayStreamer::EncodeChunkPayload(const FLocalFilePayloadChunk& Chunk, const TArray<uint8>& Payload, const TArray<uint8>*& OutStored)
{
	PayloadChunk = Chunk;
	OutStored = &Payload;
	// Each hook gets an empty buffer that keeps what it had allocated.
	if (SupportsCompression())
	{
		CompressedPayload.Reset();
		if (!CompressBuffer(Payload, CompressedPayload))
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::FlushStream - CompressBuffer failed");
			return ELocalFileReplayResult::CompressBuffer;
		}
		OutStored = &CompressedPayload;
	}

	if (SupportsEncryption())
	{
		EncryptedPayload.Reset();
		if (!EncryptBuffer(TArrayView<const uint8>(*OutStored), EncryptedPayload, TaskReplayInfo.EncryptionKey))
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::FlushStream - EncryptBuffer failed");
			return ELocalFileReplayResult::EncryptBuffer;
		}
		OutStored = &EncryptedPayload;
	}

	return ELocalFileReplayResult::Success;
}

ELocalFileReplayResult FLocalFileNetworkReplayStreamer::AppendChunk(TSharedPtr<FArchive>& Writer, const FString& FullFilename, const ELocalFileChunkKind Kind, const TArray<uint8>& Fields,
	const TArray<uint8>& StoredBytes, int32& OutChunkIndex, int64& OutFileOffset, TArrayView<const TArray<uint8>> MoreStoredBytes)
{
	const FLocalFileChunkBody Body{Fields, StoredBytes, MoreStoredBytes};
	check(Body.Num() <= LocalFileReplayFormat::MaxChunkBodySize);
	if (Body.Num() > LocalFileReplayFormat::MaxChunkBodySize)
	{
		return ELocalFileReplayResult::FileWriter;
	}
	// Out in the file (flushed) before the head that lists it.
	FLocalFileChunkWriter ChunkWriter(*Writer, RecordingFileEnd);
	const ELocalFileReplayResult Result = FinishChunkOperation(ChunkWriter.Append(Kind, Body, TaskReplayInfo, OutChunkIndex), ChunkWriter, Writer, FullFilename);
	if (Result == ELocalFileReplayResult::Success)
	{
		OutFileOffset = TaskReplayInfo.Chunks[OutChunkIndex].DataOffset + Fields.Num();
	}
	return Result;
}

void FLocalFileNetworkReplayStreamer::TakeRecordedChanges()
{
	const FLocalFileReplayInfo& Task = TaskReplayInfo;
	FLocalFileReplayInfo& Current = CurrentReplayInfo;
	// Recording only ever adds records to the end: an index that is no continuation of the game
	// thread's (a new start, a failed write's records taken back) is copied whole.
	const bool bContinues = Current.bIsValid && Current.Chunks.Num() <= Task.Chunks.Num() && Current.DataChunks.Num() <= Task.DataChunks.Num() && Current.Checkpoints.Num() <= Task.Checkpoints.Num();
	if (!bContinues || !Task.bIsValid)
	{
		UpdateCurrentReplayInfo(TaskReplayInfo, EUpdateReplayInfoFlags::None);
	}
	else
	{
		// The game thread keeps its own length and key, as UpdateCurrentReplayInfo does.
		Current.NetworkVersion = Task.NetworkVersion;
		Current.Changelist = Task.Changelist;
		Current.FriendlyName = Task.FriendlyName;
		Current.Timestamp = Task.Timestamp;
		Current.TotalStreamSize = Task.TotalStreamSize;
		Current.bIsLive = Task.bIsLive;
		Current.bCompressed = Task.bCompressed;
		Current.bEncrypted = Task.bEncrypted;
		Current.HeaderChunkIndex = Task.HeaderChunkIndex;
		for (int32 Index = Current.Chunks.Num(); Index < Task.Chunks.Num(); ++Index)
		{
			Current.Chunks.Add(Task.Chunks[Index]);
		}
		for (int32 Index = Current.DataChunks.Num(); Index < Task.DataChunks.Num(); ++Index)
		{
			Current.DataChunks.Add(Task.DataChunks[Index]);
		}
		for (int32 Index = Current.Checkpoints.Num(); Index < Task.Checkpoints.Num(); ++Index)
		{
			Current.Checkpoints.Add(Task.Checkpoints[Index]);
		}
		for (const int32 Index : TaskChangedChunks)
		{
			if (Task.Chunks.IsValidIndex(Index))
			{
				Current.Chunks[Index] = Task.Chunks[Index];
			}
		}
		if (bTaskEventsChanged)
		{
			Current.Events = Task.Events;
		}
	}
	TaskChangedChunks.Reset();
	bTaskEventsChanged = false;
}

void FLocalFileNetworkReplayStreamer::CompleteChunkWrite(const ELocalFileReplayResult Result, const TCHAR* FailureMessage)
{
	if (Result == ELocalFileReplayResult::Success)
	{
		TakeRecordedChanges();
	}
	else
	{
		HOST_LOG(LogLocalFileReplay, Error, u"%s", FailureMessage);
		SetLastError(Result);
	}
}

void FLocalFileNetworkReplayStreamer::UpdateTotalDemoTime(uint32 TimeInMS)
{
	// A playback's length is its file's.
	if (!ensure(StreamerState == EReplayStreamerState::Recording))
	{
		return;
	}

	CurrentReplayInfo.LengthInMS = TimeInMS;
}

void FLocalFileNetworkReplayStreamer::ConditionallyFlushStream()
{
	if (HasPendingFileRequests())
	{
		return;
	}

	const float FlushDelay = CVarLocalReplayChunkUploadDelayInSeconds.GetValueOnAnyThread();
	if (FPlatformTime::Seconds() - LastChunkTime > FlushDelay)
	{
		FlushStream(CurrentReplayInfo.LengthInMS);
	}
}

void FLocalFileNetworkReplayStreamer::FlushStream(const uint32 CurrentTimeInMS)
{
	const FLocalFileStreamFArchive& StreamAr = Parts->Stream.GetArchive();
	// Bytes of a playback never go into its file.
	if (!ensure(StreamAr.IsSaving()))
	{
		return;
	}

	// The header goes first; these bytes wait in the stream archive for the next flush.
	if (IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::WriteHeader))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::FlushStream. Waiting on header upload.");
		return;
	}

	QueueStreamFlush(CurrentTimeInMS);
}

void FLocalFileNetworkReplayStreamer::QueueStreamFlush(const uint32 CurrentTimeInMS)
{
	if (Parts->Stream.GetArchive().TotalSize() == 0)
	{
		return;
	}

	const uint32 LengthInMS = CurrentReplayInfo.LengthInMS;

	HOST_LOG(LogLocalFileReplay, Verbose, u"FLocalFileNetworkReplayStreamer::FlushStream. StreamChunkIndex: %i, Size: %lld", Parts->Stream.GetChunkIndex(), Parts->Stream.GetArchive().TotalSize());

	// Moved, not copied: the host goes on writing into an empty archive. The pieces come back to
	// it once written, for the next bytes.
	uint32 StartTimeInMS = 0;
	TArray<TArray<uint8>> StreamBytes = Parts->Stream.TakeFlush(CurrentTimeInMS, StartTimeInMS);
	TSharedPtr<TArray<TArray<uint8>>> Spent = MakeShared<TArray<TArray<uint8>>>();

	EnqueueRequest<ELocalFileReplayResult>(
		EQueuedLocalFileRequestType::WritingStream,
		EndRecordingOnFailure([this, StartTimeInMS, CurrentTimeInMS, LengthInMS, StreamBytes = std::move(StreamBytes), Spent](ELocalFileReplayResult& Result) mutable
		{
			// Whatever happens below, the pieces of a usual flush go back for reuse. Those of a
			// flush that waited long and holds many are all freed here: freeing many megabytes
			// (and the allocator handing them back to the system) takes longer than a frame may.
			struct FGiveBack
			{
				TArray<TArray<uint8>>& Pieces;
				TArray<TArray<uint8>>& To;
				~FGiveBack()
				{
					if (Pieces.Num() <= MaxReusedPieces)
					{
						To = std::move(Pieces);
					}
					Pieces.Empty();
				}
			} GiveBack{StreamBytes, *Spent};

			FString FullFilename;
			TSharedPtr<FArchive> Writer;
			if (!OpenRecordingFile(u"FLocalFileNetworkReplayStreamer::FlushStream. No replay file to write to", FullFilename, Writer, Result))
			{
				return;
			}
			Writer->Seek(RecordingFileEnd);

			int64 MemorySize64 = 0;
			for (const TArray<uint8>& Piece : StreamBytes)
			{
				MemorySize64 += Piece.Num();
			}
			int32 MemorySize = static_cast<int32>(MemorySize64);

			// Without hooks the pieces are written as they are; the hooks take one buffer, which is
			// the piece itself when there is only one.
			TArrayView<const TArray<uint8>> StoredPieces(StreamBytes.GetData(), StreamBytes.Num());
			int64 StoredSize64 = MemorySize64;
			static const TArray<uint8> NoBytes;
			const TArray<uint8>* StoredBytes = &NoBytes;
			if (SupportsCompression() || SupportsEncryption())
			{
				const TArray<uint8>* Payload = StreamBytes.Num() == 1 ? &StreamBytes[0] : &JoinedPayload;
				if (StreamBytes.Num() != 1)
				{
					JoinedPayload.Reset();
					JoinedPayload.Reserve(MemorySize);
					for (const TArray<uint8>& Piece : StreamBytes)
					{
						JoinedPayload.Append(Piece);
					}
				}
				if (const ELocalFileReplayResult Encoded = EncodeChunkPayload({ELocalFileChunkKind::Data, TaskReplayInfo.Chunks.Num()}, *Payload, StoredBytes); Encoded != ELocalFileReplayResult::Success)
				{
					Result = Encoded;
					return;
				}
				StoredPieces = TArrayView<const TArray<uint8>>();
				StoredSize64 = StoredBytes->Num();
			}
			const TAtScopeEnd Trim{[this] { TrimCodecBuffers(); }};

			if (StoredSize64 > 0)
			{
				const int32 StoredSize = static_cast<int32>(StoredSize64);
				TArray<uint8>& Fields = DataChunkFields;
				Fields.Reset();
				LocalFileChunkBody::AppendData(FLocalFileDataChunkFields{StartTimeInMS, CurrentTimeInMS, StoredSize, MemorySize}, Fields);

				int32 ChunkIndex = INDEX_NONE;
				int64 FileOffset = 0;
				if (const ELocalFileReplayResult Appended = AppendChunk(Writer, FullFilename, ELocalFileChunkKind::Data, Fields, *StoredBytes, ChunkIndex, FileOffset, StoredPieces);
					Appended != ELocalFileReplayResult::Success)
				{
					Result = Appended;
					return;
				}

				FLocalFileDataChunkRecord& DataChunk = TaskReplayInfo.DataChunks.AddDefaulted_GetRef();
				DataChunk.ChunkIndex = ChunkIndex;
				DataChunk.Time1 = StartTimeInMS;
				DataChunk.Time2 = CurrentTimeInMS;
				DataChunk.DiskSize = StoredSize;
				DataChunk.MemorySize = MemorySize;
				DataChunk.FileOffset = FileOffset;
				DataChunk.StreamOffset = TaskReplayInfo.TotalStreamSize;
				TaskReplayInfo.TotalStreamSize += MemorySize;
			}

			Writer.Reset();

			// A failed head rewrite leaves the chunk in the file and the old length in the head,
			// and ends the recording: the open file takes no more writes.
			TaskReplayInfo.LengthInMS = LengthInMS;
			if (!RewriteRecordingHead())
			{
				Result = ELocalFileReplayResult::FileWriter;
			}
		}),
		[this, Spent](ELocalFileReplayResult& Result) {
			Parts->Stream.GetArchive().RecycleSegments(std::move(*Spent));
			CompleteChunkWrite(Result, u"FLocalFileNetworkReplayStreamer::FlushStream failed.");
		});

	LastChunkTime = FPlatformTime::Seconds();
}

void FLocalFileNetworkReplayStreamer::WriteHeader()
{
	const FLocalFileStreamFArchive& StreamAr = Parts->Stream.GetArchive();
	// A played file is never written.
	if (!ensure(StreamAr.IsSaving()))
	{
		return;
	}

	if (CurrentStreamName.IsEmpty())
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::WriteHeader. No session name!");
		return;
	}

	if (Parts->HeaderAr.TotalSize() == 0)
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::WriteHeader. No header to upload");
		return;
	}

	if (!IsStreaming())
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::WriteHeader. Not currently streaming");
		return;
	}

	TArray<uint8> HeaderBytes = Parts->HeaderAr.TakeBytes();

	EnqueueRequest<ELocalFileReplayResult>(
		EQueuedLocalFileRequestType::WritingHeader,
		EndRecordingOnFailure([this, HeaderBytes = std::move(HeaderBytes)](ELocalFileReplayResult& Result) { WriteHeaderChunk(HeaderBytes, Result); }),
		[this](ELocalFileReplayResult& Result) { CompleteChunkWrite(Result, u"FLocalFileNetworkReplayStreamer::WriteHeader failed."); });

	Parts->HeaderAr.Reset();
	LastChunkTime = FPlatformTime::Seconds();
}

void FLocalFileNetworkReplayStreamer::WriteHeaderChunk(const TArray<uint8>& HeaderBytes, ELocalFileReplayResult& Result)
{
	FString FullFilename;
	TSharedPtr<FArchive> Writer;
	if (!OpenRecordingFile(u"FLocalFileNetworkReplayStreamer::WriteHeader. No replay file to write to", FullFilename, Writer, Result))
	{
		return;
	}

	const int32 KnownIndex = TaskReplayInfo.HeaderChunkIndex;
	if (KnownIndex == INDEX_NONE)
	{
		FLocalFileReplayInfo FileInfo;
		if (ReadReplayInfoFile(FullFilename, FileInfo, EReadReplayInfoFlags::None))
		{
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer::WriteHeader - Current file already has unexpected header");
			Result = ELocalFileReplayResult::InvalidReplayInfo;
			return;
		}
	}

	// Same size: overwritten where it is. Another size: a new chunk at the end, the old one
	// retired only once the new one is complete, so that the file always holds a header.
	FLocalFileChunkWriter ChunkWriter(*Writer, RecordingFileEnd);
	const FLocalFileChunkBody Body{TArrayView<const uint8>(), HeaderBytes};
	int32 NewIndex = KnownIndex;
	ELocalFileReplayResult Written;
	if (KnownIndex == INDEX_NONE)
	{
		Written = ChunkWriter.Append(ELocalFileChunkKind::Header, Body, TaskReplayInfo, NewIndex);
	}
	else if (TaskReplayInfo.Chunks[KnownIndex].Size == HeaderBytes.Num())
	{
		Written = ChunkWriter.Overwrite(KnownIndex, Body, TaskReplayInfo);
	}
	else
	{
		Written = ChunkWriter.Replace(KnownIndex, ELocalFileChunkKind::Header, Body, TaskReplayInfo, NewIndex);
	}
	Result = FinishChunkOperation(Written, ChunkWriter, Writer, FullFilename);
	if (Result != ELocalFileReplayResult::Success && KnownIndex == INDEX_NONE)
	{
		// The file holds the live head and no header chunk: nothing could ever play it, and left
		// behind it would stand in the way of the next recording of its name.
		HOST_LOG(LogLocalFileReplay, Log, u"FLocalFileNetworkReplayStreamer::WriteHeader. Removing %s, whose first header chunk could not be written", FullFilename);
		IFileManager::Get().Delete(FullFilename, false, false, true);
	}
	if (Result == ELocalFileReplayResult::Success)
	{
		if (NewIndex != KnownIndex && KnownIndex != INDEX_NONE)
		{
			TaskChangedChunks.Add(KnownIndex);
		}
		TaskReplayInfo.HeaderChunkIndex = NewIndex;
	}
}

void FLocalFileNetworkReplayStreamer::FlushCheckpoint(const uint32 TimeInMS)
{
	if (Parts->CheckpointAr.TotalSize() == 0)
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::FlushCheckpoint. Checkpoint is empty.");
		return;
	}

	// The data chunk that ends at the checkpoint goes first.
	FlushStream(TimeInMS);
	FlushCheckpointInternal(TimeInMS);
}

void FLocalFileNetworkReplayStreamer::FlushCheckpointInternal(const uint32 /*CheckpointTimeInMS*/)
{
	if (StreamerState != EReplayStreamerState::Recording || Parts->CheckpointAr.TotalSize() == 0)
	{
		Parts->CheckpointAr.TakeBytes();
		return;
	}

	// The end of the data chunk just flushed, so that playback resumes exactly there.
	const uint32 CheckpointTimeInMS = Parts->Stream.GetFlushedEndTime();
	const uint32 LengthInMS = CurrentReplayInfo.LengthInMS;

	TArray<uint8> CheckpointBytes = Parts->CheckpointAr.TakeBytes();

	EnqueueRequest<ELocalFileReplayResult>(
		EQueuedLocalFileRequestType::WritingCheckpoint,
		EndRecordingOnFailure([this, CheckpointTimeInMS, LengthInMS, CheckpointBytes = std::move(CheckpointBytes)](ELocalFileReplayResult& Result) mutable
		{ WriteCheckpointChunk(CheckpointTimeInMS, LengthInMS, CheckpointBytes, Result); }),
		[this](ELocalFileReplayResult& Result) { CompleteChunkWrite(Result, u"FLocalFileNetworkReplayStreamer::FlushCheckpointInternal failed."); });
}

void FLocalFileNetworkReplayStreamer::WriteCheckpointChunk(const uint32 CheckpointTimeInMS, const uint32 LengthInMS, TArray<uint8>& CheckpointBytes, ELocalFileReplayResult& Result)
{
	FString FullFilename;
	TSharedPtr<FArchive> Writer;
	if (!OpenRecordingFile(u"FLocalFileNetworkReplayStreamer::FlushCheckpointInternal. No replay file to write to", FullFilename, Writer, Result))
	{
		return;
	}
	Writer->Seek(RecordingFileEnd);

	// Counted now, after the stream flush queued before this request has been written:
	// the metadata names the data chunk that follows the checkpoint.
	const int32 CheckpointNumber = TaskReplayInfo.Checkpoints.Num();
	const int32 DataChunkCount = TaskReplayInfo.DataChunks.Num();

	const TArray<uint8>* StoredBytes = nullptr;
	const TAtScopeEnd Trim{[this] { TrimCodecBuffers(); }};
	if (const ELocalFileReplayResult Encoded = EncodeChunkPayload({ELocalFileChunkKind::Checkpoint, TaskReplayInfo.Chunks.Num()}, CheckpointBytes, StoredBytes); Encoded != ELocalFileReplayResult::Success)
	{
		Result = Encoded;
		return;
	}

	if (StoredBytes->Num() > 0)
	{
		if (const ELocalFileReplayResult Appended = AppendCheckpointChunk(Writer, FullFilename, CheckpointTimeInMS, CheckpointNumber, DataChunkCount, *StoredBytes);
			Appended != ELocalFileReplayResult::Success)
		{
			Result = Appended;
			return;
		}
	}

	Writer.Reset();

	TaskReplayInfo.LengthInMS = LengthInMS;
	if (!RewriteRecordingHead())
	{
		Result = ELocalFileReplayResult::FileWriter;
	}
}

ELocalFileReplayResult FLocalFileNetworkReplayStreamer::AppendCheckpointChunk(TSharedPtr<FArchive>& Writer, const FString& FullFilename, const uint32 CheckpointTimeInMS, const int32 CheckpointNumber,
	const int32 DataChunkCount, const TArray<uint8>& StoredBytes)
{
	FLocalFileEventChunkFields Written = LocalFileChunkBody::MakeCheckpoint(CheckpointNumber, DataChunkCount, CheckpointTimeInMS, StoredBytes.Num());
	TArray<uint8> Fields;
	if (!LocalFileChunkBody::AppendEvent(Written, Fields))
	{
		return ELocalFileReplayResult::FileWriter;
	}

	int32 ChunkIndex = INDEX_NONE;
	int64 FileOffset = 0;
	if (const ELocalFileReplayResult Appended = AppendChunk(Writer, FullFilename, ELocalFileChunkKind::Checkpoint, Fields, StoredBytes, ChunkIndex, FileOffset);
		Appended != ELocalFileReplayResult::Success)
	{
		return Appended;
	}

	FLocalFileEventRecord& Checkpoint = TaskReplayInfo.Checkpoints.AddDefaulted_GetRef();
	Checkpoint.ChunkIndex = ChunkIndex;
	LocalFileChunkBody::TakeFields(std::move(Written), Checkpoint);
	Checkpoint.FileOffset = FileOffset;
	return ELocalFileReplayResult::Success;
}

void FLocalFileNetworkReplayStreamer::RefreshHeader()
{
	EnqueueRequest(
		EQueuedLocalFileRequestType::WriteHeader,
		[]()
		{
			HOST_LOG(LogLocalFileReplay, Verbose, u"FLocalFileNetworkReplayStreamer::RefreshHeader");
		},
		[this]()
		{
			// A stop called while this waited has queued the header write itself.
			if (!bStopStreamingCalled)
			{
				WriteHeader();
			}
		});
}

void FLocalFileNetworkReplayStreamer::DownloadHeader(const FDownloadHeaderCallback& Delegate)
{
	if (!CurrentReplayInfo.bIsValid || !CurrentReplayInfo.Chunks.IsValidIndex(CurrentReplayInfo.HeaderChunkIndex))
	{
		Delegate.ExecuteIfBound(FDownloadHeaderResult());
		return;
	}

	const FLocalFileChunkRecord& HeaderChunk = CurrentReplayInfo.Chunks[CurrentReplayInfo.HeaderChunkIndex];
	const int32 HeaderSize = HeaderChunk.Size;
	const int64 HeaderOffset = HeaderChunk.DataOffset;

	EnqueueRequest<TLocalFileRequestCommonData<FDownloadHeaderResult>>(
		EQueuedLocalFileRequestType::ReadingHeader,
		[this, HeaderSize, HeaderOffset](TLocalFileRequestCommonData<FDownloadHeaderResult>& Data)
		{
			TSharedPtr<FArchive> Reader = OpenPlaybackFile(HeaderOffset + std::max(HeaderSize, 0));
			if (!Reader.IsValid() || HeaderSize < 0)
			{
				return;
			}

			// Header bytes are stored as the host gave them: never decrypted or decompressed.
			Data.DataBuffer.AddUninitialized(HeaderSize);
			Reader->Seek(HeaderOffset);
			Reader->Serialize(Data.DataBuffer.GetData(), HeaderSize);
			if (Reader->IsError())
			{
				// A file cut short since its index was read: no bytes rather than wrong ones.
				Data.DataBuffer.Empty();
				return;
			}

			Data.Result.Result = EStreamingOperationResult::Success;
		},
		[this, Delegate](TLocalFileRequestCommonData<FDownloadHeaderResult>& Data)
		{
			Parts->HeaderAr.SetBytes(std::move(Data.DataBuffer));
			Delegate.ExecuteIfBound(Data.Result);
		});
}
