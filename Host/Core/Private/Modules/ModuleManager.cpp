/*
 * Loads, tracks and unloads modules, which come either from shared libraries opened with dlopen or
 * from entry points registered by code linked into the program. Names and paths are reduced by
 * GetModuleNameFromPath to one key, compared without regard to case, so a module is found again
 * however it was named. LoadModule records the instance and then starts it; UnloadModule removes
 * the record, shuts the instance down, deletes it and closes its library. One recursive mutex
 * guards the module list, the linked entry points and the extra search paths.
 */
#include "Modules/ModuleManager.h"

#include "HAL/PlatformProcess.h"
#include "Logging/LogMacros.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>

HOST_DEFINE_LOG_CATEGORY_STATIC(LogModuleManager, Log, All);

IModuleInterface::~IModuleInterface() = default;

namespace
{
	using FInitializeModuleFunc = FModuleManager::FInitializeModuleFunc;

	// The manager owns Module and Handle, but as raw pointers: copying or dropping an entry
	// releases nothing, and UnloadModule does the cleanup explicitly.
	struct FLoadedModule
	{
		FString Name;
		FString LibraryPath;
		// Null for a linked module: there is no library to close.
		void* Handle = nullptr;
		IModuleInterface* Module = nullptr;
	};

	struct FLinkedModule
	{
		FString Name;
		FInitializeModuleFunc InitializeModule = nullptr;
	};

	FString Basename(const FString& Path)
	{
		int32 Slash = INDEX_NONE;
		return Path.FindLastChar(u'/', Slash) ? Path.RightChop(Slash + 1) : Path;
	}

	bool FileExists(const FString& Path)
	{
		return access(Path.ToUtf8().c_str(), F_OK) == 0;
	}

	FString LastDlError()
	{
		// dlerror hands out the pending message and clears it, so this has to run before another
		// dl call and gives the text just once.
		const char* Error = dlerror();
		return Error ? FString(Error) : FString(u"unknown error");
	}
}

struct FModuleManager::FImpl
{
	// Recursive because module code runs while it is held: a StartupModule that loads another
	// module re-enters LoadModule on the same thread. UnloadAllModules also calls UnloadModule
	// under the lock.
	mutable std::recursive_mutex Mutex;
	TArray<FLoadedModule> Modules;
	TArray<FLinkedModule> LinkedModules;
	TArray<FString> ExtraSearchPaths;

	int32 IndexOf(const FString& Name) const
	{
		return Modules.IndexOfByPredicate([&Name](const FLoadedModule& Entry) { return Entry.Name.Equals(Name, ESearchCase::IgnoreCase); });
	}

	int32 LinkedIndexOf(const FString& Name) const
	{
		return LinkedModules.IndexOfByPredicate([&Name](const FLinkedModule& Entry) { return Entry.Name.Equals(Name, ESearchCase::IgnoreCase); });
	}

	TArray<FString> SearchPaths() const
	{
		TArray<FString> Paths;
		// Newest first, so a folder added later overrides earlier ones; the executable's own
		// folder and its sibling lib folder come last.
		for (int32 Index = ExtraSearchPaths.Num() - 1; Index >= 0; --Index)
		{
			Paths.Add(ExtraSearchPaths[Index]);
		}
		const FString& ExeDir = FPlatformProcess::GetExecutableDir();
		if (!ExeDir.IsEmpty())
		{
			Paths.Add(ExeDir);
			Paths.Add(ExeDir + u"/../lib");
		}
		return Paths;
	}
};

FModuleManager::FModuleManager() : Impl(std::make_unique<FImpl>()) {}
FModuleManager::~FModuleManager() = default;

FModuleManager& FModuleManager::Get()
{
	// Never destroyed, so that libraries still loaded at exit are not closed under their users.
	static FModuleManager* Manager = new FModuleManager();
	return *Manager;
}

FString FModuleManager::GetModuleNameFromPath(const FString& NameOrPath)
{
	FString Name = Basename(NameOrPath);
	const int32 SoAt = Name.Find(u".so", ESearchCase::CaseSensitive);
	// The ".so" must end the name or be followed by a version suffix: "libFoo.so" and
	// "libFoo.so.1" both give "Foo", while "my.sound" is left alone. The "lib" prefix goes just in
	// this case, so a bare "libFoo" keeps it.
	if (SoAt != INDEX_NONE && (SoAt + 3 == Name.Len() || Name[SoAt + 3] == u'.'))
	{
		Name = Name.Left(SoAt);
		Name.RemoveFromStart(u"lib", ESearchCase::CaseSensitive);
	}
	return Name;
}

