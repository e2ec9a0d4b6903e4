// KesMemAlloc / KesMemFree: sizes, classes, counters, foreign addresses,
// reuse of pooled blocks, and running out of memory.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "frame/vars.h"
#include "kesdb32.h"
#include "os/services.h"
#include "support/fault_env.h"

namespace {

using kes::testing::FaultEnv;
using kes::testing::Op;
using kes::testing::ScopedEnv;

// Checks page allocation through KesMemAlloc and KesMemFree: the codes for refused requests, the
// clearing of blocks and the counts of successful calls. The counters and the size limit are
// process-wide variables, so the fixture resets them before and after each test; the absolute
// counts expected below depend on that. Allocs and Frees read the counters from the return value
// of KesGetVar, with no buffer passed.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { kes::ResetVarsForTesting(); }
  void TearDown() override { kes::ResetVarsForTesting(); }
  static uint32_t Allocs() { return static_cast<uint32_t>(KesGetVar(VAR_ALLOC_COUNT, nullptr)); }
  static uint32_t Frees() { return static_cast<uint32_t>(KesGetVar(VAR_FREE_COUNT, nullptr)); }
};

TEST_F(MemoryTest, SizesAndClasses) {
  struct Case {
    uint32_t memory_class;
    uint32_t size;
    uint32_t want_rc;
  };
  // Class 1 with size 0 gives the size code, so that outranks the class. 0xFFFFFFFF has a code of
  // its own, apart from other sizes over the limit of 131072. Rounding 0xFFFFF001 up to whole
  // pages in 32 bits would wrap to 0, so it has to be refused by its unrounded size.
  constexpr Case kCases[] = {
      {0, 0, DBE_BAD_ALLOC_SIZE},
      {1, 0, DBE_BAD_ALLOC_SIZE},
      {1, 16, KES_ERROR_INVALID_FUNCTION},
      {0, 0xFFFFFFFF, KES_ERROR_NOT_ENOUGH_MEMORY},
      {0, 131073, DBE_BAD_ALLOC_SIZE},
      {0, 0xFFFFF001, DBE_BAD_ALLOC_SIZE},
      {0, 1, 0},
      {0, 4096, 0},
      {0, 4097, 0},
      {0, 131072, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.memory_class) + "/" + std::to_string(c.size));
    uint32_t rc = 12345;
    uint32_t before = Allocs();
    void* block = KesMemAlloc(c.memory_class, c.size, &rc, 0);
    EXPECT_EQ(rc, c.want_rc);
    if (c.want_rc != 0) {
      EXPECT_EQ(block, nullptr);
      EXPECT_EQ(Allocs(), before);
      continue;
    }
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
    EXPECT_EQ(Allocs(), before + 1);
    // The whole rounded-up size is usable and comes cleared.
    uint32_t usable = (c.size + 4095) / 4096 * 4096;
    auto* bytes = static_cast<uint8_t*>(block);
    for (uint32_t i = 0; i < usable; i += 509) EXPECT_EQ(bytes[i], 0);
    std::memset(block, 0x5A, usable);
    EXPECT_EQ(KesMemFree(0, block), 0u);
  }
}

TEST_F(MemoryTest, AllocationLimitFollowsVariable12) {
  uint32_t v = 8192;
  ASSERT_EQ(KesSetVar(&v, VAR_ALLOC_LIMIT), 0u);
  uint32_t rc = 0;
  EXPECT_EQ(KesMemAlloc(0, 8193, &rc, 1), nullptr);
  EXPECT_EQ(rc, DBE_BAD_ALLOC_SIZE);
  void* b = KesMemAlloc(0, 8192, &rc, 1);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(KesMemFree(0, b), 0u);
}

