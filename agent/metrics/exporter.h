// The scrape endpoint as the agent runs it: started from the configuration,
// given each completed sample with the figures of its cycle, and served
// from the agent's one wait.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/metrics/exposition.h"
#include "agent/metrics/metrics_config.h"
#include "agent/metrics/metrics_server.h"
#include "agent/metrics/process_counters.h"
#include "agent/metrics/sample_metrics.h"
#include "agent/pipeline.h"
#include "agent/utils/hostfs.h"
#include "common/data.h"
#include "common/result.h"

namespace norvane {

// What the agent tells of one cycle besides its sample.
struct CycleFigures {
  const std::vector<CollectorResult>* collection = nullptr;  // the pipeline's results
  std::chrono::nanoseconds duration{0};                      // sampling and upload
  std::optional<bool> uploaded;                              // absent when the agent does not upload
  std::vector<SelfFigure> extra;                             // more of the agent's own figures
};

class MetricsExporter {
 public:
  // Starts serving as configured (config.enabled must be set). fs gives the
  // kernel's range of client ports, read once.
  static Result<std::unique_ptr<MetricsExporter>> Start(const MetricsConfig& config, const HostFS& fs);

  // Makes a completed sample (after the delta computation and the process
  // filter) what scrapes see from now on.
  void Publish(const Data& sample, CycleFigures cycle);

  // What the agent's wait serves.
  MetricsServer& server() { return *server_; }

 private:
  MetricsExporter(std::unique_ptr<MetricsServer> server, size_t max_groups)
      : server_(std::move(server)), groups_(max_groups) {}

  std::unique_ptr<MetricsServer> server_;
  ProcessGroupCounters groups_;
  SampleMetricsOptions options_;
  SelfReport self_;  // kept from cycle to cycle: the upload counts run on
};

// The kernel's range of local ports for clients, from the text of
// /proc/sys/net/ipv4/ip_local_port_range ("32768\t60999\n"); nullopt when
// it does not read as two ports, low before high.
std::optional<std::pair<uint16_t, uint16_t>> ParseLocalPortRange(std::string_view text);

}  // namespace norvane
