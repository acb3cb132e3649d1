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
bool needProcessItem(const DataProcess&) { return true; }
void Data::CalculateInstant(const Data&) {}
bool Data::HasProcess(std::string_view) const { return false; }
void Data::FilterProcessList() {}

}  // namespace norvane
