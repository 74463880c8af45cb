/*
 * Runs a single worker thread that ships replay files one by one and keeps failed ones for later
 * tries. Enqueue, called by the finish listener and by the worker's own CatchUp, puts files into
 * Ready; Run moves each through InFlight into Ship, which parks a failure in Retries until its
 * DueAt. Mutex guards both queues, InFlight and the stopping and catching-up flags, and Changed
 * wakes the worker as well as a waiting Stop. Start works once per object, since bStarted is not
 * cleared again.
 */
#include "ObjectStore/ReplayShipOnFinish.h"

#include "HAL/ConsoleManager.h"
#include "HAL/FileManager.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "LocalFileReplayArchive.h"
#include "LocalFileReplayNames.h"
#include "Logging/LogMacros.h"
#include "Misc/ConfigCacheIni.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

HOST_DEFINE_LOG_CATEGORY_STATIC(LogReplayShipping, Log, All);

namespace ObjectStore
{
namespace
{
constexpr const TCHAR* ConfigSection = u"LocalFileReplayShipping";
constexpr const TCHAR* KeepUnarchivedName = u"localReplay.KeepUnarchivedReplays";

// An absent key and an empty value both come back as an empty string, so callers need one test for
// "not set".
std::string ConfigString(const TCHAR* Key)
{
	FString Value;
	return GConfig->GetString(ConfigSection, Key, Value) ? Value.ToUtf8() : std::string();
}

// A missing, negative, infinite or NaN setting leaves InOut as it was, so the struct's default
// stands.
void ConfigSeconds(const TCHAR* Key, double& InOut)
{
	double Value = 0.0;
	if (GConfig->GetDouble(ConfigSection, Key, Value) && std::isfinite(Value) && Value >= 0.0)
	{
		InOut = Value;
	}
}

std::chrono::steady_clock::duration Seconds(double Value)
{
	return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(Value));
}
} // namespace

bool FShipOnFinishSettings::FromConfig(const FString& DemoFolder, FShipOnFinishSettings& Out, std::string& OutError)
{
	// Cleared first because false with an empty OutError means "off", not "wrong".
	OutError.clear();
	const std::string To = ConfigString(u"ShipFinishedReplaysTo");
	if (To.empty())
	{
		return false;
	}
	// Settings are gathered in a local and moved to Out only at the end, so a failure halfway
	// leaves the caller's struct untouched.
	FShipOnFinishSettings Read;
	if (!FStoreLocation::Parse(To, Read.Location, OutError))
	{
		return false;
	}
	Read.Store.Endpoint = ConfigString(u"Endpoint");
	if (Read.Store.Endpoint.empty())
	{
		const char* FromEnvironment = std::getenv("LOCALREPLAY_S3_ENDPOINT");
		Read.Store.Endpoint = FromEnvironment ? FromEnvironment : "";
	}
	// rfind with position 0 matches only at the start, so this is a prefix test.
	if (Read.Store.Endpoint.rfind("http://", 0) != 0 && Read.Store.Endpoint.rfind("https://", 0) != 0)
	{
		OutError = "ship on finish needs the object store's endpoint (http:// or https://) in Endpoint or LOCALREPLAY_S3_ENDPOINT";
		return false;
	}
	GConfig->GetBool(ConfigSection, u"bVirtualHost", Read.Store.bVirtualHost);
	if (const std::string File = ConfigString(u"CredentialsFile"); !File.empty())
	{
		// Once a file is named, its failure is final: the environment is not tried instead.
		if (!FS3Credentials::FromFile(File, Read.Credentials, OutError))
		{
			return false;
		}
	}
	else
	{
		Read.Credentials = FS3Credentials::FromEnvironment();
		if (!Read.Credentials.IsComplete())
		{
			OutError = "ship on finish needs credentials: CredentialsFile, or AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY";
			return false;
		}
	}
	ConfigSeconds(u"RetryDelaySeconds", Read.RetryDelaySeconds);
	ConfigSeconds(u"MaxRetryDelaySeconds", Read.MaxRetryDelaySeconds);
	ConfigSeconds(u"StopWaitSeconds", Read.StopWaitSeconds);
	// CatchUp joins folder and name directly, so DemoFolder must end with a separator.
	Read.CatchUpFolders.push_back(DemoFolder);
	Out = std::move(Read);
	return true;
}

FReplayShipOnFinish::FReplayShipOnFinish(FShipOnFinishSettings InSettings) : Settings(std::move(InSettings))
{
	// This replaces any Cancel the host had set. The pointer stays valid because the object cannot
	// be copied and the worker is joined before bCancel is destroyed.
	Settings.Store.Cancel = &bCancel;
}

