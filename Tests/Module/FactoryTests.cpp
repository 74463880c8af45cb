// The factory: creating streamers, dropping released ones on its tick, and Flush.
#include "ModuleTestHost.h"
#include "RecordingTestHelpers.h"

#include "HAL/PlatformProcess.h"
#include "HAL/PlatformTime.h"
#include "Misc/ConfigCacheIni.h"
#include "Misc/Paths.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
	using FAccess = FLocalFileStreamerTestAccess;

	const TCHAR* const FactorySection = u"LocalFileNetworkReplayStreamingFactory";
	// Matched against the text the factory logs. If that wording changes, the checks that expect 0
	// lines would go on passing without testing anything, so change both together.
	const char* const StoppedEarly = "FLocalFileNetworkReplayStreamingFactory::Tick. Stream was stopped early.";
	const char* const Sleeping = "Sleeping 0.1s to wait for outstanding requests.";

	class FFactoryTest : public FRecordingTest
	{
	protected:
		// The config outlives a single test, so keys set by one would change how Flush behaves in
		// the next.
		void TearDown() override
		{
			FConfigCacheIni::Get().RemoveKey(FactorySection, u"bFlushStreamersOnShutdown");
			FConfigCacheIni::Get().RemoveKey(FactorySection, u"MaxFlushTimeSeconds");
			FRecordingTest::TearDown();
		}

		// A reference to the factory's own list, not a copy, so each call sees the entries as they
		// are after the latest tick.
		TArray<TSharedPtr<FLocalFileNetworkReplayStreamer>>& Streamers() { return FLocalFileFactoryTestAccess::Streamers(GetFactory()); }

		// Queues a request on Streamer whose work waits for Gate; Completed is set by its completion.
		static void QueueGatedRequest(FLocalFileNetworkReplayStreamer& Streamer, const TSharedPtr<FTestGate>& Gate, const TSharedPtr<std::atomic<bool>>& Completed)
		{
			// The gate and the flag are captured as shared pointers by value, so they live as long
			// as the request does, even if the test body has already left.
			FAccess::Enqueue(Streamer, EQueuedLocalFileRequestType::EnumeratingStreams, [Gate]() { Gate->Wait(); }, [Completed]() { *Completed = true; });
		}
	};

	TEST_F(FFactoryTest, CreateReplayStreamerAlwaysMakesANewStreamerOnTheDefaultFolder)
	{
		TSharedPtr<INetworkReplayStreamer> First = GetFactory().CreateReplayStreamer();
		TSharedPtr<INetworkReplayStreamer> Second = GetFactory().CreateReplayStreamer();
		ASSERT_TRUE(First.IsValid());
		ASSERT_TRUE(Second.IsValid());
		EXPECT_NE(First.Get(), Second.Get());

		FString Folder;
		EXPECT_EQ(First->GetDemoPath(Folder), EStreamingOperationResult::Success);
		EXPECT_EQ(Folder, FPaths::ProjectDir() + u"Saved/Demos/");
		EXPECT_EQ(First->GetStreamerState(), EReplayStreamerState::Idle);

		ASSERT_EQ(Streamers().Num(), 2);
		// The list holds the concrete type, so the entry is cast to the interface before the
		// addresses are compared.
		EXPECT_EQ(static_cast<INetworkReplayStreamer*>(Streamers()[0].Get()), First.Get());
		EXPECT_EQ(static_cast<INetworkReplayStreamer*>(Streamers()[1].Get()), Second.Get());
		EXPECT_FALSE(GetFactory().HasAnyPendingRequests());

		// Still held by the test: the tick keeps both.
		TickFrame();
		EXPECT_EQ(Streamers().Num(), 2);
	}

	TEST_F(FFactoryTest, ReleasedStreamerIsTickedUntilItsLastRequestCompletedThenDropped)
	{
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
		// Watches the streamer's lifetime without prolonging it.
		const TWeakPtr<FLocalFileNetworkReplayStreamer> Weak(Streamer);
		auto Gate = MakeShared<FTestGate>();
		auto Completed = MakeShared<std::atomic<bool>>(false);
		QueueGatedRequest(*Streamer, Gate, Completed);
		EXPECT_TRUE(GetFactory().HasAnyPendingRequests());
		// Gives up the test's reference; the one in the factory's list remains.
		Streamer.Reset();

		// The factory's tick starts the request of the released streamer and keeps it.
		TickFrame();
		ASSERT_TRUE(Weak.IsValid());
		// Once the gate has been entered the work is running and blocked, so the ticks that follow
		// meet a request that cannot finish.
		ASSERT_TRUE(PumpUntil([&] { return Gate->HasEntered(); }));
		TickFrames(3);
		EXPECT_TRUE(Weak.IsValid());
		EXPECT_EQ(Streamers().Num(), 1);

		Gate->Open();
		// The request needs ticks to complete, and only after that may the factory let go, so this
		// ticks until the weak pointer expires.
		ASSERT_TRUE(TickUntil([&] { return !Weak.IsValid(); }));
		EXPECT_TRUE(*Completed);
		EXPECT_EQ(Streamers().Num(), 0);
		// The streamer had work pending but was never recording or playing, so its release is not
		// an early stop.
		EXPECT_EQ(Log.Count(StoppedEarly), 0);
	}

	TEST_F(FFactoryTest, ReleasedStreamerWarnsOnlyWhenItWasStillStreaming)
	{
		struct FCase
		{
			EReplayStreamerState State;
			int32 ExpectedWarnings;
		};
		const FCase Cases[] = {
			{EReplayStreamerState::Recording, 1},
			{EReplayStreamerState::Playback, 1},
			// What a completed stop leaves behind.
			{EReplayStreamerState::Idle, 0},
		};
		const FString Played(u"played");
		{
			// The playback row needs a finished replay to open. The scope releases this recorder
			// before the cases begin.
			TSharedPtr<FLocalFileNetworkReplayStreamer> Recorder = CreateStreamer();
			StartRecording(*Recorder, Played, Bytes(40, 1));
			Stop(*Recorder);
		}
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(FString(LexToString(Case.State)).ToUtf8());
			TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
			if (Case.State == EReplayStreamerState::Playback)
			{
				const std::optional<FStartStreamingResult> Started = Start(*Streamer, PlayParams(Played));
				ASSERT_TRUE(Started.has_value() && Started->Result == EStreamingOperationResult::Success);
			}
			else
			{
				StartRecording(*Streamer, FString(u"released"), Bytes(40, 1));
				if (Case.State == EReplayStreamerState::Idle)
				{
					Stop(*Streamer);
				}
			}
			// A pending request would keep the released streamer alive past the single tick below,
			// as the test above shows.
			WaitIdle(*Streamer);
			ASSERT_EQ(Streamer->GetStreamerState(), Case.State);
			// Held by the factory and this test alone: the worker that ran its last request may
			// hold it a moment after the completion.
			ASSERT_TRUE(WaitUntil([&Streamer] { return Streamer.GetSharedReferenceCount() == 2; }));
			// Starting and stopping may have logged; the counts below are meant to cover the
			// release alone.
			Log.Clear();
			const TWeakPtr<FLocalFileNetworkReplayStreamer> Weak(Streamer);
			Streamer.Reset();

			TickFrame();
			EXPECT_FALSE(Weak.IsValid());
			EXPECT_EQ(Log.Count(StoppedEarly, ELogVerbosity::Warning), Case.ExpectedWarnings);
			// Counted again without a verbosity, so the message must not appear at another level
			// either.
			EXPECT_EQ(Log.Count(StoppedEarly), Case.ExpectedWarnings);
		}
	}

	TEST_F(FFactoryTest, StreamersReleasedInTheSameFrameGoTogetherAndSurvivorsKeepTheirOrder)
	{
		TArray<TSharedPtr<FLocalFileNetworkReplayStreamer>> Made;
		for (int32 Index = 0; Index < 5; ++Index)
		{
			Made.Add(CreateStreamer());
		}
		// Raw pointers, so that the test adds no references of its own. Entries 1 and 4 go, one
		// from the middle and one from the end, and the list must then read 0, 2, 3.
		TArray<FLocalFileNetworkReplayStreamer*> Survivors = {Made[0].Get(), Made[2].Get(), Made[3].Get()};
		Made[1].Reset();
		Made[4].Reset();

		// One tick has to drop both; removing entry 1 must not make the pass skip or misplace
		// those behind it.
		TickFrame();
		ASSERT_EQ(Streamers().Num(), 3);
		for (int32 Index = 0; Index < 3; ++Index)
		{
			EXPECT_EQ(Streamers()[Index].Get(), Survivors[Index]);
		}
		EXPECT_EQ(Log.Count(StoppedEarly), 0);
	}

	TEST_F(FFactoryTest, FlushWithoutPendingWorkReturnsAtOnceSilently)
	{
		GetFactory().Flush();
		TSharedPtr<FLocalFileNetworkReplayStreamer> Idle = CreateStreamer();
		Log.Clear();
		// The streamer exists but has nothing queued, so Flush must neither wait nor log.
		GetFactory().Flush();
		EXPECT_TRUE(Log.GetLines().empty());
	}

	TEST_F(FFactoryTest, FlushDoesNothingWhenFlushingOnShutdownIsOff)
	{
		FConfigCacheIni::Get().SetBool(FactorySection, u"bFlushStreamersOnShutdown", false);
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
		auto Completed = MakeShared<std::atomic<bool>>(false);
		FAccess::Enqueue(*Streamer, EQueuedLocalFileRequestType::EnumeratingStreams, []() {}, [Completed]() { *Completed = true; });
		Log.Clear();

		GetFactory().Flush();
		EXPECT_TRUE(Log.GetLines().empty());
		// The request is still in the queue, so Flush did not even start it.
		EXPECT_EQ(FAccess::Queue(*Streamer).Num(), 1) << "not even ticked";
		EXPECT_FALSE(*Completed);

		// Read afresh on every call.
		FConfigCacheIni::Get().SetBool(FactorySection, u"bFlushStreamersOnShutdown", true);
		// The same request, left over from the first call, is now carried through to its
		// completion.
		GetFactory().Flush();
		EXPECT_TRUE(*Completed);
		EXPECT_FALSE(GetFactory().HasAnyPendingRequests());
	}

	TEST_F(FFactoryTest, FlushWithoutTimeLimitWaitsForEveryRequest)
	{
		// Absent and 0 both mean no limit, however far the clock moves meanwhile.
		for (const bool bSetZero : {false, true})
		{
			SCOPED_TRACE(bSetZero ? "MaxFlushTimeSeconds=0" : "MaxFlushTimeSeconds absent");
			if (bSetZero)
			{
				// Set only in the second pass, because the key stays in the config until TearDown;
				// the pass without it has to come first.
				FConfigCacheIni::Get().SetDouble(FactorySection, u"MaxFlushTimeSeconds", 0.0);
			}
			TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
			auto Completed = MakeShared<std::atomic<bool>>(false);
			FAccess::Enqueue(
				*Streamer, EQueuedLocalFileRequestType::EnumeratingStreams,
				[]() {
					// The clock jumps 1000 s while Flush waits, which would exceed any limit
					// wrongly applied. The sleep of 0.15 s outlasts one 0.1 s wait, so the waiting
					// line is logged at least once.
					FPlatformTime::AdvanceTestSeconds(1000.0);
					FPlatformProcess::Sleep(0.15f);
				},
				[Completed]() { *Completed = true; });
			// A second request behind it: Flush waits for the whole queue.
			auto SecondCompleted = MakeShared<std::atomic<bool>>(false);
			FAccess::Enqueue(*Streamer, EQueuedLocalFileRequestType::KeepReplay, []() {}, [SecondCompleted]() { *SecondCompleted = true; });
			Log.Clear();

			GetFactory().Flush();
			EXPECT_TRUE(*Completed);
			EXPECT_TRUE(*SecondCompleted);
			EXPECT_FALSE(Streamer->HasPendingFileRequests());
			// A lower bound, since the number of waits depends on how the threads are scheduled.
			EXPECT_GE(Log.Count(Sleeping, ELogVerbosity::Display), 1);
			for (const FLogLine& Line : Log.GetLines())
			{
				EXPECT_FALSE(Line.Message.StartsWith(FString("Abandoning"))) << Line.Message.ToUtf8();
			}
		}
	}

	TEST_F(FFactoryTest, FlushAbandonsPendingRequestsAfterItsTimeLimit)
	{
		FConfigCacheIni::Get().SetDouble(FactorySection, u"MaxFlushTimeSeconds", 5.0);
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
		auto Gate = MakeShared<FTestGate>();
		auto Completed = MakeShared<std::atomic<bool>>(false);
		FAccess::Enqueue(
			*Streamer, EQueuedLocalFileRequestType::EnumeratingStreams,
			[Gate]() {
				// The work moves the clock 10 s, past the limit of 5, and then blocks. Flush can
				// therefore return only by giving up, and the waiting time it logs is 10.00
				// without any real delay.
				FPlatformTime::AdvanceTestSeconds(10.0);
				Gate->Wait();
			},
			[Completed]() { *Completed = true; });
		Log.Clear();

		GetFactory().Flush();
		EXPECT_EQ(Log.Count("Abandoning streamer flush after waiting 10.00 seconds", ELogVerbosity::Display), 1);
		// Giving up ends the wait, not the request: it stays pending and its completion has not
		// run.
		EXPECT_TRUE(Streamer->HasPendingFileRequests()) << "abandoned, not cancelled";
		EXPECT_FALSE(*Completed);

		// Lets the blocked work end, after which ordinary ticks complete the request as if there
		// had been no Flush.
		Gate->Open();
		ASSERT_TRUE(TickUntil([&] { return !Streamer->HasPendingFileRequests(); }));
		EXPECT_TRUE(*Completed);
	}

	TEST_F(FFactoryTest, FlushFinishesTheRequestsOfReleasedStreamers)
	{
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
		const TWeakPtr<FLocalFileNetworkReplayStreamer> Weak(Streamer);
		auto Completed = MakeShared<std::atomic<bool>>(false);
		FAccess::Enqueue(*Streamer, EQueuedLocalFileRequestType::EnumeratingStreams, []() {}, [Completed]() { *Completed = true; });
		// From here only the factory's list leads to the request, so Flush has to work from that
		// list and not from streamers still in use.
		Streamer.Reset();

		GetFactory().Flush();
		EXPECT_TRUE(*Completed);
		EXPECT_FALSE(GetFactory().HasAnyPendingRequests());
		TickFrame();
		EXPECT_FALSE(Weak.IsValid()) << "dropped by the next tick";
	}
}

