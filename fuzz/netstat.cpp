// /proc/net/netstat: only the IPv4 totals change, and they come from an
// "IpExt:" line.
#include "agent/data/data_std_network.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  DataNetworkIp46 ip;
  ip.RxIP6Cumulative = 7;
  ip.TxIP6Cumulative = 8;
  ParseNetstat(text, ip);
  FUZZ_CHECK(ip.RxIP6Cumulative == 7 && ip.TxIP6Cumulative == 8);
  FUZZ_CHECK(ip.RxIP4Instant == 0 && ip.TxIP4Instant == 0);
  if (ip.RxIP4Cumulative != 0 || ip.TxIP4Cumulative != 0) FUZZ_CHECK(text.find("IpExt:") != std::string_view::npos);
  return 0;
}
