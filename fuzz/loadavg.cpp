// /proc/loadavg: always a finite number, which the writer can write.
#include <cmath>

#include "agent/data/data_std_cpu.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const double load = ParseLoadAvg(fuzz::AsText(data, size));
  FUZZ_CHECK(std::isfinite(load));
  Data d;
  d.Cpu.emplace().LoadAvg = load;
  (void)fuzz::CheckDocument(d);
  return 0;
}
