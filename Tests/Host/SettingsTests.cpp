#include "CoreMinimal.h"
#include "HAL/ConsoleManager.h"
#include "LogCapture.h"
#include "Misc/ConfigCacheIni.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

// ---------------------------------------------------------------------------------------------
// Console variables

TEST(ConsoleVariableTest, RegisteredForTheLifetimeOfTheAutoVariable)
{
	IConsoleManager& Manager = IConsoleManager::Get();
	ASSERT_EQ(Manager.FindConsoleVariable(TEXT("test.Scoped")), nullptr);
	{
		TAutoConsoleVariable<int32> CVar(TEXT("test.Scoped"), 10485760, TEXT("Help text."));
		IConsoleVariable* Found = Manager.FindConsoleVariable(TEXT("TEST.scoped"));
		ASSERT_NE(Found, nullptr);
		EXPECT_EQ(Found, CVar.AsVariable());
		EXPECT_EQ(Found->GetName(), FString(TEXT("test.Scoped")));
		EXPECT_EQ(Found->GetHelp(), FString(TEXT("Help text.")));
		EXPECT_EQ(Found->GetFlags(), static_cast<uint32>(ECVF_Default));
		EXPECT_EQ(CVar.GetValueOnAnyThread(), 10485760);
		EXPECT_TRUE(Manager.GetConsoleVariableNames().Contains(FString(TEXT("test.Scoped"))));
	}
	EXPECT_EQ(Manager.FindConsoleVariable(TEXT("test.Scoped")), nullptr);
	EXPECT_FALSE(Manager.GetConsoleVariableNames().Contains(FString(TEXT("test.Scoped"))));
}

TEST(ConsoleVariableTest, SetFromTextParsesTheVariablesType)
{
	TAutoConsoleVariable<int32> IntVar(TEXT("test.Int"), 10, TEXT(""));
	TAutoConsoleVariable<float> FloatVar(TEXT("test.Float"), 20.0f, TEXT(""));

	struct FCase
	{
		const TCHAR* Text;
		bool bIntAccepted;
		int32 IntAfter;
		bool bFloatAccepted;
		float FloatAfter;
	};
	const FCase Cases[] = {
		{TEXT("5"), true, 5, true, 5.0f},
		{TEXT(" -7 "), true, -7, true, -7.0f},
		{TEXT("+3"), true, 3, true, 3.0f},
		{TEXT("2.5"), false, 10, true, 2.5f},
		{TEXT("1e3"), false, 10, true, 1000.0f},
		{TEXT("2147483647"), true, 2147483647, true, 2147483647.0f},
		{TEXT("2147483648"), false, 10, true, 2147483648.0f},
		{TEXT(""), false, 10, false, 20.0f},
		{TEXT("abc"), false, 10, false, 20.0f},
		{TEXT("12abc"), false, 10, false, 20.0f},
		{TEXT("nan"), false, 10, false, 20.0f},
		{TEXT("inf"), false, 10, false, 20.0f},
		{TEXT("1e39"), false, 10, false, 20.0f},
		{TEXT("+-1"), false, 10, false, 20.0f},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(FString(Case.Text).ToUtf8());
		IntVar->ResetToDefault();
		FloatVar->ResetToDefault();
		EXPECT_EQ(IntVar->Set(Case.Text), Case.bIntAccepted);
		EXPECT_EQ(IntVar.GetValueOnAnyThread(), Case.IntAfter);
		EXPECT_EQ(FloatVar->Set(Case.Text), Case.bFloatAccepted);
		EXPECT_EQ(FloatVar.GetValueOnAnyThread(), Case.FloatAfter);
	}
}

TEST(ConsoleVariableTest, ConversionsBetweenTypesAndText)
{
	TAutoConsoleVariable<int32> IntVar(TEXT("test.IntText"), 65536, TEXT(""));
	TAutoConsoleVariable<float> FloatVar(TEXT("test.FloatText"), 3.0f, TEXT(""));

	EXPECT_EQ(IntVar->GetString(), FString(TEXT("65536")));
	EXPECT_EQ(IntVar->GetFloat(), 65536.0f);
	EXPECT_EQ(FloatVar->GetString(), FString(TEXT("3.0")));
	FloatVar->Set(0.25f);
	EXPECT_EQ(FloatVar->GetString(), FString(TEXT("0.25")));
	FloatVar->Set(-2.75f);
	EXPECT_EQ(FloatVar->GetInt(), -2);
	FloatVar->Set(1e20f);
	EXPECT_EQ(FloatVar->GetInt(), 2147483520);
	EXPECT_EQ(FloatVar->GetDefaultString(), FString(TEXT("3.0")));

	IntVar->Set(7.9f);
	EXPECT_EQ(IntVar.GetValueOnAnyThread(), 7);
	EXPECT_EQ(IntVar->AsVariableFloat(), nullptr);
	EXPECT_NE(IntVar->AsVariableInt(), nullptr);
}

