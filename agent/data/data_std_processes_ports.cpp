#include "agent/data/data_std_processes_ports.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "agent/data/collectors.h"
#include "agent/utils/text.h"

namespace norvane {
namespace processes_ports {
namespace {

const Platform& platformOf(const Host& host) { return host.platform ? *host.platform : RealPlatform(); }

// Appends the decimal form of n.
void appendDecimal(std::string& out, uint64_t n) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;  // 20 digits always suffice for 64 bits
  out.append(buf, end);
}

// Sets path to "/proc/<pid>/".
void procPrefix(std::string& path, uint64_t pid) {
  path.assign("/proc/");
  appendDecimal(path, pid);
  path.push_back('/');
}

// Calls fn(key, raw_value) for each "key: value" line of a status or io
// text whose first byte is one of firsts; lines without a colon, or starting
// with one, are skipped. The callers want a few keys only, so a line whose
// first byte starts none of them is passed over without looking for its
// colon, and the value is passed untrimmed: the callers trim what they keep.
template <typename Fn>
void forEachKeyValue(std::string_view text, std::string_view firsts, Fn&& fn) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || firsts.find(line[0]) == std::string_view::npos) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    fn(line.substr(0, colon), line.substr(colon + 1));
  }
}

// Empties a record for reuse, keeping the capacity of its texts.
void resetItem(DataProcess& item) {
  std::string command = std::move(item.Command);
  std::string name = std::move(item.Name);
  std::string user = std::move(item.User);
  item = DataProcess{};
  command.clear();
  name.clear();
  user.clear();
  item.Command = std::move(command);
  item.Name = std::move(name);
  item.User = std::move(user);
}

const Error& errInvalidHex() {
  static const Error e{"invalid hexadecimal digit in address"};
  return e;
}

const Error& errInvalidPort() {
  static const Error e{"invalid port"};
  return e;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The socket files in the order they are read.
constexpr std::string_view kSocketFiles[] = {"tcp", "tcp6", "udp", "udp6"};

}  // namespace

// ---- Process table ----

