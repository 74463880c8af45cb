// Single-cast and multicast delegates. A delegate that is not bound does nothing when executed
// through ExecuteIfBound; callers never need to check first.
#pragma once

#include "HAL/Platform.h"
#include "Templates/Function.h"

#include <atomic>
#include <utility>
#include <vector>

template <typename Signature>
class TDelegate;

template <typename Ret, typename... Args>
class TDelegate<Ret(Args...)>
{
public:
	TDelegate() = default;

	template <typename F>
	static TDelegate CreateLambda(F&& Func)
	{
		TDelegate Result;
		Result.Func = std::forward<F>(Func);
		return Result;
	}
	template <typename F>
	void BindLambda(F&& Func)
	{
		this->Func = std::forward<F>(Func);
	}
	void Unbind() { Func = nullptr; }
	bool IsBound() const { return static_cast<bool>(Func); }

	Ret Execute(Args... InArgs) const { return Func(std::forward<Args>(InArgs)...); }
	// Runs the delegate when bound; true when it ran.
	bool ExecuteIfBound(Args... InArgs) const
	{
		if (Func)
		{
			Func(std::forward<Args>(InArgs)...);
			return true;
		}
		return false;
	}

private:
	std::function<Ret(Args...)> Func;
};

class FDelegateHandle
{
public:
	FDelegateHandle() = default;
	explicit FDelegateHandle(uint64 InId) : Id(InId) {}
	bool IsValid() const { return Id != 0; }
	void Reset() { Id = 0; }
	bool operator==(const FDelegateHandle& Other) const { return Id == Other.Id; }

private:
	uint64 Id = 0;
};

namespace HostPrivate
{
	HOSTCORE_API uint64 NextDelegateHandleId();
}

template <typename Signature>
class TMulticastDelegate;

// Listeners are called in the order they were added. Used on the game thread.
template <typename... Args>
class TMulticastDelegate<void(Args...)>
{
public:
	using FDelegate = TDelegate<void(Args...)>;

	FDelegateHandle Add(const FDelegate& Delegate)
	{
		const FDelegateHandle Handle(HostPrivate::NextDelegateHandleId());
		Listeners.push_back({Handle, Delegate});
		return Handle;
	}
	template <typename F>
	FDelegateHandle AddLambda(F&& Func)
	{
		return Add(FDelegate::CreateLambda(std::forward<F>(Func)));
	}
	bool Remove(FDelegateHandle Handle)
	{
		for (auto It = Listeners.begin(); It != Listeners.end(); ++It)
		{
			if (It->Handle == Handle)
			{
				Listeners.erase(It);
				return true;
			}
		}
		return false;
	}
	void Clear() { Listeners.clear(); }
	bool IsBound() const { return !Listeners.empty(); }

	void Broadcast(Args... InArgs) const
	{
		// A copy, so a listener may remove itself or others while being called.
		const std::vector<FListener> Snapshot = Listeners;
		for (const FListener& Listener : Snapshot)
		{
			Listener.Delegate.ExecuteIfBound(InArgs...);
		}
	}

private:
	struct FListener
	{
		FDelegateHandle Handle;
		FDelegate Delegate;
	};
	std::vector<FListener> Listeners;
};
