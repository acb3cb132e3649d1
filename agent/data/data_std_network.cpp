#include "agent/data/collectors.h"

namespace norvane {

// Not collected yet: the section stays absent.
Status GetDataNetwork(Data&, const Host&) { return Error{"not implemented"}; }

}  // namespace norvane
