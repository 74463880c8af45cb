/*
 * Holds runtime descriptions of enumerations, each a list of name and value pairs, in a registry
 * searched by name. FReflectedEnumRegistration registers one on construction and removes that same
 * one on destruction. Duplicate names are allowed: lookups walk from the newest, so a later
 * registration hides an earlier one until it goes. Pointers handed out stay owned by the registry
 * and end with the unregistration.
 */
#include "UObject/ReflectedEnum.h"

#include "Logging/LogMacros.h"

#include <algorithm>
#include <mutex>
#include <vector>

HOST_DEFINE_LOG_CATEGORY_STATIC(LogReflection, Log, All);

namespace
{
	FString AfterScope(const FString& EntryName)
	{
		// Searches from the end, so just the part after the last scope is left:
		// "Game::EColor::Red" gives "Red". A name without "::" comes back unchanged.
		const int32 At = EntryName.Find(u"::", ESearchCase::CaseSensitive, ESearchDir::FromEnd);
		return At == INDEX_NONE ? EntryName : EntryName.RightChop(At + 2);
	}
}

FReflectedEnum::FReflectedEnum(FString InPackageName, FString InName, TArray<TPair<FString, int64>> InEntries)
	: PackageName(std::move(InPackageName))
	, Name(std::move(InName))
	, Entries(std::move(InEntries))
{
}

FString FReflectedEnum::GetNameByValue(int64 Value) const
{
	for (const TPair<FString, int64>& Entry : Entries)
	{
		// When several entries share a value, the first one listed supplies the name.
		if (Entry.Value == Value)
		{
			return Entry.Key;
		}
	}
	return FString();
}

FString FReflectedEnum::GetNameByIndex(int32 Index) const
{
	return Entries.IsValidIndex(Index) ? Entries[Index].Key : FString();
}

FString FReflectedEnum::GetNameStringByValue(int64 Value) const
{
	return AfterScope(GetNameByValue(Value));
}

FString FReflectedEnum::GetNameStringByIndex(int32 Index) const
{
	return AfterScope(GetNameByIndex(Index));
}

int64 FReflectedEnum::GetValueByIndex(int32 Index) const
{
	// An index out of range gives INDEX_NONE, which an entry may also hold as its real value; the
	// result alone does not tell the two apart.
	return Entries.IsValidIndex(Index) ? Entries[Index].Value : INDEX_NONE;
}

int64 FReflectedEnum::GetValueByNameString(const FString& EntryName) const
{
	for (const TPair<FString, int64>& Entry : Entries)
	{
		// Accepts the full entry name or the part after its scope, ignoring case, so "EColor::Red"
		// and "red" both find the same entry.
		if (Entry.Key.Equals(EntryName, ESearchCase::IgnoreCase) || AfterScope(Entry.Key).Equals(EntryName, ESearchCase::IgnoreCase))
		{
			return Entry.Value;
		}
	}
	return INDEX_NONE;
}

bool FReflectedEnum::IsValidEnumValue(int64 Value) const
{
	// Compares against the listed values one by one, so a combination of flags is valid just when
	// it is itself an entry.
	return Entries.ContainsByPredicate([Value](const TPair<FString, int64>& Entry) { return Entry.Value == Value; });
}

struct FReflectedEnumRegistry::FImpl
{
	mutable std::mutex Mutex;
	// In registration order; lookups take the newest match.
	std::vector<std::unique_ptr<FReflectedEnum>> Enums;

	// The caller must already hold Mutex; it is not recursive, so locking here again would
	// deadlock. Name may be the short name or the path name, in any case.
	const FReflectedEnum* FindLocked(const FString& Name) const
	{
		for (auto It = Enums.rbegin(); It != Enums.rend(); ++It)
		{
			if ((*It)->GetName().Equals(Name, ESearchCase::IgnoreCase) || (*It)->GetPathName().Equals(Name, ESearchCase::IgnoreCase))
			{
				return It->get();
			}
		}
		return nullptr;
	}
};

FReflectedEnumRegistry::FReflectedEnumRegistry() : Impl(std::make_unique<FImpl>()) {}
FReflectedEnumRegistry::~FReflectedEnumRegistry() = default;

