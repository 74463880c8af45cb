// Hash map and set with the host's interface. Iteration follows insertion order, which keeps
// every walk over a map deterministic.
#pragma once

#include "Containers/Array.h"
#include "HAL/Platform.h"

#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

// Keeps elements in a linked list, in the order they were added, and finds them through a hash
// index whose keys point at the keys inside the list nodes. THashIndex owns both structures; TMap
// and TSet wrap it, differ in how a key is taken from an element, and look a key up before
// inserting it. Nodes do not move, so a pointer to an element holds until that element is removed
// or the container is cleared or assigned. KeyFuncs supplies hash and equality, and keys that
// match must hash alike.
template <typename KeyType, typename ValueType>
struct TPair
{
	KeyType Key;
	ValueType Value;
};

template <typename KeyType>
struct TDefaultMapKeyFuncs
{
	static uint32 GetKeyHash(const KeyType& Key)
	{
		// A GetTypeHash overload that accepts the key wins, as for FString; otherwise std::hash is
		// used, cut to 32 bits.
		if constexpr (requires { GetTypeHash(Key); })
		{
			return GetTypeHash(Key);
		}
		else
		{
			return static_cast<uint32>(std::hash<KeyType>{}(Key));
		}
	}
	static bool Matches(const KeyType& A, const KeyType& B) { return A == B; }
};

namespace HostPrivate
{
	// GetKeyFn must return a reference into the element itself, because Insert stores the address
	// of what it returns.
	template <typename ElementType, typename KeyType, typename KeyFuncs, typename GetKeyFn>
	class THashIndex
	{
	public:
		using FList = std::list<ElementType>;
		using iterator = typename FList::iterator;
		using const_iterator = typename FList::const_iterator;

		THashIndex() = default;
		THashIndex(const THashIndex& Other) { CopyFrom(Other); }
		THashIndex& operator=(const THashIndex& Other)
		{
			if (this != &Other)
			{
				Clear();
				CopyFrom(Other);
			}
			return *this;
		}
		// Moving a list hands over its nodes, so the pointers and iterators in the moved index
		// still refer to the right elements. Copying has no such luck and goes through CopyFrom.
		THashIndex(THashIndex&& Other) noexcept = default;
		THashIndex& operator=(THashIndex&& Other) noexcept = default;

		int32 Num() const { return static_cast<int32>(Items.size()); }
		void Clear()
		{
			// The index goes first, since its entries point into the list nodes.
			Index.clear();
			Items.clear();
		}

		ElementType* FindElement(const KeyType& Key)
		{
			const auto It = Index.find(&Key);
			return It == Index.end() ? nullptr : &*It->second;
		}
		const ElementType* FindElement(const KeyType& Key) const
		{
			const auto It = Index.find(&Key);
			return It == Index.end() ? nullptr : &*It->second;
		}
		// The key must not be present yet: emplace would then leave the index as it was, and the
		// new node would sit in the list where no lookup reaches it.
		ElementType& Insert(ElementType&& Element)
		{
			Items.push_back(std::move(Element));
			// The element has to be in its node before the address of its key is taken; the key of
			// the parameter would dangle after the call.
			const iterator It = std::prev(Items.end());
			Index.emplace(&GetKeyFn{}(*It), It);
			return *It;
		}
		int32 Erase(const KeyType& Key)
		{
			const auto It = Index.find(&Key);
			if (It == Index.end())
			{
				return 0;
			}
			// The iterator is saved before its index entry goes, and the node is erased last
			// because erasing the entry may still hash the key stored there.
			const iterator ItemIt = It->second;
			Index.erase(It);
			Items.erase(ItemIt);
			return 1;
		}

		iterator begin() { return Items.begin(); }
		iterator end() { return Items.end(); }
		const_iterator begin() const { return Items.begin(); }
		const_iterator end() const { return Items.end(); }

	private:
		struct FHash
		{
			size_t operator()(const KeyType* Key) const { return KeyFuncs::GetKeyHash(*Key); }
		};
		struct FEqual
		{
			bool operator()(const KeyType* A, const KeyType* B) const { return KeyFuncs::Matches(*A, *B); }
		};

		void CopyFrom(const THashIndex& Other)
		{
			for (const ElementType& Element : Other.Items)
			{
				// Each element is inserted afresh so that the index points at this container's own
				// nodes. Walking Other in list order carries the insertion order over.
				ElementType Copy = Element;
				Insert(std::move(Copy));
			}
		}

		FList Items;
		std::unordered_map<const KeyType*, iterator, FHash, FEqual> Index;
	};
}

