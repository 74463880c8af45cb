// The start and the end of a recording (FLocalFileRecording): the start work writes a new file
// holding only its head, marked live, and syncs it with its folder; the stop queues, behind
// everything already queued, the last stream flush and the final head (not live, full length,
// real key), each synced before the stop is announced.

#include "LocalFileRecording.h"

#include "HAL/FileManager.h"
#include "LocalFileReplayNames.h"
#include "LocalFileStreamerParts.h"
#include "Misc/DateTime.h"
#include "Misc/Paths.h"

#include <utility>

namespace
{
	// True, with the reason logged, when another process's recorder holds the replay's file.
	bool RecordedByAnotherProcess(const FString& FullFilename)
	{
		if (IFileManager::Get().GetLockHolder(FullFilename) != EFileLockHolder::OtherProcess)
		{
			return false;
		}
		HOST_LOG(LogLocalFileReplay, Warning, u"StartStreaming: %s is being recorded by another process", FullFilename);
		return true;
	}
}

struct FLocalFileRecording::FStartData : TLocalFileRequestCommonData<FStartStreamingResult>
{
	FString StreamName;
};

void FLocalFileRecording::Start(const FStartStreamingParameters& Params, const FStartStreamingCallback& Delegate)
{
	Streamer.StreamerState = EReplayStreamerState::Recording;
	// The start work syncs what it writes.
	UnsyncedSince = -1.0;

	uint64 FreeSpace = 0;
	const FString DemoPath = Streamer.DemoSavePath;
	if (FLocalFileNetworkReplayStreamer::GetDemoFreeStorageSpace(FreeSpace, DemoPath))
	{
		HOST_LOG(LogLocalFileReplay, Log, u"Writing replay to '%s' with %.2fMB free", DemoPath, static_cast<double>(FreeSpace) / 1024 / 1024);
	}

	TArray<uint8>& EncryptionKey = Streamer.CurrentReplayInfo.EncryptionKey;
	EncryptionKey.Empty();
	if (Streamer.SupportsEncryption())
	{
		Streamer.MakeEncryptionKey(EncryptionKey);
	}

	Streamer.EnqueueRequest<FStartData>(
		EQueuedLocalFileRequestType::StartRecording, [this, Params, EncryptionKey, DemoPath](FStartData& Data) { CreateFile(Params, EncryptionKey, DemoPath, Data); },
		[this, Delegate](FStartData& Data)
		{
			Streamer.CurrentStreamName = Data.StreamName;
			if (Data.ErrorCode == ELocalFileReplayResult::Success)
			{
				Streamer.UpdateCurrentReplayInfo(Streamer.TaskReplayInfo, EUpdateReplayInfoFlags::IncludeLengthAndKey);
			}
			Delegate.ExecuteIfBound(Data.Result);
		});

	// Queued behind the start, so the header chunk follows the new head.
	Streamer.RefreshHeader();
}

void FLocalFileRecording::CreateFile(const FStartStreamingParameters& Params, const TArray<uint8>& EncryptionKey, const FString& DemoPath, FStartData& Data)
{
	// A file a previous recording of this streamer still held is done with.
	CloseFile();
	FLocalFileReplayInfo& Index = Streamer.TaskReplayInfo;
	Index = FLocalFileReplayInfo();

	FString NewStreamName = Params.StreamName;
	if (NewStreamName.IsEmpty())
	{
		NewStreamName = Streamer.GetAutomaticDemoName(DemoPath);
	}
	// The game thread learns the name from the completion.
	Data.StreamName = NewStreamName;

	const FString FullFilename = FLocalFileNetworkReplayStreamer::GetDemoFullFilename(DemoPath, NewStreamName);
	if (NewStreamName.IsEmpty() || !FullFilename.EndsWith(FNetworkReplayStreaming::GetReplayFileExtension(), ESearchCase::IgnoreCase))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::StartStreaming. Invalid replay file name for recording: %s", FullFilename);
		Data.ErrorCode = ELocalFileReplayResult::InvalidName;
		return;
	}

	Data.Result.bRecording = true;

	const bool bOldFileGone = RemoveOldFile(FullFilename);

	Index.NetworkVersion = Params.ReplayVersion.NetworkVersion;
	Index.Changelist = Params.ReplayVersion.Changelist;
	Index.FriendlyName = Params.FriendlyName;
	Index.bIsLive = true;
	Index.Timestamp = FDateTime::Now();
	Index.EncryptionKey = EncryptionKey;

	if (bOldFileGone)
	{
		OpenNewFile(FullFilename, NewStreamName);
	}

	Index.bIsValid = HasFile();
	if (!Index.bIsValid)
	{
		// Another recorder of this name may have made its file between the removal and the open.
		if (bOldFileGone)
		{
			RecordedByAnotherProcess(FullFilename);
		}
		HOST_LOG(LogLocalFileReplay, Warning, u"StartStreaming was unable to write to the replay file: %s", FullFilename);
		Data.ErrorCode = ELocalFileReplayResult::FileWriter;
		return;
	}

	Data.Result.Result = EStreamingOperationResult::Success;
}

