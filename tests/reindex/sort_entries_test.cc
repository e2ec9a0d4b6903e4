// The rebuild's default run sort and the budget arithmetic of its phases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kesdb32.h"
#include "os/byte_order.h"
#include "reindex/reindex.h"

namespace kes {
namespace {

// Checks that SortKeyEntries orders packed key entries in place, that EntryOrder agrees with
// KesFuncIx4SortCmp, that CopyEntry writes exactly the requested bytes, and that the run and merge
// geometry match worked tables. The sorting tests share a fixture that lays out an index control
// block in raw memory; they steer the sort through its header, flags and hook, which must be set
// before the call. Entries packs key and record number pairs into the sort's byte layout, and
// Decode turns the result back into pairs for comparison. The geometry tests need no control
// block.
constexpr uint32_t kKeyLength = 6;
// An entry is the key followed by a 4-byte record number, here 6 + 4 = 10 bytes.
constexpr uint32_t kEntry = kKeyLength + 4;

// An index control block with one 6-byte character component, key type 1.
class SortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Allocated as 64-bit words so that the block is aligned; the + 1 covers the remainder the
    // division drops. Everything not set below starts as zero, and icb_ points into this vector,
    // so it must not be resized afterwards.
    storage_.assign(KES_ICB_SIZE(512) / 8 + 1, 0);
    icb_ = reinterpret_cast<IndexControlBlock*>(storage_.data());
    icb_->header.nodeSize = 512;
    icb_->header.keyLength = kKeyLength;
    // With record number order, equal keys have one correct sequence, which lets a test compare
    // whole entries against a reference.
    icb_->header.keyFlags = KEYTYPE_BYTES | KEYFLAG_RECNO_ORDER;
    icb_->header.keyComponentCount = 1;
    icb_->header.keyComponents[0] = {'C', kKeyLength, 1, 0};
    calls_ = 0;
  }

  // Each key must hold at least kKeyLength bytes, because exactly that many are copied without a
  // length check. The record number is stored little-endian, as Decode reads it.
  static std::vector<uint8_t> Entries(const std::vector<std::pair<std::string, uint32_t>>& in) {
    std::vector<uint8_t> out(in.size() * kEntry);
    for (size_t i = 0; i < in.size(); ++i) {
      std::memcpy(&out[i * kEntry], in[i].first.data(), kKeyLength);
      StoreLE32(&out[i * kEntry + kKeyLength], in[i].second);
    }
    return out;
  }

  static std::vector<std::pair<std::string, uint32_t>> Decode(const std::vector<uint8_t>& e) {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (size_t i = 0; i < e.size(); i += kEntry) {
      out.emplace_back(std::string(reinterpret_cast<const char*>(&e[i]), kKeyLength),
                       LoadLE32(&e[i + kKeyLength]));
    }
    return out;
  }

  // Counts the comparisons and delegates to the default.
  static int32_t Counting(IndexControlBlock* icb, const void* a, const void* b, void* high,
                          uint32_t sw) {
    ++calls_;
    return KesFuncIx4SortCmp(icb, a, b, high, sw);
  }

  std::vector<uint64_t> storage_;
  IndexControlBlock* icb_ = nullptr;
  // Static because the hook is a plain function pointer and Counting has no fixture object to
  // reach; SetUp therefore resets it for each test.
  static inline uint32_t calls_ = 0;
};

TEST_F(SortTest, SortsRandomRunsLikeAReferenceSort) {
  // A fresh seed on each run widens coverage; the trace prints it on failure so the same data can
  // be rebuilt.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (uint32_t count : {0u, 1u, 2u, 3u, 7u, 64u, 1000u, 5000u}) {
    // Two letters give only 2^6 = 64 distinct keys, so runs of 1000 and 5000 must contain
    // duplicates and exercise the record number tie-break.
    for (uint32_t alphabet : {2u, 26u}) {
      SCOPED_TRACE(::testing::Message() << "count " << count << " alphabet " << alphabet);
      std::vector<std::pair<std::string, uint32_t>> in;
      for (uint32_t i = 0; i < count; ++i) {
        std::string k(kKeyLength, 'A');
        for (char& ch : k) ch = static_cast<char>('A' + rng() % alphabet);
        in.emplace_back(k, i + 1);
      }
      // Record numbers were handed out in ascending order, so without the shuffle equal keys would
      // already stand in their final order.
      std::shuffle(in.begin(), in.end(), rng);
      std::vector<uint8_t> e = Entries(in);
      ASSERT_EQ(SortKeyEntries(icb_, e.data(), count), 0u);
      // Pairs compare by key and then by record number, the same order the control block asks for.
      std::sort(in.begin(), in.end());
      EXPECT_EQ(Decode(e), in);
    }
  }
}

