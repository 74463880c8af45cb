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
	const FCase Cases[] = {
		{FString(TEXT("a/b")), FPaths::Combine(FString(TEXT("a")), FString(TEXT("b")))},
		{FString(TEXT("a/b")), FPaths::Combine(FString(TEXT("a/")), FString(TEXT("b")))},
		{FString(TEXT("a/b")), FPaths::Combine(FString(TEXT("a//")), TEXT("/b"))},
		{FString(TEXT("/Saved/Demos/")), FPaths::Combine(TEXT("/Saved/"), TEXT("Demos/"))},
		{FString(TEXT("Demos/demo*")), FPaths::Combine(FString(TEXT("Demos/")), FString(TEXT("demo*")))},
		{FString(TEXT("a/b/c")), FPaths::Combine(TEXT("a"), TEXT("b"), TEXT("c"))},
		{FString(TEXT("/x")), FPaths::Combine(TEXT("/"), TEXT("x"))},
		{FString(TEXT("b")), FPaths::Combine(TEXT(""), TEXT("b"))},
		{FString(TEXT("a/")), FPaths::Combine(TEXT("a"), TEXT(""))},
		{FString(TEXT("a/")), FPaths::Combine(TEXT("a/"), TEXT(""))},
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
	const FCase Cases[] = {
		{TEXT("/d/Demos/name.replay"), TEXT("name.replay"), TEXT("name"), TEXT("/d/Demos/name"), TEXT("/d/Demos"), TEXT("replay")},
		{TEXT("name.tar.gz"), TEXT("name.tar.gz"), TEXT("name.tar"), TEXT("name.tar"), TEXT(""), TEXT("gz")},
		{TEXT("dir.v2/name"), TEXT("name"), TEXT("name"), TEXT("dir.v2/name"), TEXT("dir.v2"), TEXT("")},
		{TEXT("a\\b.replay"), TEXT("b.replay"), TEXT("b"), TEXT("a\\b"), TEXT("a"), TEXT("replay")},
		{TEXT("folder/"), TEXT(""), TEXT(""), TEXT("folder/"), TEXT("folder"), TEXT("")},
		{TEXT(".replay"), TEXT(".replay"), TEXT(""), TEXT(""), TEXT(""), TEXT("replay")},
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
	EXPECT_EQ(FPaths::GetExtension(FString(TEXT("a/b.replay")), true), FString(TEXT(".replay")));
}

TEST(PathsTest, RelativeAndFullPaths)
{
	EXPECT_TRUE(FPaths::IsRelative(FString(TEXT("name"))));
	EXPECT_TRUE(FPaths::IsRelative(FString(TEXT("../name"))));
	EXPECT_TRUE(FPaths::IsRelative(FString()));
	EXPECT_FALSE(FPaths::IsRelative(FString(TEXT("/tmp/name"))));

	EXPECT_EQ(FPaths::ConvertRelativePathToFull(FString(TEXT("/base/dir")), FString(TEXT("./a/../b\\c"))), FString(TEXT("/base/dir/b/c")));
	EXPECT_EQ(FPaths::ConvertRelativePathToFull(FString(TEXT("/base")), FString(TEXT("/x/./y/"))), FString(TEXT("/x/y/")));
	EXPECT_EQ(FPaths::ConvertRelativePathToFull(FString(TEXT("/")), FString(TEXT("../../x"))), FString(TEXT("/x")));
	const FString Full = FPaths::ConvertRelativePathToFull(FString(TEXT("file.replay")));
	EXPECT_EQ(Full, FString((std::filesystem::current_path() / "file.replay").string()));

	FString Climbing(TEXT("../a/b/../c"));
	EXPECT_FALSE(FPaths::CollapseRelativeDirectories(Climbing));
	EXPECT_EQ(Climbing, FString(TEXT("../a/c")));
}

TEST(PathsTest, ProjectFoldersEndInSlash)
{
	const FString Before = FPaths::ProjectDir();
	EXPECT_EQ(Before, FString(std::filesystem::current_path().string()) + TEXT("/"));
	FPaths::SetProjectDir(FString(TEXT("/games/MyProject")));
	EXPECT_EQ(FPaths::ProjectDir(), FString(TEXT("/games/MyProject/")));
	EXPECT_EQ(FPaths::ProjectSavedDir(), FString(TEXT("/games/MyProject/Saved/")));
	EXPECT_EQ(FPaths::Combine(FPaths::ProjectSavedDir(), TEXT("Demos/")), FString(TEXT("/games/MyProject/Saved/Demos/")));
	FPaths::SetProjectDir(Before);
	EXPECT_EQ(FPaths::ProjectDir(), Before);
}
