// Starting and stopping a stream.
//
// A start sets the state at once and queues the file work: a recording writes a new file holding
// only its head, marked live, and then its header; a playback reads the file's index and its
// header before it reports success. A stop queues, behind everything already queued, the last
// stream flush, the final head (not live, full length, real key) and the return to Idle.
//
// Every start begins from a fresh index and an empty read cache: what a previous replay of the
// same streamer left there describes another file.

#include "LocalFileNetworkReplayStreaming.h"

#include "HAL/FileManager.h"
#include "LocalFileIndexStorage.h"
#include "LocalFileReplayNames.h"
#include "LocalFileStreamerParts.h"
#include "Misc/DateTime.h"
#include "Misc/Paths.h"

#include <utility>

namespace
{
	using FStartRequestData = TLocalFileRequestCommonData<FStartStreamingResult>;
}

void FLocalFileNetworkReplayStreamer::StartStreaming(const FStartStreamingParameters& Params, const FStartStreamingCallback& Delegate)
{
	FStartStreamingResult Refused;
	Refused.bRecording = Params.bRecord;

	if (IsStreaming())
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::StartStreaming. IsStreaming == true.");
		Delegate.ExecuteIfBound(Refused);
		return;
	}

	if (IsFileRequestInProgress())
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::StartStreaming. IsFileRequestInProgress == true.");
		Delegate.ExecuteIfBound(Refused);
		return;
	}

	if (!Params.bRecord && Params.StreamName.IsEmpty())
	{
		Refused.Result = EStreamingOperationResult::ReplayNotFound;
		Delegate.ExecuteIfBound(Refused);
		return;
	}

	ResetForNewStream(!Params.bRecord);
	if (Params.bRecord)
	{
		StartRecording(Params, Delegate);
	}
	else
	{
		StartPlayback(Params, Delegate);
	}
}

void FLocalFileNetworkReplayStreamer::ResetForNewStream(const bool bLoading)
{
	// Whatever the last stream left (a stream ended by an error keeps its index, caches and
	// unflushed stream bytes) belongs to another file. A recording keeps the header and
	// checkpoint archives as they are, since the host may fill them before it starts; a playback
	// fills them from the file.
	ResetPlaybackStateForNewStream();
	// The first stream keeps what the host wrote into the stream archive before it started.
	if (bHasStartedStream)
	{
		Parts->Stream.Reset();
	}
	else
	{
		Parts->Stream.KeepBytesAndRestart();
	}
	bHasStartedStream = true;
	for (FLocalFileStreamFArchive* Archive : {&Parts->Stream.GetArchive(), &Parts->HeaderAr, &Parts->CheckpointAr})
	{
		if (bLoading && Archive != &Parts->Stream.GetArchive())
		{
			Archive->Reset();
		}
		Archive->SetIsLoading(bLoading);
		Archive->SetIsSaving(!bLoading);
	}

	CurrentReplayInfo = FLocalFileReplayInfo();
}

void FLocalFileNetworkReplayStreamer::StartRecording(const FStartStreamingParameters& Params, const FStartStreamingCallback& Delegate)
{
	StreamerState = EReplayStreamerState::Recording;
	// The start work syncs what it writes.
	RecordingUnsyncedSince = -1.0;

	uint64 FreeSpace = 0;
	const FString DemoPath = DemoSavePath;
	if (GetDemoFreeStorageSpace(FreeSpace, DemoPath))
	{
		HOST_LOG(LogLocalFileReplay, Log, u"Writing replay to '%s' with %.2fMB free", DemoPath, static_cast<double>(FreeSpace) / 1024 / 1024);
	}

	CurrentReplayInfo.EncryptionKey.Empty();
	if (SupportsEncryption())
	{
		MakeEncryptionKey(CurrentReplayInfo.EncryptionKey);
	}

	EnqueueRequest<FStartRecordingData>(
		EQueuedLocalFileRequestType::StartRecording,
		[this, Params, EncryptionKey = CurrentReplayInfo.EncryptionKey, DemoPath = DemoSavePath](FStartRecordingData& Data) { CreateRecordingFile(Params, EncryptionKey, DemoPath, Data); },
		[this, Delegate](FStartRecordingData& Data)
		{
			CurrentStreamName = Data.StreamName;
			if (Data.ErrorCode == ELocalFileReplayResult::Success)
			{
				UpdateCurrentReplayInfo(TaskReplayInfo, EUpdateReplayInfoFlags::IncludeLengthAndKey);
			}
			Delegate.ExecuteIfBound(Data.Result);
		});

	// Queued behind the start, so the header chunk follows the new head.
	RefreshHeader();
}

