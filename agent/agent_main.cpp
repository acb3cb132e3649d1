#include "agent/agent_main.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "agent/data/collectors.h"
#include "agent/json_indent.h"
#include "agent/quote.h"
#include "agent/stop.h"
#include "agent/utils/bounded_statfs.h"
#include "agent/utils/text.h"
#include "common/json_writer.h"

extern char** environ;

namespace norvane {
namespace {

constexpr std::string_view kNeedIds = "need account_id and node_id in config file";
// Nesting deeper than this makes a reply invalid, as in common JSON decoders.
constexpr int kMaxReplyDepth = 10000;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};
struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

void vprintTo(std::FILE* out, const char* fmt, va_list ap) {
  std::vfprintf(out, fmt, ap);
  // Each message is a line of its own, visible at once to whoever reads it.
  std::fflush(out);
}

void printTo(std::FILE* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void printTo(std::FILE* out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintTo(out, fmt, ap);
  va_end(ap);
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimAsciiSpace(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a "\uXXXX" escape at s[i], or -1.
int escapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Makes a reply body acceptable to the JSON parser where a lenient reader
// would accept it: invalid UTF-8 bytes and unpaired surrogate escapes become
// U+FFFD. Outside strings such bytes stay invalid JSON either way.
std::string sanitizeReply(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const int v = escapeAt(s, i);
      if (v >= 0xd800 && v <= 0xdbff) {
        const int low = escapeAt(s, i + 6);
        if (low >= 0xdc00 && low <= 0xdfff) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
      } else if (v >= 0xdc00 && v <= 0xdfff) {
        out += "\\ufffd";
        i += 6;
      } else {
        out.append(s.substr(i, 2));  // the escape pair; the digits follow as plain bytes
        i += 2;
      }
      continue;
    }
    uint32_t cp = 0;
    const size_t len = DecodeRune(s, i, &cp);
    if (len == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Reads the reply's members in document order as the parser meets them.
class ReplyReader {
 public:
  using json = nlohmann::json;

  Response resp;
  bool failed = false;

  bool null() { return value(Kind::kNull); }
  bool boolean(bool) { return value(Kind::kOther); }
  bool number_integer(json::number_integer_t v) { return value(Kind::kInt, nullptr, v); }
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<uint64_t>(INT64_MAX)) return value(Kind::kOther);
    return value(Kind::kInt, nullptr, static_cast<int64_t>(v));
  }
  // Fractions and exponents are no integers, whatever their value.
  bool number_float(json::number_float_t, const json::string_t&) { return value(Kind::kOther); }
  bool string(json::string_t& s) { return value(Kind::kString, &s); }
  bool binary(json::binary_t&) { return value(Kind::kOther); }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (depth_ == 1) {
      pending_ = equalsFoldAscii(k, "die")     ? Field::kDie
                 : equalsFoldAscii(k, "sleep") ? Field::kSleep
                                               : Field::kNone;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return fail(); }

 private:
  enum class Field { kNone, kDie, kSleep };
  enum class Kind { kNull, kString, kInt, kOther };

  // A scalar: at the top only null is accepted (an empty reply); inside the
  // top object it goes to the member its key named; deeper it is skipped.
  bool value(Kind kind, const std::string* s = nullptr, int64_t n = 0) {
    if (depth_ == 0) return kind == Kind::kNull ? true : fail();
    if (depth_ > 1) return true;
    switch (std::exchange(pending_, Field::kNone)) {
      case Field::kNone:
        return true;
      case Field::kDie:
        if (kind == Kind::kString) resp.Die = *s;
        return kind == Kind::kString || kind == Kind::kNull ? true : fail();
      case Field::kSleep:
        if (kind == Kind::kInt) resp.Sleep = n;
        return kind == Kind::kInt || kind == Kind::kNull ? true : fail();
    }
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) return fail();
    if (depth_ == 1 && std::exchange(pending_, Field::kNone) != Field::kNone) return fail();
    if (++depth_ > kMaxReplyDepth) return fail();
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool fail() {
    failed = true;
    return false;
  }

  int depth_ = 0;
  Field pending_ = Field::kNone;
};

// True for the bytes a URL path may hold as they are: the unreserved
// characters and the delimiters a path segment allows; all else is escaped.
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

Error badUrl(const std::string& url, CURLUcode rc) {
  return Error{"invalid URL \"" + url + "\": " + curl_url_strerror(rc)};
}

}  // namespace

std::string_view AgentVersion() { return NORVANE_VERSION; }

std::string Flags::makeServerUrl(const std::string& server_addr) const {
  std::string url = insecure ? "http://" : "https://";
  if (!server.empty()) {
    url += server;
  } else if (!server_addr.empty()) {
    url += server_addr;
  } else {
    url += kDefaultCollectorHost;
  }
  if (insecure || port != 443) {
    url += ':';
    url += std::to_string(port);
  }
  return url;
}

OptionOutcome ParseFlags(std::string_view program, std::span<const std::string_view> args, Flags& flags) {
  OptionSet set{std::string(program)};
  set.String("s", &flags.server, "Server address");
  set.Int64("p", &flags.port, "Server port");
  set.Int64("d", &flags.sleep, "Duration of sleep between data points");
  set.Bool("i", &flags.insecure, "Do not use tls (https) for connecting to server");
  set.String("f", &flags.configFileName, "The config file to use");
  set.Bool("t", &flags.test, "Take two samples one second apart, print the second document and exit");
  set.Bool("version", &flags.version, "Print the version and exit");
  set.String("root", &flags.root, "Read the host's /proc, /sys and /etc below this directory");
  set.String("capture", &flags.capture,
             "Copy the host files one sample reads into this new directory, a tree for -root; it holds "
             "command lines, so review it before sharing it");
  return set.Parse(args);
}

std::optional<Response> DecodeResponse(std::string_view body) {
  // A byte-order mark is not JSON.
  if (StartsWith(body, "\xef\xbb\xbf")) return std::nullopt;
  const std::string text = sanitizeReply(body);
  ReplyReader reader;
  try {
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    if (!ok || reader.failed) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return reader.resp;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (keepInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xf]);
    }
  }
  return out;
}

