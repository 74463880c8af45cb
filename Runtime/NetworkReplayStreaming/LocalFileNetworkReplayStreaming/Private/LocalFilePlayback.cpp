// Playback: keeping the stream archive fed from the replay file a data chunk at a time (several
// read and decoded together while a priority range calls for them back to back), the availability
// queries of the demo player, and the periodic re-read of a live replay's index.

#include "LocalFileNetworkReplayStreaming.h"

#include "HAL/FileManager.h"
#include "HAL/PlatformTime.h"
#include "LocalFileReplaySettings.h"
#include "LocalFileStreamerParts.h"
#include "Misc/Paths.h"

#include <algorithm>
#include <utility>

namespace
{
	// The largest read buffer made on the game thread; a larger chunk's is made by its read.
	constexpr int32 MaxReadBufferBytes = 64 * 1024 * 1024;
	// A load under priority reads the chunks after its own that would be loaded right after it,
	// up to these: small chunks then cost one hand-off to a worker and back per few hundred KiB
	// rather than per chunk, while a 1 MiB chunk is still read alone.
	constexpr int32 MaxChunksPerLoad = 16;
	constexpr int64 MaxBytesPerLoad = 512 * 1024;

	// A failed decode's line, when it has one.
	void LogDecodeFailure(const TCHAR* Text)
	{
		if (Text)
		{
			HOST_LOG(LogLocalFileReplay, Error, u"%s", Text);
		}
	}
}

void FLocalFileNetworkReplayStreamer::TickPlayback()
{
	// Nothing to load before the index and header are in.
	if (IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::StartPlayback))
	{
		return;
	}

	Parts->Schedule.EndPriorityIfCovered(Parts->Stream);

	// A live replay may still grow; only a finished one ends.
	if (Parts->Stream.GetChunkIndex() >= CurrentReplayInfo.DataChunks.Num() && !CurrentReplayInfo.bIsLive)
	{
		Parts->Stream.MarkEndOfReplay();
	}

	// After the checks above, as if it had come in after this tick like any other load.
	if (AppendHeldBackChunk())
	{
		LoadNextChunkAtOnce();
	}
	else
	{
		ConditionallyLoadNextChunk();
	}
	ConditionallyRefreshReplayInfo();
}

bool FLocalFileNetworkReplayStreamer::AppendHeldBackChunk()
{
	TSharedPtr<const TArray<uint8>> Bytes;
	if (!Parts->Stream.TakeHeldBackChunk(Bytes))
	{
		return false;
	}
	if (!CurrentReplayInfo.DataChunks.IsValidIndex(Parts->Stream.GetChunkIndex()))
	{
		return false;
	}
	AppendLoadedChunk(Parts->Stream.GetChunkIndex(), std::move(Bytes));
	return true;
}

void FLocalFileNetworkReplayStreamer::LoadNextChunkAtOnce()
{
	if (StreamerState != EReplayStreamerState::Playback || bStopStreamingCalled || HasPendingFileRequests())
	{
		return;
	}
	if (!ConditionallyLoadNextChunk(true))
	{
		return;
	}
	// The chunk just queued is the only request.
	const int32 CacheKey = CurrentReplayInfo.DataChunks[Parts->Stream.GetChunkIndex()].ChunkIndex;
	if (!Parts->ReadCache.Contains(CacheKey))
	{
		ProcessNextFileRequest();
	}
}

bool FLocalFileNetworkReplayStreamer::ConditionallyLoadNextChunk(const bool bStartedAtOnce)
{
	bool bHighPriority = false;
	if (!IsNextChunkLoadDue(bHighPriority))
	{
		return false;
	}

	const int32 RequestedStreamChunkIndex = Parts->Stream.GetChunkIndex();
	HOST_LOG(LogLocalFileReplay, Log, u"FLocalFileNetworkReplayStreamer::ConditionallyLoadNextChunk. Index: %d", RequestedStreamChunkIndex);
	QueueChunkLoad(RequestedStreamChunkIndex, bStartedAtOnce, bHighPriority);
	LastChunkTime = FPlatformTime::Seconds();
	return true;
}

