/*
 * Runs posted closures either on a pool of worker threads or on one registered game thread, which
 * has to pump its own queue. A post appends to one of two FIFO queues in a single shared state;
 * workers loop popping theirs, while game tasks run when the game thread calls
 * ProcessThreadUntilIdle or waits on an event. Startup registers the calling thread as the game
 * thread and starts the pool, and Shutdown drains the work before joining it. While the pool is
 * down, worker tasks run inline on the posting thread, but game tasks still queue. Events and
 * trackers are separate small latches, each with its own mutex.
 */
#include "Async/TaskGraph.h"

#include "HAL/PlatformProcess.h"
#include "Logging/LogMacros.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

HOST_DEFINE_LOG_CATEGORY_STATIC(LogTaskGraph, Log, All);

// ---------------------------------------------------------------------------------------------
// FGraphEvent

struct FGraphEvent::FImpl
{
	mutable std::mutex Mutex;
	mutable std::condition_variable Done;
	bool bComplete = false;
};

FGraphEvent::FGraphEvent() : Impl(std::make_unique<FImpl>()) {}
// Defaulted here, where FImpl is complete, because unique_ptr needs the full type to delete it.
FGraphEvent::~FGraphEvent() = default;

bool FGraphEvent::IsComplete() const
{
	std::lock_guard Lock(Impl->Mutex);
	return Impl->bComplete;
}

void FGraphEvent::Wait() const
{
	std::unique_lock Lock(Impl->Mutex);
	Impl->Done.wait(Lock, [this] { return Impl->bComplete; });
}

// Returns the flag's state at the end, so false means the time ran out first. A completed event
// returns true without sleeping.
bool FGraphEvent::WaitFor(double Seconds) const
{
	std::unique_lock Lock(Impl->Mutex);
	return Impl->Done.wait_for(Lock, std::chrono::duration<double>(Seconds), [this] { return Impl->bComplete; });
}

// The flag changes under the mutex, so a waiter that has just found it false is already asleep
// when the notification comes and cannot miss it. Nothing here clears the flag again, so later
// waits return at once.
void FGraphEvent::DispatchSubsequents()
{
	{
		std::lock_guard Lock(Impl->Mutex);
		Impl->bComplete = true;
	}
	Impl->Done.notify_all();
}

// ---------------------------------------------------------------------------------------------
// The pool and the game thread's queue

namespace
{
	using FTask = TUniqueFunction<void()>;

	// WorkerMutex guards the worker queue, the thread list, the spinning and busy counts and
	// bStopping; GameMutex guards GameQueue and bGameThreadWaiting. Code that needs both takes
	// WorkerMutex first, as Shutdown does.
	struct FTaskGraphState
	{
		// Workers.
		mutable std::mutex WorkerMutex;
		std::condition_variable WorkAvailable;
		std::condition_variable WorkersIdle;
		std::deque<FTask> WorkerQueue;
		// The queue's length, read without the lock by workers that spin for new work.
		std::atomic<int32> NumQueuedWork{0};
		// Workers spinning for new work rather than parked: a task they will take needs no wake-up.
		int32 NumSpinningWorkers = 0;
		std::vector<std::thread> Workers;
		// Counts a worker from the moment it pops a task until that task's captures are released.
		int32 NumBusyWorkers = 0;
		bool bStopping = false;
		std::atomic<bool> bRunning{false};

		// Game thread.
		mutable std::mutex GameMutex;
		std::deque<FTask> GameQueue;
		// The game thread blocked in WaitForGameThreadTask, woken by the next game-thread task.
		std::condition_variable GameTaskQueued;
		bool bGameThreadWaiting = false;
		// The default id means that no thread is registered.
		std::atomic<std::thread::id> GameThreadId{std::thread::id()};

		std::atomic<bool> bWarnedNotRunning{false};
	};

	// Never destroyed: tasks may still be posted while other libraries' statics are torn down.
	FTaskGraphState& GetState()
	{
		static FTaskGraphState* State = new FTaskGraphState();
		return *State;
	}

	thread_local bool GIsWorkerThread = false;

	// How long a worker that ran out of work looks for more before it parks. Work often comes in
	// a chain (a request, its completion, the next request a moment later), and waking a parked
	// thread costs far more than the next link's own wait.
	constexpr std::chrono::microseconds WorkerSpinTime(100);

	void SpinPause()
	{
#if defined(__x86_64__) || defined(__i386__)
		__builtin_ia32_pause();
#elif defined(__aarch64__)
		asm volatile("yield");
#endif
	}

