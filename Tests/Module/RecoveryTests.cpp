// Recovery of cut-off recordings: every complete chunk is kept, a torn tail (cut chunk, cut chunk
// head, zero bytes) is dropped, the head is finished; a file still recorded, a damaged one and an
// encrypted one without its key are refused; a failure leaves the original as it was.
#include "FaultInjectingFileManager.h"
#include "LocalFileReplayReader.h"
#include "LocalFileReplayRecovery.h"
#include "RecordingTestHelpers.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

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
				FRecordingTestAccess::Recording(*Streamer).FlushStream(Chunk * 1000);
				WaitIdle(*Streamer);
			}
			Write(Streamer->GetCheckpointArchive(), Bytes(30, 7));
			Streamer->FlushCheckpoint(2000);
			Streamer->AddOrUpdateEvent(FString(u"kill"), 1500, FString(u"g"), FString(u"m"), Bytes(5, 8));
			WaitIdle(*Streamer);
			LetRecorderGo(Streamer);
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

namespace
{
	// A replay laid out as a recording lays it out: a header chunk, eight data chunks of one second
	// each, a checkpoint after every second one (its metadata the index of the data chunk after it),
	// and two events, the last after the last data chunk (a recorder adds events between flushes).
	// Each payload starts with its chunk's index, so that a test hook can bind it to its place as
	// the codec's encryption does.
	constexpr int32 MatchDataChunks = 8;
	constexpr uint32 LateEventTime = 8400;

	TArray<uint8> BoundPayload(int32 ChunkIndex, int32 Count)
	{
		TArray<uint8> Bytes = FReplayFileBuilder::Payload(Count, static_cast<uint8>(ChunkIndex * 13 + 1));
		std::memcpy(Bytes.GetData(), &ChunkIndex, sizeof(ChunkIndex));
		return Bytes;
	}

	FReplayFileBuilder MakeMatch(bool bLive, bool bEncrypted, const TArray<uint8>& Key)
	{
		FReplayFileBuilder Builder;
		Builder.bIsLive = bLive;
		Builder.bEncrypted = bEncrypted;
		Builder.LengthInMS = MatchDataChunks * 1000;
		if (bEncrypted)
		{
			Builder.EncryptionKey = Key;
			if (bLive)
			{
				std::fill(Builder.EncryptionKey.begin(), Builder.EncryptionKey.end(), 0);
			}
		}
		Builder.AddHeaderChunk(FReplayFileBuilder::Payload(40, 2));
		int32 DataChunks = 0;
		for (int32 Second = 0; Second < MatchDataChunks; ++Second)
		{
			if (Second % 2 == 0)
			{
				const int32 Next = Builder.NumChunks();
				Builder.AddCheckpointChunk(FString::Printf(u"checkpoint%d", Second / 2), FString(u"checkpoint"), FString::Printf(u"%d", DataChunks), Second * 1000, Second * 1000,
					BoundPayload(Next, 30));
			}
			if (Second == 2)
			{
				Builder.AddEventChunk(FString(u"match_kill"), FString(u"kills"), FString(u"m"), 2500, 2500, BoundPayload(Builder.NumChunks(), 12));
			}
			Builder.AddDataChunk(Second * 1000, (Second + 1) * 1000, BoundPayload(Builder.NumChunks(), 60 + Second));
			++DataChunks;
		}
		Builder.AddEventChunk(FString(u"match_late"), FString(u"kills"), FString(u"m"), LateEventTime, LateEventTime, BoundPayload(Builder.NumChunks(), 12));
		return Builder;
	}

	// The damage done to the bytes of a match, given its index.
	using FDamage = void (*)(TArray<uint8>& Bytes, const FLocalFileReplayInfo& Info);

	const FLocalFileChunkRecord& DataChunkAt(const FLocalFileReplayInfo& Info, int32 Number) { return Info.Chunks[Info.DataChunks[Number].ChunkIndex]; }
	void PutWord(TArray<uint8>& Bytes, int64 At, int32 Word) { std::memcpy(Bytes.GetData() + At, &Word, sizeof(Word)); }

	struct FDamageCase
	{
		const char* Name;
		bool bLive;
		FDamage Damage;
		ELocalFileRecoverResult Expected;
		// Data chunks (by number) the recovered file still holds; spans of damage between kept chunks.
		std::vector<int32> KeptData;
		int32 DamagedSpans;
	};

