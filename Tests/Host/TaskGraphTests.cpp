/*
 * Tests for the task graph and for promises, most of them inside a host session whose first option
 * is the number of workers. Work posted to AnyThread runs on a worker, while work posted to
 * GameThread stays queued until the test thread, which acts as the game thread, processes or pumps
 * that queue. The tests therefore follow one pattern: post, wait for the worker side, drain the
 * game queue, then compare thread ids, order or counts. The last tests use no session and check
 * inline execution and promise callbacks directly.
 */
#include "CoreMinimal.h"
#include "Async/TaskGraph.h"
#include "HostSession.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
	// The shape the module's requests use: the work runs on a worker, then on that same worker a
	// promise is fulfilled whose callback posts the completion to the game thread.
	template <typename ResultType>
	class TTestAsyncGraphTask : public FAsyncGraphTaskBase
	{
	public:
		TTestAsyncGraphTask(TUniqueFunction<ResultType()>&& InFunction, TPromise<ResultType>&& InPromise)
			: Function(std::move(InFunction))
			, Promise(std::move(InPromise))
		{
		}

		void DoTask(ENamedThreads::Type CurrentThread, const FGraphEventRef& MyCompletionGraphEvent)
		{
			(void)MyCompletionGraphEvent;
			ObservedThread = CurrentThread;
			// Runs Function and fulfils Promise with its result, so the promise's callback has
			// already run on this thread when DoTask returns.
			SetPromise(Promise, Function);
		}
		ENamedThreads::Type GetDesiredThread() { return static_cast<ENamedThreads::Type>(0x8FF); }

		// One value per ResultType, shared by every task of that instantiation, so it holds what
		// the latest run saw. It is atomic because a worker writes it and the test thread reads
		// it.
		static inline std::atomic<int32> ObservedThread{0};

	private:
		TUniqueFunction<ResultType()> Function;
		TPromise<ResultType> Promise;
	};

	// Each task waits for the other; one worker alone could never finish them.
	void PostTwoTasksThatWaitForEachOther(std::atomic<int32>& Arrived, std::atomic<int32>& Finished)
	{
		for (int32 Index = 0; Index < 2; ++Index)
		{
			// The closure refers to the caller's counters, so both must outlive the two tasks.
			AsyncTask(ENamedThreads::AnyThread, [&]() {
				++Arrived;
				// The deadline turns a missing second worker into a failed count instead of a
				// hang. With one worker, the first task gives up with Arrived at 1, then the
				// second finds it at 2, so Finished stops at 1.
				const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
				while (Arrived.load() < 2 && std::chrono::steady_clock::now() < Deadline)
				{
					std::this_thread::yield();
				}
				if (Arrived.load() == 2)
				{
					++Finished;
				}
			});
		}
	}
}

TEST(TaskGraphTest, WorkRunsOnAWorkerAndItsCompletionOnTheGameThread)
{
	FHostSession Session(FHostSessionOptions{2, false});
	const std::thread::id GameThread = std::this_thread::get_id();
	EXPECT_TRUE(IsInGameThread());

	// These need no atomics: the worker writes them before the event completes, and the test reads
	// them only after the wait.
	std::thread::id WorkThread;
	std::thread::id PromiseThread;
	std::thread::id CompletionThread;
	bool bWorkWasOffGameThread = false;
	std::atomic<bool> bCompleted{false};

	// Copied into each closure only so that its reference count shows whether the closures were
	// destroyed.
	auto Shared = MakeShared<int32>(7);
	const FGraphEventRef Event = TGraphTask<TTestAsyncGraphTask<void>>::CreateTask().ConstructAndDispatchWhenReady(
		[&, Shared]() {
			WorkThread = std::this_thread::get_id();
			bWorkWasOffGameThread = !IsInGameThread();
		},
		TPromise<void>([&, Shared]() {
			PromiseThread = std::this_thread::get_id();
			AsyncTask(ENamedThreads::GameThread, [&, Shared]() {
				CompletionThread = std::this_thread::get_id();
				bCompleted = true;
			});
		}));

	ASSERT_TRUE(Event->WaitFor(10.0));
	// The completion waits for the game thread to process its queue.
	EXPECT_FALSE(bCompleted);
	EXPECT_EQ(FTaskGraphInterface::Get().GetNumQueuedTasks(ENamedThreads::GameThread), 1);
	FTaskGraphInterface::Get().ProcessThreadUntilIdle(ENamedThreads::GameThread);
	EXPECT_TRUE(bCompleted);

	EXPECT_TRUE(bWorkWasOffGameThread);
	EXPECT_NE(WorkThread, GameThread);
	EXPECT_EQ(PromiseThread, WorkThread);
	EXPECT_EQ(CompletionThread, GameThread);
	EXPECT_EQ(TTestAsyncGraphTask<void>::ObservedThread.load(), ENamedThreads::AnyThread);
	// The task object and every closure released their captures.
	EXPECT_EQ(Shared.GetSharedReferenceCount(), 1);
}

