// The scrape endpoint fed from the cycle: process-group counters advanced,
// the sample rendered with the cycle's own figures, the text published.
#include "agent/metrics/exporter.h"

#include <utility>

#include "agent/utils/text.h"

namespace norvane {

std::optional<std::pair<uint16_t, uint16_t>> ParseLocalPortRange(std::string_view text) {
  const std::vector<std::string_view> f = SplitFields(text);
  if (f.size() != 2) return std::nullopt;
  const std::optional<uint64_t> low = ParseU64(f[0]), high = ParseU64(f[1]);
  if (!low || !high || *low == 0 || *low > *high || *high > 65535) return std::nullopt;
  return std::pair{static_cast<uint16_t>(*low), static_cast<uint16_t>(*high)};
}

Result<std::unique_ptr<MetricsExporter>> MetricsExporter::Start(const MetricsConfig& config,
                                                                const HostFS& fs) {
  auto server = MetricsServer::Start(config.server);
  if (!server.ok()) return server.error();
  std::unique_ptr<MetricsExporter> e(new MetricsExporter(std::move(*server), config.max_process_groups));
  // Linux's default range stands when the file cannot be read.
  if (auto text = fs.ReadFile("/proc/sys/net/ipv4/ip_local_port_range"); text.ok()) {
    if (auto range = ParseLocalPortRange(*text)) {
      e->options_.ephemeral_low = range->first;
      e->options_.ephemeral_high = range->second;
    }
  }
  return e;
}

void MetricsExporter::Publish(const Data& sample, CycleFigures cycle) {
  self_.collectors.clear();
  if (cycle.collection) {
    for (const CollectorResult& c : *cycle.collection) {
      self_.collectors.push_back(
          {std::string(c.name), c.status.ok(), std::chrono::duration<double>(c.duration).count()});
    }
  }
  self_.cycle_seconds = std::chrono::duration<double>(cycle.duration).count();
  // Both counts from the first upload on; neither when the agent does not
  // upload.
  if (cycle.uploaded) {
    self_.uploads_succeeded = self_.uploads_succeeded.value_or(0) + (*cycle.uploaded ? 1 : 0);
    self_.uploads_failed = self_.uploads_failed.value_or(0) + (*cycle.uploaded ? 0 : 1);
  }
  self_.extra = std::move(cycle.extra);

  // Memory over speed: the old text goes before the new one is made, and
  // the families' buffers only live while the text is written (rendering
  // is a fraction of a millisecond; what the agent holds between cycles
  // counts for every cycle). Scrapes wait until the cycle ends, so none
  // sees the gap.
  server_->Withdraw();
  server_->Publish(RenderMetricsText(sample, groups_, self_, options_));
}

}  // namespace norvane