std::string_view getNullTerminatedString(std::string_view bytes) {
  size_t nul = bytes.find('\0');
  return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

std::string_view getField(std::string_view s, size_t n) { return FieldAt(s, n); }

uint64_t processAge(const Data& data, uint64_t start) {
  if (data.UptimeTicks == 0 || data.TicksPerSecond == 0) return 0;
  const uint64_t now = data.UptimeTicks * data.TicksPerSecond;
  // Started after the last whole second of uptime: no whole second old yet.
  if (start > now) return 0;
  return (now - start) / data.TicksPerSecond;
}

void parseStatus(std::string_view text, DataProcess& item) {
  forEachKeyValue(text, "NPUV", [&item](std::string_view key, std::string_view raw) {
    if (key == "Name") {
      item.Name.assign(TrimSpace(raw));
    } else if (key == "PPid") {
      item.PPID = ParseU64Or0(TrimSpace(raw));
    } else if (key == "Uid") {
      // Real, effective, saved and file-system ids: the effective one counts.
      item.UID = ParseU64Or0(getField(raw, 1));
    } else if (key == "VmRSS") {
      item.RSS = ParseU64Or0(getField(raw, 0));
    }
  });
  item.RSS *= 1024;
}

void parseStat(const Data& data, std::string_view text, DataProcess& item) {
  // The kernel writes the name in parentheses as field 1 and does not escape
  // it, so a name may hold spaces and ')'. Counting resumes after the last
  // ')' with field 2; the name counts as one field.
  std::string_view rest = text;
  size_t n = 0;
  if (const void* close = text.empty() ? nullptr : memrchr(text.data(), ')', text.size())) {
    rest = text.substr(static_cast<size_t>(static_cast<const char*>(close) - text.data()) + 1);
    n = 2;
  }
  std::string_view utime, stime, start;
  bool has_start = false;
  size_t i = 0;
  const size_t len = rest.size();
  while (i < len) {
    while (i < len && IsSpace(rest[i])) ++i;
    if (i == len) break;
    const size_t b = i;
    while (i < len && !IsSpace(rest[i])) ++i;
    std::string_view field = rest.substr(b, i - b);
    if (n == 13) {
      utime = field;
    } else if (n == 14) {
      stime = field;
    } else if (n == 21) {
      start = field;
      has_start = true;
      break;
    }
    ++n;
  }
  // Only a stat with more than 21 fields carries the figures.
  if (!has_start) return;
  item.CPUUserCumulative = ParseU64Or0(utime);
  item.CPUSystemCumulative = ParseU64Or0(stime);
  item.CPUCumulative = item.CPUUserCumulative + item.CPUSystemCumulative;
  item.Age = processAge(data, ParseU64Or0(start));
  item.OldestAge = item.Age;
}

void parseIO(std::string_view text, DataProcess& item) {
  forEachKeyValue(text, "rw", [&item](std::string_view key, std::string_view raw) {
    if (key == "rchar") {
      item.IOReadCharsCumulative = ParseU64Or0(TrimSpace(raw));
    } else if (key == "wchar") {
      item.IOWriteCharsCumulative = ParseU64Or0(TrimSpace(raw));
    } else if (key == "read_bytes") {
      item.IOReadBytesCumulative = ParseU64Or0(TrimSpace(raw));
    } else if (key == "write_bytes") {
      item.IOWriteBytesCumulative = ParseU64Or0(TrimSpace(raw));
    }
  });
}

bool getProcessItemInto(const Data& data, uint64_t pid, const Host& host, ProcessScratch& scratch,
                        DataProcess& item) {
  std::string& path = scratch.path;
  procPrefix(path, pid);
  const size_t base = path.size();
  // The kernel writes each of these files whole on every read.
  path.append("status");
  if (!host.fs.ReadProcessFileInto(path, scratch.status).ok()) return false;
  path.resize(base);
  path.append("stat");
  if (!host.fs.ReadProcessFileInto(path, scratch.stat).ok()) return false;
  path.resize(base);
  path.append("cmdline");
  if (!host.fs.ReadProcessFileInto(path, scratch.cmdline).ok()) return false;
  path.resize(base);
  path.append("io");
  // Other users' io files are unreadable without privileges: figures 0.
  if (!host.fs.ReadProcessFileInto(path, scratch.io).ok()) scratch.io.clear();

  resetItem(item);
  item.PID = pid;
  item.Command.assign(getNullTerminatedString(scratch.cmdline.view()));
  item.Count = 1;
  parseStatus(scratch.status.view(), item);

  auto [user, inserted] = scratch.users.try_emplace(item.UID);
  if (inserted) {
    if (std::optional<std::string> name = platformOf(host).LookupUser(item.UID)) user->second = std::move(*name);
  }
  item.User.assign(user->second);

  parseStat(data, scratch.stat.view(), item);
  parseIO(scratch.io.view(), item);
  return true;
}

std::optional<DataProcess> getProcessItem(const Data& data, uint64_t pid, const Host& host) {
  ProcessScratch scratch;
  DataProcess item;
  if (!getProcessItemInto(data, pid, host, scratch, item)) return std::nullopt;
  return item;
}

Status loadProcessList(Data& data, const Host& host) {
  Result<std::vector<std::string>> names = host.fs.ListDir("/proc");
  if (!names.ok()) return names.status();
  if (!data.Processes) data.Processes.emplace();
  std::vector<DataProcess>& list = *data.Processes;

  ProcessScratch scratch;
  DataProcess item;
  std::unordered_map<std::string, size_t> groups;  // Name "." User -> index in list
  groups.reserve(names->size() / 2 + 16);
  std::string key;
  // Sorted by bytes, so a group's representative is its first directory in
  // that order (1000 before 999).
  for (const std::string& name : *names) {
    std::optional<uint64_t> pid = ParseU64(name);  // all digits, within 64 bits
    if (!pid) continue;
    if (!getProcessItemInto(data, *pid, host, scratch, item)) continue;
    key.assign(item.Name);
    key.push_back('.');
    key.append(item.User);
    if (auto it = groups.find(key); it != groups.end()) {
      DataProcess& group = list[it->second];
      group.Count += 1;
      group.IOReadCharsCumulative += item.IOReadCharsCumulative;
      group.IOWriteCharsCumulative += item.IOWriteCharsCumulative;
      group.IOReadBytesCumulative += item.IOReadBytesCumulative;
      group.IOWriteBytesCumulative += item.IOWriteBytesCumulative;
      group.RSS += item.RSS;
      group.CPUCumulative += item.CPUCumulative;
      group.CPUUserCumulative += item.CPUUserCumulative;
      group.CPUSystemCumulative += item.CPUSystemCumulative;
      if (item.OldestAge > group.OldestAge) group.OldestAge = item.OldestAge;
      continue;
    }
    groups.emplace(key, list.size());
    list.push_back(item);
  }
  return Status::Ok();
}

Status newProcessList(Data& data, const Host& host) {
  data.Processes.emplace();
  return loadProcessList(data, host);
}

// ---- Socket table ----

const Error& errInvalidAddress() {
  static const Error e{"Invalid addresss"};
  return e;
}

void DataNetworkList::flip(std::span<uint8_t> bytes) {
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::swap(bytes[i], bytes[i + 3]);
    std::swap(bytes[i + 1], bytes[i + 2]);
  }
}