	// Called with the lock held and the queue empty; returns with the lock held. True when work
	// came in meanwhile.
	bool SpinForWork(FTaskGraphState& State, std::unique_lock<std::mutex>& Lock)
	{
		if (State.bStopping)
		{
			return false;
		}
		++State.NumSpinningWorkers;
		Lock.unlock();
		const auto Until = std::chrono::steady_clock::now() + WorkerSpinTime;
		for (int32 Round = 0;; ++Round)
		{
			// Relaxed is enough because this is only a hint; the queue itself is checked again
			// under the lock before anything is taken.
			if (State.NumQueuedWork.load(std::memory_order_relaxed) > 0)
			{
				break;
			}
			SpinPause();
			// The clock is read only on every 64th round (63, 127 and so on) to keep the loop
			// cheap, so a spin can run slightly past its limit.
			if (Round % 64 == 63 && std::chrono::steady_clock::now() >= Until)
			{
				break;
			}
		}
		Lock.lock();
		// The count drops in the same lock hold that rechecks the queue. A task posted without a
		// wake-up because this worker was spinning is therefore seen here, even if the time had
		// just run out.
		--State.NumSpinningWorkers;
		return !State.WorkerQueue.empty();
	}

	void WorkerMain(int32 Index)
	{
		const std::string Name = "TaskWorker " + std::to_string(Index);
		// Linux limits a thread name to 15 characters plus the terminator and rejects longer ones.
		// The prefix takes 11, so indexes up to 9999 fit whole.
		pthread_setname_np(pthread_self(), Name.substr(0, 15).c_str());
		GIsWorkerThread = true;

		FTaskGraphState& State = GetState();
		std::unique_lock Lock(State.WorkerMutex);
		bool bJustWorked = false;
		for (;;)
		{
			// A worker that has not run a task yet parks straight away; after its first task it
			// spins each time the queue runs empty.
			if (State.WorkerQueue.empty() && !(bJustWorked && SpinForWork(State, Lock)))
			{
				// The predicate also covers a stop signalled while this worker was spinning, when
				// it could not hear the notification.
				State.WorkAvailable.wait(Lock, [&State] { return State.bStopping || !State.WorkerQueue.empty(); });
			}
			if (State.WorkerQueue.empty())
			{
				// Stopping and nothing left.
				return;
			}
			FTask Task = std::move(State.WorkerQueue.front());
			State.WorkerQueue.pop_front();
			State.NumQueuedWork.store(static_cast<int32>(State.WorkerQueue.size()), std::memory_order_relaxed);
			// Raised in the same lock hold as the pop, so an empty queue with a zero count really
			// means no task is in flight.
			++State.NumBusyWorkers;
			bJustWorked = true;
			Lock.unlock();

			Task();
			// The closure's captures are released before the worker counts as idle, so that
			// Shutdown returns only once nothing a task held is still alive.
			Task.Reset();

			Lock.lock();
			--State.NumBusyWorkers;
			if (State.NumBusyWorkers == 0 && State.WorkerQueue.empty())
			{
				State.WorkersIdle.notify_all();
			}
		}
	}

	// Strict test: false for every thread while none is registered, unlike IsInGameThread, which
	// is then true for every thread.
	bool IsGameThreadId(std::thread::id Id)
	{
		return GetState().GameThreadId.load(std::memory_order_acquire) == Id;
	}
}

bool IsInGameThread()
{
	const std::thread::id GameId = GetState().GameThreadId.load(std::memory_order_acquire);
	return GameId == std::thread::id() || GameId == std::this_thread::get_id();
}

void AsyncTask(ENamedThreads::Type Thread, TUniqueFunction<void()> Function)
{
	FTaskGraphInterface::Get().QueueTask(Thread, std::move(Function));
}

FTaskGraphInterface& FTaskGraphInterface::Get()
{
	static FTaskGraphInterface* Interface = new FTaskGraphInterface();
	return *Interface;
}

void FTaskGraphInterface::Startup(int32 NumWorkers)
{
	FTaskGraphState& State = GetState();
	std::lock_guard Lock(State.WorkerMutex);
	checkf(!State.bRunning.load(), u"FTaskGraphInterface::Startup while the task graph is running");
	if (State.bRunning.load())
	{
		return;
	}
	State.GameThreadId.store(std::this_thread::get_id(), std::memory_order_release);
	State.bStopping = false;
	// At least one worker, so a count of 0 or less still gives a pool that can run tasks.
	const int32 Count = std::max(NumWorkers, 1);
	State.Workers.reserve(Count);
	for (int32 Index = 0; Index < Count; ++Index)
	{
		// New workers block on WorkerMutex until this function returns, so none takes work before
		// bRunning is set.
		State.Workers.emplace_back(WorkerMain, Index);
	}
	State.bRunning.store(true, std::memory_order_release);
}