IModuleInterface* FModuleManager::LoadModule(const FString& NameOrPath)
{
	std::lock_guard Lock(Impl->Mutex);
	const FString Name = GetModuleNameFromPath(NameOrPath);
	if (Name.IsEmpty())
	{
		HOST_LOG(LogModuleManager, Warning, u"LoadModule: '%s' does not name a module.", NameOrPath);
		return nullptr;
	}
	// The match is by name alone: a path to a different file with the same module name returns the
	// instance already loaded, and StartupModule is not run again.
	const int32 Existing = Impl->IndexOf(Name);
	if (Existing != INDEX_NONE)
	{
		return Impl->Modules[Existing].Module;
	}

	// A slash asks for a specific file, so it bypasses the linked entry points and the folder
	// search.
	const bool bIsPath = NameOrPath.Contains(u"/", ESearchCase::CaseSensitive);
	const int32 Linked = bIsPath ? INDEX_NONE : Impl->LinkedIndexOf(Name);
	if (Linked != INDEX_NONE)
	{
		IModuleInterface* Module = Impl->LinkedModules[Linked].InitializeModule();
		if (!Module)
		{
			HOST_LOG(LogModuleManager, Warning, u"LoadModule: InitializeModule of the linked module %s returned no module.", Name);
			return nullptr;
		}
		// Recorded before StartupModule runs, so a request for the same module from inside its own
		// startup finds this entry instead of creating a second instance.
		Impl->Modules.Add(FLoadedModule{Name, FString(), nullptr, Module});
		HOST_LOG(LogModuleManager, Log, u"Loaded module %s (linked into the program).", Name);
		Module->StartupModule();
		return Module;
	}

	FString LibraryPath;
	if (bIsPath)
	{
		LibraryPath = NameOrPath;
	}
	else
	{
		// A bare "Foo" is looked up as "libFoo.so"; a file name such as "libFoo.so.1" is searched
		// for exactly as given.
		const FString FileName = NameOrPath == Name ? u"lib" + Name + u".so" : NameOrPath;
		const TArray<FString> Paths = Impl->SearchPaths();
		for (const FString& Folder : Paths)
		{
			const FString Candidate = Folder + u"/" + FileName;
			if (FileExists(Candidate))
			{
				LibraryPath = Candidate;
				break;
			}
		}
		if (LibraryPath.IsEmpty())
		{
			FString Searched;
			for (const FString& Folder : Paths)
			{
				Searched += Searched.IsEmpty() ? Folder : u", " + Folder;
			}
			HOST_LOG(LogModuleManager, Warning, u"LoadModule: %s was not found in the module search paths (%s).", FileName, Searched);
			return nullptr;
		}
	}

	// Clears a stale message left by an earlier call, so that the text logged on failure belongs
	// to this dlopen.
	dlerror();
	// RTLD_NOW makes unresolved symbols fail here rather than at a first call later. RTLD_LOCAL
	// keeps this library's symbols from resolving references in libraries loaded afterwards.
	void* Handle = dlopen(LibraryPath.ToUtf8().c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!Handle)
	{
		HOST_LOG(LogModuleManager, Warning, u"LoadModule: cannot open %s: %s", LibraryPath, LastDlError());
		return nullptr;
	}
	dlerror();
	void* Symbol = dlsym(Handle, "InitializeModule");
	if (!Symbol)
	{
		HOST_LOG(LogModuleManager, Warning, u"LoadModule: %s exports no InitializeModule: %s", LibraryPath, LastDlError());
		// Nothing has been recorded yet, so the handle must be released here or the library would
		// stay open without an owner.
		dlclose(Handle);
		return nullptr;
	}
	const FInitializeModuleFunc InitializeModule = reinterpret_cast<FInitializeModuleFunc>(Symbol);
	IModuleInterface* Module = InitializeModule();
	if (!Module)
	{
		HOST_LOG(LogModuleManager, Warning, u"LoadModule: InitializeModule of %s returned no module.", LibraryPath);
		dlclose(Handle);
		return nullptr;
	}

	Impl->Modules.Add(FLoadedModule{Name, LibraryPath, Handle, Module});
	HOST_LOG(LogModuleManager, Log, u"Loaded module %s from %s.", Name, LibraryPath);
	Module->StartupModule();
	return Module;
}