FReflectedEnumRegistry& FReflectedEnumRegistry::Get()
{
	// Never destroyed: libraries unloaded at exit still unregister.
	static FReflectedEnumRegistry* Registry = new FReflectedEnumRegistry();
	return *Registry;
}

const FReflectedEnum* FReflectedEnumRegistry::RegisterEnum(const FString& PackageName, const FString& EnumName, TArray<TPair<FString, int64>> Entries)
{
	auto Enum = std::make_unique<FReflectedEnum>(PackageName, EnumName, std::move(Entries));
	// The object lives on the heap, so this pointer stays good when the vector grows or the
	// unique_ptr moves.
	const FReflectedEnum* Raw = Enum.get();
	bool bDuplicate = false;
	{
		std::lock_guard Lock(Impl->Mutex);
		// Checked before the push; afterwards the search would find the new entry itself.
		bDuplicate = Impl->FindLocked(Raw->GetPathName()) != nullptr;
		Impl->Enums.push_back(std::move(Enum));
	}
	// Logged after the lock is released, so the logging code does not run under Mutex.
	if (bDuplicate)
	{
		HOST_LOG(LogReflection, Warning, u"Enumeration %s is registered twice; the newer registration hides the older one until it is unregistered.", Raw->GetPathName());
	}
	return Raw;
}

void FReflectedEnumRegistry::UnregisterEnum(const FReflectedEnum* Enum)
{
	// Declared before the lock, so it is destroyed after it: the enumeration is freed once Mutex
	// is released. An unknown or null pointer matches nothing and is ignored.
	std::unique_ptr<FReflectedEnum> Removed;
	std::lock_guard Lock(Impl->Mutex);
	const auto It = std::find_if(Impl->Enums.begin(), Impl->Enums.end(), [Enum](const std::unique_ptr<FReflectedEnum>& Entry) { return Entry.get() == Enum; });
	if (It != Impl->Enums.end())
	{
		Removed = std::move(*It);
		Impl->Enums.erase(It);
	}
}

bool FReflectedEnumRegistry::UnregisterEnum(const FString& PackageName, const FString& EnumName)
{
	std::lock_guard Lock(Impl->Mutex);
	for (auto It = Impl->Enums.rbegin(); It != Impl->Enums.rend(); ++It)
	{
		if ((*It)->GetPackageName().Equals(PackageName, ESearchCase::IgnoreCase) && (*It)->GetName().Equals(EnumName, ESearchCase::IgnoreCase))
		{
			// A reverse iterator's base lies one element past the one it refers to, so stepping
			// once more gives the forward iterator for this entry. Being the newest match, its
			// removal uncovers an older duplicate.
			Impl->Enums.erase(std::next(It).base());
			return true;
		}
	}
	return false;
}

const FReflectedEnum* FReflectedEnumRegistry::FindEnum(const FString& Name) const
{
	std::lock_guard Lock(Impl->Mutex);
	return Impl->FindLocked(Name);
}

int32 FReflectedEnumRegistry::GetNumEnums() const
{
	std::lock_guard Lock(Impl->Mutex);
	return static_cast<int32>(Impl->Enums.size());
}

// Lists in registration order, and an enumeration registered twice appears twice.
TArray<FString> FReflectedEnumRegistry::GetEnumPathNames() const
{
	std::lock_guard Lock(Impl->Mutex);
	TArray<FString> Names;
	for (const std::unique_ptr<FReflectedEnum>& Enum : Impl->Enums)
	{
		Names.Add(Enum->GetPathName());
	}
	return Names;
}

FReflectedEnumRegistration::FReflectedEnumRegistration(const FString& PackageName, const FString& EnumName, TArray<TPair<FString, int64>> Entries)
	: Enum(FReflectedEnumRegistry::Get().RegisterEnum(PackageName, EnumName, std::move(Entries)))
{
}

FReflectedEnumRegistration::~FReflectedEnumRegistration()
{
	// Removal goes by pointer, not name, so a duplicate registered elsewhere is left in place.
	FReflectedEnumRegistry::Get().UnregisterEnum(Enum);
}
