// The client against the local Swift (scripts/object-store.sh): objects, ranges, listings,
// multipart uploads and the error answers a caller must be able to tell apart.
#include "ObjectStore/S3Transfer.h"
#include "ObjectStoreTestSupport.h"

#include <sys/socket.h>
#include <netinet/in.h>

using namespace ObjectStore;
using namespace ObjectStoreTest;

namespace
{
// Gives the expected part of Bytes as a string, to compare with a response body. Length is cut to
// what is left: offset 99990 and length 100 of 100000 bytes give 10. Offset must not exceed the
// size, because the unsigned subtraction would wrap.
std::string Text(const std::vector<uint8_t>& Bytes, size_t Offset, size_t Length)
{
	return std::string(reinterpret_cast<const char*>(Bytes.data()) + Offset, std::min(Length, Bytes.size() - Offset));
}
} // namespace

TEST(S3Client, ObjectsRoundTripInBothAddressingStyles)
{
	SKIP_WITHOUT_OBJECT_STORE();
	for (const bool bVirtualHost : {false, true})
	{
		SCOPED_TRACE(bVirtualHost ? "virtual host" : "path style");
		FS3Client Client(Options(bVirtualHost), FS3Credentials::FromEnvironment());
		FScopedBucket Bucket(Client);
		const std::vector<uint8_t> Bytes = RandomBytes(100000, 1);
		// A key with characters that must be encoded in the path and the signature.
		const FS3Target Target{Bucket.Get(), "replays/match one+$~.replay"};
		const FS3Response Put = Client.PutObject(Target, Bytes);
		ASSERT_TRUE(Put.Ok()) << Put.Error;
		// For an object sent in one PUT the ETag is the MD5 of its bytes in hex, so this shows
		// that the server received exactly what was sent.
		EXPECT_EQ(Put.ETag(), LowerHex(Md5(Bytes)));

		const FS3Response Head = Client.HeadObject(Target);
		ASSERT_TRUE(Head.Ok()) << Head.Error;
		EXPECT_EQ(Head.Header("content-length"), "100000");
		EXPECT_EQ(Head.ETag(), Put.ETag());

		const FS3Response Whole = Client.GetObject(Target);
		ASSERT_TRUE(Whole.Ok()) << Whole.Error;
		EXPECT_EQ(Whole.Body, Text(Bytes, 0, Bytes.size()));
		// Ranges: the start, the middle, one that runs past the end, the last byte.
		const std::pair<int64_t, int64_t> Ranges[] = {{0, 10}, {4096, 65536}, {99990, 100}, {99999, 1}};
		// Each range is asked for with the ETag of the upload, so the matching case of the
		// conditional read is covered here. The range that runs past the end must succeed with the
		// 10 bytes that exist.
		for (const auto& [Offset, Length] : Ranges)
		{
			const FS3Response Range = Client.GetObject(Target, Offset, Length, Put.ETag());
			ASSERT_TRUE(Range.Ok()) << Range.Error;
			EXPECT_EQ(Range.Body, Text(Bytes, static_cast<size_t>(Offset), static_cast<size_t>(Length))) << Offset;
		}

		// These two keys test the listing below. With prefix "replays/" and delimiter "/", the
		// deeper key is folded into the common prefix "replays/sub/" and "other.replay" is left
		// out, so one object remains.
		ASSERT_TRUE(Client.PutObject({Bucket.Get(), "replays/sub/deeper.replay"}, BytesOf("x")).Ok());
		ASSERT_TRUE(Client.PutObject({Bucket.Get(), "other.replay"}, BytesOf("y")).Ok());
		FS3Listing Listing;
		const FS3Response Listed = Client.ListObjects(Bucket.Get(), "replays/", "/", Listing);
		ASSERT_TRUE(Listed.Ok()) << Listed.Error;
		ASSERT_EQ(Listing.Objects.size(), 1u);
		EXPECT_EQ(Listing.Objects[0].Key, Target.Key);
		EXPECT_EQ(Listing.Objects[0].Size, 100000);
		EXPECT_EQ(Listing.Objects[0].ETag, Put.ETag());
		// The exact time is the server's, so a lower bound is enough; a date left at zero would
		// fail it.
		EXPECT_GT(Listing.Objects[0].LastModified, 1700000000);
		EXPECT_EQ(Listing.CommonPrefixes, std::vector<std::string>{"replays/sub/"});

		ASSERT_TRUE(Client.DeleteObject(Target).Ok());
		EXPECT_EQ(Client.HeadObject(Target).Status, 404);
	}
}

