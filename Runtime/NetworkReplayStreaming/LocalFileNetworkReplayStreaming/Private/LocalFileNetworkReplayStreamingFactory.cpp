// The module's entry point, its static registrations and the factory.

#include "LocalFileNetworkReplayStreamingFactory.h"

#include "Async/TaskGraph.h"
#include "HAL/ConsoleManager.h"
#include "HAL/FileManager.h"
#include "HAL/PlatformProcess.h"
#include "HAL/PlatformTime.h"
#include "LocalFileModuleTasks.h"
#include "LocalFileReplaySettings.h"
#include "Misc/ConfigCacheIni.h"
#include "Modules/ModuleInterface.h"
#include "Serialization/CustomVersion.h"
#include "UObject/ReflectedEnum.h"

// Hands out local file replay streamers and keeps a reference to each until it is no longer in
// use. The periodic tick drives the streamers and lets go of those that nobody else holds and that
// have no request left. Shutdown runs the same tick in a blocking loop, optionally bounded in
// time, so that queued requests can finish. Destruction then drops the remaining references and
// waits without a limit for works still on the task graph, before running their completions when
// it is on the game thread. The console variables here are shared by the streamers of the process.
HOST_DEFINE_LOG_CATEGORY(LogLocalFileReplay)

TAutoConsoleVariable<int32> CVarLocalReplayMaxCacheSize(u"localReplay.MaxCacheSize", 1024 * 1024 * 10, u"");
// Playback uses this twice. With 10, appending chunk 12 keeps chunks 3 to 12 (12 - 10 + 1 = 3),
// and a load under priority takes at most 10 / 2 = 5 chunks. At zero or below no first kept chunk
// is named, and only the fixed limits bound a load.
TAutoConsoleVariable<int32> CVarLocalReplayMaxBufferedStreamChunks(u"localReplay.MaxBufferedStreamChunks", 10, u"");
TAutoConsoleVariable<int32> CVarLocalReplayAllowLiveStreamDelete(u"localReplay.AllowLiveStreamDelete", 1, u"");
TAutoConsoleVariable<float> CVarLocalReplayChunkUploadDelayInSeconds(u"localReplay.ChunkUploadDelayInSeconds", 20.0f, u"");
TAutoConsoleVariable<float> CVarLocalReplaySyncIntervalInSeconds(u"localReplay.SyncIntervalInSeconds", 5.0f,
	u"Seconds a recording's written chunks may wait before its file is synced to the disk (0: after every write; negative: only at the stop).");
TAutoConsoleVariable<int32> CVarLocalReplayKeepUnarchivedReplays(u"localReplay.KeepUnarchivedReplays", 0,
	u"1: the clean-up of old replays never deletes a replay that is not archived yet (while replays are shipped to an object store).");
TAutoConsoleVariable<int32> CVarLocalReplayRecordingMinSpace(u"localReplay.ReplayRecordingMinSpace", 1024 * 1024 * 20, u"Minimum space needed to start recording a replay.");
TAutoConsoleVariable<float> CVarLocalReplayMinLoadNextChunkDelaySeconds(u"localReplay.MinLoadNextChunkDelaySeconds", 3.0f, u"Minimum time to wait between conditional chunk loads.");
TAutoConsoleVariable<int32> CVarLocalReplayMaxFriendlySerializeBytes(u"localReplay.MaxFriendlySerializeBytes", 65536, u"Maximum allowed serialized bytes when reading friendly name from file header.");

FOnLocalFileReplayFinishedWriting FLocalFileNetworkReplayStreamer::OnReplayFinishedWriting;

namespace
{
	const FCustomVersionRegistration GRegisterLocalFileReplayVersion(FLocalFileReplayCustomVersion::Guid, static_cast<int32>(LocalFileReplayFormat::LatestVersion), FString(FLocalFileReplayCustomVersion::FriendlyName));

