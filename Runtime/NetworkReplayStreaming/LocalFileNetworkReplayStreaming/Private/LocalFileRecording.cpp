// Recording: stream data chunks, the header chunk and checkpoints (FLocalFileRecording, the
// streamer's recording part), and moving the header between the file and HeaderAr.
//
// The game-thread parts take the bytes out of the archives at once and queue one request per
// chunk; the works append the chunk to the file and then rewrite the head, so that a reader of
// the live file sees a chunk and the new length together. A failed write leaves no record behind
// and retires whatever part of the chunk reached the file, so the file reads as it did before.

#include "LocalFileRecording.h"

#include "HAL/FileManager.h"
#include "HAL/PlatformTime.h"
#include "LocalFileChunkBody.h"
#include "LocalFileReplayFormat.h"
#include "LocalFileReplaySettings.h"
#include "LocalFileReplayWriter.h"
#include "LocalFileStreamerParts.h"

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

	// A flush request takes the chunks flushed while it waits, up to these: enough to carry the
	// chunks a fast game makes while one request is written, few enough that one request stays
	// short and holds little memory.
	constexpr int32 MaxBatchFlushes = 64;
	constexpr int64 MaxBatchBytes = 8 * 1024 * 1024;
}

// One stream flush: the pieces taken from the stream archive, the chunk's times and the length
// the head gets once it is written.
struct FLocalFileRecordingStreamFlush
{
	uint32 StartTimeInMS = 0;
	uint32 EndTimeInMS = 0;
	uint32 LengthInMS = 0;
	TArray<TArray<uint8>> Pieces;
};

struct FLocalFileRecording::FFlushBatch
{
	TArray<FLocalFileRecordingStreamFlush> Flushes;
	int64 Bytes = 0;
	// Pieces handed back to the stream archive for the next bytes (filled by the work).
	TArray<TArray<uint8>> Spent;

	// Work: the written pieces go back for reuse, up to a few; the rest are freed here, on the
	// worker: freeing many megabytes (and the allocator handing them back to the system) takes
	// longer than a frame may.
	void GiveBackPieces()
	{
		for (FLocalFileRecordingStreamFlush& Flush : Flushes)
		{
			for (TArray<uint8>& Piece : Flush.Pieces)
			{
				if (Spent.Num() < MaxReusedPieces)
				{
					Spent.Add(std::move(Piece));
				}
			}
			Flush.Pieces.Empty();
		}
	}
};

void FLocalFileRecording::TrimBuffers()
{
	// A usual chunk's buffers are kept for the next one; those a rare large chunk grew are not.
	constexpr int32 MaxKeptBytes = 4 * 1024 * 1024;
	for (TArray<uint8>* Buffer : {&JoinedPayload, &CompressedPayload, &EncryptedPayload})
	{
		if (Buffer->Max() > MaxKeptBytes)
		{
			Buffer->Empty();
		}
	}
}

void FLocalFileRecording::CloseFile()
{
	if (File.IsValid())
	{
		File->Close();
		File.Reset();
	}
	bHasFileIdentity = false;
	FileEnd = 0;
}

void FLocalFileRecording::QueueWrite(const EQueuedLocalFileRequestType::Type Type, FWork&& Work, FWork&& Completion)
{
	// A failed write ends the recording, and its file must no longer look recorded.
	Streamer.EnqueueRequest<ELocalFileReplayResult>(
		Type,
		[this, Work = std::move(Work)](ELocalFileReplayResult& Result) mutable
		{
			Work(Result);
			if (Result != ELocalFileReplayResult::Success)
			{
				CloseFile();
			}
		},
		std::move(Completion));
}

bool FLocalFileRecording::RewriteHead()
{
	int64 HeadEnd = 0;
	const bool bWritten = Head.Rewrite(*File, Streamer.TaskReplayInfo, FLocalFileReplayHeadFlags{Streamer.SupportsCompression(), Streamer.AllowEncryptedWrite()},
		Streamer.GetMaxFriendlyNameSize(), HeadEnd);
	// A new file ends with its head; the head's length never changes afterwards.
	FileEnd = std::max(FileEnd, HeadEnd);
	if (!bWritten)
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer: unable to rewrite the replay info of %s; nothing more is written to it", Streamer.TaskStreamFilename);
		CloseFile();
		return false;
	}
	return true;
}

