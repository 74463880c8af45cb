// Signature Version 4 against the example values AWS publishes in its documentation: the general
// IAM example with every intermediate value, and the S3 examples (ranged GET, PUT with a key that
// needs encoding, a query without a value, a list with two parameters).
#include "ObjectStore/S3Signing.h"

#include <gtest/gtest.h>

using namespace ObjectStore;

namespace
{
// SHA-256 of zero bytes. The S3 cases hash their Body instead of using this, so an empty Body must
// come to the same value.
constexpr const char* EmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* S3ExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
} // namespace

TEST(S3Signing, GeneralExampleMatchesEveryPublishedStep)
{
	FSigningInput Input;
	Input.Method = "GET";
	Input.CanonicalUri = "/";
	// Parameters and headers are given out of order, and the header names in mixed case. The
	// expected text has Action before Version and sorted lower-case names, so the signing code
	// must do the ordering itself.
	Input.Query = {{"Version", "2010-05-08"}, {"Action", "ListUsers"}};
	Input.Headers = {{"X-Amz-Date", "20150830T123600Z"}, {"Host", "iam.amazonaws.com"}, {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
	Input.PayloadHash = EmptyHash;
	Input.AmzDate = "20150830T123600Z";
	Input.Region = "us-east-1";
	Input.Service = "iam";

	EXPECT_EQ(CanonicalRequest(Input),
		"GET\n/\nAction=ListUsers&Version=2010-05-08\n"
		"content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:iam.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
		"content-type;host;x-amz-date\n" +
			std::string(EmptyHash));
	// The last line is the SHA-256 of the canonical request above, so one wrong byte there fails
	// this check too. The scope's 20150830 is the first eight characters of AmzDate.
	EXPECT_EQ(StringToSign(Input), "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
								   "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
	// This secret has a + where S3ExampleSecret has a slash, so the two can't be merged.
	const FDigest256 Key = SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1", "iam");
	EXPECT_EQ(LowerHex(Key), "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
	EXPECT_EQ(AuthorizationHeader(Input, "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"),
		"AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, SignedHeaders=content-type;host;x-amz-date, "
		"Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(S3Signing, S3ExamplesGiveThePublishedSignatures)
{
	struct FCase
	{
		const char* What;
		const char* Method;
		// Unencoded and without a leading slash; empty for a request on the bucket itself, which
		// gives the path "/".
		std::string Key;
		// A parameter without a value is a pair with an empty second part, signed as "lifecycle=".
		std::vector<std::pair<std::string, std::string>> Query;
		std::vector<std::pair<std::string, std::string>> ExtraHeaders;
		std::string Body;
		const char* Signature;
	};
	const FCase Cases[] = {
		{"ranged GET", "GET", "test.txt", {}, {{"Range", "bytes=0-9"}}, "", "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
		{"PUT of a key with $", "PUT", "test$file.text", {}, {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
			"Welcome to Amazon S3.", "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
		{"query without a value", "GET", "", {{"lifecycle", ""}}, {}, "", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
		{"list with two parameters", "GET", "", {{"prefix", "J"}, {"max-keys", "2"}}, {}, "", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.What);
		FSigningInput Input;
		Input.Method = Case.Method;
		// true keeps slashes as path separators; "test$file.text" becomes "/test%24file.text".
		Input.CanonicalUri = "/" + UriEncode(Case.Key, true);
		Input.Query = Case.Query;
		// Must come before Headers, which copies the hash into x-amz-content-sha256.
		Input.PayloadHash = LowerHex(Sha256(BytesOf(Case.Body)));
		Input.Headers = {{"host", "examplebucket.s3.amazonaws.com"}, {"x-amz-date", "20130524T000000Z"}, {"x-amz-content-sha256", Input.PayloadHash}};
		Input.Headers.insert(Input.Headers.end(), Case.ExtraHeaders.begin(), Case.ExtraHeaders.end());
		Input.AmzDate = "20130524T000000Z";
		// Service keeps its default, and these signatures match only if that is "s3".
		Input.Region = "us-east-1";
		EXPECT_EQ(Signature(Input, S3ExampleSecret), Case.Signature);
	}
}

TEST(S3Signing, EncodingKeepsOnlyUnreservedCharacters)
{
	// A space becomes %20, never +, and é becomes its two UTF-8 bytes in upper-case hex.
	EXPECT_EQ(UriEncode("a-z_0.9~/x y+é", true), "a-z_0.9~/x%20y%2B%C3%A9");
	// With false the slash is encoded as well, as query names and values need.
	EXPECT_EQ(UriEncode("a/b=c&d", false), "a%2Fb%3Dc%26d");
	EXPECT_EQ(LowerHex(Md5(BytesOf(""))), "d41d8cd98f00b204e9800998ecf8427e");
	// Seven bytes are two groups of three and one left over, hence the two padding signs.
	EXPECT_EQ(Base64(BytesOf("Welcome")), "V2VsY29tZQ==");
}
