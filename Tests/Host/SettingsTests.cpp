/*
 * Checks how console variables and the configuration store parse, convert and hold settings,
 * working on two process-wide objects, the console manager and GConfig. Console variables are
 * created on the stack, so a registration ends with its scope and the name is free again for the
 * next test. The configuration tests load text or set keys directly, then read them back through
 * typed getters that return success and write to an output argument. Where warnings are counted, a
 * log capture is opened before the calls that cause them.
 */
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
	// A name left registered by something else would make the later null check meaningless, so the
	// test stops here in that case.
	ASSERT_EQ(Manager.FindConsoleVariable(u"test.Scoped"), nullptr);
	{
		TAutoConsoleVariable<int32> CVar(u"test.Scoped", 10485760, u"Help text.");
		// Lookup ignores case, while GetName below still gives the spelling used at registration.
		IConsoleVariable* Found = Manager.FindConsoleVariable(u"TEST.scoped");
		ASSERT_NE(Found, nullptr);
		EXPECT_EQ(Found, CVar.AsVariable());
		EXPECT_EQ(Found->GetName(), FString(u"test.Scoped"));
		EXPECT_EQ(Found->GetHelp(), FString(u"Help text."));
		EXPECT_EQ(Found->GetFlags(), static_cast<uint32>(ECVF_Default));
		EXPECT_EQ(CVar.GetValueOnAnyThread(), 10485760);
		EXPECT_TRUE(Manager.GetConsoleVariableNames().Contains(FString(u"test.Scoped")));
	}
	// Leaving the scope destroyed the variable, which must take it out of both the lookup and the
	// list of names.
	EXPECT_EQ(Manager.FindConsoleVariable(u"test.Scoped"), nullptr);
	EXPECT_FALSE(Manager.GetConsoleVariableNames().Contains(FString(u"test.Scoped")));
}

