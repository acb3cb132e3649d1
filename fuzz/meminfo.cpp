// /proc/meminfo: the section agrees with the lookups it is made of.
#include "agent/data/data_std_memory.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ProcFSFile f{std::string(fuzz::AsText(data, size))};
  const DataMemory m = ParseMemInfo(f);
  auto kib = [&f](std::string_view key) {
    Result<uint64_t> v = f.GetNumberValue(key);
    return v.ok() ? *v : 0;
  };
  FUZZ_CHECK(m.RealFree == kib("MemFree:") << 10);
  FUZZ_CHECK(m.RealBuffers == kib("Buffers:") << 10);
  FUZZ_CHECK(m.RealCache == kib("Cached:") << 10);
  FUZZ_CHECK(m.SwapFree == kib("SwapFree:") << 10);
  FUZZ_CHECK(m.RealUsed == (kib("MemTotal:") - kib("MemFree:")) << 10);
  Data d;
  d.Memory = m;
  (void)fuzz::CheckDocument(d);
  return 0;
}
