// Whole-file transfers on top of the client: a local file uploaded (in parts when large) and then
// checked against what the store keeps, so that "uploaded" means the stored object has the file's
// size and checksum.
#pragma once

#include "ObjectStore/S3Client.h"

#include <functional>

namespace ObjectStore
{
struct FUploadOptions
{
	// Files larger than this go up in parts of PartSize (the last may be smaller). S3 wants parts of
	// at least 5 MiB.
	int64_t MultipartThreshold = 16 << 20;
	int64_t PartSize = 8 << 20;
	// Parts going up at once: the client given takes one, clients made like it the others.
	int32_t ParallelParts = 4;
	// Called after each piece with the bytes sent so far and the file's size (from the thread that
	// sent it, one call at a time).
	std::function<void(int64_t Sent, int64_t Total)> Progress;
};

struct FUploadResult
{
	bool bOk = false;
	std::string Error;
	int64_t Size = 0;
	// The stored object's ETag, which matched the one computed from the local file.
	std::string ETag;
	int Parts = 0;
};

// The ETag S3 gives LocalPath when uploaded with Options: the plain MD5, or the multipart form.
// False with OutError when the file cannot be read.
bool ComputeUploadETag(const std::string& LocalPath, const FUploadOptions& Options, std::string& OutETag, int64_t& OutSize, std::string& OutError);

// Uploads LocalPath (read through the host's file manager, never changed) to Target and checks the
// stored object (HEAD: size and ETag) against the file. Unfinished multipart uploads of the same key
// (an earlier upload cut off) are aborted first, and this one is aborted when it fails, so an
// interrupted upload restarts cleanly; a plain PUT replaces the object only once it is whole.
FUploadResult UploadFileVerified(FS3Client& Client, const FS3Target& Target, const std::string& LocalPath, const FUploadOptions& Options = {});

// "s3://bucket/prefix/name" into its parts; false when Url is not of that form (bucket required).
bool ParseS3Url(const std::string& Url, std::string& OutBucket, std::string& OutKey);
} // namespace ObjectStore
