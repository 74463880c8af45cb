// A replay's side files (its key, recovery's copy) follow it through every operation that
// deletes, renames, replaces or cleans it up, in the plain module too; keeping an automatic
// replay moves it out of the clean-up's way; the clean-up says what it deleted and why.
#include "FaultInjectingFileManager.h"
#include "LocalFileNetworkReplayStreamingFactory.h"
#include "LocalFileReplayArchive.h"
#include "LocalFileReplayNames.h"
#include "Misc/Paths.h"
#include "RecordingTestHelpers.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

namespace
{
	// 2^40 bytes, handed to the fault-injecting file manager as disk space wherever the space
	// limit must not take part, so that only the limit on the number of replays decides what goes.
	constexpr uint64 Plenty = 1ull << 40;

	// Shared ground for the side-file tests: one streamer per test, helpers that name a replay's
	// files, a builder that lays down a replay with all of them, and Run, which turns the
	// streamer's callbacks into plain return values.
	class FSideFileTest : public FRecordingTest
	{
	protected:
		void SetUp() override
		{
			FRecordingTest::SetUp();
			Streamer = CreateStreamer();
		}
		void TearDown() override
		{
			// The streamer goes before the base fixture is torn down, the reverse of SetUp, where
			// the base has to be ready before a streamer is created.
			Streamer.Reset();
			FRecordingTest::TearDown();
		}

		FString File(const TCHAR* Name) const { return GetDemoFile(FString(Name)); }
		// Side files carry the replay's full file name plus an ending: r.replay has r.replay.key,
		// r.replay.recovering and r.replay.archived. The expectations below spell these names out.
		static FString Key(const FString& Replay) { return LocalFileReplayNames::GetKeyFilename(Replay); }
		static FString Recovering(const FString& Replay) { return LocalFileReplayNames::GetRecoveringFilename(Replay); }
		static FString Archived(const FString& Replay) { return LocalFileReplayArchive::GetArchivedFilename(Replay); }
		static bool Exists(const FString& Path) { return IFileManager::Get().FileExists(Path); }

		// A replay that a recording finished, with a key (its content is the codec module's), a
		// copy recovery left behind and a record of its archived copy.
		void MakeReplayWithSideFiles(const TCHAR* Name, uint8 KeySeed, int64 Seconds = 100)
		{
			FReplayFileBuilder Builder;
			Builder.AddHeaderChunk(Bytes(8, 1));
			// An ASSERT leaves only this helper, not the test that called it; the failure is
			// recorded all the same and the caller runs on.
			ASSERT_TRUE(Builder.WriteToFile(File(Name)));
			// The time is set before the archive record is written. A record holds only for the
			// file time it was made with, so setting the time afterwards would make it stale at
			// once.
			SetTimeStamp(File(Name), Seconds);
			// The seed tells the keys of different replays apart, so a test can prove by content
			// which key ended up where.
			ASSERT_TRUE(WriteFile(Key(File(Name)), Bytes(36, KeySeed)));
			ASSERT_TRUE(WriteFile(Recovering(File(Name)), Bytes(20, 7)));
			ASSERT_TRUE(LocalFileReplayArchive::WriteRecord(File(Name), FString(u"s3://bucket/") + Name, 8, FString(u"etag")));
		}

		template <typename R, typename F>
		R Run(F&& Call)
		{
			// The optional tells "not answered yet" from an answer that equals a default result.
			// Ticking goes on until it has a value; if that never comes, the test is marked failed
			// and a default R is returned.
			std::optional<R> Answer;
			Call(TDelegate<void(const R&)>::CreateLambda([&Answer](const R& Result) { Answer = Result; }));
			EXPECT_TRUE(TickUntil([&Answer] { return Answer.has_value(); }));
			return Answer.value_or(R());
		}
		FKeepReplayResult Keep(const TCHAR* Name)
		{
			// R stands only in Run's return type and in the delegate made inside it, so it can't
			// be deduced from the lambda and has to be named at each call.
			return Run<FKeepReplayResult>([&](const FKeepReplayCallback& D) { Streamer->KeepReplay(FString(Name), true, D); });
		}

		TSharedPtr<FStreamer> Streamer;
	};

