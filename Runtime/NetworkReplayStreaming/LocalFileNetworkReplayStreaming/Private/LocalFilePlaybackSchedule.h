// When a playback loads and what it waits for: the priority range the host asked for, the time
// seek under way, the pacing of chunk loads outside priority, the chained load that follows a
// file read at once, and the pacing of a live replay's index refresh.
//
// It decides; queueing the loads and seeks is the streamer's (LocalFilePlayback.cpp,
// LocalFileSeeking.cpp). A new stream starts it with no priority and no seek; the pacing times
// stay, as they are times of this streamer's own work.
//
// Threads: game thread only.
#pragma once

#include "CoreMinimal.h"
#include "LocalFilePlaybackStream.h"

class LOCALFILENETWORKREPLAYSTREAMING_API FLocalFilePlaybackSchedule
{
public:
	// Seconds between two reads of a live replay's index.
	static constexpr double LiveRefreshIntervalSeconds = 10.0;

	// Priority: the host wants the stream up to EndTimeInMS before it reads on (0: none).
	void SetPriorityEnd(uint32 EndTimeInMS) { PriorityEnd = EndTimeInMS; }
	uint32 GetPriorityEnd() const { return PriorityEnd; }
	bool HasPriority() const { return PriorityEnd != 0; }
	void EndPriority() { PriorityEnd = 0; }
	// Loads go back to back: the stream has not reached the priority end yet.
	bool IsLoadingUnderPriority(const FLocalFilePlaybackStream& Stream) const { return PriorityEnd != 0 && Stream.GetTimeRange().Max < PriorityEnd; }
	// The tick's step: a priority end the held bytes cover is reached.
	void EndPriorityIfCovered(const FLocalFilePlaybackStream& Stream);

	// A time seek under way: its target in ms, or -1 for none.
	int64 GetPendingSeekTime() const { return PendingSeekTime; }
	bool IsTimeSeekPending() const { return PendingSeekTime != -1; }
	void StartTimeSeek(int64 TargetInMS) { PendingSeekTime = TargetInMS; }
	void EndTimeSeek() { PendingSeekTime = -1; }

	// Outside priority, a load waits localReplay.MinLoadNextChunkDelaySeconds after the last one
	// (queued at LastLoadTime), and while more than half of localReplay.ChunkUploadDelayInSeconds
	// of play time is held ahead of the reader (logged at VeryVerbose; asked again every tick).
	static bool IsPacedLoadDue(const FLocalFilePlaybackStream& Stream, double LastLoadTime, double Now);

	// A chunk load that read the file asks for the next load at once, which the end of its request
	// takes (once).
	void SetLoadNextAtOnce(bool bLoadNext) { bLoadNextAtOnce = bLoadNext; }
	bool TakeLoadNextAtOnce();

	// A live replay's index is read again more than LiveRefreshIntervalSeconds after the last read
	// was queued.
	bool IsRefreshDue(double Now) const { return Now - LastRefreshTime > LiveRefreshIntervalSeconds; }
	void NoteRefreshQueued(double Now) { LastRefreshTime = Now; }
	double GetLastRefreshTime() const { return LastRefreshTime; }

	// A new stream: no priority, no time seek (whatever the last stream left, an error included).
	void Reset();

private:
	uint32 PriorityEnd = 0;
	int64 PendingSeekTime = -1;
	bool bLoadNextAtOnce = false;
	double LastRefreshTime = 0.0;
};
