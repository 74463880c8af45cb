/*
 * Drives the module manager through loading, unloading and failed loads, for a shared library on
 * disk and for a module linked into the program. The library shows what it did through counters in
 * its section of GConfig and through the console variables and enum it registers, while the linked
 * module counts its calls in a global. The manager, console and configuration are singletons, so
 * the fixture clears them around each test; within one test the counters run on across reloads.
 */
#include "CoreMinimal.h"
#include "HAL/ConsoleManager.h"
#include "LogCapture.h"
#include "Misc/ConfigCacheIni.h"
#include "Modules/ModuleInterface.h"
#include "Modules/ModuleManager.h"
#include "UObject/ReflectedEnum.h"

#include <gtest/gtest.h>

// HOST_TEST_MODULE_PATH and HOST_TEST_MODULE_DIR come from the build.

namespace
{
	constexpr const TCHAR* ModuleSection = u"HostTestModule";

	// Gives -1 when the module has not written the key, because Value then keeps its initial
	// value. That tells "never called" apart from a count of 0.
	int32 ConfigInt(const TCHAR* Key)
	{
		int32 Value = -1;
		GConfig->GetInt(ModuleSection, Key, Value);
		return Value;
	}

	class ModuleManagerTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			GConfig->Clear();
			FModuleManager::Get().ResetModuleSearchPaths();
		}
		void TearDown() override
		{
			// Modules go first, because shutting one down writes ShutdownCalls into GConfig; with
			// the order reversed, that entry would be left behind after the clean-up.
			FModuleManager::Get().UnloadAllModules();
			FModuleManager::Get().ResetModuleSearchPaths();
			// A startup setting left in place would override the default of hostTestModule.Value
			// in later tests, which expect 42.
			IConsoleManager::Get().ClearStartupSettings();
			GConfig->Clear();
		}
	};
}

TEST_F(ModuleManagerTest, LoadingByNameRegistersAndUnloadingUnregisters)
{
	IConsoleManager& Console = IConsoleManager::Get();
	// Both lookups must fail before the load, or finding the variable and the enum afterwards
	// would prove nothing about it.
	ASSERT_EQ(Console.FindConsoleVariable(u"hostTestModule.Value"), nullptr);
	ASSERT_EQ(FReflectedEnumRegistry::Get().FindEnum(FString(u"EHostTestModuleState")), nullptr);

	// Found through the default search path: the lib folder beside the test's bin folder.
	IModuleInterface* Module = FModuleManager::Get().LoadModule(FString(u"HostTestModule"));
	ASSERT_NE(Module, nullptr);
	// The lookup ignores case, while GetLoadedModuleNames below gives the name with its capitals.
	EXPECT_TRUE(FModuleManager::Get().IsModuleLoaded(FString(u"hosttestmodule")));
	EXPECT_EQ(FModuleManager::Get().GetModule(FString(u"HostTestModule")), Module);
	EXPECT_EQ(FModuleManager::Get().GetLoadedModuleNames(), TArray<FString>({FString(u"HostTestModule")}));
	EXPECT_EQ(ConfigInt(u"StartupCalls"), 1);
	EXPECT_EQ(ConfigInt(u"ShutdownCalls"), -1);

	IConsoleVariable* Value = Console.FindConsoleVariable(u"hostTestModule.Value");
	ASSERT_NE(Value, nullptr);
	EXPECT_EQ(Value->GetInt(), 42);
	EXPECT_EQ(Value->GetHelp(), FString(u"Registered while the test module is loaded."));
	IConsoleVariable* Delay = Console.FindConsoleVariable(u"hostTestModule.DelaySeconds");
	ASSERT_NE(Delay, nullptr);
	EXPECT_EQ(Delay->GetFloat(), 2.5f);
	EXPECT_TRUE(Delay->GetHelp().IsEmpty());

	const FReflectedEnum* Enum = FReflectedEnumRegistry::Get().FindEnum(FString(u"/Script/HostTestModule.EHostTestModuleState"));
	ASSERT_NE(Enum, nullptr);
	// The name comes back qualified by its enum, not as the bare "Running".
	EXPECT_EQ(Enum->GetNameByValue(1), FString(u"EHostTestModuleState::Running"));

	// Loading again returns the loaded module without starting it again.
	EXPECT_EQ(FModuleManager::Get().LoadModule(FString(u"HostTestModule")), Module);
	EXPECT_EQ(ConfigInt(u"StartupCalls"), 1);

	// What the module registered has to vanish with it, since a variable or enum that outlived its
	// library could point at memory no longer mapped. The second unload, at the end of the test,
	// finds nothing to do and returns false.
	EXPECT_TRUE(FModuleManager::Get().UnloadModule(FString(u"HostTestModule")));
	EXPECT_EQ(ConfigInt(u"ShutdownCalls"), 1);
	EXPECT_FALSE(FModuleManager::Get().IsModuleLoaded(FString(u"HostTestModule")));
	EXPECT_EQ(Console.FindConsoleVariable(u"hostTestModule.Value"), nullptr);
	EXPECT_EQ(Console.FindConsoleVariable(u"hostTestModule.DelaySeconds"), nullptr);
	EXPECT_EQ(FReflectedEnumRegistry::Get().FindEnum(FString(u"EHostTestModuleState")), nullptr);
	EXPECT_FALSE(FModuleManager::Get().UnloadModule(FString(u"HostTestModule")));
}