ELocalFileReplayResult FLocalFileRecording::FinishChunkOperation(const ELocalFileReplayResult Result, const FLocalFileChunkWriter& ChunkWriter, TSharedPtr<FArchive>& Writer)
{
	if (Result != ELocalFileReplayResult::Success)
	{
		Writer.Reset();
		CloseFile();
		if (ChunkWriter.GetTornChunkStart() >= 0)
		{
			FLocalFileChunkWriter::RetireTail(Streamer.TaskStreamFilename, ChunkWriter.GetTornChunkStart(), [this](const FString& Filename) { return Streamer.CreateLocalFileWriter(Filename); });
		}
		return Result;
	}
	// The recording's own count of where its writes end.
	FileEnd = ChunkWriter.GetEndOfFile();
	return Result;
}

bool FLocalFileRecording::OpenFile(const TCHAR* NoFileMessage, TSharedPtr<FArchive>& OutWriter, ELocalFileReplayResult& OutResult)
{
	if (!HasFile())
	{
		HOST_LOG(LogLocalFileReplay, Verbose, u"%s", NoFileMessage);
		return false;
	}

	// Someone may have deleted, moved or replaced the file since the start: what would be
	// written now would reach a file nobody can find, or the wrong one.
	const FString& Filename = Streamer.TaskStreamFilename;
	FFileIdentity NowAtPath;
	if (bHasFileIdentity && (!IFileManager::Get().GetFileIdentity(Filename, NowAtPath) || !(NowAtPath == FileIdentity)))
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer: the replay file %s was deleted, moved or replaced while it was recorded; the recording stops and nothing more is written to it",
			Filename);
		CloseFile();
		OutResult = ELocalFileReplayResult::FileWriter;
		return false;
	}
	if (File->IsError())
	{
		CloseFile();
		OutResult = ELocalFileReplayResult::FileWriter;
		return false;
	}

	OutWriter = File;
	return true;
}

// Checkpoints log the stream flush's texts too.
ELocalFileReplayResult FLocalFileRecording::EncodePayload(const FLocalFilePayloadChunk& Chunk, const TArray<uint8>& Payload, const TArray<uint8>*& OutStored)
{
	Streamer.PayloadChunk = Chunk;
	OutStored = &Payload;
	// Each hook gets an empty buffer that keeps what it had allocated.
	if (Streamer.SupportsCompression())
	{
		CompressedPayload.Reset();
		if (!Streamer.CompressBuffer(Payload, CompressedPayload))
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::FlushStream - CompressBuffer failed");
			return ELocalFileReplayResult::CompressBuffer;
		}
		OutStored = &CompressedPayload;
	}

	if (Streamer.SupportsEncryption())
	{
		EncryptedPayload.Reset();
		if (!Streamer.EncryptBuffer(TArrayView<const uint8>(*OutStored), EncryptedPayload, Streamer.TaskReplayInfo.EncryptionKey))
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::FlushStream - EncryptBuffer failed");
			return ELocalFileReplayResult::EncryptBuffer;
		}
		OutStored = &EncryptedPayload;
	}

	return ELocalFileReplayResult::Success;
}

ELocalFileReplayResult FLocalFileRecording::AppendChunk(TSharedPtr<FArchive>& Writer, const ELocalFileChunkKind Kind, const TArray<uint8>& Fields, const TArray<uint8>& StoredBytes,
	int32& OutChunkIndex, int64& OutFileOffset, TArrayView<const TArray<uint8>> MoreStoredBytes)
{
	const FLocalFileChunkBody Body{Fields, StoredBytes, MoreStoredBytes};
	check(Body.Num() <= LocalFileReplayFormat::MaxChunkBodySize);
	if (Body.Num() > LocalFileReplayFormat::MaxChunkBodySize)
	{
		return ELocalFileReplayResult::FileWriter;
	}
	// Out in the file (flushed) before the head that lists it.
	FLocalFileReplayInfo& Index = Streamer.TaskReplayInfo;
	FLocalFileChunkWriter ChunkWriter(*Writer, FileEnd);
	const ELocalFileReplayResult Result = FinishChunkOperation(ChunkWriter.Append(Kind, Body, Index, OutChunkIndex), ChunkWriter, Writer);
	if (Result == ELocalFileReplayResult::Success)
	{
		OutFileOffset = Index.Chunks[OutChunkIndex].DataOffset + Fields.Num();
	}
	return Result;
}

