// What happens to a sample after collection: the upload document written
// and gzip-compressed, the upload URL, the POST, and the reply decoded.
#include "agent/upload.h"

#include <zlib.h>

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "agent/stop.h"
#include "agent/utils/handles.h"
#include "agent/utils/hostfs.h"
#include "agent/utils/text.h"
#include "common/utf8.h"

namespace norvane {
namespace {

// Nesting deeper than this makes a reply invalid, as in common JSON decoders.
constexpr int kMaxReplyDepth = 10000;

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

// The four hex digits of a "\uXXXX" escape at s[i], or -1.
int escapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexDigitValue(s[k]);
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
    const size_t len = Utf8SequenceLength(s, i);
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
  return c != 0 && std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

Error badUrl(const std::string& url, CURLUcode rc) {
  return Error{"invalid URL \"" + url + "\": " + curl_url_strerror(rc)};
}

}  // namespace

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
  CurlUrlPtr u(curl_url());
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

Status GzipCompress(std::string_view in, std::string& out, const GzipSettings& settings) {
  z_stream z{};
  if (deflateInit2(&z, settings.level, Z_DEFLATED, settings.window_bits + 16, settings.mem_level,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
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
  MessageSink& messages = opts.messages ? *opts.messages : StdoutMessages();
  const std::string account_id = config.GetOrDefault("account_id", "");
  const std::string node_id = config.GetOrDefault("node_id", "");
  if (account_id.empty() || node_id.empty())
    return {0, false, Error{std::string(kNeedIds)}, UploadStage::kSetup};

  const PostData post{1, node_id, config.GetOrDefault("agent_token", kDefaultAgentToken), &data};
  if (Status s = opts.write_json(post, buf.json); !s.ok()) return {0, false, s, UploadStage::kSetup};
  if (Status s = GzipCompress(buf.json, buf.gz); !s.ok()) return {0, false, s, UploadStage::kSetup};

  auto full_url = UploadUrl(url, account_id);
  if (!full_url.ok()) return {0, false, full_url.error(), UploadStage::kSetup};

  return PostDocument(client, *full_url, buf.gz, messages);
}

UploadResult PostDocument(HttpClient& client, const std::string& url, const std::string& gz,
                          MessageSink& messages) {
  // "Expect:" keeps libcurl from waiting for a 100 Continue on large bodies.
  static const std::vector<std::string> kHeaders = {"Content-Type: application/json",
                                                    "Content-Encoding: gzip", "Expect:"};
  auto reply = client.Post(url, gz, kHeaders);
  if (!reply.ok()) {
    // A request cut short by a stop is no failure to report.
    if (!StopRequested())
      messages.Printf("Cannot get http response data: %s\n", reply.error().message.c_str());
    return {0, false, reply.error(), UploadStage::kTransport};
  }
  if (reply->status != 200) {
    messages.Printf("Status code: %ld, %s\n", reply->status, reply->status_text.c_str());
    return {0, false, Error{"Status code: " + std::to_string(reply->status)}, UploadStage::kRefused,
            reply->status};
  }
  // An empty or undecodable reply changes nothing.
  const std::optional<Response> resp =
      reply->body.empty() ? std::optional<Response>(Response{}) : DecodeResponse(reply->body);
  if (!resp) return {0, false, Status::Ok(), UploadStage::kSent, 200};
  return {resp->Sleep, resp->Die == "please", Status::Ok(), UploadStage::kSent, 200};
}

}  // namespace norvane
