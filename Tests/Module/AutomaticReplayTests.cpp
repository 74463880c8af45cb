// Automatic replays: numbered and date-time names, and the deletion of old replays by count and
// by free space, in the demo folder and the extra clean-up folders, with its failures; also at
// module start-up.
#include "FaultInjectingFileManager.h"
#include "LocalFileReplayArchive.h"
#include "Misc/Paths.h"
#include "RecordingTestHelpers.h"
#include "PlaybackTestSupport.h"
#include "TransformingStreamer.h"

#include <algorithm>

namespace
{
	// One tebibyte in bytes, far above the 20 MiB the clean-up asks for, so space plays no part in
	// tests that use it.
	constexpr uint64 Plenty = 1ull << 40;

	// Gives each test time-stamped dummy replays and a file manager whose disk space and failures
	// can be set. Faults takes effect only while a FScopedFileManagerOverride is in scope; being a
	// fixture member, it outlives that guard.
	class FAutomaticReplayTest : public FRecordingTest
	{
	protected:
		// A replay file (its contents do not matter here) with a time stamp of Seconds after 2020.
		void MakeReplay(const FString& Path, int64 Seconds)
		{
			ASSERT_TRUE(IFileManager::Get().MakeDirectory(FPaths::GetPath(Path), true));
			ASSERT_TRUE(WriteFile(Path, Bytes(16, 1)));
			SetTimeStamp(Path, Seconds);
		}
		FString Replay(const TCHAR* Name) const { return GetDemoFile(FString(Name)); }
		static bool Exists(const FString& Path) { return IFileManager::Get().FileExists(Path); }

		FFaultInjectingFileManager Faults;
	};

	TEST_F(FAutomaticReplayTest, NumberedNamesTakeTheFirstFreeNumberOrElseTheOldestFile)
	{
		FScopedReplayNamingConfig Config;
		Config.MaxReplays(3);
		const FStreamer Streamer(GetDemoPath());
		EXPECT_EQ(Streamer.GetAutomaticDemoName(), FString(u"demo1"));

		MakeReplay(Replay(u"demo1"), 100);
		MakeReplay(Replay(u"demo3"), 50);
		// The gap at 2 wins over a higher number.
		EXPECT_EQ(Streamer.GetAutomaticDemoName(), FString(u"demo2"));

		MakeReplay(Replay(u"demo2"), 200);
		// All three numbers are taken, so the file with the lowest stamp, demo3 at 50, is the one
		// to reuse.
		EXPECT_EQ(Streamer.GetAutomaticDemoName(), FString(u"demo3"));

		for (const TCHAR* Name : {u"demo1", u"demo2", u"demo3"})
		{
			SetTimeStamp(Replay(Name), 300);
		}
		// With equal stamps the lowest number wins.
		EXPECT_EQ(Streamer.GetAutomaticDemoName(), FString(u"demo1"));

		// Numbered names never delete anything.
		for (const TCHAR* Name : {u"demo1", u"demo2", u"demo3"})
		{
			EXPECT_TRUE(Exists(Replay(Name)));
		}

		// Another prefix, and no limit: the first free number however many are taken.
		Config.Prefix(FString(u"auto-")).MaxReplays(0);
		for (int32 Number = 1; Number <= 12; ++Number)
		{
			MakeReplay(GetDemoFile(FString::Printf(u"auto-%d", Number)), Number);
		}
		// Twelve files use up 1 to 12, which leaves 13.
		EXPECT_EQ(Streamer.GetAutomaticDemoName(), FString(u"auto-13"));
	}

