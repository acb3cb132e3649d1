#include "agent/data/collectors.h"

namespace norvane {

// Not probed yet: the section stays absent.
Status GetDataAppNginx(HttpClient&, const Config&, Data&) { return Status::Ok(); }

}  // namespace norvane
