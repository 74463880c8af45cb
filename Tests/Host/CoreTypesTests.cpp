/*
 * Checks the basic value types: strings with their case-blind map and set keys, shared and weak
 * pointers, dates, GUIDs, delegates and arrays. Each test builds its own values and shares nothing
 * with the others, so their order does not matter. Formatted text is converted to UTF-8 before it
 * is compared, which lets the expected results be plain literals.
 */
#include "CoreMinimal.h"

#include <gtest/gtest.h>

TEST(FStringTest, Utf8RoundTripKeepsEveryCodePoint)
{
	const std::string Utf8 = "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE";
	const FString Text = FString::FromUtf8(Utf8);
	// Counts UTF-16 units: "plain " is 6, the accented letter and its space 2, the euro sign and
	// its space 2, and the last character 2.
	EXPECT_EQ(Text.Len(), 12); // the emoji takes a surrogate pair
	EXPECT_EQ(Text.ToUtf8(), Utf8);
	EXPECT_FALSE(Text.IsPureAnsi());
	EXPECT_TRUE(FString("abc").IsPureAnsi());
}

TEST(FStringTest, IgnoreCaseComparisonAndHashAgree)
{
	const FString A(u"Replay_Event");
	const FString B(u"rEPLAY_eVENT");
	EXPECT_NE(A, B);
	EXPECT_TRUE(A.Equals(B, ESearchCase::IgnoreCase));
	EXPECT_FALSE(A.Equals(B, ESearchCase::CaseSensitive));
	// Strings that compare equal without case must hash alike, or the map and set below would look
	// in the wrong bucket.
	EXPECT_EQ(GetTypeHashIgnoreCase(A), GetTypeHashIgnoreCase(B));

	TMap<FString, int32, FStringIgnoreCaseKeyFuncs> Map;
	Map.Add(A, 1);
	// Finds the entry of A and overwrites its value, so one entry with 2 remains.
	Map.Add(B, 2);
	EXPECT_EQ(Map.Num(), 1);
	EXPECT_EQ(Map.FindRef(FString(u"REPLAY_EVENT")), 2);

	TSet<FString, FStringIgnoreCaseKeyFuncs> Set;
	bool bAlready = true;
	Set.Add(FString(u"checkpoint1"), &bAlready);
	EXPECT_FALSE(bAlready);
	Set.Add(FString(u"CheckPoint1"), &bAlready);
	EXPECT_TRUE(bAlready);
}

TEST(FStringTest, TrimPadAndRemoveFromEnd)
{
	EXPECT_EQ(FString(u"name  \t ").TrimEnd(), FString(u"name"));
	EXPECT_EQ(FString(u"abc").RightPad(6), FString(u"abc   "));
	// Padding never shortens: a text longer than the width comes back whole.
	EXPECT_EQ(FString(u"abcdef").RightPad(3), FString(u"abcdef"));

	FString Name(u"Match.REPLAY");
	// The suffix matches without regard to case. The second call finds no suffix left, returns
	// false and changes nothing.
	EXPECT_TRUE(Name.RemoveFromEnd(FString(u".replay")));
	EXPECT_EQ(Name, FString(u"Match"));
	EXPECT_FALSE(Name.RemoveFromEnd(FString(u".replay")));

	FString Left, Right;
	// Splits at the first separator only, so the right part keeps its own underscore.
	EXPECT_TRUE(FString(u"stream_event_1").Split(FString(u"_"), &Left, &Right));
	EXPECT_EQ(Left, FString(u"stream"));
	EXPECT_EQ(Right, FString(u"event_1"));
	// Searching from the end gives the second slash at 3, not the first at 1.
	EXPECT_EQ(FString(u"a/b/c").Find(FString(u"/"), ESearchCase::CaseSensitive, ESearchDir::FromEnd), 3);
}

TEST(FStringTest, PrintfFormatsTheHostFormats)
{
	struct FCase
	{
		FString Got;
		const char* Expected;
	};
	const int64 Big = 5000000000LL;
	// The large numbers do not fit an int32, so a cut argument would show in the text. 1.005f is
	// slightly below 1.005 in binary and therefore gives 1.00. A format without its argument
	// prints nothing.
	const FCase Cases[] = {
		{FString::Printf(u"%s=%d", FString(u"x"), -3), "x=-3"},
		{FString::Printf(u"%i %u", 7, 4000000000u), "7 4000000000"},
		{FString::Printf(u"%ld %lld %lli", 1L, Big, -Big), "1 5000000000 -5000000000"},
		{FString::Printf(u"%0.2f|%2.2f|%.2f", 1.005f, 3.14159, 0.5), "1.00|3.14|0.50"},
		{FString::Printf(u"checkpoint%ld", int64(12)), "checkpoint12"},
		{FString::Printf(u"%08X", 0x95a4f03eu), "95A4F03E"},
		{FString::Printf(u"100%% %s", u"done"), "100% done"},
		{FString::Printf(u"missing %d"), "missing "},
	};
	for (const FCase& Case : Cases)
	{
		EXPECT_EQ(Case.Got.ToUtf8(), Case.Expected);
	}
}