	// Each case starts from the same files, runs one operation and then checks all twelve possible
	// paths (three names, four files each) for presence or absence. A file that wrongly survives
	// is caught as surely as one that is wrongly lost.
	TEST_F(FSideFileTest, EveryOperationThatRemovesMovesOrReplacesAReplayTakesItsSideFiles)
	{
		struct FCase
		{
			const char* What;
			std::function<void()> Act;
			// Files of "r" and "s" (replay, key, recovery's copy, archive record) that must be there
			// afterwards.
			std::vector<const TCHAR*> Left;
			// s's key holds r's key.
			bool bKeyMoved;
		};
		const std::vector<FCase> Cases = {
			{"delete",
				[this] {
					// Only s.replay may be left: the key, recovery's copy and the archive record
					// of "r" go with it.
					EXPECT_EQ(Run<FDeleteFinishedStreamResult>([&](const FDeleteFinishedStreamCallback& D) { Streamer->DeleteFinishedStream(FString(u"r"), D); }).Result,
						EStreamingOperationResult::Success);
				},
				{u"s.replay"}, false},
			{"rename",
				[this] {
					// The key and the archive record move to the new name. Recovery's copy is
					// expected under neither name, so a rename drops it instead of carrying it
					// along.
					EXPECT_EQ(Run<FRenameReplayResult>([&](const FRenameReplayCallback& D) { Streamer->RenameReplay(FString(u"r"), FString(u"t"), D); }).Result,
						EStreamingOperationResult::Success);
				},
				{u"s.replay", u"t.replay", u"t.replay.key", u"t.replay.archived"}, false},
			{"rename over the side files of a replay long gone",
				[this] {
					// Here "r" has no replay, only an old key and archive record. "s" has neither,
					// so both must be gone after the rename; otherwise the renamed replay would
					// stand beside a key that was never its own.
					EXPECT_EQ(Run<FRenameReplayResult>([&](const FRenameReplayCallback& D) { Streamer->RenameReplay(FString(u"s"), FString(u"r"), D); }).Result,
						EStreamingOperationResult::Success);
				},
				{u"r.replay"}, false},
			{"a recording over it",
				[this] {
					// The new recording writes r.replay afresh, so nothing that described the
					// earlier contents may remain, and no new side file is expected in its place.
					StartRecording(*Streamer, FString(u"r"), Bytes(8, 2));
					Stop(*Streamer);
				},
				{u"r.replay", u"s.replay"}, false},
			{"a refused rename",
				[this] {
					// "s" already has a replay, so the rename is refused, and a refusal must leave
					// both names exactly as they were, side files included.
					EXPECT_NE(Run<FRenameReplayResult>([&](const FRenameReplayCallback& D) { Streamer->RenameReplay(FString(u"r"), FString(u"s"), D); }).Result,
						EStreamingOperationResult::Success);
				},
				{u"r.replay", u"r.replay.key", u"r.replay.recovering", u"r.replay.archived", u"s.replay"}, false},
		};
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(Case.What);
			for (const TCHAR* Name : {u"r", u"s", u"t"})
			{
				const FString Replay = File(Name);
				for (const FString& Path : {Replay, Key(Replay), Recovering(Replay), Archived(Replay)})
				{
					// All names are wiped first, as the cases share one folder and a file left by
					// an earlier case would otherwise count as a result of this one.
					IFileManager::Get().Delete(Path);
				}
			}
			MakeReplayWithSideFiles(u"r", 1);
			// "s" has a replay without a key, but side files left by an earlier replay of its name
			// only where the case says so.
			MakeReplayWithSideFiles(u"s", 2);
			IFileManager::Get().Delete(Key(File(u"s")));
			IFileManager::Get().Delete(Recovering(File(u"s")));
			IFileManager::Get().Delete(Archived(File(u"s")));
			// The case's label picks the setup: a label that no longer began with these words
			// would leave r.replay in place, and the rename onto it would be a different case.
			if (FString(Case.What).StartsWith(FString(u"rename over")))
			{
				// What stays of "r" is its key and its archive record, the two side files that a
				// rename would otherwise carry.
				IFileManager::Get().Delete(File(u"r"));
				IFileManager::Get().Delete(Recovering(File(u"r")));
			}
			// Read before the operation runs, since afterwards the key may be deleted or stand
			// under another name.
			const TArray<uint8> RKey = ReadFile(Key(File(u"r")));
			Case.Act();

			for (const TCHAR* Name : {u"r", u"s", u"t"})
			{
				const FString Replay = File(Name);
				for (const FString& Path : {Replay, Key(Replay), Recovering(Replay), Archived(Replay)})
				{
					const FString Clean = FPaths::GetCleanFilename(Path);
					// Whole file names are compared, so r.replay in the list doesn't also allow
					// r.replay.key.
					const bool bExpected = std::any_of(Case.Left.begin(), Case.Left.end(), [&](const TCHAR* Left) { return Clean == FString(Left); });
					EXPECT_EQ(Exists(Path), bExpected) << Clean.ToUtf8();
				}
			}
			if (Exists(Key(File(u"t"))))
			{
				// Presence alone was checked above; this compares the bytes, so a key written anew
				// or taken from another replay would fail.
				EXPECT_TRUE(ReadFile(Key(File(u"t"))) == RKey) << "the key moved with its replay";
			}
			if (Exists(Archived(File(u"t"))))
			{
				// A record stops holding once the replay's size or time differs from what it
				// noted, so this also shows that the rename keeps the file's time.
				EXPECT_TRUE(LocalFileReplayArchive::IsArchived(File(u"t"))) << "the record still describes the renamed file";
			}
		}
	}

	TEST_F(FSideFileTest, TemporariesLeftByUnfinishedWorkGoWithTheirReplayAndNothingElseDoes)
	{
		MakeReplayWithSideFiles(u"r", 1);
		const FString Replay = File(u"r");
		struct FCase
		{
			const TCHAR* Name;
			bool bLeftover;
		};
		// A leftover is the replay's own file name, one of the three known endings and exactly
		// eight more characters. "short" has five and "AbCd12345" nine, so neither counts;
		// "Zz_-0099" shows that underscore and hyphen are allowed. Text after the eight, an ending
		// such as ".keys.tmp-" or another replay's name rules a file out too.
		const FCase Cases[] = {
			{u"r.replay.recovering-AbCd1234", true},
			{u"r.replay.key.tmp-Zz_-0099", true},
			{u"r.replay.archived.tmp-Q1w2E3r4", true},
			{u"r.replay.recovering-short", false},
			{u"r.replay.recovering-AbCd1234.replay", false},
			{u"r.replay.key.tmp-AbCd12345", false},
			{u"r.replay.keys.tmp-AbCd1234", false},
			{u"rr.replay.recovering-AbCd1234", false},
		};
		for (const FCase& Case : Cases)
		{
			ASSERT_TRUE(WriteFile(GetDemoPath() + Case.Name, Bytes(4, 1)));
		}
		TArray<FString> Found = LocalFileReplayNames::FindLeftoverFilenames(Replay);
		// Sorted so that the expectations don't hang on the order in which the folder is listed:
		// "archived" comes before "key", and "key" before "recovering".
		Found.Sort([](const FString& A, const FString& B) { return A < B; });
		ASSERT_EQ(Found.Num(), 3);
		EXPECT_EQ(Found[0], GetDemoPath() + u"r.replay.archived.tmp-Q1w2E3r4");
		EXPECT_EQ(Found[1], GetDemoPath() + u"r.replay.key.tmp-Zz_-0099");
		EXPECT_EQ(Found[2], GetDemoPath() + u"r.replay.recovering-AbCd1234");

		EXPECT_EQ(Run<FDeleteFinishedStreamResult>([&](const FDeleteFinishedStreamCallback& D) { Streamer->DeleteFinishedStream(FString(u"r"), D); }).Result, EStreamingOperationResult::Success);
		for (const FCase& Case : Cases)
		{
			// Deleting the replay takes the three leftovers and must spare the five files whose
			// names only look alike.
			EXPECT_EQ(Exists(GetDemoPath() + Case.Name), !Case.bLeftover) << FString(Case.Name).ToUtf8();
		}
	}

	TEST_F(FSideFileTest, AKeptAutomaticReplayMovesOutOfTheCleanUpsWayWithItsKey)
	{
		FScopedReplayNamingConfig Config;
		Config.MaxReplays(2);
		// By time the order is mine (5), demo1 (10), demo0 (15), demo2 (20). demo1 is the oldest
		// automatic replay and would be the first to go, while "mine" is older still but doesn't
		// have an automatic name.
		MakeReplayWithSideFiles(u"demo1", 1, 10);
		MakeReplayWithSideFiles(u"demo2", 2, 20);
		MakeReplayWithSideFiles(u"mine", 3, 5);
		MakeReplayWithSideFiles(u"demo0", 4, 15);
		const TArray<uint8> Key1 = ReadFile(Key(File(u"demo1")));
		// The first kept name is taken already: the next number is used.
		ASSERT_TRUE(WriteFile(File(u"kept-demo1"), Bytes(4, 4)));

		const FKeepReplayResult Kept = Keep(u"demo1");
		EXPECT_EQ(Kept.Result, EStreamingOperationResult::Success);
		EXPECT_EQ(Kept.ReplayName, FString(u"kept-demo1-2"));
		EXPECT_FALSE(Exists(File(u"demo1")));
		EXPECT_TRUE(ReadFile(Key(File(u"kept-demo1-2"))) == Key1);
		// Recovery's copy must not stay behind under the old name, where a later demo1 would find
		// it.
		EXPECT_FALSE(Exists(Recovering(File(u"demo1"))));
		EXPECT_TRUE(Log.Count(FString(u"FLocalFileNetworkReplayStreamer::KeepReplay: Automatic replay demo1 is kept as kept-demo1-2"), ELogVerbosity::Display) == 1);

		// A name the clean-up never takes stays as it is.
		const FKeepReplayResult Mine = Keep(u"mine");
		EXPECT_EQ(Mine.Result, EStreamingOperationResult::Success);
		EXPECT_EQ(Mine.ReplayName, FString(u"mine"));
		EXPECT_TRUE(Exists(File(u"mine")));
		EXPECT_EQ(Keep(u"missing").Result, EStreamingOperationResult::ReplayNotFound);

		{
			FFaultInjectingFileManager Faults;
			// Declared after Faults, so it is destroyed first: the override is lifted while the
			// manager it points to still exists. The inner block ends both before the recording
			// below starts.
			FScopedFileManagerOverride Installed(Faults);
			Faults.SetDiskSpace(Plenty, Plenty);
			// With a limit of two the clean-up leaves one automatic replay, making room for the
			// next recording. demo0 and demo2 are the automatic ones left, so the older, demo0,
			// goes.
			EXPECT_TRUE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		}
		// demo1 was the oldest: kept, it is not taken, and the clean-up still keeps room.
		EXPECT_FALSE(Exists(File(u"demo0")));
		EXPECT_TRUE(Exists(File(u"demo2")));
		EXPECT_TRUE(Exists(File(u"kept-demo1-2")));
		EXPECT_TRUE(Exists(File(u"mine")));

		// A replay being recorded keeps its name while its recorder writes.
		StartRecording(*Streamer, FString(u"demo3"), Bytes(8, 2));
		const FKeepReplayResult Recording = Keep(u"demo3");
		// The refusal is an answer like any other: the callback still arrives, with Unspecified
		// and a warning, and the recording goes on under its name.
		EXPECT_EQ(Recording.Result, EStreamingOperationResult::Unspecified);
		EXPECT_TRUE(Log.Count(FString(u"FLocalFileNetworkReplayStreamer::KeepReplay: Replay is being recorded; keep it once it is finished demo3"), ELogVerbosity::Warning) == 1);
		Stop(*Streamer);
		EXPECT_TRUE(Exists(File(u"demo3")));

		// No name escapes a prefix the kept names start with: nothing moves, and the code says so.
		Config.Prefix(FString(u"kept"));
		// With the prefix "kept", a name such as kept-kept3 would itself count as automatic, so
		// moving the file would not take it out of the clean-up's reach.
		ASSERT_TRUE(WriteFile(File(u"kept3"), Bytes(4, 4)));
		EXPECT_EQ(Keep(u"kept3").Result, EStreamingOperationResult::Unspecified);
		EXPECT_TRUE(Exists(File(u"kept3")));
		Config.Prefix(FString(u"demo"));
		// With the old prefix back and the recording finished, the same replay that was refused
		// above can be kept. kept-demo3 is free, so no number is added.
		EXPECT_EQ(Keep(u"demo3").Result, EStreamingOperationResult::Success);
		EXPECT_TRUE(Exists(File(u"kept-demo3")));
	}

	TEST_F(FSideFileTest, TheCleanUpSaysWhatItDeletedAndWhyAndTakesTheSideFiles)
	{
		FScopedReplayNamingConfig Config;
		Config.MaxReplays(2);
		for (int32 Index = 1; Index <= 3; ++Index)
		{
			// Printf returns a temporary string. The pointer taken from it lasts until the end of
			// this statement, which covers the whole call.
			MakeReplayWithSideFiles(*FString::Printf(u"demo%d", Index), static_cast<uint8>(Index), Index * 10);
		}
		FFaultInjectingFileManager Faults;
		FScopedFileManagerOverride Installed(Faults);

		struct FCase
		{
			uint64 FreeBytes;
			std::vector<const TCHAR*> Deleted;
			bool bForSpace;
			const TCHAR* Reason;
		};
		FScopedConsoleVariable MinSpace(u"localReplay.ReplayRecordingMinSpace", u"1000");
		// The cases build on each other. First, three replays against a limit of two: one may
		// stay, so demo1 and demo2 go and demo3 is left. Then 999 free bytes against the 1000
		// needed take demo3 as well.
		const FCase Cases[] = {
			{Plenty, {u"demo1", u"demo2"}, false, u"more than 1 automatic replays"},
			{999, {u"demo3"}, true, u"999 bytes free, 1000 needed"},
		};
		for (const FCase& Case : Cases)
		{
			Faults.SetDiskSpace(Plenty, Case.FreeBytes);
			TArray<FStreamer::FCleanupRemoval> Removed;
			// Cleared for each case, so the counts below cover only what this clean-up logged.
			Log.Clear();
			// The reported free space is a fixed number that deleting doesn't raise. In the second
			// case it is still 999 after demo3 is gone, so the clean-up answers false.
			EXPECT_EQ(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>(), &Removed), !Case.bForSpace);
			ASSERT_EQ(Removed.Num(), static_cast<int32>(Case.Deleted.size()));
			// Removals are compared by position, so the oldest replay has to be reported first.
			for (int32 Index = 0; Index < Removed.Num(); ++Index)
			{
				const FString Replay = File(Case.Deleted[Index]);
				EXPECT_EQ(Removed[Index].Filename, Replay);
				EXPECT_EQ(Removed[Index].bForSpace, Case.bForSpace);
				EXPECT_EQ(Removed[Index].Reason, FString(Case.Reason));
				EXPECT_TRUE(Log.Count(FString::Printf(u"FLocalFileNetworkReplayStreamer::CleanUpOldReplays. Deleted old replay %s: %s.", Replay, Case.Reason), ELogVerbosity::Display) == 1);
				for (const FString& Path : {Replay, Key(Replay), Recovering(Replay)})
				{
					EXPECT_FALSE(Exists(Path)) << Path.ToUtf8();
				}
			}
		}
	}

	TEST_F(FSideFileTest, ModuleStartReportsWhatItDeletedAndMakesNoMissingFolder)
	{
		FScopedReplayNamingConfig Config;
		Config.MaxReplays(2);
		const FString DefaultFolder = FStreamer::GetDefaultDemoSavePath();
		// The default folder lies outside the test's own folder and may already be there. The part
		// about a missing folder runs only if it is absent, and only then is the folder removed at
		// the end.
		const bool bExisted = IFileManager::Get().DirectoryExists(DefaultFolder);
		if (!bExisted)
		{
			GetFactory().StartupModule();
			EXPECT_FALSE(IFileManager::Get().DirectoryExists(DefaultFolder)) << "a module start makes no folder";
			EXPECT_EQ(GetFactory().GetStartupRemovals().Num(), 0);
		}
		const FString Old = FStreamer::GetDemoFullFilename(DefaultFolder, FString(u"demo1"));
		const FString New = FStreamer::GetDemoFullFilename(DefaultFolder, FString(u"demo2"));
		ASSERT_TRUE(IFileManager::Get().MakeDirectory(DefaultFolder, true));
		ASSERT_TRUE(WriteFile(Old, Bytes(16, 1)));
		ASSERT_TRUE(WriteFile(Key(Old), Bytes(36, 1)));
		ASSERT_TRUE(WriteFile(New, Bytes(16, 1)));
		// The times decide which one goes: demo1 is the older, and with a limit of two only one
		// automatic replay may stay.
		SetTimeStamp(Old, 10);
		SetTimeStamp(New, 20);
		// The start runs its clean-up again and its report covers this run: one removal, with the
		// key of demo1 deleted alongside though only the replay is listed.
		GetFactory().StartupModule();
		ASSERT_EQ(GetFactory().GetStartupRemovals().Num(), 1);
		EXPECT_EQ(GetFactory().GetStartupRemovals()[0].Filename, Old);
		EXPECT_FALSE(Exists(Old));
		EXPECT_FALSE(Exists(Key(Old)));
		// The second replay is deleted too, since std::filesystem::remove takes a folder only when
		// it is empty. The error code keeps a failure there from throwing.
		IFileManager::Get().Delete(New);
		if (!bExisted)
		{
			std::error_code Ignored;
			std::filesystem::remove(DefaultFolder.ToUtf8(), Ignored);
		}
	}
}

