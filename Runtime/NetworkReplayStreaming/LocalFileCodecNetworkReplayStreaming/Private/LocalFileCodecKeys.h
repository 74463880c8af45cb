// The codec's keys inside the module: what a head's key field resolves to, the key record that
// holds a recording's key wrapped with a master key, and the seal over a finished replay.
//
// A head's key field is one of three forms; the first two hold the key itself (sealed against
// damage, not kept secret from whoever holds the file):
//   32 bytes             the raw key, payloads of scheme 1 (what every earlier version wrote)
//   KeyInFileBytes (40)  "LRKF", version 1, scheme, 2 zero bytes, the 32-byte key
//   KeyRecordBytes (148) the key record below
// The schemes are LocalFileCodecCipher's.
//
// Key record (KeyRecordBytes, little-endian), the key field of a replay protected by a master key:
//   0  "LRKR"        4   the record's tag
//   4  version       1   1
//   5  scheme        1   the payloads' cipher (1, 2 or 3), the file id in their associated data;
//                        the key is wrapped with XChaCha20-Poly1305 under the master key in every
//                        scheme
//   6  reserved      2   zero
//   8  key id        16  the master key's id
//   24 file id       16  random, one per recording
//   40 nonce         24  of the wrapping
//   64 wrapped key   32
//   96 tag           16  of the wrapping; bytes 0-40 are its associated data
//   112 sealed       4   1 once the seal below is set (the recording completed)
//   116 seal         32  keyed BLAKE2b over the replay's structure (ComputeSeal)
// Every form has one length from the recording's start, and the head holds zeros of that length
// while the replay is live.
#pragma once

#include "LocalFileCodecNetworkReplayStreaming.h"

#include <sodium.h>

#include <memory>

namespace LocalFileCodecKeys
{
	constexpr int32 KeyRecordBytes = 148;
	constexpr int32 KeyInFileBytes = FLocalFileCodecNetworkReplayStreamer::KeyInFileBytes;
	constexpr int32 RecordPrefixBytes = 112;
	constexpr int32 SealedAt = 112;
	constexpr int32 SealAt = 116;
	constexpr int32 SealBytes = 32;

	// The cipher contexts a resolved key keeps, keyed with it (LocalFileCodecCipher.cpp).
	struct FCipherContexts;
	struct FCipherContextsDeleter
	{
		void operator()(FCipherContexts* Contexts) const;
	};

	// A key field made usable: the payload key, its scheme and, of a record, the file id. Wiped
	// when it goes. Used by one thread at a time.
	struct FResolvedKey
	{
		uint8 Key[FLocalFileCodecNetworkReplayStreamer::KeyBytes] = {};
		uint8 FileId[FLocalFileCodecNetworkReplayStreamer::FileIdBytes] = {};
		uint8 Scheme = 0;
		bool bRecord = false;
		bool bValid = false;
		mutable std::unique_ptr<FCipherContexts, FCipherContextsDeleter> Contexts;

		FResolvedKey() = default;
		FResolvedKey(const FResolvedKey&) = delete;
		FResolvedKey& operator=(const FResolvedKey&) = delete;
		~FResolvedKey() { Wipe(); }
		void Wipe()
		{
			sodium_memzero(Key, sizeof(Key));
			sodium_memzero(FileId, sizeof(FileId));
			Contexts.reset();
			Scheme = 0;
			bRecord = false;
			bValid = false;
		}
	};

	bool IsKeyRecord(TArrayView<const uint8> KeyField);
	// A key field of the 40-byte form (holding its key and scheme).
	bool IsKeyInFile(TArrayView<const uint8> KeyField);
	// The key field of a new recording without a master key: a fresh key of Scheme (the raw key
	// for scheme 1).
	void MakeKeyInFile(uint8 Scheme, TArray<uint8>& OutField);
	// A raw key is itself; a record is unwrapped with the provider's master key of its key id.
	// False (the reason logged at Error, once per call) when it cannot be.
	bool ResolveKeyField(TArrayView<const uint8> KeyField, FResolvedKey& Out);
	// A new recording's key field: a record wrapping a fresh key of Scheme when a provider has a
	// master key (true), else nothing is made (false) and the caller makes a key in the file.
	bool MakeKeyRecord(uint8 Scheme, TArray<uint8>& OutRecord);
	// The seal of Info (read from File, whose header chunk it reads) under Key, for Record.
	bool ComputeSeal(FArchive& File, const FLocalFileReplayInfo& Info, const FResolvedKey& Key, TArrayView<const uint8> Record, uint8 (&OutSeal)[SealBytes]);
	void WipeBytes(TArray<uint8>& Bytes);
}
