// The in-memory file manager: the same rules as the manager of the real disk (each contract test
// runs on both), and what a power cut leaves of it, alone and as its power-loss log sees it.
#include "CoreMinimal.h"
#include "HAL/FileManager.h"
#include "HAL/InMemoryFileManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

namespace
{
	enum class EDisk
	{
		Real,
		Memory,
	};

	// A fresh folder per test: a temporary one on the real disk, or "/contract" of a new in-memory one.
	class FileManagerContractTest : public ::testing::TestWithParam<EDisk>
	{
	protected:
		// gtest skips the test body when a fatal assertion fails here, so the tests can use
		// Manager and Root without checking them first.
		void SetUp() override
		{
			if (GetParam() == EDisk::Real)
			{
				// mkdtemp writes the chosen name over the six X's in place. It therefore gets the
				// string's own writable buffer, and Root is copied from it afterwards.
				std::string Template = (std::filesystem::temp_directory_path() / "hostmem-XXXXXX").string();
				ASSERT_NE(mkdtemp(Template.data()), nullptr);
				Root = Template;
				Manager = &IFileManager::GetDefault();
			}
			else
			{
				Memory = std::make_unique<FInMemoryFileManager>();
				Root = "/contract";
				Manager = Memory.get();
				// Made without its parents, which works because the root "/" is there from the
				// start in a new in-memory manager.
				ASSERT_TRUE(Manager->MakeDirectory(FString(Root.c_str())));
			}
		}
		void TearDown() override
		{
			if (GetParam() == EDisk::Real)
			{
				// The error_code overload reports through its argument instead of throwing, so a
				// leftover temporary folder does not fail a test. The in-memory disk needs no
				// cleanup, as it goes with the fixture.
				std::error_code Ignored;
				std::filesystem::remove_all(Root, Ignored);
			}
		}

		FString PathOf(const std::string& Relative) const { return FString::FromUtf8(Root + "/" + Relative); }

		// False means either that the writer was refused or that closing it failed. Missing parent
		// folders are made on the way. With the default flags the old content is replaced;
		// FILEWRITE_Append keeps it.
		bool Put(const std::string& Relative, const std::string& Text, uint32 Flags = FILEWRITE_None) const
		{
			std::unique_ptr<FArchive> Writer = Manager->CreateFileWriter(PathOf(Relative), Flags);
			if (!Writer)
			{
				return false;
			}
			Write(*Writer, Text);
			return Writer->Close();
		}
		// The file's bytes, or "<none>" when it cannot be read.
		std::string Get(const std::string& Relative) const
		{
			std::unique_ptr<FArchive> Reader = Manager->CreateFileReader(PathOf(Relative));
			if (!Reader)
			{
				return "<none>";
			}
			return Read(*Reader, Reader->TotalSize());
		}
		TArray<FString> List(const std::string& Pattern, bool bFiles = true, bool bDirectories = false) const
		{
			TArray<FString> Found;
			Manager->FindFiles(Found, PathOf(Pattern), bFiles, bDirectories);
			return Found;
		}

		// Serialize takes a mutable pointer because the same call fills the buffer when reading. A
		// writer just reads from it, hence the const_cast.
		static void Write(FArchive& Ar, const std::string& Text) { Ar.Serialize(const_cast<char*>(Text.data()), int64(Text.size())); }
		static std::string Read(FArchive& Ar, int64 Num)
		{
			// The '#' filling makes a failed read visible: if nothing is copied, the caller gets
			// back as many '#' as it asked for.
			std::string Text(static_cast<size_t>(Num), '#');
			Ar.Serialize(Text.data(), Num);
			return Text;
		}
		static TArray<FString> Names(std::initializer_list<const char*> List)
		{
			TArray<FString> Result;
			for (const char* Name : List)
			{
				Result.Add(FString(Name));
			}
			return Result;
		}