void FLocalFileRecording::TakeRecordedChanges()
{
	const FLocalFileReplayInfo& Task = Streamer.TaskReplayInfo;
	FLocalFileReplayInfo& Current = Streamer.CurrentReplayInfo;
	// Recording only ever adds records to the end: an index that is no continuation of the game
	// thread's (a new start, a failed write's records taken back) is copied whole.
	const bool bContinues = Current.bIsValid && Current.Chunks.Num() <= Task.Chunks.Num() && Current.DataChunks.Num() <= Task.DataChunks.Num() && Current.Checkpoints.Num() <= Task.Checkpoints.Num();
	if (!bContinues || !Task.bIsValid)
	{
		Streamer.UpdateCurrentReplayInfo(Streamer.TaskReplayInfo, EUpdateReplayInfoFlags::None);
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
		for (const int32 Index : ChangedChunks)
		{
			if (Task.Chunks.IsValidIndex(Index))
			{
				Current.Chunks[Index] = Task.Chunks[Index];
			}
		}
		if (bEventsChanged)
		{
			Current.Events = Task.Events;
		}
	}
	ChangedChunks.Reset();
	bEventsChanged = false;
}

void FLocalFileRecording::CompleteWrite(const ELocalFileReplayResult Result, const TCHAR* FailureMessage)
{
	if (Result == ELocalFileReplayResult::Success)
	{
		TakeRecordedChanges();
		return;
	}
	if (FailureMessage)
	{
		HOST_LOG(LogLocalFileReplay, Error, u"%s", FailureMessage);
	}
	Streamer.SetLastError(Result);
}

void FLocalFileRecording::Tick()
{
	ConditionallyFlushStream();
	ConditionallySync();
}

void FLocalFileRecording::ConditionallyFlushStream()
{
	if (Streamer.HasPendingFileRequests() && !OnlyStreamFlushesPending())
	{
		return;
	}

	const float FlushDelay = CVarLocalReplayChunkUploadDelayInSeconds.GetValueOnAnyThread();
	if (FPlatformTime::Seconds() - Streamer.LastChunkTime > FlushDelay)
	{
		FlushStream(Streamer.CurrentReplayInfo.LengthInMS);
	}
}

void FLocalFileRecording::FlushStream(const uint32 CurrentTimeInMS)
{
	const FLocalFileStreamFArchive& StreamAr = Streamer.Parts->Stream.GetArchive();
	// Bytes of a playback never go into its file.
	if (!ensure(StreamAr.IsSaving()))
	{
		return;
	}

	// The header goes first; these bytes wait in the stream archive for the next flush.
	if (Streamer.IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::WriteHeader))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::FlushStream. Waiting on header upload.");
		return;
	}

	QueueStreamFlush(CurrentTimeInMS);
}

bool FLocalFileRecording::OnlyStreamFlushesPending() const
{
	const FLocalFileRequestQueue& Requests = Streamer.Parts->Requests;
	const FQueuedLocalFileRequest* Active = Requests.GetActive().Get();
	if (!Active || Active->GetRequestType() != EQueuedLocalFileRequestType::WritingStream)
	{
		return false;
	}
	if (Requests.GetQueued().Num() == 0)
	{
		return Active == LastFlushRequest.Pin().Get();
	}
	return Requests.GetQueued().Num() == 1 && GetJoinableBatch(Streamer.Parts->Stream.GetArchive().TotalSize()) != nullptr;
}

FLocalFileRecording::FFlushBatch* FLocalFileRecording::GetJoinableBatch(const int64 AddedBytes) const
{
	const TArray<TSharedPtr<FQueuedLocalFileRequest>>& Queued = Streamer.Parts->Requests.GetQueued();
	if (!LastFlushBatch.IsValid() || Queued.Num() == 0 || Queued.Last() != LastFlushRequest.Pin())
	{
		return nullptr;
	}
	if (LastFlushBatch->Flushes.Num() >= MaxBatchFlushes || LastFlushBatch->Bytes + AddedBytes > MaxBatchBytes)
	{
		return nullptr;
	}
	return LastFlushBatch.Get();
}