std::string UploadPath(std::string_view account_id) {
  std::string raw = "/agent/v1/";
  raw.append(account_id);
  raw += "/add";
  return EscapePath(CleanPath(raw));
}

Result<std::string> UploadUrl(const std::string& server_url, std::string_view account_id) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return Error{"out of memory"};
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, server_url.c_str(), 0);
  if (rc != CURLUE_OK) return badUrl(server_url, rc);
  const size_t authority = server_url.find("://");
  if (authority != std::string::npos && server_url.find_first_of("/?#", authority + 3) == std::string::npos) {
    // The usual case, a URL of scheme and host alone: append the path and
    // keep the text exactly as built.
    std::string url = server_url + UploadPath(account_id);
    rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) return badUrl(url, rc);
    return url;
  }
  // A host that brought a path, query or fragment along: join onto its path.
  std::string base;
  {
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PATH, &raw, CURLU_URLDECODE) != CURLUE_OK) {
      curl_url_get(u.get(), CURLUPART_PATH, &raw, 0);
    }
    CurlString owned(raw);
    if (raw) base = raw;
  }
  std::string path = base + "/agent/v1/";
  path.append(account_id);
  path += "/add";
  path = EscapePath(CleanPath(path));
  rc = curl_url_set(u.get(), CURLUPART_PATH, path.c_str(), 0);
  if (rc != CURLUE_OK) return badUrl(server_url, rc);
  char* full = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_URL, &full, 0);
  CurlString owned_full(full);
  if (rc != CURLUE_OK) return badUrl(server_url, rc);
  return std::string(full);
}

Status GzipCompress(std::string_view in, std::string& out) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error{"gzip: cannot initialise the compressor"};
  }
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Error{"gzip: compression failed"};
  out.resize(written);
  return Status::Ok();
}

