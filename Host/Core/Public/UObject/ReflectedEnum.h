// The host's reflection registry for enumerations: a library registers each reflected
// enumeration with its package and entries (names and values) when it loads and unregisters it
// when it unloads, usually through a static FReflectedEnumRegistration.
//
// Entry names are stored as given, normally "EnumName::EntryName". Enumeration and entry names
// are looked up ignoring case.
//
// Threads: every operation may be called from any thread. A pointer returned by FindEnum stays
// valid until that enumeration is unregistered.
#pragma once

#include "Containers/Array.h"
#include "Containers/Map.h"
#include "Containers/String.h"
#include "HAL/Platform.h"

#include <memory>

class HOSTCORE_API FReflectedEnum
{
public:
	FReflectedEnum(FString InPackageName, FString InName, TArray<TPair<FString, int64>> InEntries);

	// "ELocalFileReplayResult".
	const FString& GetName() const { return Name; }
	// "/Script/LocalFileNetworkReplayStreaming".
	const FString& GetPackageName() const { return PackageName; }
	// "/Script/LocalFileNetworkReplayStreaming.ELocalFileReplayResult".
	FString GetPathName() const { return PackageName + u"." + Name; }

	int32 NumEnums() const { return Entries.Num(); }
	// The entry's full name as registered ("ELocalFileReplayResult::Success"); empty when no
	// entry has the value (or the index is out of range).
	FString GetNameByValue(int64 Value) const;
	FString GetNameByIndex(int32 Index) const;
	// The text after the last "::" of the entry's name ("Success"); empty when no entry has it.
	FString GetNameStringByValue(int64 Value) const;
	FString GetNameStringByIndex(int32 Index) const;
	// INDEX_NONE when out of range.
	int64 GetValueByIndex(int32 Index) const;
	// Accepts the full or the short name; INDEX_NONE when no entry has it.
	int64 GetValueByNameString(const FString& EntryName) const;
	bool IsValidEnumValue(int64 Value) const;

private:
	FString PackageName;
	FString Name;
	TArray<TPair<FString, int64>> Entries;
};

class HOSTCORE_API FReflectedEnumRegistry
{
public:
	// The process-wide registry; it lives until the process ends.
	static FReflectedEnumRegistry& Get();

	// Registering a name already registered hides the older enumeration until the newer one is
	// unregistered (a Warning is logged).
	const FReflectedEnum* RegisterEnum(const FString& PackageName, const FString& EnumName, TArray<TPair<FString, int64>> Entries);
	// Removes that registration; unknown pointers are ignored.
	void UnregisterEnum(const FReflectedEnum* Enum);
	// Removes the newest registration of PackageName.EnumName; false when there is none.
	bool UnregisterEnum(const FString& PackageName, const FString& EnumName);

	// Name is the enumeration's name or its path name ("/Script/Pkg.EnumName"). Null when absent.
	const FReflectedEnum* FindEnum(const FString& Name) const;
	int32 GetNumEnums() const;
	// Path names of the registered enumerations, in registration order.
	TArray<FString> GetEnumPathNames() const;

	FReflectedEnumRegistry();
	~FReflectedEnumRegistry();
	FReflectedEnumRegistry(const FReflectedEnumRegistry&) = delete;
	FReflectedEnumRegistry& operator=(const FReflectedEnumRegistry&) = delete;

private:
	struct FImpl;
	std::unique_ptr<FImpl> Impl;
};

// Registers an enumeration for the lifetime of a static object of the library.
class HOSTCORE_API FReflectedEnumRegistration
{
public:
	FReflectedEnumRegistration(const FString& PackageName, const FString& EnumName, TArray<TPair<FString, int64>> Entries);
	~FReflectedEnumRegistration();
	FReflectedEnumRegistration(const FReflectedEnumRegistration&) = delete;
	FReflectedEnumRegistration& operator=(const FReflectedEnumRegistration&) = delete;

	const FReflectedEnum* GetEnum() const { return Enum; }

private:
	const FReflectedEnum* Enum;
};
