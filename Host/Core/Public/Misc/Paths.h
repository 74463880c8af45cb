// FPaths: path text helpers and the project's folders. '/' separates folders; the file-name
// helpers also take '\\' as a separator. All functions may be called from any thread.
#pragma once

#include "Containers/String.h"
#include "HAL/Platform.h"

class HOSTCORE_API FPaths
{
public:
	// The project's root folder, ending in "/". The working directory at first use unless the
	// host has set one.
	static FString ProjectDir();
	// A trailing "/" is added when missing.
	static void SetProjectDir(const FString& Dir);
	// ProjectDir() + "Saved/".
	static FString ProjectSavedDir();

	// The pieces joined with exactly one "/" between neighbours. An empty first piece adds
	// nothing; an empty later piece leaves a trailing "/".
	static FString CombineInternal(const TCHAR* const* Paths, int32 NumPaths);
	template <typename... PathTypes>
	static FString Combine(const PathTypes&... Paths)
	{
		const TCHAR* Pieces[] = {PieceOf(Paths)...};
		return CombineInternal(Pieces, static_cast<int32>(sizeof...(Paths)));
	}

	// Relative unless it starts with "/".
	static bool IsRelative(const FString& Path);
	// A regular file / a folder exists there (asked through IFileManager::Get()).
	static bool FileExists(const FString& Path);
	static bool DirectoryExists(const FString& Path);

	// "a/b/c.d" -> "c.d".
	static FString GetCleanFilename(const FString& Path);
	// "a/b/c.d" -> "c" ("a/b/c" with bRemovePath false). Only the last extension goes.
	static FString GetBaseFilename(const FString& Path, bool bRemovePath = true);
	// "a/b/c.d" -> "a/b"; "" without a folder.
	static FString GetPath(const FString& Path);
	// "a/b/c.d" -> "d" (".d" with bIncludeDot); "" without an extension.
	static FString GetExtension(const FString& Path, bool bIncludeDot = false);
	// Turns '\\' into '/'.
	static void NormalizeFilename(FString& Path);
	// Removes "." pieces and folds "x/.." away; false when ".." climbs above the start.
	static bool CollapseRelativeDirectories(FString& Path);
	// An absolute, normalised path: a relative one is taken against the working directory.
	static FString ConvertRelativePathToFull(const FString& Path);
	static FString ConvertRelativePathToFull(const FString& BasePath, const FString& Path);

private:
	static const TCHAR* PieceOf(const FString& Piece) { return *Piece; }
	static const TCHAR* PieceOf(const TCHAR* Piece) { return Piece ? Piece : u""; }
};
