// The spool on disk under faults: a full filesystem and a read-only one turn
// it to memory with one message and lose nothing; a writer killed at any
// moment leaves only complete documents under their final names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/spool.h"
#include "agent/spool_file.h"
#include "tests/agent_test_support.h"
#include "tests/spool_test_support.h"
#include "tests/tmpfs_mount.h"

namespace norvane {
namespace {

using testing::Process;
using testing::TempDir;
using testing::TmpfsMount;

using Collected = testing::CollectedLines;
using testing::BodyFor;
using testing::NamesIn;

class SpoolFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mnt_ = std::make_unique<TmpfsMount>(tmp_.path(), 64 * 1024);
    if (!mnt_->mounted()) GTEST_SKIP() << mnt_->why();
  }

  std::unique_ptr<Spool> open(Collected& out) {
    SpoolOptions opts;
    opts.max_bytes = 1 << 20;
    opts.dir = mnt_->path() + "/spool";
    auto s = Spool::Open(opts, out.sink());
    EXPECT_TRUE(s.ok()) << s.error().message;
    return s.ok() ? std::move(*s) : nullptr;
  }

  // Reads every document back in order and checks it against BodyFor.
  static std::vector<int64_t> drainChecked(Spool& spool, size_t max_size) {
    std::vector<int64_t> whens;
    SpooledDocument doc;
    while (spool.ReadOldest(doc)) {
      EXPECT_EQ(doc.body, BodyFor(doc.when, max_size)) << doc.when;
      whens.push_back(doc.when);
      spool.RemoveDelivered();
    }
    return whens;
  }

  TempDir tmp_;
  std::unique_ptr<TmpfsMount> mnt_;
};

TEST_F(SpoolFaultTest, AFullFilesystemTurnsTheSpoolToMemory) {
  Collected out;
  auto spool = open(out);
  ASSERT_NE(spool, nullptr);
  // 64 KiB of tmpfs, 3 KiB documents: the disk fills after about twenty.
  std::vector<int64_t> added;
  for (int64_t when = 1; when <= 40; ++when) {
    spool->Add(when, BodyFor(when, 3 * 1024));
    added.push_back(when);
  }
  EXPECT_FALSE(spool->WritesToDisk());
  ASSERT_EQ(out.count("Cannot write spooled data to disk: "), 1u);
  const auto fallback = std::find_if(out.lines.begin(), out.lines.end(),
                                     [](const std::string& l) { return l.rfind("Cannot write", 0) == 0; });
  EXPECT_NE(fallback->find("No space left on device; spooling in memory from now on\n"), std::string::npos)
      << *fallback;
  const size_t on_disk = NamesIn(mnt_->path() + "/spool").size();
  EXPECT_GT(on_disk, 0u);
  EXPECT_LT(on_disk, 40u);
  EXPECT_GT(spool->MemoryBytes(), 0u);
  EXPECT_EQ(spool->Counts().held, 40u);
  EXPECT_EQ(spool->Counts().spooled, 40u);
  EXPECT_EQ(out.count("Spooled data for later: "), 40u);
  // The failed write left no temporary file behind.
  for (const auto& n : NamesIn(mnt_->path() + "/spool")) EXPECT_FALSE(ParseSpoolName(n)->temp) << n;

  // Those on disk first, then those in memory: all in order, none lost.
  EXPECT_EQ(drainChecked(*spool, 3 * 1024), added);
  EXPECT_TRUE(NamesIn(mnt_->path() + "/spool").empty());
  EXPECT_EQ(spool->Counts().delivered, 40u);
  EXPECT_EQ(spool->MemoryBytes(), 0u);
}

