// The nginx and Apache probes: the status-page parsers, the probes against
// an in-test HTTP server for pages real servers don't easily give, and the
// probes against private nginx and Apache instances started by the tests.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/data/collectors.h"
#include "agent/data/data_app_web.h"
#include "agent/http_client.h"
#include "agent/utils/hostfs.h"
#include "agent/utils/util_config.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Parsers

DataAppApache apache(uint64_t accesses, uint64_t bytes, std::string version, uint64_t waiting,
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

TEST(ApacheStatusParser, Table) {
  struct Case {
    const char* name;
    std::string body;
    std::string server;
    DataAppApache want;
  } cases[] = {
      {"counters, scoreboard and the header's version",
       "Total Accesses: 120\nTotal kBytes: 5\nScoreboard: __RW_K..\n", "Apache/2.4.72 (Debian)",
       apache(120, 5120, "Apache/2.4.72 (Debian)", 3, 1, 1)},
      {"a ServerVersion line wins over the header",
       "ServerVersion: Apache/2.4.99 (Unix)\nTotal Accesses: 120\nTotal kBytes: 5\n"
       "Scoreboard: __RW_K..\n",
       "Apache/2.4.72 (Debian)", apache(120, 5120, "Apache/2.4.99 (Unix)", 3, 1, 1)},
      {"no header and no ServerVersion line", "Total Accesses: 1\nScoreboard: _\n", "",
       apache(1, 0, "", 1, 0, 0)},
      {"keys compare with their letter case",
       "total accesses: 7\nTotal KBytes: 9\nscoreboard: ___\nserverversion: x\nTotal Accesses: 3\n", "h",
       apache(3, 0, "h", 0, 0, 0)},
      {"carriage returns stay in the values",
       "ServerVersion: Apache/2.4\r\nTotal Accesses: 120\r\nTotal kBytes: 5\r\nScoreboard: __RW\r\n", "h",
       apache(0, 0, "Apache/2.4\r", 2, 1, 1)},
      {"multi-byte characters in the scoreboard are single ignored characters",
       "Scoreboard: _\xC3\xA9_W\xE2\x82\xACR\xF0\x9F\x98\x80_\n", "", apache(0, 0, "", 3, 1, 1)},
      {"bytes that are no UTF-8 are ignored one by one",
       "Scoreboard: \xC3_\xE2\x82R\xF0W\xFF\xC0\xAF_\xED\xA0\x80W\n", "", apache(0, 0, "", 2, 1, 2)},
      {"a later line replaces an earlier one",
       "Scoreboard: WWW\nServerVersion: a\nTotal Accesses: 5\nScoreboard: _R\nServerVersion: b\n"
       "Total Accesses: 6\n",
       "", apache(6, 0, "b", 1, 1, 0)},
      {"the key is the text before the first colon of the match",
       "Note: Total Accesses: 5\n Total Accesses: 6\nTotal Accesses:7\n", "", apache(0, 0, "", 0, 0, 0)},
      {"any whitespace run after the colon", "Total Accesses: \t  42\nTotal kBytes:\t2\n", "",
       apache(42, 2048, "", 0, 0, 0)},
      {"numbers that don't parse read 0",
       "Total Accesses: 12 \nTotal kBytes: 18446744073709551616\nScoreboard: \n", "",
       apache(0, 0, "", 0, 0, 0)},
      {"the value begins after the whole blank run", "Scoreboard:   _\n", "", apache(0, 0, "", 1, 0, 0)},
      {"last line without a line feed", "Total Accesses: 8", "", apache(8, 0, "", 0, 0, 0)},
      {"empty page", "", "nginx", apache(0, 0, "nginx", 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseApacheStatus(c.body, c.server), c.want);
  }
}

DataAppNginx nginx(uint64_t active, uint64_t accepted, uint64_t handled, uint64_t requests, uint64_t reading,
                   uint64_t writing, uint64_t waiting, std::string version) {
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

TEST(NginxStatusParser, Table) {
  const std::string page =
      "Active connections: 2 \nserver accepts handled requests\n 100 98 250 \n"
      "Reading: 0 Writing: 1 Waiting: 1 \n";
  struct Case {
    const char* name;
    std::string body;
    std::string server;
    DataAppNginx want;
  } cases[] = {
      {"the stub_status page", page, "nginx/1.22.1", nginx(2, 100, 98, 250, 0, 1, 1, "nginx/1.22.1")},
      {"blanks around the lines change nothing",
       "  Active connections: 2\n\t100 98 250\nReading: 0 Writing: 1 Waiting: 1   \n", "",
       nginx(2, 100, 98, 250, 0, 1, 1, "")},
      {"carriage returns don't hurt the numbers",
       "Active connections: 2\r\nserver accepts handled requests\r\n 100 98 250\r\n"
       "Reading: 0 Writing: 1 Waiting: 1\r\n",
       "", nginx(2, 100, 98, 250, 0, 1, 1, "")},
      {"no Server header leaves the version empty", page, "", nginx(2, 100, 98, 250, 0, 1, 1, "")},
      {"the first expression that matches takes the line",
       "Active connections: 7 1 2 3\nReading: 4 Writing: 5 Waiting: 6\n", "", nginx(7, 0, 0, 0, 4, 5, 6, "")},
      {"three numbers anywhere in a line are the counters",
       "x 1 2 3 4\nserver accepts handled requests 5 6 7\n", "", nginx(0, 5, 6, 7, 0, 0, 0, "")},
      {"a later line overwrites an earlier one",
       "Active connections: 1\n1 2 3\nActive connections: 9\n4 5 6\n", "", nginx(9, 4, 5, 6, 0, 0, 0, "")},
      {"single spaces only", "Active connections:  5\n1  2 3\nReading:  0 Writing: 1 Waiting: 1\n", "",
       nginx(0, 0, 0, 0, 0, 0, 0, "")},
      {"a number beyond 64 bits reads 0", "18446744073709551616 18446744073709551615 1\n", "",
       nginx(0, 0, UINT64_MAX, 1, 0, 0, 0, "")},
      {"empty page", "", "", nginx(0, 0, 0, 0, 0, 0, 0, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseNginxStatus(c.body, c.server), c.want);
  }
}

// ---------------------------------------------------------------------------
// Shared helpers

std::unique_ptr<HttpClient> newClient() {
  auto c = HttpClient::Create();
  EXPECT_TRUE(c.ok()) << c.error().message;
  return c.ok() ? std::move(*c) : nullptr;
}

// A sample whose process list holds groups of these names.
Data dataWithProcesses(const std::vector<std::string>& names, const std::string& user = "root") {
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

Config configFor(const std::string& nginx_url, const std::string& apache_url) {
  Config c;
  c.m["nginx_location"] = nginx_url;
  c.m["apache_location"] = apache_url;
  return c;
}

struct FdCloser {
  void operator()(int* fd) const {
    if (*fd >= 0) ::close(*fd);
    delete fd;
  }
};
using Fd = std::unique_ptr<int, FdCloser>;
Fd makeFd(int fd) { return Fd(new int(fd)); }

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
  Fd s = makeFd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(*s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(*s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

Fd connectTo(int port) {
  Fd s = makeFd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(*s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return makeFd(-1);
  timeval tv{5, 0};
  ::setsockopt(*s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the text ends with tail (or EOF when tail is empty); 5 s at most.
std::string readUntil(int fd, std::string_view tail) {
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (!tail.empty() && out.size() >= tail.size() && out.ends_with(tail)) break;
  }
  return out;
}

// One GET on a fresh connection that the server closes; the whole reply.
std::string getAndClose(int port, const std::string& path) {
  Fd s = connectTo(port);
  if (*s < 0) return {};
  sendAll(*s, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return readUntil(*s, "");
}

std::string headerOf(const std::string& reply, const std::string& name) {
  std::string v;
  RE2::PartialMatch(reply, "(?m)^" + name + ": ([^\\r\\n]*)\\r$", &v);
  return v;
}

// An HTTP server in the test: canned replies by path, requests counted.
class CannedServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::optional<std::string> server;  // "Server" header, none when unset
  };

  CannedServer() {
    svr_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      std::lock_guard<std::mutex> lock(mu_);
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        res.set_content("<html><body><h1>Not Found</h1></body></html>", "text/html");
        return;
      }
      res.status = it->second.status;
      if (it->second.server) res.set_header("Server", *it->second.server);
      res.set_content(it->second.body, "text/plain");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~CannedServer() {
    svr_.stop();
    thread_.join();
  }

  void Set(const std::string& path, Reply r) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[path] = std::move(r);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Requests() const { return requests_.load(); }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::atomic<int> requests_{0};
};

const char kApachePage[] =
    "127.0.0.1\nServerVersion: Apache/2.4.99 (Test)\nTotal Accesses: 120\nTotal kBytes: 5\n"
    "Scoreboard: __RW_K..\n";
const char kNginxPage[] =
    "Active connections: 2 \nserver accepts handled requests\n 100 98 250 \n"
    "Reading: 0 Writing: 1 Waiting: 1 \n";

// ---------------------------------------------------------------------------
// Probes against the in-test server

TEST(WebProbeHttp, RepliesTheRealServersDontGive) {
  CannedServer srv;
  auto client = newClient();
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    bool is_apache;
    CannedServer::Reply reply;
    std::string want_output;
    std::optional<DataAppApache> want_apache;
    std::optional<DataAppNginx> want_nginx;
  } cases[] = {
      {"apache 404 error page",
       true,
       {404, "<html><head><title>404 Not Found</title></head><body>Not Found</body></html>",
        "Apache/2.4.72 (Debian)"},
       "Strange looking apache response",
       DataAppApache{},
       std::nullopt},
      {"nginx 404 error page",
       false,
       {404, "<html><head><title>404 Not Found</title></head></html>", "nginx/1.22.1"},
       "Strange looking nginx response",
       std::nullopt,
       DataAppNginx{}},
      {"apache error status with the marker is parsed",
       true,
       {500, "Total Accesses: 3\nScoreboard: _W\n", "Apache/2"},
       "",
       apache(3, 0, "Apache/2", 1, 0, 1),
       std::nullopt},
      {"nginx error status with the marker is parsed",
       false,
       {503, kNginxPage, "nginx/x"},
       "",
       std::nullopt,
       nginx(2, 100, 98, 250, 0, 1, 1, "nginx/x")},
      {"apache ServerVersion line wins over the header",
       true,
       {200, kApachePage, "Apache/2.4.72"},
       "",
       apache(120, 5120, "Apache/2.4.99 (Test)", 3, 1, 1),
       std::nullopt},
      {"apache carriage-return line ends",
       true,
       {200, "Total Accesses: 120\r\nTotal kBytes: 5\r\nScoreboard: __RW_K..\r\n", "Apache/2.4.72"},
       "",
       apache(0, 0, "Apache/2.4.72", 3, 1, 1),
       std::nullopt},
      {"apache without Server header",
       true,
       {200, "Total Accesses: 4\nScoreboard: R\n", std::nullopt},
       "",
       apache(4, 0, "", 0, 1, 0),
       std::nullopt},
      {"apache multi-byte scoreboard",
       true,
       {200, "Scoreboard: _\xE2\x80\xA6W\xC3\x9F_R\n", std::nullopt},
       "",
       apache(0, 0, "", 2, 1, 1),
       std::nullopt},
      {"nginx without Server header",
       false,
       {200, kNginxPage, std::nullopt},
       "",
       std::nullopt,
       nginx(2, 100, 98, 250, 0, 1, 1, "")},
      {"nginx with an empty Server header",
       false,
       {200, kNginxPage, ""},
       "",
       std::nullopt,
       nginx(2, 100, 98, 250, 0, 1, 1, "")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/case" + std::to_string(n++);
    srv.Set(path, c.reply);
    Data data = dataWithProcesses({c.is_apache ? "apache2" : "nginx"});
    const Config config = configFor(srv.Url(path), srv.Url(path));
    testing::internal::CaptureStdout();
    Status st =
        c.is_apache ? GetDataAppApache(*client, config, data) : GetDataAppNginx(*client, config, data);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want_output);
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(data.AppApache, c.want_apache);
    EXPECT_EQ(data.AppNginx, c.want_nginx);
  }
  EXPECT_EQ(srv.Requests(), n);
}

TEST(WebProbeHttp, DetectionByProcessName) {
  CannedServer srv;
  srv.Set("/nginx_status", {200, kNginxPage, "nginx/t"});
  srv.Set("/server-status", {200, kApachePage, "Apache/t"});
  auto client = newClient();
  ASSERT_TRUE(client);
  const Config config = configFor(srv.Url("/nginx_status"), srv.Url("/server-status"));
  struct Case {
    const char* name;
    std::vector<std::string> processes;
    bool nginx_found;
    bool apache_found;
  } cases[] = {
      {"no web server",
       {"sshd", "systemd", "nginx2", "Nginx", "apache", "httpd2", "nginx.bin "},
       false,
       false},
      {"nginx", {"sshd", "nginx"}, true, false},
      {"nginx.bin alone", {"nginx.bin"}, true, false},
      {"apache2", {"apache2"}, false, true},
      {"httpd alone", {"httpd"}, false, true},
      {"httpd.bin alone", {"httpd.bin"}, false, true},
      {"every Apache name, still one request", {"httpd.bin", "httpd", "apache2"}, false, true},
      {"both servers", {"nginx", "nginx.bin", "httpd"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Data data = dataWithProcesses(c.processes);
    const int before = srv.Requests();
    testing::internal::CaptureStdout();
    Status ns = GetDataAppNginx(*client, config, data);
    const int after_nginx = srv.Requests();
    Status as = GetDataAppApache(*client, config, data);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(ns.ok());
    EXPECT_TRUE(as.ok());
    EXPECT_EQ(after_nginx - before, c.nginx_found ? 1 : 0);
    EXPECT_EQ(srv.Requests() - after_nginx, c.apache_found ? 1 : 0);
    EXPECT_EQ(data.AppNginx.has_value(), c.nginx_found);
    EXPECT_EQ(data.AppApache.has_value(), c.apache_found);
    if (c.nginx_found) {
      EXPECT_EQ(data.AppNginx->TotalAccessCountCumulative, 250u);
    }
    if (c.apache_found) {
      EXPECT_EQ(data.AppApache->TotalAccessCountCumulative, 120u);
    }
  }
}

TEST(WebProbeHttp, NothingListening) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/status";
  const Config config = configFor(url, url);
  auto client = newClient();
  ASSERT_TRUE(client);
  // Every cycle reports it again and keeps the empty sections.
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    Data data = dataWithProcesses({"nginx", "apache2"});
    testing::internal::CaptureStdout();
    Status ns = GetDataAppNginx(*client, config, data);
    Status as = GetDataAppApache(*client, config, data);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(ns.ok());
    ASSERT_FALSE(as.ok());
    EXPECT_EQ(ns.error().code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(out, "Cannot get http response data: " + ns.message() +
                       "\nCannot get http response data: " + as.message() + "\n");
    EXPECT_NE(ns.message(), "");
    EXPECT_EQ(data.AppNginx, DataAppNginx{});
    EXPECT_EQ(data.AppApache, DataAppApache{});
  }
}

TEST(WebProbeHttp, SilentServerTimesOutAndTheCycleGoesOn) {
  // A socket that listens but never accepts: the kernel completes the
  // handshake, the request goes out and no answer ever comes.
  Fd silent = makeFd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(*silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(*silent, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(*silent, reinterpret_cast<sockaddr*>(&a), &len);
  CannedServer srv;
  srv.Set("/server-status", {200, kApachePage, "Apache/t"});
  const Config config = configFor("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/nginx_status",
                                  srv.Url("/server-status"));
  auto client = newClient();
  ASSERT_TRUE(client);

  Data data = dataWithProcesses({"nginx", "apache2"});
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  Status ns = GetDataAppNginx(*client, config, data);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  Status as = GetDataAppApache(*client, config, data);
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_FALSE(ns.ok());
  EXPECT_EQ(ns.error().code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(elapsed, 9s);
  EXPECT_EQ(out, "Cannot get http response data: " + ns.message() + "\n");
  EXPECT_EQ(data.AppNginx, DataAppNginx{});
  EXPECT_TRUE(as.ok());
  EXPECT_EQ(data.AppApache, apache(120, 5120, "Apache/2.4.99 (Test)", 3, 1, 1));
}

// ---------------------------------------------------------------------------
// Real servers

// A temporary directory the servers' workers can read; removed with its content.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/norvane-web-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) {
      path_ = tmpl;
      ::chmod(tmpl, 0755);
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  bool Write(const std::string& name, const std::string& text) const {
    FILE* f = std::fopen((path_ + "/" + name).c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
  }

 private:
  std::string path_;
};

// A server started by the test; stopped by its PID when this goes away.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& argv, const std::string& log) {
    std::vector<char*> args;
    for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Goes down with the test binary even when that dies without cleaning up.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // SIGTERM, then SIGKILL when it hasn't exited after 10 s.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // True once something accepts connections on the port (10 s at most).
  bool WaitForPort(int port) const {
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) return false;  // exited
      if (*connectTo(port) >= 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// The process name the kernel shows for pid.
std::string processName(pid_t pid) {
  auto status = DefaultHost().fs.ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status.ok()) return {};
  std::string name;
  RE2::PartialMatch(*status, "(?m)^Name:\\t([^\\n]*)$", &name);
  return name;
}

std::string fileText(const std::string& path) {
  auto t = DefaultHost().fs.ReadFile(path);
  return t.ok() ? *t : std::string();
}

// Polls the status page until it satisfies ok (5 s at most).
template <typename Pred>
bool waitForStatus(int port, const std::string& path, Pred ok) {
  for (int i = 0; i < 100; ++i) {
    if (ok(getAndClose(port, path))) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class RealNginx : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    port_ = freePort();
    const std::string d = dir_->path();
    const std::string conf =
        "daemon off;\nmaster_process on;\nworker_processes 1;\nuser nobody nogroup;\n"
        "pid " +
        d + "/nginx.pid;\nerror_log " + d +
        "/error.log;\n"
        "events { worker_connections 64; }\n"
        "http {\n  access_log off;\n  keepalive_timeout 300s;\n  client_header_timeout 300s;\n"
        "  client_body_temp_path " +
        d + "/body;\n  proxy_temp_path " + d +
        "/proxy;\n"
        "  fastcgi_temp_path " +
        d + "/fastcgi;\n  uwsgi_temp_path " + d +
        "/uwsgi;\n"
        "  scgi_temp_path " +
        d +
        "/scgi;\n"
        "  server {\n    listen 127.0.0.1:" +
        std::to_string(port_) +
        ";\n"
        "    location = /nginx_status { stub_status; }\n"
        "    location = /hello { return 200 \"hello\\n\"; }\n  }\n}\n";
    ASSERT_TRUE(dir_->Write("nginx.conf", conf));
    server_ =
        new ServerProcess({"/usr/sbin/nginx", "-e", d + "/error.log", "-p", d + "/", "-c", d + "/nginx.conf"},
                          d + "/stdout.log");
    ASSERT_TRUE(server_->WaitForPort(port_)) << fileText(d + "/stdout.log") << fileText(d + "/error.log");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(processName(server_->pid()), "nginx");
  }
  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  static inline TempDir* dir_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(RealNginx, CountersAndWorkersBetweenTwoSamples) {
  // Two idle keep-alive connections and one half-sent request, held open
  // through both samples.
  std::vector<Fd> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(connectTo(port_));
    ASSERT_GE(*idle.back(), 0);
    ASSERT_TRUE(sendAll(*idle.back(), "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(readUntil(*idle.back(), "hello\n").ends_with("hello\n"));
  }
  Fd half = connectTo(port_);
  ASSERT_GE(*half, 0);
  ASSERT_TRUE(sendAll(*half, "GET /hello HTTP/1.1\r\n"));
  ASSERT_TRUE(waitForStatus(port_, "/nginx_status", [](const std::string& page) {
    return page.find("Reading: 1 Writing: 1 Waiting: 2 ") != std::string::npos;
  }));
  const std::string server_header = headerOf(getAndClose(port_, "/nginx_status"), "Server");
  ASSERT_TRUE(RE2::FullMatch(server_header, R"(nginx/\d+\.\d+\.\d+)")) << server_header;

  auto client = newClient();
  ASSERT_TRUE(client);
  const Config config = configFor(url("/nginx_status"), url("/server-status?auto"));
  // The worker shows up as "nginx" too; the probe needs any group of that name.
  Data prev = dataWithProcesses({processName(server_->pid()), "nginx"}, "root");
  testing::internal::CaptureStdout();
  Status st = GetDataAppNginx(*client, config, prev);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(prev.AppNginx.has_value());
  EXPECT_GT(prev.AppNginx->TotalAccessCountCumulative, 0u);

  const int kRequests = 5;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_NE(getAndClose(port_, "/hello").find("hello"), std::string::npos);
  }

  Data cur = dataWithProcesses({processName(server_->pid())});
  testing::internal::CaptureStdout();
  st = GetDataAppNginx(*client, config, cur);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(cur.AppApache.has_value());
  ASSERT_TRUE(cur.AppNginx.has_value());
  cur.CalculateInstant(prev);
  const DataAppNginx& n = *cur.AppNginx;
  const DataAppNginx& p = *prev.AppNginx;

  EXPECT_EQ(n.Version, server_header);
  // The client kept its connection, so only the test's requests were new
  // connections; the second status request is counted in its own page.
  EXPECT_EQ(n.ConnAcceptedCumulative - p.ConnAcceptedCumulative, static_cast<uint64_t>(kRequests));
  EXPECT_EQ(n.TotalAccessCountCumulative - p.TotalAccessCountCumulative,
            static_cast<uint64_t>(kRequests + 1));
  EXPECT_EQ(n.ConnAcceptedInstant, static_cast<uint64_t>(kRequests));
  EXPECT_EQ(n.ConnHandledInstant, static_cast<uint64_t>(kRequests));
  EXPECT_EQ(n.TotalAccessCountInstant, static_cast<uint64_t>(kRequests + 1));
  EXPECT_EQ(n.ConnHandledCumulative, n.ConnAcceptedCumulative);
  // The held connections, plus the probe's own request being written.
  EXPECT_EQ(n.ConnActiveInstant, 4u);
  EXPECT_EQ(n.WorkersReading, 1u);
  EXPECT_EQ(n.WorkersWriting, 1u);
  EXPECT_EQ(n.WorkersWaiting, 2u);
}

TEST_F(RealNginx, ErrorPageIsStrange) {
  auto client = newClient();
  ASSERT_TRUE(client);
  Data data = dataWithProcesses({processName(server_->pid())});
  const std::string missing = url("/no_such_status");
  ASSERT_TRUE(getAndClose(port_, "/no_such_status").starts_with("HTTP/1.1 404"));
  testing::internal::CaptureStdout();
  Status st = GetDataAppNginx(*client, configFor(missing, missing), data);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Strange looking nginx response");
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(data.AppNginx, DataAppNginx{});
}

TEST_F(RealNginx, FoundThroughTheProcessCollector) {
  // The process table of this host holds the server started above.
  auto client = newClient();
  ASSERT_TRUE(client);
  Data data;
  (void)GetDataProcessesPorts(data);
  ASSERT_TRUE(data.HasProcess("nginx"));
  testing::internal::CaptureStdout();
  Status st = GetDataAppNginx(*client, configFor(url("/nginx_status"), url("/x")), data);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(data.AppNginx.has_value());
  EXPECT_GT(data.AppNginx->TotalAccessCountCumulative, 0u);
}

class RealApache : public testing::Test {
 protected:
  static constexpr int kThreads = 4;
  static constexpr size_t kFileSize = 100 * 1024;

  static void SetUpTestSuite() {
    dir_ = new TempDir();
    port_ = freePort();
    const std::string d = dir_->path();
    const std::string mods = "/usr/lib/apache2/modules/";
    const std::string conf = "ServerRoot \"" + d +
                             "\"\nServerName 127.0.0.1\n"
                             "Listen 127.0.0.1:" +
                             std::to_string(port_) +
                             "\n"
                             "PidFile \"" +
                             d + "/apache2.pid\"\nErrorLog \"" + d +
                             "/error.log\"\n"
                             "Mutex file:" +
                             d +
                             " default\n"
                             "LoadModule mpm_event_module " +
                             mods +
                             "mod_mpm_event.so\n"
                             "LoadModule authz_core_module " +
                             mods +
                             "mod_authz_core.so\n"
                             "LoadModule status_module " +
                             mods +
                             "mod_status.so\n"
                             "User www-data\nGroup www-data\n"
                             "ExtendedStatus On\nKeepAliveTimeout 300\nTimeout 300\n"
                             "ServerLimit 1\nStartServers 1\nThreadLimit " +
                             std::to_string(kThreads) +
                             "\n"
                             "ThreadsPerChild " +
                             std::to_string(kThreads) + "\nMaxRequestWorkers " + std::to_string(kThreads) +
                             "\nMinSpareThreads 1\nMaxSpareThreads " + std::to_string(kThreads) +
                             "\n"
                             "DocumentRoot \"" +
                             d +
                             "/htdocs\"\n"
                             "<Directory />\n  Require all granted\n</Directory>\n"
                             "<Location /server-status>\n  SetHandler server-status\n</Location>\n";
    ASSERT_TRUE(dir_->Write("apache2.conf", conf));
    ASSERT_EQ(::mkdir((d + "/htdocs").c_str(), 0755), 0);
    ASSERT_TRUE(dir_->Write("htdocs/big.bin", std::string(kFileSize, 'x')));
    server_ = new ServerProcess({"/usr/sbin/apache2", "-f", d + "/apache2.conf", "-DFOREGROUND"},
                                d + "/stdout.log");
    ASSERT_TRUE(server_->WaitForPort(port_)) << fileText(d + "/stdout.log") << fileText(d + "/error.log");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(processName(server_->pid()), "apache2");
  }
  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  static inline TempDir* dir_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
  static inline int port_ = 0;
};

size_t countOf(const std::string& s, char c) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), c));
}

TEST_F(RealApache, CountersAndWorkersBetweenTwoSamples) {
  // One half-sent request holds a worker in the reading state through both
  // samples.
  Fd half = connectTo(port_);
  ASSERT_GE(*half, 0);
  ASSERT_TRUE(sendAll(*half, "GET /big.bin HTTP/1.1\r\n"));
  std::string page;
  ASSERT_TRUE(waitForStatus(port_, "/server-status?auto", [&](const std::string& reply) {
    page = reply;
    std::string board;
    return RE2::PartialMatch(reply, "\nScoreboard: (\\S+)", &board) && countOf(board, 'R') == 1 &&
           countOf(board, 'W') == 1 && countOf(board, '_') == kThreads - 2;
  })) << page;
  const std::string server_header = headerOf(page, "Server");
  ASSERT_TRUE(RE2::FullMatch(server_header, R"(Apache/2\.4\.\d+ \(Debian\))")) << server_header;
  // This Apache also names itself in the page.
  ASSERT_NE(page.find("\nServerVersion: " + server_header + "\n"), std::string::npos) << page;

  auto client = newClient();
  ASSERT_TRUE(client);
  const Config config = configFor(url("/nginx_status"), url("/server-status?auto"));
  Data prev = dataWithProcesses({processName(server_->pid())});
  DataProcess worker;
  worker.Name = "apache2";
  worker.User = "www-data";
  prev.Processes->push_back(worker);
  testing::internal::CaptureStdout();
  Status st = GetDataAppApache(*client, config, prev);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(prev.AppApache.has_value());

  const int kRequests = 5;
  for (int i = 0; i < kRequests; ++i) {
    const std::string reply = getAndClose(port_, "/big.bin");
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 200);
    ASSERT_GE(reply.size(), kFileSize);
  }

  Data cur = dataWithProcesses({processName(server_->pid())});
  testing::internal::CaptureStdout();
  st = GetDataAppApache(*client, config, cur);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(cur.AppNginx.has_value());
  ASSERT_TRUE(cur.AppApache.has_value());
  cur.CalculateInstant(prev);
  const DataAppApache& a = *cur.AppApache;

  EXPECT_EQ(a.Version, server_header);
  // The test's requests and the first status request; a request is counted
  // once it is done, so the second status request is not in its own page.
  EXPECT_EQ(a.TotalAccessCountCumulative - prev.AppApache->TotalAccessCountCumulative,
            static_cast<uint64_t>(kRequests + 1));
  EXPECT_EQ(a.TotalAccessCountInstant, static_cast<uint64_t>(kRequests + 1));
  EXPECT_EQ(a.TotalByteCountCumulative % 1024, 0u);
  EXPECT_GE(a.TotalByteCountInstant, kRequests * kFileSize);
  EXPECT_LE(a.TotalByteCountInstant, kRequests * kFileSize + 4 * 1024);
  // The half-sent request, the probe's own request, and the idle rest. A
  // worker that has just served one of the closed requests may still be
  // closing or logging ("C", "L"), which is not waiting.
  EXPECT_EQ(a.WorkersReading, 1u);
  EXPECT_EQ(a.WorkersWriting, 1u);
  EXPECT_GE(a.WorkersWaiting, 1u);
  EXPECT_LE(a.WorkersWaiting, static_cast<uint64_t>(kThreads - 2));
}

TEST_F(RealApache, ErrorPageIsStrange) {
  auto client = newClient();
  ASSERT_TRUE(client);
  Data data = dataWithProcesses({"apache2"});
  const std::string missing = url("/no-such-page");
  ASSERT_TRUE(getAndClose(port_, "/no-such-page").starts_with("HTTP/1.1 404"));
  testing::internal::CaptureStdout();
  Status st = GetDataAppApache(*client, configFor(missing, missing), data);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Strange looking apache response");
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(data.AppApache, DataAppApache{});
}

}  // namespace
}  // namespace norvane
