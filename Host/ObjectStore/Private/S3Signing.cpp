/*
 * Computes AWS Signature Version 4 for a request, along with the digests and encodings that it and
 * the upload code use. AuthorizationHeader leads the way: the request is put into canonical form,
 * its hash goes into the string to sign, and a key derived from the secret signs that string. The
 * functions keep no state and rebuild each piece from the same FSigningInput, so the input must
 * match what is actually sent.
 */
#include "ObjectStore/S3Signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

namespace ObjectStore
{
namespace
{
std::string Trimmed(std::string_view Value)
{
	// Leading and trailing spaces go, and runs of spaces inside become one.
	std::string Out;
	bool bSpace = false;
	for (char C : Value)
	{
		if (C == ' ' || C == '\t')
		{
			// A blank is only noted here and written once another character follows. That drops
			// leading and trailing blanks, so "  a  b " becomes "a b".
			bSpace = !Out.empty();
			continue;
		}
		if (bSpace)
		{
			Out += ' ';
			bSpace = false;
		}
		Out += C;
	}
	return Out;
}

std::string Lower(std::string_view Text)
{
	std::string Out(Text);
	// The lambda takes unsigned char because tolower is undefined for negative values, which a
	// plain char may have.
	std::transform(Out.begin(), Out.end(), Out.begin(), [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
	return Out;
}

// Names are put in lower case before sorting, since capitals would otherwise sort ahead of small
// letters. The header lines and the signed names both come from here, so their order agrees.
std::vector<std::pair<std::string, std::string>> CanonicalHeaders(const FSigningInput& Input)
{
	std::vector<std::pair<std::string, std::string>> Headers;
	for (const auto& [Name, Value] : Input.Headers)
	{
		Headers.emplace_back(Lower(Name), Trimmed(Value));
	}
	std::sort(Headers.begin(), Headers.end());
	return Headers;
}

template <size_t N>
std::string DigestHex(const std::array<uint8_t, N>& Digest)
{
	return LowerHex(std::span<const uint8_t>(Digest.data(), Digest.size()));
}
} // namespace

FDigest256 Sha256(std::span<const uint8_t> Bytes)
{
	FDigest256 Out{};
	unsigned int Length = 0;
	EVP_Digest(Bytes.data(), Bytes.size(), Out.data(), &Length, EVP_sha256(), nullptr);
	return Out;
}

FDigest256 HmacSha256(std::span<const uint8_t> Key, std::string_view Message)
{
	FDigest256 Out{};
	unsigned int Length = 0;
	HMAC(EVP_sha256(), Key.data(), static_cast<int>(Key.size()), reinterpret_cast<const unsigned char*>(Message.data()), Message.size(), Out.data(), &Length);
	return Out;
}

FDigestMd5 Md5(std::span<const uint8_t> Bytes)
{
	FDigestMd5 Out{};
	unsigned int Length = 0;
	EVP_Digest(Bytes.data(), Bytes.size(), Out.data(), &Length, EVP_md5(), nullptr);
	return Out;
}

std::string LowerHex(std::span<const uint8_t> Bytes)
{
	static constexpr char Digits[] = "0123456789abcdef";
	std::string Out;
	Out.reserve(Bytes.size() * 2);
	for (uint8_t Byte : Bytes)
	{
		Out += Digits[Byte >> 4];
		Out += Digits[Byte & 15];
	}
	return Out;
}

std::string Base64(std::span<const uint8_t> Bytes)
{
	// Every started group of 3 bytes takes 4 characters, so 4 bytes need 8. EVP_EncodeBlock also
	// writes a closing NUL, which falls on the string's own terminator.
	std::string Out(4 * ((Bytes.size() + 2) / 3), '\0');
	const int Written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Out.data()), Bytes.data(), static_cast<int>(Bytes.size()));
	Out.resize(static_cast<size_t>(Written));
	return Out;
}

// Works on bytes, not characters: a space becomes "%20" and a two-byte UTF-8 letter two escapes.
// The signature needs capital hex digits here, unlike the digests. Slashes are kept for paths and
// escaped in query values.
std::string UriEncode(std::string_view Text, bool bKeepSlash)
{
	static constexpr char Digits[] = "0123456789ABCDEF";
	std::string Out;
	for (unsigned char C : Text)
	{
		if (std::isalnum(C) || C == '-' || C == '.' || C == '_' || C == '~' || (bKeepSlash && C == '/'))
		{
			Out += static_cast<char>(C);
		}
		else
		{
			Out += '%';
			Out += Digits[C >> 4];
			Out += Digits[C & 15];
		}
	}
	return Out;
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& Query)
{
	std::vector<std::pair<std::string, std::string>> Encoded;
	for (const auto& [Name, Value] : Query)
	{
		Encoded.emplace_back(UriEncode(Name, false), UriEncode(Value, false));
	}
	// Sorted after encoding, because the canonical order is that of the encoded names. A delimiter
	// "/" and a prefix "a/b" give "delimiter=%2F&prefix=a%2Fb".
	std::sort(Encoded.begin(), Encoded.end());
	std::string Out;
	for (const auto& [Name, Value] : Encoded)
	{
		Out += Out.empty() ? "" : "&";
		Out += Name + "=" + Value;
	}
	return Out;
}

std::string SignedHeaderNames(const FSigningInput& Input)
{
	std::string Out;
	for (const auto& [Name, Value] : CanonicalHeaders(Input))
	{
		Out += Out.empty() ? "" : ";";
		Out += Name;
	}
	return Out;
}

// CanonicalUri and PayloadHash go in as they are, so the caller must have encoded and hashed them
// already.
std::string CanonicalRequest(const FSigningInput& Input)
{
	std::string Out = Input.Method + "\n" + Input.CanonicalUri + "\n" + CanonicalQuery(Input.Query) + "\n";
	for (const auto& [Name, Value] : CanonicalHeaders(Input))
	{
		Out += Name + ":" + Value + "\n";
	}
	// Each header line has its own line end, so this extra one makes the blank line that closes
	// the header block.
	Out += "\n" + SignedHeaderNames(Input) + "\n" + Input.PayloadHash;
	return Out;
}

std::string CredentialScope(const FSigningInput& Input)
{
	// The first eight characters of AmzDate are the day. Signature cuts the same eight for the
	// key, and the two must agree.
	return Input.AmzDate.substr(0, 8) + "/" + Input.Region + "/" + Input.Service + "/aws4_request";
}

std::string StringToSign(const FSigningInput& Input)
{
	return "AWS4-HMAC-SHA256\n" + Input.AmzDate + "\n" + CredentialScope(Input) + "\n" + DigestHex(Sha256(BytesOf(CanonicalRequest(Input))));
}

// Each digest is the key for the next step, so the order of date, region and service is fixed. The
// result depends on nothing else in the request.
FDigest256 SigningKey(std::string_view SecretAccessKey, std::string_view Date, std::string_view Region, std::string_view Service)
{
	const std::string Secret = "AWS4" + std::string(SecretAccessKey);
	const FDigest256 DateKey = HmacSha256(BytesOf(Secret), Date);
	const FDigest256 RegionKey = HmacSha256(DateKey, Region);
	const FDigest256 ServiceKey = HmacSha256(RegionKey, Service);
	return HmacSha256(ServiceKey, "aws4_request");
}

std::string Signature(const FSigningInput& Input, std::string_view SecretAccessKey)
{
	const FDigest256 Key = SigningKey(SecretAccessKey, Input.AmzDate.substr(0, 8), Input.Region, Input.Service);
	return DigestHex(HmacSha256(Key, StringToSign(Input)));
}

// The access key id appears in the header in clear, while the secret enters only through the
// signature.
std::string AuthorizationHeader(const FSigningInput& Input, std::string_view AccessKeyId, std::string_view SecretAccessKey)
{
	return "AWS4-HMAC-SHA256 Credential=" + std::string(AccessKeyId) + "/" + CredentialScope(Input) + ", SignedHeaders=" + SignedHeaderNames(Input) +
		", Signature=" + Signature(Input, SecretAccessKey);
}
} // namespace ObjectStore
