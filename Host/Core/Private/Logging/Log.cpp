/*
 * Routes log lines to standard error and to registered devices, and records failed assertions.
 * Categories, devices and the global verbosity live in one state object behind one mutex;
 * categories add themselves on construction and leave on destruction. A line goes from LogLine
 * through the redirector, which holds that mutex while it writes. Assertion records have their own
 * mutex and feed their messages back into the same log.
 */
#include "Logging/LogMacros.h"
#include "Misc/AssertionMacros.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

HOST_DEFINE_LOG_CATEGORY(LogCore);

namespace
{
	struct FLogState
	{
		std::mutex Mutex;
		// Raw pointers that are never deleted here; a device must be removed before it is
		// destroyed.
		std::vector<FOutputDevice*> Devices;
		std::vector<FLogCategoryBase*> Categories;
		bool bStandardError = true;
		// Kept with the value below so that categories registered later also take on the global
		// setting.
		bool bHasGlobalVerbosity = false;
		ELogVerbosity::Type GlobalVerbosity = ELogVerbosity::Log;
	};

	// Never destroyed: categories of libraries unloaded late still find it.
	FLogState& GetLogState()
	{
		static FLogState* State = new FLogState();
		return *State;
	}
}

const TCHAR* ToString(ELogVerbosity::Type Verbosity)
{
	switch (Verbosity)
	{
	case ELogVerbosity::NoLogging: return u"NoLogging";
	case ELogVerbosity::Fatal: return u"Fatal";
	case ELogVerbosity::Error: return u"Error";
	case ELogVerbosity::Warning: return u"Warning";
	case ELogVerbosity::Display: return u"Display";
	case ELogVerbosity::Log: return u"Log";
	case ELogVerbosity::Verbose: return u"Verbose";
	case ELogVerbosity::VeryVerbose: return u"VeryVerbose";
	}
	return u"Unknown";
}

bool ParseLogVerbosity(const FString& Text, ELogVerbosity::Type& OutVerbosity)
{
	// Walks the enum by number, so its values must run without gaps from NoLogging to VeryVerbose,
	// and ToString must name each one.
	for (int32 Value = ELogVerbosity::NoLogging; Value <= ELogVerbosity::VeryVerbose; ++Value)
	{
		const ELogVerbosity::Type Verbosity = static_cast<ELogVerbosity::Type>(Value);
		if (Text.Equals(ToString(Verbosity), ESearchCase::IgnoreCase))
		{
			OutVerbosity = Verbosity;
			return true;
		}
	}
	return false;
}

FLogCategoryBase::FLogCategoryBase(const TCHAR* InName, ELogVerbosity::Type InDefaultVerbosity, ELogVerbosity::Type InCompileTimeVerbosity)
	: Name(InName)
	, DefaultVerbosity(InDefaultVerbosity)
	, CompileTimeVerbosity(InCompileTimeVerbosity)
	, Verbosity(std::min(InDefaultVerbosity, InCompileTimeVerbosity))
{
	FLogState& State = GetLogState();
	std::lock_guard Lock(State.Mutex);
	State.Categories.push_back(this);
	// A library loaded after SetGlobalVerbosity registers its categories late; without this they
	// would keep their defaults.
	if (State.bHasGlobalVerbosity)
	{
		Verbosity.store(std::min(State.GlobalVerbosity, CompileTimeVerbosity));
	}
}

FLogCategoryBase::~FLogCategoryBase()
{
	FLogState& State = GetLogState();
	std::lock_guard Lock(State.Mutex);
	State.Categories.erase(std::remove(State.Categories.begin(), State.Categories.end(), this), State.Categories.end());
}

void FLogCategoryBase::SetVerbosity(ELogVerbosity::Type NewVerbosity)
{
	// Capped at the compile-time limit, so asking for more detail than that has no effect. Takes
	// no lock, which lets SetGlobalVerbosity call it while holding the mutex.
	Verbosity.store(std::min(NewVerbosity, CompileTimeVerbosity), std::memory_order_relaxed);
}

FLogCategoryBase* FLogCategoryBase::Find(const FString& CategoryName)
{
	FLogState& State = GetLogState();
	std::lock_guard Lock(State.Mutex);
	for (FLogCategoryBase* Category : State.Categories)
	{
		if (Category->Name.Equals(CategoryName, ESearchCase::IgnoreCase))
		{
			// The lock ends on return, so the pointer is good only as long as the category itself
			// lives. With equal names, the one registered first is found.
			return Category;
		}
	}
	return nullptr;
}

void FLogCategoryBase::SetGlobalVerbosity(ELogVerbosity::Type NewVerbosity)
{
	FLogState& State = GetLogState();
	std::lock_guard Lock(State.Mutex);
	State.bHasGlobalVerbosity = true;
	State.GlobalVerbosity = NewVerbosity;
	// Overrides levels set per category earlier; a later SetVerbosity on one category still takes
	// effect.
	for (FLogCategoryBase* Category : State.Categories)
	{
		Category->SetVerbosity(NewVerbosity);
	}
}

