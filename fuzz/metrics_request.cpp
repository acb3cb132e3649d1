// The scrape endpoint on any request. Input: raw bytes sent to a real
// endpoint on loopback (one per process, with an exposition published);
// when the input holds the part separator, its parts are an Accept-Encoding
// value, a method and a path, put into a request. The gzip and routing
// decisions are checked on their own too. Every reply the endpoint sends
// has a status line with a known status, gzip only when the request allowed
// it.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "agent/metrics/metrics_http.h"
#include "agent/metrics/metrics_server.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

namespace {

MetricsServer& server() {
  static std::unique_ptr<MetricsServer> s = [] {
    MetricsServerOptions o;
    o.listen.kind = ListenAddress::Kind::kIPv4;
    o.listen.v4.s_addr = htonl(INADDR_LOOPBACK);
    o.listen.text = "127.0.0.1:0";
    o.connection_timeout_seconds = 1;
    auto started = MetricsServer::Start(o);
    FUZZ_CHECK(started.ok());
    (*started)->Publish("# HELP fuzz_up Up.\n# TYPE fuzz_up gauge\nfuzz_up 1\n");
    return std::move(*started);
  }();
  return *s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Sends the request, ends the sending side and collects the replies until
// the endpoint closes or has had nothing more to say for a few rounds (an
// idle keep-alive connection stays open until its time-out).
std::string exchange(const std::string& request) {
  MetricsServer& s = server();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  size_t sent = 0;
  std::string replies;
  char buf[65536];
  bool closed = false;
  int quiet = 0;
  for (int round = 0; round < 2000 && !closed && quiet < 5; ++round) {
    if (sent < request.size()) {
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (sent == request.size()) shutdown(fd, SHUT_WR);
    }
    pollfd p{s.fd(), POLLIN, 0};
    poll(&p, 1, 1);
    s.Run();
    bool got = false;
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) closed = true;
      if (n <= 0) break;
      replies.append(buf, static_cast<size_t>(n));
      got = true;
    }
    quiet = got || sent < request.size() ? 0 : quiet + 1;
  }
  close(fd);
  return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  std::string request(in);
  const bool structured = in.find(fuzz::kPartSeparator) != std::string_view::npos;
  std::string accept;
  if (structured) {
    const auto parts = fuzz::SplitParts(in, 3);
    accept = parts[0];
    const bool gzip = AcceptsGzip(accept);
    // gzip is only ever allowed by a "gzip" or "*" in the value.
    FUZZ_CHECK(!gzip || lower(accept).find("gzip") != std::string::npos ||
               accept.find('*') != std::string::npos);
    const Route route = RouteRequest(parts[1], parts[2], false);
    FUZZ_CHECK((route == Route::kMetrics) ==
               ((parts[1] == "GET" || parts[1] == "HEAD") && parts[2] == "/metrics"));
    FUZZ_CHECK(RouteRequest(parts[1], parts[2], true) != Route::kMetrics);
    // One request: no line breaks inside its parts, and no NUL, which would
    // end the header value the endpoint reads.
    std::string line = std::string(parts[1]) + " " + std::string(parts[2]);
    for (std::string* t : {&line, &accept}) {
      std::erase_if(*t, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    }
    request = line + " HTTP/1.1\r\nHost: fuzz\r\nAccept-Encoding: " + accept + "\r\n\r\n";
  }
  const std::string replies = exchange(request);
  for (size_t at = replies.find("HTTP/1.1 "); at != std::string::npos;
       at = replies.find("HTTP/1.1 ", at + 1)) {
    const size_t end = replies.find("\r\n\r\n", at);
    if (end == std::string::npos) break;  // text inside a body
    const std::string head = replies.substr(at, end - at);
    const std::string status = head.substr(9, 3);
    static const std::string kKnown = " 200 400 401 404 405 413 414 429 431 500 501 503 505 ";
    if (kKnown.find(" " + status + " ") == std::string::npos) {
      std::fprintf(stderr, "status %s in %s\n", status.c_str(), head.c_str());
      FUZZ_CHECK(false);
    }
    if (structured && head.find("Content-Encoding: gzip") != std::string::npos)
      FUZZ_CHECK(AcceptsGzip(accept));
  }
  return 0;
}
