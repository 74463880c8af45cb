/*
 * Runs the file manager against real files on the host, and checks the fault-injecting manager
 * that can be installed in its place. The tests share one fixture, which gives each of them its
 * own temporary folder and raw standard-library reads and writes, so contents are set up and
 * compared without passing through the code being tested. Relative names become paths under that
 * folder before they reach the manager. Written bytes may sit in a writer's buffer, so a test
 * flushes, closes or destroys the writer before it looks at the file from outside.
 */
#include "CoreMinimal.h"
#include "FaultInjectingFileManager.h"
#include "HAL/FileManager.h"
#include "HAL/PlatformMisc.h"
#include "LogCapture.h"
#include "Misc/Paths.h"
#include "Serialization/MemoryReader.h"
#include "Serialization/MemoryWriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
	// A fresh folder per test, removed afterwards.
	class FileManagerTest : public ::testing::Test
	{
	protected:
		// mkdtemp replaces the X characters in place, so the template has to be a writable string
		// and Root can be taken only after the call. If the call fails, the ASSERT stops the test
		// body from running.
		void SetUp() override
		{
			std::string Template = (std::filesystem::temp_directory_path() / "hostio-XXXXXX").string();
			ASSERT_NE(mkdtemp(Template.data()), nullptr);
			Root = Template;
		}
		// The error-code overload reports a failed removal instead of throwing, so a folder that
		// cannot be cleaned up does not fail the test.
		void TearDown() override
		{
			std::error_code Ignored;
			std::filesystem::remove_all(Root, Ignored);
		}

		// Relative must not begin with a slash: joining an absolute path would discard Root and
		// leave the test's folder.
		FString PathOf(const std::string& Relative) const { return FString((Root / Relative).string()); }

		// An output stream does not create folders, so the parents are made first. The stream is a
		// temporary that closes at the end of its statement, so the bytes are in the file when
		// this returns. Existing contents are replaced.
		void WriteRaw(const std::string& Relative, const std::string& Contents) const
		{
			std::filesystem::create_directories((Root / Relative).parent_path());
			std::ofstream(Root / Relative, std::ios::binary) << Contents;
		}
		// A file that cannot be opened reads as an empty string, so a non-empty expected text also
		// proves that the file exists.
		std::string ReadRaw(const std::string& Relative) const
		{
			std::ifstream In(Root / Relative, std::ios::binary);
			return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
		}

		// Serialize takes a mutable pointer because the same call serves loading and saving. The
		// cast relies on Ar being a saving archive, which only reads from the text; a loading one
		// would write into a const string.
		static void Write(FArchive& Ar, const std::string& Text) { Ar.Serialize(const_cast<char*>(Text.data()), int64(Text.size())); }
		// The text starts as '#' characters, so a read that copies nothing shows up in
		// comparisons: a failed read of 3 returns "###".
		static std::string Read(FArchive& Ar, int64 Num)
		{
			std::string Text(static_cast<size_t>(Num), '#');
			Ar.Serialize(Text.data(), Num);
			return Text;
		}

		std::filesystem::path Root;
		// Bound when the fixture is constructed, before a test body can install an override. It
		// therefore keeps naming the earlier manager, and tests of an override must call
		// IFileManager::Get() again.
		IFileManager& FileManager = IFileManager::Get();
	};
}

TEST_F(FileManagerTest, ReaderReopenedWhileAppendingWriterGrowsFileSeesNewBytes)
{
	std::unique_ptr<FArchive> Writer = FileManager.CreateFileWriter(PathOf("live.replay"), FILEWRITE_Append | FILEWRITE_AllowRead);
	ASSERT_TRUE(Writer);
	Write(*Writer, "head");
	// Without the flush the 4 bytes could still be in the writer's buffer, and the reader opened
	// next would find a shorter file.
	Writer->Flush();

	std::unique_ptr<FArchive> First = FileManager.CreateFileReader(PathOf("live.replay"), FILEREAD_AllowWrite);
	ASSERT_TRUE(First);
	EXPECT_TRUE(First->IsLoading());
	EXPECT_EQ(First->TotalSize(), 4);

	Write(*Writer, "+chunk");
	Writer->Flush();
	// A reader keeps the size it opened with.
	EXPECT_EQ(First->TotalSize(), 4);
	EXPECT_EQ(Read(*First, 4), "head");
	EXPECT_TRUE(First->AtEnd());

	// Only a new open picks up the growth: 4 bytes of "head" plus 6 of "+chunk" make 10, and
	// seeking to 4 leaves exactly the 6 new bytes.
	std::unique_ptr<FArchive> Second = FileManager.CreateFileReader(PathOf("live.replay"), FILEREAD_AllowWrite);
	ASSERT_TRUE(Second);
	EXPECT_EQ(Second->TotalSize(), 10);
	Second->Seek(4);
	EXPECT_EQ(Read(*Second, 6), "+chunk");
	EXPECT_FALSE(Second->IsError());
	EXPECT_TRUE(Writer->Close());
}

// An open reader's stamp is its path's stamp while nothing changes; a write to the file shows in
// both, and a file put in its place shows only in the path's.
TEST_F(FileManagerTest, ReaderStampFollowsItsFileNotItsPath)
{
	WriteRaw("a.replay", "head");
	std::unique_ptr<FArchive> Reader = FileManager.CreateFileReader(PathOf("a.replay"));
	ASSERT_TRUE(Reader);
	FFileStamp Open;
	FFileStamp Path;
	ASSERT_TRUE(Reader->GetFileStamp(Open));
	ASSERT_TRUE(FileManager.GetFileStamp(PathOf("a.replay"), Path));
	EXPECT_EQ(Open, Path);
	EXPECT_EQ(Open.Size, 4);

	{
		// Appending changes the same file in place, so the stamp of the reader that is still open
		// has to follow it from 4 to 10 bytes. The writer is closed before the stamp is taken so
		// that the bytes have arrived.
		std::unique_ptr<FArchive> Writer = FileManager.CreateFileWriter(PathOf("a.replay"), FILEWRITE_Append);
		ASSERT_TRUE(Writer);
		Write(*Writer, "+chunk");
		ASSERT_TRUE(Writer->Close());
	}
	FFileStamp Grown;
	ASSERT_TRUE(Reader->GetFileStamp(Grown));
	EXPECT_EQ(Grown.Size, 10);
	EXPECT_FALSE(Grown == Open);

	WriteRaw("b.replay", "other file");
	// Move takes the destination first and the source second: b.replay is renamed over a.replay,
	// and the file the reader holds loses its name.
	ASSERT_TRUE(FileManager.Move(PathOf("a.replay"), PathOf("b.replay")));
	// The replaced file lives on while the reader holds it (its change time moves with its links).
	FFileStamp Kept;
	ASSERT_TRUE(Reader->GetFileStamp(Kept));
	EXPECT_EQ(Kept.Identity, Grown.Identity);
	EXPECT_EQ(Kept.Size, 10);
	ASSERT_TRUE(FileManager.GetFileStamp(PathOf("a.replay"), Path));
	EXPECT_FALSE(Path.Identity == Kept.Identity);

	// Archives that hold no file have no stamp.
	TArray<uint8> Bytes;
	FMemoryWriter Memory(Bytes);
	EXPECT_FALSE(Memory.GetFileStamp(Kept));
}

