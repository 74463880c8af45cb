// Master keys, the key record and the seal (see LocalFileCodecKeys.h for the record's layout).

#include "HAL/FileManager.h"
#include "LocalFileCodecCipher.h"
#include "LocalFileCodecKeys.h"
#include "Misc/ConfigCacheIni.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace
{
	using FStreamer = FLocalFileCodecNetworkReplayStreamer;

	// Both tagged key fields start alike: the tag in bytes 0 to 3, the version in byte 4 and the
	// scheme in byte 5. Code that reads KeyField[5] relies on this for either form.
	constexpr uint8 RecordTag[4] = {'L', 'R', 'K', 'R'};
	constexpr uint8 RecordVersion = 1;
	constexpr uint8 KeyInFileTag[4] = {'L', 'R', 'K', 'F'};
	constexpr uint8 KeyInFileVersion = 1;
	constexpr int32 KeyInFileKeyAt = 8;
	// Offsets in the key record: the key id fills bytes 8 to 23, the file id 24 to 39, the
	// wrapping nonce 40 to 63, and the wrapped file key with its tag starts at 64. These are
	// stored in files, so moving one makes existing replays unreadable.
	constexpr int32 KeyIdAt = 8;
	constexpr int32 FileIdAt = 24;
	constexpr int32 NonceAt = 40;
	constexpr int32 WrappedAt = 64;
	// Covers everything before the nonce: tag, version, scheme, key id and file id. An edit to any
	// of them makes the unwrapping fail. The sealed flag and the seal are filled in later without
	// wrapping again, so they must stay outside this range.
	constexpr int32 WrapAssociatedBytes = 40;

	constexpr uint8 MasterKeyFileTag[4] = {'L', 'R', 'M', 'K'};
	constexpr int32 MasterKeyFileBytes = 4 + FStreamer::MasterKeyBytes;

	const TCHAR* const ConfigSection = u"LocalFileCodecNetworkReplayStreaming";

	// Guards Provider, which may be replaced while other threads look it up.
	std::mutex ProviderMutex;
	TSharedPtr<ILocalFileCodecKeyProvider> Provider;

	// Reads its key file at each use, so that the key is in memory only while it is used.
	class FKeyFileProvider final : public ILocalFileCodecKeyProvider
	{
	public:
		explicit FKeyFileProvider(const FString& InFilename) : Filename(InFilename) {}

		virtual bool GetMasterKey(TArray<uint8>& OutKey) override
		{
			FString Error;
			if (!FStreamer::ReadMasterKeyFile(Filename, OutKey, Error))
			{
				HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: %s", Error);
				return false;
			}
			return true;
		}

	private:
		FString Filename;
	};

	// A provider set by SetKeyProvider wins over the configured key file; with neither, the result
	// is null. The shared pointer keeps the provider alive for the caller even if another one is
	// set meanwhile, and a configured file gets a new provider object at each call.
	TSharedPtr<ILocalFileCodecKeyProvider> GetProviderNow()
	{
		{
			std::lock_guard Lock(ProviderMutex);
			if (Provider.IsValid())
			{
				return Provider;
			}
		}
		FString KeyFile;
		if (GConfig->GetString(ConfigSection, u"MasterKeyFile", KeyFile, GEngineIni) && !KeyFile.IsEmpty())
		{
			return FStreamer::MakeKeyFileProvider(KeyFile);
		}
		return TSharedPtr<ILocalFileCodecKeyProvider>();
	}

	// The master key is the hash's key and the label its message, so equal keys give equal ids
	// while the id does not give the key back. A changed label would change every id, and existing
	// records would no longer find their master key.
	void KeyIdOf(const uint8* MasterKey, uint8 (&OutId)[FStreamer::KeyIdBytes])
	{
		static constexpr char Label[] = "localreplay master key id";
		crypto_generichash(OutId, sizeof(OutId), reinterpret_cast<const uint8*>(Label), sizeof(Label) - 1, MasterKey, FStreamer::MasterKeyBytes);
	}

	FString ToHex(const uint8* Bytes, int32 Num)
	{
		// sodium_bin2hex also writes a terminating zero, hence the extra byte, which is dropped
		// afterwards: 16 bytes need 33 characters here and give 32 digits.
		std::string Hex(static_cast<size_t>(Num) * 2 + 1, '\0');
		sodium_bin2hex(Hex.data(), Hex.size(), Bytes, static_cast<size_t>(Num));
		Hex.pop_back();
		return FString::FromUtf8(Hex);
	}

	// The little-endian fields of the seal's message.
	struct FSealHash
	{
		// Must be set up with crypto_generichash_init before the first field is added; ComputeSeal
		// does so.
		crypto_generichash_state State;

		void Bytes(const void* Data, size_t Num) { crypto_generichash_update(&State, static_cast<const uint8*>(Data), Num); }
		void U32(uint32 Value)
		{
			uint8 Out[4];
			for (int32 Byte = 0; Byte < 4; ++Byte)
			{
				Out[Byte] = static_cast<uint8>(Value >> (8 * Byte));
			}
			Bytes(Out, 4);
		}
		// Low half first, which makes eight little-endian bytes: 0x0000000100000002 is hashed as
		// 02 00 00 00 01 00 00 00.
		void I64(int64 Value)
		{
			U32(static_cast<uint32>(static_cast<uint64>(Value)));
			U32(static_cast<uint32>(static_cast<uint64>(Value) >> 32));
		}
		// The length goes in first so that neighbouring strings cannot trade characters: "ab", "c"
		// and "a", "bc" hash differently.
		void String(const FString& Text)
		{
			const std::string Utf8 = Text.ToUtf8();
			U32(static_cast<uint32>(Utf8.size()));
			Bytes(Utf8.data(), Utf8.size());
		}
	};
}