UploadResult sendDataToServer(HttpClient& client, std::string url, const Config& config, const Data& data,
                              const UploadOptions& opts) {
  UploadBuffers local;
  UploadBuffers& buf = opts.buffers ? *opts.buffers : local;
  std::FILE* out = opts.out;
  const std::string account_id = config.GetOrDefault("account_id", "");
  const std::string node_id = config.GetOrDefault("node_id", "");
  if (account_id.empty() || node_id.empty()) return {0, false, Error{std::string(kNeedIds)}};

  const PostData post{1, node_id, config.GetOrDefault("agent_token", kDefaultAgentToken), &data};
  if (Status s = opts.write_json(post, buf.json); !s.ok()) return {0, false, s};
  if (Status s = GzipCompress(buf.json, buf.gz); !s.ok()) return {0, false, s};

  auto full_url = UploadUrl(url, account_id);
  if (!full_url.ok()) return {0, false, full_url.error()};
  url = std::move(*full_url);

  // "Expect:" keeps libcurl from waiting for a 100 Continue on large bodies.
  static const std::vector<std::string> kHeaders = {"Content-Type: application/json", "Content-Encoding: gzip",
                                                    "Expect:"};
  auto reply = client.Post(url, buf.gz, kHeaders);
  if (!reply.ok()) {
    // A request cut short by a stop is no failure to report.
    if (!StopRequested()) printTo(out, "Cannot get http response data: %s\n", reply.error().message.c_str());
    return {0, false, reply.error()};
  }
  if (reply->status != 200) {
    printTo(out, "Status code: %ld, %s\n", reply->status, reply->status_text.c_str());
    return {0, false, Error{"Status code: " + std::to_string(reply->status)}};
  }
  if (reply->body.empty()) return {0, false, Status::Ok()};
  const std::optional<Response> resp = DecodeResponse(reply->body);
  if (!resp) return {0, false, Status::Ok()};
  return {resp->Sleep, resp->Die == "please", Status::Ok()};
}

Result<uint64_t> ParseClockTicks(std::string_view output) {
  const std::string_view s = trimAsciiSpace(output);
  const std::string prefix = "strconv.ParseUint: parsing " + QuoteText(s) + ": ";
  if (s.empty()) return Error{prefix + "invalid syntax"};
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Error{prefix + "invalid syntax"};
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Error{prefix + "value out of range"};
  if (ec != std::errc() || end != s.data() + s.size()) return Error{prefix + "invalid syntax"};
  return v;
}