	std::vector<int32> AllBut(std::initializer_list<int32> Dropped)
	{
		std::vector<int32> Kept;
		for (int32 Number = 0; Number < MatchDataChunks; ++Number)
		{
			if (std::find(Dropped.begin(), Dropped.end(), Number) == Dropped.end())
			{
				Kept.push_back(Number);
			}
		}
		return Kept;
	}

	const FDamageCase DamageCases[] = {
		// A write whose first sectors never landed and whose later ones did: zeros, then bytes.
		{"ZerosThenBytesAfterTheLastChunk", true,
			[](TArray<uint8>& Bytes, const FLocalFileReplayInfo&) {
				Bytes.AddZeroed(4096);
				for (int32 Index = 0; Index < 300; ++Index)
				{
					Bytes.Add(static_cast<uint8>(0xA0 + Index % 7));
				}
			},
			ELocalFileRecoverResult::RecoveredTornTail, AllBut({}), 0},
		// One flipped bit of a size word in the middle: the chunk seems to run past the end.
		{"SizeWordFlippedInTheMiddle", true,
			[](TArray<uint8>& Bytes, const FLocalFileReplayInfo& Info) {
				const FLocalFileChunkRecord& Chunk = DataChunkAt(Info, 3);
				PutWord(Bytes, Chunk.StartOffset + 4, Chunk.Size | 0x40000000);
			},
			ELocalFileRecoverResult::Salvaged, AllBut({3}), 1},
		{"NegativeSizeWordInTheMiddle", true, [](TArray<uint8>& Bytes, const FLocalFileReplayInfo& Info) { PutWord(Bytes, DataChunkAt(Info, 5).StartOffset + 4, -7); },
			ELocalFileRecoverResult::Salvaged, AllBut({5}), 1},
		// A page that never landed: zeros over a data chunk and the checkpoint after it.
		{"ZeroedSpanOverTwoChunksInTheMiddle", true,
			[](TArray<uint8>& Bytes, const FLocalFileReplayInfo& Info) {
				const int64 From = DataChunkAt(Info, 3).StartOffset;
				const int64 To = DataChunkAt(Info, 4).StartOffset;
				std::memset(Bytes.GetData() + From, 0, static_cast<size_t>(To - From));
			},
			ELocalFileRecoverResult::Salvaged, AllBut({3}), 1},
		// A finished file cut short (a copy that stopped) and one damaged in the middle.
		{"FinishedFileCutShort", false,
			[](TArray<uint8>& Bytes, const FLocalFileReplayInfo& Info) {
				const FLocalFileChunkRecord& Chunk = DataChunkAt(Info, 6);
				Bytes.SetNum(static_cast<int32>(Chunk.DataOffset + Chunk.Size / 2));
			},
			ELocalFileRecoverResult::Salvaged, AllBut({6, 7}), 0},
		{"FinishedFileSizeWordFlipped", false,
			[](TArray<uint8>& Bytes, const FLocalFileReplayInfo& Info) {
				const FLocalFileChunkRecord& Chunk = DataChunkAt(Info, 2);
				PutWord(Bytes, Chunk.StartOffset + 4, Chunk.Size | 0x01000000);
			},
			ELocalFileRecoverResult::Salvaged, AllBut({2}), 1},
	};

	class FRecoveryDamageTest : public FRecoveryTest, public ::testing::WithParamInterface<std::tuple<FDamageCase, bool>>
	{
	protected:
		const TArray<uint8> Key = Bytes(32, 9);

		// Opens a payload as encryption bound to its chunk would: with the replay's key, at the
		// index its bytes were made for.
		FLocalFileRecoverOptions Options() const
		{
			FLocalFileRecoverOptions Result;
			Result.FindKey = [this](const FString&, TArray<uint8>& OutKey) {
				OutKey = Key;
				return true;
			};
			Result.OpensPayload = [this](const FLocalFilePayloadChunk& Chunk, TArrayView<const uint8> InKey, bool, bool bEncrypted, TArrayView<const uint8> Stored) {
				int32 BoundTo = INDEX_NONE;
				if (Stored.Num() >= 4)
				{
					std::memcpy(&BoundTo, Stored.GetData(), sizeof(BoundTo));
				}
				return !bEncrypted || (BoundTo == Chunk.ChunkIndex && InKey.Num() == Key.Num() && std::equal(InKey.begin(), InKey.end(), Key.begin()));
			};
			return Result;
		}

