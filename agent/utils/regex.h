// Regular expressions with the agent's matching rules: byte-wise (Latin-1)
// so that invalid UTF-8 never hides a match, leftmost-first.
#pragma once

#include <re2/re2.h>

#include <string>

namespace norvane {

// Options every expression of the agent is compiled with.
RE2::Options RegexOptions();
// A compiled expression, cached by pattern for the life of the process.
// The cache only saves compile time; the matching is the same as a fresh
// compile. Single-threaded use only.
const RE2& CachedRegex(const std::string& pattern);

}  // namespace norvane