bool FLocalFileNetworkReplayStreamer::IsNextChunkLoadDue(bool& bOutHighPriority) const
{
	// A seek decides where the stream goes next.
	if (IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::ReadingCheckpoint))
	{
		return false;
	}

	if (IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::ReadingStream))
	{
		return false;
	}

	if (!CurrentReplayInfo.DataChunks.IsValidIndex(Parts->Stream.GetChunkIndex()))
	{
		return false;
	}

	bOutHighPriority = Parts->Schedule.IsLoadingUnderPriority(Parts->Stream);
	return bOutHighPriority || FLocalFilePlaybackSchedule::IsPacedLoadDue(Parts->Stream, LastChunkTime, FPlatformTime::Seconds());
}

TSharedPtr<TArray<TArray<uint8>>> FLocalFileNetworkReplayStreamer::PlanChunksLoadedAhead(const int32 RequestedStreamChunkIndex) const
{
	// Under priority, the chunks after this one are loaded back to back for as long as the one
	// before each ends before the range does: read (and decode) them with it. Chunks the read
	// cache holds are served by their own loads.
	TSharedPtr<TArray<TArray<uint8>>> Ahead;
	const TArray<FLocalFileDataChunkRecord>& DataChunks = CurrentReplayInfo.DataChunks;
	if (DataChunks[RequestedStreamChunkIndex].DiskSize <= 0)
	{
		return Ahead;
	}
	// The larger of what is read and what decoding makes of it counts toward the bound.
	const auto HeldBytes = [](const FLocalFileDataChunkRecord& Chunk) { return static_cast<int64>(std::max(Chunk.DiskSize, Chunk.MemorySize)); };
	const int32 MaxBufferedChunks = CVarLocalReplayMaxBufferedStreamChunks.GetValueOnAnyThread();
	// No more than half the buffered chunks, so that a load's chunks seldom wait for the reader.
	const int32 MaxChunks = MaxBufferedChunks > 0 ? std::clamp(MaxBufferedChunks / 2, 1, MaxChunksPerLoad) : MaxChunksPerLoad;
	int64 Bytes = HeldBytes(DataChunks[RequestedStreamChunkIndex]);
	for (int32 Next = RequestedStreamChunkIndex + 1; Next < DataChunks.Num() && Next - RequestedStreamChunkIndex < MaxChunks; ++Next)
	{
		const FLocalFileDataChunkRecord& Chunk = DataChunks[Next];
		if (DataChunks[Next - 1].Time2 >= Parts->Schedule.GetPriorityEnd() || Chunk.DiskSize <= 0 || Bytes + HeldBytes(Chunk) > MaxBytesPerLoad || Parts->ReadCache.Contains(Chunk.ChunkIndex))
		{
			break;
		}
		Bytes += HeldBytes(Chunk);
		if (!Ahead.IsValid())
		{
			Ahead = MakeShared<TArray<TArray<uint8>>>();
		}
		(*Ahead)[Ahead->Emplace()].Reserve(Chunk.DiskSize);
	}
	return Ahead;
}

