// The upload document: the envelope and the sample as one compact JSON text.
#pragma once

#include <string>

#include "common/data.h"
#include "common/json_text.h"
#include "common/result.h"

namespace norvane {

// Writes the envelope as JSON into out (cleared first). Fails only on a
// load average that is not finite; out is then unspecified.
Status WritePostDataJson(const PostData& post, std::string& out);

}  // namespace norvane
