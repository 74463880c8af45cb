// Recovery of cut-off recordings: every complete chunk is kept, a torn tail (cut chunk, cut chunk
// head, zero bytes) is dropped, the head is finished; a file still recorded, a damaged one and an
// encrypted one without its key are refused; a failure leaves the original as it was.
#include "FaultInjectingFileManager.h"
#include "LocalFileReplayRecovery.h"
#include "RecordingTestHelpers.h"

#include <unistd.h>

namespace
{
	class FRecoveryTest : public FRecordingTest
	{
	protected:
		// A recording of two data chunks, a checkpoint and an event, whose recorder went away
		// without stopping: the file is live and no longer locked.
		void RecordAndAbandon(const FString& Name)
		{
			TSharedPtr<FStreamer> Streamer = CreateStreamer();
			StartRecording(*Streamer, Name, Bytes(10, 1));
			for (uint32 Chunk = 1; Chunk <= 2; ++Chunk)
			{
				Write(Streamer->GetStreamingArchive(), Bytes(50, static_cast<uint8>(Chunk)));
				Streamer->UpdateTotalDemoTime(Chunk * 1000);
				FRecordingTestAccess::Flush(*Streamer, Chunk * 1000);
				WaitIdle(*Streamer);
			}
			Write(Streamer->GetCheckpointArchive(), Bytes(30, 7));
			Streamer->FlushCheckpoint(2000);
			Streamer->AddOrUpdateEvent(FString(u"kill"), 1500, FString(u"g"), FString(u"m"), Bytes(5, 8));
			WaitIdle(*Streamer);
			Streamer.Reset();
			TickFrames(2);
		}
	};

	struct FTornTail
	{
		const char* Name;
		// Bytes appended to the abandoned file.
		TArray<uint8> (*Make)();
	};

	TArray<uint8> HalfAChunk()
	{
		TArray<uint8> Bytes = FReplayFileBuilder::Payload(8, 3);
		// A data chunk head announcing 200 bytes, of which 8 arrived.
		TArray<uint8> Head = {1, 0, 0, 0, 200, 0, 0, 0};
		Head.Append(Bytes);
		return Head;
	}
	TArray<uint8> ACutChunkHead() { return TArray<uint8>({1, 0, 0}); }
	TArray<uint8> Zeros()
	{
		TArray<uint8> Bytes;
		Bytes.AddZeroed(4096);
		return Bytes;
	}
	TArray<uint8> Nothing() { return TArray<uint8>(); }

	class FRecoveryTailTest : public FRecoveryTest, public ::testing::WithParamInterface<FTornTail>
	{
	};
}

