// Event queries on stored replays: listing events by group and fetching their data. Each query is
// one queued request whose work runs FLocalFileEventQueries (it reads the replay's index and the
// event data on a worker thread) and hands the filled result to the caller's delegate on the game
// thread. The streamer's own state is never touched.
#include "LocalFileEventQueries.h"

#include "LocalFileNetworkReplayStreaming.h"
#include "LocalFileReplayNames.h"
#include "LocalFileStreamerParts.h"
#include "Misc/Paths.h"

#include <utility>

namespace
{
	// Appends the list item of one event record.
	void AddEventListItem(TArray<FReplayEventListItem>& Items, const FLocalFileEventRecord& Event)
	{
		FReplayEventListItem& Item = Items.AddDefaulted_GetRef();
		Item.ID = Event.Id;
		Item.Group = Event.Group;
		Item.Metadata = Event.Metadata;
		Item.Time1 = Event.Time1;
		Item.Time2 = Event.Time2;
	}

	// Reads the stored bytes of an event; false when the file no longer holds them.
	bool ReadEventBytes(FArchive& Reader, const FLocalFileEventRecord& Event, TArray<uint8>& OutBytes)
	{
		// FileOffset and DiskSize come from the index, so the event can be read directly without
		// walking the chunks before it. The array is sized without being filled, so after a false
		// return its contents mean nothing and the callers drop them.
		Reader.Seek(Event.FileOffset);
		OutBytes.SetNumUninitialized(Event.DiskSize);
		Reader.Serialize(OutBytes.GetData(), OutBytes.Num());
		return !Reader.IsError();
	}
}

// Shared opening steps of the two queries that need event bytes; ListEvents does without it
// because the index alone answers it. A false return means the caller just returns: OutResult
// already holds whatever is to be reported.
bool FLocalFileEventQueries::OpenReplay(const FString& DemoPath, const FString& Name, const TCHAR* OpenFailureFormat, FLocalFileReplayInfo& OutInfo, FString& OutFilename,
	TSharedPtr<FArchive>& OutReader, EStreamingOperationResult& OutResult) const
{
	OutFilename = LocalFileReplayNames::GetReplayFilename(DemoPath, Name);
	// Checked before the index is read, because a failed index read leaves OutResult alone and a
	// missing replay could then not be told from an unreadable one.
	if (!FPaths::FileExists(OutFilename))
	{
		OutResult = EStreamingOperationResult::ReplayNotFound;
		return false;
	}
	if (!Hooks.ReadIndex(OutFilename, OutInfo))
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer::RequestEventData_Internal. Failed to read the replay info: %s", Name);
		return false;
	}
	// Opened only after the index has been read, so index and event bytes may come from different
	// moments of the file. That is why ReadEventBytes can still fail for an event the index lists.
	OutReader = Hooks.OpenReader(OutFilename);
	if (!OutReader.IsValid())
	{
		// The format is the caller's own text and gets exactly one argument, the file name, so a
		// new caller's format needs a single %s.
		HOST_LOG(LogLocalFileReplay, Error, OpenFailureFormat, OutFilename);
		return false;
	}
	return true;
}

void FLocalFileEventQueries::ListEvents(const FString& DemoPath, const FString& ReplayName, const FString& OpenStreamName, const FString& Group, FEnumerateEventsResult& OutResult) const
{
	// Both choices are parameters that outlive the call, so a reference is enough here;
	// ReadEventData needs a copy because it may replace the name.
	const FString& Name = ReplayName.IsEmpty() ? OpenStreamName : ReplayName;
	const FString Filename = LocalFileReplayNames::GetReplayFilename(DemoPath, Name);
	if (!FPaths::FileExists(Filename))
	{
		OutResult.Result = EStreamingOperationResult::ReplayNotFound;
		return;
	}
	FLocalFileReplayInfo Info;
	if (!Hooks.ReadIndex(Filename, Info))
	{
		return;
	}
	for (const FLocalFileEventRecord& Event : Info.Events)
	{
		// An empty group lifts the filter here, whereas in ReadEventGroupData it selects only the
		// events without a group.
		if (Group.IsEmpty() || Group.Equals(Event.Group, ESearchCase::IgnoreCase))
		{
			AddEventListItem(OutResult.ReplayEventList.ReplayEvents, Event);
		}
	}
	// Success also covers a replay in which nothing matched: the caller then gets an empty list,
	// not EventNotFound.
	OutResult.Result = EStreamingOperationResult::Success;
}

