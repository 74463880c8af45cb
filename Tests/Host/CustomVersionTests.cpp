/*
 * Tests the list of format versions that is stored with data, and the process-wide registry it is
 * compared against. The container tests pass FCustomVersionContainer through memory archives and
 * fix its layout, its order and what a failed load leaves. The registry tests make keys known
 * through FCustomVersionRegistration objects and then query FCurrentCustomVersions. A key stays
 * known only while such an object lives, so each registration is a local that ends with its scope
 * and leaves nothing behind for the next test.
 */
#include "CoreMinimal.h"
#include "Serialization/CustomVersion.h"
#include "Serialization/MemoryReader.h"
#include "Serialization/MemoryWriter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{
	const FGuid FormatA(0xA0000001, 0xA0000002, 0xA0000003, 0xA0000004);
	const FGuid FormatB(0xB0000001, 0xB0000002, 0xB0000003, 0xB0000004);
	// Must never be given to a registration, since the Missing results below depend on it being
	// unknown.
	const FGuid Unregistered(0xC0000001, 0xC0000002, 0xC0000003, 0xC0000004);
}

TEST(CustomVersionContainerTest, StoresCountThenKeyAndVersionPerEntry)
{
	FCustomVersionContainer Container;
	Container.SetVersion(FGuid(0x95a4f03e, 0x7e0b49e4, 0xba43d356, 0x94ff87d9), 7, FString(u"LocalFileReplay"));
	TArray<uint8> Out;
	FMemoryWriter Writer(Out);
	Writer << Container;
	// 4 bytes of count, 16 of key and 4 of version. The friendly name is not stored.
	const TArray<uint8> Expected = {1, 0, 0, 0, 0x3e, 0xf0, 0xa4, 0x95, 0xe4, 0x49, 0x0b, 0x7e, 0x56, 0xd3, 0x43, 0xba, 0xd9, 0x87, 0xff, 0x94, 7, 0, 0, 0};
	EXPECT_EQ(Out, Expected);
}

TEST(CustomVersionContainerTest, LoadKeepsOrderAndDuplicatesSoASaveGivesTheSameBytes)
{
	TArray<uint8> Stored;
	{
		FMemoryWriter Writer(Stored);
		int32 Count = 3;
		Writer << Count;
		// Written entry by entry, without a container, to get a list that holds FormatB twice,
		// with versions 3 and 4.
		for (auto [Key, Version] : {std::pair{FormatB, 3}, std::pair{FormatA, 7}, std::pair{FormatB, 4}})
		{
			Writer << Key << Version;
		}
	}
	FMemoryReader Reader(Stored);
	FCustomVersionContainer Loaded;
	Reader << Loaded;
	ASSERT_FALSE(Reader.IsError());
	ASSERT_EQ(Loaded.Num(), 3);
	EXPECT_EQ(Loaded.GetAllVersions()[0].Key, FormatB);
	// With a repeated key, the lookup returns the first entry, so 3 and not 4.
	EXPECT_EQ(Loaded.GetVersion(FormatB)->Version, 3);
	EXPECT_TRUE(Loaded.GetAllVersions()[1].FriendlyName.IsEmpty());
	EXPECT_EQ(Loaded.GetVersion(Unregistered), nullptr);

	TArray<uint8> Again;
	FMemoryWriter Writer(Again);
	Writer << Loaded;
	EXPECT_EQ(Again, Stored);
}

TEST(CustomVersionContainerTest, DamagedContainerFailsEmpty)
{
	// A count of -1; a count of 2 with only one whole 20-byte entry behind it; and a count of 1
	// with 4 of the 16 key bytes.
	const TArray<uint8> Cases[] = {
		{0xFF, 0xFF, 0xFF, 0xFF},
		{2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0},
		{1, 0, 0, 0, 1, 0, 0, 0},
	};
	for (const TArray<uint8>& Stored : Cases)
	{
		FMemoryReader Reader(Stored);
		FCustomVersionContainer Loaded;
		// Gives the container an entry beforehand, so a count of 0 shows that the failed load
		// cleared it.
		Loaded.SetVersion(FormatA, 1, FString());
		Reader << Loaded;
		EXPECT_TRUE(Reader.IsError());
		EXPECT_EQ(Loaded.Num(), 0);
	}
}

