// The file system call counters behind KesGetIoStats: each service counts
// exactly the calls it makes, by kind; the reset clears; bad arguments are
// refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kesdb32.h"
#include "support/temp_dir.h"

namespace {

using kes::testing::TempDirTest;
using kes::testing::WriteWholeFile;

// Runs single file operations and compares the counters that KesGetIoStats reports with the calls
// each one should cost. The counters are shared by the whole process, so a test resets them right
// before the step it measures and reads them right after. Row turns the result structure into a
// vector so that one comparison covers the nine kinds, including those that must stay 0.
constexpr uint32_t kReadWriteDenyNone = 0x42;

// The counters as one comparable row: reads, writes, locks, syncs, sizes,
// seeks, opens, closes, other.
std::vector<uint64_t> Row(const KesIoStats& s) {
  // The order here must match the want rows of the cases below; a counter moved in one place only
  // would compare the wrong kinds.
  return {s.reads, s.writes, s.locks, s.syncs, s.sizes, s.seeks, s.opens, s.closes, s.other};
}

class IoStatsTest : public TempDirTest {};

TEST_F(IoStatsTest, EachServiceCountsItsCallsByKind) {
  WriteWholeFile(File("f"), std::vector<uint8_t>(8192, 7));
  uint32_t h = 0;
  ASSERT_EQ(KesOpenFile(File("f").c_str(), kReadWriteDenyNone, &h, nullptr), 0u);
  char buf[2560] = {};
  struct Case {
    const char* what;
    std::function<uint32_t()> op;
    std::vector<uint64_t> want;  // reads, writes, locks, syncs, sizes, seeks, opens, closes, other
  };
  // The rows share one file of 8192 bytes, so order matters. The write covers 5120 to 7679 and
  // leaves the size alone, which keeps offset 8192 exactly at the end for the later read.
  // Truncating comes last because it cuts the file to 4096, and it counts under other, not under
  // writes.
  const Case cases[] = {
      {"pread",
       [&] {
         uint32_t n = sizeof buf, off = 2560;
         return KesReadAtFile(h, &n, buf, &off, nullptr);
       },
       {1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"pwrite",
       [&] {
         uint32_t n = sizeof buf, off = 5120;
         return KesWriteAtFile(h, &n, buf, &off, nullptr);
       },
       {0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"lock and unlock",
       [&] {
         uint32_t off = 0, len = 100;
         uint32_t rc = KesLockFile(h, 0, &off, &len, 0, nullptr);
         return rc != 0 ? rc : KesLockFile(h, KES_LOCKF_UNLOCK, &off, &len, 0, nullptr);
       },
       {0, 0, 2, 0, 0, 0, 0, 0, 0}},
      {"length",
       [&] {
         uint32_t length = 0;
         return KesLengthFile(h, &length, nullptr);
       },
       {0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"read past the end: one call that returns nothing",
       [&] {
         uint32_t n = sizeof buf, off = 8192;
         uint32_t rc = KesReadAtFile(h, &n, buf, &off, nullptr);
         return rc == KES_ERROR_HANDLE_EOF ? 0u : 1u;
       },
       {1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"truncate",
       [&] {
         uint32_t n = 0, off = 4096;
         return KesWriteAtFile(h, &n, buf, &off, nullptr);
       },
       {0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With the reset flag a null result is allowed: the counts are dropped without being copied
    // out.
    ASSERT_EQ(KesGetIoStats(nullptr, KES_IO_STATS_RESET), 0u);
    ASSERT_EQ(c.op(), 0u);
    KesIoStats s;
    // Filling with 0xFF makes a counter that the call does not store show up as a huge number
    // instead of passing for 0.
    std::memset(&s, 0xFF, sizeof s);
    ASSERT_EQ(KesGetIoStats(&s, 0), 0u);
    EXPECT_EQ(Row(s), c.want);
  }
  uint32_t closing = h;
  ASSERT_EQ(KesCloseFile(&closing, nullptr), 0u);
}

TEST_F(IoStatsTest, ResetHandsOutTheCountsAndClearsThem) {
  WriteWholeFile(File("f"), std::vector<uint8_t>(100, 1));
  uint32_t h = 0;
  ASSERT_EQ(KesOpenFile(File("f").c_str(), kReadWriteDenyNone, &h, nullptr), 0u);
  ASSERT_EQ(KesGetIoStats(nullptr, KES_IO_STATS_RESET), 0u);
  char buf[10];
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t n = sizeof buf, off = i;
    ASSERT_EQ(KesReadAtFile(h, &n, buf, &off, nullptr), 0u);
  }
  KesIoStats s{};
  ASSERT_EQ(KesGetIoStats(&s, KES_IO_STATS_RESET), 0u);
  EXPECT_EQ(s.reads, 3u);
  ASSERT_EQ(KesGetIoStats(&s, 0), 0u);
  // Zeros here show that the previous call cleared the counters after copying them, and that
  // asking for statistics adds nothing to them.
  EXPECT_EQ(Row(s), std::vector<uint64_t>(9, 0));
  uint32_t closing = h;
  ASSERT_EQ(KesCloseFile(&closing, nullptr), 0u);
  ASSERT_EQ(KesGetIoStats(&s, 0), 0u);
  EXPECT_EQ(s.closes, 1u);
}

TEST(IoStatsArguments, RefusesANullResultAndUnknownFlags) {
  KesIoStats s{};
  EXPECT_EQ(KesGetIoStats(nullptr, 0), DBE_NULL_POINTER);
  EXPECT_EQ(KesGetIoStats(&s, 0x02), KES_ERROR_INVALID_PARAMETER);
  // Unknown bits are refused even next to the valid reset flag. The result is null here as well,
  // yet the code names the flags.
  EXPECT_EQ(KesGetIoStats(nullptr, KES_IO_STATS_RESET | 0x80), KES_ERROR_INVALID_PARAMETER);
}

}  // namespace
