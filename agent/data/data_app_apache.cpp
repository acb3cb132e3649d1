#include <cstdio>
#include <string>

#include "agent/data/collectors.h"
#include "agent/data/data_app_web.h"
#include "agent/http_client.h"
#include "agent/utils/regex.h"
#include "agent/utils/text.h"
#include "agent/utils/util_config.h"

namespace norvane {
namespace {

constexpr std::string_view kDefaultApacheLocation = "http://127.0.0.1/server-status?auto";
// Process names Apache runs under, tried in this order.
constexpr std::string_view kApacheNames[] = {"apache2", "httpd", "httpd.bin"};

// "Key: value" lines of the status page.
const RE2& exprDataLine() {
  static const RE2 re("([^:]+):\\s+(.+)", RegexOptions());
  return re;
}

// Length of the UTF-8 sequence starting at s[i], or 1 for a byte that starts
// no valid sequence (it then stands for one character of its own).
size_t utf8Length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 1;
  }
  return n;
}

// Counts the worker states of the scoreboard, one character per worker.
void countScoreboard(std::string_view board, DataAppApache& out) {
  for (size_t i = 0; i < board.size(); i += utf8Length(board, i)) {
    switch (board[i]) {
      case '_':
        ++out.WorkersWaiting;
        break;
      case 'R':
        ++out.WorkersReading;
        break;
      case 'W':
        ++out.WorkersWriting;
        break;
      default:
        break;
    }
  }
}

}  // namespace

DataAppApache ParseApacheStatus(std::string_view body, std::string_view server) {
  DataAppApache out;
  std::string_view version = server;
  std::string_view scoreboard;
  const RE2& re = exprDataLine();
  re2::StringPiece key, value;
  // Only line feeds end a line; a carriage return stays in the value.
  while (true) {
    const size_t nl = body.find('\n');
    const std::string_view line = body.substr(0, nl);
    if (RE2::PartialMatch(line, re, &key, &value)) {
      const std::string_view k(key), v(value);
      if (k == "Scoreboard") {
        scoreboard = v;
      } else if (k == "ServerVersion") {
        version = v;
      } else if (k == "Total Accesses") {
        out.TotalAccessCountCumulative = ParseU64Or0(v);
      } else if (k == "Total kBytes") {
        out.TotalByteCountCumulative = ParseU64Or0(v) * 1024;
      }
    }
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  countScoreboard(scoreboard, out);
  out.Version = std::string(version);
  return out;
}

Status GetDataAppApache(HttpClient& client, const Config& config, Data& data) {
  bool running = false;
  for (std::string_view name : kApacheNames) {
    if (data.HasProcess(name)) {
      running = true;
      break;
    }
  }
  if (!running) return Status::Ok();

  // Attached before the request, so an unreachable server still shows up.
  DataAppApache& section = data.AppApache.emplace();
  const std::string url = config.GetOrDefault("apache_location", kDefaultApacheLocation);
  // The status code is not looked at: the marker decides.
  Result<HttpResponse> resp = client.Get(url);
  if (!resp.ok()) {
    std::printf("Cannot get http response data: %s\n", resp.error().message.c_str());
    std::fflush(stdout);
    return resp.error();
  }
  if (resp->body.find(kApacheMarker) == std::string::npos) {
    std::printf("Strange looking apache response");
    std::fflush(stdout);
    return Status::Ok();
  }
  section = ParseApacheStatus(resp->body, resp->Header("Server"));
  return Status::Ok();
}

}  // namespace norvane
