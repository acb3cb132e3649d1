// The disk collector on a scratch root: /etc/mtab, /proc/swaps,
// /proc/diskstats and /proc/cmdline joined by the part separator. Every item
// comes from an mtab line or a swap partition, and the section writes as
// valid JSON.
#include "agent/data/collectors.h"
#include "agent/data/data_std_disk.h"
#include "agent/utils/text.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = fuzz::SplitParts(fuzz::AsText(data, size), 4);
  fuzz::Scratch().Write("/etc/mtab", parts[0]);
  fuzz::Scratch().Write("/proc/swaps", parts[1]);
  fuzz::Scratch().Write("/proc/diskstats", parts[2]);
  fuzz::Scratch().Write("/proc/cmdline", parts[3]);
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
  (void)fuzz::CheckDocument(d);
  return 0;
}
