// The spool keys read from the configuration and checked.
#include "agent/spool_options.h"

#include <optional>
#include <string_view>

#include "agent/quote.h"
#include "agent/utils/text.h"

namespace norvane {
namespace {

// A stored value is never empty, so "" means the key is not set.
std::optional<std::string> lookup(const Config& config, std::string_view key) {
  std::string v = config.GetOrDefault(key, "");
  if (v.empty()) return std::nullopt;
  return v;
}

Error badValue(std::string_view key, const std::string& value, std::string_view why) {
  std::string msg(key);
  msg += " ";
  msg += QuoteText(value);
  msg += ": ";
  msg += why;
  return Error{msg};
}

}  // namespace

Result<SpoolOptions> ReadSpoolOptions(const Config& config) {
  SpoolOptions opts;
  if (auto v = lookup(config, "spool_max_bytes")) {
    const std::optional<uint64_t> n = ParseU64(*v);
    if (!n) return badValue("spool_max_bytes", *v, "not a whole number of bytes (0 turns the spool off)");
    opts.max_bytes = *n;
  }
  if (auto v = lookup(config, "spool_burst")) {
    const std::optional<uint64_t> n = ParseU64(*v);
    if (!n || *n < 1 || *n > kMaxSpoolBurst) {
      return badValue("spool_burst", *v, "not a whole number from 1 to " + std::to_string(kMaxSpoolBurst));
    }
    opts.burst = *n;
  }
  if (auto v = lookup(config, "spool_dir")) {
    if (v->empty() || v->front() != '/') return badValue("spool_dir", *v, "not an absolute path");
    opts.dir = *v;
  }
  return opts;
}

}  // namespace norvane