TEST(ConsoleVariableTest, ProcessSettingReportsUnknownReadOnlyAndBadValues)
{
	FLogCapture Capture;
	TAutoConsoleVariable<int32> Plain(TEXT("test.Setting"), 1, TEXT(""));
	TAutoConsoleVariable<int32> Locked(TEXT("test.Locked"), 1, TEXT(""), ECVF_ReadOnly);
	IConsoleManager& Manager = IConsoleManager::Get();

	EXPECT_TRUE(Manager.ProcessSetting(FString(TEXT("TEST.SETTING")), FString(TEXT("0"))));
	EXPECT_EQ(Plain.GetValueOnAnyThread(), 0);

	EXPECT_FALSE(Manager.ProcessSetting(FString(TEXT("test.Setting")), FString(TEXT("zero"))));
	EXPECT_EQ(Plain.GetValueOnAnyThread(), 0);
	EXPECT_FALSE(Manager.ProcessSetting(FString(TEXT("test.NoSuchVariable")), FString(TEXT("1"))));
	EXPECT_FALSE(Manager.ProcessSetting(FString(TEXT("test.Locked")), FString(TEXT("5"))));
	EXPECT_EQ(Locked.GetValueOnAnyThread(), 1);
	// Code may still change a read-only variable.
	Locked->Set(5);
	EXPECT_EQ(Locked.GetValueOnAnyThread(), 5);
	EXPECT_EQ(Capture.CountAtOrAbove(ELogVerbosity::Warning), 3);
}

TEST(ConsoleVariableTest, StartupSettingsApplyToVariablesRegisteredLater)
{
	FLogCapture Capture;
	IConsoleManager& Manager = IConsoleManager::Get();
	Manager.SetStartupSetting(FString(TEXT("test.Later")), FString(TEXT("0.5")));
	{
		TAutoConsoleVariable<float> Later(TEXT("test.later"), 3.0f, TEXT(""));
		EXPECT_EQ(Later.GetValueOnAnyThread(), 0.5f);
	}
	// Applied again to a new registration (a library loaded a second time).
	{
		TAutoConsoleVariable<float> Later(TEXT("test.Later"), 3.0f, TEXT(""));
		EXPECT_EQ(Later.GetValueOnAnyThread(), 0.5f);
		// And at once to a variable that exists.
		Manager.SetStartupSetting(FString(TEXT("test.Later")), FString(TEXT("4")));
		EXPECT_EQ(Later.GetValueOnAnyThread(), 4.0f);
	}
	Manager.ClearStartupSettings();
	TAutoConsoleVariable<float> Later(TEXT("test.Later"), 3.0f, TEXT(""));
	EXPECT_EQ(Later.GetValueOnAnyThread(), 3.0f);
}

TEST(ConsoleVariableTest, ADuplicateNameHidesTheOlderVariableUntilItGoes)
{
	FLogCapture Capture;
	TAutoConsoleVariable<int32> Older(TEXT("test.Duplicate"), 1, TEXT(""));
	{
		TAutoConsoleVariable<int32> Newer(TEXT("test.Duplicate"), 2, TEXT(""));
		EXPECT_EQ(IConsoleManager::Get().FindConsoleVariable(TEXT("test.Duplicate")), Newer.AsVariable());
		EXPECT_EQ(Capture.CountAtOrAbove(ELogVerbosity::Warning), 1);
	}
	EXPECT_EQ(IConsoleManager::Get().FindConsoleVariable(TEXT("test.Duplicate")), Older.AsVariable());
	EXPECT_EQ(Older.GetValueOnAnyThread(), 1);
}

