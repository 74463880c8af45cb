// The codec streamer's hooks: zstd frames for compression, the ciphers of LocalFileCodecCipher for
// encryption.

#include "LocalFileCodecNetworkReplayStreaming.h"

#include "LocalFileCodecCipher.h"
#include "LocalFileCodecKeys.h"
#include "LocalFileCodecPieces.h"
#include "LocalFileCodecSettings.h"
#include "LocalFileCodecState.h"

#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

namespace
{
	// A key field worth resolving: a live head holds zeros in its place, and nothing decrypts with
	// them (quietly: a live reader asks again at every chunk).
	bool IsKeyField(TArrayView<const uint8> KeyField)
	{
		// The length test runs first, so an empty field is refused before its bytes are looked at.
		// Only 32, 40 and 148 bytes pass, and the form's tag is left to whoever resolves the
		// field.
		const int32 Bytes = KeyField.Num();
		return (Bytes == FLocalFileCodecNetworkReplayStreamer::KeyBytes || Bytes == LocalFileCodecKeys::KeyInFileBytes || Bytes == LocalFileCodecKeys::KeyRecordBytes) &&
			!sodium_is_zero(KeyField.GetData(), static_cast<size_t>(KeyField.Num()));
	}

	bool InitializeSodium()
	{
		// sodium_init returns 0 the first time and 1 when the library is already set up, so both
		// count as ready. The static runs it once per process, even with threads racing here, and
		// a failure is remembered rather than retried.
		static const bool bReady = sodium_init() >= 0;
		return bReady;
	}

	// The largest decoded payload a chunk can describe.
	constexpr size_t MaxDecodedBytes = static_cast<size_t>(std::numeric_limits<int32>::max());
}

FLocalFileCodecNetworkReplayStreamer::FLocalFileCodecNetworkReplayStreamer()
	: Codec(std::make_unique<FCodecState>())
{
	InitializeSodium();
	TakeCodecSettings();
}

FLocalFileCodecNetworkReplayStreamer::FLocalFileCodecNetworkReplayStreamer(const FString& DemoPath)
	: FLocalFileNetworkReplayStreamer(DemoPath), Codec(std::make_unique<FCodecState>())
{
	InitializeSodium();
	TakeCodecSettings();
}

FLocalFileCodecNetworkReplayStreamer::~FLocalFileCodecNetworkReplayStreamer() = default;

// Takes a snapshot, so a console variable changed during a recording has no effect on these four
// values until the next one starts. It uses the game-thread accessors and has to be called there,
// which holds for both constructors as well.
void FLocalFileCodecNetworkReplayStreamer::TakeCodecSettings()
{
	bCompresses = CVarLocalReplayCodecCompress.GetValueOnGameThread() != 0;
	// Requiring encryption also switches it on: with Encrypt at 0 and RequireEncrypted at 1 a
	// recording is still encrypted. Otherwise AcceptReplayIndex would refuse the streamer's own
	// recordings as unencrypted.
	bEncrypts = CVarLocalReplayCodecEncrypt.GetValueOnGameThread() != 0 || CVarLocalReplayCodecRequireEncrypted.GetValueOnGameThread() != 0;
	NewScheme = LocalFileCodecCipher::SchemeForNewRecordings();
	CompressionLevel = GetCompressionLevel();
}

void FLocalFileCodecNetworkReplayStreamer::StartStreaming(const FStartStreamingParameters& Params, const FStartStreamingCallback& Delegate)
{
	// A start the plain streamer refuses must not change the stream that is open.
	if (!IsStreaming())
	{
		if (Params.bRecord)
		{
			TakeCodecSettings();
		}
		else
		{
			// Playback must cope with whatever the replay was recorded with, so both hooks report
			// support regardless of the current console variables.
			bCompresses = true;
			bEncrypts = true;
		}
	}
	// The flags are set before this call so that the plain streamer already gets the new answers
	// from SupportsCompression and SupportsEncryption while it starts.
	FLocalFileNetworkReplayStreamer::StartStreaming(Params, Delegate);
}