void FLocalFileRecording::QueueStreamFlush(const uint32 CurrentTimeInMS)
{
	FLocalFilePlaybackStream& Stream = Streamer.Parts->Stream;
	const int64 Bytes = Stream.GetArchive().TotalSize();
	if (Bytes == 0)
	{
		return;
	}

	HOST_LOG(LogLocalFileReplay, Verbose, u"FLocalFileNetworkReplayStreamer::FlushStream. StreamChunkIndex: %i, Size: %lld", Stream.GetChunkIndex(), Bytes);

	// Moved, not copied: the host goes on writing into an empty archive. The pieces come back to
	// it once written, for the next bytes.
	FLocalFileRecordingStreamFlush Flush;
	Flush.EndTimeInMS = CurrentTimeInMS;
	Flush.LengthInMS = Streamer.CurrentReplayInfo.LengthInMS;
	Flush.Pieces = Stream.TakeFlush(CurrentTimeInMS, Flush.StartTimeInMS);

	FFlushBatch* Batch = GetJoinableBatch(Bytes);
	if (!Batch)
	{
		const TSharedPtr<FFlushBatch> NewBatch = MakeShared<FFlushBatch>();
		const int32 QueuedBefore = Streamer.Parts->Requests.GetQueued().Num();
		QueueWrite(
			EQueuedLocalFileRequestType::WritingStream, [this, NewBatch](ELocalFileReplayResult& Result) { WriteStreamBatch(*NewBatch, Result); },
			[this, NewBatch](ELocalFileReplayResult& Result)
			{
				Streamer.Parts->Stream.GetArchive().RecycleSegments(std::move(NewBatch->Spent));
				CompleteWrite(Result, u"FLocalFileNetworkReplayStreamer::FlushStream failed.");
			});
		const TArray<TSharedPtr<FQueuedLocalFileRequest>>& Queued = Streamer.Parts->Requests.GetQueued();
		LastFlushRequest = Queued.Num() > QueuedBefore ? Queued.Last() : TSharedPtr<FQueuedLocalFileRequest>();
		LastFlushBatch = NewBatch;
		Batch = NewBatch.Get();
	}
	Batch->Flushes.Add(std::move(Flush));
	Batch->Bytes += Bytes;

	Streamer.LastChunkTime = FPlatformTime::Seconds();
}

void FLocalFileRecording::WriteStreamBatch(FFlushBatch& Batch, ELocalFileReplayResult& Result)
{
	const TAtScopeEnd GiveBack{[&Batch] { Batch.GiveBackPieces(); }};
	TSharedPtr<FArchive> Writer;
	if (Batch.Flushes.Num() == 0 || !OpenFile(u"FLocalFileNetworkReplayStreamer::FlushStream. No replay file to write to", Writer, Result))
	{
		return;
	}
	Writer->Seek(FileEnd);
	for (const FLocalFileRecordingStreamFlush& Flush : Batch.Flushes)
	{
		Result = WriteStreamChunk(Writer, Flush.StartTimeInMS, Flush.EndTimeInMS, Flush.Pieces);
		if (Result != ELocalFileReplayResult::Success)
		{
			return;
		}
	}
	Writer.Reset();

	// One head for the chunks of the request. A failed head rewrite leaves the chunks in the file
	// and the old length in the head, and ends the recording: the open file takes no more writes.
	Streamer.TaskReplayInfo.LengthInMS = Batch.Flushes.Last().LengthInMS;
	if (!RewriteHead())
	{
		Result = ELocalFileReplayResult::FileWriter;
	}
}