TEST(ConsoleVariableTest, ReadOnWorkersWhileTheGameThreadSetsIt)
{
	TAutoConsoleVariable<int32> CVar(TEXT("test.Concurrent"), 0, TEXT(""));
	std::atomic<bool> bStop{false};
	std::atomic<int32> MaxSeen{0};
	std::thread Reader([&]() {
		while (!bStop.load())
		{
			const int32 Value = CVar.GetValueOnAnyThread();
			if (Value > MaxSeen.load())
			{
				MaxSeen = Value;
			}
		}
	});
	for (int32 Value = 1; Value <= 1000; ++Value)
	{
		IConsoleManager::Get().FindConsoleVariable(TEXT("test.Concurrent"))->Set(Value);
	}
	bStop = true;
	Reader.join();
	EXPECT_LE(MaxSeen.load(), 1000);
	EXPECT_EQ(CVar.GetValueOnAnyThread(), 1000);
}

// ---------------------------------------------------------------------------------------------
// Configuration

namespace
{
	constexpr const TCHAR* FactorySection = TEXT("LocalFileNetworkReplayStreamingFactory");

	class ConfigTest : public ::testing::Test
	{
	protected:
		void SetUp() override { GConfig->Clear(); }
		void TearDown() override { GConfig->Clear(); }
	};
}

TEST_F(ConfigTest, AbsentKeysLeaveTheOutputUntouched)
{
	bool bFlush = true;
	double MaxFlush = -1.0;
	EXPECT_FALSE(GConfig->GetBool(FactorySection, TEXT("bFlushStreamersOnShutdown"), bFlush, GEngineIni));
	EXPECT_FALSE(GConfig->GetDouble(FactorySection, TEXT("MaxFlushTimeSeconds"), MaxFlush, GEngineIni));
	EXPECT_TRUE(bFlush);
	EXPECT_EQ(MaxFlush, -1.0);

	// Present in another section or another file is still absent here.
	GConfig->LoadFromText(GEngineIni, FString(TEXT("[OtherSection]\nbFlushStreamersOnShutdown=False\n")));
	GConfig->LoadFromText(FString(TEXT("Game")), FString(TEXT("[LocalFileNetworkReplayStreamingFactory]\nbFlushStreamersOnShutdown=False\n")));
	EXPECT_FALSE(GConfig->GetBool(FactorySection, TEXT("bFlushStreamersOnShutdown"), bFlush));
	EXPECT_TRUE(bFlush);
}

TEST_F(ConfigTest, ParsesSectionsKeysCommentsAndQuotes)
{
	GConfig->LoadFromText(GEngineIni, FString(TEXT(
		"; leading comment\r\n"
		"Orphan=1\r\n"
		"[LocalFileNetworkReplayStreamingFactory]\r\n"
		"  bFlushStreamersOnShutdown = false  \r\n"
		"# another comment\r\n"
		"MaxFlushTimeSeconds=2.5\r\n"
		"Name=\"  padded  \"\r\n"
		"NotASetting\r\n"
		"+Added=first\r\n"
		"Twice=1\r\n"
		"Twice=2\r\n"
		"Removed=x\r\n"
		"!Removed\r\n"
		"[ Other ]\r\n"
		"MaxFlushTimeSeconds=9\r\n")));

	bool bFlush = true;
	EXPECT_TRUE(GConfig->GetBool(FactorySection, TEXT("bflushstreamersonshutdown"), bFlush));
	EXPECT_FALSE(bFlush);
	double MaxFlush = 0.0;
	EXPECT_TRUE(GConfig->GetDouble(TEXT("localfilenetworkreplaystreamingfactory"), TEXT("MaxFlushTimeSeconds"), MaxFlush));
	EXPECT_EQ(MaxFlush, 2.5);
	EXPECT_TRUE(GConfig->GetDouble(TEXT("Other"), TEXT("MaxFlushTimeSeconds"), MaxFlush));
	EXPECT_EQ(MaxFlush, 9.0);

	FString Text;
	EXPECT_TRUE(GConfig->GetString(FactorySection, TEXT("Name"), Text));
	EXPECT_EQ(Text, FString(TEXT("  padded  ")));
	EXPECT_TRUE(GConfig->GetString(FactorySection, TEXT("Added"), Text));
	EXPECT_EQ(Text, FString(TEXT("first")));
	int32 Twice = 0;
	EXPECT_TRUE(GConfig->GetInt(FactorySection, TEXT("Twice"), Twice));
	EXPECT_EQ(Twice, 2);
	EXPECT_FALSE(GConfig->GetString(FactorySection, TEXT("Removed"), Text));
	EXPECT_FALSE(GConfig->GetString(FactorySection, TEXT("NotASetting"), Text));
	EXPECT_FALSE(GConfig->GetString(FactorySection, TEXT("Orphan"), Text));
}

