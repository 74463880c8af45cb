// Shipping finished replays to an S3-compatible object store: the replay is checked to be finished,
// uploaded (in parts when large), the stored object checked against the local file (size and
// ETag), and only then is the replay recorded as archived (LocalFileReplayArchive.h). The local
// file is only read.
//
// Threads: any; one FS3Client per thread.
#pragma once

#include "CoreMinimal.h"
#include "ObjectStore/S3Transfer.h"

#include <string>

namespace ObjectStore
{
	// "s3://BUCKET/PREFIX" split; the prefix has no leading or trailing slash.
	struct FStoreLocation
	{
		std::string Bucket;
		std::string Prefix;

		// The key of a replay's object: "PREFIX/NAME.replay".
		std::string KeyOf(const std::string& StreamName) const;
		std::string UrlOf(const std::string& StreamName) const { return "s3://" + Bucket + "/" + KeyOf(StreamName); }
		// False with OutError for anything but s3://BUCKET[/PREFIX].
		static bool Parse(const std::string& Url, FStoreLocation& Out, std::string& OutError);
	};

	enum class EShipOutcome
	{
		Shipped,
		// The archive record was true and the stored object still matches it: nothing sent.
		AlreadyArchived,
		// Not finished (live, abandoned) or not a readable replay: nothing sent.
		Refused,
		// The upload, the check or the record failed.
		Failed,
	};

	struct FShipResult
	{
		EShipOutcome Outcome = EShipOutcome::Failed;
		std::string Url;
		int64_t Size = 0;
		std::string ETag;
		int Parts = 0;
		// Why it was refused or failed, for a person.
		std::string Error;
	};

	// Ships the replay file ReplayFilename (stream name StreamName) to Location.
	FShipResult ShipReplayFile(FS3Client& Client, const FStoreLocation& Location, const FString& ReplayFilename, const std::string& StreamName,
		const FUploadOptions& Upload = {});
}
