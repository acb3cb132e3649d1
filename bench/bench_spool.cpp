// Cost of the spool: keeping a 3 KiB gzip body in memory and on disk,
// reading one back and removing it after delivery, and checking an empty
// spool, the one thing a cycle does with it while nothing is held.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "agent/spool.h"

namespace norvane::bench {
namespace {

std::string gzipLikeBody() {
  std::mt19937_64 rng(3);
  std::string s(3 * 1024, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A directory under base removed with its files at the end.
struct ScratchDir {
  explicit ScratchDir(const char* base) {
    std::string tmpl = std::string(base) + "/norvane-bench-spool-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// The spool's messages go nowhere here.
MessageSink& quiet() {
  static MessageSink sink(std::fopen("/dev/null", "w"));
  return sink;
}

std::unique_ptr<Spool> openSpool(const std::string& dir, uint64_t max_bytes) {
  SpoolOptions opts;
  opts.max_bytes = max_bytes;
  opts.dir = dir.empty() ? "" : dir + "/spool";
  auto s = Spool::Open(opts, quiet());
  return s.ok() ? std::move(*s) : nullptr;
}

// Adds at the bound: each add also drops the oldest document, as in a long
// outage.
void addAtTheBound(benchmark::State& state, const char* base) {
  ScratchDir scratch(base ? base : "/tmp");
  auto spool = base && scratch.path.empty() ? nullptr : openSpool(base ? scratch.path : "", 64 * 3 * 1024);
  if (!spool) {
    state.SkipWithError("cannot open the spool");
    return;
  }
  const std::string body = gzipLikeBody();
  int64_t when = 0;
  for (auto _ : state) spool->Add(++when, body);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void BM_SpoolAddMemory(benchmark::State& state) { addAtTheBound(state, nullptr); }
BENCHMARK(BM_SpoolAddMemory);

// With every write synced to the disk under /tmp.
void BM_SpoolAddDisk(benchmark::State& state) { addAtTheBound(state, "/tmp"); }
BENCHMARK(BM_SpoolAddDisk)->Unit(benchmark::kMillisecond)->Iterations(200);

// The same on a tmpfs, where syncing costs nothing: the spool's own work.
void BM_SpoolAddDiskTmpfs(benchmark::State& state) { addAtTheBound(state, "/dev/shm"); }
BENCHMARK(BM_SpoolAddDiskTmpfs)->Unit(benchmark::kMicrosecond);

// Reading the oldest document back from disk and removing it after
// delivery, one at a time, refilled outside the timing.
void BM_SpoolSendOneFromDisk(benchmark::State& state) {
  ScratchDir scratch("/dev/shm");
  auto spool = scratch.path.empty() ? nullptr : openSpool(scratch.path, uint64_t{1} << 30);
  if (!spool) {
    state.SkipWithError("cannot open the spool");
    return;
  }
  const std::string body = gzipLikeBody();
  SpooledDocument doc;
  int64_t when = 0;
  for (auto _ : state) {
    state.PauseTiming();
    spool->Add(++when, body);
    state.ResumeTiming();
    spool->ReadOldest(doc);
    spool->RemoveDelivered();
  }
}
BENCHMARK(BM_SpoolSendOneFromDisk)->Unit(benchmark::kMicrosecond);

// What a cycle asks of a spool that holds nothing.
void BM_SpoolEmptyCheck(benchmark::State& state) {
  auto spool = openSpool("", 1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(spool->empty());
}
BENCHMARK(BM_SpoolEmptyCheck);

}  // namespace
}  // namespace norvane::bench
