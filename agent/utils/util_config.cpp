#include "agent/utils/util_config.h"

#include <re2/re2.h>

#include "agent/utils/hostfs.h"
#include "agent/utils/regex.h"
#include "agent/utils/text.h"

namespace norvane {

std::string Config::GetOrDefault(std::string_view key, std::string_view def) const {
  auto it = m.find(std::string(key));
  return it != m.end() ? it->second : std::string(def);
}

void Config::readConfigFileImpl(std::string_view data) {
  static const RE2 line_re(R"(^\s*([a-zA-Z_]+):?\s+(\S+)\s*$)", RegexOptions());
  for (std::string_view line : SplitLines(data)) {
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    std::string key, value;
    if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), line_re, &key, &value)) {
      m[key] = value;
    }
  }
}

Config ReadDefaultConfigFile(const std::string& fileName) {
  Config c;
  // The path is the operator's own, not below the host root.
  auto text = HostFS("/").ReadFile(fileName);
  if (text.ok()) c.readConfigFileImpl(*text);
  return c;
}

}  // namespace norvane
