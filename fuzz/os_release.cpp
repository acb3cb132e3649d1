// /etc/os-release: the labels are values of NAME and VERSION_ID lines, each
// a part of one line, and write as valid JSON.
#include "agent/data/data_std_sysinfo.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  Data d;
  DataSystemInfo& info = d.SysInfo.emplace();
  ParseOsRelease(text, info);
  for (const std::string* s : {&info.OsDistLabel, &info.OsVersionLabel}) {
    FUZZ_CHECK(s->find('\n') == std::string::npos);
    FUZZ_CHECK(text.find(*s) != std::string_view::npos);
  }
  if (!info.OsDistLabel.empty()) FUZZ_CHECK(text.find("NAME=") != std::string_view::npos);
  if (!info.OsVersionLabel.empty()) FUZZ_CHECK(text.find("VERSION_ID=") != std::string_view::npos);
  (void)fuzz::CheckDocument(d);
  return 0;
}
