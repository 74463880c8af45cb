// The key file of a recording: where its key waits until the replay's final head holds it.
//
// The file is made under a temporary name with mode 0600 from the start (never readable by
// others, not even for a moment), written, flushed to disk and then renamed into place, so that it
// is either absent or whole. It holds a 4-byte tag and the key.

#include "HAL/FileManager.h"
#include "LocalFileCodecNetworkReplayStreaming.h"
#include "LocalFileCodecKeys.h"
#include "LocalFileCodecState.h"
#include "LocalFileReplayNames.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
	constexpr uint8 KeyFileTag[4] = {'L', 'R', 'K', '1'};
	constexpr uint8 RecordKeyFileTag[4] = {'L', 'R', 'K', '2'};
	constexpr int32 MaxKeyFileBytes = 4 + LocalFileCodecKeys::KeyRecordBytes;

	bool WriteAll(int Descriptor, const uint8* Data, size_t Num)
	{
		while (Num > 0)
		{
			const ssize_t Written = write(Descriptor, Data, Num);
			if (Written < 0 && errno == EINTR)
			{
				continue;
			}
			if (Written <= 0)
			{
				return false;
			}
			Data += Written;
			Num -= static_cast<size_t>(Written);
		}
		return true;
	}

	// Makes a rename in Folder survive a power cut.
	void SyncFolder(const std::string& Path)
	{
		const size_t Slash = Path.find_last_of('/');
		const std::string Folder = Slash == std::string::npos ? std::string(".") : Path.substr(0, Slash == 0 ? 1 : Slash);
		const int Descriptor = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (Descriptor >= 0)
		{
			fsync(Descriptor);
			close(Descriptor);
		}
	}

	bool WriteKeyFile(const FString& KeyFilename, TArrayView<const uint8> Key)
	{
		const std::string Path = KeyFilename.ToUtf8();
		const std::string Temporary = Path + ".tmp";
		unlink(Temporary.c_str());
		const int Descriptor = open(Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
		if (Descriptor < 0)
		{
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: Unable to create the key file %s: %s", KeyFilename, FString(std::strerror(errno)));
			return false;
		}
		uint8 Contents[MaxKeyFileBytes];
		const bool bRecord = LocalFileCodecKeys::IsKeyRecord(Key);
		std::memcpy(Contents, bRecord ? RecordKeyFileTag : KeyFileTag, sizeof(KeyFileTag));
		std::memcpy(Contents + sizeof(KeyFileTag), Key.GetData(), static_cast<size_t>(Key.Num()));
		const bool bWritten = fchmod(Descriptor, S_IRUSR | S_IWUSR) == 0 && WriteAll(Descriptor, Contents, sizeof(KeyFileTag) + static_cast<size_t>(Key.Num())) && fsync(Descriptor) == 0;
		sodium_memzero(Contents, sizeof(Contents));
		const bool bClosed = close(Descriptor) == 0;
		if (!bWritten || !bClosed || rename(Temporary.c_str(), Path.c_str()) != 0)
		{
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: Unable to write the key file %s: %s", KeyFilename, FString(std::strerror(errno)));
			unlink(Temporary.c_str());
			return false;
		}
		SyncFolder(Path);
		return true;
	}
}

FString FLocalFileCodecNetworkReplayStreamer::GetRecoveryKeyFilename(const FString& ReplayFilename)
{
	return LocalFileReplayNames::GetKeyFilename(ReplayFilename);
}

void FLocalFileCodecNetworkReplayStreamer::GetReplaySidecarFilenames(const FString& ReplayFilename, TArray<FString>& OutFilenames) const
{
	OutFilenames.Add(GetRecoveryKeyFilename(ReplayFilename));
}

