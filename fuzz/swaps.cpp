// /proc/swaps, read twice: swap partitions for the disk section, swap files
// for the host totals. No line counts in both.
#include "agent/data/data_std_disk.h"
#include "agent/data/data_std_sysinfo.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const SwapTable parts = ParseSwapPartitions(text);
  for (const auto& [name, dev] : parts) {
    FUZZ_CHECK(name == dev.DevName);
    FUZZ_CHECK(dev.Size % 1024 == 0 && dev.Used % 1024 == 0);
    FUZZ_CHECK(text.find(name) != std::string_view::npos);
  }
  const SwapFileTotals files = ParseSwapFiles(text);
  FUZZ_CHECK(files.Size % 1024 == 0 && files.Used % 1024 == 0);
  if (files.Size != 0 || files.Used != 0) FUZZ_CHECK(text.find("file") != std::string_view::npos);
  return 0;
}