TEST_F(ModuleManagerTest, LoadsByPathAndByFileNameInAnAddedSearchPath)
{
	IModuleInterface* ByPath = FModuleManager::Get().LoadModule(FString(HOST_TEST_MODULE_PATH));
	ASSERT_NE(ByPath, nullptr);
	EXPECT_TRUE(FModuleManager::Get().IsModuleLoaded(FString(u"HostTestModule")));
	EXPECT_TRUE(FModuleManager::Get().UnloadModule(FString(u"HostTestModule")));

	FModuleManager::Get().AddModuleSearchPath(FString(HOST_TEST_MODULE_DIR "/"));
	// The path is stored without its trailing slash and stands ahead of any others.
	EXPECT_EQ(FModuleManager::Get().GetModuleSearchPaths()[0], FString(HOST_TEST_MODULE_DIR));
	EXPECT_NE(FModuleManager::Get().LoadModule(FString(u"libHostTestModule.so")), nullptr);
	// The count runs on over both loads: 1 from the load by path and 1 from this load by file
	// name.
	EXPECT_EQ(ConfigInt(u"StartupCalls"), 2);
	EXPECT_NE(IConsoleManager::Get().FindConsoleVariable(u"hostTestModule.Value"), nullptr);
}

TEST_F(ModuleManagerTest, StartupSettingReachesTheModuleBeforeItStarts)
{
	// As a host program's "--set" does before it loads the module.
	IConsoleManager::Get().SetStartupSetting(FString(u"hostTestModule.Value"), FString(u"7"));
	ASSERT_NE(FModuleManager::Get().LoadModule(FString(u"HostTestModule")), nullptr);
	// The module records ValueAtStartup while it starts, so 7 shows that the setting was applied
	// before that point and not merely by the time LoadModule returned.
	EXPECT_EQ(ConfigInt(u"ValueAtStartup"), 7);
	EXPECT_EQ(IConsoleManager::Get().FindConsoleVariable(u"hostTestModule.Value")->GetInt(), 7);

	// Reloading starts from the library's default plus the startup setting again.
	IConsoleManager::Get().FindConsoleVariable(u"hostTestModule.Value")->Set(100);
	ASSERT_TRUE(FModuleManager::Get().UnloadModule(FString(u"HostTestModule")));
	IConsoleManager::Get().ClearStartupSettings();
	ASSERT_NE(FModuleManager::Get().LoadModule(FString(u"HostTestModule")), nullptr);
	// Neither the 7 nor the 100 set at run time may come back: the reload makes the variable anew,
	// and with the startup setting cleared it has its default.
	EXPECT_EQ(ConfigInt(u"ValueAtStartup"), 42);
}

