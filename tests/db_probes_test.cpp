// The MySQL and PostgreSQL probes against private MariaDB and PostgreSQL
// servers started by the tests (loopback only, their own data directories,
// run as the services' own accounts), and against fake servers on loopback
// that stop answering.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/data/collectors.h"
#include "agent/data/data_app_db.h"
#include "agent/http_client.h"
#include "agent/utils/root_platform.h"
#include "agent/utils/text.h"
#include "agent/utils/util_config.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Tests compare this with the whole captured output, not just a part of it, so the final newline
// and the single line are both part of what is checked.
constexpr char kMysqlMissingCredentials[] =
    "Please set MySQL username and password in /etc/norvane.conf or disable with mysql_enabled: no\n";
constexpr char kPgsqlMissingCredentials[] =
    "Please set PgSQL username and password in /etc/norvane.conf or disable with pgsql_enabled: no\n";
// These two prefixes must stay char arrays: bothQueryErrors takes their length with sizeof, which
// counts the closing NUL. As a plain pointer, sizeof would give the pointer size and cut the
// messages in the wrong place.
constexpr char kRows1[] = "Error executing query for rows1: ";
constexpr char kRows2[] = "Error executing query for rows2: ";

// A user name and a password that would change a pasted "key=value"
// connection string, and need quoting in SQL.
constexpr char kOddUser[] = "o'brien \"x\" host=evil";
constexpr char kOddPassword[] = "p w'\"\\ host=127.0.0.2 port=1 dbname=postgres";

// Names of the sixteen status variables as the probe's query spells them.
const std::vector<std::string> kStatusQueryNames = {
    "Com_select",           "Com_insert",       "Com_update",        "Com_delete",
    "Slow_queries",         "Bytes_sent",       "Bytes_received",    "Connections",
    "Max_used_connections", "Aborted_Connects", "Aborted_Clients",   "Qcache_queries_in_cache",
    "Qcache_hits",          "Qcache_inserts",   "Qcache_not_cached", "Qcache_lowmem_prunes"};

// ---------------------------------------------------------------------------
// Row rules, without a server.

