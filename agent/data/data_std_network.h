// Interface traffic from /proc/net/dev, the MAC address from /sys/class/net
// and the host-wide IP byte totals from /proc/net/netstat and /proc/net/snmp6.
#pragma once

#include <string_view>
#include <vector>

#include "common/data.h"

namespace norvane {

// What /proc/net/dev gives.
struct NetDevTraffic {
  std::vector<DataNetworkItem> Interface;  // interfaces with traffic, in file order
  DataNetworkItem Combined;                // "combined": sums without loopback
  // The first listed interface that is not loopback (a view into the text),
  // whose address stands in for eth0's; empty when there is none.
  std::string_view Fallback;
};

// Parses a /proc/net/dev text.
NetDevTraffic ParseNetDev(std::string_view text);
// Sets the IPv4 byte totals from the last "IpExt:" line of a /proc/net/netstat
// text that has enough fields.
void ParseNetstat(std::string_view text, DataNetworkIp46& ip);
// Sets the IPv6 byte totals from the "Ip6InOctets" and "Ip6OutOctets" lines of
// a /proc/net/snmp6 text.
void ParseSnmp6(std::string_view text, DataNetworkIp46& ip);

}  // namespace norvane
