// Dynamic array with the host's interface. Sizes are int32, as everywhere in the host.
#pragma once

#include "HAL/Platform.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace HostPrivate
{
	// Growing a byte buffer must not zero-fill: the bytes are overwritten right after.
	template <typename T>
	struct TDefaultInitAllocator : std::allocator<T>
	{
		// Vector rebinds its allocator before use, and the rebind of std::allocator would lead
		// back to std::allocator. Naming this template again keeps the two construct overloads in
		// play.
		template <typename U>
		struct rebind
		{
			using other = TDefaultInitAllocator<U>;
		};
		TDefaultInitAllocator() = default;
		template <typename U>
		TDefaultInitAllocator(const TDefaultInitAllocator<U>&) noexcept
		{
		}
		// Reached when vector makes an element without a value, as in resize(n). The missing
		// parentheses after U matter: an int32 stays indeterminate here, where U() would write a
		// zero.
		template <typename U>
		void construct(U* Ptr) noexcept(std::is_nothrow_default_constructible_v<U>)
		{
			::new (static_cast<void*>(Ptr)) U;
		}
		// Every construction with arguments comes here, so copies, moves and resize(n, Value) set
		// the element as usual.
		template <typename U, typename... ArgTypes>
		void construct(U* Ptr, ArgTypes&&... Args)
		{
			::new (static_cast<void*>(Ptr)) U(std::forward<ArgTypes>(Args)...);
		}
	};

	// Only trivially default constructible types get the special allocator; for other types, such
	// as FString, the constructor has to run anyway and the standard one serves.
	template <typename T>
	using TArrayStorage = std::conditional_t<std::is_trivially_default_constructible_v<T>, std::vector<T, TDefaultInitAllocator<T>>, std::vector<T>>;
}

// A vector behind int32 sizes and indices. Element access and removal do no range check of their
// own; ask IsValidIndex first where an index is in doubt. Growth past Max() moves the elements,
// which ends pointers, references and iterators taken earlier.
template <typename T>
class TArray
{
public:
	using ElementType = T;
	using StorageType = HostPrivate::TArrayStorage<T>;
	using iterator = typename StorageType::iterator;
	using const_iterator = typename StorageType::const_iterator;

	TArray() = default;
	TArray(std::initializer_list<T> Init) : Data(Init.begin(), Init.end()) {}
	TArray(const T* Ptr, int32 Count) : Data(Ptr, Ptr + Count) {}

	int32 Num() const { return static_cast<int32>(Data.size()); }
	bool IsEmpty() const { return Data.empty(); }
	int32 Max() const { return static_cast<int32>(Data.capacity()); }
	// Takes int64 so that an index too large for int32 is rejected instead of being cut down to
	// one that looks valid.
	bool IsValidIndex(int64 Index) const { return Index >= 0 && Index < static_cast<int64>(Data.size()); }
	SIZE_T GetAllocatedSize() const { return Data.capacity() * sizeof(T); }
	static constexpr SIZE_T GetTypeSize() { return sizeof(T); }

	T* GetData() { return Data.data(); }
	const T* GetData() const { return Data.data(); }

	T& operator[](int64 Index) { return Data[static_cast<SIZE_T>(Index)]; }
	const T& operator[](int64 Index) const { return Data[static_cast<SIZE_T>(Index)]; }
	// Counts back from the end: with 5 elements, Last(1) is index 3. The array must hold more than
	// IndexFromEnd elements.
	T& Last(int32 IndexFromEnd = 0) { return Data[Data.size() - 1 - IndexFromEnd]; }
	const T& Last(int32 IndexFromEnd = 0) const { return Data[Data.size() - 1 - IndexFromEnd]; }
	T& Top() { return Last(); }
	const T& Top() const { return Last(); }

	int32 Add(const T& Item)
	{
		Data.push_back(Item);
		return Num() - 1;
	}
	int32 Add(T&& Item)
	{
		Data.push_back(std::move(Item));
		return Num() - 1;
	}
	template <typename... ArgTypes>
	int32 Emplace(ArgTypes&&... Args)
	{
		Data.emplace_back(std::forward<ArgTypes>(Args)...);
		return Num() - 1;
	}
	template <typename... ArgTypes>
	T& Emplace_GetRef(ArgTypes&&... Args)
	{
		return Data.emplace_back(std::forward<ArgTypes>(Args)...);
	}
	// Searches the whole array with ==, so the cost grows with its length; returns the index of
	// the first equal element or of the new one.
	int32 AddUnique(const T& Item)
	{
		const int32 Existing = Find(Item);
		return Existing != INDEX_NONE ? Existing : Add(Item);
	}
	T& AddDefaulted_GetRef() { return Data.emplace_back(); }
	// Returns the index of the first new element: with 3 present, AddDefaulted(2) returns 3 and
	// leaves 5. Class types are default-constructed; trivial ones must be written before they are
	// read.
	int32 AddDefaulted(int32 Count = 1)
	{
		const int32 First = Num();
		Data.resize(Data.size() + Count);
		return First;
	}
	// New elements of trivial types are left uninitialised.
	int32 AddUninitialized(int32 Count = 1) { return AddDefaulted(Count); }
	int32 AddZeroed(int32 Count = 1)
	{
		const int32 First = Num();
		// The explicit T{} sends the new elements through the constructor with arguments; without
		// it, trivial types would stay unset.
		Data.resize(Data.size() + Count, T{});
		return First;
	}