Result<SocketAddress> DataNetworkList::parse(std::string_view s) const {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return errInvalidAddress();
  const std::string_view hex = s.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return errInvalidAddress();
  SocketAddress out;
  out.addr.size = static_cast<uint8_t>(hex.size() / 2);
  for (size_t i = 0; i < out.addr.size; ++i) {
    const int hi = hexValue(hex[2 * i]);
    const int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return errInvalidHex();
    out.addr.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  const std::string_view port = s.substr(colon + 1);
  if (port.empty()) return errInvalidPort();
  uint32_t value = 0;
  for (char c : port) {
    const int d = hexValue(c);
    if (d < 0) return errInvalidPort();
    value = value << 4 | static_cast<uint32_t>(d);
    if (value > 0xFFFF) return errInvalidPort();
  }
  out.port = static_cast<uint16_t>(value);
  if (needFlip) flip(std::span<uint8_t>(out.addr.bytes.data(), out.addr.size));
  return out;
}

void DataNetworkList::loadText(std::string_view t, std::string_view text) {
  size_t pos = text.find('\n');
  if (pos == std::string_view::npos) return;  // the header alone
  ++pos;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    loadLine(t, text.substr(pos, end - pos));
    pos = end + 1;
  }
}

void DataNetworkList::loadLine(std::string_view t, std::string_view line) {
  // Only fields 0 to 9 are needed: local, remote, inode.
  std::string_view fields[10];
  size_t n = 0;
  size_t i = 0;
  while (n < 10 && i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i == line.size()) break;
    const size_t b = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    fields[n++] = line.substr(b, i - b);
  }
  if (n < 10) return;
  // Inode 0: no process holds the socket (time-wait and the like).
  const std::optional<uint64_t> inode = ParseU64(fields[9]);
  if (!inode || *inode == 0) return;
  Result<SocketAddress> src = parse(fields[1]);
  if (!src.ok()) return;
  Result<SocketAddress> dst = parse(fields[2]);
  if (!dst.ok()) return;

  SocketEntry entry;
  entry.t = t;
  entry.srcAddr = src->addr;
  entry.srcPort = src->port;
  entry.dstAddr = dst->addr;
  entry.dstPort = dst->port;
  // The state column is not consulted: a bound, unconnected UDP socket
  // listens too.
  entry.isListening = dst->addr.IsUnspecified() && dst->port == 0;
  networkByINode.insert_or_assign(*inode, entry);
}

Status DataNetworkList::loadNetworkCache(const Host& host) {
  needFlip = std::endian::native == std::endian::little;
  networkByINode.clear();
  std::string path;
  ReadBuffer buf;
  for (std::string_view t : kSocketFiles) {
    path.assign("/proc/net/");
    path.append(t);
    // Line by line as the file is read: with tens of thousands of sockets
    // the text would take megabytes.
    bool header = true;
    Status st = host.fs.ReadFileLines(path, buf, [&](std::string_view line) {
      if (header) {
        header = false;  // the column header, whatever it holds
        return;
      }
      loadLine(t, line);
    });
    if (!st.ok()) {
      // A host booted with IPv6 disabled has no tcp6 and udp6: no sockets
      // there, not a reason to drop the whole census.
      if (st.error().code == ENOENT) continue;
      return st;
    }
  }
  return Status::Ok();
}

