// Recording events: unnamed events get ids of their own; a named event is updated in place while
// its chunk does not grow and moved to the end of the file when it does, so the file always holds
// one readable event per id; names compare ignoring case; events need a recording.
#include "RecordingTestHelpers.h"
#include "TransformingStreamer.h"

namespace
{
	// The one event of Info with this id (ignoring case), or null; fails the test on duplicates.
	const FLocalFileEventRecord* FindEvent(const FLocalFileReplayInfo& Info, const FString& Id)
	{
		const FLocalFileEventRecord* Found = nullptr;
		for (const FLocalFileEventRecord& Event : Info.Events)
		{
			if (Event.Id.Equals(Id, ESearchCase::IgnoreCase))
			{
				EXPECT_EQ(Found, nullptr) << "two events with the id " << Id.ToUtf8();
				Found = &Event;
			}
		}
		return Found;
	}

	TEST_F(FRecordingTest, UnnamedEventsAreNeverTheSameEvent)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, FString(u"unnamed"), Bytes(8, 1));
		const TArray<uint8> Data = Bytes(6, 2);
		Streamer->AddEvent(100, FString(u"kills"), FString(u"meta"), Data);
		Streamer->AddEvent(100, FString(u"kills"), FString(u"meta"), Data);
		WaitIdle(*Streamer);

		const FLocalFileReplayInfo Info = ReadIndex(FString(u"unnamed"));
		ASSERT_EQ(Info.Events.Num(), 2);
		EXPECT_NE(Info.Events[0].Id, Info.Events[1].Id);
		for (const FLocalFileEventRecord& Event : Info.Events)
		{
			EXPECT_TRUE(Event.Id.StartsWith(FString(u"unnamed_"), ESearchCase::CaseSensitive));
			EXPECT_EQ(Event.Group, FString(u"kills"));
			EXPECT_EQ(Event.Metadata, FString(u"meta"));
			EXPECT_EQ(Event.Time1, 100u);
			EXPECT_EQ(Event.Time2, 100u);
			EXPECT_EQ(ReadStored(FString(u"unnamed"), Event.FileOffset, Event.DiskSize), Data);
		}
		EXPECT_EQ(FAccess::CurrentInfo(*Streamer).Events, Info.Events);
	}

	TEST_F(FRecordingTest, ANamedEventIsUpdatedInPlaceUntilItGrowsAndThenMoved)
	{
		const FString Name(u"updates");
		const FString Id(u"updates_score");
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, Name, Bytes(8, 1));

		struct FStep
		{
			int32 PayloadSize;
			// The chunk the event must be in: its index in the chunk list.
			int32 ChunkIndex;
			// Chunks that must be cleared by then.
			TArray<int32> Cleared;
		};
		// Chunk 0 is the header. 10 bytes: new at 1; 5: over it, keeping its size; 20: moved to 2;
		// 15: over that one.
		const FStep Steps[] = {
			{10, 1, {}},
			{5, 1, {}},
			{20, 2, {1}},
			{15, 2, {1}},
		};
		int32 FirstBodySize = 0;
		for (int32 StepIndex = 0; StepIndex < 4; ++StepIndex)
		{
			const FStep& Step = Steps[StepIndex];
			SCOPED_TRACE(Step.PayloadSize);
			const TArray<uint8> Payload = Bytes(Step.PayloadSize, static_cast<uint8>(10 + StepIndex));
			const FString Meta = FString::Printf(u"version %d", StepIndex);
			Streamer->AddOrUpdateEvent(FString(u"score"), 1000 + StepIndex, FString(u"score"), Meta, Payload);
			WaitIdle(*Streamer);

			bool bValid = false;
			const FLocalFileReplayInfo Info = ReadIndex(Name, &bValid);
			ASSERT_TRUE(bValid);
			ASSERT_EQ(Info.Chunks.Num(), 1 + Step.ChunkIndex);
			for (const int32 Cleared : Step.Cleared)
			{
				EXPECT_EQ(Info.Chunks[Cleared].Type, ELocalFileChunkKind::Cleared);
			}
			ASSERT_EQ(Info.Events.Num(), 1);
			const FLocalFileEventRecord* Event = FindEvent(Info, Id);
			ASSERT_NE(Event, nullptr);
			EXPECT_EQ(Event->ChunkIndex, Step.ChunkIndex);
			EXPECT_EQ(Event->Metadata, Meta);
			EXPECT_EQ(Event->Time1, static_cast<uint32>(1000 + StepIndex));
			EXPECT_EQ(ReadStored(Name, Event->FileOffset, Event->DiskSize), Payload);
			if (StepIndex == 0)
			{
				FirstBodySize = Info.Chunks[1].Size;
			}
			if (StepIndex == 1)
			{
				// The size word still covers the first version's body.
				EXPECT_EQ(Info.Chunks[1].Size, FirstBodySize);
			}
			EXPECT_EQ(FAccess::CurrentInfo(*Streamer).Events, Info.Events);
		}
	}

	TEST_F(FRecordingTest, EventNamesDifferingInCaseAreTheSameEvent)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, FString(u"cases"), Bytes(8, 1));
		Streamer->AddOrUpdateEvent(FString(u"Goal"), 10, FString(u"g"), FString(u"one"), Bytes(8, 1));
		Streamer->AddOrUpdateEvent(FString(u"GOAL"), 20, FString(u"g"), FString(u"two"), Bytes(4, 2));
		Streamer->AddOrUpdateEvent(FString(u"goal"), 30, FString(u"g"), FString(u"three"), Bytes(30, 3));
		WaitIdle(*Streamer);

		const FLocalFileReplayInfo Info = ReadIndex(FString(u"cases"));
		ASSERT_EQ(Info.Events.Num(), 1);
		EXPECT_EQ(Info.Events[0].Metadata, FString(u"three"));
		EXPECT_EQ(Info.Events[0].Time1, 30u);
		EXPECT_EQ(ReadStored(FString(u"cases"), Info.Events[0].FileOffset, Info.Events[0].DiskSize), Bytes(30, 3));
	}

	TEST_F(FRecordingTest, EventsNeedARecording)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		Streamer->AddEvent(10, FString(u"g"), FString(), Bytes(4, 1));
		Streamer->AddOrUpdateEvent(FString(u"n"), 10, FString(u"g"), FString(), Bytes(4, 1));
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::AddEvent. Not recording.", ELogVerbosity::Warning), 1);
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::AddOrUpdateEvent. Not recording.", ELogVerbosity::Warning), 1);
		EXPECT_FALSE(Streamer->HasPendingFileRequests());
	}

	TEST_F(FRecordingTest, AnEncryptedEventStoresTheEncryptedSize)
	{
		TSharedPtr<FTransformingStreamer> Streamer = CreateTickedStreamer<FTransformingStreamer>();
		StartRecording(*Streamer, FString(u"sealed"), Bytes(8, 1));
		const TArray<uint8> Data = Bytes(12, 5);
		Streamer->AddOrUpdateEvent(FString(u"e"), 10, FString(u"g"), FString(), Data);
		WaitIdle(*Streamer);
		EXPECT_EQ(Streamer->CountCalls(ETransformHook::Compress), 0);

		const FLocalFileReplayInfo Info = ReadIndex(FString(u"sealed"));
		ASSERT_EQ(Info.Events.Num(), 1);
		EXPECT_EQ(Info.Events[0].DiskSize, Data.Num() + 1);
		TArray<uint8> Decrypted;
		EXPECT_TRUE(FTransformingStreamer::Decrypt(ReadStored(FString(u"sealed"), Info.Events[0].FileOffset, Info.Events[0].DiskSize), FTransformingStreamer::DefaultKey(), Decrypted));
		EXPECT_EQ(Decrypted, Data);
	}
}
