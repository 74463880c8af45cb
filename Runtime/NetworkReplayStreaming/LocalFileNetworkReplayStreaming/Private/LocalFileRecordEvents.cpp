// Recording events: each event is one event chunk of the replay file. An event with a name can
// be updated: in place when its new chunk is not larger, otherwise by appending the new chunk and
// then retiring the old one.

#include "LocalFileNetworkReplayStreaming.h"

#include "Misc/Guid.h"
#include "Serialization/MemoryWriter.h"

#include <cstring>
#include <limits>
#include <utility>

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

	HOST_LOG(LogLocalFileReplay, Verbose, u"FLocalFileNetworkReplayStreamer::AddOrUpdateEvent. Size: %i", Data.Num());

	EnqueueRequest<ELocalFileReplayResult>(
		EQueuedLocalFileRequestType::UpdatingEvent,
		EndRecordingOnFailure([this, Name, Group, TimeInMS, Meta, Data](ELocalFileReplayResult& Result)
		{
			FString FullFilename;
			TSharedPtr<FArchive> Writer;
			if (!OpenRecordingFile(u"FLocalFileNetworkReplayStreamer::AddOrUpdateEvent. No replay file to write to", FullFilename, Writer, Result))
			{
				return;
			}

			const FString EventName = Name.IsEmpty() ? FGuid::NewGuid().ToString(EGuidFormats::Type::Digits) : Name;
			FString EventId = RecordingStreamName + u"_" + EventName;

			const int32 ExistingIndex = TaskReplayInfo.Events.IndexOfByPredicate([&EventId](const FLocalFileEventRecord& Event) { return Event.Id.Equals(EventId, ESearchCase::IgnoreCase); });
			const int32 ExistingChunkIndex = ExistingIndex != INDEX_NONE ? TaskReplayInfo.Events[ExistingIndex].ChunkIndex : INDEX_NONE;

			// Events are encrypted but never compressed, for the chunk they will be: an update
			// first for its old chunk, and again for a new one when it does not fit there.
			TArray<uint8> StoredBytes;
			auto EncodePayload = [this, &Data, &StoredBytes, &Result](const int32 ChunkIndex) {
				if (!SupportsEncryption())
				{
					StoredBytes = Data;
					return true;
				}
				PayloadChunk = FLocalFilePayloadChunk{ELocalFileChunkKind::Event, ChunkIndex};
				if (!EncryptBuffer(Data, StoredBytes, TaskReplayInfo.EncryptionKey))
				{
					HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::AddOrUpdateEvent - EncryptBuffer failed");
					Result = ELocalFileReplayResult::EncryptBuffer;
					return false;
				}
				return true;
			};
			if (!EncodePayload(ExistingChunkIndex != INDEX_NONE ? ExistingChunkIndex : TaskReplayInfo.Chunks.Num()))
			{
				return;
			}

			// The whole chunk is built before the file is touched.
			TArray<uint8> ChunkBytes;
			FString EventGroup = Group;
			FString EventMeta = Meta;
			int32 StoredSize = 0;
			int64 PayloadPos = 0;
			auto BuildChunk = [&]() {
				ChunkBytes.Reset();
				FMemoryWriter ChunkWriter(ChunkBytes);
				uint32 Kind = static_cast<uint32>(ELocalFileChunkKind::Event);
				int32 SizeWord = 0;
				uint32 Time1 = TimeInMS;
				uint32 Time2 = TimeInMS;
				StoredSize = StoredBytes.Num();
				ChunkWriter << Kind << SizeWord << EventId << EventGroup << EventMeta << Time1 << Time2 << StoredSize;
				PayloadPos = ChunkWriter.Tell();
				ChunkWriter.Serialize(StoredBytes.GetData(), StoredBytes.Num());
				return !ChunkWriter.IsError();
			};
			const bool bBuilt = BuildChunk();

			// An event this large cannot be held as one chunk in memory: refused, nothing written.
			const int64 BodySize64 = static_cast<int64>(ChunkBytes.Num()) - 8;
			check(bBuilt && BodySize64 <= std::numeric_limits<int32>::max());
			if (!bBuilt || BodySize64 > std::numeric_limits<int32>::max())
			{
				HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::AddOrUpdateEvent - Event too large: %i bytes", Data.Num());
				Result = ELocalFileReplayResult::FileWriter;
				return;
			}
			int32 BodySize = static_cast<int32>(BodySize64);

			const FLocalFileChunkRecord* OldChunk = ExistingIndex != INDEX_NONE ? &TaskReplayInfo.Chunks[TaskReplayInfo.Events[ExistingIndex].ChunkIndex] : nullptr;
			const bool bInPlace = OldChunk && OldChunk->Size >= BodySize;
			const bool bMoved = OldChunk && !bInPlace;
			if (bMoved && SupportsEncryption())
			{
				if (!EncodePayload(TaskReplayInfo.Chunks.Num()))
				{
					return;
				}
				if (!BuildChunk() || static_cast<int64>(ChunkBytes.Num()) - 8 > std::numeric_limits<int32>::max())
				{
					HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::AddOrUpdateEvent - Event too large: %i bytes", Data.Num());
					Result = ELocalFileReplayResult::FileWriter;
					return;
				}
				BodySize = static_cast<int32>(ChunkBytes.Num() - 8);
			}
			if (bInPlace)
			{
				// The old size word stays: readers skip the rest of the old body.
				BodySize = OldChunk->Size;
				Writer->Seek(OldChunk->StartOffset);
			}
			else
			{
				Writer->Seek(RecordingFileEnd);
			}

			std::memcpy(ChunkBytes.GetData() + 4, &BodySize, sizeof(BodySize));
			const int64 ChunkPos = bInPlace ? OldChunk->StartOffset : RecordingFileEnd;
			Writer->Serialize(ChunkBytes.GetData(), ChunkBytes.Num());

			// A larger update retires its old chunk only once the new one is complete, so the
			// event is never missing from the file.
			if (bMoved)
			{
				Writer->Flush();
				if (!Writer->IsError())
				{
					uint32 ClearedKind = static_cast<uint32>(ELocalFileChunkKind::Cleared);
					Writer->Seek(OldChunk->StartOffset);
					*Writer << ClearedKind;
				}
			}

			Writer->Flush();
			if (Writer->IsError())
			{
				Writer.Reset();
				CloseRecordingFile();
				if (!bInPlace)
				{
					RetireChunksFrom(FullFilename, ChunkPos);
				}
				Result = ELocalFileReplayResult::FileWriter;
				return;
			}
			Writer.Reset();

			int32 RecordIndex = ExistingIndex;
			if (!bInPlace)
			{
				if (bMoved)
				{
					TaskReplayInfo.Chunks[TaskReplayInfo.Events[ExistingIndex].ChunkIndex].Type = ELocalFileChunkKind::Cleared;
					TaskChangedChunks.Add(TaskReplayInfo.Events[ExistingIndex].ChunkIndex);
					TaskReplayInfo.Events.RemoveAt(ExistingIndex);
				}
				RecordingFileEnd = ChunkPos + 8 + BodySize;
				const int32 ChunkIndex = TaskReplayInfo.Chunks.Add(FLocalFileChunkRecord{ELocalFileChunkKind::Event, BodySize, ChunkPos, ChunkPos + 8});
				FLocalFileEventRecord& NewEvent = TaskReplayInfo.Events.AddDefaulted_GetRef();
				NewEvent.ChunkIndex = ChunkIndex;
				NewEvent.Id = std::move(EventId);
				RecordIndex = TaskReplayInfo.Events.Num() - 1;
			}

			FLocalFileEventRecord& Event = TaskReplayInfo.Events[RecordIndex];
			Event.Group = std::move(EventGroup);
			Event.Metadata = std::move(EventMeta);
			Event.Time1 = TimeInMS;
			Event.Time2 = TimeInMS;
			Event.DiskSize = StoredSize;
			Event.FileOffset = ChunkPos + PayloadPos;
			bTaskEventsChanged = true;
		}),
		[this](ELocalFileReplayResult& Result)
		{
			if (Result == ELocalFileReplayResult::Success)
			{
				TakeRecordedChanges();
			}
			else
			{
				SetLastError(Result);
			}
		});
}