		std::string Root;
		// Owns the in-memory disk and stays null in the Real runs.
		std::unique_ptr<FInMemoryFileManager> Memory;
		// Not owned: points at Memory or at the process-wide default manager, so nothing here may
		// delete it.
		IFileManager* Manager = nullptr;
	};
}

// Runs each TEST_P once per disk, with the disk's name as the suffix, such as ".../Real" and
// ".../Memory", so a failure tells which manager broke the contract.
INSTANTIATE_TEST_SUITE_P(Disks, FileManagerContractTest, ::testing::Values(EDisk::Real, EDisk::Memory),
	[](const ::testing::TestParamInfo<EDisk>& Info) { return Info.param == EDisk::Real ? std::string("Real") : std::string("Memory"); });

TEST_P(FileManagerContractTest, WritersAppendReplaceAndOverwriteAndReadersKeepTheirSize)
{
	ASSERT_TRUE(Put("deep/er/file.bin", "0123456789"));
	std::unique_ptr<FArchive> Writer = Manager->CreateFileWriter(PathOf("deep/er/file.bin"), FILEWRITE_Append | FILEWRITE_AllowRead);
	ASSERT_TRUE(Writer);
	EXPECT_EQ(Writer->Tell(), 10);
	// Opened while the file has 10 bytes and before the writer adds more; the checks on its fixed
	// size below depend on this order.
	std::unique_ptr<FArchive> Early = Manager->CreateFileReader(PathOf("deep/er/file.bin"), FILEREAD_AllowWrite);
	ASSERT_TRUE(Early);
	Write(*Writer, "AB");
	// Append just sets where the writer starts. After a Seek it overwrites in place: "AB" makes
	// the file 12 bytes, then "xy" replaces "01", leaving Tell at 2 and the size at 12.
	Writer->Seek(0);
	Write(*Writer, "xy");
	EXPECT_EQ(Writer->Tell(), 2);
	EXPECT_EQ(Writer->TotalSize(), 12);
	// Past the end: the gap reads as zeros.
	Writer->Seek(14);
	// The file ends at 12, so bytes 12 and 13 become the gap and "!" lands at 14, for 15 bytes in
	// total.
	Write(*Writer, "!");
	ASSERT_TRUE(Writer->Close());
	Write(*Writer, "late");
	EXPECT_TRUE(Writer->IsError()) << "a write after Close fails";
	// The length is given because the text holds zero bytes; built from the bare literal, the
	// string would stop after 12 characters.
	EXPECT_EQ(Get("deep/er/file.bin"), std::string("xy23456789AB\0\0!", 15));

	// A reader keeps the size it was opened with; a read past it fails and copies nothing.
	EXPECT_EQ(Early->TotalSize(), 10);
	// A read of 3 from 8 would end at 11, past the 10 bytes this reader knows, although the file
	// itself now has 15. It is refused as a whole, with no partial read of the last 2 bytes, and
	// the position stays at 8.
	Early->Seek(8);
	EXPECT_EQ(Read(*Early, 3), "###");
	EXPECT_TRUE(Early->IsError());
	EXPECT_EQ(Early->Tell(), 8);

	ASSERT_TRUE(Put("deep/er/file.bin", "new"));
	EXPECT_EQ(Get("deep/er/file.bin"), "new");
	EXPECT_EQ(Manager->CreateFileReader(PathOf("missing.bin")), nullptr);
	EXPECT_EQ(Manager->CreateFileReader(PathOf("deep")), nullptr);
	EXPECT_EQ(Manager->CreateFileWriter(PathOf("deep")), nullptr);
	// A file cannot serve as a parent folder, so making the missing parents fails here.
	EXPECT_EQ(Manager->CreateFileWriter(PathOf("deep/er/file.bin/below")), nullptr);
}