TEST(ConsoleVariableTest, SetFromTextParsesTheVariablesType)
{
	TAutoConsoleVariable<int32> IntVar(u"test.Int", 10, u"");
	TAutoConsoleVariable<float> FloatVar(u"test.Float", 20.0f, u"");

	struct FCase
	{
		const TCHAR* Text;
		bool bIntAccepted;
		int32 IntAfter;
		bool bFloatAccepted;
		float FloatAfter;
	};
	// Outer spaces and one leading plus are accepted; fractions and exponents suit only the float.
	// 2147483647 is the largest int32, so one more is refused instead of wrapping round. 1e39 is
	// above the largest float, about 3.4e38, and is refused like nan and inf, so none of these
	// texts makes the float non-finite.
	const FCase Cases[] = {
		{u"5", true, 5, true, 5.0f},
		{u" -7 ", true, -7, true, -7.0f},
		{u"+3", true, 3, true, 3.0f},
		{u"2.5", false, 10, true, 2.5f},
		{u"1e3", false, 10, true, 1000.0f},
		{u"2147483647", true, 2147483647, true, 2147483647.0f},
		{u"2147483648", false, 10, true, 2147483648.0f},
		{u"", false, 10, false, 20.0f},
		{u"abc", false, 10, false, 20.0f},
		{u"12abc", false, 10, false, 20.0f},
		{u"nan", false, 10, false, 20.0f},
		{u"inf", false, 10, false, 20.0f},
		{u"1e39", false, 10, false, 20.0f},
		{u"+-1", false, 10, false, 20.0f},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(FString(Case.Text).ToUtf8());
		// A refused text must leave the value alone, so each case starts from the defaults 10 and
		// 20.0. Without the reset, "2.5" would find the 3 left in the integer by "+3".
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
	TAutoConsoleVariable<int32> IntVar(u"test.IntText", 65536, u"");
	TAutoConsoleVariable<float> FloatVar(u"test.FloatText", 3.0f, u"");

	EXPECT_EQ(IntVar->GetString(), FString(u"65536"));
	EXPECT_EQ(IntVar->GetFloat(), 65536.0f);
	// A whole number keeps one decimal in its text, which tells a float from an integer.
	EXPECT_EQ(FloatVar->GetString(), FString(u"3.0"));
	FloatVar->Set(0.25f);
	EXPECT_EQ(FloatVar->GetString(), FString(u"0.25"));
	// Conversion to integer cuts towards zero: -2.75 gives -2, where rounding down would give -3.
	FloatVar->Set(-2.75f);
	EXPECT_EQ(FloatVar->GetInt(), -2);
	// 1e20 does not fit an int32, and a plain cast would be undefined behaviour. The result is
	// clamped to 2147483520, which is 2^31 - 128, the largest float below 2^31.
	FloatVar->Set(1e20f);
	EXPECT_EQ(FloatVar->GetInt(), 2147483520);
	// The default text still comes from the registered 3.0, whatever was set since.
	EXPECT_EQ(FloatVar->GetDefaultString(), FString(u"3.0"));

	IntVar->Set(7.9f);
	EXPECT_EQ(IntVar.GetValueOnAnyThread(), 7);
	// The typed accessors return null for the wrong type, so a caller has to check before using
	// the result.
	EXPECT_EQ(IntVar->AsVariableFloat(), nullptr);
	EXPECT_NE(IntVar->AsVariableInt(), nullptr);
}

TEST(ConsoleVariableTest, ProcessSettingReportsUnknownReadOnlyAndBadValues)
{
	FLogCapture Capture;
	TAutoConsoleVariable<int32> Plain(u"test.Setting", 1, u"");
	TAutoConsoleVariable<int32> Locked(u"test.Locked", 1, u"", ECVF_ReadOnly);
	IConsoleManager& Manager = IConsoleManager::Get();

	EXPECT_TRUE(Manager.ProcessSetting(FString(u"TEST.SETTING"), FString(u"0")));
	EXPECT_EQ(Plain.GetValueOnAnyThread(), 0);

	// The value stays at the 0 set above and does not fall back to the default of 1.
	EXPECT_FALSE(Manager.ProcessSetting(FString(u"test.Setting"), FString(u"zero")));
	EXPECT_EQ(Plain.GetValueOnAnyThread(), 0);
	EXPECT_FALSE(Manager.ProcessSetting(FString(u"test.NoSuchVariable"), FString(u"1")));
	EXPECT_FALSE(Manager.ProcessSetting(FString(u"test.Locked"), FString(u"5")));
	EXPECT_EQ(Locked.GetValueOnAnyThread(), 1);
	// Code may still change a read-only variable.
	Locked->Set(5);
	EXPECT_EQ(Locked.GetValueOnAnyThread(), 5);
	// One warning each for the bad text, the unknown name and the read-only variable. The accepted
	// setting and the direct Set add none.
	EXPECT_EQ(Capture.CountAtOrAbove(ELogVerbosity::Warning), 3);
}

TEST(ConsoleVariableTest, StartupSettingsApplyToVariablesRegisteredLater)
{
	FLogCapture Capture;
	IConsoleManager& Manager = IConsoleManager::Get();
	// No variable of this name exists yet, so the manager has to keep the text until one
	// registers. The first registration below is spelled "test.later", so this match ignores case
	// too.
	Manager.SetStartupSetting(FString(u"test.Later"), FString(u"0.5"));
	{
		TAutoConsoleVariable<float> Later(u"test.later", 3.0f, u"");
		EXPECT_EQ(Later.GetValueOnAnyThread(), 0.5f);
	}
	// Applied again to a new registration (a library loaded a second time).
	{
		TAutoConsoleVariable<float> Later(u"test.Later", 3.0f, u"");
		EXPECT_EQ(Later.GetValueOnAnyThread(), 0.5f);
		// And at once to a variable that exists.
		Manager.SetStartupSetting(FString(u"test.Later"), FString(u"4"));
		EXPECT_EQ(Later.GetValueOnAnyThread(), 4.0f);
	}
	// Startup settings outlive the variables they were applied to. Without this call the next
	// registration would take a stored value instead of its default of 3.0.
	Manager.ClearStartupSettings();
	TAutoConsoleVariable<float> Later(u"test.Later", 3.0f, u"");
	EXPECT_EQ(Later.GetValueOnAnyThread(), 3.0f);
}

TEST(ConsoleVariableTest, ADuplicateNameHidesTheOlderVariableUntilItGoes)
{
	FLogCapture Capture;
	TAutoConsoleVariable<int32> Older(u"test.Duplicate", 1, u"");
	{
		TAutoConsoleVariable<int32> Newer(u"test.Duplicate", 2, u"");
		// While both exist, the name leads to the newer variable; the older one stays alive but
		// cannot be found by name.
		EXPECT_EQ(IConsoleManager::Get().FindConsoleVariable(u"test.Duplicate"), Newer.AsVariable());
		EXPECT_EQ(Capture.CountAtOrAbove(ELogVerbosity::Warning), 1);
	}
	// The older variable is found again with its own value of 1, so the two never shared storage.
	EXPECT_EQ(IConsoleManager::Get().FindConsoleVariable(u"test.Duplicate"), Older.AsVariable());
	EXPECT_EQ(Older.GetValueOnAnyThread(), 1);
}

TEST(ConsoleVariableTest, ReadOnWorkersWhileTheGameThreadSetsIt)
{
	TAutoConsoleVariable<int32> CVar(u"test.Concurrent", 0, u"");
	std::atomic<bool> bStop{false};
	std::atomic<int32> MaxSeen{0};
	std::thread Reader([&]() {
		while (!bStop.load())
		{
			const int32 Value = CVar.GetValueOnAnyThread();
			// Only the reader thread writes MaxSeen, so a separate load and store cannot lose an
			// update.
			if (Value > MaxSeen.load())
			{
				MaxSeen = Value;
			}
		}
	});
	for (int32 Value = 1; Value <= 1000; ++Value)
	{
		// The lookup by name is repeated for each value, so it also runs while the other thread is
		// reading.
		IConsoleManager::Get().FindConsoleVariable(u"test.Concurrent")->Set(Value);
	}
	// The flag must be set before the join, as the reader loops until it sees it and the join
	// would otherwise never return.
	bStop = true;
	Reader.join();
	// Only an upper bound can be checked here: the reader may be scheduled late and miss any
	// number of values.
	EXPECT_LE(MaxSeen.load(), 1000);
	EXPECT_EQ(CVar.GetValueOnAnyThread(), 1000);
}

// ---------------------------------------------------------------------------------------------
// Configuration

namespace
{
	constexpr const TCHAR* FactorySection = u"LocalFileNetworkReplayStreamingFactory";

	class ConfigTest : public ::testing::Test
	{
	protected:
		void SetUp() override { GConfig->Clear(); }
		// gtest also runs this after a failed assertion has ended a test early, so settings do not
		// leak into tests without the fixture.
		void TearDown() override { GConfig->Clear(); }
	};
}

TEST_F(ConfigTest, AbsentKeysLeaveTheOutputUntouched)
{
	// The starting values differ from false and 0, so a getter that wrote such a fallback for a
	// missing key would be noticed.
	bool bFlush = true;
	double MaxFlush = -1.0;
	EXPECT_FALSE(GConfig->GetBool(FactorySection, u"bFlushStreamersOnShutdown", bFlush, GEngineIni));
	EXPECT_FALSE(GConfig->GetDouble(FactorySection, u"MaxFlushTimeSeconds", MaxFlush, GEngineIni));
	EXPECT_TRUE(bFlush);
	EXPECT_EQ(MaxFlush, -1.0);

	// Present in another section or another file is still absent here.
	GConfig->LoadFromText(GEngineIni, FString(u"[OtherSection]\nbFlushStreamersOnShutdown=False\n"));
	GConfig->LoadFromText(FString(u"Game"), FString(u"[LocalFileNetworkReplayStreamingFactory]\nbFlushStreamersOnShutdown=False\n"));
	// With the file argument left out, the getter reads the engine settings, so the key loaded
	// under "Game" is not found.
	EXPECT_FALSE(GConfig->GetBool(FactorySection, u"bFlushStreamersOnShutdown", bFlush));
	EXPECT_TRUE(bFlush);
}

TEST_F(ConfigTest, ParsesSectionsKeysCommentsAndQuotes)
{
	// The lines end in CRLF, so a carriage return left on a value would spoil it. A leading plus
	// is dropped from the key, a repeated key keeps its last value, an exclamation mark deletes
	// the key, and spaces inside the section brackets are ignored.
	GConfig->LoadFromText(GEngineIni, FString(u"; leading comment\r\n"
		u"Orphan=1\r\n"
		u"[LocalFileNetworkReplayStreamingFactory]\r\n"
		u"  bFlushStreamersOnShutdown = false  \r\n"
		u"# another comment\r\n"
		u"MaxFlushTimeSeconds=2.5\r\n"
		u"Name=\"  padded  \"\r\n"
		u"NotASetting\r\n"
		u"+Added=first\r\n"
		u"Twice=1\r\n"
		u"Twice=2\r\n"
		u"Removed=x\r\n"
		u"!Removed\r\n"
		u"[ Other ]\r\n"
		u"MaxFlushTimeSeconds=9\r\n"));

	bool bFlush = true;
	EXPECT_TRUE(GConfig->GetBool(FactorySection, u"bflushstreamersonshutdown", bFlush));
	EXPECT_FALSE(bFlush);
	double MaxFlush = 0.0;
	EXPECT_TRUE(GConfig->GetDouble(u"localfilenetworkreplaystreamingfactory", u"MaxFlushTimeSeconds", MaxFlush));
	EXPECT_EQ(MaxFlush, 2.5);
	EXPECT_TRUE(GConfig->GetDouble(u"Other", u"MaxFlushTimeSeconds", MaxFlush));
	EXPECT_EQ(MaxFlush, 9.0);

	FString Text;
	EXPECT_TRUE(GConfig->GetString(FactorySection, u"Name", Text));
	// Quotes keep the inner spaces, whereas the unquoted value of bFlushStreamersOnShutdown is
	// trimmed before it is parsed.
	EXPECT_EQ(Text, FString(u"  padded  "));
	EXPECT_TRUE(GConfig->GetString(FactorySection, u"Added", Text));
	EXPECT_EQ(Text, FString(u"first"));
	int32 Twice = 0;
	EXPECT_TRUE(GConfig->GetInt(FactorySection, u"Twice", Twice));
	EXPECT_EQ(Twice, 2);
	// These are absent for three reasons: deleted by a later line, written without an equals sign,
	// and placed before the first section.
	EXPECT_FALSE(GConfig->GetString(FactorySection, u"Removed", Text));
	EXPECT_FALSE(GConfig->GetString(FactorySection, u"NotASetting", Text));
	EXPECT_FALSE(GConfig->GetString(FactorySection, u"Orphan", Text));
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
	// Only 1 and 0 are valid both as a boolean and as a number. Other numbers such as -1.5 are not
	// taken as true, and an empty value is present as a key but parses as neither.
	const FCase Cases[] = {
		{u"True", true, true, false, 0.0},
		{u"true", true, true, false, 0.0},
		{u"1", true, true, true, 1.0},
		{u"yes", true, true, false, 0.0},
		{u"False", true, false, false, 0.0},
		{u"0", true, false, true, 0.0},
		{u"no", true, false, false, 0.0},
		{u"-1.5", false, false, true, -1.5},
		{u"1e2", false, false, true, 100.0},
		{u"maybe", false, false, false, 0.0},
		{u"", false, false, false, 0.0},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(FString(Case.Value).ToUtf8());
		GConfig->SetString(FactorySection, u"Key", FString(Case.Value));
		// Starting from the opposite of the expected result proves that the getter wrote it: for
		// "False" the variable starts true and must become false. For a refused text it must stay
		// true.
		bool bValue = !Case.bBool;
		const bool bUntouched = bValue;
		EXPECT_EQ(GConfig->GetBool(FactorySection, u"Key", bValue), Case.bBoolPresent);
		EXPECT_EQ(bValue, Case.bBoolPresent ? Case.bBool : bUntouched);
		// 42.0 is in no row of the table, so an untouched output cannot be mistaken for a parsed
		// one, not even for "0".
		double Value = 42.0;
		EXPECT_EQ(GConfig->GetDouble(FactorySection, u"Key", Value), Case.bDoublePresent);
		EXPECT_EQ(Value, Case.bDoublePresent ? Case.Double : 42.0);
	}
}

TEST_F(ConfigTest, SettersRoundTripAndClearForgetsEverything)
{
	GConfig->SetBool(FactorySection, u"bFlushStreamersOnShutdown", false);
	GConfig->SetDouble(FactorySection, u"MaxFlushTimeSeconds", 0.1);
	GConfig->SetInt(FactorySection, u"Count", -3);
	bool bFlush = true;
	double MaxFlush = 0.0;
	int32 Count = 0;
	EXPECT_TRUE(GConfig->GetBool(FactorySection, u"bFlushStreamersOnShutdown", bFlush));
	EXPECT_TRUE(GConfig->GetDouble(FactorySection, u"MaxFlushTimeSeconds", MaxFlush));
	EXPECT_TRUE(GConfig->GetInt(FactorySection, u"Count", Count));
	EXPECT_FALSE(bFlush);
	// The comparison is exact, so the same double must come back. A detour through float would
	// give about 0.1000000015 and fail.
	EXPECT_EQ(MaxFlush, 0.1);
	EXPECT_EQ(Count, -3);

	EXPECT_TRUE(GConfig->RemoveKey(FactorySection, u"Count"));
	// The result tells whether a key was really removed, so the second call returns false.
	EXPECT_FALSE(GConfig->RemoveKey(FactorySection, u"Count"));
	GConfig->Clear();
	EXPECT_FALSE(GConfig->GetBool(FactorySection, u"bFlushStreamersOnShutdown", bFlush));
}

TEST_F(ConfigTest, LoadsTheEngineFileFromDisk)
{
	char Template[] = "/tmp/hostrt-config-XXXXXX";
	// mkstemp overwrites the X characters in place, hence the writable array, and creates the
	// file. Only the name is needed afterwards, so the descriptor is closed at once.
	const int Fd = mkstemp(Template);
	ASSERT_GE(Fd, 0);
	close(Fd);
	{
		std::ofstream File(Template, std::ios::binary);
		// The first three bytes are the UTF-8 byte order mark. Unless the loader skips it, the
		// first line does not begin with a bracket and the key ends up outside its section. The
		// enclosing scope closes the stream, so the text is on disk before the load.
		File << "\xEF\xBB\xBF[LocalFileNetworkReplayStreamingFactory]\nMaxFlushTimeSeconds=3\n";
	}
	FLogCapture Capture;
	EXPECT_TRUE(GConfig->LoadEngineIni(FString(Template)));
	double MaxFlush = 0.0;
	EXPECT_TRUE(GConfig->GetDouble(FactorySection, u"MaxFlushTimeSeconds", MaxFlush));
	EXPECT_EQ(MaxFlush, 3.0);
	// Deleting the file also sets up the next check, which loads the same path and must fail.
	std::remove(Template);

	// A file that cannot be read leaves the loaded settings as they were.
	EXPECT_FALSE(GConfig->LoadEngineIni(FString(Template)));
	// A directory is a different failure from a missing file: the path exists but has no contents
	// to read.
	EXPECT_FALSE(GConfig->LoadEngineIni(FString("/tmp")));
	EXPECT_TRUE(GConfig->GetDouble(FactorySection, u"MaxFlushTimeSeconds", MaxFlush));
	// One warning for each failed load and none for the successful one.
	EXPECT_EQ(Capture.CountAtOrAbove(ELogVerbosity::Warning), 2);
}
