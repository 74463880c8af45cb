// Starting and stopping a stream: the new live file of a recording, automatic and absolute names,
// recording over an old replay, playback starts, refusals, the stop's refusals and its
// announcement, the encryption key's way into the file, and a streamer used for a second replay.
#include "FaultInjectingFileManager.h"
#include "RecordingTestHelpers.h"
#include "TransformingStreamer.h"

namespace
{
	// Opens the gate when the scope ends. An ASSERT that fails returns from the test at once, and
	// without this the request waiting at the gate would stay blocked for good.
	struct FGateOpener
	{
		// Shared, because the queued request keeps its own pointer and may still use the gate
		// after this object is gone.
		TSharedPtr<FTestGate> Gate = MakeShared<FTestGate>();
		~FGateOpener() { Gate->Open(); }
	};

	// Counts the announcements of finished replays for the life of the object.
	TEST_F(FRecordingTest, ARecordingStartsWithALiveHeadAloneAndThenWritesTheHeader)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		const TArray<uint8> Header = Bytes(20, 1);
		const std::optional<FStartStreamingResult> Started = Start(*Streamer, RecordParams(FString(u"fresh"), FString(u"My Replay")), &Header);
		ASSERT_TRUE(Started.has_value());
		EXPECT_EQ(Started->Result, EStreamingOperationResult::Success);
		EXPECT_TRUE(Started->bRecording);
		EXPECT_EQ(Streamer->GetStreamerState(), EReplayStreamerState::Recording);
		EXPECT_EQ(Streamer->GetCurrentStreamName(), FString(u"fresh"));
		EXPECT_TRUE(Streamer->IsLive());

		bool bHasFreeSpaceLine = false;
		const FString FreeSpacePrefix = FString(u"Writing replay to '") + GetDemoPath() + u"' with ";
		for (const FLogLine& Line : Log.GetLines())
		{
			// The amount of free space differs between machines, so only the text before and after
			// the number is compared. The |= keeps a match found on an earlier line.
			bHasFreeSpaceLine |= Line.Verbosity == ELogVerbosity::Log && Line.Message.StartsWith(FreeSpacePrefix, ESearchCase::CaseSensitive) && Line.Message.EndsWith(FString(u"MB free"));
		}
		EXPECT_TRUE(bHasFreeSpaceLine);

		// The start's completion comes before the header request has run: the file is its head.
		bool bValid = false;
		// The flag lets the reader take a file that has no header chunk yet. The playback test
		// below shows such a file being reported as corrupt when it is played.
		const FLocalFileReplayInfo Head = ReadIndex(FString(u"fresh"), &bValid, EReadReplayInfoFlags::AllowMissingHeader);
		ASSERT_TRUE(bValid);
		EXPECT_EQ(Head.Chunks.Num(), 0);
		EXPECT_TRUE(Head.bIsLive);
		EXPECT_EQ(Head.LengthInMS, 0u);
		EXPECT_EQ(Head.FriendlyName, FString(u"My Replay"));
		EXPECT_EQ(Head.NetworkVersion, 7u);
		EXPECT_EQ(Head.Changelist, 1234u);
		EXPECT_GT(Head.Timestamp.GetTicks(), 0);

