// The module's test host: a gtest fixture that runs each test inside a host session with the test
// thread as game thread and the test clock on, a fresh demo folder (removed afterwards), log
// capture at every verbosity of LogLocalFileReplay, and the factory made through the module's
// exported InitializeModule. Tests drive frames by hand:
//
//   TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
//   Streamer->StartStreaming(Params, Delegate);
//   ASSERT_TRUE(TickUntil([&] { return bStarted; }));     // frames until it holds, or fails
//   TickFrames(30, 1.0f);                                  // 30 frames, 1 s of test clock each
//
// A frame advances the test clock, ticks the factory and the streamers added with
// AddTickedStreamer, and runs the game thread's queued tasks (request completions).
//
// Assertions of the host do not abort inside this fixture: a test that provokes some declares
// how many with ExpectAssertionFailures, and any other failure fails the test at its end.
#pragma once

#include "CoreMinimal.h"
#include "HostSession.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "LocalFileNetworkReplayStreamingFactory.h"
#include "LocalFileStreamerParts.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

// Holds request work on a worker until the test opens it. Share it through a TSharedPtr so that
// a work still waiting keeps it alive.
class FTestGate
{
public:
	void Open()
	{
		{
			std::lock_guard Lock(Mutex);
			bOpen = true;
		}
		Changed.notify_all();
	}
	// Called by the work: marks it as started, then waits for Open.
	void Wait()
	{
		std::unique_lock Lock(Mutex);
		bEntered = true;
		Changed.notify_all();
		Changed.wait(Lock, [this] { return bOpen; });
	}
	bool HasEntered() const
	{
		std::lock_guard Lock(Mutex);
		return bEntered;
	}

private:
	mutable std::mutex Mutex;
	std::condition_variable Changed;
	bool bOpen = false;
	bool bEntered = false;
};

// What a host reads from a playback archive: every byte it holds, from the first; the read
// position is put back. (A recording's archives are written, not read.)
inline TArray<uint8> ReadWholeArchive(FArchive& Ar)
{
	const int64 Position = Ar.Tell();
	TArray<uint8> Bytes;
	Bytes.SetNumUninitialized(static_cast<int32>(Ar.TotalSize()));
	Ar.Seek(0);
	Ar.Serialize(Bytes.GetData(), Bytes.Num());
	Ar.Seek(Position);
	EXPECT_FALSE(Ar.IsError());
	return Bytes;
}

// The tests' one view inside the streamer and its parts, declared a friend by each of them: it
// reads and stages the private state where no public operation shows it (the queue, the read
// cache's entries, the stream's time range and chunk, the seek and priority state) and calls the
// private steps that tests drive one at a time. Tests that a host's view can answer use that
// instead; everything here is for the inside checks that remain.
struct FLocalFileStreamerTestAccess
{
	using FStreamer = FLocalFileNetworkReplayStreamer;
	using FCacheEntries = TMap<int32, TSharedPtr<FCachedFileRequest>>;

	static FLocalFileRequestQueue& Requests(FStreamer& S) { return S.Parts->Requests; }
	static const TArray<TSharedPtr<FQueuedLocalFileRequest>>& Queue(FStreamer& S) { return S.Parts->Requests.GetQueued(); }
	static const TSharedPtr<FQueuedLocalFileRequest>& Active(FStreamer& S) { return S.Parts->Requests.GetActive(); }
	static FLocalFileReplayInfo& CurrentInfo(FStreamer& S) { return S.CurrentReplayInfo; }
	static FLocalFileReplayInfo& TaskInfo(FStreamer& S) { return S.TaskReplayInfo; }
	static FLocalFileStreamFArchive& Header(FStreamer& S) { return S.Parts->HeaderAr; }
	static FLocalFileStreamFArchive& Stream(FStreamer& S) { return S.Parts->Stream.Archive; }
	static FLocalFileStreamFArchive& Checkpoint(FStreamer& S) { return S.Parts->CheckpointAr; }
	// The playback stream, staged through its own interface; what it holds, read-only.
	static FLocalFilePlaybackStream& PlaybackStream(FStreamer& S) { return S.Parts->Stream; }
	static const FLocalFileStreamTimeRange& TimeRange(FStreamer& S) { return S.Parts->Stream.TimeRange; }
	static const int32& ChunkIndex(FStreamer& S) { return S.Parts->Stream.ChunkIndex; }
	static const int64& DataOffset(FStreamer& S) { return S.Parts->Stream.DataOffset; }
	static FCacheEntries& ReadCache(FStreamer& S) { return S.Parts->ReadCache.Entries; }
	static FCacheEntries& CheckpointPayloads(FStreamer& S) { return S.Parts->CheckpointPayloadCache.Entries; }
	// The playback's schedule part (priority, pending time seek, refresh pacing), through its own
	// interface.
	static FLocalFilePlaybackSchedule& PlaybackSchedule(FStreamer& S) { return S.Parts->Schedule; }
	static double& LastChunkTime(FStreamer& S) { return S.LastChunkTime; }