	TEST_F(FAutomaticReplayTest, WhileArchivingIsOnNoUnarchivedReplayIsDeletedOrReplaced)
	{
		FScopedReplayNamingConfig Config;
		Config.MaxReplays(3);
		FScopedFileManagerOverride Installed(Faults);
		Faults.SetDiskSpace(Plenty, Plenty);
		FScopedCVar KeepUnarchived(u"localReplay.KeepUnarchivedReplays", u"1");
		// demo1 is the newest; demo2 and demo4 have a true archive record, demo5's record no longer
		// matches its file (rewritten after it was shipped).
		for (int32 Index = 0; Index < 5; ++Index)
		{
			MakeReplay(GetDemoFile(FString::Printf(u"demo%d", Index + 1)), 100 - Index * 10);
		}
		for (const TCHAR* Name : {u"demo2", u"demo4", u"demo5"})
		{
			ASSERT_TRUE(LocalFileReplayArchive::WriteRecord(Replay(Name), FString(u"s3://b/") + Name, 16, FString(u"e")));
		}
		SetTimeStamp(Replay(u"demo5"), 55);

		// Numbered names replace only an archived file: the oldest of them.
		const FStreamer Streamer(GetDemoPath());
		EXPECT_EQ(Streamer.GetAutomaticDemoName(), FString(u"demo2"));

		EXPECT_TRUE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		// Five count against the limit of 2 kept; only the archived two may go, oldest first.
		EXPECT_FALSE(Exists(Replay(u"demo4")));
		EXPECT_FALSE(Exists(Replay(u"demo2")));
		for (const TCHAR* Name : {u"demo1", u"demo3", u"demo5"})
		{
			EXPECT_TRUE(Exists(Replay(Name))) << FString(Name).ToUtf8();
		}
		EXPECT_EQ(Log.Count(FString::Printf(u"FLocalFileNetworkReplayStreamer::CleanUpOldReplays. Kept 3 replays in %s that are not archived yet.", GetDemoPath()), ELogVerbosity::Display), 1);
		// Every number taken by a replay that is not archived: a number past the limit.
		MakeReplay(Replay(u"demo2"), 5);
		EXPECT_EQ(Streamer.GetAutomaticDemoName(), FString(u"demo4"));
		MakeReplay(Replay(u"demo4"), 5);
		EXPECT_EQ(Streamer.GetAutomaticDemoName(), FString(u"demo6"));

		// Short of space: still nothing unarchived goes, and the clean-up says it could not free it.
		Faults.SetDiskSpace(Plenty, 0);
		EXPECT_FALSE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		for (const TCHAR* Name : {u"demo1", u"demo2", u"demo3", u"demo4", u"demo5"})
		{
			EXPECT_TRUE(Exists(Replay(Name))) << FString(Name).ToUtf8();
		}
	}

	TEST_F(FAutomaticReplayTest, DateTimeNamesCleanUpFirstAndAreEmptyWhenThatFails)
	{
		FScopedReplayNamingConfig Config;
		// A limit of 2 leaves one old replay beside the new one, so demoA with stamp 10 goes and
		// demoB with stamp 20 stays.
		Config.UseDateTime(true).MaxReplays(2);
		FScopedFileManagerOverride Installed(Faults);
		Faults.SetDiskSpace(Plenty, Plenty);

		MakeReplay(Replay(u"demoA"), 10);
		MakeReplay(Replay(u"demoB"), 20);
		TSharedPtr<FTransformingStreamer> Streamer = MakeShared<FTransformingStreamer>(GetDemoPath());
		const FString Name = Streamer->GetAutomaticDemoName();
		EXPECT_TRUE(Name.StartsWith(FString(u"demo"), ESearchCase::CaseSensitive));
		EXPECT_EQ(Name.Len(), 4 + 19) << "the prefix and YYYY.MM.DD-HH.MM.SS";
		EXPECT_FALSE(Exists(Replay(u"demoA")));
		EXPECT_TRUE(Exists(Replay(u"demoB")));

		Faults.FailOperation(EFileOperation::Delete);
		// With demoB and demoC present one must go again; demoB is the older, and its deletion
		// fails, so no name is handed out.
		MakeReplay(Replay(u"demoC"), 30);
		EXPECT_TRUE(Streamer->GetAutomaticDemoName().IsEmpty());
		EXPECT_EQ(Log.Count(FString::Printf(u"FLocalFileNetworkReplayStreamer::CleanUpOldReplays. Unable to delete old replay %s.", Replay(u"demoB")), ELogVerbosity::Warning), 1);

		// The streamer's extra folders are handed to the clean-up when space is short.
		Faults.ClearFaults();
		const FString Extra = FPaths::Combine(GetDemoPath(), u"extra/");
		MakeReplay(FPaths::Combine(Extra, u"anything.replay"), 1);
		// Reports a full disk until the extra file is gone. Extra is captured by value because the
		// handler is stored in Faults, which outlives this local.
		Faults.SetDiskSpaceHandler([Extra](const FString&, uint64& Total, uint64& Free) {
			Total = Plenty;
			Free = IFileManager::Get().FileExists(FPaths::Combine(Extra, u"anything.replay")) ? 0 : Plenty;
			return true;
		});
		// A relative name, resolved against the demo folder.
		Streamer->SetCleanupFolders({FString(u"extra")});
		EXPECT_FALSE(Streamer->GetAutomaticDemoName().IsEmpty());
		// The file went although its name lacks the demo prefix: in the extra folders the prefix
		// is not asked for.
		EXPECT_FALSE(Exists(FPaths::Combine(Extra, u"anything.replay")));
	}

