// The task graph: a pool of worker threads plus the game thread's task queue.
//
// The game thread is the thread that called FTaskGraphInterface::Startup, or one that attached
// itself with AttachToThread(ENamedThreads::GameThread). Work posted to the game thread runs
// only when that thread calls ProcessThreadUntilIdle(ENamedThreads::GameThread), in the order
// posted. Work posted to any other named thread runs on some worker, first posted first started.
//
// Threads: AsyncTask, CreateTask/ConstructAndDispatchWhenReady and the queries may be called
// from any thread; Startup, Shutdown, AttachToThread and ProcessThreadUntilIdle from the game
// thread.
#pragma once

#include "Async/Future.h"
#include "Containers/Array.h"
#include "HAL/Platform.h"
#include "Stats/Stats.h"
#include "Templates/Function.h"
#include "Templates/SharedPointer.h"

#include <memory>
#include <utility>

namespace ENamedThreads
{
	enum Type : int32
	{
		UnusedAnchor = -1,
		GameThread = 1,
		// Any worker thread.
		AnyThread = 0x8FF,
	};
}

namespace ESubsequentsMode
{
	enum Type
	{
		TrackSubsequents,
		FireAndForget,
	};
}

// Completion of one dispatched task.
class HOSTCORE_API FGraphEvent
{
public:
	bool IsComplete() const;
	// Blocks until complete. On the game thread, waiting for a task that needs the game thread
	// never ends: use FTaskGraphInterface::WaitUntilTaskCompletes there.
	void Wait() const;
	// True when complete within the time.
	bool WaitFor(double Seconds) const;

	// Called by the task graph once the task has run.
	void DispatchSubsequents();

	FGraphEvent();
	~FGraphEvent();

private:
	struct FImpl;
	std::unique_ptr<FImpl> Impl;
};

using FGraphEventRef = TSharedPtr<FGraphEvent>;
using FGraphEventArray = TArray<FGraphEventRef>;

// Counts the tasks of one owner that are queued or running, so that the owner (a library whose
// code the tasks run) can wait until none is left before it goes away. A task leaves the count
// only once its function has returned and been destroyed, in the task graph's own code, so when
// the count is 0 no thread runs or holds anything of the owner's tasks.
class HOSTCORE_API FTaskTracker
{
public:
	// Made by the host library, so that its last release runs none of the caller's code.
	static TSharedPtr<FTaskTracker> Create();

	FTaskTracker();
	~FTaskTracker();
	FTaskTracker(const FTaskTracker&) = delete;
	FTaskTracker& operator=(const FTaskTracker&) = delete;

	int32 GetNumTasks() const;
	// Blocks until no task is counted or Seconds have passed; true when none is.
	bool WaitUntilIdle(double Seconds) const;

	// Used by FTaskGraphInterface::QueueTask.
	void Add();
	void Remove();

private:
	struct FImpl;
	std::unique_ptr<FImpl> Impl;
};

class HOSTCORE_API FTaskGraphInterface
{
public:
	// Starts NumWorkers worker threads (at least one) and makes the calling thread the game
	// thread. Startup while running is an assertion failure and changes nothing.
	static void Startup(int32 NumWorkers);
	// Lets the workers finish every queued task and, when called on the game thread, runs the
	// game thread's tasks too, repeating while either side posts more; then joins the workers.
	// A task that never ends makes Shutdown wait for ever. The game thread stays attached.
	static void Shutdown();
	static bool IsRunning();

	static FTaskGraphInterface& Get();

	// Only ENamedThreads::GameThread can be attached: the calling thread becomes the game thread.
	void AttachToThread(ENamedThreads::Type CurrentThread);
	// No thread is the game thread afterwards (IsInGameThread is then true everywhere).
	void DetachGameThread();

	// GameThread on the game thread, AnyThread on a worker, UnusedAnchor elsewhere.
	ENamedThreads::Type GetCurrentThreadIfKnown() const;
	int32 GetNumWorkerThreads() const;

	// ENamedThreads::GameThread queues for the game thread; every other value queues for the
	// workers. While the workers are not running, worker tasks run at once on the calling thread
	// (a Warning is logged the first time).
	void QueueTask(ENamedThreads::Type Thread, TUniqueFunction<void()> Task);
	// The same, with Task counted by Tracker until it has run and been destroyed.
	void QueueTask(ENamedThreads::Type Thread, TUniqueFunction<void()> Task, const TSharedPtr<FTaskTracker>& Tracker);

	// Game thread only (CurrentThread must be GameThread): runs queued game-thread tasks until the
	// queue is empty, including tasks posted while it runs, so a task that always posts another
	// keeps it running. May be called from inside a game-thread task.
	void ProcessThreadUntilIdle(ENamedThreads::Type CurrentThread);
	int32 GetNumQueuedTasks(ENamedThreads::Type Thread) const;
	// Game thread only: blocks until a game-thread task is queued (true) or Seconds have passed
	// (false), giving the core away meanwhile, as a game thread waiting for a worker's result does.
	bool WaitForGameThreadTask(double Seconds);

	// Blocks until Task is complete. On the game thread it keeps running game-thread tasks
	// meanwhile.
	void WaitUntilTaskCompletes(const FGraphEventRef& Task, ENamedThreads::Type CurrentThreadIfKnown = ENamedThreads::AnyThread);
};

// True on the game thread, and on every thread while no game thread is attached.
HOSTCORE_API bool IsInGameThread();

// Posts Function to run on the given thread (see QueueTask).
HOSTCORE_API void AsyncTask(ENamedThreads::Type Thread, TUniqueFunction<void()> Function);

// Base for task types dispatched through TGraphTask.
class FAsyncGraphTaskBase
{
public:
	TStatId GetStatId() const { return TStatId(); }
	static ESubsequentsMode::Type GetSubsequentsMode() { return ESubsequentsMode::FireAndForget; }
};

// Dispatches a task object: TTask must provide
//   ENamedThreads::Type GetDesiredThread()
//   void DoTask(ENamedThreads::Type CurrentThread, const FGraphEventRef& MyCompletionGraphEvent)
// The object is created by ConstructAndDispatchWhenReady, runs once on its desired thread, and
// is destroyed right after DoTask returns, before the returned event completes.
// Prerequisites are not supported: pass none.
template <typename TTask>
class TGraphTask
{
public:
	class FConstructor
	{
	public:
		template <typename... ArgTypes>
		FGraphEventRef ConstructAndDispatchWhenReady(ArgTypes&&... Args)
		{
			std::unique_ptr<TTask> Task = std::make_unique<TTask>(std::forward<ArgTypes>(Args)...);
			FGraphEventRef Event = MakeShared<FGraphEvent>();
			const ENamedThreads::Type Desired = Task->GetDesiredThread();
			FTaskGraphInterface::Get().QueueTask(Desired, [Task = std::move(Task), Event]() mutable {
				const ENamedThreads::Type Current = FTaskGraphInterface::Get().GetCurrentThreadIfKnown();
				Task->DoTask(Current, Event);
				Task.reset();
				Event->DispatchSubsequents();
			});
			return Event;
		}
	};

	static FConstructor CreateTask(const FGraphEventArray* Prerequisites = nullptr, ENamedThreads::Type CurrentThreadIfKnown = ENamedThreads::AnyThread)
	{
		(void)CurrentThreadIfKnown;
		checkf(!Prerequisites || Prerequisites->IsEmpty(), u"Task prerequisites are not supported");
		return FConstructor();
	}
};
