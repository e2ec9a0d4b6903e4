// Two handles of one index, as two processes hold them: one adds keys under
// its lock (the unlock writes the header back), then the other, whose
// header image is older, closes. The close must not take the index back to
// that older header: the key count, root and free chain stay the writer's.
#include <gtest/gtest.h>

#include <string>

#include "kesdb32.h"
#include "support/shop_table.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

TEST(StaleHeaderTest, CloseOfAnOlderImageKeepsTheWritersHeader) {
  TempDir dir;
  const Shop shop(dir.path());
  ASSERT_EQ(shop.CreateFiles(), 0u);
  Shop::Open reader(shop);
  ASSERT_EQ(reader.rc, 0u);
  // The reader sees the empty index under a shared lock, then lets go.
  ASSERT_EQ(KesLockIx4File(reader.icb(0), LOCK_SHARED, 0), 0u);
  ASSERT_EQ(KesUnlockIx4File(reader.icb(0)), 0u);
  {
    Shop::Open writer(shop);
    ASSERT_EQ(writer.rc, 0u);
    for (uint32_t n = 1; n <= 40; ++n) {  // enough for the root to split
      ASSERT_EQ(KesLockDataHeader(writer.dcb(), 0, 0), 0u);
      ASSERT_EQ(KesLockIx4File(writer.icb(0), 0, 0), 0u);
      ASSERT_EQ(KesLockIx4File(writer.icb(1), 0, 0), 0u);
      ASSERT_EQ(writer.Insert(Shop::Record(n), nullptr), 0u);
      ASSERT_EQ(KesUnlockIx4File(writer.icb(1)), 0u);
      ASSERT_EQ(KesUnlockIx4File(writer.icb(0)), 0u);
      ASSERT_EQ(KesUnlockDataHeader(writer.dcb()), 0u);
    }
    ASSERT_EQ(writer.Close(), 0u);
  }
  const uint32_t count_before = reader.icb(0)->header.updateCount;
  ASSERT_EQ(reader.Close(), 0u);
  std::string problems;
  EXPECT_TRUE(shop.CheckAll(&problems)) << problems;
  const Shop::View view = shop.LogicalView();
  ASSERT_EQ(view.rc, 0u);
  EXPECT_EQ(view.keys[0].size(), 40u);
  EXPECT_EQ(view.keys[1].size(), 40u);
  // The close still stamps the file: its update count moved on.
  uint8_t info[IX4_INFO_SIZE] = {};
  ASSERT_EQ(KesIx4InfoFile(shop.by_item.c_str(), 0x40, info, nullptr), 0u);
  Shop::Open again(shop);
  ASSERT_EQ(again.rc, 0u);
  EXPECT_GT(again.icb(0)->header.updateCount, count_before);
}

}  // namespace
}  // namespace kes::testing
