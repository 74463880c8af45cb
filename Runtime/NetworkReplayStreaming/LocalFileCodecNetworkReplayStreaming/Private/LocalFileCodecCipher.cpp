// The payload ciphers of the codec (see LocalFileCodecCipher.h for the schemes and the layout).

#include "LocalFileCodecCipher.h"

#include "LocalFileCodecPieces.h"
#include "LocalFileCodecSettings.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

// One EVP context per direction, keyed once for the replay at hand (a key schedule per payload
// would cost more than sealing a small one).
struct LocalFileCodecKeys::FCipherContexts
{
	EVP_CIPHER_CTX* Encrypt = nullptr;
	EVP_CIPHER_CTX* Decrypt = nullptr;

	~FCipherContexts()
	{
		// Freeing a context also wipes its key schedule.
		EVP_CIPHER_CTX_free(Encrypt);
		EVP_CIPHER_CTX_free(Decrypt);
	}
};

void LocalFileCodecKeys::FCipherContextsDeleter::operator()(FCipherContexts* Contexts) const
{
	delete Contexts;
}

namespace
{
	using LocalFileCodecKeys::FCipherContexts;
	using LocalFileCodecKeys::FResolvedKey;
	using FStreamer = FLocalFileCodecNetworkReplayStreamer;
	namespace Cipher = LocalFileCodecCipher;

	constexpr int32 TagBytes = FStreamer::TagBytes;
	constexpr int32 SegmentStoredBytes = Cipher::SegmentNonceBytes + Cipher::SegmentBytes + TagBytes;
	// Segments a worker seals or opens in one go: about 100 us of work, enough to be worth waking
	// a worker for on a busy machine.
	constexpr int32 SegmentsPerRun = 4;

	// Authenticated with every payload of scheme 1: what it is, which chunk of its file holds it
	// and, for a replay with a key record, the file's random id, so a payload sealed for one
	// recording never opens in another. The leading tag keeps each layout apart from any other.
	constexpr uint8 AssociatedDataTag[4] = {'L', 'R', 'C', '1'};
	constexpr uint8 RecordAssociatedDataTag[4] = {'L', 'R', 'C', '2'};
	constexpr int32 MaxAssociatedDataBytes = 20 + Cipher::SegmentNonceBytes + FStreamer::FileIdBytes;

	void StoreLE32(uint8* Out, uint32 Value)
	{
		for (int32 Byte = 0; Byte < 4; ++Byte)
		{
			Out[Byte] = static_cast<uint8>(Value >> (8 * Byte));
		}
	}

	int32 AppendFileId(const FResolvedKey& Key, uint8* Out, int32 At)
	{
		if (!Key.bRecord)
		{
			return At;
		}
		std::memcpy(Out + At, Key.FileId, sizeof(Key.FileId));
		return At + static_cast<int32>(sizeof(Key.FileId));
	}

	int32 MakeAssociatedData(const FLocalFilePayloadChunk& Chunk, const FResolvedKey& Key, uint8 (&Out)[MaxAssociatedDataBytes])
	{
		std::memcpy(Out, Key.bRecord ? RecordAssociatedDataTag : AssociatedDataTag, 4);
		StoreLE32(Out + 4, static_cast<uint32>(Chunk.Kind));
		StoreLE32(Out + 8, static_cast<uint32>(Chunk.ChunkIndex));
		return AppendFileId(Key, Out, 12);
	}

	// A segment's: "LRS" and the scheme, the chunk's kind and index, the segment's index, the
	// segment count, the first segment's nonce (which ties the segments of one sealing together:
	// no segment of another sealing of the same chunk, an event's older version say, fits in) and
	// a record's file id.
	int32 MakeSegmentAssociatedData(const FLocalFilePayloadChunk& Chunk, const FResolvedKey& Key, int32 Segment, int32 Segments, const uint8* FirstNonce, uint8 (&Out)[MaxAssociatedDataBytes])
	{
		Out[0] = 'L';
		Out[1] = 'R';
		Out[2] = 'S';
		Out[3] = Key.Scheme;
		StoreLE32(Out + 4, static_cast<uint32>(Chunk.Kind));
		StoreLE32(Out + 8, static_cast<uint32>(Chunk.ChunkIndex));
		StoreLE32(Out + 12, static_cast<uint32>(Segment));
		StoreLE32(Out + 16, static_cast<uint32>(Segments));
		std::memcpy(Out + 20, FirstNonce, Cipher::SegmentNonceBytes);
		return AppendFileId(Key, Out, 20 + Cipher::SegmentNonceBytes);
	}

