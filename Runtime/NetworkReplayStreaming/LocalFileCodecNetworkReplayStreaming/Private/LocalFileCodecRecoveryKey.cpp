// The key file of a recording: where its key waits until the replay's final head holds it.
//
// The file is made under a temporary name nobody can guess, with mode 0600 from the start (never
// readable by others, not even for a moment), written, flushed to disk and then renamed into
// place, so that it is either absent or whole. It holds a 4-byte tag and the key field: "LRK1" and
// a raw key, "LRK2" and a key record, "LRK3" and a key field of the 40-byte form.

#include "HAL/FileManager.h"
#include "LocalFileCodecNetworkReplayStreaming.h"
#include "LocalFileCodecKeys.h"
#include "LocalFileCodecState.h"
#include "LocalFileReplayNames.h"
#include "Misc/Paths.h"

#include <sodium.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

namespace
{
	constexpr uint8 KeyFileTag[4] = {'L', 'R', 'K', '1'};
	constexpr uint8 RecordKeyFileTag[4] = {'L', 'R', 'K', '2'};
	constexpr uint8 KeyInFileKeyFileTag[4] = {'L', 'R', 'K', '3'};
	constexpr int32 MaxKeyFileBytes = 4 + LocalFileCodecKeys::KeyRecordBytes;

	bool WriteKeyFile(const FString& KeyFilename, TArrayView<const uint8> Key)
	{
		IFileManager& FileManager = IFileManager::Get();
		FString Temporary;
		std::unique_ptr<FArchive> Writer = FileManager.CreateTemporaryFileWriter(KeyFilename, FString(u".tmp"), Temporary, S_IRUSR | S_IWUSR);
		if (!Writer)
		{
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: Unable to create the key file %s", KeyFilename);
			return false;
		}
		uint8 Contents[MaxKeyFileBytes];
		const uint8* Tag = LocalFileCodecKeys::IsKeyRecord(Key) ? RecordKeyFileTag : LocalFileCodecKeys::IsKeyInFile(Key) ? KeyInFileKeyFileTag : KeyFileTag;
		std::memcpy(Contents, Tag, sizeof(KeyFileTag));
		std::memcpy(Contents + sizeof(KeyFileTag), Key.GetData(), static_cast<size_t>(Key.Num()));
		const size_t Bytes = sizeof(KeyFileTag) + static_cast<size_t>(Key.Num());
		Writer->Serialize(Contents, static_cast<int64>(Bytes));
		sodium_memzero(Contents, sizeof(Contents));
		const bool bWritten = Writer->Close();
		Writer.reset();
		// The rename replaces whatever is at the key's name (a link itself, never its target).
		if (!bWritten || !FileManager.SyncFile(Temporary) || !FileManager.Move(KeyFilename, Temporary, true, true, false, false))
		{
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: Unable to write the key file %s", KeyFilename);
			FileManager.Delete(Temporary, false, true, true);
			return false;
		}
		// The key's name survives a power cut before any payload sealed under it is written.
		if (!FileManager.SyncDirectory(FPaths::GetPath(KeyFilename)))
		{
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: Unable to sync the folder of the key file %s", KeyFilename);
			return false;
		}
		return true;
	}
}

FString FLocalFileCodecNetworkReplayStreamer::GetRecoveryKeyFilename(const FString& ReplayFilename)
{
	return LocalFileReplayNames::GetKeyFilename(ReplayFilename);
}

bool FLocalFileCodecNetworkReplayStreamer::ReadRecoveryKey(const FString& ReplayFilename, TArray<uint8>& OutKey)
{
	OutKey.Reset();
	// Not through a link (the key of some other file would be written into this replay's head),
	// and never waiting on a FIFO or device planted at the name.
	std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(GetRecoveryKeyFilename(ReplayFilename), FILEREAD_NoFollow);
	if (!Reader)
	{
		return false;
	}
	const int64 Size = Reader->TotalSize();
	if (Size != 4 + KeyBytes && Size != 4 + KeyInFileBytes && Size != MaxKeyFileBytes)
	{
		return false;
	}
	uint8 Contents[MaxKeyFileBytes];
	Reader->Serialize(Contents, Size);
	const TArrayView<const uint8> Field(Contents + sizeof(KeyFileTag), static_cast<int32>(Size) - static_cast<int32>(sizeof(KeyFileTag)));
	const bool bKey = Reader->Close() &&
		((Field.Num() == KeyBytes && std::memcmp(Contents, KeyFileTag, sizeof(KeyFileTag)) == 0) ||
			(std::memcmp(Contents, RecordKeyFileTag, sizeof(RecordKeyFileTag)) == 0 && LocalFileCodecKeys::IsKeyRecord(Field)) ||
			(std::memcmp(Contents, KeyInFileKeyFileTag, sizeof(KeyInFileKeyFileTag)) == 0 && LocalFileCodecKeys::IsKeyInFile(Field)));
	if (bKey)
	{
		OutKey.Append(Field.GetData(), Field.Num());
	}
	sodium_memzero(Contents, sizeof(Contents));
	return bKey;
}

bool FLocalFileCodecNetworkReplayStreamer::RemoveRecoveryKey(const FString& ReplayFilename)
{
	// Not made durable: a key file that outlives the head holding the same key costs nothing, and
	// a folder sync here would hold up every stop.
	return IFileManager::Get().Delete(GetRecoveryKeyFilename(ReplayFilename), false, true, true);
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
	if (SupportsEncryption() && (EncryptionKey.Num() == KeyBytes || LocalFileCodecKeys::IsKeyInFile(EncryptionKey) || LocalFileCodecKeys::IsKeyRecord(EncryptionKey)))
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