int32 FLocalFileCodecNetworkReplayStreamer::GetMaxCompressionLevel()
{
	return ZSTD_maxCLevel();
}

int32 FLocalFileCodecNetworkReplayStreamer::GetCompressionLevel()
{
	const int32 Level = CVarLocalReplayCodecCompressionLevel.GetValueOnAnyThread();
	// zstd itself takes 0 as its default level and negative values as faster ones; here both
	// become 1, so 0 and -5 each log the warning and compress at level 1.
	const int32 Valid = std::clamp(Level, 1, GetMaxCompressionLevel());
	if (Valid != Level)
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileCodecNetworkReplayStreamer: localReplayCodec.CompressionLevel %d is outside 1 to %d; using %d", Level, GetMaxCompressionLevel(), Valid);
	}
	return Valid;
}

bool FLocalFileCodecNetworkReplayStreamer::SupportsCompression()
{
	return bCompresses;
}

bool FLocalFileCodecNetworkReplayStreamer::CompressBuffer(const TArray<uint8>& InBuffer, TArray<uint8>& OutCompressed)
{
	// The context is created on first use and kept, which spares an allocation per chunk. A zstd
	// context serves one operation at a time, so calls on one streamer must not overlap.
	if (!Codec->Compressor)
	{
		Codec->Compressor.reset(ZSTD_createCCtx());
		if (!Codec->Compressor)
		{
			return false;
		}
	}
	// Unlike the level, the worker count is read anew for each buffer, so changing it takes effect
	// in the middle of a recording.
	const int32 Workers = CVarLocalReplayCodecWorkers.GetValueOnAnyThread();
	const int32 Pieces = LocalFileCodecPieces::CountPieces(InBuffer.Num(), Workers);
	if (!LocalFileCodecPieces::Compress(Codec->Compressor.get(), TArrayView<const uint8>(InBuffer), CompressionLevel.load(), Pieces, Workers, OutCompressed))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileCodecNetworkReplayStreamer::CompressBuffer: zstd could not compress %d bytes", InBuffer.Num());
		OutCompressed.Reset();
		return false;
	}
	return true;
}

bool FLocalFileCodecNetworkReplayStreamer::DecompressBuffer(const TArray<uint8>& InCompressed, TArray<uint8>& OutBuffer)
{
	// If creation fails the pointer stays null: this call returns false and the next one tries
	// again.
	if (!Codec->Decompressor)
	{
		Codec->Decompressor.reset(ZSTD_createDCtx());
	}
	return Codec->Decompressor && DecompressFrame(Codec->Decompressor.get(), InCompressed, GetPayloadChunk(), OutBuffer);
}

int64 FLocalFileCodecNetworkReplayStreamer::GetMaxDecodedChunkBytes()
{
	// A negative setting becomes 0. DecompressFrame casts the result to size_t, where -1 would
	// otherwise turn into an enormous limit instead of a tiny one.
	return std::max<int64>(CVarLocalReplayCodecMaxDecodedChunkBytes.GetValueOnAnyThread(), 0);
}

// A negative DecodedSize means the chunk stores none. With a stored size of 1000, a frame giving
// 900 bytes fails the comparison with Limit, and one giving more than 1000 goes beyond the limit.
// On each failure OutBuffer is left empty, so no partial payload gets out.
bool FLocalFileCodecNetworkReplayStreamer::DecompressFrame(ZSTD_DCtx* Context, TArrayView<const uint8> InCompressed, const FLocalFilePayloadChunk& Chunk, TArray<uint8>& OutBuffer)
{
	OutBuffer.Reset();
	const int64 DecodedSize = Chunk.DecodedSize;
	// A chunk that stores its decoded size decodes to exactly that; one that stores none to at most
	// the setting, so a small frame cannot make a reader take gigabytes.
	const size_t Limit = DecodedSize >= 0 ? std::min<size_t>(static_cast<size_t>(DecodedSize), MaxDecodedBytes) : static_cast<size_t>(GetMaxDecodedChunkBytes());
	bool bBeyondLimit = false;
	if (!LocalFileCodecPieces::Decompress(Context, InCompressed, Limit, CVarLocalReplayCodecWorkers.GetValueOnAnyThread(), OutBuffer, bBeyondLimit) || (DecodedSize >= 0 && static_cast<size_t>(OutBuffer.Num()) != Limit))
	{
		if (bBeyondLimit)
		{
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: The payload of chunk %d decodes to more than the %lld bytes allowed; refused", Chunk.ChunkIndex,
				static_cast<long long>(Limit));
		}
		OutBuffer.Reset();
		return false;
	}
	return true;
}

