// An agent run in the test's own process, uploading to a collection server
// on loopback: its flags filled in and its start checked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/agent_main.h"
#include "tests/support/temp_dir.h"

namespace norvane::testing {

// Starts an agent that posts to 127.0.0.1:port and sleeps `sleep` seconds
// between cycles, with config_text written to dir as norvane.conf and the
// given surroundings. nullptr, and a failure naming the reason, when it does
// not start.
std::unique_ptr<Agent> StartLocalAgent(const TempDir& dir, int port, const std::string& config_text,
                                       int64_t sleep, bool insecure, AgentEnv env);

}  // namespace norvane::testing