// Must not be called from a worker task: that worker counts as busy, so the idle wait would never
// end. Off the game thread, tasks left in the game queue are not run or waited for.
void FTaskGraphInterface::Shutdown()
{
	FTaskGraphState& State = GetState();
	if (!State.bRunning.load(std::memory_order_acquire))
	{
		return;
	}
	const bool bOnGameThread = IsGameThreadId(std::this_thread::get_id());
	// Worker tasks can post game tasks and the other way round, so one pass over each queue is not
	// enough. The loop repeats until both are found empty together.
	for (;;)
	{
		{
			std::unique_lock Lock(State.WorkerMutex);
			State.WorkersIdle.wait(Lock, [&State] { return State.NumBusyWorkers == 0 && State.WorkerQueue.empty(); });
		}
		if (bOnGameThread)
		{
			Get().ProcessThreadUntilIdle(ENamedThreads::GameThread);
		}
		std::lock_guard WorkerLock(State.WorkerMutex);
		std::lock_guard GameLock(State.GameMutex);
		const bool bWorkersIdle = State.NumBusyWorkers == 0 && State.WorkerQueue.empty();
		if (bWorkersIdle && (!bOnGameThread || State.GameQueue.empty()))
		{
			// Set in the same lock hold as the idle check. QueueTask reads it under WorkerMutex,
			// so no task can slip into the queue after the check; later posts run inline.
			State.bStopping = true;
			break;
		}
	}
	State.WorkAvailable.notify_all();

	std::vector<std::thread> Workers;
	{
		std::lock_guard Lock(State.WorkerMutex);
		// The threads are joined without the lock, because each worker must retake WorkerMutex to
		// wake up and leave.
		Workers.swap(State.Workers);
	}
	for (std::thread& Worker : Workers)
	{
		Worker.join();
	}
	std::lock_guard Lock(State.WorkerMutex);
	State.bStopping = false;
	State.bRunning.store(false, std::memory_order_release);
}

bool FTaskGraphInterface::IsRunning()
{
	return GetState().bRunning.load(std::memory_order_acquire);
}

void FTaskGraphInterface::AttachToThread(ENamedThreads::Type CurrentThread)
{
	checkf(CurrentThread == ENamedThreads::GameThread, u"Only the game thread can be attached");
	if (CurrentThread == ENamedThreads::GameThread)
	{
		GetState().GameThreadId.store(std::this_thread::get_id(), std::memory_order_release);
	}
}

void FTaskGraphInterface::DetachGameThread()
{
	GetState().GameThreadId.store(std::thread::id(), std::memory_order_release);
}

ENamedThreads::Type FTaskGraphInterface::GetCurrentThreadIfKnown() const
{
	if (GIsWorkerThread)
	{
		return ENamedThreads::AnyThread;
	}
	if (IsGameThreadId(std::this_thread::get_id()))
	{
		return ENamedThreads::GameThread;
	}
	return ENamedThreads::UnusedAnchor;
}

int32 FTaskGraphInterface::GetNumWorkerThreads() const
{
	FTaskGraphState& State = GetState();
	std::lock_guard Lock(State.WorkerMutex);
	return static_cast<int32>(State.Workers.size());
}

struct FTaskTracker::FImpl
{
	mutable std::mutex Mutex;
	mutable std::condition_variable Idle;
	int32 NumTasks = 0;
};

TSharedPtr<FTaskTracker> FTaskTracker::Create()
{
	return TSharedPtr<FTaskTracker>(std::make_shared<FTaskTracker>());
}

FTaskTracker::FTaskTracker() : Impl(std::make_unique<FImpl>()) {}

FTaskTracker::~FTaskTracker() = default;

int32 FTaskTracker::GetNumTasks() const
{
	std::lock_guard Lock(Impl->Mutex);
	return Impl->NumTasks;
}

// True at once when nothing is counted, false when the time runs out first.
bool FTaskTracker::WaitUntilIdle(double Seconds) const
{
	std::unique_lock Lock(Impl->Mutex);
	return Impl->Idle.wait_for(Lock, std::chrono::duration<double>(Seconds), [this] { return Impl->NumTasks == 0; });
}

void FTaskTracker::Add()
{
	std::lock_guard Lock(Impl->Mutex);
	++Impl->NumTasks;
}

void FTaskTracker::Remove()
{
	std::lock_guard Lock(Impl->Mutex);
	if (--Impl->NumTasks == 0)
	{
		Impl->Idle.notify_all();
	}
}

void FTaskGraphInterface::QueueTask(ENamedThreads::Type Thread, TUniqueFunction<void()> Task, const TSharedPtr<FTaskTracker>& Tracker)
{
	// An empty task goes to the plain overload, which drops it, so it never raises the count.
	if (!Task || !Tracker.IsValid())
	{
		QueueTask(Thread, std::move(Task));
		return;
	}
	// Counted before posting; otherwise the task could finish first, or a waiter could see zero
	// while it is still queued.
	Tracker->Add();
	// This closure is the task graph's own code: the caller's task is run and destroyed inside
	// it, and only then is it counted out.
	QueueTask(Thread, [Task = std::move(Task), Tracker]() mutable {
		Task();
		Task.Reset();
		Tracker->Remove();
	});
}

