// Nothing recorded may be lost: every failed write stops the recording with its code as the last
// error and leaves the file readable as it was; a failed start touches no file; the compression
// and encryption hooks run in their order and their failures stop the recording; work queued by a
// streamer its owner let go, or at module shutdown, still reaches the file.
#include "FaultInjectingFileManager.h"
#include "RecordingTestHelpers.h"
#include "TransformingStreamer.h"

namespace
{
	// Records with a streamer while a write, a file, a hook or a start goes wrong, then checks the
	// reported error and the bytes left on disk. The parameterised test crosses each write kind
	// here with each fault kind: it records a small healthy replay, snapshots its index and bytes,
	// arms one fault, triggers one write and waits for the error. There the order matters: the
	// fault manager goes in before the recording starts, the fault is armed after the snapshot,
	// and it is cleared before the file is read back. The single tests reuse the
	// snapshot-and-compare idea for refused starts, foreign headers, failing hooks and queued
	// work.
	enum class EWrite : uint8
	{
		DataChunk,
		MovedHeader,
		Checkpoint,
		NewEvent,
		MovedEvent,
	};
	// The three differ in what still works afterwards. A moved file stays writable through an open
	// handle, so the recorder has to notice the move itself; a single failed write lets later
	// writes through; a full disk keeps refusing growth until the faults are cleared.
	enum class EFault : uint8
	{
		FileMovedAway,
		OneWriteFails,
		DiskFull,
	};

	// The text becomes part of a test name, where the test framework accepts only letters, digits
	// and underscores. The switch has no default, so a compiler can warn when a new enumerator is
	// left out.
	const char* ToText(EWrite Write)
	{
		switch (Write)
		{
		case EWrite::DataChunk: return "DataChunk";
		case EWrite::MovedHeader: return "MovedHeader";
		case EWrite::Checkpoint: return "Checkpoint";
		case EWrite::NewEvent: return "NewEvent";
		case EWrite::MovedEvent: return "MovedEvent";
		}
		return "?";
	}
	const char* ToText(EFault Fault)
	{
		switch (Fault)
		{
		case EFault::FileMovedAway: return "FileMovedAway";
		case EFault::OneWriteFails: return "OneWriteFails";
		case EFault::DiskFull: return "DiskFull";
		}
		return "?";
	}

	// The completion's own Error line; event writes have none.
	const char* CompletionError(EWrite Write)
	{
		switch (Write)
		{
		case EWrite::DataChunk: return "FLocalFileNetworkReplayStreamer::FlushStream failed.";
		case EWrite::MovedHeader: return "FLocalFileNetworkReplayStreamer::WriteHeader failed.";
		case EWrite::Checkpoint: return "FLocalFileNetworkReplayStreamer::FlushCheckpointInternal failed.";
		default: return nullptr;
		}
	}

	// What a reader sees must be what it saw before the failed write; whatever the write left at
	// the end may only be cleared chunks.
	void ExpectSameReplay(const FLocalFileReplayInfo& Before, const FLocalFileReplayInfo& After)
	{
		EXPECT_EQ(After.LengthInMS, Before.LengthInMS);
		EXPECT_EQ(After.bIsLive, Before.bIsLive);
		EXPECT_EQ(After.HeaderChunkIndex, Before.HeaderChunkIndex);
		EXPECT_EQ(After.DataChunks, Before.DataChunks);
		EXPECT_EQ(After.Checkpoints, Before.Checkpoints);
		EXPECT_EQ(After.Events, Before.Events);
		// The loop below runs over the later index only, so a chunk that vanished would go
		// unnoticed without this check. A fatal assertion leaves just this helper; the calling
		// test goes on.
		ASSERT_GE(After.Chunks.Num(), Before.Chunks.Num());
		for (int32 Index = 0; Index < After.Chunks.Num(); ++Index)
		{
			if (Index < Before.Chunks.Num())
			{
				EXPECT_EQ(After.Chunks[Index], Before.Chunks[Index]) << Index;
			}
			else
			{
				EXPECT_EQ(After.Chunks[Index].Type, ELocalFileChunkKind::Cleared) << Index;
			}
		}
	}

