// The MySQL and PostgreSQL probes against fake servers on loopback: down,
// silent before or after the login, asking for a local file, or dropping the
// connection in the middle of a result.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/utils/handles.h"
#include "agent/utils/text.h"
#include "tests/integration/db_probe_support.h"
#include "tests/support/loopback_server.h"
#include "tests/support/mysql_port.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

using namespace testing;
using std::chrono::seconds;

// Keeps a connection open, dropping what arrives, until the client or the
// server ends it.
constexpr std::chrono::milliseconds kHoldOpen{60000};

// ---------------------------------------------------------------------------
// MySQL wire protocol, just enough for a fake server.

std::string mysqlPacket(uint8_t seq, std::string_view payload) {
  std::string p;
  uint32_t n = static_cast<uint32_t>(payload.size());
  p.push_back(static_cast<char>(n & 0xff));
  p.push_back(static_cast<char>((n >> 8) & 0xff));
  p.push_back(static_cast<char>((n >> 16) & 0xff));
  p.push_back(static_cast<char>(seq));
  p.append(payload);
  return p;
}

bool readMysqlPacket(LoopbackConnection& c, uint8_t* seq, std::string* payload,
                     std::chrono::milliseconds limit = seconds(10)) {
  unsigned char h[4];
  if (!c.ReadFull(reinterpret_cast<char*>(h), 4, limit)) return false;
  size_t n = h[0] | (h[1] << 8) | (h[2] << 16);
  *seq = h[3];
  payload->assign(n, '\0');
  return n == 0 || c.ReadFull(payload->data(), n, limit);
}

// Greets like a MariaDB server asking for mysql_native_password, takes any
// login, and returns the client's first command; false when the client left.
bool fakeMysqlLogin(LoopbackConnection& c, std::string* command) {
  std::string g;
  g.push_back(10);
  g.append("5.5.5-10.11.0-fake");
  g.push_back('\0');
  g.append("\x01\x00\x00\x00", 4);  // connection id
  g.append("abcdefgh");             // scramble, first part
  g.push_back('\0');
  g.append("\x8f\xa2", 2);  // capabilities: protocol 4.1, secure connection, local files, ...
  g.push_back(0x21);        // utf8
  g.append("\x02\x00", 2);  // status: autocommit
  g.append("\x0a\x00", 2);  // capabilities: multi results, plugin auth
  g.push_back(21);
  g.append(std::string(10, '\0'));
  g.append("ijklmnopqrst");
  g.push_back('\0');
  g.append("mysql_native_password");
  g.push_back('\0');
  if (!c.Write(mysqlPacket(0, g))) return false;
  uint8_t seq = 0;
  std::string reply;
  if (!readMysqlPacket(c, &seq, &reply)) return false;
  if (!c.Write(mysqlPacket(static_cast<uint8_t>(seq + 1), std::string("\x00\x00\x00\x02\x00\x00\x00", 7)))) {
    return false;
  }
  return readMysqlPacket(c, &seq, command);
}

// ---------------------------------------------------------------------------
// MySQL probe without a real server: down, silent, or asking for a file.
// These need 127.0.0.1:3306 free.

class MysqlProbeNoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    holdMysqlPortLock();
    UniqueFd probe(ListenOnLoopback(3306));
    ASSERT_GE(probe.get(), 0) << "127.0.0.1:3306 is taken (" << std::strerror(errno)
                              << "): the MySQL probe tests need that port free";
  }
};

TEST_F(MysqlProbeNoServerTest, ServerDownGivesBothMessagesEveryCycle) {
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    ProbeRun r = RunMysqlProbe(MysqlConfig("probe", "secret"));
    EXPECT_TRUE(r.status);
    auto [e1, e2] = BothQueryErrors(r.out);
    EXPECT_NE(e1.find("Can't connect"), std::string::npos) << r.out;
    EXPECT_NE(e2.find("Can't connect"), std::string::npos) << r.out;
    ASSERT_TRUE(r.data.AppMysql);
    EXPECT_EQ(*r.data.AppMysql, DataAppMysql{});
  }
}

