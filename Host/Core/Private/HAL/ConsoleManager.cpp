/*
 * Keeps a process-wide registry of named int32 and float settings that can be looked up, listed
 * and changed from text. Registering a variable puts it on top of the stack for its name and
 * applies a startup setting already stored for that name; a startup setting stored later goes
 * straight to the visible variable. One mutex guards the ownership list, the name map and the
 * startup settings, while a variable's value sits in its own TConsoleVariableData and can be read
 * or set through the variable without that mutex.
 */
#include "HAL/ConsoleManager.h"

#include "../HostTextParse.h"
#include "Containers/Map.h"
#include "Logging/LogMacros.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

HOST_DEFINE_LOG_CATEGORY_STATIC(LogConsoleManager, Log, All);

IConsoleVariable::~IConsoleVariable() = default;
IConsoleManager::~IConsoleManager() = default;

namespace
{
	// Cuts off the fraction after making the value fit, since casting NaN or a float outside the
	// int32 range is undefined behaviour. So 2.9 gives 2, -2.9 gives -2, 3e9 gives 2147483520 and
	// NaN gives 0.
	int32 FloatToInt32(float Value)
	{
		if (std::isnan(Value))
		{
			return 0;
		}
		constexpr float MinValue = static_cast<float>(std::numeric_limits<int32>::min());
		// The largest float below 2^31; 2^31 itself does not fit.
		constexpr float MaxValue = 2147483520.0f;
		return static_cast<int32>(std::clamp(Value, MinValue, MaxValue));
	}

	// T is int32 or float: the ToText overloads and the if constexpr branches are written for
	// these two.
	template <typename T>
	class TConsoleVariable final : public IConsoleVariable
	{
	public:
		TConsoleVariable(const TCHAR* InName, T InDefault, const TCHAR* InHelp, uint32 InFlags)
			: Name(InName)
			, Help(InHelp)
			, Flags(InFlags)
			, DefaultValue(InDefault)
			, Data(InDefault)
		{
		}

		int32 GetInt() const override
		{
			if constexpr (std::is_same_v<T, int32>)
			{
				return Data.GetValueOnAnyThread();
			}
			else
			{
				return FloatToInt32(Data.GetValueOnAnyThread());
			}
		}
		float GetFloat() const override { return static_cast<float>(Data.GetValueOnAnyThread()); }
		FString GetString() const override { return ToText(Data.GetValueOnAnyThread()); }
		FString GetDefaultString() const override { return ToText(DefaultValue); }

		bool Set(const TCHAR* Value) override
		{
			if (!Value)
			{
				return false;
			}
			if constexpr (std::is_same_v<T, int32>)
			{
				int64 Parsed = 0;
				// Parsing into 64 bits lets a number beyond int32 be seen and refused instead of
				// wrapping: 2147483648 fits Parsed, exceeds the limit and returns false with Data
				// unchanged.
				if (!HostPrivate::ParseStrictInt64(FString(Value), Parsed) || Parsed < std::numeric_limits<int32>::min() || Parsed > std::numeric_limits<int32>::max())
				{
					return false;
				}
				Data.SetValue(static_cast<int32>(Parsed));
			}
			else
			{
				double Parsed = 0.0;
				// The range is checked before narrowing: 1e39 is a fine double but above the
				// largest float, so it is refused rather than cast.
				if (!HostPrivate::ParseStrictDouble(FString(Value), Parsed) || std::fabs(Parsed) > std::numeric_limits<float>::max())
				{
					return false;
				}
				Data.SetValue(static_cast<float>(Parsed));
			}
			return true;
		}
		// A float variable rounds whole numbers it cannot hold exactly: 16777217 is stored as
		// 16777216.
		void Set(int32 Value) override { Data.SetValue(static_cast<T>(Value)); }
		void Set(float Value) override
		{
			if constexpr (std::is_same_v<T, int32>)
			{
				Data.SetValue(FloatToInt32(Value));
			}
			else
			{
				Data.SetValue(Value);
			}
		}
		void ResetToDefault() override { Data.SetValue(DefaultValue); }

		const FString& GetName() const override { return Name; }
		const FString& GetHelp() const override { return Help; }
		uint32 GetFlags() const override { return Flags; }

		// Hands out the variable's own storage, so the pointer must not outlive the variable. A
		// float variable answers null instead of converting.
		TConsoleVariableData<int32>* AsVariableInt() override
		{
			if constexpr (std::is_same_v<T, int32>)
			{
				return &Data;
			}
			else
			{
				return nullptr;
			}
		}
		TConsoleVariableData<float>* AsVariableFloat() override
		{
			if constexpr (std::is_same_v<T, float>)
			{
				return &Data;
			}
			else
			{
				return nullptr;
			}
		}

	private:
		static FString ToText(int32 Value) { return FString::FromInt(Value); }
		static FString ToText(float Value) { return HostPrivate::FloatToString(Value); }

		FString Name;
		FString Help;
		uint32 Flags;
		T DefaultValue;
		TConsoleVariableData<T> Data;
	};

	class FConsoleManager final : public IConsoleManager
	{
	public:
		IConsoleVariable* RegisterConsoleVariable(const TCHAR* Name, int32 DefaultValue, const TCHAR* Help, uint32 Flags) override
		{
			return Add(std::make_unique<TConsoleVariable<int32>>(Name, DefaultValue, Help, Flags));
		}
		IConsoleVariable* RegisterConsoleVariable(const TCHAR* Name, float DefaultValue, const TCHAR* Help, uint32 Flags) override
		{
			return Add(std::make_unique<TConsoleVariable<float>>(Name, DefaultValue, Help, Flags));
		}