		// Waiting lets the queued header request run, after which the same file must hold exactly
		// one chunk, the header at index 0.
		WaitIdle(*Streamer);
		const FLocalFileReplayInfo Info = ReadIndex(FString(u"fresh"), &bValid);
		ASSERT_TRUE(bValid);
		ASSERT_EQ(Info.Chunks.Num(), 1);
		EXPECT_EQ(Info.HeaderChunkIndex, 0);
		EXPECT_EQ(ReadStored(FString(u"fresh"), Info.Chunks[0].DataOffset, Info.Chunks[0].Size), Header);
		Stop(*Streamer);
	}

	TEST_F(FRecordingTest, AHeaderWrittenBeforeTheNextStartIsRecorded)
	{
		// After a finished recording the header archive is still saving, and a host may write the
		// next replay's header into it before it starts that replay: the start keeps it.
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, FString(u"earlier"), Bytes(12, 3));
		Stop(*Streamer);

		const TArray<uint8> Header = Bytes(16, 9);
		Write(Streamer->GetHeaderArchive(), Header);
		// No header is passed to Start, so the 16 bytes written above are the only ones that can
		// end up in the header chunk.
		const std::optional<FStartStreamingResult> Started = Start(*Streamer, RecordParams(FString(u"prefilled")));
		ASSERT_TRUE(Started.has_value());
		ASSERT_EQ(Started->Result, EStreamingOperationResult::Success);
		WaitIdle(*Streamer);

		bool bValid = false;
		const FLocalFileReplayInfo Info = ReadIndex(FString(u"prefilled"), &bValid);
		ASSERT_TRUE(bValid);
		ASSERT_EQ(Info.HeaderChunkIndex, 0);
		EXPECT_EQ(ReadStored(FString(u"prefilled"), Info.Chunks[0].DataOffset, Info.Chunks[0].Size), Header);
		Stop(*Streamer);
	}

	TEST_F(FRecordingTest, ARecordingWithoutANameGetsTheNextAutomaticName)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		// The file of the first pass stays in the folder, so the second recording cannot take
		// demo1 again and moves on to demo2.
		for (const TCHAR* Expected : {u"demo1", u"demo2"})
		{
			StartRecording(*Streamer, FString(), Bytes(8, 1));
			EXPECT_EQ(Streamer->GetCurrentStreamName(), FString(Expected));
			Stop(*Streamer);
			bool bValid = false;
			ReadIndex(FString(Expected), &bValid);
			EXPECT_TRUE(bValid) << FString(Expected).ToUtf8();
		}
	}

	TEST_F(FRecordingTest, AnEmptyAutomaticNameFailsTheStartAndNothingIsWrittenAnywhere)
	{
		// At most one replay is allowed and demo-old already fills that place, so a new name needs
		// the old file deleted. The delete fault set below prevents that, and the automatic name
		// comes back empty.
		FScopedReplayNamingConfig Config;
		Config.UseDateTime(true).MaxReplays(1);
		FReplayFileBuilder Old;
		Old.AddHeaderChunk(Bytes(4, 1));
		ASSERT_TRUE(Old.WriteToFile(GetDemoFile(FString(u"demo-old"))));

		FFaultInjectingFileManager Faults;
		FScopedFileManagerOverride Installed(Faults);
		// 1 << 40 bytes is 1 TiB for both values, so a lack of disk space cannot be what fails the
		// start.
		Faults.SetDiskSpace(1ull << 40, 1ull << 40);
		Faults.FailOperation(EFileOperation::Delete);

		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		const std::optional<FStartStreamingResult> Started = Start(*Streamer, RecordParams(FString()), nullptr);
		ASSERT_TRUE(Started.has_value());
		EXPECT_EQ(Started->Result, EStreamingOperationResult::Unspecified);
		EXPECT_FALSE(Started->bRecording);
		// The warning carries the path built from the empty name. That same path must not exist at
		// the end, because any write that ignored the failed start would land there.
		EXPECT_EQ(Log.Count(FString::Printf(u"FLocalFileNetworkReplayStreamer::StartStreaming. Invalid replay file name for recording: %s", GetDemoFile(FString())), ELogVerbosity::Warning), 1);
		// The failed start leaves the state at Recording and sets no error, so only the result
		// tells the host that nothing is being recorded. It also means the streamer has to be
		// stopped before it can start again.
		EXPECT_EQ(Streamer->GetStreamerState(), EReplayStreamerState::Recording);
		EXPECT_FALSE(Streamer->HasError());

		// The host goes on as if recording until it stops; none of it reaches a file.
		Write(Streamer->GetHeaderArchive(), Bytes(8, 2));
		Streamer->RefreshHeader();
		Write(Streamer->GetStreamingArchive(), Bytes(30, 3));
		Streamer->AddEvent(10, FString(u"g"), FString(u"m"), Bytes(4, 4));
		WaitIdle(*Streamer);
		Stop(*Streamer);
		EXPECT_FALSE(IFileManager::Get().FileExists(GetDemoFile(FString())));
		TArray<FString> Files;
		// The flags ask for files and not for directories, so the count covers every file directly
		// in the demo folder, under whatever name it was written.
		IFileManager::Get().FindFiles(Files, GetDemoPath() + u"*", true, false);
		EXPECT_EQ(Files.Num(), 1) << "only the old replay that could not be deleted";
	}

	TEST_F(FRecordingTest, AnAbsolutePathIsUsedAsGivenOnlyWithTheReplayExtension)
	{
		struct FCase
		{
			FString Path;
			bool bAccepted;
		};
		// The case of the extension does not matter, so UPPER.REPLAY is accepted. A path without
		// an extension or with another one is refused and is not completed with the right one.
		const FCase Cases[] = {
			{GetDemoPath() + u"elsewhere/with.replay", true},
			{GetDemoPath() + u"elsewhere/UPPER.REPLAY", true},
			{GetDemoPath() + u"elsewhere/without", false},
			{GetDemoPath() + u"elsewhere/other.txt", false},
		};
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(Case.Path.ToUtf8());
			TSharedPtr<FStreamer> Streamer = CreateStreamer();
			const TArray<uint8> Header = Bytes(12, 5);
			const std::optional<FStartStreamingResult> Started = Start(*Streamer, RecordParams(Case.Path), &Header);
			ASSERT_TRUE(Started.has_value());
			// Written after a refused start as well, where neither these bytes nor the header may
			// create a file.
			Write(Streamer->GetStreamingArchive(), Bytes(10, 1));
			WaitIdle(*Streamer);
			Stop(*Streamer);

			const FString InvalidNameWarning = FString::Printf(u"FLocalFileNetworkReplayStreamer::StartStreaming. Invalid replay file name for recording: %s", Case.Path);
			if (Case.bAccepted)
			{
				EXPECT_EQ(Started->Result, EStreamingOperationResult::Success);
				bool bValid = false;
				const FLocalFileReplayInfo Info = ReadIndex(Case.Path, &bValid);
				EXPECT_TRUE(bValid);
				EXPECT_EQ(Info.DataChunks.Num(), 1);
				// The log is not cleared between the cases, but the warning contains the path, so
				// each case counts only its own lines.
				EXPECT_EQ(Log.Count(InvalidNameWarning), 0);
			}
			else
			{
				EXPECT_EQ(Started->Result, EStreamingOperationResult::Unspecified);
				EXPECT_FALSE(Started->bRecording);
				EXPECT_EQ(Log.Count(InvalidNameWarning, ELogVerbosity::Warning), 1);
				EXPECT_FALSE(IFileManager::Get().FileExists(Case.Path));
			}
		}
	}

	TEST_F(FRecordingTest, RecordingOverAnOldReplayReplacesItAndWarnsOnlyWhenItWasLive)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		// Both passes use the same streamer and the same name, so the second one also records over
		// the finished file of the first, after the builder has replaced it with a live replay.
		for (const bool bOldIsLive : {false, true})
		{
			SCOPED_TRACE(bOldIsLive);
			FReplayFileBuilder Old;
			Old.bIsLive = bOldIsLive;
			Old.FriendlyName = FString(u"old");
			Old.AddHeaderChunk(Bytes(30, 1));
			Old.AddDataChunk(0, 1000, Bytes(50, 2));
			Old.AddEventChunk(FString(u"again_e"), FString(u"g"), FString(), 5, 5, Bytes(3, 3));
			ASSERT_TRUE(Old.WriteToFile(GetDemoFile(FString(u"again"))));
			// Cleared so that the count below covers this pass alone.
			Log.Clear();

			const TArray<uint8> Header = Bytes(9, 4);
			StartRecording(*Streamer, FString(u"again"), Header);
			EXPECT_EQ(Log.Count("StartStreaming is overwriting an existing live replay file.", ELogVerbosity::Warning), bOldIsLive ? 1 : 0);

			bool bValid = false;
			const FLocalFileReplayInfo Info = ReadIndex(FString(u"again"), &bValid);
			ASSERT_TRUE(bValid);
			EXPECT_TRUE(Info.bIsLive);
			EXPECT_EQ(Info.FriendlyName, FString(u"A friendly name"));
			// The old file held three chunks: a header, data and an event. A single chunk, with
			// the new header's bytes, shows that none of them was carried over.
			ASSERT_EQ(Info.Chunks.Num(), 1);
			EXPECT_EQ(ReadStored(FString(u"again"), Info.Chunks[0].DataOffset, Info.Chunks[0].Size), Header);
			Stop(*Streamer);
		}
	}

	TEST_F(FRecordingTest, AStartIsRefusedWhileStreamingOrWhileARequestIsActive)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();

		// A request that is only queued does not refuse the start; the start queues behind it.
		bool bQueuedRan = false;
		// The first function is the request's work and the second its completion. Nothing ticks
		// between here and the start, so the request is still waiting in the queue.
		FAccess::Enqueue(*Streamer, EQueuedLocalFileRequestType::EnumeratingStreams, []() {}, [&bQueuedRan]() { bQueuedRan = true; });
		std::optional<FStartStreamingResult> First;
		// Called directly and not through Start, because the checks below need the moment before
		// the first tick, when the start has been accepted but not completed.
		Streamer->StartStreaming(RecordParams(FString(u"twice")), FStartStreamingCallback::CreateLambda([&First](const FStartStreamingResult& Result) { First = Result; }));
		Write(Streamer->GetHeaderArchive(), Bytes(8, 1));
		// The state changes inside the call, before any request runs. This is what makes the next
		// start count as a second one.
		EXPECT_EQ(Streamer->GetStreamerState(), EReplayStreamerState::Recording);

		for (const bool bRecord : {true, false})
		{
			std::optional<FStartStreamingResult> Second;
			FStartStreamingParameters Params = bRecord ? RecordParams(FString(u"other")) : PlayParams(FString(u"other"));
			Streamer->StartStreaming(Params, FStartStreamingCallback::CreateLambda([&Second](const FStartStreamingResult& Result) { Second = Result; }));
			ASSERT_TRUE(Second.has_value()) << "a refusal answers before the call returns";
			EXPECT_EQ(Second->Result, EStreamingOperationResult::Unspecified);
			// A refusal reports the kind of start that was asked for, so a refused recording says
			// true here. A recording that failed over its name says false.
			EXPECT_EQ(Second->bRecording, bRecord);
		}
		// One line for each of the two refused starts, recording and playback alike.
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::StartStreaming. IsStreaming == true.", ELogVerbosity::Warning), 2);

		// The refusals must leave the first start alone: it still completes, behind the request
		// queued before it.
		ASSERT_TRUE(TickUntil([&First] { return First.has_value(); }));
		EXPECT_TRUE(bQueuedRan);
		EXPECT_EQ(First->Result, EStreamingOperationResult::Success);
		WaitIdle(*Streamer);
		Stop(*Streamer);

		FGateOpener Opener;
		TSharedPtr<FTestGate> Gate = Opener.Gate;
		// The work blocks at the gate, which keeps this request active for as long as the test
		// needs it.
		FAccess::Enqueue(*Streamer, EQueuedLocalFileRequestType::EnumeratingStreams, [Gate]() { Gate->Wait(); }, []() {});
		// Waiting for HasEntered makes sure the request is running and not just queued, since a
		// queued one would not refuse the start.
		ASSERT_TRUE(TickUntil([&Gate] { return Gate->HasEntered(); }));
		std::optional<FStartStreamingResult> WhileBusy;
		Streamer->StartStreaming(RecordParams(FString(u"busy")), FStartStreamingCallback::CreateLambda([&WhileBusy](const FStartStreamingResult& Result) { WhileBusy = Result; }));
		ASSERT_TRUE(WhileBusy.has_value());
		EXPECT_EQ(WhileBusy->Result, EStreamingOperationResult::Unspecified);
		EXPECT_TRUE(WhileBusy->bRecording);
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::StartStreaming. IsFileRequestInProgress == true.", ELogVerbosity::Warning), 1);
		// This refusal comes before the state is touched, so the streamer stays Idle and needs no
		// stop.
		EXPECT_EQ(Streamer->GetStreamerState(), EReplayStreamerState::Idle);
		// The gate must open before the wait for idle, which could otherwise never end. The opener
		// opens it once more at the end of the scope.
		Gate->Open();
		WaitIdle(*Streamer);
	}

	TEST_F(FRecordingTest, PlaybackStartsReportTheStateOfTheFile)
	{
		const TArray<uint8> Header = Bytes(24, 7);
		FReplayFileBuilder Good;
		Good.LengthInMS = 4000;
		Good.AddHeaderChunk(Header);
		Good.AddDataChunk(0, 4000, Bytes(40, 1));
		ASSERT_TRUE(Good.WriteToFile(GetDemoFile(FString(u"good"))));
		FReplayFileBuilder HeadOnly;
		// No chunk is added, so the file has a head that can be read but no header chunk.
		ASSERT_TRUE(HeadOnly.WriteToFile(GetDemoFile(FString(u"headonly"))));

		TSharedPtr<FStreamer> Streamer = CreateStreamer();

		// No name: answered before the call returns, silently, and nothing changes.
		Log.Clear();
		std::optional<FStartStreamingResult> NoName;
		Streamer->StartStreaming(PlayParams(FString()), FStartStreamingCallback::CreateLambda([&NoName](const FStartStreamingResult& Result) { NoName = Result; }));
		ASSERT_TRUE(NoName.has_value());
		EXPECT_EQ(NoName->Result, EStreamingOperationResult::ReplayNotFound);
		EXPECT_FALSE(NoName->bRecording);
		EXPECT_EQ(Streamer->GetStreamerState(), EReplayStreamerState::Idle);
		EXPECT_EQ(Log.CountAtOrAbove(ELogVerbosity::Warning), 0);
		// The answer has already been given, so no request may be left that could answer a second
		// time.
		EXPECT_FALSE(Streamer->HasPendingFileRequests());

		struct FCase
		{
			const TCHAR* Name;
			EStreamingOperationResult Expected;
		};
		// The three files are told apart by what they hold: nothing at all, a head without a
		// header, and a header with data.
		const FCase Cases[] = {
			{u"missing", EStreamingOperationResult::ReplayNotFound},
			{u"headonly", EStreamingOperationResult::ReplayCorrupt},
			{u"good", EStreamingOperationResult::Success},
		};
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(FString(Case.Name).ToUtf8());
			std::optional<FStartStreamingResult> Result;
			Streamer->StartStreaming(PlayParams(FString(Case.Name)), FStartStreamingCallback::CreateLambda([&Result](const FStartStreamingResult& InResult) { Result = InResult; }));
			EXPECT_FALSE(Result.has_value()) << "file work answers on a later frame";
			EXPECT_EQ(Streamer->GetStreamerState(), EReplayStreamerState::Playback);
			ASSERT_TRUE(TickUntil([&Result] { return Result.has_value(); }));
			EXPECT_EQ(Result->Result, Case.Expected);
			EXPECT_FALSE(Result->bRecording);
			// A failed playback start does not return the streamer to Idle by itself.
			EXPECT_EQ(Streamer->GetStreamerState(), EReplayStreamerState::Playback);
			if (Case.Expected == EStreamingOperationResult::Success)
			{
				// Success is told only once the header is in the header archive.
				EXPECT_EQ(FAccess::Header(*Streamer).GetBytes(), Header);
				// The position has to be at the start, because the host reads the header from
				// wherever the archive stands.
				EXPECT_EQ(Streamer->GetHeaderArchive()->Tell(), 0);
				// The total time comes from the length in the file's head, 4000 ms.
				EXPECT_EQ(Streamer->GetTotalDemoTime(), 4000u);
			}
			// Needed after the failed cases too: the state is still Playback, and the next start
			// would be refused as already streaming.
			Stop(*Streamer);
		}
	}

	TEST_F(FRecordingTest, StopRefusesOnANewStreamerAndOnASecondCall)
	{
		FFinishedListener Listener;
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		Streamer->StopStreaming();
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::StopStreaming. Not currently streaming.", ELogVerbosity::Log), 1);
		// A stop without a stream queues nothing, so it cannot produce a late announcement.
		EXPECT_FALSE(Streamer->HasPendingFileRequests());

		StartRecording(*Streamer, FString(u"stops"), Bytes(8, 1));
		Write(Streamer->GetStreamingArchive(), Bytes(20, 2));
		Streamer->UpdateTotalDemoTime(3000);
		Streamer->StopStreaming();
		// Counted before any tick, so all that the stop queued is still there. The second stop
		// must leave the number unchanged.
		const int32 Queued = FAccess::Queue(*Streamer).Num();
		EXPECT_EQ(Queued, 3) << "the last stream flush, the final head and the stop";
		Streamer->StopStreaming();
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::StopStreaming. Already called", ELogVerbosity::Log), 1);
		EXPECT_EQ(FAccess::Queue(*Streamer).Num(), Queued);
		// The stop is itself a queued request, and the streamer counts as streaming until that
		// request has completed.
		EXPECT_TRUE(Streamer->IsStreaming());

		// Nothing is flushed by the timer while the stop is pending.
		Write(Streamer->GetStreamingArchive(), Bytes(5, 3));
		ASSERT_TRUE(TickUntil([&] { return !Streamer->IsStreaming(); }, 30.0f));
		ASSERT_EQ(Listener.Heard.Num(), 1);
		EXPECT_EQ(Listener.Heard[0].Key, FString(u"stops"));
		EXPECT_EQ(Listener.Heard[0].Value, GetDemoFile(FString(u"stops")));
		// The five bytes written after the stop are thrown away with the archive and do not stay
		// behind for the next recording.
		EXPECT_EQ(Streamer->GetStreamingArchive()->TotalSize(), 0);

		bool bValid = false;
		const FLocalFileReplayInfo Info = ReadIndex(FString(u"stops"), &bValid);
		ASSERT_TRUE(bValid);
		EXPECT_FALSE(Info.bIsLive);
		EXPECT_EQ(Info.LengthInMS, 3000u);
		ASSERT_EQ(Info.DataChunks.Num(), 1);
		// 20 and not 25: the chunk holds what was in the archive when the stop was called, without
		// the five bytes written later.
		EXPECT_EQ(Info.DataChunks[0].MemorySize, 20);
		EXPECT_EQ(Info.DataChunks[0].Time2, 3000u);
	}

	TEST_F(FRecordingTest, StopBeforeTheStartCompletedCancelsEverything)
	{
		FFinishedListener Listener;
		for (const bool bRecord : {true, false})
		{
			SCOPED_TRACE(bRecord);
			TSharedPtr<FStreamer> Streamer = CreateStreamer();
			bool bCalled = false;
			Streamer->StartStreaming(bRecord ? RecordParams(FString(u"cancelled")) : PlayParams(FString(u"cancelled")),
				FStartStreamingCallback::CreateLambda([&bCalled](const FStartStreamingResult&) { bCalled = true; }));
			// No frame has been ticked, so the start request is still queued. The stop drops it
			// and ends the stream inside the call, unlike a stop after a completed start.
			Streamer->StopStreaming();
			EXPECT_FALSE(Streamer->IsStreaming());
			EXPECT_FALSE(Streamer->HasPendingFileRequests());
			// A few frames give a request that was wrongly kept the chance to run. The start's
			// callback must not be called, not even with a failure.
			TickFrames(5);
			EXPECT_FALSE(bCalled);
		}
		// One warning for each pass, the recording and the playback.
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::StopStreaming. Called while existing StartStreaming request wasn't finished", ELogVerbosity::Warning), 2);
		EXPECT_EQ(Listener.Heard.Num(), 0);
		// The recording's file is created by the start request, so a cancelled start leaves none
		// behind.
		EXPECT_FALSE(IFileManager::Get().FileExists(GetDemoFile(FString(u"cancelled"))));
	}

	TEST_F(FRecordingTest, StoppingAPlaybackWritesNothingButIsStillAnnounced)
	{
		FReplayFileBuilder Builder;
		Builder.AddHeaderChunk(Bytes(10, 1));
		Builder.AddDataChunk(0, 500, Bytes(10, 2));
		ASSERT_TRUE(Builder.WriteToFile(GetDemoFile(FString(u"watched"))));
		const TArray<uint8> Before = ReadFile(GetDemoFile(FString(u"watched")));

		FFinishedListener Listener;
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		const std::optional<FStartStreamingResult> Started = Start(*Streamer, PlayParams(FString(u"watched")));
		ASSERT_TRUE(Started.has_value());
		ASSERT_EQ(Started->Result, EStreamingOperationResult::Success);
		Stop(*Streamer);
		EXPECT_EQ(ReadFile(GetDemoFile(FString(u"watched"))), Before);
		// The listener hears of the end of a playback in the same form as that of a recording: the
		// stream name as key and the full path as value.
		ASSERT_EQ(Listener.Heard.Num(), 1);
		EXPECT_EQ(Listener.Heard[0].Key, FString(u"watched"));
		EXPECT_EQ(Listener.Heard[0].Value, GetDemoFile(FString(u"watched")));
		// The stop clears the stream name. Requests that run later therefore have no file to go
		// to.
		EXPECT_TRUE(Streamer->GetCurrentStreamName().IsEmpty());
	}

	TEST_F(FRecordingTest, AStopWhileAHeaderRefreshIsPendingStillWritesTheHeaderAndTheLastBytes)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, FString(u"late"), Bytes(10, 1));

		const TArray<uint8> LastBytes = Bytes(45, 2);
		Write(Streamer->GetStreamingArchive(), LastBytes);
		Streamer->UpdateTotalDemoTime(5000);
		// The refresh is asked for before its bytes exist. They are written next, and the stop
		// comes before either has been handled by a tick.
		Streamer->RefreshHeader();
		const TArray<uint8> NewHeader = Bytes(30, 3);
		Write(Streamer->GetHeaderArchive(), NewHeader);
		Streamer->StopStreaming();
		// Both conditions are needed: the stream may have ended while requests are still queued.
		ASSERT_TRUE(TickUntil([&] { return !Streamer->IsStreaming() && !Streamer->HasPendingFileRequests(); }));

		bool bValid = false;
		const FLocalFileReplayInfo Info = ReadIndex(FString(u"late"), &bValid);
		ASSERT_TRUE(bValid);
		EXPECT_FALSE(Info.bIsLive);
		EXPECT_EQ(Info.LengthInMS, 5000u);
		ASSERT_EQ(Info.DataChunks.Num(), 1);
		EXPECT_EQ(ReadStored(FString(u"late"), Info.DataChunks[0].FileOffset, Info.DataChunks[0].DiskSize), LastBytes);
		// Looked up through the index and not taken as chunk 0, because this is the second header
		// written to the file.
		const FLocalFileChunkRecord& HeaderChunk = Info.Chunks[Info.HeaderChunkIndex];
		EXPECT_EQ(ReadStored(FString(u"late"), HeaderChunk.DataOffset, HeaderChunk.Size), NewHeader);
		// The header comes first in the file although the stream bytes were written to their
		// archive earlier, so the last flush has to follow the header write.
		EXPECT_LT(HeaderChunk.StartOffset, Info.Chunks[Info.DataChunks[0].ChunkIndex].StartOffset);
		// Neither line may appear: the first would mean that the flush found the header still
		// outstanding, the second that the header write ran without any bytes.
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::FlushStream. Waiting on header upload."), 0);
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::WriteHeader. No header to upload"), 0);
		// This is the path of an empty stream name, where a write that ran after the stop had
		// cleared the name would show up.
		EXPECT_FALSE(IFileManager::Get().FileExists(GetDemoFile(FString())));
	}

	TEST_F(FRecordingTest, WritesQueuedWhileTheStopIsPendingRunAfterItAndTouchNoFile)
	{
		const FString Name(u"finished");
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, Name, Bytes(10, 1));
		const TArray<uint8> LastBytes = Bytes(20, 2);
		Write(Streamer->GetStreamingArchive(), LastBytes);
		Streamer->UpdateTotalDemoTime(1000);
		Streamer->StopStreaming();

		// The streamer still says Recording until the stop completes, so the host's next writes
		// queue behind the stop; when they run the stream name is gone.
		Streamer->AddOrUpdateEvent(FString(u"late"), 1000, FString(u"g"), FString(), Bytes(4, 3));
		Write(Streamer->GetStreamingArchive(), Bytes(9, 4));
		Write(Streamer->GetCheckpointArchive(), Bytes(12, 5));
		Streamer->FlushCheckpoint(1000);
		// Checks that the event and the checkpoint were really queued. If they had been refused at
		// once, the rest of the test would prove nothing.
		EXPECT_TRUE(Streamer->IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::UpdatingEvent));
		EXPECT_TRUE(Streamer->IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::WritingCheckpoint));
		ASSERT_TRUE(TickUntil([&] { return !Streamer->IsStreaming() && !Streamer->HasPendingFileRequests(); }));

		// Running without a stream name is not a failure for these late writes: they are dropped
		// and set no error.
		EXPECT_FALSE(Streamer->HasError());
		EXPECT_FALSE(IFileManager::Get().FileExists(GetDemoFile(FString())));
		bool bValid = false;
		const FLocalFileReplayInfo Info = ReadIndex(Name, &bValid);
		ASSERT_TRUE(bValid);
		EXPECT_FALSE(Info.bIsLive);
		EXPECT_EQ(Info.LengthInMS, 1000u);
		ASSERT_EQ(Info.DataChunks.Num(), 1);
		// Only the 20 bytes from before the stop are in the file. The nine later ones, the event
		// and the checkpoint have left no trace in it.
		EXPECT_EQ(ReadStored(Name, Info.DataChunks[0].FileOffset, Info.DataChunks[0].DiskSize), LastBytes);
		EXPECT_EQ(Info.Checkpoints.Num(), 0);
		EXPECT_EQ(Info.Events.Num(), 0);
	}

	TEST_F(FRecordingTest, TheKeyMadeAtTheStartIsHiddenWhileLiveAndWrittenAtTheStop)
	{
		TSharedPtr<FTransformingStreamer> Streamer = CreateTickedStreamer<FTransformingStreamer>();
		StartRecording(*Streamer, FString(u"secret"), Bytes(10, 1));
		EXPECT_EQ(Streamer->CountCalls(ETransformHook::MakeKey), 1);
		// The streamer holds the real key in memory during the whole recording, as only the copy
		// in the file is hidden.
		EXPECT_EQ(FAccess::CurrentInfo(*Streamer).EncryptionKey, FTransformingStreamer::DefaultKey());

		bool bValid = false;
		const FLocalFileReplayInfo Live = ReadIndex(FString(u"secret"), &bValid);
		ASSERT_TRUE(bValid);
		EXPECT_TRUE(Live.bEncrypted);
		EXPECT_TRUE(Live.bCompressed);
		TArray<uint8> Zeros;
		// The hidden key has the same number of bytes as the real one, so the stop can write the
		// key into the head without changing its size.
		Zeros.SetNumZeroed(FTransformingStreamer::DefaultKey().Num());
		EXPECT_EQ(Live.EncryptionKey, Zeros);

		Stop(*Streamer);
		const FLocalFileReplayInfo Final = ReadIndex(FString(u"secret"), &bValid);
		ASSERT_TRUE(bValid);
		EXPECT_FALSE(Final.bIsLive);
		EXPECT_EQ(Final.EncryptionKey, FTransformingStreamer::DefaultKey());
		// Writing the final head must not alter the key in memory either.
		EXPECT_EQ(FAccess::CurrentInfo(*Streamer).EncryptionKey, FTransformingStreamer::DefaultKey());
		// The final head has the length of the live one: the chunks did not move.
		EXPECT_EQ(Final.Chunks, Live.Chunks);
	}

	TEST_F(FRecordingTest, ASecondRecordingOnTheSameStreamerDescribesOnlyItsOwnFile)
	{
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, FString(u"first"), Bytes(10, 1));
		// The first recording leaves data, a checkpoint, an event and a running time in the
		// streamer. Whatever the second start failed to reset would show as a wrong count, offset
		// or number below.
		Write(Streamer->GetStreamingArchive(), Bytes(30, 2));
		Streamer->UpdateTotalDemoTime(1000);
		TickFrame(21.0f);
		WaitIdle(*Streamer);
		Write(Streamer->GetStreamingArchive(), Bytes(31, 3));
		Streamer->UpdateTotalDemoTime(2000);
		Write(Streamer->GetCheckpointArchive(), Bytes(50, 4));
		Streamer->FlushCheckpoint(2000);
		Streamer->AddOrUpdateEvent(FString(u"e"), 1500, FString(u"g"), FString(), Bytes(6, 5));
		Stop(*Streamer);
		// Taken once the first recording is finished, to prove that the second one does not write
		// into the earlier file.
		const TArray<uint8> FirstFile = ReadFile(GetDemoFile(FString(u"first")));

		const TArray<uint8> SecondHeader = Bytes(17, 6);
		const TArray<uint8> SecondBytes = Bytes(22, 7);
		StartRecording(*Streamer, FString(u"second"), SecondHeader);
		Write(Streamer->GetStreamingArchive(), SecondBytes);
		Streamer->UpdateTotalDemoTime(700);
		Write(Streamer->GetCheckpointArchive(), Bytes(40, 8));
		Streamer->FlushCheckpoint(700);
		Streamer->AddOrUpdateEvent(FString(u"e"), 600, FString(u"g"), FString(), Bytes(2, 9));
		Stop(*Streamer);

		EXPECT_EQ(ReadFile(GetDemoFile(FString(u"first"))), FirstFile);
		bool bValid = false;
		const FLocalFileReplayInfo Info = ReadIndex(FString(u"second"), &bValid);
		ASSERT_TRUE(bValid);
		// One chunk each for the header, the data, the checkpoint and the event.
		ASSERT_EQ(Info.Chunks.Num(), 4);
		EXPECT_EQ(Info.HeaderChunkIndex, 0);
		EXPECT_EQ(ReadStored(FString(u"second"), Info.Chunks[0].DataOffset, Info.Chunks[0].Size), SecondHeader);
		ASSERT_EQ(Info.DataChunks.Num(), 1);
		// The offsets start over. The first recording had taken 30 + 31 = 61 stream bytes and
		// reached 2000 ms, and a value kept from it would appear here or in Time1.
		EXPECT_EQ(Info.DataChunks[0].StreamOffset, 0);
		EXPECT_EQ(Info.DataChunks[0].Time1, 0u);
		EXPECT_EQ(Info.TotalStreamSize, SecondBytes.Num());
		ASSERT_EQ(Info.Checkpoints.Num(), 1);
		// The numbering of checkpoints starts over as well: a count kept from the first recording
		// would give checkpoint1.
		EXPECT_EQ(Info.Checkpoints[0].Id, FString(u"checkpoint0"));
		EXPECT_EQ(Info.Checkpoints[0].Metadata, FString(u"1"));
		ASSERT_EQ(Info.Events.Num(), 1);
		// The stored id is the stream name, an underscore and the given id, so "e" can be used
		// again in each recording without the two being confused.
		EXPECT_EQ(Info.Events[0].Id, FString(u"second_e"));
		// The index kept in memory while recording must match the one read back from the file,
		// entry by entry, since both describe the same chunks.
		const FLocalFileReplayInfo& Current = FAccess::CurrentInfo(*Streamer);
		EXPECT_EQ(Current.Chunks, Info.Chunks);
		EXPECT_EQ(Current.DataChunks, Info.DataChunks);
		EXPECT_EQ(Current.Checkpoints, Info.Checkpoints);
		EXPECT_EQ(Current.Events, Info.Events);
	}

	TEST_F(FRecordingTest, APlaybackOfAnUnusableFileDoesNotKeepThePreviousIndex)
	{
		FReplayFileBuilder Good;
		Good.LengthInMS = 9000;
		// The live flag, the length, the header and the data chunk are all set to values that
		// differ from an empty index, so anything kept after the next start can be noticed.
		Good.bIsLive = true;
		Good.AddHeaderChunk(Bytes(10, 1));
		Good.AddDataChunk(0, 9000, Bytes(10, 2));
		ASSERT_TRUE(Good.WriteToFile(GetDemoFile(FString(u"good"))));
		FReplayFileBuilder HeadOnly;
		ASSERT_TRUE(HeadOnly.WriteToFile(GetDemoFile(FString(u"broken"))));

		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		std::optional<FStartStreamingResult> Result = Start(*Streamer, PlayParams(FString(u"good")));
		ASSERT_TRUE(Result.has_value());
		ASSERT_EQ(Result->Result, EStreamingOperationResult::Success);
		EXPECT_TRUE(Streamer->IsLive());
		// The start of the next playback would be refused while this one is still streaming.
		Stop(*Streamer);

		Result = Start(*Streamer, PlayParams(FString(u"broken")));
		ASSERT_TRUE(Result.has_value());
		EXPECT_EQ(Result->Result, EStreamingOperationResult::ReplayCorrupt);
		// The failed start must reset the index and not just report the failure: otherwise the
		// streamer would go on describing a live replay of 9000 ms with one data chunk and the old
		// header, although another file was asked for.
		EXPECT_FALSE(FAccess::CurrentInfo(*Streamer).bIsValid);
		EXPECT_EQ(FAccess::CurrentInfo(*Streamer).DataChunks.Num(), 0);
		EXPECT_FALSE(Streamer->IsLive());
		EXPECT_EQ(Streamer->GetTotalDemoTime(), 0u);
		// The header archive is emptied too, so a host that reads it despite the failure does not
		// get the ten bytes of the previous replay.
		EXPECT_EQ(FAccess::Header(*Streamer).GetBytes().Num(), 0);
		Stop(*Streamer);
	}
}