	// Shrinking destroys the tail but keeps the allocation. Growing follows the same rule as
	// AddDefaulted.
	void SetNum(int32 NewNum) { Data.resize(NewNum); }
	void SetNumUninitialized(int32 NewNum) { Data.resize(NewNum); }
	void SetNumZeroed(int32 NewNum)
	{
		const SIZE_T Old = Data.size();
		Data.resize(NewNum);
		// Fills only the added tail and leaves old values alone: going from 4 to 6 clears indices
		// 4 and 5. When shrinking there is no tail to fill.
		if (static_cast<SIZE_T>(NewNum) > Old)
		{
			std::fill(Data.begin() + Old, Data.end(), T{});
		}
	}
	void Init(const T& Value, int32 Count) { Data.assign(Count, Value); }
	void Reserve(int32 Count) { Data.reserve(Count); }

	// Removes every element but keeps the allocation.
	void Reset(int32 NewSize = 0)
	{
		Data.clear();
		if (NewSize > 0)
		{
			// Reserving after the clear means a reallocation has no elements to move.
			Data.reserve(NewSize);
		}
	}
	// Removes every element and releases the allocation beyond Slack.
	void Empty(int32 Slack = 0)
	{
		// Clearing alone would keep the capacity, so the contents are swapped into a local vector,
		// which frees the old buffer on return.
		StorageType Fresh;
		Fresh.reserve(Slack);
		Data.swap(Fresh);
	}
	void Shrink() { Data.shrink_to_fit(); }

	// Later elements move down and keep their order: RemoveAt(1, 2) on A B C D leaves A D. Index +
	// Count must not exceed Num().
	void RemoveAt(int32 Index, int32 Count = 1) { Data.erase(Data.begin() + Index, Data.begin() + Index + Count); }
	// Index may run from 0 to Num(); Num() itself appends.
	void Insert(const T& Item, int32 Index) { Data.insert(Data.begin() + Index, Item); }
	void Insert(T&& Item, int32 Index) { Data.insert(Data.begin() + Index, std::move(Item)); }
	T Pop()
	{
		// The element is moved out first because pop_back destroys it. The array must not be
		// empty.
		T Result = std::move(Data.back());
		Data.pop_back();
		return Result;
	}

	void Append(const TArray& Other) { Data.insert(Data.end(), Other.Data.begin(), Other.Data.end()); }
	void Append(TArray&& Other)
	{
		// Moves element by element behind the existing ones. The clear then drops the moved-from
		// leftovers, so Other ends empty but keeps its buffer.
		Data.insert(Data.end(), std::make_move_iterator(Other.Data.begin()), std::make_move_iterator(Other.Data.end()));
		Other.Data.clear();
	}
	void Append(const T* Ptr, int32 Count) { Data.insert(Data.end(), Ptr, Ptr + Count); }

	int32 Find(const T& Item) const
	{
		const auto It = std::find(Data.begin(), Data.end(), Item);
		return It == Data.end() ? INDEX_NONE : static_cast<int32>(It - Data.begin());
	}
	bool Contains(const T& Item) const { return Find(Item) != INDEX_NONE; }
	template <typename Pred>
	int32 IndexOfByPredicate(Pred P) const
	{
		const auto It = std::find_if(Data.begin(), Data.end(), P);
		return It == Data.end() ? INDEX_NONE : static_cast<int32>(It - Data.begin());
	}
	template <typename Pred>
	T* FindByPredicate(Pred P)
	{
		const int32 Index = IndexOfByPredicate(P);
		return Index == INDEX_NONE ? nullptr : &Data[Index];
	}
	template <typename Pred>
	const T* FindByPredicate(Pred P) const
	{
		const int32 Index = IndexOfByPredicate(P);
		return Index == INDEX_NONE ? nullptr : &Data[Index];
	}
	template <typename Pred>
	bool ContainsByPredicate(Pred P) const
	{
		return IndexOfByPredicate(P) != INDEX_NONE;
	}
	template <typename Pred>
	int32 RemoveAll(Pred P)
	{
		// Survivors are packed to the front in their old order in one pass, and the leftover tail
		// is then erased. The count has to be taken before that erase.
		const auto NewEnd = std::remove_if(Data.begin(), Data.end(), P);
		const int32 Removed = static_cast<int32>(Data.end() - NewEnd);
		Data.erase(NewEnd, Data.end());
		return Removed;
	}
	// Removes every equal element, not just the first, and returns how many went.
	int32 Remove(const T& Item)
	{
		return RemoveAll([&Item](const T& Element) { return Element == Item; });
	}
	// Elements that compare equal may change places; use StableSort where their order matters.
	void Sort() { std::sort(Data.begin(), Data.end()); }
	template <typename Pred>
	void Sort(Pred P)
	{
		std::sort(Data.begin(), Data.end(), P);
	}
	template <typename Pred>
	void StableSort(Pred P)
	{
		std::stable_sort(Data.begin(), Data.end(), P);
	}

	iterator begin() { return Data.begin(); }
	iterator end() { return Data.end(); }
	const_iterator begin() const { return Data.begin(); }
	const_iterator end() const { return Data.end(); }

	bool operator==(const TArray& Other) const { return Data == Other.Data; }
	bool operator!=(const TArray& Other) const { return Data != Other.Data; }

	StorageType& GetStorage() { return Data; }
	const StorageType& GetStorage() const { return Data; }

private:
	StorageType Data;
};
