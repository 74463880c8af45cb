// Durability of a recording: what a power cut may take from it.
//
// The page cache holds what a recording writes until the system writes it back, in any order, so
// a power cut can take any unsynced write, or part of one. The start syncs the new file's head
// and then its folder, so that the file is there with its head after a power cut; while the
// recording runs, the tick queues a sync of the file once a write has waited
// localReplay.SyncIntervalInSeconds, which bounds what a power cut takes to those seconds of
// chunks; the stop syncs the chunks before the final head is written and the head before the
// stop completes, so a replay announced as finished is on the disk whole. The syncs run on the
// request work, never on the game thread; one that fails ends the recording like a failed write.

#include "LocalFileNetworkReplayStreaming.h"

#include "HAL/FileManager.h"
#include "HAL/PlatformTime.h"
#include "LocalFileReplaySettings.h"
#include "LocalFileStreamerParts.h"
#include "Misc/Paths.h"

void FLocalFileNetworkReplayStreamer::NoteRecordingWriteQueued()
{
	if (RecordingUnsyncedSince < 0.0)
	{
		RecordingUnsyncedSince = FPlatformTime::Seconds();
	}
}

void FLocalFileNetworkReplayStreamer::ConditionallySyncRecording()
{
	const float Interval = CVarLocalReplaySyncIntervalInSeconds.GetValueOnAnyThread();
	if (Interval < 0.0f || RecordingUnsyncedSince < 0.0 || FPlatformTime::Seconds() - RecordingUnsyncedSince < Interval)
	{
		return;
	}
	// Behind the writes it makes durable; the writes queued after it wait for the next one.
	EnqueueRequest<ELocalFileReplayResult>(
		EQueuedLocalFileRequestType::WritingStream,
		EndRecordingOnFailure([this](ELocalFileReplayResult& Result)
		{
			FString FullFilename;
			TSharedPtr<FArchive> Writer;
			if (OpenRecordingFile(u"FLocalFileNetworkReplayStreamer: No replay file to sync", FullFilename, Writer, Result) && !SyncRecordingFile())
			{
				Result = ELocalFileReplayResult::FileWriter;
			}
		}),
		[this](ELocalFileReplayResult& Result)
		{
			if (Result != ELocalFileReplayResult::Success)
			{
				HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer: the recording stops: its file could not be synced to the disk.");
				SetLastError(Result);
			}
		});
	RecordingUnsyncedSince = -1.0;
}

bool FLocalFileNetworkReplayStreamer::SyncRecordingFile()
{
	if (!IFileManager::Get().SyncFile(TaskStreamFilename))
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer: unable to sync %s to the disk", TaskStreamFilename);
		return false;
	}
	return true;
}

bool FLocalFileNetworkReplayStreamer::SyncNewRecordingFile(const FString& FullFilename)
{
	// The head first: a folder entry that outlived a power cut names a file that holds it.
	if (!SyncRecordingFile())
	{
		return false;
	}
	const FString Folder = FPaths::GetPath(FullFilename);
	if (!IFileManager::Get().SyncDirectory(Folder))
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer: unable to sync the folder %s to the disk", Folder);
		return false;
	}
	return true;
}
