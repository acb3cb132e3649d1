// The platform of a host below a root: users from its /etc/passwd, the own
// pid from its /proc/self.
#include "agent/utils/root_platform.h"

#include <utility>

#include "agent/utils/text.h"

namespace norvane {
namespace {

// The name and the uid of the first line of a passwd text for which
// pick(name, uid) holds; lines without both fields are passed over.
template <typename Pick>
std::optional<std::pair<std::string_view, uint64_t>> findPasswdLine(std::string_view passwd, Pick&& pick) {
  for (std::string_view line : SplitLines(passwd)) {
    // name:password:uid:gid:gecos:home:shell
    const size_t c1 = line.find(':');
    if (c1 == 0 || c1 == std::string_view::npos) continue;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const size_t c3 = line.find(':', c2 + 1);
    const std::string_view field = line.substr(c2 + 1, c3 == std::string_view::npos ? c3 : c3 - c2 - 1);
    const std::optional<uint64_t> uid = ParseU64(field);
    if (!uid) continue;
    const std::string_view name = line.substr(0, c1);
    if (pick(name, *uid)) return std::pair{name, *uid};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PasswdName(std::string_view passwd, uint64_t uid) {
  auto line = findPasswdLine(passwd, [uid](std::string_view, uint64_t u) { return u == uid; });
  if (!line) return std::nullopt;
  return std::string(line->first);
}

std::optional<uint64_t> PasswdUid(std::string_view passwd, std::string_view name) {
  auto line = findPasswdLine(passwd, [name](std::string_view n, uint64_t) { return n == name; });
  if (!line) return std::nullopt;
  return line->second;
}

std::optional<std::string> RootPlatform::LookupUser(uint64_t uid) const {
  if (auto text = fs_.ReadFile("/etc/passwd"); text.ok()) {
    if (auto name = PasswdName(*text, uid)) return name;
  }
  if (fs_.root().empty()) return Platform::LookupUser(uid);
  return std::nullopt;
}

std::optional<uint64_t> RootPlatform::LookupUid(const std::string& name) const {
  if (auto text = fs_.ReadFile("/etc/passwd"); text.ok()) {
    if (auto uid = PasswdUid(*text, name)) return uid;
  }
  if (fs_.root().empty()) return Platform::LookupUid(name);
  return std::nullopt;
}

uint64_t RootPlatform::OwnPid() const {
  if (auto self = fs_.ReadLink("/proc/self"); self.ok()) {
    if (auto pid = ParseU64(*self)) return *pid;
  }
  return Platform::OwnPid();
}

}  // namespace norvane