	class FRecordingWriteFailureTest : public FRecordingTest, public ::testing::WithParamInterface<std::tuple<EWrite, EFault>>
	{
	};

	// One run, traced for MovedEvent with OneWriteFails: event "ev" grows from 5 to 40 bytes, its
	// new chunk is appended, and the write that should retire the old chunk fails. The index read
	// afterwards must still show the 5-byte event, with the appended chunk cleared, and each
	// earlier byte must be unchanged.
	TEST_P(FRecordingWriteFailureTest, StopsTheRecordingAndLeavesTheFileAsItWas)
	{
		const EWrite Write = std::get<0>(GetParam());
		const EFault Fault = std::get<1>(GetParam());
		const FString Name(u"fault");

		// Installed first: the recording keeps the file it opens at its start.
		FFaultInjectingFileManager Faults;
		FScopedFileManagerOverride Installed(Faults);
		const FString MovedFile = GetDemoPath() + u"moved-away.bin";

		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		StartRecording(*Streamer, Name, Bytes(10, 1));
		// The qualification is needed because the local constant Write hides the fixture's method
		// of that name.
		FRecordingTest::Write(Streamer->GetStreamingArchive(), Bytes(30, 2));
		Streamer->UpdateTotalDemoTime(1000);
		// Ticking 21 seconds at once makes the streamer flush on its own; the assertion below on
		// one data chunk depends on it.
		TickFrame(21.0f);
		Streamer->AddOrUpdateEvent(FString(u"ev"), 500, FString(u"g"), FString(u"m"), Bytes(5, 3));
		// The snapshot is only valid once no request is pending; a write still under way would
		// land after it and look like damage done by the fault.
		WaitIdle(*Streamer);

		bool bValid = false;
		const FLocalFileReplayInfo Before = ReadIndex(Name, &bValid);
		ASSERT_TRUE(bValid);
		ASSERT_EQ(Before.DataChunks.Num(), 1);
		ASSERT_EQ(Before.Events.Num(), 1);
		// The raw bytes are kept besides the index because an index comparison would miss changes
		// in payloads and in anything the index does not hold.
		const TArray<uint8> BeforeBytes = ReadFile(GetDemoFile(Name));

		{
			switch (Fault)
			{
			case EFault::FileMovedAway:
				// Move takes the destination first. The file goes away from the demo path while
				// the recording is still holding it open.
				ASSERT_TRUE(IFileManager::Get().Move(MovedFile, GetDemoFile(Name)));
				break;
			case EFault::OneWriteFails:
			{
				// After the chunk's first words; a new event is one write, a moved one fails at
				// the retiring of its old chunk.
				const int32 Skip = Write == EWrite::NewEvent ? 0 : (Write == EWrite::MovedEvent ? 1 : 2);
				// Skip is how many writes still succeed, and 1 is how many fail after them. With
				// Skip at 2 the third write fails and the fourth works again, so whatever the
				// recorder does after the failure can reach the disk.
				Faults.FailOperation(EFileOperation::Write, Skip, 1);
				break;
			}
			case EFault::DiskFull:
				// The limit has to stay below the smallest payload written under it, the new
				// event's 20 bytes. With 11 bytes of growth a chunk can be begun but not
				// completed, whichever write kind is tested.
				Faults.SetGrowthByteLimit(11);
				break;
			}

			switch (Write)
			{
			case EWrite::DataChunk:
				// The second stream flush repeats the steps of the first, with the time raised to
				// 2000 so that the new chunk covers a later span.
				FRecordingTest::Write(Streamer->GetStreamingArchive(), Bytes(40, 4));
				Streamer->UpdateTotalDemoTime(2000);
				TickFrame(21.0f);
				break;
			case EWrite::MovedHeader:
				// The header grows from 10 to 25 bytes, too many for its present chunk, so it has
				// to be written to a new one. A header of 10 bytes or fewer would not exercise the
				// move.
				Streamer->RefreshHeader();
				FRecordingTest::Write(Streamer->GetHeaderArchive(), Bytes(25, 5));
				break;
			case EWrite::Checkpoint:
				FRecordingTest::Write(Streamer->GetCheckpointArchive(), Bytes(60, 6));
				Streamer->FlushCheckpoint(2000);
				break;
			case EWrite::NewEvent:
				Streamer->AddOrUpdateEvent(FString(u"new"), 1500, FString(u"g"), FString(), Bytes(20, 7));
				break;
			case EWrite::MovedEvent:
				// Uses the id recorded before the snapshot, and 40 bytes instead of 5, so this is
				// an update that outgrows its chunk. The NewEvent case uses an unknown id and has
				// no old chunk to retire.
				Streamer->AddOrUpdateEvent(FString(u"ev"), 1500, FString(u"g"), FString(), Bytes(40, 8));
				break;
			}
			// The failure is reported through ticking, so the error is awaited first; WaitIdle
			// then lets the remaining requests end before the faults are lifted and the file is
			// examined.
			ASSERT_TRUE(TickUntil([&] { return Streamer->HasError(); }));
			WaitIdle(*Streamer);
			Faults.ClearFaults();
			if (Fault == EFault::FileMovedAway)
			{
				EXPECT_EQ(Log.Count(FString(u"FLocalFileNetworkReplayStreamer: the replay file ") + GetDemoFile(Name) +
									  u" was deleted, moved or replaced while it was recorded; the recording stops and nothing more is written to it",
						  ELogVerbosity::Error),
					1);
				// Moved back so that the reads below find the recorded file under its usual name.
				// This has to follow WaitIdle, or a request still pending could find the file in
				// place again and write to it.
				ASSERT_TRUE(IFileManager::Get().Move(GetDemoFile(Name), MovedFile));
			}
		}

		EXPECT_EQ(Streamer->GetLastError().GetCodeAs<ELocalFileReplayResult>(), ELocalFileReplayResult::FileWriter);
		EXPECT_EQ(Streamer->GetLastError().GetEnumName(), FString(u"ELocalFileReplayResult"));
		EXPECT_EQ(Streamer->GetLastError().GetErrorContext(), FString(u"FileWriter"));
		EXPECT_FALSE(Streamer->IsStreaming());
		if (const char* Error = CompletionError(Write))
		{
			EXPECT_EQ(Log.Count(Error, ELogVerbosity::Error), 1);
		}

		const FLocalFileReplayInfo After = ReadIndex(Name, &bValid);
		ASSERT_TRUE(bValid);
		ExpectSameReplay(Before, After);
		const TArray<uint8> AfterBytes = ReadFile(GetDemoFile(Name));
		ASSERT_GE(AfterBytes.Num(), BeforeBytes.Num());
		// Stricter than the index comparison: even a rewritten size word or a retired old chunk
		// inside the earlier part would show here. Only bytes after the old end are free to
		// differ.
		EXPECT_EQ(Slice(AfterBytes, 0, BeforeBytes.Num()), BeforeBytes) << "nothing that was in the file may change";
		if (Fault == EFault::FileMovedAway)
		{
			// A file that was moved away may not even gain cleared chunks: the move must be
			// noticed before the first byte is written.
			EXPECT_EQ(AfterBytes.Num(), BeforeBytes.Num());
		}
		// The game thread's index was not told of the lost chunk either.
		EXPECT_EQ(FAccess::CurrentInfo(*Streamer).DataChunks, Before.DataChunks);
		EXPECT_EQ(FAccess::CurrentInfo(*Streamer).Events, Before.Events);
	}

