// The collectors: each fills its own section of the sample.
#pragma once

#include "agent/utils/hostfs.h"
#include "common/data.h"
#include "common/result.h"

namespace norvane {

class HttpClient;
struct Config;

// /proc/meminfo -> Memory.
Status GetDataMemory(Data& data, const Host& host = DefaultHost());
// /proc/stat, /proc/loadavg -> Cpu.
Status GetDataCPU(Data& data, const Host& host = DefaultHost());
// /proc/net/dev, /sys/class/net/*/address, /proc/net/netstat, /proc/net/snmp6 -> Network.
Status GetDataNetwork(Data& data, const Host& host = DefaultHost());
// /etc/mtab, /proc/swaps, /proc/diskstats, statfs -> Disk.
Status GetDataDisks(Data& data, const Host& host = DefaultHost());
// The process table and the socket census -> Processes, Ports.
Status GetDataProcessesPorts(Data& data, const Host& host = DefaultHost());
// /proc/cpuinfo, uname, /etc/os-release and the memory and disk sections -> SysInfo.
Status GetDataSysInfo(Data& data, const Host& host = DefaultHost());

// Status pages of local web servers -> AppNginx, AppApache.
Status GetDataAppNginx(HttpClient& client, const Config& config, Data& data);
Status GetDataAppApache(HttpClient& client, const Config& config, Data& data);
// SQL against local database servers -> AppMysql, AppPgsql. The MySQL probe
// reads the host's TCP socket table to see who listens on its port.
Status GetDataAppMysql(HttpClient& client, const Config& config, Data& data,
                       const Host& host = DefaultHost());
Status GetDataAppPgsql(HttpClient& client, const Config& config, Data& data);

}  // namespace norvane
