// Power cuts of encrypted recordings: a recording with its key file, its stop, and a recovery of a
// cut-off recording with the key file's key (and the key file's removal after it, as the tool
// does) run through the power-loss log, and every state checked as a plain replay's are
// (PowerLossChecks.h) with the codec's own key reader, and more:
//   - every payload of a file that reads finished opens with the key its head holds;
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
			return Options;
		}

		// Every stored payload of Info opens (and decodes) with Key; with Required, only those of
		// its chunks, the others counted in OutTorn when they do not.
		static ::testing::AssertionResult PayloadsOpen(const FLocalFileReplayInfo& Info, const TArray<uint8>& Bytes, TArrayView<const uint8> Key,
			const FLocalFileReplayInfo* Required = nullptr, int32* OutTorn = nullptr)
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
					if (Required && OutTorn && !Required->Chunks.Contains(Info.Chunks[ChunkIndex]))
					{
						++*OutTorn;
						return ::testing::AssertionSuccess();
					}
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

		// A replay found finished opens whole. A recovered one opens at least where it had synced:
		// recovery does not open payloads, so it keeps a chunk whose head landed and whose payload
		// did not (a torn or lost page inside it); those are counted, not failed.
		::testing::AssertionResult CheckFinished(const FLocalFileReplayInfo& Info, const TArray<uint8>& Bytes, const FLocalFileReplayInfo* Recovered) override
		{
			// (A head torn before its flags reads as a plain replay's; harmless while it holds no payload.)
			if (!Info.bEncrypted && (!Info.DataChunks.IsEmpty() || !Info.Checkpoints.IsEmpty() || !Info.Events.IsEmpty()))
			{
				return ::testing::AssertionFailure() << "reads finished with payloads but not encrypted";
			}
			int32 Torn = 0;
			const ::testing::AssertionResult Opens = PayloadsOpen(Info, Bytes, Info.EncryptionKey, Recovered, &Torn);
			RecoveredWithTornPayloads += Torn > 0 ? 1 : 0;
			return Opens;
		}

		void TearDown() override
		{
			if (RecoveredWithTornPayloads > 0)
			{
				std::printf("recovered states keeping an unsynced payload that does not open: %d\n", RecoveredWithTornPayloads);
			}
			FPowerLossChecks::TearDown();
		}

		void CheckRecorded(const FString& Name) override
		{
			EXPECT_FALSE(IFileManager::Get().FileExists(FileIn(Folder(), FCodecStreamer::GetRecoveryKeyFilename(Name + u".replay")))) << "the stop left the key file";
		}

		int32 RecoveredWithTornPayloads = 0;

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
