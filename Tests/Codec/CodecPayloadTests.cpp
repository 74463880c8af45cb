// The codec module's payload functions linked directly: the bounds of decompression, and (below)
// the key record and the seal that the streamer tests reach only through whole files.

#include "CoreMinimal.h"
#include "HAL/ConsoleManager.h"
#include "LocalFileCodecNetworkReplayStreaming.h"
#include "LogCapture.h"
#include "ZstdTestFrames.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <vector>

class FCodecPayloadTest : public testing::Test
{
protected:
	void TearDown() override
	{
		for (const auto& [Name, Value] : Saved)
		{
			IConsoleManager::Get().FindConsoleVariable(Name)->Set(Value);
		}
	}

	void Set(const TCHAR* Name, const TCHAR* Value)
	{
		IConsoleVariable* Variable = IConsoleManager::Get().FindConsoleVariable(Name);
		ASSERT_NE(Variable, nullptr);
		Saved.emplace_back(FString(Name), Variable->GetString());
		ASSERT_TRUE(Variable->Set(Value));
	}

	int32 CountLogContaining(const FString& Text) const
	{
		int32 Found = 0;
		for (const FLogLine& Line : Log.GetLines())
		{
			Found += Line.Message.Contains(Text) ? 1 : 0;
		}
		return Found;
	}

	FLogCapture Log;
	std::vector<std::pair<FString, FString>> Saved;
};

// A payload decodes to exactly the decoded size its chunk stores, and a chunk that stores none to
// at most localReplayCodec.MaxDecodedChunkBytes: a small frame that expands further is refused,
// with its reason logged, before it takes the memory it asks for.
TEST_F(FCodecPayloadTest, DecompressionIsBoundedByTheChunksDecodedSize)
{
	Set(u"localReplayCodec.MaxDecodedChunkBytes", u"65536");
	struct FBoundCase
	{
		const char* Name;
		ELocalFileChunkKind Kind;
		int64 StoredSize;
		int32 FrameSize;
		bool bStateSize;
		bool bDecodes;
	};
	const FBoundCase Cases[] = {
		{"ExactStoredSize", ELocalFileChunkKind::Data, 5000, 5000, true, true},
		{"ExactStoredSizeUnstatedInFrame", ELocalFileChunkKind::Data, 5000, 5000, false, true},
		{"UnsizedFrameBeyondStoredSize", ELocalFileChunkKind::Data, 5000, 1 << 20, false, false},
		{"FrameStatingMoreThanStored", ELocalFileChunkKind::Data, 5000, 5001, true, false},
		{"FrameShorterThanStored", ELocalFileChunkKind::Data, 5000, 4999, false, false},
		{"CheckpointWithinSetting", ELocalFileChunkKind::Checkpoint, -1, 65536, false, true},
		{"CheckpointBeyondSetting", ELocalFileChunkKind::Checkpoint, -1, 65537, false, false},
		{"CheckpointStatingBeyondSetting", ELocalFileChunkKind::Checkpoint, -1, 1 << 20, true, false},
		{"OldDataChunkBeyondSetting", ELocalFileChunkKind::Data, -1, 4 << 20, false, false},
	};
	for (const FBoundCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		const TArray<uint8> Frame = ZeroFrame(Case.FrameSize, Case.bStateSize);
		ASSERT_LT(Frame.Num(), 1024);
		TArray<uint8> Decoded;
		const bool bDecoded = FLocalFileCodecNetworkReplayStreamer::DecodePayload(FLocalFilePayloadChunk{Case.Kind, 3, Case.StoredSize}, TArrayView<const uint8>(), true, false, Frame, Decoded);
		EXPECT_EQ(bDecoded, Case.bDecodes);
		EXPECT_EQ(Decoded.Num(), Case.bDecodes ? Case.FrameSize : 0);
	}
	EXPECT_EQ(CountLogContaining(u"decodes to more than the"), 3);
	EXPECT_EQ(CountLogContaining(u"decoded bytes where"), 2);
}
