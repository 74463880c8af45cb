/*
 * Turns each asynchronous streamer request into a blocking call that answers with a bool and
 * reports failures through an FToolError. A request takes a log mark, goes out on the one shared
 * streamer through CallAndWait, and ends in TimedOut, in Failed or in its result being handed to
 * the caller. The mark has to come before the request, because Failed may quote what was logged
 * from there on. Operations that change a replay share this path in RunChange, while Find builds
 * on List, and FindEventHolders on List and Events.
 */
#include "replay/ReplayLibrary.h"

#include "HAL/FileManager.h"
#include "replay/ReplayInspector.h"

namespace LocalReplayTool
{
	namespace
	{
		// Gives Failed its wording when no access problem explains the failure. A code without a
		// case of its own reads just "failed", so the code that Failed appends in brackets is what
		// identifies it.
		std::string Meaning(EStreamingOperationResult Result, const FString& DemoDir)
		{
			switch (Result)
			{
			case EStreamingOperationResult::ReplayNotFound:
				return "no such replay in " + DemoDir.ToUtf8();
			case EStreamingOperationResult::ReplayCorrupt:
				return "the replay's index is unusable";
			case EStreamingOperationResult::EventNotFound:
				return "no such event";
			case EStreamingOperationResult::Unsupported:
				return "not supported for this replay";
			case EStreamingOperationResult::DecryptFailure:
				return "the data cannot be decrypted";
			case EStreamingOperationResult::Unspecified:
				return "the module refused or failed";
			default:
				break;
			}
			return "failed";
		}
	}

	std::string DescribeResult(EStreamingOperationResult Result)
	{
		return FString(LexToString(Result)).ToUtf8() + " (" + std::to_string(static_cast<int32>(Result)) + ")";
	}

	FReplayLibrary::FReplayLibrary(FReplayToolHost& InHost)
		: Host(InHost)
	{
	}

	FReplayLibrary::~FReplayLibrary()
	{
		LibraryStreamer.Reset();
	}

	// Makes the streamer on first use and keeps it for later calls, so a library that is never
	// asked anything creates none.
	INetworkReplayStreamer& FReplayLibrary::Streamer()
	{
		if (!LibraryStreamer.IsValid())
		{
			LibraryStreamer = Host.CreateStreamer();
			check(LibraryStreamer.IsValid());
		}
		return *LibraryStreamer;
	}

	// Looks for the most specific cause first: a file this user may not read, then the reader's
	// refusal, then the module's log since Mark. An empty StreamName skips both file checks, which
	// suits a failure of the whole folder. Mark must have been taken before the request was sent.
	void FReplayLibrary::Failed(const std::string& What, EStreamingOperationResult Result, uint64_t Mark, FToolError& OutError, const FString& StreamName)
	{
		OutError.Code = EExitCode::Failure;
		const std::string Denied = StreamName.IsEmpty() ? std::string() : DescribeAccessProblem(Host.GetReplayFile(StreamName));
		// Without an access problem the line reads like "cannot delete 'A': no such replay in
		// <folder> [ReplayNotFound (2)]"; with one, its text replaces both the meaning and the
		// code.
		OutError.Message = What + ": " + (Denied.empty() ? Meaning(Result, Host.GetDemoDir()) + " [" + DescribeResult(Result) + "]" : Denied);
		// A replay the module's reader refuses: its problem report says why. Otherwise the result
		// carries no reason, and what the module logged is the only account.
		const std::vector<std::string> Unreadable = StreamName.IsEmpty() || !Denied.empty() ? std::vector<std::string>() : ExplainUnreadable(Host.GetReplayFile(StreamName));
		// Also true after an access problem, so the log lines are added then too.
		if (Unreadable.empty())
		{
			OutError.AddReasonsSince(Host.GetLog(), Mark);
		}
		OutError.Reasons.insert(OutError.Reasons.end(), Unreadable.begin(), Unreadable.end());
	}

	// No result arrived, so there is no code to put into words, and the log is not quoted.
	void FReplayLibrary::TimedOut(const std::string& What, FToolError& OutError)
	{
		OutError.Code = EExitCode::Failure;
		OutError.Message = What + ": the module did not answer in time";
	}

