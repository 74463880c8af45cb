// zstd frames made for tests of the codec module's decoding.
#pragma once

#include "CoreMinimal.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <vector>

// A zstd frame of Size zeros, with or without its content size in the header: a few hundred bytes
// that expand to as many as asked.
inline TArray<uint8> ZeroFrame(int32 Size, bool bStateSize)
{
	const std::vector<uint8> Zeros(static_cast<size_t>(Size), 0);
	ZSTD_CCtx* Context = ZSTD_createCCtx();
	ZSTD_CCtx_setParameter(Context, ZSTD_c_contentSizeFlag, bStateSize ? 1 : 0);
	std::vector<uint8> Frame(ZSTD_compressBound(Zeros.size()));
	const size_t Written = ZSTD_compress2(Context, Frame.data(), Frame.size(), Zeros.data(), Zeros.size());
	ZSTD_freeCCtx(Context);
	EXPECT_FALSE(ZSTD_isError(Written));
	return TArray<uint8>(Frame.data(), static_cast<int32>(ZSTD_isError(Written) ? 0 : Written));
}
