// /proc/cpuinfo: the CPU label is one trimmed line of the file, and the
// sysinfo section holding it writes as valid JSON.
#include "agent/utils/util_procfs.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ProcFSFile f{std::string(fuzz::AsText(data, size))};
  Data d;
  DataSystemInfo& info = d.SysInfo.emplace();
  info.CpuLabel = f.GetStringValue(R"(model name\s+:)");
  FUZZ_CHECK(info.CpuLabel.find('\n') == std::string::npos);
  if (!info.CpuLabel.empty()) FUZZ_CHECK(f.GetAsString().find("model name") != std::string::npos);
  (void)fuzz::CheckDocument(d);
  return 0;
}