TEST_F(SortTest, AscendingRunReturnsAfterCountMinusOneComparisons) {
  icb_->sortCompareHook = &Counting;
  // An arbitrary nonzero mark: if it is still 7 afterwards, the early return did not touch the
  // statistic.
  icb_->currentKeyEnd = 7;
  std::vector<std::pair<std::string, uint32_t>> in;
  for (uint32_t i = 0; i < 500; ++i) {
    char k[16];
    // Zero padding makes byte order equal numeric order, K00000 to K00499, and fills exactly the 6
    // key bytes. The record numbers descend, so only the keys can make this run ascending.
    std::snprintf(k, sizeof k, "K%05u", i);
    in.emplace_back(k, 1000 - i);
  }
  std::vector<uint8_t> e = Entries(in);
  const std::vector<uint8_t> before = e;
  ASSERT_EQ(SortKeyEntries(icb_, e.data(), 500), 0u);
  EXPECT_EQ(calls_, 499u);
  EXPECT_EQ(e, before);
  EXPECT_EQ(icb_->currentKeyEnd, 7);

  // Told that runs come presorted, it sorts without looking first and keeps
  // the depth statistic.
  icb_->flags |= INDEX_SORT_PRESORTED;
  icb_->currentKeyEnd = 0;
  calls_ = 0;
  ASSERT_EQ(SortKeyEntries(icb_, e.data(), 500), 0u);
  EXPECT_GT(calls_, 499u);
  EXPECT_EQ(e, before);
  EXPECT_GT(icb_->currentKeyEnd, 0);
}

TEST_F(SortTest, DepthStatisticIsRaisedNeverLowered) {
  std::vector<std::pair<std::string, uint32_t>> in;
  // The letters start again at A after every 20 entries, so the run is not ascending and the sort
  // has to do its full work.
  for (uint32_t i = 0; i < 300; ++i) in.emplace_back(std::string(kKeyLength, 'A' + i % 20), i);
  std::vector<uint8_t> e = Entries(in);
  // Far above any depth 300 entries can reach, so a sort that simply stored its own depth would
  // show up as a lower value.
  icb_->currentKeyEnd = 200;
  ASSERT_EQ(SortKeyEntries(icb_, e.data(), 300), 0u);
  EXPECT_EQ(icb_->currentKeyEnd, 200);
  // Packed again because e is now sorted, and an ascending run would return before recording any
  // depth.
  e = Entries(in);
  icb_->currentKeyEnd = 0;
  ASSERT_EQ(SortKeyEntries(icb_, e.data(), 300), 0u);
  // Pending ranges stay within log2 of the count.
  EXPECT_GE(icb_->currentKeyEnd, 1);
  // 2^8 = 256 is less than 300 and 2^9 = 512 is more, so log2 rounded up gives 9.
  EXPECT_LE(icb_->currentKeyEnd, 9);
}

TEST_F(SortTest, EqualKeysOfAUniqueIndexEndUpAdjacent) {
  // Without the record number flag the order among equal keys is left open, so the check below
  // looks at the keys alone.
  icb_->header.keyFlags = KEYTYPE_BYTES;
  std::vector<std::pair<std::string, uint32_t>> in;
  for (uint32_t i = 0; i < 1000; ++i) in.emplace_back(std::string(kKeyLength, 'A' + i % 3), i);
  std::vector<uint8_t> e = Entries(in);
  ASSERT_EQ(SortKeyEntries(icb_, e.data(), 1000), 0u);
  auto out = Decode(e);
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
}

// A comparison that contradicts itself must not move the sort outside the
// entries it was given.
TEST_F(SortTest, SelfContradictingComparisonStaysInsideTheRun) {
  for (int32_t answer : {-1, 1}) {
    // Static storage lets the lambda read it without a capture; a capturing lambda would not
    // convert to the hook's function pointer.
    static int32_t fixed;
    fixed = answer;
    icb_->sortCompareHook = [](IndexControlBlock*, const void*, const void*, void*,
                               uint32_t) -> int32_t { return fixed; };
    // The buffer has no slack beyond its 100 entries. No order is meaningful under such a
    // comparison, so only the return code is checked.
    std::vector<uint8_t> e(100 * kEntry, 'Q');
    EXPECT_EQ(SortKeyEntries(icb_, e.data(), 100), 0u);
  }
}

