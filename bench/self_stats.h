// What the benchmark programs report about themselves.
#pragma once

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace norvane::bench {

// Milliseconds of a rusage time.
inline double ms(const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; }

// A "<key>: <n> kB" figure of /proc/self/status (VmHWM, RssAnon…), -1 when absent.
inline long statusKib(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  const size_t kl = strlen(key);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, key, kl) == 0 && line[kl] == ':') {
      v = strtol(line + kl + 1, nullptr, 10);
      break;
    }
  }
  fclose(f);
  return v;
}

}  // namespace norvane::bench