TEST_P(FileManagerContractTest, NewFilesLocksAndTemporaries)
{
	ASSERT_TRUE(Put("taken.bin", "kept"));
	for (const uint32 Flags : {uint32(FILEWRITE_CreateNew), uint32(FILEWRITE_CreateNew | FILEWRITE_Lock), uint32(FILEWRITE_NewPrivate)})
	{
		EXPECT_EQ(Manager->CreateFileWriter(PathOf("taken.bin"), Flags), nullptr) << Flags;
	}
	// A refused writer must not have emptied the file before it gave up.
	EXPECT_EQ(Get("taken.bin"), "kept");

	std::unique_ptr<FArchive> Recorder = Manager->CreateFileWriter(PathOf("rec.replay"), FILEWRITE_Append | FILEWRITE_AllowRead | FILEWRITE_Lock | FILEWRITE_CreateNew);
	ASSERT_TRUE(Recorder);
	EXPECT_TRUE(Manager->IsFileLocked(PathOf("rec.replay")));
	EXPECT_EQ(Manager->GetLockHolder(PathOf("rec.replay")), EFileLockHolder::ThisProcess);
	// The lock holds against a second writer of the same process too, not just against other
	// processes.
	EXPECT_EQ(Manager->CreateFileWriter(PathOf("rec.replay"), FILEWRITE_Append | FILEWRITE_Lock), nullptr) << "the lock is held";
	// Close releases the lock; the archive object itself is still alive when the next check runs.
	ASSERT_TRUE(Recorder->Close());
	EXPECT_FALSE(Manager->IsFileLocked(PathOf("rec.replay")));
	EXPECT_EQ(Manager->GetLockHolder(PathOf("taken.bin")), EFileLockHolder::None);
	EXPECT_EQ(Manager->GetLockHolder(PathOf("missing.bin")), EFileLockHolder::None);

	// Temporaries: beside the file, 8 random characters after the suffix, each name new.
	FString First;
	FString Second;
	std::unique_ptr<FArchive> A = Manager->CreateTemporaryFileWriter(PathOf("taken.bin"), FString(u".tmp"), First);
	// Asked for while A is still open, with the same path and suffix, so just the random part can
	// keep the two names apart.
	std::unique_ptr<FArchive> B = Manager->CreateTemporaryFileWriter(PathOf("taken.bin"), FString(u".tmp"), Second);
	ASSERT_TRUE(A && B);
	EXPECT_TRUE(First.StartsWith(PathOf("taken.bin.tmp-"))) << First.ToUtf8();
	EXPECT_EQ(First.Len(), PathOf("taken.bin.tmp-").Len() + 8);
	EXPECT_NE(First, Second);
	Write(*A, "whole");
	ASSERT_TRUE(A->Close());
	// The destination comes first, then the source. This is the usual safe replacement: write a
	// temporary in full, close it, then rename it over the old file.
	ASSERT_TRUE(Manager->Move(PathOf("taken.bin"), First));
	EXPECT_EQ(Get("taken.bin"), "whole");
	// Unlike CreateFileWriter, which makes missing parents, a temporary needs its folder to exist
	// already.
	EXPECT_EQ(Manager->CreateTemporaryFileWriter(PathOf("nowhere/x.bin"), FString(u".tmp"), First), nullptr);

	// A read-only file (a temporary's mode) is kept by Delete and Move unless the caller says
	// otherwise. (Whether a plain writer opens it depends on the user: root's does.)
	FString ReadOnly;
	// The returned writer is destroyed at the end of this statement, which leaves an empty file
	// with mode 0444 under the name in ReadOnly.
	ASSERT_TRUE(Manager->CreateTemporaryFileWriter(PathOf("ro.bin"), FString(u".tmp"), ReadOnly, 0444));
	EXPECT_FALSE(Manager->Delete(ReadOnly, true, false, true));
	EXPECT_FALSE(Manager->Move(ReadOnly, PathOf("taken.bin"), true, false));
	EXPECT_TRUE(Manager->Move(ReadOnly, PathOf("taken.bin"), true, true));
	// The move above took the read-only file away, so this creates a new one at the same path. The
	// delete that follows requires the file to exist and so confirms it.
	EXPECT_TRUE(Manager->CreateFileWriter(ReadOnly, FILEWRITE_EvenIfReadOnly) != nullptr);
	EXPECT_TRUE(Manager->Delete(ReadOnly, true, true, true));
}