TEST(S3Client, ErrorAnswersAreToldApartAndNeverShowTheSecret)
{
	SKIP_WITHOUT_OBJECT_STORE();
	FS3Client Client(Options(), FS3Credentials::FromEnvironment());
	FScopedBucket Bucket(Client);
	const FS3Target Target{Bucket.Get(), "a.replay"};
	const FS3Response Put = Client.PutObject(Target, BytesOf("first"));
	ASSERT_TRUE(Put.Ok()) << Put.Error;

	FS3Credentials Wrong = FS3Credentials::FromEnvironment();
	// The wrong secret contains the real one, so an error text that printed it would trip both
	// searches below.
	Wrong.SecretAccessKey = "not-the-secret-" + Wrong.SecretAccessKey;
	FS3Client WrongClient(Options(), Wrong);
	const FS3Response Denied = WrongClient.GetObject(Target);
	EXPECT_EQ(Denied.Status, 403);
	EXPECT_EQ(Denied.Attempts, 1) << "a refusal is not retried";
	EXPECT_NE(Denied.Error.find("403"), std::string::npos) << Denied.Error;
	EXPECT_EQ(Denied.Error.find(Wrong.SecretAccessKey), std::string::npos);
	EXPECT_EQ(Denied.Error.find(FS3Credentials::FromEnvironment().SecretAccessKey), std::string::npos);

	const FS3Response NoBucket = Client.PutObject({UniqueName("lrmissing"), "a.replay"}, BytesOf("x"));
	EXPECT_EQ(NoBucket.Status, 404);
	// A missing object answers 404 too; only the error code tells that the bucket is what is
	// missing.
	EXPECT_EQ(NoBucket.ErrorCode, "NoSuchBucket") << NoBucket.Error;

	// The object changes under a reader that holds the old ETag.
	ASSERT_TRUE(Client.PutObject(Target, BytesOf("second")).Ok());
	// Put still holds the ETag of "first", so the condition no longer matches and the server must
	// answer 412 instead of sending bytes of the new object.
	const FS3Response Changed = Client.GetObject(Target, 0, 3, Put.ETag());
	EXPECT_EQ(Changed.Status, 412) << Changed.Error;
	EXPECT_TRUE(Changed.Body.empty() || Changed.Body.find("first") == std::string::npos);
}

TEST(S3Client, ConnectionFailuresAreRetriedThenReported)
{
	// A port nobody listens on: bound, never listened, so connecting is refused at once.
	const int Socket = ::socket(AF_INET, SOCK_STREAM, 0);
	// The port stays zero, so bind picks a free one and getsockname reads it back. The socket is
	// closed only after the request, which keeps another process from taking the port meanwhile.
	sockaddr_in Address{};
	Address.sin_family = AF_INET;
	Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)), 0);
	socklen_t Length = sizeof(Address);
	::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length);
	// Built by hand instead of with Options(), so this test needs no object store and is never
	// skipped.
	FS3Options Dead;
	Dead.Endpoint = "http://127.0.0.1:" + std::to_string(ntohs(Address.sin_port));
	Dead.MaxRetries = 2;
	Dead.BaseBackoffMs = 1;
	FS3Client Client(Dead, {"key", "secret", "us-east-1"});
	const FS3Response Response = Client.HeadObject({"bucket", "a.replay"});
	::close(Socket);
	// Status 0 means that no HTTP answer arrived at all. The attempts are the first try plus the
	// two retries.
	EXPECT_EQ(Response.Status, 0);
	EXPECT_EQ(Response.Attempts, 3);
	EXPECT_NE(Response.Error.find("after 3 tries"), std::string::npos) << Response.Error;
	EXPECT_EQ(Response.Error.find("secret"), std::string::npos) << Response.Error;
}

TEST(S3Transfer, UploadsAreCheckedAgainstTheLocalFileWholeOrInParts)
{
	SKIP_WITHOUT_OBJECT_STORE();
	FS3Client Client(Options(), FS3Credentials::FromEnvironment());
	FScopedBucket Bucket(Client);
	FScopedFolder Folder;
	FUploadOptions InParts;
	// 5 MiB is the smallest size S3 accepts for a part other than the last, so this is the least
	// data that can exercise uploads in parts.
	InParts.MultipartThreshold = 5 << 20;
	InParts.PartSize = 5 << 20;
	struct FCase
	{
		const char* What;
		size_t Size;
		// Zero stands for an upload in a single PUT. The largest case, 11 MiB and 17 bytes, splits
		// into 5 MiB, 5 MiB and 1 MiB + 17 bytes, hence three.
		int Parts;
	};
	// Empty, small, and in parts with a short last part.
	const FCase Cases[] = {{"empty", 0, 0}, {"small", 3000, 0}, {"three parts", (11 << 20) + 17, 3}};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.What);
		const std::vector<uint8_t> Bytes = RandomBytes(Case.Size, static_cast<uint32_t>(Case.Size));
		const std::string Path = Folder.File(std::string(Case.What) + ".replay", Bytes);
		const FS3Target Target{Bucket.Get(), std::string("up/") + Case.What + ".replay"};
		const FUploadResult Result = UploadFileVerified(Client, Target, Path, InParts);
		ASSERT_TRUE(Result.bOk) << Result.Error;
		EXPECT_EQ(Result.Parts, Case.Parts);
		EXPECT_EQ(Result.Size, static_cast<int64_t>(Case.Size));
		std::string ETag;
		int64_t Size = 0;
		std::string Error;
		// Must get the same options as the upload: the ETag of an upload in parts depends on where
		// the parts were cut, so another part size would give another value for the same file.
		ASSERT_TRUE(ComputeUploadETag(Path, InParts, ETag, Size, Error)) << Error;
		EXPECT_EQ(Result.ETag, ETag);
		// An ETag made from parts ends in a dash and the number of parts, while a plain MD5 has no
		// dash.
		EXPECT_EQ(ETag.find('-') != std::string::npos, Case.Parts > 0) << ETag;
		const FS3Response Back = Client.GetObject(Target);
		ASSERT_TRUE(Back.Ok()) << Back.Error;
		// Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
		EXPECT_TRUE(Back.Body == Text(Bytes, 0, Bytes.size()));
	}
}

