// Ship on finish: every replay is shipped to an object store when its recording finishes.
//
// The module knows nothing of object stores; this host-side part listens to its
// FLocalFileNetworkReplayStreamer::OnReplayFinishedWriting (game thread) and hands the file to a
// thread of its own, so no upload runs on the game thread or holds a task-graph worker that the
// streamers' file work needs. Each replay goes through ShipReplayFile: it counts as archived only
// once the stored copy was checked against the file.
//
// A failed upload (the store down, a 5xx after the client's own retries, the file changed while
// it was sent) is tried again after a wait, doubling up to a maximum, for as long as the shipper
// runs. A replay refused (live, abandoned, unreadable, gone) is not tried again. When the shipper
// starts, it looks through its folders for finished replays that are not archived (whose upload
// failed or was cut off by a stop or a crash) and ships them too, so nothing waits for a retry
// that would never come.
//
// While it runs, localReplay.KeepUnarchivedReplays is 1: the clean-up of automatic replays never
// deletes a replay whose copy is not kept yet. Start it before the module starts, so that the
// clean-up at module start keeps them too; Stop puts back the value it found.
//
// Settings: the engine configuration's section "LocalFileReplayShipping" (FromConfig), or filled in
// by the host.
//
// Threads: Start, Stop and the destructor on the game thread. Stop before the module unloads: the
// worker calls into the module until Stop has joined it.
#pragma once

#include "ObjectStore/ReplayShipping.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ObjectStore
{
struct FShipOnFinishSettings
{
	FS3Options Store;
	FS3Credentials Credentials;
	FStoreLocation Location;
	FUploadOptions Upload;
	// Folders (each ending with a separator) whose finished, unarchived replays are shipped at Start.
	std::vector<FString> CatchUpFolders;
	// The wait before the first retry of a failed upload; each later one doubles, up to the maximum.
	double RetryDelaySeconds = 30.0;
	double MaxRetryDelaySeconds = 600.0;
	// How long Stop lets the replays ready to go finish before it cuts off the upload in progress
	// (0: at once). What is cut off stays unarchived and is shipped at the next Start.
	double StopWaitSeconds = 0.0;

	// From the engine configuration, section "LocalFileReplayShipping": ShipFinishedReplaysTo
	// (s3://BUCKET/PREFIX; absent or empty: ship on finish is off), Endpoint (else
	// LOCALREPLAY_S3_ENDPOINT), bVirtualHost, CredentialsFile (else the AWS_* variables),
	// RetryDelaySeconds, MaxRetryDelaySeconds, StopWaitSeconds; CatchUpFolders gets DemoFolder.
	// False when it is off (OutError empty) or the settings are wrong (OutError says why).
	static bool FromConfig(const FString& DemoFolder, FShipOnFinishSettings& Out, std::string& OutError);
};

// What became of one try, for the host (a message, a counter) and tests.
struct FShipAttempt
{
	FString Filename;
	std::string StreamName;
	FShipResult Result;
	// 1 for the first try.
	int Attempt = 1;
	// A retry is due later.
	bool bWillRetry = false;
};

class FReplayShipOnFinish
{
public:
	explicit FReplayShipOnFinish(FShipOnFinishSettings InSettings);
	~FReplayShipOnFinish();
	FReplayShipOnFinish(const FReplayShipOnFinish&) = delete;
	FReplayShipOnFinish& operator=(const FReplayShipOnFinish&) = delete;

	// Listens for finished recordings, turns localReplay.KeepUnarchivedReplays on, queues the
	// catch-up of the folders and starts the worker. Called once.
	void Start();
	// Stops listening, lets what is ready finish within StopWaitSeconds, cuts off the rest and joins
	// the worker; the KeepUnarchivedReplays value found at Start is put back. Idempotent.
	void Stop();

	// Called on the worker after each try (set before Start).
	std::function<void(const FShipAttempt&)> OnAttempt;

	// Queues a replay file (what a finished recording does); a file already waiting is not queued
	// twice. Any thread.
	void Enqueue(const FString& Filename, const FString& StreamName);
	// Replays waiting (ready or for a retry) or being shipped; the look through the folders at
	// Start counts as one until it is done.
	int32 GetPendingCount() const;

private:
	struct FPending
	{
		FString Filename;
		std::string StreamName;
		int Attempts = 0;
		std::chrono::steady_clock::time_point DueAt;
	};

	void Run();
	void CatchUp();
	void Ship(FPending Item, FS3Client& Client);
	bool IsQueued(const FString& Filename) const;

	FShipOnFinishSettings Settings;
	std::atomic<bool> bCancel{false};
	FDelegateHandle Listener;
	bool bStarted = false;
	bool bStopped = false;
	bool bSetKeepUnarchived = false;
	FString KeepUnarchivedBefore;

	mutable std::mutex Mutex;
	std::condition_variable Changed;
	// Ready in order, then those waiting for a retry.
	std::deque<FPending> Ready;
	std::vector<FPending> Retries;
	// The replay being shipped now (empty when none).
	FString InFlight;
	bool bStopping = false;
	bool bCatchingUp = false;
	std::thread Worker;
};
} // namespace ObjectStore
