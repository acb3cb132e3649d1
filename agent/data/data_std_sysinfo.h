// Descriptive host information: CPU model, kernel, distribution, and the
// memory, swap and disk totals of the sample.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/data/swaps.h"
#include "common/data.h"

namespace norvane {

// Sets OsDistLabel from NAME and OsVersionLabel from VERSION_ID of an
// os-release text; one pair of enclosing double quotes is removed.
void ParseOsRelease(std::string_view text, DataSystemText& out);

}  // namespace norvane