	bool SealXChaCha(const FLocalFilePayloadChunk& Chunk, const FResolvedKey& Key, TArrayView<const uint8> Plaintext, TArray<uint8>& OutStored)
	{
		uint8 AssociatedData[MaxAssociatedDataBytes];
		const int32 AssociatedBytes = MakeAssociatedData(Chunk, Key, AssociatedData);
		const int64 StoredSize = static_cast<int64>(FStreamer::NonceBytes) + Plaintext.Num() + TagBytes;
		OutStored.SetNumUninitialized(static_cast<int32>(StoredSize));
		uint8* Nonce = OutStored.GetData();
		// Random 192-bit nonces never repeat in practice, whatever the number of chunks.
		randombytes_buf(Nonce, FStreamer::NonceBytes);
		unsigned long long CipherSize = 0;
		crypto_aead_xchacha20poly1305_ietf_encrypt(Nonce + FStreamer::NonceBytes, &CipherSize, Plaintext.GetData(), static_cast<unsigned long long>(Plaintext.Num()), AssociatedData,
			static_cast<unsigned long long>(AssociatedBytes), nullptr, Nonce, Key.Key);
		return static_cast<int64>(CipherSize) + FStreamer::NonceBytes == StoredSize;
	}

	bool OpenXChaCha(const FLocalFilePayloadChunk& Chunk, const FResolvedKey& Key, TArrayView<const uint8> Stored, TArray<uint8>& OutPlaintext)
	{
		if (Stored.Num() < FStreamer::NonceBytes + TagBytes)
		{
			return false;
		}
		uint8 AssociatedData[MaxAssociatedDataBytes];
		const int32 AssociatedBytes = MakeAssociatedData(Chunk, Key, AssociatedData);
		// Opened straight into the caller's buffer, which holds nothing again when the tag fails.
		const uint8* Nonce = Stored.GetData();
		OutPlaintext.SetNumUninitialized(Stored.Num() - FStreamer::NonceBytes - TagBytes);
		unsigned long long PlainSize = 0;
		if (crypto_aead_xchacha20poly1305_ietf_decrypt(OutPlaintext.GetData(), &PlainSize, nullptr, Nonce + FStreamer::NonceBytes,
				static_cast<unsigned long long>(Stored.Num() - FStreamer::NonceBytes), AssociatedData, static_cast<unsigned long long>(AssociatedBytes), Nonce, Key.Key) != 0)
		{
			return false;
		}
		OutPlaintext.SetNum(static_cast<int32>(PlainSize));
		return true;
	}

	const EVP_CIPHER* EvpCipherOf(uint8 Scheme)
	{
		return Scheme == Cipher::SchemeAes256Gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
	}

	// A context of Key's cipher keyed with it for one direction (null when OpenSSL cannot make one).
	EVP_CIPHER_CTX* NewContext(const FResolvedKey& Key, bool bEncrypt)
	{
		EVP_CIPHER_CTX* Context = EVP_CIPHER_CTX_new();
		const EVP_CIPHER* Type = EvpCipherOf(Key.Scheme);
		if (Context && (bEncrypt ? EVP_EncryptInit_ex(Context, Type, nullptr, Key.Key, nullptr) : EVP_DecryptInit_ex(Context, Type, nullptr, Key.Key, nullptr)) == 1)
		{
			return Context;
		}
		EVP_CIPHER_CTX_free(Context);
		return nullptr;
	}