// Serves a provider that has a single master key: the key is fetched, its id computed and compared
// with the wanted one. A key of the wrong length gets an empty id, which matches no record's id.
// On a mismatch the key is wiped, so the caller never holds one that does not fit.
bool ILocalFileCodecKeyProvider::FindMasterKey(TArrayView<const uint8> KeyId, TArray<uint8>& OutKey)
{
	if (!GetMasterKey(OutKey))
	{
		return false;
	}
	TArray<uint8> Id;
	FStreamer::GetMasterKeyId(OutKey, Id);
	if (Id.Num() == KeyId.Num() && std::memcmp(Id.GetData(), KeyId.GetData(), static_cast<size_t>(Id.Num())) == 0)
	{
		return true;
	}
	LocalFileCodecKeys::WipeBytes(OutKey);
	return false;
}

// A null provider brings the configured key file back into use, since GetProviderNow then finds
// none set.
void FLocalFileCodecNetworkReplayStreamer::SetKeyProvider(TSharedPtr<ILocalFileCodecKeyProvider> InProvider)
{
	std::lock_guard Lock(ProviderMutex);
	Provider = std::move(InProvider);
}

TSharedPtr<ILocalFileCodecKeyProvider> FLocalFileCodecNetworkReplayStreamer::GetKeyProvider()
{
	return GetProviderNow();
}

TSharedPtr<ILocalFileCodecKeyProvider> FLocalFileCodecNetworkReplayStreamer::MakeKeyFileProvider(const FString& KeyFilename)
{
	return MakeShared<FKeyFileProvider>(KeyFilename);
}

int32 FLocalFileCodecNetworkReplayStreamer::GetKeyRecordBytes()
{
	return LocalFileCodecKeys::KeyRecordBytes;
}

