// The replay file a playback reads, kept open while unchanged.

#include "LocalFilePlaybackFile.h"

#include "Misc/Paths.h"

// Compares file stamps to decide whether an open reader can serve another read, and file
// identities to tell whether the path now leads to another file than the indexed one.
TSharedPtr<FArchive> FLocalFilePlaybackFile::FindUsable(const FString& Filename, const int64 NeededEnd)
{
	if (!Kept.IsValid())
	{
		return nullptr;
	}
	FFileStamp AtPath;
	// The path is queried last, once the reader itself passes; 100 bytes suffice for a NeededEnd
	// of 100.
	if (!Kept->IsError() && Kept->TotalSize() >= NeededEnd && IFileManager::Get().GetFileStamp(Filename, AtPath) && AtPath == KeptStamp)
	{
		return Kept;
	}
	Kept.Reset();
	return nullptr;
}

void FLocalFilePlaybackFile::Keep(const FString& Filename, const TSharedPtr<FArchive>& Reader)
{
	FFileIdentity Opened;
	// The reader's identity must match the path's, or a file swapped in after the open would lend
	// its stamp to the old reader.
	if (Reader.IsValid() && Reader->GetFileIdentity(Opened) && IFileManager::Get().GetFileStamp(Filename, KeptStamp) && KeptStamp.Identity == Opened)
	{
		Kept = Reader;
	}
}

void FLocalFilePlaybackFile::TakeAsIndexedFile(FArchive& Reader)
{
	FFileIdentity Identity;
	Indexed = Reader.GetFileIdentity(Identity) ? std::optional<FFileIdentity>(Identity) : std::nullopt;
}

bool FLocalFilePlaybackFile::IsGone(const FString& Filename, FArchive* Reader) const
{
	if (!Reader)
	{
		return !FPaths::FileExists(Filename);
	}
	FFileIdentity Identity;
	return Indexed.has_value() && Reader->GetFileIdentity(Identity) && !(Identity == *Indexed);
}