TEST(MysqlStatusRowTest, FilesRowsByExactName) {
  // nullopt stands for an SQL NULL and differs from the empty string: a NULL name or value drops
  // the row, while an empty value is still filed, as 0.
  struct Row {
    std::optional<std::string_view> name, value;
  };
  // Both maps are compared in full for every case, so a row filed under the wrong map fails twice:
  // once as an extra entry and once as an absent one. 18446744073709551616 is 2^64, one more than
  // uint64_t can hold, hence the expected 0; 18446744073709551615 is the largest value that still
  // parses.
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::map<std::string, uint64_t> want_instant, want_cumulative;
  } cases[] = {
      {"current values by exact name",
       {{"Max_used_connections", "7"},
        {"Slow_queries", "2"},
        {"Aborted_Connects", "3"},
        {"Aborted_Clients", "4"}},
       {{"Aborted_Clients", 4}, {"Aborted_Connects", 3}, {"Max_used_connections", 7}, {"Slow_queries", 2}},
       {}},
      {"another letter case is a running total",
       {{"Aborted_connects", "3"}, {"aborted_clients", "4"}, {"SLOW_QUERIES", "1"}},
       {},
       {{"Aborted_connects", 3}, {"SLOW_QUERIES", 1}, {"aborted_clients", 4}}},
      {"unparsable values count as 0",
       {{"Com_select", "12a"},
        {"Bytes_sent", ""},
        {"Slow_queries", "-1"},
        {"Com_insert", "18446744073709551616"}},
       {{"Slow_queries", 0}},
       {{"Bytes_sent", 0}, {"Com_insert", 0}, {"Com_select", 0}}},
      {"a later duplicate wins",
       {{"Com_select", "5"}, {"Com_select", "3"}, {"Slow_queries", "9"}, {"Slow_queries", "1"}},
       {{"Slow_queries", 1}},
       {{"Com_select", 3}}},
      {"rows with a NULL column are skipped",
       {{std::nullopt, "5"}, {"Com_select", std::nullopt}, {"Com_update", "18446744073709551615"}},
       {},
       {{"Com_update", UINT64_MAX}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataAppMysql app;
    // Rows go into the same object in order, which is what makes the duplicate case meaningful:
    // Com_select 5 followed by 3 must leave 3, neither the first value nor the sum 8.
    for (const Row& r : c.rows) AddMysqlStatusRow(app, r.name, r.value);
    EXPECT_EQ(app.Instant, c.want_instant);
    EXPECT_EQ(app.Cumulative, c.want_cumulative);
    // Filing status rows must not touch the version, which the probe gets from a separate query.
    EXPECT_EQ(app.Version, "");
  }
}

// The three rows use units, tens and hundreds, so a skipped or doubled row shows up as a wrong
// digit. For idx_scan the figures are 2, NULL and 200, which gives 202.
TEST(PgsqlStatsRowTest, SumsRowsAndCountsNullAsZero) {
  DataAppPgsql app;
  //                        seq_scan idx_scan seq_tup_read idx_tup_fetch ins upd del
  ASSERT_TRUE(AddPgsqlStatsRow(app, {"1", "2", "30", "4", "5", "6", "7"}));
  // A table without an index: NULL index figures count as 0 and the sums go on.
  ASSERT_TRUE(AddPgsqlStatsRow(app, {"10", std::nullopt, "300", std::nullopt, "50", "60", "70"}));
  ASSERT_TRUE(AddPgsqlStatsRow(app, {"100", "200", "3000", "400", "500", "600", "700"}));
  DataAppPgsql want;
  want.SeqScanCumulative = 111;
  want.IdxScanCumulative = 202;
  want.RowsSeqFetchCumulative = 3330;
  want.RowsIdxFetchCumulative = 404;
  // This total has no column of its own: it is the sequential and index fetches together, 3330 +
  // 404 = 3734.
  want.RowsSelectCumulative = 3734;
  want.RowsInsertCumulative = 555;
  want.RowsUpdateCumulative = 666;
  want.RowsDeleteCumulative = 777;
  EXPECT_EQ(app, want);
}

// The totals are unsigned 64-bit sums that wrap rather than saturate or fail. In seq_scan, 2^64 -
// 1 from the first row plus 2 from the second gives 1.
TEST(PgsqlStatsRowTest, SumsWrapModulo2To64) {
  DataAppPgsql app;
  ASSERT_TRUE(
      AddPgsqlStatsRow(app, {"18446744073709551615", "0", "18446744073709551615", "2", "0", "0", "0"}));
  ASSERT_TRUE(AddPgsqlStatsRow(app, {"2", "0", "0", "0", "0", "0", "0"}));
  EXPECT_EQ(app.SeqScanCumulative, 1u);
  // The two fetch figures stay apart and do not overflow on their own; only their combined total
  // does, so the wrap is checked there separately.
  EXPECT_EQ(app.RowsSeqFetchCumulative, UINT64_MAX);
  EXPECT_EQ(app.RowsIdxFetchCumulative, 2u);
  EXPECT_EQ(app.RowsSelectCumulative, 1u);  // (2^64 - 1) + 2
}

// A row is all or nothing. In the "negative" case seq_scan is a valid 1 that comes before the bad
// idx_scan, and it must not have been added when the row is refused.
TEST(PgsqlStatsRowTest, BadValueFailsTheRowAndAddsNothing) {
  struct Case {
    const char* name;
    PgsqlStatsColumns cols;
    const char* column;
  } cases[] = {
      {"negative", {"1", "-1", "1", "1", "1", "1", "1"}, "idx_scan"},
      {"not a number", {"1", "1", "1", "1", "x", "1", "1"}, "n_tup_ins"},
      {"beyond 64 bits", {"1", "1", "1", "1", "1", "1", "18446744073709551616"}, "n_tup_del"},
      {"empty", {"", "1", "1", "1", "1", "1", "1"}, "seq_scan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataAppPgsql app;
    // Starting from 5 instead of 0 lets the test tell "nothing added" from both mistakes: 6 would
    // mean a partial addition, and 0 would mean the object was reset.
    app.SeqScanCumulative = 5;
    Status st = AddPgsqlStatsRow(app, c.cols);
    ASSERT_FALSE(st);
    // The error has to name the offending column, since the value alone would not tell which of
    // the seven figures was bad.
    EXPECT_NE(st.message().find(c.column), std::string::npos) << st.message();
    DataAppPgsql want;
    want.SeqScanCumulative = 5;
    EXPECT_EQ(app, want);
  }
}

// ---------------------------------------------------------------------------
// Support: accounts, files, child processes, sockets, stdout.

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Uses ADD_FAILURE because gtest's ASSERT macros return without a value and so only fit void
// functions. The test is marked as failed, but the caller carries on with the returned Account.
Account lookupAccount(const char* name) {
  const passwd* pw = getpwnam(name);
  if (!pw) {
    ADD_FAILURE() << "no account " << name << " on this machine (scripts/setup installs the servers)";
    return {};
  }
  // getpwnam returns a pointer to storage that a later call may overwrite, so the two ids are
  // copied out at once.
  return {pw->pw_uid, pw->pw_gid};
}

// Reads until end of file instead of asking for the size first, which also suits /proc files,
// whose reported size is 0. A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is closed before it is checked, because a write error may only show when the buffer
// is flushed. The mode is then set explicitly, since the umask would otherwise decide which bits
// survive. A failed assertion leaves this function only, not the calling test.
void writeFile(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ASSERT_TRUE(out) << "cannot write " << p;
  fs::permissions(p, perms);
}

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  // mkdtemp fills in the XXXXXX in place, so the template has to be a writable array. It creates
  // the directory with mode 0700; 0755 lets servers running under other accounts get in. After a
  // failure path_ stays empty.
  TempDir() {
    char tmpl[] = "/tmp/norvane-db-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    path_ = tmpl;
    fs::permissions(path_, fs::perms(0755));
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor. The empty
  // check covers a directory that was never created.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The recursive iterator does not yield the top directory, so that one is changed first. Entries
// use lchown, which changes a symbolic link itself instead of the file it points to.
void chownTree(const fs::path& p, const Account& a) {
  ASSERT_EQ(chown(p.c_str(), a.uid, a.gid), 0) << p;
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    ASSERT_EQ(lchown(e.path().c_str(), a.uid, a.gid), 0) << e.path();
  }
}

// Starts argv[0] with stdout and stderr appended to log, as account `as`
// when given. Returns the child's PID, or -1.
pid_t spawn(const std::vector<std::string>& argv, const Account* as, const fs::path& log) {
  // The pointers borrow from argv's strings, which stay alive across fork; the child then has its
  // own copy of that memory. execv needs the list to end with a null pointer.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string log_path = log.string();
  // Pending stdio text would otherwise be duplicated into the child's copy of the buffer.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // The log is opened while the child still has the parent's rights, so the target account needs
    // no write access to the directory. O_APPEND makes stdout and stderr, and repeated starts with
    // the same log, add to the file instead of overwriting each other.
    int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(125);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // The order matters: setuid comes last because, once root is given up, the process may no
    // longer change its groups. Any failure ends the child, so the program is never started with
    // more rights than asked for.
    if (as && (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0)) _exit(126);
    execv(args[0], args.data());
    // Reached only if execv failed. The codes tell the stages apart: 125 for the files, 126 for
    // the account, 127 for the program. _exit skips the exit handlers inherited from the test
    // process.
    _exit(127);
  }
  return pid;
}

// Waits up to `limit` for the child to end; its wait status, or -1 when
// it is still running.
int waitFor(pid_t pid, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, its PID once it has ended (which also
    // reaps it), and -1 on error.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // On an error, for instance when the child was already reaped, status is still 0. That is
    // returned instead of -1, so callers do not go on to signal a PID that is no longer their
    // child.
    if (r < 0) return status;
    // The deadline is checked after waitpid, so even a zero limit looks at the child once.
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Runs a command to its end; true when it exited with 0.
bool run(const std::vector<std::string>& argv, const Account* as, const fs::path& log) {
  pid_t pid = spawn(argv, as, log);
  if (pid < 0) return false;
  int status = waitFor(pid, seconds(120));
  // The child outlived its two minutes. It is killed and then reaped with a blocking wait, so that
  // no zombie is left behind.
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  // Death by a signal is a failure too; WEXITSTATUS has a meaning only when WIFEXITED holds.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Stops a child we started, by its PID: sig, then SIGKILL after a while.
void stopChild(pid_t pid, int sig) {
  // This guard is essential: kill with PID 0 signals the caller's whole process group and with -1
  // every process it may signal. The holders of a PID use -1 for "not started", so calling this
  // after a failed start does nothing.
  if (pid <= 0) return;
  kill(pid, sig);
  if (waitFor(pid, seconds(30)) == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// This call reaps the child when it finds it ended, so the exit status is lost and later calls
// return false as well, through the waitpid error.
bool childRunning(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// The "Name" line of /proc/<pid>/status.
std::string processName(pid_t pid) {
  // The name in this file is the one the kernel keeps for the process: the base name of the
  // started program, or what prctl(PR_SET_NAME) set later. When the process is gone the file reads
  // as empty and the result is "".
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  for (std::string_view line : SplitLines(status)) {
    if (StartsWith(line, "Name:")) return std::string(TrimSpace(line.substr(5)));
  }
  return "";
}

// Sole owner of a descriptor, with -1 meaning none. Declaring the move operations removes the copy
// operations, so two objects cannot close the same number.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // Closes what it held before taking over the other descriptor. The source is left at -1, so its
  // destructor does nothing.
  Fd& operator=(Fd&& o) noexcept {
    if (fd >= 0) close(fd);
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A listening TCP socket on 127.0.0.1:port (0 = any free port).
Fd listenLoopback(uint16_t port, int* error = nullptr) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  // Lets a test bind the port again while connections of an earlier test linger in TIME_WAIT. A
  // socket that is still listening there makes bind fail all the same, which the checks for a free
  // port rely on.
  setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is stored before the function returns, because the destructor of s closes the socket and
  // may change it. The caller sees the failure as an Fd holding -1.
  if (bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.fd, 16) != 0) {
    if (error) *error = errno;
    return Fd();
  }
  return s;
}

// Tells which port the kernel chose when the socket was bound to port 0. If getsockname fails, the
// zeroed address yields 0.
uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The listener closes on return, so the caller gets a number and not a reservation. It serves both
// as a port to start a server on and as one where nothing answers. 0 means that no port could be
// had.
uint16_t freePort() {
  Fd s = listenLoopback(0);
  return s.fd < 0 ? 0 : localPort(s.fd);
}

// Reads exactly n bytes, waiting at most `limit` in all.
bool readFull(int fd, void* buf, size_t n, Clock::duration limit = seconds(10)) {
  const auto end = Clock::now() + limit;
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    // The remaining time is worked out again on each round, so a peer that sends one byte at a
    // time cannot stretch the limit. Less than a millisecond left rounds down to 0 and counts as
    // expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    // Both a time-out and an interrupted poll lead back to the deadline check, which decides
    // whether to go on.
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t r = read(fd, p, n);
    // End of stream before n bytes counts as failure; the buffer may then be partly filled.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// send may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a
// connection the peer has closed into an error return; otherwise SIGPIPE would end the test
// binary.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t r = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (r <= 0) return false;
    s.remove_prefix(static_cast<size_t>(r));
  }
  return true;
}

// Accepts connections on a listening socket in a thread and hands each to
// a handler; stop() ends the thread and closes what it accepted.
class FakeServer {
 public:
  using Handler = std::function<void(int fd, const std::atomic<bool>& stop)>;
  // The thread starts in the constructor body, when all members exist, including stop_ and conns_,
  // which loop() uses. The handler runs on that thread, so connections are served one after
  // another: a second client waits in the listen queue until the handler for the first returns.
  FakeServer(Fd listener, Handler handler) : listener_(std::move(listener)), handler_(std::move(handler)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeServer() { Stop(); }
  // May be called more than once: after the first join the thread is no longer joinable. Joining
  // also makes whatever the handler wrote to the test's variables visible to the test. Accepted
  // connections stay open until the object is destroyed.
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return localPort(listener_.fd); }

 private:
  void loop() {
    while (!stop_) {
      pollfd pfd{listener_.fd, POLLIN, 0};
      // The 50 ms time-out bounds how long the loop takes to notice stop_ when nobody connects.
      if (poll(&pfd, 1, 50) <= 0) continue;
      Fd c(accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (c.fd < 0) continue;
      handler_(c.fd, stop_);
      // The connection is kept after the handler returns, so the client does not see it close at
      // that point. A handler that wants the client to notice an end has to call shutdown itself.
      conns_.push_back(std::move(c));
    }
  }
  Fd listener_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::vector<Fd> conns_;
  std::thread thread_;
};

// Waits until stop is set, reading and dropping whatever arrives.
void idleUntilStopped(int fd, const std::atomic<bool>& stop) {
  char buf[512];
  while (!stop) {
    pollfd pfd{fd, POLLIN, 0};
    // Returns early once the client has closed or reset the connection, which frees the server
    // thread for the next client. Until then the client gets no answer, though its data is
    // accepted.
    if (poll(&pfd, 1, 50) > 0 && read(fd, buf, sizeof buf) <= 0) return;
  }
}

// Output of f on standard output.
template <typename F>
std::string captureStdout(F&& f) {
  // gtest points file descriptor 1 at a temporary file until the text is fetched. The C buffer is
  // flushed first, or the last lines would be lost from the result. Captures must not be nested.
  testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::string_view v = s;
  while (!v.empty()) {
    size_t nl = v.find('\n');
    // The newline stays part of each line, so tests can tell a finished line from a cut one:
    // "a\nb" gives "a\n" and "b". Taking the length of the element just stored advances past
    // exactly what was copied.
    out.emplace_back(v.substr(0, nl == std::string_view::npos ? v.size() : nl + 1));
    v.remove_prefix(out.back().size());
  }
  return out;
}

// A sample whose process list holds one group of that name.
Data sampleWithProcess(const std::string& name) {
  Data d;
  // The list must be present for the probes to find anything; a default Data has none, which
  // counts as "no server running".
  d.Processes.emplace();
  DataProcess p;
  p.Name = name;
  p.User = "nobody";
  p.Count = 1;
  d.Processes->push_back(p);
  return d;
}

// One client is created on first use and shared by all tests. Without it no probe can be called,
// so a failure ends the whole binary.
HttpClient& httpClient() {
  static std::unique_ptr<HttpClient> client = [] {
    Result<std::unique_ptr<HttpClient>> c = HttpClient::Create();
    if (!c) std::abort();
    return std::move(*c);
  }();
  return *client;
}

// Sets only the login. mysql_enabled and mysql_server_user stay unset, so the probe's defaults
// apply: it runs, and it expects the account mysql.
Config mysqlConfig(const std::string& user, const std::string& password) {
  Config c;
  c.m["mysql_username"] = user;
  c.m["mysql_password"] = password;
  return c;
}

Config pgsqlConfig(const std::string& user, const std::string& password) {
  Config c;
  c.m["pgsql_username"] = user;
  c.m["pgsql_password"] = password;
  return c;
}

// What one probe call left behind. The helpers return all of it without judging, because several
// tests expect a failure.
struct ProbeRun {
  Data data;
  Status status;
  std::string out;
  Clock::duration took{};
};

ProbeRun runMysqlProbe(const Config& config, const std::string& process = "mysqld") {
  ProbeRun r{sampleWithProcess(process), Status::Ok(), "", {}};
  auto start = Clock::now();
  // The lambda writes the status into r while the output is being captured, so a single call gives
  // the filled data, the returned status and the printed text.
  r.out = captureStdout([&] { r.status = GetDataAppMysql(httpClient(), config, r.data); });
  r.took = Clock::now() - start;
  return r;
}

ProbeRun runPgsqlProbe(const Config& config, const std::string& process = "postgres") {
  ProbeRun r{sampleWithProcess(process), Status::Ok(), "", {}};
  auto start = Clock::now();
  r.out = captureStdout([&] { r.status = GetDataAppPgsql(httpClient(), config, r.data); });
  r.took = Clock::now() - start;
  return r;
}

// The two messages of a MySQL probe whose queries both failed; the error
// texts, or empty strings when the output has another form.
std::pair<std::string, std::string> bothQueryErrors(const std::string& out) {
  std::vector<std::string> l = lines(out);
  // Requires exactly two complete lines, the rows1 message first. Any other form gives two empty
  // strings, so callers have to check the texts for content and print the raw output when that
  // fails.
  if (l.size() != 2 || !StartsWith(l[0], kRows1) || !StartsWith(l[1], kRows2) || l[0].back() != '\n' ||
      l[1].back() != '\n') {
    return {};
  }
  // sizeof counts the NUL, so sizeof - 1 skips the prefix, and subtracting sizeof from the line's
  // size drops the prefix and the newline together. The rows1 prefix has 33 characters and sizeof
  // 34: for an error text "bad" the line has 37, and substr(33, 3) returns "bad".
  return {l[0].substr(sizeof kRows1 - 1, l[0].size() - sizeof kRows1),
          l[1].substr(sizeof kRows2 - 1, l[1].size() - sizeof kRows2)};
}

// ---------------------------------------------------------------------------
// MySQL wire protocol, just enough for a fake server.

std::string mysqlPacket(uint8_t seq, std::string_view payload) {
  std::string p;
  // A packet starts with a three-byte length, lowest byte first, and a sequence number. A payload
  // of 300 bytes gives 2c 01 00. The length excludes these four header bytes.
  uint32_t n = static_cast<uint32_t>(payload.size());
  p.push_back(static_cast<char>(n & 0xff));
  p.push_back(static_cast<char>((n >> 8) & 0xff));
  p.push_back(static_cast<char>((n >> 16) & 0xff));
  p.push_back(static_cast<char>(seq));
  p.append(payload);
  return p;
}

// The limit applies to the header and to the payload separately, so a call can take up to twice as
// long.
bool readMysqlPacket(int fd, uint8_t* seq, std::string* payload, Clock::duration limit = seconds(10)) {
  unsigned char h[4];
  if (!readFull(fd, h, 4, limit)) return false;
  size_t n = h[0] | (h[1] << 8) | (h[2] << 16);
  *seq = h[3];
  payload->assign(n, '\0');
  // An empty packet is valid and succeeds without another read. The file-transfer test depends on
  // telling it apart from a closed connection.
  return n == 0 || readFull(fd, payload->data(), n, limit);
}

// The first packet of a MariaDB server that asks for the login method plugin.
std::string mysqlGreeting(std::string_view plugin) {
  std::string g;
  g.push_back(10);
  g.append("5.5.5-10.11.0-fake");
  g.push_back('\0');
  // Pieces that contain zero bytes are appended with an explicit length; as plain C strings they
  // would end at the first NUL.
  g.append("\x01\x00\x00\x00", 4);  // connection id
  g.append("abcdefgh");             // scramble, first part
  g.push_back('\0');
  g.append("\x8f\xa2", 2);  // capabilities: protocol 4.1, secure connection, local files, ...
  g.push_back(0x21);        // utf8
  g.append("\x02\x00", 2);  // status: autocommit
  g.append("\x0a\x00", 2);  // capabilities: multi results, plugin auth
  // Length of the login challenge: 8 bytes in the first part, 12 in the second, and a closing NUL,
  // 21 in all. The challenge texts and this number have to change together.
  g.push_back(21);
  g.append(std::string(10, '\0'));
  g.append("ijklmnopqrst");
  g.push_back('\0');
  g.append(plugin);
  g.push_back('\0');
  // The server speaks first on a new connection, so its packet carries sequence number 0.
  return mysqlPacket(0, g);
}

// Greets like a MariaDB server asking for mysql_native_password, takes any
// login, and returns the client's first command; false when the client left.
bool fakeMysqlLogin(int fd, std::string* command) {
  if (!writeAll(fd, mysqlGreeting("mysql_native_password"))) return false;
  uint8_t seq = 0;
  std::string reply;
  if (!readMysqlPacket(fd, &seq, &reply)) return false;
  // Answers with an OK packet whatever the login contained. The sequence number continues the
  // client's: greeting 0, login 1, OK 2. A client that checks the numbering would drop the
  // connection otherwise.
  if (!writeAll(fd,
                mysqlPacket(static_cast<uint8_t>(seq + 1), std::string("\x00\x00\x00\x02\x00\x00\x00", 7)))) {
    return false;
  }
  // Reads the first packet after the login. Its first byte is the command type, and the text
  // follows.
  return readMysqlPacket(fd, &seq, command);
}

// The MySQL probe's port is fixed, so test binaries running side by side on
// one host (two build trees, the sanitizer run) take turns at it: the first
// suite that needs 127.0.0.1:3306 takes this lock and holds it until exit.
void holdMysqlPortLock() {
  static const int fd = [] {
    // flock ties the lock to the open file, which is never closed on purpose, so the lock lasts
    // until the process ends. O_CLOEXEC keeps started database servers from inheriting the
    // descriptor and holding the lock beyond that. As a function-local static this runs once,
    // however many suites call it.
    const int f = open("/tmp/norvane-tests-mysql-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (f >= 0) {
      // A signal can interrupt the wait for another holder; only that case is tried again.
      while (flock(f, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    return f;
  }();
  (void)fd;
}

// ---------------------------------------------------------------------------
// MySQL probe without a real server: down, silent, or asking for a file.
// These need 127.0.0.1:3306 free.

// 127.0.0.1:3306 must be free for these; each starts with no refusal
// reported yet.
class MysqlProbeNoServerTest : public testing::Test {
 protected:
  void SetUp() override {
    holdMysqlPortLock();
    // The probe remembers its last refusal across calls within the process and does not print it
    // twice. Without this reset, a line printed by an earlier test would suppress the one the
    // current test expects.
    ResetMysqlListenerNotice();
    int err = 0;
    // Binds the port only to prove it is free; the socket closes when SetUp returns, and the test
    // can then listen there itself. A fatal failure here makes gtest skip the test body.
    Fd probe = listenLoopback(3306, &err);
    ASSERT_GE(probe.fd, 0) << "127.0.0.1:3306 is taken (" << std::strerror(err)
                           << "): the MySQL probe tests need that port free";
  }
};

constexpr char kNothingListens[] = "Not connecting to MySQL: nothing listens on 127.0.0.1:3306\n";

// Builds the whole expected line, newline included. The uid is the listener's; the account is the
// one the configuration expects, "mysql" when mysql_server_user is not set.
std::string servedBy(uint64_t uid, const std::string& account) {
  return "Not connecting to MySQL: 127.0.0.1:3306 is served by uid " + std::to_string(uid) +
         ", not by root or mysql_server_user " + account + "\n";
}

TEST_F(MysqlProbeNoServerTest, ServerDownIsReportedOnceAndNothingIsSent) {
  // Nothing to connect to: the line says so in the first cycle only, and
  // no query is attempted, so neither query reports an error.
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    ProbeRun r = runMysqlProbe(mysqlConfig("probe", "secret"));
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.out, cycle == 0 ? kNothingListens : "");
    // The section is present but empty: a server process was found, yet nothing could be read from
    // it. This differs from a probe that did not run, which leaves the section absent.
    ASSERT_TRUE(r.data.AppMysql);
    EXPECT_EQ(*r.data.AppMysql, DataAppMysql{});
  }
}

// A TCP socket table as the kernel prints it (host byte order), one LISTEN
// or other socket per line.
struct SocketRow {
  std::string local;  // "0100007F:0CEA" (tcp) or 32 hex digits and port (tcp6)
  std::string state;  // "0A" is LISTEN
  uint64_t uid;
};

// Inode numbers count up from first_inode, so no two sockets of a table share one; callers that
// load several tables pass start values far apart.
std::string socketTable(const std::vector<SocketRow>& rows, uint64_t first_inode = 1000) {
  std::string t =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  for (const SocketRow& r : rows) {
    // The length tells the address families apart: the IPv4 form has 8 + 1 + 4 = 13 characters,
    // the IPv6 form 32 + 1 + 4 = 37. The remote end is all zeros with port 0, as for a listening
    // socket.
    const std::string remote = r.local.size() > 13 ? std::string(32, '0') + ":0000" : "00000000:0000";
    t += "   0: " + r.local + " " + remote + " " + r.state + " 00000000:00000000 00:00000000 00000000 " +
         std::to_string(r.uid) + " 0 " + std::to_string(first_inode++) + " 1 0000000000000000 100 0 0 10 0\n";
  }
  return t;
}

// Addresses on the MySQL port (0CEA), as the socket files print them on a
// little-endian host.
constexpr char kV4Loopback[] = "0100007F:0CEA";
constexpr char kV4Any[] = "00000000:0CEA";
constexpr char kV6Any[] = "00000000000000000000000000000000:0CEA";
constexpr char kV6MappedLoopback[] = "0000000000000000FFFF00000100007F:0CEA";
constexpr char kV6Loopback[] = "00000000000000000000000001000000:0CEA";
constexpr char kListen[] = "0A";

TEST(MysqlListenerCheckTest, OnlyRootOrTheServerAccountPasses) {
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "tables written for a little-endian host";
  constexpr uint64_t kServer = 107, kNobody = 65534;
  struct Case {
    std::string name;
    std::vector<SocketRow> tcp, tcp6;
    std::optional<uint64_t> server_uid;
    size_t count;
    std::optional<uint64_t> foreign;
  } cases[] = {
      {"nothing listens", {}, {}, kServer, 0, std::nullopt},
      {"the server account on 127.0.0.1", {{kV4Loopback, kListen, kServer}}, {}, kServer, 1, std::nullopt},
      {"root on 0.0.0.0", {{kV4Any, kListen, 0}}, {}, kServer, 1, std::nullopt},
      {"the server account on ::", {}, {{kV6Any, kListen, kServer}}, kServer, 1, std::nullopt},
      {"the server account on ::ffff:127.0.0.1",
       {},
       {{kV6MappedLoopback, kListen, kServer}},
       kServer,
       1,
       std::nullopt},
      {"another user on 127.0.0.1", {{kV4Loopback, kListen, kNobody}}, {}, kServer, 1, kNobody},
      {"another user on 0.0.0.0", {{kV4Any, kListen, kNobody}}, {}, kServer, 1, kNobody},
      {"another user on ::", {}, {{kV6Any, kListen, kNobody}}, kServer, 1, kNobody},
      {"another user on ::ffff:127.0.0.1", {}, {{kV6MappedLoopback, kListen, kNobody}}, kServer, 1, kNobody},
      {"the server on 0.0.0.0, another user on :: (IPv6 only, say)",
       {{kV4Any, kListen, kServer}},
       {{kV6Any, kListen, kNobody}},
       kServer,
       2,
       kNobody},
      {"a port shared with another user",
       {{kV4Loopback, kListen, kServer}, {kV4Loopback, kListen, 1001}},
       {},
       kServer,
       2,
       1001},
      {"the lowest of two other users",
       {{kV4Loopback, kListen, 1002}, {kV4Any, kListen, 1001}},
       {{kV6Any, kListen, 1003}},
       kServer,
       3,
       1001},
      {"not reached from 127.0.0.1, or not listening",
       {{"0200007F:0CEA", kListen, kNobody},  // 127.0.0.2
        {"0100000A:0CEA", kListen, kNobody},  // 10.0.0.1
        {"0100007F:0CEB", kListen, kNobody},  // port 3307
        {kV4Loopback, "01", kNobody},         // an established connection
        {kV4Loopback, "07", kNobody}},        // bound, not listening
       {{kV6Loopback, kListen, kNobody}},     // ::1
       kServer,
       0,
       std::nullopt},
      {"unknown server account: root only", {{kV4Loopback, kListen, kServer}}, {}, std::nullopt, 1, kServer},
      {"unknown server account, root listens", {{kV4Any, kListen, 0}}, {}, std::nullopt, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    processes_ports::DataNetworkList sockets;
    sockets.needFlip = true;
    sockets.loadText("tcp", socketTable(c.tcp, 1000));
    sockets.loadText("tcp6", socketTable(c.tcp6, 2000));
    // The same ports as UDP sockets never count.
    sockets.loadText("udp", socketTable({{kV4Loopback, "07", kNobody}}, 3000));
    const MysqlListeners found = FindMysqlListeners(sockets, c.server_uid);
    EXPECT_EQ(found.count, c.count);
    EXPECT_EQ(found.foreign_uid, c.foreign);
    // The absence of a foreign listener is not enough. With nothing listening there is nobody to
    // vouch for, so the verdict must be negative then too.
    EXPECT_EQ(found.Trusted(), c.count > 0 && !c.foreign);
  }
}

TEST_F(MysqlProbeNoServerTest, RefusalIsPrintedWhenItChanges) {
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "tables written for a little-endian host";
  // The host as a root directory: its socket table and its user database.
  TempDir root;
  fs::create_directories(root.path() / "proc" / "net");
  fs::create_directories(root.path() / "etc");
  // Here the names resolve to uids: mysql is 107 and dbadmin 2001. No entry has uid 1001 or 65534,
  // so those stand for other users.
  writeFile(root.path() / "etc" / "passwd",
            "root:x:0:0::/root:/bin/sh\nmysql:x:107:114::/nonexistent:/bin/false\n"
            "dbadmin:x:2001:2001::/home/dbadmin:/bin/sh\n");
  Host host{HostFS(root.path().string()), nullptr};
  // The platform is built from host.fs and then linked back, so host has to exist first. Both are
  // locals that outlive every probe call below.
  RootPlatform platform(host.fs);
  host.platform = &platform;
  const fs::path tcp = root.path() / "proc" / "net" / "tcp";

  Config dbadmin = mysqlConfig("probe", "secret");
  dbadmin.m["mysql_server_user"] = "dbadmin";
  // The cycles form one sequence and cannot be reordered: whether a line is expected depends on
  // what the previous cycle reported. A repeated state prints nothing, and any change of owner, of
  // the expected account or to "nothing listens" prints again. That is why 65534 is reported once
  // more when it returns, and again when only the expected account differs.
  struct Cycle {
    std::string name;
    std::optional<uint64_t> owner;  // of a listener on 127.0.0.1:3306; none when nullopt
    bool dbadmin_configured;
    std::string want;  // "rows" for the two query errors of a connection attempt
  } cycles[] = {
      {"another user", 65534, false, servedBy(65534, "mysql")},
      {"the same user again", 65534, false, ""},
      {"a third user", 1001, false, servedBy(1001, "mysql")},
      {"the listener is gone", std::nullopt, false, kNothingListens},
      {"still gone", std::nullopt, false, ""},
      {"the server account was 2001 all along", 2001, false, servedBy(2001, "mysql")},
      // The table says dbadmin listens; nobody really does, so the attempt fails.
      {"mysql_server_user names it", 2001, true, "rows"},
      {"the other user is back", 65534, false, servedBy(65534, "mysql")},
      {"dbadmin is expected, 65534 listens", 65534, true, servedBy(65534, "dbadmin")},
  };
  for (const Cycle& c : cycles) {
    SCOPED_TRACE(c.name);
    std::vector<SocketRow> rows;
    if (c.owner) rows.push_back({kV4Loopback, kListen, *c.owner});
    writeFile(tcp, socketTable(rows));
    ProbeRun r{sampleWithProcess("mysqld"), Status::Ok(), "", {}};
    // The two operands differ in kind, so the conditional yields a temporary copy; binding it to a
    // const reference keeps it alive to the end of the cycle.
    const Config& config = c.dbadmin_configured ? dbadmin : mysqlConfig("probe", "secret");
    r.out = captureStdout([&] { r.status = GetDataAppMysql(httpClient(), config, r.data, host); });
    EXPECT_TRUE(r.status);
    if (c.want == "rows") {
      auto [e1, e2] = bothQueryErrors(r.out);
      // SetUp made sure the real port is free, so the attempt is refused. This error is the proof
      // that the owner check let the probe through.
      EXPECT_NE(e1.find("Can't connect"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, c.want);
    }
    ASSERT_TRUE(r.data.AppMysql);
    EXPECT_EQ(*r.data.AppMysql, DataAppMysql{});
  }

  // A table that cannot be read vouches for nobody.
  fs::remove(tcp);
  // A directory in place of the file makes reading fail even for root, whom permission bits would
  // not stop.
  fs::create_directory(tcp);
  ProbeRun r{sampleWithProcess("mysqld"), Status::Ok(), "", {}};
  const Config config = mysqlConfig("probe", "secret");
  r.out = captureStdout([&] { r.status = GetDataAppMysql(httpClient(), config, r.data, host); });
  EXPECT_TRUE(StartsWith(r.out, "Not connecting to MySQL: cannot read the socket table: ")) << r.out;
  EXPECT_EQ(lines(r.out).size(), 1u) << r.out;
  ASSERT_TRUE(r.data.AppMysql);
  EXPECT_EQ(*r.data.AppMysql, DataAppMysql{});
}

TEST_F(MysqlProbeNoServerTest, ServerThatNeverGreetsIsBounded) {
  // The kernel completes the TCP handshake; nobody ever reads or writes.
  Fd listener = listenLoopback(3306);
  ASSERT_GE(listener.fd, 0);
  ProbeRun r = runMysqlProbe(mysqlConfig("probe", "secret"));
  // Failed queries are reported on stdout and do not make the MySQL probe return an error; the
  // status stays OK.
  EXPECT_TRUE(r.status);
  // Two login attempts (one per query), each bounded by the connect time-out.
  EXPECT_LT(r.took, seconds(15));
  auto [e1, e2] = bothQueryErrors(r.out);
  EXPECT_FALSE(e1.empty()) << r.out;
  EXPECT_FALSE(e2.empty()) << r.out;
  ASSERT_TRUE(r.data.AppMysql);
  EXPECT_EQ(*r.data.AppMysql, DataAppMysql{});
}

TEST_F(MysqlProbeNoServerTest, ServerSilentAfterLoginIsBounded) {
  // Atomic because the handler increments it on the server's thread.
  std::atomic<int> queries{0};
  FakeServer server(listenLoopback(3306), [&](int fd, const std::atomic<bool>& stop) {
    std::string command;
    // 0x03 is the protocol's code for a text query. Counting it shows that the login succeeded and
    // that the silence began at the query; otherwise this would only repeat the test without a
    // greeting.
    if (fakeMysqlLogin(fd, &command) && !command.empty() && command[0] == 0x03) ++queries;
    idleUntilStopped(fd, stop);
  });
  ProbeRun r = runMysqlProbe(mysqlConfig("probe", "secret"));
  server.Stop();
  EXPECT_TRUE(r.status);
  // Without at least one query seen, the time limit below would say nothing about a server that
  // goes quiet after the login.
  EXPECT_GE(queries.load(), 1);
  EXPECT_LT(r.took, seconds(15));
  std::vector<std::string> l = lines(r.out);
  ASSERT_GE(l.size(), 1u) << r.out;
  EXPECT_TRUE(StartsWith(l[0], kRows1)) << r.out;
  ASSERT_TRUE(r.data.AppMysql);
  EXPECT_EQ(*r.data.AppMysql, DataAppMysql{});
}

TEST_F(MysqlProbeNoServerTest, ServerCannotReadLocalFiles) {
  // Whoever listens on the port could answer the status query with a LOAD
  // DATA LOCAL request; the agent must not send the file.
  TempDir dir;
  const fs::path secret = dir.path() / "secret.txt";
  writeFile(secret, "TOP-SECRET-CONTENT\n");
  std::string received;
  std::mutex mu;
  FakeServer server(listenLoopback(3306), [&](int fd, const std::atomic<bool>&) {
    std::string command;
    if (!fakeMysqlLogin(fd, &command)) return;
    // A reply that starts with 0xfb asks the client for the contents of the named local file. Its
    // sequence number is 1, because each command starts the numbering again at 0.
    if (!writeAll(fd, mysqlPacket(1, "\xfb" + secret.string()))) return;
    uint8_t seq = 0;
    std::string payload;
    // Gathers what the client sends back, until it pauses for a second or leaves. An empty packet
    // is the protocol's way to end a file, or to say that none is sent, so nothing follows it.
    while (readMysqlPacket(fd, &seq, &payload, seconds(1))) {
      std::lock_guard<std::mutex> lock(mu);
      received += payload;
      if (payload.empty()) break;
    }
    // Ends the exchange, so a client still waiting for a reply to its query gets an end of stream
    // and does not run into its time-out.
    shutdown(fd, SHUT_RDWR);
  });
  ProbeRun r = runMysqlProbe(mysqlConfig("probe", "secret"));
  server.Stop();
  EXPECT_TRUE(r.status);
  std::lock_guard<std::mutex> lock(mu);
  // Looks for the start of the file's content in everything received after the request, so a file
  // split over several packets is found as well.
  EXPECT_EQ(received.find("TOP-SECRET"), std::string::npos) << received;
  auto [e1, e2] = bothQueryErrors(r.out);
  EXPECT_FALSE(e1.empty()) << r.out;
  ASSERT_TRUE(r.data.AppMysql);
  EXPECT_EQ(*r.data.AppMysql, DataAppMysql{});
}

// A MySQL text-protocol column definition of a string column.
std::string mysqlColumn(std::string_view name) {
  // The single length byte is only valid for strings under 251 bytes; larger lengths use another
  // encoding in this protocol. The column names here are far shorter.
  auto lenenc = [](std::string_view s) {
    return std::string(1, static_cast<char>(s.size())) + std::string(s);
  };
  std::string c = lenenc("def") + lenenc("") + lenenc("") + lenenc("") + lenenc(name) + lenenc("");
  // The first byte, 0x0c, announces the 12 bytes of fixed-size fields that follow, 13 in all. The
  // explicit length is needed because of the zero bytes inside.
  c.append("\x0c\x21\x00\x00\x01\x00\x00\xfd\x00\x00\x00\x00\x00", 13);
  return c;
}

TEST_F(MysqlProbeNoServerTest, ConnectionLostMidResultKeepsTheRowsRead) {
  FakeServer server(listenLoopback(3306), [&](int fd, const std::atomic<bool>&) {
    std::string command;
    // Runs for each connection, so the probe's second query gets the same broken reply as its
    // first.
    if (!fakeMysqlLogin(fd, &command)) return;
    // Two columns, one row, then the connection drops before the end of the rows.
    std::string reply = mysqlPacket(1, "\x02") + mysqlPacket(2, mysqlColumn("Variable_name")) +
                        mysqlPacket(3, mysqlColumn("Value")) +
                        mysqlPacket(4, std::string("\xfe\x00\x00\x02\x00", 5)) +
                        mysqlPacket(5, std::string("\x0a") + "Com_select" + "\x02" + "42");
    // The row is two length-prefixed strings, 10 bytes of name and 2 of value. The pieces are
    // separate literals because "\x0aC" would be read as one longer hex escape. Write errors do
    // not matter here, as the connection is dropped next anyway.
    writeAll(fd, reply);
    shutdown(fd, SHUT_RDWR);
  });
  ProbeRun r = runMysqlProbe(mysqlConfig("probe", "secret"));
  server.Stop();
  EXPECT_TRUE(r.status);
  ASSERT_TRUE(r.data.AppMysql);
  // The row that arrived before the break is kept, and the loss is not reported for this query.
  // Only a map with exactly this entry passes.
  EXPECT_EQ(r.data.AppMysql->Cumulative, (std::map<std::string, uint64_t>{{"Com_select", 42}}));
  // No message for the status query; the version query then fails.
  std::vector<std::string> l = lines(r.out);
  ASSERT_EQ(l.size(), 1u) << r.out;
  EXPECT_TRUE(StartsWith(l[0], kRows2)) << r.out;
  EXPECT_EQ(r.data.AppMysql->Version, "");
}

// ---------------------------------------------------------------------------
// The attacker: an unprivileged local user who names a process after the
// database server and listens where the probe connects, in the hope of
// being sent the login.

// A child process run as user nobody under a server's process name. It
// listens (the socket made by listen_fn, as nobody), and on each
// connection sends greeting, then answers the first bytes it receives
// with after_first, and records everything it receives until the client
// leaves or stays silent for half a second.
class Impostor {
 public:
  Impostor(const char* name, const std::function<int()>& listen_fn, const std::string& greeting,
           const std::string& after_first) {
    const Account nobody = lookupAccount("nobody");
    // Three one-way channels from the child: a byte once it listens, a byte per accepted
    // connection, and the raw data received. A pipe keeps its contents after the writer dies, so
    // the parent can read them after killing the child.
    int ready[2], conns[2], data[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(conns, O_CLOEXEC) != 0 || pipe2(data, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      // Only system calls from here on.
      if (setgroups(0, nullptr) != 0 || setgid(nobody.gid) != 0 || setuid(nobody.uid) != 0) _exit(1);
      // Changes the name the kernel reports for this process, the one processName reads and the
      // probes search for.
      prctl(PR_SET_NAME, name, 0, 0, 0);
      // Called after the switch to nobody, so the socket belongs to that account. Made any
      // earlier, it would belong to root and the owner checks would accept it.
      const int listener = listen_fn();
      if (listener < 0) _exit(2);
      // Sent only once the socket listens. The parent waits for it, so no probe can run before
      // there is something to connect to.
      if (write(ready[1], "R", 1) != 1) _exit(3);
      for (;;) {
        const int c = accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        if (write(conns[1], "C", 1) != 1) _exit(4);
        if (!greeting.empty() && send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL) < 0) _exit(5);
        // With no second message to send, the impostor counts as having answered from the start
        // and only records.
        bool answered = after_first.empty();
        for (;;) {
          pollfd p{c, POLLIN, 0};
          // After half a second of silence the connection is closed, which spares the client its
          // own time-out and lets the next connection be accepted.
          if (poll(&p, 1, 500) <= 0) break;
          char buf[4096];
          const ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          if (write(data[1], buf, static_cast<size_t>(n)) != n) _exit(6);
          if (!answered) {
            answered = true;
            if (send(c, after_first.data(), after_first.size(), MSG_NOSIGNAL) < 0) break;
          }
        }
        close(c);
      }
    }
    // The parent must give up its copies of the write ends: a pipe reports end of file only when
    // no writer is left. Otherwise drain() would block forever, and a child that died early would
    // only be noticed after the ten-second limit.
    close(ready[1]);
    close(conns[1]);
    close(data[1]);
    ready_ = Fd(ready[0]);
    conns_ = Fd(conns[0]);
    data_ = Fd(data[0]);
    char r = 0;
    if (pid_ < 0 || !readFull(ready_.fd, &r, 1)) {
      ADD_FAILURE() << "the impostor did not come up";
      return;
    }
    ok_ = true;
  }
  ~Impostor() { Stop(); }

  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // Ends the child; what it saw stays readable.
  void Stop() {
    if (pid_ <= 0) return;
    // The child loops forever and is ended by force. It has to be gone before the pipes are
    // drained, since its death is what closes their last write ends.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // One byte was written per connection, so the number of bytes is the number of connections.
    connections_ = drain(conns_.fd).size();
    received_ = drain(data_.fd);
  }
  // Filled in by Stop(); until then this is 0 and received() is empty, so a test has to stop the
  // impostor before drawing conclusions from either.
  size_t connections() const { return connections_; }
  const std::string& received() const { return received_; }

 private:
  static std::string drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  pid_t pid_ = -1;
  bool ok_ = false;
  Fd ready_, conns_, data_;
  size_t connections_ = 0;
  std::string received_;
};

// The host's real process table, where the probes look for their server.
Data liveProcesses() {
  // Unlike sampleWithProcess, this shows that the probe would pick the impostor by its name.
  // Otherwise a test could pass simply because no server was found.
  Data d;
  EXPECT_TRUE(GetDataProcessesPorts(d));
  return d;
}

constexpr char kSecretPassword[] = "harvest-me-if-you-can";

// Listening on 127.0.0.1:3306 needs the port, so this suite takes turns at it.
class MysqlImpostorTest : public MysqlProbeNoServerTest {
 protected:
  // Runs inside the forked child, hence static and limited to system calls. The port is free by
  // then, because the inherited SetUp checked it and holds the lock.
  static int listenOnMysqlPort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3306);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) return -1;
    return s;
  }
};

TEST_F(MysqlImpostorTest, UnprivilegedListenerAskingForClearPasswordGetsNothing) {
  Impostor impostor("mysqld", listenOnMysqlPort, mysqlGreeting("mysql_clear_password"), "");
  ASSERT_TRUE(impostor.ok());
  ASSERT_EQ(processName(impostor.pid()), "mysqld");
  const Config config = mysqlConfig("probe", kSecretPassword);
  std::string outs;
  // Two cycles, because the refusal must hold each time while its line appears only once.
  for (int cycle = 0; cycle < 2; ++cycle) {
    Data data = liveProcesses();
    ASSERT_TRUE(data.HasProcess("mysqld")) << "the probe finds its server by this name";
    outs += captureStdout([&] { EXPECT_TRUE(GetDataAppMysql(httpClient(), config, data)); });
    ASSERT_TRUE(data.AppMysql);
    EXPECT_EQ(*data.AppMysql, DataAppMysql{});
  }
  // The counters and the recorded data are only available after the child has been stopped.
  impostor.Stop();
  EXPECT_EQ(impostor.received().find(kSecretPassword), std::string::npos) << "the password was sent";
  // Stronger than the password check: the probe must not even open a connection, so the user name
  // stays private too.
  EXPECT_EQ(impostor.connections(), 0u) << "the probe connected to the impostor";
  EXPECT_EQ(impostor.received(), "");
  // One line, in the first cycle only.
  EXPECT_EQ(outs, servedBy(lookupAccount("nobody").uid, "mysql"));
}

TEST_F(MysqlImpostorTest, NamingTheListenersAccountSendsTheLogin) {
  // The same listener, trusted by configuration: it does get the password,
  // so the refusal above is what keeps it from the impostor.
  Impostor impostor("mysqld", listenOnMysqlPort, mysqlGreeting("mysql_clear_password"), "");
  ASSERT_TRUE(impostor.ok());
  Config config = mysqlConfig("probe", kSecretPassword);
  // The only relevant difference from the test above. It proves that the impostor can capture a
  // password, without which the empty result there would show little.
  config.m["mysql_server_user"] = "nobody";
  Data data = liveProcesses();
  std::string out = captureStdout([&] { EXPECT_TRUE(GetDataAppMysql(httpClient(), config, data)); });
  impostor.Stop();
  EXPECT_NE(impostor.received().find(kSecretPassword), std::string::npos) << impostor.received();
  EXPECT_GE(impostor.connections(), 1u);
  // The impostor never confirms the login, so the first query ends in an error although the
  // password was sent.
  EXPECT_TRUE(StartsWith(out, kRows1)) << out;
}

// ---------------------------------------------------------------------------
// A private MariaDB server on 127.0.0.1:3306.

// A connection to the private server over its Unix socket, as root.
class MysqlAdmin {
 public:
  // Goes through the Unix socket, so it works without the TCP port. A failed connection only
  // clears ok(), which lets Start() use this class to poll for readiness.
  explicit MysqlAdmin(const std::string& socket) : m_(mysql_init(nullptr)) {
    unsigned protocol = MYSQL_PROTOCOL_SOCKET;
    mysql_options(m_, MYSQL_OPT_PROTOCOL, &protocol);
    ok_ = mysql_real_connect(m_, "localhost", "root", "", nullptr, 0, socket.c_str(), 0) != nullptr;
  }
  ~MysqlAdmin() { mysql_close(m_); }
  bool ok() const { return ok_; }
  std::string error() { return mysql_error(m_); }

  // Runs sql; the rows of its result, if any, as text (NULL as "NULL").
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    // The whole result is fetched before the function returns, since the connection cannot take
    // another statement while rows are pending. A statement without a result set gives an empty
    // list, as does an error, which also fails the test.
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(m_);
      return rows;
    }
    MYSQL_RES* res = mysql_store_result(m_);
    if (!res) return rows;
    unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* len = mysql_fetch_lengths(res);
      std::vector<std::string> r;
      // The lengths come from the server because a value may contain NUL bytes. The text "NULL"
      // and a real NULL look the same to callers.
      for (unsigned i = 0; i < n; ++i) r.emplace_back(row[i] ? std::string(row[i], len[i]) : "NULL");
      rows.push_back(std::move(r));
    }
    mysql_free_result(res);
    return rows;
  }
  void Exec(const std::string& sql) { Query(sql); }
  // A global status value, as a number.
  uint64_t GlobalStatus(const std::string& name) {
    // An underscore in a LIKE pattern matches any character, so a name could match more than one
    // variable; the check for exactly one row catches that.
    auto rows = Query("SHOW GLOBAL STATUS LIKE '" + name + "'");
    if (rows.size() != 1) {
      ADD_FAILURE() << "no status " << name;
      return 0;
    }
    return ParseU64Or0(rows[0][1]);
  }
  std::string Quote(const std::string& s) {
    // Escaping can double each byte and adds a NUL, hence 2n + 1; the string is then cut to the
    // length actually written. An apostrophe becomes \', for example.
    std::string out(s.size() * 2 + 1, '\0');
    out.resize(mysql_real_escape_string(m_, out.data(), s.data(), s.size()));
    return "'" + out + "'";
  }

 private:
  MYSQL* m_;
  bool ok_ = false;
};

// Serves both as the file name under /etc/pam.d and as the service named in CREATE USER, and the
// two have to agree.
constexpr char kPamService[] = "norvane-probe-test";

// One private MariaDB server: data directory, TLS certificate and PAM check
// in a temporary directory; started from `binary` as user `account`.
class MariaDbServer {
 public:
  // Must return void, as it uses ASSERT throughout. Such a failure leaves only this function; if
  // it happens before the spawn, pid_ remains -1, which the fixtures check before each test.
  void Start(const std::string& binary, const std::string& account = "mysql") {
    ASSERT_EQ(geteuid(), 0u) << "starting the test server as user " << account << " needs root";
    holdMysqlPortLock();
    int err = 0;
    {
      // The scope matters: this socket has to be closed again before the server tries to bind the
      // same port.
      Fd probe = listenLoopback(3306, &err);
      ASSERT_GE(probe.fd, 0)
          << "127.0.0.1:3306 is taken (" << std::strerror(err)
          << "): the MySQL probe always connects there, so the test server must listen there";
    }
    ASSERT_TRUE(fs::exists(binary)) << binary << " missing: install mariadb-server (scripts/setup)";
    Account owner = lookupAccount(account.c_str());
    dir_ = std::make_unique<TempDir>();
    const fs::path d = dir_->path();
    socket_ = (d / "mysqld.sock").string();
    log_ = d / "server.log";
    // The "normal" method creates root with a plain, empty password, which is what MysqlAdmin logs
    // in with.
    ASSERT_TRUE(run({"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + (d / "data").string(),
                     "--user=" + account, "--auth-root-authentication-method=normal", "--skip-test-db"},
                    nullptr, d / "install.log"))
        << readFile(d / "install.log");
    // A certificate, so the server offers TLS and the probe's refusal of it shows.
    ASSERT_TRUE(
        run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
             "-days", "2", "-keyout", (d / "key.pem").string(), "-out", (d / "cert.pem").string()},
            nullptr, d / "openssl.log"))
        << readFile(d / "openssl.log");
    // PAM check for the clear-text login: the script sees the password as sent.
    writeFile(
        d / "pam-check.sh",
        "#!/bin/bash\nIFS= read -r -d '' pw\n[ \"$PAM_USER\" = clear ] && [ \"$pw\" = 'clear pw\"1' ]\n",
        fs::perms(0755));
    // Runs after everything the server reads has been created by root, the private key included.
    // The PAM script is then given back to root.
    chownTree(d, owner);
    ASSERT_EQ(chown((d / "pam-check.sh").c_str(), 0, 0), 0);
    pam_file_ = fs::path("/etc/pam.d") / kPamService;
    // pam_exec with expose_authtok hands the password to the script on standard input, and the
    // script's exit code decides. This file lies outside the temporary directory, so Stop() has to
    // remove it separately.
    writeFile(pam_file_, "auth required pam_exec.so expose_authtok quiet " + (d / "pam-check.sh").string() +
                             "\naccount required pam_permit.so\n");

    pid_ = spawn({binary, "--no-defaults", "--datadir=" + (d / "data").string(), "--socket=" + socket_,
                  "--pid-file=" + (d / "mysqld.pid").string(), "--port=3306", "--bind-address=127.0.0.1",
                  "--skip-name-resolve", "--skip-log-bin", "--innodb-buffer-pool-size=32M",
                  "--log-error=" + log_.string(), "--ssl-cert=" + (d / "cert.pem").string(),
                  "--ssl-key=" + (d / "key.pem").string(), "--plugin-load-add=auth_ed25519",
                  "--plugin-load-add=auth_pam", "--pam-use-cleartext-plugin"},
                 &owner, d / "stdout.log");
    ASSERT_GT(pid_, 0);
    const auto end = Clock::now() + seconds(60);
    for (;;) {
      // Checked before the connection attempt on each round, so a server that exits early fails at
      // once with its log and not after a minute.
      ASSERT_TRUE(childRunning(pid_)) << "MariaDB exited:\n" << readFile(log_) << readFile(d / "stdout.log");
      if (MysqlAdmin(socket_).ok()) break;
      ASSERT_LT(Clock::now(), end) << "MariaDB did not come up:\n" << readFile(log_);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Reached only when a connection has succeeded. The database and table exist for the counter
    // test; the second user carries the characters that need escaping.
    MysqlAdmin admin(socket_);
    admin.Exec("CREATE USER 'probe'@'127.0.0.1' IDENTIFIED BY 'probe-pw'");
    admin.Exec("CREATE USER " + admin.Quote(kOddUser) + "@'127.0.0.1' IDENTIFIED BY " +
               admin.Quote(kOddPassword));
    admin.Exec("CREATE DATABASE norvane");
    admin.Exec("CREATE TABLE norvane.t (id INT PRIMARY KEY, v INT)");
  }

  void Stop() {
    // The server is stopped first, since it still uses the data directory that is deleted below.
    stopChild(pid_, SIGTERM);
    pid_ = -1;
    std::error_code ec;
    if (!pam_file_.empty()) fs::remove(pam_file_, ec);
    dir_.reset();
  }

  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string socket_;
  fs::path log_;
  fs::path pam_file_;
  pid_t pid_ = -1;
};

// One server is shared by all tests of this suite, because setting it up is slow. Its counters
// keep running from test to test, so tests compare readings instead of assuming start values.
class MysqlProbeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new MariaDbServer;
    server_->Start("/usr/sbin/mysqld");
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A failure while the suite was set up does not by itself carry over to each test, so every
    // test checks for itself that the server was started.
    ASSERT_GT(server_->pid(), 0) << "the MariaDB server did not start";
    process_ = processName(server_->pid());
    // The kernel takes the name from the path the program was started by, so a link called mysqld
    // gives "mysqld" whatever it points to.
    ASSERT_EQ(process_, "mysqld");
  }
  static MariaDbServer* server_;
  std::string process_;
};
MariaDbServer* MysqlProbeTest::server_ = nullptr;

