// Quoting and UTF-8 helpers for the agent's messages and the server's reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvane {

// Decodes the UTF-8 sequence at s[i]: its length and code point, or 0 when
// the byte there does not start a valid sequence (overlong forms, surrogates
// and values above U+10FFFF are invalid).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintableRune(uint32_t cp);

// Text in double quotes with backslash escapes for control, non-printable
// and invalid bytes: the %q form of the messages.
std::string QuoteText(std::string_view s);

}  // namespace norvane
