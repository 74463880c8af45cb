// Automatic replays: numbered and date-time names, and the deletion of old replays by count and
// by free space, in the demo folder and the extra clean-up folders, with its failures; also at
// module start-up.
#include "FaultInjectingFileManager.h"
#include "Misc/Paths.h"
#include "RecordingTestHelpers.h"
#include "TransformingStreamer.h"

#include <algorithm>

namespace
{
	constexpr uint64 Plenty = 1ull << 40;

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
		EXPECT_EQ(Streamer.GetAutomaticDemoName(), FString(TEXT("demo1")));

		MakeReplay(Replay(TEXT("demo1")), 100);
		MakeReplay(Replay(TEXT("demo3")), 50);
		EXPECT_EQ(Streamer.GetAutomaticDemoName(), FString(TEXT("demo2")));

		MakeReplay(Replay(TEXT("demo2")), 200);
		EXPECT_EQ(Streamer.GetAutomaticDemoName(), FString(TEXT("demo3")));

		for (const TCHAR* Name : {TEXT("demo1"), TEXT("demo2"), TEXT("demo3")})
		{
			SetTimeStamp(Replay(Name), 300);
		}
		EXPECT_EQ(Streamer.GetAutomaticDemoName(), FString(TEXT("demo1")));

		// Numbered names never delete anything.
		for (const TCHAR* Name : {TEXT("demo1"), TEXT("demo2"), TEXT("demo3")})
		{
			EXPECT_TRUE(Exists(Replay(Name)));
		}

