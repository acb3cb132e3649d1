// The host, process, socket and self families of a completed sample.
#include "agent/metrics/sample_metrics.h"

#include <charconv>
#include <chrono>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include "agent/metrics/server_metrics.h"

#ifndef NORVANE_VERSION
#define NORVANE_VERSION "unknown"
#endif

namespace norvane {
namespace {

using enum MetricType;

// Decimal text of v in a small buffer, for labels.
class Decimal {
 public:
  explicit Decimal(uint64_t v) {
    len_ = static_cast<size_t>(std::to_chars(buf_, buf_ + sizeof buf_, v).ptr - buf_);
  }
  std::string_view view() const { return {buf_, len_}; }

 private:
  char buf_[24];
  size_t len_;
};

double seconds(uint64_t ticks, uint64_t ticks_per_second) {
  return static_cast<double>(ticks) / static_cast<double>(ticks_per_second);
}

void renderCpu(const Data& d, Exposition& x) {
  if (!d.Cpu) return;
  const DataCpu& cpu = *d.Cpu;
  x.Add(x.Family("norvane_cpus", kGauge, "Number of CPUs (highest CPU number plus 1). From the last cycle."),
        {}, cpu.CpuCount);
  x.Add(x.Family("norvane_load1", kGauge, "One-minute load average. From the last cycle."), {}, cpu.LoadAvg);
  // Without the clock-tick rate ticks cannot be told in seconds.
  if (d.TicksPerSecond == 0) return;
  const auto f =
      x.Family("norvane_cpu_seconds_total", kCounter,
               "CPU time since boot per CPU and mode, in seconds (user includes nice). From the last cycle.",
               {"cpu", "mode"});
  for (const DataCpuItem& c : cpu.CpuList) {
    const Decimal n(c.N);
    x.Add(f, {n.view(), "user"}, seconds(c.UserCumulative, d.TicksPerSecond));
    x.Add(f, {n.view(), "system"}, seconds(c.SystemCumulative, d.TicksPerSecond));
    x.Add(f, {n.view(), "iowait"}, seconds(c.WaitCumulative, d.TicksPerSecond));
  }
}

void renderMemory(const Data& d, Exposition& x) {
  if (d.Memory) {
    const DataMemory& m = *d.Memory;
    x.Add(x.Family("norvane_memory_used_bytes", kGauge, "Memory in use, bytes. From the last cycle."), {},
          m.RealUsed);
    x.Add(x.Family("norvane_memory_free_bytes", kGauge, "Free memory, bytes. From the last cycle."), {},
          m.RealFree);
    x.Add(x.Family("norvane_memory_buffers_bytes", kGauge, "Memory in buffers, bytes. From the last cycle."),
          {}, m.RealBuffers);
    x.Add(x.Family("norvane_memory_cached_bytes", kGauge,
                   "Memory in the page cache, bytes. From the last cycle."),
          {}, m.RealCache);
    x.Add(x.Family("norvane_swap_used_bytes", kGauge, "Swap space in use, bytes. From the last cycle."), {},
          m.SwapUsed);
    x.Add(x.Family("norvane_swap_free_bytes", kGauge, "Free swap space, bytes. From the last cycle."), {},
          m.SwapFree);
  }
  if (d.SysInfo) {
    x.Add(x.Family("norvane_memory_total_bytes", kGauge, "Total memory, bytes. From the last cycle."), {},
          d.SysInfo->RealMemorySize);
    x.Add(x.Family("norvane_swap_total_bytes", kGauge, "Total swap space, bytes. From the last cycle."), {},
          d.SysInfo->SwapMemorySize);
  }
}

void renderNetwork(const Data& d, Exposition& x) {
  if (!d.Network) return;
  const DataNetwork& n = *d.Network;
  const auto rx = x.Family("norvane_network_receive_bytes_total", kCounter,
                           "Bytes received per interface since boot. From the last cycle.", {"device"});
  const auto tx = x.Family("norvane_network_transmit_bytes_total", kCounter,
                           "Bytes sent per interface since boot. From the last cycle.", {"device"});
  for (const DataNetworkItem& i : n.Interface) {
    x.Add(rx, {i.Name}, i.RxCumulative);
    x.Add(tx, {i.Name}, i.TxCumulative);
  }
  const auto ip_rx =
      x.Family("norvane_ip_receive_bytes_total", kCounter,
               "IP bytes received since boot, per address family. From the last cycle.", {"family"});
  const auto ip_tx =
      x.Family("norvane_ip_transmit_bytes_total", kCounter,
               "IP bytes sent since boot, per address family. From the last cycle.", {"family"});
  x.Add(ip_rx, {"ipv4"}, n.Ip46.RxIP4Cumulative);
  x.Add(ip_tx, {"ipv4"}, n.Ip46.TxIP4Cumulative);
  x.Add(ip_rx, {"ipv6"}, n.Ip46.RxIP6Cumulative);
  x.Add(ip_tx, {"ipv6"}, n.Ip46.TxIP6Cumulative);
}

void renderDisks(const Data& d, Exposition& x) {
  if (!d.Disk || !d.Disk->DiskList) return;
  const std::vector<DataDiskItem>& items = *d.Disk->DiskList;

  // A device listed twice (mounted at two places) has its I/O figures in
  // its last item only.
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < items.size(); ++i) last[items[i].Name] = i;
  const auto reads = x.Family("norvane_disk_reads_completed_total", kCounter,
                              "Reads completed per device since boot. From the last cycle.", {"device"});
  const auto writes = x.Family("norvane_disk_writes_completed_total", kCounter,
                               "Writes completed per device since boot. From the last cycle.", {"device"});
  const auto read_bytes = x.Family("norvane_disk_read_bytes_total", kCounter,
                                   "Bytes read per device since boot. From the last cycle.", {"device"});
  const auto written = x.Family("norvane_disk_written_bytes_total", kCounter,
                                "Bytes written per device since boot. From the last cycle.", {"device"});
  for (size_t i = 0; i < items.size(); ++i) {
    const DataDiskItem& item = items[i];
    if (last[item.Name] != i) continue;
    x.Add(reads, {item.Name}, item.ReadCountCumulative);
    x.Add(writes, {item.Name}, item.WriteCountCumulative);
    x.Add(read_bytes, {item.Name}, item.ReadBytesCumulative);
    x.Add(written, {item.Name}, item.WriteBytesCumulative);
  }