// What a reader already holds can be looked at in place: the same bytes Serialize would copy,
// from the position on, never past the size; nothing before the first read or past the end.
TEST_F(FileManagerTest, LoadedBytesAreWhatSerializeWouldGive)
{
	// 3000 bytes fit in one default read block, so the first small read loads the whole file and
	// each later position reports everything that remains. At 1234 that is 3000 - 1234 = 1766
	// bytes.
	std::string Contents;
	for (int32 Index = 0; Index < 3000; ++Index)
	{
		Contents += static_cast<char>('a' + Index % 26);
	}
	WriteRaw("held.replay", Contents);
	TArray<uint8> Bytes;
	for (const char Byte : Contents)
	{
		Bytes.Add(static_cast<uint8>(Byte));
	}

	std::unique_ptr<FArchive> File = FileManager.CreateFileReader(PathOf("held.replay"));
	ASSERT_TRUE(File);
	FMemoryReader Memory(Bytes);
	for (FArchive* Reader : {File.get(), static_cast<FArchive*>(&Memory)})
	{
		SCOPED_TRACE(Reader == File.get() ? "file" : "memory");
		const uint8* Loaded = nullptr;
		// The empty answer before a first read is checked for the file only, since the memory
		// reader is handed its bytes when it is constructed.
		if (Reader == File.get())
		{
			EXPECT_EQ(Reader->GetLoadedBytes(Loaded), 0);
		}
		EXPECT_EQ(Read(*Reader, 10), Contents.substr(0, 10));
		for (const int64 At : {int64(10), int64(1234), int64(2999)})
		{
			Reader->Seek(At);
			const int64 Held = Reader->GetLoadedBytes(Loaded);
			ASSERT_EQ(Held, 3000 - At);
			EXPECT_EQ(std::string(reinterpret_cast<const char*>(Loaded), static_cast<size_t>(Held)), Contents.substr(static_cast<size_t>(At)));
			// Looking at the held bytes must not move the position, or the next Serialize would
			// skip them.
			EXPECT_EQ(Reader->Tell(), At);
		}
		// At the end the count is 0 and the pointer is reset to null, so a caller cannot go on
		// using the pointer from an earlier call.
		Reader->Seek(3000);
		EXPECT_EQ(Reader->GetLoadedBytes(Loaded), 0);
		EXPECT_EQ(Loaded, nullptr);
	}
	TArray<uint8> Written;
	FMemoryWriter Writer(Written);
	const uint8* Loaded = nullptr;
	EXPECT_EQ(Writer.GetLoadedBytes(Loaded), 0);
}

// A small read fills the reader's block from the file: 64 KiB, or what SetReadBlockSize asked
// (never less than the read itself, never past the end); 0 gives the 64 KiB back.
TEST_F(FileManagerTest, ReadBlockSizeBoundsWhatASmallReadLoads)
{
	std::string Contents;
	for (int32 Index = 0; Index < 200000; ++Index)
	{
		Contents += static_cast<char>('a' + Index % 23);
	}
	WriteRaw("blocks.replay", Contents);
	std::unique_ptr<FArchive> Reader = FileManager.CreateFileReader(PathOf("blocks.replay"));
	ASSERT_TRUE(Reader);
	struct FCase
	{
		int64 BlockSize;
		int64 At;
		int64 Num;
		int64 Held;
	};
	// The cases share one reader, so their order matters: each start lies outside the block the
	// case before it loaded, or the read could be served from that block and the new size would
	// not show. A block of 512 grows to 700 for a read of 700, shrinks to 200 at 199800 where the
	// file ends, and a request of 1 << 30 is held to 65536.
	const FCase Cases[] = {
		{0, 0, 24, 65536},
		{512, 100000, 24, 512},
		{512, 110000, 700, 700},
		{512, 199800, 24, 200},
		{1, 120000, 24, 24},
		{1 << 30, 130000, 24, 65536},
		{0, 196000, 24, 65536},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(testing::Message() << "block " << Case.BlockSize << " at " << Case.At);
		Reader->SetReadBlockSize(Case.BlockSize);
		Reader->Seek(Case.At);
		EXPECT_EQ(Read(*Reader, static_cast<int32>(Case.Num)), Contents.substr(static_cast<size_t>(Case.At), static_cast<size_t>(Case.Num)));
		const uint8* Loaded = nullptr;
		// The read moved the position on by Num, so the test seeks back to count the held bytes
		// from the start of the case.
		Reader->Seek(Case.At);
		// The minimum applies the end of the file: in the last case 65536 is cut to 200000 -
		// 196000 = 4000.
		EXPECT_EQ(Reader->GetLoadedBytes(Loaded), std::min<int64>(Case.Held, 200000 - Case.At));
	}
	EXPECT_FALSE(Reader->IsError());
}

