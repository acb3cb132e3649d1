// /proc/net/snmp6: only the IPv6 totals change, and they come from the two
// octet lines.
#include "agent/data/data_std_network.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  DataNetworkIp46 ip;
  ip.RxIP4Cumulative = 7;
  ip.TxIP4Cumulative = 8;
  ParseSnmp6(text, ip);
  FUZZ_CHECK(ip.RxIP4Cumulative == 7 && ip.TxIP4Cumulative == 8);
  if (ip.RxIP6Cumulative != 0) FUZZ_CHECK(text.find("Ip6InOctets") != std::string_view::npos);
  if (ip.TxIP6Cumulative != 0) FUZZ_CHECK(text.find("Ip6OutOctets") != std::string_view::npos);
  return 0;
}
