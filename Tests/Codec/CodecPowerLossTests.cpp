// Power cuts of encrypted recordings: a recording with its key file, its stop, and a recovery of a
// cut-off recording with the key file's key (and the key file's removal after it, as the tool
// does) run through the power-loss log, and every state checked as a plain replay's are
// (PowerLossChecks.h) with the codec's own key reader, and more:
//   - every file that reads finished is encrypted, and every payload of it opens with the key its
//     head holds (recovery leaves out a payload that does not);
//   - once a replay's key file was on the disk, a live replay's key file is there and its key
//     opens the replay's synced payloads.
#include "LocalFileCodecNetworkReplayStreaming.h"
#include "PowerLossChecks.h"

namespace
{
	using FCodecStreamer = FLocalFileCodecNetworkReplayStreamer;

	class FCodecPowerLossTest : public FPowerLossChecks
	{
	protected:
		void SetUp() override
		{
			FPowerLossChecks::SetUp();
			ASSERT_NE(IConsoleManager::Get().FindConsoleVariable(u"localReplayCodec.Encrypt"), nullptr);
		}

		TSharedPtr<FStreamer> MakeStreamer() override { return CreateTickedStreamer<FCodecStreamer>(); }

		FLocalFileRecoverOptions GetRecoverOptions() const override
		{
			FLocalFileRecoverOptions Options;
			Options.FindKey = [](const FString& ReplayFilename, TArray<uint8>& OutKey) { return FCodecStreamer::ReadRecoveryKey(ReplayFilename, OutKey); };
			Options.OpensPayload = [](const FLocalFilePayloadChunk& Chunk, TArrayView<const uint8> Key, bool bCompressed, bool bEncrypted, TArrayView<const uint8> Stored) {
				TArray<uint8> Decoded;
				return FCodecStreamer::DecodePayload(Chunk, Key, bCompressed, bEncrypted, Stored, Decoded);
			};
			return Options;
		}

		// Every stored payload of Info opens (and decodes) with Key.
		static ::testing::AssertionResult PayloadsOpen(const FLocalFileReplayInfo& Info, const TArray<uint8>& Bytes, TArrayView<const uint8> Key)
		{
			int32 Opened = 0;
			auto Open = [&](ELocalFileChunkKind Kind, int32 ChunkIndex, int64 Offset, int32 DiskSize) -> ::testing::AssertionResult
			{
				if (Offset < 0 || DiskSize < 0 || Offset + DiskSize > Bytes.Num())
				{
					return ::testing::AssertionFailure() << "the payload of chunk " << ChunkIndex << " is outside the file";
				}
				FLocalFilePayloadChunk Chunk;
				Chunk.Kind = Kind;
				Chunk.ChunkIndex = ChunkIndex;
				TArray<uint8> Decoded;
				if (!FCodecStreamer::DecodePayload(Chunk, Key, Info.bCompressed, Info.bEncrypted, TArrayView<const uint8>(Bytes.GetData() + Offset, DiskSize), Decoded))
				{
					return ::testing::AssertionFailure() << "the payload of chunk " << ChunkIndex << " does not open with the key";
				}
				++Opened;
				return ::testing::AssertionSuccess();
			};
			for (const FLocalFileDataChunkRecord& Data : Info.DataChunks)
			{
				if (const ::testing::AssertionResult Result = Open(ELocalFileChunkKind::Data, Data.ChunkIndex, Data.FileOffset, Data.DiskSize); !Result)
				{
					return Result;
				}
			}
			for (const FLocalFileEventRecord& Checkpoint : Info.Checkpoints)
			{
				if (const ::testing::AssertionResult Result = Open(ELocalFileChunkKind::Checkpoint, Checkpoint.ChunkIndex, Checkpoint.FileOffset, Checkpoint.DiskSize); !Result)
				{
					return Result;
				}
			}
			for (const FLocalFileEventRecord& Event : Info.Events)
			{
				if (const ::testing::AssertionResult Result = Open(ELocalFileChunkKind::Event, Event.ChunkIndex, Event.FileOffset, Event.DiskSize); !Result)
				{
					return Result;
				}
			}
			return ::testing::AssertionSuccess() << Opened << " payloads opened";
		}

