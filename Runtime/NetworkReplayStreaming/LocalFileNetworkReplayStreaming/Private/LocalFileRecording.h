// The recording part of a streamer: the start of a recording, the stream, header and checkpoint
// flushes, events, the syncs that bound what a power cut takes, the head rewrites and the stop's
// final head. The streamer's operations forward to it while it records.
//
// The part keeps what only a recording uses: the open file (held open, and locked, from the start
// work that made it until the stop work or the first failed write), its identity and where its
// writes end, the head as last written, what the works changed in the worker's index, and the
// encode buffers. It works on the streamer's shared state (the two indexes, the archives, the
// queue, the hooks) through the streamer it belongs to.
//
// Threads: the game-thread members queue requests and run their completions; the works run on
// the streamer's worker side, one at a time, and own the file and the worker's index meanwhile.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "LocalFileReplayWriter.h"

class FLocalFileRecording
{
public:
	explicit FLocalFileRecording(FLocalFileNetworkReplayStreamer& InStreamer) : Streamer(InStreamer) {}
	FLocalFileRecording(const FLocalFileRecording&) = delete;
	FLocalFileRecording& operator=(const FLocalFileRecording&) = delete;

	// Game thread. Start: the state becomes Recording and the start work (new file, live head,
	// synced) is queued, with the header refresh behind it.
	void Start(const FStartStreamingParameters& Params, const FStartStreamingCallback& Delegate);
	// The tick's recording step: the periodic stream flush when nothing is queued and the upload
	// delay has passed, then the periodic sync once a write has waited the sync interval.
	void Tick();
	// Queues the stream archive's bytes as one data chunk ending at CurrentTimeInMS; waits (with
	// its warning) while a header refresh is pending.
	void FlushStream(uint32 CurrentTimeInMS);
	// The stream flush that ends at the checkpoint, then the checkpoint itself.
	void FlushCheckpoint(uint32 TimeInMS);
	// Queues the header archive's bytes as the file's header chunk.
	void WriteHeader();
	// Queues a request whose completion writes the header (unless a stop came first).
	void RefreshHeader();
	void AddOrUpdateEvent(const FString& Name, uint32 TimeInMS, const FString& Group, const FString& Meta, const TArray<uint8>& Data);
	// The stop of a recording: the last flush (and a pending header) and the final head, queued.
	void QueueEnd();
	// A stop during a start work that is already running: removes the file that start makes.
	void QueueRemovalOfUnstarted();
	// A write of the recording was queued: the sync interval counts from the oldest unsynced one.
	void NoteWriteQueued();

	// Request work: whether the recording holds its file, and letting it go (a playback's start
	// on the same streamer does).
	bool HasFile() const { return File.IsValid(); }
	void CloseFile();

private:
	using FWork = TUniqueFunction<void(ELocalFileReplayResult&)>;
	// The recording start's request data: the stream name it chose travels back with it.
	struct FStartData;
	// The stream flushes one request writes, oldest first (LocalFileRecording.cpp).
	struct FFlushBatch;

	// Start work: names the replay, replaces any old file of the name, opens the new one and
	// writes its head, marked live, from the worker's index.
	void CreateFile(const FStartStreamingParameters& Params, const TArray<uint8>& EncryptionKey, const FString& DemoPath, FStartData& Data);
	// Start work: deletes an older file of the name (warning when it was live); false when a file
	// remains.
	bool RemoveOldFile(const FString& FullFilename) const;
	// Start work: opens the new file, kept open until the stop, and writes its head; a file whose
	// head cannot be written is deleted again.
	void OpenNewFile(const FString& FullFilename, const FString& StreamName);
	// Stop work: the final head (not live, FinalLengthInMS, the real key) between two syncs.
	void FinishFile(uint32 FinalLengthInMS, const TArray<uint8>& EncryptionKey, ELocalFileReplayResult& Result);

	// FlushStream without its checks: queues the stream archive's bytes (if any) as one data
	// chunk, also while a header refresh is pending (the stop uses it). The chunk joins the
	// flush request at the end of the queue when that one has not started and has room, so that
	// chunks flushed while a flush is written go out together, in order, in one request.
	void QueueStreamFlush(uint32 CurrentTimeInMS);
	// Game thread: the flush request that ends the queue, not yet started, if it can take
	// AddedBytes more; null otherwise.
	FFlushBatch* GetJoinableBatch(int64 AddedBytes) const;
	// Game thread: the periodic flush may run while nothing but this recording's stream flushes
	// are pending (the one being written, and one queued behind it that still has room).
	bool OnlyStreamFlushesPending() const;
	// The work of a flush request: each flush's pieces (joined and encoded when a hook runs)
	// appended as one data chunk, then the head rewritten once with the last flush's length.
	void WriteStreamBatch(FFlushBatch& Batch, ELocalFileReplayResult& Result);
	ELocalFileReplayResult WriteStreamChunk(TSharedPtr<FArchive>& Writer, uint32 StartTimeInMS, uint32 EndTimeInMS, const TArray<TArray<uint8>>& Pieces);
	// Appends the data chunk of MemorySize decoded bytes, stored as StoredBytes followed by
	// StoredPieces, and lists it in the worker's index.
	ELocalFileReplayResult AppendDataChunk(TSharedPtr<FArchive>& Writer, uint32 StartTimeInMS, uint32 EndTimeInMS, int32 MemorySize, const TArray<uint8>& StoredBytes,
		TArrayView<const TArray<uint8>> StoredPieces);
	// The works of WriteHeader and of a checkpoint flush.
	void WriteHeaderChunk(const TArray<uint8>& HeaderBytes, ELocalFileReplayResult& Result);
	void QueueCheckpoint();
	void WriteCheckpointChunk(uint32 CheckpointTimeInMS, uint32 LengthInMS, TArray<uint8>& CheckpointBytes, ELocalFileReplayResult& Result);
	ELocalFileReplayResult AppendCheckpointChunk(TSharedPtr<FArchive>& Writer, uint32 CheckpointTimeInMS, int32 CheckpointNumber, int32 DataChunkCount, const TArray<uint8>& StoredBytes);
	// The work of AddOrUpdateEvent: the event's chunk appended, overwritten in place or replaced;
	// EncodeEvent encrypts Data for the chunk ChunkIndex and builds the fields.
	void WriteEventChunk(const FString& Name, uint32 TimeInMS, const FString& Group, const FString& Meta, const TArray<uint8>& Data, ELocalFileReplayResult& Result);
	bool EncodeEvent(const TArray<uint8>& Data, int32 ChunkIndex, const FString& EventId, const FString& Group, const FString& Meta, uint32 TimeInMS, TArray<uint8>& OutStoredBytes,
		TArray<uint8>& OutFields, ELocalFileReplayResult& OutResult);