TEST_F(ModuleManagerTest, FailuresReturnNullWithAWarning)
{
	FLogCapture Capture;
	EXPECT_EQ(FModuleManager::Get().LoadModule(FString(u"NoSuchModule")), nullptr);
	EXPECT_EQ(FModuleManager::Get().LoadModule(FString(u"/nonexistent/libNoSuchModule.so")), nullptr);
	// A library without an entry point: the host's own core library.
	EXPECT_EQ(FModuleManager::Get().LoadModule(FString(HOST_CORE_LIBRARY_PATH)), nullptr);
	EXPECT_EQ(FModuleManager::Get().LoadModule(FString(u"")), nullptr);
	// One warning for each of the four failures: unknown name, missing file, no entry point, empty
	// name. The exact count also fails if one bad load logs twice.
	EXPECT_EQ(Capture.CountAtOrAbove(ELogVerbosity::Warning), 4);
	EXPECT_TRUE(FModuleManager::Get().GetLoadedModuleNames().IsEmpty());
}

namespace
{
	// A module as a program that links it has it: no library of this name exists anywhere.
	struct FLinkedModuleCalls
	{
		int32 Created = 0;
		int32 Started = 0;
		int32 ShutDown = 0;
		int32 Destroyed = 0;
	};
	// Kept outside the module object, because the Destroyed count has to be readable after the
	// object is gone.
	FLinkedModuleCalls GLinkedCalls;

	class FLinkedTestModule : public IModuleInterface
	{
	public:
		FLinkedTestModule() { ++GLinkedCalls.Created; }
		~FLinkedTestModule() override { ++GLinkedCalls.Destroyed; }
		void StartupModule() override { ++GLinkedCalls.Started; }
		void ShutdownModule() override { ++GLinkedCalls.ShutDown; }
	};

	// Hands a new object to the manager, which owns it from then on: unloading the module both
	// shuts it down and deletes it, so a test must not delete it or use the pointer after an
	// unload.
	IModuleInterface* InitializeLinkedTestModule()
	{
		return new FLinkedTestModule();
	}

	IModuleInterface* InitializeNothing()
	{
		return nullptr;
	}
}

