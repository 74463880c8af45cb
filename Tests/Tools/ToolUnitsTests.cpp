/*
 * Checks the conversions between text and values by calling them directly, without starting the
 * tool: durations and byte sizes are parsed, and sizes, counts, times and rates are formatted.
 * Further tests cover the width of text on screen, the escaping of text for a terminal, and stored
 * dates read in the local time zone. Most tests walk a table of inputs and expected results, and
 * the tests share no state of their own. The time zone test is the exception in that it changes TZ
 * for the whole process, so it puts the old setting back at its end.
 */
#include "output/ToolOutput.h"
#include "output/ToolUnits.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

using namespace LocalReplayTool;

TEST(ToolUnits, DurationsInEveryAcceptedForm)
{
	struct FCase
	{
		const char* Text;
		uint32_t Ms;
	};
	// A bare number is seconds, and colons separate hours, minutes and seconds from the right:
	// "1:02:03.5" is 3,600,000 + 120,000 + 3,000 + 500 = 3,723,500 ms.
	const FCase Cases[] = {
		{"90", 90000}, {"1.5s", 1500}, {"500ms", 500}, {"10m", 600000}, {"2min", 120000}, {"1h", 3600000}, {"1m30s", 90000}, {"1:30", 90000}, {"1:02:03.5", 3723500}, {"0", 0}, {"0.25s", 250},
	};
	for (const FCase& Case : Cases)
	{
		// Starts at a value no case expects, so a parser that returns true without writing is
		// caught, even for "0".
		uint32_t Ms = 12345;
		EXPECT_TRUE(ParseDurationMs(Case.Text, Ms)) << Case.Text;
		EXPECT_EQ(Ms, Case.Ms) << Case.Text;
	}
}

TEST(ToolUnits, MalformedDurationsAreRefusedAndLeaveTheValue)
{
	// "4294968s" is well formed but makes 4,294,968,000 ms, just above the 4,294,967,295 a
	// uint32_t can hold, so it must be refused and not wrap round.
	for (const char* Text : {"", "abc", "10x", "1:2:3:4", "-5s", "30s10", "1.5:00", "5 s", ".", "s", "4294968s"})
	{
		uint32_t Ms = 777;
		EXPECT_FALSE(ParseDurationMs(Text, Ms)) << Text;
		EXPECT_EQ(Ms, 777u) << Text;
	}
}

TEST(ToolUnits, ByteSizesAndRates)
{
	struct FCase
	{
		const char* Text;
		uint64_t Bytes;
	};
	// K, KB and KiB all mean 1024, and a trailing "/s" is accepted: "1.5M" is 1.5 * 1,048,576 =
	// 1,572,864.
	const FCase Cases[] = {{"4096", 4096}, {"64K", 65536}, {"64KiB", 65536}, {"64KB/s", 65536}, {"1.5M", 1572864}, {"2MB", 2097152}, {"1G", 1073741824}, {"512 B", 512}};
	for (const FCase& Case : Cases)
	{
		uint64_t Bytes = 0;
		EXPECT_TRUE(ParseByteSize(Case.Text, Bytes)) << Case.Text;
		EXPECT_EQ(Bytes, Case.Bytes) << Case.Text;
	}
	uint64_t Bytes = 0;
	EXPECT_FALSE(ParseByteSize("12Q", Bytes));
	EXPECT_FALSE(ParseByteSize("K", Bytes));
	EXPECT_FALSE(ParseByteSize("1KX", Bytes));
}

TEST(ToolUnits, HumanForms)
{
	EXPECT_EQ(FormatBytes(512), "512 B");
	// Scaled sizes keep three significant digits, hence 1.50, 14.1 and 300 in these cases.
	EXPECT_EQ(FormatBytes(1536), "1.50 KiB");
	EXPECT_EQ(FormatBytes(14820557), "14.1 MiB");
	EXPECT_EQ(FormatBytes(300ll * 1024 * 1024), "300 MiB");
	EXPECT_EQ(FormatCount(12683211), "12,683,211");
	EXPECT_EQ(FormatCount(999), "999");
	EXPECT_EQ(FormatCount(-1000), "-1,000");
	EXPECT_EQ(FormatReplayTime(6123), "0:06.123");
	EXPECT_EQ(FormatReplayTime(600000), "10:00.000");
	EXPECT_EQ(FormatReplayTime(3723500), "1:02:03.500");
	EXPECT_EQ(FormatSecondsMs(7500), "+7.500 s");
	EXPECT_EQ(FormatSecondsMs(-1), "-1");
	EXPECT_EQ(FormatElapsed(0.0123), "12.3 ms");
	EXPECT_EQ(FormatElapsed(1.25), "1.25 s");
	EXPECT_EQ(FormatElapsed(125.0), "2 min 5 s");
	EXPECT_EQ(FormatRate(2.0 * 1024 * 1024, 2.0), "1.00 MiB/s");
	// No elapsed time gives a dash and not a division by zero.
	EXPECT_EQ(FormatRate(100.0, 0.0), "-");
}