TEST_F(MysqlProbeTest, SectionHoldsCountersAndVersion) {
  MysqlAdmin admin(server_->socket());
  ASSERT_TRUE(admin.ok()) << admin.error();
  // Slow statements from another session, so Slow_queries is not 0.
  MysqlAdmin slow(server_->socket());
  // With a limit of 0 every statement of this session counts as slow, so the two DO statements
  // raise Slow_queries to at least 2.
  slow.Exec("SET SESSION long_query_time = 0");
  slow.Exec("DO 1");
  slow.Exec("DO 2");
  const std::string version = admin.Query("SELECT @@version")[0][0];

  // The server counts a slow statement only after it has answered it, so the
  // probe may see either side of that step: its figure lies between readings
  // taken before and after it.
  const uint64_t slow0 = admin.GlobalStatus("Slow_queries");
  const uint64_t max_used0 = admin.GlobalStatus("Max_used_connections");
  ProbeRun first = runMysqlProbe(mysqlConfig("probe", "probe-pw"), process_);
  const uint64_t slow1 = admin.GlobalStatus("Slow_queries");
  const uint64_t max_used1 = admin.GlobalStatus("Max_used_connections");
  EXPECT_TRUE(first.status);
  EXPECT_EQ(first.out, "");
  ASSERT_TRUE(first.data.AppMysql);
  const DataAppMysql& a = *first.data.AppMysql;
  EXPECT_EQ(a.Version, version);

  // The server spells two of the names with a lower-case c: those are not the
  // exact current-value names, so they are running totals.
  std::vector<std::string> cumulative_names, want_cumulative_names;
  for (const auto& [name, value] : a.Cumulative) cumulative_names.push_back(name);
  std::map<std::string, uint64_t> server_values;
  // Joins the sixteen names with ',' between quotes, giving IN ('Com_select','Com_insert',...).
  // The server compares without regard to case and returns its own spelling, which is why the
  // result is keyed by the returned name.
  for (const auto& row : admin.Query("SHOW GLOBAL STATUS WHERE Variable_name IN ('" + [] {
         std::string s;
         for (const std::string& n : kStatusQueryNames) s += (s.empty() ? "" : "','") + n;
         return s;
       }() + "')")) {
    server_values[row[0]] = ParseU64Or0(row[1]);
  }
  ASSERT_EQ(server_values.size(), 16u);
  EXPECT_TRUE(server_values.count("Aborted_connects"));
  for (const auto& [name, value] : server_values) {
    // Two of the sixteen names are current values, which leaves fourteen running totals.
    if (name != "Max_used_connections" && name != "Slow_queries") want_cumulative_names.push_back(name);
  }
  // Both lists come from maps sorted by key, so they can be compared element by element.
  EXPECT_EQ(cumulative_names, want_cumulative_names);
  // First cycle: only the current values the server spells exactly, as read.
  ASSERT_EQ(a.Instant.size(), 2u);
  EXPECT_GE(a.Instant.at("Max_used_connections"), max_used0);
  EXPECT_LE(a.Instant.at("Max_used_connections"), max_used1);
  EXPECT_GE(a.Instant.at("Slow_queries"), slow0);
  EXPECT_LE(a.Instant.at("Slow_queries"), slow1);
  EXPECT_GE(slow0, 2u);

  // Work between the two samples.
  for (int i = 1; i <= 3; ++i) admin.Exec("INSERT INTO norvane.t VALUES (" + std::to_string(i) + ", 0)");
  admin.Exec("UPDATE norvane.t SET v = 1 WHERE id = 1");
  admin.Exec("UPDATE norvane.t SET v = 1 WHERE id = 2");
  admin.Exec("DELETE FROM norvane.t WHERE id = 3");
  for (int i = 0; i < 7; ++i) admin.Exec("SELECT 1");
  slow.Exec("DO 3");
  {
    MYSQL* m = mysql_init(nullptr);
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    // This login has to fail: it raises Aborted_connects by one, which is checked below.
    EXPECT_EQ(mysql_real_connect(m, "127.0.0.1", "probe", "wrong", nullptr, 3306, nullptr, 0), nullptr);
    mysql_close(m);
  }

  const uint64_t slow2_before = admin.GlobalStatus("Slow_queries");
  ProbeRun second = runMysqlProbe(mysqlConfig("probe", "probe-pw"), process_);
  const uint64_t slow2 = admin.GlobalStatus("Slow_queries");
  EXPECT_EQ(second.out, "");
  ASSERT_TRUE(second.data.AppMysql);
  EXPECT_GT(slow2, slow1);
  // Turns each running total into its increase since the first sample and files it in Instant,
  // next to the values that were already current. Afterwards Instant holds all sixteen names.
  second.data.CalculateInstant(first.data);
  const DataAppMysql& b = *second.data.AppMysql;

  // "values": every name the server returned, in byte order.
  std::vector<std::string> value_names;
  for (const auto& [name, value] : b.Instant) value_names.push_back(name);
  std::vector<std::string> want_names;
  for (const auto& [name, value] : server_values) want_names.push_back(name);
  EXPECT_EQ(value_names, want_names);

  // Per-interval increases of the running totals.
  EXPECT_EQ(b.Instant.at("Com_insert"), 3u);
  EXPECT_EQ(b.Instant.at("Com_update"), 2u);
  EXPECT_EQ(b.Instant.at("Com_delete"), 1u);
  // Exact, so nothing else in the interval may count as a SELECT, the probe's own queries
  // included.
  EXPECT_EQ(b.Instant.at("Com_select"), 7u);
  EXPECT_EQ(b.Instant.at("Aborted_connects"), 1u);
  EXPECT_GE(b.Instant.at("Connections"), 2u);  // the failed login and the probe's own
  EXPECT_GT(b.Instant.at("Bytes_received"), 0u);
  EXPECT_GT(b.Instant.at("Bytes_sent"), 0u);
  EXPECT_EQ(b.Instant.at("Qcache_hits"), 0u);
  for (const auto& [name, value] : b.Cumulative) {
    SCOPED_TRACE(name);
    // Checks every total against the plain difference of the two samples, including those whose
    // exact amount the test cannot predict.
    EXPECT_EQ(b.Instant.at(name), value - a.Cumulative.at(name));
  }
  // The current values stay as read, not turned into differences.
  EXPECT_GE(b.Instant.at("Slow_queries"), slow2_before);
  EXPECT_LE(b.Instant.at("Slow_queries"), slow2);
  EXPECT_EQ(b.Instant.at("Max_used_connections"), admin.GlobalStatus("Max_used_connections"));
}

