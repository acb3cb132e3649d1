// Capture of the host files one sample reads, for bug reports: every file,
// link target and listed directory a HostFS read, written out as a tree
// that HostFS(dir) reads back the same, so it can serve as a fixture root.
// statfs figures are no files and are not captured. Nor are reads that
// failed: a replay finds those paths absent, which the collectors take the
// same way, except that a socket table that exists but cannot be read
// fails the whole census where a missing one is skipped.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/utils/hostfs.h"
#include "common/result.h"

namespace norvane {

class CaptureWriter : public HostFSRecorder {
 public:
  // The first read of a path is kept.
  void File(std::string_view host_path, std::string_view content) override;
  void Link(std::string_view host_path, std::string_view target) override;
  void Dir(std::string_view host_path, const std::vector<std::string>& names) override;

  // Paths recorded.
  size_t size() const { return entries_.size(); }

  // Writes the tree into dir, built beside it and renamed into place, so dir
  // holds all of it or nothing. dir must not exist, or be empty. The tree is
  // readable by its owner alone: command lines may hold secrets.
  Status WriteTo(const std::string& dir) const;

 private:
  enum class Kind { kFile, kLink, kDir };
  struct Entry {
    Kind kind;
    std::string data;  // content or link target
  };
  void add(std::string_view host_path, Kind kind, std::string_view data);

  std::map<std::string, Entry> entries_;  // by cleaned absolute host path
};

// Checks at start-up that dir can take a capture: it does not exist but its
// parent does, or it is an empty directory.
Status CheckCaptureDir(const std::string& dir);

}  // namespace norvane