	// The context Key keeps for this direction, made at its first use.
	EVP_CIPHER_CTX* KeptContext(const FResolvedKey& Key, bool bEncrypt)
	{
		if (!Key.Contexts)
		{
			Key.Contexts.reset(new FCipherContexts());
		}
		EVP_CIPHER_CTX*& Context = bEncrypt ? Key.Contexts->Encrypt : Key.Contexts->Decrypt;
		if (!Context)
		{
			Context = NewContext(Key, bEncrypt);
		}
		return Context;
	}

	// Segment Index of Segments: where its plaintext and its stored bytes are.
	struct FSegment
	{
		int64 PlainAt = 0;
		int32 PlainBytes = 0;
		int64 StoredAt = 0;
	};

	FSegment SegmentOf(int64 PlainBytes, int32 Index)
	{
		FSegment Segment;
		Segment.PlainAt = static_cast<int64>(Index) * Cipher::SegmentBytes;
		Segment.PlainBytes = static_cast<int32>(std::min<int64>(PlainBytes - Segment.PlainAt, Cipher::SegmentBytes));
		Segment.StoredAt = static_cast<int64>(Index) * SegmentStoredBytes;
		return Segment;
	}

	int32 CountSegments(int64 PlainBytes)
	{
		return static_cast<int32>(std::max<int64>((PlainBytes + Cipher::SegmentBytes - 1) / Cipher::SegmentBytes, 1));
	}

	// The first segment's nonce is drawn before any segment is sealed; the others' here.
	bool SealSegment(EVP_CIPHER_CTX* Context, const FLocalFilePayloadChunk& Chunk, const FResolvedKey& Key, int32 Index, int32 Segments, const uint8* FirstNonce, const uint8* Plain,
		int32 PlainBytes, uint8* Out)
	{
		uint8 AssociatedData[MaxAssociatedDataBytes];
		const int32 AssociatedBytes = MakeSegmentAssociatedData(Chunk, Key, Index, Segments, FirstNonce, AssociatedData);
		uint8* Nonce = Out;
		uint8* Ciphertext = Out + Cipher::SegmentNonceBytes;
		if (Index != 0)
		{
			randombytes_buf(Nonce, Cipher::SegmentNonceBytes);
		}
		int Written = 0;
		int Final = 0;
		return EVP_EncryptInit_ex(Context, nullptr, nullptr, nullptr, Nonce) == 1 && EVP_EncryptUpdate(Context, nullptr, &Written, AssociatedData, AssociatedBytes) == 1 &&
			EVP_EncryptUpdate(Context, Ciphertext, &Written, Plain, PlainBytes) == 1 && Written == PlainBytes && EVP_EncryptFinal_ex(Context, Ciphertext + Written, &Final) == 1 && Final == 0 &&
			EVP_CIPHER_CTX_ctrl(Context, EVP_CTRL_AEAD_GET_TAG, TagBytes, Ciphertext + PlainBytes) == 1;
	}

	bool OpenSegment(EVP_CIPHER_CTX* Context, const FLocalFilePayloadChunk& Chunk, const FResolvedKey& Key, int32 Index, int32 Segments, const uint8* FirstNonce, const uint8* Stored,
		int32 PlainBytes, uint8* Out)
	{
		uint8 AssociatedData[MaxAssociatedDataBytes];
		const int32 AssociatedBytes = MakeSegmentAssociatedData(Chunk, Key, Index, Segments, FirstNonce, AssociatedData);
		const uint8* Ciphertext = Stored + Cipher::SegmentNonceBytes;
		uint8 Tag[TagBytes];
		std::memcpy(Tag, Ciphertext + PlainBytes, sizeof(Tag));
		int Written = 0;
		int Final = 0;
		return EVP_DecryptInit_ex(Context, nullptr, nullptr, nullptr, Stored) == 1 && EVP_DecryptUpdate(Context, nullptr, &Written, AssociatedData, AssociatedBytes) == 1 &&
			EVP_DecryptUpdate(Context, Out, &Written, Ciphertext, PlainBytes) == 1 && Written == PlainBytes && EVP_CIPHER_CTX_ctrl(Context, EVP_CTRL_AEAD_SET_TAG, TagBytes, Tag) == 1 &&
			EVP_DecryptFinal_ex(Context, Out + Written, &Final) == 1 && Final == 0;
	}