TEST_F(MysqlProbeNoServerTest, ServerThatNeverGreetsIsBounded) {
  // The kernel completes the TCP handshake; nobody ever reads or writes.
  UniqueFd listener(ListenOnLoopback(3306));
  ASSERT_GE(listener.get(), 0);
  ProbeRun r = RunMysqlProbe(MysqlConfig("probe", "secret"));
  EXPECT_TRUE(r.status);
  // Two login attempts (one per query), each bounded by the connect time-out.
  EXPECT_LT(r.took, seconds(15));
  auto [e1, e2] = BothQueryErrors(r.out);
  EXPECT_FALSE(e1.empty()) << r.out;
  EXPECT_FALSE(e2.empty()) << r.out;
  ASSERT_TRUE(r.data.AppMysql);
  EXPECT_EQ(*r.data.AppMysql, DataAppMysql{});
}

TEST_F(MysqlProbeNoServerTest, ServerSilentAfterLoginIsBounded) {
  std::atomic<int> queries{0};
  LoopbackServer server(LoopbackServer::ConnectionHandler([&](LoopbackConnection& c) {
                          std::string command;
                          if (fakeMysqlLogin(c, &command) && !command.empty() && command[0] == 0x03) ++queries;
                          c.DrainUntilClosed(kHoldOpen);
                        }),
                        LoopbackServerOptions().Port(3306).HoldConnections());
  ProbeRun r = RunMysqlProbe(MysqlConfig("probe", "secret"));
  server.Down();
  EXPECT_TRUE(r.status);
  EXPECT_GE(queries.load(), 1);
  EXPECT_LT(r.took, seconds(15));
  std::vector<std::string> l = Lines(r.out);
  ASSERT_GE(l.size(), 1u) << r.out;
  EXPECT_TRUE(StartsWith(l[0], kRows1)) << r.out;
  ASSERT_TRUE(r.data.AppMysql);
  EXPECT_EQ(*r.data.AppMysql, DataAppMysql{});
}

TEST_F(MysqlProbeNoServerTest, ServerCannotReadLocalFiles) {
  // Whoever listens on the port could answer the status query with a LOAD
  // DATA LOCAL request; the agent must not send the file.
  TempDir dir;
  const std::string secret = dir.Write("secret.txt", "TOP-SECRET-CONTENT\n");
  std::string received;
  std::mutex mu;
  LoopbackServer server(LoopbackServer::ConnectionHandler([&](LoopbackConnection& c) {
                          std::string command;
                          if (!fakeMysqlLogin(c, &command)) return;
                          if (!c.Write(mysqlPacket(1, "\xfb" + secret))) return;
                          uint8_t seq = 0;
                          std::string payload;
                          while (readMysqlPacket(c, &seq, &payload, seconds(1))) {
                            std::lock_guard<std::mutex> lock(mu);
                            received += payload;
                            if (payload.empty()) break;
                          }
                          shutdown(c.fd(), SHUT_RDWR);
                        }),
                        LoopbackServerOptions().Port(3306).HoldConnections());
  ProbeRun r = RunMysqlProbe(MysqlConfig("probe", "secret"));
  server.Down();
  EXPECT_TRUE(r.status);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(received.find("TOP-SECRET"), std::string::npos) << received;
  auto [e1, e2] = BothQueryErrors(r.out);
  EXPECT_FALSE(e1.empty()) << r.out;
  ASSERT_TRUE(r.data.AppMysql);
  EXPECT_EQ(*r.data.AppMysql, DataAppMysql{});
}

// A MySQL text-protocol column definition of a string column.
std::string mysqlColumn(std::string_view name) {
  auto lenenc = [](std::string_view s) {
    return std::string(1, static_cast<char>(s.size())) + std::string(s);
  };
  std::string c = lenenc("def") + lenenc("") + lenenc("") + lenenc("") + lenenc(name) + lenenc("");
  c.append("\x0c\x21\x00\x00\x01\x00\x00\xfd\x00\x00\x00\x00\x00", 13);
  return c;
}

