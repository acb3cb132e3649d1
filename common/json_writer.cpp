// The upload document written as compact JSON, section by section in the
// order the collection server reads.
#include "common/json_writer.h"

#include <cmath>
#include <string_view>

#include "common/json_text.h"

namespace norvane {
namespace {

using namespace std::string_view_literals;

void appendBool(std::string& out, bool b) { out.append(b ? "true"sv : "false"sv); }

// Writes key (with its leading punctuation, e.g. ",\"rx\":") and the value.
void member(std::string& out, std::string_view key, uint64_t v) {
  out.append(key);
  AppendJsonU64(out, v);
}

void member(std::string& out, std::string_view key, std::string_view text) {
  out.append(key);
  AppendJsonString(out, text);
}

void writeNetworkItem(std::string& out, const DataNetworkItem& item) {
  member(out, "{\"name\":"sv, item.Name);
  member(out, ",\"rx\":"sv, item.RxInstant);
  member(out, ",\"tx\":"sv, item.TxInstant);
  out.push_back('}');
}

void writeNetwork(std::string& out, const DataNetwork& n) {
  member(out, "{\"mac_addr\":"sv, n.MacAddr);
  out.append(",\"combined\":"sv);
  writeNetworkItem(out, n.Combined);
  out.append(",\"interface_list\":["sv);
  for (size_t i = 0; i < n.Interface.size(); ++i) {
    if (i) out.push_back(',');
    writeNetworkItem(out, n.Interface[i]);
  }
  const DataNetworkIp46& ip = n.Ip46;
  member(out, "],\"ip4_ip6\":{\"ip4_rx\":"sv, ip.RxIP4Instant);
  member(out, ",\"ip4_tx\":"sv, ip.TxIP4Instant);
  member(out, ",\"ip6_rx\":"sv, ip.RxIP6Instant);
  member(out, ",\"ip6_tx\":"sv, ip.TxIP6Instant);
  out.append("}}"sv);
}

void writeMemory(std::string& out, const DataMemory& m) {
  member(out, "{\"real_used\":"sv, m.RealUsed);
  member(out, ",\"real_free\":"sv, m.RealFree);
  member(out, ",\"real_buffers\":"sv, m.RealBuffers);
  member(out, ",\"real_cache\":"sv, m.RealCache);
  member(out, ",\"swap_used\":"sv, m.SwapUsed);
  member(out, ",\"swap_free\":"sv, m.SwapFree);
  out.push_back('}');
}

void writeCpuItem(std::string& out, const DataCpuItem& c) {
  member(out, "{\"n\":"sv, c.N);
  member(out, ",\"user\":"sv, c.UserInstant);
  member(out, ",\"system\":"sv, c.SystemInstant);
  member(out, ",\"wait\":"sv, c.WaitInstant);
  out.push_back('}');
}

void writeCpu(std::string& out, const DataCpu& c) {
  member(out, "{\"cpu_count\":"sv, c.CpuCount);
  out.append(",\"cpu_list\":["sv);
  for (size_t i = 0; i < c.CpuList.size(); ++i) {
    if (i) out.push_back(',');
    writeCpuItem(out, c.CpuList[i]);
  }
  out.append("],\"combined\":"sv);
  writeCpuItem(out, c.Combined);
  out.append(",\"load_avg\":"sv);
  AppendJsonFloat(out, c.LoadAvg);
  out.push_back('}');
}

// The sent members of DataDiskBasics, without braces, for embedding.
void writeDiskBasicsMembers(std::string& out, const DataDiskBasics& b) {
  member(out, "\"read_count\":"sv, b.ReadCountInstant);
  member(out, ",\"write_count\":"sv, b.WriteCountInstant);
  member(out, ",\"read_bytes\":"sv, b.ReadBytesInstant);
  member(out, ",\"write_bytes\":"sv, b.WriteBytesInstant);
}

void writeDiskItem(std::string& out, const DataDiskItem& d) {
  out.push_back('{');
  writeDiskBasicsMembers(out, d);
  member(out, ",\"bytes_free\":"sv, d.BytesFree);
  member(out, ",\"bytes_total\":"sv, d.BytesTotal);
  member(out, ",\"inode_free\":"sv, d.INodeFree);
  member(out, ",\"inode_total\":"sv, d.INodeTotal);
  member(out, ",\"name\":"sv, d.Name);
  member(out, ",\"path\":"sv, d.Path);
  out.append(",\"is_mounted\":"sv);
  appendBool(out, d.IsMounted);
  out.append(",\"is_swap\":"sv);
  appendBool(out, d.IsSwap);
  out.push_back('}');
}

void writeDisk(std::string& out, const DataDisk& d) {
  out.append("{\"disk_list\":"sv);
  if (d.DiskList) {
    out.push_back('[');
    for (size_t i = 0; i < d.DiskList->size(); ++i) {
      if (i) out.push_back(',');
      writeDiskItem(out, (*d.DiskList)[i]);
    }
    out.push_back(']');
  } else {
    out.append("null"sv);
  }
  out.append(",\"combined\":{"sv);
  writeDiskBasicsMembers(out, d.Combined);
  out.append("}}"sv);
}

void writeProcess(std::string& out, const DataProcess& p) {
  member(out, "{\"command\":"sv, p.Command);
  member(out, ",\"name\":"sv, p.Name);
  member(out, ",\"user\":"sv, p.User);
  member(out, ",\"count\":"sv, p.Count);
  member(out, ",\"rss\":"sv, p.RSS);
  member(out, ",\"age\":"sv, p.Age);
  member(out, ",\"cpu\":"sv, p.CPUInstant);
  member(out, ",\"io_read_chars\":"sv, p.IOReadCharsInstant);
  member(out, ",\"io_write_chars\":"sv, p.IOWriteCharsInstant);
  member(out, ",\"io_read_bytes\":"sv, p.IOReadBytesInstant);
  member(out, ",\"io_write_bytes\":"sv, p.IOWriteBytesInstant);
  out.push_back('}');
}

void writePorts(std::string& out, const DataPorts& p) {
  out.append("{\"listen\":["sv);
  for (size_t i = 0; i < p.Listen.size(); ++i) {
    const DataPortsListenItem& l = p.Listen[i];
    if (i) out.push_back(',');
    member(out, "{\"user\":"sv, l.User);
    member(out, ",\"name\":"sv, l.Name);
    member(out, ",\"type\":"sv, l.Type);
    // An address text holds only hex digits, dots and colons: no escaping.
    out.append(",\"addr\":\""sv);
    l.SrcAddr.AppendTo(out);
    out.push_back('"');
    member(out, ",\"port\":"sv, l.SrcPort);
    out.push_back('}');
  }
  out.append("],\"active\":["sv);
  for (size_t i = 0; i < p.Active.size(); ++i) {
    const DataPortsActiveItem& a = p.Active[i];
    if (i) out.push_back(',');
    member(out, "{\"user\":"sv, a.User);
    member(out, ",\"name\":"sv, a.Name);
    member(out, ",\"count\":"sv, a.Count);
    out.push_back('}');
  }
  out.append("]}"sv);
}

void writeSysInfo(std::string& out, const DataSystemInfo& s) {
  member(out, "{\"cpu_label\":"sv, s.CpuLabel);
  member(out, ",\"kernel_label\":"sv, s.KernelLabel);
  member(out, ",\"os_dist_label\":"sv, s.OsDistLabel);
  member(out, ",\"os_version_label\":"sv, s.OsVersionLabel);
  member(out, ",\"app_apache_version\":"sv, s.AppApacheVersion);
  member(out, ",\"app_nginx_version\":"sv, s.AppNginxVersion);
  member(out, ",\"app_mysql_version\":"sv, s.AppMysqlVersion);
  member(out, ",\"app_pgsql_version\":"sv, s.AppPgsqlVersion);
  member(out, ",\"mem_real_size\":"sv, s.RealMemorySize);
  member(out, ",\"mem_real_used\":"sv, s.RealMemoryUsed);
  member(out, ",\"mem_swap_size\":"sv, s.SwapMemorySize);
  member(out, ",\"mem_swap_used\":"sv, s.SwapMemoryUsed);
  member(out, ",\"disk_total_size\":"sv, s.DiskTotalSize);
  member(out, ",\"disk_total_used\":"sv, s.DiskTotalUsed);
  out.push_back('}');
}

void writeApache(std::string& out, const DataAppApache& a) {
  member(out, "{\"total_access_count\":"sv, a.TotalAccessCountInstant);
  member(out, ",\"total_byte_count\":"sv, a.TotalByteCountInstant);
  member(out, ",\"version\":"sv, a.Version);
  member(out, ",\"workers_waiting\":"sv, a.WorkersWaiting);
  member(out, ",\"workers_reading\":"sv, a.WorkersReading);
  member(out, ",\"workers_writing\":"sv, a.WorkersWriting);
  out.push_back('}');
}

void writeNginx(std::string& out, const DataAppNginx& n) {
  member(out, "{\"total_access_count\":"sv, n.TotalAccessCountInstant);
  member(out, ",\"conn_accepted\":"sv, n.ConnAcceptedInstant);
  member(out, ",\"conn_handled\":"sv, n.ConnHandledInstant);
  member(out, ",\"conn_active\":"sv, n.ConnActiveInstant);
  member(out, ",\"version\":"sv, n.Version);
  member(out, ",\"workers_waiting\":"sv, n.WorkersWaiting);
  member(out, ",\"workers_reading\":"sv, n.WorkersReading);
  member(out, ",\"workers_writing\":"sv, n.WorkersWriting);
  out.push_back('}');
}

void writeMysql(std::string& out, const DataAppMysql& m) {
  member(out, "{\"version\":"sv, m.Version);
  // std::map<std::string> orders by unsigned bytes, as the document needs.
  out.append(",\"values\":{"sv);
  bool first = true;
  for (const auto& [name, value] : m.Instant) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, name);
    out.push_back(':');
    AppendJsonU64(out, value);
  }
  out.append("}}"sv);
}

