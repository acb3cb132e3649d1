// /proc/<pid>/io: the four counters, nothing else of the record.
#include "agent/data/data_std_processes_ports.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  DataProcess item;
  processes_ports::parseIO(text, item);
  DataProcess rest = item;
  rest.IOReadCharsCumulative = rest.IOWriteCharsCumulative = 0;
  rest.IOReadBytesCumulative = rest.IOWriteBytesCumulative = 0;
  FUZZ_CHECK(rest == DataProcess{});
  if (item.IOReadBytesCumulative != 0) FUZZ_CHECK(text.find("read_bytes") != std::string_view::npos);
  return 0;
}