TEST_F(SpoolFaultTest, AReadOnlyDirectoryTurnsTheSpoolToMemory) {
  Collected out;
  auto spool = open(out);
  ASSERT_NE(spool, nullptr);
  spool->Add(1, BodyFor(1, 2000));
  spool->Add(2, BodyFor(2, 2000));
  ASSERT_TRUE(mnt_->MakeReadOnly());
  spool->Add(3, BodyFor(3, 2000));
  spool->Add(4, BodyFor(4, 2000));
  EXPECT_FALSE(spool->WritesToDisk());
  ASSERT_EQ(out.count("Cannot write spooled data to disk: "), 1u);
  EXPECT_EQ(out.count("Cannot write spooled data to disk: " + mnt_->path() + "/spool/" + SpoolTempName(3) +
                      ": Read-only file system; spooling in memory from now on\n"),
            1u);
  // Delivered from disk though their files cannot be removed now, and no
  // second message for that.
  EXPECT_EQ(drainChecked(*spool, 2000), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(out.count("Cannot write spooled data to disk: "), 1u);
  EXPECT_EQ(NamesIn(mnt_->path() + "/spool"), (std::vector<std::string>{SpoolFileName(1), SpoolFileName(2)}));
  EXPECT_EQ(spool->Counts(), (SpoolCounts{0, 0, 4, 4, 0}));
}

TEST_F(SpoolFaultTest, ADirectoryThatCannotBeCreatedLeavesTheSpoolInMemory) {
  ASSERT_TRUE(mnt_->MakeReadOnly());
  Collected out;
  auto spool = open(out);
  ASSERT_NE(spool, nullptr);
  EXPECT_FALSE(spool->WritesToDisk());
  const std::string want = "Cannot write spooled data to disk: cannot create spool_dir " + mnt_->path() +
                           "/spool: Read-only file system; spooling in memory from now on\n";
  EXPECT_EQ(out.lines, std::vector<std::string>{want});
  spool->Add(1, BodyFor(1, 100));
  EXPECT_EQ(drainChecked(*spool, 100), std::vector<int64_t>{1});
}

// Run only as the child of the test below: adds documents to the spool in
// the directory it is given, and delivers the oldest while more than ten are
// held, telling each step on standard output once it is done, until killed.
TEST(SpoolWriterChild, DISABLED_WritesUntilKilled) {
  const char* dir = std::getenv("NORVANE_SPOOL_CHILD_DIR");
  const char* first = std::getenv("NORVANE_SPOOL_CHILD_FIRST");
  if (dir == nullptr || first == nullptr) GTEST_SKIP() << "started by SpoolKillTest only";
  SpoolOptions opts;
  opts.max_bytes = uint64_t{1} << 40;
  opts.dir = dir;
  auto spool = Spool::Open(opts, nullptr);
  ASSERT_TRUE(spool.ok()) << spool.error().message;
  const auto tell = [](const std::string& line) {
    ASSERT_EQ(write(1, line.data(), line.size()), ssize_t(line.size()));
  };
  SpooledDocument doc;
  for (int64_t when = std::atoll(first);; ++when) {
    (*spool)->Add(when, BodyFor(when, 64 * 1024));
    tell("added " + std::to_string(when) + "\n");
    if ((*spool)->Counts().held > 10 && (*spool)->ReadOldest(doc)) {
      (*spool)->RemoveDelivered();
      tell("removed " + std::to_string(doc.when) + "\n");
    }
  }
}

TEST(SpoolKillTest, AWriterKilledAtAnyMomentLeavesOnlyCompleteDocuments) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/spool";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int64_t first = int64_t{1000000} * (round + 1);
    std::set<int64_t> expected;
    {
      Process child({self, "--gtest_also_run_disabled_tests", "--gtest_filter=SpoolWriterChild.*"},
                    tmp.path() + "/child",
                    {"NORVANE_SPOOL_CHILD_DIR=" + dir, "NORVANE_SPOOL_CHILD_FIRST=" + std::to_string(first)});
      ASSERT_TRUE(child.WaitForOutput("added ", std::chrono::seconds(20)));
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
      child.Kill();
      std::istringstream log(child.Stdout());
      std::string word;
      int64_t when = 0;
      while (log >> word) {
        if (word == "added" && log >> when) expected.insert(when);
        if (word == "removed" && log >> when) expected.erase(when);
      }
    }
    ASSERT_FALSE(expected.empty());
    const std::vector<std::string> names = NamesIn(dir);

    Collected out;
    SpoolOptions opts;
    opts.max_bytes = uint64_t{1} << 40;
    opts.dir = dir;
    auto spool = Spool::Open(opts, out.sink());
    ASSERT_TRUE(spool.ok()) << spool.error().message;
    // Every file under a final name is a whole document; only temporary
    // files may be unfinished, and they are left where they are.
    size_t finals = 0;
    for (const auto& n : names) finals += !ParseSpoolName(n)->temp;
    EXPECT_EQ((*spool)->Counts().held, finals);
    for (const auto& line : out.lines) {
      if (line.rfind("Skipping", 0) != 0) continue;
      EXPECT_NE(line.find(".tmp in spool_dir: unfinished write, left in place\n"), std::string::npos) << line;
    }

    std::vector<int64_t> got;
    SpooledDocument doc;
    while ((*spool)->ReadOldest(doc)) {
      EXPECT_EQ(doc.body, BodyFor(doc.when, 64 * 1024)) << doc.when;
      got.push_back(doc.when);
      (*spool)->RemoveDelivered();
    }
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    // Everything told as added and not as removed is there. Besides, one
    // add may have finished without being told yet (the next "when"), and
    // one removal (the oldest).
    std::set<int64_t> have(got.begin(), got.end());
    for (int64_t w : expected) {
      EXPECT_TRUE(have.count(w) || w == *expected.begin()) << "lost " << w;
    }
    const int64_t next = *expected.rbegin() + 1;
    for (int64_t w : have) EXPECT_TRUE(expected.count(w) || w == next) << "unexpected " << w;
  }
  // Temporary files of killed writers stay; the delivered documents are gone.
  for (const auto& n : NamesIn(dir)) EXPECT_TRUE(ParseSpoolName(n) && ParseSpoolName(n)->temp) << n;
  // How many rounds killed a write half-way: shown in the XML report.
  RecordProperty("unfinished_writes_left", static_cast<int>(NamesIn(dir).size()));
}

}  // namespace
}  // namespace norvane