ELocalFileReplayResult FLocalFileRecording::WriteStreamChunk(TSharedPtr<FArchive>& Writer, const uint32 StartTimeInMS, const uint32 EndTimeInMS, const TArray<TArray<uint8>>& Pieces)
{
	int64 MemorySize64 = 0;
	for (const TArray<uint8>& Piece : Pieces)
	{
		MemorySize64 += Piece.Num();
	}
	const int32 MemorySize = static_cast<int32>(MemorySize64);

	// Without hooks the pieces are written as they are; the hooks take one buffer, which is the
	// piece itself when there is only one.
	TArrayView<const TArray<uint8>> StoredPieces(Pieces.GetData(), Pieces.Num());
	static const TArray<uint8> NoBytes;
	const TArray<uint8>* StoredBytes = &NoBytes;
	const TAtScopeEnd Trim{[this] { TrimBuffers(); }};
	if (Streamer.SupportsCompression() || Streamer.SupportsEncryption())
	{
		const TArray<uint8>* Payload = Pieces.Num() == 1 ? &Pieces[0] : &JoinedPayload;
		if (Pieces.Num() != 1)
		{
			JoinedPayload.Reset();
			JoinedPayload.Reserve(MemorySize);
			for (const TArray<uint8>& Piece : Pieces)
			{
				JoinedPayload.Append(Piece);
			}
		}
		if (const ELocalFileReplayResult Encoded = EncodePayload({ELocalFileChunkKind::Data, Streamer.TaskReplayInfo.Chunks.Num()}, *Payload, StoredBytes);
			Encoded != ELocalFileReplayResult::Success)
		{
			return Encoded;
		}
		StoredPieces = TArrayView<const TArray<uint8>>();
	}

	const int64 StoredSize = StoredPieces.Num() > 0 ? MemorySize64 : StoredBytes->Num();
	if (StoredSize == 0)
	{
		return ELocalFileReplayResult::Success;
	}
	return AppendDataChunk(Writer, StartTimeInMS, EndTimeInMS, MemorySize, *StoredBytes, StoredPieces);
}

ELocalFileReplayResult FLocalFileRecording::AppendDataChunk(TSharedPtr<FArchive>& Writer, const uint32 StartTimeInMS, const uint32 EndTimeInMS, const int32 MemorySize, const TArray<uint8>& StoredBytes,
	TArrayView<const TArray<uint8>> StoredPieces)
{
	int64 StoredSize64 = StoredBytes.Num();
	for (const TArray<uint8>& Piece : StoredPieces)
	{
		StoredSize64 += Piece.Num();
	}
	const int32 StoredSize = static_cast<int32>(StoredSize64);
	TArray<uint8>& Fields = DataChunkFields;
	Fields.Reset();
	LocalFileChunkBody::AppendData(FLocalFileDataChunkFields{StartTimeInMS, EndTimeInMS, StoredSize, MemorySize}, Fields);

	int32 ChunkIndex = INDEX_NONE;
	int64 FileOffset = 0;
	if (const ELocalFileReplayResult Appended = AppendChunk(Writer, ELocalFileChunkKind::Data, Fields, StoredBytes, ChunkIndex, FileOffset, StoredPieces);
		Appended != ELocalFileReplayResult::Success)
	{
		return Appended;
	}

	FLocalFileReplayInfo& Index = Streamer.TaskReplayInfo;
	FLocalFileDataChunkRecord& DataChunk = Index.DataChunks.AddDefaulted_GetRef();
	DataChunk.ChunkIndex = ChunkIndex;
	DataChunk.Time1 = StartTimeInMS;
	DataChunk.Time2 = EndTimeInMS;
	DataChunk.DiskSize = StoredSize;
	DataChunk.MemorySize = MemorySize;
	DataChunk.FileOffset = FileOffset;
	DataChunk.StreamOffset = Index.TotalStreamSize;
	Index.TotalStreamSize += MemorySize;
	return ELocalFileReplayResult::Success;
}

void FLocalFileRecording::WriteHeader()
{
	const FLocalFileStreamFArchive& StreamAr = Streamer.Parts->Stream.GetArchive();
	// A played file is never written.
	if (!ensure(StreamAr.IsSaving()))
	{
		return;
	}

	if (Streamer.CurrentStreamName.IsEmpty())
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::WriteHeader. No session name!");
		return;
	}

	FLocalFileStreamFArchive& HeaderAr = Streamer.Parts->HeaderAr;
	if (HeaderAr.TotalSize() == 0)
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::WriteHeader. No header to upload");
		return;
	}

	if (!Streamer.IsStreaming())
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::WriteHeader. Not currently streaming");
		return;
	}

	TArray<uint8> HeaderBytes = HeaderAr.TakeBytes();

	QueueWrite(
		EQueuedLocalFileRequestType::WritingHeader, [this, HeaderBytes = std::move(HeaderBytes)](ELocalFileReplayResult& Result) { WriteHeaderChunk(HeaderBytes, Result); },
		[this](ELocalFileReplayResult& Result) { CompleteWrite(Result, u"FLocalFileNetworkReplayStreamer::WriteHeader failed."); });

	HeaderAr.Reset();
	Streamer.LastChunkTime = FPlatformTime::Seconds();
}

