// Running a helper program and capturing its standard output: the agent's
// one child process, "getconf CLK_TCK" at the start of every cycle.
#pragma once

#include <span>
#include <string>

namespace norvane {

// Runs program with args (found through PATH when it has no slash), stdin
// and stderr on /dev/null, and returns its standard output; "" when it
// cannot be started. Its exit status is ignored.
std::string RunCapture(const std::string& program, std::span<const std::string> args);

}  // namespace norvane
