// The request queue: order, one request at a time, work off and completion on the game thread,
// requests answered from a cache, cancellation, and the queue queries.
#include "EnumNames.h"
#include "ModuleTestHost.h"

#include "Async/TaskGraph.h"

#include <iterator>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
	using FAccess = FLocalFileStreamerTestAccess;
	using EType = EQueuedLocalFileRequestType::Type;

	// What requests did, in order, from whichever thread.
	class FEventLog
	{
	public:
		// Work lambdas call this from a worker while completions call it on the game thread, so
		// the push happens under the mutex. The order of entries is the order in which callers got
		// the lock.
		void Add(std::string Event)
		{
			std::lock_guard Lock(Mutex);
			Events.push_back(std::move(Event));
		}
		// Hands out a copy taken under the lock. A caller can walk it at leisure while a worker is
		// still adding entries; a returned reference would lose that protection as soon as the
		// lock is released.
		std::vector<std::string> Get() const
		{
			std::lock_guard Lock(Mutex);
			return Events;
		}

	private:
		// Mutable because the const Get() has to lock it too.
		mutable std::mutex Mutex;
		std::vector<std::string> Events;
	};

	// A request that finds its data in a cache: its work must never run.
	class FAnsweredFromCacheRequest : public FGenericQueuedLocalFileRequest
	{
	public:
		using FGenericQueuedLocalFileRequest::FGenericQueuedLocalFileRequest;
		// Claiming a hit is all this does; it fills no data. The pipeline must then skip the work
		// function and go straight to the completion.
		bool TryServeFromCache() override { return true; }
	};

	// Fixture for the tests that drive a whole streamer. FAccess reaches the queue and the active
	// slot, which the tests check directly, and Queue() adds requests that report to the event
	// log. Ticks start requests; pumping game-thread tasks lets their completions run.
	class FRequestPipelineTest : public FModuleTestHost
	{
	protected:
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = nullptr;
		// Shared rather than a plain member, because each queued lambda keeps its own reference
		// and a worker may still write to the log after the test body has ended.
		TSharedPtr<FEventLog> Events = MakeShared<FEventLog>();

		void SetUp() override
		{
			FModuleTestHost::SetUp();
			Streamer = CreateStreamer();
		}
		void TearDown() override
		{
			// Drops the fixture's reference before the base class tears down its part, the reverse
			// of SetUp(). Requests hold references of their own, so one that is still queued or
			// running can keep the streamer alive past this line.
			Streamer.Reset();
			FModuleTestHost::TearDown();
		}

		// A request whose work and completion note themselves (and, for the work, wait for Gate).
		void Queue(EType Type, const char* Name, const TSharedPtr<FTestGate>& Gate = nullptr)
		{
			// The lambdas capture this local pointer and not the fixture, so they don't depend on
			// the fixture's lifetime. The label is copied into a string for the same reason.
			TSharedPtr<FEventLog> Target = Events;
			const std::string Label(Name);
			FAccess::Enqueue(
				*Streamer, Type,
				[Target, Label, Gate]() {
					// Without a gate the work finishes as soon as a worker gets to it. With one it
					// blocks here, which holds the request in the active slot until the test opens
					// the gate.
					if (Gate)
					{
						Gate->Wait();
					}
					// The label also records the thread, and the expected thread gives the short
					// form: "A work" means a worker and "A done" means the game thread. Comparing
					// the exact strings therefore checks order and thread together.
					Target->Add(Label + (IsInGameThread() ? " work on game thread" : " work"));
				},
				[Target, Label]() { Target->Add(Label + (IsInGameThread() ? " done" : " done off the game thread")); });
		}

		// Dereferences the active request without a check, so assert IsActive() first.
		EType ActiveType() { return FAccess::Active(*Streamer)->GetRequestType(); }
		bool IsActive() { return FAccess::Active(*Streamer).IsValid(); }
		int32 NumQueued() { return FAccess::Queue(*Streamer).Num(); }
		// Matches the whole string, so "A done" isn't satisfied by "A done off the game thread". A
		// completion on the wrong thread makes a wait on the short form run out.
		bool HasEvent(const char* Event)
		{
			for (const std::string& Seen : Events->Get())
			{
				if (Seen == Event)
				{
					return true;
				}
			}
			return false;
		}
	};

	TEST_F(FRequestPipelineTest, RequestsRunOneAtATimeInOrderEachStartingOnTheTickAfterThePreviousCompleted)
	{
		Queue(EType::StartRecording, "A");
		Queue(EType::WriteHeader, "B");
		Queue(EType::WritingHeader, "C");
		EXPECT_FALSE(IsActive()) << "queueing starts nothing";
		EXPECT_EQ(NumQueued(), 3);

		const char* const Names[] = {"A", "B", "C"};
		const EType Types[] = {EType::StartRecording, EType::WriteHeader, EType::WritingHeader};
		for (int32 Index = 0; Index < 3; ++Index)
		{
			SCOPED_TRACE(Names[Index]);
			Streamer->Tick(0.0f);
			ASSERT_TRUE(IsActive());
			EXPECT_EQ(ActiveType(), Types[Index]);
			// The queue count leaves out the active request: 2, 1 and 0 remain as A, B and C
			// become active.
			EXPECT_EQ(NumQueued(), 2 - Index);

			// Another tick while it works starts nothing else.
			Streamer->Tick(0.0f);
			EXPECT_EQ(NumQueued(), 2 - Index);

			const std::string Done = std::string(Names[Index]) + " done";
			// Pumping runs the posted completion without ticking the streamer. TickUntil would not
			// do here, as a further tick could start the next request before the two checks below.
			ASSERT_TRUE(PumpUntil([&] { return HasEvent(Done.c_str()); }));
			EXPECT_FALSE(IsActive()) << "the completion frees the slot";
			EXPECT_EQ(NumQueued(), 2 - Index) << "but the next request waits for the next tick";
		}

		// Strict alternation shows that no work began before the previous completion had run. The
		// short labels also show that each step ran on its proper thread.
		const std::vector<std::string> Expected = {"A work", "A done", "B work", "B done", "C work", "C done"};
		EXPECT_EQ(Events->Get(), Expected);
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::ProcessNextFileRequest. Dequeue Type: WriteHeader", ELogVerbosity::Verbose), 1);
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::OnFileRequestComplete. Type: WritingHeader", ELogVerbosity::Verbose), 1);
	}

	TEST_F(FRequestPipelineTest, RequestAnsweredFromCacheCompletesInsideTheTickAndTheNextOneStarts)
	{
		// Atomic because the work, if it ran by mistake, would set its flag from a worker. Shared
		// so that the lambdas own what they write to.
		auto CachedWorkRan = MakeShared<std::atomic<bool>>(false);
		auto CachedCompleted = MakeShared<std::atomic<bool>>(false);
		// Added to the queue directly, because the test needs its own request class, with the
		// overridden cache lookup, in front of the ordinary one.
		FAccess::Requests(*Streamer).Add(MakeShared<FAnsweredFromCacheRequest>(
			Streamer, EType::ReadingStream, [CachedWorkRan]() { *CachedWorkRan = true; }, [CachedCompleted]() { *CachedCompleted = true; }));
		Queue(EType::ReadingCheckpoint, "file");

		// This single tick has to take both requests off the queue: the first completes on the
		// spot and frees the slot, and the second then takes it. Hence the queue count of 0 below.
		Streamer->Tick(0.0f);
		EXPECT_TRUE(*CachedCompleted) << "completed within the tick";
		ASSERT_TRUE(IsActive());
		EXPECT_EQ(ActiveType(), EType::ReadingCheckpoint) << "the request behind it started in the same tick";
		EXPECT_EQ(NumQueued(), 0);

		ASSERT_TRUE(PumpUntil([&] { return HasEvent("file done"); }));
		// Checked after the second request has been through a worker, which gives work started by
		// mistake for the first one time to show up.
		EXPECT_FALSE(*CachedWorkRan);
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::OnFileRequestComplete. Type: ReadingStream"), 1);
	}

	TEST_F(FRequestPipelineTest, CachedRequestNotFoundInTheCacheRunsItsWork)
	{
		auto Received = MakeShared<TArray<uint8>>();
		// The 3 is the cache key, read back below through CacheKey. Work and completion are both
		// handed the request's data, so the bytes written by the one must arrive in the other.
		FAccess::EnqueueCached<FStreamingResultBase>(
			*Streamer, EType::ReadingStream, 3, [](TLocalFileRequestCommonData<FStreamingResultBase>& Data) { Data.DataBuffer = {1, 2, 3}; },
			[Received](TLocalFileRequestCommonData<FStreamingResultBase>& Data) { *Received = Data.DataBuffer; });

		ASSERT_EQ(NumQueued(), 1);
		// The queue stores the base type, so the cast confirms that the cached kind of request was
		// created and gives access to its key.
		const auto* Cached = dynamic_cast<TGenericCachedLocalFileRequest<FStreamingResultBase>*>(FAccess::Queue(*Streamer)[0].Get());
		ASSERT_NE(Cached, nullptr);
		EXPECT_EQ(Cached->CacheKey, 3);

		Streamer->Tick(0.0f);
		EXPECT_TRUE(IsActive()) << "the read cache answers nothing yet, so the work runs";
		ASSERT_TRUE(PumpUntil([&] { return !IsActive(); }));
		EXPECT_EQ(*Received, TArray<uint8>({1, 2, 3}));
	}

	TEST_F(FRequestPipelineTest, TypedRequestsShareTheirDataBetweenWorkAndCompletion)
	{
		// Both start as Unknown, a value that neither check below expects. A lambda that never ran
		// can't pass for one that saw Success or FileWriter.
		auto CodeSeen = MakeShared<ELocalFileReplayResult>(ELocalFileReplayResult::Unknown);
		auto CodeAtStart = MakeShared<ELocalFileReplayResult>(ELocalFileReplayResult::Unknown);
		FAccess::EnqueueTyped<ELocalFileReplayResult>(
			*Streamer, EType::WritingStream,
			[CodeAtStart](ELocalFileReplayResult& Code) {
				*CodeAtStart = Code;
				Code = ELocalFileReplayResult::FileWriter;
			},
			[CodeSeen](ELocalFileReplayResult& Code) { *CodeSeen = Code; });

		auto Result = MakeShared<FEnumerateStreamsResult>();
		// Again the opposite of what is expected: the result should begin as Unspecified and the
		// error code as Success, so the holders start with Success and Unknown.
		auto InitialCode = MakeShared<EStreamingOperationResult>(EStreamingOperationResult::Success);
		auto InitialError = MakeShared<ELocalFileReplayResult>(ELocalFileReplayResult::Unknown);
		FAccess::EnqueueDelegate<FEnumerateStreamsResult>(
			*Streamer, EType::EnumeratingStreams, FEnumerateStreamsCallback::CreateLambda([Result](const FEnumerateStreamsResult& R) { *Result = R; }),
			[InitialCode, InitialError](TLocalFileRequestCommonData<FEnumerateStreamsResult>& Data) {
				*InitialCode = Data.Result.Result;
				*InitialError = Data.ErrorCode;
				// The delegate is given only the result and not the error code, so what the work
				// writes here has to reach it through the shared request data.
				Data.Result.Result = EStreamingOperationResult::Success;
				Data.Result.FoundStreams.AddDefaulted();
			});

		// Two requests can't both run in one tick without a cache hit, so this has to tick and not
		// just pump. The query covers queued and active requests, and turns false once both have
		// completed.
		ASSERT_TRUE(TickUntil([&] { return !Streamer->HasPendingFileRequests(); }));
		EXPECT_EQ(*CodeAtStart, ELocalFileReplayResult::Success);
		EXPECT_EQ(*CodeSeen, ELocalFileReplayResult::FileWriter);
		EXPECT_EQ(*InitialCode, EStreamingOperationResult::Unspecified);
		EXPECT_EQ(*InitialError, ELocalFileReplayResult::Success);
		EXPECT_EQ(Result->Result, EStreamingOperationResult::Success);
		EXPECT_EQ(Result->FoundStreams.Num(), 1);
	}

	TEST_F(FRequestPipelineTest, WorkRunsOnAWorkerAndCompletionOnTheGameThread)
	{
		Queue(EType::KeepReplay, "A");
		// Waits for either label, so that a completion on the wrong thread ends the wait and fails
		// the comparison below with the actual events in view.
		ASSERT_TRUE(TickUntil([&] { return HasEvent("A done") || HasEvent("A done off the game thread"); }));
		const std::vector<std::string> Expected = {"A work", "A done"};
		EXPECT_EQ(Events->Get(), Expected);
	}

	TEST_F(FRequestPipelineTest, CancellingWhileWorkRunsLetsItFinishButRunsNoCompletion)
	{
		auto Gate = MakeShared<FTestGate>();
		auto DelegateCalls = MakeShared<std::atomic<int32>>(0);
		auto WorkFinished = MakeShared<std::atomic<bool>>(false);
		FAccess::EnqueueDelegate<FKeepReplayResult>(
			*Streamer, EType::KeepReplay, FKeepReplayCallback::CreateLambda([DelegateCalls](const FKeepReplayResult&) { ++*DelegateCalls; }),
			[Gate, WorkFinished](TLocalFileRequestCommonData<FKeepReplayResult>&) {
				Gate->Wait();
				*WorkFinished = true;
			});
		Queue(EType::RenameReplay, "dropped");

		Streamer->Tick(0.0f);
		// The work must be inside the gate before the cancel. Otherwise the test might cancel a
		// request whose work hadn't begun, which is a different case.
		ASSERT_TRUE(PumpUntil([&] { return Gate->HasEntered(); }));
		// A weak pointer shows when the last owner lets go of the request without keeping it alive
		// itself. A strong one would make the wait below endless.
		const TWeakPtr<FQueuedLocalFileRequest> Running(FAccess::Active(*Streamer));

		// Cancelling empties the slot and the queue at once, though the worker is still blocked in
		// the gate. The empty slot alone therefore doesn't mean that a new request may start, as
		// the next tick shows.
		FAccess::Cancel(*Streamer);
		EXPECT_FALSE(IsActive());
		EXPECT_EQ(NumQueued(), 0);
		EXPECT_FALSE(Streamer->HasPendingFileRequests());

		Queue(EType::RenameReplayFriendlyName, "next");
		// The cancelled work still runs on the worker side, so nothing else may start beside it.
		Streamer->Tick(0.0f);
		EXPECT_FALSE(IsActive());
		EXPECT_EQ(NumQueued(), 1);
		Gate->Open();
		// Once the worker has let go of the cancelled request nothing can complete it any more.
		ASSERT_TRUE(PumpUntil([&] { return !Running.IsValid(); }));
		// Runs whatever is still posted to the game thread, so that a completion posted by mistake
		// would raise DelegateCalls before it is checked.
		ProcessGameThreadTasks();
		EXPECT_TRUE(*WorkFinished);
		EXPECT_EQ(*DelegateCalls, 0);
		EXPECT_FALSE(HasEvent("dropped work"));

		Streamer->Tick(0.0f);
		ASSERT_TRUE(IsActive());
		EXPECT_EQ(ActiveType(), EType::RenameReplayFriendlyName);
		ASSERT_TRUE(PumpUntil([&] { return HasEvent("next done"); }));
	}

	TEST_F(FRequestPipelineTest, CompletionAlreadyPostedWhenCancelledStillRunsButLeavesTheNextRequestActive)
	{
		Queue(EType::DeletingFinishedStream, "A");
		Streamer->Tick(0.0f);
		// Without running game-thread tasks, until A's completion has been posted.
		ASSERT_TRUE(WaitUntil([] { return FTaskGraphInterface::Get().GetNumQueuedTasks(ENamedThreads::GameThread) > 0; }));

		FAccess::Cancel(*Streamer);
		auto GateB = MakeShared<FTestGate>();
		// The gate keeps B active while A's late completion runs. Without it B might finish first,
		// and an empty slot would say nothing about what A's completion did.
		Queue(EType::RenameReplay, "B", GateB);
		// B may start at once, unlike in the previous test, because A's work is already over and
		// only its completion is outstanding.
		Streamer->Tick(0.0f);
		ASSERT_TRUE(IsActive());

		ProcessGameThreadTasks();
		EXPECT_TRUE(HasEvent("A done")) << "a completion already on its way still runs";
		ASSERT_TRUE(IsActive()) << "but it must not free the slot of the request after it";
		EXPECT_EQ(ActiveType(), EType::RenameReplay);
		// The completion function ran, but the streamer doesn't log the request as completed,
		// since A no longer held the active slot.
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::OnFileRequestComplete. Type: DeletingFinishedStream"), 0);

		GateB->Open();
		ASSERT_TRUE(PumpUntil([&] { return HasEvent("B done"); }));
		EXPECT_FALSE(IsActive());
	}

	TEST_F(FRequestPipelineTest, PendingQueriesFollowARequestFromQueuedToCompleted)
	{
		EXPECT_FALSE(Streamer->HasPendingFileRequests());
		auto Gate = MakeShared<FTestGate>();
		Queue(EType::StartPlayback, "start", Gate);
		Queue(EType::ReadingHeader, "header");

		// Queued.
		EXPECT_TRUE(Streamer->HasPendingFileRequests());
		// Pending counts queued requests as well, whereas in progress means the active slot only.
		// Nothing has been ticked yet, so the two queries differ here.
		EXPECT_FALSE(Streamer->IsFileRequestInProgress());
		EXPECT_TRUE(Streamer->IsFileRequestPendingOrInProgress(EType::StartPlayback));
		EXPECT_TRUE(Streamer->IsFileRequestPendingOrInProgress(EType::ReadingHeader));
		EXPECT_FALSE(Streamer->IsFileRequestPendingOrInProgress(EType::StartRecording));

		// Active, with another one behind it.
		Streamer->Tick(0.0f);
		EXPECT_TRUE(Streamer->IsFileRequestInProgress());
		EXPECT_TRUE(Streamer->IsFileRequestPendingOrInProgress(EType::StartPlayback));
		EXPECT_TRUE(Streamer->IsFileRequestPendingOrInProgress(EType::ReadingHeader));

		// Completed; the other one still queued.
		Gate->Open();
		// Pumped and not ticked, so that "header" is still in the queue for the checks below.
		ASSERT_TRUE(PumpUntil([&] { return HasEvent("start done"); }));
		EXPECT_FALSE(Streamer->IsFileRequestInProgress());
		EXPECT_FALSE(Streamer->IsFileRequestPendingOrInProgress(EType::StartPlayback));
		EXPECT_TRUE(Streamer->HasPendingFileRequests());

		ASSERT_TRUE(TickUntil([&] { return HasEvent("header done"); }));
		EXPECT_FALSE(Streamer->HasPendingFileRequests());
		EXPECT_FALSE(Streamer->IsFileRequestPendingOrInProgress(EType::ReadingHeader));
	}

	TEST_F(FRequestPipelineTest, RequestTypesPrintTheirNames)
	{
		const auto& Names = ExpectedQueuedRequestTypeNames;
		// Ties the length of the table to the bound of the loop, so that a name added to the table
		// can't go untested.
		static_assert(std::size(ExpectedQueuedRequestTypeNames) == 20);
		for (int32 Value = 0; Value < 20; ++Value)
		{
			EXPECT_EQ(FString(EQueuedLocalFileRequestType::ToString(static_cast<EType>(Value))), FString(Names[Value])) << Value;
		}
		// One below the first value, one past the last (19), and one far outside: each gets the
		// fallback text.
		for (const int32 Value : {-1, 20, 1000})
		{
			EXPECT_EQ(FString(EQueuedLocalFileRequestType::ToString(static_cast<EType>(Value))), FString("Unknown EQueuedLocalFileRequestType type.")) << Value;
		}
	}

	TEST_F(FRequestPipelineTest, RequestOfUnknownTypeStillRunsAndIsLoggedAsUnknown)
	{
		// 42 lies outside the named values 0 to 19. The type only labels the request, so work and
		// completion run as usual.
		Queue(static_cast<EType>(42), "odd");
		ASSERT_TRUE(TickUntil([&] { return HasEvent("odd done"); }));
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::ProcessNextFileRequest. Dequeue Type: Unknown EQueuedLocalFileRequestType type.", ELogVerbosity::Verbose), 1);
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::OnFileRequestComplete. Type: Unknown EQueuedLocalFileRequestType type.", ELogVerbosity::Verbose), 1);
	}

	TEST_F(FRequestPipelineTest, RequestsKeepTheirStreamerAlive)
	{
		Queue(EType::KeepReplay, "A");
		const TWeakPtr<FLocalFileNetworkReplayStreamer> Weak(Streamer);
		{
			// Refers to the entry inside the queue and adds no owner. The block ends its use
			// before the queue changes.
			const TSharedPtr<FQueuedLocalFileRequest>& Request = FAccess::Queue(*Streamer)[0];
			EXPECT_EQ(Request->Streamer.Get(), Streamer.Get());
			EXPECT_EQ(Request->RequestType, EType::KeepReplay);
			EXPECT_FALSE(Request->IsCancelled());
		}
		// From here the streamer lives only through the reference held by its own queued request.
		// That ring is broken when the request completes and is let go, after which the weak
		// pointer expires.
		Streamer.Reset();
		EXPECT_TRUE(Weak.IsValid());
		ASSERT_TRUE(TickUntil([&] { return !Weak.IsValid(); }));
		EXPECT_TRUE(HasEvent("A done"));
	}
}