TEST_F(ModuleManagerTest, ARegisteredLinkedModuleLoadsByNameWithoutALibrary)
{
	// Zeroed so that the exact counts below cover this test alone.
	GLinkedCalls = {};
	FLogCapture Capture;
	// Not registered yet: searched for as a library, and there is none.
	EXPECT_EQ(FModuleManager::Get().LoadModule(FString(u"LinkedTestModule")), nullptr);
	EXPECT_EQ(GLinkedCalls.Created, 0);

	FModuleManager::Get().RegisterLinkedModule(FString(u"LinkedTestModule"), &InitializeLinkedTestModule);
	IModuleInterface* Module = FModuleManager::Get().LoadModule(FString(u"LinkedTestModule"));
	ASSERT_NE(Module, nullptr);
	// The cast proves that the object came from InitializeLinkedTestModule and not from a library.
	EXPECT_NE(dynamic_cast<FLinkedTestModule*>(Module), nullptr);
	EXPECT_EQ(GLinkedCalls.Created, 1);
	EXPECT_EQ(GLinkedCalls.Started, 1);
	EXPECT_TRUE(FModuleManager::Get().IsModuleLoaded(FString(u"linkedtestmodule")));
	EXPECT_EQ(FModuleManager::Get().GetModule(FString(u"LinkedTestModule")), Module);
	EXPECT_EQ(FModuleManager::Get().GetLoadedModuleNames(), TArray<FString>({FString(u"LinkedTestModule")}));
	// Again, also by its library's file name: the same object, not started twice.
	EXPECT_EQ(FModuleManager::Get().LoadModule(FString(u"libLinkedTestModule.so")), Module);
	EXPECT_EQ(GLinkedCalls.Created, 1);
	EXPECT_EQ(GLinkedCalls.Started, 1);

	EXPECT_TRUE(FModuleManager::Get().UnloadModule(FString(u"LinkedTestModule")));
	EXPECT_EQ(GLinkedCalls.ShutDown, 1);
	EXPECT_EQ(GLinkedCalls.Destroyed, 1);
	EXPECT_FALSE(FModuleManager::Get().IsModuleLoaded(FString(u"LinkedTestModule")));
	EXPECT_FALSE(FModuleManager::Get().UnloadModule(FString(u"LinkedTestModule")));

	// The registration outlives an unload: loading again makes and starts a new object.
	ASSERT_NE(FModuleManager::Get().LoadModule(FString(u"LinkedTestModule")), nullptr);
	EXPECT_EQ(GLinkedCalls.Created, 2);
	EXPECT_EQ(GLinkedCalls.Started, 2);
	FModuleManager::Get().UnloadAllModules();
	// UnloadAllModules must treat a linked module as UnloadModule does, so both totals go from 1
	// to 2.
	EXPECT_EQ(GLinkedCalls.ShutDown, 2);
	EXPECT_EQ(GLinkedCalls.Destroyed, 2);

	// An entry point that makes nothing fails the load with a warning, and nothing is loaded.
	FModuleManager::Get().RegisterLinkedModule(FString(u"LinkedTestModule"), &InitializeNothing);
	// Registering the same name again replaced the earlier entry point, so this load reaches
	// InitializeNothing and gets null.
	EXPECT_EQ(FModuleManager::Get().LoadModule(FString(u"LinkedTestModule")), nullptr);
	EXPECT_TRUE(FModuleManager::Get().GetLoadedModuleNames().IsEmpty());
	// TearDown does not touch registrations, so the working entry point is put back here.
	FModuleManager::Get().RegisterLinkedModule(FString(u"LinkedTestModule"), &InitializeLinkedTestModule);
	// Two warnings: one from the load before registration and one from the entry point that
	// returned null. The successful and repeated loads in between add none.
	EXPECT_EQ(Capture.CountAtOrAbove(ELogVerbosity::Warning), 2);
}

TEST_F(ModuleManagerTest, AModuleNotRegisteredIsStillOpenedFromItsLibrary)
{
	// A registration of another name changes nothing for the library on the search paths.
	FModuleManager::Get().RegisterLinkedModule(FString(u"LinkedTestModule"), &InitializeLinkedTestModule);
	ASSERT_NE(FModuleManager::Get().LoadModule(FString(u"HostTestModule")), nullptr);
	EXPECT_NE(IConsoleManager::Get().FindConsoleVariable(u"hostTestModule.Value"), nullptr);
	EXPECT_TRUE(FModuleManager::Get().UnloadModule(FString(u"HostTestModule")));
	EXPECT_EQ(IConsoleManager::Get().FindConsoleVariable(u"hostTestModule.Value"), nullptr);
}

TEST(ModuleNameTest, NamesComeFromLibraryFiles)
{
	struct FCase
	{
		const char* Input;
		const char* Name;
	};
	// The name is what remains without the folder, a leading "lib" and ".so" with any version
	// after it, so "./libFoo.so.1" gives "Foo". The last case guards the suffix match: ".social"
	// begins with ".so" but is not a library suffix, so the text stays whole.
	const FCase Cases[] = {
		{"LocalFileNetworkReplayStreaming", "LocalFileNetworkReplayStreaming"},
		{"libLocalFileNetworkReplayStreaming.so", "LocalFileNetworkReplayStreaming"},
		{"/opt/game/lib/libFoo.so", "Foo"},
		{"./libFoo.so.1", "Foo"},
		{"Foo.social", "Foo.social"},
	};
	for (const FCase& Case : Cases)
	{
		EXPECT_EQ(FModuleManager::GetModuleNameFromPath(FString(Case.Input)).ToUtf8(), Case.Name);
	}
}