void FLocalFileEventQueries::ReadEventData(const FString& DemoPath, const FString& ReplayName, const FString& OpenStreamName, const FString& EventId, FRequestEventDataResult& OutResult) const
{
	FString Name = ReplayName.IsEmpty() ? OpenStreamName : ReplayName;
	int32 Separator = INDEX_NONE;
	// An id with a separator wins over the open stream, so an event of another replay can be
	// fetched by id alone. For "match1_goal" the separator is at 6 and Left(6) gives "match1"; an
	// id without "_" stays with OpenStreamName. A given ReplayName is never overridden.
	if (ReplayName.IsEmpty() && EventId.FindChar(u'_', Separator))
	{
		Name = EventId.Left(Separator);
	}
	FLocalFileReplayInfo Info;
	FString Filename;
	TSharedPtr<FArchive> Reader;
	if (!OpenReplay(DemoPath, Name, u"FLocalFileNetworkReplayStreamer::RequestEventData_Internal. Unable to read replay file: %s", Info, Filename, Reader, OutResult.Result))
	{
		return;
	}

	// The first record with this id wins if there are several. The pointer leads into Info.Events,
	// so that list must not change while Event is in use.
	const FLocalFileEventRecord* Event = Info.Events.FindByPredicate([&EventId](const FLocalFileEventRecord& Record) { return Record.Id.Equals(EventId, ESearchCase::IgnoreCase); });
	if (!Event)
	{
		OutResult.Result = EStreamingOperationResult::EventNotFound;
		return;
	}

	TArray<uint8> Bytes;
	if (!ReadEventBytes(*Reader, *Event, Bytes))
	{
		// The file shrank since its index was read.
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer::RequestEventData_Internal. Unable to read replay file: %s", Filename);
		return;
	}
	// Bytes is rewritten in place, and for an unencrypted replay it comes back as it was read. It
	// is moved into the result only on success, so a failed decryption hands out no data.
	OutResult.Result = Hooks.DecryptEvent(Info, *Event, Bytes);
	if (OutResult.WasSuccessful())
	{
		OutResult.EventData = std::move(Bytes);
	}
}

void FLocalFileEventQueries::ReadEventGroupData(const FString& DemoPath, const FString& ReplayName, const FString& OpenStreamName, const FString& Group, FRequestEventGroupDataResult& OutResult) const
{
	const FString& Name = ReplayName.IsEmpty() ? OpenStreamName : ReplayName;
	FLocalFileReplayInfo Info;
	FString Filename;
	TSharedPtr<FArchive> Reader;
	if (!OpenReplay(DemoPath, Name, u"FLocalFileNetworkReplayStreamer::RequestEventData_Internal. Failed to read the replay file: %s", Info, Filename, Reader, OutResult.Result))
	{
		return;
	}

	// Needed apart from OutResult.Result, whose value on entry is the caller's and says nothing
	// about matches. The check after the loop is reached only when no event failed.
	bool bAnyMatched = false;
	for (const FLocalFileEventRecord& Event : Info.Events)
	{
		// An empty group matches only events without a group.
		if (!Group.Equals(Event.Group, ESearchCase::IgnoreCase))
		{
			continue;
		}
		bAnyMatched = true;
		OutResult.Result = EStreamingOperationResult::Success;
		// Items and data results are added in the same order, so entry i of one list belongs to
		// entry i of the other. If the second of three matching events fails, the result has two
		// items and one data entry, and the third event is not looked at.
		AddEventListItem(OutResult.ReplayEventListItems, Event);

		TArray<uint8> Bytes;
		if (!ReadEventBytes(*Reader, Event, Bytes))
		{
			// The file shrank since its index was read.
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer::RequestEventData_Internal. Failed to read the replay file: %s", Filename);
			// Success was already set for this event above, so it has to be taken back here; a
			// plain return would report the group as complete.
			OutResult.Result = EStreamingOperationResult::Unspecified;
			return;
		}
		// A failure stops the walk: the item stays, without a data result.
		const EStreamingOperationResult Decrypted = Hooks.DecryptEvent(Info, Event, Bytes);
		if (Decrypted != EStreamingOperationResult::Success)
		{
			OutResult.Result = Decrypted;
			return;
		}
		FRequestEventDataResult& DataResult = OutResult.ReplayEventListResults.AddDefaulted_GetRef();
		DataResult.Result = EStreamingOperationResult::Success;
		// Bytes is declared inside the loop, so giving its memory away leaves nothing behind for
		// the next event.
		DataResult.EventData = std::move(Bytes);
	}
	if (!bAnyMatched)
	{
		OutResult.Result = EStreamingOperationResult::EventNotFound;
	}
}