TEST_P(FileManagerContractTest, DeleteMoveAndIdentity)
{
	ASSERT_TRUE(Put("a.replay", "A"));
	ASSERT_TRUE(Put("b.replay", "B"));
	FFileIdentity OfA;
	ASSERT_TRUE(Manager->GetFileIdentity(PathOf("a.replay"), OfA));
	// Opened under the first name and held across the whole table, to show that an open reader
	// follows the file and not its path.
	std::unique_ptr<FArchive> Open = Manager->CreateFileReader(PathOf("a.replay"));
	ASSERT_TRUE(Open);

	struct FCase
	{
		const char* Dest;
		const char* Src;
		bool bReplace;
		bool bMoved;
		const char* DestAfter;
	};
	// The rows run in order and each starts from what the one before left. "A" travels from a to
	// c, then over b, then into sub/folder, whose folders are made by the move. The last row aims
	// at a folder, which is refused even with bReplace set.
	const FCase Cases[] = {
		{"b.replay", "a.replay", false, false, "B"},
		{"c.replay", "missing.replay", true, false, "<none>"},
		{"c.replay", "a.replay", false, true, "A"},
		{"b.replay", "c.replay", true, true, "A"},
		{"sub/folder/b.replay", "b.replay", false, true, "A"},
		{"sub", "sub/folder/b.replay", true, false, "<none>"},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(std::string(Case.Src) + " -> " + Case.Dest);
		const std::string SrcBefore = Get(Case.Src);
		EXPECT_EQ(Manager->Move(PathOf(Case.Dest), PathOf(Case.Src), Case.bReplace, false, false, true), Case.bMoved);
		EXPECT_EQ(Get(Case.Dest), Case.DestAfter);
		EXPECT_EQ(Get(Case.Src), Case.bMoved ? "<none>" : SrcBefore) << "the source is moved or left as it was";
	}
	// The file kept its identity through its renames, and the reader still has it.
	FFileIdentity Now;
	ASSERT_TRUE(Manager->GetFileIdentity(PathOf("sub/folder/b.replay"), Now));
	EXPECT_EQ(Now, OfA);
	FFileIdentity Held;
	ASSERT_TRUE(Open->GetFileIdentity(Held));
	EXPECT_EQ(Held, OfA);
	EXPECT_EQ(Read(*Open, 1), "A");

	EXPECT_TRUE(Manager->Delete(PathOf("sub/folder/b.replay")));
	EXPECT_FALSE(Manager->GetFileIdentity(PathOf("sub/folder/b.replay"), Now));
	EXPECT_TRUE(Manager->Delete(PathOf("sub/folder/b.replay"))) << "missing counts as deleted";
	// The second argument requires the file to exist, which turns the missing file from a success
	// into a failure.
	EXPECT_FALSE(Manager->Delete(PathOf("sub/folder/b.replay"), true, false, true));
	EXPECT_FALSE(Manager->Delete(PathOf("sub"), false, false, true)) << "a folder is no file";
	EXPECT_TRUE(Manager->DirectoryExists(PathOf("sub")));
}

