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
// - Request work (worker thread): owns TaskReplayInfo, the recording part's open file and the stream's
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

class FLocalFileEventQueries;
class FLocalFileLibrary;
class FLocalFileRecording;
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
	// The streamer's recording part (Private/LocalFileRecording.h) works on its shared state.
	friend class FLocalFileRecording;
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

	// Whole-file cache behind bReadThroughFileCache; the entry is filled on first use. Request work.
	TArray<uint8>& GetCachedFileContents(const FString& Filename) const;

	// The start, step by step (game thread unless noted). ResetForNewStream clears what the last
	// stream left; the recording part's Start and StartPlayback set the state and queue the file
	// work.
	void ResetForNewStream(const bool bLoading);
	void StartPlayback(const FStartStreamingParameters& Params, const FStartStreamingCallback& Delegate);
	// Playback start completion: takes the index read, then queues the header download and the
	// success answer behind it, or answers ReplayNotFound / ReplayCorrupt.
	void OnPlaybackIndexRead(TLocalFileRequestCommonData<FStartStreamingResult>& Data, const FStartStreamingCallback& Delegate);
	// The stop's return to Idle (completion).
	void FinishStop();

	// Playback (game thread). TickPlayback is the tick's Playback step.
	void TickPlayback();
	// Queues the load of the next data chunk when the stream needs it; true when it did.
	// bStartedAtOnce: the load is started right away by LoadNextChunkAtOnce.
	bool ConditionallyLoadNextChunk(bool bStartedAtOnce = false);
	// The load of the stream's next chunk may be queued now: no seek or load waits, the index lists
	// the chunk, and priority (bOutHighPriority), the delay and the buffered play time allow it.
	bool IsNextChunkLoadDue(bool& bOutHighPriority) const;
	// Queues the load of data chunk RequestedStreamChunkIndex (with those after it, under priority).
	void QueueChunkLoad(int32 RequestedStreamChunkIndex, bool bStartedAtOnce, bool bHighPriority);
	// Under priority: buffers for the chunks after RequestedStreamChunkIndex that its load reads
	// with it (those the tick would load right after it, within the load's bounds); null for none.
	TSharedPtr<TArray<TArray<uint8>>> PlanChunksLoadedAhead(int32 RequestedStreamChunkIndex) const;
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
	// What a failed decode of stored chunk bytes logs (at Error), one text for each way it fails;
	// null texts log nothing.
	struct FPayloadDecodeMessages
	{
		const TCHAR* EncryptionNotSupported = nullptr;
		const TCHAR* DecryptFailed = nullptr;
		const TCHAR* CompressionNotSupported = nullptr;
		const TCHAR* DecompressFailed = nullptr;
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
	// Decrypts an event's stored bytes in place when Info's replay is encrypted: Success,
	// Unsupported (no encryption support) or DecryptFailure, the last two logged. Request work.
	EStreamingOperationResult DecryptEventData(const FLocalFileReplayInfo& Info, const FLocalFileEventRecord& Event, TArray<uint8>& InOutData);

	TSharedPtr<FLocalFileNetworkReplayStreamer> GetSharedStreamer();
	void AddToQueue(TSharedPtr<FQueuedLocalFileRequest>&& Request);

	// The full file name of a replay of DemoPath, read like ReadReplayInfo(StreamName, ...). When
	// the read succeeds and OutIdentity is given, it is set to the identity of the file read, or
	// cleared when the reader cannot tell.
	bool ReadReplayInfoFile(const FString& FullFilename, FLocalFileReplayInfo& Info, EReadReplayInfoFlags Flags, std::optional<FFileIdentity>* OutIdentity = nullptr) const;
	// GetAutomaticDemoName for the folder DemoPath.
	FString GetAutomaticDemoName(const FString& DemoPath) const;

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

	// Library request work: the library of DemoPath (LocalFileLibrary.h) with this streamer's file
	// access, index reading and head writing as its hooks.
	FLocalFileLibrary MakeLibrary(const FString& DemoPath);
	// Event query work: the queries (LocalFileEventQueries.h) with this streamer's index reading,
	// file access and decryption as their hooks.
	FLocalFileEventQueries MakeEventQueries();

	// The request queue, the read caches, the playback stream, the header and checkpoint archives,
	// the recording (LocalFileStreamerParts.h). Made by the constructors, never null.
	std::unique_ptr<FLocalFileStreamerParts> Parts;
	// The game thread's index of the open replay.
	FLocalFileReplayInfo CurrentReplayInfo;
	// Platform seconds of the last flush, header write or chunk load.
	double LastChunkTime = 0.0;
	// A stop was requested and has not completed.
	// Atomic because seek works read it on a worker while the game thread may set it.
	std::atomic<bool> bStopStreamingCalled = false;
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
	// Some stream was started on this streamer before (its leftovers must not reach the next one).
	bool bHasStartedStream = false;
	// Request works running on workers, cancelled ones included.
	std::atomic<int32> RunningWorkCount{0};

private:
	// The full file name of the open replay, set by the start work of a recording or a playback
	// from what the start took when it was queued; the later works of the stream use it rather
	// than the game thread's folder and name. Request work only, like TaskReplayInfo.
	FString TaskStreamFilename;
	// Request work of a playback: a reader of TaskStreamFilename that holds at least NeededEnd
	// bytes, the file kept open while unchanged (LocalFilePlaybackFile.h) or opened anew (kept
	// when the replay is finished). Null when it cannot be opened.
	TSharedPtr<FArchive> OpenPlaybackFile(int64 NeededEnd);
	// Request work: lets the kept playback file go.
	void ClosePlaybackFile();
	// Request work of a playback (start, live refresh): reads the index into TaskReplayInfo from
	// the file opened anew at TaskStreamFilename, which then stays open for the loads, and takes
	// that file as the playback's when the index is valid.
	bool ReadPlaybackIndex();
	// Request work of a load: reads the DiskSize stored bytes of a chunk at FileOffset from Reader
	// into OutBytes; false, with OutBytes empty, when the read fails.
	static bool ReadStoredBytes(FArchive& Reader, int64 FileOffset, int32 DiskSize, TArray<uint8>& OutBytes);
	// Request work of a load whose own chunk was read through the kept file: reads and decodes
	// the chunks from FirstIndex on into Chunks, which ends before the first that fails.
	void LoadChunksAhead(int32 FirstIndex, TArray<TArray<uint8>>& Chunks);
	// Chunk load completion: the chunks a load read beyond its own (FirstIndex on), each taken
	// as the load the tick would have queued right after the one before it: appended while the
	// priority range still calls for it and nothing else holds loading up, else kept in the read
	// cache for the load that asks for it later.
	void AppendReadAheadChunks(int32 FirstIndex, TArray<TArray<uint8>>& Chunks);
	// What GetPayloadChunk answers; set by request work right before it calls a hook.
	FLocalFilePayloadChunk PayloadChunk;
	// Request work's buffer for the decoding hooks' outputs, kept from chunk to chunk so that
	// decoding a chunk allocates nothing once it has grown.
	TArray<uint8> DecodedPayload;
	// Request work: frees that buffer when a large chunk grew it.
	void TrimCodecBuffers();
	// Request work: whether the playback's file is no longer at its path (Reader: one just opened
	// there, or null when that failed).
	bool IsPlaybackFileGone(FArchive* Reader) const;
};