TEST(TaskGraphTest, ProcessUntilIdleRunsTasksInOrderIncludingOnesPostedMeanwhile)
{
	FHostSession Session(FHostSessionOptions{2, false});
	std::vector<int32> Order;
	// The queue starts as two tasks; the first appends a third behind the second, which gives 1,
	// 2, 3. A nested post that ran inline would give 1, 3, 2.
	AsyncTask(ENamedThreads::GameThread, [&]() {
		Order.push_back(1);
		AsyncTask(ENamedThreads::GameThread, [&]() { Order.push_back(3); });
	});
	AsyncTask(ENamedThreads::GameThread, [&]() { Order.push_back(2); });
	EXPECT_TRUE(Order.empty());

	FTaskGraphInterface::Get().ProcessThreadUntilIdle(ENamedThreads::GameThread);
	EXPECT_EQ(Order, (std::vector<int32>{1, 2, 3}));
	EXPECT_EQ(FTaskGraphInterface::Get().GetNumQueuedTasks(ENamedThreads::GameThread), 0);

	// Nothing queued: returns at once.
	FTaskGraphInterface::Get().ProcessThreadUntilIdle(ENamedThreads::GameThread);
	EXPECT_EQ(Order.size(), 3u);
}

// The game thread's blocking wait ends with the first game-thread task a worker posts (or one
// already queued), and otherwise at its time limit with nothing queued.
TEST(TaskGraphTest, WaitForGameThreadTaskEndsWhenAWorkerPostsOne)
{
	FHostSession Session(FHostSessionOptions{2, false});
	FTaskGraphInterface& Graph = FTaskGraphInterface::Get();
	// With an empty queue the wait lasts its full 10 ms and reports false.
	EXPECT_FALSE(Graph.WaitForGameThreadTask(0.01));

	std::atomic<bool> bRan{false};
	AsyncTask(ENamedThreads::AnyThread, [&bRan]() {
		// The delay lets the wait below normally begin before the post, so that it has to be
		// woken.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		AsyncTask(ENamedThreads::GameThread, [&bRan]() { bRan = true; });
	});
	EXPECT_TRUE(Graph.WaitForGameThreadTask(30.0));
	EXPECT_EQ(Graph.GetNumQueuedTasks(ENamedThreads::GameThread), 1);
	EXPECT_FALSE(bRan.load()) << "the wait runs nothing itself";
	EXPECT_TRUE(Graph.WaitForGameThreadTask(0.0)) << "a task already queued";
	Graph.ProcessThreadUntilIdle(ENamedThreads::GameThread);
	EXPECT_TRUE(bRan.load());
}