TEST_P(FRecoveryTailTest, KeepsEveryCompleteChunkAndFinishesTheHead)
{
	const FString Name(u"abandoned");
	RecordAndAbandon(Name);
	const TArray<uint8> Complete = ReadFile(GetDemoFile(Name));
	bool bValid = false;
	const FLocalFileReplayInfo Before = ReadIndex(Name, &bValid);
	ASSERT_TRUE(bValid);
	ASSERT_TRUE(Before.bIsLive);
	const TArray<uint8> Tail = GetParam().Make();
	TArray<uint8> Cut = Complete;
	Cut.Append(Tail);
	ASSERT_TRUE(WriteFile(GetDemoFile(Name), Cut));

	FLocalFileRecoverOptions DryRun;
	DryRun.bDryRun = true;
	const FLocalFileRecoverReport Planned = RecoverLocalFileReplay(GetDemoFile(Name), DryRun);
	EXPECT_EQ(ReadFile(GetDemoFile(Name)), Cut) << "a dry run writes nothing";

	const FLocalFileRecoverReport Report = RecoverLocalFileReplay(GetDemoFile(Name));
	const ELocalFileRecoverResult Expected = Tail.Num() > 0 ? ELocalFileRecoverResult::RecoveredTornTail : ELocalFileRecoverResult::Recovered;
	EXPECT_EQ(Planned.Result, Expected) << FString(LexToString(Planned.Result)).ToUtf8();
	EXPECT_EQ(Report.Result, Expected) << Report.Message.ToUtf8();
	EXPECT_EQ(Report.DroppedBytes, Tail.Num());
	EXPECT_EQ(Report.DataChunks, 2);
	EXPECT_EQ(Report.Checkpoints, 1);
	EXPECT_EQ(Report.Events, 1);
	EXPECT_EQ(Report.LengthInMS, 2000u);
	EXPECT_TRUE(Report.bWasLive);

	const FLocalFileReplayInfo After = ReadIndex(Name, &bValid);
	ASSERT_TRUE(bValid);
	EXPECT_FALSE(After.bIsLive);
	EXPECT_EQ(After.LengthInMS, 2000u);
	EXPECT_EQ(After.Chunks, Before.Chunks);
	EXPECT_EQ(After.DataChunks, Before.DataChunks);
	EXPECT_EQ(After.Checkpoints, Before.Checkpoints);
	EXPECT_EQ(After.Events, Before.Events);
	const TArray<uint8> Recovered = ReadFile(GetDemoFile(Name));
	ASSERT_EQ(Recovered.Num(), Complete.Num());
	const int64 HeadSize = Before.Chunks[0].StartOffset;
	EXPECT_EQ(Slice(Recovered, HeadSize, Complete.Num() - HeadSize), Slice(Complete, HeadSize, Complete.Num() - HeadSize)) << "every chunk byte is kept";
	TArray<FString> Left;
	IFileManager::Get().FindFiles(Left, GetDemoFile(Name) + u".recovering-*", true, false);
	EXPECT_EQ(Left.Num(), 0) << "no copy is left behind";

	// Recovering a complete file changes nothing.
	const FLocalFileRecoverReport Again = RecoverLocalFileReplay(GetDemoFile(Name));
	EXPECT_EQ(Again.Result, ELocalFileRecoverResult::Recovered);
	EXPECT_TRUE(Again.bUnchanged);
	EXPECT_EQ(ReadFile(GetDemoFile(Name)), Recovered);
}

INSTANTIATE_TEST_SUITE_P(Tails, FRecoveryTailTest,
	::testing::Values(FTornTail{"None", &Nothing}, FTornTail{"HalfAChunk", &HalfAChunk}, FTornTail{"CutChunkHead", &ACutChunkHead}, FTornTail{"Zeros", &Zeros}),
	[](const ::testing::TestParamInfo<FTornTail>& Info) { return std::string(Info.param.Name); });

// A file past 2 GiB is read where it lies, not into memory: here the recording ends in a hole of
// zeros up to 2 GiB and more (a sparse file, so the test writes almost nothing).
TEST_F(FRecoveryTest, RecoversAFileLargerThanTwoGiB)
{
	const FString Name(u"large");
	RecordAndAbandon(Name);
	const TArray<uint8> Complete = ReadFile(GetDemoFile(Name));
	const int64 Large = (int64(1) << 31) + 4096;
	ASSERT_EQ(::truncate(GetDemoFile(Name).ToUtf8().c_str(), Large), 0);

	const FLocalFileRecoverReport Report = RecoverLocalFileReplay(GetDemoFile(Name));
	EXPECT_EQ(Report.Result, ELocalFileRecoverResult::RecoveredTornTail) << Report.Message.ToUtf8();
	EXPECT_EQ(Report.FileSize, Large);
	EXPECT_EQ(Report.DroppedBytes, Large - Complete.Num());
	EXPECT_EQ(Report.DataChunks, 2);
	const TArray<uint8> Recovered = ReadFile(GetDemoFile(Name));
	ASSERT_EQ(Recovered.Num(), Complete.Num());
	bool bValid = false;
	EXPECT_FALSE(ReadIndex(Name, &bValid).bIsLive);
	EXPECT_TRUE(bValid);
}

