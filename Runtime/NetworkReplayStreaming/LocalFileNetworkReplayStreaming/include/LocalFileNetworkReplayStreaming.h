// FLocalFileNetworkReplayStreamer: one recording or one playback of a replay kept in a local file.
//
// The host's demo recorder or player talks to it through INetworkReplayStreamer. Every file
// operation runs as a queued request (LocalFileRequests.h): its work on a task-graph worker, its
// completion on the game thread, one request at a time and in order. The stream archive and what
// is known of its bytes live in FLocalFilePlaybackStream, the read caches in LocalFileReadCache.h;
// these, the request queue and the header and checkpoint archives are the streamer's parts, held
// behind one pointer (Private/LocalFileStreamerParts.h), so this header installs none of them.
//
// Threads:
// - Game thread: every public operation, Tick, the queue, every completion. It owns
//   CurrentReplayInfo, the three archives (header, checkpoint, and the stream's), the queue, the
//   read cache, the playback stream and the seek and priority state.
// - Request work (worker thread): owns TaskReplayInfo, the recording's open file and the stream's
//   file name (TaskStreamFilename), uses the file system, FileContentsCache and
//   CheckpointPayloadCache. One work per streamer runs at a time, and a completion copies what its
//   work produced over only after the work has finished, so none of this is locked.
//   bStopStreamingCalled is the one field both sides touch while a work runs (atomic).
// - Any thread: the static path functions, CleanUpOldReplays. IsNamedStreamLive must not be
//   called on the game thread.
//
// The state is private. A derived streamer changes behaviour only through the protected hooks
// (compression, encryption, file access, clean-up folders, old compressed sizes).
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayInfo.h"
#include "LocalFileReplayTypes.h"
#include "LocalFileReplayWriter.h"
#include "NetResult.h"
#include "NetworkReplayStreaming.h"
#include "Serialization/Archive.h"
#include "Serialization/CustomVersion.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

class FLocalFileChunkWriter;
class FLocalFileEventQueries;
class FQueuedLocalFileRequest;
struct FLocalFileStreamerParts;
template <typename R>
struct TLocalFileRequestCommonData;

// Listeners hear (stream name, full file name) when a stream has stopped.
using FOnLocalFileReplayFinishedWriting = TMulticastDelegate<void(const FString&, const FString&)>;

class LOCALFILENETWORKREPLAYSTREAMING_API FLocalFileNetworkReplayStreamer : public INetworkReplayStreamer, public TSharedFromThis<FLocalFileNetworkReplayStreamer>
{
public:
	// The format's constants under the names callers know (LocalFileReplayFormat.h).
	static constexpr uint32 FileMagic = LocalFileReplayFormat::FileMagic;
	static constexpr uint32 LatestVersion = LocalFileReplayFormat::LatestVersion;
	static constexpr uint32 MaxFriendlyNameLen = LocalFileReplayFormat::MaxFriendlyNameLen;

	// Broadcast on the game thread by the completion of every stop.
	static FOnLocalFileReplayFinishedWriting OnReplayFinishedWriting;

	// How a file's head is stored (LocalFileReplayInfo.h).
	using FLocalFileSerializationInfo = FLocalFileReplaySerializationInfo;

	// Both leave every member at its default. Game thread.
	FLocalFileNetworkReplayStreamer();
	// DemoPath gets a trailing "/" when it lacks one.
	explicit FLocalFileNetworkReplayStreamer(const FString& DemoPath);

	virtual ~FLocalFileNetworkReplayStreamer() override;

