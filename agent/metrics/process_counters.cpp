// Process-group counters carried across cycles, and the cap on groups.
#include "agent/metrics/process_counters.h"

#include <algorithm>

namespace norvane {
namespace {

ProcessGroupTotals runningTotals(const DataProcess& p) {
  return {p.CPUUserCumulative,      p.CPUSystemCumulative,   p.IOReadCharsCumulative,
          p.IOWriteCharsCumulative, p.IOReadBytesCumulative, p.IOWriteBytesCumulative};
}

void advance(ProcessGroupTotals& exposed, const ProcessGroupTotals& now, const ProcessGroupTotals& last) {
  exposed.cpu_user += Calculate(now.cpu_user, last.cpu_user);
  exposed.cpu_system += Calculate(now.cpu_system, last.cpu_system);
  exposed.read_chars += Calculate(now.read_chars, last.read_chars);
  exposed.write_chars += Calculate(now.write_chars, last.write_chars);
  exposed.read_bytes += Calculate(now.read_bytes, last.read_bytes);
  exposed.write_bytes += Calculate(now.write_bytes, last.write_bytes);
}

// Name and user, unambiguously: the name's length goes first.
void groupKey(const DataProcess& p, std::string& key) {
  key.assign(std::to_string(p.Name.size()));
  key.push_back(':');
  key.append(p.Name);
  key.append(p.User);
}

}  // namespace

void ProcessGroupCounters::Update(const Data& sample) {
  exposed_.clear();
  dropped_ = 0;
  if (!sample.Processes) return;
  const std::vector<DataProcess>& list = *sample.Processes;
  ++generation_;
  fresh_.clear();

  // Groups exposed before go on; a second record of the same group in one
  // list is passed over.
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    groupKey(list[i], key_);
    auto it = entries_.find(key_);
    if (it == entries_.end()) {
      fresh_.push_back(i);
      continue;
    }
    Entry& e = it->second;
    if (e.seen == generation_) continue;
    const ProcessGroupTotals now = runningTotals(list[i]);
    advance(e.exposed, now, e.last);
    e.last = now;
    e.seen = generation_;
    e.position = i;
    ++kept;
  }
  // Gone groups are forgotten before new ones are counted against the limit.
  std::erase_if(entries_, [this](const auto& kv) { return kv.second.seen != generation_; });

  for (size_t i : fresh_) {
    groupKey(list[i], key_);
    if (entries_.count(key_)) continue;  // the same group twice in the list
    if (kept >= max_groups_) {
      ++dropped_;
      continue;
    }
    const ProcessGroupTotals now = runningTotals(list[i]);
    entries_.emplace(key_, Entry{now, now, generation_, i});
    ++kept;
  }

  exposed_.reserve(entries_.size());
  for (const auto& [key, e] : entries_) exposed_.push_back(Group{&list[e.position], e.exposed});
  std::sort(exposed_.begin(), exposed_.end(),
            [](const Group& a, const Group& b) { return a.process < b.process; });
}

}  // namespace norvane
