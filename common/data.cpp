// The sample record's operations: IP address text forms, the delta computation
// and the process-list queries and filter.
#include "common/data.h"

#include <algorithm>
#include <unordered_map>

namespace norvane {
namespace {

void appendDotted(std::string& out, const uint8_t* p) {
  char buf[15];  // "255.255.255.255"
  size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (i) buf[n++] = '.';
    const unsigned b = p[i];
    if (b >= 100) buf[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) buf[n++] = static_cast<char>('0' + b / 10 % 10);
    buf[n++] = static_cast<char>('0' + b % 10);
  }
  out.append(buf, n);
}

// Writes g in lower-case hex without leading zeros; returns the digit count.
size_t writeHexGroup(char* buf, uint16_t g) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t digits = g >= 0x1000 ? 4 : g >= 0x100 ? 3 : g >= 0x10 ? 2 : 1;
  for (size_t i = digits; i-- > 0;) {
    buf[i] = kHex[g & 0xf];
    g = static_cast<uint16_t>(g >> 4);
  }
  return digits;
}

void calculateCpuItem(DataCpuItem& cur, const DataCpuItem& prev) {
  cur.UserInstant = Calculate(cur.UserCumulative, prev.UserCumulative);
  cur.SystemInstant = Calculate(cur.SystemCumulative, prev.SystemCumulative);
  cur.WaitInstant = Calculate(cur.WaitCumulative, prev.WaitCumulative);
}

void calculateNetworkItem(DataNetworkItem& cur, const DataNetworkItem& prev) {
  cur.TxInstant = Calculate(cur.TxCumulative, prev.TxCumulative);
  cur.RxInstant = Calculate(cur.RxCumulative, prev.RxCumulative);
}

// The process key: the name bytes directly followed by the user bytes. Kept
// as two views so that building and probing the map allocates nothing; hash
// and equality look only at the joined bytes, so "ab"+"c" equals "a"+"bc".
struct JoinedKey {
  std::string_view a;
  std::string_view b;
};