	TEST_F(FAutomaticReplayTest, CleanUpKeepsRoomForOneMoreAutomaticReplay)
	{
		FScopedReplayNamingConfig Config;
		Config.MaxReplays(3);
		FScopedFileManagerOverride Installed(Faults);
		Faults.SetDiskSpace(Plenty, Plenty);

		for (int32 Index = 0; Index < 5; ++Index)
		{
			// Stamps fall as numbers rise, from demo1 at 100 to demo5 at 60, so deleting by name
			// order instead of age would remove the wrong files.
			MakeReplay(GetDemoFile(FString::Printf(u"demo%d", Index + 1)), 100 - Index * 10);
		}
		// Not automatic replays: another prefix, another extension.
		MakeReplay(Replay(u"mine"), 1);
		// The file mine, made just above, has the lowest stamp of 1 and would be the first to go
		// if it were counted.
		ASSERT_TRUE(WriteFile(GetDemoPath() + u"demo9.txt", Bytes(4, 1)));

		// Five replays against a limit of 3 are cut to 2, one below the limit, to leave a place
		// for the coming recording.
		EXPECT_TRUE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		// The three oldest (demo3..demo5) went.
		EXPECT_TRUE(Exists(Replay(u"demo1")));
		EXPECT_TRUE(Exists(Replay(u"demo2")));
		for (const TCHAR* Name : {u"demo3", u"demo4", u"demo5"})
		{
			EXPECT_FALSE(Exists(Replay(Name))) << FString(Name).ToUtf8();
		}
		EXPECT_TRUE(Exists(Replay(u"mine")));
		EXPECT_TRUE(Exists(GetDemoPath() + u"demo9.txt"));

		// Fewer than Max left and enough space: nothing more goes.
		EXPECT_TRUE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		EXPECT_TRUE(Exists(Replay(u"demo1")));
		EXPECT_TRUE(Exists(Replay(u"demo2")));
	}