void FLocalFileNetworkReplayStreamer::QueueChunkLoad(const int32 RequestedStreamChunkIndex, const bool bStartedAtOnce, const bool bHighPriority)
{
	const FLocalFileDataChunkRecord& DataChunk = CurrentReplayInfo.DataChunks[RequestedStreamChunkIndex];
	const int32 CacheKey = DataChunk.ChunkIndex;
	const bool bCached = Parts->ReadCache.Contains(CacheKey);

	// The read goes into a buffer made here: a playback's buffers then come and go on this thread,
	// which reuses the memory of those it let go, whichever worker reads each chunk.
	TArray<uint8> ReadBuffer;
	if (DataChunk.DiskSize > 0 && DataChunk.DiskSize <= MaxReadBufferBytes && !bCached)
	{
		ReadBuffer.Reserve(DataChunk.DiskSize);
	}
	TSharedPtr<TArray<TArray<uint8>>> Ahead = bHighPriority && !bCached ? PlanChunksLoadedAhead(RequestedStreamChunkIndex) : nullptr;

	EnqueueCachedRequest<FStreamingResultBase>(EQueuedLocalFileRequestType::ReadingStream, CacheKey,
		[this, RequestedStreamChunkIndex, ReadBuffer = std::move(ReadBuffer), Ahead](TLocalFileRequestCommonData<FStreamingResultBase>& RequestData) mutable {
			RequestData.DataBuffer = std::move(ReadBuffer);
			const int32 AheadChunks = Ahead.IsValid() ? Ahead->Num() : 0;
			LoadStreamChunk(RequestedStreamChunkIndex, RequestData, AheadChunks);
			if (AheadChunks > 0)
			{
				// Only after a load that succeeded through the file it kept open.
				if (RequestData.DataBuffer.Num() == 0 || !Parts->PlaybackFile.GetKept().IsValid())
				{
					Ahead->Empty();
					return;
				}
				LoadChunksAhead(RequestedStreamChunkIndex + 1, *Ahead);
			}
		},
		[this, RequestedStreamChunkIndex, bStartedAtOnce, Ahead](TLocalFileRequestCommonData<FStreamingResultBase>& RequestData) {
			OnStreamChunkLoaded(RequestedStreamChunkIndex, bStartedAtOnce, RequestData);
			if (Ahead.IsValid() && Ahead->Num() > 0)
			{
				AppendReadAheadChunks(RequestedStreamChunkIndex + 1, *Ahead);
			}
		});
}

void FLocalFileNetworkReplayStreamer::LoadChunksAhead(const int32 FirstIndex, TArray<TArray<uint8>>& Chunks)
{
	// Read and decoded through the file the load used. The first that cannot be read or decoded
	// ends the run: its own load reads it again later, as it would have, and fails there (with its
	// log line and error) when the stored bytes are at fault, so nothing is logged here.
	static constexpr FPayloadDecodeMessages Unlogged{};
	for (int32 Extra = 0; Extra < Chunks.Num(); ++Extra)
	{
		const int32 Index = FirstIndex + Extra;
		if (!TaskReplayInfo.DataChunks.IsValidIndex(Index))
		{
			Chunks.SetNum(Extra);
			return;
		}
		const FLocalFileDataChunkRecord& Chunk = TaskReplayInfo.DataChunks[Index];
		if (!ReadStoredBytes(*Parts->PlaybackFile.GetKept(), Chunk.FileOffset, Chunk.DiskSize, Chunks[Extra]))
		{
			ClosePlaybackFile();
			Chunks.SetNum(Extra);
			return;
		}
		if (DecodeStoredPayload({ELocalFileChunkKind::Data, Chunk.ChunkIndex, Chunk.MemorySize > 0 ? Chunk.MemorySize : -1}, Chunks[Extra], Unlogged) != ELocalFileReplayResult::Success)
		{
			Chunks.SetNum(Extra);
			return;
		}
	}
}

TSharedPtr<FArchive> FLocalFileNetworkReplayStreamer::OpenPlaybackFile(const int64 NeededEnd)
{
	if (TSharedPtr<FArchive> Kept = Parts->PlaybackFile.FindUsable(TaskStreamFilename, NeededEnd))
	{
		return Kept;
	}
	TSharedPtr<FArchive> Reader = CreateLocalFileReader(TaskStreamFilename);
	// A live replay changes with every chunk its recorder writes: it is opened for each read, as
	// its times are better left unasked while it is being written.
	if (!TaskReplayInfo.bIsLive)
	{
		Parts->PlaybackFile.Keep(TaskStreamFilename, Reader);
	}
	return Reader;
}

