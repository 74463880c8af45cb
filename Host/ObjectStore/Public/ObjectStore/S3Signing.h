// AWS Signature Version 4 for S3 requests: the canonical request, the string to sign, the derived
// signing key and the Authorization header. Pure functions over strings, so they can be checked
// against the published example values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ObjectStore
{
using FDigest256 = std::array<uint8_t, 32>;
using FDigestMd5 = std::array<uint8_t, 16>;

FDigest256 Sha256(std::span<const uint8_t> Bytes);
FDigest256 HmacSha256(std::span<const uint8_t> Key, std::string_view Message);
FDigestMd5 Md5(std::span<const uint8_t> Bytes);
std::string LowerHex(std::span<const uint8_t> Bytes);
std::string Base64(std::span<const uint8_t> Bytes);
inline std::span<const uint8_t> BytesOf(std::string_view Text) { return {reinterpret_cast<const uint8_t*>(Text.data()), Text.size()}; }

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~), and '/' too
// unless bKeepSlash (object keys in a path keep their slashes).
std::string UriEncode(std::string_view Text, bool bKeepSlash);

struct FSigningInput
{
	std::string Method;
	// The request's path, already encoded as it is sent ("/bucket/my%24key").
	std::string CanonicalUri;
	// Query parameters, not encoded; sorted and encoded when signed.
	std::vector<std::pair<std::string, std::string>> Query;
	// Every header that is signed (host and x-amz-date among them), any case, any order.
	std::vector<std::pair<std::string, std::string>> Headers;
	// Lowercase hex SHA-256 of the body, or "UNSIGNED-PAYLOAD".
	std::string PayloadHash;
	// "20130524T000000Z".
	std::string AmzDate;
	std::string Region;
	std::string Service = "s3";
};

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& Query);
std::string CanonicalRequest(const FSigningInput& Input);
std::string SignedHeaderNames(const FSigningInput& Input);
std::string CredentialScope(const FSigningInput& Input);
std::string StringToSign(const FSigningInput& Input);
FDigest256 SigningKey(std::string_view SecretAccessKey, std::string_view Date, std::string_view Region, std::string_view Service);
// Lowercase hex of the signature.
std::string Signature(const FSigningInput& Input, std::string_view SecretAccessKey);
std::string AuthorizationHeader(const FSigningInput& Input, std::string_view AccessKeyId, std::string_view SecretAccessKey);
} // namespace ObjectStore
