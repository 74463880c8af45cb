// A replay's archive record: the side file "<replay>.archived" that says a copy of the replay is
// kept elsewhere (an object store), written only once that copy was checked against the file.
//
// The record holds where the copy is, the copy's size and checksum, and the replay file's size and
// modification time at the time; a replay counts as archived only while its file still has that
// size and time, so a replay rewritten afterwards (a new friendly name, a replacement) is not taken
// for archived. The record moves with its replay on a rename and goes with it on a delete.
//
// Threads: any; nothing here keeps state.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayTypes.h"

struct FLocalFileArchiveRecord
{
	// Where the copy is ("s3://bucket/prefix/name.replay").
	FString Location;
	int64 StoredSize = 0;
	// The store's checksum of the copy (for S3, its ETag).
	FString StoredChecksum;
	// The replay file when it was copied.
	int64 ReplaySize = 0;
	FDateTime ReplayModified;
};

namespace LocalFileReplayArchive
{
	// "<replay>.archived".
	LOCALFILENETWORKREPLAYSTREAMING_API FString GetArchivedFilename(const FString& ReplayFilename);
	// Writes the record of ReplayFilename (its size and time taken now) durably: a temporary file
	// beside it, synced, moved over the old record, the folder synced. False when any step failed,
	// and then no record claims the replay is archived unless an older, still true one was there.
	LOCALFILENETWORKREPLAYSTREAMING_API bool WriteRecord(const FString& ReplayFilename, const FString& Location, int64 StoredSize, const FString& StoredChecksum);
	// The record as written; false when there is none or it cannot be read.
	LOCALFILENETWORKREPLAYSTREAMING_API bool ReadRecord(const FString& ReplayFilename, FLocalFileArchiveRecord& OutRecord);
	// A record is there and the replay file still has the size and time it names.
	LOCALFILENETWORKREPLAYSTREAMING_API bool IsArchived(const FString& ReplayFilename, FLocalFileArchiveRecord* OutRecord = nullptr);
}