	// OutStreams is written only on success. Failed gets no stream name here, since the request
	// concerns the folder and not one file.
	bool FReplayLibrary::List(uint32 NetworkVersion, uint32 Changelist, TArray<FNetworkReplayStreamInfo>& OutStreams, FToolError& OutError)
	{
		const uint64_t Mark = Host.GetLog().Mark();
		const FNetworkReplayVersion Version(FString(), NetworkVersion, Changelist);
		FEnumerateStreamsResult Result;
		INetworkReplayStreamer& S = Streamer();
		if (!CallAndWait<FEnumerateStreamsResult>(Host, [&](const FEnumerateStreamsCallback& D) { S.EnumerateStreams(Version, 0, FString(), TArray<FString>(), D); }, Result))
		{
			TimedOut("cannot list the replays", OutError);
			return false;
		}
		if (!Result.WasSuccessful())
		{
			Failed("cannot list the replays in " + Host.GetDemoDir().ToUtf8(), Result.Result, Mark, OutError);
			return false;
		}
		OutStreams = Result.FoundStreams;
		return true;
	}

	// Lists with versions 0, 0 so that a replay of any version is found. False has two meanings,
	// so a caller passes a clear OutError and tests it afterwards, as
	// FReplayPlayer::CheckFinishedRecording does. OutInfo carries the name as listed, which may
	// differ from StreamName in case.
	bool FReplayLibrary::Find(const FString& StreamName, FNetworkReplayStreamInfo& OutInfo, FToolError& OutError)
	{
		TArray<FNetworkReplayStreamInfo> Streams;
		if (!List(0, 0, Streams, OutError))
		{
			return false;
		}
		for (const FNetworkReplayStreamInfo& Info : Streams)
		{
			if (Info.Name.Equals(StreamName, ESearchCase::IgnoreCase))
			{
				OutInfo = Info;
				return true;
			}
		}
		return false;
	}

	bool FReplayLibrary::Events(const FString& StreamName, const FString& Group, TArray<FReplayEventListItem>& OutEvents, FToolError& OutError)
	{
		const uint64_t Mark = Host.GetLog().Mark();
		FEnumerateEventsResult Result;
		INetworkReplayStreamer& S = Streamer();
		if (!CallAndWait<FEnumerateEventsResult>(Host, [&](const FEnumerateEventsCallback& D) { S.EnumerateEvents(StreamName, Group, D); }, Result))
		{
			TimedOut("cannot list the events of '" + StreamName.ToUtf8() + "'", OutError);
			return false;
		}
		if (!Result.WasSuccessful())
		{
			Failed("cannot list the events of '" + StreamName.ToUtf8() + "'", Result.Result, Mark, OutError, StreamName);
			return false;
		}
		OutEvents = Result.ReplayEventList.ReplayEvents;
		return true;
	}

	bool FReplayLibrary::EventData(const FString& ReplayName, const FString& EventId, TArray<uint8>& OutData, FToolError& OutError)
	{
		const uint64_t Mark = Host.GetLog().Mark();
		FRequestEventDataResult Result;
		INetworkReplayStreamer& S = Streamer();
		const std::string What = "cannot read event '" + EventId.ToUtf8() + "'" + (ReplayName.IsEmpty() ? std::string() : " of '" + ReplayName.ToUtf8() + "'");
		bool bAnswered = false;
		if (ReplayName.IsEmpty())
		{
			bAnswered = CallAndWait<FRequestEventDataResult>(Host, [&](const FRequestEventDataCallback& D) { S.RequestEventData(EventId, D); }, Result);
		}
		else
		{
			bAnswered = CallAndWait<FRequestEventDataResult>(Host, [&](const FRequestEventDataCallback& D) { S.RequestEventData(ReplayName, EventId, D); }, Result);
		}
		if (!bAnswered)
		{
			TimedOut(What, OutError);
			return false;
		}
		if (!Result.WasSuccessful())
		{
			// Without a replay named, the module looks in the one the id's part before its first "_" names.
			const std::string Id = EventId.ToUtf8();
			// For the id "Demo7_ab12" with no replay named, Holder is "Demo7", and Failed can
			// examine that file. An id without "_" leaves Holder empty, and only the log can
			// explain the failure.
			const FString Holder = !ReplayName.IsEmpty() || Id.find('_') == std::string::npos ? ReplayName : FString::FromUtf8(Id.substr(0, Id.find('_')));
			Failed(What, Result.Result, Mark, OutError, Holder);
			return false;
		}
		OutData = Result.EventData;
		return true;
	}

	// The answer goes straight into OutResult, so after a refusal it holds the failed result;
	// after a timeout it is left as the caller passed it.
	bool FReplayLibrary::EventGroupData(const FString& ReplayName, const FString& Group, FRequestEventGroupDataResult& OutResult, FToolError& OutError)
	{
		const uint64_t Mark = Host.GetLog().Mark();
		INetworkReplayStreamer& S = Streamer();
		const std::string What = "cannot read the events of group '" + Group.ToUtf8() + "' of '" + ReplayName.ToUtf8() + "'";
		if (!CallAndWait<FRequestEventGroupDataResult>(Host, [&](const FRequestEventGroupDataCallback& D) { S.RequestEventGroupData(ReplayName, Group, D); }, OutResult))
		{
			TimedOut(What, OutError);
			return false;
		}
		if (!OutResult.WasSuccessful())
		{
			Failed(What, OutResult.Result, Mark, OutError, ReplayName);
			return false;
		}
		return true;
	}