// Peeks at the frame header and puts the archive back where it was, so the caller can still read
// the whole frame. The answer is the size the header declares, not one proved by decoding, and 0
// stands for no data, an unreadable header, an undeclared size or one above the int32 range.
int32 FLocalFileCodecNetworkReplayStreamer::GetDecompressedSizeBackCompat(FArchive& InCompressed) const
{
	const int64 Start = InCompressed.Tell();
	const int64 Available = InCompressed.TotalSize() - Start;
	if (Start < 0 || Available <= 0)
	{
		return 0;
	}
	// The largest frame header zstd writes (ZSTD_FRAMEHEADERSIZE_MAX, outside its stable API).
	uint8 Head[18];
	// A short payload is read only as far as it goes: with 5 bytes left, 5 are read and zstd
	// judges whether they are enough.
	const int64 HeadBytes = std::min<int64>(Available, sizeof(Head));
	InCompressed.Serialize(Head, HeadBytes);
	InCompressed.Seek(Start);
	const unsigned long long Size = ZSTD_getFrameContentSize(Head, static_cast<size_t>(HeadBytes));
	if (Size == ZSTD_CONTENTSIZE_UNKNOWN || Size == ZSTD_CONTENTSIZE_ERROR || Size > MaxDecodedBytes)
	{
		return 0;
	}
	return static_cast<int32>(Size);
}

bool FLocalFileCodecNetworkReplayStreamer::SupportsEncryption() const
{
	return bEncrypts;
}

void FLocalFileCodecNetworkReplayStreamer::MakeEncryptionKey(TArray<uint8>& OutKey)
{
	// When the early return below leaves the key empty, IsKeyField refuses it for its length, and
	// that is how EncryptBuffer comes to fail.
	OutKey.Reset();
	if (!InitializeSodium())
	{
		// No key: the encryption hook then fails and the recording stops with its code.
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer::MakeEncryptionKey: libsodium could not be initialised");
		return;
	}
	// With a master key at hand, the head stores only the recording's key wrapped with it.
	if (!LocalFileCodecKeys::MakeKeyRecord(NewScheme, OutKey))
	{
		LocalFileCodecKeys::MakeKeyInFile(NewScheme, OutKey);
	}
}

// The result points into Codec and is overwritten when another key field is resolved, so callers
// use it at once and do not keep it. Null means the field is unusable, zeroed or cannot be
// resolved.
const LocalFileCodecKeys::FResolvedKey* FLocalFileCodecNetworkReplayStreamer::ResolveKey(TArrayView<const uint8> KeyField)
{
	if (!IsKeyField(KeyField) || !InitializeSodium())
	{
		return nullptr;
	}
	// The key of the replay at hand is resolved once (a record costs an unwrapping), not per chunk.
	const int32 Compared = std::min(KeyField.Num(), LocalFileCodecKeys::RecordPrefixBytes);
	// At most the first 112 bytes are compared, because a record's seal mark and seal come after
	// them: the same record matches before and after sealing without a second unwrapping. The
	// length test keeps a 32-byte key from matching the start of a longer field.
	if (Codec->Resolved.bValid && Codec->ResolvedFor.Num() == Compared && std::memcmp(Codec->ResolvedFor.GetData(), KeyField.GetData(), static_cast<size_t>(Compared)) == 0)
	{
		return &Codec->Resolved;
	}
	// Forgotten before resolving, so a failure cannot leave the old field paired with a
	// half-changed key. The array can hold a raw key, hence a wipe rather than a plain reset.
	LocalFileCodecKeys::WipeBytes(Codec->ResolvedFor);
	if (!LocalFileCodecKeys::ResolveKeyField(KeyField, Codec->Resolved))
	{
		return nullptr;
	}
	Codec->ResolvedFor.Append(KeyField.GetData(), Compared);
	return &Codec->Resolved;
}