FReplayShipOnFinish::~FReplayShipOnFinish()
{
	Stop();
}

void FReplayShipOnFinish::Start()
{
	if (bStarted)
	{
		return;
	}
	bStarted = true;
	if (IConsoleVariable* Keep = IConsoleManager::Get().FindConsoleVariable(KeepUnarchivedName))
	{
		KeepUnarchivedBefore = Keep->GetString();
		// Changed only when it is 0, and remembered, so that Stop does not put back a value this
		// object never replaced.
		if (Keep->GetInt() == 0)
		{
			Keep->Set(1);
			bSetKeepUnarchived = true;
		}
	}
	Listener = FLocalFileNetworkReplayStreamer::OnReplayFinishedWriting.AddLambda([this](const FString& StreamName, const FString& Filename) { Enqueue(Filename, StreamName); });
	// Set before the thread exists; set afterwards, it could overwrite the worker's false and the
	// count would never reach zero.
	bCatchingUp = true;
	Worker = std::thread([this] { Run(); });
	HOST_LOG(LogReplayShipping, Display, u"Shipping finished replays to s3://%s/%s.", FString::FromUtf8(Settings.Location.Bucket), FString::FromUtf8(Settings.Location.Prefix));
}

void FReplayShipOnFinish::Stop()
{
	if (!bStarted || bStopped)
	{
		return;
	}
	bStopped = true;
	// The listener captures this, so it has to go before the object can.
	FLocalFileNetworkReplayStreamer::OnReplayFinishedWriting.Remove(Listener);
	{
		std::unique_lock Lock(Mutex);
		bStopping = true;
		Changed.notify_all();
		// The lock is released while waiting, so the worker can go on emptying Ready. Retries are
		// not waited for.
		Changed.wait_for(Lock, Seconds(Settings.StopWaitSeconds), [this] { return Ready.empty() && InFlight.IsEmpty(); });
	}
	// Interrupts the upload in progress through Store.Cancel; set any earlier, it would defeat the
	// wait above.
	bCancel = true;
	Changed.notify_all();
	Worker.join();
	const int32 Left = GetPendingCount();
	if (Left > 0)
	{
		HOST_LOG(LogReplayShipping, Display, u"Stopped; replays not shipped yet: %d. They are shipped when shipping starts again.", Left);
	}
	// The variable is looked up again: the module may have been reloaded since Start.
	IConsoleVariable* Keep = IConsoleManager::Get().FindConsoleVariable(KeepUnarchivedName);
	// A value other than 1 means someone changed the variable since Start, and that choice is
	// kept.
	if (bSetKeepUnarchived && Keep && Keep->GetInt() == 1)
	{
		Keep->Set(KeepUnarchivedBefore);
	}
}

// The caller holds Mutex. InFlight is left out, so a file that finishes again while it is being
// sent is queued once more.
bool FReplayShipOnFinish::IsQueued(const FString& Filename) const
{
	auto Same = [&Filename](const FPending& Item) { return Item.Filename == Filename; };
	return std::any_of(Ready.begin(), Ready.end(), Same) || std::any_of(Retries.begin(), Retries.end(), Same);
}

void FReplayShipOnFinish::Enqueue(const FString& Filename, const FString& StreamName)
{
	{
		std::lock_guard Lock(Mutex);
		if (bStopping)
		{
			return;
		}
		// A replay waiting for a retry that finished again (recorded anew) goes now.
		const auto Waiting = std::find_if(Retries.begin(), Retries.end(), [&Filename](const FPending& Item) { return Item.Filename == Filename; });
		if (Waiting != Retries.end())
		{
			// Only the due time changes: Attempts is kept, so another failure continues the
			// doubling.
			Waiting->DueAt = std::chrono::steady_clock::now();
		}
		else if (!IsQueued(Filename))
		{
			Ready.push_back({Filename, StreamName.ToUtf8(), 0, {}});
		}
	}
	Changed.notify_all();
}

int32 FReplayShipOnFinish::GetPendingCount() const
{
	std::lock_guard Lock(Mutex);
	return static_cast<int32>(Ready.size() + Retries.size() + (InFlight.IsEmpty() ? 0 : 1) + (bCatchingUp ? 1 : 0));
}