bool FLocalFileCodecNetworkReplayStreamer::WriteNewMasterKeyFile(const FString& KeyFilename, FString& OutError)
{
	if (sodium_init() < 0)
	{
		OutError = u"libsodium could not be initialised";
		return false;
	}
	// Creation has to fail when the file exists: overwriting a master key would leave every replay
	// wrapped with it unopenable.
	std::unique_ptr<FArchive> Writer = IFileManager::Get().CreateFileWriter(KeyFilename, FILEWRITE_NewPrivate);
	if (!Writer)
	{
		OutError = FString::Printf(u"Unable to create the key file %s (it must not exist yet)", KeyFilename);
		return false;
	}
	uint8 Contents[MasterKeyFileBytes];
	std::memcpy(Contents, MasterKeyFileTag, sizeof(MasterKeyFileTag));
	randombytes_buf(Contents + sizeof(MasterKeyFileTag), MasterKeyBytes);
	Writer->Serialize(Contents, sizeof(Contents));
	sodium_memzero(Contents, sizeof(Contents));
	// Closed before the error state is asked for, because buffered bytes may only fail to be
	// written at the close.
	const bool bWritten = Writer->Close() && !Writer->IsError();
	Writer.reset();
	// A key that may not have reached the disk must not be used: replays made with it could be
	// lost with it.
	if (!bWritten || !IFileManager::Get().SyncFile(KeyFilename))
	{
		IFileManager::Get().Delete(KeyFilename, false, false, true);
		OutError = FString::Printf(u"Unable to write the key file %s", KeyFilename);
		return false;
	}
	return true;
}

bool FLocalFileCodecNetworkReplayStreamer::ReadMasterKeyFile(const FString& KeyFilename, TArray<uint8>& OutKey, FString& OutError)
{
	// Emptied before anything can fail, so each error return leaves no key in OutKey, not even one
	// from an earlier call.
	LocalFileCodecKeys::WipeBytes(OutKey);
	std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(KeyFilename, FILEREAD_None);
	if (!Reader)
	{
		OutError = FString::Printf(u"Unable to open the master key file %s", KeyFilename);
		return false;
	}
	// As ssh does with a private key: a key that other users may read (or replace) protects
	// nothing, so it is refused rather than used.
	uint32 Mode = 0;
	// The mask covers the group and other bits: mode 0640 leaves 040 and is refused, mode 0600
	// leaves 0 and passes.
	if (Reader->GetFilePermissions(Mode) && (Mode & 077) != 0)
	{
		OutError = FString::Printf(u"The master key file %s is open to other users (mode %03o); it must be private to its owner (chmod 600 it), so it is not used", KeyFilename, Mode & 0777);
		return false;
	}
	// The exact size is required, so the fixed-size read below neither falls short nor leaves
	// bytes unread.
	if (Reader->TotalSize() != MasterKeyFileBytes)
	{
		OutError = FString::Printf(u"%s is not a master key file", KeyFilename);
		return false;
	}
	uint8 Contents[MasterKeyFileBytes];
	Reader->Serialize(Contents, sizeof(Contents));
	const bool bKey = !Reader->IsError() && std::memcmp(Contents, MasterKeyFileTag, sizeof(MasterKeyFileTag)) == 0;
	if (bKey)
	{
		OutKey.Append(Contents + sizeof(MasterKeyFileTag), MasterKeyBytes);
	}
	// The stack copy is wiped on both paths, before the result is looked at.
	sodium_memzero(Contents, sizeof(Contents));
	if (!bKey)
	{
		OutError = FString::Printf(u"%s is not a master key file", KeyFilename);
	}
	return bKey;
}

bool FLocalFileCodecNetworkReplayStreamer::CheckMasterKeyFile(const FString& KeyFilename, FString& OutKeyId, FString& OutError)
{
	TArray<uint8> Key;
	if (!ReadMasterKeyFile(KeyFilename, Key, OutError))
	{
		return false;
	}
	TArray<uint8> Id;
	GetMasterKeyId(Key, Id);
	// Only the id is needed from here on, so the key is wiped before any text is built.
	LocalFileCodecKeys::WipeBytes(Key);
	OutKeyId = ToHex(Id.GetData(), Id.Num());
	return true;
}

