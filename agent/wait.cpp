// The wait between cycles: poll on the stop request's descriptor, and on a
// source's, until the time is up.
#include "agent/wait.h"

#include <poll.h>
#include <time.h>

#include <chrono>

#include "agent/stop.h"

namespace norvane {

bool SleepUnlessStopped(int64_t seconds, WaitSource* source) {
  using Clock = std::chrono::steady_clock;
  if (seconds <= 0) {
    if (source && !StopRequested()) source->Run();
    return true;
  }
  // Sleeps beyond a century are a century: the clock arithmetic stays in range.
  constexpr int64_t kLongest = int64_t{100} * 365 * 24 * 3600;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds < kLongest ? seconds : kLongest);
  const int fd = StopWakeFd();
  for (;;) {
    if (StopRequested()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return true;
    // poll takes an int of milliseconds: wait in slices of a day at most.
    int wait_ms = left > 86400000 ? 86400000 : static_cast<int>(left);
    if (source) {
      const int due = source->TimeoutMillis();
      if (due >= 0 && due < wait_ms) wait_ms = due;
    }
    if (fd < 0 && !source) {
      timespec ts{wait_ms / 1000, (wait_ms % 1000) * 1000000L};
      nanosleep(&ts, nullptr);
      continue;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {source ? source->fd() : -1, POLLIN, 0}};
    (void)poll(p, 2, wait_ms);  // EINTR and wake-ups are checked at the top; -1 entries are ignored
    if (source && !StopRequested()) source->Run();
  }
}

}  // namespace norvane