TEST_F(MysqlProbeTest, NoTlsEvenWhenTheServerOffersIt) {
  MysqlAdmin admin(server_->socket());
  // A precondition: if the server did not offer TLS, an unchanged counter would prove nothing.
  ASSERT_EQ(admin.Query("SHOW VARIABLES LIKE 'have_ssl'")[0][1], "YES");
  const uint64_t before = admin.GlobalStatus("Ssl_accepts");
  ProbeRun r = runMysqlProbe(mysqlConfig("probe", "probe-pw"), process_);
  ASSERT_TRUE(r.data.AppMysql);
  // A version shows that the probe really logged in, so the unchanged Ssl_accepts is not due to a
  // failed connection.
  EXPECT_FALSE(r.data.AppMysql->Version.empty()) << r.out;
  EXPECT_EQ(admin.GlobalStatus("Ssl_accepts"), before);

  // The counter does move for a client that asks for TLS.
  MYSQL* m = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  my_bool on = 1, off = 0;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
  // The test certificate is self-signed, so checking it would fail; only the encryption is of
  // interest here.
  mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
  EXPECT_NE(mysql_real_connect(m, "127.0.0.1", "probe", "probe-pw", nullptr, 3306, nullptr, 0), nullptr)
      << mysql_error(m);
  mysql_close(m);
  EXPECT_GT(admin.GlobalStatus("Ssl_accepts"), before);
}

