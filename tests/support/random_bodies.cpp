// Random bodies for the tests.
#include "tests/support/random_bodies.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace norvane::testing {

std::string RandomBytes(uint64_t seed, size_t n) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string BodyFor(int64_t when, size_t max_size) {
  const uint64_t seed = static_cast<uint64_t>(when);
  return RandomBytes(seed, 1 + std::mt19937_64(~seed)() % max_size);
}

uint32_t TestSeed() {
  const char* given = std::getenv("NORVANE_TEST_SEED");
  const uint32_t seed =
      given && *given ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

}  // namespace norvane::testing