// The hooks hold a bare pointer to this streamer, so the returned object must not outlive it. The
// requests below build one inside their work and use it up in the same statement.
FLocalFileEventQueries FLocalFileNetworkReplayStreamer::MakeEventQueries()
{
	FLocalFileEventQueryHooks Hooks;
	// The order matters: AcceptReplayIndex judges the OutInfo that ReadReplayInfoFile has just
	// filled, and is not called when that read failed.
	Hooks.ReadIndex = [this](const FString& Filename, FLocalFileReplayInfo& OutInfo) { return ReadReplayInfoFile(Filename, OutInfo, EReadReplayInfoFlags::None) && AcceptReplayIndex(Filename, OutInfo); };
	Hooks.OpenReader = [this](const FString& Filename) { return CreateLocalFileReader(Filename); };
	Hooks.DecryptEvent = [this](const FLocalFileReplayInfo& Info, const FLocalFileEventRecord& Event, TArray<uint8>& InOutData) { return DecryptEventData(Info, Event, InOutData); };
	return FLocalFileEventQueries(std::move(Hooks));
}

// Event data is encrypted like the stream but never compressed.
EStreamingOperationResult FLocalFileNetworkReplayStreamer::DecryptEventData(const FLocalFileReplayInfo& Info, const FLocalFileEventRecord& Event, TArray<uint8>& InOutData)
{
	// Plain replays count as success with the bytes untouched, so the queries call the hook for
	// each event they read without asking about encryption themselves.
	if (!Info.bEncrypted)
	{
		return EStreamingOperationResult::Success;
	}
	if (!SupportsEncryption())
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer::RequestEventData_Internal. Encrypted event but streamer does not support encryption.");
		return EStreamingOperationResult::Unsupported;
	}
	// Set before DecryptBuffer, whose arguments do not say which chunk the bytes belong to. It is
	// not local to this call, so two decryptions running at once on one streamer would overwrite
	// each other's value.
	PayloadChunk = FLocalFilePayloadChunk{ELocalFileChunkKind::Event, Event.ChunkIndex};
	TArray<uint8> Plaintext;
	// The output goes to a separate array, which may differ in length from the stored bytes, and
	// InOutData is replaced only once decryption has succeeded.
	if (!DecryptBuffer(TArrayView<const uint8>(InOutData), Plaintext, TArrayView<const uint8>(Info.EncryptionKey)))
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer::RequestEventData_Internal. DecryptBuffer failed.");
		return EStreamingOperationResult::DecryptFailure;
	}
	InOutData = std::move(Plaintext);
	return EStreamingOperationResult::Success;
}

void FLocalFileNetworkReplayStreamer::EnumerateEvents(const FString& Group, const FEnumerateEventsCallback& Delegate)
{
	// The empty name stands for the open stream, which ListEvents puts in its place.
	EnumerateEvents_Internal(FString(), Group, Delegate);
}

void FLocalFileNetworkReplayStreamer::EnumerateEvents(const FString& ReplayName, const FString& Group, const FEnumerateEventsCallback& Delegate)
{
	EnumerateEvents_Internal(ReplayName, Group, Delegate);
}

void FLocalFileNetworkReplayStreamer::EnumerateEvents(const FString& ReplayName, const FString& Group, const int32 /*UserIndex*/, const FEnumerateEventsCallback& Delegate)
{
	EnumerateEvents_Internal(ReplayName, Group, Delegate);
}

