// The codec module's console variables, registered when its library loads (see
// LocalFileCodecNetworkReplayStreamingFactory.cpp). Read their current value at each use.
#pragma once

#include "HAL/ConsoleManager.h"

// Non-zero: recordings compress their data and checkpoints.
extern TAutoConsoleVariable<int32> CVarLocalReplayCodecCompress;
// Non-zero: recordings encrypt their data, checkpoints and events.
extern TAutoConsoleVariable<int32> CVarLocalReplayCodecEncrypt;
// zstd level of the compression (1 .. the library's maximum; default 3).
extern TAutoConsoleVariable<int32> CVarLocalReplayCodecCompressionLevel;
// The most a compressed payload whose chunk stores no decoded size (a checkpoint, a data chunk of
// an old file) may decode to, in bytes.
extern TAutoConsoleVariable<int32> CVarLocalReplayCodecMaxDecodedChunkBytes;
// Non-zero: recordings are always encrypted, and playback refuses a replay that is not (and,
// with a master key at hand, one that is not protected by a master key).
extern TAutoConsoleVariable<int32> CVarLocalReplayCodecRequireEncrypted;
// Most threads (the request's own and the host's workers) that compress or decompress one
// payload's pieces, each a zstd frame of its own, at once (1: one frame per payload, as earlier
// versions wrote), and most runs of one payload's segments encrypted or decrypted at once.
// Default 4.
extern TAutoConsoleVariable<int32> CVarLocalReplayCodecWorkers;
// The cipher of new encrypted recordings: 0 chooses for this CPU (AES-256-GCM where it has AES
// instructions, else ChaCha20-Poly1305); 1 XChaCha20-Poly1305 (what earlier versions write and
// read), 2 AES-256-GCM, 3 ChaCha20-Poly1305.
extern TAutoConsoleVariable<int32> CVarLocalReplayCodecCipher;
