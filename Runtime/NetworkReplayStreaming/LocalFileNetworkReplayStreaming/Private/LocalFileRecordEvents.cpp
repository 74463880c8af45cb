// Recording events: each event is one event chunk of the replay file, written through the chunk
// writer. An event with a name can be updated: in place when its new chunk is not larger,
// otherwise replaced (the new chunk appended, then the old one retired).

#include "LocalFileRecording.h"

#include "LocalFileChunkBody.h"
#include "LocalFileReplayFormat.h"
#include "LocalFileReplayWriter.h"
#include "LocalFileStreamerParts.h"
#include "Misc/Guid.h"

#include <utility>

namespace
{
	// The event body's fields before its stored bytes. False when the chunk could not be held in
	// memory or its size word.
	bool BuildEventFields(const FString& EventId, const FString& Group, const FString& Meta, uint32 TimeInMS, int32 StoredSize, TArray<uint8>& OutFields)
	{
		OutFields.Reset();
		const bool bBuilt = LocalFileChunkBody::AppendEvent(FLocalFileEventChunkFields{EventId, Group, Meta, TimeInMS, TimeInMS, StoredSize}, OutFields);
		const int64 BodySize = static_cast<int64>(OutFields.Num()) + StoredSize;
		check(bBuilt && BodySize <= LocalFileReplayFormat::MaxChunkBodySize);
		return bBuilt && BodySize <= LocalFileReplayFormat::MaxChunkBodySize;
	}

	// New id: appended. Known id: overwritten in place when bFits (the new body is not larger than
	// the old one), otherwise replaced (new chunk appended, then the old one retired).
	// OutChunkIndex is where the event's chunk is now.
	ELocalFileReplayResult PlaceEventChunk(FLocalFileChunkWriter& Writer, FLocalFileReplayInfo& Index, int32 ExistingChunk, bool bFits, const FLocalFileChunkBody& Body, int32& OutChunkIndex)
	{
		if (ExistingChunk == INDEX_NONE)
		{
			return Writer.Append(ELocalFileChunkKind::Event, Body, Index, OutChunkIndex);
		}
		OutChunkIndex = ExistingChunk;
		if (bFits)
		{
			return Writer.Overwrite(ExistingChunk, Body, Index);
		}
		return Writer.Replace(ExistingChunk, ELocalFileChunkKind::Event, Body, Index, OutChunkIndex);
	}

	// The list keeps one record per id, in file order: a moved event's record goes to the end.
	void RecordEvent(FLocalFileReplayInfo& Index, int32 ExistingEvent, int32 ChunkIndex, FString EventId, FString Group, FString Meta, uint32 TimeInMS, int32 StoredSize, int64 FileOffset)
	{
		int32 RecordIndex = ExistingEvent;
		if (ExistingEvent == INDEX_NONE || Index.Events[ExistingEvent].ChunkIndex != ChunkIndex)
		{
			if (ExistingEvent != INDEX_NONE)
			{
				Index.Events.RemoveAt(ExistingEvent);
			}
			FLocalFileEventRecord& NewEvent = Index.Events.AddDefaulted_GetRef();
			NewEvent.ChunkIndex = ChunkIndex;
			NewEvent.Id = std::move(EventId);
			RecordIndex = Index.Events.Num() - 1;
		}

		FLocalFileEventRecord& Event = Index.Events[RecordIndex];
		Event.Group = std::move(Group);
		Event.Metadata = std::move(Meta);
		Event.Time1 = TimeInMS;
		Event.Time2 = TimeInMS;
		Event.DiskSize = StoredSize;
		Event.FileOffset = FileOffset;
	}
}

void FLocalFileNetworkReplayStreamer::AddEvent(const uint32 TimeInMS, const FString& Group, const FString& Meta, const TArray<uint8>& Data)
{
	if (StreamerState != EReplayStreamerState::Recording)
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::AddEvent. Not recording.");
		return;
	}

	// Without a name the event gets a new id and can never be updated.
	AddOrUpdateEvent(FString(), TimeInMS, Group, Meta, Data);
}

void FLocalFileNetworkReplayStreamer::AddOrUpdateEvent(const FString& Name, const uint32 TimeInMS, const FString& Group, const FString& Meta, const TArray<uint8>& Data)
{
	if (StreamerState != EReplayStreamerState::Recording)
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::AddOrUpdateEvent. Not recording.");
		return;
	}

	Parts->Recording.AddOrUpdateEvent(Name, TimeInMS, Group, Meta, Data);
}

