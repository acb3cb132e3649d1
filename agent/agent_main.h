// The agent: command line, server address, the sampling cycle and the upload.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/http_client.h"
#include "agent/options.h"
#include "agent/utils/hostfs.h"
#include "agent/utils/util_config.h"
#include "common/data.h"
#include "common/json_writer.h"
#include "common/result.h"

namespace norvane {

// The collector host used when neither -s nor "server_addr" names one.
inline constexpr std::string_view kDefaultCollectorHost = "collector.norvane.io";
// The agent token sent as "auth" when the configuration sets no "agent_token":
// 32 ASCII letters and digits. Never printed.
inline constexpr std::string_view kDefaultAgentToken = "NorvaneAgentToken000000000000001";

// Command-line settings.
struct Flags {
  std::string server;                                // -s
  int64_t port = 443;                                // -p
  int64_t sleep = 60;                                // -d, seconds
  bool insecure = false;                             // -i
  std::string configFileName = "/etc/norvane.conf";  // -f

  // The server URL: scheme, "://", host[:port], no path.
  std::string makeServerUrl(const std::string& server_addr) const;
};

// Parses the arguments after the program name into flags.
OptionOutcome ParseFlags(std::string_view program, std::span<const std::string_view> args, Flags& flags);

// The server's reply to an upload.
struct Response {
  std::string Die;
  int64_t Sleep = 0;
  bool operator==(const Response&) const = default;
};

// Decodes a reply body: members matched case-insensitively in document
// order, the last one winning, null leaving a field as it is; "die" must be
// a string and "sleep" an integer within signed 64 bits. nullopt when the
// body is not a JSON object or a member has the wrong type; a bare null is
// an empty Response.
std::optional<Response> DecodeResponse(std::string_view body);

// The URL path of an upload: "agent/v1/<account>/add" cleaned, rooted and
// percent-encoded.
std::string UploadPath(std::string_view account_id);
// The server URL with the upload path joined onto its own (usually empty)
// path; fails when the result is no valid URL, e.g. for a bad host.
Result<std::string> UploadUrl(const std::string& server_url, std::string_view account_id);
// Percent-encodes the bytes not allowed in a URL path; "/" stays.
std::string EscapePath(std::string_view path);

// gzip (RFC 1952) at the default level; out is replaced.
Status GzipCompress(std::string_view in, std::string& out);

struct UploadResult {
  int64_t sleep = 0;
  bool die = false;
  Status status;
};

// Writes the upload document; WritePostDataJson unless a test says otherwise.
using PostDataWriter = Status (*)(const PostData& post, std::string& out);

// Buffers an upload reuses from one cycle to the next.
struct UploadBuffers {
  std::string json;
  std::string gz;
};

struct UploadOptions {
  std::FILE* out = stdout;  // where messages go
  PostDataWriter write_json = WritePostDataJson;
  UploadBuffers* buffers = nullptr;  // fresh ones when null
};

// Posts one sample; prints the messages of a failed exchange.
UploadResult sendDataToServer(HttpClient& client, std::string url, const Config& config, const Data& data,
                              const UploadOptions& opts = {});

// The clock-tick rate from the captured output of "getconf CLK_TCK", or the
// parser's error description.
Result<uint64_t> ParseClockTicks(std::string_view output);
// Runs program with args (found through PATH when it has no slash), stdin
// and stderr on /dev/null, and returns its standard output; "" when it
// cannot be started. Its exit status is ignored.
std::string RunCapture(const std::string& program, std::span<const std::string> args);
// Whole seconds of the first field of /proc/uptime, 0 when unreadable.
uint64_t ReadUptime(const HostFS& fs);

// What the agent touches outside itself; tests substitute parts.
struct AgentEnv {
  const Host* host = &DefaultHost();
  std::FILE* out = stdout;
  // The clock-tick query: program and argument.
  std::string getconf = "getconf";
  // Sleeps for seconds (nothing for 0 or less).
  std::function<void(int64_t)> sleep;
  // Fills the sample's sections; the ten collectors in their fixed order
  // when empty.
  std::function<void(Data&, HttpClient&, const Config&)> collect;
  PostDataWriter write_json = WritePostDataJson;
};

// The running agent after start-up: configuration, server URL, client, the
// current sleep and the previous sample.
class Agent {
 public:
  // Start-up: reads the configuration, prints and builds the server URL,
  // creates the HTTP client.
  static Result<std::unique_ptr<Agent>> Start(const Flags& flags, AgentEnv env = {});

  // One cycle: sample, deltas, upload, sleep. True when the server told the
  // agent to quit (nothing slept then).
  bool RunCycle();

  const std::string& ServerUrl() const { return server_url_; }
  int64_t CurrentSleep() const { return sleep_; }
  const Data* Previous() const { return prev_ ? &*prev_ : nullptr; }

 private:
  Agent() = default;
  void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  Flags flags_;
  AgentEnv env_;
  Config config_;
  std::string server_url_;
  std::unique_ptr<HttpClient> client_;
  int64_t sleep_ = 0;
  std::optional<Data> prev_;
  UploadBuffers buffers_;
};

// Calls the ten collectors in their fixed order, ignoring their errors.
void CollectAll(Data& data, HttpClient& client, const Config& config, const Host& host);
// Sleeps whole seconds; nothing for 0 or less.
void SleepSeconds(int64_t seconds);

// Runs the agent with a command line; returns the exit status.
int AgentMain(int argc, char** argv);

}  // namespace norvane
