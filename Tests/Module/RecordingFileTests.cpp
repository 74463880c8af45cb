// The recording's own file: held open and locked from the start to the stop, so that everybody can
// tell it is being recorded; a recording whose file was deleted, moved or replaced stops at its
// next write and writes nothing more; a final head that cannot be written fails the stop.
#include "FaultInjectingFileManager.h"
#include "RecordingTestHelpers.h"

#include <filesystem>

// Follows one recording's file from start to stop and checks its lock, its live flag and its bytes
// when writing fails or the file is taken away. The tests share a pattern: record a header and
// usually one flushed data chunk, disturb the file or the file manager, cause one more write, and
// look at the error, the log and the disk. The two flags are read together: live and locked means
// being recorded, live but unlocked means abandoned, and neither means finished. The last test
// checks that a link in the demo folder does not lead writes outside it.
class FRecordingFileTest : public FRecordingTest
{
protected:
	// Calls FlushStream directly, so no long tick is needed to bring on a flush. On return nothing
	// is pending in the stream or the request queue, which the final head test relies on.
	void FlushSomeData(FStreamer& Streamer, uint32 TimeInMS, uint8 Seed)
	{
		Write(Streamer.GetStreamingArchive(), Bytes(40, Seed));
		Streamer.UpdateTotalDemoTime(TimeInMS);
		FRecordingTestAccess::Recording(Streamer).FlushStream(TimeInMS);
		WaitIdle(Streamer);
	}
};

TEST_F(FRecordingFileTest, TheRecordingHoldsItsFileLockedFromStartToStop)
{
	const FString Name(u"locked");
	TSharedPtr<FStreamer> Streamer = CreateStreamer();
	StartRecording(*Streamer, Name, Bytes(10, 1));
	EXPECT_TRUE(IFileManager::Get().IsFileLocked(GetDemoFile(Name)));

	// Another writer asking for the lock is refused; plain readers and writers are not.
	EXPECT_EQ(IFileManager::Get().CreateFileWriter(GetDemoFile(Name), FILEWRITE_Append | FILEWRITE_Lock), nullptr);
	EXPECT_NE(IFileManager::Get().CreateFileReader(GetDemoFile(Name)), nullptr);

	FlushSomeData(*Streamer, 1000, 2);
	// Checked again because the lock must outlast a flush, not just the start.
	EXPECT_TRUE(IFileManager::Get().IsFileLocked(GetDemoFile(Name)));
	Stop(*Streamer);
	EXPECT_FALSE(Streamer->HasError());
	EXPECT_FALSE(IFileManager::Get().IsFileLocked(GetDemoFile(Name)));
	bool bValid = false;
	const FLocalFileReplayInfo Info = ReadIndex(Name, &bValid);
	EXPECT_TRUE(bValid);
	EXPECT_FALSE(Info.bIsLive);
	EXPECT_EQ(Info.DataChunks.Num(), 1);
}

TEST_F(FRecordingFileTest, AFailedWriteReleasesTheLockSoTheFileShowsAbandoned)
{
	const FString Name(u"released");
	FFaultInjectingFileManager Faults;
	FScopedFileManagerOverride Installed(Faults);
	TSharedPtr<FStreamer> Streamer = CreateStreamer();
	StartRecording(*Streamer, Name, Bytes(10, 1));
	// Armed after the start, so the header is already in the file and the failing write is the
	// data chunk's.
	Faults.FailOperation(EFileOperation::Write);
	Write(Streamer->GetStreamingArchive(), Bytes(40, 2));
	Streamer->UpdateTotalDemoTime(1000);
	FRecordingTestAccess::Recording(*Streamer).FlushStream(1000);
	ASSERT_TRUE(TickUntil([&] { return Streamer->HasError(); }));
	WaitIdle(*Streamer);
	Faults.ClearFaults();
	EXPECT_FALSE(IFileManager::Get().IsFileLocked(GetDemoFile(Name)));
	bool bValid = false;
	// The live flag stays set because no stop ever finished the file. With the lock gone, others
	// can tell this replay from one still being recorded.
	EXPECT_TRUE(ReadIndex(Name, &bValid).bIsLive);
	EXPECT_TRUE(bValid);
}

// Deleted, moved away, or replaced by another file of the same name.
class FRecordingFileGoneTest : public FRecordingFileTest, public ::testing::WithParamInterface<int32>
{
};

