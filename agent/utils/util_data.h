// Conversions of kernel records into text.
#pragma once

#include <array>
#include <string>

namespace norvane {

// One 65-character field of the uname record as text: up to the first zero
// character, all 65 when there is none, bytes unchanged.
std::string ConvertCharsToString(const std::array<signed char, 65>& ca);

}  // namespace norvane