bool FLocalFileNetworkReplayStreamer::ReadStoredBytes(FArchive& Reader, const int64 FileOffset, const int32 DiskSize, TArray<uint8>& OutBytes)
{
	OutBytes.Reset();
	if (DiskSize <= 0)
	{
		return true;
	}
	Reader.Seek(FileOffset);
	OutBytes.AddUninitialized(DiskSize);
	Reader.Serialize(OutBytes.GetData(), OutBytes.Num());
	if (Reader.IsError())
	{
		OutBytes.Reset();
		return false;
	}
	return true;
}

void FLocalFileNetworkReplayStreamer::LoadStreamChunk(const int32 RequestedStreamChunkIndex, TLocalFileRequestCommonData<FStreamingResultBase>& RequestData, const int32 ReadAheadChunks)
{
	RequestData.DataBuffer.Reset();

	// Only the worker-side index may be read here. A chunk it does not list (for instance after a
	// failed refresh rewrote it) reads as nothing, and the completion tries again later.
	if (!TaskReplayInfo.DataChunks.IsValidIndex(RequestedStreamChunkIndex))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::ConditionallyLoadNextChunk. Chunk %d is not in the replay info.", RequestedStreamChunkIndex);
		return;
	}
	const FLocalFileDataChunkRecord& Chunk = TaskReplayInfo.DataChunks[RequestedStreamChunkIndex];

	// The file must hold this chunk and those read with it.
	const int32 LastIndex = std::min(RequestedStreamChunkIndex + ReadAheadChunks, TaskReplayInfo.DataChunks.Num() - 1);
	const FLocalFileDataChunkRecord& Last = TaskReplayInfo.DataChunks[LastIndex];
	TSharedPtr<FArchive> LocalFileAr = OpenPlaybackFile(std::max(Chunk.FileOffset + Chunk.DiskSize, Last.FileOffset + Last.DiskSize));
	if (IsPlaybackFileGone(LocalFileAr.Get()))
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer::ConditionallyLoadNextChunk. The replay file %s was deleted, moved or replaced during playback.", TaskStreamFilename);
		RequestData.ErrorCode = ELocalFileReplayResult::InvalidReplayInfo;
		return;
	}
	if (!LocalFileAr.IsValid())
	{
		return;
	}

	// Bytes that were not read must never reach the stream: drop the whole chunk and let the
	// completion try it again later.
	if (!ReadStoredBytes(*LocalFileAr, Chunk.FileOffset, Chunk.DiskSize, RequestData.DataBuffer))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::ConditionallyLoadNextChunk. Failed to read chunk %d.", RequestedStreamChunkIndex);
		return;
	}

	static constexpr FPayloadDecodeMessages DecodeMessages{
		u"ConditionallyLoadNextChunk: Replay is marked encrypted but streamer does not support it.",
		u"ConditionallyLoadNextChunk failed to decrypt data.",
		u"ConditionallyLoadNextChunk: Replay is marked compressed but streamer does not support it.",
		u"ConditionallyLoadNextChunk failed to uncompresss data.",
	};
	if (const ELocalFileReplayResult Decoded = DecodeStoredPayload({ELocalFileChunkKind::Data, Chunk.ChunkIndex, Chunk.MemorySize > 0 ? Chunk.MemorySize : -1}, RequestData.DataBuffer, DecodeMessages); Decoded != ELocalFileReplayResult::Success)
	{
		RequestData.ErrorCode = Decoded;
	}
}

bool FLocalFileNetworkReplayStreamer::ReadPlaybackIndex()
{
	ClosePlaybackFile();
	TSharedPtr<FArchive> Reader = OpenPlaybackFile(0);
	if (!Reader.IsValid())
	{
		return false;
	}
	FLocalFileSerializationInfo SerializationInfo;
	if (!ReadReplayInfo(*Reader, TaskReplayInfo, SerializationInfo, EReadReplayInfoFlags::None))
	{
		return false;
	}
	Parts->PlaybackFile.TakeAsIndexedFile(*Reader);
	return true;
}

void FLocalFileNetworkReplayStreamer::ClosePlaybackFile()
{
	Parts->PlaybackFile.Close();
}

