// What the database probes decide without a database client: whether a
// probe runs and with which login, row handling, and whether the listener on
// the MySQL port may be given the credentials.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/data/data_std_processes_ports.h"
#include "common/data.h"
#include "common/result.h"

namespace norvane {

class MessageSink;
struct Config;

// What tells one database probe from the other before it connects.
struct DatabaseProbe {
  std::span<const std::string_view> process_names;  // any of them means the server runs
  std::string_view key_prefix;    // "mysql": the keys mysql_enabled, mysql_username, mysql_password
  std::string_view display_name;  // "MySQL", as the message names it
};

// The login a database probe makes; empty when the configuration lacks one.
struct DatabaseLogin {
  std::string user;
  std::string password;
  bool empty() const { return user.empty() || password.empty(); }
};

// The first steps both database probes take. nullopt when no process of the
// server runs, or the probe is not enabled ("<prefix>_enabled" other than
// exactly "yes"): no section then. Otherwise the probe attaches its section;
// a login that is empty has been reported, and the probe goes no further.
std::optional<DatabaseLogin> PrepareDatabaseProbe(const DatabaseProbe& probe, const Config& config,
                                                  const Data& data, MessageSink& messages);

// The TCP port the MySQL probe connects to on 127.0.0.1.
inline constexpr uint16_t kMysqlPort = 3306;

// Who listens where the MySQL probe connects.
struct MysqlListeners {
  // Listening TCP sockets on the port that a connection to 127.0.0.1
  // reaches: bound to 127.0.0.1, to 0.0.0.0, to :: or to ::ffff:127.0.0.1.
  size_t count = 0;
  // The owner of the first of them that is neither root nor server_uid.
  std::optional<uint64_t> foreign_uid;

  // The credentials may be sent: something listens, and root or the
  // server's account owns all of it. A port shared (SO_REUSEPORT) with
  // another user's socket does not pass.
  bool Trusted() const { return count > 0 && !foreign_uid; }
};

// Looks through the socket table for the listeners on the MySQL port;
// server_uid is the server account's uid, nullopt when the account is
// unknown (then only root passes).
MysqlListeners FindMysqlListeners(const processes_ports::DataNetworkList& sockets,
                                  std::optional<uint64_t> server_uid);

// Forgets the last refusal reported about the MySQL port's listener, so the
// next refusal is printed even when it is the same one.
void ResetMysqlListenerNotice();

// Files one row of the MySQL status query: the four current values by their
// exact names into Instant, everything else into Cumulative. A missing (NULL)
// column skips the row; a value that is not an unsigned decimal counts as 0.
void AddMysqlStatusRow(DataAppMysql& app, std::optional<std::string_view> name,
                       std::optional<std::string_view> value);

// The seven columns of one pg_stat_all_tables row in query order: seq_scan,
// idx_scan, seq_tup_read, idx_tup_fetch, n_tup_ins, n_tup_upd, n_tup_del;
// nullopt for NULL.
using PgsqlStatsColumns = std::array<std::optional<std::string_view>, 7>;

// Reads one statistics row and adds it to the sums (modulo 2^64). NULL counts
// as 0: tables without an index report NULL index figures. Any other value
// that is not an unsigned 64-bit decimal fails the row; nothing is added then.
Status AddPgsqlStatsRow(DataAppPgsql& app, const PgsqlStatsColumns& cols);

}  // namespace norvane
