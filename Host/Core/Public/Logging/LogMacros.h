// Categorised logging. Every line goes to the output devices registered with GLog(); the
// redirector is thread-safe, so workers may log too.
#pragma once

#include "Containers/String.h"
#include "HAL/Platform.h"
#include "Logging/LogVerbosity.h"

#include <atomic>

class HOSTCORE_API FLogCategoryBase
{
public:
	FLogCategoryBase(const TCHAR* InName, ELogVerbosity::Type InDefaultVerbosity, ELogVerbosity::Type InCompileTimeVerbosity);
	~FLogCategoryBase();
	FLogCategoryBase(const FLogCategoryBase&) = delete;
	FLogCategoryBase& operator=(const FLogCategoryBase&) = delete;

	const FString& GetCategoryName() const { return Name; }
	ELogVerbosity::Type GetVerbosity() const { return Verbosity.load(std::memory_order_relaxed); }
	ELogVerbosity::Type GetDefaultVerbosity() const { return DefaultVerbosity; }
	ELogVerbosity::Type GetCompileTimeVerbosity() const { return CompileTimeVerbosity; }
	// Clamped to the compile-time verbosity.
	void SetVerbosity(ELogVerbosity::Type NewVerbosity);
	void ResetVerbosity() { SetVerbosity(DefaultVerbosity); }
	bool IsSuppressed(ELogVerbosity::Type LineVerbosity) const { return LineVerbosity > GetVerbosity(); }

	// Finds a live category by name, ignoring case.
	static FLogCategoryBase* Find(const FString& CategoryName);
	// Applies a verbosity to every live category (and remembers it for categories made later).
	static void SetGlobalVerbosity(ELogVerbosity::Type NewVerbosity);

private:
	FString Name;
	ELogVerbosity::Type DefaultVerbosity;
	ELogVerbosity::Type CompileTimeVerbosity;
	std::atomic<ELogVerbosity::Type> Verbosity;
};

template <ELogVerbosity::Type InDefaultVerbosity, ELogVerbosity::Type InCompileTimeVerbosity>
class FLogCategory : public FLogCategoryBase
{
public:
	static constexpr ELogVerbosity::Type CompileTimeVerbosity = InCompileTimeVerbosity;
	explicit FLogCategory(const TCHAR* InName) : FLogCategoryBase(InName, InDefaultVerbosity, InCompileTimeVerbosity) {}
};

struct FLogLine
{
	FString Category;
	ELogVerbosity::Type Verbosity = ELogVerbosity::Log;
	FString Message;
};

class HOSTCORE_API FOutputDevice
{
public:
	virtual ~FOutputDevice() = default;
	// May be called from any thread; the redirector serialises calls.
	virtual void Serialize(const FLogLine& Line) = 0;
};

class HOSTCORE_API FOutputDeviceRedirector
{
public:
	void AddOutputDevice(FOutputDevice* Device);
	void RemoveOutputDevice(FOutputDevice* Device);
	// The built-in device that prints "Category: Verbosity: Message" lines to stderr.
	void SetStandardErrorEnabled(bool bEnabled);
	bool IsStandardErrorEnabled() const;
	void Log(const FLogLine& Line);
};

HOSTCORE_API FOutputDeviceRedirector& GLog();

namespace HostPrivate
{
	HOSTCORE_API void LogLine(const FLogCategoryBase& Category, ELogVerbosity::Type Verbosity, const FString& Message);
}

#define HOST_DECLARE_LOG_CATEGORY(CategoryName, DefaultVerbosity, CompileTimeVerbosity) \
	extern FLogCategory<ELogVerbosity::DefaultVerbosity, ELogVerbosity::CompileTimeVerbosity> CategoryName;

#define HOST_DEFINE_LOG_CATEGORY(CategoryName) decltype(CategoryName) CategoryName(HOST_WIDE_LITERAL(#CategoryName));

#define HOST_DEFINE_LOG_CATEGORY_STATIC(CategoryName, DefaultVerbosity, CompileTimeVerbosity) \
	static FLogCategory<ELogVerbosity::DefaultVerbosity, ELogVerbosity::CompileTimeVerbosity> CategoryName(HOST_WIDE_LITERAL(#CategoryName));

#define HOST_LOG(CategoryName, Verbosity, Format, ...) \
	do \
	{ \
		if constexpr (ELogVerbosity::Verbosity <= std::remove_reference_t<decltype(CategoryName)>::CompileTimeVerbosity) \
		{ \
			if (!(CategoryName).IsSuppressed(ELogVerbosity::Verbosity)) \
			{ \
				HostPrivate::LogLine(CategoryName, ELogVerbosity::Verbosity, FString::Printf(Format, ##__VA_ARGS__)); \
			} \
		} \
	} while (0)

HOST_DECLARE_LOG_CATEGORY(LogCore, Log, All)