TEST_F(FRecoveryTest, RefusesWhatItCannotRecoverAndLeavesTheFile)
{
	// Still being recorded.
	const FString Live(u"live");
	TSharedPtr<FStreamer> Streamer = CreateStreamer();
	StartRecording(*Streamer, Live, Bytes(10, 1));
	const TArray<uint8> LiveBytes = ReadFile(GetDemoFile(Live));
	EXPECT_EQ(RecoverLocalFileReplay(GetDemoFile(Live)).Result, ELocalFileRecoverResult::StillRecording);
	EXPECT_EQ(ReadFile(GetDemoFile(Live)), LiveBytes);
	Stop(*Streamer);

	// Damaged, not cut: two data chunks whose times overlap.
	FReplayFileBuilder Damaged;
	Damaged.bIsLive = true;
	Damaged.AddHeaderChunk(Bytes(10, 1));
	Damaged.AddDataChunk(0, 500, Bytes(20, 2));
	Damaged.AddDataChunk(400, 900, Bytes(20, 3));
	ASSERT_TRUE(Damaged.WriteToFile(GetDemoFile(FString(u"overlap"))));

	// No header chunk was ever written.
	FReplayFileBuilder HeadOnly;
	HeadOnly.bIsLive = true;
	ASSERT_TRUE(HeadOnly.WriteToFile(GetDemoFile(FString(u"headonly"))));

	// Encrypted, live, its key still zeros.
	FReplayFileBuilder Encrypted;
	Encrypted.bIsLive = true;
	Encrypted.bEncrypted = true;
	Encrypted.EncryptionKey.AddZeroed(32);
	Encrypted.AddHeaderChunk(Bytes(10, 1));
	Encrypted.AddDataChunk(0, 500, Bytes(20, 2));
	ASSERT_TRUE(Encrypted.WriteToFile(GetDemoFile(FString(u"encrypted"))));

	for (const char16_t* Name : {u"overlap", u"headonly", u"encrypted", u"missing"})
	{
		SCOPED_TRACE(FString(Name).ToUtf8());
		const FString File = GetDemoFile(FString(Name));
		const TArray<uint8> BeforeBytes = ReadFile(File);
		const FLocalFileRecoverReport Report = RecoverLocalFileReplay(File);
		EXPECT_EQ(Report.Result, ELocalFileRecoverResult::Unrecoverable) << Report.Message.ToUtf8();
		EXPECT_TRUE(Report.bUnchanged);
		EXPECT_EQ(ReadFile(File), BeforeBytes);
	}
	EXPECT_EQ(RecoverLocalFileReplay(GetDemoFile(FString(u"encrypted"))).Message, FString(u"it is encrypted and its key was never written, so it cannot be decrypted"));

	// With the key its recorder kept elsewhere, it is finished and the head holds the key.
	FLocalFileRecoverOptions WithKey;
	const TArray<uint8> Key = Bytes(32, 9);
	WithKey.FindKey = [&Key](const FString&, TArray<uint8>& OutKey) {
		OutKey = Key;
		return true;
	};
	const FLocalFileRecoverReport Recovered = RecoverLocalFileReplay(GetDemoFile(FString(u"encrypted")), WithKey);
	EXPECT_EQ(Recovered.Result, ELocalFileRecoverResult::Recovered) << Recovered.Message.ToUtf8();
	EXPECT_TRUE(Recovered.bKeyFound);
	bool bValid = false;
	const FLocalFileReplayInfo Info = ReadIndex(FString(u"encrypted"), &bValid);
	EXPECT_TRUE(bValid);
	EXPECT_FALSE(Info.bIsLive);
	EXPECT_TRUE(Info.bEncrypted);
	EXPECT_EQ(Info.EncryptionKey, Key);
}