// A recording checks its path's identity against its open writer's before every chunk.
TEST_F(FileManagerTest, PathIdentityIsTheOpenFilesUntilAnotherTakesThePath)
{
	std::unique_ptr<FArchive> Writer = FileManager.CreateFileWriter(PathOf("rec.replay"));
	ASSERT_TRUE(Writer);
	Write(*Writer, "chunk");
	Writer->Flush();
	FFileIdentity Open;
	FFileIdentity AtPath;
	ASSERT_TRUE(Writer->GetFileIdentity(Open));
	ASSERT_TRUE(FileManager.GetFileIdentity(PathOf("rec.replay"), AtPath));
	EXPECT_EQ(AtPath, Open);

	WriteRaw("other.replay", "other");
	// The writer stays open while another file is renamed over its path. Its own file keeps the
	// identity read earlier, so the path's new identity must differ.
	ASSERT_TRUE(FileManager.Move(PathOf("rec.replay"), PathOf("other.replay")));
	ASSERT_TRUE(FileManager.GetFileIdentity(PathOf("rec.replay"), AtPath));
	EXPECT_FALSE(AtPath == Open);

	// With nothing at the path there is no identity to give, and the call returns false rather
	// than an old answer. An empty path fails in the same way.
	ASSERT_TRUE(FileManager.Delete(PathOf("rec.replay")));
	EXPECT_FALSE(FileManager.GetFileIdentity(PathOf("rec.replay"), AtPath));
	EXPECT_FALSE(FileManager.GetFileIdentity(FString(), AtPath));
	EXPECT_TRUE(Writer->Close());
}

// A read is all or nothing. From position 4 of 6 bytes, asking for 3 fails, copies nothing and
// stays at 4. The error flag is set but does not block later reads, so asking for 2 still gives
// "ef".
TEST_F(FileManagerTest, ReaderShortReadSetsErrorAndCopiesNothing)
{
	WriteRaw("small.bin", "abcdef");
	std::unique_ptr<FArchive> Reader = FileManager.CreateFileReader(PathOf("small.bin"));
	ASSERT_TRUE(Reader);
	Reader->Seek(4);
	EXPECT_EQ(Read(*Reader, 3), "###");
	EXPECT_TRUE(Reader->IsError());
	EXPECT_EQ(Reader->Tell(), 4);
	EXPECT_EQ(Read(*Reader, 2), "ef");
	// A missing file and a folder both give a null reader, so callers have to test the pointer
	// before using it.
	EXPECT_EQ(FileManager.CreateFileReader(PathOf("missing.bin")), nullptr);
	EXPECT_EQ(FileManager.CreateFileReader(FString(Root.string())), nullptr);
}

// Append sets only the starting position; later seeks are honoured, unlike a descriptor opened
// with O_APPEND, where the system puts each write at the end. Headers can therefore be patched in
// a file that is still growing.
TEST_F(FileManagerTest, AppendingWriterKeepsContentsOverwritesAtZeroAndExtends)
{
	WriteRaw("file.replay", "0123456789");
	std::unique_ptr<FArchive> Writer = FileManager.CreateFileWriter(PathOf("file.replay"), FILEWRITE_Append | FILEWRITE_AllowRead);
	ASSERT_TRUE(Writer);
	EXPECT_TRUE(Writer->IsSaving());
	EXPECT_EQ(Writer->Tell(), 10);
	EXPECT_EQ(Writer->TotalSize(), 10);

	Write(*Writer, "AB");
	EXPECT_EQ(Writer->Tell(), 12);
	EXPECT_EQ(Writer->TotalSize(), 12);
	// Overwriting moves the position but not the size: after "xy" at 0 the position is 2 and the
	// size stays 12. Only the last write, 2 bytes at 12, extends the file, to 14.
	Writer->Seek(0);
	Write(*Writer, "xy");
	EXPECT_EQ(Writer->Tell(), 2);
	EXPECT_EQ(Writer->TotalSize(), 12);
	// Patch a word in the middle, then go on at the end.
	Writer->Seek(10);
	Write(*Writer, "ab");
	Writer->Seek(12);
	Write(*Writer, "CD");
	EXPECT_EQ(Writer->Tell(), 14);
	EXPECT_TRUE(Writer->Close());
	EXPECT_EQ(ReadRaw("file.replay"), "xy23456789abCD");
}

TEST_F(FileManagerTest, WriterCreatesMissingFileAndFolders)
{
	std::unique_ptr<FArchive> Writer = FileManager.CreateFileWriter(PathOf("Saved/Demos/new.replay"), FILEWRITE_Append | FILEWRITE_AllowRead);
	ASSERT_TRUE(Writer);
	EXPECT_EQ(Writer->Tell(), 0);
	EXPECT_EQ(Writer->TotalSize(), 0);
	Write(*Writer, "data");
	// The writer is destroyed without Close, so this relies on the destructor to store the
	// buffered bytes.
	Writer.reset();
	EXPECT_EQ(ReadRaw("Saved/Demos/new.replay"), "data");
}

TEST_F(FileManagerTest, ReplacingWriterDropsOldContents)
{
	WriteRaw("file.bin", "old contents");
	std::unique_ptr<FArchive> Writer = FileManager.CreateFileWriter(PathOf("file.bin"), FILEWRITE_AllowRead);
	ASSERT_TRUE(Writer);
	EXPECT_EQ(Writer->Tell(), 0);
	EXPECT_EQ(Writer->TotalSize(), 0);
	Write(*Writer, "new");
	EXPECT_TRUE(Writer->Close());
	EXPECT_EQ(ReadRaw("file.bin"), "new");
	// A write after Close sets the error flag and leaves the finished file as it was.
	Write(*Writer, "late");
	EXPECT_TRUE(Writer->IsError());
	EXPECT_EQ(ReadRaw("file.bin"), "new");
}

