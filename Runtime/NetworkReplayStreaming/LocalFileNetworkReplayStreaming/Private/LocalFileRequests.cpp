// The request queue: queueing, one request at a time, work on a task-graph worker, completion
// handed back to the game thread, cancellation; and the streamer's tick that drives it.

#include "LocalFileNetworkReplayStreaming.h"

#include "Async/Future.h"
#include "Async/TaskGraph.h"
#include "LocalFileModuleTasks.h"
#include "LocalFileStreamerParts.h"

#include <memory>
#include <utility>

namespace
{
	template <typename ResultType>
	class TLocalFileAsyncGraphTask;

	// Runs one request's work on any worker, then fulfils the promise; the promise's callback is
	// the hand-back that posts the completion to the game thread.
	template <>
	class TLocalFileAsyncGraphTask<void> : public FAsyncGraphTaskBase
	{
	public:
		TLocalFileAsyncGraphTask(TUniqueFunction<void()>&& InFunction, TPromise<void>&& InPromise) : Function(std::move(InFunction)), Promise(std::move(InPromise)) {}

		ENamedThreads::Type GetDesiredThread() const { return ENamedThreads::AnyThread; }

		void DoTask(ENamedThreads::Type /*CurrentThread*/, const FGraphEventRef& /*MyCompletionGraphEvent*/) { SetPromise(Promise, Function); }

	private:
		TUniqueFunction<void()> Function;
		TPromise<void> Promise;
	};
}

const TSharedPtr<FTaskTracker>& GetLocalFileWorkTracker()
{
	static const TSharedPtr<FTaskTracker> Tracker = FTaskTracker::Create();
	return Tracker;
}

const TSharedPtr<FTaskTracker>& GetLocalFileCompletionTracker()
{
	static const TSharedPtr<FTaskTracker> Tracker = FTaskTracker::Create();
	return Tracker;
}

void FQueuedLocalFileRequest::DispatchRequestWork(const TSharedPtr<FQueuedLocalFileRequest>& Self, TUniqueFunction<void()>&& Work)
{
	TPromise<void> Promise([Self]() {
		// A request cancelled while its work ran gets no completion: its caller is gone.
		if (Self->IsCancelled())
		{
			return;
		}
		FTaskGraphInterface::Get().QueueTask(ENamedThreads::GameThread, [Self]() { Self->CompleteRequest(); }, GetLocalFileCompletionTracker());
	});

	// Counted so that the streamer starts no other work while this one runs, even after it was
	// cancelled: two works of one streamer would share TaskReplayInfo.
	TSharedPtr<FLocalFileNetworkReplayStreamer> Owner = Self->Streamer;
	Owner->RunningWorkCount.fetch_add(1, std::memory_order_relaxed);
	TUniqueFunction<void()> CountedWork = [Owner, Work = std::move(Work)]() {
		Work();
		Owner->RunningWorkCount.fetch_sub(1, std::memory_order_release);
	};

	// Counted by the module's work tracker, so that the module is not unloaded while it runs.
	auto Task = std::make_unique<TLocalFileAsyncGraphTask<void>>(std::move(CountedWork), std::move(Promise));
	const ENamedThreads::Type Thread = Task->GetDesiredThread();
	FTaskGraphInterface::Get().QueueTask(
		Thread, [Task = std::move(Task)]() { Task->DoTask(ENamedThreads::AnyThread, FGraphEventRef()); }, GetLocalFileWorkTracker());
}

void FQueuedLocalFileRequest::NotifyStreamerOfCompletion(const TSharedPtr<FQueuedLocalFileRequest>& Self)
{
	if (!IsCancelled() && Streamer.IsValid())
	{
		Streamer->OnFileRequestComplete(Self);
	}
}

bool FQueuedLocalFileRequest::ServeFromStreamerCache(int32 CacheKey, TArray<uint8>& OutBytes)
{
	return ensure(Streamer.IsValid()) && Streamer->ServeRequestFromCache(CacheKey, OutBytes);
}

TSharedPtr<FQueuedLocalFileRequest> FLocalFileRequestQueue::ActivateNext()
{
	if (Active.IsValid() || Queued.Num() == 0)
	{
		return nullptr;
	}
	Active = Queued[0];
	Queued.RemoveAt(0);
	return Active;
}

void FLocalFileRequestQueue::CancelAll()
{
	if (Active.IsValid())
	{
		Active->MarkCancelled();
		Active.Reset();
	}
	Queued.Empty();
}

bool FLocalFileRequestQueue::IsPendingOrActive(EQueuedLocalFileRequestType::Type RequestType) const
{
	for (const TSharedPtr<FQueuedLocalFileRequest>& Request : Queued)
	{
		if (Request->GetRequestType() == RequestType)
		{
			return true;
		}
	}
	return Active.IsValid() && Active->GetRequestType() == RequestType;
}

void FGenericQueuedLocalFileRequest::StartRequestWork()
{
	TSharedPtr<FGenericQueuedLocalFileRequest> Self = AsShared();
	DispatchRequestWork(Self, [Self]() {
		if (Self->WorkFunction)
		{
			Self->WorkFunction();
		}
	});
}