void FTaskGraphInterface::QueueTask(ENamedThreads::Type Thread, TUniqueFunction<void()> Task)
{
	if (!Task)
	{
		return;
	}
	FTaskGraphState& State = GetState();
	if (Thread == ENamedThreads::GameThread)
	{
		std::unique_lock Lock(State.GameMutex);
		State.GameQueue.push_back(std::move(Task));
		// Only a waiting game thread costs the post a wake-up.
		const bool bWake = State.bGameThreadWaiting;
		Lock.unlock();
		if (bWake)
		{
			State.GameTaskQueued.notify_one();
		}
		return;
	}
	{
		std::unique_lock Lock(State.WorkerMutex);
		if (State.bRunning.load(std::memory_order_acquire) && !State.bStopping)
		{
			State.WorkerQueue.push_back(std::move(Task));
			// With two workers spinning, the first two queued tasks wake nobody, and the third (3
			// > 2) wakes a parked worker.
			const int32 NumQueued = static_cast<int32>(State.WorkerQueue.size());
			State.NumQueuedWork.store(NumQueued, std::memory_order_relaxed);
			// Each spinning worker takes one task before it could park, so only work beyond
			// theirs needs a parked one woken.
			const bool bWake = NumQueued > State.NumSpinningWorkers;
			Lock.unlock();
			if (bWake)
			{
				State.WorkAvailable.notify_one();
			}
			return;
		}
	}
	// The exchange lets only the first such post log; the flag is never cleared, so a later
	// restart does not bring the warning back.
	if (!State.bWarnedNotRunning.exchange(true))
	{
		HOST_LOG(LogTaskGraph, Warning, u"The task graph is not running; worker tasks run on the thread that posts them.");
	}
	// Runs after WorkerMutex is released, so the task may itself post more work.
	Task();
}

void FTaskGraphInterface::ProcessThreadUntilIdle(ENamedThreads::Type CurrentThread)
{
	checkf(CurrentThread == ENamedThreads::GameThread, u"Only the game thread processes its own queue");
	checkf(IsInGameThread(), u"ProcessThreadUntilIdle(GameThread) called off the game thread");
	if (CurrentThread != ENamedThreads::GameThread || !IsInGameThread())
	{
		return;
	}
	FTaskGraphState& State = GetState();
	for (;;)
	{
		FTask Task;
		{
			std::lock_guard Lock(State.GameMutex);
			if (State.GameQueue.empty())
			{
				return;
			}
			Task = std::move(State.GameQueue.front());
			State.GameQueue.pop_front();
		}
		// Runs without the lock, so a task may post to this queue. Such tasks run in this same
		// call, and a task that keeps reposting itself keeps the call from returning.
		Task();
	}
}

int32 FTaskGraphInterface::GetNumQueuedTasks(ENamedThreads::Type Thread) const
{
	FTaskGraphState& State = GetState();
	if (Thread == ENamedThreads::GameThread)
	{
		std::lock_guard Lock(State.GameMutex);
		return static_cast<int32>(State.GameQueue.size());
	}
	std::lock_guard Lock(State.WorkerMutex);
	return static_cast<int32>(State.WorkerQueue.size());
}

// Only waits: a true result means the queue has a task, which the caller still has to run with
// ProcessThreadUntilIdle.
bool FTaskGraphInterface::WaitForGameThreadTask(double Seconds)
{
	checkf(IsInGameThread(), u"WaitForGameThreadTask called off the game thread");
	FTaskGraphState& State = GetState();
	std::unique_lock Lock(State.GameMutex);
	State.bGameThreadWaiting = true;
	const bool bQueued = State.GameTaskQueued.wait_for(Lock, std::chrono::duration<double>(Seconds), [&State] { return !State.GameQueue.empty(); });
	State.bGameThreadWaiting = false;
	return bQueued;
}

void FTaskGraphInterface::WaitUntilTaskCompletes(const FGraphEventRef& Task, ENamedThreads::Type CurrentThreadIfKnown)
{
	(void)CurrentThreadIfKnown;
	if (!Task.IsValid())
	{
		return;
	}
	if (!IsGameThreadId(std::this_thread::get_id()))
	{
		Task->Wait();
		return;
	}
	while (!Task->IsComplete())
	{
		// The awaited work may itself depend on game-thread tasks, so blocking outright could
		// deadlock. The queue is pumped between waits of 1 ms, which bounds how long a newly
		// posted game task sits while the event is pending.
		ProcessThreadUntilIdle(ENamedThreads::GameThread);
		Task->WaitFor(0.001);
	}
}