Result<DataNetworkList> newNetworkList(const Host& host) {
  DataNetworkList list;
  if (Status st = list.loadNetworkCache(host); !st.ok()) return st.error();
  return list;
}

std::optional<uint64_t> socketInode(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:";
  if (!StartsWith(target, kPrefix)) return std::nullopt;
  const std::string_view rest = target.substr(kPrefix.size());
  if (rest.size() <= 2 || rest.front() != '[' || rest.back() != ']') return std::nullopt;
  return ParseU64(rest.substr(1, rest.size() - 2));
}

Status loadPorts(Data& data, const Host& host, const DataNetworkList& sockets) {
  std::unordered_map<std::string, DataPortsListenItem> listen;
  std::unordered_map<std::string, DataPortsActiveItem> active;
  const uint64_t own_pid = platformOf(host).OwnPid();
  std::string path;
  std::string target;
  std::string key;
  std::vector<std::string> fds;

  if (data.Processes) {
    for (const DataProcess& group : *data.Processes) {
      // Kernel threads (kthreadd and its children) and the agent itself.
      if (group.PID == 2 || group.PPID == 2 || group.PID == own_pid) continue;
      procPrefix(path, group.PID);
      path.append("fd");
      // Gone meanwhile, or not ours to inspect: its sockets go uncounted.
      if (!host.fs.ListDirInto(path, fds).ok()) continue;
      path.push_back('/');
      const size_t base = path.size();
      uint64_t active_count = 0;
      for (const std::string& fd : fds) {
        path.resize(base);
        path.append(fd);
        if (!host.fs.ReadLinkInto(path, target).ok()) continue;
        const std::optional<uint64_t> inode = socketInode(target);
        if (!inode) continue;
        const auto it = sockets.networkByINode.find(*inode);
        // Unix-domain, netlink and other sockets are not in the four files.
        if (it == sockets.networkByINode.end()) continue;
        const DataNetworkList::SocketEntry& entry = it->second;
        if (!entry.isListening) {
          ++active_count;
          continue;
        }
        key.assign(group.Name);
        key.push_back('.');
        key.append(group.User);
        key.push_back('.');
        key.append(entry.t);
        key.push_back('.');
        entry.srcAddr.AppendTo(key);
        key.push_back('.');
        appendDecimal(key, entry.srcPort);
        // The first socket under a key stays.
        if (listen.find(key) != listen.end()) continue;
        listen.emplace(key, DataPortsListenItem{group.User, group.Name, std::string(entry.t), entry.srcAddr,
                                                entry.srcPort});
      }
      if (active_count == 0) continue;
      key.assign(group.Name);
      key.push_back('.');
      key.append(group.User);
      auto [it, inserted] = active.try_emplace(key);
      if (inserted) {
        it->second.User = group.User;
        it->second.Name = group.Name;
      }
      it->second.Count += active_count;
    }
  }

  // Both lists are present, empty or not, in the maps' order.
  DataPorts ports;
  ports.Listen.reserve(listen.size());
  for (auto& [k, item] : listen) ports.Listen.push_back(std::move(item));
  ports.Active.reserve(active.size());
  for (auto& [k, item] : active) ports.Active.push_back(std::move(item));
  data.Ports = std::move(ports);
  return Status::Ok();
}

}  // namespace processes_ports

Status GetDataProcessesPorts(Data& data, const Host& host) {
  using namespace processes_ports;
  data.Ports.reset();
  if (Status st = newProcessList(data, host); !st.ok()) return st;
  Result<DataNetworkList> sockets = newNetworkList(host);
  if (!sockets.ok()) return sockets.status();
  return loadPorts(data, host, *sockets);
}

}  // namespace norvane
