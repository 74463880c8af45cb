// Console variables: named int32 and float settings with help text.
//
// A library declares its variables as static TAutoConsoleVariable objects: they register when
// the library loads and unregister when it unloads. Values may be read on any thread (atomics);
// the host, tests and a host program's command line change them through the console manager.
// Names are compared ignoring case.
//
// Threads: registration, lookup and setting are safe from any thread. A pointer returned by
// FindConsoleVariable stays valid until its variable unregisters (its library unloads).
#pragma once

#include "Containers/Array.h"
#include "Containers/String.h"
#include "HAL/Platform.h"

#include <atomic>
#include <type_traits>

enum EConsoleVariableFlags : uint32
{
	ECVF_Default = 0x0,
	// Meant for development; reported, not enforced.
	ECVF_Cheat = 0x1,
	// Code may change it, settings (ProcessSetting, startup settings) may not.
	ECVF_ReadOnly = 0x4,
};

// The value of a variable as readers see it.
template <typename T>
class TConsoleVariableData
{
	static_assert(std::is_same_v<T, int32> || std::is_same_v<T, float>, "console variables are int32 or float");

public:
	explicit TConsoleVariableData(T InValue) : Value(InValue) {}

	T GetValueOnAnyThread() const { return Value.load(std::memory_order_relaxed); }
	T GetValueOnGameThread() const { return GetValueOnAnyThread(); }
	void SetValue(T NewValue) { Value.store(NewValue, std::memory_order_relaxed); }

private:
	std::atomic<T> Value;
};

class HOSTCORE_API IConsoleVariable
{
public:
	virtual ~IConsoleVariable();

	// The value converted: a float is truncated (and clamped) to int32, an int32 widened to float.
	virtual int32 GetInt() const = 0;
	virtual float GetFloat() const = 0;
	// Decimal text; a float keeps a fraction part ("20.0", "0.25").
	virtual FString GetString() const = 0;

	// Parses Value as the variable's type (blanks around it are ignored). False, and the value
	// unchanged, when it does not parse, is out of range or is not finite.
	virtual bool Set(const TCHAR* Value) = 0;
	bool Set(const FString& Value) { return Set(*Value); }
	virtual void Set(int32 Value) = 0;
	virtual void Set(float Value) = 0;
	virtual void ResetToDefault() = 0;

	virtual const FString& GetName() const = 0;
	virtual const FString& GetHelp() const = 0;
	virtual uint32 GetFlags() const = 0;
	virtual FString GetDefaultString() const = 0;

	// The typed value, or null when the variable has the other type.
	virtual TConsoleVariableData<int32>* AsVariableInt() { return nullptr; }
	virtual TConsoleVariableData<float>* AsVariableFloat() { return nullptr; }
};

class HOSTCORE_API IConsoleManager
{
public:
	// The process-wide manager; it lives until the process ends.
	static IConsoleManager& Get();

	virtual ~IConsoleManager();

	// Registers a variable (the manager owns it until UnregisterConsoleObject). When the name is
	// taken, a Warning is logged and the new variable hides the older one until it unregisters.
	// A startup setting of the same name is applied to the new variable.
	virtual IConsoleVariable* RegisterConsoleVariable(const TCHAR* Name, int32 DefaultValue, const TCHAR* Help, uint32 Flags = ECVF_Default) = 0;
	virtual IConsoleVariable* RegisterConsoleVariable(const TCHAR* Name, float DefaultValue, const TCHAR* Help, uint32 Flags = ECVF_Default) = 0;
	// Removes and destroys the variable; null or unknown pointers are ignored.
	virtual void UnregisterConsoleObject(IConsoleVariable* Variable) = 0;

	// Null when no variable has this name (ignoring case).
	virtual IConsoleVariable* FindConsoleVariable(const TCHAR* Name) const = 0;
	IConsoleVariable* FindConsoleVariable(const FString& Name) const { return FindConsoleVariable(*Name); }
	// Names of the registered variables, sorted ignoring case.
	virtual TArray<FString> GetConsoleVariableNames() const = 0;

	// Sets a registered variable from text, as a host setting. False, with a Warning saying why,
	// when no variable has the name, it is read-only or the value does not parse.
	virtual bool ProcessSetting(const FString& Name, const FString& Value) = 0;

	// For a host command line read before the libraries that register the variables are loaded:
	// applied at once when the variable exists, and again whenever a variable of that name
	// registers, until ClearStartupSettings.
	virtual void SetStartupSetting(const FString& Name, const FString& Value) = 0;
	virtual void ClearStartupSettings() = 0;
};

// A variable owned by a static object of a library: registered by the constructor, unregistered
// by the destructor.
template <typename T>
class TAutoConsoleVariable
{
	static_assert(std::is_same_v<T, int32> || std::is_same_v<T, float>, "console variables are int32 or float");

public:
	TAutoConsoleVariable(const TCHAR* Name, T DefaultValue, const TCHAR* Help, uint32 Flags = ECVF_Default)
		: Variable(IConsoleManager::Get().RegisterConsoleVariable(Name, DefaultValue, Help, Flags))
	{
		if constexpr (std::is_same_v<T, int32>)
		{
			Data = Variable->AsVariableInt();
		}
		else
		{
			Data = Variable->AsVariableFloat();
		}
	}
	~TAutoConsoleVariable() { IConsoleManager::Get().UnregisterConsoleObject(Variable); }

	TAutoConsoleVariable(const TAutoConsoleVariable&) = delete;
	TAutoConsoleVariable& operator=(const TAutoConsoleVariable&) = delete;

	T GetValueOnAnyThread() const { return Data->GetValueOnAnyThread(); }
	T GetValueOnGameThread() const { return Data->GetValueOnAnyThread(); }

	IConsoleVariable* AsVariable() const { return Variable; }
	IConsoleVariable* operator->() const { return Variable; }

private:
	IConsoleVariable* Variable;
	TConsoleVariableData<T>* Data = nullptr;
};
