// Works and the game thread at the same time: a work is held on a gate inside its file calls while
// the game thread calls the streamer's functions, so that the thread sanitizer sees every member
// both touch. Each work uses the folder and stream name it was queued with; the name the start
// chose reaches the game thread in its completion; a stop during the start leaves no file.
#include "RecordingTestHelpers.h"

#include "HAL/FileManager.h"

#include <atomic>

namespace
{
	// Holds the first call of one kind whose path contains Match until the gate opens.
	class FGatedFileManager : public FFileManagerWrapper
	{
	public:
		enum class ECall : uint8
		{
			Delete,
			FindFiles,
		};

		FGatedFileManager(ECall InCall, const FString& InMatch) : Call(InCall), Match(InMatch), Gate(MakeShared<FTestGate>()) {}

		virtual bool Delete(const FString& Filename, bool bRequireExists, bool bEvenReadOnly, bool bQuiet) override
		{
			HoldIf(ECall::Delete, Filename);
			return FFileManagerWrapper::Delete(Filename, bRequireExists, bEvenReadOnly, bQuiet);
		}
		virtual void FindFiles(TArray<FString>& Result, const FString& Wildcard, bool bFiles, bool bDirectories) override
		{
			HoldIf(ECall::FindFiles, Wildcard);
			FFileManagerWrapper::FindFiles(Result, Wildcard, bFiles, bDirectories);
		}

		const TSharedPtr<FTestGate>& GetGate() const { return Gate; }

	private:
		void HoldIf(ECall Made, const FString& Path)
		{
			if (Made == Call && Path.Contains(Match) && !bHeld.exchange(true))
			{
				Gate->Wait();
			}
		}

		ECall Call;
		FString Match;
		TSharedPtr<FTestGate> Gate;
		std::atomic<bool> bHeld{false};
	};

	// What the game thread may call at any moment; none of it may race with a work.
	void CallGameThreadFunctions(FLocalFileNetworkReplayStreamer& Streamer)
	{
		(void)Streamer.GetCurrentStreamName();
		(void)Streamer.IsStreaming();
		(void)Streamer.IsLive();
		(void)Streamer.GetTotalDemoTime();
		(void)Streamer.GetDemoPath();
		(void)Streamer.HasPendingFileRequests();
		(void)Streamer.IsDataAvailable();
	}
}

TEST_F(FRecordingTest, AStopDuringTheStartWorkLeavesNoFileAndTheNameComesWithTheCompletion)
{
	const FString Name(u"stopped-early");
	FGatedFileManager Gated(FGatedFileManager::ECall::Delete, Name);
	FScopedFileManagerOverride Installed(Gated);
	FFinishedListener Finished;

	TSharedPtr<FStreamer> Streamer = CreateStreamer();
	bool bCalled = false;
	Streamer->StartStreaming(RecordParams(Name), FStartStreamingCallback::CreateLambda([&bCalled](const FStartStreamingResult&) { bCalled = true; }));
	ASSERT_TRUE(TickUntil([&] { return Gated.GetGate()->HasEntered(); }));

	// The work is inside its file calls now.
	CallGameThreadFunctions(*Streamer);
	EXPECT_TRUE(Streamer->GetCurrentStreamName().IsEmpty()) << "the start's name is the game thread's only from its completion on";
	EXPECT_EQ(Streamer->SetDemoPath(GetDemoPath()), EStreamingOperationResult::Success);
	Streamer->StopStreaming();
	EXPECT_FALSE(Streamer->IsStreaming());
	CallGameThreadFunctions(*Streamer);
	Gated.GetGate()->Open();

	ASSERT_TRUE(TickUntil([&] { return !Streamer->HasPendingFileRequests(); }));
	TickFrames(3);
	EXPECT_FALSE(bCalled);
	EXPECT_EQ(Finished.Heard.Num(), 0);
	EXPECT_FALSE(IFileManager::Get().FileExists(GetDemoFile(Name))) << "no live file without a header may stay behind";
	EXPECT_FALSE(IFileManager::Get().IsFileLocked(GetDemoFile(Name)));

	// The streamer records again afterwards, and its name arrives with the start's completion.
	std::optional<FStartStreamingResult> Started = Start(*Streamer, RecordParams(Name), nullptr);
	ASSERT_TRUE(Started.has_value());
	EXPECT_EQ(Started->Result, EStreamingOperationResult::Success);
	EXPECT_EQ(Streamer->GetCurrentStreamName(), Name);
	Stop(*Streamer);
}

TEST_F(FRecordingTest, AWorkUsesTheFolderItWasQueuedWith)
{
	const FString Other = GetDemoPath() + u"other/";
	ASSERT_TRUE(IFileManager::Get().MakeDirectory(Other, true));
	FReplayFileBuilder Builder;
	Builder.AddHeaderChunk(Bytes(10, 1));
	ASSERT_TRUE(Builder.WriteToFile(GetDemoFile(FString(u"here"))));
	ASSERT_TRUE(Builder.WriteToFile(Other + u"there.replay"));

	FGatedFileManager Gated(FGatedFileManager::ECall::FindFiles, FString(u"*"));
	FScopedFileManagerOverride Installed(Gated);
	TSharedPtr<FStreamer> Streamer = CreateStreamer();
	std::optional<FEnumerateStreamsResult> Listed;
	Streamer->EnumerateStreams(FNetworkReplayVersion(), 0, FString(), TArray<FString>(),
		FEnumerateStreamsCallback::CreateLambda([&Listed](const FEnumerateStreamsResult& Result) { Listed = Result; }));
	ASSERT_TRUE(TickUntil([&] { return Gated.GetGate()->HasEntered(); }));

	// Moved while the listing runs: the listing still lists the folder it was asked about.
	EXPECT_EQ(Streamer->SetDemoPath(Other), EStreamingOperationResult::Success);
	CallGameThreadFunctions(*Streamer);
	Gated.GetGate()->Open();
	ASSERT_TRUE(TickUntil([&] { return Listed.has_value(); }));
	ASSERT_EQ(Listed->FoundStreams.Num(), 1);
	EXPECT_EQ(Listed->FoundStreams[0].Name, FString(u"here"));
	EXPECT_EQ(Streamer->GetDemoPath(), Other);
}