TEST(TaskGraphTest, IsInGameThreadAndCurrentThreadOnEachKindOfThread)
{
	FHostSession Session(FHostSessionOptions{2, false});
	EXPECT_EQ(FTaskGraphInterface::Get().GetCurrentThreadIfKnown(), ENamedThreads::GameThread);
	EXPECT_EQ(FTaskGraphInterface::Get().GetNumWorkerThreads(), 2);

	// Starts at -1 so that a task that never ran can't be mistaken for the answer 0.
	std::atomic<int32> WorkerAnswer{-1};
	std::atomic<int32> WorkerThreadKind{0};
	std::atomic<bool> bDone{false};
	AsyncTask(ENamedThreads::AnyThread, [&]() {
		WorkerAnswer = IsInGameThread() ? 1 : 0;
		WorkerThreadKind = FTaskGraphInterface::Get().GetCurrentThreadIfKnown();
		// Set last, so that both answers are stored once the pump sees it.
		bDone = true;
	});
	ASSERT_TRUE(Session.PumpUntil([&]() { return bDone.load(); }));
	EXPECT_EQ(WorkerAnswer.load(), 0);
	EXPECT_EQ(WorkerThreadKind.load(), ENamedThreads::AnyThread);

	int32 OtherAnswer = -1;
	int32 OtherKind = 0;
	// A thread the graph didn't start is neither the game thread nor a worker. Plain integers are
	// enough here because join orders the writes before the reads.
	std::thread Other([&]() {
		OtherAnswer = IsInGameThread() ? 1 : 0;
		OtherKind = FTaskGraphInterface::Get().GetCurrentThreadIfKnown();
	});
	Other.join();
	EXPECT_EQ(OtherAnswer, 0);
	EXPECT_EQ(OtherKind, ENamedThreads::UnusedAnchor);
}

TEST(TaskGraphTest, ProcessingTheGameQueueOffTheGameThreadIsRefused)
{
	FHostSession Session(FHostSessionOptions{1, false});
	FAssertionHandler::ResetFailures();
	// Lets the refused call be counted as a failure while the test carries on; it stays on until
	// the other thread has been joined.
	FAssertionHandler::SetContinueOnFailure(true);
	FLogCapture Capture;

	bool bRan = false;
	AsyncTask(ENamedThreads::GameThread, [&]() { bRan = true; });
	std::thread Other([]() { FTaskGraphInterface::Get().ProcessThreadUntilIdle(ENamedThreads::GameThread); });
	Other.join();
	FAssertionHandler::SetContinueOnFailure(false);

	EXPECT_FALSE(bRan);
	EXPECT_EQ(FAssertionHandler::GetFailureCount(), 1);
	FAssertionHandler::ResetFailures();
	// The refused call left the task in the queue, so the game thread can still run it.
	Session.ProcessGameThreadTasks();
	EXPECT_TRUE(bRan);
}

TEST(TaskGraphTest, ShutdownDrainsWorkersAndTheGameThreadBackAndForth)
{
	// Both counters live outside the block because the session's destructor is still running tasks
	// that use them.
	std::atomic<int32> WorkDone{0};
	int32 CompletionsDone = 0;
	{
		FHostSession Session(FHostSessionOptions{3, false});
		for (int32 Index = 0; Index < 50; ++Index)
		{
			// Each of the 50 chains does two pieces of work and two completions, hence 100 of
			// each. Nothing pumps inside the block, so shutdown must alternate between workers and
			// game queue; one pass over each would lose the second round.
			AsyncTask(ENamedThreads::AnyThread, [&]() {
				std::this_thread::sleep_for(std::chrono::microseconds(100));
				++WorkDone;
				// A completion that queues a second round of work, whose completion runs too.
				AsyncTask(ENamedThreads::GameThread, [&]() {
					++CompletionsDone;
					AsyncTask(ENamedThreads::AnyThread, [&]() {
						++WorkDone;
						AsyncTask(ENamedThreads::GameThread, [&]() { ++CompletionsDone; });
					});
				});
			});
		}
	}
	EXPECT_FALSE(FTaskGraphInterface::IsRunning());
	EXPECT_EQ(WorkDone.load(), 100);
	EXPECT_EQ(CompletionsDone, 100);
	EXPECT_EQ(FTaskGraphInterface::Get().GetNumQueuedTasks(ENamedThreads::GameThread), 0);
}

TEST(TaskGraphTest, StartsAndStopsAgainInOneProcess)
{
	for (int32 Round = 0; Round < 3; ++Round)
	{
		FHostSession Session(FHostSessionOptions{2, false});
		ASSERT_TRUE(FTaskGraphInterface::IsRunning());
		std::atomic<bool> bDone{false};
		AsyncTask(ENamedThreads::AnyThread, [&]() { AsyncTask(ENamedThreads::GameThread, [&]() { bDone = true; }); });
		EXPECT_TRUE(Session.PumpUntil([&]() { return bDone.load(); }));
	}
	EXPECT_FALSE(FTaskGraphInterface::IsRunning());
}

