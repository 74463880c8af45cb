// Clips and conversions: which chunks a clip keeps for a range (with the source's times, the
// checkpoints renumbered, the payloads unchanged), the ranges it refuses, the delta chain, a
// conversion that keeps everything but the stored form, and a fault loop over every file call of a
// clip (the destination is either a whole replay or absent). The codec forms are covered through
// the tool (Tests/Tools/ReplayEditToolTests.cpp).
#include "FaultInjectingFileManager.h"
#include "HAL/InMemoryFileManager.h"
#include "LocalFileReplayEditing.h"
#include "RecordingTestHelpers.h"

namespace
{
	class FReplayEditingTest : public FRecordingTest
	{
	protected:
		// Six data chunks ending at 1 s .. 6 s, a checkpoint after every second one (at 2, 4 and
		// 6 s, numbered checkpoint0..2, naming data chunks 2, 4 and 6) and an event half a second
		// before each chunk's end.
		void RecordSource(const FString& Name)
		{
			TSharedPtr<FStreamer> Streamer = CreateStreamer();
			StartRecording(*Streamer, Name, Bytes(10, 1));
			for (uint32 Chunk = 1; Chunk <= 6; ++Chunk)
			{
				Write(Streamer->GetStreamingArchive(), Bytes(50, static_cast<uint8>(Chunk)));
				Streamer->UpdateTotalDemoTime(Chunk * 1000);
				FRecordingTestAccess::Recording(*Streamer).FlushStream(Chunk * 1000);
				WaitIdle(*Streamer);
				Streamer->AddOrUpdateEvent(FString::Printf(u"e%u", Chunk), Chunk * 1000 - 500, FString(u"g"), FString(u"m"), Bytes(5, static_cast<uint8>(40 + Chunk)));
				WaitIdle(*Streamer);
				if (Chunk % 2 == 0)
				{
					Write(Streamer->GetCheckpointArchive(), Bytes(30, static_cast<uint8>(100 + Chunk)));
					Streamer->FlushCheckpoint(Chunk * 1000);
					WaitIdle(*Streamer);
				}
			}
			Stop(*Streamer);
		}

		TArray<uint8> Payload(const FString& Name, int64 Offset, int32 Size) const { return Slice(ReadFile(GetDemoFile(Name)), Offset, Size); }

		FLocalFileEditReport Clip(uint32 From, uint32 To, bool bDelta = false, const FString& Into = FString(u"clip"))
		{
			TSharedPtr<FStreamer> Streamer = CreateStreamer();
			FLocalFileClipOptions Options;
			Options.FromMS = From;
			Options.ToMS = To;
			Options.bDeltaCheckpoints = bDelta;
			return ClipLocalFileReplay(*Streamer, GetDemoFile(FString(u"source")), GetDemoFile(Into), Options);
		}
	};

	struct FClipCase
	{
		const char* Name;
		uint32 From;
		uint32 To;
		// Source data chunks kept, first and last; checkpoints kept (source numbers), events kept.
		int32 FirstData;
		int32 LastData;
		std::vector<int32> Checkpoints;
		std::vector<int32> Events;
		uint32 StartMS;
		uint32 Length;
	};

	class FClipRangeTest : public FReplayEditingTest, public ::testing::WithParamInterface<FClipCase>
	{
	};
}

TEST_F(FReplayEditingTest, SourceHasTheShapeTheTablesAssume)
{
	RecordSource(FString(u"source"));
	bool bValid = false;
	const FLocalFileReplayInfo Source = ReadIndex(FString(u"source"), &bValid);
	ASSERT_TRUE(bValid);
	ASSERT_EQ(Source.DataChunks.Num(), 6);
	ASSERT_EQ(Source.Checkpoints.Num(), 3);
	ASSERT_EQ(Source.Events.Num(), 6);
	for (int32 Number = 0; Number < 6; ++Number)
	{
		EXPECT_EQ(Source.DataChunks[Number].Time2, static_cast<uint32>(Number + 1) * 1000);
	}
	for (int32 Number = 0; Number < 3; ++Number)
	{
		EXPECT_EQ(Source.Checkpoints[Number].Time1, static_cast<uint32>(Number + 1) * 2000);
		EXPECT_EQ(Source.Checkpoints[Number].Metadata, FString::Printf(u"%d", (Number + 1) * 2));
	}
}