		// Every replay that reads finished, found so or recovered, is encrypted and opens whole:
		// recovery leaves out a chunk whose head landed and whose payload did not.
		::testing::AssertionResult CheckFinished(const FLocalFileReplayInfo& Info, const TArray<uint8>& Bytes, const FLocalFileReplayInfo* /*Recovered*/) override
		{
			if (!Info.bEncrypted)
			{
				return ::testing::AssertionFailure() << "reads finished but not encrypted";
			}
			return PayloadsOpen(Info, Bytes, Info.EncryptionKey);
		}

		void CheckRecorded(const FString& Name) override
		{
			EXPECT_FALSE(IFileManager::Get().FileExists(FileIn(Folder(), FCodecStreamer::GetRecoveryKeyFilename(Name + u".replay")))) << "the stop left the key file";
		}

		// A live replay whose key file had reached the disk still has a key that opens what it
		// had synced. (A finished one is checked by CheckFinished.)
		void CheckStateMore(const FPowerLossModel& /*Model*/, const FCrashState& State, const FCrashState& Synced) override
		{
			for (const FCrashFile& SyncedFile : Synced.Files)
			{
				FLocalFileReplayInfo SyncedInfo;
				const FString KeyName = FCodecStreamer::GetRecoveryKeyFilename(SyncedFile.Name);
				if (!SyncedFile.Name.EndsWith(u".replay") || !Synced.Find(KeyName) || !ReadBytes(SyncedFile.Bytes, SyncedInfo))
				{
					continue;
				}
				const FCrashFile* Now = State.FindId(SyncedFile.FileId);
				FLocalFileReplayInfo Info;
				if (!Now || !ReadBytes(Now->Bytes, Info) || !Info.bIsLive)
				{
					continue;
				}
				TArray<uint8> Key;
				ASSERT_TRUE(FCodecStreamer::ReadRecoveryKey(FileIn(CrashFolder(), Now->Name), Key))
					<< State.What << ": " << Now->Name.ToUtf8() << " is live and its key file, once on the disk, is gone or unreadable";
				ASSERT_TRUE(PayloadsOpen(SyncedInfo, SyncedFile.Bytes, Key)) << State.What << ": the key file of " << Now->Name.ToUtf8();
			}
		}
	};
}

// An encrypted recording and its stop, with syncs only at the start and the stop and with a sync
// behind every write.
TEST_F(FCodecPowerLossTest, EveryStateOfAnEncryptedRecordingAndItsStopKeepsItsKeyAndWhatWasSynced)
{
	CheckEveryStateOfARecordingAndItsStop(FString(u"match"));
}

// An encrypted recording cut off with a torn tail, recovered with its key file's key, and the key
// file removed once the finished replay is on the disk.
TEST_F(FCodecPowerLossTest, EveryStateOfAnEncryptedRecoveryAndTheKeyFilesRemovalKeepsAReadableReplay)
{
	const FString Name(u"cut");
	const FString File = CutOffRecording(Name);
	const FString KeyFile = FileIn(Folder(), FCodecStreamer::GetRecoveryKeyFilename(Name + u".replay"));
	ASSERT_TRUE(IFileManager::Get().FileExists(KeyFile)) << "the cut-off recording left no key file";

	TArray<FPromise> Promises;
	FPowerLossModel& Model = Disk.StartPowerLossLog(Folder());
	const FLocalFileRecoverReport Report = RecoverLocalFileReplay(File, GetRecoverOptions());
	ASSERT_EQ(Report.Result, ELocalFileRecoverResult::RecoveredTornTail) << Report.Message.ToUtf8();
	ASSERT_TRUE(Report.bKeyFound);
	ASSERT_FALSE(Report.bUnchanged);
	ASSERT_TRUE(FCodecStreamer::RemoveRecoveryKey(File));
	Promises.Add({Model.GetPoint(), Name + u".replay", ReadFile(File), -1});

	EXPECT_GT(CheckEveryState(Model, Promises), 10);
}
