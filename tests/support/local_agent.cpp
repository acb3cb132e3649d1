// In-process agents for the cycle tests; see local_agent.h.
#include "tests/support/local_agent.h"

#include <gtest/gtest.h>

namespace norvane::testing {

std::unique_ptr<Agent> StartLocalAgent(const TempDir& dir, int port, const std::string& config_text,
                                       int64_t sleep, bool insecure, AgentEnv env) {
  Flags flags;
  flags.server = "127.0.0.1";
  flags.port = port;
  flags.sleep = sleep;
  flags.insecure = insecure;
  flags.configFileName = dir.Write("norvane.conf", config_text);
  auto agent = Agent::Start(flags, std::move(env));
  if (!agent.ok()) {
    ADD_FAILURE() << agent.error().message;
    return nullptr;
  }
  return std::move(*agent);
}

}  // namespace norvane::testing