TEST_F(MemoryTest, CountersCountSuccessesOnly) {
  uint32_t rc = 0;
  void* a = KesMemAlloc(0, 1, &rc, 0);
  void* b = KesMemAlloc(0, 5000, &rc, 0);
  void* c = KesMemAlloc(0, 100, &rc, 1);
  (void)KesMemAlloc(0, 0, &rc, 0);
  (void)KesMemAlloc(2, 10, &rc, 0);
  EXPECT_EQ(KesMemFree(0, b), 0u);
  // The wrong class is refused before anything is released: a stays allocated and is freed
  // properly below. Of five allocations the ones with size 0 and class 2 fail, which leaves 3.
  EXPECT_EQ(KesMemFree(1, a), KES_ERROR_INVALID_FUNCTION);
  EXPECT_EQ(KesMemFree(0, b), KES_ERROR_INVALID_ADDRESS);  // twice
  EXPECT_EQ(Allocs(), 3u);
  EXPECT_EQ(Frees(), 1u);
  EXPECT_EQ(KesMemFree(0, a), 0u);
  EXPECT_EQ(KesMemFree(0, c), 0u);
  EXPECT_EQ(Frees(), 3u);
}

TEST_F(MemoryTest, ForeignAddressesGiveACodeNotACrash) {
  uint32_t rc = 0;
  auto* block = static_cast<uint8_t*>(KesMemAlloc(0, 8192, &rc, 0));
  ASSERT_NE(block, nullptr);
  int on_stack = 0;
  std::vector<char> on_heap(64);
  EXPECT_EQ(KesMemFree(0, &on_stack), KES_ERROR_INVALID_ADDRESS);
  EXPECT_EQ(KesMemFree(0, on_heap.data()), KES_ERROR_INVALID_ADDRESS);
  // This address is page-aligned and belongs to a live block, so alignment alone cannot decide;
  // only the address that the allocation returned is accepted.
  EXPECT_EQ(KesMemFree(0, block + 4096), KES_ERROR_INVALID_ADDRESS);  // inside a block
  EXPECT_EQ(KesMemFree(0, reinterpret_cast<void*>(uintptr_t{0x1000})), KES_ERROR_INVALID_ADDRESS);
  EXPECT_EQ(KesMemFree(0, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(Frees(), 0u);
  block[8191] = 1;  // still ours
  EXPECT_EQ(KesMemFree(0, block), 0u);
}

TEST_F(MemoryTest, ReusedBlocksComeBackCleared) {
  uint32_t rc = 0;
  std::vector<void*> blocks;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      void* b = KesMemAlloc(0, 4096 * (1 + i % 3), &rc, 0);
      ASSERT_NE(b, nullptr);
      auto* bytes = static_cast<uint8_t*>(b);
      uint32_t size = 4096 * (1 + i % 3);
      for (uint32_t j = 0; j < size; ++j) ASSERT_EQ(bytes[j], 0) << "round " << round;
      // Blocks go back full of 0xFF, and a round frees its 40 before the next one starts. A reused
      // block that was not cleared would therefore fail the byte check in round 1 or 2.
      std::memset(b, 0xFF, size);
      blocks.push_back(b);
    }
    for (void* b : blocks) ASSERT_EQ(KesMemFree(0, b), 0u);
    blocks.clear();
  }
}

TEST_F(MemoryTest, OutOfMemoryComesBackAsTheSystemsCode) {
  FaultEnv env;
  ScopedEnv scoped(&env);
  // The first allocation passes and the second fails without being counted. The fault is then
  // spent, so the scratch block after it gets its memory.
  env.FailAt(Op::kAlloc, 2, KES_ERROR_NOT_ENOUGH_MEMORY);
  uint32_t rc = 0;
  void* a = KesMemAlloc(0, 10, &rc, 0);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(KesMemAlloc(0, 10, &rc, 0), nullptr);
  EXPECT_EQ(rc, KES_ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Allocs(), 1u);
  kes::ScratchBlock scratch(0, 100);
  EXPECT_EQ(scratch.rc(), 0u);
  EXPECT_EQ(KesMemFree(0, a), 0u);
}

TEST_F(MemoryTest, ThreadsAllocateAndFreeAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      uint32_t rc = 0;
      for (int i = 0; i < 500; ++i) {
        void* b = KesMemAlloc(0, 4096, &rc, 0);
        // A failed allocation ends the thread quietly, but the totals still reveal it: 4 threads
        // times 500 rounds must give 2000, and an early return leaves fewer. The counts are read
        // after the joins, when no thread can change them.
        if (b == nullptr) return;
        static_cast<uint8_t*>(b)[0] = 1;
        (void)KesMemFree(0, b);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Allocs(), 2000u);
  EXPECT_EQ(Frees(), 2000u);
}

}  // namespace
