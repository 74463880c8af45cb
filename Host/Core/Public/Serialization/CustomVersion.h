// Custom versions: a (GUID, version) pair names the revision of one data format inside an archive.
//
// FCustomVersionContainer is a plain value (one thread at a time). FCurrentCustomVersions is the
// process-wide registry of the versions this program writes; it lives in HostCore so that every
// loaded library shares it, and all of its functions may be called from any thread.
#pragma once

#include "Containers/Array.h"
#include "Containers/String.h"
#include "HAL/Platform.h"
#include "Misc/Guid.h"

#include <optional>

class FArchive;

struct FCustomVersion
{
	FGuid Key;
	int32 Version = 0;
	// Not stored in archives: a loaded entry has an empty name.
	FString FriendlyName;

	FCustomVersion() = default;
	FCustomVersion(const FGuid& InKey, int32 InVersion, const FString& InFriendlyName) : Key(InKey), Version(InVersion), FriendlyName(InFriendlyName) {}

	// Key and version; the name is a label only.
	bool operator==(const FCustomVersion& Other) const { return Key == Other.Key && Version == Other.Version; }
	bool operator!=(const FCustomVersion& Other) const { return !(*this == Other); }
};

namespace ECustomVersionSerializationFormat
{
	enum Type
	{
		Unknown = 0,
		// int32 count, then per entry the key as four uint32 and the int32 version.
		Optimized = 3,
		Latest = Optimized,
	};
}

class HOSTCORE_API FCustomVersionContainer
{
public:
	// Entries in the order they were added or loaded. A loaded container is kept exactly as
	// stored, duplicates included, so that saving it again gives the same bytes.
	const TArray<FCustomVersion>& GetAllVersions() const { return Versions; }
	// The first entry with Key, or nullptr.
	const FCustomVersion* GetVersion(const FGuid& Key) const;
	// Changes the first entry with Key, or appends one.
	void SetVersion(const FGuid& Key, int32 Version, const FString& FriendlyName);
	void Empty() { Versions.Empty(); }
	int32 Num() const { return Versions.Num(); }

	// Saves or loads in the given format (only Optimized exists). A failed load sets the
	// archive's error state and leaves the container empty.
	void Serialize(FArchive& Ar, ECustomVersionSerializationFormat::Type Format = ECustomVersionSerializationFormat::Latest);

	bool operator==(const FCustomVersionContainer& Other) const { return Versions == Other.Versions; }
	bool operator!=(const FCustomVersionContainer& Other) const { return !(*this == Other); }

private:
	TArray<FCustomVersion> Versions;
};

enum class ECustomVersionDifference : uint8
{
	// The registry has no such key.
	Missing,
	// Above the registered version.
	Newer,
	// Not a possible version (negative).
	Invalid,
	// Below the registered version.
	Older,
};

struct FCustomVersionDifference
{
	ECustomVersionDifference Type = ECustomVersionDifference::Missing;
	// The compared container's entry; valid while that container is unchanged.
	const FCustomVersion* Version = nullptr;
};

class HOSTCORE_API FCurrentCustomVersions
{
public:
	// Registrations are counted: the same key may be registered by several libraries, the last
	// registration's version and name win, and the key goes when the last one unregisters.
	static void Register(const FGuid& Key, int32 Version, const FString& FriendlyName);
	static void Unregister(const FGuid& Key);
	static std::optional<FCustomVersion> Get(const FGuid& Key);
	// Every registered version, ordered by key.
	static FCustomVersionContainer GetAll();
	// The entries of Container that differ from the registry, in Container's order. Entries equal
	// to the registered version are left out. DebugContext names the data for callers' messages.
	static TArray<FCustomVersionDifference> Compare(const FCustomVersionContainer& Container, const FString& DebugContext);
};

// Registers a version for as long as it lives: a static one in a library registers when the
// library loads and unregisters when it unloads.
class HOSTCORE_API FCustomVersionRegistration
{
public:
	FCustomVersionRegistration(const FGuid& InKey, int32 Version, const FString& FriendlyName);
	~FCustomVersionRegistration();
	FCustomVersionRegistration(const FCustomVersionRegistration&) = delete;
	FCustomVersionRegistration& operator=(const FCustomVersionRegistration&) = delete;

private:
	FGuid Key;
};
