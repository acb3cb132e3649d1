// /proc/net/tcp, tcp6, udp and udp6 (one text, read as each type): every
// socket kept has an inode, addresses of 4 or 16 bytes, and is listening
// exactly when its remote end is unspecified with port 0. Each field also
// goes through the address and the descriptor-link parsers.
#include "agent/data/data_std_processes_ports.h"
#include "agent/utils/text.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;
using processes_ports::DataNetworkList;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  const bool flip = fuzz::TakeInt<uint8_t>(in) & 1;
  DataNetworkList list;
  list.needFlip = flip;
  for (std::string_view t : {"tcp", "tcp6", "udp", "udp6"}) list.loadText(t, in);
  Data d;
  d.Ports.emplace();
  for (const auto& [inode, e] : list.networkByINode) {
    FUZZ_CHECK(inode != 0);
    FUZZ_CHECK(e.srcAddr.size == 4 || e.srcAddr.size == 16);
    FUZZ_CHECK(e.dstAddr.size == 4 || e.dstAddr.size == 16);
    FUZZ_CHECK(e.isListening == (e.dstAddr.IsUnspecified() && e.dstPort == 0));
    d.Ports->Listen.push_back({"user", "name", std::string(e.t), e.srcAddr, e.srcPort});
  }
  // Every field of the text as an address column on its own.
  for (std::string_view field : SplitFields(in)) {
    const Result<processes_ports::SocketAddress> a = list.parse(field);
    if (a.ok()) FUZZ_CHECK(a->addr.size == 4 || a->addr.size == 16);
    // Descriptor link targets, "socket:[N]".
    if (const std::optional<uint64_t> inode = processes_ports::socketInode(field)) {
      FUZZ_CHECK(field.starts_with("socket:[") && field.ends_with("]"));
      FUZZ_CHECK(ParseU64(field.substr(8, field.size() - 9)) == inode);
    }
  }
  FUZZ_CHECK(fuzz::CheckDocument(d, {"ports", "listen"}) == list.networkByINode.size());
  return 0;
}
