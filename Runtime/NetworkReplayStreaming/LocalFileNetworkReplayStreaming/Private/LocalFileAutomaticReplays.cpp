// Automatic replays: the name of a recording started without one, and the deletion of old
// replays that keeps the demo folder within the count of automatic replays and the free space a
// recording needs. Both read their settings afresh on every call and keep no state; both touch
// only the file system, so they run on whatever thread calls them.

#include "LocalFileLibrary.h"

#include "LocalFileNetworkReplayStreaming.h"

#include "HAL/FileManager.h"
#include "LocalFileReplayArchive.h"
#include "LocalFileReplayNames.h"
#include "LocalFileReplaySettings.h"
#include "Misc/DateTime.h"
#include "Misc/Paths.h"

#include <algorithm>

namespace
{
	struct FCleanupCandidate
	{
		FString Path;
		FDateTime Timestamp;
	};

	// Adds every file of Folder that matches Pattern, with its time stamp; with
	// localReplay.KeepUnarchivedReplays only the archived ones, counting the others in OutKept.
	void AddCleanupCandidates(IFileManager& FileManager, const FString& Folder, const FString& Pattern, TArray<FCleanupCandidate>& Candidates, int32& OutKept)
	{
		const bool bKeepUnarchived = CVarLocalReplayKeepUnarchivedReplays.GetValueOnAnyThread() != 0;
		TArray<FString> FoundNames;
		FileManager.FindFiles(FoundNames, Pattern, true, false);
		for (const FString& Name : FoundNames)
		{
			FCleanupCandidate Candidate;
			Candidate.Path = FPaths::Combine(Folder, Name);
			if (bKeepUnarchived && !LocalFileReplayArchive::IsArchived(Candidate.Path))
			{
				++OutKept;
				continue;
			}
			Candidate.Timestamp = FileManager.GetTimeStamp(Candidate.Path);
			Candidates.Add(std::move(Candidate));
		}
	}

	void SortNewestFirst(TArray<FCleanupCandidate>& Candidates)
	{
		Candidates.Sort([](const FCleanupCandidate& A, const FCleanupCandidate& B) { return A.Timestamp > B.Timestamp; });
	}
}

FString FLocalFileAutomaticReplays::ChooseName(TArrayView<const FString> CleanupFolders) const
{
	const FString AutoPrefix = FNetworkReplayStreaming::GetAutomaticReplayPrefix();
	const int32 AutoMaxDemos = FNetworkReplayStreaming::GetMaxNumberOfAutomaticReplays();

	if (FNetworkReplayStreaming::UseDateTimeAsAutomaticReplayPostfix())
	{
		if (!CleanUp(CleanupFolders, nullptr))
		{
			return FString();
		}
		return AutoPrefix + FDateTime::Now().ToString();
	}

	// The first free number; when all are taken, the number whose file is oldest (the lowest of
	// equally old ones), which the recording then replaces. With localReplay.KeepUnarchivedReplays
	// only an archived file is replaced; when none is, the first free number past the limit keeps
	// every replay until archiving catches up.
	const bool bKeepUnarchived = CVarLocalReplayKeepUnarchivedReplays.GetValueOnAnyThread() != 0;
	FDateTime OldestTimestamp = FDateTime::MaxValue();
	FString OldestName;
	IFileManager& FileManager = IFileManager::Get();
	for (int32 Number = 1; AutoMaxDemos <= 0 || Number <= AutoMaxDemos || (bKeepUnarchived && OldestName.IsEmpty()); ++Number)
	{
		const FString DemoName = FString::Printf(u"%s%i", AutoPrefix, Number);
		const FString DemoFile = LocalFileReplayNames::GetReplayFilename(DemoPath, DemoName);
		const FDateTime Timestamp = FileManager.GetTimeStamp(DemoFile);
		if (Timestamp == FDateTime::MinValue())
		{
			return DemoName;
		}
		if (AutoMaxDemos > 0 && Number <= AutoMaxDemos && Timestamp < OldestTimestamp && (!bKeepUnarchived || LocalFileReplayArchive::IsArchived(DemoFile)))
		{
			OldestTimestamp = Timestamp;
			OldestName = DemoName;
		}
	}
	return OldestName;
}

// One clean-up: the free space as last queried, and what it deleted and kept back.
struct FLocalFileAutomaticReplays::FCleanupPass
{
	const FString& DemoPath;
	const int32 MaxDemos;
	TArray<FCleanupRemoval>* const OutRemoved;
	// A negative setting asks for no space, not for all of it.
	const uint64 RecordMinSpace = static_cast<uint64>(std::max<int64>(0, CVarLocalReplayRecordingMinSpace.GetValueOnAnyThread()));
	uint64 AvailableSpace = 0;
	// Replays kept back as not archived.
	int32 Kept = 0;

	bool IsShortOfSpace() const { return AvailableSpace < RecordMinSpace; }