  const auto error = x.Family("norvane_filesystem_device_error", kGauge,
                              "1 when statfs of the mount point failed or hung, else 0. From the last cycle.",
                              {"device", "mountpoint"});
  const auto size = x.Family("norvane_filesystem_size_bytes", kGauge,
                             "File system size, bytes. From the last cycle.", {"device", "mountpoint"});
  const auto free = x.Family("norvane_filesystem_free_bytes", kGauge,
                             "Free space, bytes, including the space reserved for root. From the last cycle.",
                             {"device", "mountpoint"});
  const auto files = x.Family("norvane_filesystem_files", kGauge,
                              "Inodes in the file system. From the last cycle.", {"device", "mountpoint"});
  const auto files_free =
      x.Family("norvane_filesystem_files_free", kGauge,
               "Free inodes in the file system. From the last cycle.", {"device", "mountpoint"});
  for (const DataDiskItem& item : items) {
    if (item.IsSwap) continue;  // a swap partition has no mount point
    x.Add(error, {item.Name, item.Path}, uint64_t{item.StatFsFailed ? 1u : 0u});
    if (item.StatFsFailed) continue;  // its figures are zeros, not measurements
    x.Add(size, {item.Name, item.Path}, item.BytesTotal);
    x.Add(free, {item.Name, item.Path}, item.BytesFree);
    x.Add(files, {item.Name, item.Path}, item.INodeTotal);
    x.Add(files_free, {item.Name, item.Path}, item.INodeFree);
  }
}

void renderSysInfo(const Data& d, Exposition& x) {
  if (!d.SysInfo) return;
  const DataSystemInfo& s = *d.SysInfo;
  const uint64_t one = 1;
  x.Add(x.Family("norvane_uname_info", kGauge, "Kernel name and release, value 1. From the last cycle.",
                 {"kernel"}),
        {s.KernelLabel}, one);
  x.Add(x.Family("norvane_os_info", kGauge, "Distribution name and version, value 1. From the last cycle.",
                 {"name", "version"}),
        {s.OsDistLabel, s.OsVersionLabel}, one);
  x.Add(x.Family("norvane_cpu_info", kGauge, "CPU model, value 1. From the last cycle.", {"model"}),
        {s.CpuLabel}, one);
}

void renderProcesses(const Data& d, const ProcessGroupCounters& groups, Exposition& x) {
  if (!d.Processes) return;
  const std::initializer_list<std::string_view> who = {"process", "user"};
  const auto count = x.Family("norvane_process_group_processes", kGauge,
                              "Processes in the group of this name and user. From the last cycle.", who);
  const auto rss = x.Family("norvane_process_group_resident_memory_bytes", kGauge,
                            "Resident memory of the group, bytes. From the last cycle.", who);
  const auto cpu =
      x.Family("norvane_process_group_cpu_seconds_total", kCounter,
               "CPU time of the group per mode, seconds; never falls when members exit. From the last "
               "cycle.",
               {"process", "user", "mode"});
  // The byte counters, one family each.
  struct ByteCounter {
    const char* name;
    const char* help;
    uint64_t ProcessGroupTotals::*field;
  };
  static constexpr ByteCounter kBytes[] = {
      {"norvane_process_group_read_bytes_total",
       "Bytes the group read through system calls (rchar). From the last cycle.",
       &ProcessGroupTotals::read_chars},
      {"norvane_process_group_written_bytes_total",
       "Bytes the group wrote through system calls (wchar). From the last cycle.",
       &ProcessGroupTotals::write_chars},
      {"norvane_process_group_storage_read_bytes_total",
       "Bytes the group caused to be read from storage. From the last cycle.",
       &ProcessGroupTotals::read_bytes},
      {"norvane_process_group_storage_written_bytes_total",
       "Bytes the group caused to be written to storage. From the last cycle.",
       &ProcessGroupTotals::write_bytes},
  };
  Exposition::FamilyId bytes[std::size(kBytes)];
  for (size_t i = 0; i < std::size(kBytes); ++i)
    bytes[i] = x.Family(kBytes[i].name, kCounter, kBytes[i].help, who);
  const auto start =
      x.Family("norvane_process_group_oldest_start_time_seconds", kGauge,
               "Start time of the group's oldest process, seconds since 1970 (to the second). From "
               "the last cycle.",
               who);
  const uint64_t tps = d.TicksPerSecond;
  // Ages need both the tick rate and the uptime.
  const bool has_ages = tps > 0 && d.UptimeTicks > 0;
  for (const ProcessGroupCounters::Group& g : groups.groups()) {
    const DataProcess& p = *g.process;
    const std::initializer_list<std::string_view> labels = {p.Name, p.User};
    x.Add(count, labels, p.Count);
    x.Add(rss, labels, p.RSS);
    if (tps > 0) {
      x.Add(cpu, {p.Name, p.User, "user"}, seconds(g.counters.cpu_user, tps));
      x.Add(cpu, {p.Name, p.User, "system"}, seconds(g.counters.cpu_system, tps));
    }
    for (size_t i = 0; i < std::size(kBytes); ++i) x.Add(bytes[i], labels, g.counters.*kBytes[i].field);
    if (has_ages)
      x.Add(start, labels, static_cast<double>(d.WhenSeconds - static_cast<int64_t>(p.OldestAge)));
  }
  x.Add(x.Family("norvane_process_groups_dropped", kGauge,
                 "Process groups left out because the exposed maximum was reached. From the last cycle."),
        {}, uint64_t{groups.dropped()});
}

void renderPorts(const Data& d, const SampleMetricsOptions& options, Exposition& x) {
  if (!d.Ports) return;
  const auto listen =
      x.Family("norvane_listening_port_info", kGauge,
               "A listening socket of the group's first process, value 1. From the last cycle.",
               {"process", "user", "protocol", "family", "port"});
  for (const DataPortsListenItem& l : d.Ports->Listen) {
    const bool tcp = l.Type == "tcp" || l.Type == "tcp6";
    const bool udp = l.Type == "udp" || l.Type == "udp6";
    if (!tcp && !udp) continue;
    if (udp && l.SrcPort >= options.ephemeral_low && l.SrcPort <= options.ephemeral_high) continue;
    const Decimal port(l.SrcPort);
    // Several addresses of one port make one series.
    x.Add(listen, {l.Name, l.User, tcp ? "tcp" : "udp", l.Type.back() == '6' ? "ipv6" : "ipv4", port.view()},
          uint64_t{1});
  }
  const auto active =
      x.Family("norvane_process_group_connections", kGauge,
               "TCP and UDP sockets of the group's first process that are not listening. From the "
               "last cycle.",
               {"process", "user"});
  for (const DataPortsActiveItem& a : d.Ports->Active) x.Add(active, {a.Name, a.User}, a.Count);
}

void renderSelf(const Data& d, const SelfReport& self, Exposition& x) {
  x.Add(x.Family("norvane_build_info", kGauge, "The agent's version, value 1.", {"version"}),
        {NORVANE_VERSION}, uint64_t{1});
  // Milliseconds, as Prometheus keeps time; a double of nanoseconds would
  // blur the last digits.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(d.WhenTime.wall.time_since_epoch()).count();
  const double when = static_cast<double>(ms) / 1000.0;
  x.Add(x.Family("norvane_last_sample_timestamp_seconds", kGauge,
                 "When the last cycle's sample was taken, seconds since 1970."),
        {}, when);
  const auto ok = x.Family("norvane_collector_success", kGauge,
                           "1 when the collector succeeded in the last cycle, else 0.", {"collector"});
  const auto took = x.Family("norvane_collector_duration_seconds", kGauge,
                             "Time the collector took in the last cycle, seconds.", {"collector"});
  for (const CollectorReport& c : self.collectors) {
    x.Add(ok, {c.name}, uint64_t{c.success ? 1u : 0u});
    x.Add(took, {c.name}, c.seconds);
  }
  if (self.cycle_seconds) {
    x.Add(x.Family("norvane_cycle_duration_seconds", kGauge, "Time the last cycle took, seconds."), {},
          *self.cycle_seconds);
  }
  if (self.uploads_succeeded) {
    x.Add(x.Family("norvane_upload_successes_total", kCounter, "Samples uploaded since the agent started."),
          {}, *self.uploads_succeeded);
  }
  if (self.uploads_failed) {
    x.Add(x.Family("norvane_upload_failures_total", kCounter, "Failed uploads since the agent started."), {},
          *self.uploads_failed);
  }
  for (const SelfFigure& f : self.extra) x.Add(x.Family(f.name, f.type, f.help), {}, f.value);
}

}  // namespace

void RenderSampleMetrics(const Data& sample, const ProcessGroupCounters& groups, const SelfReport& self,
                         const SampleMetricsOptions& options, Exposition& x) {
  renderCpu(sample, x);
  renderMemory(sample, x);
  renderNetwork(sample, x);
  renderDisks(sample, x);
  renderSysInfo(sample, x);
  renderProcesses(sample, groups, x);
  renderPorts(sample, options, x);
  RenderServerMetrics(sample, x);
  renderSelf(sample, self, x);
}

std::string RenderMetricsText(const Data& sample, ProcessGroupCounters& groups, const SelfReport& self,
                              const SampleMetricsOptions& options) {
  groups.Update(sample);
  Exposition x;
  RenderSampleMetrics(sample, groups, self, options, x);
  std::string text;
  x.AppendTo(text);
  return text;
}

}  // namespace norvane