bool FLocalFileNetworkReplayStreamer::IsPlaybackFileGone(FArchive* Reader) const
{
	return Parts->PlaybackFile.IsGone(TaskStreamFilename, Reader);
}

ELocalFileReplayResult FLocalFileNetworkReplayStreamer::DecodeStoredPayload(const FLocalFilePayloadChunk& Chunk, TArray<uint8>& InOutPayload, const FPayloadDecodeMessages& Messages)
{
	PayloadChunk = Chunk;
	if (TaskReplayInfo.bEncrypted)
	{
		if (!SupportsEncryption())
		{
			LogDecodeFailure(Messages.EncryptionNotSupported);
			InOutPayload.Reset();
			return ELocalFileReplayResult::EncryptionNotSupported;
		}

		// Decoded into the streamer's buffer, which then takes the stored bytes' allocation for the
		// next decode.
		DecodedPayload.Reset();
		if (!DecryptBuffer(TArrayView<const uint8>(InOutPayload), DecodedPayload, TArrayView<const uint8>(TaskReplayInfo.EncryptionKey)))
		{
			LogDecodeFailure(Messages.DecryptFailed);
			InOutPayload.Reset();
			DecodedPayload.Reset();
			return ELocalFileReplayResult::DecryptBuffer;
		}
		std::swap(InOutPayload, DecodedPayload);
	}

	if (TaskReplayInfo.bCompressed)
	{
		if (!SupportsCompression())
		{
			LogDecodeFailure(Messages.CompressionNotSupported);
			InOutPayload.Reset();
			return ELocalFileReplayResult::CompressionNotSupported;
		}

		DecodedPayload.Reset();
		if (!DecompressBuffer(InOutPayload, DecodedPayload))
		{
			LogDecodeFailure(Messages.DecompressFailed);
			InOutPayload.Reset();
			DecodedPayload.Reset();
			return ELocalFileReplayResult::DecompressBuffer;
		}
		std::swap(InOutPayload, DecodedPayload);
	}

	TrimCodecBuffers();
	return ELocalFileReplayResult::Success;
}

void FLocalFileNetworkReplayStreamer::OnStreamChunkLoaded(const int32 RequestedStreamChunkIndex, const bool bStartedAtOnce, TLocalFileRequestCommonData<FStreamingResultBase>& RequestData)
{
	if (RequestData.ErrorCode != ELocalFileReplayResult::Success)
	{
		SetLastError(MakeReplayResult(RequestData.ErrorCode));
		return;
	}

	// A seek moved the stream while this chunk was being read.
	if (RequestedStreamChunkIndex != Parts->Stream.GetChunkIndex())
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::ConditionallyLoadNextChunk failed with requested chunk index mismatch.");
		Parts->Stream.DiscardBytes();
		SetLastError(ELocalFileReplayResult::StreamChunkIndexMismatch);
		return;
	}

	// Nothing read (no file, an empty chunk, a failed read): try again at a later tick.
	if (RequestData.DataBuffer.Num() == 0 || !CurrentReplayInfo.DataChunks.IsValidIndex(RequestedStreamChunkIndex))
	{
		Parts->Schedule.EndPriority();
		return;
	}

	// One buffer for the stream and the cache; bytes served from the cache are there already.
	const int32 CacheKey = CurrentReplayInfo.DataChunks[RequestedStreamChunkIndex].ChunkIndex;
	TSharedPtr<const TArray<uint8>> Bytes =
		RequestData.bServedFromCache ? MakeShared<const TArray<uint8>>(std::move(RequestData.DataBuffer)) : KeepInReadCache(CacheKey, std::move(RequestData.DataBuffer));

	// A load started at once can finish before the host has read the chunk before it. Appended
	// now, it would keep bytes the reader passes later beyond the buffered chunks: the next tick
	// appends it instead, when the reader has had its frame.
	if (bStartedAtOnce && !Parts->Stream.CanDropBefore(GetFirstKeptChunk(RequestedStreamChunkIndex)))
	{
		Parts->Stream.HoldBackNextChunk(std::move(Bytes));
		return;
	}

	AppendLoadedChunk(RequestedStreamChunkIndex, std::move(Bytes));
	Parts->Schedule.SetLoadNextAtOnce(!RequestData.bServedFromCache);
}