void FLocalFileRecording::WriteHeaderChunk(const TArray<uint8>& HeaderBytes, ELocalFileReplayResult& Result)
{
	TSharedPtr<FArchive> Writer;
	if (!OpenFile(u"FLocalFileNetworkReplayStreamer::WriteHeader. No replay file to write to", Writer, Result))
	{
		return;
	}

	const FString& FullFilename = Streamer.TaskStreamFilename;
	FLocalFileReplayInfo& Index = Streamer.TaskReplayInfo;
	const int32 KnownIndex = Index.HeaderChunkIndex;
	if (KnownIndex == INDEX_NONE)
	{
		FLocalFileReplayInfo FileInfo;
		if (Streamer.ReadReplayInfoFile(FullFilename, FileInfo, EReadReplayInfoFlags::None))
		{
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer::WriteHeader - Current file already has unexpected header");
			Result = ELocalFileReplayResult::InvalidReplayInfo;
			return;
		}
	}

	// Same size: overwritten where it is. Another size: a new chunk at the end, the old one
	// retired only once the new one is complete, so that the file always holds a header.
	FLocalFileChunkWriter ChunkWriter(*Writer, FileEnd);
	const FLocalFileChunkBody Body{TArrayView<const uint8>(), HeaderBytes};
	int32 NewIndex = KnownIndex;
	ELocalFileReplayResult Written;
	if (KnownIndex == INDEX_NONE)
	{
		Written = ChunkWriter.Append(ELocalFileChunkKind::Header, Body, Index, NewIndex);
	}
	else if (Index.Chunks[KnownIndex].Size == HeaderBytes.Num())
	{
		Written = ChunkWriter.Overwrite(KnownIndex, Body, Index);
	}
	else
	{
		Written = ChunkWriter.Replace(KnownIndex, ELocalFileChunkKind::Header, Body, Index, NewIndex);
	}
	Result = FinishChunkOperation(Written, ChunkWriter, Writer);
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
			ChangedChunks.Add(KnownIndex);
		}
		Index.HeaderChunkIndex = NewIndex;
	}
}

void FLocalFileRecording::FlushCheckpoint(const uint32 TimeInMS)
{
	if (Streamer.Parts->CheckpointAr.TotalSize() == 0)
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::FlushCheckpoint. Checkpoint is empty.");
		return;
	}

	// The data chunk that ends at the checkpoint goes first.
	FlushStream(TimeInMS);
	QueueCheckpoint();
}

void FLocalFileRecording::QueueCheckpoint()
{
	FLocalFileStreamFArchive& CheckpointAr = Streamer.Parts->CheckpointAr;
	if (Streamer.StreamerState != EReplayStreamerState::Recording || CheckpointAr.TotalSize() == 0)
	{
		CheckpointAr.TakeBytes();
		return;
	}

	// The end of the data chunk just flushed, so that playback resumes exactly there.
	const uint32 CheckpointTimeInMS = Streamer.Parts->Stream.GetFlushedEndTime();
	const uint32 LengthInMS = Streamer.CurrentReplayInfo.LengthInMS;

	TArray<uint8> CheckpointBytes = CheckpointAr.TakeBytes();

	QueueWrite(
		EQueuedLocalFileRequestType::WritingCheckpoint,
		[this, CheckpointTimeInMS, LengthInMS, CheckpointBytes = std::move(CheckpointBytes)](ELocalFileReplayResult& Result) mutable
		{ WriteCheckpointChunk(CheckpointTimeInMS, LengthInMS, CheckpointBytes, Result); },
		[this](ELocalFileReplayResult& Result) { CompleteWrite(Result, u"FLocalFileNetworkReplayStreamer::FlushCheckpointInternal failed."); });
}