TEST(CurrentCustomVersionsTest, CompareListsDifferencesInContainerOrder)
{
	FCustomVersionRegistration RegisterA(FormatA, 7, FString(u"FormatA"));
	FCustomVersionRegistration RegisterB(FormatB, 3, FString(u"FormatB"));

	FCustomVersionContainer Same;
	Same.SetVersion(FormatA, 7, FString());
	Same.SetVersion(FormatB, 3, FString());
	// The names here are empty and the registered ones are not; names do not count as a
	// difference.
	EXPECT_TRUE(FCurrentCustomVersions::Compare(Same, FString(u"Test")).IsEmpty());

	struct FCase
	{
		const char* Name;
		FGuid Key;
		int32 Version;
		ECustomVersionDifference Expected;
	};
	// Registered are FormatA at 7 and FormatB at 3. Version 0 is merely Older, while a negative
	// one is Invalid although it is also below the registered version.
	const FCase Cases[] = {
		{"unknown key", Unregistered, 1, ECustomVersionDifference::Missing},
		{"above the registered version", FormatA, 8, ECustomVersionDifference::Newer},
		{"negative", FormatB, -1, ECustomVersionDifference::Invalid},
		{"below the registered version", FormatA, 0, ECustomVersionDifference::Older},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		FCustomVersionContainer Container;
		Container.SetVersion(Case.Key, Case.Version, FString());
		const TArray<FCustomVersionDifference> Differences = FCurrentCustomVersions::Compare(Container, FString(u"Test"));
		ASSERT_EQ(Differences.Num(), 1);
		EXPECT_EQ(Differences[0].Type, Case.Expected);
		// A difference points at the container's own entry, so the container has to outlive the
		// result and stay unchanged while it is used.
		EXPECT_EQ(Differences[0].Version, &Container.GetAllVersions()[0]);
	}

	FCustomVersionContainer Mixed;
	Mixed.SetVersion(FormatB, 2, FString());
	Mixed.SetVersion(FormatA, 7, FString());
	Mixed.SetVersion(Unregistered, 1, FString());
	const TArray<FCustomVersionDifference> Differences = FCurrentCustomVersions::Compare(Mixed, FString(u"Test"));
	// FormatA matches at 7 and is left out, so FormatB (2 against 3) comes first and the unknown
	// key second, as they stand in the container.
	ASSERT_EQ(Differences.Num(), 2);
	EXPECT_EQ(Differences[0].Type, ECustomVersionDifference::Older);
	EXPECT_EQ(Differences[0].Version->Key, FormatB);
	EXPECT_EQ(Differences[1].Type, ECustomVersionDifference::Missing);
}

TEST(CurrentCustomVersionsTest, RegistrationLastsAsLongAsItsLastOwner)
{
	EXPECT_FALSE(FCurrentCustomVersions::Get(FormatA).has_value());
	{
		FCustomVersionRegistration First(FormatA, 1, FString(u"First"));
		{
			FCustomVersionRegistration Second(FormatA, 2, FString(u"Second"));
			ASSERT_TRUE(FCurrentCustomVersions::Get(FormatA).has_value());
			// A second registration of the same key takes over both the version and the name.
			EXPECT_EQ(FCurrentCustomVersions::Get(FormatA)->Version, 2);
			EXPECT_EQ(FCurrentCustomVersions::Get(FormatA)->FriendlyName, FString(u"Second"));
			EXPECT_NE(FCurrentCustomVersions::GetAll().GetVersion(FormatA), nullptr);
		}
		// Second is gone, but First still owns the key. Which version it now reports is not
		// checked.
		EXPECT_TRUE(FCurrentCustomVersions::Get(FormatA).has_value());
	}
	EXPECT_FALSE(FCurrentCustomVersions::Get(FormatA).has_value());
	EXPECT_EQ(FCurrentCustomVersions::GetAll().GetVersion(FormatA), nullptr);
}

TEST(CurrentCustomVersionsTest, RegistryIsSafeFromSeveralThreads)
{
	std::vector<std::thread> Threads;
	for (uint32 Index = 0; Index < 4; ++Index)
	{
		Threads.emplace_back([Index] {
			// A key per thread, so each comparison depends only on the thread's own registration
			// while the others keep changing the registry.
			const FGuid Key(0xD0000000 + Index, 1, 2, 3);
			FCustomVersionContainer Container;
			Container.SetVersion(Key, 1, FString());
			for (int32 Round = 0; Round < 200; ++Round)
			{
				// Registers and unregisters in every round, so the registry gains and loses
				// entries while other threads compare.
				FCustomVersionRegistration Registration(Key, 1, FString(u"Worker"));
				EXPECT_TRUE(FCurrentCustomVersions::Compare(Container, FString(u"Test")).IsEmpty());
			}
		});
	}
	for (std::thread& Thread : Threads)
	{
		// Must come before the vector goes away, since destroying a joinable std::thread ends the
		// program.
		Thread.join();
	}
	EXPECT_FALSE(FCurrentCustomVersions::Get(FGuid(0xD0000000, 1, 2, 3)).has_value());
}