	// Five writes times three faults give 15 tests, named like MovedEvent_OneWriteFails.
	INSTANTIATE_TEST_SUITE_P(EveryWriteAndFault, FRecordingWriteFailureTest,
		::testing::Combine(::testing::Values(EWrite::DataChunk, EWrite::MovedHeader, EWrite::Checkpoint, EWrite::NewEvent, EWrite::MovedEvent),
			::testing::Values(EFault::FileMovedAway, EFault::OneWriteFails, EFault::DiskFull)),
		[](const ::testing::TestParamInfo<std::tuple<EWrite, EFault>>& Info) { return std::string(ToText(std::get<0>(Info.param))) + "_" + ToText(std::get<1>(Info.param)); });

	TEST_F(FRecordingTest, AFileWithAHeaderTheStreamerDoesNotKnowStopsTheRecording)
	{
		const FString Name(u"foreign");
		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		// Started without a header, so the streamer knows of none in its file. That makes any
		// header found there later an unexpected one.
		const std::optional<FStartStreamingResult> Started = Start(*Streamer, RecordParams(Name));
		ASSERT_TRUE(Started.has_value());
		ASSERT_EQ(Started->Result, EStreamingOperationResult::Success);
		WaitIdle(*Streamer);

		// Someone else gave the file a header meanwhile.
		FReplayFileBuilder Foreign;
		Foreign.bIsLive = true;
		Foreign.AddHeaderChunk(Bytes(12, 1));
		ASSERT_TRUE(Foreign.WriteToFile(GetDemoFile(Name)));
		const TArray<uint8> BeforeBytes = ReadFile(GetDemoFile(Name));

		Streamer->RefreshHeader();
		Write(Streamer->GetHeaderArchive(), Bytes(20, 2));
		ASSERT_TRUE(TickUntil([&] { return Streamer->HasError(); }));
		// The code is InvalidReplayInfo and not FileWriter, because the write is refused on
		// account of what the file holds; no write was tried and failed.
		EXPECT_EQ(Streamer->GetLastError().GetCodeAs<ELocalFileReplayResult>(), ELocalFileReplayResult::InvalidReplayInfo);
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::WriteHeader - Current file already has unexpected header", ELogVerbosity::Error), 1);
		EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::WriteHeader failed.", ELogVerbosity::Error), 1);
		EXPECT_FALSE(Streamer->IsStreaming());
		EXPECT_EQ(ReadFile(GetDemoFile(Name)), BeforeBytes);
	}

