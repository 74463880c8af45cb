// One set of parked index lists for the module, handed between streamers under a lock: a streamer
// may go on any thread (its last reference may be a finished work's).

#include "LocalFileIndexStorage.h"

#include <mutex>
#include <utility>

namespace
{
	// Beyond this the lists go back to the allocator: an index of about 500,000 chunks.
	constexpr int64 MaxParkedBytes = 32 * 1024 * 1024;

	struct FParkedLists
	{
		TArray<FLocalFileChunkRecord> Chunks;
		TArray<FLocalFileDataChunkRecord> DataChunks;
		TArray<FLocalFileEventRecord> Checkpoints;
		TArray<FLocalFileEventRecord> Events;

		int64 AllocatedBytes() const
		{
			return int64(Chunks.Max()) * int64(sizeof(FLocalFileChunkRecord)) + int64(DataChunks.Max()) * int64(sizeof(FLocalFileDataChunkRecord)) +
				(int64(Checkpoints.Max()) + int64(Events.Max())) * int64(sizeof(FLocalFileEventRecord));
		}
	};

	struct FParking
	{
		std::mutex Mutex;
		FParkedLists Lists;
	};

	// Never destroyed: a streamer may still go while the module's statics are torn down.
	FParking& GetParking()
	{
		static FParking* Parking = new FParking();
		return *Parking;
	}

	template <typename RecordType>
	void SwapIfEmpty(TArray<RecordType>& Into, TArray<RecordType>& From)
	{
		if (Into.Max() == 0)
		{
			std::swap(Into, From);
		}
	}
}

void LocalFileIndexStorage::Reset(FLocalFileReplayInfo& Info)
{
	FParkedLists Lists{std::move(Info.Chunks), std::move(Info.DataChunks), std::move(Info.Checkpoints), std::move(Info.Events)};
	Info = FLocalFileReplayInfo();
	Lists.Chunks.Reset();
	Lists.DataChunks.Reset();
	Lists.Checkpoints.Reset();
	Lists.Events.Reset();
	Info.Chunks = std::move(Lists.Chunks);
	Info.DataChunks = std::move(Lists.DataChunks);
	Info.Checkpoints = std::move(Lists.Checkpoints);
	Info.Events = std::move(Lists.Events);
}

void LocalFileIndexStorage::Park(FLocalFileReplayInfo& Info)
{
	FParkedLists Lists{std::move(Info.Chunks), std::move(Info.DataChunks), std::move(Info.Checkpoints), std::move(Info.Events)};
	Info.Chunks.Empty();
	Info.DataChunks.Empty();
	Info.Checkpoints.Empty();
	Info.Events.Empty();
	if (Lists.AllocatedBytes() == 0 || Lists.AllocatedBytes() > MaxParkedBytes)
	{
		return;
	}
	// The records (and the names they hold) go now, outside the lock; only the allocations wait.
	Lists.Chunks.Reset();
	Lists.DataChunks.Reset();
	Lists.Checkpoints.Reset();
	Lists.Events.Reset();
	FParking& Parking = GetParking();
	std::lock_guard<std::mutex> Lock(Parking.Mutex);
	// The set parked before goes when Lists does, after the lock.
	std::swap(Parking.Lists, Lists);
}

void LocalFileIndexStorage::Adopt(FLocalFileReplayInfo& Info)
{
	if (Info.Chunks.Max() > 0 || Info.DataChunks.Max() > 0)
	{
		return;
	}
	FParkedLists Lists;
	{
		FParking& Parking = GetParking();
		std::lock_guard<std::mutex> Lock(Parking.Mutex);
		std::swap(Parking.Lists, Lists);
	}
	SwapIfEmpty(Info.Chunks, Lists.Chunks);
	SwapIfEmpty(Info.DataChunks, Lists.DataChunks);
	SwapIfEmpty(Info.Checkpoints, Lists.Checkpoints);
	SwapIfEmpty(Info.Events, Lists.Events);
}
