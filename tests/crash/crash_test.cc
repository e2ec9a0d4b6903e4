// Crash safety: a writer process adds records with keys in two indexes,
// under locks, as applications sharing the files do, and reports each
// record number over a pipe once its insert returned. The test kills it
// with SIGKILL at a random moment, then:
//  - the checks pass, or report only the damage a crash may leave (records
//    behind the header's count, an index header behind its nodes, an
//    interrupted split, the unfinished-update marks, keys for records the
//    header does not count yet);
//  - after KesRepairDataFile and KesRepairIx4File they pass, and every
//    record whose insert had returned is there with its keys.
// Runs: KES_CRASH_RUNS (default 5; the CTest label "long" runs 50). The
// seed is printed; KES_CRASH_SEED replays it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kesdb32.h"
#include "support/shop_table.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

struct Ack {
  uint32_t item;
  uint32_t recno;
};

// The writer: locks, inserts item `first`, `first + 1`, ..., unlocks,
// reports; until killed. Exits 3 on any failure.
[[noreturn]] void Writer(const Shop& shop, uint32_t first, int ack_fd) {
  Shop::Open o(shop);
  if (o.rc != 0) _exit(3);
  for (uint32_t n = first;; ++n) {
    if (KesLockDataHeader(o.dcb(), 0, 60000) != 0) _exit(3);
    if (KesLockIx4File(o.icb(0), 0, 60000) != 0) _exit(3);
    if (KesLockIx4File(o.icb(1), 0, 60000) != 0) _exit(3);
    uint32_t recno = 0;
    if (o.Insert(Shop::Record(n), &recno) != 0) _exit(3);
    if (KesUnlockIx4File(o.icb(1)) != 0 || KesUnlockIx4File(o.icb(0)) != 0 ||
        KesUnlockDataHeader(o.dcb()) != 0) {
      _exit(3);
    }
    const Ack ack{n, recno};
    if (write(ack_fd, &ack, sizeof ack) != sizeof ack) _exit(3);
  }
}

// Damage a crash may leave; anything else is a fault.
bool Admitted(const std::string& problems) {
  for (size_t at = 0; at < problems.size();) {
    const size_t end = problems.find('\n', at);
    const std::string line = problems.substr(at, end - at);
    at = end == std::string::npos ? problems.size() : end + 1;
    const size_t k = line.find(": kind ");
    if (k == std::string::npos) continue;
    const uint32_t kind = static_cast<uint32_t>(std::strtoul(line.c_str() + k + 7, nullptr, 10));
    switch (kind) {
      case KES_CHECK_DATA_SIZE:
      case KES_CHECK_DATA_END:
      case KES_CHECK_UNFINISHED:
      case KES_CHECK_INDEX_HEADER:
      case KES_CHECK_INDEX_TREE:
      case KES_CHECK_INDEX_MISSING:
      case KES_CHECK_INDEX_EXTRA:
        break;
      default:
        return false;
    }
  }
  return true;
}

TEST(CrashTest, KilledWriterLosesNothingAcknowledged) {
  const uint32_t runs = EnvNumber("KES_CRASH_RUNS", 5);
  const uint32_t seed = EnvNumber("KES_CRASH_SEED", static_cast<uint32_t>(std::time(nullptr)));
  std::printf("[crash] %u runs, seed %u (KES_CRASH_SEED replays)\n", runs, seed);
  std::mt19937 random(seed);
  TempDir dir;
  const Shop shop(dir.path());
  ASSERT_EQ(shop.CreateFiles(), 0u);
  std::vector<Ack> acknowledged;
  uint32_t clean = 0, repaired = 0, torn = 0;
  for (uint32_t run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run) + ", seed " + std::to_string(seed));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      Writer(shop, (run + 1) * 1000000, fds[1]);
    }
    close(fds[1]);
    // Kill after a random number of acknowledged inserts, then a random
    // spin so that the kill lands anywhere in the next one.
    const uint32_t wait_for = 1 + random() % 120;
    uint32_t got = 0;
    Ack ack{};
    while (got < wait_for && read(fds[0], &ack, sizeof ack) == sizeof ack) {
      acknowledged.push_back(ack);
      ++got;
    }
    const auto spin_until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 3000);
    while (std::chrono::steady_clock::now() < spin_until) {
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: status " << status;
    while (read(fds[0], &ack, sizeof ack) == sizeof ack) acknowledged.push_back(ack);
    close(fds[0]);

    std::string problems;
    if (shop.CheckAll(&problems)) {
      ++clean;
    } else {
      EXPECT_TRUE(Admitted(problems)) << "damage a crash does not explain:\n" << problems;
      ++repaired;
      if (problems.find("kind 21 ") != std::string::npos) ++torn;
    }
    ASSERT_EQ(shop.RepairAll(), 0u);
    problems.clear();
    ASSERT_TRUE(shop.CheckAll(&problems)) << "after repair:\n" << problems;

    const Shop::View view = shop.LogicalView();
    ASSERT_EQ(view.rc, 0u);
    std::set<uint32_t> keyed[2];
    for (int i = 0; i < 2; ++i) {
      for (const std::string& k : view.keys[i]) {
        keyed[i].insert(
            static_cast<uint32_t>(std::strtoul(k.c_str() + k.rfind('#') + 1, nullptr, 10)));
      }
    }
    for (const Ack& a : acknowledged) {
      ASSERT_LE(a.recno, view.records.size()) << "acknowledged record " << a.recno << " lost";
      EXPECT_EQ(view.records[a.recno - 1], Shop::Record(a.item)) << "record " << a.recno;
      EXPECT_EQ(keyed[0].count(a.recno), 1u) << "record " << a.recno << " without item key";
      EXPECT_EQ(keyed[1].count(a.recno), 1u) << "record " << a.recno << " without city key";
    }
  }
  std::printf(
      "[crash] %u kills, %zu inserts acknowledged: %u left the files sound, %u left admitted "
      "damage (%u with an index tree problem), all repaired with every acknowledged record\n",
      runs, acknowledged.size(), clean, repaired, torn);
}

}  // namespace
}  // namespace kes::testing
