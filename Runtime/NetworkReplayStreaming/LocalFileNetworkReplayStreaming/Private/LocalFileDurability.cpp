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

#include "LocalFileRecording.h"

#include "HAL/FileManager.h"
#include "HAL/PlatformTime.h"
#include "LocalFileReplaySettings.h"
#include "LocalFileStreamerParts.h"
#include "Misc/Paths.h"

void FLocalFileRecording::NoteWriteQueued()
{
	if (UnsyncedSince < 0.0)
	{
		UnsyncedSince = FPlatformTime::Seconds();
	}
}

void FLocalFileRecording::ConditionallySync()
{
	const float Interval = CVarLocalReplaySyncIntervalInSeconds.GetValueOnAnyThread();
	if (Interval < 0.0f || UnsyncedSince < 0.0 || FPlatformTime::Seconds() - UnsyncedSince < Interval)
	{
		return;
	}
	// Behind the writes it makes durable; the writes queued after it wait for the next one.
	QueueWrite(
		EQueuedLocalFileRequestType::WritingStream,
		[this](ELocalFileReplayResult& Result)
		{
			TSharedPtr<FArchive> Writer;
			if (OpenFile(u"FLocalFileNetworkReplayStreamer: No replay file to sync", Writer, Result) && !SyncFile())
			{
				Result = ELocalFileReplayResult::FileWriter;
			}
		},
		[this](ELocalFileReplayResult& Result)
		{
			if (Result != ELocalFileReplayResult::Success)
			{
				HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer: the recording stops: its file could not be synced to the disk.");
				Streamer.SetLastError(Result);
			}
		});
	UnsyncedSince = -1.0;
}

bool FLocalFileRecording::SyncFile()
{
	if (!IFileManager::Get().SyncFile(Streamer.TaskStreamFilename))
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer: unable to sync %s to the disk", Streamer.TaskStreamFilename);
		return false;
	}
	return true;
}

bool FLocalFileRecording::SyncNewFile(const FString& FullFilename)
{
	// The head first: a folder entry that outlived a power cut names a file that holds it.
	if (!SyncFile())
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