void FReplayShipOnFinish::CatchUp()
{
	IFileManager& Files = IFileManager::Get();
	for (const FString& Folder : Settings.CatchUpFolders)
	{
		TArray<FString> Names;
		Files.FindFiles(Names, LocalFileReplayNames::GetListingPattern(Folder), true, false);
		for (const FString& Name : Names)
		{
			const FString Filename = Folder + Name;
			// Unfinished recordings pass this test too; ShipReplayFile refuses them, and the
			// listener queues them when they finish.
			if (!LocalFileReplayArchive::IsArchived(Filename))
			{
				Enqueue(Filename, LocalFileReplayNames::GetStreamName(Filename));
			}
		}
	}
}

void FReplayShipOnFinish::Run()
{
	// Created here because a client belongs to one thread.
	FS3Client Client(Settings.Store, Settings.Credentials);
	CatchUp();
	{
		std::lock_guard Lock(Mutex);
		bCatchingUp = false;
	}
	for (;;)
	{
		FPending Item;
		{
			std::unique_lock Lock(Mutex);
			for (;;)
			{
				// Stopping: what is ready may still go until Stop cancels; retries wait for the next start.
				if (bCancel || (bStopping && Ready.empty()))
				{
					return;
				}
				const auto Now = std::chrono::steady_clock::now();
				for (auto It = Retries.begin(); !bStopping && It != Retries.end();)
				{
					if (It->DueAt <= Now)
					{
						// Due retries join the back of Ready, behind replays already waiting
						// there.
						Ready.push_back(std::move(*It));
						It = Retries.erase(It);
					}
					else
					{
						++It;
					}
				}
				if (!Ready.empty())
				{
					Item = std::move(Ready.front());
					Ready.pop_front();
					// Set under the same lock as the pop, otherwise Stop could see both empty and
					// cancel an upload about to begin.
					InFlight = Item.Filename;
					break;
				}
				if (Retries.empty() || bStopping)
				{
					Changed.wait(Lock);
				}
				else
				{
					const auto Next = std::min_element(Retries.begin(), Retries.end(), [](const FPending& A, const FPending& B) { return A.DueAt < B.DueAt; });
					// Sleeps until the earliest retry is due; a notification from Enqueue or Stop
					// ends the wait sooner.
					Changed.wait_until(Lock, Next->DueAt);
				}
			}
		}
		Ship(std::move(Item), Client);
		{
			std::lock_guard Lock(Mutex);
			// Cleared only after Ship has returned, so Stop's wait covers the OnAttempt callback
			// as well.
			InFlight.Reset();
		}
		Changed.notify_all();
	}
}

void FReplayShipOnFinish::Ship(FPending Item, FS3Client& Client)
{
	FShipAttempt Attempt;
	Attempt.Filename = Item.Filename;
	Attempt.StreamName = Item.StreamName;
	Attempt.Attempt = ++Item.Attempts;
	Attempt.Result = ShipReplayFile(Client, Settings.Location, Item.Filename, Item.StreamName, Settings.Upload);
	const FString Name = FString::FromUtf8(Item.StreamName);
	switch (Attempt.Result.Outcome)
	{
		case EShipOutcome::Shipped:
			HOST_LOG(LogReplayShipping, Display, u"Shipped %s to %s.", Name, FString::FromUtf8(Attempt.Result.Url));
			break;
		case EShipOutcome::AlreadyArchived:
			break;
		case EShipOutcome::Refused:
			HOST_LOG(LogReplayShipping, Log, u"Not shipping %s: %s.", Name, FString::FromUtf8(Attempt.Result.Error));
			break;
		// With the defaults the delays run 30, 60, 120, 240 and 480 s; the sixth would be 960 and
		// is cut to 600. The exponent stops at 30 to keep the power bounded.
		case EShipOutcome::Failed:
		{
			// Cut off by Stop: it stays unarchived, and the next start ships it.
			const double Delay = bCancel ? 0.0 : std::min(Settings.MaxRetryDelaySeconds, Settings.RetryDelaySeconds * std::pow(2.0, std::min(Item.Attempts - 1, 30)));
			Attempt.bWillRetry = !bCancel;
			HOST_LOG(LogReplayShipping, Warning, u"Could not ship %s: %s; %s", Name, FString::FromUtf8(Attempt.Result.Error),
				bCancel ? FString(u"it is shipped when shipping starts again.") : FString::Printf(u"trying again in %.1f s.", Delay));
			Item.DueAt = std::chrono::steady_clock::now() + Seconds(Delay);
			std::lock_guard Lock(Mutex);
			// A cancelled item is stored too, so that Stop counts it among the replays left.
			Retries.push_back(std::move(Item));
			break;
		}
	}
	// Mutex is not held here, so the callback may call Enqueue or GetPendingCount.
	if (OnAttempt)
	{
		OnAttempt(Attempt);
	}
}
} // namespace ObjectStore