void FLocalFileNetworkReplayStreamer::CreateRecordingFile(const FStartStreamingParameters& Params, const TArray<uint8>& EncryptionKey, const FString& DemoPath, FStartRecordingData& Data)
{
	// A file a previous recording of this streamer still held is done with.
	CloseRecordingFile();
	TaskReplayInfo = FLocalFileReplayInfo();

	FString StreamName = Params.StreamName;
	if (StreamName.IsEmpty())
	{
		StreamName = GetAutomaticDemoName(DemoPath);
	}
	// The game thread learns the name from the completion.
	Data.StreamName = StreamName;

	const FString FullFilename = GetDemoFullFilename(DemoPath, StreamName);
	if (StreamName.IsEmpty() || !FullFilename.EndsWith(FNetworkReplayStreaming::GetReplayFileExtension(), ESearchCase::IgnoreCase))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::StartStreaming. Invalid replay file name for recording: %s", FullFilename);
		Data.ErrorCode = ELocalFileReplayResult::InvalidName;
		return;
	}

	Data.Result.bRecording = true;

	const bool bOldFileGone = RemoveOldRecordingFile(FullFilename);

	TaskReplayInfo.NetworkVersion = Params.ReplayVersion.NetworkVersion;
	TaskReplayInfo.Changelist = Params.ReplayVersion.Changelist;
	TaskReplayInfo.FriendlyName = Params.FriendlyName;
	TaskReplayInfo.bIsLive = true;
	TaskReplayInfo.Timestamp = FDateTime::Now();
	TaskReplayInfo.EncryptionKey = EncryptionKey;

	if (bOldFileGone)
	{
		OpenNewRecordingFile(FullFilename, StreamName);
	}

	TaskReplayInfo.bIsValid = HasRecordingFile();
	if (!TaskReplayInfo.bIsValid)
	{
		// Another recorder of this name may have made its file between the removal and the open.
		if (bOldFileGone && IFileManager::Get().GetLockHolder(FullFilename) == EFileLockHolder::OtherProcess)
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"StartStreaming: %s is being recorded by another process", FullFilename);
		}
		HOST_LOG(LogLocalFileReplay, Warning, u"StartStreaming was unable to write to the replay file: %s", FullFilename);
		Data.ErrorCode = ELocalFileReplayResult::FileWriter;
		return;
	}

	Data.Result.Result = EStreamingOperationResult::Success;
}

bool FLocalFileNetworkReplayStreamer::RemoveOldRecordingFile(const FString& FullFilename) const
{
	FLocalFileReplayInfo ExistingInfo;
	if (ReadReplayInfoFile(FullFilename, ExistingInfo, EReadReplayInfoFlags::None) && ExistingInfo.bIsLive)
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"StartStreaming is overwriting an existing live replay file.");
	}

	// Another process's recording is left alone: this start fails instead.
	if (IFileManager::Get().GetLockHolder(FullFilename) == EFileLockHolder::OtherProcess)
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"StartStreaming: %s is being recorded by another process", FullFilename);
		return false;
	}
	// The new file is created only where nothing is (the writer never takes over a file), so
	// whatever could not be deleted fails the start.
	IFileManager::Get().Delete(FullFilename, false, false, false);
	if (FPaths::FileExists(FullFilename))
	{
		return false;
	}
	// The old replay's key would otherwise stand beside the new one, and be taken for its key.
	LocalFileReplayNames::RemoveSideFiles(FullFilename);
	return true;
}

void FLocalFileNetworkReplayStreamer::OpenNewRecordingFile(const FString& FullFilename, const FString& StreamName)
{
	// The file stays open, and locked, until the stop: every chunk goes through it.
	ClosePlaybackFile();
	RecordingFile = CreateLocalFileWriterForRecording(FullFilename);
	if (!RecordingFile.IsValid())
	{
		return;
	}
	TaskStreamFilename = FullFilename;
	RecordingStreamName = StreamName;
	bHasRecordingFileIdentity = RecordingFile->GetFileIdentity(RecordingFileIdentity);
	if (!RewriteRecordingHead() || !SyncNewRecordingFile(FullFilename))
	{
		// Nothing but a broken head would be left of the new replay.
		CloseRecordingFile();
		IFileManager::Get().Delete(FullFilename, false, false, true);
		return;
	}
	OnRecordingFileCreated(FullFilename, TArrayView<const uint8>(TaskReplayInfo.EncryptionKey));
}

