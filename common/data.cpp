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

void IpAddr::AppendTo(std::string&) const {}
bool IpAddr::IsUnspecified() const { return false; }
bool IpAddr::IsV4Mapped() const { return false; }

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