TEST_P(FRecordingFileGoneTest, TheNextWriteFailsAndNothingMoreIsWritten)
{
	const FString Name(u"gone");
	const FString File = GetDemoFile(Name);
	const FString Elsewhere = GetDemoPath() + u"elsewhere.bin";
	FFinishedListener Finished;
	TSharedPtr<FStreamer> Streamer = CreateStreamer();
	StartRecording(*Streamer, Name, Bytes(10, 1));
	// Puts a data chunk in the file first, so that the recording is well under way when its file
	// disappears.
	FlushSomeData(*Streamer, 1000, 2);

	switch (GetParam())
	{
	case 0:
		ASSERT_TRUE(IFileManager::Get().Delete(File));
		break;
	case 1:
		ASSERT_TRUE(IFileManager::Get().Move(Elsewhere, File));
		break;
	default:
		ASSERT_TRUE(IFileManager::Get().Move(Elsewhere, File));
		// The 7 bytes are no replay at all. The recorder must notice that this is another file
		// than the one it opened, though the name matches.
		ASSERT_TRUE(WriteFile(File, Bytes(7, 9)));
		break;
	}
	// Both places are read because a write could go astray in two ways: through the path, into
	// whatever lies there now, or through the open handle, into the file that was moved.
	const TArray<uint8> AtPathBefore = ReadFile(File);
	const TArray<uint8> ElsewhereBefore = ReadFile(Elsewhere);

	Write(Streamer->GetStreamingArchive(), Bytes(40, 3));
	Streamer->UpdateTotalDemoTime(2000);
	// The 40 unflushed bytes make the stop write stream data before its final head. StopStreaming
	// is called directly since this stop is expected to end in an error.
	Streamer->StopStreaming();
	ASSERT_TRUE(TickUntil([&] { return Streamer->HasError(); }));
	WaitIdle(*Streamer);

	EXPECT_EQ(Streamer->GetLastError().GetCodeAs<ELocalFileReplayResult>(), ELocalFileReplayResult::FileWriter);
	// Exactly one line, although the stop had both the stream data and the final head to write:
	// after the first refusal nothing more is tried or reported.
	EXPECT_EQ(Log.Count(FString(u"FLocalFileNetworkReplayStreamer: the replay file ") + File +
							u" was deleted, moved or replaced while it was recorded; the recording stops and nothing more is written to it",
				  ELogVerbosity::Error),
		1);
	EXPECT_EQ(Finished.Heard.Num(), 0);
	EXPECT_FALSE(Streamer->IsStreaming());
	// Only the replaced case has a file at the path. In the other two the recorder must not create
	// a new one there.
	EXPECT_EQ(IFileManager::Get().FileExists(File), GetParam() == 2);
	EXPECT_EQ(ReadFile(File), AtPathBefore);
	EXPECT_EQ(ReadFile(Elsewhere), ElsewhereBefore);
}

INSTANTIATE_TEST_SUITE_P(DeletedMovedReplaced, FRecordingFileGoneTest, ::testing::Values(0, 1, 2),
	[](const ::testing::TestParamInfo<int32>& Info) { return std::string(Info.param == 0 ? "Deleted" : Info.param == 1 ? "Moved" : "Replaced"); });

TEST_F(FRecordingFileTest, AFinalHeadThatCannotBeWrittenFailsTheStop)
{
	const FString Name(u"unfinished");
	FFinishedListener Finished;
	FFaultInjectingFileManager Faults;
	FScopedFileManagerOverride Installed(Faults);
	TSharedPtr<FStreamer> Streamer = CreateStreamer();
	StartRecording(*Streamer, Name, Bytes(10, 1));
	FlushSomeData(*Streamer, 1000, 2);

	// Nothing left to flush: the final head is the only write of the stop.
	Faults.FailOperation(EFileOperation::Write);
	Streamer->StopStreaming();
	ASSERT_TRUE(TickUntil([&] { return Streamer->HasError(); }));
	WaitIdle(*Streamer);
	Faults.ClearFaults();

	EXPECT_EQ(Streamer->GetLastError().GetCodeAs<ELocalFileReplayResult>(), ELocalFileReplayResult::FileWriter);
	EXPECT_EQ(Log.Count("FLocalFileNetworkReplayStreamer::StopStreaming failed to finish the replay file.", ELogVerbosity::Error), 1);
	// Listeners must not hear that a replay is finished when its final head never reached the
	// file.
	EXPECT_EQ(Finished.Heard.Num(), 0);
	EXPECT_FALSE(Streamer->IsStreaming());
	bool bValid = false;
	const FLocalFileReplayInfo Info = ReadIndex(Name, &bValid);
	EXPECT_TRUE(bValid);
	EXPECT_TRUE(Info.bIsLive) << "a replay whose stop failed stays live, to be recovered";
	// The chunk flushed before the stop stays readable, so a failed stop costs only the final
	// head.
	EXPECT_EQ(Info.DataChunks.Num(), 1);
}