		static FLocalFileReplayInfo ReadWithReport(const FString& File, FLocalFileReplayReport& Found, bool& bOutValid)
		{
			FLocalFileReplayInfo Info;
			FLocalFileReplaySerializationInfo Serialization;
			std::unique_ptr<FArchive> In = IFileManager::Get().CreateFileReader(File, FILEREAD_None);
			bOutValid = In && FLocalFileReplayReader().Read(*In, Info, Serialization, &Found);
			return Info;
		}
	};
}

// Every shape of damage, plain and encrypted: what is kept and dropped, and the result reads as a
// finished replay with nothing after its length, every checkpoint naming the data chunk after
// it, and every payload still opening at its place.
TEST_P(FRecoveryDamageTest, KeepsTheChunksAroundTheDamageAndTheResultIsWhole)
{
	const auto& [Case, bEncrypted] = GetParam();
	const FString Name(u"damaged");
	const FString File = GetDemoFile(Name);
	const FReplayFileBuilder Match = MakeMatch(Case.bLive, bEncrypted, Key);
	ASSERT_TRUE(Match.WriteToFile(File));
	bool bValid = false;
	const FLocalFileReplayInfo Original = ReadIndex(Name, &bValid);
	ASSERT_TRUE(bValid);
	TArray<uint8> Damaged = Match.Build();
	Case.Damage(Damaged, Original);
	ASSERT_TRUE(WriteFile(File, Damaged));

	FLocalFileRecoverOptions DryRun = Options();
	DryRun.bDryRun = true;
	const FLocalFileRecoverReport Planned = RecoverLocalFileReplay(File, DryRun);
	EXPECT_EQ(ReadFile(File), Damaged);
	const FLocalFileRecoverReport Report = RecoverLocalFileReplay(File, Options());
	EXPECT_EQ(Planned.Result, Case.Expected) << Planned.Message.ToUtf8();
	ASSERT_EQ(Report.Result, Case.Expected) << Report.Message.ToUtf8();
	EXPECT_EQ(Report.DamagedSpans, Case.DamagedSpans);
	EXPECT_EQ(Planned.DroppedBytes, Report.DroppedBytes);
	EXPECT_EQ(Report.DataChunks, static_cast<int32>(Case.KeptData.size()));
	EXPECT_GT(Report.DroppedBytes, 0);
	if (Case.Expected == ELocalFileRecoverResult::Salvaged)
	{
		EXPECT_EQ(Report.Message.ToUtf8().find("torn"), std::string::npos) << "damage is never called a torn tail: " << Report.Message.ToUtf8();
	}

	FLocalFileReplayReport Found;
	const FLocalFileReplayInfo After = ReadWithReport(File, Found, bValid);
	ASSERT_TRUE(bValid);
	EXPECT_FALSE(After.bIsLive);
	for (const FLocalFileReplayProblem& Problem : Found.Problems)
	{
		// A strict verify fails on any of these.
		EXPECT_NE(Problem.Kind, ELocalFileReplayProblemKind::TimePastLength) << Problem.Reason.ToUtf8();
		EXPECT_NE(Problem.Kind, ELocalFileReplayProblemKind::CheckpointMetadata) << Problem.Reason.ToUtf8();
		EXPECT_NE(Problem.Kind, ELocalFileReplayProblemKind::PayloadOutsideChunk) << Problem.Reason.ToUtf8();
	}
	ASSERT_EQ(After.DataChunks.Num(), static_cast<int32>(Case.KeptData.size()));
	for (int32 Kept = 0; Kept < After.DataChunks.Num(); ++Kept)
	{
		const FLocalFileDataChunkRecord& Was = Original.DataChunks[Case.KeptData[Kept]];
		const FLocalFileDataChunkRecord& Now = After.DataChunks[Kept];
		EXPECT_EQ(Now.Time1, Was.Time1);
		EXPECT_EQ(Now.FileOffset, Was.FileOffset) << "a kept chunk never moves";
		if (bEncrypted)
		{
			// Its payload is bound to it (a plain replay's cleared span stands for one chunk or more).
			EXPECT_EQ(Now.ChunkIndex, Was.ChunkIndex) << "a kept chunk keeps its index";
		}
	}
	// Its length covers every data chunk, checkpoint and event it kept.
	uint32 Latest = After.DataChunks.Last().Time2;
	for (const TArray<FLocalFileEventRecord>* List : {&After.Checkpoints, &After.Events})
	{
		for (const FLocalFileEventRecord& Event : *List)
		{
			Latest = std::max(Latest, Event.Time2);
		}
	}
	EXPECT_EQ(After.LengthInMS, Latest);
	EXPECT_EQ(After.Events.Num() == 2, Latest == LateEventTime);
	EXPECT_EQ(After.LengthInMS, Report.LengthInMS);
	int32 DataBefore = 0;
	for (const FLocalFileEventRecord& Checkpoint : After.Checkpoints)
	{
		while (DataBefore < After.DataChunks.Num() && After.DataChunks[DataBefore].ChunkIndex < Checkpoint.ChunkIndex)
		{
			++DataBefore;
		}
		EXPECT_EQ(Checkpoint.Metadata, FString::Printf(u"%d", DataBefore)) << Checkpoint.Id.ToUtf8();
	}
	const TArray<uint8> Recovered = ReadFile(File);
	FLocalFileRecoverOptions Opening = Options();
	auto Opens = [&](ELocalFileChunkKind Kind, int32 ChunkIndex, int64 FileOffset, int32 DiskSize) {
		return Opening.OpensPayload(FLocalFilePayloadChunk{Kind, ChunkIndex}, After.EncryptionKey, false, After.bEncrypted, Slice(Recovered, FileOffset, DiskSize));
	};
	for (const FLocalFileDataChunkRecord& Data : After.DataChunks)
	{
		EXPECT_TRUE(Opens(ELocalFileChunkKind::Data, Data.ChunkIndex, Data.FileOffset, Data.DiskSize)) << Data.ChunkIndex;
	}
	for (const TArray<FLocalFileEventRecord>* List : {&After.Checkpoints, &After.Events})
	{
		for (const FLocalFileEventRecord& Event : *List)
		{
			EXPECT_TRUE(Opens(After.Chunks[Event.ChunkIndex].Type, Event.ChunkIndex, Event.FileOffset, Event.DiskSize)) << Event.Id.ToUtf8();
		}
	}

	// Recovered once, it is whole: a second recovery finds nothing to do.
	const FLocalFileRecoverReport Again = RecoverLocalFileReplay(File, Options());
	EXPECT_EQ(Again.Result, ELocalFileRecoverResult::Recovered) << Again.Message.ToUtf8();
	EXPECT_TRUE(Again.bUnchanged);
}

