// The module's own count of the tasks it gives the task graph: request works on the workers and
// their completions posted to the game thread. The factory waits on them before the module's
// library may go (LocalFileNetworkReplayStreamingFactory.cpp).
#pragma once

#include "Async/TaskGraph.h"

// Request works queued or running on a worker, cancelled ones included.
const TSharedPtr<FTaskTracker>& GetLocalFileWorkTracker();
// Request completions posted to the game thread and not yet run.
const TSharedPtr<FTaskTracker>& GetLocalFileCompletionTracker();
