// How googletest prints the records that tests compare with matchers.
#pragma once

#include <ostream>

#include "common/data.h"

namespace norvane {

void PrintTo(const DataProcess& p, std::ostream* os);
void PrintTo(const DataPortsListenItem& l, std::ostream* os);
void PrintTo(const DataPortsActiveItem& a, std::ostream* os);

}  // namespace norvane
