// The spool's figures as the agent's own metrics.
#include "agent/metrics/spool_metrics.h"

namespace norvane {

std::vector<SelfFigure> SpoolFigures(const SpoolCounts& c) {
  const auto d = [](uint64_t v) { return static_cast<double>(v); };
  return {
      {"norvane_spool_documents", MetricType::kGauge, "Documents held in the spool for late delivery.",
       d(c.held)},
      {"norvane_spool_bytes", MetricType::kGauge, "Bytes of the gzip bodies held in the spool.",
       d(c.held_bytes)},
      {"norvane_spool_spooled_documents_total", MetricType::kCounter,
       "Documents kept in the spool after a failed upload since the agent started.", d(c.spooled)},
      {"norvane_spool_delivered_documents_total", MetricType::kCounter,
       "Spooled documents delivered late since the agent started.", d(c.delivered)},
      {"norvane_spool_dropped_documents_total", MetricType::kCounter,
       "Spooled documents given up since the agent started: no room, refused or unreadable.", d(c.dropped)},
  };
}

}  // namespace norvane