// Has no return value for failure: an empty OutKeyId means a key of the wrong length or a
// libsodium that did not start.
void FLocalFileCodecNetworkReplayStreamer::GetMasterKeyId(TArrayView<const uint8> MasterKey, TArray<uint8>& OutKeyId)
{
	OutKeyId.Reset();
	if (MasterKey.Num() != MasterKeyBytes || sodium_init() < 0)
	{
		return;
	}
	uint8 Id[KeyIdBytes];
	KeyIdOf(MasterKey.GetData(), Id);
	OutKeyId.Append(Id, KeyIdBytes);
}

// Works from the field's plain bytes alone, so it needs no master key and does not tell whether
// the key can be unwrapped.
FLocalFileCodecKeyFieldInfo FLocalFileCodecNetworkReplayStreamer::DescribeKeyField(TArrayView<const uint8> KeyField)
{
	FLocalFileCodecKeyFieldInfo Info;
	if (KeyField.Num() == 0)
	{
		return Info;
	}
	if (KeyField.Num() == KeyBytes || LocalFileCodecKeys::IsKeyInFile(KeyField))
	{
		Info.Protection = ELocalFileCodecProtection::KeyInFile;
		// A bare key has no scheme byte; its length alone marks it as scheme 1.
		Info.Scheme = KeyField.Num() == KeyBytes ? LocalFileCodecCipher::SchemeXChaCha20Poly1305 : KeyField[5];
		return Info;
	}
	if (!LocalFileCodecKeys::IsKeyRecord(KeyField))
	{
		Info.Protection = ELocalFileCodecProtection::Unknown;
		return Info;
	}
	Info.Protection = ELocalFileCodecProtection::MasterKey;
	Info.Scheme = KeyField[5];
	Info.KeyId = ToHex(KeyField.GetData() + KeyIdAt, KeyIdBytes);
	Info.FileId = ToHex(KeyField.GetData() + FileIdAt, FileIdBytes);
	// Tells only that the flag is set. Whether the seal matches the file is for CheckSeal to find
	// out.
	Info.bSealed = KeyField[LocalFileCodecKeys::SealedAt] == 1;
	return Info;
}

// Recomputes the seal from the head and the header chunk and compares it with the stored one. True
// also comes back for a replay without a key record, which has no seal to check, so a caller that
// needs to know whether there is one must look at the key field.
bool FLocalFileCodecNetworkReplayStreamer::CheckSeal(FArchive& File, const FLocalFileReplayInfo& Info, FString& OutError)
{
	const TArrayView<const uint8> Record(Info.EncryptionKey);
	if (!Info.bEncrypted || !LocalFileCodecKeys::IsKeyRecord(Record))
	{
		return true;
	}
	if (Record[LocalFileCodecKeys::SealedAt] != 1)
	{
		OutError = u"the replay's structure is not sealed (it was never completed by its recorder)";
		return false;
	}
	LocalFileCodecKeys::FResolvedKey Key;
	if (!LocalFileCodecKeys::ResolveKeyField(Record, Key))
	{
		OutError = u"the replay's key cannot be unwrapped (no master key of its key id)";
		return false;
	}
	uint8 Seal[LocalFileCodecKeys::SealBytes];
	if (!LocalFileCodecKeys::ComputeSeal(File, Info, Key, Record, Seal))
	{
		OutError = u"the replay's header chunk cannot be read";
		return false;
	}
	// Compares in constant time, so the time taken does not tell how many leading bytes of a seal
	// agree.
	if (sodium_memcmp(Seal, Record.GetData() + LocalFileCodecKeys::SealAt, sizeof(Seal)) != 0)
	{
		OutError = u"the replay's structure does not match its seal (cut at a chunk, a chunk cleared, or its fields edited)";
		return false;
	}
	return true;
}

