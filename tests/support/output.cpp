// Captured messages and gzip decoding for the tests.
#include "tests/support/output.h"

#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

namespace norvane::testing {

CapturedOutput::CapturedOutput() : file_(open_memstream(&buf_, &size_)), sink_(file_) {}

CapturedOutput::~CapturedOutput() {
  std::fclose(file_);
  std::free(buf_);
}

std::string CapturedOutput::Text() {
  std::fflush(file_);
  return std::string(buf_, size_);
}

std::string CapturedOutput::Take() {
  std::string all = Text();
  std::string fresh = all.substr(taken_);
  taken_ = all.size();
  return fresh;
}

std::string Gunzip(const std::string& gz) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  if (rc != Z_STREAM_END || z.avail_in != 0) throw std::runtime_error("not a complete gzip stream");
  return out;
}

}  // namespace norvane::testing