bool FLocalFileCodecNetworkReplayStreamer::ReadRecoveryKey(const FString& ReplayFilename, TArray<uint8>& OutKey)
{
	OutKey.Reset();
	const int Descriptor = open(GetRecoveryKeyFilename(ReplayFilename).ToUtf8().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (Descriptor < 0)
	{
		return false;
	}
	uint8 Contents[MaxKeyFileBytes + 1];
	size_t Total = 0;
	while (Total < sizeof(Contents))
	{
		const ssize_t Read = read(Descriptor, Contents + Total, sizeof(Contents) - Total);
		if (Read < 0 && errno == EINTR)
		{
			continue;
		}
		if (Read <= 0)
		{
			break;
		}
		Total += static_cast<size_t>(Read);
	}
	close(Descriptor);
	const TArrayView<const uint8> Field(Contents + sizeof(KeyFileTag), Total >= sizeof(KeyFileTag) ? static_cast<int32>(Total - sizeof(KeyFileTag)) : 0);
	const bool bKey = (Field.Num() == KeyBytes && std::memcmp(Contents, KeyFileTag, sizeof(KeyFileTag)) == 0) ||
		(std::memcmp(Contents, RecordKeyFileTag, sizeof(RecordKeyFileTag)) == 0 && LocalFileCodecKeys::IsKeyRecord(Field));
	if (bKey)
	{
		OutKey.Append(Field.GetData(), Field.Num());
	}
	sodium_memzero(Contents, sizeof(Contents));
	return bKey;
}

bool FLocalFileCodecNetworkReplayStreamer::RemoveRecoveryKey(const FString& ReplayFilename)
{
	const std::string Path = GetRecoveryKeyFilename(ReplayFilename).ToUtf8();
	// Not made durable: a key file that outlives the head holding the same key costs nothing, and
	// a folder sync here would hold up every stop.
	return unlink(Path.c_str()) == 0 || errno == ENOENT;
}

bool FLocalFileCodecNetworkReplayStreamer::KeepKeyForRecovery(TArrayView<const uint8> Key)
{
	if (GetRecordingFilename().IsEmpty())
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: No replay file to keep the key beside");
		return false;
	}
	// Asked before every encryption: kept already is the usual answer, found without allocating.
	const FString& Recording = GetRecordingFilename();
	const FString& Kept = Codec->KeptKeyFilename;
	if (Codec->KeptKey.Num() == Key.Num() && std::memcmp(Codec->KeptKey.GetData(), Key.GetData(), static_cast<size_t>(Key.Num())) == 0 &&
		LocalFileReplayNames::IsKeyFilenameOf(Kept, Recording))
	{
		return true;
	}
	const FString KeyFilename = GetRecoveryKeyFilename(Recording);
	if (!WriteKeyFile(KeyFilename, Key))
	{
		return false;
	}
	Codec->ForgetKeptKey();
	Codec->KeptKeyFilename = KeyFilename;
	Codec->KeptKey = TArray<uint8>(Key.GetData(), Key.Num());
	return true;
}

void FLocalFileCodecNetworkReplayStreamer::OnRecordingFileCreated(const FString& /*FullFilename*/, TArrayView<const uint8> EncryptionKey)
{
	if (SupportsEncryption() && (EncryptionKey.Num() == KeyBytes || LocalFileCodecKeys::IsKeyRecord(EncryptionKey)))
	{
		KeepKeyForRecovery(EncryptionKey);
	}
}

bool FLocalFileCodecNetworkReplayStreamer::OnFinalHeadWritten(const FString& FullFilename, bool bWritten)
{
	const FString KeyFilename = GetRecoveryKeyFilename(FullFilename);
	if (Codec->KeptKeyFilename.IsEmpty() || !KeyFilename.Equals(Codec->KeptKeyFilename, ESearchCase::CaseSensitive))
	{
		return bWritten;
	}

	// Only a head that reads back with the key lets the key file go.
	FLocalFileReplayInfo Info;
	TSharedPtr<FArchive> Reader = bWritten ? CreateLocalFileReader(FullFilename) : TSharedPtr<FArchive>();
	const TArray<uint8>& FinalKey = Codec->FinalKeyField.IsEmpty() ? Codec->KeptKey : Codec->FinalKeyField;
	const bool bFinished = Reader.IsValid() && ReadReplayInfo(*Reader, Info, EReadReplayInfoFlags::None) && !Info.bIsLive && Info.EncryptionKey == FinalKey;
	Reader.Reset();
	if (!bFinished)
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: The final head of %s does not hold its key; the key stays in %s", FullFilename, KeyFilename);
		return false;
	}
	// The head holding the key must be on the disk before the key file goes: after a power cut
	// in between, the file would hold zeros in its place and nobody could decrypt the replay. A
	// stop that cannot make sure of that has not finished the replay.
	if (!IFileManager::Get().SyncFile(FullFilename))
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: The final head of %s could not be made durable; the key stays in %s", FullFilename, KeyFilename);
		return false;
	}
	if (!RemoveRecoveryKey(FullFilename))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileCodecNetworkReplayStreamer: Unable to remove %s", KeyFilename);
	}
	Codec->ForgetKeptKey();
	Codec->ForgetResolvedKey();
	return true;
}