void FLocalFileNetworkReplayStreamer::AppendReadAheadChunks(const int32 FirstIndex, TArray<TArray<uint8>>& Chunks)
{
	bool bLoading = true;
	for (int32 Extra = 0; Extra < Chunks.Num(); ++Extra)
	{
		const int32 Index = FirstIndex + Extra;
		if (!CurrentReplayInfo.DataChunks.IsValidIndex(Index) || Chunks[Extra].Num() == 0)
		{
			break;
		}
		const int32 CacheKey = CurrentReplayInfo.DataChunks[Index].ChunkIndex;
		// What the tick would ask before loading the chunk at once: still under priority, the stream
		// right before it, no seek waiting, no stop on its way.
		bLoading = bLoading && StreamerState == EReplayStreamerState::Playback && !bStopStreamingCalled && Parts->Stream.GetChunkIndex() == Index &&
			Parts->Schedule.IsLoadingUnderPriority(Parts->Stream) && !IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::ReadingCheckpoint);
		if (!bLoading)
		{
			AddRequestToCache(CacheKey, std::move(Chunks[Extra]));
			continue;
		}

		HOST_LOG(LogLocalFileReplay, Log, u"FLocalFileNetworkReplayStreamer::ConditionallyLoadNextChunk. Index: %d", Index);
		LastChunkTime = FPlatformTime::Seconds();
		TSharedPtr<const TArray<uint8>> Bytes = KeepInReadCache(CacheKey, std::move(Chunks[Extra]));
		// As for a load started at once: appended by the next tick when it would keep bytes the
		// reader has not passed yet beyond the buffered chunks.
		if (!Parts->Stream.CanDropBefore(GetFirstKeptChunk(Index)))
		{
			Parts->Stream.HoldBackNextChunk(std::move(Bytes));
			Parts->Schedule.SetLoadNextAtOnce(false);
			bLoading = false;
			continue;
		}
		AppendLoadedChunk(Index, std::move(Bytes));
	}
	Chunks.Empty();
}

const FLocalFileDataChunkRecord* FLocalFileNetworkReplayStreamer::GetFirstKeptChunk(const int32 DataChunkIndex) const
{
	// The newest MaxBufferedStreamChunks chunks with the one being appended.
	const int32 MaxBufferedChunks = CVarLocalReplayMaxBufferedStreamChunks.GetValueOnAnyThread();
	const int32 FirstKeptChunk = DataChunkIndex - MaxBufferedChunks + 1;
	return MaxBufferedChunks > 0 && FirstKeptChunk > 0 ? &CurrentReplayInfo.DataChunks[FirstKeptChunk] : nullptr;
}

void FLocalFileNetworkReplayStreamer::AppendLoadedChunk(const int32 DataChunkIndex, TSharedPtr<const TArray<uint8>>&& Bytes)
{
	Parts->Stream.AppendChunk(CurrentReplayInfo.DataChunks[DataChunkIndex], std::move(Bytes), GetFirstKeptChunk(DataChunkIndex));
}

bool FLocalFileNetworkReplayStreamer::IsDataAvailable() const
{
	if (HasError())
	{
		return false;
	}

	if (IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::ReadingCheckpoint))
	{
		return false;
	}

	// Loading with priority up to a seek target: the player waits until it is reached.
	if (Parts->Schedule.HasPriority())
	{
		return false;
	}

	return Parts->Stream.GetArchive().IsLoading() && Parts->Stream.HasUnreadBytes() && CurrentReplayInfo.DataChunks.Num() > 0;
}

