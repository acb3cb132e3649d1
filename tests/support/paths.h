// Where the tests find the source tree, the build tree and the agent binary.
#pragma once

#include <string>

namespace norvane::testing {

inline const std::string kSourceDir = NORVANE_SOURCE_DIR;
inline const std::string kBinaryDir = NORVANE_BINARY_DIR;
inline const std::string kAgentBin = NORVANE_AGENT_BIN;

}  // namespace norvane::testing
