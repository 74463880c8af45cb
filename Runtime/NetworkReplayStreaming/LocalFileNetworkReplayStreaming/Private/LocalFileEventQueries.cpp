// Event queries on stored replays: listing events by group and fetching their data. Each query is
// one queued request that reads the replay's index (and the event data) on a worker thread and
// hands the filled result to the caller's delegate on the game thread. The streamer's own state is
// never touched.
#include "LocalFileNetworkReplayStreaming.h"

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
		Reader.Seek(Event.FileOffset);
		OutBytes.SetNumUninitialized(Event.DiskSize);
		Reader.Serialize(OutBytes.GetData(), OutBytes.Num());
		return !Reader.IsError();
	}
}

bool FLocalFileNetworkReplayStreamer::OpenEventDataReplay(const FString& DemoPath, const FString& Name, const TCHAR* OpenFailureFormat, FLocalFileReplayInfo& OutInfo, FString& OutFilename, TSharedPtr<FArchive>& OutReader,
	EStreamingOperationResult& OutResult) const
{
	OutFilename = GetDemoFullFilename(DemoPath, Name);
	if (!FPaths::FileExists(OutFilename))
	{
		OutResult = EStreamingOperationResult::ReplayNotFound;
		return false;
	}
	if (!ReadReplayInfoFile(OutFilename, OutInfo, EReadReplayInfoFlags::None) || !AcceptReplayIndex(OutFilename, OutInfo))
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer::RequestEventData_Internal. Failed to read the replay info: %s", Name);
		return false;
	}
	OutReader = CreateLocalFileReader(OutFilename);
	if (!OutReader.IsValid())
	{
		HOST_LOG(LogLocalFileReplay, Error, OpenFailureFormat, OutFilename);
		return false;
	}
	return true;
}