void writePgsql(std::string& out, const DataAppPgsql& g) {
  member(out, "{\"version\":"sv, g.Version);
  member(out, ",\"seq_scan\":"sv, g.SeqScanInstant);
  member(out, ",\"idx_scan\":"sv, g.IdxScanInstant);
  member(out, ",\"rows_seq_scan_select\":"sv, g.RowsSeqFetchInstant);
  member(out, ",\"rows_idx_scan_select\":"sv, g.RowsIdxFetchInstant);
  member(out, ",\"rows_select\":"sv, g.RowsSelectInstant);
  member(out, ",\"rows_insert\":"sv, g.RowsInsertInstant);
  member(out, ",\"rows_update\":"sv, g.RowsUpdateInstant);
  member(out, ",\"rows_delete\":"sv, g.RowsDeleteInstant);
  out.push_back('}');
}

// Writes ",\"key\":" and the section, or null when it is absent.
template <typename T, typename F>
void optionalSection(std::string& out, std::string_view key, const std::optional<T>& section, F write) {
  out.append(key);
  if (section) {
    write(out, *section);
  } else {
    out.append("null"sv);
  }
}

// A rough size of the document, so that one reservation usually suffices.
size_t estimateSize(const Data& d) {
  size_t n = 2048;
  if (d.Cpu) n += d.Cpu->CpuList.size() * 64;
  if (d.Network) n += d.Network->Interface.size() * 64;
  if (d.Disk && d.Disk->DiskList) n += d.Disk->DiskList->size() * 320;
  if (d.Processes) {
    for (const DataProcess& p : *d.Processes) n += 200 + p.Command.size() + p.Name.size() + p.User.size();
  }
  if (d.Ports) n += d.Ports->Listen.size() * 100 + d.Ports->Active.size() * 64;
  if (d.AppMysql) n += d.AppMysql->Instant.size() * 48;
  return n;
}