	// Game thread: the periodic parts of Tick.
	void ConditionallyFlushStream();
	void ConditionallySync();
	// Queues a recording write whose failure ends the recording: Work, then the file closed when it
	// failed; Completion on the game thread.
	void QueueWrite(EQueuedLocalFileRequestType::Type Type, FWork&& Work, FWork&& Completion);
	// Completion of a chunk write: hands the written index over, or logs FailureMessage (when
	// given) and records Result as the last error.
	void CompleteWrite(ELocalFileReplayResult Result, const TCHAR* FailureMessage);
	// Completion: the same as the streamer's UpdateCurrentReplayInfo(TaskReplayInfo, None) after a
	// write, at the cost of what the write added or changed rather than of the whole index.
	void TakeRecordedChanges();

	// Work: the open file for a chunk write. False when the work must write nothing: no file
	// (NoFileMessage is logged, OutResult kept), or one that is no longer where it was opened
	// (deleted, moved or replaced) or failed before (logged, OutResult FileWriter, file closed).
	bool OpenFile(const TCHAR* NoFileMessage, TSharedPtr<FArchive>& OutWriter, ELocalFileReplayResult& OutResult);
	// Work: the bytes the file stores for a chunk's payload, compressed and then encrypted as the
	// streamer supports. OutStored points at Payload itself when neither hook runs, else at one of
	// the encode buffers (valid until the next encode). A failure is logged and returns
	// CompressBuffer or EncryptBuffer.
	ELocalFileReplayResult EncodePayload(const FLocalFilePayloadChunk& Chunk, const TArray<uint8>& Payload, const TArray<uint8>*& OutStored);
	// Work: appends one chunk (Fields, then StoredBytes, then MoreStoredBytes) at the end of the
	// file through the chunk writer; OutFileOffset is where the stored bytes begin. A chunk too
	// large for its size word is refused; a failure ends as FinishChunkOperation says.
	ELocalFileReplayResult AppendChunk(TSharedPtr<FArchive>& Writer, ELocalFileChunkKind Kind, const TArray<uint8>& Fields, const TArray<uint8>& StoredBytes, int32& OutChunkIndex,
		int64& OutFileOffset, TArrayView<const TArray<uint8>> MoreStoredBytes = TArrayView<const TArray<uint8>>());
	// Work: the end of one chunk writer operation. A failure releases Writer, closes the file and
	// retires what the operation left of a new chunk, so the file reads as it did before.
	ELocalFileReplayResult FinishChunkOperation(ELocalFileReplayResult Result, const FLocalFileChunkWriter& ChunkWriter, TSharedPtr<FArchive>& Writer);
	// Work: rewrites the head at offset 0 from the worker's index in one write. False on a write
	// error, after which the file is closed.
	bool RewriteHead();
	// Work: the file (or the new file and its folder) made durable; false, with the reason
	// logged, when the disk cannot tell that it is.
	bool SyncFile();
	bool SyncNewFile(const FString& FullFilename);
	// Work: frees those encode buffers that a large chunk grew.
	void TrimBuffers();

	FLocalFileNetworkReplayStreamer& Streamer;

	// Work side.
	TSharedPtr<FArchive> File;
	FString StreamName;
	FFileIdentity FileIdentity;
	bool bHasFileIdentity = false;
	// Where the next chunk goes: the end of what the recording wrote. Taken from its own writes
	// rather than from the file, so that a write that fails to find the file's size never clears
	// chunks that were complete.
	int64 FileEnd = 0;
	FLocalFileRecordingHeadWriter Head;
	// What the works changed in the worker's index besides appending records, since the game
	// thread's index last took it: chunks retired in place, and whether any event changed.
	TArray<int32> ChangedChunks;
	bool bEventsChanged = false;
	// Encode buffers (a flush's pieces joined for the hooks, the hooks' outputs) and a data
	// chunk's fields, kept from chunk to chunk so that writing one allocates nothing.
	TArray<uint8> JoinedPayload;
	TArray<uint8> CompressedPayload;
	TArray<uint8> EncryptedPayload;
	TArray<uint8> DataChunkFields;

	// Game thread: platform seconds of the oldest write queued since the last sync was queued (or
	// the start's); negative when there is none.
	double UnsyncedSince = -1.0;
	// Game thread: the last flush request queued and its flushes (the work owns them once it
	// runs; the game thread adds to them only while the request waits in the queue).
	TWeakPtr<FQueuedLocalFileRequest> LastFlushRequest;
	TSharedPtr<FFlushBatch> LastFlushBatch;
};
