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

constexpr std::string_view kDefaultNginxLocation = "http://127.0.0.1/nginx_status";
// Process names nginx runs under, tried in this order.
constexpr std::string_view kNginxNames[] = {"nginx", "nginx.bin"};

const RE2& exprActiveConnections() {
  static const RE2 re("Active connections: (\\d+)", RegexOptions());
  return re;
}
// The counters line under "server accepts handled requests".
const RE2& exprTotalConnections() {
  static const RE2 re("(\\d+) (\\d+) (\\d+)", RegexOptions());
  return re;
}
const RE2& exprReadingWritingWaiting() {
  static const RE2 re("Reading: (\\d+) Writing: (\\d+) Waiting: (\\d+)", RegexOptions());
  return re;
}

uint64_t number(re2::StringPiece s) { return ParseU64Or0(std::string_view(s)); }

}  // namespace

DataAppNginx ParseNginxStatus(std::string_view body, std::string_view server) {
  DataAppNginx out;
  re2::StringPiece a, b, c;
  while (true) {
    const size_t nl = body.find('\n');
    const std::string_view line = body.substr(0, nl);
    // The first expression that matches takes the line.
    if (RE2::PartialMatch(line, exprActiveConnections(), &a)) {
      out.ConnActiveInstant = number(a);
    } else if (RE2::PartialMatch(line, exprTotalConnections(), &a, &b, &c)) {
      out.ConnAcceptedCumulative = number(a);
      out.ConnHandledCumulative = number(b);
      out.TotalAccessCountCumulative = number(c);
    } else if (RE2::PartialMatch(line, exprReadingWritingWaiting(), &a, &b, &c)) {
      out.WorkersReading = number(a);
      out.WorkersWriting = number(b);
      out.WorkersWaiting = number(c);
    }
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  if (!server.empty()) out.Version = std::string(server);
  return out;
}

Status GetDataAppNginx(HttpClient& client, const Config& config, Data& data) {
  bool running = false;
  for (std::string_view name : kNginxNames) {
    if (data.HasProcess(name)) {
      running = true;
      break;
    }
  }
  if (!running) return Status::Ok();

  // Attached before the request, so an unreachable server still shows up.
  DataAppNginx& section = data.AppNginx.emplace();
  const std::string url = config.GetOrDefault("nginx_location", kDefaultNginxLocation);
  // The status code is not looked at: the marker decides.
  Result<HttpResponse> resp = client.Get(url);
  if (!resp.ok()) {
    std::printf("Cannot get http response data: %s\n", resp.error().message.c_str());
    std::fflush(stdout);
    return resp.error();
  }
  if (resp->body.find(kNginxMarker) == std::string::npos) {
    std::printf("Strange looking nginx response");
    std::fflush(stdout);
    return Status::Ok();
  }
  section = ParseNginxStatus(resp->body, resp->Header("Server"));
  return Status::Ok();
}

}  // namespace norvane