TEST(FSharedPtrTest, CountsAreReadableAndSharedFromThisWorks)
{
	struct FThing : TSharedFromThis<FThing>
	{
		int32 Value = 5;
	};
	TSharedPtr<FThing> First = MakeShared<FThing>();
	EXPECT_EQ(First.GetSharedReferenceCount(), 1);
	// Joins the count that First already uses, taking it from 1 to 2. A separate count would
	// destroy the object twice.
	TSharedPtr<FThing> Second = First->AsShared();
	EXPECT_EQ(First.GetSharedReferenceCount(), 2);
	Second.Reset();
	EXPECT_EQ(First.GetSharedReferenceCount(), 1);
	TWeakPtr<FThing> Weak(First);
	First.Reset();
	// A weak pointer does not keep the object alive, so resetting the last owner leaves nothing to
	// pin.
	EXPECT_FALSE(Weak.Pin().IsValid());
}

TEST(FDateTimeTest, TicksCalendarAndText)
{
	EXPECT_EQ(FDateTime(1970, 1, 1).GetTicks(), FDateTime::UnixEpochTicks);
	EXPECT_EQ(FDateTime::MaxValue().GetTicks(), 3155378975999999999LL);
	EXPECT_EQ(FDateTime(2026, 12, 20, 21, 5, 9).ToString().ToUtf8(), "2026.12.20-21.05.09");
	int32 Year = 0, Month = 0, Day = 0;
	FDateTime(2024, 2, 29, 23, 59, 59).GetDate(Year, Month, Day);
	// Folds the three parts into one number, so a single comparison checks them all; the date is a
	// leap day.
	EXPECT_EQ(Year * 10000 + Month * 100 + Day, 20240229);
	// The last tick lies a fraction of a second before the year 10000; the text drops that
	// fraction and does not round up.
	EXPECT_EQ(FDateTime::MaxValue().ToString().ToUtf8(), "9999.12.31-23.59.59");
}

TEST(FGuidTest, DigitsFormatIsFourUpperCaseParts)
{
	const FGuid Guid(0x95a4f03e, 0x7e0b49e4, 0xba43d356, 0x94ff87d9);
	// Each part prints its high digit first, with no separators between parts.
	EXPECT_EQ(Guid.ToString().ToUtf8(), "95A4F03E7E0B49E4BA43D35694FF87D9");
	FGuid Parsed;
	ASSERT_TRUE(FGuid::Parse(Guid.ToString(), Parsed));
	EXPECT_EQ(Parsed, Guid);
	EXPECT_NE(FGuid::NewGuid(), FGuid::NewGuid());
}

TEST(FDelegateTest, UnboundDoesNothingAndMulticastKeepsOrder)
{
	TDelegate<void(int32)> Single;
	EXPECT_FALSE(Single.ExecuteIfBound(1));
	int32 Seen = 0;
	Single.BindLambda([&Seen](int32 Value) { Seen = Value; });
	EXPECT_TRUE(Single.ExecuteIfBound(4));
	EXPECT_EQ(Seen, 4);

	TMulticastDelegate<void(const FString&)> Multi;
	FString Order;
	const FDelegateHandle First = Multi.AddLambda([&Order](const FString& Text) { Order += FString(u"1") + Text; });
	Multi.AddLambda([&Order](const FString& Text) { Order += FString(u"2") + Text; });
	Multi.Broadcast(FString(u"x"));
	EXPECT_EQ(Order, FString(u"1x2x"));
	EXPECT_TRUE(Multi.Remove(First));
	Multi.Broadcast(FString(u"y"));
	// Only the first handler was removed, so "y" adds just "2y" to the earlier "1x2x".
	EXPECT_EQ(Order, FString(u"1x2x2y"));
}

TEST(FArrayTest, ResetKeepsAllocationEmptyReleasesIt)
{
	TArray<uint8> Bytes;
	Bytes.AddUninitialized(1000);
	EXPECT_EQ(Bytes.Num(), 1000);
	Bytes.Reset();
	EXPECT_EQ(Bytes.Num(), 0);
	// Reset keeps the capacity for reuse, while Empty below gives it back.
	EXPECT_GE(Bytes.Max(), 1000);
	Bytes.Empty();
	EXPECT_EQ(Bytes.Max(), 0);

	TArray<int32> Values = {5, 1, 4};
	Values.RemoveAt(0);
	Values.Insert(9, 1);
	// {5, 1, 4} loses index 0 and becomes {1, 4}, then 9 goes in at index 1. The outer parentheses
	// keep the macro from splitting its arguments at the commas in the braces.
	EXPECT_EQ(Values, (TArray<int32>{1, 9, 4}));
	EXPECT_EQ(Values.IndexOfByPredicate([](int32 V) { return V > 5; }), 1);
}
