/*
 * Turns stream names into replay paths, names the files kept beside a replay, and deletes or moves
 * the replay's set of files together. GetReplayFilename gives the base path, and side names are
 * that path plus a suffix. GetSideFilenames sets an order that the move code relies on by index.
 * Other functions vet names before a replay is changed or kept, and tell a recording still in
 * progress from one left behind. Nothing is cached here, so answers about the disk hold only for
 * the moment they are given.
 */
#include "LocalFileReplayNames.h"

#include "HAL/FileManager.h"
#include "LocalFileReplayArchive.h"
#include "LocalFileReplayInfo.h"
#include "LocalFileReplayReader.h"
#include "Misc/Paths.h"
#include "NetworkReplayStreaming.h"

#include <memory>

namespace LocalFileReplayNames
{
	FString GetReplayExtension()
	{
		return FNetworkReplayStreaming::GetReplayFileExtension();
	}

	bool IsAbsolutePath(const FString& StreamName)
	{
		return !FPaths::IsRelative(StreamName);
	}

	// An absolute name is taken as the complete path and gets no extension, so it must carry its
	// own. A relative "demo" becomes demo.replay inside DemoPath.
	FString GetReplayFilename(const FString& DemoPath, const FString& StreamName)
	{
		if (IsAbsolutePath(StreamName))
		{
			return StreamName;
		}
		return FPaths::Combine(DemoPath, StreamName) + GetReplayExtension();
	}

	// DemoPath is joined as plain text, so it must already end in a separator. Without one,
	// "Demos" would give "Demos*.replay" and match files beside the folder.
	FString GetListingPattern(const FString& DemoPath)
	{
		return DemoPath + u"*" + GetReplayExtension();
	}

	FString GetListingCacheFilename(const FString& DemoPath)
	{
		return DemoPath + u".localreplay-listing";
	}

	FString GetStreamName(const FString& ReplayFilename)
	{
		return FPaths::GetBaseFilename(ReplayFilename);
	}

	namespace
	{
		constexpr const TCHAR* KeySuffix = u".key";
		// Must stay equal to the length of KeySuffix, since IsKeyFilenameOf adds it to the
		// replay's length.
		constexpr int32 KeySuffixLen = 4;
	}

	FString GetKeyFilename(const FString& ReplayFilename)
	{
		return ReplayFilename + KeySuffix;
	}

	bool IsKeyFilenameOf(const FString& Candidate, const FString& ReplayFilename)
	{
		// The length test leaves no room between the two parts: for "a.replay" (8 characters) only
		// a 12-character name passes, so "a.replay.x.key" fails.
		return Candidate.Len() == ReplayFilename.Len() + KeySuffixLen && Candidate.StartsWith(ReplayFilename, ESearchCase::CaseSensitive) &&
			Candidate.EndsWith(KeySuffix, ESearchCase::CaseSensitive);
	}

	FString GetRecoveringFilename(const FString& ReplayFilename)
	{
		return ReplayFilename + u".recovering";
	}

	FString GetWritingFilename(const FString& ReplayFilename)
	{
		return ReplayFilename + u".writing";
	}

	// The order is a contract: 0 is the key, 1 the recovering file, 2 the writing file and 3 the
	// archive record. SideFileMovesWithReplay picks by these positions, so a new entry must keep
	// them.
	TArray<FString> GetSideFilenames(const FString& ReplayFilename)
	{
		TArray<FString> Names;
		Names.Add(GetKeyFilename(ReplayFilename));
		Names.Add(GetRecoveringFilename(ReplayFilename));
		Names.Add(GetWritingFilename(ReplayFilename));
		Names.Add(LocalFileReplayArchive::GetArchivedFilename(ReplayFilename));
		return Names;
	}