// Key is the head's whole key field in any of its three forms, not necessarily the bare 32 bytes.
bool FLocalFileCodecNetworkReplayStreamer::EncryptBuffer(TArrayView<const uint8> Plaintext, TArray<uint8>& OutCiphertext, TArrayView<const uint8> Key)
{
	OutCiphertext.Reset();
	const LocalFileCodecKeys::FResolvedKey* Resolved = ResolveKey(Key);
	// Nothing encrypted reaches the replay before its key is kept where a crash cannot take it.
	return Resolved && KeepKeyForRecovery(Key) && LocalFileCodecCipher::Seal(GetPayloadChunk(), *Resolved, Plaintext, OutCiphertext);
}

bool FLocalFileCodecNetworkReplayStreamer::DecryptBuffer(TArrayView<const uint8> Ciphertext, TArray<uint8>& OutPlaintext, TArrayView<const uint8> Key)
{
	OutPlaintext.Reset();
	const LocalFileCodecKeys::FResolvedKey* Resolved = ResolveKey(Key);
	return Resolved && LocalFileCodecCipher::Open(GetPayloadChunk(), *Resolved, Ciphertext, OutPlaintext);
}

// Works without the streamer's cached key: the field is resolved into a local that wipes itself on
// return, at the price of one unwrapping per call for a record. Unlike EncryptBuffer it does not
// keep the key for recovery.
bool FLocalFileCodecNetworkReplayStreamer::SealPayload(const FLocalFilePayloadChunk& Chunk, TArrayView<const uint8> Key, TArrayView<const uint8> Plaintext, TArray<uint8>& OutStored)
{
	OutStored.Reset();
	LocalFileCodecKeys::FResolvedKey Resolved;
	return IsKeyField(Key) && InitializeSodium() && LocalFileCodecKeys::ResolveKeyField(Key, Resolved) && LocalFileCodecCipher::Seal(Chunk, Resolved, Plaintext, OutStored);
}

bool FLocalFileCodecNetworkReplayStreamer::OpenPayload(const FLocalFilePayloadChunk& Chunk, TArrayView<const uint8> Key, TArrayView<const uint8> Stored, TArray<uint8>& OutPlaintext)
{
	OutPlaintext.Reset();
	LocalFileCodecKeys::FResolvedKey Resolved;
	return IsKeyField(Key) && InitializeSodium() && LocalFileCodecKeys::ResolveKeyField(Key, Resolved) && LocalFileCodecCipher::Open(Chunk, Resolved, Stored, OutPlaintext);
}

// Undoes the storing steps in reverse, decrypting first and then decompressing. The key and the
// zstd context belong to this call alone, so the streamer's cached ones stay untouched. OutDecoded
// is empty on failure.
bool FLocalFileCodecNetworkReplayStreamer::DecodePayload(const FLocalFilePayloadChunk& Chunk, TArrayView<const uint8> Key, bool bCompressed, bool bEncrypted, TArrayView<const uint8> Stored,
	TArray<uint8>& OutDecoded)
{
	OutDecoded.Reset();
	TArray<uint8> Plain;
	if (bEncrypted)
	{
		if (!OpenPayload(Chunk, Key, Stored, Plain))
		{
			return false;
		}
	}
	else
	{
		Plain = TArray<uint8>(Stored.GetData(), Stored.Num());
	}
	// Events are never compressed.
	if (!bCompressed || Chunk.Kind == ELocalFileChunkKind::Event)
	{
		OutDecoded = std::move(Plain);
		return true;
	}
	std::unique_ptr<ZSTD_DCtx, FCodecState::FDecompressionContextDeleter> Context(ZSTD_createDCtx());
	return Context && DecompressFrame(Context.get(), Plain, Chunk, OutDecoded);
}