TEST_P(FClipRangeTest, KeepsWhatPlaysTheRangeWithTheSourcesTimesAndPayloads)
{
	const FClipCase& Case = GetParam();
	RecordSource(FString(u"source"));
	const FLocalFileReplayInfo Source = ReadIndex(FString(u"source"));
	const FLocalFileEditReport Report = Clip(Case.From, Case.To);
	ASSERT_EQ(Report.Result, ELocalFileEditResult::Written) << Report.Message.ToUtf8();
	EXPECT_EQ(Report.FirstDataChunk, Case.FirstData);
	EXPECT_EQ(Report.LastDataChunk, Case.LastData);
	EXPECT_EQ(Report.StartMS, Case.StartMS);

	bool bValid = false;
	const FLocalFileReplayInfo Clip = ReadIndex(FString(u"clip"), &bValid);
	ASSERT_TRUE(bValid);
	EXPECT_FALSE(Clip.bIsLive);
	EXPECT_EQ(Clip.LengthInMS, Case.Length);
	EXPECT_EQ(Clip.FriendlyName, Source.FriendlyName);
	EXPECT_EQ(Clip.NetworkVersion, Source.NetworkVersion);
	EXPECT_EQ(Payload(FString(u"clip"), Clip.Chunks[Clip.HeaderChunkIndex].DataOffset, Clip.Chunks[Clip.HeaderChunkIndex].Size), Bytes(10, 1));

	ASSERT_EQ(Clip.DataChunks.Num(), Case.LastData - Case.FirstData + 1);
	for (int32 Number = 0; Number < Clip.DataChunks.Num(); ++Number)
	{
		const FLocalFileDataChunkRecord& Want = Source.DataChunks[Case.FirstData + Number];
		const FLocalFileDataChunkRecord& Got = Clip.DataChunks[Number];
		EXPECT_EQ(Got.Time1, Want.Time1);
		EXPECT_EQ(Got.Time2, Want.Time2);
		EXPECT_EQ(Payload(FString(u"clip"), Got.FileOffset, Got.DiskSize), Payload(FString(u"source"), Want.FileOffset, Want.DiskSize));
	}
	ASSERT_EQ(Clip.Checkpoints.Num(), static_cast<int32>(Case.Checkpoints.size()));
	for (int32 Number = 0; Number < Clip.Checkpoints.Num(); ++Number)
	{
		const FLocalFileEventRecord& Want = Source.Checkpoints[Case.Checkpoints[Number]];
		const FLocalFileEventRecord& Got = Clip.Checkpoints[Number];
		EXPECT_EQ(Got.Id, FString::Printf(u"checkpoint%d", Number));
		EXPECT_EQ(Got.Time1, Want.Time1);
		EXPECT_EQ(Got.Metadata, FString::Printf(u"%lld", FCString::Atoi64(*Want.Metadata) - Case.FirstData));
		EXPECT_EQ(Payload(FString(u"clip"), Got.FileOffset, Got.DiskSize), Payload(FString(u"source"), Want.FileOffset, Want.DiskSize));
	}
	ASSERT_EQ(Clip.Events.Num(), static_cast<int32>(Case.Events.size()));
	for (int32 Number = 0; Number < Clip.Events.Num(); ++Number)
	{
		EXPECT_EQ(Clip.Events[Number].Id, Source.Events[Case.Events[Number]].Id);
		EXPECT_EQ(Clip.Events[Number].Time1, Source.Events[Case.Events[Number]].Time1);
	}
	EXPECT_EQ(LocalFileReplayStartsAtCheckpoint(Clip), Case.StartMS > 0);
	EXPECT_FALSE(IFileManager::Get().FileExists(GetDemoFile(FString(u"clip")) + u".writing"));
}

INSTANTIATE_TEST_SUITE_P(Ranges, FClipRangeTest,
	::testing::Values(
		// From the checkpoint at 2 s (data chunk 2, 2..3 s) to the chunk that reaches 3.5 s.
		FClipCase{"InsideTheFirstCheckpointsStretch", 2500, 3500, 2, 3, {0}, {2, 3}, 2000, 4000},
		// Before the first checkpoint: from the source's start.
		FClipCase{"BeforeTheFirstCheckpoint", 500, 1500, 0, 1, {}, {0, 1}, 0, 2000},
		// Exactly at a checkpoint, to exactly a chunk's end.
		FClipCase{"FromACheckpointToAChunksEnd", 4000, 5000, 4, 4, {1}, {4}, 4000, 5000},
		// Past the end: the clip runs to the source's end; the last checkpoint, after every chunk, stays out.
		FClipCase{"ToPastTheEnd", 2000, 9000, 2, 5, {0, 1}, {2, 3, 4, 5}, 2000, 6000},
		FClipCase{"OneInstant", 3000, 3000, 2, 2, {0}, {2}, 2000, 3000},
		FClipCase{"TheWhole", 0, 6000, 0, 5, {0, 1}, {0, 1, 2, 3, 4, 5}, 0, 6000}),
	[](const ::testing::TestParamInfo<FClipCase>& Info) { return std::string(Info.param.Name); });