void FLocalFileNetworkReplayStreamer::SetHighPriorityTimeRange(const uint32 /*StartTimeInMS*/, const uint32 EndTimeInMS)
{
	Parts->Schedule.SetPriorityEnd(EndTimeInMS);
}

bool FLocalFileNetworkReplayStreamer::IsDataAvailableForTimeRange(const uint32 StartTimeInMS, const uint32 EndTimeInMS)
{
	if (HasError())
	{
		return false;
	}

	return Parts->Stream.CoversTimeRange(StartTimeInMS, EndTimeInMS);
}

bool FLocalFileNetworkReplayStreamer::IsLoadingCheckpoint() const
{
	return IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::ReadingCheckpoint);
}

void FLocalFileNetworkReplayStreamer::ConditionallyRefreshReplayInfo()
{
	if (HasPendingFileRequests() || !CurrentReplayInfo.bIsLive)
	{
		return;
	}

	const double Now = FPlatformTime::Seconds();
	if (!Parts->Schedule.IsRefreshDue(Now))
	{
		return;
	}

	const int64 KnownTotalStreamSize = CurrentReplayInfo.TotalStreamSize;

	EnqueueRequest<ELocalFileReplayResult>(EQueuedLocalFileRequestType::RefreshingLiveStream,
		// A live file may be replaced by its recovery, which keeps every chunk where it was: the
		// index read last names the file that chunks are read from. Opened anew to see what was
		// written since.
		// The index of a replay that completed since is checked as the start checks a finished one
		// (a derived streamer's seal, say): refused, the playback ends with an error.
		[this](ELocalFileReplayResult& Result) {
			if (ReadPlaybackIndex() && !AcceptReplayIndex(TaskStreamFilename, TaskReplayInfo))
			{
				TaskReplayInfo.bIsValid = false;
				Result = ELocalFileReplayResult::InvalidReplayInfo;
			}
		},
		[this, KnownTotalStreamSize](ELocalFileReplayResult& Result) {
			if (Result != ELocalFileReplayResult::Success)
			{
				SetLastError(MakeReplayResult(Result));
				return;
			}
			// New stream data makes the new index worth taking, and so does the end of the
			// recording: a recording that stops without writing more data would otherwise stay
			// live here for good and its player would never reach the end.
			if (TaskReplayInfo.bIsValid && (TaskReplayInfo.TotalStreamSize != KnownTotalStreamSize || !TaskReplayInfo.bIsLive))
			{
				UpdateCurrentReplayInfo(TaskReplayInfo, EUpdateReplayInfoFlags::IncludeLengthAndKey);
			}
		});

	Parts->Schedule.NoteRefreshQueued(Now);
}

void FLocalFileNetworkReplayStreamer::AddRequestToCache(int32 ChunkIndex, TArray<uint8>&& RequestData)
{
	KeepInReadCache(ChunkIndex, std::move(RequestData));
}

TSharedPtr<const TArray<uint8>> FLocalFileNetworkReplayStreamer::KeepInReadCache(int32 ChunkIndex, TArray<uint8>&& Bytes)
{
	if (!CurrentReplayInfo.bIsValid || ChunkIndex < 0 || ChunkIndex >= CurrentReplayInfo.Chunks.Num() || Bytes.Num() == 0)
	{
		return MakeShared<const TArray<uint8>>(std::move(Bytes));
	}
	return Parts->ReadCache.Add(ChunkIndex, std::move(Bytes));
}

void FLocalFileNetworkReplayStreamer::AddRequestToCache(int32 ChunkIndex, const TArray<uint8>& RequestData)
{
	TArray<uint8> Copy(RequestData);
	AddRequestToCache(ChunkIndex, std::move(Copy));
}

void FLocalFileNetworkReplayStreamer::ResetPlaybackStateForNewStream()
{
	// Entries are keyed by chunk and checkpoint index of one replay; a new replay starts empty.
	Parts->ReadCache.Empty();
	Parts->CheckpointPayloadCache.Empty();
	// Left over from a seek or priority load of the last replay, they would hold up the next one.
	Parts->Schedule.Reset();
}
