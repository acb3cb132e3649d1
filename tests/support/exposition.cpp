// Reading an exposition in tests; see exposition.h.
#include "tests/support/exposition.h"

#include <gtest/gtest.h>

namespace norvane::testing {

ParsedExposition ReadExposition(std::string_view text) {
  auto parsed = ParseExposition(text);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().message);
  return parsed.ok() ? std::move(*parsed) : ParsedExposition{};
}

double ValueOf(const ParsedExposition& x, const std::string& name,
               const std::vector<std::pair<std::string, std::string>>& labels) {
  const ParsedSample* s = x.Find(name, labels);
  EXPECT_NE(s, nullptr) << name;
  return s ? s->value : -1;
}

std::string TypeOf(const ParsedExposition& x, const std::string& family) {
  const ParsedFamily* f = x.FindFamily(family);
  EXPECT_NE(f, nullptr) << family;
  return f ? f->type : "";
}

}  // namespace norvane::testing
