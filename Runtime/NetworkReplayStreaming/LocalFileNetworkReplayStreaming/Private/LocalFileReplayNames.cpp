#include "LocalFileReplayNames.h"

#include "HAL/FileManager.h"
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

	FString GetReplayFilename(const FString& DemoPath, const FString& StreamName)
	{
		if (IsAbsolutePath(StreamName))
		{
			return StreamName;
		}
		return FPaths::Combine(DemoPath, StreamName) + GetReplayExtension();
	}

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
		constexpr int32 KeySuffixLen = 4;
	}

	FString GetKeyFilename(const FString& ReplayFilename)
	{
		return ReplayFilename + KeySuffix;
	}

	bool IsKeyFilenameOf(const FString& Candidate, const FString& ReplayFilename)
	{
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

	TArray<FString> GetSideFilenames(const FString& ReplayFilename)
	{
		TArray<FString> Names;
		Names.Add(GetKeyFilename(ReplayFilename));
		Names.Add(GetRecoveringFilename(ReplayFilename));
		Names.Add(GetWritingFilename(ReplayFilename));
		return Names;
	}

	bool SideFileMovesWithReplay(int32 Index)
	{
		return Index == 0;
	}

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

	bool IsPlainNameInFolder(const FString& DemoPath, const FString& NewName)
	{
		FString Check = FPaths::GetBaseFilename(GetReplayFilename(DemoPath, NewName));
		Check.RemoveFromEnd(GetReplayExtension(), ESearchCase::IgnoreCase);
		return Check.Equals(NewName, ESearchCase::IgnoreCase);
	}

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
		if (Name.EndsWith(GetReplayExtension()))
		{
			return u"give the replay name without the " + GetReplayExtension() + u" extension";
		}
		return FString();
	}

	bool IsAbandoned(bool bHeadSaysLive, const FString& ReplayFilename)
	{
		return bHeadSaysLive && !IFileManager::Get().IsFileLocked(ReplayFilename);
	}

	bool IsAbandonedReplayFile(const FString& ReplayFilename)
	{
		std::unique_ptr<FArchive> Archive = IFileManager::Get().CreateFileReader(ReplayFilename, FILEREAD_AllowWrite);
		if (!Archive)
		{
			return false;
		}
		// The live flag comes first in the head: a read that gives up later has it already.
		FLocalFileReplayInfo Info;
		FLocalFileReplaySerializationInfo SerializationInfo;
		FLocalFileReplayReader().ReadHead(*Archive, Info, SerializationInfo);
		Archive.reset();
		// Asked once the head is read: a recorder takes its lock before it writes any head.
		return IsAbandoned(Info.bIsLive, ReplayFilename);
	}
}
