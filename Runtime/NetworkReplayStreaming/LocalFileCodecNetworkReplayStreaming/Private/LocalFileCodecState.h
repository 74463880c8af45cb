// What a codec streamer keeps for its request work: the zstd contexts and the key-file state.
// Used by one work of the streamer at a time, never by the game thread.
#pragma once

#include "LocalFileCodecKeys.h"
#include "LocalFileCodecNetworkReplayStreaming.h"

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

	// The key field already kept in the key file of KeptKeyFilename, and the one the final head
	// holds (the key record with its seal) once the stop has made it.
	TArray<uint8> KeptKey;
	FString KeptKeyFilename;
	TArray<uint8> FinalKeyField;

	// The key of the replay at hand and the key field it was resolved from (a record's first
	// bytes, which the seal does not change).
	LocalFileCodecKeys::FResolvedKey Resolved;
	TArray<uint8> ResolvedFor;

	void ForgetKeptKey()
	{
		LocalFileCodecKeys::WipeBytes(KeptKey);
		LocalFileCodecKeys::WipeBytes(FinalKeyField);
		KeptKeyFilename.Empty();
	}

	void ForgetResolvedKey()
	{
		Resolved.Wipe();
		LocalFileCodecKeys::WipeBytes(ResolvedFor);
	}

	~FCodecState()
	{
		ForgetKeptKey();
		ForgetResolvedKey();
	}
};