	// Asks each listed replay for its events, one request after another, so the time grows with
	// the folder. A replay whose events cannot be listed is skipped, and a failed listing gives an
	// empty array: the caller cannot tell that from an event nobody holds.
	TArray<FString> FReplayLibrary::FindEventHolders(const FString& EventId)
	{
		TArray<FString> Holders;
		TArray<FNetworkReplayStreamInfo> Streams;
		FToolError Ignored;
		if (!List(0, 0, Streams, Ignored))
		{
			return Holders;
		}
		for (const FNetworkReplayStreamInfo& Info : Streams)
		{
			TArray<FReplayEventListItem> Listed;
			if (!Events(Info.Name, FString(), Listed, Ignored))
			{
				continue;
			}
			for (const FReplayEventListItem& Event : Listed)
			{
				if (Event.ID.Equals(EventId, ESearchCase::IgnoreCase))
				{
					Holders.Add(Info.Name);
					// One match is enough: a replay appears once even if several of its events
					// match.
					break;
				}
			}
		}
		return Holders;
	}

	// Invoke receives the streamer and the delegate and must start exactly the one request that
	// answers it. The template's body is in this .cpp, so code that needs another result type has
	// to call it from here.
	template <typename TResult>
	bool FReplayLibrary::RunChange(const std::string& What, const FString& StreamName, const std::function<void(INetworkReplayStreamer&, const TDelegate<void(const TResult&)>&)>& Invoke, FToolError& OutError, TResult* OutResult)
	{
		const uint64_t Mark = Host.GetLog().Mark();
		TResult Result;
		INetworkReplayStreamer& S = Streamer();
		if (!CallAndWait<TResult>(Host, [&](const TDelegate<void(const TResult&)>& D) { Invoke(S, D); }, Result))
		{
			TimedOut(What, OutError);
			return false;
		}
		if (!Result.WasSuccessful())
		{
			// Runs before the lock check because it writes the whole error; the check then
			// replaces the message alone and keeps the reasons gathered here.
			Failed(What, Result.Result, Mark, OutError, StreamName);
			// The module's refusal of another process's recording, in the first line.
			if (IFileManager::Get().GetLockHolder(Host.GetReplayFile(StreamName)) == EFileLockHolder::OtherProcess)
			{
				OutError.Message = What + ": another process is recording it";
			}
			return false;
		}
		// Only Keep passes OutResult, as it needs the name in the answer; the others need just the
		// success.
		if (OutResult != nullptr)
		{
			*OutResult = std::move(Result);
		}
		return true;
	}

	bool FReplayLibrary::Delete(const FString& StreamName, FToolError& OutError)
	{
		return RunChange<FDeleteFinishedStreamResult>("cannot delete '" + StreamName.ToUtf8() + "'", StreamName,
			[&](INetworkReplayStreamer& S, const FDeleteFinishedStreamCallback& D) { S.DeleteFinishedStream(StreamName, D); }, OutError);
	}

	bool FReplayLibrary::Keep(const FString& StreamName, FString& OutKeptName, FToolError& OutError)
	{
		FKeepReplayResult Result;
		if (!RunChange<FKeepReplayResult>("cannot keep '" + StreamName.ToUtf8() + "'", StreamName,
				[&](INetworkReplayStreamer& S, const FKeepReplayCallback& D) { S.KeepReplay(StreamName, true, D); }, OutError, &Result))
		{
			return false;
		}
		OutKeptName = Result.ReplayName;
		return true;
	}

	bool FReplayLibrary::Rename(const FString& OldName, const FString& NewName, FToolError& OutError)
	{
		// A failure is explained from the file under OldName, not from one under NewName.
		return RunChange<FRenameReplayResult>("cannot rename '" + OldName.ToUtf8() + "' to '" + NewName.ToUtf8() + "'", OldName,
			[&](INetworkReplayStreamer& S, const FRenameReplayCallback& D) { S.RenameReplay(OldName, NewName, D); }, OutError);
	}

	bool FReplayLibrary::SetFriendlyName(const FString& StreamName, const FString& FriendlyName, FToolError& OutError)
	{
		return RunChange<FRenameReplayResult>("cannot set the friendly name of '" + StreamName.ToUtf8() + "'", StreamName,
			[&](INetworkReplayStreamer& S, const FRenameReplayCallback& D) { S.RenameReplayFriendlyName(StreamName, FriendlyName, D); }, OutError);
	}
}