TEST_F(FReplayEditingTest, BadRangesAndSourcesAreRefusedWithoutWritingAnything)
{
	RecordSource(FString(u"source"));
	// A clip starts at its first checkpoint; nothing before it can be played.
	ASSERT_EQ(Clip(2500, 5500, false, FString(u"late")).Result, ELocalFileEditResult::Written);
	struct FBad
	{
		const char* Name;
		FString Source;
		uint32 From;
		uint32 To;
		ELocalFileEditResult Result;
		const char* MessagePart;
	};
	const FBad Cases[] = {
		{"reversed", FString(u"source"), 3000, 2000, ELocalFileEditResult::BadRange, "reversed"},
		{"past the end", FString(u"source"), 6001, 7000, ELocalFileEditResult::BadRange, "past the replay's end"},
		{"before a clip's first checkpoint", FString(u"late"), 1000, 3000, ELocalFileEditResult::BadRange, "before the replay's first checkpoint"},
		{"no such replay", FString(u"missing"), 0, 1000, ELocalFileEditResult::Unreadable, "cannot be opened"},
	};
	for (const FBad& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		FLocalFileClipOptions Options;
		Options.FromMS = Case.From;
		Options.ToMS = Case.To;
		const FLocalFileEditReport Report = ClipLocalFileReplay(*Streamer, GetDemoFile(Case.Source), GetDemoFile(FString(u"bad")), Options);
		EXPECT_EQ(Report.Result, Case.Result) << Report.Message.ToUtf8();
		EXPECT_NE(Report.Message.ToUtf8().find(Case.MessagePart), std::string::npos) << Report.Message.ToUtf8();
		EXPECT_FALSE(IFileManager::Get().FileExists(GetDemoFile(FString(u"bad"))));
	}

	// An existing clip is replaced only when asked; a clip never replaces its source.
	EXPECT_EQ(Clip(2500, 3500, false, FString(u"late")).Result, ELocalFileEditResult::DestinationExists);
	EXPECT_EQ(Clip(2500, 3500, false, FString(u"source")).Result, ELocalFileEditResult::DestinationExists);
	// A source whose recording never finished is refused: recovery first.
	TSharedPtr<FStreamer> Recorder = CreateStreamer();
	StartRecording(*Recorder, FString(u"live"), Bytes(10, 1));
	TSharedPtr<FStreamer> Streamer = CreateStreamer();
	EXPECT_EQ(ClipLocalFileReplay(*Streamer, GetDemoFile(FString(u"live")), GetDemoFile(FString(u"bad")), FLocalFileClipOptions()).Result, ELocalFileEditResult::StillRecording);
	Stop(*Recorder);
}

TEST_F(FReplayEditingTest, DeltaCheckpointsKeepTheirWholeChainBeforeTheClip)
{
	RecordSource(FString(u"source"));
	const FLocalFileEditReport Report = Clip(4500, 5000, true);
	ASSERT_EQ(Report.Result, ELocalFileEditResult::Written) << Report.Message.ToUtf8();
	const FLocalFileReplayInfo Clip = ReadIndex(FString(u"clip"));
	// checkpoint0 (2 s) leads up to checkpoint1 (4 s), the start; both come before the clip's data.
	ASSERT_EQ(Clip.Checkpoints.Num(), 2);
	EXPECT_EQ(Clip.Checkpoints[0].Time1, 2000u);
	EXPECT_EQ(Clip.Checkpoints[1].Time1, 4000u);
	EXPECT_EQ(Clip.Checkpoints[0].Metadata, FString(u"0"));
	EXPECT_EQ(Clip.Checkpoints[1].Metadata, FString(u"0"));
	EXPECT_EQ(Clip.DataChunks.Num(), 1);
}

