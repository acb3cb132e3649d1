// UTF-8 well-formedness, shared by the writers that must emit valid UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace norvane {

// Length of the valid UTF-8 sequence at s[i] (whose first byte is >= 0x80),
// or 0 when that byte does not start one: overlong forms, surrogates, code
// points above U+10FFFF, stray continuation bytes and cut-off sequences.
inline size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto at = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xbf; };
  const unsigned b0 = at(0);
  if (b0 >= 0xc2 && b0 <= 0xdf) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xe0 && b0 <= 0xef) {
    const unsigned b1 = at(1);
    const unsigned lo = b0 == 0xe0 ? 0xa0 : 0x80;  // no overlong forms
    const unsigned hi = b0 == 0xed ? 0x9f : 0xbf;  // no surrogates
    return b1 >= lo && b1 <= hi && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    const unsigned b1 = at(1);
    const unsigned lo = b0 == 0xf0 ? 0x90 : 0x80;  // no overlong forms
    const unsigned hi = b0 == 0xf4 ? 0x8f : 0xbf;  // nothing above U+10FFFF
    return b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// The UTF-8 form of U+FFFD, which stands in for each byte that is not part
// of a valid sequence.
inline constexpr std::string_view kUtf8Replacement = "\xef\xbf\xbd";

}  // namespace norvane