TEST_P(FileManagerContractTest, FoldersListingsStampsSyncsAndSpace)
{
	// Without the tree flag a missing parent is an error. An existing folder, as in the third call
	// below, still counts as made.
	EXPECT_FALSE(Manager->MakeDirectory(PathOf("x/y/z")));
	EXPECT_TRUE(Manager->MakeDirectory(PathOf("x/y/z/"), true));
	EXPECT_TRUE(Manager->DirectoryExists(PathOf("x/y/z")));
	EXPECT_TRUE(Manager->MakeDirectory(PathOf("x/y/z")));
	for (const char* Name : {"x/b.replay", "x/a.replay", "x/Demo2.replay", "x/demo12.replay", "x/notes.txt"})
	{
		ASSERT_TRUE(Put(Name, "12345"));
	}
	EXPECT_FALSE(Manager->MakeDirectory(PathOf("x/notes.txt/sub"), true));
	// Names come back sorted by character code, so the capital "D" precedes the small letters and
	// "demo12" follows "b".
	EXPECT_EQ(List("x/*.replay"), Names({"Demo2.replay", "a.replay", "b.replay", "demo12.replay"}));
	// "?" stands for exactly one character and case counts: "demo12" fits, while "Demo2" has the
	// wrong capital and no character to spare.
	EXPECT_EQ(List("x/demo?2.replay"), Names({"demo12.replay"}));
	// "*.*" also matches names without a dot, such as the folder "y".
	EXPECT_EQ(List("x/*.*", false, true), Names({"y"}));
	EXPECT_EQ(List("x/*.REPLAY"), Names({}));
	EXPECT_EQ(List("nowhere/*"), Names({}));

	EXPECT_EQ(Manager->FileSize(PathOf("x/notes.txt")), 5);
	EXPECT_EQ(Manager->FileSize(PathOf("x/y")), -1);
	EXPECT_TRUE(Manager->FileExists(PathOf("x/notes.txt")));
	EXPECT_FALSE(Manager->FileExists(PathOf("x/y")));
	EXPECT_FALSE(Manager->IsSymbolicLink(PathOf("x/notes.txt")));

	// Stamps: every write shows; set times come back; a missing file has the zero time.
	FFileStamp Before;
	ASSERT_TRUE(Manager->GetFileStamp(PathOf("x/notes.txt"), Before));
	// The new text is as long as the old one, so the size cannot give the change away; the stamp
	// has to differ in something else.
	ASSERT_TRUE(Put("x/notes.txt", "54321"));
	FFileStamp After;
	ASSERT_TRUE(Manager->GetFileStamp(PathOf("x/notes.txt"), After));
	EXPECT_FALSE(After == Before);
	EXPECT_FALSE(Manager->GetFileStamp(PathOf("x/y"), After));
	const FDateTime Old(2020, 5, 1, 10, 0, 0);
	ASSERT_TRUE(Manager->SetTimeStamp(PathOf("x/a.replay"), Old));
	EXPECT_EQ(Manager->GetTimeStamp(PathOf("x/a.replay")), Old);
	EXPECT_EQ(Manager->GetTimeStamp(PathOf("x/missing")), FDateTime());
	EXPECT_FALSE(Manager->SetTimeStamp(PathOf("x/missing"), Old));
	// A minute either way allows for a slow run, yet a time given in local time instead of UTC
	// would miss by far more in most zones.
	const int64 Delta = Manager->GetTimeStamp(PathOf("x/b.replay")).GetTicks() - FDateTime::UtcNow().GetTicks();
	EXPECT_LT(std::llabs(Delta), 60 * FDateTime::TicksPerSecond);

	EXPECT_TRUE(Manager->SyncFile(PathOf("x/notes.txt")));
	EXPECT_FALSE(Manager->SyncFile(PathOf("x/missing")));
	EXPECT_FALSE(Manager->SyncFile(PathOf("x/y")));
	EXPECT_TRUE(Manager->SyncDirectory(PathOf("x/y")));
	EXPECT_FALSE(Manager->SyncDirectory(PathOf("x/missing")));
	EXPECT_FALSE(Manager->SyncDirectory(PathOf("x/notes.txt")));

	// The 7s are markers: a failed query must leave the caller's total untouched.
	uint64 Total = 7;
	uint64 Free = 7;
	EXPECT_FALSE(Manager->GetDiskTotalAndFreeSpace(PathOf("not/yet/"), Total, Free));
	EXPECT_EQ(Total, 7u);
	ASSERT_TRUE(Manager->GetDiskTotalAndFreeSpace(PathOf("x"), Total, Free));
	EXPECT_GT(Total, 0u);
	EXPECT_LE(Free, Total);
}

