// /proc/uptime on a scratch root: whole seconds of the first field, never
// more than it says.
#include <charconv>
#include <cmath>

#include "agent/utils/util_procfs.h"
#include "agent/utils/text.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  fuzz::Scratch().Write("/proc/uptime", text);
  const uint64_t up = ReadUptime(HostFS(fuzz::Scratch().root()));
  if (up == 0) return 0;
  const std::string_view first = FieldAt(text, 0);
  double v = 0;
  const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), v);
  FUZZ_CHECK(ec == std::errc() && end == first.data() + first.size());
  FUZZ_CHECK(static_cast<double>(up) <= v && v < 18446744073709551616.0);
  return 0;
}
