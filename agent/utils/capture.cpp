// Capture of one sample's host files and writing them out as a tree.
#include "agent/utils/capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "agent/utils/handles.h"

namespace norvane {
namespace {

// The tree holds other users' command lines and process files, which may
// carry secrets: its owner alone may read it, whatever the umask.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string hostKey(std::string_view host_path) {
  if (!host_path.empty() && host_path[0] == '/') return CleanPath(host_path);
  std::string rooted = "/";
  rooted.append(host_path);
  return CleanPath(rooted);
}

// Creates every directory from base down to base + rel. False when some
// part exists as something other than a directory.
bool makeDirs(const std::string& base, std::string_view rel) {
  std::string path = base;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i + 1);
    if (j == std::string_view::npos) j = rel.size();
    path.append(rel.substr(i, j - i));
    i = j;
    if (mkdir(path.c_str(), kDirMode) == 0) {
      if (chmod(path.c_str(), kDirMode) != 0) return false;
    } else {
      struct stat st;
      if (errno != EEXIST || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
  }
  return true;
}

Status writeFile(const std::string& path, std::string_view content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return ErrnoError("create " + path, errno);
  if (fchmod(fd, kFileMode) != 0) {
    const int err = errno;
    close(fd);
    return ErrnoError("chmod " + path, err);
  }
  size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return ErrnoError("write " + path, err);
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return ErrnoError("write " + path, errno);
  return Status::Ok();
}

bool isEmptyDir(const std::string& dir) {
  DirPtr d(opendir(dir.c_str()));
  if (!d) return false;
  while (struct dirent* e = readdir(d.get())) {
    const char* n = e->d_name;
    if (!(n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))) return false;
  }
  return true;
}

}  // namespace

void CaptureWriter::add(std::string_view host_path, Kind kind, std::string_view data) {
  entries_.try_emplace(hostKey(host_path), Entry{kind, std::string(data)});
}

void CaptureWriter::File(std::string_view host_path, std::string_view content) {
  add(host_path, Kind::kFile, content);
}

void CaptureWriter::Link(std::string_view host_path, std::string_view target) {
  add(host_path, Kind::kLink, target);
}

void CaptureWriter::Dir(std::string_view host_path, const std::vector<std::string>&) {
  // The names alone say nothing a replay needs: entries that were read are
  // recorded themselves, and the others were skipped by the collectors.
  add(host_path, Kind::kDir, {});
}

Status CheckCaptureDir(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || !isEmptyDir(dir)) return Error{"capture directory " + dir + " is not empty"};
    return Status::Ok();
  }
  if (errno != ENOENT) return ErrnoError("capture directory " + dir, errno);
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    return Error{"capture directory " + dir + ": no directory " + parent};
  }
  return Status::Ok();
}

Status CaptureWriter::WriteTo(const std::string& dir) const {
  if (Status st = CheckCaptureDir(dir); !st.ok()) return st;
  std::string clean = CleanPath(dir);
  std::string tmpl = clean + ".partial-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return ErrnoError("create " + tmpl, errno);
  const std::string tmp = tmpl;
  auto fail = [&tmp](Status st) {
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    return st;
  };
  if (chmod(tmp.c_str(), kDirMode) != 0) return fail(ErrnoError("chmod " + tmp, errno));
  // Directories first, then files, links last: no link exists while a path
  // is created, so nothing is written through one.
  for (const auto& [path, e] : entries_) {
    const std::string_view rel =
        e.kind == Kind::kDir ? std::string_view(path) : std::string_view(path).substr(0, path.rfind('/'));
    (void)makeDirs(tmp, rel);
  }
  for (const auto& [path, e] : entries_) {
    if (e.kind != Kind::kFile) continue;
    const std::string real = tmp + path;
    struct stat st;
    if (lstat(real.c_str(), &st) == 0) continue;  // also a directory on the host's path: the directory stays
    if (Status s = writeFile(real, e.data); !s.ok()) {
      if (s.error().code == ENOENT || s.error().code == ENOTDIR) continue;  // below a file
      return fail(s);
    }
  }
  for (const auto& [path, e] : entries_) {
    if (e.kind != Kind::kLink) continue;
    const std::string real = tmp + path;
    if (symlink(e.data.c_str(), real.c_str()) != 0 && errno != EEXIST && errno != ENOENT &&
        errno != ENOTDIR) {
      return fail(ErrnoError("symlink " + real, errno));
    }
  }
  if (rename(tmp.c_str(), clean.c_str()) != 0)
    return fail(ErrnoError("rename " + tmp + " to " + clean, errno));
  return Status::Ok();
}

}  // namespace norvane