TEST(ToolUnits, DisplayWidthCountsScreenColumns)
{
	struct FCase
	{
		const char* Text;
		size_t Width;
	};
	// Wide CJK and emoji take two columns, a combining accent none, a byte that is not UTF-8 one.
	const FCase Cases[] = {{"abc", 3}, {"日本語", 6}, {"🎮", 2}, {"cafe\xCC\x81", 4}, {"caf\xC3\xA9", 4}, {"\xFF" "a", 2}, {"", 0}};
	for (const FCase& Case : Cases)
	{
		EXPECT_EQ(DisplayWidth(Case.Text), Case.Width) << Case.Text;
	}
	// The six characters take 12 columns. Of the 7 allowed, 3 go to the dots, which leaves 4, room
	// for two wide characters.
	EXPECT_EQ(TruncateToWidth("日本語の試合", 7), "日本...");
	EXPECT_EQ(TruncateToWidth("short", 7), "short");
	EXPECT_EQ(CountOf(1, "frame"), "1 frame");
	EXPECT_EQ(CountOf(1200, "frame"), "1,200 frames");
	EXPECT_EQ(CountOf(0, "match", "matches"), "0 matches");
}

TEST(ToolUnits, TextFromFilesIsEscapedForTheTerminal)
{
	struct FCase
	{
		const char* Text;
		const char* Printed;
	};
	// Escapes name the character, not its bytes: C2 9B is U+009B and prints as \x9b. Some literals
	// are split in two because a hex escape would otherwise swallow the hex digits that follow it.
	const FCase Cases[] = {
		{"match1", "match1"},
		{"caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},
		{"a\x1b[2Jb", "a\\x1b[2Jb"},
		{"tab\there\nnew", "tab\\x09here\\x0anew"},
		{"del\x7f", "del\\x7f"},
		// C1 controls (CSI as one character) and the marks that turn text around.
		{"\xC2\x9B" "31m", "\\x9b" "31m"},
		{"abc\xE2\x80\xAE" "fdp.exe", "abc\\u202e" "fdp.exe"},
		// Bytes that are not UTF-8, one escape each.
		{"\xFF\xC3", "\\xff\\xc3"},
		{"", ""},
	};
	for (const FCase& Case : Cases)
	{
		EXPECT_EQ(EscapeForTerminal(Case.Text), Case.Printed) << Case.Text;
	}
}

TEST(ToolUnits, StoredWallClockTimesReadInTheLocalZone)
{
	const char* Saved = std::getenv("TZ");
	// Copied at once, since the setenv calls below may invalidate the pointer getenv returned.
	const std::string Previous = Saved != nullptr ? Saved : "";
	struct FCase
	{
		const char* Zone;
		const char* Shown;
		int64_t EpochSeconds;
	};
	// 2024-05-01 12:34:56.789 as stored: 1714566896 is that wall-clock time in UTC.
	const FCase Cases[] = {
		{"UTC0", "2024-05-01 12:34:56 +00:00", 1714566896},
		{"XST-2", "2024-05-01 12:34:56 +02:00", 1714566896 - 7200},
		{"YST5:30", "2024-05-01 12:34:56 -05:30", 1714566896 + 19800},
	};
	const FDateTime Stored(2024, 5, 1, 12, 34, 56, 789);
	for (const FCase& Case : Cases)
	{
		setenv("TZ", Case.Zone, 1);
		// Makes the C library take up the changed TZ.
		tzset();
		EXPECT_EQ(FormatDateTime(Stored), Case.Shown) << Case.Zone;
		int64_t EpochMs = 0;
		int32_t Offset = 0;
		ASSERT_TRUE(LocalDateTimeToEpoch(Stored, EpochMs, Offset)) << Case.Zone;
		EXPECT_EQ(EpochMs, Case.EpochSeconds * 1000 + 789) << Case.Zone;
		// Compares just the offsets: the ISO form has 23 characters up to the milliseconds, the
		// other 20 up to and including the space.
		EXPECT_EQ(FormatDateTimeIsoWithOffset(Stored).substr(23), std::string(Case.Shown).substr(20)) << Case.Zone;
	}
	EXPECT_EQ(FormatDateTime(FDateTime(0)), "-");
	// An unset TZ and an empty one mean different things to the C library, so a variable that was
	// not there is removed again.
	if (Saved != nullptr)
	{
		setenv("TZ", Previous.c_str(), 1);
	}
	else
	{
		unsetenv("TZ");
	}
	tzset();
}
