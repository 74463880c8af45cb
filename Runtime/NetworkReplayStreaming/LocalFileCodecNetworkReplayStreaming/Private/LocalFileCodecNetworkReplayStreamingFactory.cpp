// The codec module's entry point and its console variables.

#include "LocalFileCodecNetworkReplayStreamingFactory.h"

#include "LocalFileCodecSettings.h"
#include "Modules/ModuleInterface.h"

// Sets the defaults for the codec's recordings and playback, and hands out its streamers. The
// variables exist once the module's statics are built, and hold compression and encryption on
// unless changed. The factory makes a new codec streamer for each request and lists it before
// returning it.
TAutoConsoleVariable<int32> CVarLocalReplayCodecCompress(u"localReplayCodec.Compress", 1, u"Non-zero: recordings compress their data and checkpoints with zstd.");
TAutoConsoleVariable<int32> CVarLocalReplayCodecEncrypt(u"localReplayCodec.Encrypt", 1, u"Non-zero: recordings encrypt their data, checkpoints and events (with localReplayCodec.Cipher).");
TAutoConsoleVariable<int32> CVarLocalReplayCodecCipher(u"localReplayCodec.Cipher", 0,
	u"Cipher of new encrypted recordings: 0 the fastest sound one for this CPU (AES-256-GCM with AES instructions, else ChaCha20-Poly1305), 1 XChaCha20-Poly1305 (readable by earlier versions), 2 AES-256-GCM, 3 ChaCha20-Poly1305.");
// The calling thread counts as one, so 4 means at most three helpers. Above 1, the value changes
// speed but not the stored bytes: a 1 MiB payload is cut into 16 pieces with 2 workers or 8, and
// one under 128 KiB stays a single frame.
TAutoConsoleVariable<int32> CVarLocalReplayCodecWorkers(u"localReplayCodec.Workers", 4,
	u"Most threads that compress or decompress the pieces of one data or checkpoint payload (each its own zstd frame of about 64 KiB), and encrypt or decrypt one payload, at once on the host's workers (1: one at a time, and one frame per payload).");
// Matters only when writing: zstd frames decode without knowing their level.
TAutoConsoleVariable<int32> CVarLocalReplayCodecCompressionLevel(u"localReplayCodec.CompressionLevel", 3, u"zstd compression level of recordings, 1 (fastest) to 19 and above (smallest).");

// The product, 268435456, fits int32; 2048 * 1024 * 1024 would overflow it.
TAutoConsoleVariable<int32> CVarLocalReplayCodecMaxDecodedChunkBytes(u"localReplayCodec.MaxDecodedChunkBytes", 256 * 1024 * 1024,
	u"The most bytes a compressed checkpoint, or a data chunk of a file that stores no decoded size, may decode to; more is refused.");

TAutoConsoleVariable<int32> CVarLocalReplayCodecRequireEncrypted(u"localReplayCodec.RequireEncrypted", 0,
	u"Non-zero: recordings are always encrypted, and playback refuses replays that are not (with a master key at hand: that are not protected by one).");

HOST_IMPLEMENT_MODULE(FLocalFileCodecNetworkReplayStreamingFactory, LocalFileCodecNetworkReplayStreaming)

TSharedPtr<INetworkReplayStreamer> FLocalFileCodecNetworkReplayStreamingFactory::CreateReplayStreamer()
{
	// Held as the base streamer type, though the object is the codec's subclass.
	TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = MakeShared<FLocalFileCodecNetworkReplayStreamer>();
	LocalFileStreamers.Add(Streamer);
	return Streamer;
}
