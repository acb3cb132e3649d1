// A synthetic sample of a busy host for the micro-benchmarks: 1000 process
// groups, listen and active sockets, a few CPUs, interfaces and disks.
#pragma once

#include <cstdint>
#include <string>

#include "common/data.h"

namespace norvane::bench {

// A full sample; seed shifts the running totals so that two samples made
// with seeds 0 and 1 have non-zero deltas.
Data MakeSample(size_t groups, uint64_t seed);

}  // namespace norvane::bench
