#include "agent/utils/util_procfs.h"

#include <re2/re2.h>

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

}  // namespace norvane
