// The checks of every crash state a power cut could leave during a logged run (PowerLossModel.h),
// shared by the plain module's and the codec's crash-state tests. Each test runs on an in-memory
// disk (FInMemoryFileManager), which logs the run and holds each crash state in turn:
//   - whatever had been reported done by then is on the disk byte for byte;
//   - the library lists the folder without error;
//   - every replay file reads, or recovery finishes it or refuses it (recover's exit 0, 3 or 1),
//     never failing to write or calling it still recorded;
//   - nothing synced is lost: every chunk of a file's synced bytes is in the file (under its name,
//     its new name after a rename, or the file renamed over it), after recovery where it needs it;
//   - every file that reads finished has a whole head (never one torn after its first sector);
//   - what a test adds for every state and every finished file (CheckStateMore, CheckFinished).
#pragma once

#include "FaultInjectingFileManager.h"
#include "HAL/InMemoryFileManager.h"
#include "LocalFileReplayRecovery.h"
#include "Misc/Paths.h"
#include "RecordingTestHelpers.h"
#include "SanitizedBuild.h"
#include "Serialization/LargeMemoryReader.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace
{
	using FStreamer = FLocalFileNetworkReplayStreamer;

	// Something reported done at a point of the log: from then on (until the point Until, -1: the
	// end) the file Name holds Bytes.
	struct FPromise
	{
		int32 Point = 0;
		FString Name;
		TArray<uint8> Bytes;
		int32 Until = -1;
	};

	class FPowerLossChecks : public FRecordingTest
	{
	protected:
		void SetUp() override
		{
			FRecordingTest::SetUp();
			OnDisk = std::make_unique<FScopedFileManagerOverride>(Disk);
		}

		// What a test of another streamer class changes: the streamer that records and checks,
		// how recovery finds what it needs, and what more it checks of each state and of every
		// file that reads finished.
		virtual TSharedPtr<FStreamer> MakeStreamer() { return CreateStreamer(); }
		virtual FLocalFileRecoverOptions GetRecoverOptions() const { return FLocalFileRecoverOptions(); }
		virtual void CheckStateMore(const FPowerLossModel& /*Model*/, const FCrashState& /*State*/, const FCrashState& /*Synced*/) {}
		// Recovered: the file was finished by recovery, and Recovered the index of what it had
		// synced before (empty when nothing); null when it was found finished.
		virtual ::testing::AssertionResult CheckFinished(const FLocalFileReplayInfo& /*Info*/, const TArray<uint8>& /*Bytes*/, const FLocalFileReplayInfo* /*Recovered*/)
		{
			return ::testing::AssertionSuccess();
		}

		FString Folder() const { return GetDemoPath() + u"cut"; }
		FString CrashFolder() const { return GetDemoPath() + u"crash"; }
		FString FileIn(const FString& InFolder, const FString& Name) const { return InFolder + u"/" + Name; }

		// The index of a file's bytes as a reader of a live file sees it; false when it does not read.
		bool ReadBytes(const TArray<uint8>& Bytes, FLocalFileReplayInfo& OutInfo) const
		{
			if (Bytes.IsEmpty())
			{
				return false;
			}
			FLargeMemoryReader Reader(Bytes.GetData(), Bytes.Num());
			return Checker->ReadReplayInfo(Reader, OutInfo, EReadReplayInfoFlags::None) && OutInfo.bIsValid;
		}

		// Every chunk of Synced is in Got at its place, byte for byte.
		static ::testing::AssertionResult HoldsChunks(const FLocalFileReplayInfo& Synced, const TArray<uint8>& SyncedBytes, const FLocalFileReplayInfo& Got, const TArray<uint8>& GotBytes)
		{
			for (const FLocalFileChunkRecord& Chunk : Synced.Chunks)
			{
				if (!Got.Chunks.Contains(Chunk))
				{
					return ::testing::AssertionFailure() << "the chunk at " << Chunk.StartOffset << " (" << Chunk.Size << " bytes) is not in the index";
				}
				const int64 End = Chunk.DataOffset + Chunk.Size;
				if (End > GotBytes.Num() || Slice(GotBytes, Chunk.StartOffset, End - Chunk.StartOffset) != Slice(SyncedBytes, Chunk.StartOffset, End - Chunk.StartOffset))
				{
					return ::testing::AssertionFailure() << "the chunk at " << Chunk.StartOffset << " changed";
				}
			}
			return ::testing::AssertionSuccess();
		}

		// A finished replay's head is one a recording wrote, whole: a head whose write landed only
		// in its first sector (before the start's sync) reads zeros after it, in the end of its
		// friendly name, its flags, its timestamp and its key, and must not pass for a finished one.
		static ::testing::AssertionResult HeadIsWhole(const FLocalFileReplayInfo& Info)
		{
			for (int32 Index = 0; Index < Info.FriendlyName.Len(); ++Index)
			{
				if (Info.FriendlyName[Index] == u'\0')
				{
					return ::testing::AssertionFailure() << "reads finished with zeros in its friendly name";
				}
			}
			if (Info.Timestamp.GetTicks() == 0)
			{
				return ::testing::AssertionFailure() << "reads finished with no timestamp";
			}
			return ::testing::AssertionSuccess();
		}

		// What every file that reads finished (found so, or recovered) must be.
		::testing::AssertionResult CheckFinishedFile(const FLocalFileReplayInfo& Info, const TArray<uint8>& Bytes, const FLocalFileReplayInfo* Recovered)
		{
			const ::testing::AssertionResult Whole = HeadIsWhole(Info);
			return Whole ? CheckFinished(Info, Bytes, Recovered) : Whole;
		}

		// The state's files in the crash folder, and nothing else.
		void Materialize(const FCrashState& State) { Disk.RestoreFolder(CrashFolder(), State.Files); }

		bool ListsWithoutError()
		{
			std::optional<FEnumerateStreamsResult> Listed;
			Checker->EnumerateStreams(FNetworkReplayVersion(FString(u"App"), 0, 0), 0, FString(), TArray<FString>(),
				FEnumerateStreamsCallback::CreateLambda([&Listed](const FEnumerateStreamsResult& Result) { Listed = Result; }));
			return TickUntil([&Listed] { return Listed.has_value(); }) && Listed->Result == EStreamingOperationResult::Success;
		}

		// The file Name of the crash folder as it reads, recovered first when it is not finished.
		// False when it neither reads nor is recovered (after checking how recovery refused it).
		bool ReadOrRecover(const FString& Name, FLocalFileReplayInfo& OutInfo, TArray<uint8>& OutBytes, const std::string& What, const FLocalFileReplayInfo& Synced)
		{
			const FString File = FileIn(CrashFolder(), Name);
			OutBytes = ReadFile(File);
			if (ReadBytes(OutBytes, OutInfo) && !OutInfo.bIsLive)
			{
				const ::testing::AssertionResult Finished = CheckFinishedFile(OutInfo, OutBytes, nullptr);
				EXPECT_TRUE(Finished) << What << ": " << Name.ToUtf8();
				return Finished;
			}
			const FLocalFileRecoverReport Report = RecoverLocalFileReplay(File, GetRecoverOptions());
			++Outcomes[Report.Result];
			// Refused (exit 1) as it is: what the reader cannot make sense of, also when the copy
			// it made reads back otherwise (a write failure nothing here causes). Never taken for
			// a file still being recorded, and never changed by a refusal.
			EXPECT_TRUE(Report.Result == ELocalFileRecoverResult::Recovered || Report.Result == ELocalFileRecoverResult::RecoveredTornTail ||
				Report.Result == ELocalFileRecoverResult::Salvaged || Report.Result == ELocalFileRecoverResult::Unrecoverable ||
				(Report.Result == ELocalFileRecoverResult::WriteFailed && Report.bUnchanged))
				<< What << ": " << Name.ToUtf8() << " " << FString(LexToString(Report.Result)).ToUtf8() << ": " << Report.Message.ToUtf8();
			if (Report.Result != ELocalFileRecoverResult::Recovered && Report.Result != ELocalFileRecoverResult::RecoveredTornTail && Report.Result != ELocalFileRecoverResult::Salvaged)
			{
				return false;
			}
			OutBytes = ReadFile(File);
			const bool bReads = ReadBytes(OutBytes, OutInfo);
			EXPECT_TRUE(bReads && !OutInfo.bIsLive) << What << ": " << Name.ToUtf8() << " does not read finished after its recovery";
			const ::testing::AssertionResult Finished = bReads ? CheckFinishedFile(OutInfo, OutBytes, &Synced) : ::testing::AssertionFailure() << "does not read";
			EXPECT_TRUE(Finished) << What << ": " << Name.ToUtf8() << " after its recovery";
			return bReads && Finished;
		}

		// Every state of the log from point From on, checked; the number checked.
		int32 CheckEveryState(const FPowerLossModel& Model, const TArray<FPromise>& Promises, int32 From = 0)
		{
			Checker = MakeStreamer();
			Checker->SetDemoPath(CrashFolder() + u"/");
			const TArray<FCrashState> States = Model.BuildCrashStates(From);
			const ::testing::TestResult& Result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
			const int32 PartsBefore = Result.total_part_count();
			for (const FCrashState& State : States)
			{
				CheckState(Model, State, Promises);
				if (Result.total_part_count() != PartsBefore)
				{
					ADD_FAILURE() << "first failing state: " << State.What;
					break;
				}
			}
			Checker.Reset();
			return States.Num();
		}

		void CheckState(const FPowerLossModel& Model, const FCrashState& State, const TArray<FPromise>& Promises)
		{
			Materialize(State);
			for (const FPromise& Promise : Promises)
			{
				if (Promise.Point <= State.Point && (Promise.Until < 0 || State.Point <= Promise.Until))
				{
					const FCrashFile* File = State.Find(Promise.Name);
					ASSERT_TRUE(File != nullptr) << State.What << ": " << Promise.Name.ToUtf8() << ", reported done, is gone";
					ASSERT_TRUE(File->Bytes == Promise.Bytes) << State.What << ": " << Promise.Name.ToUtf8() << ", reported done, changed";
				}
			}
			ASSERT_TRUE(ListsWithoutError()) << State.What;
			const FCrashState Synced = Model.BuildSyncedState(State.Point);
			CheckStateMore(Model, State, Synced);

			// What was synced is there, and every replay reads or is recovered.
			TSet<FString> Checked;
			for (const FCrashFile& SyncedFile : Synced.Files)
			{
				FLocalFileReplayInfo SyncedInfo;
				if (!SyncedFile.Name.EndsWith(u".replay") || !ReadBytes(SyncedFile.Bytes, SyncedInfo))
				{
					continue;
				}
				TArray<FString> Names;
				const FPowerLossModel::EFate Fate = Model.GetFate(SyncedFile.FileId, State.Point, Names);
				if (Fate == FPowerLossModel::EFate::Deleted)
				{
					continue;
				}
				const FCrashFile* Now = State.FindId(SyncedFile.FileId);
				if (!Now)
				{
					Now = State.Find(SyncedFile.Name);
				}
				for (int32 Index = 0; !Now && Index < Names.Num(); ++Index)
				{
					Now = State.Find(Names[Index]);
				}
				ASSERT_TRUE(Now != nullptr) << State.What << ": the synced " << SyncedFile.Name.ToUtf8() << " is gone";
				Checked.Add(Now->Name);
				FLocalFileReplayInfo Info;
				TArray<uint8> Bytes;
				const bool bKept = ReadOrRecover(Now->Name, Info, Bytes, State.What, SyncedInfo);
				const ::testing::AssertionResult Holds = bKept ? HoldsChunks(SyncedInfo, SyncedFile.Bytes, Info, Bytes) : ::testing::AssertionFailure() << "not recovered";
				ASSERT_TRUE(Holds) << State.What << ": " << Now->Name.ToUtf8() << " lost what " << SyncedFile.Name.ToUtf8() << " had synced";
			}
			for (const FCrashFile& File : State.Files)
			{
				if (File.Name.EndsWith(u".replay") && !Checked.Contains(File.Name))
				{
					FLocalFileReplayInfo Info;
					TArray<uint8> Bytes;
					ReadOrRecover(File.Name, Info, Bytes, State.What, FLocalFileReplayInfo());
				}
			}
		}

		// A recording into the logged folder: header, a data chunk of several pages, an event, a
		// small data chunk and a checkpoint, and the last data chunk written by the stop. The
		// stop's broadcast is promised: the file as it is then.
		void Record(FPowerLossModel& Model, const FString& Name, TArray<FPromise>& Promises)
		{
			TSharedPtr<FStreamer> Streamer = MakeStreamer();
			Streamer->SetDemoPath(Folder() + u"/");
			int32 FinishedAt = -1;
			const FDelegateHandle Finished = FStreamer::OnReplayFinishedWriting.AddLambda([&](const FString&, const FString&) { FinishedAt = Model.GetPoint(); });
			Streamer->StartStreaming(RecordParams(Name), FStartStreamingCallback());
			Write(Streamer->GetHeaderArchive(), Bytes(40, 1));
			WaitIdle(*Streamer);
			Write(Streamer->GetStreamingArchive(), Bytes(9000, 2));
			Streamer->UpdateTotalDemoTime(1000);
			FRecordingTestAccess::Recording(*Streamer).FlushStream(1000);
			Streamer->AddOrUpdateEvent(FString(u"kill"), 1200, FString(u"g"), FString(u"m"), Bytes(20, 3));
			Write(Streamer->GetStreamingArchive(), Bytes(300, 4));
			Streamer->UpdateTotalDemoTime(2000);
			Write(Streamer->GetCheckpointArchive(), Bytes(5000, 5));
			Streamer->FlushCheckpoint(2000);
			WaitIdle(*Streamer);
			Write(Streamer->GetStreamingArchive(), Bytes(700, 6));
			Streamer->UpdateTotalDemoTime(2500);
			Stop(*Streamer);
			FStreamer::OnReplayFinishedWriting.Remove(Finished);
			ASSERT_FALSE(Streamer->HasError());
			ASSERT_GE(FinishedAt, 0);
			Promises.Add({FinishedAt, Name + u".replay", ReadFile(FileIn(Folder(), Name + u".replay")), -1});
		}

		// Every state of a recording and its stop, with syncs only at the start and the stop (the
		// longest unsynced stretch) and with a sync behind every write.
		void CheckEveryStateOfARecordingAndItsStop(const FString& Name)
		{
			for (const TCHAR* Interval : {u"-1", u"0"})
			{
				SCOPED_TRACE(FString(Interval).ToUtf8());
				const FScopedConsoleVariable Setting(u"localReplay.SyncIntervalInSeconds", Interval);
				Disk.RestoreFolder(Folder(), TArray<FCrashFile>());
				TArray<FPromise> Promises;
				FPowerLossModel& Model = Disk.StartPowerLossLog(Folder());
				Record(Model, Name, Promises);
				CheckRecorded(Name);
				const int32 States = CheckEveryState(Model, Promises);
				std::printf("%d states\n", States);
				EXPECT_GT(States, 50);
			}
		}
		// What a test checks of the folder right after Record's stop.
		virtual void CheckRecorded(const FString& /*Name*/) {}

		// A recording in Folder cut off (the recorder gone after a header and a data chunk) with a
		// torn tail; its file.
		FString CutOffRecording(const FString& Name)
		{
			EXPECT_TRUE(IFileManager::Get().MakeDirectory(Folder(), true));
			{
				TSharedPtr<FStreamer> Streamer = MakeStreamer();
				Streamer->SetDemoPath(Folder() + u"/");
				StartRecording(*Streamer, Name, Bytes(40, 1));
				Write(Streamer->GetStreamingArchive(), Bytes(9000, 2));
				Streamer->UpdateTotalDemoTime(1000);
				FRecordingTestAccess::Recording(*Streamer).FlushStream(1000);
				WaitIdle(*Streamer);
				RemoveTickedStreamer(Streamer);
				LetRecorderGo(Streamer);
			}
			const FString File = FileIn(Folder(), Name + u".replay");
			TArray<uint8> Cut = ReadFile(File);
			Cut.Append(TArray<uint8>({1, 0, 0, 0, 100, 0, 0, 0, 7, 7}));
			EXPECT_TRUE(WriteFile(File, Cut));
			return File;
		}

		// The disk of the whole test, installed from SetUp to TearDown.
		FInMemoryFileManager Disk;
		std::unique_ptr<FScopedFileManagerOverride> OnDisk;
		TSharedPtr<FStreamer> Checker;
		// How recovery answered the states, reported at the end of each test.
		std::map<ELocalFileRecoverResult, int32> Outcomes;

		void TearDown() override
		{
			for (const auto& [Result, Count] : Outcomes)
			{
				std::printf("recovery %s: %d states\n", FString(LexToString(Result)).ToUtf8().c_str(), Count);
			}
			Checker.Reset();
			OnDisk.reset();
			FRecordingTest::TearDown();
		}
	};
}

