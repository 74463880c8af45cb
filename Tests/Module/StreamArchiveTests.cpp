// The byte archive behind the streamer's three archives, the playback stream built on it, and the
// file access every replay reader and writer goes through.
#include "FaultInjectingFileManager.h"
#include "ModuleTestHost.h"
#include "ReplayFileBuilder.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
	using FAccess = FLocalFileStreamerTestAccess;

	// A derived streamer whose files do not change while it runs, which the whole-file cache is for.
	class FFileCacheStreamer : public FLocalFileNetworkReplayStreamer
	{
	public:
		using FLocalFileNetworkReplayStreamer::FLocalFileNetworkReplayStreamer;
		using FLocalFileNetworkReplayStreamer::SetReadThroughFileCache;
	};

	// Adds nothing to the host fixture; it gives the archive tests a group name of their own.
	class FStreamArchiveTest : public FModuleTestHost
	{
	};

	// Takes the bytes by value and moves them on, so a caller's temporary isn't copied again on
	// its way into the archive.
	void MakeLoadingInPlace(FLocalFileStreamFArchive& Ar, TArray<uint8> Bytes)
	{
		Ar.SetIsLoading(true);
		Ar.SetBytes(std::move(Bytes));
	}

	// Writes through the standard library and not the file manager, so setting up a file neither
	// trips an injected fault nor shows up in recorded open flags. Binary mode keeps the bytes
	// exact, and earlier contents are cut off.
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

	// Goes back to the start first, so the result doesn't depend on where the archive stood.
	// Afterwards the archive stands at its end.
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

		// One byte past the end fails as a whole: the error flag is set, while the position stays
		// at 4 and the caller's buffer keeps its zero.
		Ar.Serialize(Out + 4, 1);
		EXPECT_TRUE(Ar.IsError());
		EXPECT_EQ(Ar.Tell(), 4);
		EXPECT_EQ(Out[4], 0) << "nothing copied";
		EXPECT_EQ(Log.Count("FLocalFileStreamFArchive::Serialize: Attempted to serialize past end of archive: Position = 4, Size=4, Requested = 1", ELogVerbosity::Error), 1);
		// Counts everything from Warning up, so a second message about the same failure would be
		// caught as well.
		EXPECT_EQ(Log.CountAtOrAbove(ELogVerbosity::Warning), 1);
	}

	TEST_F(FStreamArchiveTest, ReadingAcrossTheEndOrANegativeCountCopiesNothing)
	{
		FLocalFileStreamFArchive Ar;
		MakeLoadingInPlace(Ar, {1, 2, 3, 4});
		Ar.Seek(2);
		uint8 Out[8] = {};
		// From position 2 three bytes would reach 5 in an archive of 4. The two bytes that do
		// exist are not handed out either: a read is all or nothing.
		Ar.Serialize(Out, 3);
		EXPECT_TRUE(Ar.IsError());
		EXPECT_EQ(Ar.Tell(), 2);
		EXPECT_EQ(Out[0], 0);
		EXPECT_EQ(Log.Count("FLocalFileStreamFArchive::Serialize: Attempted to serialize past end of archive: Position = 2, Size=4, Requested = 3"), 1);

		// The error stays set until cleared, so without this the next check would pass on the
		// first failure alone.
		Ar.ClearError();
		// A negative count needs its own check: 2 + -1 gives 1, which lies inside the four bytes
		// and would pass a plain comparison with the end.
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
		// A write at 1 of two bytes ends at 3, inside the four held, so the size stays and the
		// last byte is untouched.
		Ar.Serialize(Inside, 2);
		EXPECT_EQ(Ar.GetBytes(), TArray<uint8>({1, 7, 7, 4}));
		EXPECT_EQ(Ar.Tell(), 3);

		uint8 Across[] = {9, 9, 9};
		// From position 3 the three bytes end at 6: the first replaces the old byte 3 and only the
		// other two make the archive grow.
		Ar.Serialize(Across, 3);
		EXPECT_EQ(Ar.GetBytes(), TArray<uint8>({1, 7, 7, 9, 9, 9}));
		EXPECT_EQ(Ar.Tell(), 6);
		EXPECT_FALSE(Ar.IsError());

		// Through the host's value operators too.
		uint32 Word = 0x01020304;
		Ar << Word;
		EXPECT_EQ(Ar.TotalSize(), 10);
		// The word's lowest byte stands first, at index 6, where the earlier writes ended.
		EXPECT_EQ(Ar.GetBytes()[6], 0x04) << "little-endian";
	}

	// Bytes the archive holds stay where they are while it grows and while read bytes are dropped:
	// a host writing into a recording that cannot flush for a while never waits for a copy of
	// all it wrote, and playback never moves the chunks it keeps.
	TEST_F(FStreamArchiveTest, GrowingAndDroppingNeverMoveTheBytesHeld)
	{
		FLocalFileStreamFArchive Ar;
		Ar.SetIsSaving(true);
		TArray<uint8> Expected;
		// 16391 bytes, a size that doesn't divide the pieces evenly, so writes keep crossing their
		// seams. 300 of them make 4,917,300 bytes, enough for several pieces.
		const TArray<uint8> Block = FReplayFileBuilder::Payload(16 * 1024 + 7);
		TArray<const uint8*> FirstPieces;
		for (int32 Write = 0; Write < 300; ++Write)
		{
			TArray<uint8> Copy = Block;
			// Stamps each block with its number (modulo 256), so a block that is lost or out of
			// order shows up when the contents are compared.
			Copy[0] = static_cast<uint8>(Write);
			Ar.Serialize(Copy.GetData(), Copy.Num());
			Expected.Append(Copy);
			const TArray<const uint8*> Pieces = FAccess::HeldPieces(Ar);
			// Compares only the pieces known from the previous write. New ones may be added at the
			// end, but the address of an earlier one must not change.
			for (int32 Index = 0; Index < FirstPieces.Num(); ++Index)
			{
				ASSERT_EQ(Pieces[Index], FirstPieces[Index]) << "piece " << Index << " moved at write " << Write;
			}
			FirstPieces = Pieces;
		}
		ASSERT_GT(FirstPieces.Num(), 3);
		EXPECT_EQ(Ar.TotalSize(), Expected.Num());

		// Overwriting across the pieces' seams, and reading back across them.
		const int64 Seam = 1024 * 1024;
		// The first patch puts three of its six bytes on each side of the 1 MiB mark, the second
		// one before and five after the 2 MiB mark, and the third lies wholly before the 3 MiB
		// mark.
		for (const int64 At : {Seam - 3, 2 * Seam - 1, Seam * 3 - 5000})
		{
			Ar.Seek(At);
			uint8 Patch[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
			Ar.Serialize(Patch, sizeof(Patch));
			// The same patch goes into the plain array, which stays the reference for the contents
			// until the pieces are taken out at the end.
			std::memcpy(Expected.GetData() + At, Patch, sizeof(Patch));
		}
		EXPECT_EQ(Ar.GetBytes(), Expected);

		FLocalFileStreamFArchive Reader;
		MakeLoadingInPlace(Reader, TArray<uint8>());
		for (int32 Chunk = 0; Chunk < 6; ++Chunk)
		{
			// Six chunks of 300000 bytes, each with its own seed, so that bytes of one chunk can't
			// pass for those of another.
			Reader.AppendBytes(FReplayFileBuilder::Payload(300000, static_cast<uint8>(Chunk)));
		}
		TArray<uint8> All = Reader.GetBytes();
		const TArray<const uint8*> Before = FAccess::HeldPieces(Reader);
		TArray<uint8> Out;
		Out.SetNumUninitialized(450000);
		// 450000 bytes cover the first chunk and half of the second, so this one read has to cross
		// a seam.
		Reader.Serialize(Out.GetData(), Out.Num());
		EXPECT_TRUE(TArray<uint8>(All.GetData(), Out.Num()) == Out) << "a read across a seam";
		// Dropping a whole chunk and part of the next keeps the rest where it is.
		Reader.DropReadBytes(400000);
		EXPECT_EQ(Reader.Tell(), 50000);
		EXPECT_EQ(Reader.TotalSize(), All.Num() - 400000);
		const TArray<const uint8*> After = FAccess::HeldPieces(Reader);
		// Only the first chunk, 300000 bytes, lies wholly inside the 400000 dropped. The second
		// has lost its first 100000 but is still held as one piece, so one piece fewer remains.
		ASSERT_EQ(After.Num(), Before.Num() - 1);
		for (int32 Index = 0; Index < After.Num(); ++Index)
		{
			// The remaining pieces keep their addresses, the partly dropped one included: what is
			// dropped from it is skipped, not moved away.
			EXPECT_EQ(After[Index], Before[Index + 1]);
		}
		EXPECT_TRUE(Reader.GetBytes() == TArray<uint8>(All.GetData() + 400000, All.Num() - 400000));
		uint8 Next = 0;
		Reader.Serialize(&Next, 1);
		// The reader had consumed 450000 bytes before the drop, so the next one is still byte
		// 450000 of the original stream.
		EXPECT_EQ(Next, All[450000]);
		EXPECT_FALSE(Reader.IsError());

		// Taken out as pieces, the bytes are the same; the archive starts over empty.
		const TArray<TArray<uint8>> Taken = Ar.TakeSegments();
		TArray<uint8> Joined;
		for (const TArray<uint8>& Piece : Taken)
		{
			Joined.Append(Piece);
		}
		EXPECT_EQ(Joined, Expected);
		EXPECT_EQ(Ar.TotalSize(), 0);
		EXPECT_EQ(Ar.Tell(), 0);
	}

	// Shared bytes are read where they are and never written: a write over them, and every way of
	// taking the bytes out, leaves their other holder's bytes as they were.
	TEST_F(FStreamArchiveTest, SharedBytesAreReadInPlaceAndNeverChanged)
	{
		const TSharedPtr<const TArray<uint8>> First = MakeShared<const TArray<uint8>>(FReplayFileBuilder::Payload(1000, 1));
		const TSharedPtr<const TArray<uint8>> Second = MakeShared<const TArray<uint8>>(FReplayFileBuilder::Payload(500, 2));
		// A separate copy taken before any use. Comparing against First itself would hide a change
		// made through the archive.
		const TArray<uint8> FirstBefore = *First;
		TArray<uint8> Expected = *First;
		Expected.Append(*Second);

		enum class EUse
		{
			Read,
			Overwrite,
			Append,
			TakeBytes,
			TakeSegments,
		};
		// Each use gets a new archive over the same two shared arrays, so harm done by one use
		// would also show in the rounds after it.
		for (const EUse Use : {EUse::Read, EUse::Overwrite, EUse::Append, EUse::TakeBytes, EUse::TakeSegments})
		{
			SCOPED_TRACE(static_cast<int32>(Use));
			FLocalFileStreamFArchive Ar;
			Ar.SetIsLoading(true);
			Ar.AppendSharedBytes(First);
			Ar.AppendSharedBytes(Second);
			// An empty array must add no piece, so two pieces are expected below and not three.
			Ar.AppendSharedBytes(MakeShared<const TArray<uint8>>());
			EXPECT_EQ(Ar.TotalSize(), 1500);
			const TArray<const uint8*> Pieces = FAccess::HeldPieces(Ar);
			ASSERT_EQ(Pieces.Num(), 2) << "no piece for no bytes";
			EXPECT_EQ(Pieces[0], First->GetData()) << "not copied";

			const bool bWrites = Use == EUse::Overwrite || Use == EUse::Append;
			if (bWrites)
			{
				// The bytes are attached while loading; the archive is then switched to saving, as
				// the two writing uses need it.
				Ar.SetIsLoading(false);
				Ar.SetIsSaving(true);
			}
			else if (Use != EUse::Read)
			{
				// Taken from a start offset inside the first piece.
				Ar.Seek(100);
				Ar.DropReadBytes(100);
				// The reference loses the same 100 bytes. Taking the bytes out has to start at the
				// offset inside the first piece, not at the beginning of the shared array.
				Expected.RemoveAt(0, 100);
			}

			TArray<uint8> Seen;
			uint8 Written[] = {9, 9, 9, 9};
			switch (Use)
			{
			case EUse::Read:
				Seen = Ar.GetBytes();
				break;
			case EUse::Overwrite:
			case EUse::Append:
			{
				// Across the seam of the two pieces, or after the last.
				const int64 At = Use == EUse::Overwrite ? 998 : Ar.TotalSize();
				// At 998 the four bytes cover the last two of the first array and the first two of
				// the second; at 1500 they all come after both.
				Ar.Seek(At);
				Ar.Serialize(Written, sizeof(Written));
				// Grows the reference only if the write passes the end: 1002 leaves it at 1500,
				// while the append makes it 1504.
				Expected.SetNum(std::max<int32>(Expected.Num(), static_cast<int32>(At) + 4));
				std::memcpy(Expected.GetData() + At, Written, sizeof(Written));
				Seen = Ar.GetBytes();
				break;
			}
			case EUse::TakeBytes:
				Seen = Ar.TakeBytes();
				break;
			case EUse::TakeSegments:
				for (const TArray<uint8>& Piece : Ar.TakeSegments())
				{
					Seen.Append(Piece);
				}
				break;
			}
			EXPECT_EQ(Seen, Expected);
			EXPECT_EQ(*First, FirstBefore) << "the other holder's bytes changed";
			// Built anew for the next use, since this one may have cut, patched or extended it.
			Expected = FirstBefore;
			Expected.Append(*Second);
		}
	}

	// Two conditions must hold together: the end of the replay is flagged and the position has
	// reached the last byte held. Without the flag, running out of bytes only means that more may
	// come.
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
		// One byte is left unread, so the flag alone must not count as the end; reading that byte
		// does it.
		Ar.Seek(1);
		Ar.SetEndOfReplay(true);
		EXPECT_FALSE(Ar.AtEnd());
		Ar.Serialize(Out, 1);
		EXPECT_TRUE(Ar.AtEnd());

		// Reset clears the flag along with the bytes. Were it kept, an emptied archive would
		// report its end at once.
		Ar.Reset();
		EXPECT_FALSE(Ar.IsEndOfReplay());
		EXPECT_EQ(Ar.Tell(), 0);
		EXPECT_EQ(Ar.TotalSize(), 0);
	}

	TEST_F(FStreamArchiveTest, SeekingPastTheEndIsAnAssertionAndNoMemberLeavesThePositionPastTheEnd)
	{
		// Two are expected: the Seek(4) just below and the "seek past the end" case in the table.
		// The count at the end confirms that no other step raised one.
		ExpectAssertionFailures(2);
		FLocalFileStreamFArchive Ar;
		Ar.SetIsSaving(true);
		Ar.SetBytes({1, 2, 3});
		Ar.Seek(2);
		Ar.Seek(4);
		EXPECT_EQ(FAssertionHandler::GetLastFailure(), FString("InPos <= Buffer.Num()"));
		// The refused seek leaves the position where the last valid one put it.
		EXPECT_EQ(Ar.Tell(), 2);
		Ar.Seek(3);
		EXPECT_EQ(Ar.Tell(), 3) << "the end itself is a valid position";

		// From a position at the end, every member that moves bytes leaves the position inside
		// them, so a write lands at the position and never past the end (which Serialize guards).
		struct FCase
		{
			const char* What;
			std::function<void(FLocalFileStreamFArchive&)> Step;
		};
		const std::vector<FCase> Cases = {
			{"fewer bytes set", [](FLocalFileStreamFArchive& A) { A.SetBytes({7}); }},
			{"bytes taken", [](FLocalFileStreamFArchive& A) { A.TakeBytes(); }},
			{"pieces taken", [](FLocalFileStreamFArchive& A) { A.TakeSegments(); }},
			{"reset", [](FLocalFileStreamFArchive& A) { A.Reset(); }},
			{"read bytes dropped", [](FLocalFileStreamFArchive& A) { A.DropReadBytes(A.Tell()); }},
			{"bytes appended", [](FLocalFileStreamFArchive& A) { A.AppendBytes({8, 9}); }},
			{"shared bytes appended", [](FLocalFileStreamFArchive& A) { A.AppendSharedBytes(MakeShared<const TArray<uint8>>(TArray<uint8>{8, 9})); }},
			{"seek past the end", [](FLocalFileStreamFArchive& A) { A.Seek(A.TotalSize() + 1); }},
		};
		for (const FCase& Case : Cases)
		{
			FLocalFileStreamFArchive CaseAr;
			CaseAr.SetIsSaving(true);
			CaseAr.SetBytes({1, 2, 3});
			// Standing at the very end is the hardest start, since any step that removes bytes
			// without correcting the position would leave it outside them.
			CaseAr.Seek(3);
			Case.Step(CaseAr);
			const int64 Position = CaseAr.Tell();
			ASSERT_LE(Position, CaseAr.TotalSize()) << Case.What;
			TArray<uint8> Expected = CaseAr.GetBytes();
			// Where the position is the end, the write adds a byte; otherwise it replaces one.
			// After "bytes appended" the position is still 3 of {1, 2, 3, 8, 9}, so the 5 replaces
			// the 8; after "bytes taken" it is 0 of nothing, so the 5 is added.
			if (Position == Expected.Num())
			{
				Expected.Add(5);
			}
			else
			{
				Expected[static_cast<int32>(Position)] = 5;
			}
			uint8 Byte = 5;
			CaseAr.Serialize(&Byte, 1);
			EXPECT_EQ(CaseAr.GetBytes(), Expected) << Case.What;
		}
		EXPECT_EQ(FAssertionHandler::GetFailureCount(), 2);
	}

	TEST_F(FStreamArchiveTest, ReaderOpensTheWholeFileOrNothing)
	{
		const TSharedPtr<FLocalFileNetworkReplayStreamer> Streamer = CreateStreamer();
		const FString File = GetDemoFile(FString("a"));
		// A missing file gives no reader at all, so callers have to check the pointer before using
		// it.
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
		const TSharedPtr<FFileCacheStreamer> Streamer = CreateTickedStreamer<FFileCacheStreamer>();
		// The cache is chosen per streamer and is public only through the derived class above.
		Streamer->SetReadThroughFileCache(true);
		const FString Missing = GetDemoFile(FString("missing"));
		const FString Empty = GetDemoFile(FString("empty"));
		const FString File = GetDemoFile(FString("cached"));
		WriteFile(Empty, "");
		WriteFile(File, "first");

		EXPECT_FALSE(FAccess::CreateReader(*Streamer, Missing).IsValid());
		// An empty file is answered like a missing one: through the cache there is no reader for
		// either.
		EXPECT_FALSE(FAccess::CreateReader(*Streamer, Empty).IsValid());

		TSharedPtr<FArchive> Reader = FAccess::CreateReader(*Streamer, File);
		ASSERT_TRUE(Reader.IsValid());
		EXPECT_EQ(ReadAll(*Reader), "first");
		// The first reader is released, so the next one has to get its bytes from the streamer's
		// cache and not from a reader still alive.
		Reader.Reset();

		WriteFile(File, "changed on disk");
		// Names compare ignoring case.
		Reader = FAccess::CreateReader(*Streamer, File.ToUpper());
		ASSERT_TRUE(Reader.IsValid());
		EXPECT_EQ(ReadAll(*Reader), "first");

		// A missing file is looked for again on the next call.
		WriteFile(Missing, "late");
		// The earlier miss was not remembered, so the file that has appeared since is now read,
		// and its four bytes are cached from here on.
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
			// The fault lasts only for this block. The same streamer is asked again afterwards,
			// which shows that a failed read isn't stored as empty contents.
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
			// The inner block ends the writer's life, so the file is closed before its contents
			// are read back and compared.
			const TSharedPtr<FArchive> Writer = FAccess::CreateWriter(*Streamer, File);
			ASSERT_TRUE(Writer.IsValid());
			EXPECT_TRUE(Writer->IsSaving());
			// The writer starts behind the three bytes already there, so writing without a seek
			// appends.
			EXPECT_EQ(Writer->Tell(), 3);
			EXPECT_EQ(Writer->TotalSize(), 3);
			char Tail = 'd';
			Writer->Serialize(&Tail, 1);

			// A reader can open the file while the writer holds it.
			Writer->Flush();
			// The flush above matters: without it the byte just written might still sit in the
			// writer's buffer and the reader could see three bytes.
			const TSharedPtr<FArchive> Reader = FAccess::CreateReader(*Streamer, File);
			ASSERT_TRUE(Reader.IsValid());
			EXPECT_EQ(ReadAll(*Reader), "abcd");

			// A seek back really moves where the next write lands: "X" replaces the "a" and the
			// other bytes stay, which gives "Xbcd".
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
		// The old contents are dropped on opening: merely writing over the start would have left
		// "zzcdef".
		EXPECT_EQ(ReadFile(File), "zz");
	}

	// Records the flags the streamer opens files with.
	class FFlagRecordingFileManager : public FFileManagerWrapper
	{
	public:
		std::unique_ptr<FArchive> CreateFileReader(const FString& Filename, uint32 ReadFlags) override
		{
			// The flags are noted and the call goes on to the wrapped manager, so the files are
			// really opened.
			LastReadFlags = ReadFlags;
			return FFileManagerWrapper::CreateFileReader(Filename, ReadFlags);
		}
		std::unique_ptr<FArchive> CreateFileWriter(const FString& Filename, uint32 WriteFlags) override
		{
			LastWriteFlags = WriteFlags;
			return FFileManagerWrapper::CreateFileWriter(Filename, WriteFlags);
		}
		// A start value that none of the checks expects, so an open that never came through here
		// can't pass for a correct one.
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
		// The two kinds of writer differ in a single bit, 0x08, which is set only for the one that
		// keeps the contents.
		EXPECT_EQ(Recorder.LastWriteFlags, 0x18u);
		FAccess::CreateWriterForOverwrite(*Streamer, File);
		EXPECT_EQ(Recorder.LastWriteFlags, 0x10u);

		// Put back to the start value, as the reader above left the very flags expected here; only
		// a fresh open by the cached read can set them again.
		Recorder.LastReadFlags = 0xFFFF;
		FAccess::CachedFileContents(*Streamer, File);
		EXPECT_EQ(Recorder.LastReadFlags, 0x04u);
	}

	// The playback stream on its own: two data chunks of 100 bytes, 0-2 s and 2-4 s.
	class FPlaybackStreamTest : public FModuleTestHost
	{
	protected:
		// Builds the record for the chunk at a zero-based index, while its ChunkIndex counts from
		// one: Chunk(1) has ChunkIndex 2, runs from 2000 to 4000 ms and starts at stream offset
		// 100.
		static FLocalFileDataChunkRecord Chunk(int32 Index)
		{
			FLocalFileDataChunkRecord Record;
			Record.ChunkIndex = Index + 1;
			Record.Time1 = static_cast<uint32>(Index) * 2000;
			Record.Time2 = static_cast<uint32>(Index + 1) * 2000;
			Record.StreamOffset = Index * 100;
			Record.MemorySize = 100;
			return Record;
		}
		// Every byte of a chunk has the same value, so a single byte tells which chunk it came
		// from.
		static TArray<uint8> Bytes(uint8 Value)
		{
			TArray<uint8> Result;
			Result.Init(Value, 100);
			return Result;
		}
		// Moves the reader on by Count bytes; what was read is thrown away.
		static void Read(FLocalFileStreamFArchive& Ar, int64 Count)
		{
			TArray<uint8> Sink;
			Sink.SetNumUninitialized(static_cast<int32>(Count));
			Ar.Serialize(Sink.GetData(), Count);
		}
	};

	TEST_F(FPlaybackStreamTest, ChunksAppendInOrderAndOnlyReadBytesAreDropped)
	{
		FLocalFilePlaybackStream Stream;
		Stream.GetArchive().SetIsLoading(true);
		Stream.AppendChunk(Chunk(0), Bytes(1), nullptr);
		EXPECT_EQ(Stream.GetChunkIndex(), 1);
		EXPECT_TRUE(Stream.CoversTimeRange(0, 2000));

		// The reader is inside chunk 0: keeping only chunk 1 would drop unread bytes.
		Read(Stream.GetArchive(), 60);
		const FLocalFileDataChunkRecord Second = Chunk(1);
		// The third argument names the first chunk to keep. The reader has used only 60 of chunk
		// 0's 100 bytes, so nothing is dropped: the offset stays 0 and both chunks are held.
		Stream.AppendChunk(Second, Bytes(2), &Second);
		EXPECT_EQ(Stream.GetDataOffset(), 0);
		EXPECT_EQ(Stream.GetArchive().TotalSize(), 200);
		EXPECT_TRUE(Stream.CoversTimeRange(0, 4000));

		// Past chunk 0, the next append drops it and the reader stays on the same byte.
		Read(Stream.GetArchive(), 70);
		const FLocalFileDataChunkRecord Third = Chunk(2);
		Stream.AppendChunk(Third, Bytes(3), &Second);
		EXPECT_EQ(Stream.GetDataOffset(), 100);
		// The reader stood at 60 + 70 = 130. With the 100 bytes of chunk 0 gone it stands at 30,
		// which is still the same byte of chunk 1.
		EXPECT_EQ(Stream.GetArchive().Tell(), 30);
		EXPECT_EQ(Stream.GetArchive().TotalSize(), 200);
		EXPECT_EQ(Stream.GetArchive().GetBytes()[30], 2);
		EXPECT_EQ(Stream.GetArchive().GetBytes()[100], 3);
		EXPECT_TRUE(Stream.CoversTimeRange(2000, 6000));
		// One millisecond before chunk 1 is no longer covered, since that time belonged to the
		// dropped chunk.
		EXPECT_FALSE(Stream.CoversTimeRange(1999, 6000));
	}

	TEST_F(FPlaybackStreamTest, PositioningReusesHeldBytesOnlyWhenTheOffsetIsAmongThem)
	{
		FLocalFilePlaybackStream Stream;
		Stream.GetArchive().SetIsLoading(true);
		Stream.AppendChunk(Chunk(0), Bytes(1), nullptr);
		Stream.AppendChunk(Chunk(1), Bytes(2), nullptr);
		Stream.MarkEndOfReplay();

		// 200 is the position just past the last byte held. It counts as held, since the next
		// chunk can be appended right there.
		for (const int64 Offset : {int64(0), int64(100), int64(200)})
		{
			SCOPED_TRACE(Offset);
			EXPECT_TRUE(Stream.PositionAt(0, Offset, true));
			EXPECT_EQ(Stream.GetArchive().Tell(), Offset);
			EXPECT_FALSE(Stream.GetArchive().IsEndOfReplay()) << "a seek expects more data";
			// When the bytes are reused, the stream stays on the last chunk appended, whatever
			// index was passed in.
			EXPECT_EQ(Stream.GetChunkIndex(), 2);
		}
		EXPECT_FALSE(Stream.PositionAt(1, 100, false)) << "not available for the seek's time";
		EXPECT_EQ(Stream.GetArchive().TotalSize(), 0);
		// A refused reuse empties the stream and makes it start at the given offset and chunk
		// index, ready for that chunk to be appended.
		EXPECT_EQ(Stream.GetDataOffset(), 100);
		EXPECT_EQ(Stream.GetChunkIndex(), 1);

		Stream.AppendChunk(Chunk(1), Bytes(2), nullptr);
		// The stream now begins at offset 100, so offset 0 isn't among its bytes even though the
		// caller allows reuse, and the stream starts over from there.
		EXPECT_FALSE(Stream.PositionAt(0, 0, true)) << "before the first byte held";
		EXPECT_EQ(Stream.GetDataOffset(), 0);
		EXPECT_EQ(Stream.GetChunkIndex(), 0);
	}

	TEST_F(FPlaybackStreamTest, AHeldBackChunkLastsOnlyWhileTheStreamStaysOnItsChunk)
	{
		FLocalFilePlaybackStream Stream;
		Stream.GetArchive().SetIsLoading(true);
		Stream.AppendChunk(Chunk(0), Bytes(1), nullptr);
		Stream.AppendChunk(Chunk(1), Bytes(2), nullptr);
		const FLocalFileDataChunkRecord Second = Chunk(1);
		// With no chunk named there is nothing to drop, so unread bytes don't stand in the way.
		EXPECT_TRUE(Stream.CanDropBefore(nullptr));
		EXPECT_FALSE(Stream.CanDropBefore(&Second)) << "chunk 0 is unread";
		// Exactly chunk 0 is read, which puts the reader on the first byte of chunk 1. That is
		// already enough for dropping what lies before it.
		Read(Stream.GetArchive(), 100);
		EXPECT_TRUE(Stream.CanDropBefore(&Second));

		TSharedPtr<const TArray<uint8>> Taken;
		// Nothing has been held back yet, so there is nothing to take.
		EXPECT_FALSE(Stream.TakeHeldBackChunk(Taken));
		// Moving inside the held bytes keeps the stream on chunk 2, and the chunk with it.
		Stream.HoldBackNextChunk(MakeShared<const TArray<uint8>>(Bytes(3)));
		Stream.Rewind();
		EXPECT_TRUE(Stream.PositionAt(0, 100, true));
		EXPECT_TRUE(Stream.TakeHeldBackChunk(Taken));
		ASSERT_TRUE(Taken.IsValid());
		EXPECT_EQ(*Taken, Bytes(3));
		EXPECT_FALSE(Stream.TakeHeldBackChunk(Taken)) << "taken once";

		enum class EMove
		{
			Reload,
			Discard,
			Reset,
			Restart,
		};
		// The four ways in which the stream leaves its chunk. Each has to forget the chunk held
		// back, which would no longer be the one that comes next.
		for (const EMove Move : {EMove::Reload, EMove::Discard, EMove::Reset, EMove::Restart})
		{
			SCOPED_TRACE(static_cast<int32>(Move));
			// Held back anew for each move, as the one before has just discarded it.
			Stream.HoldBackNextChunk(MakeShared<const TArray<uint8>>(Bytes(3)));
			switch (Move)
			{
			case EMove::Reload:
				EXPECT_FALSE(Stream.PositionAt(5, 500, false));
				break;
			case EMove::Discard:
				Stream.DiscardBytes();
				break;
			case EMove::Reset:
				Stream.Reset();
				break;
			case EMove::Restart:
				Stream.KeepBytesAndRestart();
				break;
			}
			EXPECT_FALSE(Stream.TakeHeldBackChunk(Taken));
		}
	}

	TEST_F(FPlaybackStreamTest, AFlushTakesTheBytesAndTheNextStartsWhereItEnded)
	{
		FLocalFilePlaybackStream Stream;
		Stream.GetArchive().SetIsSaving(true);
		TArray<uint8> Written = Bytes(7);
		Stream.GetArchive().Serialize(Written.GetData(), Written.Num());

		// A value no flush would give here, so the zero checked below must have been written by
		// the call.
		uint32 Start = 99;
		// Taken in the pieces the archive holds them in.
		TArray<uint8> Taken;
		for (const TArray<uint8>& Piece : Stream.TakeFlush(1500, Start))
		{
			Taken.Append(Piece);
		}
		EXPECT_EQ(Taken, Written);
		// Start receives the time the previous flush ended at, zero for the first, and the end
		// time passed in becomes the start of the next.
		EXPECT_EQ(Start, 0u);
		EXPECT_EQ(Stream.GetFlushedEndTime(), 1500u);
		EXPECT_EQ(Stream.GetChunkIndex(), 1);
		EXPECT_EQ(Stream.GetArchive().TotalSize(), 0);
		EXPECT_EQ(Stream.GetArchive().Tell(), 0) << "the host writes on into an empty archive";

		// A flush with nothing written still counts: it gives back no bytes, but its start is 1500
		// and the chunk index goes up to 2.
		EXPECT_TRUE(Stream.TakeFlush(2500, Start).IsEmpty());
		EXPECT_EQ(Start, 1500u);
		EXPECT_EQ(Stream.GetChunkIndex(), 2);
	}

	TEST_F(FPlaybackStreamTest, DroppingUnreadBytesIsRefusedAndChangesNothing)
	{
		ExpectAssertionFailures(1);
		FLocalFileStreamFArchive Ar;
		Ar.SetIsLoading(true);
		Ar.SetBytes({1, 2, 3, 4});
		Ar.Seek(2);
		// Only two bytes have been read, so dropping three would take an unread one. The call is
		// refused as a whole and doesn't drop the two it could.
		Ar.DropReadBytes(3);
		EXPECT_EQ(FAssertionHandler::GetLastFailure(), FString("Count >= 0 && Count <= ArchivePos"));
		EXPECT_EQ(Ar.GetBytes(), TArray<uint8>({1, 2, 3, 4}));
		EXPECT_EQ(Ar.Tell(), 2);

		// Dropping exactly what was read is allowed: the position goes from 2 to 0 and still
		// points at the byte 3.
		Ar.DropReadBytes(2);
		EXPECT_EQ(Ar.GetBytes(), TArray<uint8>({3, 4}));
		EXPECT_EQ(Ar.Tell(), 0);
	}
}