// Declared by hand so the test can call the module's entry point itself; the C linkage must match
// the definition for it to link.
extern "C" IModuleInterface* InitializeModule();

namespace
{
	TEST_F(FFactoryTest, TheFactoryIsNotDestroyedWhileAWorkOfTheModuleStillRuns)
	{
		// A second factory, destroyed here as the module's unload does: first the streamers go,
		// and a work that outlived a Flush is still running.
		FLocalFileNetworkReplayStreamingFactory* Second = static_cast<FLocalFileNetworkReplayStreamingFactory*>(InitializeModule());
		ASSERT_NE(Second, nullptr);
		TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = StaticCastSharedPtr<FLocalFileNetworkReplayStreamer>(Second->CreateReplayStreamer());
		TSharedPtr<FTestGate> Gate = MakeShared<FTestGate>();
		TSharedPtr<std::atomic<bool>> WorkDone = MakeShared<std::atomic<bool>>(false);
		TSharedPtr<std::atomic<bool>> Completed = MakeShared<std::atomic<bool>>(false);
		FAccess::Enqueue(
			*Streamer, EQueuedLocalFileRequestType::EnumeratingStreams,
			[Gate, WorkDone]() {
				Gate->Wait();
				*WorkDone = true;
			},
			[Completed]() { *Completed = true; });
		// Starts the queued request on the second factory, which the test ticks itself.
		Second->Tick(0.0f);
		// Without this the destructor could run before the work had begun, and there would be
		// nothing for it to wait for.
		ASSERT_TRUE(WaitUntil([&] { return Gate->HasEntered(); }));
		Streamer.Reset();

		// Opened only once the destructor says it waits; a destructor that did not wait would
		// return first, and the work would go on in code that is no longer there.
		std::thread Opener([this, Gate] {
			// After 10 s the gate opens even if the message never came, so a changed log text
			// cannot hang the test.
			const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
			while (!Log.Has("FLocalFileNetworkReplayStreamingFactory: waiting for 1 file works to finish before the module goes") && std::chrono::steady_clock::now() < Deadline)
			{
				std::this_thread::yield();
			}
			Gate->Open();
		});
		delete Second;
		// Read before the join. Afterwards the gate is open in any case, and the work could have
		// finished late without the destructor having waited for it.
		const bool bWorkDoneAtReturn = *WorkDone;
		Opener.join();
		EXPECT_TRUE(bWorkDoneAtReturn);
		EXPECT_TRUE(*Completed) << "its completion, code of the module too, ran before the factory went";
	}
}