TEST_F(FReplayEditingTest, ConversionKeepsEverythingAndReplacesTheSourceOnlyWhenAsked)
{
	RecordSource(FString(u"source"));
	const TArray<uint8> Before = ReadFile(GetDemoFile(FString(u"source")));
	const FLocalFileReplayInfo Source = ReadIndex(FString(u"source"));
	TSharedPtr<FStreamer> Streamer = CreateStreamer();
	FLocalFileConvertOptions Options;
	EXPECT_EQ(ConvertLocalFileReplay(*Streamer, GetDemoFile(FString(u"source")), GetDemoFile(FString(u"source")), Options).Result, ELocalFileEditResult::DestinationExists);
	// The plain streamer cannot store another form: refused, nothing changed.
	Options.Form.bCompressed = true;
	Options.bReplace = true;
	EXPECT_EQ(ConvertLocalFileReplay(*Streamer, GetDemoFile(FString(u"source")), GetDemoFile(FString(u"source")), Options).Result, ELocalFileEditResult::CodecFailed);
	EXPECT_EQ(ReadFile(GetDemoFile(FString(u"source"))), Before);
	EXPECT_FALSE(IFileManager::Get().FileExists(GetDemoFile(FString(u"source")) + u".writing"));

	// In place, in the same form: a rewritten file that holds the same replay.
	Options.Form = FLocalFilePayloadForm();
	ASSERT_EQ(ConvertLocalFileReplay(*Streamer, GetDemoFile(FString(u"source")), GetDemoFile(FString(u"source")), Options).Result, ELocalFileEditResult::Written);
	bool bValid = false;
	const FLocalFileReplayInfo After = ReadIndex(FString(u"source"), &bValid);
	ASSERT_TRUE(bValid);
	EXPECT_EQ(After.LengthInMS, Source.LengthInMS);
	EXPECT_EQ(After.FriendlyName, Source.FriendlyName);
	EXPECT_EQ(After.Timestamp, Source.Timestamp);
	EXPECT_EQ(After.DataChunks, Source.DataChunks);
	ASSERT_EQ(After.Checkpoints.Num(), Source.Checkpoints.Num());
	for (int32 Number = 0; Number < After.Checkpoints.Num(); ++Number)
	{
		EXPECT_EQ(After.Checkpoints[Number].Id, Source.Checkpoints[Number].Id);
		EXPECT_EQ(After.Checkpoints[Number].Metadata, Source.Checkpoints[Number].Metadata);
	}
	EXPECT_EQ(After.Events.Num(), Source.Events.Num());
}

TEST_F(FReplayEditingTest, EveryCallOfAClipFailsInTurnAndLeavesAWholeReplayOrNone)
{
	// In memory: the loop runs the clip some hundred times, each with its syncs.
	FInMemoryFileManager Disk;
	FScopedFileManagerOverride OnDisk(Disk);
	RecordSource(FString(u"source"));
	FFaultInjectingFileManager Faults(Disk);
	FScopedFileManagerOverride Installed(Faults);
	const FString Destination = GetDemoFile(FString(u"clip"));
	const int32 CallsBefore = Faults.GetTotalCallCount();
	ASSERT_EQ(Clip(2500, 4500).Result, ELocalFileEditResult::Written);
	const int32 CallCount = Faults.GetTotalCallCount() - CallsBefore;
	ASSERT_GT(CallCount, 5);

	int32 Failed = 0;
	for (int32 Call = 0; Call < CallCount; ++Call)
	{
		for (const bool bFromHereOn : {false, true})
		{
			for (const EFileFault Fault : {EFileFault::IOError, EFileFault::DiskFull})
			{
				SCOPED_TRACE(testing::Message() << "call " << Call << (bFromHereOn ? " on" : " once") << (Fault == EFileFault::DiskFull ? " full" : " io"));
				IFileManager::Get().Delete(Destination, false, false, true);
				Faults.FailCalls(Faults.GetTotalCallCount() + Call, bFromHereOn ? -1 : 1, Fault);
				const FLocalFileEditReport Report = Clip(2500, 4500);
				Faults.ClearFaults();
				if (Report.Result == ELocalFileEditResult::Written)
				{
					// The fault hit a call whose failure changes nothing.
					bool bValid = false;
					const FLocalFileReplayInfo Written = ReadIndex(FString(u"clip"), &bValid);
					EXPECT_TRUE(bValid);
					EXPECT_EQ(Written.DataChunks.Num(), 3);
					continue;
				}
				++Failed;
				// A failure after the rename (the folder's sync) leaves the whole clip in place.
				if (IFileManager::Get().FileExists(Destination))
				{
					bool bValid = false;
					const FLocalFileReplayInfo Left = ReadIndex(FString(u"clip"), &bValid);
					EXPECT_TRUE(bValid && !Left.bIsLive && Left.DataChunks.Num() == 3) << FString(LexToString(Report.Result)).ToUtf8() << ": " << Report.Message.ToUtf8();
				}
				if (!bFromHereOn)
				{
					EXPECT_FALSE(IFileManager::Get().FileExists(Destination + u".writing"));
				}
			}
		}
	}
	EXPECT_GT(Failed, CallCount);
}
