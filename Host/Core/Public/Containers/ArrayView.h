// Non-owning view of contiguous elements: a pointer and an int32 count.
#pragma once

#include "Containers/Array.h"

// Passes a range of elements around without copying them; the array behind it must outlive the
// view and must not reallocate meanwhile, since the view keeps the old pointer and count.
template <typename T>
class TArrayView
{
public:
	TArrayView() = default;
	TArrayView(T* InData, int32 InNum) : DataPtr(InData), Count(InNum) {}
	// The pointer conversion decides what is accepted: a TArray<int32> can become a
	// TArrayView<const int32>.
	template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
	TArrayView(TArray<U>& Array) : DataPtr(Array.GetData()), Count(Array.Num())
	{
	}
	template <typename U, typename = std::enable_if_t<std::is_convertible_v<const U*, T*>>>
	TArrayView(const TArray<U>& Array) : DataPtr(Array.GetData()), Count(Array.Num())
	{
	}

	T* GetData() const { return DataPtr; }
	int32 Num() const { return Count; }
	bool IsEmpty() const { return Count == 0; }
	T& operator[](int32 Index) const { return DataPtr[Index]; }
	T* begin() const { return DataPtr; }
	T* end() const { return DataPtr + Count; }

private:
	T* DataPtr = nullptr;
	int32 Count = 0;
};

template <typename T>
TArrayView<T> MakeArrayView(T* Data, int32 Num)
{
	return TArrayView<T>(Data, Num);
}
