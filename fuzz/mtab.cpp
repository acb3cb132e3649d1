// The disk collector on a scratch root: /etc/mtab, /proc/swaps,
// /proc/diskstats, /proc/cmdline and the sector size file of the disk sda,
// joined by the part separator. Every item comes from an mtab line or a swap
// partition, the sector size is the file's number (for sda and its
// partitions) or 512, the byte totals are sectors times sector size, and the
// section writes as valid JSON.
#include "agent/data/collectors.h"
#include "agent/data/data_std_disk.h"
#include "agent/utils/text.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = fuzz::SplitParts(fuzz::AsText(data, size), 5);
  fuzz::Scratch().Write("/etc/mtab", parts[0]);
  fuzz::Scratch().Write("/proc/swaps", parts[1]);
  fuzz::Scratch().Write("/proc/diskstats", parts[2]);
  fuzz::Scratch().Write("/proc/cmdline", parts[3]);
  fuzz::Scratch().Write("/sys/block/sda/queue/hw_sector_size", parts[4]);
  static const fuzz::FixedPlatform platform;
  const Host host{HostFS(fuzz::Scratch().root()), &platform};

  Data d;
  const Status st = GetDataDisks(d, host);
  FUZZ_CHECK(st.ok());
  FUZZ_CHECK(d.Disk.has_value());
  size_t mounts = 0;
  for (std::string_view line : SplitLines(parts[0])) {
    if (line.starts_with("/") && SplitFields(line).size() >= 2) ++mounts;
  }
  const size_t swaps = ParseSwapPartitions(parts[1]).size();
  const size_t items = d.Disk->DiskList ? d.Disk->DiskList->size() : 0;
  FUZZ_CHECK(items >= mounts && items <= mounts + swaps);
  if (d.Disk->DiskList) {
    for (const DataDiskItem& item : *d.Disk->DiskList) {
      FUZZ_CHECK(item.IsMounted);
    }
  }

  const HostFS& fs = host.fs;
  const std::optional<uint64_t> sector = ParseU64(TrimSpace(parts[4]));
  const Result<uint64_t> raw = getHwSectorSizeRaw("sda", fs);
  FUZZ_CHECK(raw.ok() == sector.has_value());
  if (sector) FUZZ_CHECK(*raw == *sector);
  FUZZ_CHECK(getHwSectorSize("sda1", fs) == sector.value_or(512));
  uint64_t read_bytes = 0, write_bytes = 0;
  for (std::string_view line : SplitLines(parts[2])) {
    if (const std::optional<DiskStatsLine> s = ParseDiskStatsLine(line)) {
      read_bytes += s->sectors_read * getHwSectorSize(s->name, fs);
      write_bytes += s->sectors_written * getHwSectorSize(s->name, fs);
    }
  }
  FUZZ_CHECK(d.Disk->Combined.ReadBytesCumulative == read_bytes);
  FUZZ_CHECK(d.Disk->Combined.WriteBytesCumulative == write_bytes);
  (void)fuzz::CheckDocument(d);
  return 0;
}