void FOutputDeviceRedirector::AddOutputDevice(FOutputDevice* Device)
{
	FLogState& State = GetLogState();
	std::lock_guard Lock(State.Mutex);
	// Null is ignored, and a device added twice still gets each line once.
	if (Device && std::find(State.Devices.begin(), State.Devices.end(), Device) == State.Devices.end())
	{
		State.Devices.push_back(Device);
	}
}

void FOutputDeviceRedirector::RemoveOutputDevice(FOutputDevice* Device)
{
	FLogState& State = GetLogState();
	std::lock_guard Lock(State.Mutex);
	// Log holds the same mutex while it calls devices, so once this returns no call into the
	// device from there is still running.
	State.Devices.erase(std::remove(State.Devices.begin(), State.Devices.end(), Device), State.Devices.end());
}

void FOutputDeviceRedirector::SetStandardErrorEnabled(bool bEnabled)
{
	FLogState& State = GetLogState();
	std::lock_guard Lock(State.Mutex);
	State.bStandardError = bEnabled;
}

bool FOutputDeviceRedirector::IsStandardErrorEnabled() const
{
	FLogState& State = GetLogState();
	std::lock_guard Lock(State.Mutex);
	return State.bStandardError;
}

void FOutputDeviceRedirector::Log(const FLogLine& Line)
{
	FLogState& State = GetLogState();
	// Held across the whole output, so lines from several threads do not mix and devices are
	// called one at a time. The mutex is not recursive: a device must not log, or add or remove
	// devices, from within Serialize.
	std::lock_guard Lock(State.Mutex);
	if (State.bStandardError)
	{
		std::string Text = Line.Category.ToUtf8() + ": ";
		// The plain Log level is left unnamed: "LogCore: text", but "LogCore: Error: text".
		if (Line.Verbosity != ELogVerbosity::Log)
		{
			Text += FString(ToString(Line.Verbosity)).ToUtf8() + ": ";
		}
		Text += Line.Message.ToUtf8();
		Text += '\n';
		std::fwrite(Text.data(), 1, Text.size(), stderr);
	}
	for (FOutputDevice* Device : State.Devices)
	{
		Device->Serialize(Line);
	}
}

FOutputDeviceRedirector& GLog()
{
	static FOutputDeviceRedirector Redirector;
	return Redirector;
}

namespace HostPrivate
{
	void LogLine(const FLogCategoryBase& Category, ELogVerbosity::Type Verbosity, const FString& Message)
	{
		// Verbosity is not checked here; whatever arrives is sent out.
		FLogLine Line;
		Line.Category = Category.GetCategoryName();
		Line.Verbosity = Verbosity;
		Line.Message = Message;
		GLog().Log(Line);
	}

	uint64 NextDelegateHandleId()
	{
		// Starts at 1, so 0 is not handed out as an id.
		static std::atomic<uint64> Next{1};
		return Next.fetch_add(1);
	}
}

namespace
{
	std::atomic<bool> GContinueOnAssertion{false};
	std::atomic<int32> GAssertionFailures{0};
	std::mutex GLastFailureMutex;
	FString GLastFailure;
}

void FAssertionHandler::SetContinueOnFailure(bool bContinue)
{
	GContinueOnAssertion.store(bContinue);
}

bool FAssertionHandler::GetContinueOnFailure()
{
	return GContinueOnAssertion.load();
}

int32 FAssertionHandler::GetFailureCount()
{
	return GAssertionFailures.load();
}

FString FAssertionHandler::GetLastFailure()
{
	std::lock_guard Lock(GLastFailureMutex);
	return GLastFailure;
}

void FAssertionHandler::ResetFailures()
{
	// Count and text change under one lock here and in the failure handlers, so a reset cannot
	// fall between the two.
	std::lock_guard Lock(GLastFailureMutex);
	GAssertionFailures.store(0);
	GLastFailure.Empty();
}

void FAssertionHandler::OnFailed(const char* Expression, const char* File, int32 Line, const FString& Message)
{
	const FString ExpressionText(Expression);
	{
		// Released before logging, so a device that asks for the last failure while it handles the
		// message does not deadlock.
		std::lock_guard Lock(GLastFailureMutex);
		GLastFailure = ExpressionText;
		GAssertionFailures.fetch_add(1);
	}
	HOST_LOG(LogCore, Error, u"Assertion failed: %s [File:%s] [Line: %d] %s", ExpressionText, FString(File), Line, Message);
	// Recording and logging come first, so the message is out before the process aborts.
	if (!GContinueOnAssertion.load())
	{
		std::fflush(stderr);
		std::abort();
	}
}

void FAssertionHandler::OnEnsureFailed(const char* Expression, const char* File, int32 Line)
{
	// Counted like an assertion, so that a test host sees it, but it never stops the program.
	{
		std::lock_guard Lock(GLastFailureMutex);
		GLastFailure = FString(Expression);
		GAssertionFailures.fetch_add(1);
	}
	HOST_LOG(LogCore, Error, u"Ensure condition failed: %s [File:%s] [Line: %d]", FString(Expression), FString(File), Line);
}
