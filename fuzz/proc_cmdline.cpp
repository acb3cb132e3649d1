// One whole process directory written below a scratch root: cmdline, status,
// stat and io joined by the part separator. The record read from it carries
// the command up to the first NUL and writes as valid JSON.
#include "agent/data/data_std_processes_ports.h"
#include "fuzz/fuzz_common.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = fuzz::SplitParts(fuzz::AsText(data, size), 4);
  const std::string_view cmdline = parts[0];
  const std::string_view command = processes_ports::getNullTerminatedString(cmdline);
  FUZZ_CHECK(command.find('\0') == std::string_view::npos);
  FUZZ_CHECK(cmdline.starts_with(command));

  fuzz::Scratch().Write("/proc/4242/cmdline", cmdline);
  fuzz::Scratch().Write("/proc/4242/status", parts[1]);
  fuzz::Scratch().Write("/proc/4242/stat", parts[2]);
  fuzz::Scratch().Write("/proc/4242/io", parts[3]);
  static const fuzz::FixedPlatform platform;
  const Host host{HostFS(fuzz::Scratch().root()), &platform};
  Data d;
  d.TicksPerSecond = 100;
  d.UptimeTicks = 100000;
  std::optional<DataProcess> item = processes_ports::getProcessItem(d, 4242, host);
  FUZZ_CHECK(item.has_value());
  FUZZ_CHECK(item->PID == 4242 && item->Count == 1);
  FUZZ_CHECK(item->Command == command);
  FUZZ_CHECK(item->User == (item->UID == 0 ? "root" : ""));
  d.Processes.emplace().push_back(*item);
  FUZZ_CHECK(fuzz::CheckDocument(d, {"processes"}) == 1);
  return 0;
}