TEST_F(FileManagerTest, LargeWritesAndReadsBypassBuffersIntact)
{
	std::string Big(300000, '\0');
	for (size_t Index = 0; Index < Big.size(); ++Index)
	{
		// Index * 7 alone repeats every 256 bytes, which would hide a block put at a wrong
		// multiple of 256. Index / 251 breaks the repetition: a shift of 65536 changes the sum by
		// 261 or 262, which is 5 or 6 in a byte.
		Big[Index] = static_cast<char>(Index * 7 + Index / 251);
	}
	std::unique_ptr<FArchive> Writer = FileManager.CreateFileWriter(PathOf("big.bin"));
	ASSERT_TRUE(Writer);
	// The 10 small bytes may still be buffered when the 200000 arrive, so they have to reach the
	// file first to keep the order. The last write brings the total to 300000.
	Write(*Writer, Big.substr(0, 10));
	Write(*Writer, Big.substr(10, 200000));
	Write(*Writer, Big.substr(200010));
	ASSERT_TRUE(Writer->Close());

	std::unique_ptr<FArchive> Reader = FileManager.CreateFileReader(PathOf("big.bin"));
	ASSERT_TRUE(Reader);
	// Reading 3 bytes first leaves a partly used block, so the large read has to join the held
	// bytes to those taken from the file without a gap or a repeat.
	std::string Back = Read(*Reader, 3);
	Back += Read(*Reader, 150000);
	Back += Read(*Reader, int64(Big.size()) - 150003);
	EXPECT_FALSE(Reader->IsError());
	// Compared as a bool so that a failure does not print 300000 bytes twice.
	EXPECT_TRUE(Back == Big);
}

TEST_F(FileManagerTest, FindFilesMatchesLastComponentOnly)
{
	// The names probe the edges of matching: a.replay.bak must fail a pattern that ends in
	// .replay, and demo12 must fail a single '?'. The folder named folder.replay separates the two
	// kinds, and sub/c.replay shows that subfolders are not searched.
	for (const char* Name : {"a.replay", "b.replay", "demo1.replay", "demo12.replay", "Demo2.replay", "notes.txt", "a.replay.bak"})
	{
		WriteRaw(Name, "x");
	}
	std::filesystem::create_directories(Root / "folder.replay");
	std::filesystem::create_directories(Root / "sub");
	WriteRaw("sub/c.replay", "x");

	struct FCase
	{
		const char* Pattern;
		bool bFiles;
		bool bDirectories;
		std::vector<const char*> Expected;
	};
	// Results are expected in byte order, where upper case sorts before lower case, so Demo2 comes
	// before a. Matching is case-sensitive too: demo* leaves out Demo2, and *.REPLAY finds
	// nothing.
	const FCase Cases[] = {
		{"*.replay", true, false, {"Demo2.replay", "a.replay", "b.replay", "demo1.replay", "demo12.replay"}},
		{"demo*.replay", true, false, {"demo1.replay", "demo12.replay"}},
		{"demo?.replay", true, false, {"demo1.replay"}},
		{"*.replay", false, true, {"folder.replay"}},
		{"*", false, true, {"folder.replay", "sub"}},
		{"notes.txt", true, false, {"notes.txt"}},
		{"*.REPLAY", true, false, {}},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Pattern);
		TArray<FString> Found;
		FileManager.FindFiles(Found, PathOf(Case.Pattern), Case.bFiles, Case.bDirectories);
		TArray<FString> Expected;
		for (const char* Name : Case.Expected)
		{
			Expected.Add(FString(Name));
		}
		EXPECT_EQ(Found, Expected);
	}

	// FindFiles adds to the array without clearing it, so the entry already there stays first. A
	// missing folder adds nothing and leaves the count at 2.
	TArray<FString> Found = {FString(u"kept")};
	FileManager.FindFiles(Found, PathOf("sub/*"), true, false);
	ASSERT_EQ(Found.Num(), 2);
	EXPECT_EQ(Found[1], FString(u"c.replay"));
	FileManager.FindFiles(Found, PathOf("nowhere/*"), true, false);
	EXPECT_EQ(Found.Num(), 2);
}

TEST_F(FileManagerTest, TimeStampsAreZeroForMissingFilesAndOrdered)
{
	EXPECT_EQ(FileManager.GetTimeStamp(PathOf("missing.replay")), FDateTime());
	WriteRaw("old.replay", "x");
	WriteRaw("new.replay", "x");
	// The two times are one second apart, so the stamps must keep at least whole seconds for the
	// order to survive being stored and read back.
	const FDateTime Old(2020, 5, 1, 10, 0, 0);
	const FDateTime New(2020, 5, 1, 10, 0, 1);
	ASSERT_TRUE(FileManager.SetTimeStamp(PathOf("old.replay"), Old));
	ASSERT_TRUE(FileManager.SetTimeStamp(PathOf("new.replay"), New));
	EXPECT_EQ(FileManager.GetTimeStamp(PathOf("old.replay")), Old);
	EXPECT_LT(FileManager.GetTimeStamp(PathOf("old.replay")), FileManager.GetTimeStamp(PathOf("new.replay")));
	EXPECT_FALSE(FileManager.SetTimeStamp(PathOf("missing.replay"), Old));

	// A file written now carries the current UTC time.
	WriteRaw("now.replay", "x");
	// The difference is taken in ticks and may have either sign. A minute of slack allows for a
	// slow host while still catching a local time mistaken for UTC in zones that are further off
	// than that.
	const int64 Delta = FileManager.GetTimeStamp(PathOf("now.replay")).GetTicks() - FDateTime::UtcNow().GetTicks();
	EXPECT_LT(std::llabs(Delta), 60 * FDateTime::TicksPerSecond);
}

TEST_F(FileManagerTest, MoveRenamesAndNeverLosesTheSource)
{
	WriteRaw("a.replay", "A");
	WriteRaw("b.replay", "B");

	// All options off: an existing destination is kept.
	EXPECT_FALSE(FileManager.Move(PathOf("b.replay"), PathOf("a.replay"), false, false, false, false));
	EXPECT_EQ(ReadRaw("a.replay"), "A");
	EXPECT_EQ(ReadRaw("b.replay"), "B");

	// A missing source fails without leaving an empty file at the destination.
	EXPECT_FALSE(FileManager.Move(PathOf("c.replay"), PathOf("missing.replay"), false, false, false, false));
	EXPECT_FALSE(FileManager.FileExists(PathOf("c.replay")));

	EXPECT_TRUE(FileManager.Move(PathOf("c.replay"), PathOf("a.replay"), false, false, false, false));
	EXPECT_FALSE(FileManager.FileExists(PathOf("a.replay")));
	EXPECT_EQ(ReadRaw("c.replay"), "A");

	// With the default options an existing destination is replaced: b.replay held "B" and now
	// holds the "A" that c.replay carried.
	EXPECT_TRUE(FileManager.Move(PathOf("b.replay"), PathOf("c.replay")));
	EXPECT_FALSE(FileManager.FileExists(PathOf("c.replay")));
	EXPECT_EQ(ReadRaw("b.replay"), "A");

	// The default options also create the destination's missing folders.
	EXPECT_TRUE(FileManager.Move(PathOf("deeper/folder/b.replay"), PathOf("b.replay")));
	EXPECT_EQ(ReadRaw("deeper/folder/b.replay"), "A");
}

