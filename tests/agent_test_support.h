// Test support for the agent's suites: a scriptable HTTP(S) server on
// loopback, a certificate authority made at test time, temporary
// directories, gzip decoding and captured message output.
#pragma once

#include <arpa/inet.h>
#include <sys/wait.h>
#include <spawn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/messages.h"

extern char** environ;

namespace norvane::testing {

// A directory under /tmp removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/norvane-agent-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    const std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How often text stands in s, without overlaps.
inline size_t CountOf(const std::string& s, const std::string& text) {
  size_t n = 0;
  for (size_t pos = s.find(text); pos != std::string::npos; pos = s.find(text, pos + text.size())) ++n;
  return n;
}

// A child process; its standard output and error go to <prefix>.out and
// <prefix>.err, its standard input is /dev/null. Killed when dropped.
class Process {
 public:
  // env_overrides ("NAME=value") replace or add to this process's environment.
  Process(const std::vector<std::string>& argv, const std::string& prefix,
          const std::vector<std::string>& env_overrides = {})
      : out_(prefix + ".out"), err_(prefix + ".err") {
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto name = [](std::string_view kv) { return kv.substr(0, kv.find('=') + 1); };
    for (char** e = environ; *e; ++e) {
      bool overridden = false;
      for (const auto& o : env_overrides) overridden |= name(*e) == name(o);
      if (!overridden) env.push_back(*e);
    }
    for (const auto& o : env_overrides) env.push_back(const_cast<char*>(o.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    spawned_ = pid_;
  }
  ~Process() { Kill(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The child's process id, also after it ended.
  pid_t pid() const { return spawned_; }
  std::string Stdout() const { return ReadWholeFile(out_); }
  std::string Stderr() const { return ReadWholeFile(err_); }
  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }

  // The exit status (128 + signal for a signal) once the child ended within
  // the limit; nullopt while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  // Waits until standard output holds text at least `times` times.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit, size_t times = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (CountOf(Stdout(), text) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  pid_t spawned_ = -1;
  std::optional<int> status_;
};

// Decodes a gzip stream; throws when it is not one.
inline std::string Gunzip(const std::string& gz) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  if (rc != Z_STREAM_END || z.avail_in != 0) throw std::runtime_error("not a complete gzip stream");
  return out;
}

// Collects what the agent prints, through a FILE* like stdout.
class CapturedOutput {
 public:
  CapturedOutput() : file_(open_memstream(&buf_, &size_)), sink_(file_) {}
  ~CapturedOutput() {
    std::fclose(file_);
    std::free(buf_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::FILE* file() { return file_; }
  MessageSink& sink() { return sink_; }
  std::string Text() {
    std::fflush(file_);
    return std::string(buf_, size_);
  }
  // The text printed since the last call.
  std::string Take() {
    std::string all = Text();
    std::string fresh = all.substr(taken_);
    taken_ = all.size();
    return fresh;
  }

 private:
  char* buf_ = nullptr;
  size_t size_ = 0;
  size_t taken_ = 0;
  std::FILE* file_;
  MessageSink sink_;
};

struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name, case-insensitive; "" when absent.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
  }
  bool HasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

// What the server sends back: raw bytes, then optionally a stall with the
// connection held open before it is closed.
struct RawReply {
  std::string bytes;
  std::chrono::milliseconds stall{0};
};

// A complete reply with the given status line text after "HTTP/1.1 ".
inline RawReply Reply(const std::string& status_line, const std::string& body = "",
                      const std::string& extra_headers = "") {
  return RawReply{"HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body,
                  std::chrono::milliseconds(0)};
}
inline RawReply Ok(const std::string& body = "") { return Reply("200 OK", body); }

// A socket listening on 127.0.0.1:port (0: any free port).
inline int ListenOnLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on loopback port " + std::to_string(port));
  }
  return fd;
}

// The local port of a bound socket.
inline int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// An HTTP/1.1 server on 127.0.0.1 handling one request per connection,
// one connection at a time, with an optional TLS context. Every request is
// recorded.
class RawHttpServer {
 public:
  using Handler = std::function<RawReply(const RawRequest&)>;

  explicit RawHttpServer(Handler handler, SSL_CTX* tls = nullptr) : handler_(std::move(handler)), tls_(tls) {
    listen_fd_ = ListenOnLoopback(0);
    port_ = LocalPort(listen_fd_);
    thread_ = std::thread([this] { loop(); });
  }
  ~RawHttpServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    close(listen_fd_);
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  std::vector<RawRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t RequestCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }

