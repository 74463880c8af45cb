// What loading the module registers, and its exported entry point.
#include "EnumNames.h"
#include "ModuleTestHost.h"

#include "HAL/ConsoleManager.h"
#include "Modules/ModuleManager.h"
#include "Serialization/CustomVersion.h"
#include "UObject/ReflectedEnum.h"

namespace
{
	using FModuleEntryTest = FModuleTestHost;

	TEST_F(FModuleEntryTest, ConsoleVariablesHaveTheirNamesTypesDefaultsAndHelp)
	{
		struct FCase
		{
			const char* Name;
			// Selects which typed view must exist: the matching one of AsVariableFloat and
			// AsVariableInt must be non-null and the other null. AllowLiveStreamDelete is
			// therefore expected to be an integer with default 1.
			bool bIsFloat;
			// Kept as text because it is compared with the string getters, so the printed form
			// counts too: a float default has to read "20.0", not "20".
			const char* Default;
			const char* Help;
		};
		const FCase Cases[] = {
			{"localReplay.MaxCacheSize", false, "10485760", ""},
			{"localReplay.MaxBufferedStreamChunks", false, "10", ""},
			{"localReplay.AllowLiveStreamDelete", false, "1", ""},
			{"localReplay.ChunkUploadDelayInSeconds", true, "20.0", ""},
			{"localReplay.ReplayRecordingMinSpace", false, "20971520", "Minimum space needed to start recording a replay."},
			{"localReplay.MinLoadNextChunkDelaySeconds", true, "3.0", "Minimum time to wait between conditional chunk loads."},
			{"localReplay.MaxFriendlySerializeBytes", false, "65536", "Maximum allowed serialized bytes when reading friendly name from file header."},
		};
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(Case.Name);
			IConsoleVariable* Variable = IConsoleManager::Get().FindConsoleVariable(FString(Case.Name));
			// The pointer is dereferenced below, so a missing variable ends the whole test here
			// and later rows go unchecked.
			ASSERT_NE(Variable, nullptr);
			EXPECT_EQ(Variable->GetName(), FString(Case.Name)) << "names are exact, not only equal ignoring case";
			EXPECT_EQ(Variable->AsVariableFloat() != nullptr, Case.bIsFloat);
			EXPECT_EQ(Variable->AsVariableInt() != nullptr, !Case.bIsFloat);
			EXPECT_EQ(Variable->GetDefaultString(), FString(Case.Default));
			EXPECT_EQ(Variable->GetString(), FString(Case.Default)) << "nothing changes them at load";
			EXPECT_EQ(Variable->GetHelp(), FString(Case.Help));
			EXPECT_EQ(Variable->GetFlags(), static_cast<uint32>(ECVF_Default));
		}
	}

	TEST_F(FModuleEntryTest, LogCategoryDefaultsToLogAndCompilesInEveryVerbosity)
	{
		FLogCategoryBase* Category = FLogCategoryBase::Find(FString("LogLocalFileReplay"));
		// Compares addresses, so the lookup by name has to return this very object and not another
		// category with the same name.
		ASSERT_EQ(Category, static_cast<FLogCategoryBase*>(&LogLocalFileReplay));
		EXPECT_EQ(Category->GetCategoryName(), FString("LogLocalFileReplay"));
		EXPECT_EQ(Category->GetDefaultVerbosity(), ELogVerbosity::Log);
		EXPECT_EQ(Category->GetCompileTimeVerbosity(), ELogVerbosity::VeryVerbose);
	}

	TEST_F(FModuleEntryTest, FileFormatIsRegisteredAsCustomVersion)
	{
		const FGuid Expected(0x95a4f03e, 0x7e0b49e4, 0xba43d356, 0x94ff87d9);
		EXPECT_EQ(FLocalFileReplayCustomVersion::Guid, Expected);
		// Looks up by the literal rather than the class constant, so changing the constant and its
		// registration together still fails. The result is empty when nothing is registered under
		// that key, hence the assert before it is dereferenced.
		const std::optional<FCustomVersion> Registered = FCurrentCustomVersions::Get(Expected);
		ASSERT_TRUE(Registered.has_value());
		EXPECT_EQ(Registered->Version, 7);
		EXPECT_EQ(Registered->FriendlyName, FString("LocalFileReplay"));
		EXPECT_EQ(FLocalFileNetworkReplayStreamer::LatestVersion, 7u);
	}

	TEST_F(FModuleEntryTest, ResultEnumerationIsReflectedWithEveryEntry)
	{
		const FReflectedEnum* Enum = FReflectedEnumRegistry::Get().FindEnum(FString("/Script/LocalFileNetworkReplayStreaming.ELocalFileReplayResult"));
		ASSERT_NE(Enum, nullptr);
		EXPECT_EQ(Enum->GetName(), FString("ELocalFileReplayResult"));
		EXPECT_EQ(Enum->GetPackageName(), FString("/Script/LocalFileNetworkReplayStreaming"));

		const auto& Names = ExpectedLocalFileReplayResultNames;
		// Must come before the loop, which reads indices 0 to 11. It also rejects an added entry
		// that the loop would never reach.
		ASSERT_EQ(Enum->NumEnums(), 12);
		for (int32 Index = 0; Index < 12; ++Index)
		{
			SCOPED_TRACE(Names[Index]);
			// Values must run from 0 without gaps, so index 3 holds value 3. Inserting or
			// reordering an entry fails here or on the name below.
			EXPECT_EQ(Enum->GetValueByIndex(Index), Index);
			EXPECT_EQ(Enum->GetNameByIndex(Index), FString("ELocalFileReplayResult::") + FString(Names[Index]));
		}
	}

	TEST_F(FModuleEntryTest, ModuleManagerLoadsTheFactoryThroughTheExportedEntryPoint)
	{
		IModuleInterface* Module = FModuleManager::Get().LoadModule(FString("LocalFileNetworkReplayStreaming"));
		ASSERT_NE(Module, nullptr);
		INetworkReplayStreamingFactory* LoadedFactory = dynamic_cast<INetworkReplayStreamingFactory*>(Module);
		ASSERT_NE(LoadedFactory, nullptr);
		EXPECT_NE(LoadedFactory, static_cast<INetworkReplayStreamingFactory*>(&GetFactory())) << "each entry call makes a new factory";

		TSharedPtr<INetworkReplayStreamer> Streamer = LoadedFactory->CreateReplayStreamer();
		// A null streamer fails here as well, since dynamic_cast of a null pointer gives null.
		EXPECT_NE(dynamic_cast<FLocalFileNetworkReplayStreamer*>(Streamer.Get()), nullptr);
		// Released before the unload; otherwise this local would live until the end of the test
		// and be destroyed after its module was unloaded.
		Streamer.Reset();

		EXPECT_TRUE(FModuleManager::Get().UnloadModule(FString("LocalFileNetworkReplayStreaming")));
	}

	TEST_F(FModuleEntryTest, FinishedWritingDelegateStartsWithoutListeners)
	{
		// The delegate is a static member shared by all streamers, so a listener left bound
		// earlier in the same process also fails this.
		EXPECT_FALSE(FLocalFileNetworkReplayStreamer::OnReplayFinishedWriting.IsBound());
	}
}