// Adds the seal to a replay that was finished without one, in place: read the head, compute the
// seal, overwrite the end of the key record, then read the file back. A replay that has no key
// record or is already sealed counts as success and is not touched.
bool FLocalFileCodecNetworkReplayStreamer::SealFinishedReplay(const FString& Filename, FString& OutError)
{
	// Lives outside the block below, so it survives the reader, which is closed there before the
	// file is opened for writing.
	FLocalFileReplayInfo Info;
	{
		std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(Filename, FILEREAD_None);
		FLocalFileNetworkReplayStreamer HeadReader;
		if (!Reader || !HeadReader.ReadReplayInfo(*Reader, Info, EReadReplayInfoFlags::None))
		{
			OutError = u"the replay cannot be read";
			return false;
		}
		if (!Info.bEncrypted || !LocalFileCodecKeys::IsKeyRecord(Info.EncryptionKey) || Info.EncryptionKey[LocalFileCodecKeys::SealedAt] == 1)
		{
			return true;
		}
		if (Info.bIsLive)
		{
			OutError = u"the replay is live";
			return false;
		}
		LocalFileCodecKeys::FResolvedKey Key;
		if (!LocalFileCodecKeys::ResolveKeyField(Info.EncryptionKey, Key))
		{
			OutError = u"its master key is not at hand";
			return false;
		}
		uint8 Seal[LocalFileCodecKeys::SealBytes];
		if (!LocalFileCodecKeys::ComputeSeal(*Reader, Info, Key, Info.EncryptionKey, Seal))
		{
			OutError = u"the replay's header chunk cannot be read";
			return false;
		}
		// Set in memory only after the seal was computed; the file gets flag and seal together in
		// one write below.
		Info.EncryptionKey[LocalFileCodecKeys::SealedAt] = 1;
		std::memcpy(Info.EncryptionKey.GetData() + LocalFileCodecKeys::SealAt, Seal, sizeof(Seal));
	}
	// The key field ends the head, which ends where the first chunk starts.
	const int64 HeadEnd = Info.Chunks.IsEmpty() ? IFileManager::Get().FileSize(Filename) : Info.Chunks[0].StartOffset;
	// Append mode keeps the existing contents; the Seek below then moves back into the head.
	std::unique_ptr<FArchive> Writer = IFileManager::Get().CreateFileWriter(Filename, FILEWRITE_Append);
	// The size test keeps the offset below from becoming negative.
	if (!Writer || HeadEnd < LocalFileCodecKeys::KeyRecordBytes)
	{
		OutError = u"the replay cannot be written";
		return false;
	}
	// The record starts KeyRecordBytes before the end of the head, and the write begins at its
	// sealed flag and runs to its end. Ids, nonce and wrapped key stay as they are, and since no
	// length changes, the chunk offsets in the head remain true.
	Writer->Seek(HeadEnd - LocalFileCodecKeys::KeyRecordBytes + LocalFileCodecKeys::SealedAt);
	Writer->Serialize(Info.EncryptionKey.GetData() + LocalFileCodecKeys::SealedAt, LocalFileCodecKeys::KeyRecordBytes - LocalFileCodecKeys::SealedAt);
	const bool bWritten = Writer->Close() && !Writer->IsError();
	Writer.reset();
	if (!bWritten || !IFileManager::Get().SyncFile(Filename))
	{
		OutError = u"the seal could not be written";
		return false;
	}
	// What a reader now finds must be sealed and match.
	std::unique_ptr<FArchive> Check = IFileManager::Get().CreateFileReader(Filename, FILEREAD_None);
	FLocalFileReplayInfo Written;
	FLocalFileNetworkReplayStreamer HeadReader;
	if (!Check || !HeadReader.ReadReplayInfo(*Check, Written, EReadReplayInfoFlags::None) || !CheckSeal(*Check, Written, OutError))
	{
		// CheckSeal gives its own reason, so an empty text means that opening the file or reading
		// its head failed.
		if (OutError.IsEmpty())
		{
			OutError = u"the sealed replay does not read back";
		}
		return false;
	}
	return true;
}