	TEST_F(FRecordingTest, AStartThatCannotWriteItsFileTouchesNoFileAfterwards)
	{
		const FString Name(u"unwritable");
		FFaultInjectingFileManager Faults;
		FScopedFileManagerOverride Installed(Faults);
		// Only the first attempt to open a writer fails. Later attempts would succeed, which is
		// what gives the check for a missing file at the end its meaning.
		Faults.FailOperation(EFileOperation::CreateWriter, 0, 1);

		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		const TArray<uint8> Header = Bytes(10, 1);
		const std::optional<FStartStreamingResult> Started = Start(*Streamer, RecordParams(Name), &Header);
		ASSERT_TRUE(Started.has_value());
		// A failed start is told by the result and a warning alone: the streamer still counts as
		// recording and has no last error, so its owner may go on calling it.
		EXPECT_EQ(Started->Result, EStreamingOperationResult::Unspecified);
		EXPECT_TRUE(Started->bRecording);
		EXPECT_EQ(Log.Count(FString::Printf(u"StartStreaming was unable to write to the replay file: %s", GetDemoFile(Name)), ELogVerbosity::Warning), 1);
		EXPECT_EQ(Streamer->GetStreamerState(), EReplayStreamerState::Recording);
		EXPECT_FALSE(Streamer->HasError());

		// Writers open again now; the recording that has no file must not make one.
		Write(Streamer->GetStreamingArchive(), Bytes(20, 2));
		// Stream, checkpoint and event each have their own way to the file, so all three are
		// tried, and then the stop, which would write the final head.
		Write(Streamer->GetCheckpointArchive(), Bytes(20, 3));
		Streamer->FlushCheckpoint(100);
		Streamer->AddEvent(100, FString(u"g"), FString(), Bytes(3, 4));
		WaitIdle(*Streamer);
		Stop(*Streamer);
		EXPECT_FALSE(IFileManager::Get().FileExists(GetDemoFile(Name)));
		EXPECT_FALSE(Streamer->HasError());
	}