void FLocalFileNetworkReplayStreamer::StartPlayback(const FStartStreamingParameters& Params, const FStartStreamingCallback& Delegate)
{
	StreamerState = EReplayStreamerState::Playback;
	// Known now: no work needs to tell the game thread.
	CurrentStreamName = Params.StreamName;

	EnqueueRequest<FStartRequestData>(
		EQueuedLocalFileRequestType::StartPlayback,
		[this, FullFilename = GetDemoFullFilename(DemoSavePath, Params.StreamName)](FStartRequestData& Data)
		{
			// The reader does not touch the index of a file it cannot open. A first playback of this
			// streamer reads into the lists a streamer before it left.
			LocalFileIndexStorage::Reset(TaskReplayInfo);
			LocalFileIndexStorage::Adopt(TaskReplayInfo);
			CloseRecordingFile();
			ClosePlaybackFile();
			TaskStreamFilename = FullFilename;
			Data.Result.bRecording = false;

			PlaybackFileIdentity.reset();
			if (FPaths::FileExists(FullFilename))
			{
				// The file read for the index stays open for the loads that follow.
				if (ReadPlaybackIndex() && !AcceptReplayIndex(FullFilename, TaskReplayInfo))
				{
					TaskReplayInfo.bIsValid = false;
				}
			}
			else
			{
				Data.Result.Result = EStreamingOperationResult::ReplayNotFound;
			}
		},
		[this, Delegate](FStartRequestData& Data) { OnPlaybackIndexRead(Data, Delegate); });
}

void FLocalFileNetworkReplayStreamer::OnPlaybackIndexRead(FStartRequestData& Data, const FStartStreamingCallback& Delegate)
{
	if (Data.Result.Result == EStreamingOperationResult::ReplayNotFound)
	{
		Delegate.ExecuteIfBound(Data.Result);
		return;
	}

	UpdateCurrentReplayInfo(TaskReplayInfo, EUpdateReplayInfoFlags::IncludeLengthAndKey);

	if (!CurrentReplayInfo.bIsValid)
	{
		Data.Result.Result = EStreamingOperationResult::ReplayCorrupt;
		Delegate.ExecuteIfBound(Data.Result);
		return;
	}

	// The header request runs first, so the caller hears of success only once the header is in
	// HeaderAr.
	DownloadHeader(FDownloadHeaderCallback());
	EnqueueDelegateRequest<FStartStreamingResult>(EQueuedLocalFileRequestType::StartPlayback, Delegate,
		[](FStartRequestData& SecondData)
		{
			// Valid when queued, and nothing but a new start replaces the index.
			SecondData.Result.bRecording = false;
			SecondData.Result.Result = EStreamingOperationResult::Success;
		});
}

void FLocalFileNetworkReplayStreamer::StopStreaming()
{
	if (IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::StartPlayback) || IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::StartRecording))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::StopStreaming. Called while existing StartStreaming request wasn't finished");
		const bool bRecordingStartRuns = IsFileRequestInProgress() && Parts->Requests.GetActive()->GetRequestType() == EQueuedLocalFileRequestType::StartRecording;
		CancelStreamingRequests();
		if (bRecordingStartRuns)
		{
			QueueRemovalOfUnstartedRecording();
		}
		return;
	}

	if (!IsStreaming())
	{
		check(bStopStreamingCalled == false);
		HOST_LOG(LogLocalFileReplay, Log, u"FLocalFileNetworkReplayStreamer::StopStreaming. Not currently streaming.");
		return;
	}

	if (bStopStreamingCalled)
	{
		HOST_LOG(LogLocalFileReplay, Log, u"FLocalFileNetworkReplayStreamer::StopStreaming. Already called");
		return;
	}

	bStopStreamingCalled = true;

	if (StreamerState == EReplayStreamerState::Recording)
	{
		QueueRecordingEnd();
	}

	EnqueueRequest(
		EQueuedLocalFileRequestType::StopStreaming,
		[this]()
		{
			HOST_LOG(LogLocalFileReplay, Verbose, u"FLocalFileNetworkReplayStreamer::StopStreaming");
			ClosePlaybackFile();
		},
		[this]() { FinishStop(); });
}

