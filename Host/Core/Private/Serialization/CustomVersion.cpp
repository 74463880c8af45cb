/*
 * Tracks version numbers by guid, both in containers that travel with an archive and in one
 * process-wide registry of current versions. FCustomVersionRegistration adds its key to the
 * registry on construction and removes it on destruction, and Compare reports where a container
 * differs from the registry. The registry's mutex is not recursive, so the functions holding it
 * must not call one another.
 */
#include "Serialization/CustomVersion.h"

#include "Serialization/Archive.h"

#include <map>
#include <mutex>

namespace
{
	// Bytes of one stored entry: the key's four parts and the version.
	constexpr int64 StoredEntryBytes = 4 * 4 + 4;
	// With no size to check against, more entries than this are taken as damage.
	constexpr int32 MaxUncheckedEntries = 1 << 16;

	// Registrations of one key share an entry; the count keeps it alive until the last of them is
	// gone.
	struct FRegisteredVersion
	{
		FCustomVersion Version;
		int32 RegistrationCount = 0;
	};

	struct FRegistry
	{
		std::mutex Mutex;
		std::map<FGuid, FRegisteredVersion> Versions;
	};

	// Never destroyed: libraries unloaded during process exit still unregister into it.
	FRegistry& GetRegistry()
	{
		static FRegistry* Registry = new FRegistry;
		return *Registry;
	}
}

const FCustomVersion* FCustomVersionContainer::GetVersion(const FGuid& Key) const
{
	for (const FCustomVersion& Entry : Versions)
	{
		if (Entry.Key == Key)
		{
			return &Entry;
		}
	}
	return nullptr;
}

void FCustomVersionContainer::SetVersion(const FGuid& Key, int32 Version, const FString& FriendlyName)
{
	for (FCustomVersion& Entry : Versions)
	{
		if (Entry.Key == Key)
		{
			Entry.Version = Version;
			Entry.FriendlyName = FriendlyName;
			return;
		}
	}
	Versions.Emplace(Key, Version, FriendlyName);
}

void FCustomVersionContainer::Serialize(FArchive& Ar, ECustomVersionSerializationFormat::Type Format)
{
	if (Format != ECustomVersionSerializationFormat::Optimized)
	{
		Ar.SetError();
		return;
	}
	if (!Ar.IsLoading())
	{
		int32 Count = Versions.Num();
		Ar << Count;
		for (FCustomVersion& Entry : Versions)
		{
			// Just key and number are stored, 20 bytes per entry; friendly names are not written,
			// so they do not come back on load.
			Ar << Entry.Key << Entry.Version;
		}
		return;
	}

	Versions.Empty();
	int32 Count = 0;
	Ar << Count;
	if (Ar.IsError())
	{
		return;
	}
	const int64 Remaining = Ar.GetRemainingBytes();
	// The count is checked before entries are read. With 100 bytes left, 5 entries fit and 6 are
	// refused; the int64 product keeps a huge count from overflowing.
	if (Count < 0 || (Remaining >= 0 && int64(Count) * StoredEntryBytes > Remaining) || (Remaining < 0 && Count > MaxUncheckedEntries))
	{
		Ar.SetError();
		return;
	}
	for (int32 Index = 0; Index < Count && !Ar.IsError(); ++Index)
	{
		FCustomVersion Entry;
		Ar << Entry.Key << Entry.Version;
		Versions.Add(Entry);
	}
	// A partly read list, including the entry that was being read when the error came, is dropped
	// as a whole.
	if (Ar.IsError())
	{
		Versions.Empty();
	}
}

void FCurrentCustomVersions::Register(const FGuid& Key, int32 Version, const FString& FriendlyName)
{
	FRegistry& Registry = GetRegistry();
	std::lock_guard Lock(Registry.Mutex);
	FRegisteredVersion& Entry = Registry.Versions[Key];
	// The latest registration sets version and name. A later Unregister lowers the count but does
	// not bring back earlier values.
	Entry.Version = FCustomVersion(Key, Version, FriendlyName);
	++Entry.RegistrationCount;
}

void FCurrentCustomVersions::Unregister(const FGuid& Key)
{
	FRegistry& Registry = GetRegistry();
	std::lock_guard Lock(Registry.Mutex);
	auto Found = Registry.Versions.find(Key);
	if (Found != Registry.Versions.end() && --Found->second.RegistrationCount <= 0)
	{
		Registry.Versions.erase(Found);
	}
}

std::optional<FCustomVersion> FCurrentCustomVersions::Get(const FGuid& Key)
{
	FRegistry& Registry = GetRegistry();
	std::lock_guard Lock(Registry.Mutex);
	auto Found = Registry.Versions.find(Key);
	if (Found == Registry.Versions.end())
	{
		return std::nullopt;
	}
	// Returned by value, so the result does not depend on the entry staying registered after the
	// lock is released.
	return Found->second.Version;
}

FCustomVersionContainer FCurrentCustomVersions::GetAll()
{
	FRegistry& Registry = GetRegistry();
	std::lock_guard Lock(Registry.Mutex);
	FCustomVersionContainer Result;
	for (const auto& [Key, Entry] : Registry.Versions)
	{
		Result.SetVersion(Key, Entry.Version.Version, Entry.Version.FriendlyName);
	}
	return Result;
}

// Entries with equal, non-negative versions yield nothing. The results hold addresses of entries,
// not copies, so Container must stay alive and unchanged while they are used.
TArray<FCustomVersionDifference> FCurrentCustomVersions::Compare(const FCustomVersionContainer& Container, const FString& /*DebugContext*/)
{
	FRegistry& Registry = GetRegistry();
	std::lock_guard Lock(Registry.Mutex);
	TArray<FCustomVersionDifference> Differences;
	for (const FCustomVersion& Entry : Container.GetAllVersions())
	{
		auto Found = Registry.Versions.find(Entry.Key);
		if (Found == Registry.Versions.end())
		{
			Differences.Add({ECustomVersionDifference::Missing, &Entry});
		}
		else if (Entry.Version > Found->second.Version.Version)
		{
			Differences.Add({ECustomVersionDifference::Newer, &Entry});
		}
		else if (Entry.Version < 0)
		{
			// Tested before Older, since a negative version would otherwise count as merely older:
			// -1 against a registered 3 is Invalid.
			Differences.Add({ECustomVersionDifference::Invalid, &Entry});
		}
		else if (Entry.Version < Found->second.Version.Version)
		{
			Differences.Add({ECustomVersionDifference::Older, &Entry});
		}
	}
	return Differences;
}

FCustomVersionRegistration::FCustomVersionRegistration(const FGuid& InKey, int32 Version, const FString& FriendlyName) : Key(InKey)
{
	FCurrentCustomVersions::Register(Key, Version, FriendlyName);
}

FCustomVersionRegistration::~FCustomVersionRegistration()
{
	// Uses up exactly one registration, so another object holding the same key keeps it
	// registered.
	FCurrentCustomVersions::Unregister(Key);
}
