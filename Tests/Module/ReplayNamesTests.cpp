// The names of a replay's files and side files, the rule for names users choose, and what makes a
// file abandoned.
#include "HAL/FileManager.h"
#include "LocalFileReplayNames.h"
#include "ModuleTestHost.h"
#include "ReplayFileBuilder.h"

#include <memory>

namespace
{
	using namespace LocalFileReplayNames;

	// Adds nothing to the host, but gives the tests that need real files a suite name of their
	// own. The tests that just compute names use plain TEST and need no host.
	class FReplayNamesTest : public FModuleTestHost
	{
	};

	TEST(ReplayNames, ReplayFilesAndTheirSideFiles)
	{
		struct FCase
		{
			const char* Folder;
			const char* Stream;
			bool bAbsolute;
			const char* Replay;
		};
		// A missing slash after the folder is added, and "./" is kept and not tidied away. An
		// absolute name ignores the folder and gets no extension: "/elsewhere/m" stays as it is.
		const FCase Cases[] = {
			{"/d/", "match", false, "/d/match.replay"},
			{"/d", "match", false, "/d/match.replay"},
			{"/d/", "sub/match", false, "/d/sub/match.replay"},
			{"/d/", "./match", false, "/d/./match.replay"},
			{"/d/", "", false, "/d/.replay"},
			{"/d/", "/elsewhere/m.replay", true, "/elsewhere/m.replay"},
			{"/d/", "/elsewhere/m", true, "/elsewhere/m"},
		};
		for (const FCase& Case : Cases)
		{
			const FString Replay = GetReplayFilename(FString(Case.Folder), FString(Case.Stream));
			EXPECT_EQ(IsAbsolutePath(FString(Case.Stream)), Case.bAbsolute) << Case.Stream;
			EXPECT_EQ(Replay, FString(Case.Replay)) << Case.Folder << " + " << Case.Stream;
			// The order of this array matters, because SideFileMovesWithReplay takes an index into
			// it: 0 key, 1 recovering, 2 writing, 3 archived. A change of order here has to be
			// made there too.
			const TArray<FString> Sides = GetSideFilenames(Replay);
			ASSERT_EQ(Sides.Num(), 4);
			EXPECT_EQ(Sides[0], GetKeyFilename(Replay));
			EXPECT_EQ(Sides[1], GetRecoveringFilename(Replay));
			EXPECT_EQ(Sides[2], GetWritingFilename(Replay));
			EXPECT_EQ(Sides[3], Replay + u".archived");
			EXPECT_EQ(GetWritingFilename(Replay), Replay + u".writing");
			EXPECT_EQ(GetKeyFilename(Replay), Replay + u".key");
			EXPECT_EQ(GetRecoveringFilename(Replay), Replay + u".recovering");
			EXPECT_TRUE(IsKeyFilenameOf(GetKeyFilename(Replay), Replay));
			EXPECT_FALSE(IsKeyFilenameOf(GetRecoveringFilename(Replay), Replay));
			EXPECT_FALSE(IsKeyFilenameOf(Replay + u".KEY", Replay)) << "names are compared exactly";
			// The key of "match.replayx" begins with the name of "match.replay" and ends in
			// ".key", yet belongs to another replay. A check of beginning and end alone would
			// accept it.
			EXPECT_FALSE(IsKeyFilenameOf(GetKeyFilename(Replay + u"x"), Replay));
		}
		EXPECT_TRUE(SideFileMovesWithReplay(0)) << "the key follows its replay";
		EXPECT_FALSE(SideFileMovesWithReplay(1)) << "recovery's copy is a left-over";
		EXPECT_FALSE(SideFileMovesWithReplay(2)) << "an edit's copy is a left-over";
		EXPECT_TRUE(SideFileMovesWithReplay(3)) << "the archive record follows its replay";
		EXPECT_EQ(GetStreamName(FString(u"/d/match.replay")), FString(u"match"));
		EXPECT_EQ(GetListingPattern(FString(u"/d/")), FString(u"/d/*.replay"));
	}