	TEST_F(FRecordingTest, AnOldReplayThatCannotBeDeletedIsNotRecordedInto)
	{
		const FString Name(u"kept");
		FReplayFileBuilder Old;
		Old.AddHeaderChunk(Bytes(30, 1));
		Old.AddDataChunk(0, 1000, Bytes(50, 2));
		ASSERT_TRUE(Old.WriteToFile(GetDemoFile(Name)));
		const TArray<uint8> OldBytes = ReadFile(GetDemoFile(Name));

		FFaultInjectingFileManager Faults;
		FScopedFileManagerOverride Installed(Faults);
		// Armed after the old replay is built and read. Starting a recording has to remove the old
		// file first, and that removal is what fails here.
		Faults.FailOperation(EFileOperation::Delete);

		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		const TArray<uint8> Header = Bytes(10, 3);
		const std::optional<FStartStreamingResult> Started = Start(*Streamer, RecordParams(Name), &Header);
		ASSERT_TRUE(Started.has_value());
		EXPECT_EQ(Started->Result, EStreamingOperationResult::Unspecified);
		EXPECT_TRUE(Started->bRecording);
		EXPECT_EQ(Log.Count(FString::Printf(u"StartStreaming was unable to write to the replay file: %s", GetDemoFile(Name)), ELogVerbosity::Warning), 1);
		Write(Streamer->GetStreamingArchive(), Bytes(20, 4));
		WaitIdle(*Streamer);
		Stop(*Streamer);
		// The old replay must survive whole, although the streamer was given a header, stream data
		// and a stop after the failed start.
		EXPECT_EQ(ReadFile(GetDemoFile(Name)), OldBytes);
	}

	TEST_F(FRecordingTest, RecordingCallsOnAPlaybackAreReportedAndWriteNothing)
	{
		const FString Name(u"played");
		const TArray<uint8> Header = Bytes(16, 1);
		FReplayFileBuilder Builder;
		Builder.LengthInMS = 2000;
		Builder.AddHeaderChunk(Header);
		Builder.AddDataChunk(0, 2000, Bytes(30, 2));
		ASSERT_TRUE(Builder.WriteToFile(GetDemoFile(Name)));
		const TArray<uint8> Before = ReadFile(GetDemoFile(Name));

		TSharedPtr<FStreamer> Streamer = CreateStreamer();
		const std::optional<FStartStreamingResult> Started = Start(*Streamer, PlayParams(Name));
		ASSERT_TRUE(Started.has_value());
		ASSERT_EQ(Started->Result, EStreamingOperationResult::Success);
		// Waits until some of the stream is loaded; with a size of 0 the later comparison against
		// Loaded would prove nothing.
		ASSERT_TRUE(TickUntil([&] { return Streamer->GetStreamingArchive()->TotalSize() > 0; }, 0.5f));
		const int64 Loaded = Streamer->GetStreamingArchive()->TotalSize();

		// Each is a broken caller contract; with the assertion reported, the played replay keeps
		// its length, its loaded bytes and its file.
		ExpectAssertionFailures(3);
		Streamer->UpdateTotalDemoTime(99000);
		EXPECT_EQ(Streamer->GetTotalDemoTime(), 2000u);
		FRecordingTestAccess::Recording(*Streamer).FlushStream(5000);
		EXPECT_EQ(FAssertionHandler::GetLastFailure(), FString(u"StreamAr.IsSaving()"));
		EXPECT_EQ(Streamer->GetStreamingArchive()->TotalSize(), Loaded);
		Streamer->RefreshHeader();
		WaitIdle(*Streamer);
		EXPECT_EQ(FAssertionHandler::GetFailureCount(), 3);
		EXPECT_EQ(FAccess::Header(*Streamer).GetBytes(), Header);
		EXPECT_FALSE(Streamer->HasError());
		EXPECT_EQ(ReadFile(GetDemoFile(Name)), Before);
		Stop(*Streamer);
	}

