#include "agent/data/collectors.h"

namespace norvane {

// Not collected yet: the section stays absent.
Status GetDataProcessesPorts(Data&, const Host&) { return Error{"not implemented"}; }

}  // namespace norvane