namespace LocalFileCodecKeys
{
	// Uses sodium_memzero because a plain memset just before the memory is released may be
	// optimised away. The allocation is then given up, not kept for reuse.
	void WipeBytes(TArray<uint8>& Bytes)
	{
		if (!Bytes.IsEmpty())
		{
			sodium_memzero(Bytes.GetData(), static_cast<size_t>(Bytes.Num()));
		}
		Bytes.Empty();
	}

	// The version is part of the test, so a record of another version is no key record here:
	// DescribeKeyField reports it as unknown and ResolveKeyField refuses it.
	bool IsKeyRecord(TArrayView<const uint8> KeyField)
	{
		return KeyField.Num() == KeyRecordBytes && std::memcmp(KeyField.GetData(), RecordTag, sizeof(RecordTag)) == 0 && KeyField[4] == RecordVersion;
	}

	bool IsKeyInFile(TArrayView<const uint8> KeyField)
	{
		return KeyField.Num() == KeyInFileBytes && std::memcmp(KeyField.GetData(), KeyInFileTag, sizeof(KeyInFileTag)) == 0 && KeyField[4] == KeyInFileVersion;
	}

	// Scheme 1 gets the bare key without tag or version, the form that is told by its length
	// alone. The other schemes need their number stored, so their key follows an 8-byte start
	// whose last two bytes stay zero.
	void MakeKeyInFile(uint8 Scheme, TArray<uint8>& OutField)
	{
		OutField.Reset();
		if (Scheme == LocalFileCodecCipher::SchemeXChaCha20Poly1305)
		{
			OutField.SetNumUninitialized(FStreamer::KeyBytes);
			crypto_aead_xchacha20poly1305_ietf_keygen(OutField.GetData());
			return;
		}
		OutField.SetNumZeroed(KeyInFileBytes);
		std::memcpy(OutField.GetData(), KeyInFileTag, sizeof(KeyInFileTag));
		OutField[4] = KeyInFileVersion;
		OutField[5] = Scheme;
		randombytes_buf(OutField.GetData() + KeyInFileKeyAt, FStreamer::KeyBytes);
	}

	// Turns any of the three forms of key field into a usable key: a bare key, a tagged key in the
	// file, or a record whose key is unwrapped with the master key. Out is wiped first and bValid
	// set last, so after a failure Seal and Open refuse it.
	bool ResolveKeyField(TArrayView<const uint8> KeyField, FResolvedKey& Out)
	{
		Out.Wipe();
		if (sodium_init() < 0)
		{
			return false;
		}
		// Tested by length before any tag is looked for, since a bare key is random bytes. The
		// other two forms must therefore never have this length.
		if (KeyField.Num() == FStreamer::KeyBytes)
		{
			std::memcpy(Out.Key, KeyField.GetData(), sizeof(Out.Key));
			Out.Scheme = LocalFileCodecCipher::SchemeXChaCha20Poly1305;
			Out.bValid = true;
			return true;
		}
		if (!IsKeyRecord(KeyField) && !IsKeyInFile(KeyField))
		{
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: The replay's key field is no key this codec knows");
			return false;
		}
		if (!LocalFileCodecCipher::IsKnownScheme(KeyField[5]))
		{
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: The replay's key field has scheme %d, which this codec does not know", static_cast<int32>(KeyField[5]));
			return false;
		}
		if (IsKeyInFile(KeyField))
		{
			std::memcpy(Out.Key, KeyField.GetData() + KeyInFileKeyAt, sizeof(Out.Key));
			Out.Scheme = KeyField[5];
			Out.bValid = true;
			return true;
		}
		const TSharedPtr<ILocalFileCodecKeyProvider> Keys = GetProviderNow();
		TArray<uint8> Master;
		const TArrayView<const uint8> KeyId(KeyField.GetData() + KeyIdAt, FStreamer::KeyIdBytes);
		// The length is checked here because the decryption below reads a full key from Master,
		// whatever the provider returned.
		if (!Keys.IsValid() || !Keys->FindMasterKey(KeyId, Master) || Master.Num() != FStreamer::MasterKeyBytes)
		{
			WipeBytes(Master);
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: The replay is protected by master key %s, which is not at hand", ToHex(KeyId.GetData(), KeyId.Num()));
			return false;
		}
		unsigned long long Unwrapped = 0;
		// The first 40 bytes of the record are authenticated along with the wrapped key, so a
		// changed scheme or file id fails here just as a wrong master key does.
		const bool bOpened = crypto_aead_xchacha20poly1305_ietf_decrypt(Out.Key, &Unwrapped, nullptr, KeyField.GetData() + WrappedAt, FStreamer::KeyBytes + FStreamer::TagBytes,
								 KeyField.GetData(), WrapAssociatedBytes, KeyField.GetData() + NonceAt, Master.GetData()) == 0 &&
			Unwrapped == FStreamer::KeyBytes;
		WipeBytes(Master);
		if (!bOpened)
		{
			Out.Wipe();
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: The replay's key record does not open with master key %s (damaged)", ToHex(KeyId.GetData(), KeyId.Num()));
			return false;
		}
		// Copied only after the unwrapping has vouched for it; payload associated data includes
		// this id once bRecord is set.
		std::memcpy(Out.FileId, KeyField.GetData() + FileIdAt, sizeof(Out.FileId));
		Out.Scheme = KeyField[5];
		Out.bRecord = true;
		Out.bValid = true;
		return true;
	}

