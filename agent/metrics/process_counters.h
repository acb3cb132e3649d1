// Process-group counters for the scrape endpoint, kept across cycles so that
// they never go down. A group's running totals fall whenever a member exits;
// a Prometheus counter that falls reads as a reset and gives false spikes.
// So each group (name and user) starts from its running totals when first
// seen and then grows by each cycle's increase under the delta rule, which
// is 0 when the totals fell. A group that disappears is forgotten and its
// series drop out. At most a fixed number of groups are exposed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/data.h"

namespace norvane {

// The counters of one group; CPU in clock ticks, the rest in bytes.
struct ProcessGroupTotals {
  uint64_t cpu_user = 0;     // stat utime
  uint64_t cpu_system = 0;   // stat stime
  uint64_t read_chars = 0;   // io rchar
  uint64_t write_chars = 0;  // io wchar
  uint64_t read_bytes = 0;   // io read_bytes
  uint64_t write_bytes = 0;  // io write_bytes
  bool operator==(const ProcessGroupTotals&) const = default;
};

class ProcessGroupCounters {
 public:
  static constexpr size_t kDefaultMaxGroups = 1000;

  explicit ProcessGroupCounters(size_t max_groups = kDefaultMaxGroups) : max_groups_(max_groups) {}

  // Advances the counters with a completed sample. Groups already exposed
  // keep their place; new groups are taken in list order while fewer than
  // the maximum are exposed, the others are counted as dropped. A sample
  // without a process list (the collector failed) exposes no group and
  // keeps the counters for the next one.
  void Update(const Data& sample);

  struct Group {
    const DataProcess* process;  // in the sample given to Update
    ProcessGroupTotals counters;
  };
  // The exposed groups of the last Update, in the sample's list order. The
  // process pointers are valid while that sample lives.
  const std::vector<Group>& groups() const { return exposed_; }
  // Groups of the last sample left out because the maximum was reached.
  size_t dropped() const { return dropped_; }
  size_t max_groups() const { return max_groups_; }

 private:
  struct Entry {
    ProcessGroupTotals last;     // the running totals seen last
    ProcessGroupTotals exposed;  // what the counters show
    uint64_t seen = 0;           // the Update that last saw the group
    size_t position = 0;         // in that Update's list
  };

  size_t max_groups_;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, Entry> entries_;
  std::vector<Group> exposed_;
  size_t dropped_ = 0;
  std::string key_;            // scratch
  std::vector<size_t> fresh_;  // scratch: list positions of new groups
};

}  // namespace norvane
