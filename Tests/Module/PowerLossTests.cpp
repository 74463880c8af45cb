// Power cuts: a recording, its stop, a recovery, a rename and a friendly-name change of a plain
// replay run on the in-memory disk with its power-loss log, and every state a power cut could
// leave at any point of them checked (PowerLossChecks.h).
#include "PowerLossChecks.h"

namespace
{
	class FPowerLossTest : public FPowerLossChecks
	{
	};
}

// A recording and its stop, with syncs only at the start and the stop (the longest unsynced
// stretch) and with a sync behind every write.
TEST_F(FPowerLossTest, EveryStateOfARecordingAndItsStopKeepsWhatWasSyncedAndWhatWasFinished)
{
	CheckEveryStateOfARecordingAndItsStop(FString(u"match"));
}

// A recording cut off (the recorder gone, a torn tail), recovered; then the replay renamed and
// given a new friendly name.
TEST_F(FPowerLossTest, EveryStateOfARecoveryARenameAndAFriendlyNameChangeKeepsTheReplay)
{
	const FString Name(u"cut");
	const FString File = CutOffRecording(Name);

	TArray<FPromise> Promises;
	FPowerLossModel& Model = Disk.StartPowerLossLog(Folder());
	const FLocalFileRecoverReport Report = RecoverLocalFileReplay(File);
	ASSERT_EQ(Report.Result, ELocalFileRecoverResult::RecoveredTornTail) << Report.Message.ToUtf8();
	// Each promise holds until the next operation starts changing the file.
	Promises.Add({Model.GetPoint(), Name + u".replay", ReadFile(File), Model.GetPoint()});

	TSharedPtr<FStreamer> Library = CreateStreamer();
	Library->SetDemoPath(Folder() + u"/");
	std::optional<FRenameReplayResult> Renamed;
	Library->RenameReplay(Name, FString(u"kept"), FRenameReplayCallback::CreateLambda([&](const FRenameReplayResult& Result) { Renamed = Result; }));
	ASSERT_TRUE(TickUntil([&] { return Renamed.has_value(); }));
	ASSERT_EQ(Renamed->Result, EStreamingOperationResult::Success);
	const FString Kept(u"kept.replay");
	Promises.Add({Model.GetPoint(), Kept, ReadFile(FileIn(Folder(), Kept)), Model.GetPoint()});

	std::optional<FRenameReplayResult> Friendly;
	Library->RenameReplayFriendlyName(FString(u"kept"), FString(u"Kept for later"), FRenameReplayCallback::CreateLambda([&](const FRenameReplayResult& Result) { Friendly = Result; }));
	ASSERT_TRUE(TickUntil([&] { return Friendly.has_value(); }));
	ASSERT_EQ(Friendly->Result, EStreamingOperationResult::Success);
	Promises.Add({Model.GetPoint(), Kept, ReadFile(FileIn(Folder(), Kept)), -1});
	Library.Reset();

	EXPECT_GT(CheckEveryState(Model, Promises), 20);
}