void FLocalFileRecording::WriteCheckpointChunk(const uint32 CheckpointTimeInMS, const uint32 LengthInMS, TArray<uint8>& CheckpointBytes, ELocalFileReplayResult& Result)
{
	TSharedPtr<FArchive> Writer;
	if (!OpenFile(u"FLocalFileNetworkReplayStreamer::FlushCheckpointInternal. No replay file to write to", Writer, Result))
	{
		return;
	}
	Writer->Seek(FileEnd);

	// Counted now, after the stream flush queued before this request has been written: the
	// metadata names the data chunk that follows the checkpoint.
	FLocalFileReplayInfo& Index = Streamer.TaskReplayInfo;
	const int32 CheckpointNumber = Index.Checkpoints.Num();
	const int32 DataChunkCount = Index.DataChunks.Num();

	const TArray<uint8>* StoredBytes = nullptr;
	const TAtScopeEnd Trim{[this] { TrimBuffers(); }};
	if (const ELocalFileReplayResult Encoded = EncodePayload({ELocalFileChunkKind::Checkpoint, Index.Chunks.Num()}, CheckpointBytes, StoredBytes); Encoded != ELocalFileReplayResult::Success)
	{
		Result = Encoded;
		return;
	}

	if (StoredBytes->Num() > 0)
	{
		if (const ELocalFileReplayResult Appended = AppendCheckpointChunk(Writer, CheckpointTimeInMS, CheckpointNumber, DataChunkCount, *StoredBytes); Appended != ELocalFileReplayResult::Success)
		{
			Result = Appended;
			return;
		}
	}

	Writer.Reset();

	Index.LengthInMS = LengthInMS;
	if (!RewriteHead())
	{
		Result = ELocalFileReplayResult::FileWriter;
	}
}

ELocalFileReplayResult FLocalFileRecording::AppendCheckpointChunk(TSharedPtr<FArchive>& Writer, const uint32 CheckpointTimeInMS, const int32 CheckpointNumber, const int32 DataChunkCount,
	const TArray<uint8>& StoredBytes)
{
	FLocalFileEventChunkFields Written = LocalFileChunkBody::MakeCheckpoint(CheckpointNumber, DataChunkCount, CheckpointTimeInMS, StoredBytes.Num());
	TArray<uint8> Fields;
	if (!LocalFileChunkBody::AppendEvent(Written, Fields))
	{
		return ELocalFileReplayResult::FileWriter;
	}

	int32 ChunkIndex = INDEX_NONE;
	int64 FileOffset = 0;
	if (const ELocalFileReplayResult Appended = AppendChunk(Writer, ELocalFileChunkKind::Checkpoint, Fields, StoredBytes, ChunkIndex, FileOffset); Appended != ELocalFileReplayResult::Success)
	{
		return Appended;
	}

	FLocalFileEventRecord& Checkpoint = Streamer.TaskReplayInfo.Checkpoints.AddDefaulted_GetRef();
	Checkpoint.ChunkIndex = ChunkIndex;
	LocalFileChunkBody::TakeFields(std::move(Written), Checkpoint);
	Checkpoint.FileOffset = FileOffset;
	return ELocalFileReplayResult::Success;
}

void FLocalFileRecording::RefreshHeader()
{
	Streamer.EnqueueRequest(
		EQueuedLocalFileRequestType::WriteHeader, []() { HOST_LOG(LogLocalFileReplay, Verbose, u"FLocalFileNetworkReplayStreamer::RefreshHeader"); },
		[this]()
		{
			// A stop called while this waited has queued the header write itself.
			if (!Streamer.bStopStreamingCalled)
			{
				WriteHeader();
			}
		});
}

// The streamer's operations of a recording.

void FLocalFileNetworkReplayStreamer::UpdateTotalDemoTime(uint32 TimeInMS)
{
	// A playback's length is its file's.
	if (!ensure(StreamerState == EReplayStreamerState::Recording))
	{
		return;
	}

	CurrentReplayInfo.LengthInMS = TimeInMS;
}

void FLocalFileNetworkReplayStreamer::FlushCheckpoint(const uint32 TimeInMS)
{
	Parts->Recording.FlushCheckpoint(TimeInMS);
}

void FLocalFileNetworkReplayStreamer::RefreshHeader()
{
	Parts->Recording.RefreshHeader();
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
