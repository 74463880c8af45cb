// The module's console variables, registered when the library loads (see
// LocalFileNetworkReplayStreamingFactory.cpp). Read their current value at each use, on any thread.
#pragma once

#include "HAL/ConsoleManager.h"

// Bytes of decoded chunks the read cache keeps.
extern TAutoConsoleVariable<int32> CVarLocalReplayMaxCacheSize;
// Data chunks whose bytes the playback stream archive keeps; 0 or less keeps all.
extern TAutoConsoleVariable<int32> CVarLocalReplayMaxBufferedStreamChunks;
// Whether a replay that is still being recorded may be deleted.
extern TAutoConsoleVariable<int32> CVarLocalReplayAllowLiveStreamDelete;
// Seconds between stream flushes while recording.
extern TAutoConsoleVariable<float> CVarLocalReplayChunkUploadDelayInSeconds;
// Seconds a recording's written chunks may wait before its file is synced to the disk; 0 syncs
// after every write, a negative value only at the stop.
extern TAutoConsoleVariable<float> CVarLocalReplaySyncIntervalInSeconds;
// 1: the clean-up of old replays never deletes a replay that is not archived (its archive record,
// LocalFileReplayArchive.h, is missing or no longer true), whatever the count or the space.
extern TAutoConsoleVariable<int32> CVarLocalReplayKeepUnarchivedReplays;
// Free bytes that must stay on the demo folder's volume.
extern TAutoConsoleVariable<int32> CVarLocalReplayRecordingMinSpace;
// Seconds between two chunk loads outside priority loading.
extern TAutoConsoleVariable<float> CVarLocalReplayMinLoadNextChunkDelaySeconds;
// Largest friendly name, in serialized bytes, the index reader accepts.
extern TAutoConsoleVariable<int32> CVarLocalReplayMaxFriendlySerializeBytes;