	TEST_F(FRecordingTest, TheHooksCompressThenEncryptAndTheStoredSizesShowIt)
	{
		const FString Name(u"coded");
		TSharedPtr<FTransformingStreamer> Streamer = CreateTickedStreamer<FTransformingStreamer>();
		const TArray<uint8> Header = Bytes(14, 1);
		StartRecording(*Streamer, Name, Header);
		// Forgets the calls made while starting, so that the list below begins with the stream's
		// first hook.
		Streamer->ClearCalls();

		const TArray<uint8> Stream = Bytes(33, 2);
		const TArray<uint8> Checkpoint = Bytes(21, 3);
		const TArray<uint8> EventData = Bytes(9, 4);
		Write(Streamer->GetStreamingArchive(), Stream);
		Streamer->UpdateTotalDemoTime(1000);
		Write(Streamer->GetCheckpointArchive(), Checkpoint);
		Streamer->FlushCheckpoint(1000);
		Streamer->AddEvent(1000, FString(u"g"), FString(), EventData);
		WaitIdle(*Streamer);

		const TArray<FTransformHookCall> Calls = Streamer->GetCalls();
		const ETransformHook ExpectedHooks[] = {ETransformHook::Compress, ETransformHook::Encrypt, ETransformHook::Compress, ETransformHook::Encrypt, ETransformHook::Encrypt};
		// Each input is the previous hook's output. Compression adds 4 bytes and encryption 1: the
		// stream goes 33 to 37 to 38, the checkpoint 21 to 25 to 26, and the event, only
		// encrypted, 9 to 10. The stream comes before the checkpoint although FlushCheckpoint is
		// the only flush asked for.
		const int32 ExpectedInputs[] = {33, 37, 21, 25, 9};
		ASSERT_EQ(Calls.Num(), 5);
		for (int32 Index = 0; Index < 5; ++Index)
		{
			EXPECT_EQ(Calls[Index].Hook, ExpectedHooks[Index]) << Index;
			EXPECT_EQ(Calls[Index].InputSize, ExpectedInputs[Index]) << Index;
		}

		Stop(*Streamer);
		bool bValid = false;
		const FLocalFileReplayInfo Info = ReadIndex(Name, &bValid);
		ASSERT_TRUE(bValid);
		EXPECT_TRUE(Info.bCompressed);
		EXPECT_TRUE(Info.bEncrypted);
		const TArray<uint8> Key = FTransformingStreamer::DefaultKey();
		// Undoes the hooks in reverse order: what was encrypted last is decrypted first, and only
		// then decompressed. Events pass false because they have no compressed layer.
		auto Decode = [&Key](const TArray<uint8>& Stored, bool bCompressed) {
			TArray<uint8> Plain;
			EXPECT_TRUE(FTransformingStreamer::Decrypt(Stored, Key, Plain));
			if (!bCompressed)
			{
				return Plain;
			}
			TArray<uint8> Decoded;
			EXPECT_TRUE(FTransformingStreamer::Decompress(Plain, Decoded));
			return Decoded;
		};

		// The header is stored as given.
		EXPECT_EQ(ReadStored(Name, Info.Chunks[Info.HeaderChunkIndex].DataOffset, Info.Chunks[Info.HeaderChunkIndex].Size), Header);
		ASSERT_EQ(Info.DataChunks.Num(), 1);
		// MemorySize is the plain size and DiskSize the one after both hooks. The chunk's own size
		// is larger again by 16 bytes, 54 in all, so it cannot be used as the payload size.
		EXPECT_EQ(Info.DataChunks[0].MemorySize, 33);
		EXPECT_EQ(Info.DataChunks[0].DiskSize, 33 + 4 + 1);
		EXPECT_EQ(Info.Chunks[Info.DataChunks[0].ChunkIndex].Size, 16 + 38);
		EXPECT_EQ(Decode(ReadStored(Name, Info.DataChunks[0].FileOffset, Info.DataChunks[0].DiskSize), true), Stream);
		ASSERT_EQ(Info.Checkpoints.Num(), 1);
		EXPECT_EQ(Info.Checkpoints[0].DiskSize, 21 + 4 + 1);
		EXPECT_EQ(Decode(ReadStored(Name, Info.Checkpoints[0].FileOffset, Info.Checkpoints[0].DiskSize), true), Checkpoint);
		ASSERT_EQ(Info.Events.Num(), 1);
		EXPECT_EQ(Info.Events[0].DiskSize, 9 + 1) << "events are encrypted, never compressed";
		EXPECT_EQ(Decode(ReadStored(Name, Info.Events[0].FileOffset, Info.Events[0].DiskSize), false), EventData);
	}