 private:
  struct Conn {
    int fd;
    SSL* ssl;
    ssize_t Read(char* buf, size_t n) {
      if (ssl) {
        int r = SSL_read(ssl, buf, static_cast<int>(n));
        return r > 0 ? r : -1;
      }
      return ::read(fd, buf, n);
    }
    void Write(const std::string& s) {
      size_t off = 0;
      while (off < s.size()) {
        ssize_t w = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                        : ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<size_t>(w);
      }
    }
  };

  bool stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }

  void loop() {
    // Writing to a client that has gone must give EPIPE here, not end the
    // test process.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    while (!stopping()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{3, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      serve(fd);
      close(fd);
    }
  }

  void serve(int fd) {
    Conn c{fd, nullptr};
    if (tls_) {
      c.ssl = SSL_new(tls_);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) <= 0) {
        ERR_clear_error();
        SSL_free(c.ssl);
        return;
      }
    }
    RawRequest req;
    if (readRequest(c, req)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      RawReply reply = handler_(req);
      c.Write(reply.bytes);
      if (reply.stall.count() > 0) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, reply.stall, [this] { return stop_; });
      }
    }
    if (c.ssl) {
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
  }

  static bool readRequest(Conn& c, RawRequest& req) {
    std::string data;
    char buf[8192];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = c.Read(buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    std::istringstream head(data.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream first(line);
    std::string version;
    first >> req.method >> req.target >> version;
    size_t content_length = 0;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
      if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0) {
        content_length = std::strtoul(value.c_str(), nullptr, 10);
      }
    }
    req.body = data.substr(head_end + 4);
    while (req.body.size() < content_length) {
      ssize_t n = c.Read(buf, sizeof buf);
      if (n <= 0) return false;
      req.body.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  Handler handler_;
  SSL_CTX* tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<RawRequest> requests_;
  std::thread thread_;
};

// Runs a shell command; throws when it fails.
inline void MustRun(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// Certificates made with the openssl tool for one test process: a test CA
// with a server certificate for 127.0.0.1 and localhost, a certificate from
// the same CA for another host, and a second, untrusted CA with its own
// certificate for 127.0.0.1.
class TestPki {
 public:
  static const TestPki& Get() {
    static TestPki pki;
    return pki;
  }
  std::string ca_pem, other_ca_pem, server_pem, server_key, wrong_host_pem, wrong_host_key, untrusted_pem, untrusted_key;

  // A server context presenting cert and key.
  static SSL_CTX* ServerContext(const std::string& cert, const std::string& key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load " + cert);
    }
    return ctx;
  }

 private:
  TestPki() {
    const std::string d = dir_.path();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    auto makeCa = [&](const std::string& name, const std::string& cn) {
      MustRun("openssl req -x509 " + ec + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
              ".pem -days 2 -subj '/CN=" + cn + "' -addext basicConstraints=critical,CA:TRUE" +
              " -addext keyUsage=critical,keyCertSign,cRLSign");
    };
    auto makeLeaf = [&](const std::string& name, const std::string& ca, const std::string& san) {
      const std::string ext = dir_.Write(name + ".ext",
                                         "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                                         "subjectAltName=" + san + "\n");
      MustRun("openssl req " + ec + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
              ".csr -subj '/CN=" + name + "'");
      MustRun("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d + "/" +
              ca + ".key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + ext);
    };
    makeCa("ca", "Norvane Test CA");
    makeCa("other-ca", "Untrusted Test CA");
    makeLeaf("server", "ca", "IP:127.0.0.1,DNS:localhost");
    makeLeaf("wrong", "ca", "DNS:wrong.example");
    makeLeaf("untrusted", "other-ca", "IP:127.0.0.1,DNS:localhost");
    ca_pem = d + "/ca.pem";
    other_ca_pem = d + "/other-ca.pem";
    server_pem = d + "/server.pem";
    server_key = d + "/server.key";
    wrong_host_pem = d + "/wrong.pem";
    wrong_host_key = d + "/wrong.key";
    untrusted_pem = d + "/untrusted.pem";
    untrusted_key = d + "/untrusted.key";
  }
  TempDir dir_;
};

}  // namespace norvane::testing
