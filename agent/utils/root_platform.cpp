#include "agent/utils/root_platform.h"

#include "agent/utils/text.h"

namespace norvane {

std::optional<std::string> PasswdName(std::string_view passwd, uint64_t uid) {
  for (std::string_view line : SplitLines(passwd)) {
    // name:password:uid:gid:gecos:home:shell
    const size_t c1 = line.find(':');
    if (c1 == 0 || c1 == std::string_view::npos) continue;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const size_t c3 = line.find(':', c2 + 1);
    const std::string_view field = line.substr(c2 + 1, c3 == std::string_view::npos ? c3 : c3 - c2 - 1);
    if (ParseU64(field) == uid) return std::string(line.substr(0, c1));
  }
  return std::nullopt;
}

std::optional<std::string> RootPlatform::LookupUser(uint64_t uid) const {
  if (auto text = fs_.ReadFile("/etc/passwd"); text.ok()) {
    if (auto name = PasswdName(*text, uid)) return name;
  }
  if (fs_.root().empty()) return Platform::LookupUser(uid);
  return std::nullopt;
}

uint64_t RootPlatform::OwnPid() const {
  if (auto self = fs_.ReadLink("/proc/self"); self.ok()) {
    if (auto pid = ParseU64(*self)) return *pid;
  }
  return Platform::OwnPid();
}

}  // namespace norvane