	// Runs Segment(Context, Index) over every segment: on the calling thread with Key's kept
	// context, or, for a payload of several runs, a run at a time on this thread and the host's
	// workers, each run with a context of its own. False when any segment fails.
	template <typename SegmentType>
	bool ForEachSegment(const FResolvedKey& Key, bool bEncrypt, int32 Segments, SegmentType&& Segment)
	{
		const int32 Runs = std::min<int32>((Segments + SegmentsPerRun - 1) / SegmentsPerRun, std::max(CVarLocalReplayCodecWorkers.GetValueOnAnyThread(), 1));
		if (Runs <= 1)
		{
			EVP_CIPHER_CTX* Context = KeptContext(Key, bEncrypt);
			bool bOk = Context != nullptr;
			for (int32 Index = 0; bOk && Index < Segments; ++Index)
			{
				bOk = Segment(Context, Index);
			}
			return bOk;
		}
		std::vector<char> Failed(static_cast<size_t>(Runs), 0);
		auto Work = [&](int32 Run, bool bOnCaller) {
			EVP_CIPHER_CTX* Context = bOnCaller ? KeptContext(Key, bEncrypt) : NewContext(Key, bEncrypt);
			bool bOk = Context != nullptr;
			const int32 First = static_cast<int32>(static_cast<int64>(Segments) * Run / Runs);
			const int32 End = static_cast<int32>(static_cast<int64>(Segments) * (Run + 1) / Runs);
			for (int32 Index = First; bOk && Index < End; ++Index)
			{
				bOk = Segment(Context, Index);
			}
			if (!bOnCaller)
			{
				EVP_CIPHER_CTX_free(Context);
			}
			Failed[static_cast<size_t>(Run)] = bOk ? 0 : 1;
		};
		LocalFileCodecPieces::RunPieces(Runs, Runs, Work);
		return std::find(Failed.begin(), Failed.end(), 1) == Failed.end();
	}

	bool SealSegments(const FLocalFilePayloadChunk& Chunk, const FResolvedKey& Key, TArrayView<const uint8> Plaintext, TArray<uint8>& OutStored)
	{
		const int64 StoredSize = Cipher::StoredSize(Key.Scheme, Plaintext.Num());
		if (StoredSize > std::numeric_limits<int32>::max())
		{
			return false;
		}
		OutStored.SetNumUninitialized(static_cast<int32>(StoredSize));
		const int32 Segments = CountSegments(Plaintext.Num());
		const uint8* FirstNonce = OutStored.GetData();
		randombytes_buf(OutStored.GetData(), Cipher::SegmentNonceBytes);
		return ForEachSegment(Key, true, Segments, [&](EVP_CIPHER_CTX* Context, int32 Index) {
			const FSegment Segment = SegmentOf(Plaintext.Num(), Index);
			return SealSegment(Context, Chunk, Key, Index, Segments, FirstNonce, Plaintext.GetData() + Segment.PlainAt, Segment.PlainBytes, OutStored.GetData() + Segment.StoredAt);
		});
	}

	bool OpenSegments(const FLocalFilePayloadChunk& Chunk, const FResolvedKey& Key, TArrayView<const uint8> Stored, TArray<uint8>& OutPlaintext)
	{
		// The stored size alone gives the segments: all full but the last, which holds at least
		// one byte unless it is the only one.
		const int64 StoredSize = Stored.Num();
		const int32 Segments = static_cast<int32>(std::max<int64>((StoredSize + SegmentStoredBytes - 1) / SegmentStoredBytes, 1));
		const int64 PlainBytes = StoredSize - static_cast<int64>(Segments) * (Cipher::SegmentNonceBytes + TagBytes);
		if (PlainBytes < 0 || CountSegments(PlainBytes) != Segments)
		{
			return false;
		}
		OutPlaintext.SetNumUninitialized(static_cast<int32>(PlainBytes));
		return ForEachSegment(Key, false, Segments, [&](EVP_CIPHER_CTX* Context, int32 Index) {
			const FSegment Segment = SegmentOf(PlainBytes, Index);
			return OpenSegment(Context, Chunk, Key, Index, Segments, Stored.GetData(), Stored.GetData() + Segment.StoredAt, Segment.PlainBytes, OutPlaintext.GetData() + Segment.PlainAt);
		});
	}
}

