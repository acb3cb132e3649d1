// Sample records built for tests.
#include "tests/support/records.h"

#include <gtest/gtest.h>

#include <utility>

namespace norvane::testing {

IpAddr V6(std::initializer_list<uint16_t> groups) {
  IpAddr ip;
  ip.size = 16;
  size_t i = 0;
  for (uint16_t g : groups) {
    ip.bytes[i++] = static_cast<uint8_t>(g >> 8);
    ip.bytes[i++] = static_cast<uint8_t>(g & 0xff);
  }
  return ip;
}

DataAppApache ApacheSection(uint64_t accesses, uint64_t bytes, std::string version, uint64_t waiting,
                            uint64_t reading, uint64_t writing) {
  DataAppApache a;
  a.TotalAccessCountCumulative = accesses;
  a.TotalByteCountCumulative = bytes;
  a.Version = std::move(version);
  a.WorkersWaiting = waiting;
  a.WorkersReading = reading;
  a.WorkersWriting = writing;
  return a;
}

DataAppNginx NginxSection(uint64_t active, uint64_t accepted, uint64_t handled, uint64_t requests,
                          uint64_t reading, uint64_t writing, uint64_t waiting, std::string version) {
  DataAppNginx n;
  n.ConnActiveInstant = active;
  n.ConnAcceptedCumulative = accepted;
  n.ConnHandledCumulative = handled;
  n.TotalAccessCountCumulative = requests;
  n.WorkersReading = reading;
  n.WorkersWriting = writing;
  n.WorkersWaiting = waiting;
  n.Version = std::move(version);
  return n;
}

Data SampleWithProcesses(const std::vector<std::string>& names, const std::string& user) {
  Data d;
  d.Processes.emplace();
  for (const auto& n : names) {
    DataProcess p;
    p.Name = n;
    p.User = user;
    p.Count = 1;
    d.Processes->push_back(p);
  }
  return d;
}

std::string SocketTable(const std::vector<SocketRow>& rows, uint64_t first_inode) {
  std::string t =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  for (const SocketRow& r : rows) {
    const std::string remote = r.local.size() > 13 ? std::string(32, '0') + ":0000" : "00000000:0000";
    t += "   0: " + r.local + " " + remote + " " + r.state + " 00000000:00000000 00:00000000 00000000 " +
         std::to_string(r.uid) + " 0 " + std::to_string(first_inode++) + " 1 0000000000000000 100 0 0 10 0\n";
  }
  return t;
}

std::unique_ptr<HttpClient> NewHttpClient() {
  auto c = HttpClient::Create();
  EXPECT_TRUE(c.ok()) << c.error().message;
  return c.ok() ? std::move(*c) : nullptr;
}

Config WebProbeConfig(const std::string& nginx_url, const std::string& apache_url) {
  Config c;
  c.m["nginx_location"] = nginx_url;
  c.m["apache_location"] = apache_url;
  return c;
}

}  // namespace norvane::testing
