// A small tmpfs mounted inside a test's private temporary directory and
// unmounted when the test ends: a filesystem a test may fill up or make
// read-only without touching anything else on the machine. Needs root.
#pragma once

#include <cstddef>
#include <string>

namespace norvane::testing {

class TmpfsMount {
 public:
  // Mounts a tmpfs of size bytes on parent/mnt.
  TmpfsMount(const std::string& parent, size_t bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why it is not mounted.
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

  // Remounts it read-only; false on failure.
  bool MakeReadOnly();

 private:
  std::string path_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace norvane::testing