		void UnregisterConsoleObject(IConsoleVariable* Variable) override
		{
			if (!Variable)
			{
				return;
			}
			// Declared outside the locked block so that the variable is destroyed after the mutex
			// is released.
			std::unique_ptr<IConsoleVariable> Removed;
			{
				std::lock_guard Lock(Mutex);
				// Compares addresses only, so a pointer that is not registered is ignored without
				// being dereferenced.
				const auto It = std::find_if(Owned.begin(), Owned.end(), [Variable](const std::unique_ptr<IConsoleVariable>& Entry) { return Entry.get() == Variable; });
				if (It == Owned.end())
				{
					return;
				}
				TArray<IConsoleVariable*>& Stack = ByName[Variable->GetName()];
				Stack.RemoveAt(Stack.Find(Variable));
				// An empty stack must leave the map, because FindLocked and
				// GetConsoleVariableNames call Last() without checking.
				if (Stack.IsEmpty())
				{
					ByName.Remove(Variable->GetName());
				}
				Removed = std::move(*It);
				Owned.erase(It);
			}
		}

		// The manager keeps ownership; the returned pointer is valid until that variable is
		// unregistered.
		IConsoleVariable* FindConsoleVariable(const TCHAR* Name) const override
		{
			if (!Name)
			{
				return nullptr;
			}
			std::lock_guard Lock(Mutex);
			return FindLocked(FString(Name));
		}

		TArray<FString> GetConsoleVariableNames() const override
		{
			TArray<FString> Names;
			{
				std::lock_guard Lock(Mutex);
				for (const auto& Pair : ByName)
				{
					// Keys ignore case, so the spelling is taken from the visible variable: with
					// "a.B" hidden by "A.b", the list holds "A.b" once.
					Names.Add(Pair.Value.Last()->GetName());
				}
			}
			Names.Sort([](const FString& A, const FString& B) { return A.Compare(B, ESearchCase::IgnoreCase) < 0; });
			return Names;
		}

		bool ProcessSetting(const FString& Name, const FString& Value) override
		{
			// Held through the Set as well, so that another thread cannot unregister and destroy
			// the variable between lookup and use.
			std::lock_guard Lock(Mutex);
			IConsoleVariable* Variable = FindLocked(Name);
			if (!Variable)
			{
				HOST_LOG(LogConsoleManager, Warning, u"Setting '%s': no console variable has this name.", Name);
				return false;
			}
			return ApplyLocked(*Variable, Value);
		}

		void SetStartupSetting(const FString& Name, const FString& Value) override
		{
			std::lock_guard Lock(Mutex);
			// Stored even when no variable has the name yet or the value is refused below; Add
			// looks it up at registration.
			StartupSettings.Add(Name, Value);
			if (IConsoleVariable* Variable = FindLocked(Name))
			{
				ApplyLocked(*Variable, Value);
			}
		}

		void ClearStartupSettings() override
		{
			std::lock_guard Lock(Mutex);
			StartupSettings.Empty();
		}

	private:
		IConsoleVariable* Add(std::unique_ptr<IConsoleVariable> Variable)
		{
			IConsoleVariable* Raw = Variable.get();
			std::lock_guard Lock(Mutex);
			TArray<IConsoleVariable*>& Stack = ByName.FindOrAdd(Raw->GetName());
			if (!Stack.IsEmpty())
			{
				HOST_LOG(LogConsoleManager, Warning, u"Console variable '%s' is registered twice; the newer registration hides the older one until it is unregistered.", Raw->GetName());
			}
			Stack.Add(Raw);
			Owned.push_back(std::move(Variable));
			// Done under the same lock as the insertion, so no lookup through the manager finds
			// the variable before its startup value was tried.
			if (const FString* Startup = StartupSettings.Find(Raw->GetName()))
			{
				ApplyLocked(*Raw, *Startup);
			}
			return Raw;
		}

		// The mutex is not recursive: code that already holds it must call this and not
		// FindConsoleVariable, which would lock it again.
		IConsoleVariable* FindLocked(const FString& Name) const
		{
			const TArray<IConsoleVariable*>* Stack = ByName.Find(Name);
			return Stack ? Stack->Last() : nullptr;
		}

		bool ApplyLocked(IConsoleVariable& Variable, const FString& Value)
		{
			// The flag is enforced here, for settings that arrive as text through the manager; the
			// variable's own Set methods do not test it.
			if (Variable.GetFlags() & ECVF_ReadOnly)
			{
				HOST_LOG(LogConsoleManager, Warning, u"Setting '%s': the console variable is read-only.", Variable.GetName());
				return false;
			}
			if (!Variable.Set(Value))
			{
				HOST_LOG(LogConsoleManager, Warning, u"Setting '%s': '%s' is not a valid value; it stays %s.", Variable.GetName(), Value, Variable.GetString());
				return false;
			}
			return true;
		}

		mutable std::mutex Mutex;
		std::vector<std::unique_ptr<IConsoleVariable>> Owned;
		// The last entry of each stack is the visible variable of that name.
		TMap<FString, TArray<IConsoleVariable*>, FStringIgnoreCaseKeyFuncs> ByName;
		TMap<FString, FString, FStringIgnoreCaseKeyFuncs> StartupSettings;
	};
}

IConsoleManager& IConsoleManager::Get()
{
	// Never destroyed: libraries unloaded at exit still unregister their variables.
	static FConsoleManager* Manager = new FConsoleManager();
	return *Manager;
}