	// Where the archive's pieces keep their bytes, in order.
	static TArray<const uint8*> HeldPieces(const FLocalFileStreamFArchive& Ar)
	{
		TArray<const uint8*> Pieces;
		for (const auto& Piece : Ar.Buffer.Segments)
		{
			Pieces.Add(Piece.GetData());
		}
		return Pieces;
	}

	static void Enqueue(FStreamer& S, EQueuedLocalFileRequestType::Type Type, TUniqueFunction<void()> Work, TUniqueFunction<void()> Completion)
	{
		S.EnqueueRequest(Type, std::move(Work), std::move(Completion));
	}
	template <typename T>
	static void EnqueueTyped(FStreamer& S, EQueuedLocalFileRequestType::Type Type, TUniqueFunction<void(T&)> Work, TUniqueFunction<void(T&)> Completion)
	{
		S.EnqueueRequest<T>(Type, std::move(Work), std::move(Completion));
	}
	template <typename R>
	static void EnqueueDelegate(FStreamer& S, EQueuedLocalFileRequestType::Type Type, const TDelegate<void(const R&)>& Delegate, TUniqueFunction<void(TLocalFileRequestCommonData<R>&)> Work)
	{
		S.EnqueueDelegateRequest<R>(Type, Delegate, std::move(Work));
	}
	template <typename R>
	static void EnqueueCached(FStreamer& S, EQueuedLocalFileRequestType::Type Type, int32 CacheKey, TUniqueFunction<void(TLocalFileRequestCommonData<R>&)> Work, TUniqueFunction<void(TLocalFileRequestCommonData<R>&)> Completion)
	{
		S.EnqueueCachedRequest<R>(Type, CacheKey, std::move(Work), std::move(Completion));
	}

	static bool ProcessNext(FStreamer& S) { return S.ProcessNextFileRequest(); }
	static void Cancel(FStreamer& S) { S.CancelStreamingRequests(); }
	static void RecordError(FStreamer& S, ELocalFileReplayResult Code) { S.SetLastError(Code); }
	static void RecordError(FStreamer& S, Vyr::Net::TNetResult<ELocalFileReplayResult>&& Result) { S.SetLastError(std::move(Result)); }
	// The recording part, driven through its own interface (LocalFileRecording.h).
	static FLocalFileRecording& Recording(FStreamer& S) { return S.Parts->Recording; }
	static void AddToCache(FStreamer& S, int32 ChunkIndex, const TArray<uint8>& Bytes) { S.AddRequestToCache(ChunkIndex, Bytes); }
	static void AddToCache(FStreamer& S, int32 ChunkIndex, TArray<uint8>&& Bytes) { S.AddRequestToCache(ChunkIndex, std::move(Bytes)); }
	static bool ServeFromCache(FStreamer& S, int32 CacheKey, TArray<uint8>& OutBytes) { return S.ServeRequestFromCache(CacheKey, OutBytes); }
	static void UpdateCurrentInfo(FStreamer& S, FLocalFileReplayInfo& Info, EUpdateReplayInfoFlags Flags) { S.UpdateCurrentReplayInfo(Info, Flags); }