	// INetworkReplayStreamer, in the order of its table.
	virtual void StartStreaming(const FStartStreamingParameters& Params, const FStartStreamingCallback& Delegate) override;
	virtual void StopStreaming() override;
	virtual FArchive* GetHeaderArchive() override;
	virtual FArchive* GetStreamingArchive() override;
	virtual FArchive* GetCheckpointArchive() override;
	virtual void FlushCheckpoint(const uint32 TimeInMS) override;
	virtual void GotoCheckpointIndex(const int32 CheckpointIndex, const FGotoCallback& Delegate, EReplayCheckpointType CheckpointType) override;
	virtual void GotoTimeInMS(const uint32 TimeInMS, const FGotoCallback& Delegate, EReplayCheckpointType CheckpointType) override;
	virtual bool IsCheckpointTypeSupported(EReplayCheckpointType CheckpointType) const override;
	virtual void UpdateTotalDemoTime(uint32 TimeInMS) override;
	// Required by the interface; a local file needs no playback time (nothing is prefetched by it).
	virtual void UpdatePlaybackTime(uint32 /*TimeInMS*/) override {}
	virtual uint32 GetTotalDemoTime() override;
	virtual bool IsDataAvailable() const override;
	virtual void SetHighPriorityTimeRange(const uint32 StartTimeInMS, const uint32 EndTimeInMS) override;
	virtual bool IsDataAvailableForTimeRange(const uint32 StartTimeInMS, const uint32 EndTimeInMS) override;
	virtual bool IsLoadingCheckpoint() const override;
	virtual void AddEvent(const uint32 TimeInMS, const FString& Group, const FString& Meta, const TArray<uint8>& Data) override;
	virtual void AddOrUpdateEvent(const FString& Name, const uint32 TimeInMS, const FString& Group, const FString& Meta, const TArray<uint8>& Data) override;
	virtual void EnumerateEvents(const FString& Group, const FEnumerateEventsCallback& Delegate) override;
	virtual void EnumerateEvents(const FString& ReplayName, const FString& Group, const FEnumerateEventsCallback& Delegate) override;
	virtual void EnumerateEvents(const FString& ReplayName, const FString& Group, const int32 UserIndex, const FEnumerateEventsCallback& Delegate) override;
	virtual void RequestEventData(const FString& EventID, const FRequestEventDataCallback& Delegate) override;
	virtual void RequestEventData(const FString& ReplayName, const FString& EventID, const FRequestEventDataCallback& Delegate) override;
	virtual void RequestEventData(const FString& ReplayName, const FString& EventID, const int32 UserIndex, const FRequestEventDataCallback& Delegate) override;
	virtual void RequestEventGroupData(const FString& Group, const FRequestEventGroupDataCallback& Delegate) override;
	virtual void RequestEventGroupData(const FString& ReplayName, const FString& Group, const FRequestEventGroupDataCallback& Delegate) override;
	virtual void RequestEventGroupData(const FString& ReplayName, const FString& Group, const int32 UserIndex, const FRequestEventGroupDataCallback& Delegate) override;
	virtual void SearchEvents(const FString& EventGroup, const FSearchEventsCallback& Delegate) override;
	virtual void RefreshHeader() override;
	virtual void DownloadHeader(const FDownloadHeaderCallback& Delegate) override;
	virtual void KeepReplay(const FString& ReplayName, const bool bKeep, const FKeepReplayCallback& Delegate) override;
	virtual void KeepReplay(const FString& ReplayName, const bool bKeep, const int32 UserIndex, const FKeepReplayCallback& Delegate) override;
	virtual void RenameReplayFriendlyName(const FString& ReplayName, const FString& NewFriendlyName, const FRenameReplayCallback& Delegate) override;
	virtual void RenameReplayFriendlyName(const FString& ReplayName, const FString& NewFriendlyName, const int32 UserIndex, const FRenameReplayCallback& Delegate) override;
	virtual void RenameReplay(const FString& ReplayName, const FString& NewName, const FRenameReplayCallback& Delegate) override;
	virtual void RenameReplay(const FString& ReplayName, const FString& NewName, const int32 UserIndex, const FRenameReplayCallback& Delegate) override;
	virtual bool IsLive() const override;
	virtual FString GetCurrentStreamName() override;
	virtual EReplayStreamerState GetStreamerState() override;
	virtual void DeleteFinishedStream(const FString& StreamName, const FDeleteFinishedStreamCallback& Delegate) override;
	virtual void DeleteFinishedStream(const FString& StreamName, const int32 UserIndex, const FDeleteFinishedStreamCallback& Delegate) override;
	virtual void EnumerateStreams(const FNetworkReplayVersion& ReplayVersion, const int32 UserIndex, const FString& MetaString, const TArray<FString>& ExtraParms, const FEnumerateStreamsCallback& Delegate) override;
	virtual void EnumerateRecentStreams(const FNetworkReplayVersion& ReplayVersion, const int32 UserIndex, const FEnumerateStreamsCallback& Delegate) override;
	// Required by the interface; logs that it is unsupported (a local file keeps no user list).
	virtual void AddUserToReplay(const FString& UserString) override;
	// Required by the interface; this streamer reports no analytics.
	virtual void SetAnalyticsProvider(TSharedPtr<IAnalyticsProvider>& /*InProvider*/) override {}
	virtual uint32 GetMaxFriendlyNameSize() const override;
	virtual EStreamingOperationResult SetDemoPath(const FString& DemoPath) override;
	virtual EStreamingOperationResult GetDemoPath(FString& DemoPath) override;
	// Required by the interface; buffering follows localReplay.ChunkUploadDelayInSeconds and local
	// files belong to no user.
	virtual void SetTimeBufferHintSeconds(const float /*InTimeBufferHintSeconds*/) override {}
	virtual void SetUserIndex(const int32 /*UserIndex*/) override {}

	using INetworkReplayStreamer::GetDemoPath;

	// Called by the factory once per frame (game thread): starts the next queued request, then
	// polls playback or recording. DeltaSeconds is not used.
	void Tick(float DeltaSeconds);

