// A small S3 client over libcurl: objects (PUT, ranged GET, HEAD, DELETE), listings, buckets and
// multipart uploads, signed with Signature Version 4. Answers 5xx and connection failures are
// retried with exponential backoff and jitter; everything else comes back as it is. The secret key
// is used only to sign and never appears in a message, a log line or an error.
//
// One client is used by one thread at a time (it keeps one connection open); make one per thread.
#pragma once

#include "ObjectStore/S3Signing.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ObjectStore
{
struct FS3Credentials
{
	std::string AccessKeyId;
	std::string SecretAccessKey;
	std::string Region = "us-east-1";

	bool IsComplete() const { return !AccessKeyId.empty() && !SecretAccessKey.empty() && !Region.empty(); }
	// From AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_REGION (or AWS_DEFAULT_REGION; us-east-1
	// when neither is set). Empty keys when the variables are missing.
	static FS3Credentials FromEnvironment();
	// From a file of "name = value" lines (aws_access_key_id, aws_secret_access_key, region; '#'
	// starts a comment), read through the host's file manager. The file must be a regular file that
	// only its owner can read or write (mode 0600 or stricter): anything else is refused, since the
	// secret would be readable by others. False with OutError on any problem.
	static bool FromFile(const std::string& Path, FS3Credentials& Out, std::string& OutError);
};

struct FS3Options
{
	// "http://localhost:8080" or "https://s3.eu-west-1.amazonaws.com": scheme, host and port.
	std::string Endpoint;
	// Bucket in the host name (bucket.host) instead of the path (host/bucket).
	bool bVirtualHost = false;
	// Retries after the first try, for 5xx answers and connection failures.
	int MaxRetries = 4;
	// The first wait before a retry; each later one doubles, up to MaxBackoffMs, with full jitter.
	int BaseBackoffMs = 100;
	int MaxBackoffMs = 2000;
	int ConnectTimeoutMs = 5000;
	// A transfer slower than one byte a second for this long counts as a dropped connection.
	int StallTimeoutSeconds = 15;
	// Sign the body's SHA-256 (true) or send UNSIGNED-PAYLOAD (the body is still checked by MD5).
	bool bSignPayload = true;
	// Keep the connection open between requests (false: one connection per request).
	bool bReuseConnections = true;
	// When set and true, a transfer in progress stops within about a second and no retry starts:
	// the answer is an error saying it was cancelled. For a host that shuts down mid-upload.
	const std::atomic<bool>* Cancel = nullptr;
};

struct FS3Response
{
	// The HTTP status, or 0 when no answer came (CurlError says why).
	long Status = 0;
	int CurlError = 0;
	// Lowercase names.
	std::map<std::string, std::string> Headers;
	std::string Body;
	// The S3 error code of an error answer ("NoSuchBucket"), when it has one.
	std::string ErrorCode;
	// One line for a person: what failed and why. Empty on success.
	std::string Error;
	int Attempts = 0;

	bool Ok() const { return Status >= 200 && Status < 300; }
	std::string Header(const std::string& LowerName) const;
	// The ETag without its quotes.
	std::string ETag() const;
};

struct FS3Object
{
	std::string Key;
	int64_t Size = 0;
	std::string ETag;
	// Seconds since 1970 (UTC); 0 when the server sent none.
	int64_t LastModified = 0;
};

struct FS3Listing
{
	std::vector<FS3Object> Objects;
	// The "folders" below the prefix when a delimiter was given.
	std::vector<std::string> CommonPrefixes;
};

struct FS3Part
{
	int PartNumber = 0;
	std::string ETag;
};

// Where a request goes: a bucket and an object key (empty for bucket requests).
struct FS3Target
{
	std::string Bucket;
	std::string Key;
};

class FS3Client
{
public:
	FS3Client(FS3Options InOptions, FS3Credentials InCredentials);
	~FS3Client();
	FS3Client(const FS3Client&) = delete;
	FS3Client& operator=(const FS3Client&) = delete;

	const FS3Options& GetOptions() const { return Options; }
	const FS3Credentials& GetCredentials() const { return Credentials; }

	FS3Response CreateBucket(const std::string& Bucket);
	FS3Response DeleteBucket(const std::string& Bucket);
	FS3Response PutObject(const FS3Target& Target, std::span<const uint8_t> Body);
	// The bytes [Offset, Offset + Length) (Length < 0: to the end). With IfMatch, the server refuses
	// (412) when the object's ETag is no longer that one. A 206 answer whose Content-Range is not the
	// range asked for is turned into an error, so a caller never takes other bytes for these.
	FS3Response GetObject(const FS3Target& Target, int64_t Offset = 0, int64_t Length = -1, const std::string& IfMatch = "");
	FS3Response HeadObject(const FS3Target& Target);
	FS3Response DeleteObject(const FS3Target& Target);
	// Every object under Prefix (all pages), and with a Delimiter the common prefixes.
	FS3Response ListObjects(const std::string& Bucket, const std::string& Prefix, const std::string& Delimiter, FS3Listing& Out);

	FS3Response CreateMultipartUpload(const FS3Target& Target, std::string& OutUploadId);
	FS3Response UploadPart(const FS3Target& Target, const std::string& UploadId, int PartNumber, std::span<const uint8_t> Body);
	FS3Response CompleteMultipartUpload(const FS3Target& Target, const std::string& UploadId, const std::vector<FS3Part>& Parts);
	FS3Response AbortMultipartUpload(const FS3Target& Target, const std::string& UploadId);
	// The ids of the unfinished uploads of exactly this key.
	FS3Response ListMultipartUploads(const FS3Target& Target, std::vector<std::string>& OutUploadIds);

	// "s3://bucket/key", for messages.
	static std::string Describe(const FS3Target& Target);

private:
	struct FRequest;
	FS3Response Send(const FRequest& Request);
	FS3Response SendOnce(const FRequest& Request);
	bool IsCancelled() const;

	FS3Options Options;
	FS3Credentials Credentials;
	void* Curl = nullptr;
};

// The values of every <Tag>...</Tag> in Xml, unescaped, in order.
std::vector<std::string> XmlValues(std::string_view Xml, std::string_view Tag);
// The ETag S3 gives an object uploaded in parts: the MD5 of the parts' MD5s, "-" and their count.
std::string MultipartETag(const std::vector<FDigestMd5>& PartDigests);
} // namespace ObjectStore
