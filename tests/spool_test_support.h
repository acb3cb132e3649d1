// Helpers shared by the spool's suites: messages collected in a list,
// bodies of random bytes that can be told apart, a directory's names.
#pragma once

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "agent/spool.h"

namespace norvane::testing {

// The spool's messages, one line each.
struct CollectedLines {
  std::vector<std::string> lines;
  SpoolMessages sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  // Lines starting with start.
  size_t count(const std::string& start) const {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  }
};

// n bytes of every value, as a gzip body holds, the same for the same seed.
inline std::string RandomBytes(uint64_t seed, size_t n) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The body of the document of this "when": 1 to max_size random bytes, so
// every document can be checked against its "when" alone.
inline std::string BodyFor(int64_t when, size_t max_size) {
  const uint64_t seed = static_cast<uint64_t>(when);
  return RandomBytes(seed, 1 + std::mt19937_64(~seed)() % max_size);
}

// The names in dir, sorted.
inline std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace norvane::testing
