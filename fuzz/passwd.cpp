// A passwd file below a host root (first 8 bytes: the user id looked up):
// a name found is the first field of a line whose third field is that id,
// and no earlier line names the id.
#include "agent/utils/root_platform.h"
#include "agent/utils/text.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

namespace {

// Field n of a passwd line, split at every colon; nullopt when missing.
std::optional<std::string_view> field(std::string_view line, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const size_t c = line.find(':');
    if (c == std::string_view::npos) return std::nullopt;
    line.remove_prefix(c + 1);
  }
  return line.substr(0, line.find(':'));
}

bool names(std::string_view line, uint64_t uid) {
  const auto name = field(line, 0);
  const auto id = field(line, 2);
  return name && !name->empty() && id && ParseU64(*id) == uid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  // Small ids most of the time, so that the text can name them.
  const uint64_t uid = fuzz::TakeInt<uint64_t>(in) % 1000;
  const std::optional<std::string> got = PasswdName(in, uid);
  std::optional<std::string> want;
  for (std::string_view line : SplitLines(in)) {
    if (names(line, uid)) {
      want = std::string(*field(line, 0));
      break;
    }
  }
  FUZZ_CHECK(got == want);
  return 0;
}