void FLocalFileNetworkReplayStreamer::EnumerateEvents_Internal(const FString& ReplayName, const FString& Group, const FEnumerateEventsCallback& Delegate)
{
	// The folder and the open stream's name are copied when the request is made, so the query
	// still asks about that replay if the streamer has moved on to another before the work runs.
	EnqueueDelegateRequest<FEnumerateEventsResult>(EQueuedLocalFileRequestType::EnumeratingEvents, Delegate, [this, ReplayName, Group, DemoPath = DemoSavePath, OpenStreamName = CurrentStreamName](TLocalFileRequestCommonData<FEnumerateEventsResult>& RequestData) {
		MakeEventQueries().ListEvents(DemoPath, ReplayName, OpenStreamName, Group, RequestData.Result);
	});
}

void FLocalFileNetworkReplayStreamer::RequestEventData(const FString& EventID, const FRequestEventDataCallback& Delegate)
{
	RequestEventData_Internal(FString(), EventID, Delegate);
}

void FLocalFileNetworkReplayStreamer::RequestEventData(const FString& ReplayName, const FString& EventID, const FRequestEventDataCallback& Delegate)
{
	RequestEventData_Internal(ReplayName, EventID, Delegate);
}

void FLocalFileNetworkReplayStreamer::RequestEventData(const FString& ReplayName, const FString& EventID, const int32 /*UserIndex*/, const FRequestEventDataCallback& Delegate)
{
	RequestEventData_Internal(ReplayName, EventID, Delegate);
}

void FLocalFileNetworkReplayStreamer::RequestEventData_Internal(const FString& ReplayName, const FString& EventID, const FRequestEventDataCallback& Delegate)
{
	// As in EnumerateEvents_Internal, names and folder are captured by value at the time of the
	// call; the caller's references may be gone when the work runs.
	EnqueueDelegateRequest<FRequestEventDataResult>(EQueuedLocalFileRequestType::RequestingEvent, Delegate, [this, ReplayName, EventID, DemoPath = DemoSavePath, OpenStreamName = CurrentStreamName](TLocalFileRequestCommonData<FRequestEventDataResult>& RequestData) {
		MakeEventQueries().ReadEventData(DemoPath, ReplayName, OpenStreamName, EventID, RequestData.Result);
	});
}

void FLocalFileNetworkReplayStreamer::RequestEventGroupData(const FString& Group, const FRequestEventGroupDataCallback& Delegate)
{
	RequestEventGroupData(FString(), Group, Delegate);
}

void FLocalFileNetworkReplayStreamer::RequestEventGroupData(const FString& ReplayName, const FString& Group, const FRequestEventGroupDataCallback& Delegate)
{
	// The user index is ignored by the overload this forwards to, so -1 has no effect beyond
	// choosing that overload.
	RequestEventGroupData(ReplayName, Group, -1, Delegate);
}

void FLocalFileNetworkReplayStreamer::RequestEventGroupData(const FString& ReplayName, const FString& Group, const int32 /*UserIndex*/, const FRequestEventGroupDataCallback& Delegate)
{
	// The other two overloads end up here, so this is the one place where a group request is
	// queued. It shares its request type with the single-event request.
	EnqueueDelegateRequest<FRequestEventGroupDataResult>(EQueuedLocalFileRequestType::RequestingEvent, Delegate,
		[this, ReplayName, Group, DemoPath = DemoSavePath, OpenStreamName = CurrentStreamName](TLocalFileRequestCommonData<FRequestEventGroupDataResult>& RequestData) {
			MakeEventQueries().ReadEventGroupData(DemoPath, ReplayName, OpenStreamName, Group, RequestData.Result);
		});
}

void FLocalFileNetworkReplayStreamer::SearchEvents(const FString& /*EventGroup*/, const FSearchEventsCallback& Delegate)
{
	HOST_LOG(LogLocalFileReplay, Log, u"FLocalFileNetworkReplayStreamer::SearchEvents is currently unsupported.");
	FSearchEventsResult Result;
	Result.Result = EStreamingOperationResult::Unsupported;
	// Nothing is queued: the delegate runs inside this call, before SearchEvents returns, so a
	// caller must be ready for its callback at once.
	Delegate.ExecuteIfBound(Result);
}