	// Draws a new file key and wraps it with the current master key. False means that no provider
	// or no master key of the right length was at hand, or that the wrapping failed.
	bool MakeKeyRecord(uint8 Scheme, TArray<uint8>& OutRecord)
	{
		OutRecord.Reset();
		const TSharedPtr<ILocalFileCodecKeyProvider> Keys = GetProviderNow();
		if (!Keys.IsValid() || sodium_init() < 0)
		{
			return false;
		}
		TArray<uint8> Master;
		if (!Keys->GetMasterKey(Master) || Master.Num() != FStreamer::MasterKeyBytes)
		{
			WipeBytes(Master);
			return false;
		}
		// Zeroed so that the sealed flag starts at 0: a new record counts as unsealed until a seal
		// is written into it.
		OutRecord.SetNumZeroed(KeyRecordBytes);
		uint8* Record = OutRecord.GetData();
		std::memcpy(Record, RecordTag, sizeof(RecordTag));
		Record[4] = RecordVersion;
		Record[5] = Scheme;
		uint8 KeyId[FStreamer::KeyIdBytes];
		KeyIdOf(Master.GetData(), KeyId);
		std::memcpy(Record + KeyIdAt, KeyId, sizeof(KeyId));
		randombytes_buf(Record + FileIdAt, FStreamer::FileIdBytes);
		randombytes_buf(Record + NonceAt, FStreamer::NonceBytes);
		uint8 FileKey[FStreamer::KeyBytes];
		crypto_aead_xchacha20poly1305_ietf_keygen(FileKey);
		unsigned long long Wrapped = 0;
		// Tag, version, scheme and both ids must be in place by now, because they are the
		// associated data; filling one in afterwards would make the record impossible to open.
		crypto_aead_xchacha20poly1305_ietf_encrypt(Record + WrappedAt, &Wrapped, FileKey, sizeof(FileKey), Record, WrapAssociatedBytes, nullptr, Record + NonceAt, Master.GetData());
		sodium_memzero(FileKey, sizeof(FileKey));
		WipeBytes(Master);
		return Wrapped == FStreamer::KeyBytes + FStreamer::TagBytes;
	}