TEST_F(FileManagerTest, DeleteResults)
{
	WriteRaw("a.replay", "A");
	EXPECT_TRUE(FileManager.Delete(PathOf("a.replay")));
	EXPECT_FALSE(FileManager.FileExists(PathOf("a.replay")));

	// Deleting a file that is already gone counts as success, unless the first option demands that
	// it exists, as in the next call.
	EXPECT_TRUE(FileManager.Delete(PathOf("a.replay")));
	EXPECT_FALSE(FileManager.Delete(PathOf("a.replay"), true, true, false));

	WriteRaw("locked.replay", "L");
	// On POSIX systems, removing a file needs write permission on its folder, not on the file. The
	// refusal therefore has to come from the manager's own look at the file's mode, and the second
	// option lifts it.
	std::filesystem::permissions(Root / "locked.replay", std::filesystem::perms::owner_read);
	EXPECT_FALSE(FileManager.Delete(PathOf("locked.replay"), true, false, true));
	EXPECT_TRUE(FileManager.FileExists(PathOf("locked.replay")));
	EXPECT_TRUE(FileManager.Delete(PathOf("locked.replay"), true, true, false));
	EXPECT_FALSE(FileManager.FileExists(PathOf("locked.replay")));

	std::filesystem::create_directories(Root / "folder");
	// Delete is for files: a folder is refused and stays, even when it is empty.
	EXPECT_FALSE(FileManager.Delete(PathOf("folder"), false, false, true));
	EXPECT_TRUE(FileManager.DirectoryExists(PathOf("folder")));
}

TEST_F(FileManagerTest, DirectoriesSizesAndExistence)
{
	EXPECT_FALSE(FileManager.DirectoryExists(PathOf("x/y/z")));
	// Without the tree option only the last folder may be missing, so this fails while x and x/y
	// do not exist. Asking for a folder that is already there succeeds either way.
	EXPECT_FALSE(FileManager.MakeDirectory(PathOf("x/y/z")));
	EXPECT_TRUE(FileManager.MakeDirectory(PathOf("x/y/z/"), true));
	EXPECT_TRUE(FileManager.DirectoryExists(PathOf("x/y/z")));
	EXPECT_TRUE(FileManager.MakeDirectory(PathOf("x/y/z"), false));

	WriteRaw("x/file.bin", "12345");
	EXPECT_EQ(FileManager.FileSize(PathOf("x/file.bin")), 5);
	// -1 stands for no size, for a missing path as well as for a folder, which keeps it apart from
	// an empty file's 0.
	EXPECT_EQ(FileManager.FileSize(PathOf("x/missing.bin")), -1);
	EXPECT_EQ(FileManager.FileSize(PathOf("x/y")), -1);
	EXPECT_TRUE(FPaths::FileExists(PathOf("x/file.bin")));
	EXPECT_FALSE(FPaths::FileExists(PathOf("x/y")));
	EXPECT_TRUE(FPaths::DirectoryExists(PathOf("x/y")));
	// A file in the middle of the path cannot hold a folder, so even the tree option has to give
	// up.
	EXPECT_FALSE(FileManager.MakeDirectory(PathOf("x/file.bin/sub"), true));

	// Syncs: a file and a folder that exist; not a missing one, nor a file as a folder.
	EXPECT_TRUE(FileManager.SyncFile(PathOf("x/file.bin")));
	EXPECT_FALSE(FileManager.SyncFile(PathOf("x/missing.bin")));
	EXPECT_TRUE(FileManager.SyncDirectory(PathOf("x/y")));
	EXPECT_FALSE(FileManager.SyncDirectory(PathOf("x/missing")));
	EXPECT_FALSE(FileManager.SyncDirectory(PathOf("x/file.bin")));
}

TEST_F(FileManagerTest, FreeSpaceNeedsAnExistingFolder)
{
	uint64 Total = 0;
	uint64 Free = 0;
	ASSERT_TRUE(FPlatformMisc::GetDiskTotalAndFreeSpace(FString(Root.string()), Total, Free));
	EXPECT_GT(Total, 0u);
	EXPECT_LE(Free, Total);

	// Both values start at 7 to show that a failed query leaves them untouched. The query does not
	// fall back to the nearest folder that exists, so a caller has to create the folder or ask
	// about a parent.
	Total = Free = 7;
	EXPECT_FALSE(FPlatformMisc::GetDiskTotalAndFreeSpace(PathOf("not/yet/Demos/"), Total, Free));
	EXPECT_EQ(Total, 7u);
	EXPECT_EQ(Free, 7u);
}

TEST_F(FileManagerTest, SafeFromSeveralThreadsAtOnce)
{
	std::vector<std::thread> Threads;
	for (int Index = 0; Index < 6; ++Index)
	{
		// Each thread works on its own file, but all share the manager and the folder w, which
		// they may try to create at the same moment. An ASSERT that fails in here returns from the
		// lambda only and does not stop the other threads.
		Threads.emplace_back([this, Index] {
			std::string Name = std::to_string(Index);
			Name.insert(0, 1, 't');
			for (int Round = 0; Round < 20; ++Round)
			{
				{
					// The inner scope destroys the writer, so its bytes are in the file before the
					// reader opens it. A name such as t3 has 2 bytes, so the size is 2 after the
					// first round and 40 after the twentieth.
					std::unique_ptr<FArchive> Writer = FileManager.CreateFileWriter(PathOf("w/" + Name + ".tmp"), FILEWRITE_Append | FILEWRITE_AllowRead);
					ASSERT_TRUE(Writer);
					Write(*Writer, Name);
				}
				std::unique_ptr<FArchive> Reader = FileManager.CreateFileReader(PathOf("w/" + Name + ".tmp"));
				ASSERT_TRUE(Reader);
				EXPECT_EQ(Reader->TotalSize(), int64(Name.size()) * (Round + 1));
				TArray<FString> Found;
				FileManager.FindFiles(Found, PathOf("w/*.tmp"), true, false);
				// Only this thread's own file is certain to be there; the others may not exist yet
				// or may already have been renamed.
				EXPECT_GE(Found.Num(), 1);
			}
			EXPECT_TRUE(FileManager.Move(PathOf("w/" + Name + ".done"), PathOf("w/" + Name + ".tmp"), false, false, false, false));
			EXPECT_TRUE(FileManager.Delete(PathOf("w/" + Name + ".done"), true, false, false));
		});
	}
	for (std::thread& Thread : Threads)
	{
		Thread.join();
	}
	TArray<FString> Left;
	FileManager.FindFiles(Left, PathOf("w/*"), true, false);
	EXPECT_TRUE(Left.IsEmpty());
}