// The inline order must agree in sign with the default comparison wherever
// it is chosen, and must not be chosen where the default does more than
// compare bytes.
TEST_F(SortTest, InlineOrderAgreesWithTheDefaultComparison) {
  struct Case {
    const char* what;
    uint32_t key_flags;
    std::vector<KeyComponent> components;
    uint32_t key_length;
    bool want_plain;
  };
  const std::vector<Case> kCases = {
      {"bytes", KEYTYPE_BYTES, {{'C', 6, 1, 0}}, 6, true},
      {"bytes, recno order", KEYTYPE_BYTES | KEYFLAG_RECNO_ORDER, {{'C', 6, 1, 0}}, 6, true},
      {"two components", KEYTYPE_BYTES, {{'C', 2, 1, 0}, {'N', 9, 3, 0}}, 11, true},
      {"standalone", KEYTYPE_BYTES | KEYFLAG_RECNO_ORDER, {}, 17, true},
      {"typed date", KEYTYPE_TYPED, {{'D', 8, 1, 0}}, 8, true},
      {"descending", KEYTYPE_BYTES, {{'C', 6, 1, KEY_DESCEND}}, 6, false},
      {"collated", KEYTYPE_COLLATED, {{'C', 6, 1, 0}}, 6, false},
      {"typed character", KEYTYPE_TYPED, {{'C', 6, 1, 0}}, 6, false},
      {"signed 32", KEYTYPE_S32, {{'N', 6, 1, 0}}, 4, false},
      {"widths short of the key", KEYTYPE_BYTES, {{'C', 6, 1, 0}}, 9, false},
      {"no order", 12, {{'C', 6, 1, 0}}, 6, false},
  };
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    icb_->header.keyFlags = c.key_flags;
    icb_->header.keyLength = c.key_length;
    // The header is reused from case to case, so components of an earlier case may remain behind
    // this count.
    icb_->header.keyComponentCount = static_cast<uint32_t>(c.components.size());
    for (size_t i = 0; i < c.components.size(); ++i)
      icb_->header.keyComponents[i] = c.components[i];
    const EntryOrder order(icb_);
    EXPECT_EQ(order.plain(), c.want_plain);
    std::vector<uint8_t> a(c.key_length + 4), b(c.key_length + 4);
    for (int n = 0; n < 2000; ++n) {
      // Few distinct values make long common prefixes likely, and the occasional bytes from 0xF0
      // to 0xF2 expose a comparison that treats bytes as signed.
      for (auto& x : a) x = static_cast<uint8_t>(rng() % 3 + (rng() % 8 == 0 ? 0xF0 : 0x30));
      b = a;
      const size_t flips = rng() % 3;
      // At most two bytes change, and an XOR with 0 changes nothing, so equal pairs occur often.
      // The position may also fall in the last 4 bytes, where only the record numbers differ.
      for (size_t f = 0; f < flips; ++f) b[rng() % b.size()] ^= static_cast<uint8_t>(rng() % 4);
      const int want = KesFuncIx4SortCmp(icb_, a.data(), b.data(), nullptr, 1);
      const int got = order(a.data(), b.data());
      // Only the signs are compared, since the two functions may return different magnitudes. This
      // holds for the cases that are not plain as well.
      ASSERT_EQ((got > 0) - (got < 0), (want > 0) - (want < 0)) << n;
    }
  }
}

TEST(CopyEntryTest, EverySizeCopiesExactly) {
  // The smallest size is one key byte plus the 4-byte record number.
  for (size_t n = 5; n <= kMaxEntrySize; ++n) {
    std::vector<uint8_t> src(n + 8), dst(n + 8, 0xAA);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 1);
    // Four bytes of 0xAA stay on either side of the target. For n = 5, bytes 4 to 8 are copied,
    // and 0 to 3 and 9 to 12 must keep the fill.
    CopyEntry(dst.data() + 4, src.data() + 4, n);
    for (size_t i = 0; i < dst.size(); ++i) {
      ASSERT_EQ(dst[i], i >= 4 && i < 4 + n ? src[i] : 0xAA) << n << " " << i;
    }
  }
}