	TArray<TPair<FString, int64>> MakeLocalFileReplayResultEntries()
	{
		TArray<TPair<FString, int64>> Entries;
		// Relies on the enum's values running from 0 to LocalFileReplayResultCount - 1 without
		// gaps, since each number is cast straight to a result and named from it.
		for (uint32 Value = 0; Value < LocalFileReplayResultCount; ++Value)
		{
			Entries.Add({FString(u"ELocalFileReplayResult::") + LexToString(static_cast<ELocalFileReplayResult>(Value)), static_cast<int64>(Value)});
		}
		return Entries;
	}

	const FReflectedEnumRegistration GRegisterLocalFileReplayResult(FString(u"/Script/LocalFileNetworkReplayStreaming"), FString(u"ELocalFileReplayResult"), MakeLocalFileReplayResultEntries());

	// Both settings that Flush reads are in this section of the engine ini.
	const TCHAR* const FactoryConfigSection = u"LocalFileNetworkReplayStreamingFactory";
}

HOST_IMPLEMENT_MODULE(FLocalFileNetworkReplayStreamingFactory, LocalFileNetworkReplayStreaming)

FLocalFileNetworkReplayStreamingFactory::~FLocalFileNetworkReplayStreamingFactory()
{
	// Requests hold their streamer, so one with work in flight outlives this and goes when its
	// last request does. The waits below therefore still have to happen after the array is empty.
	LocalFileStreamers.Empty();

	// The library may be unloaded once the factory is gone, so none of its code may still run on
	// a worker: a Flush that gave up at its time limit leaves works running. They finish by
	// themselves (they need no game thread); the completions they post run here, since they are
	// this library's code too.
	const TSharedPtr<FTaskTracker>& Works = GetLocalFileWorkTracker();
	if (Works->GetNumTasks() > 0)
	{
		HOST_LOG(LogLocalFileReplay, Display, u"FLocalFileNetworkReplayStreamingFactory: waiting for %d file works to finish before the module goes", Works->GetNumTasks());
		// Each wait lasts up to a second and is then repeated. There is no overall limit, because
		// returning early would let the library go under a running work.
		while (!Works->WaitUntilIdle(1.0))
		{
		}
	}
	const TSharedPtr<FTaskTracker>& Completions = GetLocalFileCompletionTracker();
	if (IsInGameThread())
	{
		// The count is read again after each pass, so the loop ends only when no completion is
		// left, not merely when the queue was found idle once.
		while (Completions->GetNumTasks() > 0)
		{
			FTaskGraphInterface::Get().ProcessThreadUntilIdle(ENamedThreads::GameThread);
		}
	}
	else if (Completions->GetNumTasks() > 0)
	{
		// The game thread's queue is not run from another thread, so here the completions can only
		// be reported.
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamingFactory: %d file request completions are still queued for the game thread", Completions->GetNumTasks());
	}
}

void FLocalFileNetworkReplayStreamingFactory::StartupModule()
{
	// A folder that is not there holds nothing to clean up, and a module that starts only to read
	// replays elsewhere must not make it.
	StartupRemovals.Reset();
	const FString& DemoPath = FLocalFileNetworkReplayStreamer::GetDefaultDemoSavePath();
	if (IFileManager::Get().DirectoryExists(DemoPath))
	{
		FLocalFileNetworkReplayStreamer::CleanUpOldReplays(DemoPath, TArrayView<const FString>(), &StartupRemovals);
	}
}

void FLocalFileNetworkReplayStreamingFactory::ShutdownModule()
{
	// Done while the streamers are still in the array, since flushing works by ticking them.
	Flush();
}

TSharedPtr<INetworkReplayStreamer> FLocalFileNetworkReplayStreamingFactory::CreateReplayStreamer()
{
	TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = MakeShared<FLocalFileNetworkReplayStreamer>();
	// This reference keeps the streamer ticking after its user lets go, so that requests still
	// pending can complete. Tick drops it later.
	LocalFileStreamers.Add(Streamer);
	return Streamer;
}

