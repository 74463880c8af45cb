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

// Defines the library's exported, unmangled entry point. ModuleName documents which module the
// library holds; the manager derives the name from the library file.
#define HOST_IMPLEMENT_MODULE(ModuleImplClass, ModuleName) \
	extern "C" HOST_EXPORT IModuleInterface* InitializeModule() \
	{ \
		return new ModuleImplClass(); \
	}
