// Late delivery: which failed uploads are worth keeping in the spool, and
// sending the kept documents, oldest first, once the server takes uploads
// again.
#pragma once

#include <cstdint>
#include <string>

#include "agent/http_client.h"
#include "agent/messages.h"
#include "agent/spool.h"
#include "agent/upload.h"
#include "agent/utils/util_config.h"

namespace norvane {

// Whether a failed upload may succeed later as it stands: no reply (no
// connection, a time-out, a failed TLS handshake), a 5xx or a 429 status.
// Any other status is the server refusing the document, and a document that
// could not be made or addressed fails the same way every time.
bool IsTransientFailure(const UploadResult& r);

// Sends up to burst spooled documents, oldest first, to the upload URL of
// server_url: after an upload of the cycle's own document succeeded. Stops
// at the first failure, at a reply that asks the agent to stop and at a
// stop request; a document the server refuses is dropped and the next one
// sent. Each reply sets sleep as any upload's does: its sleep when 1 or
// more, default_sleep after a failure. True when a reply asked the agent to
// stop.
bool SendSpooled(Spool& spool, uint64_t burst, HttpClient& client, const std::string& server_url,
                 const Config& config, MessageSink& messages, int64_t& sleep, int64_t default_sleep);

}  // namespace norvane