// A recording killed while it replaced its header chunk, after the new chunk was written and
// before the old one was retired: the live file holds both and is read with the later one. A
// complete file may hold only one, so the recovered file has the earlier one retired.
TEST_F(FRecoveryTest, RetiresTheHeaderChunkAReplaceLeftBehind)
{
	for (const bool bTornTail : {false, true})
	{
		SCOPED_TRACE(bTornTail ? "with a torn tail after it" : "at the end of the file");
		const FString Name(bTornTail ? u"replaced-torn" : u"replaced");
		RecordAndAbandon(Name);
		TArray<uint8> Cut = ReadFile(GetDemoFile(Name));
		const int64 NewHeaderStart = Cut.Num();
		// The new header chunk as the chunk writer appends it: kind 0, its size, its bytes.
		const TArray<uint8> NewHeader = Bytes(24, 5);
		Cut.Append(TArray<uint8>({0, 0, 0, 0, static_cast<uint8>(NewHeader.Num()), 0, 0, 0}));
		Cut.Append(NewHeader);
		const int64 KeptEnd = Cut.Num();
		if (bTornTail)
		{
			Cut.Append(HalfAChunk());
		}
		ASSERT_TRUE(WriteFile(GetDemoFile(Name), Cut));
		bool bValid = false;
		const FLocalFileReplayInfo Before = ReadIndex(Name, &bValid);
		ASSERT_TRUE(bValid);
		ASSERT_EQ(Before.Chunks[Before.HeaderChunkIndex].StartOffset, NewHeaderStart);
		const int32 OldHeaderIndex = 0;
		ASSERT_EQ(Before.Chunks[OldHeaderIndex].Type, ELocalFileChunkKind::Cleared) << "the reader skips the replaced one";
		const int64 OldHeaderStart = Before.Chunks[OldHeaderIndex].StartOffset;
		ASSERT_EQ(Slice(Cut, OldHeaderStart, 4), TArray<uint8>({0, 0, 0, 0})) << "the file still calls it a header chunk";

		FLocalFileRecoverOptions DryRun;
		DryRun.bDryRun = true;
		EXPECT_EQ(RecoverLocalFileReplay(GetDemoFile(Name), DryRun).RetiredHeaderChunks, 1);
		EXPECT_EQ(ReadFile(GetDemoFile(Name)), Cut);

		const FLocalFileRecoverReport Report = RecoverLocalFileReplay(GetDemoFile(Name));
		EXPECT_EQ(Report.Result, bTornTail ? ELocalFileRecoverResult::RecoveredTornTail : ELocalFileRecoverResult::Recovered) << Report.Message.ToUtf8();
		EXPECT_EQ(Report.RetiredHeaderChunks, 1);
		EXPECT_FALSE(Report.bUnchanged);
		EXPECT_EQ(Report.DataChunks, 2);
		EXPECT_EQ(Report.KeptBytes, KeptEnd);

		const FLocalFileReplayInfo After = ReadIndex(Name, &bValid);
		ASSERT_TRUE(bValid);
		EXPECT_FALSE(After.bIsLive);
		EXPECT_EQ(After.HeaderChunkIndex, Before.HeaderChunkIndex);
		EXPECT_EQ(After.Chunks, Before.Chunks);
		EXPECT_EQ(After.DataChunks, Before.DataChunks);
		EXPECT_EQ(After.Events, Before.Events);

		// Retired as the chunk writer retires: the kind word alone, every other chunk byte kept.
		const TArray<uint8> Recovered = ReadFile(GetDemoFile(Name));
		ASSERT_EQ(Recovered.Num(), KeptEnd);
		EXPECT_EQ(Slice(Recovered, OldHeaderStart, 4), TArray<uint8>({0xFF, 0xFF, 0xFF, 0xFF}));
		TArray<uint8> Expected = Slice(Cut, 0, KeptEnd);
		for (int64 Offset = OldHeaderStart; Offset < OldHeaderStart + 4; ++Offset)
		{
			Expected[static_cast<int32>(Offset)] = 0xFF;
		}
		EXPECT_EQ(Slice(Recovered, OldHeaderStart, KeptEnd - OldHeaderStart), Slice(Expected, OldHeaderStart, KeptEnd - OldHeaderStart));
	}
}
