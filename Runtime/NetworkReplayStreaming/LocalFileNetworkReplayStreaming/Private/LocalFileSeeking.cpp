// Seeking: loading a checkpoint (full, or a delta chain) into the checkpoint archive and moving
// the stream archive to the data chunk where the stream continues after it, reusing the stream
// bytes already held when they cover the time needed and otherwise reloading under priority.

#include "LocalFileNetworkReplayStreaming.h"
#include "LocalFileStreamerParts.h"

#include <limits>
#include <utility>

namespace
{
	using FGotoRequestData = TLocalFileRequestCommonData<FGotoResult>;

	// The data chunk index a checkpoint names in its metadata (decimal; empty reads as 0). A value
	// that does not fit an int32 names no chunk.
	int32 ParseCheckpointDataChunkIndex(const FString& Metadata)
	{
		const int64 Value = FCString::Atoi64(*Metadata);
		if (Value < std::numeric_limits<int32>::min() || Value > std::numeric_limits<int32>::max())
		{
			return INDEX_NONE;
		}
		return static_cast<int32>(Value);
	}

	void AppendSizePrefixedBlock(TArray<uint8>& Out, const TArray<uint8>& Block)
	{
		const int32 Count = Block.Num();
		const uint32 Bits = static_cast<uint32>(Count);
		for (int32 Shift = 0; Shift < 32; Shift += 8)
		{
			Out.Add(static_cast<uint8>(Bits >> Shift));
		}
		Out.Append(Block);
	}

	// The result of a seek that loaded checkpoint CheckpointIndex, starting at CheckpointTime.
	FGotoResult MakeCheckpointGotoResult(const FGotoResult& WorkResult, const int64 ExtraTimeMS, const uint32 CheckpointTime, const int32 CheckpointIndex)
	{
		FGotoResult Result = WorkResult;
		Result.Result = EStreamingOperationResult::Success;
		Result.ExtraTimeMS = ExtraTimeMS;
		Result.CheckpointStartTime = static_cast<int32>(CheckpointTime);
		Result.CheckpointIndex = CheckpointIndex;
		return Result;
	}
}

void FLocalFileNetworkReplayStreamer::GotoTimeInMS(const uint32 TimeInMS, const FGotoCallback& Delegate, EReplayCheckpointType CheckpointType)
{
	if (IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::ReadingCheckpoint) || Parts->Schedule.IsTimeSeekPending())
	{
		HOST_LOG(LogLocalFileReplay, Log, u"FLocalFileNetworkReplayStreamer::GotoTimeInMS. Busy processing pending requests.");
		Delegate.ExecuteIfBound(FGotoResult());
		return;
	}

	HOST_LOG(LogLocalFileReplay, Verbose, u"FLocalFileNetworkReplayStreamer::GotoTimeInMS. TimeInMS: %i", TimeInMS);

	Parts->Schedule.StartTimeSeek(TimeInMS < CurrentReplayInfo.LengthInMS ? TimeInMS : CurrentReplayInfo.LengthInMS);

	// The last checkpoint at or before the requested time (not the clamped one); -1 for none.
	const TArray<FLocalFileEventRecord>& Checkpoints = CurrentReplayInfo.Checkpoints;
	int32 CheckpointIndex = INDEX_NONE;
	if (Checkpoints.Num() > 0)
	{
		if (Checkpoints.Last().Time1 <= TimeInMS)
		{
			CheckpointIndex = Checkpoints.Num() - 1;
		}
		else
		{
			for (int32 Index = 0; Index < Checkpoints.Num(); ++Index)
			{
				if (Checkpoints[Index].Time1 > TimeInMS)
				{
					CheckpointIndex = Index - 1;
					break;
				}
			}
		}
	}

	GotoCheckpointIndex(CheckpointIndex, Delegate, CheckpointType);
}

void FLocalFileNetworkReplayStreamer::GotoCheckpointIndex(const int32 CheckpointIndex, const FGotoCallback& Delegate, EReplayCheckpointType CheckpointType)
{
	if (IsFileRequestPendingOrInProgress(EQueuedLocalFileRequestType::ReadingCheckpoint))
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. Busy processing another checkpoint.");
		Delegate.ExecuteIfBound(FGotoResult());
		return;
	}

	if (CheckpointIndex == INDEX_NONE)
	{
		GotoStartOfReplayInternal(Delegate);
		return;
	}

	if (CheckpointIndex < 0 || CheckpointIndex >= CurrentReplayInfo.Checkpoints.Num())
	{
		HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. Invalid checkpoint index.");
		Delegate.ExecuteIfBound(FGotoResult());
		return;
	}

	if (CheckpointType == EReplayCheckpointType::Delta)
	{
		GotoCheckpointIndexDeltaInternal(CheckpointIndex, Delegate);
	}
	else
	{
		GotoCheckpointIndexFullInternal(CheckpointIndex, Delegate);
	}
}

