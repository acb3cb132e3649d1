// Bodies of random bytes, as a gzip body holds, the same for the same seed:
// documents that can be told apart and checked by their "when" alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace norvane::testing {

// n bytes of every value.
std::string RandomBytes(uint64_t seed, size_t n);

// The body of the document of this "when": 1 to max_size random bytes.
std::string BodyFor(int64_t when, size_t max_size);

}  // namespace norvane::testing
