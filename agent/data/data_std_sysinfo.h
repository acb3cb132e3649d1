// Descriptive host information: CPU model, kernel, distribution, and the
// memory, swap and disk totals of the sample.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/data.h"

namespace norvane {

// Bytes of swap space in swap files.
struct SwapFileTotals {
  uint64_t Size = 0;
  uint64_t Used = 0;
  bool operator==(const SwapFileTotals&) const = default;
};

// The swap files (type "file") of a /proc/swaps text; partitions and the
// heading are left out. Sizes are KiB with a 32-bit limit, returned in bytes.
SwapFileTotals ParseSwapFiles(std::string_view swaps);
// Sets OsDistLabel from NAME and OsVersionLabel from VERSION_ID of an
// os-release text; one pair of enclosing double quotes is removed.
void ParseOsRelease(std::string_view text, DataSystemText& out);

}  // namespace norvane
