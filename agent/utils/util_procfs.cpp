// Kernel text files under /proc: ProcFSFile and the uptime.
#include "agent/utils/util_procfs.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "agent/utils/regex.h"
#include "agent/utils/text.h"

namespace norvane {

std::vector<std::string_view> ProcFSFile::GetAsLines() const { return SplitLines(slurp); }

Result<uint64_t> ProcFSFile::GetNumberValue(std::string_view prefix) const {
  const RE2& re = CachedRegex(std::string(prefix) + R"(\s+(\d+))");
  if (!re.ok()) return Error{"invalid expression: " + re.error()};
  re2::StringPiece digits;
  if (!RE2::PartialMatch(slurp, re, &digits)) return uint64_t{0};
  auto v = ParseU64(std::string_view(digits.data(), digits.size()));
  if (!v) {
    return Error{"parsing \"" + std::string(digits.data(), digits.size()) + "\": value out of range"};
  }
  return *v;
}

std::string ProcFSFile::GetStringValue(std::string_view prefix) const {
  const RE2& re = CachedRegex(std::string(prefix) + R"(\s+(.+))");
  re2::StringPiece rest;
  if (!re.ok() || !RE2::PartialMatch(slurp, re, &rest)) return {};
  return std::string(TrimSpace(std::string_view(rest.data(), rest.size())));
}

Result<ProcFSFile> ReadProcFSFile(std::string_view name, const HostFS& fs) {
  auto text = fs.ReadFile(JoinPath("/proc", name));
  if (!text.ok()) return text.error();
  return ProcFSFile(std::move(text).value());
}

uint64_t ReadUptime(const HostFS& fs) {
  auto text = fs.ReadFile("/proc/uptime");
  if (!text.ok()) return 0;
  const std::string_view field = FieldAt(*text, 0);
  double v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return 0;
  // Only a value a 64-bit counter can hold is taken.
  if (!std::isfinite(v) || v < 0 || v >= 18446744073709551616.0) return 0;
  return static_cast<uint64_t>(v);
}

}  // namespace norvane