namespace
{
	// For tests of the queue alone: it has no streamer, and both functions are empty, so such a
	// request must never be run, only moved through the queue.
	TSharedPtr<FQueuedLocalFileRequest> MakeIdleRequest(EQueuedLocalFileRequestType::Type Type)
	{
		return MakeShared<FGenericQueuedLocalFileRequest>(nullptr, Type, TUniqueFunction<void()>(), TUniqueFunction<void()>());
	}

	// The queue alone: first in, first active, one active at a time, and a cancel that reaches
	// the request in flight.
	TEST(FLocalFileRequestQueueTest, ActivatesInOrderOneAtATimeAndCancelsTheActiveOne)
	{
		using EType = EQueuedLocalFileRequestType::Type;
		FLocalFileRequestQueue Queue;
		EXPECT_FALSE(Queue.HasPending());
		EXPECT_FALSE(Queue.ActivateNext().IsValid());

		const TSharedPtr<FQueuedLocalFileRequest> First = MakeIdleRequest(EQueuedLocalFileRequestType::ReadingHeader);
		const TSharedPtr<FQueuedLocalFileRequest> Second = MakeIdleRequest(EQueuedLocalFileRequestType::ReadingStream);
		// Adds a copy of the pointer, so the test keeps its own for the identity checks and for
		// IsCancelled() after the queue has let go.
		Queue.Add(TSharedPtr<FQueuedLocalFileRequest>(First));
		Queue.Add(TSharedPtr<FQueuedLocalFileRequest>(Second));
		EXPECT_TRUE(Queue.HasPending());
		EXPECT_FALSE(Queue.HasActive());

		EXPECT_EQ(Queue.ActivateNext(), First);
		EXPECT_EQ(Queue.GetActive(), First);
		EXPECT_FALSE(Queue.ActivateNext().IsValid()) << "one request at a time";
		ASSERT_EQ(Queue.GetQueued().Num(), 1);
		EXPECT_EQ(Queue.GetQueued()[0], Second);

		struct FCase
		{
			EType Type;
			bool bPendingOrActive;
		};
		// One type for each state: ReadingHeader is active, ReadingStream is queued and
		// WritingStream is in neither place.
		for (const FCase& Case : {FCase{EType::ReadingHeader, true}, FCase{EType::ReadingStream, true}, FCase{EType::WritingStream, false}})
		{
			EXPECT_EQ(Queue.IsPendingOrActive(Case.Type), Case.bPendingOrActive) << static_cast<int>(Case.Type);
		}

		Queue.ReleaseActive();
		EXPECT_EQ(Queue.ActivateNext(), Second);
		EXPECT_FALSE(First->IsCancelled()) << "released, not cancelled";
		// Gives CancelAll() a queued request beside the active one. The active one gets marked as
		// cancelled, and the queued one is simply gone.
		Queue.Add(MakeIdleRequest(EQueuedLocalFileRequestType::WritingStream));
		Queue.CancelAll();
		EXPECT_TRUE(Second->IsCancelled());
		EXPECT_FALSE(Queue.HasPending());
		EXPECT_FALSE(Queue.IsPendingOrActive(EType::WritingStream));
	}
}