	TEST_F(FAutomaticReplayTest, CleanUpFreesSpaceFromTheDemoFolderThenFromTheExtraFolders)
	{
		FScopedReplayNamingConfig Config;
		Config.MaxReplays(3);
		FScopedFileManagerOverride Installed(Faults);

		const FString ExtraOne = FPaths::Combine(GetDemoPath(), u"one/");
		const FString ExtraTwo = FPaths::Combine(GetDemoPath(), u"two/");
		// One automatic replay is below the limit of 3, so only the lack of space can remove it.
		MakeReplay(Replay(u"demo1"), 50);
		MakeReplay(FPaths::Combine(ExtraOne, u"a.replay"), 40);
		MakeReplay(FPaths::Combine(ExtraOne, u"b.replay"), 10);
		MakeReplay(FPaths::Combine(ExtraTwo, u"c.replay"), 20);
		MakeReplay(FPaths::Combine(ExtraTwo, u"d.replay"), 30);

		// Each deleted file frees 10 MiB; 20 MiB are needed and 5 MiB are free.
		auto CountFiles = [&] {
			int32 Count = 0;
			for (const FString& Path : {Replay(u"demo1"), FPaths::Combine(ExtraOne, u"a.replay"), FPaths::Combine(ExtraOne, u"b.replay"),
					 FPaths::Combine(ExtraTwo, u"c.replay"), FPaths::Combine(ExtraTwo, u"d.replay")})
			{
				Count += IFileManager::Get().FileExists(Path) ? 1 : 0;
			}
			return Count;
		};
		Faults.SetDiskSpaceHandler([&CountFiles](const FString&, uint64& Total, uint64& Free) {
			Total = Plenty;
			// All five files present gives 5 MiB; without demo1 it is 15, still short, and without
			// b.replay too it is 25, which ends the deleting.
			Free = 5 * 1024 * 1024 + static_cast<uint64>(5 - CountFiles()) * 10 * 1024 * 1024;
			return true;
		});

		const FString Folders[] = {FString(u"one"), FString(u"two")};
		EXPECT_TRUE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>(Folders, 2)));
		// The automatic replay first (below the count limit, but space was short), then the oldest
		// of both extra folders together.
		EXPECT_FALSE(Exists(Replay(u"demo1")));
		EXPECT_FALSE(Exists(FPaths::Combine(ExtraOne, u"b.replay")));
		EXPECT_TRUE(Exists(FPaths::Combine(ExtraTwo, u"c.replay")));
		EXPECT_TRUE(Exists(FPaths::Combine(ExtraTwo, u"d.replay")));
		EXPECT_TRUE(Exists(FPaths::Combine(ExtraOne, u"a.replay")));

		// Still short after every candidate: false.
		Faults.SetDiskSpace(Plenty, 0);
		// The fixed answer of 0 replaces the handler, so no deletion helps and the three remaining
		// files go too.
		EXPECT_FALSE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>(Folders, 2)));
		EXPECT_EQ(CountFiles(), 0);
	}

	TEST_F(FAutomaticReplayTest, CleanUpStopsAtTheFirstFailureAndDoesNothingWithoutALimitOrAFreeSpaceAnswer)
	{
		FScopedReplayNamingConfig Config;
		FScopedFileManagerOverride Installed(Faults);
		for (int32 Index = 1; Index <= 4; ++Index)
		{
			// The stamp equals the number, so demo1 is the oldest and first in line for the
			// clean-ups below.
			MakeReplay(GetDemoFile(FString::Printf(u"demo%d", Index)), Index);
		}

		// No limit: nothing goes even on a full disk.
		Config.MaxReplays(0);
		Faults.SetDiskSpace(Plenty, 0);
		EXPECT_TRUE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		// No answer about the free space at the start: nothing goes either.
		Config.MaxReplays(1);
		// Four files exceed a limit of 1, yet the count is not acted on when the first space query
		// fails.
		Faults.FailOperation(EFileOperation::DiskSpace);
		EXPECT_TRUE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		EXPECT_EQ(Log.CountAtOrAbove(ELogVerbosity::Warning), 0);
		for (int32 Index = 1; Index <= 4; ++Index)
		{
			EXPECT_TRUE(Exists(GetDemoFile(FString::Printf(u"demo%d", Index))));
		}

		// The free space cannot be found again after a deletion.
		Faults.ClearFaults();
		Faults.SetDiskSpace(Plenty, Plenty);
		// The 1 lets the opening query through and fails the next, which comes after demo1 has
		// been deleted.
		Faults.FailOperation(EFileOperation::DiskSpace, 1);
		EXPECT_FALSE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		EXPECT_EQ(Log.Count(FString::Printf(u"FLocalFileNetworkReplayStreamer::CleanUpOldReplays. Unable to refresh free space in %s.", GetDemoPath()), ELogVerbosity::Warning), 1);
		EXPECT_FALSE(Exists(GetDemoFile(FString(u"demo1"))));
		EXPECT_TRUE(Exists(GetDemoFile(FString(u"demo2"))));

		// A file that cannot be deleted.
		Faults.ClearFaults();
		Faults.SetDiskSpace(Plenty, Plenty);
		// By now demo1 is gone, so demo2 is the oldest and the first to be tried.
		Faults.FailOperation(EFileOperation::Delete);
		EXPECT_FALSE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		EXPECT_EQ(Log.Count(FString::Printf(u"FLocalFileNetworkReplayStreamer::CleanUpOldReplays. Unable to delete old replay %s.", GetDemoFile(FString(u"demo2"))), ELogVerbosity::Warning), 1);
		EXPECT_TRUE(Exists(GetDemoFile(FString(u"demo2"))));
	}

	TEST_F(FAutomaticReplayTest, ANegativeMinimumSpaceAsksForNoSpace)
	{
		FScopedReplayNamingConfig Config;
		Config.MaxReplays(3);
		// Read as an unsigned amount, -1 would be a huge demand that deletes demo1; the free space
		// of 0 must count as enough.
		FScopedConsoleVariable MinimumSpace(u"localReplay.ReplayRecordingMinSpace", u"-1");
		FScopedFileManagerOverride Installed(Faults);
		Faults.SetDiskSpace(Plenty, 0);
		MakeReplay(Replay(u"demo1"), 1);
		EXPECT_TRUE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		EXPECT_TRUE(Exists(Replay(u"demo1")));
	}

	TEST_F(FAutomaticReplayTest, ModuleStartTrimsTheDefaultDemoFolder)
	{
		FScopedReplayNamingConfig Config;
		Config.MaxReplays(3);
		// Start-up is given no folder, so the files must lie in the default one rather than in the
		// test's own.
		const FString DefaultFolder = FStreamer::GetDefaultDemoSavePath();
		for (int32 Index = 1; Index <= 4; ++Index)
		{
			MakeReplay(FStreamer::GetDemoFullFilename(DefaultFolder, FString::Printf(u"demo%d", Index)), 100 + Index);
		}
		GetFactory().StartupModule();
		int32 Left = 0;
		for (int32 Index = 1; Index <= 4; ++Index)
		{
			const FString Path = FStreamer::GetDemoFullFilename(DefaultFolder, FString::Printf(u"demo%d", Index));
			Left += Exists(Path) ? 1 : 0;
			// Removes each file once it is counted, so none of those made here stays in the
			// default folder.
			IFileManager::Get().Delete(Path);
		}
		// Four replays with a limit of 3 leave 2.
		EXPECT_EQ(Left, 2);
	}
}