TEST(RunGeometryTest, Table) {
  struct Case {
    uint32_t record_buffer, record_length, entry_size, record_count;
    Rc want;
    RunGeometry g;  // compared on success
    uint32_t needed;
  };
  // First row: 65536 / 31 = 2114 records per read, and 1000000 / 2114 gives 473 full reads. 65536
  // / 14 = 4681 entries fit in a run, which takes 2 whole reads or 4228 keys, so 1000000 / 4228
  // rounds up to 237 runs.
  const Case kCases[] = {
      // 1,000,000 records of 31 bytes under the default budget.
      {65536, 31, 14, 1000000, 0, {2114, 473, 4681, 2, 4228, 237, 0}, 0},
      // A file smaller than one read: one run of all its records.
      {65536, 31, 14, 10, 0, {10, 1, 10, 1, 10, 1, 0}, 0},
      // Records shorter than entries: a run cannot take one read.
      {65536, 11, 14, 1000000, DBE_RUN_TOO_SMALL, {}, 0},
      // The record buffer cannot hold one record.
      {2048, 3001, 14, 5, KES_ERROR_NOT_ENOUGH_MEMORY, {}, 9003},
      // 65535 runs are the most a work file takes.
      {140, 100, 14, 655350, 0, {1, 655350, 10, 10, 10, 65535, 0}, 0},
      {140, 100, 14, 655351, DBE_TOO_MANY_RUNS, {}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.record_buffer << "/" << c.record_length << "/" << c.record_count);
    RunGeometry g;
    EXPECT_EQ(
        ComputeRunGeometry(c.record_buffer, c.record_length, c.entry_size, c.record_count, &g),
        c.want);
    if (c.want == 0) {
      EXPECT_EQ(g.records_per_read, c.g.records_per_read);
      EXPECT_EQ(g.full_reads, c.g.full_reads);
      EXPECT_EQ(g.run_limit, c.g.run_limit);
      EXPECT_EQ(g.reads_per_run, c.g.reads_per_run);
      EXPECT_EQ(g.run_keys, c.g.run_keys);
      EXPECT_EQ(g.run_count, c.g.run_count);
    }
    if (c.want == KES_ERROR_NOT_ENOUGH_MEMORY) {
      EXPECT_EQ(g.needed, c.needed);
    }
  }
}

TEST(MergeGeometryTest, Table) {
  struct Case {
    uint32_t usable, node_size, runs, max_buffer;
    Rc want;
    uint32_t need, nodes_per_batch, batch_bytes, used;
  };
  // On success, used is two batch buffers plus 8 bytes per run: 2 * 131072 + 8 * 237 = 264040. In
  // the third row (20000 - 80) / 2 = 9960 bytes hold 9 nodes of 1024, or 9216 bytes; in the first
  // two rows the buffer ceiling decides.
  const Case kCases[] = {
      {294912, 512, 237, 131072, 0, 3688, 256, 131072, 264040},
      {294912, 1024, 1, 131072, 0, 2568, 128, 131072, 262152},
      {20000, 1024, 10, 131072, 0, 2640, 9, 9216, 18512},
      {3687, 512, 237, 131072, KES_ERROR_NOT_ENOUGH_MEMORY, 3688, 0, 0, 0},
      // 2560-byte nodes at the least usable memory leave less than a node
      // per buffer; so does a buffer ceiling below the node size.
      {4872, 2560, 1, 131072, DBE_MERGE_BUFFER_TOO_SMALL, 5128, 0, 0, 0},
      {100000, 2048, 1, 1024, DBE_MERGE_BUFFER_TOO_SMALL, 4104, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.usable << "/" << c.node_size << "/" << c.runs);
    MergeGeometry g;
    EXPECT_EQ(ComputeMergeGeometry(c.usable, c.node_size, c.runs, c.max_buffer, &g), c.want);
    // Checked for failing rows too, so need must be filled in before any error is returned.
    EXPECT_EQ(g.need, c.need);
    if (c.want == 0) {
      EXPECT_EQ(g.nodes_per_batch, c.nodes_per_batch);
      EXPECT_EQ(g.batch_bytes, c.batch_bytes);
      EXPECT_EQ(g.used, c.used);
    }
  }
}

}  // namespace
}  // namespace kes
