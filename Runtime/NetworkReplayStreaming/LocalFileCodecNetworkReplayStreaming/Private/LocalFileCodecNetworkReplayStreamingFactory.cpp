// The codec module's entry point and its console variables.

#include "LocalFileCodecNetworkReplayStreamingFactory.h"

#include "LocalFileCodecSettings.h"
#include "Modules/ModuleInterface.h"

TAutoConsoleVariable<int32> CVarLocalReplayCodecCompress(u"localReplayCodec.Compress", 1, u"Non-zero: recordings compress their data and checkpoints with zstd.");
TAutoConsoleVariable<int32> CVarLocalReplayCodecEncrypt(u"localReplayCodec.Encrypt", 1, u"Non-zero: recordings encrypt their data, checkpoints and events (XChaCha20-Poly1305).");
TAutoConsoleVariable<int32> CVarLocalReplayCodecWorkers(u"localReplayCodec.Workers", 4,
	u"Most pieces of one data or checkpoint payload compressed at once on the host's workers, each its own zstd frame (1: one frame per payload).");
TAutoConsoleVariable<int32> CVarLocalReplayCodecCompressionLevel(u"localReplayCodec.CompressionLevel", 3, u"zstd compression level of recordings, 1 (fastest) to 19 and above (smallest).");

HOST_IMPLEMENT_MODULE(FLocalFileCodecNetworkReplayStreamingFactory, LocalFileCodecNetworkReplayStreaming)

TSharedPtr<INetworkReplayStreamer> FLocalFileCodecNetworkReplayStreamingFactory::CreateReplayStreamer()
{
	TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = MakeShared<FLocalFileCodecNetworkReplayStreamer>();
	LocalFileStreamers.Add(Streamer);
	return Streamer;
}