void FLocalFileNetworkReplayStreamingFactory::Tick(float DeltaSeconds)
{
	// Backwards, so that a removal does not skip the next entry.
	for (int32 i = LocalFileStreamers.Num() - 1; i >= 0; --i)
	{
		if (!ensure(LocalFileStreamers[i].IsValid()))
		{
			LocalFileStreamers.RemoveAt(i);
			continue;
		}

		LocalFileStreamers[i]->Tick(DeltaSeconds);

		// Requests hold their streamer, so a unique reference with no request left means nobody
		// can use it any more.
		if (LocalFileStreamers[i].GetSharedReferenceCount() == 1 && !LocalFileStreamers[i]->HasPendingFileRequests())
		{
			// Dropped all the same: with no other holder, nobody is left who could stop it
			// properly.
			if (LocalFileStreamers[i]->GetStreamerState() != EReplayStreamerState::Idle)
			{
				HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamingFactory::Tick. Stream was stopped early.");
			}
			LocalFileStreamers.RemoveAt(i);
		}
	}
}

TStatId FLocalFileNetworkReplayStreamingFactory::GetStatId() const
{
	return TStatId();
}

bool FLocalFileNetworkReplayStreamingFactory::HasAnyPendingRequests() const
{
	for (const TSharedPtr<FLocalFileNetworkReplayStreamer>& Streamer : LocalFileStreamers)
	{
		if (Streamer.IsValid() && Streamer->HasPendingFileRequests())
		{
			return true;
		}
	}
	return false;
}

// Blocks the caller until no streamer has a pending request, the time limit passes or no streamer
// is left. Work still running after an early return is waited for by the destructor.
void FLocalFileNetworkReplayStreamingFactory::Flush()
{
	bool bFlushStreamersOnShutdown = true;
	GConfig->GetBool(FactoryConfigSection, u"bFlushStreamersOnShutdown", bFlushStreamersOnShutdown, GEngineIni);
	if (!bFlushStreamersOnShutdown)
	{
		return;
	}

	// Zero or a negative value means no limit.
	double MaxFlushTimeSeconds = -1.0;
	GConfig->GetDouble(FactoryConfigSection, u"MaxFlushTimeSeconds", MaxFlushTimeSeconds, GEngineIni);

	const double StartTime = FPlatformTime::Seconds();
	double LastTickTime = StartTime;

	while (HasAnyPendingRequests())
	{
		const double Now = FPlatformTime::Seconds();
		// Tested once per pass, so the wait can overrun the limit by the length of a tick, its
		// completions and the sleep.
		if (MaxFlushTimeSeconds > 0.0 && Now - StartTime > MaxFlushTimeSeconds)
		{
			HOST_LOG(LogLocalFileReplay, Display, u"Abandoning streamer flush after waiting %0.2f seconds", Now - StartTime);
			return;
		}

		// Streamers get the real time since the last pass: close to zero at first, then a little
		// over 0.1 s when the loop sleeps.
		const float DeltaTime = static_cast<float>(Now - LastTickTime);
		LastTickTime = Now;
		Tick(DeltaTime);

		if (LocalFileStreamers.Num() == 0)
		{
			return;
		}

		// Asked again because the tick may have dealt with the last request, in which case there
		// is no reason to sleep.
		if (HasAnyPendingRequests())
		{
			// Completions are posted to the game thread, which is blocked here: run them ourselves.
			FTaskGraphInterface::Get().ProcessThreadUntilIdle(ENamedThreads::GameThread);
			// The sleep leaves time for the workers. Without multithreading there are none to wait
			// for, so the loop goes straight to its next pass.
			if (FPlatformProcess::SupportsMultithreading())
			{
				HOST_LOG(LogLocalFileReplay, Display, u"Sleeping 0.1s to wait for outstanding requests.");
				FPlatformProcess::Sleep(0.1f);
			}
		}
	}
}
