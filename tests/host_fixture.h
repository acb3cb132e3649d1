// Fixture hosts for the collector tests: a tree under tests/fixtures/host as
// the filesystem root and a fake platform for statfs and uname.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/utils/hostfs.h"

namespace norvane::host_test {

// The root of fixture tree `name`; a missing tree fails the test, so that a
// misspelt name cannot pass for a missing file.
inline std::string FixtureRoot(std::string_view name) {
  std::string root = std::string(NORVANE_SOURCE_DIR) + "/tests/fixtures/host/" + std::string(name);
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) ADD_FAILURE() << "no fixture tree " << root;
  return root;
}

// statfs answers by real path, uname from fixed text; records the statfs paths.
class FakePlatform : public Platform {
 public:
  std::map<std::string, FsStats> statfs;
  mutable std::vector<std::string> statfs_calls;
  bool uname_fails = false;
  std::string sysname = "Linux";
  std::string release = "6.1.0-18-amd64";

  Result<FsStats> StatFs(const std::string& path) const override {
    statfs_calls.push_back(path);
    auto it = statfs.find(path);
    if (it == statfs.end()) return ErrnoError("statfs " + path, ENOENT);
    return it->second;
  }
  Result<UnameInfo> Uname() const override {
    if (uname_fails) return ErrnoError("uname", EFAULT);
    UnameInfo u;
    std::copy_n(sysname.begin(), std::min<size_t>(sysname.size(), 65), u.sysname.begin());
    std::copy_n(release.begin(), std::min<size_t>(release.size(), 65), u.release.begin());
    return u;
  }
};

// A fixture tree with a fake platform.
class FixtureHost {
 public:
  explicit FixtureHost(std::string_view name) : host{HostFS(FixtureRoot(name)), &platform} {}
  FixtureHost(const FixtureHost&) = delete;
  FixtureHost& operator=(const FixtureHost&) = delete;

  // Makes statfs of the mount point (a host path) answer with s.
  void SetStatFs(std::string_view mount_point, FsStats s) { platform.statfs[host.fs.Path(mount_point)] = s; }

  FakePlatform platform;
  Host host;
};

}  // namespace norvane::host_test
