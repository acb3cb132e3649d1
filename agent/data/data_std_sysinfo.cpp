// The host-information collector: CPU model, kernel, distribution and the
// totals of the sample's memory, swap and disk sections.
#include "agent/data/data_std_sysinfo.h"

#include <cerrno>
#include <vector>

#include "agent/data/collectors.h"
#include "agent/utils/text.h"
#include "agent/utils/util_data.h"
#include "agent/utils/util_procfs.h"

namespace norvane {

void ParseOsRelease(std::string_view text, DataSystemText& out) {
  for (std::string_view line : SplitLines(text)) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // Key and value as they stand: no trimming, no unescaping.
    const std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "NAME") {
      out.OsDistLabel = value;
    } else if (key == "VERSION_ID") {
      out.OsVersionLabel = value;
    }
  }
}

Status GetDataSysInfo(Data& data, const Host& host) {
  CycleReads reads;
  return GetDataSysInfo(data, host, reads);
}

Status GetDataSysInfo(Data& data, const Host& host, CycleReads& reads) {
  DataSystemInfo& info = data.SysInfo.emplace();
  // Without a memory section the real-memory totals stay 0.
  if (data.Memory) {
    info.RealMemorySize = data.Memory->RealUsed + data.Memory->RealFree;
    info.RealMemoryUsed = data.Memory->RealUsed;
  }
  // Swap partitions reach the swap totals as mounted swap items.
  if (data.Disk && data.Disk->DiskList) {
    for (const DataDiskItem& item : *data.Disk->DiskList) {
      if (!item.IsMounted) continue;
      if (item.IsSwap) {
        info.SwapMemorySize += item.BytesTotal;
        info.SwapMemoryUsed += item.BytesTotal - item.BytesFree;
      } else {
        info.DiskTotalSize += item.BytesTotal;
        info.DiskTotalUsed += item.BytesTotal - item.BytesFree;
      }
    }
  }
  const SwapFileTotals& files = reads.Swaps(host.fs).files;
  info.SwapMemorySize += files.Size;
  info.SwapMemoryUsed += files.Used;

  auto cpuinfo = ReadProcFSFile("cpuinfo", host.fs);
  if (!cpuinfo.ok()) return cpuinfo.status();
  info.CpuLabel = cpuinfo->GetStringValue(R"(model name\s+:)");

  if (auto u = host.platform->Uname(); u.ok()) {
    info.KernelLabel = ConvertCharsToString(u->sysname);
    info.KernelLabel.push_back(' ');
    info.KernelLabel.append(ConvertCharsToString(u->release));
  }

  // os-release(5): /usr/lib/os-release serves when /etc/os-release does not
  // exist (a dangling /etc link included).
  auto os_release = host.fs.ReadFile("/etc/os-release");
  if (!os_release.ok() && os_release.error().code == ENOENT) {
    os_release = host.fs.ReadFile("/usr/lib/os-release");
  }
  if (!os_release.ok()) return os_release.status();
  ParseOsRelease(*os_release, info);
  return Status::Ok();
}

}  // namespace norvane
