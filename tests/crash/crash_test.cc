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
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "crash/kill_writer.h"
#include "kesdb32.h"
#include "support/shop_table.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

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
  for (const uint32_t kind : ProblemKinds(problems)) {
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
    // Kill after a random number of acknowledged inserts, at a random
    // moment of the next one.
    const uint32_t wait_for = 1 + random() % 120;
    const uint32_t spin_us = random() % 3000;
    const uint32_t first = (run + 1) * 1000000;
    ASSERT_EQ(
        KillWriter([&](int fd) { Writer(shop, first, fd); }, wait_for, spin_us, &acknowledged), "");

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
    ASSERT_NO_FATAL_FAILURE(ExpectAcknowledgedKept(view, acknowledged));
  }
  std::printf(
      "[crash] %u kills, %zu inserts acknowledged: %u left the files sound, %u left admitted "
      "damage (%u with an index tree problem), all repaired with every acknowledged record\n",
      runs, acknowledged.size(), clean, repaired, torn);
}

}  // namespace
}  // namespace kes::testing
