// FLocalFileCodecNetworkReplayStreamer: the local-file streamer with real compression and
// encryption behind its hooks. Everything else (the file layout, the queue, playback, the library)
// is the plain streamer's.
//
// - Compression: zstd at the level of localReplayCodec.CompressionLevel, taken when the streamer
//   is made and when a recording starts (with the switches). A data or checkpoint
//   payload of 128 KiB or more is cut into pieces of about 64 KiB compressed on up to
//   localReplayCodec.Workers of the host's workers at once: a small table in a zstd skippable
//   frame, then one frame per piece (any zstd decoder reads the whole as the payload; playback
//   decodes the pieces at once too). A smaller payload is one plain frame, the form of every
//   payload in files without the table.
//   Every frame header states its decoded size, which is also how files older than version 6 get
//   theirs.
// - Encryption: a fresh random 32-byte key per recording and, as localReplayCodec.Cipher says,
//   AES-256-GCM (where the CPU has AES instructions) or ChaCha20-Poly1305, both through OpenSSL;
//   a payload is sealed in segments of 64 KiB, each a 12-byte random nonce, the ciphertext and
//   the 16-byte tag, a large payload's segments on several workers at once. Files of the first
//   scheme (XChaCha20-Poly1305 from libsodium, a 24-byte nonce per payload) still read, and can
//   still be written (localReplayCodec.Cipher 1). The chunk's kind and its index in the file's
//   chunk list are authenticated with every payload, so a payload moved to another chunk, cut,
//   changed or taken from another replay fails to decrypt (and the operation fails with the
//   "decryption failed" results, never with garbage). The head's key field names the scheme.
// - The key: the file's head holds zeros while the replay is live and the real key only once the
//   recording completes. Until then the key is kept in a key file beside the replay
//   (GetRecoveryKeyFilename), readable by the recording's user only, written before the first
//   encrypted payload reaches the replay and removed once the final head holds the key. A
//   recording cut off by a crash keeps it, so that its replay can still be finished and read
//   (ReadRecoveryKey).
//
// What a streamer supports (and so what a recording stores and the flags its head states) is what
// localReplayCodec.Compress and localReplayCodec.Encrypt said when the streamer was made or when
// its last recording started; a playback supports both, whatever the file holds. Both settings are
// on by default. A file's flags never change while it is written.
//
// Threads: as the plain streamer. The hooks run in request work on workers, one work of a
// streamer at a time; the compression context and the key-file state belong to that work.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileNetworkReplayStreaming.h"

#include <atomic>
#include <memory>

#define LOCALFILECODECNETWORKREPLAYSTREAMING_API __attribute__((visibility("default")))

namespace LocalFileCodecKeys
{
	struct FResolvedKey;
}

// Where an application keeps the master keys that protect its finished replays. A codec streamer
// wraps each recording's fresh key with the current master key and stores only that wrapped form
// (the key record) in the file; reading a replay asks for the master key of the record's key id.
// Master keys are secrets: the codec never logs them and wipes its copies after use.
// Called on request workers (any thread); an implementation must be safe for that.
class LOCALFILECODECNETWORKREPLAYSTREAMING_API ILocalFileCodecKeyProvider
{
public:
	virtual ~ILocalFileCodecKeyProvider() = default;
	// The master key (MasterKeyBytes) new recordings are protected with; false when there is none.
	virtual bool GetMasterKey(TArray<uint8>& OutKey) = 0;
	// The master key whose id (FLocalFileCodecNetworkReplayStreamer::GetMasterKeyId) is KeyId,
	// for reading; by default the current one when its id matches.
	virtual bool FindMasterKey(TArrayView<const uint8> KeyId, TArray<uint8>& OutKey);
};

// What a replay's key field says about its protection, read without any key.
enum class ELocalFileCodecProtection : uint8
{
	// No key: the replay is not encrypted.
	None,
	// The raw key is in the head: sealed against damage, not kept secret from whoever holds the file.
	KeyInFile,
	// The key is wrapped with a master key the file does not hold.
	MasterKey,
	// A key field this codec does not know (a later scheme, or damage).
	Unknown,
};

struct FLocalFileCodecKeyFieldInfo
{
	ELocalFileCodecProtection Protection = ELocalFileCodecProtection::None;
	// Of a MasterKey record: the master key's id and the replay's file id, as hex, and whether the
	// record holds the seal over the chunk list (set when the recording completed).
	FString KeyId;
	FString FileId;
	uint8 Scheme = 0;
	bool bSealed = false;
};

