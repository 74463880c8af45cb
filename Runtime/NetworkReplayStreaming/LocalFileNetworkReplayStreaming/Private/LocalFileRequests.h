// The streamer's queued file requests.
//
// Every file operation of a streamer is one request: a work function that runs on a task-graph
// worker thread and a completion function that runs on the game thread afterwards, plus the data
// the two share. A streamer runs its requests one at a time, in the order queued (see
// FLocalFileNetworkReplayStreamer::ProcessNextFileRequest).
//
// Threads: requests are built, started, completed and cancelled on the game thread. Only the work
// function (and the hand-back that posts the completion) runs on a worker; MarkCancelled is the one
// write that a worker may observe while it runs.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayInfo.h"
#include "LocalFileReplayTypes.h"
#include "NetworkReplayStreamingTypes.h"

#include <atomic>
#include <utility>

class FLocalFileNetworkReplayStreamer;

// One entry of the streamer's read cache: the decoded bytes of a data chunk or checkpoint.
struct FCachedFileRequest
{
	FCachedFileRequest() = default;
	FCachedFileRequest(TArray<uint8>&& InBytes, double InLastAccessTime) : Bytes(std::move(InBytes)), LastAccessTime(InLastAccessTime) {}

	TArray<uint8> Bytes;
	// Seconds of the platform clock when created or last served.
	double LastAccessTime = 0.0;
};

// What the work and completion of most typed requests share. R is a host result record.
template <typename R>
struct TLocalFileRequestCommonData
{
	// Handed to the caller's delegate; its code starts as Unspecified (6).
	R Result;
	// An index copy for work functions that need one of their own.
	FLocalFileReplayInfo ReplayInfo;
	// Bytes read by the work, or to be written.
	TArray<uint8> DataBuffer;
	// Set by the work on failure.
	ELocalFileReplayResult ErrorCode = ELocalFileReplayResult::Success;
	// DataBuffer came from the streamer's read cache: no work ran.
	bool bServedFromCache = false;
};

class LOCALFILENETWORKREPLAYSTREAMING_API FQueuedLocalFileRequest
{
public:
	FQueuedLocalFileRequest(const TSharedPtr<FLocalFileNetworkReplayStreamer>& InStreamer, EQueuedLocalFileRequestType::Type InRequestType)
		: Streamer(InStreamer), RequestType(InRequestType)
	{
	}
	virtual ~FQueuedLocalFileRequest() = default;

	FQueuedLocalFileRequest(const FQueuedLocalFileRequest&) = delete;
	FQueuedLocalFileRequest& operator=(const FQueuedLocalFileRequest&) = delete;

	// Game thread, when the request becomes active: true when its data came from the streamer's
	// read cache, in which case no work runs and the completion follows at once.
	virtual bool TryServeFromCache() { return false; }
	// Game thread: runs the work on a worker; the completion is posted back unless cancelled.
	virtual void StartRequestWork() = 0;
	// Game thread: runs the completion function, then tells the streamer unless cancelled.
	virtual void CompleteRequest() = 0;

	// Any thread. Once set, a running work still finishes but posts no completion.
	void MarkCancelled() { bCancelled.exchange(1); }
	bool IsCancelled() const { return bCancelled.load(std::memory_order_relaxed) != 0; }

	EQueuedLocalFileRequestType::Type GetRequestType() const { return RequestType; }
	const TSharedPtr<FLocalFileNetworkReplayStreamer>& GetStreamer() const { return Streamer; }

protected:
	// Starts Work on a task-graph worker. When it returns, the completion of Self is posted to the
	// game thread unless Self was cancelled meanwhile. Work holds its own reference to the request.
	static void DispatchRequestWork(const TSharedPtr<FQueuedLocalFileRequest>& Self, TUniqueFunction<void()>&& Work);
	// The end of every CompleteRequest: hands Self back to the streamer unless cancelled.
	void NotifyStreamerOfCompletion(const TSharedPtr<FQueuedLocalFileRequest>& Self);
	// The streamer's read cache lookup for a cached request.
	bool ServeFromStreamerCache(int32 CacheKey, TArray<uint8>& OutBytes);

public:
	TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer;
	EQueuedLocalFileRequestType::Type RequestType;
	std::atomic<int32> bCancelled{0};
};

