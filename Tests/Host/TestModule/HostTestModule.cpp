// A tiny loadable module for the host runtime tests: it registers a console variable and a
// reflected enumeration while loaded, and records its startup and shutdown in the engine
// configuration, which outlives the library.
#include "CoreMinimal.h"
#include "HAL/ConsoleManager.h"
#include "Misc/ConfigCacheIni.h"
#include "Modules/ModuleInterface.h"
#include "UObject/ReflectedEnum.h"

// An inline variable with external linkage, as module code gets from templates and inline
// statics in headers: with g++ it would make the library impossible to unload unless the build
// turns off unique symbols.
inline int32 GHostTestModuleInlineCounter = 0;

namespace
{
	TAutoConsoleVariable<int32> CVarHostTestModuleValue(u"hostTestModule.Value", 42, u"Registered while the test module is loaded.");
	TAutoConsoleVariable<float> CVarHostTestModuleDelay(u"hostTestModule.DelaySeconds", 2.5f, u"");

	FReflectedEnumRegistration GHostTestModuleEnum(u"/Script/HostTestModule", u"EHostTestModuleState",
		{{u"EHostTestModuleState::Idle", 0}, {u"EHostTestModuleState::Running", 1}});

	void CountCall(const TCHAR* Key)
	{
		int32 Calls = 0;
		GConfig->GetInt(u"HostTestModule", Key, Calls, GEngineIni);
		GConfig->SetInt(u"HostTestModule", Key, Calls + 1, GEngineIni);
	}

	class FHostTestModule : public IModuleInterface
	{
	public:
		void StartupModule() override
		{
			++GHostTestModuleInlineCounter;
			CountCall(u"StartupCalls");
			// What the module saw of its own variable at startup.
			GConfig->SetInt(u"HostTestModule", u"ValueAtStartup", CVarHostTestModuleValue.GetValueOnGameThread(), GEngineIni);
		}
		void ShutdownModule() override { CountCall(u"ShutdownCalls"); }
	};
}

HOST_IMPLEMENT_MODULE(FHostTestModule, HostTestModule)
