// Private temporary directories and whole-file reads for the tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace norvane::testing {

// A directory under /tmp, readable by every user (servers' workers and
// children that dropped to nobody read below it), removed with everything
// in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name below the directory.
  std::string Path(std::string_view name) const;
  // Writes a file below the directory, creating its parents; its path.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644) const;

 private:
  std::string path_;
};

// Writes a file whole (replacing it) and sets its mode; throws on failure.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);

// The whole content of a file, "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// How often text stands in s, without overlaps.
size_t CountOf(const std::string& s, const std::string& text);

}  // namespace norvane::testing
