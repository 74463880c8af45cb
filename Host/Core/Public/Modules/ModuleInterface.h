// The interface every loadable module's object implements. The module manager creates the
// object through the library's exported InitializeModule, calls StartupModule once, and on
// unload calls ShutdownModule and then destroys the object, all on the game thread.
#pragma once

#include "HAL/Platform.h"

class HOSTCORE_API IModuleInterface
{
public:
	virtual ~IModuleInterface();

	// After the library is loaded and the object created.
	virtual void StartupModule() {}
	// Before the object is destroyed and the library unloaded.
	virtual void ShutdownModule() {}
};

// The entry point of module ModuleName under a name of its own, for a program that links the
// module's library (every module library exports a plain InitializeModule too, so that name says
// nothing once several are linked). Such a program declares it with HOST_DECLARE_MODULE_ENTRY_POINT
// and passes it to FModuleManager::RegisterLinkedModule.
#define HOST_MODULE_ENTRY_POINT(ModuleName) InitializeModule_##ModuleName
#define HOST_DECLARE_MODULE_ENTRY_POINT(ModuleName) extern "C" IModuleInterface* HOST_MODULE_ENTRY_POINT(ModuleName)()

// Defines the library's exported, unmangled entry points: InitializeModule, which the manager
// looks up in a library it opens, and HOST_MODULE_ENTRY_POINT(ModuleName) for programs that link
// the library. The manager derives a loaded library's module name from its file.
#define HOST_IMPLEMENT_MODULE(ModuleImplClass, ModuleName) \
	extern "C" HOST_EXPORT IModuleInterface* HOST_MODULE_ENTRY_POINT(ModuleName)() \
	{ \
		return new ModuleImplClass(); \
	} \
	extern "C" HOST_EXPORT IModuleInterface* InitializeModule() \
	{ \
		return HOST_MODULE_ENTRY_POINT(ModuleName)(); \
	}