INSTANTIATE_TEST_SUITE_P(Damage, FRecoveryDamageTest, ::testing::Combine(::testing::ValuesIn(DamageCases), ::testing::Bool()),
	[](const ::testing::TestParamInfo<std::tuple<FDamageCase, bool>>& Info) { return std::string(std::get<0>(Info.param).Name) + (std::get<1>(Info.param) ? "Encrypted" : "Plain"); });

// What recovery refuses, leaving the file as it was: a key that does not open the first payload,
// and heads whose flags do not match the payloads.
TEST_F(FRecoveryDamageTest, RefusesAWrongKeyAndFlagsThatDoNotMatchThePayloads)
{
	struct FRefusalCase
	{
		const char* Name;
		FReplayFileBuilder File;
		FLocalFileRecoverOptions Options;
		const char* Message;
	};
	std::vector<FRefusalCase> Cases;

	FLocalFileRecoverOptions WrongKey = Options();
	WrongKey.FindKey = [](const FString&, TArray<uint8>& OutKey) {
		OutKey = Bytes(32, 1);
		return true;
	};
	Cases.push_back({"wrong key", MakeMatch(true, true, Key), WrongKey, "the key kept for it does not open its first payload"});

	// Compressed flag set over payloads that do not decompress, live and finished.
	FLocalFileRecoverOptions NothingDecompresses = Options();
	NothingDecompresses.OpensPayload = [](const FLocalFilePayloadChunk&, TArrayView<const uint8>, bool bCompressed, bool, TArrayView<const uint8>) { return !bCompressed; };
	for (const bool bLive : {true, false})
	{
		FReplayFileBuilder Flipped = MakeMatch(bLive, false, Key);
		Flipped.bCompressed = true;
		Cases.push_back({bLive ? "compressed flag set, live" : "compressed flag set, finished", Flipped, NothingDecompresses, "its flags do not match its payloads"});
	}

	// Compressed flag cleared over compressed payloads: their decoded sizes differ from their
	// stored ones, and the bytes decompress.
	FReplayFileBuilder Cleared;
	Cleared.bIsLive = true;
	Cleared.AddHeaderChunk(Bytes(10, 1));
	Cleared.AddDataChunk(0, 1000, Bytes(40, 2), 400);
	FLocalFileRecoverOptions Decompresses = Options();
	Decompresses.OpensPayload = [](const FLocalFilePayloadChunk&, TArrayView<const uint8>, bool bCompressed, bool, TArrayView<const uint8>) { return bCompressed; };
	Cases.push_back({"compressed flag cleared", Cleared, Decompresses, "its flags do not match its payloads"});

	for (const FRefusalCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		const FString File = GetDemoFile(FString(u"refused"));
		ASSERT_TRUE(Case.File.WriteToFile(File));
		const TArray<uint8> BeforeBytes = ReadFile(File);
		const FLocalFileRecoverReport Report = RecoverLocalFileReplay(File, Case.Options);
		EXPECT_EQ(Report.Result, ELocalFileRecoverResult::Unrecoverable) << Report.Message.ToUtf8();
		EXPECT_NE(Report.Message.ToUtf8().find(Case.Message), std::string::npos) << Report.Message.ToUtf8();
		EXPECT_TRUE(Report.bUnchanged);
		EXPECT_EQ(ReadFile(File), BeforeBytes);
	}
	// With the right hook and key the same live file is recovered.
	ASSERT_TRUE(MakeMatch(true, true, Key).WriteToFile(GetDemoFile(FString(u"refused"))));
	EXPECT_EQ(RecoverLocalFileReplay(GetDemoFile(FString(u"refused")), Options()).Result, ELocalFileRecoverResult::Recovered);
}

