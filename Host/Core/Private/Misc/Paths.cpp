/*
 * Builds, splits and normalizes file paths as plain text, and keeps one process-wide project
 * directory behind a mutex. The splitting helpers accept both slash kinds, while joining,
 * collapsing and the relative test look at '/' alone, so backslashes have to go through
 * NormalizeFilename first. ConvertRelativePathToFull shows the order: normalize, join to a base if
 * relative, then collapse.
 */
#include "Misc/Paths.h"

#include "Containers/Array.h"
#include "HAL/FileManager.h"

#include <cerrno>
#include <mutex>
#include <string>

#include <unistd.h>

namespace
{
	bool IsSlashOrBackslash(TCHAR Char)
	{
		return Char == u'/' || Char == u'\\';
	}

	int32 FindLastSeparator(const FString& Path)
	{
		for (int32 Index = Path.Len() - 1; Index >= 0; --Index)
		{
			if (IsSlashOrBackslash(Path[Index]))
			{
				return Index;
			}
		}
		return INDEX_NONE;
	}

	FString WithTrailingSlash(const FString& Dir)
	{
		return Dir.IsEmpty() || Dir[Dir.Len() - 1] != u'/' ? Dir + u"/" : Dir;
	}

	FString WorkingDirectory()
	{
		// getcwd reports ERANGE when the buffer is too small, so the size doubles from 256 to 512
		// and onward until the path fits; another error gives an empty string.
		std::string Buffer(256, '\0');
		while (getcwd(Buffer.data(), Buffer.size()) == nullptr)
		{
			if (errno != ERANGE)
			{
				return FString();
			}
			Buffer.resize(Buffer.size() * 2);
		}
		return FString::FromUtf8(Buffer.c_str());
	}

	struct FProjectDirState
	{
		std::mutex Mutex;
		FString Dir;
	};

	FProjectDirState& GetProjectDirState()
	{
		// Allocated once and not deleted, so the mutex and string stay usable during static
		// destruction at exit.
		static FProjectDirState* State = new FProjectDirState;
		return *State;
	}
}

FString FPaths::ProjectDir()
{
	FProjectDirState& State = GetProjectDirState();
	std::lock_guard Lock(State.Mutex);
	// The working directory is read on first use and then kept, so a later chdir does not move the
	// project directory.
	if (State.Dir.IsEmpty())
	{
		State.Dir = WithTrailingSlash(WorkingDirectory());
	}
	return State.Dir;
}

void FPaths::SetProjectDir(const FString& Dir)
{
	FProjectDirState& State = GetProjectDirState();
	std::lock_guard Lock(State.Mutex);
	// Empty is stored as empty instead of becoming "/", which makes the next ProjectDir call fall
	// back to the working directory.
	State.Dir = Dir.IsEmpty() ? FString() : WithTrailingSlash(Dir);
}

FString FPaths::ProjectSavedDir()
{
	return ProjectDir() + u"Saved/";
}

// Joins with one '/' at each seam: "a/" and "/b" give "a/b". A null piece counts as empty, empty
// leading pieces are skipped, and a later piece that is empty or all slashes just ensures a
// trailing '/'.
FString FPaths::CombineInternal(const TCHAR* const* Paths, int32 NumPaths)
{
	std::u16string Out;
	for (int32 Index = 0; Index < NumPaths; ++Index)
	{
		std::u16string_view Piece = Paths[Index] ? Paths[Index] : u"";
		if (Out.empty())
		{
			Out = Piece;
			continue;
		}
		while (!Piece.empty() && Piece.front() == u'/')
		{
			Piece.remove_prefix(1);
		}
		if (Piece.empty())
		{
			if (Out.back() != u'/')
			{
				Out += u'/';
			}
			continue;
		}
		// A root "/" is stripped to nothing here and its slash is put back below, so "/" and "b"
		// give "/b".
		while (!Out.empty() && Out.back() == u'/')
		{
			Out.pop_back();
		}
		Out += u'/';
		Out += Piece;
	}
	return FString(std::move(Out));
}

bool FPaths::IsRelative(const FString& Path)
{
	return Path.IsEmpty() || Path[0] != u'/';
}

bool FPaths::FileExists(const FString& Path)
{
	return IFileManager::Get().FileExists(Path);
}