bool FLocalFileRecording::RemoveOldFile(const FString& FullFilename) const
{
	FLocalFileReplayInfo ExistingInfo;
	if (Streamer.ReadReplayInfoFile(FullFilename, ExistingInfo, EReadReplayInfoFlags::None) && ExistingInfo.bIsLive)
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"StartStreaming is overwriting an existing live replay file.");
	}

	// Another process's recording is left alone: this start fails instead.
	if (RecordedByAnotherProcess(FullFilename))
	{
		return false;
	}
	// The new file is created only where nothing is (the writer never takes over a file), so
	// whatever could not be deleted fails the start. What stands there now may be another
	// recorder's file, made since the check above.
	IFileManager::Get().Delete(FullFilename, false, false, false);
	if (FPaths::FileExists(FullFilename))
	{
		RecordedByAnotherProcess(FullFilename);
		return false;
	}
	// The old replay's key would otherwise stand beside the new one, and be taken for its key.
	LocalFileReplayNames::RemoveSideFiles(FullFilename);
	return true;
}

void FLocalFileRecording::OpenNewFile(const FString& FullFilename, const FString& NewStreamName)
{
	// The file stays open, and locked, until the stop: every chunk goes through it.
	Streamer.ClosePlaybackFile();
	File = Streamer.CreateLocalFileWriterForRecording(FullFilename);
	if (!File.IsValid())
	{
		return;
	}
	Streamer.TaskStreamFilename = FullFilename;
	StreamName = NewStreamName;
	bHasFileIdentity = File->GetFileIdentity(FileIdentity);
	if (!RewriteHead() || !SyncNewFile(FullFilename))
	{
		// Nothing but a broken head would be left of the new replay.
		CloseFile();
		IFileManager::Get().Delete(FullFilename, false, false, true);
		return;
	}
	Streamer.OnRecordingFileCreated(FullFilename, TArrayView<const uint8>(Streamer.TaskReplayInfo.EncryptionKey));
}

void FLocalFileRecording::QueueEnd()
{
	const uint32 FinalLengthInMS = Streamer.CurrentReplayInfo.LengthInMS;

	if (Streamer.IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::WriteHeader))
	{
		// A pending header refresh would queue its write behind the stop, and a flush would
		// wait for it: write the header and the last stream bytes now, ahead of the final head.
		WriteHeader();
		if (Streamer.Parts->Stream.GetArchive().IsSaving())
		{
			QueueStreamFlush(FinalLengthInMS);
		}
	}
	else
	{
		FlushStream(FinalLengthInMS);
	}

	Streamer.EnqueueRequest<ELocalFileReplayResult>(
		EQueuedLocalFileRequestType::StopRecording,
		[this, FinalLengthInMS, EncryptionKey = Streamer.CurrentReplayInfo.EncryptionKey](ELocalFileReplayResult& Result) { FinishFile(FinalLengthInMS, EncryptionKey, Result); },
		[this](ELocalFileReplayResult& Result)
		{
			if (Result != ELocalFileReplayResult::Success)
			{
				// Like a failed last flush: the last error is set and the stop's own
				// completion, with its broadcast, is cancelled.
				HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer::StopStreaming failed to finish the replay file.");
				Streamer.SetLastError(Result);
				return;
			}
			Streamer.UpdateCurrentReplayInfo(Streamer.TaskReplayInfo, EUpdateReplayInfoFlags::IncludeLengthAndKey);
		});
}

void FLocalFileRecording::FinishFile(const uint32 FinalLengthInMS, const TArray<uint8>& EncryptionKey, ELocalFileReplayResult& Result)
{
	TSharedPtr<FArchive> Writer;
	if (!OpenFile(u"FLocalFileNetworkReplayStreamer::StopStreaming. No replay file to finish", Writer, Result))
	{
		return;
	}
	Writer.Reset();
	const FString FullFilename = Streamer.TaskStreamFilename;
	FLocalFileReplayInfo& Index = Streamer.TaskReplayInfo;
	Index.bIsLive = false;
	Index.LengthInMS = FinalLengthInMS;
	Index.EncryptionKey = EncryptionKey;
	Streamer.OnFinishingRecording(FullFilename, Index);
	// A replay whose final head did not reach the file stays live: it did not end well. The
	// chunks reach the disk before the head that finishes them, and the head before the stop is
	// announced.
	if (!SyncFile() || !RewriteHead() || !File->Close() || !SyncFile())
	{
		Result = ELocalFileReplayResult::FileWriter;
	}
	CloseFile();
	if (!Streamer.OnFinalHeadWritten(FullFilename, Result == ELocalFileReplayResult::Success))
	{
		Result = ELocalFileReplayResult::FileWriter;
	}
}

void FLocalFileRecording::QueueRemovalOfUnstarted()
{
	// The start work already running makes its file anyway. This runs after it (no work starts
	// while a cancelled one still runs) and removes that file: it holds a live head and no
	// header, so it could never be played.
	Streamer.EnqueueRequest<ELocalFileReplayResult>(
		EQueuedLocalFileRequestType::StopRecording,
		[this](ELocalFileReplayResult& /*Result*/)
		{
			const FString& Filename = Streamer.TaskStreamFilename;
			if (HasFile() && Streamer.TaskReplayInfo.HeaderChunkIndex == INDEX_NONE)
			{
				HOST_LOG(LogLocalFileReplay, Log, u"FLocalFileNetworkReplayStreamer::StopStreaming. Removing %s, whose recording was stopped before it started", Filename);
				CloseFile();
				if (IFileManager::Get().Delete(Filename, false, false, false))
				{
					LocalFileReplayNames::RemoveSideFiles(Filename);
				}
			}
		},
		TUniqueFunction<void(ELocalFileReplayResult&)>());
}
