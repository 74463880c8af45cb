// The codec's keys inside the module: what a head's key field resolves to, the key record that
// holds a recording's key wrapped with a master key, and the seal over a finished replay.
//
// Key record (KeyRecordBytes, little-endian), the key field of a replay protected by a master key:
//   0  "LRKR"        4   the record's tag
//   4  version       1   1
//   5  scheme        1   1: payloads XChaCha20-Poly1305 with the file id in their associated
//                        data, the key wrapped with XChaCha20-Poly1305 under the master key
//   6  reserved      2   zero
//   8  key id        16  the master key's id
//   24 file id       16  random, one per recording
//   40 nonce         24  of the wrapping
//   64 wrapped key   32
//   96 tag           16  of the wrapping; bytes 0-40 are its associated data
//   112 sealed       4   1 once the seal below is set (the recording completed)
//   116 seal         32  keyed BLAKE2b over the replay's structure (ComputeSeal)
// The record has one length from the recording's start, and the head holds zeros of that length
// while the replay is live, as it does for a raw key.
#pragma once

#include "LocalFileCodecNetworkReplayStreaming.h"

#include <sodium.h>

namespace LocalFileCodecKeys
{
	constexpr int32 KeyRecordBytes = 148;
	constexpr int32 RecordPrefixBytes = 112;
	constexpr int32 SealedAt = 112;
	constexpr int32 SealAt = 116;
	constexpr int32 SealBytes = 32;

	// A key field made usable: the payload key and, of a record, the file id. Wiped when it goes.
	struct FResolvedKey
	{
		uint8 Key[FLocalFileCodecNetworkReplayStreamer::KeyBytes] = {};
		uint8 FileId[FLocalFileCodecNetworkReplayStreamer::FileIdBytes] = {};
		bool bRecord = false;
		bool bValid = false;

		FResolvedKey() = default;
		FResolvedKey(const FResolvedKey&) = delete;
		FResolvedKey& operator=(const FResolvedKey&) = delete;
		~FResolvedKey() { Wipe(); }
		void Wipe()
		{
			sodium_memzero(Key, sizeof(Key));
			sodium_memzero(FileId, sizeof(FileId));
			bRecord = false;
			bValid = false;
		}
	};

	bool IsKeyRecord(TArrayView<const uint8> KeyField);
	// A raw key is itself; a record is unwrapped with the provider's master key of its key id.
	// False (the reason logged at Error, once per call) when it cannot be.
	bool ResolveKeyField(TArrayView<const uint8> KeyField, FResolvedKey& Out);
	// A new recording's key field: a record wrapping a fresh key when a provider has a master key
	// (true), else nothing is made (false) and the caller makes a raw key.
	bool MakeKeyRecord(TArray<uint8>& OutRecord);
	// The seal of Info (read from File, whose header chunk it reads) under Key, for Record.
	bool ComputeSeal(FArchive& File, const FLocalFileReplayInfo& Info, const FResolvedKey& Key, TArrayView<const uint8> Record, uint8 (&OutSeal)[SealBytes]);
	void WipeBytes(TArray<uint8>& Bytes);
}
