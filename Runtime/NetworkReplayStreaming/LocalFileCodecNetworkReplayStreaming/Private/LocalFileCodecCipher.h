// The ciphers a codec replay's payloads are sealed with. The scheme is named by the head's key
// field (see LocalFileCodecKeys.h), so a file says how to open it and every older file still reads.
//
//   1  XChaCha20-Poly1305 (libsodium). A payload is a 24-byte random nonce, the ciphertext and the
//      16-byte tag. What every earlier version wrote.
//   2  AES-256-GCM (OpenSSL). New recordings where the CPU has AES and carry-less multiply
//      instructions: measured here at about 4x scheme 1 (AeadBenchmark).
//   3  ChaCha20-Poly1305 (RFC 8439, OpenSSL). New recordings on a CPU without them, where AES runs
//      in constant-time software far slower than ChaCha20.
//
// Schemes 2 and 3 cut a payload into segments of SegmentBytes (the last one shorter, at least one
// segment), each sealed on its own: a 12-byte random nonce, the ciphertext, the 16-byte tag. The
// stored size alone gives the segments' bounds. Each segment's associated data holds the chunk's
// kind and index, the segment's index, the segment count and the first segment's nonce (and a
// record's file id), so segments cannot be moved, dropped or joined from other payloads or from
// another sealing of the same one. Large payloads are sealed and
// opened a run of segments per host worker at once.
//
// Nonces: every recording has a fresh random key, and a payload sealed again in place (an event
// updated, a replay edited) gets fresh nonces, which a nonce derived from the chunk's kind and
// index would not (a repeated GCM nonce gives away both plaintexts' difference and the tag key).
// With q segments sealed under one key, two random 96-bit nonces meet with a chance below
// q^2 / 2^97: for 2^32 segments (256 TiB, far beyond any replay) 2^-33, within the bound that
// AES-GCM's guidance sets for random nonces.
#pragma once

#include "LocalFileCodecKeys.h"

namespace LocalFileCodecCipher
{
	constexpr uint8 SchemeXChaCha20Poly1305 = 1;
	constexpr uint8 SchemeAes256Gcm = 2;
	constexpr uint8 SchemeChaCha20Poly1305 = 3;
	constexpr int32 SegmentBytes = 64 * 1024;
	constexpr int32 SegmentNonceBytes = 12;

	bool IsKnownScheme(uint8 Scheme);
	// Whether this CPU has the AES and carry-less multiply instructions AES-GCM runs fast with.
	bool HasAesInstructions();
	// The scheme new recordings use: localReplayCodec.Cipher, or (0) AES-256-GCM when the CPU has
	// the instructions for it, else ChaCha20-Poly1305.
	uint8 SchemeForNewRecordings();

	// What sealing Plaintext adds to it under Scheme.
	int64 StoredSize(uint8 Scheme, int64 PlaintextBytes);

	// Seals Plaintext for Chunk under Key (its scheme); Out's allocation is kept.
	bool Seal(const FLocalFilePayloadChunk& Chunk, const LocalFileCodecKeys::FResolvedKey& Key, TArrayView<const uint8> Plaintext, TArray<uint8>& Out);
	// Opens what Seal made for Chunk with Key; false, with Out empty, for anything else.
	bool Open(const FLocalFilePayloadChunk& Chunk, const LocalFileCodecKeys::FResolvedKey& Key, TArrayView<const uint8> Stored, TArray<uint8>& Out);
}
