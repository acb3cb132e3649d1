// Stopping on SIGTERM and SIGINT. The handlers only note the request and
// wake whoever waits for it; the agent ends at its next safe point: before
// a sample, before the upload, during the sleep, or from inside a transfer.
#pragma once

#include <cstdint>

#include "common/result.h"

namespace norvane {

// Installs the handlers for SIGTERM and SIGINT. A second signal of the same
// kind ends the process at once, as if no handler were installed.
Status InstallStopHandlers();

// True once a stop was requested.
bool StopRequested();
// Requests a stop as the handlers do (async-signal-safe).
void RequestStop();
// Forgets a stop request (tests).
void ClearStopRequest();

// Waits up to seconds (nothing for 0 or less); returns early when a stop is
// requested. True when the whole time passed.
bool SleepUnlessStopped(int64_t seconds);

}  // namespace norvane