void FLocalFileNetworkReplayStreamer::GotoStartOfReplayInternal(const FGotoCallback& Delegate)
{
	EnqueueRequest(EQueuedLocalFileRequestType::ReadingCheckpoint,
		[]() { HOST_LOG(LogLocalFileReplay, Verbose, u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndex"); },
		[this, Delegate]() {
			Parts->CheckpointAr.Reset();

			// Without a pending time only the start itself must be held, and no priority is set:
			// an end that can never be reached would hold the player up for good.
			const bool bTimePending = Parts->Schedule.GetPendingSeekTime() >= 0;
			const uint32 EndTimeInMS = bTimePending ? static_cast<uint32>(Parts->Schedule.GetPendingSeekTime()) : 0;

			// The held bytes are reused only when they begin at the start of the stream.
			if (!IsDataAvailableForTimeRange(0, EndTimeInMS) || Parts->Stream.GetDataOffset() != 0)
			{
				Parts->Stream.Reset();
				LastChunkTime = 0.0;
				Parts->Schedule.EndPriority();
				if (bTimePending)
				{
					SetHighPriorityTimeRange(0, EndTimeInMS);
				}
			}
			Parts->Stream.Rewind();

			FGotoResult Result;
			Result.Result = EStreamingOperationResult::Success;
			Result.ExtraTimeMS = Parts->Schedule.GetPendingSeekTime();
			Result.CheckpointStartTime = -1;
			Result.CheckpointIndex = -1;
			Delegate.ExecuteIfBound(Result);

			Parts->Schedule.EndTimeSeek();
		});
}

void FLocalFileNetworkReplayStreamer::GotoCheckpointIndexFullInternal(const int32 CheckpointIndex, const FGotoCallback& Delegate)
{
	static constexpr FPayloadDecodeMessages DecodeMessages{
		u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. Encrypted checkpoint but streamer does not support encryption.",
		u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. DecryptBuffer FAILED.",
		u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. Compressed checkpoint but streamer does not support compression.",
		u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. DecompressBuffer FAILED.",
	};
	const int32 CacheKey = CurrentReplayInfo.Checkpoints[CheckpointIndex].ChunkIndex;

	EnqueueCachedRequest<FGotoResult>(EQueuedLocalFileRequestType::ReadingCheckpoint, CacheKey,
		[this, CheckpointIndex](FGotoRequestData& RequestData) {
			TSharedPtr<FArchive> LocalFileAr = OpenReplayForCheckpointLoad(CheckpointIndex, RequestData.DataBuffer);
			if (!LocalFileAr.IsValid())
			{
				return;
			}
			// A failure leaves no bytes, which the completion reports as an empty checkpoint.
			LoadCheckpointPayload(*LocalFileAr, CheckpointIndex, RequestData.DataBuffer, DecodeMessages);
		},
		[this, CheckpointIndex, Delegate](FGotoRequestData& RequestData) {
			if (FinishGotoWithoutCheckpoint(CheckpointIndex, RequestData.DataBuffer, RequestData.Result, Delegate, u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. Checkpoint empty."))
			{
				return;
			}

			AddRequestToCache(CurrentReplayInfo.Checkpoints[CheckpointIndex].ChunkIndex, RequestData.DataBuffer);
			const FLocalFileEventRecord& Checkpoint = ApplyLoadedCheckpoint(CheckpointIndex, std::move(RequestData.DataBuffer));
			const uint32 CheckpointTime = Checkpoint.Time1;

			const int32 DataChunkIndex = ParseCheckpointDataChunkIndex(Checkpoint.Metadata);
			if (!CurrentReplayInfo.DataChunks.IsValidIndex(DataChunkIndex))
			{
				// The index does not list the checkpoint's data chunk yet (a live replay).
				if (Parts->Schedule.GetPendingSeekTime() >= 0)
				{
					HOST_LOG(LogLocalFileReplay, Warning, u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. Clamped to checkpoint: %i", Parts->Schedule.GetPendingSeekTime());
					Parts->Stream.ClampTimeRangeTo(CheckpointTime);
					Parts->Schedule.EndTimeSeek();
				}
			}
			else
			{
				PositionStreamAtCheckpoint(DataChunkIndex, IsDataAvailableForTimeRange(CheckpointTime, GetSeekEndTime(CheckpointTime)));
			}

			FinishCheckpointGoto(CheckpointIndex, CheckpointTime, RequestData.Result, Delegate, u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndex");
		});
}

void FLocalFileNetworkReplayStreamer::GotoCheckpointIndexDeltaInternal(const int32 CheckpointIndex, const FGotoCallback& Delegate)
{
	static constexpr FPayloadDecodeMessages DecodeMessages{
		u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndexDelta. Encrypted checkpoint but streamer does not support encryption.",
		u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndexDelta. DecryptBuffer FAILED.",
		u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndexDelta. Compressed checkpoint but streamer does not support compression.",
		u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndexDelta. DecompressBuffer FAILED.",
	};

	EnqueueRequest<FGotoRequestData>(EQueuedLocalFileRequestType::ReadingCheckpoint,
		[this, CheckpointIndex](FGotoRequestData& RequestData) {
			TSharedPtr<FArchive> LocalFileAr = OpenReplayForCheckpointLoad(CheckpointIndex, RequestData.DataBuffer);
			if (!LocalFileAr.IsValid())
			{
				return;
			}

			// Each checkpoint of the chain is read and decoded once per replay; later seeks take it
			// from CheckpointPayloadCache.
			for (int32 Index = 0; Index <= CheckpointIndex; ++Index)
			{
				if (const TArray<uint8>* Cached = Parts->CheckpointPayloadCache.Find(Index))
				{
					AppendSizePrefixedBlock(RequestData.DataBuffer, *Cached);
					continue;
				}

				TArray<uint8> Payload;
				if (!LoadCheckpointPayload(*LocalFileAr, Index, Payload, DecodeMessages))
				{
					// A chain with a gap is no checkpoint at all.
					RequestData.DataBuffer.Reset();
					return;
				}

				AppendSizePrefixedBlock(RequestData.DataBuffer, Payload);
				Parts->CheckpointPayloadCache.Add(Index, std::move(Payload));
			}
		},
		[this, CheckpointIndex, Delegate](FGotoRequestData& RequestData) {
			if (FinishGotoWithoutCheckpoint(CheckpointIndex, RequestData.DataBuffer, RequestData.Result, Delegate, u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndexDelta. Checkpoint empty."))
			{
				return;
			}

			const FLocalFileEventRecord& Checkpoint = ApplyLoadedCheckpoint(CheckpointIndex, std::move(RequestData.DataBuffer));
			const uint32 CheckpointTime = Checkpoint.Time1;

			const int32 DataChunkIndex = ParseCheckpointDataChunkIndex(Checkpoint.Metadata);
			if (!CurrentReplayInfo.DataChunks.IsValidIndex(DataChunkIndex))
			{
				HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndexDelta. Checkpoint data chunk index invalid: %d", DataChunkIndex);
				Delegate.ExecuteIfBound(RequestData.Result);
				Parts->Schedule.EndTimeSeek();
				return;
			}
			PositionStreamAtCheckpoint(DataChunkIndex, IsDataAvailableForTimeRange(CheckpointTime, GetSeekEndTime(CheckpointTime)));

			// Filled like a full seek's, so the caller learns which checkpoint it stands on.
			FinishCheckpointGoto(CheckpointIndex, CheckpointTime, RequestData.Result, Delegate, u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndexDelta");
		});
}

const FLocalFileEventRecord& FLocalFileNetworkReplayStreamer::ApplyLoadedCheckpoint(const int32 CheckpointIndex, TArray<uint8>&& Payload)
{
	Parts->CheckpointAr.SetBytes(std::move(Payload));
	return CurrentReplayInfo.Checkpoints[CheckpointIndex];
}

void FLocalFileNetworkReplayStreamer::PositionStreamAtCheckpoint(const int32 DataChunkIndex, const bool bDataAvailable)
{
	// Reuse the held bytes only when the chunk's start lies among them; otherwise reload from it.
	if (Parts->Stream.PositionAt(DataChunkIndex, CurrentReplayInfo.DataChunks[DataChunkIndex].StreamOffset, bDataAvailable))
	{
		return;
	}
	Parts->Schedule.EndPriority();
	// Load at the next tick, without waiting for the delay.
	LastChunkTime = 0.0;
}

void FLocalFileNetworkReplayStreamer::FinishCheckpointGoto(const int32 CheckpointIndex, const uint32 CheckpointTime, const FGotoResult& WorkResult, const FGotoCallback& Delegate,
	const TCHAR* OperationName)
{
	// A pending time seek loads with priority up to its target and skips the rest from here.
	int64 ExtraTimeMS = Parts->Schedule.GetPendingSeekTime();
	if (Parts->Schedule.GetPendingSeekTime() >= 0)
	{
		SetHighPriorityTimeRange(CheckpointTime, static_cast<uint32>(Parts->Schedule.GetPendingSeekTime()));
		ExtraTimeMS = Parts->Schedule.GetPendingSeekTime() - CheckpointTime;
	}

	Delegate.ExecuteIfBound(MakeCheckpointGotoResult(WorkResult, ExtraTimeMS, CheckpointTime, CheckpointIndex));

	HOST_LOG(LogLocalFileReplay, Verbose, u"%s. SUCCESS. StreamChunkIndex: %i", OperationName, Parts->Stream.GetChunkIndex());

	Parts->Schedule.EndTimeSeek();
}

uint32 FLocalFileNetworkReplayStreamer::GetSeekEndTime(const uint32 CheckpointTimeInMS) const
{
	// A direct checkpoint seek has no pending time: the checkpoint's own time is all it needs.
	return Parts->Schedule.GetPendingSeekTime() >= 0 ? static_cast<uint32>(Parts->Schedule.GetPendingSeekTime()) : CheckpointTimeInMS;
}

TSharedPtr<FArchive> FLocalFileNetworkReplayStreamer::OpenReplayForCheckpointLoad(const int32 CheckpointIndex, TArray<uint8>& OutBytes)
{
	// A stop is on its way: leave the file alone.
	if (bStopStreamingCalled)
	{
		return nullptr;
	}
	OutBytes.Reset();

	// The checkpoints of a delta chain lie in the file in their order, the last one furthest.
	int64 NeededEnd = 0;
	if (TaskReplayInfo.Checkpoints.IsValidIndex(CheckpointIndex))
	{
		NeededEnd = TaskReplayInfo.Checkpoints[CheckpointIndex].FileOffset + TaskReplayInfo.Checkpoints[CheckpointIndex].DiskSize;
	}
	TSharedPtr<FArchive> Reader = OpenPlaybackFile(NeededEnd);
	// Never another file's bytes at the offsets of this one's index.
	if (Reader.IsValid() && IsPlaybackFileGone(Reader.Get()))
	{
		HOST_LOG(LogLocalFileReplay, Error, u"FLocalFileNetworkReplayStreamer::GotoCheckpointIndex. The replay file %s was deleted, moved or replaced during playback.", TaskStreamFilename);
		return nullptr;
	}
	return Reader;
}

bool FLocalFileNetworkReplayStreamer::FinishGotoWithoutCheckpoint(const int32 CheckpointIndex, const TArray<uint8>& LoadedBytes, const FGotoResult& WorkResult, const FGotoCallback& Delegate,
	const TCHAR* EmptyMessage)
{
	if (!bStopStreamingCalled)
	{
		if (LoadedBytes.Num() > 0 && CurrentReplayInfo.Checkpoints.IsValidIndex(CheckpointIndex))
		{
			return false;
		}
		HOST_LOG(LogLocalFileReplay, Warning, u"%s", EmptyMessage);
	}

	Delegate.ExecuteIfBound(WorkResult);
	Parts->Schedule.EndTimeSeek();
	return true;
}

bool FLocalFileNetworkReplayStreamer::LoadCheckpointPayload(FArchive& LocalFileAr, const int32 CheckpointIndex, TArray<uint8>& OutPayload, const FPayloadDecodeMessages& Messages)
{
	OutPayload.Reset();

	// Only the worker-side index may be read here.
	if (!TaskReplayInfo.Checkpoints.IsValidIndex(CheckpointIndex))
	{
		return false;
	}
	const FLocalFileEventRecord& Checkpoint = TaskReplayInfo.Checkpoints[CheckpointIndex];

	// A short read yields no checkpoint rather than one with bytes that were never read.
	if (!ReadStoredBytes(LocalFileAr, Checkpoint.FileOffset, Checkpoint.DiskSize, OutPayload))
	{
		return false;
	}

	return DecodeStoredPayload({ELocalFileChunkKind::Checkpoint, Checkpoint.ChunkIndex}, OutPayload, Messages) == ELocalFileReplayResult::Success;
}