std::string RunCapture(const std::string& program, std::span<const std::string> args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  Fd rd(fds[0]), wr(fds[1]);
  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.a, wr.fd, 1);
  posix_spawn_file_actions_addopen(&actions.a, 2, "/dev/null", O_WRONLY, 0);
  // The agent ignores SIGPIPE for itself; the child gets the default back.
  SpawnAttr attr;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr.a, &defaults);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), &actions.a, &attr.a, argv.data(), environ) != 0) return {};
  wr.reset();
  std::string out;
  char chunk[512];
  for (;;) {
    const ssize_t n = read(rd.fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  rd.reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

uint64_t ReadUptime(const HostFS& fs) {
  auto text = fs.ReadFile("/proc/uptime");
  if (!text.ok()) return 0;
  const std::string_view field = FieldAt(*text, 0);
  double v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return 0;
  // Only a value a 64-bit counter can hold is taken.
  if (!std::isfinite(v) || v < 0 || v >= 18446744073709551616.0) return 0;
  return static_cast<uint64_t>(v);
}

void SleepSeconds(int64_t seconds) { (void)SleepUnlessStopped(seconds); }

void CollectAll(Data& data, HttpClient& client, const Config& config, const Host& host) {
  // The order matters: host information reads the memory and disk sections,
  // and the probes look for their server in the unfiltered process list.
  using Step = void (*)(Data&, HttpClient&, const Config&, const Host&);
  static constexpr Step kSteps[] = {
      [](Data& d, HttpClient&, const Config&, const Host& h) { (void)GetDataMemory(d, h); },
      [](Data& d, HttpClient&, const Config&, const Host& h) { (void)GetDataCPU(d, h); },
      [](Data& d, HttpClient&, const Config&, const Host& h) { (void)GetDataNetwork(d, h); },
      [](Data& d, HttpClient&, const Config&, const Host& h) { (void)GetDataDisks(d, h); },
      [](Data& d, HttpClient&, const Config&, const Host& h) { (void)GetDataProcessesPorts(d, h); },
      [](Data& d, HttpClient&, const Config&, const Host& h) { (void)GetDataSysInfo(d, h); },
      [](Data& d, HttpClient& c, const Config& cfg, const Host&) { (void)GetDataAppNginx(c, cfg, d); },
      [](Data& d, HttpClient& c, const Config& cfg, const Host&) { (void)GetDataAppApache(c, cfg, d); },
      [](Data& d, HttpClient& c, const Config& cfg, const Host& h) { (void)GetDataAppMysql(c, cfg, d, h); },
      [](Data& d, HttpClient& c, const Config& cfg, const Host&) { (void)GetDataAppPgsql(c, cfg, d); },
  };
  for (Step step : kSteps) {
    if (StopRequested()) return;
    step(data, client, config, host);
  }
}

void Agent::print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintTo(env_.out, fmt, ap);
  va_end(ap);
}

Result<std::unique_ptr<Agent>> Agent::Start(const Flags& flags, AgentEnv env) {
  std::unique_ptr<Agent> a(new Agent());
  a->flags_ = flags;
  a->env_ = std::move(env);
  if (!flags.root.empty() || !flags.capture.empty()) {
    // The collectors, the uptime and the platform's user and own-pid lookups
    // all read below the root; a capture records them from there.
    const std::string root = flags.root.empty() ? "/" : flags.root;
    struct stat st;
    if (stat(root.c_str(), &st) != 0) return ErrnoError("root " + root, errno);
    if (!S_ISDIR(st.st_mode)) return Error{"root " + root + ": not a directory"};
    a->own_host_ = std::make_unique<Host>(Host{HostFS(root), nullptr});
    a->root_platform_ = std::make_unique<RootPlatform>(a->own_host_->fs);
    a->own_host_->platform = a->root_platform_.get();
    a->env_.host = a->own_host_.get();
  }
  if (!flags.capture.empty()) {
    if (Status st = CheckCaptureDir(flags.capture); !st.ok()) return st.error();
    a->capture_ = std::make_unique<CaptureWriter>();
    // In test mode the printed sample's files, else the first upload's.
    a->capture_sample_ = flags.test ? 2 : 1;
  }
  if (!a->env_.sleep) a->env_.sleep = SleepSeconds;
  if (!a->env_.collect) {
    const Host* host = a->env_.host;
    a->env_.collect = [host](Data& d, HttpClient& c, const Config& cfg) { CollectAll(d, c, cfg, *host); };
  }

  a->print("Reading config from %s\n", flags.configFileName.c_str());
  a->config_ = ReadDefaultConfigFile(flags.configFileName);
  a->server_url_ = flags.makeServerUrl(a->config_.GetOrDefault("server_addr", ""));
  a->print("Server url: %s\n", a->server_url_.c_str());

  HttpClientOptions opts;
  const std::string ca_file = a->config_.GetOrDefault("server_ca_file", "");
  if (!ca_file.empty()) {
    // The extra CA only adds trust; without it the host's store still applies.
    auto ca = HostFS("/").ReadFile(ca_file);
    if (ca.ok()) {
      opts.extra_ca_file = ca_file;
    } else {
      a->print("Cannot read server_ca_file %s: %s\n", ca_file.c_str(), ca.error().message.c_str());
    }
  }
  auto client = HttpClient::Create(opts);
  if (!client.ok()) return client.error();
  a->client_ = std::move(*client);
  a->sleep_ = flags.sleep;
  return a;
}

Data Agent::takeSample() {
  ++samples_;
  const bool capturing = capture_ && samples_ == capture_sample_;
  if (capturing) own_host_->fs.SetRecorder(capture_.get());
  static const std::string kClockTickArg[] = {"CLK_TCK"};
  const std::string ticks_text = RunCapture(env_.getconf, kClockTickArg);
  uint64_t ticks = 0;
  if (auto t = ParseClockTicks(ticks_text); t.ok()) {
    ticks = *t;
  } else {
    print("Error parsing %s = %s\n", QuoteText(ticks_text).c_str(), t.error().message.c_str());
  }

  Data data;
  data.TicksPerSecond = ticks;
  data.UptimeTicks = ReadUptime(env_.host->fs);
  data.WhenTime = SampleTime{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  data.WhenSeconds =
      std::chrono::floor<std::chrono::seconds>(data.WhenTime.wall.time_since_epoch()).count();

  env_.collect(data, *client_, config_);
  if (capturing) {
    own_host_->fs.SetRecorder(nullptr);
    // A sample cut short by a stop leaves no capture behind.
    if (!StopRequested()) writeCapture();
    capture_.reset();
  }

  if (prev_) {
    data.CalculateInstant(*prev_);
    data.FilterProcessList();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(data.WhenTime.mono - prev_->WhenTime.mono);
    data.DurationMillis = ns.count() > 0 ? (static_cast<uint64_t>(ns.count()) + 500000) / 1000000 : 0;
  }
  return data;
}

void Agent::writeCapture() {
  if (Status st = capture_->WriteTo(flags_.capture); !st.ok()) {
    print("Cannot write the capture: %s\n", st.message().c_str());
  } else {
    print("Captured host files into %s\n", flags_.capture.c_str());
  }
}

bool Agent::RunCycle() {
  if (StopRequested()) return true;
  Data data = takeSample();
  // Stopped while sampling: nothing is sent.
  if (StopRequested()) return true;

  UploadResult r = sendDataToServer(*client_, server_url_, config_, data,
                                    UploadOptions{env_.out, env_.write_json, &buffers_});
  if (!r.status.ok() && StopRequested()) return true;
  if (!r.status.ok()) {
    print("Error sending data: %s\n", r.status.message().c_str());
    sleep_ = flags_.sleep;
  } else {
    print("Sent data to %s\n", server_url_.c_str());
    if (r.sleep >= 1) sleep_ = r.sleep;
  }
  if (r.die) {
    print("Server told us to quit\n");
    return true;
  }
  if (StopRequested()) return true;
  print("Sleeping for %lld seconds\n", static_cast<long long>(sleep_));
  env_.sleep(sleep_);
  // Only one previous sample is kept: this one replaces the last.
  prev_ = std::move(data);
  return StopRequested();
}

int Agent::RunTest(std::FILE* doc) {
  if (StopRequested()) return 0;
  prev_ = takeSample();
  if (StopRequested()) return 0;
  env_.sleep(1);
  if (StopRequested()) return 0;
  Data data = takeSample();
  if (StopRequested()) return 0;

  // What would keep the upload from being sent, told but not fatal here.
  const std::string account_id = config_.GetOrDefault("account_id", "");
  const std::string node_id = config_.GetOrDefault("node_id", "");
  if (account_id.empty() || node_id.empty()) {
    print("Cannot upload with this configuration: %s\n", std::string(kNeedIds).c_str());
  } else if (auto url = UploadUrl(server_url_, account_id); !url.ok()) {
    print("Cannot upload with this configuration: %s\n", url.error().message.c_str());
  }

  // The envelope as the upload writes it, the token alone masked.
  const PostData post{1, node_id, std::string(kMaskedToken), &data};
  std::string json;
  if (Status s = env_.write_json(post, json); !s.ok()) {
    print("Cannot write the document: %s\n", s.message().c_str());
    return 1;
  }
  const std::string pretty = IndentJson(json);
  if (std::fwrite(pretty.data(), 1, pretty.size(), doc) != pretty.size() || std::fflush(doc) != 0) {
    print("Cannot write the document: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

int AgentMain(int argc, char** argv) {
  // A server that drops the connection must not end the agent.
  signal(SIGPIPE, SIG_IGN);
  (void)InstallStopHandlers();
  const std::string_view program = argc > 0 ? argv[0] : "norvane-agent";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Flags flags;
  OptionOutcome parsed = ParseFlags(program, args, flags);
  if (parsed.kind != OptionOutcome::kOk) {
    std::fputs(parsed.message.c_str(), stderr);
    return 2;
  }
  if (flags.version) {
    printTo(stdout, "norvane-agent %s\n", std::string(AgentVersion()).c_str());
    return 0;
  }
  // Test mode keeps standard output for the document alone: the messages,
  // the probes' included, go to standard error.
  std::FILE* doc = nullptr;
  if (flags.test) {
    std::fflush(stdout);
    const int doc_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (doc_fd < 0 || (doc = fdopen(doc_fd, "w")) == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      std::fprintf(stderr, "Cannot start: %s\n", std::strerror(errno));
      return 1;
    }
  }
  auto agent = Agent::Start(flags);
  if (!agent.ok()) {
    printTo(stdout, "Cannot start: %s\n", agent.error().message.c_str());
    return 1;
  }
  if (doc) {
    const int status = (*agent)->RunTest(doc);
    std::fclose(doc);
    StopStatFsHelper();
    return status;
  }
  while (!(*agent)->RunCycle()) {
  }
  StopStatFsHelper();
  return 0;
}

}  // namespace norvane
