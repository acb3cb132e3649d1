// JSON text of single values: strings with the agent's escaping rules,
// integers, and floats in their shortest round-trip form.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvane {

// Appends s as a JSON string literal with the agent's escaping rules.
void AppendJsonString(std::string& out, std::string_view s);

// Appends a finite double as the shortest decimal that reads back as the
// same value: plain notation for 1e-6 <= |v| < 1e21, otherwise d[.ddd]e±x.
// Zero (of either sign) is written 0.
void AppendJsonFloat(std::string& out, double v);

inline void AppendJsonU64(std::string& out, uint64_t v) {
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

inline void AppendJsonI64(std::string& out, int64_t v) {
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

}  // namespace norvane
