// The lock ranges against the table every sharing program uses.
#include "lock/lock_range.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kes::LockPlacement;
using kes::LockRange;

constexpr uint32_t kHalfBase = 0x40000000u;

struct Case {
  LockPlacement placement;
  LockRange file;
  LockRange header;   // headerLength 97
  LockRange records;  // records 3..4, recordLength 50
};
constexpr Case kCases[] = {
    {{0, false}, {0, 0x7FFFFFFFu}, {0, 97}, {197, 100}},
    {{1000000, false}, {0, 1000000}, {0, 97}, {197, 100}},
    {{1000000, true}, {500000, 499999}, {500000, 97}, {500197, 100}},
    {{999999, true}, {500000, 499999}, {500000, 97}, {500197, 100}},
    {{1, true}, {1, 0}, {1, 97}, {198, 100}},
    {{2, true}, {1, 0}, {1, 97}, {198, 100}},
    {{0, true}, {kHalfBase, kHalfBase}, {kHalfBase, 97}, {kHalfBase + 197, 100}},
};

TEST(LockRangeTest, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.placement.lock_offset) + (c.placement.half ? " half" : ""));
    EXPECT_EQ(kes::WholeFileLockRange(c.placement), c.file);
    EXPECT_EQ(kes::HeaderLockRange(c.placement, 97), c.header);
    LockRange r{1, 1};
    ASSERT_EQ(kes::RecordLockRange(c.placement, 97, 50, 3, 2, &r), 0u);
    EXPECT_EQ(r, c.records);
  }
}

TEST(LockRangeTest, FirstRecordInHalfLockPlacementWithoutOffset) {
  LockRange r{};
  ASSERT_EQ(kes::RecordLockRange({0, true}, 97, 50, 1, 1, &r), 0u);
  EXPECT_EQ(r, (LockRange{0x40000000u + 97, 50}));
}

// A range that would leave 32-bit offsets is refused rather than wrapped
// onto other records; so is record 0.
TEST(LockRangeTest, RangesBeyondThirtyTwoBitsAreRefused) {
  struct Bad {
    LockPlacement placement;
    uint32_t first, count;
  };
  constexpr Bad kBad[] = {
      {{0, false}, 0, 1},
      {{0, false}, 90000000, 1},  // 97 + 89999999 * 50 > 2^32
      {{0, false}, 1, 90000000},  // length past 2^32
      {{0, true}, 65000000, 1},   // fits unshifted, not shifted
      {{0, false}, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(std::to_string(b.first) + "+" + std::to_string(b.count));
    LockRange r{7, 7};
    EXPECT_EQ(kes::RecordLockRange(b.placement, 97, 50, b.first, b.count, &r), DBE_SIZE_LIMIT);
    EXPECT_EQ(r, (LockRange{7, 7}));
  }
  // The last whole record below 2^32 is fine.
  LockRange r{};
  EXPECT_EQ(kes::RecordLockRange({0, false}, 96, 50, 85899344, 1, &r), 0u);
  EXPECT_EQ(uint64_t{r.offset} + r.length, uint64_t{1} << 32);
}

}  // namespace