struct JoinedKeyHash {
  size_t operator()(const JoinedKey& k) const {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (char c : k.a) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    for (char c : k.b) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

struct JoinedKeyEqual {
  bool operator()(const JoinedKey& x, const JoinedKey& y) const {
    if (x.a.size() + x.b.size() != y.a.size() + y.b.size()) return false;
    // Compare x.a+x.b with y.a+y.b without joining them.
    const std::string_view xs[2] = {x.a, x.b};
    const std::string_view ys[2] = {y.a, y.b};
    size_t xi = 0, yi = 0, xo = 0, yo = 0;
    while (xi < 2 && yi < 2) {
      if (xo == xs[xi].size()) {
        ++xi;
        xo = 0;
        continue;
      }
      if (yo == ys[yi].size()) {
        ++yi;
        yo = 0;
        continue;
      }
      const size_t n = std::min(xs[xi].size() - xo, ys[yi].size() - yo);
      if (xs[xi].compare(xo, n, ys[yi], yo, n) != 0) return false;
      xo += n;
      yo += n;
    }
    return true;
  }
};

}  // namespace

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

void IpAddr::AppendTo(std::string& out) const {
  if (size == 4) {
    appendDotted(out, bytes.data());
    return;
  }
  if (size != 16) return;
  if (IsV4Mapped()) {
    appendDotted(out, bytes.data() + 12);
    return;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) {
    groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  // The longest run of two or more zero groups becomes "::"; on a tie the
  // first run wins.
  int gap_start = -1;
  int gap_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > gap_len) {
      gap_start = i;
      gap_len = j - i;
    }
    i = j;
  }
  char buf[40];  // 8 groups of 4 digits and 7 colons at most
  size_t n = 0;
  bool need_colon = false;
  for (int i = 0; i < 8; ++i) {
    if (i == gap_start) {
      buf[n++] = ':';
      buf[n++] = ':';
      i += gap_len - 1;
      need_colon = false;
      continue;
    }
    if (need_colon) buf[n++] = ':';
    n += writeHexGroup(buf + n, groups[i]);
    need_colon = true;
  }
  out.append(buf, n);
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
  for (size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

void CalculateDiskBasics(DataDiskBasics& cur, const DataDiskBasics& prev) {
  cur.ReadCountInstant = Calculate(cur.ReadCountCumulative, prev.ReadCountCumulative);
  cur.WriteCountInstant = Calculate(cur.WriteCountCumulative, prev.WriteCountCumulative);
  cur.ReadBytesInstant = Calculate(cur.ReadBytesCumulative, prev.ReadBytesCumulative);
  cur.WriteBytesInstant = Calculate(cur.WriteBytesCumulative, prev.WriteBytesCumulative);
}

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
void Data::CalculateInstant(const Data& prev) {
  if (Cpu && prev.Cpu) {
    calculateCpuItem(Cpu->Combined, prev.Cpu->Combined);
    // CPUs are paired by position only while their number stays the same.
    if (Cpu->CpuList.size() == prev.Cpu->CpuList.size()) {
      for (size_t i = 0; i < Cpu->CpuList.size(); ++i) {
        calculateCpuItem(Cpu->CpuList[i], prev.Cpu->CpuList[i]);
      }
    }
  }

  if (Network && prev.Network) {
    calculateNetworkItem(Network->Combined, prev.Network->Combined);
    std::vector<DataNetworkItem>& cur_list = Network->Interface;
    const std::vector<DataNetworkItem>& prev_list = prev.Network->Interface;
    if (cur_list.size() == prev_list.size()) {
      for (size_t i = 0; i < cur_list.size(); ++i) {
        if (cur_list[i].Name == prev_list[i].Name) calculateNetworkItem(cur_list[i], prev_list[i]);
      }
    }
    DataNetworkIp46& ip = Network->Ip46;
    const DataNetworkIp46& pip = prev.Network->Ip46;
    ip.RxIP4Instant = Calculate(ip.RxIP4Cumulative, pip.RxIP4Cumulative);
    ip.TxIP4Instant = Calculate(ip.TxIP4Cumulative, pip.TxIP4Cumulative);
    ip.RxIP6Instant = Calculate(ip.RxIP6Cumulative, pip.RxIP6Cumulative);
    ip.TxIP6Instant = Calculate(ip.TxIP6Cumulative, pip.TxIP6Cumulative);
  }

  if (Disk && prev.Disk) {
    CalculateDiskBasics(Disk->Combined, prev.Disk->Combined);
    if (Disk->DiskList && prev.Disk->DiskList) {
      // Every previous item of the same name and kind is applied in turn, so
      // the last of several duplicates decides.
      for (DataDiskItem& item : *Disk->DiskList) {
        for (const DataDiskItem& old : *prev.Disk->DiskList) {
          if (old.Name == item.Name && old.IsSwap == item.IsSwap) CalculateDiskBasics(item, old);
        }
      }
    }
  }

  if (Processes && prev.Processes && !Processes->empty() && !prev.Processes->empty()) {
    std::unordered_map<JoinedKey, const DataProcess*, JoinedKeyHash, JoinedKeyEqual> by_key;
    by_key.reserve(prev.Processes->size());
    for (const DataProcess& p : *prev.Processes) by_key.insert_or_assign(JoinedKey{p.Name, p.User}, &p);
    for (DataProcess& p : *Processes) {
      auto it = by_key.find(JoinedKey{p.Name, p.User});
      if (it == by_key.end()) continue;
      const DataProcess& old = *it->second;
      p.CPUInstant = Calculate(p.CPUCumulative, old.CPUCumulative);
      p.IOReadCharsInstant = Calculate(p.IOReadCharsCumulative, old.IOReadCharsCumulative);
      p.IOWriteCharsInstant = Calculate(p.IOWriteCharsCumulative, old.IOWriteCharsCumulative);
      p.IOReadBytesInstant = Calculate(p.IOReadBytesCumulative, old.IOReadBytesCumulative);
      p.IOWriteBytesInstant = Calculate(p.IOWriteBytesCumulative, old.IOWriteBytesCumulative);
    }
  }

  if (AppApache && prev.AppApache) {
    DataAppApache& a = *AppApache;
    const DataAppApache& pa = *prev.AppApache;
    a.TotalAccessCountInstant = Calculate(a.TotalAccessCountCumulative, pa.TotalAccessCountCumulative);
    a.TotalByteCountInstant = Calculate(a.TotalByteCountCumulative, pa.TotalByteCountCumulative);
  }

  if (AppNginx && prev.AppNginx) {
    DataAppNginx& n = *AppNginx;
    const DataAppNginx& pn = *prev.AppNginx;
    n.TotalAccessCountInstant = Calculate(n.TotalAccessCountCumulative, pn.TotalAccessCountCumulative);
    n.ConnAcceptedInstant = Calculate(n.ConnAcceptedCumulative, pn.ConnAcceptedCumulative);
    n.ConnHandledInstant = Calculate(n.ConnHandledCumulative, pn.ConnHandledCumulative);
  }

  if (AppMysql && prev.AppMysql) {
    // Every running total gets an entry, 0 when it is new or went backwards.
    const std::map<std::string, uint64_t>& old = prev.AppMysql->Cumulative;
    std::map<std::string, uint64_t>& inst = AppMysql->Instant;
    for (const auto& [name, value] : AppMysql->Cumulative) {
      auto it = old.find(name);
      inst.insert_or_assign(name, it != old.end() ? Calculate(value, it->second) : 0);
    }
  }

  if (AppPgsql && prev.AppPgsql) {
    DataAppPgsql& g = *AppPgsql;
    const DataAppPgsql& pg = *prev.AppPgsql;
    g.SeqScanInstant = Calculate(g.SeqScanCumulative, pg.SeqScanCumulative);
    g.IdxScanInstant = Calculate(g.IdxScanCumulative, pg.IdxScanCumulative);
    g.RowsSeqFetchInstant = Calculate(g.RowsSeqFetchCumulative, pg.RowsSeqFetchCumulative);
    g.RowsIdxFetchInstant = Calculate(g.RowsIdxFetchCumulative, pg.RowsIdxFetchCumulative);
    g.RowsSelectInstant = Calculate(g.RowsSelectCumulative, pg.RowsSelectCumulative);
    g.RowsInsertInstant = Calculate(g.RowsInsertCumulative, pg.RowsInsertCumulative);
    g.RowsUpdateInstant = Calculate(g.RowsUpdateCumulative, pg.RowsUpdateCumulative);
    g.RowsDeleteInstant = Calculate(g.RowsDeleteCumulative, pg.RowsDeleteCumulative);
  }
}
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