namespace
{
	TEST_F(FSideFileTest, AnArchiveRecordHoldsOnlyWhileTheReplayFileIsUnchanged)
	{
		MakeReplayWithSideFiles(u"a", 1);
		const FString Replay = File(u"a");
		// Replaces the record the helper wrote, with values that differ in every field, so the
		// reads below can't be satisfied by the older one.
		ASSERT_TRUE(LocalFileReplayArchive::WriteRecord(Replay, FString(u"s3://b/p/a.replay"), 1234, FString(u"0123abcd-2")));
		FLocalFileArchiveRecord Record;
		ASSERT_TRUE(LocalFileReplayArchive::IsArchived(Replay, &Record));
		EXPECT_EQ(Record.Location, FString(u"s3://b/p/a.replay"));
		EXPECT_EQ(Record.StoredSize, 1234);
		EXPECT_EQ(Record.StoredChecksum, FString(u"0123abcd-2"));
		// Two sizes are kept apart: StoredSize is the number passed in for the archived copy, here
		// 1234, while ReplaySize is that of the local file when the record was written.
		EXPECT_EQ(Record.ReplaySize, IFileManager::Get().FileSize(Replay));

		struct FCase
		{
			const char* What;
			std::function<void()> Change;
		};
		// Each change breaks one thing only. The case for size sets the time back to 100, the
		// helper's default, so that nothing but the size can give the difference away.
		const FCase Cases[] = {
			{"a new time (the head rewritten in place)", [&] { SetTimeStamp(Replay, 500); }},
			{"another size", [&] { ASSERT_TRUE(WriteFile(Replay, Bytes(3, 9))); SetTimeStamp(Replay, 100); }},
			{"a record of another form", [&] { ASSERT_TRUE(WriteFile(Archived(Replay), Bytes(40, 3))); }},
			{"no record", [&] { IFileManager::Get().Delete(Archived(Replay)); }},
		};
		for (const FCase& Case : Cases)
		{
			SCOPED_TRACE(Case.What);
			MakeReplayWithSideFiles(u"a", 1);
			// The record must hold just before the change; otherwise the false answer afterwards
			// would prove nothing.
			ASSERT_TRUE(LocalFileReplayArchive::IsArchived(Replay));
			Case.Change();
			EXPECT_FALSE(LocalFileReplayArchive::IsArchived(Replay));
		}
	}

