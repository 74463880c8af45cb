/*
 * Checks the path helpers, mostly with tables of inputs and expected strings. Two things depend on
 * the process: relative paths resolve against the current directory, and the project folders
 * derive from one shared project directory. Those expectations are built from std::filesystem, so
 * they hold wherever the tests are started.
 */
#include "CoreMinimal.h"
#include "Misc/Paths.h"

#include <gtest/gtest.h>

#include <filesystem>

TEST(PathsTest, CombineJoinsWithExactlyOneSlash)
{
	struct FCase
	{
		FString Expected;
		FString Joined;
	};
	// Slashes at the seam shrink to one, as "a//" and "/b" give "a/b", while those at the outer
	// ends stay. An empty left part adds no slash, which would make "b" absolute; an empty right
	// part still gives "a/".
	const FCase Cases[] = {
		{FString(u"a/b"), FPaths::Combine(FString(u"a"), FString(u"b"))},
		{FString(u"a/b"), FPaths::Combine(FString(u"a/"), FString(u"b"))},
		{FString(u"a/b"), FPaths::Combine(FString(u"a//"), u"/b")},
		{FString(u"/Saved/Demos/"), FPaths::Combine(u"/Saved/", u"Demos/")},
		{FString(u"Demos/demo*"), FPaths::Combine(FString(u"Demos/"), FString(u"demo*"))},
		{FString(u"a/b/c"), FPaths::Combine(u"a", u"b", u"c")},
		{FString(u"/x"), FPaths::Combine(u"/", u"x")},
		{FString(u"b"), FPaths::Combine(u"", u"b")},
		{FString(u"a/"), FPaths::Combine(u"a", u"")},
		{FString(u"a/"), FPaths::Combine(u"a/", u"")},
	};
	for (const FCase& Case : Cases)
	{
		EXPECT_EQ(Case.Joined, Case.Expected) << Case.Expected.ToUtf8();
	}
}

TEST(PathsTest, FileNamePieces)
{
	struct FCase
	{
		const TCHAR* Path;
		const TCHAR* Clean;
		const TCHAR* Base;
		const TCHAR* BaseKeepingPath;
		const TCHAR* Folder;
		const TCHAR* Extension;
	};
	// Only the last dot of the file name counts, so "name.tar.gz" has "gz" and "dir.v2/name" has
	// no extension. A backslash separates folders too.
	const FCase Cases[] = {
		{u"/d/Demos/name.replay", u"name.replay", u"name", u"/d/Demos/name", u"/d/Demos", u"replay"},
		{u"name.tar.gz", u"name.tar.gz", u"name.tar", u"name.tar", u"", u"gz"},
		{u"dir.v2/name", u"name", u"name", u"dir.v2/name", u"dir.v2", u""},
		{u"a\\b.replay", u"b.replay", u"b", u"a\\b", u"a", u"replay"},
		{u"folder/", u"", u"", u"folder/", u"folder", u""},
		{u".replay", u".replay", u"", u"", u"", u"replay"},
	};
	for (const FCase& Case : Cases)
	{
		const FString Path(Case.Path);
		SCOPED_TRACE(Path.ToUtf8());
		EXPECT_EQ(FPaths::GetCleanFilename(Path), FString(Case.Clean));
		EXPECT_EQ(FPaths::GetBaseFilename(Path), FString(Case.Base));
		EXPECT_EQ(FPaths::GetBaseFilename(Path, false), FString(Case.BaseKeepingPath));
		EXPECT_EQ(FPaths::GetPath(Path), FString(Case.Folder));
		EXPECT_EQ(FPaths::GetExtension(Path), FString(Case.Extension));
	}
	EXPECT_EQ(FPaths::GetExtension(FString(u"a/b.replay"), true), FString(u".replay"));
}

TEST(PathsTest, RelativeAndFullPaths)
{
	EXPECT_TRUE(FPaths::IsRelative(FString(u"name")));
	EXPECT_TRUE(FPaths::IsRelative(FString(u"../name")));
	EXPECT_TRUE(FPaths::IsRelative(FString()));
	EXPECT_FALSE(FPaths::IsRelative(FString(u"/tmp/name")));

	EXPECT_EQ(FPaths::ConvertRelativePathToFull(FString(u"/base/dir"), FString(u"./a/../b\\c")), FString(u"/base/dir/b/c"));
	EXPECT_EQ(FPaths::ConvertRelativePathToFull(FString(u"/base"), FString(u"/x/./y/")), FString(u"/x/y/"));
	// Nothing lies above the root, so the surplus ".." parts are dropped.
	EXPECT_EQ(FPaths::ConvertRelativePathToFull(FString(u"/"), FString(u"../../x")), FString(u"/x"));
	const FString Full = FPaths::ConvertRelativePathToFull(FString(u"file.replay"));
	EXPECT_EQ(Full, FString((std::filesystem::current_path() / "file.replay").string()));

	FString Climbing(u"../a/b/../c");
	// False reports the leading ".." that could not be resolved; the string is still collapsed in
	// place, losing "b/..".
	EXPECT_FALSE(FPaths::CollapseRelativeDirectories(Climbing));
	EXPECT_EQ(Climbing, FString(u"../a/c"));
}

TEST(PathsTest, ProjectFoldersEndInSlash)
{
	const FString Before = FPaths::ProjectDir();
	EXPECT_EQ(Before, FString(std::filesystem::current_path().string()) + u"/");
	FPaths::SetProjectDir(FString(u"/games/MyProject"));
	EXPECT_EQ(FPaths::ProjectDir(), FString(u"/games/MyProject/"));
	EXPECT_EQ(FPaths::ProjectSavedDir(), FString(u"/games/MyProject/Saved/"));
	EXPECT_EQ(FPaths::Combine(FPaths::ProjectSavedDir(), u"Demos/"), FString(u"/games/MyProject/Saved/Demos/"));
	// Before already ends in a slash and must not gain a second one.
	FPaths::SetProjectDir(Before);
	EXPECT_EQ(FPaths::ProjectDir(), Before);
}
