// Apache's "server-status?auto" page and the reply's Server header, joined
// by the part separator: workers counted are scoreboard characters, and the
// section writes as valid JSON.
#include "agent/data/data_app_web.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = fuzz::SplitParts(fuzz::AsText(data, size), 2);
  const std::string_view body = parts[0];
  Data d;
  const DataAppApache& a = d.AppApache.emplace(ParseApacheStatus(body, parts[1]));
  FUZZ_CHECK(a.WorkersWaiting + a.WorkersReading + a.WorkersWriting <= body.size());
  FUZZ_CHECK(a.TotalAccessCountInstant == 0 && a.TotalByteCountInstant == 0);
  FUZZ_CHECK(fuzz::CheckDocument(d, {"app_apache"}) > 0);
  return 0;
}