TEST(TaskGraphTest, WorkersRunTasksAtTheSameTime)
{
	FHostSession Session(FHostSessionOptions{2, false});
	std::atomic<int32> Arrived{0};
	std::atomic<int32> Finished{0};
	PostTwoTasksThatWaitForEachOther(Arrived, Finished);
	// The 15 second limit outlasts the tasks' own 10 second deadline.
	EXPECT_TRUE(Session.PumpUntil([&]() { return Finished.load() == 2; }, 15.0));
}

TEST(TaskGraphTest, TasksPostedRightAfterOthersFinishedStillRunAtTheSameTime)
{
	FHostSession Session(FHostSessionOptions{2, false});
	for (int32 Round = 0; Round < 20; ++Round)
	{
		SCOPED_TRACE(Round);
		// A worker that has just run a task looks for the next one for a while: the two tasks
		// posted then must still reach both workers, since each waits for the other.
		const TSharedPtr<FTaskTracker> Warm = FTaskTracker::Create();
		FTaskGraphInterface::Get().QueueTask(ENamedThreads::AnyThread, []() {}, Warm);
		ASSERT_TRUE(Warm->WaitUntilIdle(10.0));
		// A moment for that worker to start looking.
		const auto Looking = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
		// Spins because a sleep could far overshoot 20 microseconds and miss the moment.
		while (std::chrono::steady_clock::now() < Looking)
		{
		}
		std::atomic<int32> Arrived{0};
		std::atomic<int32> Finished{0};
		PostTwoTasksThatWaitForEachOther(Arrived, Finished);
		ASSERT_TRUE(Session.PumpUntil([&]() { return Finished.load() == 2; }, 15.0));
	}
}

TEST(TaskGraphTest, WithoutWorkersWorkRunsOnThePostingThread)
{
	ASSERT_FALSE(FTaskGraphInterface::IsRunning());
	FLogCapture Capture;
	std::thread::id Ran;
	// The task has finished when AsyncTask returns, so Ran can be read at once.
	AsyncTask(ENamedThreads::AnyThread, [&]() { Ran = std::this_thread::get_id(); });
	EXPECT_EQ(Ran, std::this_thread::get_id());
}

TEST(PromiseTest, CallbackRunsOnTheFulfillingThreadAfterTheValueIsSet)
{
	std::thread::id CallbackThread;
	TFuture<int32> Future;
	bool bReadyInCallback = false;
	TPromise<int32> Promise([&]() {
		CallbackThread = std::this_thread::get_id();
		bReadyInCallback = Future.IsReady();
	});
	// The callback refers to Future, so this assignment must come before SetValue.
	Future = Promise.GetFuture();
	EXPECT_FALSE(Future.IsReady());
	EXPECT_FALSE(Future.WaitFor(0.0));

	std::thread Setter([&]() { Promise.SetValue(11); });
	// Taken before join, after which get_id no longer names the thread.
	const std::thread::id SetterId = Setter.get_id();
	EXPECT_EQ(Future.Get(), 11);
	// Get may return before the callback has finished, since the value is set first; joining makes
	// its results readable.
	Setter.join();
	EXPECT_EQ(CallbackThread, SetterId);
	EXPECT_TRUE(bReadyInCallback);
}

TEST(PromiseTest, SecondFulfilmentIsAnAssertionFailure)
{
	FAssertionHandler::ResetFailures();
	FAssertionHandler::SetContinueOnFailure(true);
	FLogCapture Capture;
	int32 Callbacks = 0;
	TPromise<void> Promise([&]() { ++Callbacks; });
	TFuture<void> Future = Promise.GetFuture();
	Promise.SetValue();
	// Counted as one failure, and the callback isn't run again.
	Promise.SetValue();
	FAssertionHandler::SetContinueOnFailure(false);
	EXPECT_TRUE(Future.IsReady());
	EXPECT_EQ(Callbacks, 1);
	EXPECT_EQ(FAssertionHandler::GetFailureCount(), 1);
	FAssertionHandler::ResetFailures();
}