TEST_F(FileManagerTest, OverrideIsWhatGetReturnsAndRestores)
{
	FFaultInjectingFileManager Faults;
	EXPECT_EQ(&IFileManager::Get(), &IFileManager::GetDefault());
	{
		// The override lasts as long as this object: its destructor puts the previous manager back
		// at the end of the block. Faults is declared outside the block, so it outlives its own
		// installation.
		FScopedFileManagerOverride Installed(Faults);
		EXPECT_EQ(&IFileManager::Get(), &Faults);
		WriteRaw("a.bin", "x");
		// FPaths asks the installed manager.
		Faults.FailOperation(EFileOperation::Delete);
		EXPECT_TRUE(FPaths::FileExists(PathOf("a.bin")));
		// The injected failure stops the delete before it reaches the disk, so the file is still
		// there afterwards. The failed call is counted all the same.
		EXPECT_FALSE(IFileManager::Get().Delete(PathOf("a.bin")));
		EXPECT_TRUE(FPaths::FileExists(PathOf("a.bin")));
		EXPECT_EQ(Faults.GetCallCount(EFileOperation::Delete), 1);
	}
	EXPECT_EQ(&IFileManager::Get(), &IFileManager::GetDefault());
	EXPECT_TRUE(IFileManager::Get().Delete(PathOf("a.bin")));
}

TEST_F(FileManagerTest, InjectedOpenFailuresFollowTheirRule)
{
	FFaultInjectingFileManager Faults;
	// The second and third writer of matching files cannot be opened.
	Faults.FailOperation(EFileOperation::CreateWriter, 1, 2, FString(u".replay"));
	// The rule lets one matching call pass and then fails two. 1.replay uses up the pass,
	// other.bin does not match and leaves the rule where it was, 2 and 3 fail, and 4 opens again.
	// The call count covers all 5, whether they match or fail.
	EXPECT_TRUE(Faults.CreateFileWriter(PathOf("1.replay"), FILEWRITE_Append));
	EXPECT_TRUE(Faults.CreateFileWriter(PathOf("other.bin"), FILEWRITE_Append));
	EXPECT_FALSE(Faults.CreateFileWriter(PathOf("2.replay"), FILEWRITE_Append));
	EXPECT_FALSE(Faults.CreateFileWriter(PathOf("3.replay"), FILEWRITE_Append));
	EXPECT_TRUE(Faults.CreateFileWriter(PathOf("4.replay"), FILEWRITE_Append));
	// A refused open must not leave an empty file behind.
	EXPECT_FALSE(FileManager.FileExists(PathOf("2.replay")));
	EXPECT_EQ(Faults.GetCallCount(EFileOperation::CreateWriter), 5);

	WriteRaw("r.bin", "abcd");
	Faults.FailOperation(EFileOperation::CreateReader);
	EXPECT_FALSE(Faults.CreateFileReader(PathOf("r.bin")));
	// The rule for opening readers is dropped first, or the reader needed for the read fault could
	// not be opened.
	Faults.ClearFaults();
	Faults.FailOperation(EFileOperation::Read, 1, 1);
	std::unique_ptr<FArchive> Reader = Faults.CreateFileReader(PathOf("r.bin"));
	ASSERT_TRUE(Reader);
	EXPECT_EQ(Read(*Reader, 1), "a");
	EXPECT_EQ(Read(*Reader, 1), "#");
	EXPECT_TRUE(Reader->IsError());
	// The failed read did not move the position, so the next one returns "b" and not "c".
	EXPECT_EQ(Read(*Reader, 1), "b");
}

TEST_F(FileManagerTest, InjectedFullDiskStoresOnlyWhatFits)
{
	FFaultInjectingFileManager Faults;
	Faults.SetWriteByteLimit(6);
	std::unique_ptr<FArchive> Writer = Faults.CreateFileWriter(PathOf("full.replay"), FILEWRITE_Append | FILEWRITE_AllowRead);
	ASSERT_TRUE(Writer);
	// The limit of 6 is spent across writes: "1234" leaves room for 2, so "5678" stores only "56"
	// and sets the error, and "9" finds no room. Close returns false because an earlier write
	// failed.
	Write(*Writer, "1234");
	EXPECT_FALSE(Writer->IsError());
	Write(*Writer, "5678");
	EXPECT_TRUE(Writer->IsError());
	Write(*Writer, "9");
	EXPECT_FALSE(Writer->Close());
	EXPECT_EQ(ReadRaw("full.replay"), "123456");

	// Write calls can fail by count as well.
	Faults.ClearFaults();
	// One write passes and the next one fails, so "ok" is stored and "lost" is not.
	Faults.FailOperation(EFileOperation::Write, 1);
	Writer = Faults.CreateFileWriter(PathOf("count.replay"));
	Write(*Writer, "ok");
	Write(*Writer, "lost");
	EXPECT_FALSE(Writer->Close());
	EXPECT_EQ(ReadRaw("count.replay"), "ok");
}

