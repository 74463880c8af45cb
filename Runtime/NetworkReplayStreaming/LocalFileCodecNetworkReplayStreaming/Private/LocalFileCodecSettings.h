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
// Most pieces of one payload compressed at once on the host's workers, each a zstd frame of its
// own (1: one frame per payload, as earlier versions wrote). Default 4.
extern TAutoConsoleVariable<int32> CVarLocalReplayCodecWorkers;