void FGenericQueuedLocalFileRequest::CompleteRequest()
{
	if (CompletionFunction)
	{
		CompletionFunction();
	}
	NotifyStreamerOfCompletion(AsShared());
}

TSharedPtr<FLocalFileNetworkReplayStreamer> FLocalFileNetworkReplayStreamer::GetSharedStreamer()
{
	// Requests keep their streamer alive through this reference.
	checkf(DoesSharedInstanceExist(), u"A streamer queues requests only while owned by a TSharedPtr");
	return TSharedPtr<FLocalFileNetworkReplayStreamer>(weak_from_this().lock());
}

void FLocalFileNetworkReplayStreamer::AddToQueue(TSharedPtr<FQueuedLocalFileRequest>&& Request)
{
	check(IsInGameThread());
	// A request without its streamer could never hand its slot back.
	if (Request->Streamer.IsValid())
	{
		const EQueuedLocalFileRequestType::Type Type = Request->GetRequestType();
		if (StreamerState == EReplayStreamerState::Recording && (Type == EQueuedLocalFileRequestType::WritingStream || Type == EQueuedLocalFileRequestType::WritingHeader ||
			Type == EQueuedLocalFileRequestType::WritingCheckpoint || Type == EQueuedLocalFileRequestType::UpdatingEvent))
		{
			Parts->Recording.NoteWriteQueued();
		}
		Parts->Requests.Add(std::move(Request));
	}
}

void FLocalFileNetworkReplayStreamer::EnqueueRequest(EQueuedLocalFileRequestType::Type RequestType, TUniqueFunction<void()>&& WorkFunction, TUniqueFunction<void()>&& CompletionFunction)
{
	AddToQueue(MakeShared<FGenericQueuedLocalFileRequest>(GetSharedStreamer(), RequestType, std::move(WorkFunction), std::move(CompletionFunction)));
}

bool FLocalFileNetworkReplayStreamer::ProcessNextFileRequest()
{
	// A cancelled work that is still running keeps the worker side busy; wait for it.
	if (RunningWorkCount.load(std::memory_order_acquire) > 0)
	{
		return false;
	}
	TSharedPtr<FQueuedLocalFileRequest> Request = Parts->Requests.ActivateNext();
	if (!Request.IsValid())
	{
		return false;
	}

	HOST_LOG(LogLocalFileReplay, Verbose, u"FLocalFileNetworkReplayStreamer::ProcessNextFileRequest. Dequeue Type: %s", EQueuedLocalFileRequestType::ToString(Request->GetRequestType()));

	if (!Request->TryServeFromCache())
	{
		Request->StartRequestWork();
		return true;
	}

	// Answered from memory: finish now and go on with the next one in the same call.
	Request->CompleteRequest();
	return ProcessNextFileRequest();
}

void FLocalFileNetworkReplayStreamer::OnFileRequestComplete(const TSharedPtr<FQueuedLocalFileRequest>& Request)
{
	if (Request.IsValid() && Parts->Requests.HasActive())
	{
		HOST_LOG(LogLocalFileReplay, Verbose, u"FLocalFileNetworkReplayStreamer::OnFileRequestComplete. Type: %s", EQueuedLocalFileRequestType::ToString(Request->GetRequestType()));
		Parts->Requests.ReleaseActive();
	}
	if (Parts->Schedule.TakeLoadNextAtOnce() && Request.IsValid() && Request->GetRequestType() == EQueuedLocalFileRequestType::ReadingStream)
	{
		LoadNextChunkAtOnce();
	}
}

bool FLocalFileNetworkReplayStreamer::IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::Type RequestType) const
{
	return Parts->Requests.IsPendingOrActive(RequestType);
}

bool FLocalFileNetworkReplayStreamer::IsFileRequestInProgress() const
{
	return Parts->Requests.HasActive();
}

bool FLocalFileNetworkReplayStreamer::HasPendingFileRequests() const
{
	return Parts->Requests.HasPending();
}

bool FLocalFileNetworkReplayStreamer::ServeRequestFromCache(int32 CacheKey, TArray<uint8>& OutBytes)
{
	return Parts->ReadCache.Serve(CacheKey, OutBytes);
}

void FLocalFileNetworkReplayStreamer::CancelStreamingRequests()
{
	Parts->Requests.CancelAll();
	Parts->Schedule.SetLoadNextAtOnce(false);

	StreamerState = EReplayStreamerState::Idle;
	bStopStreamingCalled = false;
}

void FLocalFileNetworkReplayStreamer::Tick(float /*DeltaSeconds*/)
{
	check(IsInGameThread());

	if (ProcessNextFileRequest())
	{
		check(IsFileRequestInProgress());
	}

	// While a stop is pending only the queue runs.
	if (bStopStreamingCalled)
	{
		return;
	}

	if (StreamerState == EReplayStreamerState::Playback)
	{
		TickPlayback();
	}
	else if (StreamerState == EReplayStreamerState::Recording)
	{
		Parts->Recording.Tick();
		// A flush queued just now starts in this tick, not a frame later: the worker writes it
		// while the game goes on filling the stream archive.
		ProcessNextFileRequest();
	}
}
