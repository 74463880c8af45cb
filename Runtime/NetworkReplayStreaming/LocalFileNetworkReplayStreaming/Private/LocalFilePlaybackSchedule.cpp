// When a playback loads: priority, the pending time seek and the pacing of loads and refreshes.

#include "LocalFilePlaybackSchedule.h"

#include "LocalFileReplaySettings.h"
#include "LocalFileReplayTypes.h"

#include <utility>

// Times loads from what the stream holds: priority ends once its end time is held, and a paced
// load waits for both a minimum delay and a low estimate of unread play time.
void FLocalFilePlaybackSchedule::EndPriorityIfCovered(const FLocalFilePlaybackStream& Stream)
{
	if (PriorityEnd != 0 && Stream.CoversTimeRange(PriorityEnd, PriorityEnd))
	{
		PriorityEnd = 0;
	}
}

bool FLocalFilePlaybackSchedule::IsPacedLoadDue(const FLocalFilePlaybackStream& Stream, const double LastLoadTime, const double Now)
{
	if (static_cast<double>(CVarLocalReplayMinLoadNextChunkDelaySeconds.GetValueOnAnyThread()) > Now - LastLoadTime)
	{
		return false;
	}

	const FLocalFileStreamTimeRange& Range = Stream.GetTimeRange();
	const FLocalFileStreamFArchive& Archive = Stream.GetArchive();
	// Guards the unsigned subtraction against wrapping and the division against zero; with nothing
	// to estimate from, the load is due.
	if (Range.Max > Range.Min && Archive.TotalSize() > 0)
	{
		// Assumes time is spread evenly over the bytes: 10000 to 20000 ms with 250 of 1000 bytes
		// read leaves 7.5 s.
		const float TotalStreamTime = static_cast<float>(static_cast<uint32>(Range.Max - Range.Min)) / 1000.0f;
		const float PercentIn = static_cast<float>(Archive.Tell()) / static_cast<float>(Archive.TotalSize());
		const float TimeLeft = TotalStreamTime - PercentIn * TotalStreamTime;

		if (TimeLeft > CVarLocalReplayChunkUploadDelayInSeconds.GetValueOnAnyThread() * 0.5f)
		{
			HOST_LOG(LogLocalFileReplay, VeryVerbose, u"ConditionallyLoadNextChunk. Cancelling due buffer being large enough. TotalStreamTime: %2.2f, PercentIn: %2.2f, TimeLeft: %2.2f",
				static_cast<double>(TotalStreamTime), static_cast<double>(PercentIn), static_cast<double>(TimeLeft));
			return false;
		}
	}
	return true;
}

bool FLocalFilePlaybackSchedule::TakeLoadNextAtOnce()
{
	// Reading clears the flag, so a second call returns false until it is set again.
	return std::exchange(bLoadNextAtOnce, false);
}

void FLocalFilePlaybackSchedule::Reset()
{
	PriorityEnd = 0;
	PendingSeekTime = -1;
}
