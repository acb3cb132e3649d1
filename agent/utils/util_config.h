// The agent's key/value configuration file, read once at start.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace norvane {

struct Config {
  std::map<std::string, std::string> m;

  // The value under key, or def when the key is not set.
  std::string GetOrDefault(std::string_view key, std::string_view def) const;
  // Adds the settings of a file's text to m; a later line wins.
  void readConfigFileImpl(std::string_view data);
};

// Reads a configuration file; a missing or unreadable file gives an empty
// Config.
Config ReadDefaultConfigFile(const std::string& fileName);

}  // namespace norvane