TEST(S3Transfer, AnUploadCutOffEarlierIsAbortedAndStartedAfresh)
{
	SKIP_WITHOUT_OBJECT_STORE();
	FS3Client Client(Options(), FS3Credentials::FromEnvironment());
	FScopedBucket Bucket(Client);
	FScopedFolder Folder;
	const FS3Target Target{Bucket.Get(), "cut.replay"};
	// What a process killed after its first part leaves behind.
	std::string Stale;
	ASSERT_TRUE(Client.CreateMultipartUpload(Target, Stale).Ok());
	ASSERT_TRUE(Client.UploadPart(Target, Stale, 1, RandomBytes(5 << 20, 9)).Ok());
	std::vector<std::string> Open;
	ASSERT_TRUE(Client.ListMultipartUploads(Target, Open).Ok());
	// Makes sure the leftover upload is really open; without it the empty list at the end would
	// prove nothing.
	ASSERT_EQ(Open, std::vector<std::string>{Stale});

	FUploadOptions InParts;
	InParts.MultipartThreshold = 5 << 20;
	InParts.PartSize = 5 << 20;
	// One part of 5 MiB and one of 1 MiB + 1 byte. The seed differs from the stale part's, so
	// stale bytes in the finished object would show in the last check.
	const std::vector<uint8_t> Bytes = RandomBytes((6 << 20) + 1, 10);
	const FUploadResult Result = UploadFileVerified(Client, Target, Folder.File("cut.replay", Bytes), InParts);
	ASSERT_TRUE(Result.bOk) << Result.Error;
	EXPECT_EQ(Result.Parts, 2);
	// Open still holds the stale id from before, so the call must also replace the list, not
	// append to it.
	ASSERT_TRUE(Client.ListMultipartUploads(Target, Open).Ok());
	EXPECT_TRUE(Open.empty()) << Open.size() << " uploads left open";
	EXPECT_EQ(Client.GetObject(Target, 0, 16).Body, Text(Bytes, 0, 16));
}

TEST(S3Credentials, FileMustBePrivateAndComplete)
{
	FScopedFolder Folder;
	// Also covers what the parser has to accept: a comment line, a section header, spaces around
	// the equals sign and a colon inside the key id.
	const std::string Good = "# test store\n[default]\naws_access_key_id = localreplay:ship\naws_secret_access_key = s3cr3t\nregion = eu-west-1\n";
	struct FCase
	{
		const char* What;
		std::string Text;
		mode_t Mode;
		bool bOk;
	};
	const FCase Cases[] = {
		{"private and complete", Good, 0600, true},
		{"readable by the group", Good, 0640, false},
		{"readable by anyone", Good, 0644, false},
		{"no secret", "aws_access_key_id = a\n", 0600, false},
		{"not name = value", "aws_access_key_id a\n", 0600, false},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.What);
		const std::string Path = Folder.File("credentials", std::vector<uint8_t>(Case.Text.begin(), Case.Text.end()));
		// The mode is set explicitly because a new file's permissions depend on the umask. Every
		// case rewrites the same file, which works because each mode keeps the owner's write bit.
		std::filesystem::permissions(Path, static_cast<std::filesystem::perms>(Case.Mode));
		FS3Credentials Read;
		std::string Error;
		EXPECT_EQ(FS3Credentials::FromFile(Path, Read, Error), Case.bOk) << Error;
		if (Case.bOk)
		{
			EXPECT_EQ(Read.AccessKeyId, "localreplay:ship");
			EXPECT_EQ(Read.SecretAccessKey, "s3cr3t");
			EXPECT_EQ(Read.Region, "eu-west-1");
		}
		else
		{
			EXPECT_FALSE(Error.empty());
			// The cases refused for their mode do have the secret in the file, so the message must
			// give the reason without quoting the contents.
			EXPECT_EQ(Error.find("s3cr3t"), std::string::npos) << Error;
		}
	}
}
