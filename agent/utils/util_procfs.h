// Reading kernel text files under /proc: whole files with figure lookup by
// an expression prefix, and the uptime.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/utils/hostfs.h"
#include "common/result.h"

namespace norvane {

// The complete text of one file under /proc, as read.
class ProcFSFile {
 public:
  explicit ProcFSFile(std::string slurp) : slurp(std::move(slurp)) {}

  const std::string& GetAsString() const { return slurp; }
  // Pieces between line feeds (views into the text).
  std::vector<std::string_view> GetAsLines() const;
  // The digits after the leftmost match of prefix + "\s+"; 0 and success
  // when nothing matches, 0 and an error when the digits overflow 64 bits.
  Result<uint64_t> GetNumberValue(std::string_view prefix) const;
  // The rest of the line after the leftmost match of prefix + "\s+", trimmed;
  // "" when nothing matches.
  std::string GetStringValue(std::string_view prefix) const;

  std::string slurp;
};

// Reads "/proc/<name>" below the host's root.
Result<ProcFSFile> ReadProcFSFile(std::string_view name, const HostFS& fs = DefaultHost().fs);

// Whole seconds of the first field of /proc/uptime, 0 when unreadable.
uint64_t ReadUptime(const HostFS& fs);

}  // namespace norvane