	TEST_F(FRecordingTest, AFailingHookStopsTheRecordingAndWritesNothing)
	{
		struct FCase
		{
			const char* Label;
			ETransformHook Hook;
			EWrite Write;
			ELocalFileReplayResult Code;
			const char* Warning;
		};
		// There is no row for event compression because events are not compressed. The checkpoint
		// rows expect a warning that names FlushStream, so only the completion's Error line tells
		// them from the stream rows; likewise the event row calls AddEvent but expects
		// AddOrUpdateEvent's warning.
		const FCase Cases[] = {
			{"stream compression", ETransformHook::Compress, EWrite::DataChunk, ELocalFileReplayResult::CompressBuffer, "FLocalFileNetworkReplayStreamer::FlushStream - CompressBuffer failed"},
			{"stream encryption", ETransformHook::Encrypt, EWrite::DataChunk, ELocalFileReplayResult::EncryptBuffer, "FLocalFileNetworkReplayStreamer::FlushStream - EncryptBuffer failed"},
			{"checkpoint compression", ETransformHook::Compress, EWrite::Checkpoint, ELocalFileReplayResult::CompressBuffer, "FLocalFileNetworkReplayStreamer::FlushStream - CompressBuffer failed"},
			{"checkpoint encryption", ETransformHook::Encrypt, EWrite::Checkpoint, ELocalFileReplayResult::EncryptBuffer, "FLocalFileNetworkReplayStreamer::FlushStream - EncryptBuffer failed"},
			{"event encryption", ETransformHook::Encrypt, EWrite::NewEvent, ELocalFileReplayResult::EncryptBuffer, "FLocalFileNetworkReplayStreamer::AddOrUpdateEvent - EncryptBuffer failed"},
		};
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(Case.Label);
			// The counts of exactly 1 below are per case, so lines logged by the case before must
			// go.
			Log.Clear();
			const FString Name = FString(Case.Label).Replace(FString(u" "), FString(u"-"));
			TSharedPtr<FTransformingStreamer> Streamer = CreateTickedStreamer<FTransformingStreamer>();
			StartRecording(*Streamer, Name, Bytes(10, 1));
			Write(Streamer->GetStreamingArchive(), Bytes(30, 2));
			Streamer->UpdateTotalDemoTime(1000);
			TickFrame(21.0f);
			WaitIdle(*Streamer);
			const TArray<uint8> BeforeBytes = ReadFile(GetDemoFile(Name));

			// Set only after a first chunk went through the same hooks, so the failure meets a
			// recording that already has data to lose.
			Streamer->FailHook(Case.Hook);
			switch (Case.Write)
			{
			case EWrite::DataChunk:
				Write(Streamer->GetStreamingArchive(), Bytes(30, 3));
				Streamer->UpdateTotalDemoTime(2000);
				TickFrame(21.0f);
				break;
			case EWrite::Checkpoint:
				Write(Streamer->GetCheckpointArchive(), Bytes(30, 4));
				Streamer->FlushCheckpoint(2000);
				break;
			default:
				Streamer->AddEvent(1500, FString(u"g"), FString(), Bytes(30, 5));
				break;
			}
			ASSERT_TRUE(TickUntil([&] { return Streamer->HasError(); }));
			WaitIdle(*Streamer);

			EXPECT_EQ(Streamer->GetLastError().GetCodeAs<ELocalFileReplayResult>(), Case.Code);
			EXPECT_EQ(Streamer->GetLastError().GetErrorContext(), FString(LexToString(Case.Code)));
			EXPECT_EQ(Log.Count(Case.Warning, ELogVerbosity::Warning), 1);
			if (const char* Error = CompletionError(Case.Write))
			{
				EXPECT_EQ(Log.Count(Error, ELogVerbosity::Error), 1);
			}
			else
			{
				// An event failure has no completion line, so no error at all may be logged; the
				// warning is its only trace in the log.
				EXPECT_EQ(Log.CountAtOrAbove(ELogVerbosity::Error), 0);
			}
			EXPECT_FALSE(Streamer->IsStreaming());
			// The whole file must be equal, with no cleared chunk allowed at the end: the hooks
			// run before anything is written, so their failure leaves nothing to clear up.
			EXPECT_EQ(ReadFile(GetDemoFile(Name)), BeforeBytes);
		}
	}

	TEST_F(FRecordingTest, QueuedWorkIsWrittenWhenTheOwnerLetsGoOrTheModuleShutsDown)
	{
		for (const bool bShutdown : {false, true})
		{
			SCOPED_TRACE(bShutdown);
			Log.Clear();
			const FString Name = bShutdown ? FString(u"shutdown") : FString(u"released");
			TSharedPtr<FStreamer> Streamer = CreateStreamer();
			StartRecording(*Streamer, Name, Bytes(10, 1));
			Write(Streamer->GetStreamingArchive(), Bytes(30, 2));
			Streamer->UpdateTotalDemoTime(1000);
			Write(Streamer->GetCheckpointArchive(), Bytes(20, 3));
			Streamer->FlushCheckpoint(1000);
			Streamer->AddOrUpdateEvent(FString(u"last"), 1000, FString(u"g"), FString(), Bytes(4, 4));
			// Drops the test's reference with the stream, checkpoint and event still queued; a
			// tick or WaitIdle before this would finish them and leave nothing to prove. The
			// factory has to keep the streamer alive from here.
			Streamer.Reset();

			if (bShutdown)
			{
				// Flush must finish the work without any tick from the test, since no more frames
				// come at a shutdown.
				GetFactory().Flush();
				EXPECT_FALSE(GetFactory().HasAnyPendingRequests());
			}
			else
			{
				// Ticked until its last request is done, then dropped.
				ASSERT_TRUE(TickUntil([this] { return FLocalFileFactoryTestAccess::Streamers(GetFactory()).Num() == 0; }));
				EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamingFactory::Tick. Stream was stopped early.", ELogVerbosity::Warning), 1);
			}

			bool bValid = false;
			const FLocalFileReplayInfo Info = ReadIndex(Name, &bValid);
			ASSERT_TRUE(bValid);
			EXPECT_EQ(Info.DataChunks.Num(), 1);
			EXPECT_EQ(Info.Checkpoints.Num(), 1);
			ASSERT_EQ(Info.Events.Num(), 1);
			// A named event's id is the replay name, an underscore and the given name, here
			// "released_last" or "shutdown_last".
			EXPECT_EQ(Info.Events[0].Id, Name + u"_last");
			EXPECT_EQ(Info.LengthInMS, 1000u);
		}
	}
}