void writeData(std::string& out, const Data& d) {
  member(out, "{\"ticks\":"sv, d.TicksPerSecond);
  member(out, ",\"uptime\":"sv, d.UptimeTicks);
  optionalSection(out, ",\"network\":"sv, d.Network, writeNetwork);
  optionalSection(out, ",\"memory\":"sv, d.Memory, writeMemory);
  optionalSection(out, ",\"cpu\":"sv, d.Cpu, writeCpu);
  optionalSection(out, ",\"disk\":"sv, d.Disk, writeDisk);
  optionalSection(out, ",\"processes\":"sv, d.Processes,
                  [](std::string& o, const std::vector<DataProcess>& list) {
                    o.push_back('[');
                    for (size_t i = 0; i < list.size(); ++i) {
                      if (i) o.push_back(',');
                      writeProcess(o, list[i]);
                    }
                    o.push_back(']');
                  });
  optionalSection(out, ",\"ports\":"sv, d.Ports, writePorts);
  optionalSection(out, ",\"sysinfo\":"sv, d.SysInfo, writeSysInfo);
  // The application sections are left out, not null, when absent.
  if (d.AppApache) {
    out.append(",\"app_apache\":"sv);
    writeApache(out, *d.AppApache);
  }
  if (d.AppNginx) {
    out.append(",\"app_nginx\":"sv);
    writeNginx(out, *d.AppNginx);
  }
  if (d.AppMysql) {
    out.append(",\"app_mysql\":"sv);
    writeMysql(out, *d.AppMysql);
  }
  if (d.AppPgsql) {
    out.append(",\"app_pgsql\":"sv);
    writePgsql(out, *d.AppPgsql);
  }
  out.append(",\"when\":"sv);
  AppendJsonI64(out, d.WhenSeconds);
  member(out, ",\"duration\":"sv, d.DurationMillis);
  out.push_back('}');
}

}  // namespace

Status WritePostDataJson(const PostData& post, std::string& out) {
  out.clear();
  const Data* d = post.Payload;
  // The load average is the only float sent; JSON has no form for NaN or
  // infinity, so such a sample is not written at all.
  if (d && d->Cpu && !std::isfinite(d->Cpu->LoadAvg)) {
    return Error{"cannot write the sample as JSON: load average is not a finite number"};
  }
  const size_t want = 256 + post.Node.size() + post.Auth.size() + (d ? estimateSize(*d) : 0);
  if (out.capacity() < want) out.reserve(want);
  out.append("{\"version\":"sv);
  AppendJsonI64(out, post.Version);
  member(out, ",\"node\":"sv, post.Node);
  member(out, ",\"auth\":"sv, post.Auth);
  out.append(",\"payload\":"sv);
  if (d) {
    writeData(out, *d);
  } else {
    out.append("null"sv);
  }
  out.push_back('}');
  return Status::Ok();
}

}  // namespace norvane
