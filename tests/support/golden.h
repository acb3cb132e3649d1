// Golden files: a text compared byte for byte with tests/golden/<name>, or
// written there when NORVANE_UPDATE_GOLDEN=1.
#pragma once

#include <string>

namespace norvane::testing {

// Compares text with tests/golden/<name>; NORVANE_UPDATE_GOLDEN=1 rewrites
// the file instead.
void ExpectGolden(const std::string& name, const std::string& text);

}  // namespace norvane::testing
