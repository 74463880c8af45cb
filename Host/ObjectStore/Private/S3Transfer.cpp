/*
 * Uploads a local file to S3 and checks that the store holds the same bytes. Small files go in one
 * request and larger ones in parts sent by several threads; either way the expected ETag is
 * computed from the local bytes and compared with a HEAD request at the end. ComputeUploadETag
 * works out the same ETag without sending anything. Both split the file through PartCount, so they
 * agree only when given the same options.
 */
#include "ObjectStore/S3Transfer.h"

#include "HAL/FileManager.h"

#include <mutex>
#include <thread>

namespace ObjectStore
{
namespace
{
// The local file in pieces of the upload's part size.
class FPieceReader
{
public:
	explicit FPieceReader(const std::string& Path) : Reader(IFileManager::Get().CreateFileReader(FString::FromUtf8(Path), FILEREAD_NoFollow)) {}

	bool IsOpen() const { return Reader != nullptr; }
	int64_t Size() const { return Reader ? Reader->TotalSize() : -1; }
	// Needs an open file. Seeking and reading share one position in the archive, so each sending
	// thread has a reader of its own.
	bool Read(int64_t Offset, int64_t Length, std::vector<uint8_t>& Out)
	{
		Out.resize(static_cast<size_t>(Length));
		Reader->Seek(Offset);
		Reader->Serialize(Out.data(), Length);
		return !Reader->IsError();
	}

private:
	std::unique_ptr<FArchive> Reader;
};

// 0 stands for a single plain upload, which includes a size exactly at the threshold. Above it the
// count rounds up: 20 MiB in parts of 8 MiB make 3.
int PartCount(int64_t Size, const FUploadOptions& Options)
{
	return Size <= Options.MultipartThreshold ? 0 : static_cast<int>((Size + Options.PartSize - 1) / Options.PartSize);
}

// Sends every part of an upload begun, ParallelParts at a time, each checked against its MD5.
// The parts in order in OutParts and OutDigests; the first failure's text, or empty.
std::string UploadParts(FS3Client& Client, const FS3Target& Target, const std::string& UploadId, const std::string& LocalPath, const FUploadOptions& Options, int64_t Size,
	std::vector<FS3Part>& OutParts, std::vector<FDigestMd5>& OutDigests)
{
	const int Parts = PartCount(Size, Options);
	OutParts.assign(static_cast<size_t>(Parts), FS3Part());
	OutDigests.assign(static_cast<size_t>(Parts), FDigestMd5());
	std::mutex Mutex;
	int NextPart = 1;
	int64_t Sent = 0;
	std::string FirstError;
	// Run by each sending thread until the parts run out or one has failed. Part numbers are
	// handed out under Mutex, so no part is sent twice; a part already under way when another
	// fails is still finished.
	auto Send = [&](FS3Client& Sender) {
		FPieceReader Reader(LocalPath);
		std::vector<uint8_t> Bytes;
		for (;;)
		{
			int Part = 0;
			{
				std::lock_guard Lock(Mutex);
				if (NextPart > Parts || !FirstError.empty()) return;
				Part = NextPart++;
			}
			// Part numbers start at 1. For 20 MiB in parts of 8 MiB, part 3 starts at 16 MiB and
			// is 4 MiB long.
			const int64_t Offset = (Part - 1) * Options.PartSize;
			const int64_t Length = std::min(Options.PartSize, Size - Offset);
			std::string Error;
			FDigestMd5 Digest{};
			FS3Response Answer;
			if (!Reader.IsOpen() || !Reader.Read(Offset, Length, Bytes))
			{
				Error = "cannot read " + LocalPath;
			}
			else
			{
				Digest = Md5(Bytes);
				Answer = Sender.UploadPart(Target, UploadId, Part, Bytes);
				if (!Answer.Ok())
				{
					Error = Answer.Error;
				}
				else if (Answer.ETag() != LowerHex(Digest))
				{
					Error = "upload part " + std::to_string(Part) + " of " + FS3Client::Describe(Target) + ": the store kept other bytes (ETag " + Answer.ETag() + ")";
				}
			}
			std::lock_guard Lock(Mutex);
			if (!Error.empty())
			{
				if (FirstError.empty()) FirstError = Error;
				return;
			}
			// Stored by part number, because parts finish in any order while the completing
			// request and the combined ETag need them in sequence.
			OutParts[static_cast<size_t>(Part - 1)] = {Part, Answer.ETag()};
			OutDigests[static_cast<size_t>(Part - 1)] = Digest;
			Sent += Length;
			// Called with Mutex held, so the calls come one at a time with a growing total, but
			// possibly from different threads. A slow callback holds up the other senders.
			if (Options.Progress) Options.Progress(Sent, Size);
		}
	};
	std::vector<std::thread> Others;
	// The calling thread sends as well, so there is one thread fewer than the limit: 4 parallel
	// parts for a file of 3 parts start 2 threads.
	for (int Extra = 1; Extra < std::min(Options.ParallelParts, Parts); ++Extra)
	{
		Others.emplace_back([&] {
			// Each extra thread has its own client with the same settings, as the caller's client
			// is busy in this thread.
			FS3Client Sender(Client.GetOptions(), Client.GetCredentials());
			Send(Sender);
		});
	}
	Send(Client);
	for (std::thread& Other : Others) Other.join();
	return FirstError;
}
} // namespace

bool ComputeUploadETag(const std::string& LocalPath, const FUploadOptions& Options, std::string& OutETag, int64_t& OutSize, std::string& OutError)
{
	FPieceReader Reader(LocalPath);
	if (!Reader.IsOpen())
	{
		OutError = "cannot open " + LocalPath;
		return false;
	}
	OutSize = Reader.Size();
	const int Parts = PartCount(OutSize, Options);
	const int64_t Piece = Parts == 0 ? OutSize : Options.PartSize;
	std::vector<FDigestMd5> Digests;
	std::vector<uint8_t> Bytes;
	// The second condition lets an empty file through once, so that there is a digest of zero
	// bytes to use. Piece is 0 then, and the break below ends the loop.
	for (int64_t Offset = 0; Offset < OutSize || (Offset == 0 && Digests.empty()); Offset += Piece)
	{
		const int64_t Length = std::min(Piece, OutSize - Offset);
		if (!Reader.Read(Offset, Length, Bytes))
		{
			OutError = "cannot read " + LocalPath;
			return false;
		}
		Digests.push_back(Md5(Bytes));
		if (OutSize == 0) break;
	}
	// A plain upload is compared by the MD5 of the whole file in hex, one in parts by a value
	// built from the digests of the parts in order.
	OutETag = Parts == 0 ? LowerHex(Digests.front()) : MultipartETag(Digests);
	return true;
}

// bOk is set only after the stored object has matched in size and ETag; every earlier return
// leaves a text in Error.
FUploadResult UploadFileVerified(FS3Client& Client, const FS3Target& Target, const std::string& LocalPath, const FUploadOptions& Options)
{
	FUploadResult Result;
	FPieceReader Reader(LocalPath);
	if (!Reader.IsOpen())
	{
		Result.Error = "cannot open " + LocalPath;
		return Result;
	}
	Result.Size = Reader.Size();
	const int Parts = PartCount(Result.Size, Options);
	std::string ExpectedETag;
	std::vector<uint8_t> Bytes;

	// What an upload cut off before left behind would otherwise linger (and cost) in the store.
	std::vector<std::string> Stale;
	// If the listing fails the upload goes on regardless. Another upload to the same target that
	// is still running would be aborted as well, so two must not overlap.
	if (Client.ListMultipartUploads(Target, Stale).Ok())
	{
		for (const std::string& UploadId : Stale) Client.AbortMultipartUpload(Target, UploadId);
	}

	if (Parts == 0)
	{
		if (!Reader.Read(0, Result.Size, Bytes))
		{
			Result.Error = "cannot read " + LocalPath;
			return Result;
		}
		ExpectedETag = LowerHex(Md5(Bytes));
		const FS3Response Put = Client.PutObject(Target, Bytes);
		if (!Put.Ok())
		{
			Result.Error = Put.Error;
			return Result;
		}
		if (Options.Progress) Options.Progress(Result.Size, Result.Size);
	}
	else
	{
		std::string UploadId;
		const FS3Response Started = Client.CreateMultipartUpload(Target, UploadId);
		if (!Started.Ok())
		{
			Result.Error = Started.Error;
			return Result;
		}
		// Once the upload has begun, a failure before it is completed has to come through here, so
		// that the parts already sent are dropped.
		auto Fail = [&](const std::string& Error) {
			Client.AbortMultipartUpload(Target, UploadId);
			Result.Error = Error;
			return Result;
		};
		std::vector<FS3Part> Uploaded;
		std::vector<FDigestMd5> Digests;
		if (std::string Error = UploadParts(Client, Target, UploadId, LocalPath, Options, Result.Size, Uploaded, Digests); !Error.empty())
		{
			return Fail(Error);
		}
		const FS3Response Completed = Client.CompleteMultipartUpload(Target, UploadId, Uploaded);
		if (!Completed.Ok())
		{
			return Fail(Completed.Error);
		}
		// Built from digests of the local bytes, not from the store's answers, so the comparison
		// below is an independent check.
		ExpectedETag = MultipartETag(Digests);
	}
	Result.Parts = Parts;

	const FS3Response Head = Client.HeadObject(Target);
	if (!Head.Ok())
	{
		Result.Error = Head.Error;
		return Result;
	}
	const std::string Length = Head.Header("content-length");
	if (Length != std::to_string(Result.Size) || Head.ETag() != ExpectedETag)
	{
		Result.Error = FS3Client::Describe(Target) + " does not match " + LocalPath + " after the upload: stored " + Length + " bytes with ETag " + Head.ETag() +
			", local " + std::to_string(Result.Size) + " bytes with ETag " + ExpectedETag;
		return Result;
	}
	Result.ETag = ExpectedETag;
	Result.bOk = true;
	return Result;
}

bool ParseS3Url(const std::string& Url, std::string& OutBucket, std::string& OutKey)
{
	static const std::string Scheme = "s3://";
	if (Url.rfind(Scheme, 0) != 0)
	{
		return false;
	}
	const std::string Rest = Url.substr(Scheme.size());
	const size_t Slash = Rest.find('/');
	OutBucket = Rest.substr(0, Slash);
	OutKey = Slash == std::string::npos ? std::string() : Rest.substr(Slash + 1);
	return !OutBucket.empty();
}
} // namespace ObjectStore
