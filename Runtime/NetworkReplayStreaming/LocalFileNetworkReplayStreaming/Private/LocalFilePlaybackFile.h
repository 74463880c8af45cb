// The replay file a playback reads: kept open from one read to the next while the file at its path
// is the one it opened and unchanged, and the file the playback's index was read from, so that a
// chunk is never read from another file at the offsets of this one's index.
//
// Every answer is what a reader opened at the time would give: the kept reader is used only while
// the path's stamp (identity, size, modified and changed times) equals the stamp taken when it was
// opened and it holds the bytes wanted; anything else (deleted, moved, replaced, cut, grown,
// written) is opened anew. A file deleted, moved or replaced since the index was read is gone.
//
// Threads: request work only (one work per streamer at a time).
#pragma once

#include "CoreMinimal.h"
#include "HAL/FileManager.h"
#include "LocalFileReplayTypes.h"
#include "Serialization/Archive.h"

#include <optional>

class LOCALFILENETWORKREPLAYSTREAMING_API FLocalFilePlaybackFile
{
public:
	// The kept reader when it may be used for a read of Filename up to NeededEnd; otherwise null,
	// and the kept reader is let go (the caller opens the file anew).
	TSharedPtr<FArchive> FindUsable(const FString& Filename, int64 NeededEnd);
	// Keeps Reader, just opened at Filename, for the reads that follow, when it can tell its
	// identity and that is the file at the path (a reader that cannot, such as the whole-file
	// cache's, is never kept).
	void Keep(const FString& Filename, const TSharedPtr<FArchive>& Reader);
	// Lets the kept reader go.
	void Close() { Kept.Reset(); }
	// The kept reader, or null.
	const TSharedPtr<FArchive>& GetKept() const { return Kept; }

	// Reader's file is the playback's from now on (its index was read from it); a reader that
	// cannot tell its identity leaves none, and nothing is then taken for gone.
	void TakeAsIndexedFile(FArchive& Reader);
	// No file is the playback's (a new stream).
	void ForgetIndexedFile() { Indexed.reset(); }
	// The playback's file is no longer at Filename: Reader was just opened there and is another
	// file, or (null) the open failed and no file is there. A reader that failed to open a file
	// still there may succeed later.
	bool IsGone(const FString& Filename, FArchive* Reader) const;

private:
	TSharedPtr<FArchive> Kept;
	FFileStamp KeptStamp;
	std::optional<FFileIdentity> Indexed;
};