TEST_F(FileManagerTest, InjectedMoveAndDiskSpace)
{
	FFaultInjectingFileManager Faults;
	FScopedFileManagerOverride Installed(Faults);
	WriteRaw("a.replay", "A");
	Faults.FailOperation(EFileOperation::Move);
	EXPECT_FALSE(IFileManager::Get().Move(PathOf("b.replay"), PathOf("a.replay")));
	EXPECT_TRUE(FPaths::FileExists(PathOf("a.replay")));

	uint64 Total = 0;
	uint64 Free = 0;
	// The invented figures still need a folder that exists: a missing one fails as it would on a
	// real disk. A fault on the query then wins over the figures.
	Faults.SetDiskSpace(1000, 10);
	ASSERT_TRUE(FPlatformMisc::GetDiskTotalAndFreeSpace(FString(Root.string()), Total, Free));
	EXPECT_EQ(Total, 1000u);
	EXPECT_EQ(Free, 10u);
	EXPECT_FALSE(FPlatformMisc::GetDiskTotalAndFreeSpace(PathOf("missing"), Total, Free));
	Faults.FailOperation(EFileOperation::DiskSpace);
	EXPECT_FALSE(FPlatformMisc::GetDiskTotalAndFreeSpace(FString(Root.string()), Total, Free));
}

// Whatever is planted at a path (a link to a file elsewhere, a dangling link, a FIFO nobody
// writes, a folder), no open blocks, no writer follows it or changes the file it points to,
// and only a plain reader reads through a link. A refusal says what is in the way.
TEST_F(FileManagerTest, NothingButARegularFileIsOpenedAndWritersNeverFollowALink)
{
	enum class EPlanted
	{
		Link,
		DanglingLink,
		Fifo,
		Folder,
	};
	struct FCase
	{
		EPlanted Planted;
		const char* Kind;
	};
	// A dangling link is reported as a link like any other, because the refusal describes the
	// entry at the path and not what it points to.
	const std::vector<FCase> Cases = {{EPlanted::Link, "a symbolic link"}, {EPlanted::DanglingLink, "a symbolic link"}, {EPlanted::Fifo, "a FIFO"}, {EPlanted::Folder, "a folder"}};
	// These cover replacing, appending, locking and creating anew, because each may open the file
	// in a different way and all have to refuse.
	const std::vector<uint32> WriteFlags = {FILEWRITE_None, FILEWRITE_Append | FILEWRITE_AllowRead, FILEWRITE_Append | FILEWRITE_Lock, FILEWRITE_CreateNew,
		FILEWRITE_CreateNew | FILEWRITE_Lock | FILEWRITE_Append, FILEWRITE_EvenIfReadOnly};
	WriteRaw("outside/target", "kept");
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Kind);
		const std::filesystem::path Planted = Root / "demo" / "planted";
		std::filesystem::create_directories(Planted.parent_path());
		switch (Case.Planted)
		{
		case EPlanted::Link: std::filesystem::create_symlink(Root / "outside" / "target", Planted); break;
		case EPlanted::DanglingLink: std::filesystem::create_symlink(Root / "outside" / "none", Planted); break;
		case EPlanted::Fifo: ASSERT_EQ(mkfifo(Planted.c_str(), 0600), 0); break;
		case EPlanted::Folder: std::filesystem::create_directory(Planted); break;
		}
		const FString Path(Planted.string());

		// Made afresh for each case, so the count below starts at zero and expects one warning for
		// each set of flags.
		FLogCapture Log;
		for (const uint32 Flags : WriteFlags)
		{
			SCOPED_TRACE(Flags);
			EXPECT_FALSE(FileManager.CreateFileWriter(Path, Flags));
		}
		EXPECT_EQ(Log.Count(u"Cannot write " + Path + u": it is " + FString(Case.Kind) + u", not a regular file", ELogVerbosity::Warning), int32(WriteFlags.size()));
		EXPECT_FALSE(FileManager.CreateFileReader(Path, FILEREAD_NoFollow));
		// Opening a FIFO for reading normally waits for a writer, so a wrong open here would hang
		// the test instead of failing it. Only the link to an existing file gives a reader.
		EXPECT_EQ(bool(FileManager.CreateFileReader(Path)), Case.Planted == EPlanted::Link);
		EXPECT_EQ(FileManager.SyncFile(Path), Case.Planted == EPlanted::Link);
		EXPECT_EQ(ReadRaw("outside/target"), "kept");
		// exists follows links, so this shows that no writer created the missing target through
		// the dangling link.
		EXPECT_FALSE(std::filesystem::exists(Root / "outside" / "none"));
		EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Root / "demo"), std::filesystem::directory_iterator()), 1) << "nothing made beside it";

		// The entry itself, not what a link names.
		FFileIdentity AtPath;
		ASSERT_TRUE(FileManager.GetFileIdentity(Path, AtPath));
		// lstat describes the link itself where stat would follow it, so its inode is the right
		// one to compare for both kinds of link.
		struct stat Own;
		ASSERT_EQ(lstat(Planted.c_str(), &Own), 0);
		EXPECT_EQ(AtPath.Inode, uint64(Own.st_ino));
		// Removes the planted entry and not a link's target, which frees the path for the next
		// case.
		std::filesystem::remove(Planted);
	}
}

// A new file never takes over one already there, and a locked one is never seen unlocked: it
// appears at its name with its lock held.
TEST_F(FileManagerTest, CreateNewNeverTakesOverAFileAndAppearsLocked)
{
	WriteRaw("old.replay", "old");
	EXPECT_FALSE(FileManager.CreateFileWriter(PathOf("old.replay"), FILEWRITE_CreateNew));
	EXPECT_FALSE(FileManager.CreateFileWriter(PathOf("old.replay"), FILEWRITE_CreateNew | FILEWRITE_Lock));
	EXPECT_EQ(ReadRaw("old.replay"), "old");

	std::unique_ptr<FArchive> Writer = FileManager.CreateFileWriter(PathOf("new.replay"), FILEWRITE_CreateNew | FILEWRITE_Lock | FILEWRITE_Append);
	ASSERT_TRUE(Writer);
	EXPECT_EQ(FileManager.GetLockHolder(PathOf("new.replay")), EFileLockHolder::ThisProcess);
	EXPECT_EQ(Writer->GetArchiveName(), PathOf("new.replay"));
	Write(*Writer, "new");
	EXPECT_TRUE(Writer->Close());
	EXPECT_EQ(FileManager.GetLockHolder(PathOf("new.replay")), EFileLockHolder::None);
	EXPECT_EQ(ReadRaw("new.replay"), "new");
	// The two entries are old.replay and new.replay.
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Root), std::filesystem::directory_iterator()), 2) << "no temporary file left";
}