void FModuleManager::RegisterLinkedModule(const FString& ModuleName, FInitializeModuleFunc InitializeModule)
{
	std::lock_guard Lock(Impl->Mutex);
	const FString Name = GetModuleNameFromPath(ModuleName);
	if (Name.IsEmpty() || InitializeModule == nullptr)
	{
		HOST_LOG(LogModuleManager, Warning, u"RegisterLinkedModule: '%s' needs a module name and an entry point.", ModuleName);
		return;
	}
	const int32 Index = Impl->LinkedIndexOf(Name);
	if (Index != INDEX_NONE)
	{
		// The newest entry point replaces the old one for later loads; an instance already created
		// from the old one stays as it is.
		Impl->LinkedModules[Index].InitializeModule = InitializeModule;
		return;
	}
	Impl->LinkedModules.Add(FLinkedModule{Name, InitializeModule});
}

bool FModuleManager::UnloadModule(const FString& ModuleName)
{
	std::lock_guard Lock(Impl->Mutex);
	const int32 Index = Impl->IndexOf(GetModuleNameFromPath(ModuleName));
	if (Index == INDEX_NONE)
	{
		return false;
	}
	// Copied because RemoveAt destroys the stored entry. ModuleName may itself refer to that
	// entry's name, as in the call from UnloadAllModules, so it must not be read after the
	// removal.
	const FLoadedModule Entry = Impl->Modules[Index];
	Impl->Modules.RemoveAt(Index);

	// The order matters: the module's shutdown and destructor code may live in the library, so
	// dlclose has to come last. With the entry already gone, lookups made during shutdown no
	// longer find the module.
	Entry.Module->ShutdownModule();
	delete Entry.Module;
	if (Entry.Handle && dlclose(Entry.Handle) != 0)
	{
		HOST_LOG(LogModuleManager, Warning, u"UnloadModule: closing %s failed: %s", Entry.LibraryPath, LastDlError());
	}
	HOST_LOG(LogModuleManager, Log, u"Unloaded module %s.", Entry.Name);
	return true;
}

void FModuleManager::UnloadAllModules()
{
	std::lock_guard Lock(Impl->Mutex);
	// Goes from the last loaded to the first, so modules loaded during another's startup go before
	// it. The list is checked afresh each round because shutdown code may change it.
	while (!Impl->Modules.IsEmpty())
	{
		UnloadModule(Impl->Modules.Last().Name);
	}
}

bool FModuleManager::IsModuleLoaded(const FString& ModuleName) const
{
	std::lock_guard Lock(Impl->Mutex);
	return Impl->IndexOf(GetModuleNameFromPath(ModuleName)) != INDEX_NONE;
}

IModuleInterface* FModuleManager::GetModule(const FString& ModuleName) const
{
	std::lock_guard Lock(Impl->Mutex);
	const int32 Index = Impl->IndexOf(GetModuleNameFromPath(ModuleName));
	// The manager keeps ownership; the pointer is valid until the module is unloaded.
	return Index == INDEX_NONE ? nullptr : Impl->Modules[Index].Module;
}

TArray<FString> FModuleManager::GetLoadedModuleNames() const
{
	std::lock_guard Lock(Impl->Mutex);
	TArray<FString> Names;
	for (const FLoadedModule& Entry : Impl->Modules)
	{
		Names.Add(Entry.Name);
	}
	return Names;
}

void FModuleManager::AddModuleSearchPath(const FString& Folder)
{
	std::lock_guard Lock(Impl->Mutex);
	FString Trimmed = Folder;
	// Trailing slashes go because LoadModule adds its own before the file name; a lone "/" is kept
	// so that the root does not become an empty string.
	while (Trimmed.Len() > 1 && Trimmed.EndsWith(u"/"))
	{
		Trimmed = Trimmed.LeftChop(1);
	}
	Impl->ExtraSearchPaths.Add(Trimmed);
}

void FModuleManager::ResetModuleSearchPaths()
{
	std::lock_guard Lock(Impl->Mutex);
	Impl->ExtraSearchPaths.Empty();
}

TArray<FString> FModuleManager::GetModuleSearchPaths() const
{
	std::lock_guard Lock(Impl->Mutex);
	return Impl->SearchPaths();
}
