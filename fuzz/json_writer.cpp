// The document writer on any record text. The input is a load average (8
// bytes), a counter (8 bytes) and a text put into every text field of a
// sample. The document is valid JSON in valid UTF-8 with no raw <, >, &,
// U+2028 or U+2029, and every text reads back as the input with each byte
// that is not part of valid UTF-8 replaced by U+FFFD.
#include <cmath>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_common.h"

using namespace norvane;
using nlohmann::json;

namespace {

// The code point of the well-formed UTF-8 sequence at s[i] and its length,
// or length 0. Decodes first and then rejects overlong forms, surrogates and
// values above U+10FFFF, unlike the writer, which checks byte ranges.
std::pair<uint32_t, size_t> decode(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  size_t len;
  uint32_t cp;
  if (b(0) < 0x80) return {b(0), 1};
  if ((b(0) & 0xe0) == 0xc0) {
    len = 2, cp = b(0) & 0x1f;
  } else if ((b(0) & 0xf0) == 0xe0) {
    len = 3, cp = b(0) & 0x0f;
  } else if ((b(0) & 0xf8) == 0xf0) {
    len = 4, cp = b(0) & 0x07;
  } else {
    return {0, 0};
  }
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xc0) != 0x80) return {0, 0};
    cp = cp << 6 | (b(k) & 0x3f);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return {0, 0};
  return {cp, len};
}

// The text the server reads back.
std::string replaced(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto [cp, len] = decode(s, i);
    if (len == 0) {
      out.append("\xef\xbf\xbd");
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = decode(s, i).second;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  const double load = fuzz::TakeInt<double>(in);
  const uint64_t figure = fuzz::TakeInt<uint64_t>(in);
  const std::string text(in);

  Data d;
  d.TicksPerSecond = figure;
  DataNetwork& net = d.Network.emplace();
  net.MacAddr = text;
  net.Interface.push_back({text, 1, 2, figure, figure});
  DataCpu& cpu = d.Cpu.emplace();
  cpu.LoadAvg = load;
  DataDiskItem disk;
  disk.Name = text;
  disk.Path = text;
  disk.BytesTotal = figure;
  d.Disk.emplace().DiskList.emplace().push_back(disk);
  DataProcess proc;
  proc.Command = text;
  proc.Name = text;
  proc.User = text;
  proc.RSS = figure;
  d.Processes.emplace().push_back(proc);
  DataPorts& ports = d.Ports.emplace();
  ports.Listen.push_back({text, text, text, IpAddr::V4(127, 0, 0, 1), 80});
  ports.Active.push_back({text, text, figure});
  DataSystemInfo& info = d.SysInfo.emplace();
  info.CpuLabel = info.KernelLabel = info.OsDistLabel = info.OsVersionLabel = text;
  d.AppApache.emplace().Version = text;
  d.AppNginx.emplace().Version = text;
  DataAppMysql& mysql = d.AppMysql.emplace();
  mysql.Version = text;
  mysql.Instant[text] = figure;
  d.AppPgsql.emplace().Version = text;

  PostData post;
  post.Node = text;
  post.Auth = text;
  post.Payload = &d;
  std::string out = "left over";
  const Status st = WritePostDataJson(post, out);
  FUZZ_CHECK(st.ok() == std::isfinite(load));
  if (!st.ok()) return 0;

  FUZZ_CHECK(validUtf8(out));
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<uint8_t>(out[i]);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
    // U+2028 and U+2029 only as escapes.
    FUZZ_CHECK(!(c == 0xe2 && i + 2 < out.size() && out[i + 1] == '\x80' && (out[i + 2] == '\xa8' || out[i + 2] == '\xa9')));
  }
  const json doc = json::parse(out, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded());

  const std::string want = replaced(text);
  const json& p = doc["payload"];
  const json* texts[] = {
      &doc["node"],
      &doc["auth"],
      &p["network"]["mac_addr"],
      &p["network"]["interface_list"][0]["name"],
      &p["disk"]["disk_list"][0]["name"],
      &p["disk"]["disk_list"][0]["path"],
      &p["processes"][0]["command"],
      &p["processes"][0]["name"],
      &p["processes"][0]["user"],
      &p["ports"]["listen"][0]["user"],
      &p["ports"]["listen"][0]["name"],
      &p["ports"]["listen"][0]["type"],
      &p["ports"]["active"][0]["user"],
      &p["ports"]["active"][0]["name"],
      &p["sysinfo"]["cpu_label"],
      &p["sysinfo"]["kernel_label"],
      &p["sysinfo"]["os_dist_label"],
      &p["sysinfo"]["os_version_label"],
      &p["app_apache"]["version"],
      &p["app_nginx"]["version"],
      &p["app_mysql"]["version"],
      &p["app_pgsql"]["version"],
  };
  for (const json* t : texts) {
    FUZZ_CHECK(t->is_string());
    FUZZ_CHECK(t->get<std::string>() == want);
  }
  const json& values = p["app_mysql"]["values"];
  FUZZ_CHECK(values.size() == 1 && values.begin().key() == want);
  FUZZ_CHECK(values.begin().value().get<uint64_t>() == figure);
  FUZZ_CHECK(p["ticks"].get<uint64_t>() == figure);
  FUZZ_CHECK(p["processes"][0]["rss"].get<uint64_t>() == figure);
  FUZZ_CHECK(p["cpu"]["load_avg"].get<double>() == load);
  return 0;
}
