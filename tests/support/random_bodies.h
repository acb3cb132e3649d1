// Bodies of random bytes, as a gzip body holds, the same for the same seed:
// documents that can be told apart and checked by their "when" alone; and
// the seed of a test's random timings, reported so that a run can be replayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace norvane::testing {

// n bytes of every value.
std::string RandomBytes(uint64_t seed, size_t n);

// The body of the document of this "when": 1 to max_size random bytes.
std::string BodyFor(int64_t when, size_t max_size);

// A fresh seed, or NORVANE_TEST_SEED when set; kept in the test's report as
// the property "seed". Callers name it in a SCOPED_TRACE as well.
uint32_t TestSeed();

}  // namespace norvane::testing