	// Game-thread queries.
	bool IsStreaming() const { return StreamerState != EReplayStreamerState::Idle; }
	bool IsFileRequestInProgress() const;
	// A request is active or queued.
	bool HasPendingFileRequests() const;
	// A request of this kind is queued or active.
	bool IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::Type RequestType) const;
	// A request's work (a cancelled one's too) is running on a worker. Any thread.
	bool IsFileRequestWorkRunning() const { return RunningWorkCount.load(std::memory_order_acquire) > 0; }

	// Paths (any thread). The default folder is the project's "Saved" folder joined with "Demos/".
	static const FString& GetDefaultDemoSavePath();
	FString GetDemoPath() const { return DemoSavePath; }
	// A relative StreamName becomes DemoPath joined with it plus the replay extension; an absolute
	// one is returned unchanged.
	static FString GetDemoFullFilename(const FString& DemoPath, const FString& StreamName);
	FString GetDemoFullFilename(const FString& StreamName) const { return GetDemoFullFilename(DemoSavePath, StreamName); }
	// Free bytes on the volume of DemoPath, creating the folder when missing. False (and logged)
	// when they cannot be found; OutFreeSpace is then unchanged.
	static bool GetDemoFreeStorageSpace(uint64& OutFreeSpace, const FString& DemoPath);

	// Automatic replays (worker thread or any thread, never holding streamer state).
	FString GetAutomaticDemoName() const;
	static bool CleanUpOldReplays(const FString& DemoPath, TArrayView<const FString> AdditionalRelativeDemoPaths);
	// One replay the clean-up deleted, and why.
	struct FCleanupRemoval
	{
		FString Filename;
		// Space was short; otherwise there were more automatic replays than are kept.
		bool bForSpace = false;
		// "more than 9 automatic replays" or "4096 bytes free, 20971520 needed".
		FString Reason;
	};
	// The same, also telling what it deleted (each deletion is logged at Display too).
	static bool CleanUpOldReplays(const FString& DemoPath, TArrayView<const FString> AdditionalRelativeDemoPaths, TArray<FCleanupRemoval>* OutRemoved);
	// Reads the file's index on the calling thread, which must not be the game thread.
	bool IsNamedStreamLive(const FString& StreamName) const;

	// Listings (any thread): what EnumerateStreams reads of each replay is kept in memory for the
	// process and in a cache file of the demo folder for the next process (see
	// LocalFileReplayNames::GetListingCacheFilename), each entry used only while the file's stamp
	// is unchanged. Forgets what memory holds (the files stay), as a host short of memory may, or
	// to list as a new process would.
	static void ForgetListingsInMemory();

	// The replay index reader and head writer (request work or any thread that owns the archive).
	bool ReadReplayInfo(const FString& StreamName, FLocalFileReplayInfo& Info, EReadReplayInfoFlags Flags) const;
	bool ReadReplayInfo(FArchive& Archive, FLocalFileReplayInfo& Info, EReadReplayInfoFlags Flags) const;
	bool ReadReplayInfo(FArchive& Archive, FLocalFileReplayInfo& Info, FLocalFileSerializationInfo& SerializationInfo, EReadReplayInfoFlags Flags) const;
	bool WriteReplayInfo(const FString& StreamName, const FLocalFileReplayInfo& Info);
	bool WriteReplayInfo(FArchive& Archive, const FLocalFileReplayInfo& Info);
	bool WriteReplayInfo(FArchive& Archive, const FLocalFileReplayInfo& Info, FLocalFileSerializationInfo& SerializationInfo, int64* OutLengthOffset = nullptr);
	void FixupFriendlyNameLength(const FString& UnfixedName, FString& FixedName) const;
	bool AllowEncryptedWrite() const;

	// The record stored as the last error for a module code: the code, "ELocalFileReplayResult"
	// and LexToString of the code as context (empty for Success and Unknown).
	static Vyr::Net::TNetResult<ELocalFileReplayResult> MakeReplayResult(ELocalFileReplayResult Code);

protected:
	// Hooks a derived streamer may override; this streamer neither compresses nor encrypts.
	virtual bool SupportsCompression() { return false; }
	virtual bool DecompressBuffer(const TArray<uint8>& /*InCompressed*/, TArray<uint8>& /*OutBuffer*/) { return false; }
	virtual bool CompressBuffer(const TArray<uint8>& /*InBuffer*/, TArray<uint8>& /*OutCompressed*/) { return false; }
	virtual bool SupportsEncryption() const { return false; }
	virtual void MakeEncryptionKey(TArray<uint8>& /*OutKey*/) {}
	virtual bool EncryptBuffer(TArrayView<const uint8> /*Plaintext*/, TArray<uint8>& /*OutCiphertext*/, TArrayView<const uint8> /*Key*/) { return false; }
	virtual bool DecryptBuffer(TArrayView<const uint8> /*Ciphertext*/, TArray<uint8>& /*OutPlaintext*/, TArrayView<const uint8> /*Key*/) { return false; }

	// Request work, from inside a compression or encryption hook: the chunk whose payload the hook
	// encodes or decodes. Data and checkpoint payloads pass through the compression hooks too;
	// header bytes never reach a hook. Outside a hook it holds the last chunk worked on.
	const FLocalFilePayloadChunk& GetPayloadChunk() const { return PayloadChunk; }
	// Request work of a recording: the full name of the file it writes (set by the start work that
	// made the file). A derived streamer can keep things beside it.
	const FString& GetRecordingFilename() const { return TaskStreamFilename; }

	// File access: every replay reader and writer of the module is made here, from
	// IFileManager::Get(). They are not hooks: the file manager is the one place where file access
	// is redirected (an in-memory disk, injected faults, the power-loss log), so that a
	// replacement sees every call of a stream, its deletes, renames and syncs included. Null when
	// the file cannot be opened. Any thread.
	TSharedPtr<FArchive> CreateLocalFileReader(const FString& InFilename) const;
	// Keeps the contents (creating a missing file), starts at their end, can seek back anywhere.
	TSharedPtr<FArchive> CreateLocalFileWriter(const FString& InFilename) const;
	// Replaces the contents.
	TSharedPtr<FArchive> CreateLocalFileWriterForOverwrite(const FString& InFilename) const;
	// The writer a recording keeps open from its start to its stop: like CreateLocalFileWriter,
	// and holding the file's advisory lock meanwhile, so that every process can tell a file being
	// recorded from one whose recorder died (IFileManager::IsFileLocked). It makes a new file only
	// (the start has deleted the old one), which appears already locked: a second recorder of the
	// same name fails instead of taking over or deleting the first one's file.
	TSharedPtr<FArchive> CreateLocalFileWriterForRecording(const FString& InFilename) const;

	// Folders, relative to the demo folder, whose replays may go when space is short.
	virtual TArrayView<const FString> GetCleanupFolders() const { return TArrayView<const FString>(); }
	// Decoded size of a compressed data chunk of a file older than version 6.
	virtual int32 GetDecompressedSizeBackCompat(FArchive& /*InCompressed*/) const { return 0; }
	// Request work of a recording's start, right after its new file and live head were written to
	// FullFilename; EncryptionKey is the recording's (empty when it is not encrypted). Nothing by
	// default.
	virtual void OnRecordingFileCreated(const FString& /*FullFilename*/, TArrayView<const uint8> /*EncryptionKey*/) {}
	// Request work of a recording's stop, right before the final head is written from Info: a
	// derived streamer may put the finished form of its key into Info.EncryptionKey (of the same
	// length). Nothing by default.
	virtual void OnFinishingRecording(const FString& /*FullFilename*/, FLocalFileReplayInfo& /*InOutInfo*/) {}
	// Request work of a playback's start, a live refresh or an event query, once the index of
	// FullFilename was read as valid: false refuses the replay as a corrupt one (the derived
	// streamer logs why).
	// True by default.
	virtual bool AcceptReplayIndex(const FString& /*FullFilename*/, const FLocalFileReplayInfo& /*Info*/) const { return true; }
	// Request work of a recording's stop, right after the final head (live flag cleared, the real
	// key) was written to FullFilename; bWritten is false when that write failed. A derived streamer
	// that keeps something until the file is complete can let go of it here. False fails the stop
	// (the file is not known to be finished). Nothing by default.
	virtual bool OnFinalHeadWritten(const FString& /*FullFilename*/, bool bWritten) { return bWritten; }

	// Reads every replay file through a whole-file cache that is never refreshed; for a derived
	// streamer whose files do not change while it runs. Set it before the first request.
	void SetReadThroughFileCache(bool bEnable) { bReadThroughFileCache = bEnable; }

