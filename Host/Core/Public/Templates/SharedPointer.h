// Shared ownership with thread-safe reference counts (a thin layer over std::shared_ptr).
#pragma once

#include "HAL/Platform.h"

#include <memory>
#include <utility>

// Wraps std::shared_ptr and std::weak_ptr behind the host's pointer names. Conversions and casts
// pass the standard pointer along through ToStd, so the handles they produce share one reference
// count. TWeakPtr observes an object without keeping it alive and is pinned for use, while
// TSharedFromThis makes further owners from inside the object.
template <typename T>
class TWeakPtr;

template <typename T>
class TSharedPtr
{
public:
	TSharedPtr() = default;
	TSharedPtr(std::nullptr_t) {}
	// Starts a new reference count, so the object must not have an owner yet; a second count would
	// delete it twice.
	explicit TSharedPtr(T* InObject) : Ptr(InObject) {}
	TSharedPtr(std::shared_ptr<T> InPtr) : Ptr(std::move(InPtr)) {}

	template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
	TSharedPtr(const TSharedPtr<U>& Other) : Ptr(Other.ToStd())
	{
	}
	template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
	TSharedPtr(TSharedPtr<U>&& Other) : Ptr(std::move(Other).ToStd())
	{
	}

	bool IsValid() const { return Ptr != nullptr; }
	explicit operator bool() const { return Ptr != nullptr; }
	T* Get() const { return Ptr.get(); }
	T* operator->() const { return Ptr.get(); }
	T& operator*() const { return *Ptr; }
	void Reset() { Ptr.reset(); }

	// Number of strong references, this one included; 0 for a null pointer.
	int32 GetSharedReferenceCount() const { return static_cast<int32>(Ptr.use_count()); }
	// False for a null pointer, whose count is 0. Weak references are not counted.
	bool IsUnique() const { return Ptr.use_count() == 1; }

	const std::shared_ptr<T>& ToStd() const& { return Ptr; }
	// Lets the converting move constructor take over the reference without raising and lowering
	// the count.
	std::shared_ptr<T> ToStd() && { return std::move(Ptr); }

	template <typename U>
	bool operator==(const TSharedPtr<U>& Other) const { return Ptr == Other.ToStd(); }
	bool operator==(std::nullptr_t) const { return Ptr == nullptr; }

private:
	std::shared_ptr<T> Ptr;
};

template <typename T>
class TWeakPtr
{
public:
	TWeakPtr() = default;
	TWeakPtr(const TSharedPtr<T>& Shared) : Ptr(Shared.ToStd()) {}
	// Checks and takes the reference in one step, giving null once the last owner is gone. After a
	// bare IsValid the object could still die before its use.
	TSharedPtr<T> Pin() const { return TSharedPtr<T>(Ptr.lock()); }
	bool IsValid() const { return !Ptr.expired(); }
	void Reset() { Ptr.reset(); }

private:
	std::weak_ptr<T> Ptr;
};

template <typename T, typename... ArgTypes>
TSharedPtr<T> MakeShared(ArgTypes&&... Args)
{
	return TSharedPtr<T>(std::make_shared<T>(std::forward<ArgTypes>(Args)...));
}

template <typename To, typename From>
TSharedPtr<To> StaticCastSharedPtr(const TSharedPtr<From>& InPtr)
{
	return TSharedPtr<To>(std::static_pointer_cast<To>(InPtr.ToStd()));
}

// Lets an object owned through TSharedPtr hand out further strong references to itself.
template <typename T>
class TSharedFromThis : public std::enable_shared_from_this<T>
{
public:
	// Throws std::bad_weak_ptr while no TSharedPtr owns the object, as in its own constructor.
	TSharedPtr<T> AsShared() { return TSharedPtr<T>(this->shared_from_this()); }
	TSharedPtr<const T> AsShared() const { return TSharedPtr<const T>(this->shared_from_this()); }

	// Whether some TSharedPtr owns this object already.
	bool DoesSharedInstanceExist() const { return !this->weak_from_this().expired(); }

protected:
	TSharedFromThis() = default;
	// A copy is a separate object with its own owners, so the link to the source's count is not
	// copied.
	TSharedFromThis(const TSharedFromThis&) {}
	TSharedFromThis& operator=(const TSharedFromThis&) { return *this; }
	~TSharedFromThis() = default;
};
