// A small tmpfs mounted inside a test's private temporary directory and
// unmounted when the test ends: a filesystem a test may fill up or make
// read-only without touching anything else on the machine.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace norvane::testing {

class TmpfsMount {
 public:
  // Mounts a tmpfs of size bytes on parent/mnt.
  TmpfsMount(const std::string& parent, size_t bytes) : path_(parent + "/mnt") {
    if (mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) {
      why_ = "mkdir " + path_ + ": " + std::strerror(errno);
      return;
    }
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      why_ = "cannot mount a tmpfs on " + path_ + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~TmpfsMount() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why it is not mounted.
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

  // Remounts it read-only; false on failure.
  bool MakeReadOnly() {
    return mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) ==
           0;
  }

 private:
  std::string path_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace norvane::testing