namespace LocalFileCodecCipher
{
	bool IsKnownScheme(uint8 Scheme)
	{
		return Scheme == SchemeXChaCha20Poly1305 || Scheme == SchemeAes256Gcm || Scheme == SchemeChaCha20Poly1305;
	}

	bool HasAesInstructions()
	{
#if defined(__x86_64__) || defined(__i386__)
		unsigned int Eax = 0;
		unsigned int Ebx = 0;
		unsigned int Ecx = 0;
		unsigned int Edx = 0;
		// Leaf 1: ECX bit 25 is AES-NI, bit 1 PCLMULQDQ (GHASH).
		return __get_cpuid(1, &Eax, &Ebx, &Ecx, &Edx) != 0 && (Ecx & (1u << 25)) != 0 && (Ecx & (1u << 1)) != 0;
#elif defined(__aarch64__) && defined(__linux__)
		const unsigned long Capabilities = getauxval(AT_HWCAP);
		return (Capabilities & HWCAP_AES) != 0 && (Capabilities & HWCAP_PMULL) != 0;
#else
		return false;
#endif
	}

	uint8 SchemeForNewRecordings()
	{
		const int32 Chosen = CVarLocalReplayCodecCipher.GetValueOnAnyThread();
		if (Chosen > 0 && Chosen <= 255 && IsKnownScheme(static_cast<uint8>(Chosen)))
		{
			return static_cast<uint8>(Chosen);
		}
		if (Chosen != 0)
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileCodecNetworkReplayStreamer: localReplayCodec.Cipher %d is no cipher this codec knows; choosing one for this CPU", Chosen);
		}
		static const bool bAes = HasAesInstructions();
		return bAes ? SchemeAes256Gcm : SchemeChaCha20Poly1305;
	}

	int64 StoredSize(uint8 Scheme, int64 PlaintextBytes)
	{
		if (Scheme == SchemeXChaCha20Poly1305)
		{
			return FStreamer::NonceBytes + PlaintextBytes + TagBytes;
		}
		return PlaintextBytes + static_cast<int64>(CountSegments(PlaintextBytes)) * (SegmentNonceBytes + TagBytes);
	}

	bool Seal(const FLocalFilePayloadChunk& Chunk, const LocalFileCodecKeys::FResolvedKey& Key, TArrayView<const uint8> Plaintext, TArray<uint8>& Out)
	{
		Out.Reset();
		if (!Key.bValid || !IsKnownScheme(Key.Scheme) || StoredSize(Key.Scheme, Plaintext.Num()) > std::numeric_limits<int32>::max())
		{
			return false;
		}
		const bool bSealed = Key.Scheme == SchemeXChaCha20Poly1305 ? SealXChaCha(Chunk, Key, Plaintext, Out) : SealSegments(Chunk, Key, Plaintext, Out);
		if (!bSealed)
		{
			Out.Reset();
		}
		return bSealed;
	}

	bool Open(const FLocalFilePayloadChunk& Chunk, const LocalFileCodecKeys::FResolvedKey& Key, TArrayView<const uint8> Stored, TArray<uint8>& Out)
	{
		Out.Reset();
		if (!Key.bValid || !IsKnownScheme(Key.Scheme))
		{
			return false;
		}
		const bool bOpened = Key.Scheme == SchemeXChaCha20Poly1305 ? OpenXChaCha(Chunk, Key, Stored, Out) : OpenSegments(Chunk, Key, Stored, Out);
		if (!bOpened)
		{
			// Nothing of a payload that fails its tag is handed out, not even the segments that passed.
			if (!Out.IsEmpty())
			{
				sodium_memzero(Out.GetData(), static_cast<size_t>(Out.Num()));
			}
			Out.Reset();
		}
		return bOpened;
	}
}
