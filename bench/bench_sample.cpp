#include "bench/sample.h"

#include <chrono>

namespace norvane::bench {

Data MakeSample(size_t groups, uint64_t seed) {
  static const char* const kUsers[] = {"root", "www-data", "daemon", "nobody", "postgres"};
  static const char* const kNames[] = {"nginx", "php-fpm8.2", "postgres", "sshd", "systemd-journal", "cron",
                                       "java", "node", "python3", "redis-server"};
  Data d;
  d.TicksPerSecond = 100;
  d.UptimeTicks = 86400 + seed * 60;
  d.WhenTime.wall = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + seed * 60));
  d.WhenTime.mono = std::chrono::steady_clock::time_point(std::chrono::seconds(1000 + seed * 60));
  d.WhenSeconds = static_cast<int64_t>(1700000000 + seed * 60);

  d.Memory = DataMemory{8'000'000'000, 16'000'000'000, 200'000'000, 4'000'000'000, 0, 0};
  DataCpu cpu;
  cpu.CpuCount = 8;
  for (uint64_t i = 0; i < 8; ++i) {
    cpu.CpuList.push_back(DataCpuItem{i + 1, 100000 * (seed + 1) + i, 50000 * (seed + 1), 1000 * (seed + 1), 0, 0, 0});
  }
  cpu.Combined = DataCpuItem{0, 800000 * (seed + 1), 400000 * (seed + 1), 8000 * (seed + 1), 0, 0, 0};
  cpu.LoadAvg = 1.25;
  d.Cpu = cpu;

  DataNetwork net;
  net.MacAddr = "52:54:00:12:34:56";
  for (const char* name : {"lo", "eth0", "eth1", "docker0"}) {
    net.Interface.push_back(DataNetworkItem{name, 1'000'000'000 * (seed + 1), 500'000'000 * (seed + 1), 0, 0});
  }
  net.Combined = DataNetworkItem{"combined", 4'000'000'000 * (seed + 1), 2'000'000'000 * (seed + 1), 0, 0};
  net.Ip46.RxIP4Cumulative = 123456789 * (seed + 1);
  net.Ip46.TxIP4Cumulative = 98765432 * (seed + 1);
  d.Network = net;

  DataDisk disk;
  disk.DiskList.emplace();
  for (const char* name : {"vda1", "vda2", "vdb"}) {
    DataDiskItem item;
    item.Name = name;
    item.Path = std::string("/mnt/") + name;
    item.IsMounted = true;
    item.BytesTotal = 100'000'000'000;
    item.BytesFree = 40'000'000'000;
    item.INodeTotal = 6'000'000;
    item.INodeFree = 5'000'000;
    item.ReadCountCumulative = 100000 * (seed + 1);
    item.WriteCountCumulative = 200000 * (seed + 1);
    item.ReadBytesCumulative = 4096 * item.ReadCountCumulative;
    item.WriteBytesCumulative = 4096 * item.WriteCountCumulative;
    disk.DiskList->push_back(item);
  }
  d.Disk = disk;

  std::vector<DataProcess> procs;
  procs.reserve(groups);
  for (size_t i = 0; i < groups; ++i) {
    DataProcess p;
    p.PID = 1000 + i * 7;
    p.PPID = i % 3 == 0 ? 2 : 1;
    p.UID = i % 5;
    p.Name = std::string(kNames[i % 10]) + "-" + std::to_string(i / 10);
    p.User = kUsers[i % 5];
    p.Command = i % 3 == 0 ? "" : "/usr/sbin/" + p.Name;
    p.Count = 1 + i % 4;
    p.RSS = 1'000'000 * (i % 50 + 1);
    p.Age = 86000 - i;
    p.CPUCumulative = (i * 13 + 7) * (seed + 1) * (i % 3 == 0 ? 0 : 1);
    p.IOReadCharsCumulative = 100000 * i * (seed + 1);
    p.IOWriteCharsCumulative = 50000 * i * (seed + 1);
    p.IOReadBytesCumulative = 4096 * i * (seed + 1);
    p.IOWriteBytesCumulative = 8192 * i * (seed + 1);
    procs.push_back(std::move(p));
  }
  d.Processes = std::move(procs);

  DataPorts ports;
  for (size_t i = 0; i < groups / 10; ++i) {
    const DataProcess& p = (*d.Processes)[i * 10 + 1];
    ports.Listen.push_back(DataPortsListenItem{p.User, p.Name, "tcp", IpAddr::V4(127, 0, 0, 1),
                                               static_cast<uint16_t>(8000 + i)});
    ports.Active.push_back(DataPortsActiveItem{p.User, p.Name, 40 + i});
  }
  d.Ports = ports;

  DataSystemInfo info;
  info.CpuLabel = "AMD EPYC 7B13 64-Core Processor";
  info.KernelLabel = "Linux 6.1.0-18-amd64";
  info.OsDistLabel = "debian";
  info.OsVersionLabel = "12";
  info.RealMemorySize = 16'000'000'000;
  info.RealMemoryUsed = 8'000'000'000;
  info.DiskTotalSize = 300'000'000'000;
  info.DiskTotalUsed = 180'000'000'000;
  d.SysInfo = info;
  return d;
}

}  // namespace norvane::bench
