// Promises and futures. A promise may carry a completion callback, which SetValue runs on the
// thread that fulfils the promise, after the value is stored and waiters are woken.
//
// Threads: a promise is fulfilled once, from any thread; its futures may be read and waited on
// from any thread.
#pragma once

#include "HAL/Platform.h"
#include "Misc/AssertionMacros.h"
#include "Templates/Function.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace HostPrivate
{
	struct FVoidValue
	{
	};

	template <typename T>
	class TPromiseState
	{
	public:
		using FStorage = std::conditional_t<std::is_void_v<T>, FVoidValue, T>;

		explicit TPromiseState(TUniqueFunction<void()>&& InCallback) : Callback(std::move(InCallback)) {}

		// False when a value was already set.
		template <typename... ArgTypes>
		bool Emplace(ArgTypes&&... Args)
		{
			TUniqueFunction<void()> ToRun;
			{
				std::lock_guard Lock(Mutex);
				if (Value.has_value())
				{
					return false;
				}
				Value.emplace(std::forward<ArgTypes>(Args)...);
				ToRun = std::move(Callback);
			}
			Ready.notify_all();
			if (ToRun)
			{
				ToRun();
			}
			return true;
		}

		bool IsReady() const
		{
			std::lock_guard Lock(Mutex);
			return Value.has_value();
		}
		void Wait() const
		{
			std::unique_lock Lock(Mutex);
			Ready.wait(Lock, [this] { return Value.has_value(); });
		}
		bool WaitFor(double Seconds) const
		{
			std::unique_lock Lock(Mutex);
			return Ready.wait_for(Lock, std::chrono::duration<double>(Seconds), [this] { return Value.has_value(); });
		}
		// Waits first. The value stays in the state.
		const FStorage& Get() const
		{
			Wait();
			std::lock_guard Lock(Mutex);
			return *Value;
		}

	private:
		mutable std::mutex Mutex;
		mutable std::condition_variable Ready;
		std::optional<FStorage> Value;
		TUniqueFunction<void()> Callback;
	};
}

template <typename T>
class TFuture
{
public:
	TFuture() = default;
	explicit TFuture(std::shared_ptr<HostPrivate::TPromiseState<T>> InState) : State(std::move(InState)) {}

	bool IsValid() const { return State != nullptr; }
	bool IsReady() const { return State && State->IsReady(); }
	void Wait() const { State->Wait(); }
	// True when the value arrived within the time.
	bool WaitFor(double Seconds) const { return State->WaitFor(Seconds); }

	// Waits for the value.
	decltype(auto) Get() const
	{
		if constexpr (std::is_void_v<T>)
		{
			State->Wait();
		}
		else
		{
			return static_cast<const T&>(State->Get());
		}
	}

private:
	std::shared_ptr<HostPrivate::TPromiseState<T>> State;
};

template <typename T>
class TPromise
{
public:
	TPromise() : State(std::make_shared<HostPrivate::TPromiseState<T>>(TUniqueFunction<void()>())) {}
	// CompletionCallback runs inside SetValue, on the fulfilling thread.
	explicit TPromise(TUniqueFunction<void()>&& CompletionCallback) : State(std::make_shared<HostPrivate::TPromiseState<T>>(std::move(CompletionCallback))) {}

	TPromise(TPromise&&) noexcept = default;
	TPromise& operator=(TPromise&&) noexcept = default;
	TPromise(const TPromise&) = delete;
	TPromise& operator=(const TPromise&) = delete;

	// Once per promise.
	TFuture<T> GetFuture()
	{
		checkf(!bFutureRetrieved, u"The future of a promise can be taken once");
		bFutureRetrieved = true;
		return TFuture<T>(State);
	}

	using FStorage = typename HostPrivate::TPromiseState<T>::FStorage;

	void SetValue()
		requires std::is_void_v<T>
	{
		Fulfil(State->Emplace());
	}
	void SetValue(const FStorage& Value)
		requires(!std::is_void_v<T>)
	{
		Fulfil(State->Emplace(Value));
	}
	void SetValue(FStorage&& Value)
		requires(!std::is_void_v<T>)
	{
		Fulfil(State->Emplace(std::move(Value)));
	}
	template <typename... ArgTypes>
	void EmplaceValue(ArgTypes&&... Args)
	{
		Fulfil(State->Emplace(std::forward<ArgTypes>(Args)...));
	}

private:
	std::shared_ptr<HostPrivate::TPromiseState<T>> State;
	bool bFutureRetrieved = false;

	static void Fulfil(bool bFirstValue) { checkf(bFirstValue, u"A promise is fulfilled once"); }
};

// Runs Callable and fulfils Promise with its result.
template <typename ResultType, typename CallableType>
void SetPromise(TPromise<ResultType>& Promise, CallableType&& Callable)
{
	if constexpr (std::is_void_v<ResultType>)
	{
		std::forward<CallableType>(Callable)();
		Promise.SetValue();
	}
	else
	{
		Promise.SetValue(std::forward<CallableType>(Callable)());
	}
}
