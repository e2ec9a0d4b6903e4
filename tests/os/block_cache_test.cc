// BlockCache: contents against a model, the budget, dirty blocks that must
// reach their writer, and running out of memory.
#include "os/block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "frame/vars.h"
#include "kesdb32.h"
#include "support/fault_env.h"

namespace {

using kes::BlockCache;

constexpr uint32_t kBlock = 512;

void SetBudget(uint32_t bytes) {
  uint32_t v = bytes;
  ASSERT_EQ(KesSetVar(&v, VAR_NODE_CACHE_SIZE), 0u);
}

std::vector<uint8_t> Block(uint32_t key, uint32_t version) {
  std::vector<uint8_t> b(kBlock);
  for (uint32_t i = 0; i < kBlock; ++i) b[i] = static_cast<uint8_t>(key * 7 + version * 13 + i);
  return b;
}

// Records what reaches the file, and can be told to fail.
struct FileModel : kes::BlockWriter {
  std::map<uint32_t, std::vector<uint8_t>> file;
  std::vector<uint32_t> order;
  bool fail = false;
  kes::Rc WriteBlock(uint32_t key, const uint8_t* bytes) override {
    if (fail) return kes::Rc{KES_ERROR_WRITE_FAULT};
    file[key].assign(bytes, bytes + kBlock);
    order.push_back(key);
    return kes::kOk;
  }
};

class BlockCacheTest : public ::testing::Test {
 protected:
  void TearDown() override { kes::ResetVarsForTesting(); }
};

// Random puts (clean and dirty), finds and forgets over more keys than the
// cache holds. Whatever Find returns is the last version put; a dirty
// version is never lost: it is in the cache or it reached the writer; and
// the bytes charged never pass the budget.
TEST_F(BlockCacheTest, AgreesWithAModelUnderEviction) {
  for (uint32_t budget : {64u * 1024, 200u * 1024}) {
    SCOPED_TRACE(budget);
    SetBudget(budget);
    const uint64_t base = BlockCache::BytesInUse(VAR_NODE_CACHE_SIZE);
    BlockCache* cache = BlockCache::Create(kBlock, VAR_NODE_CACHE_SIZE);
    ASSERT_NE(cache, nullptr);
    FileModel writer;
    std::map<uint32_t, std::vector<uint8_t>> latest;  // what the owner last stored
    std::map<uint32_t, bool> dirty;
    std::mt19937 rng(1234 + budget);
    for (uint32_t step = 0; step < 20000; ++step) {
      const uint32_t key = rng() % 400;
      switch (rng() % 4) {
        case 0:
        case 1: {
          const bool d = rng() % 2 == 0;
          const std::vector<uint8_t> b = Block(key, step);
          bool held = false;
          ASSERT_EQ(cache->Put(key, b.data(), d, step, &writer, &held), 0u);
          if (held) {
            latest[key] = b;
            dirty[key] = d;
          } else {
            ASSERT_FALSE(d) << "a dirty block must find room";
          }
          break;
        }
        case 2: {
          uint32_t tag = 0;
          const uint8_t* p = cache->Find(key, &tag);
          if (p != nullptr) {
            ASSERT_TRUE(latest.count(key));
            ASSERT_EQ(std::memcmp(p, latest[key].data(), kBlock), 0) << "step " << step;
          } else if (latest.count(key) && dirty[key]) {
            // Evicted dirty: it must have been written.
            ASSERT_EQ(writer.file[key], latest[key]) << "step " << step;
          }
          break;
        }
        default:
          if (rng() % 8 == 0) {
            cache->Forget(key);
            latest.erase(key);
            dirty.erase(key);
          }
      }
      ASSERT_LE(BlockCache::BytesInUse(VAR_NODE_CACHE_SIZE) - base, budget);
    }
    writer.order.clear();
    ASSERT_EQ(cache->Flush(&writer), 0u);
    EXPECT_TRUE(std::is_sorted(writer.order.begin(), writer.order.end()));
    EXPECT_EQ(cache->dirty_count(), 0u);
    // Every block last stored dirty has reached the file, by eviction or
    // by the flush.
    for (const auto& [key, d] : dirty) {
      if (d) {
        EXPECT_EQ(writer.file[key], latest[key]) << key;
      }
    }
    BlockCache::Destroy(cache);
    EXPECT_EQ(BlockCache::BytesInUse(VAR_NODE_CACHE_SIZE), base);
  }
}

// A failing writer: an eviction that must write a dirty victim reports the
// failure and keeps the victim; a flush stops and leaves the rest dirty.
TEST_F(BlockCacheTest, WriterFailuresKeepDirtyBlocks) {
  SetBudget(16 * 1024);
  BlockCache* cache = BlockCache::Create(kBlock, VAR_NODE_CACHE_SIZE);
  ASSERT_NE(cache, nullptr);
  FileModel writer;
  bool held = false;
  uint32_t key = 0;
  for (;; ++key) {
    ASSERT_EQ(cache->Put(key, Block(key, 1).data(), true, 0, &writer, &held), 0u);
    ASSERT_TRUE(held);
    if (!writer.order.empty()) break;  // the first eviction wrote key 0
  }
  const uint32_t blocks = cache->block_count();
  writer.fail = true;
  EXPECT_EQ(cache->Put(key + 1, Block(key + 1, 1).data(), false, 0, &writer, &held),
            uint32_t{KES_ERROR_WRITE_FAULT});
  EXPECT_EQ(cache->Find(key + 1), nullptr);
  EXPECT_EQ(cache->block_count(), blocks);
  EXPECT_NE(cache->Flush(&writer), 0u);
  EXPECT_EQ(cache->dirty_count(), blocks);
  writer.fail = false;
  EXPECT_EQ(cache->Flush(&writer), 0u);
  EXPECT_EQ(cache->dirty_count(), 0u);
  cache->DropClean();
  EXPECT_EQ(cache->block_count(), 0u);
  BlockCache::Destroy(cache);
}

// Claim hands out a clean block for the owner to fill: it replaces what
// the cache had for the key, evicts the least recently used clean block
// when full, and gives nothing rather than drop a dirty one. A block
// changed in place is what Find returns afterwards.
TEST_F(BlockCacheTest, ClaimNeverEvictsADirtyBlock) {
  SetBudget(16 * 1024);
  BlockCache* cache = BlockCache::Create(kBlock, VAR_NODE_CACHE_SIZE);
  ASSERT_NE(cache, nullptr);
  uint8_t* bytes = cache->Claim(1, 7);
  ASSERT_NE(bytes, nullptr);
  std::memcpy(bytes, Block(1, 1).data(), kBlock);
  uint32_t tag = 0;
  const uint8_t* found = cache->Find(1, &tag);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(tag, 7u);
  EXPECT_TRUE(std::equal(found, found + kBlock, Block(1, 1).begin()));
  cache->FindToChange(1)[0] ^= 0xFF;
  EXPECT_EQ(cache->Find(1)[0], static_cast<uint8_t>(Block(1, 1)[0] ^ 0xFF));
  EXPECT_NE(cache->Claim(1, 9), nullptr);  // the same key again: one block
  EXPECT_EQ(cache->block_count(), 1u);
  // Fill the cache with clean claims: the oldest goes first.
  for (uint32_t key = 2;; ++key) {
    const uint32_t before = cache->block_count();
    ASSERT_NE(cache->Claim(key, 0), nullptr);
    if (cache->block_count() == before) break;
  }
  EXPECT_EQ(cache->Find(1), nullptr);
  const uint32_t blocks = cache->block_count();
  // All dirty now: a claim finds nothing it may take.
  FileModel writer;
  bool held = false;
  for (uint32_t k = 100; k < 100 + blocks; ++k) {
    ASSERT_EQ(cache->Put(k, Block(k, 1).data(), true, 0, &writer, &held), 0u);
  }
  ASSERT_EQ(cache->dirty_count(), blocks);
  EXPECT_EQ(cache->Claim(500, 0), nullptr);
  EXPECT_EQ(cache->dirty_count(), blocks);
  BlockCache::Destroy(cache);
}

// No memory: no cache, or a cache that keeps nothing; never an error.
TEST_F(BlockCacheTest, NoMemoryMeansNoCaching) {
  SetBudget(1 << 20);
  kes::testing::FaultEnv env;
  kes::testing::ScopedEnv scoped(&env);
  env.FailAt(kes::testing::Op::kAlloc, 1, KES_ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(BlockCache::Create(kBlock, VAR_NODE_CACHE_SIZE), nullptr);
  env.FailAt(kes::testing::Op::kAlloc, 2, KES_ERROR_NOT_ENOUGH_MEMORY);
  BlockCache* cache = BlockCache::Create(kBlock, VAR_NODE_CACHE_SIZE);
  ASSERT_NE(cache, nullptr);
  bool held = true;
  EXPECT_EQ(cache->Put(1, Block(1, 1).data(), false, 0, nullptr, &held), 0u);
  EXPECT_FALSE(held);
  EXPECT_EQ(cache->Find(1), nullptr);
  BlockCache::Destroy(cache);
  SetBudget(0);
  EXPECT_EQ(BlockCache::Create(kBlock, VAR_NODE_CACHE_SIZE), nullptr);
}

}  // namespace
