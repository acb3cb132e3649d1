// What happens to a sample after collection: the upload document written,
// gzip-compressed and posted to the collection server, the server's reply
// decoded, and a failed exchange reported and classified.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/http_client.h"
#include "agent/messages.h"
#include "agent/utils/util_config.h"
#include "common/data.h"
#include "common/json_writer.h"
#include "common/result.h"

namespace norvane {

// The agent token sent as "auth" when the configuration sets no "agent_token":
// 32 ASCII letters and digits. Never printed.
inline constexpr std::string_view kDefaultAgentToken = "NorvaneAgentToken000000000000001";
// Why an upload cannot be made without both ids in the configuration.
inline constexpr std::string_view kNeedIds = "need account_id and node_id in config file";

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

// How gzip compresses: zlib's level (1 fastest to 9, -1 its default), and
// its window (2^window_bits bytes) and hash memory (mem_level 1 to 9), which
// together take about 2^(window_bits + 2) + 2^(mem_level + 9) bytes.
struct GzipSettings {
  int level = -1;
  int window_bits = 15;
  int mem_level = 8;
};

// gzip (RFC 1952), at the default level unless told otherwise; out is
// replaced.
Status GzipCompress(std::string_view in, std::string& out, const GzipSettings& settings = {});

// Where an upload ended.
enum class UploadStage {
  kSent,       // the server answered 200
  kSetup,      // no request made: ids missing, the document or the URL failed
  kTransport,  // no reply: connection, TLS, time-out or a stop
  kRefused,    // the server answered with another status
};

struct UploadResult {
  int64_t sleep = 0;
  bool die = false;
  Status status;
  UploadStage stage = UploadStage::kSetup;
  long http_status = 0;  // the reply's status; 0 when none came
};

// Writes the upload document; WritePostDataJson unless a test says otherwise.
using PostDataWriter = Status (*)(const PostData& post, std::string& out);

// Buffers an upload reuses from one cycle to the next.
struct UploadBuffers {
  std::string json;
  std::string gz;
};

struct UploadOptions {
  MessageSink* messages = nullptr;  // where messages go; standard output when null
  PostDataWriter write_json = WritePostDataJson;
  UploadBuffers* buffers = nullptr;  // fresh ones when null
};

// Posts a gzip-compressed document to the full upload URL and decodes the
// reply; prints the messages of a failed exchange.
UploadResult PostDocument(HttpClient& client, const std::string& url, const std::string& gz,
                          MessageSink& messages);

// Posts one sample; prints the messages of a failed exchange. The body
// posted stays in the buffers.
UploadResult sendDataToServer(HttpClient& client, std::string url, const Config& config, const Data& data,
                              const UploadOptions& opts = {});

}  // namespace norvane