		// Another prefix, and no limit: the first free number however many are taken.
		Config.Prefix(FString(TEXT("auto-"))).MaxReplays(0);
		for (int32 Number = 1; Number <= 12; ++Number)
		{
			MakeReplay(GetDemoFile(FString::Printf(TEXT("auto-%d"), Number)), Number);
		}
		EXPECT_EQ(Streamer.GetAutomaticDemoName(), FString(TEXT("auto-13")));
	}

	TEST_F(FAutomaticReplayTest, DateTimeNamesCleanUpFirstAndAreEmptyWhenThatFails)
	{
		FScopedReplayNamingConfig Config;
		Config.UseDateTime(true).MaxReplays(2);
		FScopedFileManagerOverride Installed(Faults);
		Faults.SetDiskSpace(Plenty, Plenty);

		MakeReplay(Replay(TEXT("demoA")), 10);
		MakeReplay(Replay(TEXT("demoB")), 20);
		TSharedPtr<FTransformingStreamer> Streamer = MakeShared<FTransformingStreamer>(GetDemoPath());
		const FString Name = Streamer->GetAutomaticDemoName();
		EXPECT_TRUE(Name.StartsWith(FString(TEXT("demo")), ESearchCase::CaseSensitive));
		EXPECT_EQ(Name.Len(), 4 + 19) << "the prefix and YYYY.MM.DD-HH.MM.SS";
		EXPECT_FALSE(Exists(Replay(TEXT("demoA"))));
		EXPECT_TRUE(Exists(Replay(TEXT("demoB"))));

		Faults.FailOperation(EFileOperation::Delete);
		MakeReplay(Replay(TEXT("demoC")), 30);
		EXPECT_TRUE(Streamer->GetAutomaticDemoName().IsEmpty());
		EXPECT_EQ(Log.Count(FString::Printf(TEXT("FLocalFileNetworkReplayStreamer::CleanUpOldReplays. Unable to delete old replay %s."), Replay(TEXT("demoB"))), ELogVerbosity::Warning), 1);

		// The streamer's extra folders are handed to the clean-up when space is short.
		Faults.ClearFaults();
		const FString Extra = FPaths::Combine(GetDemoPath(), TEXT("extra/"));
		MakeReplay(FPaths::Combine(Extra, TEXT("anything.replay")), 1);
		Faults.SetDiskSpaceHandler([Extra](const FString&, uint64& Total, uint64& Free) {
			Total = Plenty;
			Free = IFileManager::Get().FileExists(FPaths::Combine(Extra, TEXT("anything.replay"))) ? 0 : Plenty;
			return true;
		});
		Streamer->SetCleanupFolders({FString(TEXT("extra"))});
		EXPECT_FALSE(Streamer->GetAutomaticDemoName().IsEmpty());
		EXPECT_FALSE(Exists(FPaths::Combine(Extra, TEXT("anything.replay"))));
	}

	TEST_F(FAutomaticReplayTest, CleanUpKeepsRoomForOneMoreAutomaticReplay)
	{
		FScopedReplayNamingConfig Config;
		Config.MaxReplays(3);
		FScopedFileManagerOverride Installed(Faults);
		Faults.SetDiskSpace(Plenty, Plenty);

		for (int32 Index = 0; Index < 5; ++Index)
		{
			MakeReplay(GetDemoFile(FString::Printf(TEXT("demo%d"), Index + 1)), 100 - Index * 10);
		}
		// Not automatic replays: another prefix, another extension.
		MakeReplay(Replay(TEXT("mine")), 1);
		ASSERT_TRUE(WriteFile(GetDemoPath() + TEXT("demo9.txt"), Bytes(4, 1)));

		EXPECT_TRUE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		// The three oldest (demo3..demo5) went.
		EXPECT_TRUE(Exists(Replay(TEXT("demo1"))));
		EXPECT_TRUE(Exists(Replay(TEXT("demo2"))));
		for (const TCHAR* Name : {TEXT("demo3"), TEXT("demo4"), TEXT("demo5")})
		{
			EXPECT_FALSE(Exists(Replay(Name))) << FString(Name).ToUtf8();
		}
		EXPECT_TRUE(Exists(Replay(TEXT("mine"))));
		EXPECT_TRUE(Exists(GetDemoPath() + TEXT("demo9.txt")));

		// Fewer than Max left and enough space: nothing more goes.
		EXPECT_TRUE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		EXPECT_TRUE(Exists(Replay(TEXT("demo1"))));
		EXPECT_TRUE(Exists(Replay(TEXT("demo2"))));
	}

	TEST_F(FAutomaticReplayTest, CleanUpFreesSpaceFromTheDemoFolderThenFromTheExtraFolders)
	{
		FScopedReplayNamingConfig Config;
		Config.MaxReplays(3);
		FScopedFileManagerOverride Installed(Faults);

		const FString ExtraOne = FPaths::Combine(GetDemoPath(), TEXT("one/"));
		const FString ExtraTwo = FPaths::Combine(GetDemoPath(), TEXT("two/"));
		MakeReplay(Replay(TEXT("demo1")), 50);
		MakeReplay(FPaths::Combine(ExtraOne, TEXT("a.replay")), 40);
		MakeReplay(FPaths::Combine(ExtraOne, TEXT("b.replay")), 10);
		MakeReplay(FPaths::Combine(ExtraTwo, TEXT("c.replay")), 20);
		MakeReplay(FPaths::Combine(ExtraTwo, TEXT("d.replay")), 30);

		// Each deleted file frees 10 MiB; 20 MiB are needed and 5 MiB are free.
		auto CountFiles = [&] {
			int32 Count = 0;
			for (const FString& Path : {Replay(TEXT("demo1")), FPaths::Combine(ExtraOne, TEXT("a.replay")), FPaths::Combine(ExtraOne, TEXT("b.replay")),
					 FPaths::Combine(ExtraTwo, TEXT("c.replay")), FPaths::Combine(ExtraTwo, TEXT("d.replay"))})
			{
				Count += IFileManager::Get().FileExists(Path) ? 1 : 0;
			}
			return Count;
		};
		Faults.SetDiskSpaceHandler([&CountFiles](const FString&, uint64& Total, uint64& Free) {
			Total = Plenty;
			Free = 5 * 1024 * 1024 + static_cast<uint64>(5 - CountFiles()) * 10 * 1024 * 1024;
			return true;
		});

		const FString Folders[] = {FString(TEXT("one")), FString(TEXT("two"))};
		EXPECT_TRUE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>(Folders, 2)));
		// The automatic replay first (below the count limit, but space was short), then the oldest
		// of both extra folders together.
		EXPECT_FALSE(Exists(Replay(TEXT("demo1"))));
		EXPECT_FALSE(Exists(FPaths::Combine(ExtraOne, TEXT("b.replay"))));
		EXPECT_TRUE(Exists(FPaths::Combine(ExtraTwo, TEXT("c.replay"))));
		EXPECT_TRUE(Exists(FPaths::Combine(ExtraTwo, TEXT("d.replay"))));
		EXPECT_TRUE(Exists(FPaths::Combine(ExtraOne, TEXT("a.replay"))));

		// Still short after every candidate: false.
		Faults.SetDiskSpace(Plenty, 0);
		EXPECT_FALSE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>(Folders, 2)));
		EXPECT_EQ(CountFiles(), 0);
	}

	TEST_F(FAutomaticReplayTest, CleanUpStopsAtTheFirstFailureAndDoesNothingWithoutALimitOrAFreeSpaceAnswer)
	{
		FScopedReplayNamingConfig Config;
		FScopedFileManagerOverride Installed(Faults);
		for (int32 Index = 1; Index <= 4; ++Index)
		{
			MakeReplay(GetDemoFile(FString::Printf(TEXT("demo%d"), Index)), Index);
		}

		// No limit: nothing goes even on a full disk.
		Config.MaxReplays(0);
		Faults.SetDiskSpace(Plenty, 0);
		EXPECT_TRUE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		// No answer about the free space at the start: nothing goes either.
		Config.MaxReplays(1);
		Faults.FailOperation(EFileOperation::DiskSpace);
		EXPECT_TRUE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		EXPECT_EQ(Log.CountAtOrAbove(ELogVerbosity::Warning), 0);
		for (int32 Index = 1; Index <= 4; ++Index)
		{
			EXPECT_TRUE(Exists(GetDemoFile(FString::Printf(TEXT("demo%d"), Index))));
		}

		// The free space cannot be found again after a deletion.
		Faults.ClearFaults();
		Faults.SetDiskSpace(Plenty, Plenty);
		Faults.FailOperation(EFileOperation::DiskSpace, 1);
		EXPECT_FALSE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		EXPECT_EQ(Log.Count(FString::Printf(TEXT("FLocalFileNetworkReplayStreamer::CleanUpOldReplays. Unable to refresh free space in %s."), GetDemoPath()), ELogVerbosity::Warning), 1);
		EXPECT_FALSE(Exists(GetDemoFile(FString(TEXT("demo1")))));
		EXPECT_TRUE(Exists(GetDemoFile(FString(TEXT("demo2")))));

		// A file that cannot be deleted.
		Faults.ClearFaults();
		Faults.SetDiskSpace(Plenty, Plenty);
		Faults.FailOperation(EFileOperation::Delete);
		EXPECT_FALSE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		EXPECT_EQ(Log.Count(FString::Printf(TEXT("FLocalFileNetworkReplayStreamer::CleanUpOldReplays. Unable to delete old replay %s."), GetDemoFile(FString(TEXT("demo2")))), ELogVerbosity::Warning), 1);
		EXPECT_TRUE(Exists(GetDemoFile(FString(TEXT("demo2")))));
	}

	TEST_F(FAutomaticReplayTest, ANegativeMinimumSpaceAsksForNoSpace)
	{
		FScopedReplayNamingConfig Config;
		Config.MaxReplays(3);
		FScopedConsoleVariable MinimumSpace(TEXT("localReplay.ReplayRecordingMinSpace"), TEXT("-1"));
		FScopedFileManagerOverride Installed(Faults);
		Faults.SetDiskSpace(Plenty, 0);
		MakeReplay(Replay(TEXT("demo1")), 1);
		EXPECT_TRUE(FStreamer::CleanUpOldReplays(GetDemoPath(), TArrayView<const FString>()));
		EXPECT_TRUE(Exists(Replay(TEXT("demo1"))));
	}

	TEST_F(FAutomaticReplayTest, ModuleStartTrimsTheDefaultDemoFolder)
	{
		FScopedReplayNamingConfig Config;
		Config.MaxReplays(3);
		const FString DefaultFolder = FStreamer::GetDefaultDemoSavePath();
		for (int32 Index = 1; Index <= 4; ++Index)
		{
			MakeReplay(FStreamer::GetDemoFullFilename(DefaultFolder, FString::Printf(TEXT("demo%d"), Index)), 100 + Index);
		}
		GetFactory().StartupModule();
		int32 Left = 0;
		for (int32 Index = 1; Index <= 4; ++Index)
		{
			const FString Path = FStreamer::GetDemoFullFilename(DefaultFolder, FString::Printf(TEXT("demo%d"), Index));
			Left += Exists(Path) ? 1 : 0;
			IFileManager::Get().Delete(Path);
		}
		EXPECT_EQ(Left, 2);
	}
}