// Event data is encrypted like the stream but never compressed.
EStreamingOperationResult FLocalFileNetworkReplayStreamer::DecryptEventData(const FLocalFileReplayInfo& Info, const FLocalFileEventRecord& Event, TArray<uint8>& InOutData)
{
	if (!Info.bEncrypted)
	{
		return EStreamingOperationResult::Success;
	}
	if (!SupportsEncryption())
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer::RequestEventData_Internal. Encrypted event but streamer does not support encryption.");
		return EStreamingOperationResult::Unsupported;
	}
	PayloadChunk = FLocalFilePayloadChunk{ELocalFileChunkKind::Event, Event.ChunkIndex};
	TArray<uint8> Plaintext;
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
	EnqueueDelegateRequest<FEnumerateEventsResult>(EQueuedLocalFileRequestType::EnumeratingEvents, Delegate, [this, ReplayName, Group, DemoPath = DemoSavePath, OpenStreamName = CurrentStreamName](TLocalFileRequestCommonData<FEnumerateEventsResult>& RequestData) {
		const FString Name = ReplayName.IsEmpty() ? OpenStreamName : ReplayName;
		if (!FPaths::FileExists(GetDemoFullFilename(DemoPath, Name)))
		{
			RequestData.Result.Result = EStreamingOperationResult::ReplayNotFound;
			return;
		}
		FLocalFileReplayInfo Info;
		if (!ReadReplayInfoFile(GetDemoFullFilename(DemoPath, Name), Info, EReadReplayInfoFlags::None) || !AcceptReplayIndex(GetDemoFullFilename(DemoPath, Name), Info))
		{
			return;
		}
		for (const FLocalFileEventRecord& Event : Info.Events)
		{
			if (Group.IsEmpty() || Group.Equals(Event.Group, ESearchCase::IgnoreCase))
			{
				AddEventListItem(RequestData.Result.ReplayEventList.ReplayEvents, Event);
			}
		}
		RequestData.Result.Result = EStreamingOperationResult::Success;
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
	EnqueueDelegateRequest<FRequestEventDataResult>(EQueuedLocalFileRequestType::RequestingEvent, Delegate, [this, ReplayName, EventID, DemoPath = DemoSavePath, OpenStreamName = CurrentStreamName](TLocalFileRequestCommonData<FRequestEventDataResult>& RequestData) {
		FString Name = ReplayName.IsEmpty() ? OpenStreamName : ReplayName;
		// An event id starts with the stream name of the replay that recorded it.
		int32 Separator = INDEX_NONE;
		if (ReplayName.IsEmpty() && EventID.FindChar(u'_', Separator))
		{
			Name = EventID.Left(Separator);
		}

		FLocalFileReplayInfo Info;
		FString Filename;
		TSharedPtr<FArchive> Reader;
		if (!OpenEventDataReplay(DemoPath, Name, u"FLocalFileNetworkReplayStreamer::RequestEventData_Internal. Unable to read replay file: %s", Info, Filename, Reader, RequestData.Result.Result))
		{
			return;
		}

		const FLocalFileEventRecord* Event = Info.Events.FindByPredicate([&EventID](const FLocalFileEventRecord& Record) { return Record.Id.Equals(EventID, ESearchCase::IgnoreCase); });
		if (!Event)
		{
			RequestData.Result.Result = EStreamingOperationResult::EventNotFound;
			return;
		}

		TArray<uint8> Bytes;
		if (!ReadEventBytes(*Reader, *Event, Bytes))
		{
			// The file shrank since its index was read.
			HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer::RequestEventData_Internal. Unable to read replay file: %s", Filename);
			return;
		}
		RequestData.Result.Result = DecryptEventData(Info, *Event, Bytes);
		if (RequestData.Result.WasSuccessful())
		{
			RequestData.Result.EventData = std::move(Bytes);
		}
	});
}

void FLocalFileNetworkReplayStreamer::RequestEventGroupData(const FString& Group, const FRequestEventGroupDataCallback& Delegate)
{
	RequestEventGroupData(FString(), Group, Delegate);
}

void FLocalFileNetworkReplayStreamer::RequestEventGroupData(const FString& ReplayName, const FString& Group, const FRequestEventGroupDataCallback& Delegate)
{
	RequestEventGroupData(ReplayName, Group, -1, Delegate);
}

void FLocalFileNetworkReplayStreamer::RequestEventGroupData(const FString& ReplayName, const FString& Group, const int32 /*UserIndex*/, const FRequestEventGroupDataCallback& Delegate)
{
	EnqueueDelegateRequest<FRequestEventGroupDataResult>(EQueuedLocalFileRequestType::RequestingEvent, Delegate,
		[this, ReplayName, Group, DemoPath = DemoSavePath, OpenStreamName = CurrentStreamName](TLocalFileRequestCommonData<FRequestEventGroupDataResult>& RequestData) {
			const FString Name = ReplayName.IsEmpty() ? OpenStreamName : ReplayName;
			FLocalFileReplayInfo Info;
			FString Filename;
			TSharedPtr<FArchive> Reader;
			if (!OpenEventDataReplay(DemoPath, Name, u"FLocalFileNetworkReplayStreamer::RequestEventData_Internal. Failed to read the replay file: %s", Info, Filename, Reader, RequestData.Result.Result))
			{
				return;
			}

			bool bAnyMatched = false;
			for (const FLocalFileEventRecord& Event : Info.Events)
			{
				// An empty group matches only events without a group.
				if (!Group.Equals(Event.Group, ESearchCase::IgnoreCase))
				{
					continue;
				}
				bAnyMatched = true;
				RequestData.Result.Result = EStreamingOperationResult::Success;
				AddEventListItem(RequestData.Result.ReplayEventListItems, Event);

				TArray<uint8> Bytes;
				if (!ReadEventBytes(*Reader, Event, Bytes))
				{
					// The file shrank since its index was read.
					HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer::RequestEventData_Internal. Failed to read the replay file: %s", Filename);
					RequestData.Result.Result = EStreamingOperationResult::Unspecified;
					return;
				}
				// A failure stops the walk: the item stays, without a data result.
				const EStreamingOperationResult Decrypted = DecryptEventData(Info, Event, Bytes);
				if (Decrypted != EStreamingOperationResult::Success)
				{
					RequestData.Result.Result = Decrypted;
					return;
				}
				FRequestEventDataResult& DataResult = RequestData.Result.ReplayEventListResults.AddDefaulted_GetRef();
				DataResult.Result = EStreamingOperationResult::Success;
				DataResult.EventData = std::move(Bytes);
			}
			if (!bAnyMatched)
			{
				RequestData.Result.Result = EStreamingOperationResult::EventNotFound;
			}
		});
}

void FLocalFileNetworkReplayStreamer::SearchEvents(const FString& /*EventGroup*/, const FSearchEventsCallback& Delegate)
{
	HOST_LOG(LogLocalFileReplay, Log, u"FLocalFileNetworkReplayStreamer::SearchEvents is currently unsupported.");
	FSearchEventsResult Result;
	Result.Result = EStreamingOperationResult::Unsupported;
	Delegate.ExecuteIfBound(Result);
}