TEST_F(FileManagerTest, TemporaryFilesHaveUnguessableNamesAndTheModeOfTheFileTheyReplace)
{
	struct FCase
	{
		const char* Name;
		int Existing;  // -1: no file there
		// -1 asks for the mode of the file being replaced; any other value wins over it, so
		// "forced" gets 0600 although the existing file has 0644.
		int32 Mode;
		int Expected;
	};
	const FCase Cases[] = {{"private", 0600, -1, 0600}, {"shared", 0644, -1, 0644}, {"group", 0640, -1, 0640}, {"key", -1, 0600, 0600}, {"forced", 0644, 0600, 0600}};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.Name);
		if (Case.Existing >= 0)
		{
			WriteRaw(Case.Name, "x");
			std::filesystem::permissions(Root / Case.Name, static_cast<std::filesystem::perms>(Case.Existing));
		}
		FString First;
		FString Second;
		// Both temporary files are open for the same target at once, so neither may reuse the
		// other's name.
		std::unique_ptr<FArchive> A = FileManager.CreateTemporaryFileWriter(PathOf(Case.Name), FString(u".tmp"), First, Case.Mode);
		std::unique_ptr<FArchive> B = FileManager.CreateTemporaryFileWriter(PathOf(Case.Name), FString(u".tmp"), Second, Case.Mode);
		ASSERT_TRUE(A && B);
		EXPECT_NE(First, Second);
		EXPECT_TRUE(First.StartsWith(PathOf(std::string(Case.Name) + ".tmp-"), ESearchCase::CaseSensitive)) << First.ToUtf8();
		// At least 8 characters must follow ".tmp-", which keeps the varying part from shrinking
		// to a short counter.
		EXPECT_GE(First.Len(), PathOf(std::string(Case.Name) + ".tmp-").Len() + 8);
		struct stat St;
		ASSERT_EQ(stat(First.ToUtf8().c_str(), &St), 0);
		EXPECT_EQ(int(St.st_mode & 07777), Case.Expected);
		Write(*A, "copy");
		EXPECT_TRUE(A->Close());
		EXPECT_TRUE(FileManager.Move(PathOf(Case.Name), First));
		EXPECT_EQ(ReadRaw(Case.Name), "copy");
		B.reset();
		EXPECT_TRUE(FileManager.Delete(Second));
	}
}

// Another process's writer holds the lock of a file: its file is neither deleted nor moved, and
// the holder is told apart from this process's own writers.
TEST_F(FileManagerTest, AnotherProcessesLockKeepsItsFile)
{
	WriteRaw("theirs.replay", "theirs");
	// Ready carries the child's report that it holds the lock, and Release tells the child to let
	// go, so the checks in between need no sleeps.
	int Ready[2];
	int Release[2];
	ASSERT_EQ(pipe(Ready), 0);
	ASSERT_EQ(pipe(Release), 0);
	const pid_t Child = fork();
	ASSERT_GE(Child, 0);
	if (Child == 0)
	{
		// Only system calls here: the other process holds the lock as a recorder would.
		const int Fd = open((Root / "theirs.replay").c_str(), O_WRONLY | O_CLOEXEC);
		// flock waits until the lock is granted, so 'y' is sent only once it is held.
		const char Byte = (Fd >= 0 && flock(Fd, LOCK_EX) == 0) ? 'y' : 'n';
		(void)!write(Ready[1], &Byte, 1);
		char Ignored;
		(void)!read(Release[0], &Ignored, 1);
		// _exit skips destructors and exit handlers. The child has a copy of the whole test
		// process and must not run the fixture's clean-up, which would remove the folder under the
		// parent.
		_exit(0);
	}
	char Byte = 0;
	// Blocks until the child has reported; looking at the lock any earlier would be a race.
	ASSERT_EQ(read(Ready[0], &Byte, 1), 1);
	ASSERT_EQ(Byte, 'y');

	// Opened after the fork, so the child has no copy of this descriptor. A flock lock belongs to
	// the open file, and an inherited copy would keep it held after this process closed its own.
	std::unique_ptr<FArchive> Mine = FileManager.CreateFileWriter(PathOf("mine.replay"), FILEWRITE_CreateNew | FILEWRITE_Lock);
	ASSERT_TRUE(Mine);
	EXPECT_EQ(FileManager.GetLockHolder(PathOf("theirs.replay")), EFileLockHolder::OtherProcess);
	EXPECT_EQ(FileManager.GetLockHolder(PathOf("mine.replay")), EFileLockHolder::ThisProcess);
	EXPECT_EQ(FileManager.GetLockHolder(PathOf("missing.replay")), EFileLockHolder::None);
	EXPECT_TRUE(FileManager.IsFileLocked(PathOf("theirs.replay")));
	// The option that permits deleting read-only files does not override another process's lock,
	// and the same holds for the move below.
	EXPECT_FALSE(FileManager.Delete(PathOf("theirs.replay"), false, true, true));
	EXPECT_FALSE(FileManager.Move(PathOf("moved.replay"), PathOf("theirs.replay"), true, true, false, true));
	EXPECT_EQ(ReadRaw("theirs.replay"), "theirs");
	EXPECT_FALSE(std::filesystem::exists(Root / "moved.replay"));
	// This process's own live file follows this process's rules.
	EXPECT_TRUE(FileManager.Delete(PathOf("mine.replay")));

	ASSERT_EQ(write(Release[1], "x", 1), 1);
	int Status = 0;
	// The child's lock goes when its exit closes the descriptor, so the parent waits for that exit
	// before it expects no holder.
	ASSERT_EQ(waitpid(Child, &Status, 0), Child);
	EXPECT_EQ(FileManager.GetLockHolder(PathOf("theirs.replay")), EFileLockHolder::None);
	EXPECT_TRUE(FileManager.Move(PathOf("moved.replay"), PathOf("theirs.replay")));
	EXPECT_TRUE(FileManager.Delete(PathOf("moved.replay")));
	for (const int Fd : {Ready[0], Ready[1], Release[0], Release[1]})
	{
		close(Fd);
	}
}