TEST_F(MysqlProbeTest, LoginMethods) {
  MysqlAdmin admin(server_->socket());
  // The pre-4.1 method needs secure_auth off on the server.
  admin.Exec("SET GLOBAL secure_auth = 0");
  const std::string old_hash = admin.Query("SELECT OLD_PASSWORD('old pw')")[0][0];
  admin.Exec(
      "CREATE USER IF NOT EXISTS 'native'@'127.0.0.1' IDENTIFIED VIA mysql_native_password USING "
      "PASSWORD('native pw')");
  admin.Exec("CREATE USER IF NOT EXISTS 'old'@'127.0.0.1' IDENTIFIED VIA mysql_old_password USING '" +
             old_hash + "'");
  admin.Exec("CREATE USER IF NOT EXISTS 'clear'@'127.0.0.1' IDENTIFIED VIA pam USING '" +
             std::string(kPamService) + "'");
  admin.Exec(
      "CREATE USER IF NOT EXISTS 'edwards'@'127.0.0.1' IDENTIFIED VIA ed25519 USING PASSWORD('ed pw')");
  // Confirms that the server stored the account with the old method; otherwise the case could pass
  // by way of another one.
  ASSERT_EQ(admin.Query("SELECT plugin FROM mysql.user WHERE user = 'old'")[0][0], "mysql_old_password");

  struct Case {
    const char* name;
    const char* user;
    const char* password;
    bool logs_in;
  } cases[] = {
      {"mysql_native_password", "native", "native pw", true},
      {"mysql_old_password", "old", "old pw", true},
      // PAM asks the client for mysql_clear_password; the check script
      // accepts only the exact password.
      {"mysql_clear_password", "clear", "clear pw\"1", true},
      {"mysql_clear_password, wrong password", "clear", "clear pw", false},
      // Not one of the probe's methods.
      {"ed25519", "edwards", "ed pw", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRun r = runMysqlProbe(mysqlConfig(c.user, c.password), process_);
    EXPECT_TRUE(r.status);
    ASSERT_TRUE(r.data.AppMysql);
    if (c.logs_in) {
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(r.data.AppMysql->Version.empty());
      // Sixteen variables less the two current values.
      EXPECT_EQ(r.data.AppMysql->Cumulative.size(), 14u);
    } else {
      auto [e1, e2] = bothQueryErrors(r.out);
      EXPECT_FALSE(e1.empty()) << r.out;
      EXPECT_EQ(*r.data.AppMysql, DataAppMysql{});
    }
  }
  admin.Exec("SET GLOBAL secure_auth = 1");
}

// The version can only be filled if user name and password both arrived byte for byte, with their
// quotes, spaces and "host=" parts taken as plain text.
TEST_F(MysqlProbeTest, OddCredentialsReachTheServerUnchanged) {
  ProbeRun r = runMysqlProbe(mysqlConfig(kOddUser, kOddPassword), process_);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.data.AppMysql);
  EXPECT_FALSE(r.data.AppMysql->Version.empty());
}

