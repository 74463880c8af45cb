// The replay library through the streamer interface: listing, events, deleting, keeping and
// renaming. Each call queues one operation on a streamer of its own and runs host frames until
// the delegate answers.
//
// Threads: main (game) thread.
#pragma once

#include "CoreMinimal.h"
#include "NetworkReplayStreaming.h"
#include "host/ToolHost.h"

#include <functional>
#include <memory>
#include <string>

namespace LocalReplayTool
{
	// Calls Invoke with a delegate and frames until the delegate has run; false on timeout. The
	// result lives in shared state, so a late answer after a timeout writes nowhere dangerous.
	template <typename TResult>
	bool CallAndWait(FReplayToolHost& Host, const std::function<void(const TDelegate<void(const TResult&)>&)>& Invoke, TResult& OutResult, double TimeoutSeconds = 120.0,
		const std::function<bool()>& GiveUp = nullptr)
	{
		struct FState
		{
			bool bDone = false;
			TResult Result;
		};
		std::shared_ptr<FState> State = std::make_shared<FState>();
		Invoke(TDelegate<void(const TResult&)>::CreateLambda([State](const TResult& In) {
			State->Result = In;
			State->bDone = true;
		}));
		// A request the streamer cancelled (after an error, say) never answers.
		if (!Host.WaitUntil([&] { return State->bDone || (GiveUp && GiveUp()); }, TimeoutSeconds) || !State->bDone)
		{
			return false;
		}
		OutResult = State->Result;
		return true;
	}

	// "ReplayNotFound (2)".
	std::string DescribeResult(EStreamingOperationResult Result);
	// The streamer's last error: "ELocalFileReplayResult::FileWriter (10)".
	std::string DescribeLastError(INetworkReplayStreamer& Streamer);
	// What the streamer's last error means, in words; empty for the codes that name no cause
	// (InvalidReplayInfo, FileWriter, Unknown), whose reason only the module's log line gives.
	std::string ExplainLastError(INetworkReplayStreamer& Streamer);

	class FReplayLibrary
	{
	public:
		explicit FReplayLibrary(FReplayToolHost& InHost);
		~FReplayLibrary();

		// Every readable replay of the demo folder whose versions match (0 matches any).
		bool List(uint32 NetworkVersion, uint32 Changelist, TArray<FNetworkReplayStreamInfo>& OutStreams, FToolError& OutError);
		// The listed entry of one replay; false (no error) when it is not listed.
		bool Find(const FString& StreamName, FNetworkReplayStreamInfo& OutInfo, FToolError& OutError);

		bool Events(const FString& StreamName, const FString& Group, TArray<FReplayEventListItem>& OutEvents, FToolError& OutError);
		// ReplayName may be empty: the module then finds the replay from the event id.
		bool EventData(const FString& ReplayName, const FString& EventId, TArray<uint8>& OutData, FToolError& OutError);
		// The events of one group with their data, in file order (an empty group: events without one).
		bool EventGroupData(const FString& ReplayName, const FString& Group, FRequestEventGroupDataResult& OutResult, FToolError& OutError);
		// The replays of the demo folder that hold an event of this id (ignoring case).
		TArray<FString> FindEventHolders(const FString& EventId);

		bool Delete(const FString& StreamName, FToolError& OutError);
		// OutKeptName: the name the replay has now (an automatic replay moves out of the clean-up's way).
		bool Keep(const FString& StreamName, FString& OutKeptName, FToolError& OutError);
		bool Rename(const FString& OldName, const FString& NewName, FToolError& OutError);
		bool SetFriendlyName(const FString& StreamName, const FString& FriendlyName, FToolError& OutError);

	private:
		INetworkReplayStreamer& Streamer();
		// Fills OutError for a failed call: the code's meaning and the module's log lines.
		// With StreamName: a replay this user may not read is said to be so.
		void Failed(const std::string& What, EStreamingOperationResult Result, uint64_t Mark, FToolError& OutError, const FString& StreamName = FString());
		void TimedOut(const std::string& What, FToolError& OutError);
		// One library operation that changes the replay StreamName: call, wait for the answer,
		// explain a failure.
		template <typename TResult>
		bool RunChange(const std::string& What, const FString& StreamName, const std::function<void(INetworkReplayStreamer&, const TDelegate<void(const TResult&)>&)>& Invoke, FToolError& OutError, TResult* OutResult = nullptr);

		FReplayToolHost& Host;
		TSharedPtr<INetworkReplayStreamer> LibraryStreamer;
	};
}
