// The agent's one wait: the sleep between cycles. Whatever the agent comes
// to wait on besides the time and the stop request joins the poll set here,
// so that the single thread of control still waits in one place.
#pragma once

#include <cstdint>

namespace norvane {

// Waits up to seconds (nothing for 0 or less); returns early when a stop is
// requested. True when the whole time passed.
bool SleepUnlessStopped(int64_t seconds);

}  // namespace norvane