	// Hashes the replay's structure with a key only holders of the file key can derive. Order and
	// width of the fields are part of the format: a change to either makes every existing seal
	// fail. When the result is false OutSeal is filled all the same and must not be used.
	bool ComputeSeal(FArchive& File, const FLocalFileReplayInfo& Info, const FResolvedKey& Key, TArrayView<const uint8> Record, uint8 (&OutSeal)[SealBytes])
	{
		// Its own key, derived from the replay's, so the seal and the payloads never share one.
		static constexpr char Label[] = "localreplay seal key";
		uint8 SealKey[crypto_generichash_KEYBYTES];
		crypto_generichash(SealKey, sizeof(SealKey), reinterpret_cast<const uint8*>(Label), sizeof(Label) - 1, Key.Key, sizeof(Key.Key));
		FSealHash Hash;
		crypto_generichash_init(&Hash.State, SealKey, sizeof(SealKey), SealBytes);
		sodium_memzero(SealKey, sizeof(SealKey));

		Hash.Bytes("LRS1", 4);
		// This prefix has to end before the sealed flag: SealFinishedReplay hashes the record
		// while the flag is 0, CheckSeal when it is 1, and both must get the same seal.
		Hash.Bytes(Record.GetData(), RecordPrefixBytes);
		// The head as a finished replay holds it, the friendly name aside (a library rename may
		// change that).
		Hash.U32(Info.LengthInMS);
		Hash.U32(Info.NetworkVersion);
		Hash.U32(Info.Changelist);
		Hash.I64(Info.Timestamp.GetTicks());
		Hash.U32(Info.bCompressed ? 1 : 0);
		Hash.U32(Info.bEncrypted ? 1 : 0);
		// Each list is preceded by its count, so entries cannot pass from one list to the next
		// without changing the hash.
		Hash.U32(static_cast<uint32>(Info.Chunks.Num()));
		// Type, size and place of each chunk go in but not its contents, so sealing does not read
		// the whole file; encrypted payloads carry tags of their own.
		for (const FLocalFileChunkRecord& Chunk : Info.Chunks)
		{
			Hash.U32(static_cast<uint32>(Chunk.Type));
			Hash.U32(static_cast<uint32>(Chunk.Size));
			Hash.I64(Chunk.StartOffset);
		}
		Hash.U32(static_cast<uint32>(Info.DataChunks.Num()));
		for (const FLocalFileDataChunkRecord& Data : Info.DataChunks)
		{
			Hash.U32(static_cast<uint32>(Data.ChunkIndex));
			Hash.U32(Data.Time1);
			Hash.U32(Data.Time2);
			Hash.U32(static_cast<uint32>(Data.DiskSize));
			Hash.U32(static_cast<uint32>(Data.MemorySize));
			Hash.I64(Data.FileOffset);
		}
		for (const TArray<FLocalFileEventRecord>* List : {&Info.Checkpoints, &Info.Events})
		{
			Hash.U32(static_cast<uint32>(List->Num()));
			for (const FLocalFileEventRecord& Event : *List)
			{
				Hash.U32(static_cast<uint32>(Event.ChunkIndex));
				Hash.String(Event.Id);
				Hash.String(Event.Group);
				Hash.String(Event.Metadata);
				Hash.U32(Event.Time1);
				Hash.U32(Event.Time2);
				Hash.U32(static_cast<uint32>(Event.DiskSize));
				Hash.I64(Event.FileOffset);
			}
		}
		Hash.U32(static_cast<uint32>(Info.HeaderChunkIndex));
		bool bRead = true;
		// The header chunk is the one whose contents are hashed as well. Without a valid index
		// nothing is read and the result stays true, while the index hashed above still records
		// that there was none.
		if (Info.Chunks.IsValidIndex(Info.HeaderChunkIndex))
		{
			const FLocalFileChunkRecord& Header = Info.Chunks[Info.HeaderChunkIndex];
			TArray<uint8> Bytes;
			// A negative size from a damaged head is taken as 0, so the buffer is never asked for
			// a negative length.
			Bytes.SetNumUninitialized(std::max(Header.Size, 0));
			File.Seek(Header.DataOffset);
			File.Serialize(Bytes.GetData(), Bytes.Num());
			bRead = !File.IsError();
			Hash.Bytes(Bytes.GetData(), static_cast<size_t>(Bytes.Num()));
		}
		crypto_generichash_final(&Hash.State, OutSeal, SealBytes);
		return bRead;
	}
}
