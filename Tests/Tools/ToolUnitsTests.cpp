#include "ToolUnits.h"

#include <gtest/gtest.h>

using namespace LocalReplayTool;

TEST(ToolUnits, DurationsInEveryAcceptedForm)
{
	struct FCase
	{
		const char* Text;
		uint32_t Ms;
	};
	const FCase Cases[] = {
		{"90", 90000}, {"1.5s", 1500}, {"500ms", 500}, {"10m", 600000}, {"2min", 120000}, {"1h", 3600000}, {"1m30s", 90000}, {"1:30", 90000}, {"1:02:03.5", 3723500}, {"0", 0}, {"0.25s", 250},
	};
	for (const FCase& Case : Cases)
	{
		uint32_t Ms = 12345;
		EXPECT_TRUE(ParseDurationMs(Case.Text, Ms)) << Case.Text;
		EXPECT_EQ(Ms, Case.Ms) << Case.Text;
	}
}

TEST(ToolUnits, MalformedDurationsAreRefusedAndLeaveTheValue)
{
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
	EXPECT_EQ(FormatRate(100.0, 0.0), "-");
}
