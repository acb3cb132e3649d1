// Late delivery: what is kept after a failed upload, and the spooled
// documents sent after a successful one.
#include "agent/delivery.h"

#include "agent/stop.h"

namespace norvane {

bool IsTransientFailure(const UploadResult& r) {
  switch (r.stage) {
    case UploadStage::kTransport:
      return true;
    case UploadStage::kRefused:
      return (r.http_status >= 500 && r.http_status <= 599) || r.http_status == 429;
    case UploadStage::kSent:
    case UploadStage::kSetup:
      return false;
  }
  return false;
}

bool SendSpooled(Spool& spool, uint64_t burst, HttpClient& client, const std::string& server_url,
                 const Config& config, MessageSink& messages, int64_t& sleep, int64_t default_sleep) {
  // The cycle's own upload went to this URL a moment ago.
  const Result<std::string> url = UploadUrl(server_url, config.GetOrDefault("account_id", ""));
  if (!url.ok()) return false;
  SpooledDocument doc;
  for (uint64_t n = 0; n < burst && !StopRequested() && spool.ReadOldest(doc); ++n) {
    const UploadResult r = PostDocument(client, *url, doc.body, messages);
    if (r.status.ok()) {
      spool.RemoveDelivered();
      if (r.sleep >= 1) sleep = r.sleep;
      if (r.die) return true;
      continue;
    }
    // Cut short by a stop: kept, unreported.
    if (StopRequested()) return false;
    sleep = default_sleep;
    if (!IsTransientFailure(r)) {
      spool.RemoveRefused();
      continue;
    }
    messages.Printf("Error sending spooled data: %s\n", r.status.message().c_str());
    return false;
  }
  return false;
}

}  // namespace norvane
