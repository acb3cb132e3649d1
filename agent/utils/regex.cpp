// The regular-expression options and the compiled-expression cache.
#include "agent/utils/regex.h"

#include <memory>
#include <unordered_map>

namespace norvane {

RE2::Options RegexOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& CachedRegex(const std::string& pattern) {
  static std::unordered_map<std::string, std::unique_ptr<RE2>> cache;
  auto it = cache.find(pattern);
  if (it != cache.end()) return *it->second;
  auto re = std::make_unique<RE2>(pattern, RegexOptions());
  const RE2& ref = *re;
  cache.emplace(pattern, std::move(re));
  return ref;
}

}  // namespace norvane
