// Conversions of kernel records into text.
#include "agent/utils/util_data.h"

namespace norvane {

std::string ConvertCharsToString(const std::array<signed char, 65>& ca) {
  std::string out;
  for (signed char c : ca) {
    if (c == 0) break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace norvane