// Untyped: work and completion share nothing.
class LOCALFILENETWORKREPLAYSTREAMING_API FGenericQueuedLocalFileRequest : public FQueuedLocalFileRequest, public TSharedFromThis<FGenericQueuedLocalFileRequest>
{
public:
	FGenericQueuedLocalFileRequest(const TSharedPtr<FLocalFileNetworkReplayStreamer>& InStreamer, EQueuedLocalFileRequestType::Type InRequestType,
		TUniqueFunction<void()>&& InWorkFunction, TUniqueFunction<void()>&& InCompletionFunction)
		: FQueuedLocalFileRequest(InStreamer, InRequestType), WorkFunction(std::move(InWorkFunction)), CompletionFunction(std::move(InCompletionFunction))
	{
	}

	virtual void StartRequestWork() override;
	virtual void CompleteRequest() override;

	TUniqueFunction<void()> WorkFunction;
	TUniqueFunction<void()> CompletionFunction;
};

// Typed: work and completion share one T, the request's own WorkData.
template <typename T>
class TGenericQueuedLocalFileRequest : public FQueuedLocalFileRequest, public TSharedFromThis<TGenericQueuedLocalFileRequest<T>>
{
public:
	TGenericQueuedLocalFileRequest(const TSharedPtr<FLocalFileNetworkReplayStreamer>& InStreamer, EQueuedLocalFileRequestType::Type InRequestType,
		TUniqueFunction<void(T&)>&& InWorkFunction, TUniqueFunction<void(T&)>&& InCompletionFunction)
		: FQueuedLocalFileRequest(InStreamer, InRequestType), WorkFunction(std::move(InWorkFunction)), CompletionFunction(std::move(InCompletionFunction))
	{
	}

	virtual void StartRequestWork() override
	{
		TSharedPtr<TGenericQueuedLocalFileRequest<T>> Self = this->AsShared();
		DispatchRequestWork(Self, [Self]() {
			if (Self->WorkFunction)
			{
				Self->WorkFunction(Self->WorkData);
			}
		});
	}

	virtual void CompleteRequest() override
	{
		if (CompletionFunction)
		{
			CompletionFunction(WorkData);
		}
		NotifyStreamerOfCompletion(this->AsShared());
	}

	T WorkData{};
	TUniqueFunction<void(T&)> WorkFunction;
	TUniqueFunction<void(T&)> CompletionFunction;
};

// Cached: a typed request whose data may come from the streamer's read cache under CacheKey (the
// index in the replay info's Chunks of the chunk it reads). It shares its typed base's
// shared-from-this: a second one would leave both unfilled.
template <typename R>
class TGenericCachedLocalFileRequest : public TGenericQueuedLocalFileRequest<TLocalFileRequestCommonData<R>>
{
	using Super = TGenericQueuedLocalFileRequest<TLocalFileRequestCommonData<R>>;

public:
	TGenericCachedLocalFileRequest(const TSharedPtr<FLocalFileNetworkReplayStreamer>& InStreamer, EQueuedLocalFileRequestType::Type InRequestType, int32 InCacheKey,
		TUniqueFunction<void(TLocalFileRequestCommonData<R>&)>&& InWorkFunction, TUniqueFunction<void(TLocalFileRequestCommonData<R>&)>&& InCompletionFunction)
		: Super(InStreamer, InRequestType, std::move(InWorkFunction), std::move(InCompletionFunction)), CacheKey(InCacheKey)
	{
	}

	virtual bool TryServeFromCache() override
	{
		this->WorkData.bServedFromCache = this->ServeFromStreamerCache(CacheKey, this->WorkData.DataBuffer);
		return this->WorkData.bServedFromCache;
	}

	int32 CacheKey = INDEX_NONE;
};
