// A completed sample as Prometheus metric families (prefix norvane_, base
// units): host counters from the running totals, gauges, process groups,
// sockets, the local servers and the agent's own figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/metrics/exposition.h"
#include "agent/metrics/process_counters.h"
#include "common/data.h"

namespace norvane {

// How one collector of the cycle went.
struct CollectorReport {
  std::string name;
  bool success = false;
  double seconds = 0;
};

// One more figure of the agent's own: a family of one sample without
// labels, named in full (norvane_...). Parts of the agent with state of
// their own report through these.
struct SelfFigure {
  std::string name;
  MetricType type = MetricType::kGauge;
  std::string help;
  double value = 0;
};

// The agent's own figures of the cycle; absent ones are left out.
struct SelfReport {
  std::vector<CollectorReport> collectors;
  std::optional<double> cycle_seconds;
  std::optional<uint64_t> uploads_succeeded;  // since start; absent when the agent does not upload
  std::optional<uint64_t> uploads_failed;
  std::vector<SelfFigure> extra;  // after the figures above, in this order
};

struct SampleMetricsOptions {
  // Local ports the kernel hands out to clients (ip_local_port_range). An
  // unconnected UDP socket counts as listening in the sample; one on such a
  // port is a client's, and its port would make a new series every cycle.
  uint16_t ephemeral_low = 32768;
  uint16_t ephemeral_high = 60999;
};

// Writes the families of a completed sample (after the delta computation
// and the process filter) into x, a fresh one. groups must have been
// updated with the same sample.
void RenderSampleMetrics(const Data& sample, const ProcessGroupCounters& groups, const SelfReport& self,
                         const SampleMetricsOptions& options, Exposition& x);

// What a scrape is served for a completed sample: groups updated with it,
// then its families as text. The families live only while the text is
// written.
std::string RenderMetricsText(const Data& sample, ProcessGroupCounters& groups, const SelfReport& self,
                              const SampleMetricsOptions& options);

}  // namespace norvane