	// A successful write is run once to count its file manager calls; then the write is repeated
	// with each of those calls failing in turn, so every step gets its own failure.
	TEST_F(FSideFileTest, AFailedRecordWriteNeverLeavesAFalseRecordOrATemporary)
	{
		MakeReplayWithSideFiles(u"f", 1);
		const FString Replay = File(u"f");
		IFileManager::Get().Delete(Archived(Replay));
		FFaultInjectingFileManager Faults;
		FScopedFileManagerOverride Installed(Faults);
		const int32 Before = Faults.GetTotalCallCount();
		ASSERT_TRUE(LocalFileReplayArchive::WriteRecord(Replay, FString(u"s3://b/f.replay"), 8, FString(u"e")));
		const int32 Calls = Faults.GetTotalCallCount() - Before;
		// Guards the loop below: with a count near zero it would pass while trying hardly
		// anything.
		ASSERT_GT(Calls, 3);
		for (int32 Call = 0; Call < Calls; ++Call)
		{
			SCOPED_TRACE(Call);
			// Goes to the default file manager, around the fault-injecting one, so the setup can't
			// be hit by a fault or shift the count of calls.
			IFileManager::GetDefault().Delete(Archived(Replay));
			// The position counts from the manager's first call ever, so the calls already made
			// are added: with 20 made and Call at 2, the third call of the coming write fails.
			Faults.FailCalls(Faults.GetTotalCallCount() + Call, 1, EFileFault::IOError);
			const bool bWritten = LocalFileReplayArchive::WriteRecord(Replay, FString(u"s3://b/f.replay"), 8, FString(u"e"));
			// Faults are lifted before the checks, which use the same file manager and would
			// otherwise run into them.
			Faults.ClearFaults();
			// A written record holds; whatever record a failed write left (its folder's sync failed
			// after the move) still describes the file as it is.
			if (bWritten || Exists(Archived(Replay)))
			{
				EXPECT_TRUE(LocalFileReplayArchive::IsArchived(Replay)) << "written: " << bWritten;
			}
			EXPECT_EQ(LocalFileReplayNames::FindLeftoverFilenames(Replay).Num(), 0) << "no temporary is left behind";
		}
	}
}
