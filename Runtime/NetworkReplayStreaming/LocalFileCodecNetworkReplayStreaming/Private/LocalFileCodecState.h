// What a codec streamer keeps for its request work: the zstd contexts and the key-file state.
// Used by one work of the streamer at a time, never by the game thread.
#pragma once

#include "LocalFileCodecNetworkReplayStreaming.h"

#include <sodium.h>
#include <zstd.h>

#include <memory>

struct FLocalFileCodecNetworkReplayStreamer::FCodecState
{
	struct FCompressionContextDeleter
	{
		void operator()(ZSTD_CCtx* Context) const { ZSTD_freeCCtx(Context); }
	};
	struct FDecompressionContextDeleter
	{
		void operator()(ZSTD_DCtx* Context) const { ZSTD_freeDCtx(Context); }
	};

	std::unique_ptr<ZSTD_CCtx, FCompressionContextDeleter> Compressor;
	std::unique_ptr<ZSTD_DCtx, FDecompressionContextDeleter> Decompressor;

	// The key already kept in the key file of KeptKeyFilename.
	TArray<uint8> KeptKey;
	FString KeptKeyFilename;

	void ForgetKeptKey()
	{
		WipeBytes(KeptKey);
		KeptKeyFilename.Empty();
	}

	~FCodecState() { ForgetKeptKey(); }

	// Key bytes are wiped before their memory goes back, so that no copy outlives its use.
	static void WipeBytes(TArray<uint8>& Bytes)
	{
		if (!Bytes.IsEmpty())
		{
			sodium_memzero(Bytes.GetData(), static_cast<size_t>(Bytes.Num()));
		}
		Bytes.Empty();
	}
};
