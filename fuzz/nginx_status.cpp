// nginx's stub_status page and the reply's Server header, joined by the part
// separator: the version is the header, and the section writes as valid
// JSON.
#include "agent/data/data_app_web.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = fuzz::SplitParts(fuzz::AsText(data, size), 2);
  Data d;
  const DataAppNginx& n = d.AppNginx.emplace(ParseNginxStatus(parts[0], parts[1]));
  FUZZ_CHECK(n.Version == parts[1]);
  FUZZ_CHECK(n.TotalAccessCountInstant == 0 && n.ConnAcceptedInstant == 0 && n.ConnHandledInstant == 0);
  FUZZ_CHECK(fuzz::CheckDocument(d, {"app_nginx"}) > 0);
  return 0;
}
