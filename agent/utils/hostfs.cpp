#include "agent/utils/hostfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace norvane {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return CleanPath(s);
}

HostFS::HostFS(std::string root) {
  std::string r = CleanPath(root.empty() ? "/" : root);
  root_ = r == "/" ? "" : r;
}

namespace {

// True for an absolute path that CleanPath would return unchanged: the
// collectors' own paths ("/proc/123/status"), which then skip the cleaning.
bool isCleanAbsolute(std::string_view p) {
  if (p.size() < 2 || p[0] != '/' || p.back() == '/') return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    // The segment after this slash must not be empty, "." or "..".
    std::string_view rest = p.substr(i + 1);
    if (rest.empty() || rest[0] == '/') return false;
    if (rest[0] == '.' && (rest.size() == 1 || rest[1] == '/' || (rest[1] == '.' && (rest.size() == 2 || rest[2] == '/'))))
      return false;
  }
  return true;
}

}  // namespace

std::string HostFS::Path(std::string_view host_path) const {
  if (isCleanAbsolute(host_path)) {
    std::string out;
    out.reserve(root_.size() + host_path.size());
    out.append(root_);
    out.append(host_path);
    return out;
  }
  std::string clean = CleanPath(host_path);
  if (root_.empty()) return clean;
  if (clean == "/") return root_;
  return root_ + (clean[0] == '/' ? "" : "/") + clean;
}

Status HostFS::ReadFileInto(std::string_view host_path, std::string& out) const {
  out.clear();
  const std::string p = Path(host_path);
  Fd fd(open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError("open " + p, errno);
  // Kernel files report size 0 or 4096 whatever they hold: read to the end.
  size_t cap = out.capacity() < 4096 ? 4096 : out.capacity();
  out.resize(cap);
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = read(fd.get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      out.clear();
      return ErrnoError("read " + p, err);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  if (recorder_) recorder_->File(host_path, out);
  return Status::Ok();
}

Result<std::string> HostFS::ReadFile(std::string_view host_path) const {
  std::string out;
  Status st = ReadFileInto(host_path, out);
  if (!st.ok()) return st.error();
  return out;
}

Result<std::vector<std::string>> HostFS::ListDir(std::string_view host_path) const {
  const std::string p = Path(host_path);
  DirPtr dir(opendir(p.c_str()));
  if (!dir) return ErrnoError("open " + p, errno);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = readdir(dir.get())) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    names.emplace_back(n);
  }
  if (errno != 0) return ErrnoError("readdir " + p, errno);
  std::sort(names.begin(), names.end());
  if (recorder_) recorder_->Dir(host_path, names);
  return names;
}

Status HostFS::ReadLinkInto(std::string_view host_path, std::string& out) const {
  const std::string p = Path(host_path);
  if (out.size() < 256) out.resize(256);
  for (;;) {
    ssize_t n = readlink(p.c_str(), out.data(), out.size());
    if (n < 0) {
      int err = errno;
      out.clear();
      return ErrnoError("readlink " + p, err);
    }
    if (static_cast<size_t>(n) < out.size()) {
      out.resize(static_cast<size_t>(n));
      if (recorder_) recorder_->Link(host_path, out);
      return Status::Ok();
    }
    out.resize(out.size() * 2);
  }
}

Result<std::string> HostFS::ReadLink(std::string_view host_path) const {
  std::string out;
  Status st = ReadLinkInto(host_path, out);
  if (!st.ok()) return st.error();
  return out;
}

Result<FsStats> Platform::StatFs(const std::string& path) const {
  struct statfs s;
  if (statfs(path.c_str(), &s) != 0) return ErrnoError("statfs " + path, errno);
  FsStats f;
  f.block_size = static_cast<uint64_t>(s.f_bsize);
  f.blocks = s.f_blocks;
  f.blocks_free = s.f_bfree;
  f.inodes = s.f_files;
  f.inodes_free = s.f_ffree;
  return f;
}

Result<UnameInfo> Platform::Uname() const {
  struct utsname u;
  if (uname(&u) != 0) return ErrnoError("uname", errno);
  UnameInfo info;
  static_assert(sizeof(u.sysname) == 65 && sizeof(u.release) == 65);
  std::memcpy(info.sysname.data(), u.sysname, 65);
  std::memcpy(info.release.data(), u.release, 65);
  return info;
}

std::optional<std::string> Platform::LookupUser(uint64_t uid) const {
  if (uid > static_cast<uint64_t>(static_cast<uid_t>(-1))) return std::nullopt;
  struct passwd pw;
  struct passwd* res = nullptr;
  std::string buf(1024, '\0');
  for (;;) {
    int rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return std::nullopt;
    return std::string(pw.pw_name);
  }
}

uint64_t Platform::OwnPid() const { return static_cast<uint64_t>(getpid()); }

const Platform& RealPlatform() {
  static const Platform p;
  return p;
}

const Host& DefaultHost() {
  static const Host h{HostFS("/"), &RealPlatform()};
  return h;
}

}  // namespace norvane
