/*
 * Ships one replay file to an S3 bucket and remembers that it did so. ShipReplayFile first has
 * NotFinishedReason read the replay's head, and a reason that comes back ends the call as a
 * refusal before any request is made. Next it compares an existing archive record with the stored
 * object, and only when the two disagree, or no record fits, does it upload the file. The archive
 * record is written as the last step, after the upload was verified and the local file was found
 * unchanged. FStoreLocation gives both the object key and the URL that the record is matched by.
 */
#include "ObjectStore/ReplayShipping.h"

#include "HAL/FileManager.h"
#include "LocalFileReplayArchive.h"
#include "LocalFileReplayInfo.h"
#include "LocalFileReplayNames.h"
#include "LocalFileReplayReader.h"

namespace ObjectStore
{
	std::string FStoreLocation::KeyOf(const std::string& StreamName) const
	{
		// An empty prefix adds no slash, so the key never begins with one on its account; prefix
		// "eu/finals" and stream "match1" give "eu/finals/match1" plus the replay extension.
		return (Prefix.empty() ? "" : Prefix + "/") + StreamName + LocalFileReplayNames::GetReplayExtension().ToUtf8();
	}

	bool FStoreLocation::Parse(const std::string& Url, FStoreLocation& Out, std::string& OutError)
	{
		std::string Key;
		if (!ParseS3Url(Url, Out.Bucket, Key))
		{
			OutError = "'" + Url + "' is not an object store location: use s3://BUCKET or s3://BUCKET/PREFIX";
			return false;
		}
		while (!Key.empty() && Key.back() == '/') Key.pop_back();
		while (!Key.empty() && Key.front() == '/') Key.erase(Key.begin());
		// KeyOf adds the joining slash itself, so a key of "/eu/finals/" is kept as "eu/finals",
		// and one of slashes alone leaves the prefix empty.
		Out.Prefix = Key;
		return true;
	}

	namespace
	{
		// Why the file at ReplayFilename is no finished replay; empty when it is one.
		std::string NotFinishedReason(const FString& ReplayFilename, const std::string& StreamName)
		{
			std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(ReplayFilename, FILEREAD_AllowWrite | FILEREAD_NoFollow);
			if (!Reader)
			{
				return "no replay '" + StreamName + "' (" + ReplayFilename.ToUtf8() + " cannot be opened)";
			}
			FLocalFileReplayInfo Info;
			FLocalFileReplaySerializationInfo Serialization;
			if (!FLocalFileReplayReader().Read(*Reader, Info, Serialization, nullptr))
			{
				return "'" + StreamName + "' is not a readable replay ('localreplay verify " + StreamName + "' says why); it was not shipped";
			}
			// Asked before the plain live test, because a recording that was cut off can still be
			// marked live and would otherwise be reported as being recorded.
			if (LocalFileReplayNames::IsAbandoned(Info.bIsLive, ReplayFilename))
			{
				return "'" + StreamName + "' was cut off while it was recorded (abandoned); finish it with 'localreplay recover " + StreamName + "' first";
			}
			if (Info.bIsLive)
			{
				return "'" + StreamName + "' is being recorded; only finished replays are shipped";
			}
			return std::string();
		}
	}

	FShipResult ShipReplayFile(FS3Client& Client, const FStoreLocation& Location, const FString& ReplayFilename, const std::string& StreamName, const FUploadOptions& Upload)
	{
		FShipResult Result;
		Result.Url = Location.UrlOf(StreamName);
		const FS3Target Target{Location.Bucket, Location.KeyOf(StreamName)};
		if (const std::string Reason = NotFinishedReason(ReplayFilename, StreamName); !Reason.empty())
		{
			Result.Outcome = EShipOutcome::Refused;
			Result.Error = Reason;
			return Result;
		}

		// A true record of this very place: the stored object is checked, and sent again if it
		// no longer matches.
		FLocalFileArchiveRecord Record;
		if (LocalFileReplayArchive::IsArchived(ReplayFilename, &Record) && Record.Location.ToUtf8() == Result.Url)
		{
			const FS3Response Head = Client.HeadObject(Target);
			// Size and ETag must both match the record. A failed request counts as a mismatch too
			// and leads to a new upload, not to an error.
			if (Head.Ok() && Head.Header("content-length") == std::to_string(Record.StoredSize) && Head.ETag() == Record.StoredChecksum.ToUtf8())
			{
				Result.Outcome = EShipOutcome::AlreadyArchived;
				Result.Size = Record.StoredSize;
				Result.ETag = Head.ETag();
				return Result;
			}
		}

		IFileManager& Files = IFileManager::Get();
		// Taken before the upload and compared after it, so a file rewritten in between does not
		// get a record that describes other bytes.
		const int64 SizeBefore = Files.FileSize(ReplayFilename);
		const FDateTime TimeBefore = Files.GetTimeStamp(ReplayFilename);
		const FUploadResult Uploaded = UploadFileVerified(Client, Target, ReplayFilename.ToUtf8(), Upload);
		if (!Uploaded.bOk)
		{
			Result.Error = Uploaded.Error;
			return Result;
		}
		Result.Size = Uploaded.Size;
		Result.ETag = Uploaded.ETag;
		Result.Parts = Uploaded.Parts;
		if (Files.FileSize(ReplayFilename) != SizeBefore || Files.GetTimeStamp(ReplayFilename) != TimeBefore || SizeBefore != Uploaded.Size)
		{
			// The uploaded object stays in the bucket, but no record is written for it here.
			Result.Error = "'" + StreamName + "' changed while it was uploaded; ship it again";
			return Result;
		}
		if (!LocalFileReplayArchive::WriteRecord(ReplayFilename, FString::FromUtf8(Result.Url), Uploaded.Size, FString::FromUtf8(Uploaded.ETag)))
		{
			Result.Error = "'" + StreamName + "' was uploaded to " + Result.Url + " and checked, but its archive record (" +
				LocalFileReplayArchive::GetArchivedFilename(ReplayFilename).ToUtf8() + ") could not be written";
			return Result;
		}
		Result.Outcome = EShipOutcome::Shipped;
		return Result;
	}
}
