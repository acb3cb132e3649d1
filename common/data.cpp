#include "common/data.h"

namespace norvane {

IpAddr IpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddr ip;
  ip.size = 4;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::string IpAddr::ToString() const {
  std::string s;
  AppendTo(s);
  return s;
}

namespace {

void appendDotted(std::string& out, const uint8_t* b) {
  char buf[16];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i) *p++ = '.';
    unsigned v = b[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

}  // namespace

void IpAddr::AppendTo(std::string& out) const {
  if (size == 4) return appendDotted(out, bytes.data());
  if (size != 16) return;
  if (IsV4Mapped()) return appendDotted(out, bytes.data() + 12);
  // RFC 5952: the first longest run of two or more zero groups becomes "::".
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i >= 2 && j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out.append("::");
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best_start + best_len) out.push_back(':');
    uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (g >> shift) & 0xf;
      if (d == 0 && !started && shift != 0) continue;
      started = true;
      out.push_back(kHex[d]);
    }
  }
}

bool IpAddr::IsUnspecified() const {
  if (size != 4 && size != 16) return false;
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool IpAddr::IsV4Mapped() const {
  if (size != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

void CalculateDiskBasics(DataDiskBasics&, const DataDiskBasics&) {}
bool needProcessItem(const DataProcess& item) {
  static constexpr std::string_view kKernelThreadPrefixes[] = {
      "kworker/", "cpuhp/", "idle_inject/", "irq/", "ksoftirqd/", "migration/", "scsi_"};
  bool kernel_thread = false;
  for (std::string_view p : kKernelThreadPrefixes) {
    if (std::string_view(item.Name).substr(0, p.size()) == p) {
      kernel_thread = true;
      break;
    }
  }
  if (!kernel_thread) return true;
  return item.RSS != 0 || item.CPUInstant != 0 || item.IOReadCharsInstant != 0 ||
         item.IOWriteCharsInstant != 0 || item.IOReadBytesInstant != 0 || item.IOWriteBytesInstant != 0;
}
void Data::CalculateInstant(const Data&) {}
bool Data::HasProcess(std::string_view pname) const {
  if (!Processes) return false;
  for (const DataProcess& p : *Processes) {
    if (p.Name == pname) return true;
  }
  return false;
}

void Data::FilterProcessList() {
  // The result is always a present list, empty when nothing stays.
  if (!Processes) Processes.emplace();
  std::erase_if(*Processes, [](const DataProcess& p) { return !needProcessItem(p); });
}

}  // namespace norvane