private:
	// The tests' one view inside (Tests/Support): it reads and stages the private state where no
	// public operation shows it.
	friend struct FLocalFileStreamerTestAccess;
	friend class FQueuedLocalFileRequest;
	// Clips and conversions (LocalFileReplayEditing.h) use the hooks as request work does.
	friend class FLocalFileReplayEditor;

	// Errors (game thread). Stores the result as the last error and cancels every request.
	void SetLastError(Vyr::Net::TNetResult<ELocalFileReplayResult>&& Result);
	void SetLastError(ELocalFileReplayResult Code) { SetLastError(MakeReplayResult(Code)); }
	// Marks the active request cancelled, drops the queued ones, returns to Idle.
	void CancelStreamingRequests();

	// Queueing (game thread). Nothing starts here; the next tick does. The templates are defined
	// beside the request types (LocalFileStreamerParts.h).
	template <typename T>
	void EnqueueRequest(EQueuedLocalFileRequestType::Type RequestType, TUniqueFunction<void(T&)>&& WorkFunction, TUniqueFunction<void(T&)>&& CompletionFunction);
	void EnqueueRequest(EQueuedLocalFileRequestType::Type RequestType, TUniqueFunction<void()>&& WorkFunction, TUniqueFunction<void()>&& CompletionFunction);
	// A typed request whose completion executes Delegate (if bound) with the work's Result.
	template <typename R>
	void EnqueueDelegateRequest(EQueuedLocalFileRequestType::Type RequestType, const TDelegate<void(const R&)>& Delegate, TUniqueFunction<void(TLocalFileRequestCommonData<R>&)>&& WorkFunction);
	// A request that may be answered from the read cache under CacheKey.
	template <typename R>
	void EnqueueCachedRequest(EQueuedLocalFileRequestType::Type RequestType, int32 CacheKey, TUniqueFunction<void(TLocalFileRequestCommonData<R>&)>&& WorkFunction,
		TUniqueFunction<void(TLocalFileRequestCommonData<R>&)>&& CompletionFunction);

	// The queue (game thread). Starts the next request when none is active; true when one started
	// work. Requests answered from the read cache complete inside the call.
	bool ProcessNextFileRequest();
	// From CompleteRequest: frees the active slot; the next tick starts the next request (a chunk
	// load that read the file goes on with the next chunk at once, see LoadNextChunkAtOnce).
	void OnFileRequestComplete(const TSharedPtr<FQueuedLocalFileRequest>& Request);

	// Index hand-over (game thread, inside completions).
	void UpdateCurrentReplayInfo(FLocalFileReplayInfo& ReplayInfo, EUpdateReplayInfoFlags Flags);
	// The same as UpdateCurrentReplayInfo(TaskReplayInfo, None) after a recording's write, at the
	// cost of what the write added or changed rather than of the whole index.
	void TakeRecordedChanges();

	// Whole-file cache behind bReadThroughFileCache; the entry is filled on first use. Request work.
	TArray<uint8>& GetCachedFileContents(const FString& Filename) const;

	// The start, step by step (game thread unless noted). ResetForNewStream clears what the last
	// stream left; StartRecording and StartPlayback set the state and queue the file work.
	void ResetForNewStream(const bool bLoading);
	void StartRecording(const FStartStreamingParameters& Params, const FStartStreamingCallback& Delegate);
	void StartPlayback(const FStartStreamingParameters& Params, const FStartStreamingCallback& Delegate);
	// The recording start's request data: the stream name it chose travels back with it.
	struct FStartRecordingData;
	// Recording start work (worker thread): names the replay, replaces any old file of the name,
	// opens the new one and writes its head, marked live, from TaskReplayInfo.
	void CreateRecordingFile(const FStartStreamingParameters& Params, const TArray<uint8>& EncryptionKey, const FString& DemoPath, FStartRecordingData& Data);
	// Recording start work: deletes an older file of the name (warning when it was live); false
	// when a file remains.
	bool RemoveOldRecordingFile(const FString& FullFilename) const;
	// Recording start work: opens the new file, kept open until the stop, and writes its head; a
	// file whose head cannot be written is deleted again.
	void OpenNewRecordingFile(const FString& FullFilename, const FString& StreamName);
	// Playback start completion: takes the index read, then queues the header download and the
	// success answer behind it, or answers ReplayNotFound / ReplayCorrupt.
	void OnPlaybackIndexRead(TLocalFileRequestCommonData<FStartStreamingResult>& Data, const FStartStreamingCallback& Delegate);
	// The stop: a recording's last flush and final head, then the return to Idle (completion).
	void QueueRecordingEnd();
	// A stop during a recording start that is already running: removes the file that start makes.
	void QueueRemovalOfUnstartedRecording();
	void FinishStop();

	// Recording (game thread).
	void FlushStream(const uint32 CurrentTimeInMS);
	void ConditionallyFlushStream();
	void WriteHeader();
	void FlushCheckpointInternal(const uint32 CheckpointTimeInMS);
	// The work of WriteHeader (worker thread): the header chunk written first, overwritten in
	// place at the same size, otherwise replaced.
	void WriteHeaderChunk(const TArray<uint8>& HeaderBytes, ELocalFileReplayResult& Result);
	// The work of FlushCheckpointInternal (worker thread): the checkpoint chunk encoded and
	// appended (AppendCheckpointChunk, which also lists it), then the head rewritten with LengthInMS.
	void WriteCheckpointChunk(const uint32 CheckpointTimeInMS, const uint32 LengthInMS, TArray<uint8>& CheckpointBytes, ELocalFileReplayResult& Result);
	ELocalFileReplayResult AppendCheckpointChunk(TSharedPtr<FArchive>& Writer, const FString& FullFilename, const uint32 CheckpointTimeInMS, const int32 CheckpointNumber, const int32 DataChunkCount,
		const TArray<uint8>& StoredBytes);
	// The work of AddOrUpdateEvent (worker thread): the event's chunk appended, overwritten in
	// place or replaced; EncodeEvent encrypts Data for the chunk ChunkIndex and builds the fields.
	void WriteEventChunk(const FString& Name, const uint32 TimeInMS, const FString& Group, const FString& Meta, const TArray<uint8>& Data, ELocalFileReplayResult& Result);
	bool EncodeEvent(const TArray<uint8>& Data, const int32 ChunkIndex, const FString& EventId, const FString& Group, const FString& Meta, const uint32 TimeInMS, TArray<uint8>& OutStoredBytes,
		TArray<uint8>& OutFields, ELocalFileReplayResult& OutResult);
	// Durability (LocalFileDurability.cpp). A recording's new file and its folder entry are synced
	// by the start work, its chunks on the request work once they have waited
	// localReplay.SyncIntervalInSeconds (the tick queues the sync), and the stop syncs the chunks
	// before the final head and the head before the stop completes.
	// Game thread: notes a write queued while recording; queues the sync once it is due.
	void NoteRecordingWriteQueued();
	void ConditionallySyncRecording();
	// Request work: the recording's file (or the new file and its folder) made durable; false,
	// with the reason logged, when the disk cannot tell that it is.
	bool SyncRecordingFile();
	bool SyncNewRecordingFile(const FString& FullFilename);
	// FlushStream without its checks: queues the stream archive's bytes (if any) as one data chunk
	// ending at CurrentTimeInMS, also while a header refresh is pending (used by the stop).
	void QueueStreamFlush(const uint32 CurrentTimeInMS);
	// Recording work (worker thread): true while the recording holds its file open, from a start
	// that wrote it until the stop or the first failed write; the chunk writers write nothing
	// otherwise.
	bool HasRecordingFile() const { return RecordingFile.IsValid(); }
	// Recording work: closes the recording's file (which releases its lock) and forgets it.
	void CloseRecordingFile();
	// Recording work: rewrites the head at offset 0 of the open file from TaskReplayInfo and
	// writes it out in one piece. False on a write error, after which the file is closed.
	bool RewriteRecordingHead();
	// Recording work: the end of one chunk writer operation (LocalFileReplayWriter.h) on the
	// recording's file. A failure releases Writer, closes the recording's file and retires what
	// the operation left of a new chunk, so the file reads as it did before; Result is returned.
	ELocalFileReplayResult FinishChunkOperation(ELocalFileReplayResult Result, const FLocalFileChunkWriter& ChunkWriter, TSharedPtr<FArchive>& Writer, const FString& FullFilename);

	// Playback (game thread). TickPlayback is the tick's Playback step.
	void TickPlayback();
	// Queues the load of the next data chunk when the stream needs it; true when it did.
	// bStartedAtOnce: the load is started right away by LoadNextChunkAtOnce.
	bool ConditionallyLoadNextChunk(bool bStartedAtOnce = false);
	// Right after a chunk read from the file went into the stream: queues the next one, as the
	// tick would, and starts its file read at once when nothing else waits, so that the read runs
	// while the host reads the chunk just appended. A chunk the read cache holds still waits for
	// the next tick, which serves it: cached chunks keep coming one a tick.
	void LoadNextChunkAtOnce();
	// The tick's step for a chunk loaded while the host had not read what appending it drops:
	// appends it now; true when it did.
	bool AppendHeldBackChunk();
	void ConditionallyRefreshReplayInfo();

	// Seeking (game thread): queue the seek to the start, a full or a delta checkpoint load, and
	// move the stream to the checkpoint's data chunk.
	void GotoStartOfReplayInternal(const FGotoCallback& Delegate);
	void GotoCheckpointIndexFullInternal(const int32 CheckpointIndex, const FGotoCallback& Delegate);
	void GotoCheckpointIndexDeltaInternal(const int32 CheckpointIndex, const FGotoCallback& Delegate);
	void PositionStreamAtCheckpoint(const int32 DataChunkIndex, const bool bDataAvailable);

	// Read cache (game thread). Keeps the decoded bytes of chunk ChunkIndex of the open replay;
	// nothing for an invalid index, a chunk the index does not list, or no bytes.
	void AddRequestToCache(int32 ChunkIndex, TArray<uint8>&& RequestData);
	void AddRequestToCache(int32 ChunkIndex, const TArray<uint8>& RequestData);
	// AddRequestToCache, returning the bytes (kept or not) to be shared, never changed.
	TSharedPtr<const TArray<uint8>> KeepInReadCache(int32 ChunkIndex, TArray<uint8>&& Bytes);
	// The lookup behind TryServeFromCache: copies the entry's bytes and refreshes its time.
	bool ServeRequestFromCache(int32 CacheKey, TArray<uint8>& OutBytes);
	// Empties both caches and forgets a pending time seek and priority range, whatever the last
	// stream left (one ended by an error leaves all of them): every entry must belong to the
	// replay now open. StartStreaming calls it once a start is accepted; no request is active then,
	// so no work can be using CheckpointPayloadCache.
	void ResetPlaybackStateForNewStream();

	// Playback and seeking helpers.
	// The chunk load's work (worker thread: reads TaskReplayInfo and the file, which must hold the
	// ReadAheadChunks chunks after this one too) and completion.
	void LoadStreamChunk(const int32 RequestedStreamChunkIndex, TLocalFileRequestCommonData<FStreamingResultBase>& RequestData, const int32 ReadAheadChunks = 0);
	void OnStreamChunkLoaded(const int32 RequestedStreamChunkIndex, const bool bStartedAtOnce, TLocalFileRequestCommonData<FStreamingResultBase>& RequestData);
	// Appends the decoded bytes of the data chunk the stream loads next, dropping what the reader
	// has passed beyond localReplay.MaxBufferedStreamChunks.
	void AppendLoadedChunk(const int32 DataChunkIndex, TSharedPtr<const TArray<uint8>>&& Bytes);
	// The newest chunks kept when data chunk DataChunkIndex is appended start here (null: all).
	const FLocalFileDataChunkRecord* GetFirstKeptChunk(const int32 DataChunkIndex) const;
	// What a failed decode of stored chunk bytes logs (at Error), one text for each way it fails.
	struct FPayloadDecodeMessages
	{
		const TCHAR* EncryptionNotSupported;
		const TCHAR* DecryptFailed;
		const TCHAR* CompressionNotSupported;
		const TCHAR* DecompressFailed;
	};
	// Worker thread: reads checkpoint CheckpointIndex of TaskReplayInfo from the open file and
	// decodes it (decrypt, then decompress), a failed decode logged with Messages. False, with
	// OutPayload empty, when it fails; a checkpoint TaskReplayInfo does not list or a short or
	// failed read is not logged.
	bool LoadCheckpointPayload(FArchive& LocalFileAr, const int32 CheckpointIndex, TArray<uint8>& OutPayload, const FPayloadDecodeMessages& Messages);
	// The end of the range a seek to a checkpoint at CheckpointTimeInMS needs: the pending time
	// seek's target, or the checkpoint's own time when none is pending.
	uint32 GetSeekEndTime(const uint32 CheckpointTimeInMS) const;

	// Library and event operations: each queues one request.
	void EnumerateEvents_Internal(const FString& ReplayName, const FString& Group, const FEnumerateEventsCallback& Delegate);
	void RequestEventData_Internal(const FString& ReplayName, const FString& EventID, const FRequestEventDataCallback& Delegate);
	void DeleteFinishedStream_Internal(const FString& StreamName, const FDeleteFinishedStreamCallback& Delegate);
	void KeepReplay_Internal(const FString& ReplayName, const bool bKeep, const FKeepReplayCallback& Delegate);
	void RenameReplay_Internal(const FString& ReplayName, const FString& NewName, const FRenameReplayCallback& Delegate);
	void RenameReplayFriendlyName_Internal(const FString& ReplayName, const FString& NewFriendlyName, const FRenameReplayCallback& Delegate);
	// IsNamedStreamLive for a full file name. Any thread but the game thread.
	bool IsReplayFileLive(const FString& FullFilename) const;
	// Decrypts an event's stored bytes in place when Info's replay is encrypted: Success,
	// Unsupported (no encryption support) or DecryptFailure, the last two logged. Request work.
	EStreamingOperationResult DecryptEventData(const FLocalFileReplayInfo& Info, const FLocalFileEventRecord& Event, TArray<uint8>& InOutData);

	TSharedPtr<FLocalFileNetworkReplayStreamer> GetSharedStreamer();
	void AddToQueue(TSharedPtr<FQueuedLocalFileRequest>&& Request);

	// Recording work (worker thread): the recording's open file for a chunk write. False when the
	// work must write nothing: no recording file (NoFileMessage is logged, OutResult kept), or one
	// that is no longer where it was opened (deleted, moved or replaced) or failed before (logged,
	// OutResult FileWriter, the file closed).
	bool OpenRecordingFile(const TCHAR* NoFileMessage, FString& OutFullFilename, TSharedPtr<FArchive>& OutWriter, ELocalFileReplayResult& OutResult);
	// Recording work: Work, followed by closing the recording's file when it failed, since a
	// failed write ends the recording and its file must no longer look recorded.
	TUniqueFunction<void(ELocalFileReplayResult&)> EndRecordingOnFailure(TUniqueFunction<void(ELocalFileReplayResult&)>&& Work);
	// The full file name of a replay of DemoPath, read like ReadReplayInfo(StreamName, ...). When
	// the read succeeds and OutIdentity is given, it is set to the identity of the file read, or
	// cleared when the reader cannot tell.
	bool ReadReplayInfoFile(const FString& FullFilename, FLocalFileReplayInfo& Info, EReadReplayInfoFlags Flags, std::optional<FFileIdentity>* OutIdentity = nullptr) const;
	// GetAutomaticDemoName for the folder DemoPath.
	FString GetAutomaticDemoName(const FString& DemoPath) const;
	// Recording work: the bytes the file stores for a chunk's payload, compressed and then
	// encrypted as this streamer supports. OutStored points at Payload itself when neither hook
	// runs, else at one of the streamer's encode buffers (valid until the next encode). Chunk is
	// what the chunk will be in the file. A failure is logged and returns CompressBuffer or
	// EncryptBuffer.
	ELocalFileReplayResult EncodeChunkPayload(const FLocalFilePayloadChunk& Chunk, const TArray<uint8>& Payload, const TArray<uint8>*& OutStored);
	// Recording work: appends one chunk (Fields, then StoredBytes, then the pieces of
	// MoreStoredBytes) at the end of the recording's file through the chunk writer; OutFileOffset
	// is where the stored bytes begin. A chunk too large for its size word is refused, and a
	// failure ends as FinishChunkOperation says.
	ELocalFileReplayResult AppendChunk(TSharedPtr<FArchive>& Writer, const FString& FullFilename, ELocalFileChunkKind Kind, const TArray<uint8>& Fields, const TArray<uint8>& StoredBytes,
		int32& OutChunkIndex, int64& OutFileOffset, TArrayView<const TArray<uint8>> MoreStoredBytes = TArrayView<const TArray<uint8>>());
	// Recording completion (game thread): hands the written index over, or logs FailureMessage and
	// records Result as the last error.
	void CompleteChunkWrite(ELocalFileReplayResult Result, const TCHAR* FailureMessage);

	// Playback and seeking work (worker thread): decodes stored chunk bytes in place as
	// TaskReplayInfo says (decrypt, then decompress); Chunk is the chunk they were read from. A
	// failure empties InOutPayload, logs its text of Messages and returns EncryptionNotSupported,
	// DecryptBuffer, CompressionNotSupported or DecompressBuffer.
	ELocalFileReplayResult DecodeStoredPayload(const FLocalFilePayloadChunk& Chunk, TArray<uint8>& InOutPayload, const FPayloadDecodeMessages& Messages);
	// Checkpoint seek work (worker thread): a reader of the open replay that holds checkpoint
	// CheckpointIndex, OutBytes emptied for the load; null, with nothing to load, while a stop is
	// on its way or when the file cannot be opened.
	TSharedPtr<FArchive> OpenReplayForCheckpointLoad(int32 CheckpointIndex, TArray<uint8>& OutBytes);
	// Checkpoint seek completion (game thread): puts the loaded checkpoint into CheckpointAr and
	// returns its index record (which the caller has checked is listed).
	const FLocalFileEventRecord& ApplyLoadedCheckpoint(const int32 CheckpointIndex, TArray<uint8>&& Payload);
	// Checkpoint seek completion, the steps a full and a delta seek end with once the stream is
	// placed: the priority range up to a pending time, the delegate with the checkpoint's result,
	// the success line of OperationName, and the end of the pending time seek.
	void FinishCheckpointGoto(const int32 CheckpointIndex, const uint32 CheckpointTime, const FGotoResult& WorkResult, const FGotoCallback& Delegate, const TCHAR* OperationName);
	// Checkpoint seek completion (game thread): true when the seek ends here, delivered with
	// WorkResult: a stop is under way, or there is no checkpoint to apply (no bytes were loaded or
	// the index no longer lists it; logged with EmptyMessage at Warning).
	bool FinishGotoWithoutCheckpoint(const int32 CheckpointIndex, const TArray<uint8>& LoadedBytes, const FGotoResult& WorkResult, const FGotoCallback& Delegate,
		const TCHAR* EmptyMessage);

	// Event query work: the queries (LocalFileEventQueries.h) with this streamer's index reading,
	// file access and decryption as their hooks.
	FLocalFileEventQueries MakeEventQueries();

	// The request queue, the read caches, the playback stream, the header and checkpoint archives
	// (LocalFileStreamerParts.h). Made by the constructors, never null.
	std::unique_ptr<FLocalFileStreamerParts> Parts;
	// The game thread's index of the open replay.
	FLocalFileReplayInfo CurrentReplayInfo;
	// Platform seconds of the last flush, header write or chunk load.
	double LastChunkTime = 0.0;
	// Platform seconds of the oldest write of the recording queued since its last sync was queued
	// (or the start's); negative when there is none.
	double RecordingUnsyncedSince = -1.0;
	// Platform seconds of the last live index refresh.
	double LastRefreshTime = 0.0;
	// A stop was requested and has not completed.
	// Atomic because seek works read it on a worker while the game thread may set it.
	std::atomic<bool> bStopStreamingCalled = false;
	// Set by the completion of a chunk load that read the file, for OnFileRequestComplete.
	bool bLoadNextChunkOnCompletion = false;
	// End of the priority time range in ms; 0 = none.
	uint32 HighPriorityEndTime = 0;
	// Target of a pending time seek; -1 = none.
	int64 LastGotoTimeInMS = -1;
	EReplayStreamerState StreamerState = EReplayStreamerState::Idle;
	// Name (no folder, no extension) of the open replay.
	FString CurrentStreamName;
	// Folder of the replay files.
	FString DemoSavePath;
	// Read replay files through FileContentsCache. Nothing in the module sets it; it stays for
	// derived streamers (SetReadThroughFileCache), whose hosts may serve files from memory.
	bool bReadThroughFileCache = false;
	// Whole-file contents keyed by file name, ignoring case.
	mutable TMap<FString, TArray<uint8>, FStringIgnoreCaseKeyFuncs> FileContentsCache;
	// The worker side's index: used only by request work, copied over by completions.
	FLocalFileReplayInfo TaskReplayInfo;
	// What the recording's works changed in TaskReplayInfo besides appending records, since the
	// game thread's index last took it: chunks retired in place, and whether any event changed.
	// Written by works, taken by their completions.
	TArray<int32> TaskChangedChunks;
	bool bTaskEventsChanged = false;
	// Some stream was started on this streamer before (its leftovers must not reach the next one).
	bool bHasStartedStream = false;
	// Request works running on workers, cancelled ones included.
	std::atomic<int32> RunningWorkCount{0};

