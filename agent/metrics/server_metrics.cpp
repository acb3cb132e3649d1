// The nginx, Apache, MySQL and PostgreSQL families of a sample.
#include "agent/metrics/server_metrics.h"

#include <algorithm>
#include <array>

namespace norvane {
namespace {

using enum MetricType;

// The up gauge of a server whose section the sample holds. A probe attaches
// its section before it asks the server, so an unreachable server leaves an
// empty section: the figures below are then not measurements and stay out.
void up(Exposition& x, std::string_view name, std::string_view help, bool answered) {
  x.Add(x.Family(name, kGauge, help), {}, uint64_t{answered ? 1u : 0u});
}

void renderNginx(const DataAppNginx& n, Exposition& x) {
  // A status page always counts the request that fetched it.
  const bool answered = !n.Version.empty() || n.ConnActiveInstant > 0 || n.ConnAcceptedCumulative > 0;
  up(x, "norvane_nginx_up", "1 when nginx answered its status page in the last cycle, else 0.", answered);
  if (!answered) return;
  const auto conns = x.Family("norvane_nginx_connections", kGauge,
                              "nginx client connections by state. From the last cycle.", {"state"});
  x.Add(conns, {"active"}, n.ConnActiveInstant);
  x.Add(conns, {"reading"}, n.WorkersReading);
  x.Add(conns, {"writing"}, n.WorkersWriting);
  x.Add(conns, {"waiting"}, n.WorkersWaiting);
  x.Add(x.Family("norvane_nginx_connections_accepted_total", kCounter,
                 "Connections nginx accepted. From the last cycle."),
        {}, n.ConnAcceptedCumulative);
  x.Add(x.Family("norvane_nginx_connections_handled_total", kCounter,
                 "Connections nginx handled. From the last cycle."),
        {}, n.ConnHandledCumulative);
  x.Add(
      x.Family("norvane_nginx_http_requests_total", kCounter, "Requests nginx served. From the last cycle."),
      {}, n.TotalAccessCountCumulative);
}

void renderApache(const DataAppApache& a, Exposition& x) {
  // A status page always shows the worker that serves it.
  const bool answered = !a.Version.empty() || a.WorkersWaiting + a.WorkersReading + a.WorkersWriting > 0 ||
                        a.TotalAccessCountCumulative > 0;
  up(x, "norvane_apache_up", "1 when Apache answered its status page in the last cycle, else 0.", answered);
  if (!answered) return;
  x.Add(x.Family("norvane_apache_accesses_total", kCounter, "Requests Apache served. From the last cycle."),
        {}, a.TotalAccessCountCumulative);
  x.Add(x.Family("norvane_apache_sent_bytes_total", kCounter,
                 "Bytes Apache served (counted by it in KiB). From the last cycle."),
        {}, a.TotalByteCountCumulative);
  const auto workers =
      x.Family("norvane_apache_workers", kGauge, "Apache workers by state. From the last cycle.", {"state"});
  x.Add(workers, {"waiting"}, a.WorkersWaiting);
  x.Add(workers, {"reading"}, a.WorkersReading);
  x.Add(workers, {"writing"}, a.WorkersWriting);
}

void mysqlVariable(std::string_view name, uint64_t value, Exposition& x) {
  const bool counter = !IsMysqlGaugeVariable(name);
  std::string help = "MySQL global status variable ";
  help.append(name);
  help.append(". From the last cycle.");
  x.Add(x.Family(MysqlStatusMetricName(name, counter), counter ? kCounter : kGauge, help), {}, value);
}

void renderMysql(const DataAppMysql& m, Exposition& x) {
  const bool answered = !m.Version.empty() || !m.Cumulative.empty() || !m.Instant.empty();
  up(x, "norvane_mysql_up", "1 when the MySQL server answered in the last cycle, else 0.", answered);
  // Running totals as read; then the values the probe keeps as read, which
  // are the Instant entries without a running total.
  for (const auto& [name, value] : m.Cumulative) mysqlVariable(name, value, x);
  for (const auto& [name, value] : m.Instant) {
    if (!m.Cumulative.count(name)) mysqlVariable(name, value, x);
  }
}

void renderPgsql(const DataAppPgsql& p, Exposition& x) {
  // The version query comes first: without an answer there is no version.
  const bool answered = !p.Version.empty();
  up(x, "norvane_postgresql_up", "1 when the PostgreSQL server answered in the last cycle, else 0.",
     answered);
  if (!answered) return;
  const auto scans = x.Family("norvane_postgresql_scans_total", kCounter,
                              "Scans over all tables by kind. From the last cycle.", {"scan"});
  x.Add(scans, {"sequential"}, p.SeqScanCumulative);
  x.Add(scans, {"index"}, p.IdxScanCumulative);
  const auto fetched =
      x.Family("norvane_postgresql_rows_fetched_total", kCounter,
               "Rows read by scans over all tables, by kind of scan. From the last cycle.", {"scan"});
  x.Add(fetched, {"sequential"}, p.RowsSeqFetchCumulative);
  x.Add(fetched, {"index"}, p.RowsIdxFetchCumulative);
  const auto modified =
      x.Family("norvane_postgresql_rows_modified_total", kCounter,
               "Rows changed in all tables, by operation. From the last cycle.", {"operation"});
  x.Add(modified, {"insert"}, p.RowsInsertCumulative);
  x.Add(modified, {"update"}, p.RowsUpdateCumulative);
  x.Add(modified, {"delete"}, p.RowsDeleteCumulative);
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string MysqlStatusMetricName(std::string_view variable, bool counter) {
  std::string name = "norvane_mysql_global_status_";
  for (char c : variable) {
    c = lowerAscii(c);
    name.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_');
  }
  if (counter) name.append("_total");
  return name;
}

bool IsMysqlGaugeVariable(std::string_view variable) {
  static constexpr std::array<std::string_view, 12> kGauges = {"max_used_connections",
                                                               "open_files",
                                                               "open_streams",
                                                               "open_tables",
                                                               "qcache_free_blocks",
                                                               "qcache_free_memory",
                                                               "qcache_queries_in_cache",
                                                               "qcache_total_blocks",
                                                               "threads_cached",
                                                               "threads_connected",
                                                               "threads_running",
                                                               "uptime"};
  std::string lower(variable);
  std::transform(lower.begin(), lower.end(), lower.begin(), lowerAscii);
  return std::find(kGauges.begin(), kGauges.end(), lower) != kGauges.end();
}

void RenderServerMetrics(const Data& sample, Exposition& x) {
  if (sample.AppNginx) renderNginx(*sample.AppNginx, x);
  if (sample.AppApache) renderApache(*sample.AppApache, x);
  if (sample.AppMysql) renderMysql(*sample.AppMysql, x);
  if (sample.AppPgsql) renderPgsql(*sample.AppPgsql, x);
}

}  // namespace norvane