// A replay that is a symbolic link to a file outside the demo folder: no operation writes
// through it. The friendly-name change, the one that writes inside a file, refuses it as no
// replay; deleting, renaming and recording over it act on the link itself.
TEST_F(FRecordingFileTest, NothingWritesThroughALinkToAFileOutsideTheDemoFolder)
{
	// The demo path ends in a separator, so the first parent_path only strips that and the second
	// leaves the folder: "/x/Demos/" becomes "/x/Demos", then "/x". One step would put the file
	// inside the demo folder.
	const std::filesystem::path Outside = std::filesystem::path(GetDemoPath().ToUtf8()).parent_path().parent_path() / "outside-the-demo-folder.replay";
	FReplayFileBuilder Builder;
	Builder.FriendlyName = FString(u"outside");
	Builder.AddHeaderChunk(Bytes(10, 1));
	ASSERT_TRUE(Builder.WriteToFile(FString::FromUtf8(Outside.string().c_str())));
	const TArray<uint8> OutsideBytes = ReadFile(FString::FromUtf8(Outside.string().c_str()));
	// An existing entry is removed first because create_symlink fails on a path already in use.
	// Removing a link takes away the link and not the file it points to.
	auto Link = [&](const char16_t* Name) {
		const std::filesystem::path Path(GetDemoFile(FString(Name)).ToUtf8());
		std::filesystem::remove(Path);
		std::filesystem::create_symlink(Outside, Path);
	};
	TSharedPtr<FStreamer> Streamer = CreateStreamer();

	Link(u"link");
	// Empty until the callback has run, so the wait below can tell "no answer yet" from any
	// result. The callbacks write to these locals by reference, so each has to be awaited before
	// the test ends.
	std::optional<FRenameReplayResult> Renamed;
	Streamer->RenameReplayFriendlyName(FString(u"link"), FString(u"changed"), FRenameReplayCallback::CreateLambda([&](const FRenameReplayResult& R) { Renamed = R; }));
	ASSERT_TRUE(TickUntil([&] { return Renamed.has_value(); }));
	EXPECT_EQ(Renamed->Result, EStreamingOperationResult::ReplayNotFound);

	std::optional<FRenameReplayResult> Moved;
	Streamer->RenameReplay(FString(u"link"), FString(u"moved"), FRenameReplayCallback::CreateLambda([&](const FRenameReplayResult& R) { Moved = R; }));
	ASSERT_TRUE(TickUntil([&] { return Moved.has_value(); }));
	EXPECT_EQ(Moved->Result, EStreamingOperationResult::Success);
	// The renamed entry must still be a link: a rename that copied the contents would have left an
	// ordinary file here.
	EXPECT_TRUE(IFileManager::Get().IsSymbolicLink(GetDemoFile(FString(u"moved"))));

	std::optional<FDeleteFinishedStreamResult> Deleted;
	Streamer->DeleteFinishedStream(FString(u"moved"), FDeleteFinishedStreamCallback::CreateLambda([&](const FDeleteFinishedStreamResult& R) { Deleted = R; }));
	ASSERT_TRUE(TickUntil([&] { return Deleted.has_value(); }));
	EXPECT_EQ(Deleted->Result, EStreamingOperationResult::Success);
	// is_symlink looks at the entry itself and does not follow it, so a link left behind would be
	// seen whatever it points to.
	EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::path(GetDemoFile(FString(u"moved")).ToUtf8())));

	Link(u"recorded");
	StartRecording(*Streamer, FString(u"recorded"), Bytes(10, 2));
	Stop(*Streamer);
	// Recording over the link must leave an ordinary file in its place; writing through it would
	// have kept the link and changed the outside file.
	EXPECT_FALSE(IFileManager::Get().IsSymbolicLink(GetDemoFile(FString(u"recorded"))));

	// Checked once at the end, so it covers the friendly-name change, the rename, the delete and
	// the recording together.
	EXPECT_EQ(ReadFile(FString::FromUtf8(Outside.string().c_str())), OutsideBytes) << "the file outside the demo folder was written";
	std::filesystem::remove(Outside);
}