bool FPaths::DirectoryExists(const FString& Path)
{
	return IFileManager::Get().DirectoryExists(Path);
}

FString FPaths::GetCleanFilename(const FString& Path)
{
	const int32 Separator = FindLastSeparator(Path);
	return Separator == INDEX_NONE ? Path : Path.Mid(Separator + 1);
}

FString FPaths::GetBaseFilename(const FString& Path, bool bRemovePath)
{
	FString Result = bRemovePath ? GetCleanFilename(Path) : Path;
	int32 Dot = INDEX_NONE;
	// A dot left of the last separator belongs to a directory: "v1.2/readme" stays whole, while
	// "a/b.tar.gz" loses just ".gz".
	if (Result.FindLastChar(u'.', Dot) && Dot > FindLastSeparator(Result))
	{
		Result = Result.Left(Dot);
	}
	return Result;
}

FString FPaths::GetPath(const FString& Path)
{
	const int32 Separator = FindLastSeparator(Path);
	return Separator == INDEX_NONE ? FString() : Path.Left(Separator);
}

FString FPaths::GetExtension(const FString& Path, bool bIncludeDot)
{
	const FString Filename = GetCleanFilename(Path);
	int32 Dot = INDEX_NONE;
	if (!Filename.FindLastChar(u'.', Dot))
	{
		return FString();
	}
	return Filename.Mid(bIncludeDot ? Dot : Dot + 1);
}

void FPaths::NormalizeFilename(FString& Path)
{
	std::u16string Text = Path.GetStdString();
	for (char16_t& Char : Text)
	{
		if (Char == u'\\')
		{
			Char = u'/';
		}
	}
	Path = FString(std::move(Text));
}

// Resolves "." and ".." in the text without asking the file system, so symbolic links are not
// considered. Returns false if a relative path climbs above its start.
bool FPaths::CollapseRelativeDirectories(FString& Path)
{
	const std::u16string& Text = Path.GetStdString();
	const bool bAbsolute = !Text.empty() && Text.front() == u'/';
	const bool bTrailing = Text.size() > 1 && Text.back() == u'/';
	TArray<std::u16string> Pieces;
	int32 LeadingUps = 0;
	bool bClimbedAbove = false;
	size_t Start = 0;
	while (Start <= Text.size())
	{
		size_t End = Text.find(u'/', Start);
		if (End == std::u16string::npos)
		{
			End = Text.size();
		}
		const std::u16string Piece = Text.substr(Start, End - Start);
		Start = End + 1;
		if (Piece.empty() || Piece == u".")
		{
			continue;
		}
		if (Piece == u"..")
		{
			// The first LeadingUps pieces are kept ".." entries that nothing can cancel. In
			// "../a/../.." the "a" is popped, then one piece remains with LeadingUps at 1, so the
			// last ".." is added and the result is "../..". At the root of an absolute path ".."
			// is dropped.
			if (!Pieces.IsEmpty() && int32(Pieces.Num()) > LeadingUps)
			{
				Pieces.Pop();
			}
			else if (!bAbsolute)
			{
				Pieces.Add(Piece);
				++LeadingUps;
				bClimbedAbove = true;
			}
			continue;
		}
		Pieces.Add(Piece);
	}
	std::u16string Out = bAbsolute ? u"/" : u"";
	for (int32 Index = 0; Index < Pieces.Num(); ++Index)
	{
		if (Index > 0)
		{
			Out += u'/';
		}
		Out += Pieces[Index];
	}
	if (bTrailing && !Pieces.IsEmpty())
	{
		Out += u'/';
	}
	Path = FString(std::move(Out));
	return !bClimbedAbove;
}

FString FPaths::ConvertRelativePathToFull(const FString& Path)
{
	return ConvertRelativePathToFull(WorkingDirectory(), Path);
}

FString FPaths::ConvertRelativePathToFull(const FString& BasePath, const FString& Path)
{
	FString Full = Path;
	NormalizeFilename(Full);
	if (IsRelative(Full))
	{
		FString Base = BasePath;
		NormalizeFilename(Base);
		Full = Combine(Base, Full);
	}
	CollapseRelativeDirectories(Full);
	return Full;
}