	// Finds temporaries left beside the replay, such as "a.replay.key.tmp-Ab3_xY9z".
	// RemoveSideFiles deletes what this returns, so a name must match in full, case included.
	TArray<FString> FindLeftoverFilenames(const FString& ReplayFilename)
	{
		// The temporary's own part: "-" and 8 characters of the random name alphabet.
		auto IsRandomPart = [](const FString& Rest) {
			if (Rest.Len() != 9 || Rest[0] != u'-')
			{
				return false;
			}
			for (int32 Index = 1; Index < Rest.Len(); ++Index)
			{
				const TCHAR C = Rest[Index];
				if (!((C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || (C >= u'0' && C <= u'9') || C == u'_' || C == u'-'))
				{
					return false;
				}
			}
			return true;
		};
		const FString Folder = FPaths::GetPath(ReplayFilename);
		const FString Replay = FPaths::GetCleanFilename(ReplayFilename);
		// Each suffix is cut from a name built by the real naming function, so it follows any
		// change there. The recovering file's temporaries have no ".tmp" part.
		const FString Suffixes[] = {GetRecoveringFilename(Replay).RightChop(Replay.Len()), GetKeyFilename(Replay).RightChop(Replay.Len()) + u".tmp",
			LocalFileReplayArchive::GetArchivedFilename(Replay).RightChop(Replay.Len()) + u".tmp"};
		TArray<FString> Found;
		TArray<FString> Leftovers;
		// The wildcard is only a first cut and also matches the current side files; the stem and
		// random part decide below.
		IFileManager::Get().FindFiles(Found, ReplayFilename + u".*", true, false);
		for (const FString& Name : Found)
		{
			for (const FString& Suffix : Suffixes)
			{
				const FString Stem = Replay + Suffix;
				if (Name.StartsWith(Stem, ESearchCase::CaseSensitive) && IsRandomPart(Name.RightChop(Stem.Len())))
				{
					Leftovers.Add(FPaths::Combine(Folder, Name));
				}
			}
		}
		return Leftovers;
	}

	bool SideFileMovesWithReplay(int32 Index)
	{
		// The key, and the archive record, which still describes the same bytes under the new name.
		return Index == 0 || Index == 3;
	}

	namespace
	{
		// Whatever is at a side file's name goes, a link or a read-only file too: nothing but this
		// module puts anything there.
		bool RemoveSideFile(const FString& Filename, const TCHAR* Why)
		{
			// A file need not exist for this to succeed, so an absent side file counts as gone.
			if (IFileManager::Get().Delete(Filename, false, true, true))
			{
				return true;
			}
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer: Unable to delete %s, kept %s", Filename, Why);
			return false;
		}
	}

	bool RemoveSideFiles(const FString& ReplayFilename)
	{
		bool bAllGone = true;
		for (const FString& Side : GetSideFilenames(ReplayFilename))
		{
			// The call stands left of the && so that one failed delete does not skip the remaining
			// files.
			bAllGone = RemoveSideFile(Side, u"beside the deleted replay") && bAllGone;
		}
		for (const FString& Leftover : FindLeftoverFilenames(ReplayFilename))
		{
			bAllGone = RemoveSideFile(Leftover, u"beside the deleted replay") && bAllGone;
		}
		return bAllGone;
	}

	// The caller must first make sure that no replay has the new name: side files there are
	// replaced or removed before the replay's own move, which does not overwrite, can fail. True
	// means the replay moved, even if some cleanup afterwards only logged a warning.
	bool MoveReplayWithSideFiles(const FString& NewFilename, const FString& OldFilename)
	{
		const TArray<FString> OldSides = GetSideFilenames(OldFilename);
		const TArray<FString> NewSides = GetSideFilenames(NewFilename);

		// The key moves first and comes back when the replay cannot follow, so that no failure
		// leaves them apart. No replay has the new name, so a side file there belonged to one
		// that is gone: it gives way.
		IFileManager& FileManager = IFileManager::Get();
		TArray<int32> Moved;
		bool bMoved = true;
		for (int32 Index = 0; Index < OldSides.Num() && bMoved; ++Index)
		{
			if (!SideFileMovesWithReplay(Index))
			{
				continue;
			}
			if (FileManager.FileExists(OldSides[Index]))
			{
				bMoved = FileManager.Move(NewSides[Index], OldSides[Index], true, false, false, false);
				if (bMoved)
				{
					Moved.Add(Index);
				}
			}
			else
			{
				// A key left here would otherwise pass for the moved replay's own.
				RemoveSideFile(NewSides[Index], u"under the new name of a replay without one");
			}
		}
		if (bMoved && FileManager.Move(NewFilename, OldFilename, false, false, false, false))
		{
			// The recovering and writing files (1 and 2) do not follow the replay, so they are
			// removed under both names, and only once the move can no longer fail.
			for (int32 Index = 0; Index < OldSides.Num(); ++Index)
			{
				if (!SideFileMovesWithReplay(Index))
				{
					RemoveSideFile(OldSides[Index], u"under the old name of a renamed replay");
					RemoveSideFile(NewSides[Index], u"under the new name of a renamed replay");
				}
			}
			for (const FString& Leftover : FindLeftoverFilenames(OldFilename))
			{
				RemoveSideFile(Leftover, u"under the old name of a renamed replay");
			}
			return true;
		}
		// Puts back just what did move: if the key moved and the archive record failed, Moved
		// holds only 0.
		for (const int32 Index : Moved)
		{
			if (!FileManager.Move(OldSides[Index], NewSides[Index], true, false, false, false))
			{
				HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer: Unable to move %s back to %s", NewSides[Index], OldSides[Index]);
			}
		}
		return false;
	}

	// OutFilename is set only on success. "../x" is refused because it climbs out of DemoPath,
	// while "a/../b" collapses to "b.replay" and passes. The result is built from the name as
	// given, not from the collapsed copy.
	bool GetChangeableReplayFilename(const FString& DemoPath, const FString& ReplayName, FString& OutFilename)
	{
		const FString Extension = GetReplayExtension();
		if (!IsAbsolutePath(ReplayName))
		{
			// The extension is appended to the name, so the file's own piece can never be "..".
			// Backslashes count as separators here too, which only ever refuses more.
			FString Relative = ReplayName + Extension;
			FPaths::NormalizeFilename(Relative);
			if (!FPaths::CollapseRelativeDirectories(Relative))
			{
				return false;
			}
		}
		else if (!ReplayName.EndsWith(Extension, ESearchCase::IgnoreCase))
		{
			return false;
		}
		OutFilename = GetReplayFilename(DemoPath, ReplayName);
		return true;
	}

	// Compares the name with what is left of it after a trip through the file path. "sub/demo"
	// comes back as "demo" and fails; "demo.replay" becomes "demo.replay.replay", loses both
	// extensions and fails too.
	bool IsPlainNameInFolder(const FString& DemoPath, const FString& NewName)
	{
		FString Check = FPaths::GetBaseFilename(GetReplayFilename(DemoPath, NewName));
		Check.RemoveFromEnd(GetReplayExtension(), ESearchCase::IgnoreCase);
		return Check.Equals(NewName, ESearchCase::IgnoreCase);
	}

	bool IsAutomaticReplayFile(const FString& DemoPath, const FString& ReplayFilename)
	{
		// As the clean-up's listing matches them: "<DemoPath><prefix>*.replay", case and all.
		const FString Name = FPaths::GetCleanFilename(ReplayFilename);
		// Equal lengths mean that nothing, such as a subfolder, lies between DemoPath and the
		// file's name.
		return ReplayFilename.Len() == DemoPath.Len() + Name.Len() && ReplayFilename.StartsWith(DemoPath, ESearchCase::CaseSensitive) &&
			Name.StartsWith(FNetworkReplayStreaming::GetAutomaticReplayPrefix(), ESearchCase::CaseSensitive) && Name.EndsWith(GetReplayExtension(), ESearchCase::CaseSensitive);
	}

	// Tries "kept-x", then "kept-x-2" up to "kept-x-1000". An empty result means that no usable
	// name was found. The name is not reserved, so another file may take it before the caller
	// does.
	FString GetKeptReplayName(const FString& DemoPath, const FString& ReplayName)
	{
		constexpr int32 MostTries = 1000;
		for (int32 Number = 1; Number <= MostTries; ++Number)
		{
			const FString Kept = Number == 1 ? u"kept-" + ReplayName : FString::Printf(u"kept-%s-%d", ReplayName, Number);
			const FString Filename = GetReplayFilename(DemoPath, Kept);
			// The clean-up would match this name as well, so keeping the replay under it would not
			// protect it.
			if (IsAutomaticReplayFile(DemoPath, Filename))
			{
				return FString();
			}
			// A link whose target is gone may not count as an existing file, yet it still occupies
			// the name.
			if (!IFileManager::Get().FileExists(Filename) && !IFileManager::Get().IsSymbolicLink(Filename))
			{
				return Kept;
			}
		}
		return FString();
	}

	// Returns the text to show the user, or an empty string when the name is acceptable.
	FString GetUserNameProblem(const FString& Name)
	{
		if (Name.IsEmpty())
		{
			return FString(u"a replay name cannot be empty");
		}
		int32 Unused = INDEX_NONE;
		if (Name.FindChar(u'/', Unused) || Name.FindChar(u'\\', Unused))
		{
			return FString(u"a replay name cannot contain '/' or '\\'");
		}
		if (Name == FString(u".") || Name == FString(u".."))
		{
			return u"'" + Name + u"' is not a replay name";
		}
		for (int32 Index = 0; Index < Name.Len(); ++Index)
		{
			const TCHAR C = Name[Index];
			if (C < 0x20 || C == 0x7F)
			{
				return FString(u"a replay name cannot contain control characters");
			}
		}
		// GetReplayFilename appends the extension itself, so "demo.replay" would end up as
		// "demo.replay.replay".
		if (Name.EndsWith(GetReplayExtension()))
		{
			return u"give the replay name without the " + GetReplayExtension() + u" extension";
		}
		return FString();
	}

	// A head still marked live with no lock on the file means that its recorder is gone. The lock
	// is looked up only for live heads.
	bool IsAbandoned(bool bHeadSaysLive, const FString& ReplayFilename)
	{
		return bHeadSaysLive && !IFileManager::Get().IsFileLocked(ReplayFilename);
	}

	bool IsAbandonedReplayFile(const FString& ReplayFilename)
	{
		// Allowing writers lets the file be opened while a recorder is still writing it. A file
		// that cannot be opened is reported as not abandoned.
		std::unique_ptr<FArchive> Archive = IFileManager::Get().CreateFileReader(ReplayFilename, FILEREAD_AllowWrite);
		if (!Archive)
		{
			return false;
		}
		// The live flag comes first in the head: a read that gives up later has it already.
		FLocalFileReplayInfo Info;
		FLocalFileReplaySerializationInfo SerializationInfo;
		FLocalFileReplayReader().ReadHead(*Archive, Info, SerializationInfo);
		// Closes this function's own handle before the lock is tested.
		Archive.reset();
		// Asked once the head is read: a recorder takes its lock before it writes any head.
		return IsAbandoned(Info.bIsLive, ReplayFilename);
	}
}