TEST_P(FileManagerContractTest, SafeFromSeveralThreadsAtOnce)
{
	std::vector<std::thread> Threads;
	for (int Index = 0; Index < 6; ++Index)
	{
		// Each thread keeps to its own file names, t0 to t5, but they share the manager and the
		// folder "w", which they may race to create in the first round.
		Threads.emplace_back([this, Index] {
			const std::string Name = "t" + std::to_string(Index);
			for (int Round = 0; Round < 20; ++Round)
			{
				{
					// The inner scope closes the writer before the reader opens, so the size check
					// sees this round's bytes.
					std::unique_ptr<FArchive> Writer = Manager->CreateFileWriter(PathOf("w/" + Name + ".tmp"), FILEWRITE_Append | FILEWRITE_AllowRead);
					// A fatal assertion in here returns from the lambda alone: this thread stops
					// and the others go on.
					ASSERT_TRUE(Writer);
					Write(*Writer, Name);
				}
				std::unique_ptr<FArchive> Reader = Manager->CreateFileReader(PathOf("w/" + Name + ".tmp"));
				ASSERT_TRUE(Reader);
				// Names have 2 characters and each round appends one, so the size runs from 2 in
				// round 0 to 40 in round 19.
				EXPECT_EQ(Reader->TotalSize(), int64(Name.size()) * (Round + 1));
				// Other threads rename their files away at their own pace, so this thread's own
				// file is the one sure match.
				EXPECT_GE(List("w/*.tmp").Num(), 1);
				EXPECT_TRUE(Manager->SyncFile(PathOf("w/" + Name + ".tmp")));
			}
			EXPECT_TRUE(Manager->Move(PathOf("w/" + Name + ".done"), PathOf("w/" + Name + ".tmp"), false, false, false, false));
			EXPECT_TRUE(Manager->SyncDirectory(PathOf("w")));
			EXPECT_TRUE(Manager->Delete(PathOf("w/" + Name + ".done"), true, false, false));
		});
	}
	for (std::thread& Thread : Threads)
	{
		Thread.join();
	}
	EXPECT_TRUE(List("w/*").IsEmpty());
}

namespace
{
	// The files directly in Folder of a manager, with their bytes.
	std::map<std::string, std::string> FolderOf(IFileManager& Manager, const FString& Folder)
	{
		std::map<std::string, std::string> Files;
		TArray<FString> Found;
		Manager.FindFiles(Found, Folder + u"/*", true, false);
		for (const FString& Name : Found)
		{
			// A file that is listed but cannot be opened stays in the map with empty bytes, so its
			// name still shows in a comparison.
			std::unique_ptr<FArchive> Reader = Manager.CreateFileReader(Folder + u"/" + Name);
			std::string Bytes(static_cast<size_t>(Reader ? Reader->TotalSize() : 0), '\0');
			if (Reader)
			{
				Reader->Serialize(Bytes.data(), int64(Bytes.size()));
			}
			Files[Name.ToUtf8()] = Bytes;
		}
		return Files;
	}
	std::map<std::string, std::string> FilesOf(const FCrashState& State)
	{
		// Gives the same shape as FolderOf, so a state computed by the log can be compared
		// directly with a folder read from a manager.
		std::map<std::string, std::string> Files;
		for (const FCrashFile& File : State.Files)
		{
			Files[File.Name.ToUtf8()] = std::string(reinterpret_cast<const char*>(File.Bytes.GetData()), static_cast<size_t>(File.Bytes.Num()));
		}
		return Files;
	}

	bool PutIn(IFileManager& Manager, const FString& Path, const std::string& Text, uint32 Flags = FILEWRITE_None)
	{
		std::unique_ptr<FArchive> Writer = Manager.CreateFileWriter(Path, Flags);
		if (!Writer)
		{
			return false;
		}
		Writer->Serialize(const_cast<char*>(Text.data()), int64(Text.size()));
		return Writer->Close();
	}
}