template <typename KeyType, typename ValueType, typename KeyFuncs = TDefaultMapKeyFuncs<KeyType>>
class TMap
{
	using FElement = TPair<KeyType, ValueType>;
	struct FGetKey
	{
		const KeyType& operator()(const FElement& Element) const { return Element.Key; }
	};
	using FStorage = HostPrivate::THashIndex<FElement, KeyType, KeyFuncs, FGetKey>;

public:
	using ElementType = FElement;

	int32 Num() const { return Storage.Num(); }
	bool IsEmpty() const { return Storage.Num() == 0; }
	void Empty() { Storage.Clear(); }
	void Reset() { Storage.Clear(); }

	// Adds or replaces the value under Key.
	ValueType& Add(const KeyType& Key, ValueType Value)
	{
		// A replaced value keeps its place in the iteration order and its stored key. With
		// FStringIgnoreCaseKeyFuncs, adding "ABC" over "abc" changes the value and leaves the key
		// "abc".
		if (FElement* Existing = Storage.FindElement(Key))
		{
			Existing->Value = std::move(Value);
			return Existing->Value;
		}
		return Storage.Insert(FElement{Key, std::move(Value)}).Value;
	}
	ValueType& Emplace(const KeyType& Key, ValueType Value) { return Add(Key, std::move(Value)); }
	ValueType& FindOrAdd(const KeyType& Key)
	{
		if (FElement* Existing = Storage.FindElement(Key))
		{
			return Existing->Value;
		}
		// A missing key gets ValueType{}, so a number starts at 0.
		return Storage.Insert(FElement{Key, ValueType{}}).Value;
	}
	ValueType* Find(const KeyType& Key)
	{
		FElement* Element = Storage.FindElement(Key);
		return Element ? &Element->Value : nullptr;
	}
	const ValueType* Find(const KeyType& Key) const
	{
		const FElement* Element = Storage.FindElement(Key);
		return Element ? &Element->Value : nullptr;
	}
	// Returns a copy, or ValueType{} for a missing key; use Find to tell a missing key from a
	// stored default.
	ValueType FindRef(const KeyType& Key) const
	{
		const ValueType* Value = Find(Key);
		return Value ? *Value : ValueType{};
	}
	bool Contains(const KeyType& Key) const { return Storage.FindElement(Key) != nullptr; }
	int32 Remove(const KeyType& Key) { return Storage.Erase(Key); }
	// Unlike FindOrAdd, this adds nothing: the key must be present, as the result of Find is
	// dereferenced unchecked.
	ValueType& operator[](const KeyType& Key) { return *Find(Key); }
	const ValueType& operator[](const KeyType& Key) const { return *Find(Key); }

	void GenerateKeyArray(TArray<KeyType>& OutKeys) const
	{
		OutKeys.Reset();
		for (const FElement& Element : Storage)
		{
			OutKeys.Add(Element.Key);
		}
	}

	// Values may be changed while walking, but not Key: the index has filed the element under its
	// old hash. Removing an element ends only the iterators to that element.
	auto begin() { return Storage.begin(); }
	auto end() { return Storage.end(); }
	auto begin() const { return Storage.begin(); }
	auto end() const { return Storage.end(); }

private:
	FStorage Storage;
};

template <typename ElementType, typename KeyFuncs = TDefaultMapKeyFuncs<ElementType>>
class TSet
{
	struct FGetKey
	{
		const ElementType& operator()(const ElementType& Element) const { return Element; }
	};
	using FStorage = HostPrivate::THashIndex<ElementType, ElementType, KeyFuncs, FGetKey>;

public:
	int32 Num() const { return Storage.Num(); }
	bool IsEmpty() const { return Storage.Num() == 0; }
	void Empty() { Storage.Clear(); }
	void Reset() { Storage.Clear(); }

	void Add(const ElementType& Element, bool* bIsAlreadyInSetPtr = nullptr)
	{
		// An equal element already present stays as it is, which matters when KeyFuncs treats
		// different texts as equal.
		const bool bAlready = Storage.FindElement(Element) != nullptr;
		if (!bAlready)
		{
			ElementType Copy = Element;
			Storage.Insert(std::move(Copy));
		}
		if (bIsAlreadyInSetPtr)
		{
			*bIsAlreadyInSetPtr = bAlready;
		}
	}
	bool Contains(const ElementType& Element) const { return Storage.FindElement(Element) != nullptr; }
	const ElementType* Find(const ElementType& Element) const { return Storage.FindElement(Element); }
	int32 Remove(const ElementType& Element) { return Storage.Erase(Element); }

	// Only const iteration is offered, because the whole element is the key.
	auto begin() const { return Storage.begin(); }
	auto end() const { return Storage.end(); }

private:
	FStorage Storage;
};