TEST_F(MysqlProbeNoServerTest, ConnectionLostMidResultKeepsTheRowsRead) {
  LoopbackServer server(LoopbackServer::ConnectionHandler([&](LoopbackConnection& c) {
    std::string command;
    if (!fakeMysqlLogin(c, &command)) return;
    // Two columns, one row, then the connection drops before the end of the rows.
    std::string reply = mysqlPacket(1, "\x02") + mysqlPacket(2, mysqlColumn("Variable_name")) +
                        mysqlPacket(3, mysqlColumn("Value")) +
                        mysqlPacket(4, std::string("\xfe\x00\x00\x02\x00", 5)) +
                        mysqlPacket(5, std::string("\x0a") + "Com_select" + "\x02" + "42");
    c.Write(reply);
    shutdown(c.fd(), SHUT_RDWR);
  }), LoopbackServerOptions().Port(3306).HoldConnections());
  ProbeRun r = RunMysqlProbe(MysqlConfig("probe", "secret"));
  server.Down();
  EXPECT_TRUE(r.status);
  ASSERT_TRUE(r.data.AppMysql);
  EXPECT_EQ(r.data.AppMysql->Cumulative, (std::map<std::string, uint64_t>{{"Com_select", 42}}));
  // No message for the status query; the version query then fails.
  std::vector<std::string> l = Lines(r.out);
  ASSERT_EQ(l.size(), 1u) << r.out;
  EXPECT_TRUE(StartsWith(l[0], kRows2)) << r.out;
  EXPECT_EQ(r.data.AppMysql->Version, "");
}


// ---------------------------------------------------------------------------
// PostgreSQL servers that stop answering.

TEST(PgsqlProbeSilentServerTest, ServerThatNeverAnswersIsBounded) {
  UniqueFd listener(ListenOnLoopback(0));  // never accepts: the kernel completes the handshake
  ASSERT_GE(listener.get(), 0);
  ScopedEnv host("PGHOST", "127.0.0.1");
  ScopedEnv port("PGPORT", std::to_string(LocalPort(listener.get())));
  ProbeRun r = RunPgsqlProbe(PgsqlConfig("probe", "probe-pw"));
  EXPECT_FALSE(r.status);
  EXPECT_LT(r.took, seconds(10));
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.data.AppPgsql);
  EXPECT_EQ(*r.data.AppPgsql, DataAppPgsql{});
}

TEST(PgsqlProbeSilentServerTest, ServerSilentAfterLoginIsBounded) {
  std::atomic<int> queries{0};
  LoopbackServer server(LoopbackServer::ConnectionHandler([&](LoopbackConnection& c) {
    // Decline TLS and GSS requests, take the start-up message, let the
    // client in, then read its query and never answer.
    for (;;) {
      unsigned char h[8];
      if (!c.ReadFull(reinterpret_cast<char*>(h), 4, seconds(10))) return;
      uint32_t len = (uint32_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
      if (len < 8 || len > 10000) return;
      std::string body(len - 4, '\0');
      if (!c.ReadFull(body.data(), body.size(), seconds(10))) return;
      if (len == 8 &&
          (body == std::string("\x04\xd2\x16\x2f", 4) || body == std::string("\x04\xd2\x16\x30", 4))) {
        if (!c.Write("N")) return;
        continue;
      }
      break;
    }
    if (!c.Write(std::string("R\0\0\0\x08\0\0\0\0Z\0\0\0\x05I", 15))) return;
    char type = 0;
    if (c.ReadFull(&type, 1, seconds(10)) && type == 'Q') ++queries;
    c.DrainUntilClosed(kHoldOpen);
  }), LoopbackServerOptions().HoldConnections());
  ScopedEnv host("PGHOST", "127.0.0.1");
  ScopedEnv port("PGPORT", std::to_string(server.port()));
  ProbeRun r = RunPgsqlProbe(PgsqlConfig("probe", "probe-pw"));
  server.Down();
  EXPECT_EQ(queries.load(), 1);
  ASSERT_FALSE(r.status);
  EXPECT_NE(r.status.message().find("timed out"), std::string::npos) << r.status.message();
  EXPECT_LT(r.took, seconds(10));
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.data.AppPgsql);
  EXPECT_EQ(*r.data.AppPgsql, DataAppPgsql{});
}

}  // namespace
}  // namespace norvane
