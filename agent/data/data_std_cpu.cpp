#include "agent/data/collectors.h"

namespace norvane {

// Not collected yet: the section stays absent.
Status GetDataCPU(Data&, const Host&) { return Error{"not implemented"}; }

}  // namespace norvane
