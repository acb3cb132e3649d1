// The agent: command line, server address, the sampling cycle and the upload.
#pragma once

#include <cstdint>
#include <string>

#include "agent/http_client.h"
#include "agent/utils/util_config.h"
#include "common/data.h"
#include "common/result.h"

namespace norvane {

// Command-line settings.
struct Flags {
  std::string server;                              // -s
  int64_t port = 443;                              // -p
  int64_t sleep = 60;                              // -d, seconds
  bool insecure = false;                           // -i
  std::string configFileName = "/etc/norvane.conf";  // -f

  // The server URL: scheme, "://", host[:port], no path.
  std::string makeServerUrl(const std::string& server_addr) const;
};

// The server's reply to an upload.
struct Response {
  std::string Die;
  int64_t Sleep = 0;
};

struct UploadResult {
  int64_t sleep = 0;
  bool die = false;
  Status status;
};

// Posts one sample; prints the messages of a failed exchange.
UploadResult sendDataToServer(HttpClient& client, std::string url, const Config& config,
                              const Data& data);

// Runs the agent with a command line; returns the exit status.
int AgentMain(int argc, char** argv);

}  // namespace norvane