// A power cut can keep a chunk's head and size word and lose a sector of its payload. Recovery
// of an encrypted replay opens every payload it keeps and leaves such a chunk out as it leaves out
// a torn tail (chunks found whole after it are kept, as after any torn tail); a finished file's
// payload that does not open is damage. Where the first payload does not open, it is taken for
// torn only when a later one opens or it holds a lost sector's zeros; else the key is refused.
TEST_F(FRecoveryDamageTest, LeavesOutAPayloadThatDoesNotOpen)
{
	struct FTornCase
	{
		const char* Name;
		bool bLive;
		// The chunk (by index of the match) whose payload is zeroed.
		std::function<int32(const FLocalFileReplayInfo&)> Chunk;
		ELocalFileRecoverResult Expected;
		int32 DataChunks;
		int32 Checkpoints;
		int32 Events;
		int32 DamagedSpans;
	};
	const FTornCase Cases[] = {
		{"the last chunk's", true, [](const FLocalFileReplayInfo& Info) { return Info.Events.Last().ChunkIndex; }, ELocalFileRecoverResult::RecoveredTornTail, MatchDataChunks, 4, 1, 0},
		{"a data chunk's in the middle", true, [](const FLocalFileReplayInfo& Info) { return Info.DataChunks[5].ChunkIndex; }, ELocalFileRecoverResult::Salvaged, MatchDataChunks - 1, 4, 2, 1},
		{"the first payload's, later ones open", true, [](const FLocalFileReplayInfo& Info) { return Info.Checkpoints[0].ChunkIndex; }, ELocalFileRecoverResult::Salvaged, MatchDataChunks, 3, 2, 1},
		{"a finished file's", false, [](const FLocalFileReplayInfo& Info) { return Info.DataChunks[5].ChunkIndex; }, ELocalFileRecoverResult::Salvaged, MatchDataChunks - 1, 4, 2, 1},
	};
	const FString Name(u"torn");
	const FString File = GetDemoFile(Name);
	for (const FTornCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		ASSERT_TRUE(MakeMatch(Case.bLive, true, Key).WriteToFile(File));
		bool bValid = false;
		const FLocalFileReplayInfo Original = ReadIndex(Name, &bValid);
		ASSERT_TRUE(bValid);
		const int32 Torn = Case.Chunk(Original);
		TArray<uint8> Bytes = ReadFile(File);
		const FLocalFileChunkRecord& TornChunk = Original.Chunks[Torn];
		const auto Payload = [&](const FLocalFileReplayInfo& Info, int32 ChunkIndex) -> std::pair<int64, int32> {
			for (const FLocalFileDataChunkRecord& Data : Info.DataChunks)
			{
				if (Data.ChunkIndex == ChunkIndex)
				{
					return {Data.FileOffset, Data.DiskSize};
				}
			}
			for (const TArray<FLocalFileEventRecord>* List : {&Info.Checkpoints, &Info.Events})
			{
				for (const FLocalFileEventRecord& Event : *List)
				{
					if (Event.ChunkIndex == ChunkIndex)
					{
						return {Event.FileOffset, Event.DiskSize};
					}
				}
			}
			return {0, 0};
		};
		const auto [Offset, Size] = Payload(Original, Torn);
		ASSERT_GE(Size, 4) << "its bytes name the chunk it belongs to";
		std::memset(Bytes.GetData() + Offset, 0, static_cast<size_t>(Size));
		ASSERT_TRUE(WriteFile(File, Bytes));

		const FLocalFileRecoverReport Report = RecoverLocalFileReplay(File, Options());
		ASSERT_EQ(Report.Result, Case.Expected) << Report.Message.ToUtf8();
		EXPECT_EQ(Report.FirstDamageOffset, TornChunk.StartOffset);
		EXPECT_EQ(Report.DamagedSpans, Case.DamagedSpans);
		if (Case.Expected == ELocalFileRecoverResult::RecoveredTornTail)
		{
			EXPECT_EQ(Report.Message, FString::Printf(u"dropped a torn tail of %lld bytes", Report.DroppedBytes));
		}
		const FLocalFileReplayInfo After = ReadIndex(Name, &bValid);
		ASSERT_TRUE(bValid);
		EXPECT_FALSE(After.bIsLive);
		EXPECT_EQ(After.DataChunks.Num(), Case.DataChunks);
		EXPECT_EQ(After.Checkpoints.Num(), Case.Checkpoints);
		EXPECT_EQ(After.Events.Num(), Case.Events);
		EXPECT_FALSE(After.Chunks.ContainsByPredicate([&](const FLocalFileChunkRecord& Chunk) { return Chunk.StartOffset == TornChunk.StartOffset && Chunk.Type == TornChunk.Type; }))
			<< "the torn chunk is left out";
		// Every payload kept opens at its place.
		const TArray<uint8> Recovered = ReadFile(File);
		for (const FLocalFileChunkRecord& Chunk : After.Chunks)
		{
			const int32 ChunkIndex = static_cast<int32>(&Chunk - After.Chunks.GetData());
			if (Chunk.Type == ELocalFileChunkKind::Data || Chunk.Type == ELocalFileChunkKind::Checkpoint || Chunk.Type == ELocalFileChunkKind::Event)
			{
				const auto [KeptOffset, KeptSize] = Payload(After, ChunkIndex);
				EXPECT_TRUE(Options().OpensPayload(FLocalFilePayloadChunk{Chunk.Type, ChunkIndex}, After.EncryptionKey, false, true, Slice(Recovered, KeptOffset, KeptSize))) << ChunkIndex;
			}
		}
	}

	// The only payload lost to zeros: a torn tail. The same payload not zeros, only not opening: the
	// key is not this replay's.
	for (const bool bZeros : {true, false})
	{
		SCOPED_TRACE(bZeros ? "only payload, zeros" : "only payload, not opening");
		FReplayFileBuilder Single;
		Single.bIsLive = true;
		Single.bEncrypted = true;
		Single.EncryptionKey.AddZeroed(Key.Num());
		Single.AddHeaderChunk(Bytes(10, 1));
		TArray<uint8> Stored = bZeros ? TArray<uint8>() : BoundPayload(7, 100);
		Stored.SetNumZeroed(100);
		Single.AddDataChunk(0, 1000, Stored);
		ASSERT_TRUE(Single.WriteToFile(File));
		const FLocalFileRecoverReport Report = RecoverLocalFileReplay(File, Options());
		EXPECT_EQ(Report.Result, bZeros ? ELocalFileRecoverResult::RecoveredTornTail : ELocalFileRecoverResult::Unrecoverable) << Report.Message.ToUtf8();
		EXPECT_EQ(Report.DataChunks, 0);
		if (!bZeros)
		{
			EXPECT_EQ(Report.Message, FString(u"the key kept for it does not open its first payload: it is not this replay's key"));
			EXPECT_TRUE(Report.bUnchanged);
		}
	}
}