// A power cut leaves each folder's entries as its last sync left them and each file's bytes as
// its own last sync left them.
TEST(InMemoryFileManagerTest, APowerCutLeavesOnlyWhatWasSynced)
{
	const FString Folder(u"/demos");
	struct FCase
	{
		const char* What;
		std::function<void(FInMemoryFileManager&)> Run;
		std::map<std::string, std::string> Left;
	};
	// The cases capture this helper by reference, so it has to outlive the loop that runs them.
	auto File = [&](const char* Name) { return Folder + u"/" + FString(Name); };
	const FCase Cases[] = {
		{"written, nothing synced", [&](FInMemoryFileManager& M) { PutIn(M, File("a"), "data"); }, {}},
		{"the file synced, not the folder",
			[&](FInMemoryFileManager& M) {
				PutIn(M, File("a"), "data");
				M.SyncFile(File("a"));
			},
			{}},
		{"the folder synced, not the file",
			[&](FInMemoryFileManager& M) {
				PutIn(M, File("a"), "data");
				// Syncing the folder saves the entry but not the content, so the name survives
				// with no bytes.
				M.SyncDirectory(Folder);
			},
			{{"a", ""}}},
		{"both synced, then appended",
			[&](FInMemoryFileManager& M) {
				PutIn(M, File("a"), "data");
				M.SyncFile(File("a"));
				M.SyncDirectory(Folder);
				PutIn(M, File("a"), "+more", FILEWRITE_Append);
			},
			{{"a", "data"}}},
		{"renamed and deleted after both synced, the folder not again",
			[&](FInMemoryFileManager& M) {
				PutIn(M, File("a"), "A");
				PutIn(M, File("b"), "B");
				M.SyncFile(File("a"));
				M.SyncFile(File("b"));
				M.SyncDirectory(Folder);
				// Neither change reaches the folder's synced entries, so the cut brings back both
				// old names and "c" vanishes.
				M.Move(File("c"), File("a"));
				M.Delete(File("b"));
			},
			{{"a", "A"}, {"b", "B"}}},
		{"renamed over another, the folder synced",
			[&](FInMemoryFileManager& M) {
				PutIn(M, File("a"), "A");
				PutIn(M, File("b"), "B");
				M.SyncFile(File("a"));
				M.SyncDirectory(Folder);
				// The synced bytes belong to the file and not to its name: "A" was synced as "a"
				// and survives as "b", while the old "b" is replaced.
				M.Move(File("b"), File("a"));
				M.SyncDirectory(Folder);
			},
			{{"b", "A"}}},
	};
	for (const FCase& Case : Cases)
	{
		SCOPED_TRACE(Case.What);
		FInMemoryFileManager Disk;
		ASSERT_TRUE(Disk.MakeDirectory(Folder));
		// Keeps the entry of /demos itself. Without it the cut would take the whole folder, and
		// the cases that expect nothing left would pass for the wrong reason.
		ASSERT_TRUE(Disk.SyncDirectory(FString(u"/")));
		Case.Run(Disk);
		Disk.PowerCut();
		EXPECT_EQ(FolderOf(Disk, Folder), Case.Left);
	}

	// A folder whose parent was never synced goes with everything in it; writers from before the
	// cut are dead, and their locks gone.
	FInMemoryFileManager Disk;
	ASSERT_TRUE(Disk.MakeDirectory(Folder + u"/new", true));
	std::unique_ptr<FArchive> Writer = Disk.CreateFileWriter(Folder + u"/new/a", FILEWRITE_Lock);
	ASSERT_TRUE(Writer);
	Writer->Serialize(const_cast<char*>("x"), 1);
	ASSERT_TRUE(Disk.SyncFile(Folder + u"/new/a"));
	ASSERT_TRUE(Disk.SyncDirectory(Folder + u"/new"));
	// This saves the entry of /demos, but the entry of "new" lives in /demos, which is never
	// synced. Syncing the file and "new" itself cannot save them.
	ASSERT_TRUE(Disk.SyncDirectory(FString(u"/")));
	Disk.PowerCut();
	EXPECT_TRUE(Disk.DirectoryExists(Folder));
	EXPECT_FALSE(Disk.DirectoryExists(Folder + u"/new"));
	Writer->Serialize(const_cast<char*>("y"), 1);
	EXPECT_TRUE(Writer->IsError());
	EXPECT_FALSE(Disk.IsFileLocked(Folder + u"/new/a"));
}