TEST_F(MysqlProbeTest, RefusedLoginGivesBothMessages) {
  MysqlAdmin admin(server_->socket());
  const uint64_t aborted = admin.GlobalStatus("Aborted_connects");
  ProbeRun r = runMysqlProbe(mysqlConfig("probe", "not the password"), process_);
  EXPECT_TRUE(r.status);
  auto [e1, e2] = bothQueryErrors(r.out);
  EXPECT_NE(e1.find("Access denied for user 'probe'@'127.0.0.1'"), std::string::npos) << r.out;
  // Both queries fail for the same reason, so the texts after the differing prefixes are the same.
  EXPECT_EQ(e1, e2);
  ASSERT_TRUE(r.data.AppMysql);
  EXPECT_EQ(*r.data.AppMysql, DataAppMysql{});
  // Each query made its own attempt.
  EXPECT_EQ(admin.GlobalStatus("Aborted_connects"), aborted + 2);
}

TEST_F(MysqlProbeTest, MissingCredentialsPrintTheMessageAndConnectNot) {
  MysqlAdmin admin(server_->socket());
  struct Case {
    const char* name;
    Config config;
  } cases[] = {
      {"neither", Config{}},
      {"only the user name",
       [] {
         Config c;
         c.m["mysql_username"] = "probe";
         return c;
       }()},
      {"only the password",
       [] {
         Config c;
         c.m["mysql_password"] = "probe-pw";
         return c;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This counter rises with every connection attempt, successful or not. The admin connection is
    // already open, so reading the value does not change it.
    const uint64_t connections = admin.GlobalStatus("Connections");
    ProbeRun r = runMysqlProbe(c.config, process_);
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.out, kMysqlMissingCredentials);
    ASSERT_TRUE(r.data.AppMysql);
    EXPECT_EQ(*r.data.AppMysql, DataAppMysql{});
    EXPECT_EQ(admin.GlobalStatus("Connections"), connections);
  }
}

TEST_F(MysqlProbeTest, EnabledOnlyByExactlyYes) {
  struct Case {
    const char* value;
    bool runs;
  } cases[] = {{"no", false}, {"Yes", false}, {"true", false}, {"yes ", false}, {"yes", true}};
  // The value is compared as it stands: another letter case or a trailing blank switches the probe
  // off. The section is then absent, not just empty, and nothing is printed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Config config = mysqlConfig("probe", "probe-pw");
    config.m["mysql_enabled"] = c.value;
    ProbeRun r = runMysqlProbe(config, process_);
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.data.AppMysql.has_value(), c.runs);
    if (c.runs) {
      EXPECT_FALSE(r.data.AppMysql->Version.empty());
    }
  }
}

TEST_F(MysqlProbeTest, DetectsTheServerByProcessName) {
  // The real server is up in every case, so only the name in the process list decides whether it
  // is probed. Names must match in full, including letter case and trailing blanks.
  struct Case {
    std::string process;
    bool found;
  } cases[] = {{process_, true},   {"mysqld.bin", true}, {"mariadbd", true}, {"mysql", false},
               {"mariadb", false}, {"Mysqld", false},    {"mysqld ", false}, {"postgres", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.process);
    ProbeRun r = runMysqlProbe(mysqlConfig("probe", "probe-pw"), c.process);
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.data.AppMysql.has_value(), c.found);
  }
  // An absent process list finds nothing.
  Data none;
  // A default Data holds no process list at all, unlike one that holds other processes.
  Config config = mysqlConfig("probe", "probe-pw");
  EXPECT_TRUE(GetDataAppMysql(httpClient(), config, none));
  EXPECT_FALSE(none.AppMysql);
}

// The same server started under its current name, and as another account
// than mysql: mysql_server_user names it.
constexpr char kOtherServerAccount[] = "daemon";

class MariadbdProbeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new MariaDbServer;
    server_->Start("/usr/sbin/mariadbd", kOtherServerAccount);
  }
  // One of the tests expects the refusal line, which would be held back if the same refusal had
  // been reported earlier in this process.
  void SetUp() override { ResetMysqlListenerNotice(); }
  static Config config() {
    Config c = mysqlConfig("probe", "probe-pw");
    c.m["mysql_server_user"] = kOtherServerAccount;
    return c;
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
    server_ = nullptr;
  }
  static MariaDbServer* server_;
};
MariaDbServer* MariadbdProbeTest::server_ = nullptr;

TEST_F(MariadbdProbeTest, DetectedAsMariadbd) {
  ASSERT_GT(server_->pid(), 0) << "the MariaDB server did not start";
  const std::string name = processName(server_->pid());
  ASSERT_EQ(name, "mariadbd");
  ProbeRun r = runMysqlProbe(config(), name);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.data.AppMysql);
  MysqlAdmin admin(server_->socket());
  EXPECT_EQ(r.data.AppMysql->Version, admin.Query("SELECT @@version")[0][0]);
  EXPECT_EQ(r.data.AppMysql->Cumulative.size(), 14u);
  EXPECT_EQ(r.data.AppMysql->Instant.size(), 2u);
}

TEST_F(MariadbdProbeTest, ServerOfAnotherAccountIsNotSentTheLogin) {
  ASSERT_GT(server_->pid(), 0) << "the MariaDB server did not start";
  MysqlAdmin admin(server_->socket());
  ASSERT_TRUE(admin.ok()) << admin.error();
  // Read over an open socket connection, so a higher value afterwards can only come from another
  // client.
  const uint64_t connections = admin.GlobalStatus("Connections");
  // Without mysql_server_user the server's own account is not the one expected.
  ProbeRun r = runMysqlProbe(mysqlConfig("probe", "probe-pw"), "mariadbd");
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.out, servedBy(lookupAccount(kOtherServerAccount).uid, "mysql"));
  ASSERT_TRUE(r.data.AppMysql);
  EXPECT_EQ(*r.data.AppMysql, DataAppMysql{});
  // The refusal has to come before any connection is made, not after a failed login.
  EXPECT_EQ(admin.GlobalStatus("Connections"), connections) << "the probe connected";
}

// ---------------------------------------------------------------------------
// A private PostgreSQL server on a free loopback port, socket in a temporary
// directory; the probe reaches it through libpq's PGHOST and PGPORT.

std::string postgresBinDir() {
  std::string best;
  std::error_code ec;
  // The error_code form turns a missing directory into an empty range. Paths are compared as text,
  // so of /usr/lib/postgresql/15 and /usr/lib/postgresql/16 the second is chosen.
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(e.path() / "bin" / "postgres") && e.path().string() > best) best = e.path().string();
  }
  return best.empty() ? "" : best + "/bin";
}

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};

