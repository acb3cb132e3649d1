#include "agent/agent_main.h"

#include <cstdio>

namespace norvane {

std::string Flags::makeServerUrl(const std::string&) const { return {}; }

UploadResult sendDataToServer(HttpClient&, std::string, const Config&, const Data&) {
  return UploadResult{0, false, Error{"not implemented"}};
}

int AgentMain(int, char**) { return 0; }

}  // namespace norvane