// The log's own idea of what was synced is what a power cut leaves, and its states start from
// what the folder held when the log began.
TEST(InMemoryFileManagerTest, ThePowerLossLogAgreesWithAPowerCut)
{
	const FString Folder(u"/demos");
	FInMemoryFileManager Disk;
	ASSERT_TRUE(PutIn(Disk, Folder + u"/old.replay", "old bytes"));
	// The old file was written without a sync, yet it is expected to outlast the cut below: what
	// the folder holds when the log starts counts as already on the disk.
	FPowerLossModel& Log = Disk.StartPowerLossLog(Folder);
	ASSERT_TRUE(PutIn(Disk, Folder + u"/live.replay", std::string(6000, 'L'), FILEWRITE_Append));
	ASSERT_TRUE(Disk.SyncFile(Folder + u"/live.replay"));
	ASSERT_TRUE(Disk.SyncDirectory(Folder));
	// These 5000 bytes are never synced, so the cut must bring the file back to its 6000 L's.
	ASSERT_TRUE(PutIn(Disk, Folder + u"/live.replay", std::string(5000, 'M'), FILEWRITE_Append));
	FString Temporary;
	std::unique_ptr<FArchive> Copy = Disk.CreateTemporaryFileWriter(Folder + u"/old.replay", FString(u".recovering"), Temporary);
	ASSERT_TRUE(Copy);
	Copy->Serialize(const_cast<char*>("new bytes"), 9);
	ASSERT_TRUE(Copy->Close());
	ASSERT_TRUE(Disk.Move(Folder + u"/old.replay", Temporary));
	ASSERT_TRUE(Disk.Delete(Folder + u"/live.replay"));
	// Nine fits one point per change or sync since the log began: create, write, file sync, folder
	// sync, write, create, write, rename, delete. Opening an existing file to append and closing a
	// writer add none.
	EXPECT_EQ(Log.GetPoint(), 9);

	const TArray<FCrashState> States = Log.BuildCrashStates();
	ASSERT_FALSE(States.IsEmpty());
	EXPECT_EQ(FilesOf(States[0]), (std::map<std::string, std::string>{{"old.replay", "old bytes"}}));
	// Read from the running disk before the cut, when old.replay holds "new bytes" and live.replay
	// is gone.
	const std::map<std::string, std::string> Landed = FolderOf(Disk, Folder);
	EXPECT_TRUE(std::any_of(States.begin(), States.end(), [&](const FCrashState& State) { return State.Point == Log.GetPoint() && FilesOf(State) == Landed; }))
		<< "a state where everything landed";

	// Worked out before the cut, so that it is the log's own prediction and not a reading of the
	// result.
	const std::map<std::string, std::string> Synced = FilesOf(Log.BuildSyncedState(Log.GetPoint()));
	Disk.PowerCut();
	EXPECT_EQ(FolderOf(Disk, Folder), Synced);
	// The rename and the delete came after the last folder sync, so both are undone: live.replay
	// returns, old.replay has its old bytes, and the temporary's name was never saved.
	EXPECT_EQ(Synced, (std::map<std::string, std::string>{{"live.replay", std::string(6000, 'L')}, {"old.replay", "old bytes"}}));
}
