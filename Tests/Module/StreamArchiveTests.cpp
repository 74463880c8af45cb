// The byte archive behind the streamer's three archives, and the file access every replay reader
// and writer goes through.
#include "FaultInjectingFileManager.h"
#include "ModuleTestHost.h"

#include <fstream>
#include <iterator>
#include <string>

namespace
{
	using FAccess = FLocalFileStreamerTestAccess;

	class FStreamArchiveTest : public FModuleTestHost
	{
	};

	void MakeLoadingInPlace(FLocalFileStreamFArchive& Ar, TArray<uint8> Bytes)
	{
		Ar.SetIsLoading(true);
		Ar.SetBytes(std::move(Bytes));
	}

	void WriteFile(const FString& File, const std::string& Bytes)
	{
		std::ofstream Out(File.ToUtf8(), std::ios::binary | std::ios::trunc);
		Out << Bytes;
	}

	std::string ReadFile(const FString& File)
	{
		std::ifstream In(File.ToUtf8(), std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
	}

	std::string ReadAll(FArchive& Ar)
	{
		std::string Bytes(static_cast<size_t>(Ar.TotalSize()), '\0');
		Ar.Seek(0);
		Ar.Serialize(Bytes.data(), static_cast<int64>(Bytes.size()));
		return Bytes;
	}

	TEST_F(FStreamArchiveTest, ReadingToTheEndWorksAndOneByteMoreFailsWithoutMoving)
	{
		FLocalFileStreamFArchive Ar;
		MakeLoadingInPlace(Ar, {1, 2, 3, 4});
		uint8 Out[5] = {};
		Ar.Serialize(Out, 4);
		EXPECT_FALSE(Ar.IsError());
		EXPECT_EQ(Ar.Tell(), 4);
		EXPECT_EQ(Out[3], 4);

		Ar.Serialize(Out + 4, 1);
		EXPECT_TRUE(Ar.IsError());
		EXPECT_EQ(Ar.Tell(), 4);
		EXPECT_EQ(Out[4], 0) << "nothing copied";
		EXPECT_EQ(Log.Count("FLocalFileStreamFArchive::Serialize: Attempted to serialize past end of archive: Position = 4, Size=4, Requested = 1", ELogVerbosity::Error), 1);
		EXPECT_EQ(Log.CountAtOrAbove(ELogVerbosity::Warning), 1);
	}

	TEST_F(FStreamArchiveTest, ReadingAcrossTheEndOrANegativeCountCopiesNothing)
	{
		FLocalFileStreamFArchive Ar;
		MakeLoadingInPlace(Ar, {1, 2, 3, 4});
		Ar.Seek(2);
		uint8 Out[8] = {};
		Ar.Serialize(Out, 3);
		EXPECT_TRUE(Ar.IsError());
		EXPECT_EQ(Ar.Tell(), 2);
		EXPECT_EQ(Out[0], 0);
		EXPECT_EQ(Log.Count("FLocalFileStreamFArchive::Serialize: Attempted to serialize past end of archive: Position = 2, Size=4, Requested = 3"), 1);

		Ar.ClearError();
		Ar.Serialize(Out, -1);
		EXPECT_TRUE(Ar.IsError());
		EXPECT_EQ(Ar.Tell(), 2);
		EXPECT_EQ(Log.Count("FLocalFileStreamFArchive::Serialize: Attempted to serialize past end of archive: Position = 2, Size=4, Requested = -1"), 1);
	}

	TEST_F(FStreamArchiveTest, WritingOverwritesInsideAndGrowsOnlyByWhatPassesTheEnd)
	{
		FLocalFileStreamFArchive Ar;
		Ar.SetIsSaving(true);
		uint8 First[] = {1, 2, 3, 4};
		Ar.Serialize(First, 4);
		EXPECT_EQ(Ar.Tell(), 4);
		EXPECT_EQ(Ar.TotalSize(), 4);

		Ar.Seek(1);
		uint8 Inside[] = {7, 7};
		Ar.Serialize(Inside, 2);
		EXPECT_EQ(Ar.GetBytes(), TArray<uint8>({1, 7, 7, 4}));
		EXPECT_EQ(Ar.Tell(), 3);

		uint8 Across[] = {9, 9, 9};
		Ar.Serialize(Across, 3);
		EXPECT_EQ(Ar.GetBytes(), TArray<uint8>({1, 7, 7, 9, 9, 9}));
		EXPECT_EQ(Ar.Tell(), 6);
		EXPECT_FALSE(Ar.IsError());

		// Through the host's value operators too.
		uint32 Word = 0x01020304;
		Ar << Word;
		EXPECT_EQ(Ar.TotalSize(), 10);
		EXPECT_EQ(Ar.GetBytes()[6], 0x04) << "little-endian";
	}

	TEST_F(FStreamArchiveTest, AtEndNeedsTheEndFlagAndEveryByteRead)
	{
		FLocalFileStreamFArchive Ar;
		Ar.SetIsLoading(true);
		EXPECT_FALSE(Ar.AtEnd()) << "an empty archive waits for more data";
		Ar.SetEndOfReplay(true);
		EXPECT_TRUE(Ar.AtEnd());

		Ar.SetEndOfReplay(false);
		Ar.SetBytes({1, 2});
		uint8 Out[2];
		Ar.Serialize(Out, 2);
		EXPECT_FALSE(Ar.AtEnd()) << "all read but not flagged";
		Ar.Seek(1);
		Ar.SetEndOfReplay(true);
		EXPECT_FALSE(Ar.AtEnd());
		Ar.Serialize(Out, 1);
		EXPECT_TRUE(Ar.AtEnd());

		Ar.Reset();
		EXPECT_FALSE(Ar.IsEndOfReplay());
		EXPECT_EQ(Ar.Tell(), 0);
		EXPECT_EQ(Ar.TotalSize(), 0);
	}

	TEST_F(FStreamArchiveTest, SeekingOrWritingPastTheEndIsAnAssertionAndChangesNothing)
	{
		ExpectAssertionFailures(2);
		FLocalFileStreamFArchive Ar;
		Ar.SetIsSaving(true);
		Ar.SetBytes({1, 2, 3});
		Ar.Seek(2);
		Ar.Seek(4);
		EXPECT_EQ(FAssertionHandler::GetLastFailure(), FString("InPos <= Buffer.Num()"));
		EXPECT_EQ(Ar.Tell(), 2);
		Ar.Seek(3);
		EXPECT_EQ(Ar.Tell(), 3) << "the end itself is a valid position";

		FAccess::PlaceArchivePastItsEnd(Ar, 5);
		uint8 Byte = 9;
		Ar.Serialize(&Byte, 1);
		EXPECT_EQ(FAssertionHandler::GetLastFailure(), FString("ArchivePos <= Buffer.Num()"));
		EXPECT_EQ(Ar.GetBytes(), TArray<uint8>({1, 2, 3}));
		EXPECT_EQ(FAssertionHandler::GetFailureCount(), 2);
	}

	TEST_F(FStreamArchiveTest, ReaderOpensTheWholeFileOrNothing)
	{
		const TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
		const FString File = GetDemoFile(FString("a"));
		EXPECT_FALSE(FAccess::CreateReader(*Streamer, File).IsValid());

		WriteFile(File, "abcdef");
		const TSharedPtr<FArchive> Reader = FAccess::CreateReader(*Streamer, File);
		ASSERT_TRUE(Reader.IsValid());
		EXPECT_TRUE(Reader->IsLoading());
		EXPECT_EQ(Reader->TotalSize(), 6);
		EXPECT_EQ(ReadAll(*Reader), "abcdef");
	}

	TEST_F(FStreamArchiveTest, ReaderThroughTheFileCacheKeepsServingTheFirstContents)
	{
		const TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
		FAccess::ReadThroughFileCache(*Streamer) = true;
		const FString Missing = GetDemoFile(FString("missing"));
		const FString Empty = GetDemoFile(FString("empty"));
		const FString File = GetDemoFile(FString("cached"));
		WriteFile(Empty, "");
		WriteFile(File, "first");

		EXPECT_FALSE(FAccess::CreateReader(*Streamer, Missing).IsValid());
		EXPECT_FALSE(FAccess::CreateReader(*Streamer, Empty).IsValid());

		TSharedPtr<FArchive> Reader = FAccess::CreateReader(*Streamer, File);
		ASSERT_TRUE(Reader.IsValid());
		EXPECT_EQ(ReadAll(*Reader), "first");
		Reader.Reset();

		WriteFile(File, "changed on disk");
		// Names compare ignoring case.
		Reader = FAccess::CreateReader(*Streamer, File.ToUpper());
		ASSERT_TRUE(Reader.IsValid());
		EXPECT_EQ(ReadAll(*Reader), "first");

		// A missing file is looked for again on the next call.
		WriteFile(Missing, "late");
		Reader = FAccess::CreateReader(*Streamer, Missing);
		ASSERT_TRUE(Reader.IsValid());
		EXPECT_EQ(ReadAll(*Reader), "late");
		EXPECT_EQ(FAccess::CachedFileContents(*Streamer, Missing).Num(), 4);
	}

	TEST_F(FStreamArchiveTest, CachedContentsOfAFailedReadStayEmpty)
	{
		const TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
		const FString File = GetDemoFile(FString("unreadable"));
		WriteFile(File, "bytes");
		{
			FFaultInjectingFileManager Faults;
			FScopedFileManagerOverride Installed(Faults);
			Faults.FailOperation(EFileOperation::Read);
			EXPECT_EQ(FAccess::CachedFileContents(*Streamer, File).Num(), 0);
		}
		EXPECT_EQ(FAccess::CachedFileContents(*Streamer, File).Num(), 5) << "tried again once readable";
	}

	TEST_F(FStreamArchiveTest, WriterKeepsTheContentsAndOverwritesWhereItSeeks)
	{
		const TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
		const FString File = GetDemoFile(FString("kept"));
		WriteFile(File, "abc");
		{
			const TSharedPtr<FArchive> Writer = FAccess::CreateWriter(*Streamer, File);
			ASSERT_TRUE(Writer.IsValid());
			EXPECT_TRUE(Writer->IsSaving());
			EXPECT_EQ(Writer->Tell(), 3);
			EXPECT_EQ(Writer->TotalSize(), 3);
			char Tail = 'd';
			Writer->Serialize(&Tail, 1);

			// A reader can open the file while the writer holds it.
			Writer->Flush();
			const TSharedPtr<FArchive> Reader = FAccess::CreateReader(*Streamer, File);
			ASSERT_TRUE(Reader.IsValid());
			EXPECT_EQ(ReadAll(*Reader), "abcd");

			Writer->Seek(0);
			char Head = 'X';
			Writer->Serialize(&Head, 1);
			EXPECT_EQ(Writer->Tell(), 1);
		}
		EXPECT_EQ(ReadFile(File), "Xbcd");

		// A missing file is created.
		const FString Fresh = GetDemoFile(FString("fresh"));
		{
			const TSharedPtr<FArchive> Writer = FAccess::CreateWriter(*Streamer, Fresh);
			ASSERT_TRUE(Writer.IsValid());
			EXPECT_EQ(Writer->Tell(), 0);
		}
		EXPECT_EQ(ReadFile(Fresh), "");
	}

	TEST_F(FStreamArchiveTest, WriterForOverwriteReplacesTheContents)
	{
		const TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
		const FString File = GetDemoFile(FString("replaced"));
		WriteFile(File, "abcdef");
		{
			const TSharedPtr<FArchive> Writer = FAccess::CreateWriterForOverwrite(*Streamer, File);
			ASSERT_TRUE(Writer.IsValid());
			EXPECT_EQ(Writer->Tell(), 0);
			char Bytes[] = {'z', 'z'};
			Writer->Serialize(Bytes, 2);
		}
		EXPECT_EQ(ReadFile(File), "zz");
	}

	// Records the flags the streamer opens files with.
	class FFlagRecordingFileManager : public FFileManagerWrapper
	{
	public:
		std::unique_ptr<FArchive> CreateFileReader(const FString& Filename, uint32 ReadFlags) override
		{
			LastReadFlags = ReadFlags;
			return FFileManagerWrapper::CreateFileReader(Filename, ReadFlags);
		}
		std::unique_ptr<FArchive> CreateFileWriter(const FString& Filename, uint32 WriteFlags) override
		{
			LastWriteFlags = WriteFlags;
			return FFileManagerWrapper::CreateFileWriter(Filename, WriteFlags);
		}
		uint32 LastReadFlags = 0xFFFF;
		uint32 LastWriteFlags = 0xFFFF;
	};

	TEST_F(FStreamArchiveTest, FilesAreOpenedForSharedReadingAndWriting)
	{
		const TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
		const FString File = GetDemoFile(FString("flags"));
		WriteFile(File, "x");
		FFlagRecordingFileManager Recorder;
		FScopedFileManagerOverride Installed(Recorder);

		FAccess::CreateReader(*Streamer, File);
		EXPECT_EQ(Recorder.LastReadFlags, 0x04u);
		FAccess::CreateWriter(*Streamer, File);
		EXPECT_EQ(Recorder.LastWriteFlags, 0x18u);
		FAccess::CreateWriterForOverwrite(*Streamer, File);
		EXPECT_EQ(Recorder.LastWriteFlags, 0x10u);

		Recorder.LastReadFlags = 0xFFFF;
		FAccess::CachedFileContents(*Streamer, File);
		EXPECT_EQ(Recorder.LastReadFlags, 0x04u);
	}
}
