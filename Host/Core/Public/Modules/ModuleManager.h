// Loads modules from shared libraries. Loading opens the library, calls its exported
// InitializeModule (see HOST_IMPLEMENT_MODULE) and then StartupModule on the returned object;
// unloading calls ShutdownModule, destroys the object and closes the library, which runs the
// library's static destructors (unregistering its console variables and other registrations).
//
// A program that links a module's library registers it instead (RegisterLinkedModule): loading
// that name then calls the registered entry point without opening any library, and unloading
// shuts the object down and destroys it but leaves the library, which the program holds, in
// place (its registrations stay until the process ends).
//
// A module is named after its library file: "libFoo.so" holds module "Foo". Names are compared
// ignoring case.
//
// Threads: game thread.
#pragma once

#include "Containers/Array.h"
#include "Containers/String.h"
#include "HAL/Platform.h"
#include "Modules/ModuleInterface.h"

#include <memory>

class HOSTCORE_API FModuleManager
{
public:
	// The process-wide manager; it lives until the process ends. Modules still loaded then are
	// not shut down.
	static FModuleManager& Get();

	// NameOrPath is a module name ("Foo": "libFoo.so" is searched for in the search paths), a
	// library file name ("libFoo.so", searched for the same way) or a path to the library (it
	// holds a '/'). An already loaded module is returned as it is. Null, with a Warning saying
	// why, when the library cannot be found or opened, has no InitializeModule, or that
	// returns null.
	IModuleInterface* LoadModule(const FString& NameOrPath);
	// A module the program links: LoadModule(ModuleName), also by "libName.so", calls
	// InitializeModule (the module's HOST_MODULE_ENTRY_POINT) instead of searching for and opening a
	// library; by a path it still opens that file. Registering again replaces the entry point for
	// later loads; a module already loaded stays as it is. Register before the first load.
	using FInitializeModuleFunc = IModuleInterface* (*)();
	void RegisterLinkedModule(const FString& ModuleName, FInitializeModuleFunc InitializeModule);

	// False when no module of that name is loaded.
	bool UnloadModule(const FString& ModuleName);
	// Unloads every module, the most recently loaded first.
	void UnloadAllModules();

	bool IsModuleLoaded(const FString& ModuleName) const;
	IModuleInterface* GetModule(const FString& ModuleName) const;
	// The loaded modules' names, in load order.
	TArray<FString> GetLoadedModuleNames() const;

	// Folders searched in order: those added (the latest first), then the executable's folder
	// and the "lib" folder beside it (<exe dir>/../lib).
	void AddModuleSearchPath(const FString& Folder);
	void ResetModuleSearchPaths();
	TArray<FString> GetModuleSearchPaths() const;

	// "Foo" from "/x/libFoo.so", "libFoo.so" or "Foo".
	static FString GetModuleNameFromPath(const FString& NameOrPath);

	FModuleManager();
	~FModuleManager();
	FModuleManager(const FModuleManager&) = delete;
	FModuleManager& operator=(const FModuleManager&) = delete;

private:
	struct FImpl;
	std::unique_ptr<FImpl> Impl;
};