// Swaps the key record in InOutInfo for a sealed copy. On failure InOutInfo is left as it was, so
// the recording still finishes, with its record unsealed.
void FLocalFileCodecNetworkReplayStreamer::OnFinishingRecording(const FString& FullFilename, FLocalFileReplayInfo& InOutInfo)
{
	if (!LocalFileCodecKeys::IsKeyRecord(InOutInfo.EncryptionKey))
	{
		return;
	}
	const LocalFileCodecKeys::FResolvedKey* Key = ResolveKey(InOutInfo.EncryptionKey);
	// The structure as the file holds it, under the head the stop is about to write.
	FLocalFileReplayInfo OnDisk;
	// Without a key the file is not opened, so the one test of Reader below covers both failures.
	TSharedPtr<FArchive> Reader = Key ? CreateLocalFileReader(FullFilename) : TSharedPtr<FArchive>();
	if (!Reader.IsValid() || !ReadReplayInfo(*Reader, OnDisk, EReadReplayInfoFlags::None))
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: Unable to seal %s; it is finished without a seal", FullFilename);
		return;
	}
	// The file's head does not have the final values yet. AcceptReplayIndex later checks the seal
	// against the finished replay's info, so the seal has to be computed with what that head will
	// say.
	OnDisk.LengthInMS = InOutInfo.LengthInMS;
	OnDisk.NetworkVersion = InOutInfo.NetworkVersion;
	OnDisk.Changelist = InOutInfo.Changelist;
	OnDisk.Timestamp = InOutInfo.Timestamp;
	TArray<uint8> Sealed = InOutInfo.EncryptionKey;
	uint8 Seal[LocalFileCodecKeys::SealBytes];
	if (!LocalFileCodecKeys::ComputeSeal(*Reader, OnDisk, *Key, Sealed, Seal))
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: Unable to seal %s; it is finished without a seal", FullFilename);
		return;
	}
	// The mark is a four-byte little-endian field, so setting its first byte makes it 1 provided
	// the other three are zero. It is set after ComputeSeal, which was given the record still
	// unmarked.
	Sealed[LocalFileCodecKeys::SealedAt] = 1;
	// The seal fills the record exactly to its end: 116 + 32 = 148.
	std::memcpy(Sealed.GetData() + LocalFileCodecKeys::SealAt, Seal, sizeof(Seal));
	// Copied here before the move below empties Sealed.
	InOutInfo.EncryptionKey = Sealed;
	Codec->FinalKeyField = std::move(Sealed);
}

bool FLocalFileCodecNetworkReplayStreamer::AcceptReplayIndex(const FString& FullFilename, const FLocalFileReplayInfo& Info) const
{
	// These checks come before the exemption for live replays, so an unencrypted live replay is
	// refused too.
	if (CVarLocalReplayCodecRequireEncrypted.GetValueOnAnyThread() != 0)
	{
		if (!Info.bEncrypted)
		{
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: %s is not encrypted, and localReplayCodec.RequireEncrypted refuses it", FullFilename);
			return false;
		}
		// Tests the length and not the tag, since a live head holds 148 zeros in place of its
		// record and would fail a tag test.
		if (GetKeyProvider().IsValid() && Info.EncryptionKey.Num() != LocalFileCodecKeys::KeyRecordBytes)
		{
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: %s is not protected by a master key (its key is in the file), and localReplayCodec.RequireEncrypted refuses it",
				FullFilename);
			return false;
		}
	}
	// A live replay holds zeros in place of its record: it is sealed only once it is finished.
	if (Info.bIsLive || !LocalFileCodecKeys::IsKeyRecord(Info.EncryptionKey))
	{
		return true;
	}
	TSharedPtr<FArchive> Reader = CreateLocalFileReader(FullFilename);
	// This text is logged when the reader is invalid, as CheckSeal is then skipped and cannot
	// supply a reason of its own.
	FString Error(u"the file cannot be opened");
	if (!Reader.IsValid() || !CheckSeal(*Reader, Info, Error))
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileCodecNetworkReplayStreamer: %s is refused: %s", FullFilename, Error);
		return false;
	}
	return true;
}