	// Deletes the oldest candidate (the last) with its side files, then queries the space again;
	// false, logged, when either fails.
	bool DeleteOldest(TArray<FCleanupCandidate>& Candidates)
	{
		const FCleanupCandidate Oldest = Candidates.Pop();
		FCleanupRemoval Removal;
		Removal.Filename = Oldest.Path;
		Removal.bForSpace = IsShortOfSpace();
		Removal.Reason = Removal.bForSpace ? FString::Printf(u"%llu bytes free, %llu needed", static_cast<unsigned long long>(AvailableSpace), static_cast<unsigned long long>(RecordMinSpace))
										   : FString::Printf(u"more than %d automatic replays", MaxDemos - 1);
		if (!IFileManager::Get().Delete(Oldest.Path, true, true, false))
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::CleanUpOldReplays. Unable to delete old replay %s.", Oldest.Path);
			return false;
		}
		LocalFileReplayNames::RemoveSideFiles(Oldest.Path);
		HOST_LOG(LogLocalFileReplay, Display, u"FLocalFileNetworkReplayStreamer::CleanUpOldReplays. Deleted old replay %s: %s.", Oldest.Path, Removal.Reason);
		if (OutRemoved != nullptr)
		{
			OutRemoved->Add(std::move(Removal));
		}
		if (!FLocalFileNetworkReplayStreamer::GetDemoFreeStorageSpace(AvailableSpace, DemoPath))
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::CleanUpOldReplays. Unable to refresh free space in %s.", DemoPath);
			return false;
		}
		return true;
	}

	// Automatic replays first: keep at most MaxDemos - 1, leaving room for the one about to be
	// recorded, and fewer while space is short. Replays kept back as not archived still count
	// towards the limit.
	bool TrimAutomaticReplays()
	{
		TArray<FCleanupCandidate> Candidates;
		AddCleanupCandidates(IFileManager::Get(), DemoPath, LocalFileReplayNames::GetReplayFilename(DemoPath, FNetworkReplayStreaming::GetAutomaticReplayPrefix() + u"*"), Candidates, Kept);
		SortNewestFirst(Candidates);
		while (Candidates.Num() > 0 && (IsShortOfSpace() || Candidates.Num() + Kept >= MaxDemos))
		{
			if (!DeleteOldest(Candidates))
			{
				return false;
			}
		}
		return true;
	}

	// Still short of space: any replay of the extra folders may go, oldest first.
	bool FreeSpaceFromFolders(TArrayView<const FString> RelativeFolders)
	{
		TArray<FCleanupCandidate> Candidates;
		for (const FString& RelativePath : RelativeFolders)
		{
			const FString Folder = FPaths::Combine(DemoPath, RelativePath);
			AddCleanupCandidates(IFileManager::Get(), Folder, LocalFileReplayNames::GetReplayFilename(Folder, FString(u"*")), Candidates, Kept);
		}
		SortNewestFirst(Candidates);
		while (Candidates.Num() > 0 && IsShortOfSpace())
		{
			if (!DeleteOldest(Candidates))
			{
				return false;
			}
		}
		return true;
	}

	void NoteKept() const
	{
		if (Kept > 0)
		{
			HOST_LOG(LogLocalFileReplay, Display, u"FLocalFileNetworkReplayStreamer::CleanUpOldReplays. Kept %d replays in %s that are not archived yet.", Kept, DemoPath);
		}
	}
};

bool FLocalFileAutomaticReplays::CleanUp(TArrayView<const FString> AdditionalRelativeDemoPaths, TArray<FCleanupRemoval>* OutRemoved) const
{
	FCleanupPass Pass{DemoPath, FNetworkReplayStreaming::GetMaxNumberOfAutomaticReplays(), OutRemoved};
	if (Pass.MaxDemos <= 0 || !FLocalFileNetworkReplayStreamer::GetDemoFreeStorageSpace(Pass.AvailableSpace, DemoPath))
	{
		return true;
	}
	if (!Pass.TrimAutomaticReplays())
	{
		return false;
	}
	if (!Pass.IsShortOfSpace())
	{
		if (Pass.Kept >= Pass.MaxDemos)
		{
			Pass.NoteKept();
		}
		return true;
	}
	if (!Pass.FreeSpaceFromFolders(AdditionalRelativeDemoPaths))
	{
		return false;
	}
	if (Pass.IsShortOfSpace())
	{
		Pass.NoteKept();
	}
	return !Pass.IsShortOfSpace();
}

FString FLocalFileNetworkReplayStreamer::GetAutomaticDemoName() const
{
	return GetAutomaticDemoName(DemoSavePath);
}

FString FLocalFileNetworkReplayStreamer::GetAutomaticDemoName(const FString& DemoPath) const
{
	return FLocalFileAutomaticReplays(DemoPath).ChooseName(GetCleanupFolders());
}

bool FLocalFileNetworkReplayStreamer::CleanUpOldReplays(const FString& DemoPath, TArrayView<const FString> AdditionalRelativeDemoPaths)
{
	return CleanUpOldReplays(DemoPath, AdditionalRelativeDemoPaths, nullptr);
}

bool FLocalFileNetworkReplayStreamer::CleanUpOldReplays(const FString& DemoPath, TArrayView<const FString> AdditionalRelativeDemoPaths, TArray<FCleanupRemoval>* OutRemoved)
{
	return FLocalFileAutomaticReplays(DemoPath).CleanUp(AdditionalRelativeDemoPaths, OutRemoved);
}
