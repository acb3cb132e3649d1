// Error values from errno.
#include "common/result.h"

#include <cstring>

namespace norvane {

Error ErrnoError(const std::string& what, int err) { return Error{what + ": " + std::strerror(err), err}; }

}  // namespace norvane
