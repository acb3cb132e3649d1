// statfs with a deadline. statfs on a network file system whose server has
// gone (CIFS, NFS hard mounts) can block for minutes or for good, and with it
// the whole cycle. The calls run on a helper thread; a call that has not
// returned by its deadline gets an error, and its path counts as blocked
// (later calls on it fail at once, so no second thread piles up behind the
// first) until that call returns.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent/utils/hostfs.h"
#include "common/result.h"

namespace norvane {

// statfs of each path in turn, each with a deadline of its own (one to two
// times deadline); one answer per path, in order. One hand-over to the
// helper thread for the whole list.
std::vector<Result<FsStats>> BoundedStatFsAll(const Platform& platform, const std::vector<std::string>& paths,
                                              std::chrono::milliseconds deadline);

// Ends the idle helper thread (at the end of a run; the next call starts a
// new one). Threads still blocked in a call are left to the kernel.
void StopStatFsHelper();

// Whether a statfs on path is still blocked past its deadline.
bool StatFsBlocked(const std::string& path);

}  // namespace norvane