void FLocalFileRecording::AddOrUpdateEvent(const FString& Name, const uint32 TimeInMS, const FString& Group, const FString& Meta, const TArray<uint8>& Data)
{
	HOST_LOG(LogLocalFileReplay, Verbose, u"FLocalFileNetworkReplayStreamer::AddOrUpdateEvent. Size: %i", Data.Num());

	// A failed event write has no log line of its own.
	QueueWrite(
		EQueuedLocalFileRequestType::UpdatingEvent, [this, Name, Group, TimeInMS, Meta, Data](ELocalFileReplayResult& Result) { WriteEventChunk(Name, TimeInMS, Group, Meta, Data, Result); },
		[this](ELocalFileReplayResult& Result) { CompleteWrite(Result, nullptr); });
}

bool FLocalFileRecording::EncodeEvent(const TArray<uint8>& Data, const int32 ChunkIndex, const FString& EventId, const FString& Group, const FString& Meta, const uint32 TimeInMS,
	TArray<uint8>& OutStoredBytes, TArray<uint8>& OutFields, ELocalFileReplayResult& OutResult)
{
	// Events are encrypted but never compressed.
	if (!Streamer.SupportsEncryption())
	{
		OutStoredBytes = Data;
	}
	else
	{
		Streamer.PayloadChunk = FLocalFilePayloadChunk{ELocalFileChunkKind::Event, ChunkIndex};
		if (!Streamer.EncryptBuffer(Data, OutStoredBytes, Streamer.TaskReplayInfo.EncryptionKey))
		{
			HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::AddOrUpdateEvent - EncryptBuffer failed");
			OutResult = ELocalFileReplayResult::EncryptBuffer;
			return false;
		}
	}

	// The whole chunk is built before the file is touched; one this large is refused.
	if (!BuildEventFields(EventId, Group, Meta, TimeInMS, OutStoredBytes.Num(), OutFields))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::AddOrUpdateEvent - Event too large: %i bytes", Data.Num());
		OutResult = ELocalFileReplayResult::FileWriter;
		return false;
	}
	return true;
}

void FLocalFileRecording::WriteEventChunk(const FString& Name, const uint32 TimeInMS, const FString& Group, const FString& Meta, const TArray<uint8>& Data, ELocalFileReplayResult& Result)
{
	TSharedPtr<FArchive> Writer;
	if (!OpenFile(u"FLocalFileNetworkReplayStreamer::AddOrUpdateEvent. No replay file to write to", Writer, Result))
	{
		return;
	}
	FLocalFileReplayInfo& TaskReplayInfo = Streamer.TaskReplayInfo;

	const FString EventName = Name.IsEmpty() ? FGuid::NewGuid().ToString(EGuidFormats::Type::Digits) : Name;
	FString EventId = StreamName + u"_" + EventName;

	const int32 ExistingIndex = TaskReplayInfo.Events.IndexOfByPredicate([&EventId](const FLocalFileEventRecord& Event) { return Event.Id.Equals(EventId, ESearchCase::IgnoreCase); });
	const int32 ExistingChunkIndex = ExistingIndex != INDEX_NONE ? TaskReplayInfo.Events[ExistingIndex].ChunkIndex : INDEX_NONE;

	// Encoded for the chunk it will be: an update first for its old chunk.
	TArray<uint8> StoredBytes;
	TArray<uint8> Fields;
	if (!EncodeEvent(Data, ExistingChunkIndex != INDEX_NONE ? ExistingChunkIndex : TaskReplayInfo.Chunks.Num(), EventId, Group, Meta, TimeInMS, StoredBytes, Fields, Result))
	{
		return;
	}

	// An update that does not fit its old chunk moves to a new one, and is encoded again for it.
	const bool bFits = ExistingChunkIndex != INDEX_NONE && TaskReplayInfo.Chunks[ExistingChunkIndex].Size >= static_cast<int64>(Fields.Num()) + StoredBytes.Num();
	if (ExistingChunkIndex != INDEX_NONE && !bFits && Streamer.SupportsEncryption())
	{
		if (!EncodeEvent(Data, TaskReplayInfo.Chunks.Num(), EventId, Group, Meta, TimeInMS, StoredBytes, Fields, Result))
		{
			return;
		}
	}

	FLocalFileChunkWriter ChunkWriter(*Writer, FileEnd);
	int32 ChunkIndex = INDEX_NONE;
	Result = FinishChunkOperation(PlaceEventChunk(ChunkWriter, TaskReplayInfo, ExistingChunkIndex, bFits, FLocalFileChunkBody{Fields, StoredBytes}, ChunkIndex), ChunkWriter, Writer);
	if (Result == ELocalFileReplayResult::Success)
	{
		if (ExistingChunkIndex != INDEX_NONE && ChunkIndex != ExistingChunkIndex)
		{
			ChangedChunks.Add(ExistingChunkIndex);
		}
		const int64 FileOffset = TaskReplayInfo.Chunks[ChunkIndex].DataOffset + Fields.Num();
		RecordEvent(TaskReplayInfo, ExistingIndex, ChunkIndex, std::move(EventId), Group, Meta, TimeInMS, StoredBytes.Num(), FileOffset);
		bEventsChanged = true;
	}
}