TEST_F(ConfigTest, BoolAndNumberValues)
{
	struct FCase
	{
		const TCHAR* Value;
		bool bBoolPresent;
		bool bBool;
		bool bDoublePresent;
		double Double;
	};
	const FCase Cases[] = {
		{TEXT("True"), true, true, false, 0.0},
		{TEXT("true"), true, true, false, 0.0},
		{TEXT("1"), true, true, true, 1.0},
		{TEXT("yes"), true, true, false, 0.0},
		{TEXT("False"), true, false, false, 0.0},
		{TEXT("0"), true, false, true, 0.0},
		{TEXT("no"), true, false, false, 0.0},
		{TEXT("-1.5"), false, false, true, -1.5},
		{TEXT("1e2"), false, false, true, 100.0},
		{TEXT("maybe"), false, false, false, 0.0},
		{TEXT(""), false, false, false, 0.0},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(FString(Case.Value).ToUtf8());
		GConfig->SetString(FactorySection, TEXT("Key"), FString(Case.Value));
		bool bValue = !Case.bBool;
		const bool bUntouched = bValue;
		EXPECT_EQ(GConfig->GetBool(FactorySection, TEXT("Key"), bValue), Case.bBoolPresent);
		EXPECT_EQ(bValue, Case.bBoolPresent ? Case.bBool : bUntouched);
		double Value = 42.0;
		EXPECT_EQ(GConfig->GetDouble(FactorySection, TEXT("Key"), Value), Case.bDoublePresent);
		EXPECT_EQ(Value, Case.bDoublePresent ? Case.Double : 42.0);
	}
}

TEST_F(ConfigTest, SettersRoundTripAndClearForgetsEverything)
{
	GConfig->SetBool(FactorySection, TEXT("bFlushStreamersOnShutdown"), false);
	GConfig->SetDouble(FactorySection, TEXT("MaxFlushTimeSeconds"), 0.1);
	GConfig->SetInt(FactorySection, TEXT("Count"), -3);
	bool bFlush = true;
	double MaxFlush = 0.0;
	int32 Count = 0;
	EXPECT_TRUE(GConfig->GetBool(FactorySection, TEXT("bFlushStreamersOnShutdown"), bFlush));
	EXPECT_TRUE(GConfig->GetDouble(FactorySection, TEXT("MaxFlushTimeSeconds"), MaxFlush));
	EXPECT_TRUE(GConfig->GetInt(FactorySection, TEXT("Count"), Count));
	EXPECT_FALSE(bFlush);
	EXPECT_EQ(MaxFlush, 0.1);
	EXPECT_EQ(Count, -3);

	EXPECT_TRUE(GConfig->RemoveKey(FactorySection, TEXT("Count")));
	EXPECT_FALSE(GConfig->RemoveKey(FactorySection, TEXT("Count")));
	GConfig->Clear();
	EXPECT_FALSE(GConfig->GetBool(FactorySection, TEXT("bFlushStreamersOnShutdown"), bFlush));
}

TEST_F(ConfigTest, LoadsTheEngineFileFromDisk)
{
	char Template[] = "/tmp/hostrt-config-XXXXXX";
	const int Fd = mkstemp(Template);
	ASSERT_GE(Fd, 0);
	close(Fd);
	{
		std::ofstream File(Template, std::ios::binary);
		File << "\xEF\xBB\xBF[LocalFileNetworkReplayStreamingFactory]\nMaxFlushTimeSeconds=3\n";
	}
	FLogCapture Capture;
	EXPECT_TRUE(GConfig->LoadEngineIni(FString(Template)));
	double MaxFlush = 0.0;
	EXPECT_TRUE(GConfig->GetDouble(FactorySection, TEXT("MaxFlushTimeSeconds"), MaxFlush));
	EXPECT_EQ(MaxFlush, 3.0);
	std::remove(Template);

	// A file that cannot be read leaves the loaded settings as they were.
	EXPECT_FALSE(GConfig->LoadEngineIni(FString(Template)));
	EXPECT_FALSE(GConfig->LoadEngineIni(FString("/tmp")));
	EXPECT_TRUE(GConfig->GetDouble(FactorySection, TEXT("MaxFlushTimeSeconds"), MaxFlush));
	EXPECT_EQ(Capture.CountAtOrAbove(ELogVerbosity::Warning), 2);
}