class LOCALFILECODECNETWORKREPLAYSTREAMING_API FLocalFileCodecNetworkReplayStreamer : public FLocalFileNetworkReplayStreamer
{
public:
	// Bytes of a key, of the nonce before each payload of the first scheme and of the tag after it.
	static constexpr int32 KeyBytes = 32;
	static constexpr int32 NonceBytes = 24;
	static constexpr int32 TagBytes = 16;
	// Bytes of the key field that holds a key of a later scheme, with the scheme's id (the first
	// scheme's is the raw key of KeyBytes).
	static constexpr int32 KeyInFileBytes = 40;

	FLocalFileCodecNetworkReplayStreamer();
	explicit FLocalFileCodecNetworkReplayStreamer(const FString& DemoPath);
	virtual ~FLocalFileCodecNetworkReplayStreamer() override;

	// Takes the codec settings (a recording) or supports both (a playback), then starts as the plain
	// streamer does.
	virtual void StartStreaming(const FStartStreamingParameters& Params, const FStartStreamingCallback& Delegate) override;

	// The key file of a replay file: the file name followed by ".key".
	static FString GetRecoveryKeyFilename(const FString& ReplayFilename);
	// The key kept for a replay that was being recorded, for finishing a cut-off recording. False
	// when there is none or it is not a key. Any thread.
	static bool ReadRecoveryKey(const FString& ReplayFilename, TArray<uint8>& OutKey);
	// Removes the key file; true when none is left. Any thread.
	static bool RemoveRecoveryKey(const FString& ReplayFilename);

	// One stored payload decoded as a codec streamer reading it decodes it: decrypted for Chunk
	// with Key when bEncrypted, then decompressed when bCompressed (an event payload never is),
	// never beyond Chunk.DecodedSize (or the setting, when that is -1).
	// False, with OutDecoded empty, when it does not decode. Any thread.
	static bool DecodePayload(const FLocalFilePayloadChunk& Chunk, TArrayView<const uint8> Key, bool bCompressed, bool bEncrypted, TArrayView<const uint8> Stored,
		TArray<uint8>& OutDecoded);
	// The stored form of an encrypted payload of Chunk: a fresh nonce, the ciphertext and its tag.
	// Key is a head's key field: a raw key, or a key record (unwrapped with the provider's key).
	static bool SealPayload(const FLocalFilePayloadChunk& Chunk, TArrayView<const uint8> Key, TArrayView<const uint8> Plaintext, TArray<uint8>& OutStored);
	// Its reverse; false for a payload that was not sealed for Chunk with Key, or was changed.
	static bool OpenPayload(const FLocalFilePayloadChunk& Chunk, TArrayView<const uint8> Key, TArrayView<const uint8> Stored, TArray<uint8>& OutPlaintext);

	// Master keys. A provider set here is used by every codec streamer and by the static decode
	// functions; without one, the engine configuration's MasterKeyFile (section
	// "LocalFileCodecNetworkReplayStreaming") names a key file, read at each use. Without either,
	// the head holds the raw key itself, which every reader of the file can use. Any thread.
	static constexpr int32 MasterKeyBytes = 32;
	static constexpr int32 KeyIdBytes = 16;
	static constexpr int32 FileIdBytes = 16;
	static void SetKeyProvider(TSharedPtr<ILocalFileCodecKeyProvider> Provider);
	static TSharedPtr<ILocalFileCodecKeyProvider> GetKeyProvider();
	// A provider holding the master key of a key file (made by WriteNewMasterKeyFile); it reads
	// the file at each use. Errors are logged, without the key.
	static TSharedPtr<ILocalFileCodecKeyProvider> MakeKeyFileProvider(const FString& KeyFilename);
	// A new random master key in a new file (mode 0600, never over an existing file).
	static bool WriteNewMasterKeyFile(const FString& KeyFilename, FString& OutError);
	static bool ReadMasterKeyFile(const FString& KeyFilename, TArray<uint8>& OutKey, FString& OutError);
	// Whether KeyFilename holds a master key, and its id as hex; the key itself is wiped at once.
	static bool CheckMasterKeyFile(const FString& KeyFilename, FString& OutKeyId, FString& OutError);
	// The id of a master key: a keyed hash that says nothing about the key.
	static void GetMasterKeyId(TArrayView<const uint8> MasterKey, TArray<uint8>& OutKeyId);
	static FLocalFileCodecKeyFieldInfo DescribeKeyField(TArrayView<const uint8> KeyField);
	// The bytes of a key record, the head's key field of a replay protected by a master key.
	static int32 GetKeyRecordBytes();