void FLocalFileNetworkReplayStreamer::QueueRecordingEnd()
{
	const uint32 FinalLengthInMS = CurrentReplayInfo.LengthInMS;

	if (IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::WriteHeader))
	{
		// A pending header refresh would queue its write behind the stop, and a flush would
		// wait for it: write the header and the last stream bytes now, ahead of the final head.
		WriteHeader();
		if (Parts->Stream.GetArchive().IsSaving())
		{
			QueueStreamFlush(FinalLengthInMS);
		}
	}
	else
	{
		FlushStream(FinalLengthInMS);
	}

	EnqueueRequest<ELocalFileReplayResult>(
		EQueuedLocalFileRequestType::StopRecording,
		[this, FinalLengthInMS, EncryptionKey = CurrentReplayInfo.EncryptionKey](ELocalFileReplayResult& Result)
		{
			FString FullFilename;
			TSharedPtr<FArchive> Writer;
			if (!OpenRecordingFile(u"FLocalFileNetworkReplayStreamer::StopStreaming. No replay file to finish", FullFilename, Writer, Result))
			{
				return;
			}
			Writer.Reset();
			TaskReplayInfo.bIsLive = false;
			TaskReplayInfo.LengthInMS = FinalLengthInMS;
			TaskReplayInfo.EncryptionKey = EncryptionKey;
			OnFinishingRecording(FullFilename, TaskReplayInfo);
			// A replay whose final head did not reach the file stays live: it did not end well. The
			// chunks reach the disk before the head that finishes them, and the head before the
			// stop is announced.
			if (!SyncRecordingFile() || !RewriteRecordingHead() || !RecordingFile->Close() || !SyncRecordingFile())
			{
				Result = ELocalFileReplayResult::FileWriter;
			}
			CloseRecordingFile();
			if (!OnFinalHeadWritten(FullFilename, Result == ELocalFileReplayResult::Success))
			{
				Result = ELocalFileReplayResult::FileWriter;
			}
		},
		[this](ELocalFileReplayResult& Result)
		{
			if (Result != ELocalFileReplayResult::Success)
			{
				// Like a failed last flush: the last error is set and the stop's own
				// completion, with its broadcast, is cancelled.
				HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer::StopStreaming failed to finish the replay file.");
				SetLastError(Result);
				return;
			}
			UpdateCurrentReplayInfo(TaskReplayInfo, EUpdateReplayInfoFlags::IncludeLengthAndKey);
		});
}

void FLocalFileNetworkReplayStreamer::QueueRemovalOfUnstartedRecording()
{
	// The start work already running makes its file anyway. This runs after it (no work starts
	// while a cancelled one still runs) and removes that file: it holds a live head and no
	// header, so it could never be played.
	EnqueueRequest<ELocalFileReplayResult>(
		EQueuedLocalFileRequestType::StopRecording,
		[this](ELocalFileReplayResult& /*Result*/)
		{
			if (HasRecordingFile() && TaskReplayInfo.HeaderChunkIndex == INDEX_NONE)
			{
				HOST_LOG(LogLocalFileReplay, Log, u"FLocalFileNetworkReplayStreamer::StopStreaming. Removing %s, whose recording was stopped before it started", TaskStreamFilename);
				CloseRecordingFile();
				if (IFileManager::Get().Delete(TaskStreamFilename, false, false, false))
				{
					LocalFileReplayNames::RemoveSideFiles(TaskStreamFilename);
				}
			}
		},
		TUniqueFunction<void(ELocalFileReplayResult&)>());
}

void FLocalFileNetworkReplayStreamer::FinishStop()
{
	bStopStreamingCalled = false;

	Parts->Stream.GetArchive().SetIsLoading(false);
	Parts->Stream.GetArchive().SetIsSaving(false);
	Parts->Stream.Reset();
	StreamerState = EReplayStreamerState::Idle;

	const FString StreamName = std::move(CurrentStreamName);
	CurrentStreamName.Empty();
	const FString FullFilename = GetDemoFullFilename(DemoSavePath, StreamName);

	OnReplayFinishedWriting.Broadcast(StreamName, FullFilename);
}
