// A private tmpfs for the tests.
#include "tests/support/tmpfs_mount.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace norvane::testing {

TmpfsMount::TmpfsMount(const std::string& parent, size_t bytes) : path_(parent + "/mnt") {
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

TmpfsMount::~TmpfsMount() {
  if (mounted_) umount2(path_.c_str(), MNT_DETACH);
}

bool TmpfsMount::MakeReadOnly() {
  return mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

}  // namespace norvane::testing
