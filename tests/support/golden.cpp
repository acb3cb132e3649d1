// Golden files under tests/golden.
#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace norvane::testing {

void ExpectGolden(const std::string& name, const std::string& text) {
  const std::string path = kSourceDir + "/tests/golden/" + name;
  const char* update = std::getenv("NORVANE_UPDATE_GOLDEN");
  if (update && std::string_view(update) == "1") {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    ASSERT_TRUE(f.good()) << "cannot write " << path;
    return;
  }
  const std::string want = ReadWholeFile(path);
  ASSERT_FALSE(want.empty()) << "missing golden file " << path << " (run with NORVANE_UPDATE_GOLDEN=1)";
  EXPECT_EQ(text, want) << "differs from " << path;
}

}  // namespace norvane::testing