	// The seal over a finished replay's structure (its chunk list, their fields, the header chunk
	// and the head's length, versions and flags), checked against the one in its key record. True
	// for a replay whose key field holds no record. OutError says why it fails. Any thread.
	static bool CheckSeal(FArchive& File, const FLocalFileReplayInfo& Info, FString& OutError);
	// Seals a finished replay protected by a master key that holds no seal yet (a recovered one,
	// or one whose stop could not seal it): only the seal's bytes of the head's key record are
	// written, so a torn write cannot take the wrapped key. True when it is sealed afterwards, or
	// holds no key record; OutError says why not. Any thread.
	static bool SealFinishedReplay(const FString& Filename, FString& OutError);

	// The level localReplayCodec.CompressionLevel asks for now, or the nearest valid level (with a
	// Warning) when it is outside 1 .. GetMaxCompressionLevel().
	static int32 GetCompressionLevel();
	// The most a payload whose chunk stores no decoded size may decode to:
	// localReplayCodec.MaxDecodedChunkBytes.
	static int64 GetMaxDecodedChunkBytes();
	static int32 GetMaxCompressionLevel();

protected:
	virtual bool SupportsCompression() override;
	virtual bool DecompressBuffer(const TArray<uint8>& InCompressed, TArray<uint8>& OutBuffer) override;
	virtual bool CompressBuffer(const TArray<uint8>& InBuffer, TArray<uint8>& OutCompressed) override;
	virtual bool SupportsEncryption() const override;
	virtual void MakeEncryptionKey(TArray<uint8>& OutKey) override;
	virtual bool EncryptBuffer(TArrayView<const uint8> Plaintext, TArray<uint8>& OutCiphertext, TArrayView<const uint8> Key) override;
	virtual bool DecryptBuffer(TArrayView<const uint8> Ciphertext, TArray<uint8>& OutPlaintext, TArrayView<const uint8> Key) override;
	// The decoded size a zstd frame header states; 0 when it states none.
	virtual int32 GetDecompressedSizeBackCompat(FArchive& InCompressed) const override;
	// Keeps an encrypted recording's key in its key file as soon as the file exists, so that its
	// chunks do not wait for that (a failure here is tried again by the first encryption).
	virtual void OnRecordingFileCreated(const FString& FullFilename, TArrayView<const uint8> EncryptionKey) override;
	// Removes the recording's key file once the final head reads back with the key and is on the
	// disk; false (the stop fails, the key file stays) when either cannot be made sure of.
	virtual bool OnFinalHeadWritten(const FString& FullFilename, bool bWritten) override;
	// Seals a replay protected by a master key: the seal over the file's structure goes into the
	// key record the final head holds.
	virtual void OnFinishingRecording(const FString& FullFilename, FLocalFileReplayInfo& InOutInfo) override;
	// Refuses a finished replay whose seal does not match, and (localReplayCodec.RequireEncrypted)
	// one that is not encrypted or, with a master key at hand, not protected by one.
	virtual bool AcceptReplayIndex(const FString& FullFilename, const FLocalFileReplayInfo& Info) const override;

private:
	struct FCodecState;

	// One payload into OutBuffer: one whole zstd frame of the size it states (when it states one),
	// or a table of frames and exactly those frames. Refused beyond Chunk's stored decoded size
	// (exactly that size when it stores one) or, when it stores none, beyond
	// localReplayCodec.MaxDecodedChunkBytes.
	static bool DecompressFrame(struct ZSTD_DCtx_s* Context, TArrayView<const uint8> InCompressed, const FLocalFilePayloadChunk& Chunk, TArray<uint8>& OutBuffer);

	// Request work: the key field's key, resolved once for the replay at hand (Codec keeps it);
	// null when it does not resolve (zeros of a live head, no master key, damage).
	const LocalFileCodecKeys::FResolvedKey* ResolveKey(TArrayView<const uint8> KeyField);

	// Request work: keeps Key in the key file of the replay being written unless it is there already.
	bool KeepKeyForRecovery(TArrayView<const uint8> Key);

	// Takes localReplayCodec.Compress, .Encrypt, .Cipher and .CompressionLevel (game thread), so
	// that they hold for the whole recording.
	void TakeCodecSettings();

	// What the hooks support (read on workers, by the head writer among others).
	std::atomic<bool> bCompresses{true};
	std::atomic<bool> bEncrypts{true};
	// The cipher scheme a recording's new key is made for (localReplayCodec.Cipher at its start).
	std::atomic<uint8> NewScheme{0};
	// The zstd level of this streamer's payloads, taken with the other settings.
	std::atomic<int32> CompressionLevel{3};
	// Compression contexts and the key-file state, used by request work only.
	std::unique_ptr<FCodecState> Codec;
};