	TEST(ReplayNames, ChangeableFilesStayInTheFolderOrAreReplayFiles)
	{
		struct FCase
		{
			const char* Name;
			const char* File;
		};
		// A null File: refused.
		const FCase Cases[] = {
			{"match", "/d/match.replay"},
			{"sub/match", "/d/sub/match.replay"},
			{"sub/../match", "/d/sub/../match.replay"},
			{"../match", nullptr},
			{"sub/../../match", nullptr},
			{"sub\\..\\..\\match", nullptr},
			{"/abs/match.replay", "/abs/match.replay"},
			{"/abs/match.REPLAY", "/abs/match.REPLAY"},
			{"/abs/match", nullptr},
		};
		for (const FCase& Case : Cases)
		{
			// A refusal must leave the output alone, so it starts with a text that would show a
			// change. An accepted name is written as given, with its ".." still in it.
			FString File(u"untouched");
			const bool bChangeable = GetChangeableReplayFilename(FString(u"/d/"), FString(Case.Name), File);
			EXPECT_EQ(bChangeable, Case.File != nullptr) << Case.Name;
			EXPECT_EQ(File, FString(Case.File ? Case.File : "untouched")) << Case.Name;
		}

		struct FNewName
		{
			const char* Name;
			bool bPlain;
		};
		// This rule is stricter than the one above: "sub/b" is a changeable file but not a plain
		// name, since it lies below the folder and not directly in it.
		const FNewName NewNames[] = {{"b", true}, {"B.replay", false}, {"sub/b", false}, {"../b", false}, {"/d/b", false}, {"", true}};
		for (const FNewName& Case : NewNames)
		{
			EXPECT_EQ(IsPlainNameInFolder(FString(u"/d/"), FString(Case.Name)), Case.bPlain) << Case.Name;
		}
	}

	TEST(ReplayNames, NamesUsersMayChoose)
	{
		struct FCase
		{
			std::u16string Name;
			const char* Problem;
		};
		// Both slashes share one text, and so do tab, escape and 0x7F. Take care when editing the
		// \x escapes: they swallow all hex digits that follow, so a letter from a to f right
		// behind one would change the character.
		const FCase Cases[] = {
			{u"match1", ""},
			{u"Match 1 (final)", ""},
			{u"m\u00e4tch", ""},
			{u"match.replay.old", ""},
			{u"", "a replay name cannot be empty"},
			{u"a/b", "a replay name cannot contain '/' or '\\'"},
			{u"a\\b", "a replay name cannot contain '/' or '\\'"},
			{u".", "'.' is not a replay name"},
			{u"..", "'..' is not a replay name"},
			{u"a\tb", "a replay name cannot contain control characters"},
			{u"a\x1b[31mb", "a replay name cannot contain control characters"},
			{u"a\x7f", "a replay name cannot contain control characters"},
			{u"match.replay", "give the replay name without the .replay extension"},
		};
		for (const FCase& Case : Cases)
		{
			EXPECT_EQ(GetUserNameProblem(FString(Case.Name)), FString(Case.Problem)) << FString(Case.Name).ToUtf8();
		}
	}

	TEST_F(FReplayNamesTest, AbandonedMeansLiveWithoutItsRecorder)
	{
		const FString Live = GetDemoFile(FString(u"live"));
		const FString Finished = GetDemoFile(FString(u"finished"));
		FReplayFileBuilder Builder;
		Builder.bIsLive = true;
		ASSERT_TRUE(Builder.WriteToFile(Live));
		Builder.bIsLive = false;
		ASSERT_TRUE(Builder.WriteToFile(Finished));

		EXPECT_TRUE(IsAbandonedReplayFile(Live));
		EXPECT_FALSE(IsAbandonedReplayFile(Finished));
		EXPECT_FALSE(IsAbandonedReplayFile(GetDemoFile(FString(u"missing"))));
		// The first argument is the live flag as already read from the head. When it is false the
		// file counts as finished, whether or not a recorder holds it.
		EXPECT_FALSE(IsAbandoned(false, Live)) << "the head decides first";
		EXPECT_TRUE(IsAbandoned(true, Live));
		{
			// A recorder holds its file's lock for as long as it records.
			std::unique_ptr<FArchive> Recorder = IFileManager::Get().CreateFileWriter(Live, FILEWRITE_Append | FILEWRITE_AllowRead | FILEWRITE_Lock);
			ASSERT_TRUE(Recorder);
			EXPECT_FALSE(IsAbandonedReplayFile(Live));
			EXPECT_FALSE(IsAbandoned(true, Live));
		}
		// The recorder's writer was destroyed at the end of the block and its lock went with it,
		// so the same unchanged file counts as abandoned again.
		EXPECT_TRUE(IsAbandonedReplayFile(Live));
	}
}
