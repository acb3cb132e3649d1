// ProcFSFile lookups with the prefixes the collectors use: a number found is
// written in the text after its prefix, a text found is one trimmed line of
// the file.
#include <charconv>

#include "agent/utils/util_procfs.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

namespace {

constexpr std::string_view kNumberPrefixes[] = {"MemTotal:", "MemFree:",   "Buffers:",
                                                "Cached:",   "SwapTotal:", "SwapFree:"};
constexpr std::string_view kStringPrefixes[] = {R"(model name\s+:)", "Name:", "MemTotal:"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ProcFSFile f{std::string(fuzz::AsText(data, size))};
  const std::vector<std::string_view> lines = f.GetAsLines();
  FUZZ_CHECK(!lines.empty());
  size_t total = lines.size() - 1;  // the line feeds
  for (std::string_view l : lines) total += l.size();
  FUZZ_CHECK(total == size);

  for (std::string_view prefix : kNumberPrefixes) {
    Result<uint64_t> v = f.GetNumberValue(prefix);
    if (!v.ok() || *v == 0) continue;
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *v);
    FUZZ_CHECK(ec == std::errc());
    // Leading zeros may stand before the digits in the text.
    FUZZ_CHECK(f.GetAsString().find(std::string_view(buf, static_cast<size_t>(end - buf))) != std::string::npos);
    FUZZ_CHECK(f.GetAsString().find(prefix) != std::string::npos);
  }
  for (std::string_view prefix : kStringPrefixes) {
    const std::string s = f.GetStringValue(prefix);
    if (s.empty()) continue;
    FUZZ_CHECK(s.find('\n') == std::string::npos);
    FUZZ_CHECK(!isSpace(s.front()) && !isSpace(s.back()));
    FUZZ_CHECK(f.GetAsString().find(s) != std::string::npos);
  }
  return 0;
}
