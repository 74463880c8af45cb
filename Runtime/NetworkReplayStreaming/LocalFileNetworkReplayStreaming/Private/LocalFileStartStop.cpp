// Starting and stopping a stream.
//
// A start sets the state at once and queues the file work: a recording's is the recording part's
// (LocalFileRecordingStart.cpp); a playback reads the file's index and its header before it
// reports success. A stop queues, behind everything already queued, a recording's end and the
// return to Idle.
//
// Every start begins from a fresh index and an empty read cache: what a previous replay of the
// same streamer left there describes another file.

#include "LocalFileNetworkReplayStreaming.h"

#include "HAL/FileManager.h"
#include "LocalFileIndexStorage.h"
#include "LocalFileStreamerParts.h"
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
		Parts->Recording.Start(Params, Delegate);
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
			Parts->Recording.CloseFile();
			ClosePlaybackFile();
			TaskStreamFilename = FullFilename;
			Data.Result.bRecording = false;

			Parts->PlaybackFile.ForgetIndexedFile();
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
			Parts->Recording.QueueRemovalOfUnstarted();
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
		Parts->Recording.QueueEnd();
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
