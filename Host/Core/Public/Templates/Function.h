// Function objects. TFunction is copyable; TUniqueFunction accepts move-only closures.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

// Wraps callables of any type behind one call signature. The copyable form is plain std::function;
// the move-only form keeps its callable on the heap behind a small virtual base, so a call runs
// from operator() through Callable to the stored Func.
template <typename Signature>
using TFunction = std::function<Signature>;

template <typename Signature>
class TUniqueFunction;

template <typename Ret, typename... Args>
class TUniqueFunction<Ret(Args...)>
{
	struct FCallableBase
	{
		virtual ~FCallableBase() = default;
		virtual Ret Call(Args... InArgs) = 0;
	};

	template <typename F>
	struct TCallable final : FCallableBase
	{
		explicit TCallable(F&& InFunc) : Func(std::move(InFunc)) {}
		Ret Call(Args... InArgs) override { return Func(std::forward<Args>(InArgs)...); }
		F Func;
	};

public:
	TUniqueFunction() = default;
	TUniqueFunction(std::nullptr_t) {}

	// The first condition keeps this template from competing with the move constructor; the second
	// rejects callables whose result does not convert to Ret.
	template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TUniqueFunction> && std::is_invocable_r_v<Ret, std::decay_t<F>&, Args...>>>
	TUniqueFunction(F&& InFunc)
		: Callable(std::make_unique<TCallable<std::decay_t<F>>>(std::decay_t<F>(std::forward<F>(InFunc))))
	{
	}

	TUniqueFunction(TUniqueFunction&&) = default;
	TUniqueFunction& operator=(TUniqueFunction&&) = default;
	TUniqueFunction(const TUniqueFunction&) = delete;
	TUniqueFunction& operator=(const TUniqueFunction&) = delete;

	// Requires a set function: an empty one has no Callable to dereference.
	Ret operator()(Args... InArgs) const { return Callable->Call(std::forward<Args>(InArgs)...); }
	explicit operator bool() const { return Callable != nullptr; }
	bool IsSet() const { return Callable != nullptr; }
	void Reset() { Callable.reset(); }

private:
	std::unique_ptr<FCallableBase> Callable;
};