// A connection to the private server over its socket, as postgres.
class PgAdmin {
 public:
  // The keyword and value arrays run in parallel and both end with a null pointer. The final 0
  // tells libpq to take dbname literally and not as a connection string. A host that starts with a
  // slash is the directory of the server's Unix socket.
  PgAdmin(const std::string& socket_dir, uint16_t port, const std::string& db) {
    const std::string p = std::to_string(port);
    const char* const k[] = {"host", "port", "user", "dbname", nullptr};
    const char* const v[] = {socket_dir.c_str(), p.c_str(), "postgres", db.c_str(), nullptr};
    c_.reset(PQconnectdbParams(k, v, 0));
  }
  bool ok() const { return c_ && PQstatus(c_.get()) == CONNECTION_OK; }
  std::string error() const { return c_ ? PQerrorMessage(c_.get()) : "no handle"; }
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    PGresult* r = PQexec(c_.get(), sql.c_str());
    // libpq accepts a null result here and reports it as a fatal error, so a result that could not
    // be allocated takes the failure branch as well.
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
    } else {
      for (int i = 0; i < PQntuples(r); ++i) {
        std::vector<std::string> row;
        for (int j = 0; j < PQnfields(r); ++j)
          row.emplace_back(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
        rows.push_back(std::move(row));
      }
    }
    PQclear(r);
    return rows;
  }
  void Exec(const std::string& sql) { Query(sql); }
  // Makes this session's statistics visible to other sessions now.
  void FlushStats() { Exec("SELECT pg_stat_force_next_flush()"); }
  std::string Literal(const std::string& s) {
    // The result already includes its quotes and belongs to libpq's allocator, so PQfreemem has to
    // release it. A failed escape gives an empty string.
    char* q = PQescapeLiteral(c_.get(), s.data(), s.size());
    std::string out = q ? q : "";
    PQfreemem(q);
    return out;
  }
  std::string Identifier(const std::string& s) {
    // Identifiers get double quotes instead of single ones, which keeps spaces, quotes and letter
    // case in a role name.
    char* q = PQescapeIdentifier(c_.get(), s.data(), s.size());
    std::string out = q ? q : "";
    PQfreemem(q);
    return out;
  }

 private:
  // Owning the connection through unique_ptr makes PgAdmin movable but not copyable.
  std::unique_ptr<PGconn, PgConnDeleter> c_;
};

// The eight sums the probe reports, computed by the server itself.
DataAppPgsql serverSums(PgAdmin& admin) {
  // The view covers only the database of the connection, so admin must be connected to the one the
  // probe uses. coalesce gives a table without an index the value 0, matching the probe's rule.
  auto rows = admin.Query(
      "SELECT sum(seq_scan), sum(coalesce(idx_scan, 0)), sum(seq_tup_read), sum(coalesce(idx_tup_fetch, 0)), "
      "sum(n_tup_ins), sum(n_tup_upd), sum(n_tup_del) FROM pg_stat_all_tables");
  DataAppPgsql s;
  if (rows.size() != 1) return s;
  const auto& r = rows[0];
  s.SeqScanCumulative = ParseU64Or0(r[0]);
  s.IdxScanCumulative = ParseU64Or0(r[1]);
  s.RowsSeqFetchCumulative = ParseU64Or0(r[2]);
  s.RowsIdxFetchCumulative = ParseU64Or0(r[3]);
  s.RowsSelectCumulative = s.RowsSeqFetchCumulative + s.RowsIdxFetchCumulative;
  s.RowsInsertCumulative = ParseU64Or0(r[4]);
  s.RowsUpdateCumulative = ParseU64Or0(r[5]);
  s.RowsDeleteCumulative = ParseU64Or0(r[6]);
  return s;
}

// lo <= v <= hi for each of the eight running totals.
void expectBetween(const DataAppPgsql& lo, const DataAppPgsql& v, const DataAppPgsql& hi) {
  // The server's figures keep moving, partly through the queries that read them, so an exact match
  // cannot be expected. Readings taken before and after the probe enclose its values, since the
  // totals only grow.
  auto check = [](const char* name, uint64_t l, uint64_t x, uint64_t h) {
    EXPECT_LE(l, x) << name;
    EXPECT_LE(x, h) << name;
  };
  check("seq_scan", lo.SeqScanCumulative, v.SeqScanCumulative, hi.SeqScanCumulative);
  check("idx_scan", lo.IdxScanCumulative, v.IdxScanCumulative, hi.IdxScanCumulative);
  check("seq_tup_read", lo.RowsSeqFetchCumulative, v.RowsSeqFetchCumulative, hi.RowsSeqFetchCumulative);
  check("idx_tup_fetch", lo.RowsIdxFetchCumulative, v.RowsIdxFetchCumulative, hi.RowsIdxFetchCumulative);
  check("rows_select", lo.RowsSelectCumulative, v.RowsSelectCumulative, hi.RowsSelectCumulative);
  check("n_tup_ins", lo.RowsInsertCumulative, v.RowsInsertCumulative, hi.RowsInsertCumulative);
  check("n_tup_upd", lo.RowsUpdateCumulative, v.RowsUpdateCumulative, hi.RowsUpdateCumulative);
  check("n_tup_del", lo.RowsDeleteCumulative, v.RowsDeleteCumulative, hi.RowsDeleteCumulative);
}

// Sets an environment variable for the lifetime of the value, then restores it.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so it has to outlive the object; callers pass literals.
  // The old value is copied because setenv may invalidate what getenv returned, and the optional
  // tells "unset" from "empty".
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The server runs as postgres here, as another account in the suite below.
class PgsqlProbeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { startAs("postgres"); }
  static void startAs(const char* account) {
    // libpq reads these variables whenever a connection does not set the matching option, so
    // values from the caller's shell could change what is tested.
    for (const char* v : {"PGUSER", "PGPASSWORD", "PGOPTIONS", "PGSERVICE", "PGSSLMODE", "PGCONNECT_TIMEOUT",
                          "PGHOSTADDR", "PGREQUIRESSL"}) {
      unsetenv(v);
    }
    start(account);
  }
  static void start(const char* account) {
    ASSERT_EQ(geteuid(), 0u) << "starting the test server as user " << account << " needs root";
    const std::string bin = postgresBinDir();
    ASSERT_FALSE(bin.empty())
        << "no PostgreSQL server under /usr/lib/postgresql: install postgresql (scripts/setup)";
    Account pg = lookupAccount(account);
    dir_ = new TempDir;
    const fs::path d = dir_->path();
    // initdb runs as the server's account and creates the data directory in here, so that account
    // has to own the directory first.
    chownTree(d, pg);
    // Creates the cluster with postgres as its superuser, even when the server process runs under
    // another system account. Its access rules are replaced before the server starts.
    ASSERT_TRUE(run({bin + "/initdb", "-D", (d / "data").string(), "-U", "postgres", "-A", "trust", "-E",
                     "UTF8", "--locale=C", "--no-sync"},
                    &pg, d / "initdb.log"))
        << readFile(d / "initdb.log");
    // The administrator comes in over the socket without a password; every
    // other role logs in with its password.
    writeFile(d / "data" / "pg_hba.conf",
              "local all postgres trust\n"
              "local all all scram-sha-256\n"
              "host all all 127.0.0.1/32 scram-sha-256\n");
    port_ = freePort();
    ASSERT_NE(port_, 0);
    socket_dir_ = d.string();
    // The socket goes into the temporary directory. Autovacuum is off because its background work
    // could move the table statistics the tests compare; fsync is off because the data is thrown
    // away.
    pid_ = spawn({bin + "/postgres", "-D", (d / "data").string(), "-p", std::to_string(port_), "-k",
                  socket_dir_, "-c", "listen_addresses=127.0.0.1", "-c", "autovacuum=off", "-c", "fsync=off",
                  "-c", "shared_buffers=16MB"},
                 &pg, d / "server.log");
    ASSERT_GT(pid_, 0);
    const std::string conninfo =
        "host=" + socket_dir_ + " port=" + std::to_string(port_) + " dbname=postgres";
    const auto end = Clock::now() + seconds(60);
    // PQping needs no valid login, so it can tell when the server accepts connections before any
    // role exists.
    while (PQping(conninfo.c_str()) != PQPING_OK) {
      ASSERT_TRUE(childRunning(pid_)) << "PostgreSQL exited:\n" << readFile(d / "server.log");
      ASSERT_LT(Clock::now(), end) << "PostgreSQL did not come up:\n" << readFile(d / "server.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    {
      // Roles and the database are created from "postgres". A connection is bound to one database,
      // so the tables need a second one, to "norvane".
      PgAdmin admin(socket_dir_, port_, "postgres");
      ASSERT_TRUE(admin.ok()) << admin.error();
      admin.Exec("CREATE DATABASE norvane");
      admin.Exec("CREATE ROLE probe LOGIN PASSWORD 'probe-pw'");
      admin.Exec("CREATE ROLE " + admin.Identifier(kOddUser) + " LOGIN PASSWORD " +
                 admin.Literal(kOddPassword));
      admin.FlushStats();
    }
    PgAdmin admin(socket_dir_, port_, "norvane");
    ASSERT_TRUE(admin.ok()) << admin.error();
    admin.Exec("CREATE TABLE indexed (id int PRIMARY KEY, v int)");
    admin.Exec("CREATE TABLE plain (v int)");  // no index: NULL index figures
    admin.FlushStats();
    // Set only after the server is ready. They hold for the whole process until the suite is torn
    // down, and single tests override them with ScopedEnv.
    setenv("PGHOST", socket_dir_.c_str(), 1);
    setenv("PGPORT", std::to_string(port_).c_str(), 1);
    setenv("PGDATABASE", "norvane", 1);
  }
  static void TearDownTestSuite() {
    unsetenv("PGHOST");
    unsetenv("PGPORT");
    unsetenv("PGDATABASE");
    stopChild(pid_, SIGINT);  // fast shutdown
    pid_ = -1;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(pid_, 0) << "the PostgreSQL server did not start";
    process_ = processName(pid_);
    ASSERT_EQ(process_, "postgres");
  }
  // Opens a new connection on every call, so its statistics and settings are separate from those
  // of other sessions.
  PgAdmin admin() { return PgAdmin(socket_dir_, port_, "norvane"); }

  // The derived suite shares these statics. That works because gtest finishes one suite, with its
  // tear-down, before it sets up the next.
  static TempDir* dir_;
  static pid_t pid_;
  static uint16_t port_;
  static std::string socket_dir_;
  std::string process_;
};
TempDir* PgsqlProbeTest::dir_ = nullptr;
pid_t PgsqlProbeTest::pid_ = -1;
uint16_t PgsqlProbeTest::port_ = 0;
std::string PgsqlProbeTest::socket_dir_;

TEST_F(PgsqlProbeTest, SumsOverAllTablesAndIntervals) {
  PgAdmin a = admin();
  ASSERT_TRUE(a.ok()) << a.error();
  // Tables without an index report NULL index figures; the sums go past them.
  const auto null_rows = a.Query("SELECT count(*) FROM pg_stat_all_tables WHERE idx_scan IS NULL");
  // Makes sure the case the sums have to survive really occurs in this database.
  ASSERT_GT(ParseU64Or0(null_rows.at(0).at(0)), 0u);

  const DataAppPgsql before1 = serverSums(a);
  ProbeRun first = runPgsqlProbe(pgsqlConfig("probe", "probe-pw"), process_);
  const DataAppPgsql after1 = serverSums(a);
  EXPECT_TRUE(first.status) << first.status.message();
  EXPECT_EQ(first.out, "");
  ASSERT_TRUE(first.data.AppPgsql);
  const DataAppPgsql& s1 = *first.data.AppPgsql;
  EXPECT_EQ(s1.Version, a.Query("SELECT version()")[0][0]);
  expectBetween(before1, s1, after1);
  EXPECT_EQ(s1.RowsSelectCumulative, s1.RowsSeqFetchCumulative + s1.RowsIdxFetchCumulative);

  {
    // A session of its own, so that its planner setting ends with it and its statistics can be
    // flushed before the next readings.
    PgAdmin work = admin();
    work.Exec("INSERT INTO plain SELECT generate_series(1, 5)");
    work.Exec("INSERT INTO indexed VALUES (1, 1), (2, 2), (3, 3)");
    work.Exec("UPDATE plain SET v = v + 10 WHERE v <= 2");
    work.Exec("DELETE FROM plain WHERE v = 3");
    for (int i = 0; i < 3; ++i) work.Exec("SELECT count(*) FROM plain");
    // For a table of three rows the planner would normally read it all. Discouraging that leads to
    // an index scan, which the index figures below need.
    work.Exec("SET enable_seqscan = off");
    work.Exec("SELECT v FROM indexed WHERE id = 2");
    work.FlushStats();
  }

  const DataAppPgsql before2 = serverSums(a);
  ProbeRun second = runPgsqlProbe(pgsqlConfig("probe", "probe-pw"), process_);
  const DataAppPgsql after2 = serverSums(a);
  EXPECT_TRUE(second.status) << second.status.message();
  ASSERT_TRUE(second.data.AppPgsql);
  expectBetween(before2, *second.data.AppPgsql, after2);

  second.data.CalculateInstant(first.data);
  const DataAppPgsql& s2 = *second.data.AppPgsql;
  // 5 rows in plain and 3 in indexed make 8. The changes are exact because neither the probe nor
  // the admin queries write to tables.
  EXPECT_EQ(s2.RowsInsertInstant, 8u);
  EXPECT_EQ(s2.RowsUpdateInstant, 2u);
  EXPECT_EQ(s2.RowsDeleteInstant, 1u);
  EXPECT_GE(s2.SeqScanInstant, 5u);  // update, delete, three counts
  // Update and delete each read all 5 rows. After the delete 4 are left, and three counts read
  // them: 5 + 5 + 12 = 22. These are lower bounds, since reads of the system tables count as well.
  EXPECT_GE(s2.RowsSeqFetchInstant, 5u + 5 + 3 * 4);
  EXPECT_GE(s2.IdxScanInstant, 1u);
  EXPECT_GE(s2.RowsIdxFetchInstant, 1u);
  EXPECT_EQ(s2.SeqScanInstant, s2.SeqScanCumulative - s1.SeqScanCumulative);
  EXPECT_EQ(s2.IdxScanInstant, s2.IdxScanCumulative - s1.IdxScanCumulative);
  // The combined figure stays consistent after the differences are taken, not only in the running
  // totals.
  EXPECT_EQ(s2.RowsSelectInstant, s2.RowsSeqFetchInstant + s2.RowsIdxFetchInstant);
}

