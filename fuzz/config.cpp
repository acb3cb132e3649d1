// The configuration file: any text gives settings whose keys are letters and
// underscores and whose values are single non-blank words, and writing them
// out again as a file reads back the same settings.
#include "agent/utils/util_config.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Config c;
  c.readConfigFileImpl(fuzz::AsText(data, size));
  std::string again;
  for (const auto& [key, value] : c.m) {
    FUZZ_CHECK(!key.empty());
    for (char ch : key) FUZZ_CHECK((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_');
    FUZZ_CHECK(!value.empty());
    for (char ch : value) FUZZ_CHECK(ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f' && ch != '#');
    FUZZ_CHECK(c.GetOrDefault(key, "") == value);
    again.append(key).append(" ").append(value).append("\n");
  }
  Config back;
  back.readConfigFileImpl(again);
  FUZZ_CHECK(back.m == c.m);
  return 0;
}