private:
	// The full file name of the open replay, set by the start work of a recording or a playback
	// from what the start took when it was queued; the later works of the stream use it rather
	// than the game thread's folder and name. Request work only, like TaskReplayInfo.
	FString TaskStreamFilename;
	// Request work of a playback: the finished replay's file kept open from one read to the next,
	// and the stamp of the file at its path when it was opened. Never read once the path names
	// another file, or the same file changed (OpenPlaybackFile).
	TSharedPtr<FArchive> PlaybackFile;
	FFileStamp PlaybackFileStamp;
	// Request work of a playback: a reader of TaskStreamFilename that holds at least NeededEnd
	// bytes: the file kept open while the file at the path is the same and unchanged, else the
	// file opened anew (and kept when the replay is finished and the file can tell what it is), so
	// that every answer is what a reader opened now would give. Null when it cannot be opened.
	TSharedPtr<FArchive> OpenPlaybackFile(int64 NeededEnd);
	// Request work: lets the kept playback file go.
	void ClosePlaybackFile() { PlaybackFile.Reset(); }
	// Request work of a playback (start, live refresh): reads the index into TaskReplayInfo from
	// the file opened anew at TaskStreamFilename, which then stays open for the loads, and takes
	// that file as the playback's (PlaybackFileIdentity) when the index is valid.
	bool ReadPlaybackIndex();
	// Request work of a load: reads the DiskSize stored bytes of a chunk at FileOffset from Reader
	// into OutBytes; false, with OutBytes empty, when the read fails.
	static bool ReadStoredBytes(FArchive& Reader, int64 FileOffset, int32 DiskSize, TArray<uint8>& OutBytes);
	// Chunk load completion: the chunks a load read beyond its own (FirstIndex on), each taken
	// as the load the tick would have queued right after the one before it: appended while the
	// priority range still calls for it and nothing else holds loading up, else kept in the read
	// cache for the load that asks for it later.
	void AppendReadAheadChunks(int32 FirstIndex, TArray<TArray<uint8>>& Chunks);
	// What GetPayloadChunk answers; set by request work right before it calls a hook.
	FLocalFilePayloadChunk PayloadChunk;
	// Request work's buffers for the hooks' outputs (and a flush's pieces joined for them), kept
	// from chunk to chunk so that encoding a chunk allocates nothing once they have grown.
	TArray<uint8> JoinedPayload;
	TArray<uint8> CompressedPayload;
	TArray<uint8> EncryptedPayload;
	TArray<uint8> DecodedPayload;
	// Request work: a data chunk's fields, kept so that writing them allocates nothing.
	TArray<uint8> DataChunkFields;
	// Request work: frees those of the buffers above that a large chunk grew.
	void TrimCodecBuffers();
	// The recording's file, held open (and locked) from the start work that made it until the
	// stop work or the first failed write; its stream name and identity when opened.
	TSharedPtr<FArchive> RecordingFile;
	FString RecordingStreamName;
	FFileIdentity RecordingFileIdentity;
	bool bHasRecordingFileIdentity = false;
	// Request work: the file a playback's index (TaskReplayInfo) was last read from. A chunk is
	// read only from that file: one deleted, moved or replaced since ends the playback.
	std::optional<FFileIdentity> PlaybackFileIdentity;
	// Request work: whether the playback's file is no longer at its path (Reader: one just opened
	// there, or null when that failed).
	bool IsPlaybackFileGone(FArchive* Reader) const;
	// Where the next chunk goes: the end of what the recording wrote. Taken from the recording's
	// own writes rather than from the file, so that a write that fails to find the file's size
	// never clears chunks that were complete.
	int64 RecordingFileEnd = 0;
	// The recording's head as last written (request work).
	FLocalFileRecordingHeadWriter RecordingHead;
};