TEST_F(PgsqlProbeTest, OddCredentialsReachTheServerUnchanged) {
  ProbeRun r = runPgsqlProbe(pgsqlConfig(kOddUser, kOddPassword), process_);
  EXPECT_TRUE(r.status) << r.status.message();
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.data.AppPgsql);
  EXPECT_FALSE(r.data.AppPgsql->Version.empty());
  EXPECT_GT(r.data.AppPgsql->SeqScanCumulative, 0u);
}

TEST_F(PgsqlProbeTest, RefusedLoginLeavesZerosAndPrintsNothing) {
  ProbeRun r = runPgsqlProbe(pgsqlConfig("probe", "wrong"), process_);
  // Here the PostgreSQL probe differs from the MySQL one: a failed login comes back as an error
  // status and nothing is printed.
  ASSERT_FALSE(r.status);
  EXPECT_NE(r.status.message().find("password authentication failed for user \"probe\""), std::string::npos)
      << r.status.message();
  // libpq ends its messages with a newline; the probe must have removed it before passing the text
  // on.
  EXPECT_NE(r.status.message().back(), '\n');
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.data.AppPgsql);
  EXPECT_EQ(*r.data.AppPgsql, DataAppPgsql{});
}

TEST_F(PgsqlProbeTest, ServerDownLeavesZerosAndPrintsNothing) {
  // Points the probe at a port without a listener while the real server keeps running. The old
  // value returns at the end of the test.
  ScopedEnv port("PGPORT", std::to_string(freePort()));
  ProbeRun r = runPgsqlProbe(pgsqlConfig("probe", "probe-pw"), process_);
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.data.AppPgsql);
  EXPECT_EQ(*r.data.AppPgsql, DataAppPgsql{});
}

TEST_F(PgsqlProbeTest, MissingCredentialsPrintTheMessage) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
  } cases[] = {{"neither", nullptr, nullptr},
               {"only the user name", "probe", nullptr},
               {"only the password", nullptr, "probe-pw"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    // A key is added only when the case has a value, so this tests absent settings, not empty
    // ones.
    if (c.user) config.m["pgsql_username"] = c.user;
    if (c.password) config.m["pgsql_password"] = c.password;
    ProbeRun r = runPgsqlProbe(config, process_);
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.out, kPgsqlMissingCredentials);
    ASSERT_TRUE(r.data.AppPgsql);
    EXPECT_EQ(*r.data.AppPgsql, DataAppPgsql{});
  }
}

TEST_F(PgsqlProbeTest, EnabledOnlyByExactlyYesAndFoundOnlyAsPostgres) {
  // The server is running in every case, so the configured value and the process name alone decide
  // whether there is a section.
  struct Case {
    std::string process;
    const char* enabled;  // nullptr: not configured
    bool runs;
  } cases[] = {
      {process_, nullptr, true},      {process_, "yes", true},      {process_, "no", false},
      {process_, "Yes", false},       {process_, "true", false},    {"postgresql", nullptr, false},
      {"postmaster", nullptr, false}, {"Postgres", nullptr, false}, {"mysqld", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.process + " / " + (c.enabled ? c.enabled : "(default)"));
    Config config = pgsqlConfig("probe", "probe-pw");
    if (c.enabled) config.m["pgsql_enabled"] = c.enabled;
    ProbeRun r = runPgsqlProbe(config, c.process);
    EXPECT_TRUE(r.status) << r.status.message();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.data.AppPgsql.has_value(), c.runs);
    if (c.runs) {
      EXPECT_FALSE(r.data.AppPgsql->Version.empty());
    }
  }
}

// The same server run as another account than postgres.
class PgsqlOtherAccountProbeTest : public PgsqlProbeTest {
 protected:
  // Hides the base version; gtest calls the one visible in this class. The tear-down and the
  // checks before each test are inherited unchanged.
  static void SetUpTestSuite() { startAs(kOtherServerAccount); }
};

TEST_F(PgsqlOtherAccountProbeTest, SocketIsTrustedOnlyWhenPgsqlServerUserNamesTheAccount) {
  struct Case {
    const char* name;
    const char* server_user;  // nullptr: not configured
    bool probed;
  } cases[] = {
      {"named", kOtherServerAccount, true},
      {"default postgres", nullptr, false},
      {"another account", "root", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = pgsqlConfig("probe", "probe-pw");
    if (c.server_user) config.m["pgsql_server_user"] = c.server_user;
    ProbeRun r = runPgsqlProbe(config, process_);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(r.data.AppPgsql);
    EXPECT_EQ(r.status.ok(), c.probed) << r.status.message();
    if (c.probed) {
      EXPECT_EQ(r.data.AppPgsql->Version, admin().Query("SELECT version()")[0][0]);
      EXPECT_GT(r.data.AppPgsql->SeqScanCumulative, 0u);
    } else {
      // requirepeer is the libpq option that compares the owner of the server process with a given
      // account on a Unix socket. Its name in the message shows that this check refused the
      // connection, not the password.
      EXPECT_NE(r.status.message().find("requirepeer"), std::string::npos) << r.status.message();
      EXPECT_EQ(*r.data.AppPgsql, DataAppPgsql{});
    }
  }
}

TEST_F(PgsqlOtherAccountProbeTest, TcpConnectionIsNotCheckedForItsPeer) {
  // A host given through the environment reaches the server over TCP, where
  // the socket owner is not known: the server account does not matter there.
  ScopedEnv host("PGHOST", "127.0.0.1");
  ProbeRun r = runPgsqlProbe(pgsqlConfig("probe", "probe-pw"), process_);
  EXPECT_TRUE(r.status) << r.status.message();
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.data.AppPgsql);
  EXPECT_FALSE(r.data.AppPgsql->Version.empty());
  EXPECT_GT(r.data.AppPgsql->SeqScanCumulative, 0u);
}

// ---------------------------------------------------------------------------
// PostgreSQL servers that stop answering.

TEST(PgsqlProbeSilentServerTest, ServerThatNeverAnswersIsBounded) {
  Fd listener = listenLoopback(0);  // never accepts: the kernel completes the handshake
  // A server that accepts at the TCP level but never replies must not be confused with a refused
  // connection, so the listener has to exist before the probe runs.
  ASSERT_GE(listener.fd, 0);
  ScopedEnv host("PGHOST", "127.0.0.1");
  ScopedEnv port("PGPORT", std::to_string(localPort(listener.fd)));
  ProbeRun r = runPgsqlProbe(pgsqlConfig("probe", "probe-pw"));
  EXPECT_FALSE(r.status);
  // There is a single login attempt here, hence a tighter bound than in the MySQL tests.
  EXPECT_LT(r.took, seconds(10));
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.data.AppPgsql);
  EXPECT_EQ(*r.data.AppPgsql, DataAppPgsql{});
}

TEST(PgsqlProbeSilentServerTest, ServerSilentAfterLoginIsBounded) {
  std::atomic<int> queries{0};
  FakeServer server(listenLoopback(0), [&](int fd, const std::atomic<bool>& stop) {
    // Decline TLS and GSS requests, take the start-up message, let the
    // client in, then read its query and never answer.
    for (;;) {
      unsigned char h[8];
      if (!readFull(fd, h, 4)) return;
      // The start-up packets have no type byte, only a length, highest byte first, that counts its
      // own four bytes. The body is therefore len - 4 bytes long.
      uint32_t len = (uint32_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
      if (len < 8 || len > 10000) return;
      std::string body(len - 4, '\0');
      if (!readFull(fd, body.data(), body.size())) return;
      // These two codes ask for TLS and for GSS encryption. The one-byte answer "N" declines, and
      // the client goes on over the same connection, which is why the loop reads again. Any other
      // packet is the start-up message.
      if (len == 8 &&
          (body == std::string("\x04\xd2\x16\x2f", 4) || body == std::string("\x04\xd2\x16\x30", 4))) {
        if (!writeAll(fd, "N")) return;
        continue;
      }
      break;
    }
    // Two messages in 15 bytes: "R" with code 0 accepts the login without a password, and "Z" with
    // "I" says the server is idle and ready for a query.
    if (!writeAll(fd, std::string("R\0\0\0\x08\0\0\0\0Z\0\0\0\x05I", 15))) return;
    char type = 0;
    if (readFull(fd, &type, 1) && type == 'Q') ++queries;
    idleUntilStopped(fd, stop);
  });
  ScopedEnv host("PGHOST", "127.0.0.1");
  ScopedEnv port("PGPORT", std::to_string(server.port()));
  ProbeRun r = runPgsqlProbe(pgsqlConfig("probe", "probe-pw"));
  server.Stop();
  // Exactly one: the login worked and the probe gave up after its first unanswered query without
  // sending another.
  EXPECT_EQ(queries.load(), 1);
  ASSERT_FALSE(r.status);
  EXPECT_NE(r.status.message().find("timed out"), std::string::npos) << r.status.message();
  EXPECT_LT(r.took, seconds(10));
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.data.AppPgsql);
  EXPECT_EQ(*r.data.AppPgsql, DataAppPgsql{});
}

// ---------------------------------------------------------------------------
// The attacker on a PostgreSQL socket in a directory anyone may write to
// (a server built to use /tmp, or one started by hand).

TEST(PgsqlImpostorTest, UnprivilegedSocketAskingForClearPasswordGetsNothing) {
  TempDir dir;
  // Anyone may create files here, as in /tmp, so the child running as nobody can place its socket.
  // The sticky bit keeps others from deleting it.
  fs::permissions(dir.path(), fs::perms(01777));
  // libpq builds this file name from the directory in PGHOST and the number in PGPORT, so the 5432
  // here and the one set below have to agree.
  const std::string socket_path = (dir.path() / ".s.PGSQL.5432").string();
  auto listen_on_socket = [&socket_path]() -> int {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path has a fixed size. The copy includes the closing NUL, so a path of exactly that size
    // is already too long.
    if (socket_path.size() >= sizeof a.sun_path) return -1;
    std::memcpy(a.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) return -1;
    return s;
  };
  // AuthenticationCleartextPassword, in answer to the start-up message.
  const std::string ask_password("R\0\0\0\x08\0\0\0\x03", 9);
  ScopedEnv host("PGHOST", dir.path().string());
  ScopedEnv port("PGPORT", "5432");
  struct Case {
    const char* name;
    const char* server_user;  // nullptr: not configured
    bool sent;
  } cases[] = {
      {"default account", nullptr, false},
      {"pgsql_server_user postgres", "postgres", false},
      // Trusted by configuration, the same impostor does get the password,
      // so the refusals above are what keep it from it.
      {"pgsql_server_user names the impostor's account", "nobody", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The killed impostor of the previous case leaves its socket file behind, and bind would fail
    // on it. On the first round there is nothing to remove, which is not an error.
    fs::remove(socket_path);
    // The greeting is empty because in this protocol the client speaks first; the password request
    // follows its start-up message.
    Impostor impostor("postgres", listen_on_socket, "", ask_password);
    ASSERT_TRUE(impostor.ok());
    ASSERT_EQ(processName(impostor.pid()), "postgres");
    Config config = pgsqlConfig("probe", kSecretPassword);
    if (c.server_user) config.m["pgsql_server_user"] = c.server_user;
    Data data = liveProcesses();
    ASSERT_TRUE(data.HasProcess("postgres")) << "the probe finds its server by this name";
    Status st = Status::Ok();
    const std::string out = captureStdout([&] { st = GetDataAppPgsql(httpClient(), config, data); });
    impostor.Stop();
    EXPECT_EQ(out, "");
    // Expected in every case: even when the password is sent, the impostor never confirms the
    // login.
    EXPECT_FALSE(st);
    ASSERT_TRUE(data.AppPgsql);
    EXPECT_EQ(*data.AppPgsql, DataAppPgsql{});
    if (c.sent) {
      EXPECT_NE(impostor.received().find(kSecretPassword), std::string::npos) << impostor.received();
    } else {
      EXPECT_EQ(impostor.received().find(kSecretPassword), std::string::npos) << "the password was sent";
      // Stricter than looking for the password: the start-up message, with the user name in it,
      // must not be sent either.
      EXPECT_EQ(impostor.received(), "") << "libpq sent something before checking the peer";
      EXPECT_NE(st.message().find("requirepeer"), std::string::npos) << st.message();
    }
  }
}

}  // namespace
}  // namespace norvane
