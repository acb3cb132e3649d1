// Temporary directories and file helpers of the tests.
#include "tests/support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace norvane::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/norvane-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  chmod(tmpl, 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::Write(const std::string& name, const std::string& content, mode_t mode) const {
  const std::string p = Path(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  WriteFile(p, content, mode);
  return p;
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  chmod(path.c_str(), mode);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t CountOf(const std::string& s, const std::string& text) {
  size_t n = 0;
  for (size_t pos = s.find(text); pos != std::string::npos; pos = s.find(text, pos + text.size())) ++n;
  return n;
}

}  // namespace norvane::testing
