// Parsers of the web servers' status pages: the page's text and the reply's
// "Server" header in, the section out. No I/O, no printing.
#pragma once

#include <string_view>

#include "common/data.h"

namespace norvane {

// Text that every Apache "server-status?auto" page holds.
inline constexpr std::string_view kApacheMarker = "Scoreboard:";
// Text that every nginx stub_status page holds.
inline constexpr std::string_view kNginxMarker = "server accepts handled requests";

// Reads an Apache machine-readable status page. server is the reply's
// "Server" header ("" when absent); a "ServerVersion" line wins over it.
DataAppApache ParseApacheStatus(std::string_view body, std::string_view server);
// Reads an nginx stub_status page; server becomes the version when not empty.
DataAppNginx ParseNginxStatus(std::string_view body, std::string_view server);

}  // namespace norvane
