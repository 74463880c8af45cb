// Decoding a replay file's stored payloads the way the codec module reads them (decrypt, then
// decompress), for `verify`: every data chunk, checkpoint and event of an inspected file, each
// bound to its own chunk, and the decoded data chunks checked against their decoded sizes.
//
// Threads: main thread.
#pragma once

#include "replay/ReplayInspector.h"

namespace LocalReplayTool
{
	struct FDecodeReport
	{
		// Payloads decoded, and the bytes they decoded to.
		int64_t Payloads = 0;
		int64_t DecodedBytes = 0;
	};

	// Decodes every payload of Inspection's file (which must have a valid index); a payload that
	// does not decode, or decodes to another size than its record states, is a problem. A live
	// encrypted replay holds no key yet: that is a warning, and nothing is decoded.
	FDecodeReport DecodeReplayPayloads(FInspection& Inspection);

	// Stored and decoded bytes of the stream (data chunks).
	int64_t GetStoredStreamBytes(const FLocalFileReplayInfo& Index);
}
