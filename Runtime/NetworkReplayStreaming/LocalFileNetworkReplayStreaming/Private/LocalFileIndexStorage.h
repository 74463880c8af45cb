// The memory of the index's lists, kept from one read of an index to the next.
//
// A playback's index is read on whichever worker runs the start, and a worker meeting a long
// replay for the first time spends more time faulting in fresh pages for the lists than parsing
// the file. The lists of an index that is read again keep their allocations, and the lists of a
// streamer that goes are kept (one set for the whole module) for the next playback start.
#pragma once

#include "LocalFileReplayInfo.h"

namespace LocalFileIndexStorage
{
	// Makes Info an empty index whose lists keep their allocations.
	void Reset(FLocalFileReplayInfo& Info);

	// Takes the lists of an index nobody reads any more, for the next Adopt.
	void Park(FLocalFileReplayInfo& Info);

	// Gives an empty index the parked lists, when it holds no allocations of its own.
	void Adopt(FLocalFileReplayInfo& Info);
}