	static TSharedPtr<FArchive> CreateReader(const FStreamer& S, const FString& File) { return S.CreateLocalFileReader(File); }
	static TSharedPtr<FArchive> CreateWriter(const FStreamer& S, const FString& File) { return S.CreateLocalFileWriter(File); }
	static TSharedPtr<FArchive> CreateWriterForOverwrite(const FStreamer& S, const FString& File) { return S.CreateLocalFileWriterForOverwrite(File); }
	static TArray<uint8>& CachedFileContents(const FStreamer& S, const FString& File) { return S.GetCachedFileContents(File); }
};

// The factory's streamer list.
struct FLocalFileFactoryTestAccess : public FLocalFileNetworkReplayStreamingFactory
{
	static TArray<TSharedPtr<FLocalFileNetworkReplayStreamer>>& Streamers(FLocalFileNetworkReplayStreamingFactory& F) { return F.*(&FLocalFileFactoryTestAccess::LocalFileStreamers); }
};

class FModuleTestHost : public ::testing::Test
{
protected:
	FModuleTestHost();
	~FModuleTestHost() override;

	void SetUp() override;
	void TearDown() override;

	// The factory made through InitializeModule (StartupModule has run).
	FLocalFileNetworkReplayStreamingFactory& GetFactory() const { return *Factory; }
	// This test's demo folder, ending in "/". It exists from SetUp on.
	const FString& GetDemoPath() const { return DemoPath; }
	// The full file name of a replay of this folder.
	FString GetDemoFile(const FString& StreamName) const { return FLocalFileNetworkReplayStreamer::GetDemoFullFilename(DemoPath, StreamName); }

	// A streamer made by the factory, moved to this test's demo folder.
	TSharedPtr<FLocalFileNetworkReplayStreamer> CreateStreamer();
	// A streamer of a test's own class T (constructed with the demo folder and Args), ticked by
	// every frame like the factory's.
	template <typename T, typename... ArgTypes>
	TSharedPtr<T> CreateTickedStreamer(ArgTypes&&... Args)
	{
		TSharedPtr<T> Streamer = MakeShared<T>(DemoPath, std::forward<ArgTypes>(Args)...);
		AddTickedStreamer(Streamer);
		return Streamer;
	}
	void AddTickedStreamer(const TSharedPtr<FLocalFileNetworkReplayStreamer>& Streamer) { TickedStreamers.Add(Streamer); }
	// No longer ticked nor kept: gone once the caller lets it go (a recorder cut off).
	void RemoveTickedStreamer(const TSharedPtr<FLocalFileNetworkReplayStreamer>& Streamer) { TickedStreamers.Remove(Streamer); }

	// One frame: the test clock moves by DeltaSeconds, then the factory and the added streamers
	// are ticked (with DeltaSeconds), then the game thread's queued tasks run.
	void TickFrame(float DeltaSeconds = 0.0f);
	void TickFrames(int32 NumFrames, float DeltaSeconds = 0.0f);
	// Frames until Condition holds (tested before the first frame and after each). Fails the test
	// and returns false after TimeoutSeconds of real time.
	bool TickUntil(const TFunction<bool()>& Condition, float DeltaSeconds = 0.0f, double TimeoutSeconds = 10.0);
	// Runs the game thread's tasks, without ticking anything, until Condition holds; fails the
	// test and returns false after TimeoutSeconds of real time.
	bool PumpUntil(const TFunction<bool()>& Condition, double TimeoutSeconds = 10.0);
	// Waits, running nothing on the game thread, until Condition holds (a worker's doing); fails
	// the test and returns false after TimeoutSeconds of real time.
	bool WaitUntil(const TFunction<bool()>& Condition, double TimeoutSeconds = 10.0);
	// Runs the game thread's queued tasks once.
	void ProcessGameThreadTasks();

	// The test clock.
	double Now() const;
	void AdvanceClock(double Seconds);

	// The test expects this many failed host assertions in all.
	void ExpectAssertionFailures(int32 Count) { ExpectedAssertionFailures = Count; }

	// Every line logged during the test.
	FLogCapture Log;

private:
	std::unique_ptr<FHostSession> Session;
	FLocalFileNetworkReplayStreamingFactory* Factory = nullptr;
	TArray<TSharedPtr<FLocalFileNetworkReplayStreamer>> TickedStreamers;
	FString DemoPath;
	int32 ExpectedAssertionFailures = 0;
	bool bPreviousContinueOnFailure = false;
};
