// KesFuncIx4Reindex end to end: the tree it writes, its budgets, its hooks,
// its failure codes and its clean-up.
#include "reindex/reindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/verify.h"
#include "reindex/reindex_fixture.h"

namespace kes::testing {
namespace {

// The header's tree counters and the nodes: what two rebuilds of the same
// data must agree on (the header write stamps a date and a counter).
std::vector<uint8_t> TreeBytes(const std::vector<uint8_t>& f) {
  std::vector<uint8_t> out(f.begin(), f.begin() + std::min<size_t>(f.size(), 0x90));
  if (f.size() > 1024) out.insert(out.end(), f.begin() + 1024, f.end());
  return out;
}

std::vector<std::string> SequentialKeys(uint32_t n, uint32_t stride = 1) {
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < n; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "K%09u", (i * stride) % 1000000000u);
    keys.push_back(k);
  }
  return keys;
}

std::vector<std::string> UniqueRandomKeys(std::mt19937& rng, uint32_t n) {
  std::set<std::string> seen;
  std::vector<std::string> keys;
  while (keys.size() < n) {
    std::string k = RandomKey(rng);
    if (seen.insert(k).second) keys.push_back(k);
  }
  return keys;
}

// --- Argument and control block checks ----------------------------------

TEST_F(ReindexTest, ChecksComeBeforeAnything) {
  MakeStandardData({"A"});
  MakeIndex();
  char key[200];
  uint32_t rec = 0;
  EXPECT_EQ(KesFuncIx4Reindex(nullptr, "w", 0, key, &rec), DBE_NULL_POINTER);
  EXPECT_EQ(KesFuncIx4Reindex(icb_, nullptr, 0, key, &rec), DBE_NULL_POINTER);
  EXPECT_EQ(KesFuncIx4Reindex(icb_, "w", 0, nullptr, &rec), DBE_NULL_POINTER);
  EXPECT_EQ(KesFuncIx4Reindex(icb_, "w", 0, key, nullptr), DBE_NULL_POINTER);

  struct Case {
    DataControlBlock* data;
    uint32_t data_handle, index_handle;
    uint32_t want;
  };
  const uint32_t dh = dcb_->handle, ih = icb_->handle;
  const Case kCases[] = {{nullptr, dh, ih, DBE_NO_DATA_FILE},
                         {KES_STANDALONE_INDEX, dh, ih, DBE_STANDALONE_INDEX},
                         {dcb_, 2, ih, DBE_BAD_HANDLE},
                         {dcb_, dh, 0, DBE_BAD_HANDLE}};
  WriteWholeFile(work_name_, {1, 2, 3});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    icb_->dataFile = c.data;
    dcb_->handle = c.data_handle;
    icb_->handle = c.index_handle;
    uint32_t progress_calls = 0;
    static uint32_t* counter;
    counter = &progress_calls;
    icb_->progressHook = [](void*, uint32_t) -> uint32_t {
      ++*counter;
      return 0;
    };
    EXPECT_EQ(Reindex(), c.want);
    EXPECT_EQ(progress_calls, 0u);
    EXPECT_TRUE(FileExists(work_name_));
  }
  icb_->dataFile = dcb_;
  dcb_->handle = dh;
  icb_->handle = ih;
}

// --- The shape of the tree -------------------------------------------------

// Node size 512 and 10-byte keys: 28 keys per node.
TEST_F(ReindexTest, OneKeyMoreThanALeafGivesTwoLeavesAndARoot) {
  std::vector<std::string> keys = SequentialKeys(29);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  MakeStandardData(keys);
  MakeIndex();
  ASSERT_EQ(Reindex(), 0u);
  const std::vector<uint8_t> f = IndexBytes();
  ASSERT_EQ(f.size(), 1024u + 3 * 512);
  EXPECT_EQ(LoadLE32(&f[8]), 3u);    // root
  EXPECT_EQ(LoadLE32(&f[12]), 29u);  // keys
  EXPECT_EQ(LoadLE32(&f[16]), 0u);   // free list
  EXPECT_EQ(LoadLE32(&f[20]), 4u);   // next node
  EXPECT_EQ(LoadLE32(&f[24]), 10u);
  EXPECT_EQ(LoadLE32(&f[28]), 28u);
  EXPECT_EQ(icb_->header.rootNode, 3u);
  EXPECT_EQ(icb_->bufferedNode, 0xFFFFFFFFu);
  EXPECT_EQ(icb_->reindexProgress, 0u);

  const std::vector<Entry> want = Expected(keys);
  auto entry_bytes = [&](const Entry& e) {
    std::vector<uint8_t> b(e.key.begin(), e.key.end());
    b.resize(14);
    StoreLE32(&b[10], e.record);
    return b;
  };
  // Leaf 1 keeps 27 keys; its 28th went up.
  std::vector<uint8_t> leaf1(512, 0);
  leaf1[0] = 27;
  for (int i = 0; i < 27; ++i) {
    auto b = entry_bytes(want[i]);
    std::copy(b.begin(), b.end(), leaf1.begin() + 5 + i * 18);
  }
  // Node 2 is dissolved; the root holds both keys with empty right subtrees.
  std::vector<uint8_t> node2(512, 0);
  std::vector<uint8_t> root(512, 0);
  root[0] = 2;
  StoreLE32(&root[1], 1);
  auto k27 = entry_bytes(want[27]);
  auto k28 = entry_bytes(want[28]);
  std::copy(k27.begin(), k27.end(), root.begin() + 5);
  std::copy(k28.begin(), k28.end(), root.begin() + 5 + 18);
  EXPECT_EQ(ToHex({f.begin() + 1024, f.begin() + 1536}), ToHex(leaf1));
  EXPECT_EQ(ToHex({f.begin() + 1536 + 1, f.begin() + 2048}),
            ToHex({node2.begin() + 1, node2.end()}));
  EXPECT_EQ(f[1536], 0);
  EXPECT_EQ(ToHex({f.begin() + 2048, f.end()}), ToHex(root));
  const TreeShape shape = WalkTree(f);
  EXPECT_EQ(shape.entries, want);
  EXPECT_EQ(shape.dissolved, 1u);
  kes::IndexCheckResult check;
  ASSERT_EQ(kes::VerifyIndex(icb_, &check), 0u);
  EXPECT_TRUE(check.ok()) << check.Describe();
  EXPECT_EQ(check.dead_nodes, 1u);
}

TEST_F(ReindexTest, KeysFittingOneLeafGiveRootOne) {
  std::vector<std::string> keys = SequentialKeys(28, 7919);
  MakeStandardData(keys);
  MakeIndex();
  ASSERT_EQ(Reindex(), 0u);
  const std::vector<uint8_t> f = IndexBytes();
  ASSERT_EQ(f.size(), 1024u + 512);
  EXPECT_EQ(LoadLE32(&f[8]), 1u);
  EXPECT_EQ(LoadLE32(&f[20]), 2u);
  EXPECT_EQ(WalkTree(f).entries, Expected(keys));
}

TEST_F(ReindexTest, EmptyAndAllFilteredDataFilesGiveAnEmptyIndex) {
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered);
    CloseAll();
    std::vector<std::string> records;
    if (filtered) {
      for (int i = 0; i < 300; ++i) records.push_back(StandardRecord("K" + std::to_string(i), '*'));
    }
    MakeData(StandardFields(), records);
    MakeIndex();
    // Stale nodes from an earlier tree are cut off.
    std::vector<uint8_t> old = IndexBytes();
    old.resize(1024 + 5 * 512, 0xEE);
    WriteWholeFile(index_name_, old);
    icb_->header.rootNode = 4;
    icb_->header.keyCount = 99;
    icb_->header.freeList = 2;
    icb_->recordFilter = '*';
    ASSERT_EQ(Reindex(), 0u);
    const std::vector<uint8_t> f = IndexBytes();
    ASSERT_EQ(f.size(), 1024u);
    EXPECT_EQ(LoadLE32(&f[8]), 0u);
    EXPECT_EQ(LoadLE32(&f[12]), 0u);
    EXPECT_EQ(LoadLE32(&f[16]), 0u);
    EXPECT_EQ(LoadLE32(&f[20]), 1u);
    EXPECT_EQ(icb_->flags & INDEX_HEADER_DIRTY, 0u);  // flushed
    EXPECT_FALSE(FileExists(work_name_));
  }
}

TEST_F(ReindexTest, FillPercentSetsKeysPerNode) {
  // A 17-byte key in 512-byte nodes: 20 keys at most.
  struct Case {
    uint32_t fill, want_per_leaf;
  };
  const Case kCases[] = {{0, 20}, {100, 20}, {250, 20}, {75, 15}, {50, 10}, {30, 10}};
  TestComponents() = {{'C', 10, 1, 0}, {'C', 7, 11, 0}};
  std::vector<std::string> keys = SequentialKeys(100);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fill);
    CloseAll();
    MakeStandardData(keys);
    MakeIndex();
    ASSERT_EQ(Reindex(c.fill), 0u);
    const std::vector<uint8_t> f = IndexBytes();
    EXPECT_EQ(LoadLE32(&f[28]), 20u);
    EXPECT_EQ(f[1024], c.want_per_leaf - 1);  // leaf 1 gave its last key up
    const TreeShape shape = WalkTree(f);
    EXPECT_EQ(shape.entries.size(), 100u);
    EXPECT_TRUE(std::is_sorted(shape.entries.begin(), shape.entries.end()));
  }
}

// 196-byte keys in 512-byte nodes hold two keys; half of that would leave
// one key per node, which cannot shrink a level: two are kept.
TEST_F(ReindexTest, FewerThanTwoKeysPerNodeIsRaisedToTwo) {
  std::vector<FieldSpec> fields = {{"KEY", 'C', 196}};
  std::vector<std::string> records;
  std::vector<std::string> keys;
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    std::string k = RandomKey(rng, 196);
    keys.push_back(k);
    records.push_back(" " + k);
  }
  MakeData(fields, records);
  TestComponents() = {{'C', 196, 1, 0}};
  MakeIndex();
  ASSERT_EQ(Reindex(50), 0u);
  const std::vector<uint8_t> f = IndexBytes();
  EXPECT_EQ(LoadLE32(&f[28]), 2u);
  const TreeShape shape = WalkTree(f);
  std::vector<Entry> want;
  for (uint32_t i = 0; i < keys.size(); ++i) want.push_back({keys[i], i + 1});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(shape.entries, want);
}

// --- Order under the index's comparison ---------------------------------

TEST_F(ReindexTest, EqualKeysUnderRecnoOrderAreStoredByRecordNumber) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(std::string(10, 'A' + (i * 7) % 5));
  MakeStandardData(keys);
  MakeIndex(1024, KEYTYPE_BYTES | KEYFLAG_RECNO_ORDER);
  icb_->reindexMaxBuffer = 8192;  // several runs
  ASSERT_EQ(Reindex(), 0u);
  EXPECT_EQ(WalkTree(IndexBytes()).entries, Expected(keys));
}

// Descending and collated components: the walk must be strictly ascending
// under the index's own comparison, and hold every key.
TEST_F(ReindexTest, DescendingAndCollatedComponentsFollowTheComparison) {
  for (int i = 0; i < 256; ++i) collate_[i] = static_cast<uint8_t>(std::toupper(i));
  std::mt19937 rng(11);
  std::vector<std::string> keys;
  for (int i = 0; i < 4000; ++i) {
    std::string k = RandomKey(rng);
    if (rng() % 2) k[3] = static_cast<char>(std::tolower(k[3]));
    keys.push_back(k);
  }
  MakeStandardData(keys);
  TestComponents() = {{'C', 4, 1, 0}, {'C', 6, 5, KEY_DESCEND}};
  MakeIndex(1024, KEYTYPE_COLLATED | KEYFLAG_RECNO_ORDER);
  icb_->reindexMaxBuffer = 8192;
  ASSERT_EQ(Reindex(), 0u);
  const TreeShape shape = WalkTree(IndexBytes());
  ASSERT_EQ(shape.entries.size(), keys.size());
  std::vector<uint8_t> a(14), b(14);
  for (size_t i = 1; i < shape.entries.size(); ++i) {
    std::memcpy(a.data(), shape.entries[i - 1].key.data(), 10);
    StoreLE32(&a[10], shape.entries[i - 1].record);
    std::memcpy(b.data(), shape.entries[i].key.data(), 10);
    StoreLE32(&b[10], shape.entries[i].record);
    ASSERT_LT(KesFuncIx4SortCmp(icb_, a.data(), b.data(), nullptr, 1), 0) << i;
  }
  std::multiset<std::string> got, want;
  for (const Entry& e : shape.entries) got.insert(e.key + std::to_string(e.record));
  for (uint32_t i = 0; i < keys.size(); ++i) want.insert(keys[i] + std::to_string(i + 1));
  EXPECT_EQ(got, want);
}

// --- Budgets -------------------------------------------------------------

// The same keys under budgets from one run to hundreds give the same index
// file byte for byte, whichever run selection the merge used, and every
// budget leaves its run count in the work file.
TEST_F(ReindexTest, BudgetsChangeRunsButNotTheIndex) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::string> keys = UniqueRandomKeys(rng, 20000);
  std::set<uint32_t> filtered;
  std::vector<std::string> records;
  for (uint32_t i = 0; i < keys.size(); ++i) {
    const bool out = rng() % 10 == 0;
    if (out) filtered.insert(i + 1);
    records.push_back(StandardRecord(keys[i], out ? '*' : ' '));
  }
  MakeData(StandardFields(), records);
  struct Case {
    uint32_t max_buffer, max_memory;
    uint32_t want_runs, want_run_keys;
  };
  // The record buffer is half the buffer ceiling; a run is the whole reads
  // of 31-byte records whose 14-byte entries fit in it.
  const Case kCases[] = {{0, 0, 5, 4228},                 // the defaults
                         {2u << 20, 8u << 20, 1, 20000},  // everything in one run
                         {8192, 0, 76, 264},
                         {4096, 0, 152, 132}};  // merge slots of one entry
  std::vector<uint8_t> first;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.max_buffer);
    if (icb_ != nullptr) (void)CloseFile(&icb_->handle, nullptr);
    MakeIndex(1024);
    uint32_t limit = std::max<uint32_t>(c.max_buffer, 131072);
    ASSERT_EQ(KesSetVar(&limit, VAR_ALLOC_LIMIT), 0u);
    icb_->reindexMaxBuffer = c.max_buffer;
    icb_->reindexMaxMemory = c.max_memory;
    icb_->recordFilter = '*';
    icb_->flags |= INDEX_KEEP_WORK_FILE;
    const uint32_t held = Allocations();
    ASSERT_EQ(Reindex(), 0u);
    EXPECT_EQ(Allocations(), held);
    EXPECT_EQ(ReadWholeFile(work_name_).size(), uint64_t{c.want_runs} * c.want_run_keys * 14);
    const std::vector<uint8_t> f = IndexBytes();
    if (first.empty()) {
      first = f;
      const TreeShape shape = WalkTree(f);
      EXPECT_EQ(shape.entries, Expected(keys, filtered));
    } else {
      EXPECT_TRUE(TreeBytes(f) == TreeBytes(first)) << "index differs under this budget";
    }
  }
}

// The merge reads the runs through a mapping of the work file when the
// platform gives one and the caches (with their mappings) are on, instead
// of refilling a slot of a few entries per run with a read call; over plain
// byte keys it compares the heads' first 8 key bytes as numbers first. A
// refused mapping and caches turned off fall back to read calls. Keys that
// share their first 8 bytes and keys shorter than 8 bytes (both repeated,
// in record-number order, checked against a model), and a unique index
// with a duplicate come out the same every way: the same index byte for
// byte, or the same 8502 naming the same key and record.
TEST_F(ReindexTest, TheMergeReadsTheWorkFileThroughAMappingWhenItMay) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  struct Data {
    const char* what;
    uint32_t key_width;  // leading bytes of KEY that form the key
    uint32_t key_flags;
    std::vector<std::string> keys;
  };
  std::vector<Data> datasets;
  {
    std::vector<std::string> shared;
    for (int i = 0; i < 6000; ++i) shared.push_back("SAMEPREF" + RandomKey(rng, 2));
    datasets.push_back(
        {"10-byte keys sharing 8 bytes", 10, KEYTYPE_BYTES | KEYFLAG_RECNO_ORDER, shared});
    std::vector<std::string> repeats;
    // 50 values, each in many runs: record numbers decide between heads.
    for (int i = 0; i < 6000; ++i) {
      const std::string value = std::to_string(100 + rng() % 50);
      repeats.push_back(value + "zzzzzzz");
    }
    datasets.push_back(
        {"3-byte keys with repeats", 3, KEYTYPE_BYTES | KEYFLAG_RECNO_ORDER, repeats});
    std::vector<std::string> duplicate = UniqueRandomKeys(rng, 6000);
    duplicate[4500] = duplicate[17];
    datasets.push_back({"a unique index with a duplicate", 10, KEYTYPE_BYTES, duplicate});
  }
  struct Case {
    const char* name;
    bool allow_maps;
    bool refuse_map;
    uint32_t node_cache;  // VAR_NODE_CACHE_SIZE
    bool mapped;          // the merge reads no slot from the file
  };
  const Case kCases[] = {
      {"maps refused by the platform", false, false, KES_CACHE_SIZE_AUTO, false},
      {"mapped", true, false, KES_CACHE_SIZE_AUTO, true},
      {"the work file's mapping refused", true, true, KES_CACHE_SIZE_AUTO, false},
      {"caches and mappings off", true, false, 0, false}};
  for (const Data& d : datasets) {
    SCOPED_TRACE(d.what);
    CloseAll();
    TestComponents() = {{'C', static_cast<uint8_t>(d.key_width), 1, 0}};
    MakeStandardData(d.keys);
    MakeIndex(1024, d.key_flags);
    Rc first_rc = 0;
    std::vector<uint8_t> first;
    std::string first_key;
    uint32_t first_record = 0;
    uint32_t reads_without_map = 0;
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      icb_->reindexMaxBuffer = 4096;  // dozens of runs, slots of a few entries
      uint32_t cache = c.node_cache;
      ASSERT_EQ(KesSetVar(&cache, VAR_NODE_CACHE_SIZE), 0u);
      FaultEnv env;
      env.AllowMaps(c.allow_maps);
      if (c.refuse_map) env.FailAt(Op::kMap, 1, 1);
      Rc rc;
      {
        ScopedEnv scoped(&env);
        rc = Reindex();
      }
      ASSERT_EQ(KesSetVar(&cache, VAR_NODE_CACHE_SIZE), 0u);
      const std::vector<uint8_t> f = IndexBytes();
      if (c.allow_maps == false) {
        first_rc = rc;
        first = f;
        first_key = key_out_.c_str();
        first_record = record_out_;
        reads_without_map = env.Calls(Op::kRead);
        if (rc == 0) {
          std::vector<Entry> model;
          for (uint32_t i = 0; i < d.keys.size(); ++i) {
            model.push_back({d.keys[i].substr(0, d.key_width), i + 1});
          }
          std::sort(model.begin(), model.end());
          EXPECT_TRUE(WalkTree(f).entries == model);
        }
        continue;
      }
      EXPECT_EQ(rc, first_rc);
      EXPECT_EQ(std::string(key_out_.c_str()), first_key);
      EXPECT_EQ(record_out_, first_record);
      if (rc == 0) {
        EXPECT_TRUE(TreeBytes(f) == TreeBytes(first));
      }
      if (!c.mapped) {
        EXPECT_EQ(env.Calls(Op::kRead), reads_without_map);
      } else if (rc == 0) {
        // At least a slot refill per 30 keys, with slots of a few entries.
        EXPECT_GE(reads_without_map - env.Calls(Op::kRead), d.keys.size() / 30);
      }
    }
  }
}

// Runs of plain byte keys are sorted by radix unless the caller brings a
// sort or a comparison of its own. Whichever way a run is sorted, and under
// whichever budget, the work file and the index come out byte for byte the
// same; a unique index with a duplicate ends alike, reporting the same
// record.
TEST_F(ReindexTest, EverySortPathWritesTheSameFiles) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  struct Data {
    const char* what;
    uint32_t key_flags;
    bool long_key;  // KEY and half of NAME, 20 bytes
    std::function<std::string(uint32_t)> key;
  };
  auto random_key = [&](uint32_t) { return RandomKey(rng); };
  // Mostly 'A', now and then 'B': buckets stay large through every radix
  // level and end in comparisons.
  auto two_letters = [&](uint32_t) {
    std::string k(10, 'A');
    for (char& ch : k) ch = rng() % 10 != 0 ? 'A' : 'B';
    return k;
  };
  // Long runs of equal keys: record numbers decide.
  auto three_values = [&](uint32_t) { return std::string(10, "ABC"[rng() % 3]); };
  auto shared_prefix = [&](uint32_t) { return "SAMEPRE" + RandomKey(rng, 3); };
  auto ascending = [&](uint32_t i) { return SequentialKeys(i + 1).back(); };
  auto one_duplicate = [&](uint32_t i) { return SequentialKeys(i == 4000 ? 100 : i + 1).back(); };
  // Record 4001 repeats record 101's key among scrambled ones: the sort
  // finds the pair only after it has finished lower keys.
  std::vector<std::string> scrambled;
  auto random_duplicate = [&](uint32_t i) {
    scrambled.push_back(i == 4000 ? scrambled[100] : RandomKey(rng));
    return scrambled.back();
  };
  const Data kData[] = {
      {"random, unique", KEYTYPE_BYTES, false, random_key},
      {"random, long key", KEYTYPE_BYTES, true, random_key},
      {"two letters, by record", KEYTYPE_BYTES | KEYFLAG_RECNO_ORDER, false, two_letters},
      {"three values, by record", KEYTYPE_BYTES | KEYFLAG_RECNO_ORDER, false, three_values},
      {"shared prefix, by record", KEYTYPE_BYTES | KEYFLAG_RECNO_ORDER, false, shared_prefix},
      {"ascending", KEYTYPE_BYTES, false, ascending},
      {"one duplicate", KEYTYPE_BYTES, false, one_duplicate},
      {"one duplicate, scrambled", KEYTYPE_BYTES, false, random_duplicate},
  };
  enum Path { kRadix, kQuicksort, kCompareHook };
  // The last budget holds every key in one run.
  const uint32_t kBudgets[] = {0, 8192, 2u << 20, 16u << 20};
  for (const Data& d : kData) {
    SCOPED_TRACE(d.what);
    CloseAll();
    std::vector<std::string> records;
    for (uint32_t i = 0; i < 6000; ++i) {
      records.push_back(StandardRecord(d.key(i), ' '));
      if (d.long_key) std::memcpy(&records.back()[11], RandomKey(rng, 20).data(), 20);
    }
    MakeData(StandardFields(), records);
    TestComponents() = {{'C', 10, 1, 0}};
    if (d.long_key) TestComponents().push_back({'C', 10, 11, 0});
    std::vector<uint8_t> finished_index;  // of the first budget
    for (const uint32_t budget : kBudgets) {
      // What the first path left under this budget.
      bool first = true;
      uint32_t first_rc = 0, first_record = 0;
      std::string first_key;
      std::vector<uint8_t> first_work, first_index;
      for (const Path path : {kRadix, kQuicksort, kCompareHook}) {
        SCOPED_TRACE("budget " + std::to_string(budget) + ", path " + std::to_string(path));
        if (icb_ != nullptr) (void)CloseFile(&icb_->handle, nullptr);
        MakeIndex(1024, d.key_flags);
        uint32_t limit = std::max<uint32_t>(budget, 131072);
        ASSERT_EQ(KesSetVar(&limit, VAR_ALLOC_LIMIT), 0u);
        icb_->reindexMaxBuffer = budget;
        icb_->reindexMaxMemory = budget != 0 ? 4 * budget : 0;
        icb_->flags |= INDEX_KEEP_WORK_FILE;
        if (path == kQuicksort) icb_->reindexSortHook = &SortKeyEntries;
        if (path == kCompareHook) icb_->sortCompareHook = &KesFuncIx4SortCmp;
        const uint32_t rc = Reindex();
        const std::vector<uint8_t> work = ReadWholeFile(work_name_);
        const std::vector<uint8_t> index = TreeBytes(IndexBytes());
        const std::string key = key_out_.c_str();
        if (first) {
          first = false;
          first_rc = rc;
          first_key = key;
          first_record = record_out_;
          first_work = work;
          first_index = index;
        } else {
          // A duplicate's record depends on the runs, so only paths under
          // one budget must agree on it.
          EXPECT_EQ(rc, first_rc);
          EXPECT_EQ(key, first_key);
          EXPECT_EQ(record_out_, first_record);
          EXPECT_TRUE(work == first_work) << "work file differs";
          EXPECT_TRUE(index == first_index) << "index differs";
        }
        if (rc != 0) {
          EXPECT_EQ(rc, DBE_KEY_EXISTS);
        } else if (finished_index.empty()) {
          finished_index = index;
          const std::vector<Entry> entries = WalkTree(IndexBytes()).entries;
          ASSERT_EQ(entries.size(), records.size());
          EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
        } else {
          EXPECT_TRUE(index == finished_index) << "index differs from the first budget's";
        }
      }
    }
  }
}

TEST_F(ReindexTest, KeptWorkFileHoldsEveryRunPadded) {
  std::vector<std::string> keys = SequentialKeys(1000, 37);
  MakeStandardData(keys);
  MakeIndex();
  icb_->reindexMaxBuffer = 8192;  // 4096-byte record buffer: reads of 132, runs of 264
  icb_->flags |= INDEX_KEEP_WORK_FILE;
  ASSERT_EQ(Reindex(), 0u);
  const std::vector<uint8_t> work = ReadWholeFile(work_name_);
  ASSERT_EQ(work.size(), 4u * 264 * 14);
  // Each run ascending, the last one padded with the high key and 0xFFFFFFFF.
  for (uint32_t r = 0; r < 4; ++r) {
    const uint8_t* run = &work[r * 264 * 14];
    const uint32_t real = r < 3 ? 264 : 1000 - 3 * 264;
    for (uint32_t i = 1; i < real; ++i) {
      ASSERT_LT(std::memcmp(run + (i - 1) * 14, run + i * 14, 10), 0);
    }
    for (uint32_t i = real; i < 264; ++i) {
      EXPECT_EQ(std::vector<uint8_t>(run + i * 14, run + i * 14 + 14),
                Hex("FF FF FF FF FF FF FF FF FF FF FF FF FF FF"));
    }
  }
  EXPECT_EQ(icb_->workFileHandle, 0u);
}

// The default hooks end to end: a data file made and filled by the data
// layer, the expression compiled by the default parser, keys built by the
// default builder (which raises the data file's record hook for every
// record while the rebuild's marker is set), compared by the default.
TEST_F(ReindexTest, DefaultHooksOverADataFileOfTheDataLayer) {
  // Records longer than sort entries, or a read batch would not fit a run.
  FieldDescriptor fields[3] = {};
  std::strcpy(fields[0].name, "NAME");
  fields[0].type = 'C';
  fields[0].length = 12;
  std::strcpy(fields[1].name, "AMT");
  fields[1].type = 'N';
  fields[1].length = 8;
  fields[1].decimals = 2;
  std::strcpy(fields[2].name, "NOTE");
  fields[2].type = 'C';
  fields[2].length = 20;
  const std::string path = File("real.dbf");
  ASSERT_EQ(KesDataCreateFile(0x03, 3, fields, path.c_str(), 0, nullptr), 0u);
  dcb_storage_.assign(KES_DCB_SIZE(3) / 8 + 1, 0);
  dcb_ = reinterpret_cast<DataControlBlock*>(dcb_storage_.data());
  dcb_->fieldCount = 3;
  data_name_ = path;
  dcb_->fileName = data_name_.c_str();
  dcb_->openMode = 0x42;
  ASSERT_EQ(KesDataOpenFile(dcb_, 0), 0u);
  std::mt19937 rng(5);
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 3000; ++i) {
    std::string name = RandomKey(rng, 12);
    name[2] = static_cast<char>(std::tolower(name[2]));
    char amount[16];
    std::snprintf(amount, sizeof amount, "%8.2f", (rng() % 200000) / 100.0 - 1000.0);
    rows.emplace_back(name, amount);
    std::string record = " " + name + amount + std::string(20, '-');
    uint32_t number = 0;
    ASSERT_EQ(KesDataAddRecord(dcb_, record.data(), &number), 0u);
    ASSERT_EQ(number, static_cast<uint32_t>(i + 1));
  }
  ASSERT_EQ(KesDataFlushHeader(dcb_), 0u);

  MakeIndex(1024, KEYTYPE_TYPED | KEYFLAG_RECNO_ORDER);
  std::memset(icb_->header.keyExpression, 0, sizeof icb_->header.keyExpression);
  std::strcpy(icb_->header.keyExpression, "UPPER(NAME)+DESCEND(AMT)");
  for (int b = 0; b < 256; ++b) icb_->header.collateTable[b] = static_cast<uint8_t>(b);
  icb_->header.collateTableSize = 256;
  icb_->parseExpHook = nullptr;
  icb_->buildKeyHook = nullptr;
  icb_->reindexMaxBuffer = 16384;  // several runs
  static uint32_t hook_calls;
  hook_calls = 0;
  dcb_->recordHook = [](uint32_t event, DataControlBlock*, void*, uint32_t) -> uint32_t {
    if (event == RECORD_EVENT_READ) ++hook_calls;
    return 0;
  };
  ASSERT_EQ(Reindex(), 0u);
  EXPECT_EQ(hook_calls, 3000u);
  EXPECT_EQ(icb_->header.keyLength, 20u);  // 12 characters and a binary64
  EXPECT_EQ(icb_->header.keyComponentCount, 2u);
  const TreeShape shape = WalkTree(IndexBytes());
  ASSERT_EQ(shape.entries.size(), 3000u);
  // In key order: names upper-cased ascending, then amounts descending.
  std::vector<std::pair<std::string, double>> want, got;
  for (const auto& [name, amount] : rows) {
    std::string upper = name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    want.emplace_back(upper, std::stod(amount));
  }
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  for (const Entry& e : shape.entries) {
    double v;
    std::memcpy(&v, e.key.data() + 12, 8);
    got.emplace_back(e.key.substr(0, 12), v);
  }
  EXPECT_EQ(got, want);
  (void)KesDataCloseFile(dcb_);
}

// A work-file handle left in the control block from before is closed just
// before the new work file is opened.
TEST_F(ReindexTest, StaleWorkFileHandleIsClosedFirst) {
  MakeStandardData(SequentialKeys(100));
  MakeIndex();
  const std::string other = File("other.tmp");
  WriteWholeFile(other, {1, 2, 3});
  uint32_t stale = 0;
  ASSERT_EQ(OpenFile(other.c_str(), 0x42, &stale, nullptr), 0u);
  icb_->workFileHandle = stale;
  ASSERT_EQ(Reindex(), 0u);
  EXPECT_EQ(icb_->workFileHandle, 0u);
  // The stale handle is gone: closing it again fails (unless the number was
  // handed out anew, which no file of this test keeps open).
  EXPECT_NE(CloseFile(&stale, nullptr), 0u);
  EXPECT_EQ(WalkTree(IndexBytes()).entries.size(), 100u);
}

// --- Failure codes -------------------------------------------------------

TEST_F(ReindexTest, RunGeometryFailuresComeBeforeTheWorkFileOpens) {
  struct Case {
    const char* what;
    uint32_t record_length;  // of the single field
    uint32_t record_count;   // in the header
    uint32_t max_buffer;
    uint32_t want;
    uint32_t want_used;
  };
  const Case kCases[] = {
      // 11-byte records: a read of 5957 records, a run of at most 4681 keys.
      {"8551", 10, 100000, 0, DBE_RUN_TOO_SMALL, 196608},
      // 65536 runs of 4228 keys; the data file has no such records.
      {"8552", 30, 65536u * 4228, 0, DBE_TOO_MANY_RUNS, 196608},
      // A 3000-byte record cannot fit the 2048-byte record buffer.
      {"8", 3000, 5, 4096, KES_ERROR_NOT_ENOUGH_MEMORY, 9003},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CloseAll();
    std::vector<FieldSpec> fields = {{"KEY", 'C', static_cast<uint16_t>(c.record_length)}};
    MakeData(fields, {}, c.record_count);
    MakeIndex();
    icb_->reindexMaxBuffer = c.max_buffer;
    FaultEnv env;
    ScopedEnv scoped(&env);
    const uint32_t held = Allocations();
    EXPECT_EQ(Reindex(), c.want);
    EXPECT_EQ(env.Calls(Op::kOpen), 0u);
    EXPECT_EQ(env.Calls(Op::kRead), 0u);
    EXPECT_EQ(icb_->reindexMemoryUsed, c.want_used);
    EXPECT_EQ(Allocations(), held);
    EXPECT_FALSE(FileExists(work_name_));
  }
}

TEST_F(ReindexTest, MergeBufferThatCannotHoldAnEntryPerRunGives8553) {
  // 4096-byte buffers: runs of 132 keys, 304 runs of 14-byte entries need
  // more than the 4096-byte merge input buffer.
  std::vector<std::string> keys = SequentialKeys(40000, 3);
  MakeStandardData(keys);
  MakeIndex();
  icb_->reindexMaxBuffer = 4096;
  EXPECT_EQ(Reindex(), DBE_MERGE_BUFFER_TOO_SMALL);
  EXPECT_FALSE(FileExists(work_name_));
  EXPECT_EQ(icb_->reindexProgress, 0u);
}

TEST_F(ReindexTest, EachPhaseReportsTheMemoryItNeeded) {
  std::vector<std::string> keys = SequentialKeys(1000);
  struct Case {
    const char* what;
    std::vector<uint32_t> memory;  // available, per phase
    uint32_t reserve;
    uint32_t want_used;
  };
  const Case kCases[] = {
      {"nothing above the reserve", {200000}, 200000, 0},
      {"phase one", {200000 + 4000}, 200000, 31 + 4096},
      // Phase one takes 2/3 of 294912 capped at 131072: 196608 bytes. The
      // merge of one run in 512-byte nodes needs 512 + 8 + 256 + 1024.
      {"merge", {10u << 20, 200000 + 1799}, 200000, 196608},
      {"upper levels", {10u << 20, 10u << 20, 200000 + 7679}, 200000, 262152},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CloseAll();
    MakeStandardData(keys);
    MakeIndex();
    icb_->reindexReserve = c.reserve;
    MemoryEnv env;
    env.Script(c.memory);
    ScopedEnv scoped(&env);
    const uint32_t held = Allocations();
    EXPECT_EQ(Reindex(), KES_ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(icb_->reindexMemoryUsed, c.want_used);
    EXPECT_EQ(Allocations(), held);
    EXPECT_FALSE(FileExists(work_name_));
  }
}

TEST_F(ReindexTest, DuplicateKeysOfAUniqueIndexGive8502) {
  struct Case {
    const char* what;
    uint32_t max_buffer, count, second;
  };
  // With 8192-byte buffers a run holds 264 keys: record 100 and the second
  // record land in runs 0 and 3 of 4 (heads scanned one by one) or runs 0
  // and 7 of 8 (heads in a tree).
  const Case kCases[] = {{"same run", 0, 2100, 2000},
                         {"different runs, scanned", 8192, 1000, 850},
                         {"different runs, tree", 8192, 2100, 2000}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CloseAll();
    std::vector<std::string> keys = SequentialKeys(c.count);
    keys[c.second - 1] = keys[99];
    MakeStandardData(keys);
    MakeIndex();
    icb_->reindexMaxBuffer = c.max_buffer;
    const uint32_t held = Allocations();
    EXPECT_EQ(Reindex(), DBE_KEY_EXISTS);
    EXPECT_EQ(std::string(key_out_.c_str()), keys[99]);
    EXPECT_TRUE(record_out_ == 100 || record_out_ == c.second) << record_out_;
    EXPECT_FALSE(FileExists(work_name_));
    EXPECT_EQ(Allocations(), held);
  }
}

// 14-byte records (so that nodes, not data, reach farthest into the file)
// and 2560-byte nodes filled to half: 70 keys per leaf, 43 leaves from node
// 1 at 1024, the root, node 44, at 111104.
TEST_F(ReindexTest, OffsetLimitGives8316) {
  std::vector<std::string> records;
  for (const std::string& k : SequentialKeys(3000, 11)) records.push_back(" " + k + "abc");
  MakeData({{"KEY", 'C', 10}, {"X", 'C', 3}}, records);
  MakeIndex(2560);
  const uint32_t reserve = Var(VAR_SIZE_RESERVE);
  struct Case {
    const char* what;
    uint32_t bound;  // the node bound, lockOffset (halved) less the reserve
    uint32_t half;
    uint32_t want;
  };
  const Case kCases[] = {
      {"data file read at 97", 50, 0, DBE_SIZE_LIMIT},
      {"leaf batch up to 108544", 60000, 0, DBE_SIZE_LIMIT},
      {"half placement", 60000, INDEX_HALF_LOCK_OFFSET, DBE_SIZE_LIMIT},
      {"branch node at 111104", 110000, 0, DBE_SIZE_LIMIT},
      {"everything below", 111105, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    icb_->lockOffset = c.half ? 2 * (c.bound + reserve) : c.bound + reserve;
    icb_->flags = (icb_->flags & ~INDEX_HALF_LOCK_OFFSET) | c.half;
    EXPECT_EQ(Reindex(50), c.want);
    EXPECT_FALSE(FileExists(work_name_));
  }
  const TreeShape shape = WalkTree(IndexBytes());
  EXPECT_EQ(shape.entries.size(), 3000u);
  EXPECT_EQ(LoadLE32(&IndexBytes()[8]), 44u);
}

// --- Hooks ---------------------------------------------------------------

struct HookLog {
  std::vector<uint32_t> progress;
  uint32_t fail_at = 0;  // progress call that fails (1-based), 0 = never
  std::vector<uint32_t> batches;
  uint32_t transform_rc = 0;
};
HookLog* g_log = nullptr;

uint32_t LogProgress(void* block, uint32_t kind) {
  EXPECT_EQ(kind, 0u);
  g_log->progress.push_back(static_cast<IndexControlBlock*>(block)->reindexProgress);
  return g_log->progress.size() == g_log->fail_at ? 777u : 0u;
}

uint32_t LogTransform(uint32_t op, IndexControlBlock* icb, void* nodes, uint32_t count) {
  EXPECT_EQ(op, KEYTRANSFORM_REINDEX_NODES);
  // Each node handed over is a finished leaf.
  const auto* p = static_cast<const uint8_t*>(nodes);
  for (uint32_t n = 0; n < count; ++n) {
    const uint8_t* leaf = p + size_t{n} * icb->header.nodeSize;
    EXPECT_GE(leaf[0], 1);
    EXPECT_EQ(LoadLE32(leaf + 1), 0u);
  }
  g_log->batches.push_back(count);
  return g_log->transform_rc;
}

TEST_F(ReindexTest, ProgressRunsThroughThePhasesAndEndsWithZero) {
  HookLog log;
  g_log = &log;
  std::vector<std::string> keys = SequentialKeys(3000, 13);
  MakeStandardData(keys);
  MakeIndex();
  icb_->reindexMaxBuffer = 8192;  // 23 reads, 12 runs
  icb_->progressHook = &LogProgress;
  ASSERT_EQ(Reindex(), 0u);
  const std::vector<uint32_t>& p = log.progress;
  ASSERT_GE(p.size(), 3000u + 22 + 2);
  EXPECT_EQ(p.front(), 1u);
  EXPECT_EQ(p.back(), 0u);
  // Extraction: one call per read while records remain, 1..19.
  for (size_t i = 1; i <= 22; ++i) {
    EXPECT_GE(p[i], 1u);
    EXPECT_LE(p[i], 19u);
  }
  // Merge: one call per key, 20..89.
  for (size_t i = 23; i < 23 + 3000; ++i) {
    EXPECT_GE(p[i], 20u);
    EXPECT_LE(p[i], 89u);
  }
  // Upper levels: one call per node visited, 90..99.
  for (size_t i = 23 + 3000; i + 1 < p.size(); ++i) {
    EXPECT_GE(p[i], 90u);
    EXPECT_LE(p[i], 99u);
  }
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end() - 1));
  // 3000 keys in 28-key leaves: 108 leaves, 4 branch nodes, one root.
  EXPECT_EQ(p.size(), 1 + 22 + 3000 + 108 + 4 + 1);
  EXPECT_EQ(icb_->reindexProgress, 0u);
}

TEST_F(ReindexTest, ProgressHookAbortingAtOnceEndsTheRebuild) {
  HookLog log;
  log.fail_at = 1;
  g_log = &log;
  MakeStandardData(SequentialKeys(100));
  MakeIndex();
  WriteWholeFile(work_name_, {1, 2, 3});
  icb_->progressHook = &LogProgress;
  const std::vector<uint8_t> before = IndexBytes();
  EXPECT_EQ(Reindex(), 777u);
  EXPECT_EQ(log.progress, (std::vector<uint32_t>{1, 0}));
  EXPECT_FALSE(FileExists(work_name_));
  EXPECT_EQ(IndexBytes(), before);
}

TEST_F(ReindexTest, ProgressHookFailingAtTheEndIsTheResult) {
  HookLog log;
  g_log = &log;
  MakeStandardData(SequentialKeys(100));
  MakeIndex();
  icb_->progressHook = &LogProgress;
  ASSERT_EQ(Reindex(), 0u);
  log.fail_at = static_cast<uint32_t>(log.progress.size()) * 2;  // the last call of a rerun
  EXPECT_EQ(Reindex(), 777u);
  EXPECT_EQ(WalkTree(IndexBytes()).entries.size(), 100u);  // the tree is complete
}

TEST_F(ReindexTest, KeyTransformHookSeesEveryLeafBatch) {
  HookLog log;
  g_log = &log;
  std::vector<std::string> keys = SequentialKeys(5000, 17);
  MakeStandardData(keys);
  MakeIndex(512);
  // A 16384-byte merge buffer: 32 leaves of 512 bytes per batch.
  icb_->reindexMaxBuffer = 16384;
  icb_->keyTransformHook = &LogTransform;
  ASSERT_EQ(Reindex(), 0u);
  // 5000 keys in 28-key leaves: 179 leaves, five full batches and 19.
  EXPECT_EQ(log.batches, (std::vector<uint32_t>{32, 32, 32, 32, 32, 19}));
  EXPECT_EQ(WalkTree(IndexBytes()).entries, Expected(keys));

  log.batches.clear();
  log.transform_rc = 4321;
  EXPECT_EQ(Reindex(), 4321u);
  EXPECT_EQ(log.batches.size(), 1u);
  EXPECT_FALSE(FileExists(work_name_));
}

TEST_F(ReindexTest, HookFailuresEndTheRebuild) {
  MakeStandardData(SequentialKeys(500));
  MakeIndex();
  static uint32_t builds;
  struct Case {
    const char* what;
    void (*install)(IndexControlBlock*);
    uint32_t want;
  };
  const Case kCases[] = {
      {"parse",
       [](IndexControlBlock* icb) {
         icb->parseExpHook = [](IndexControlBlock*, uint32_t*) -> uint32_t { return 8544; };
       },
       8544},
      {"build key on record 300",
       [](IndexControlBlock* icb) {
         builds = 0;
         icb->buildKeyHook = [](IndexControlBlock* i, void* r, void* k) -> uint32_t {
           return ++builds == 300 ? 8524u : TestBuild(i, r, k);
         };
       },
       8524},
      {"sort",
       [](IndexControlBlock* icb) {
         icb->reindexSortHook = [](IndexControlBlock*, void*, uint32_t) -> uint32_t {
           return 8525;
         };
       },
       8525},
      {"high key",
       [](IndexControlBlock* icb) {
         icb->sortCompareHook = [](IndexControlBlock* i, const void* a, const void* b, void* h,
                                   uint32_t s) -> int32_t {
           return a == nullptr ? 8538 : KesFuncIx4SortCmp(i, a, b, h, s);
         };
       },
       8538},
      {"key too long",
       [](IndexControlBlock* icb) {
         icb->parseExpHook = [](IndexControlBlock*, uint32_t* len) -> uint32_t {
           *len = 197;
           return 0;
         };
       },
       DBE_BAD_KEY_LENGTH},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    icb_->parseExpHook = &TestParse;
    icb_->buildKeyHook = &TestBuild;
    icb_->reindexSortHook = nullptr;
    icb_->sortCompareHook = nullptr;
    c.install(icb_);
    const uint32_t held = Allocations();
    EXPECT_EQ(Reindex(), c.want);
    EXPECT_EQ(Allocations(), held);
    EXPECT_FALSE(FileExists(work_name_));
  }
}

TEST_F(ReindexTest, BuildKeySeesTheReindexMarker) {
  MakeStandardData(SequentialKeys(50));
  MakeIndex();
  static uint32_t marked;
  marked = 0;
  icb_->buildKeyHook = [](IndexControlBlock* i, void* r, void* k) -> uint32_t {
    if (i->reindexMarker == 0x55) ++marked;
    i->reindexMarker = 0;
    return TestBuild(i, r, k);
  };
  ASSERT_EQ(Reindex(), 0u);
  EXPECT_EQ(marked, 50u);
}

// --- Fault injection -------------------------------------------------------

// Every read, write, open, close, create, delete and allocation the rebuild
// makes is failed in turn. A failure the rebuild must not ignore comes back
// as the result; whatever happens, the work file is gone, every buffer is
// freed, and the next rebuild gives the same tree.
TEST_F(ReindexTest, EveryFailingCallIsReportedAndCleanedUp) {
  std::vector<std::string> keys = SequentialKeys(2000, 7);
  MakeStandardData(keys);
  MakeIndex();
  icb_->reindexMaxBuffer = 8192;  // 8 runs, several batches and levels
  FaultEnv counter;
  {
    ScopedEnv scoped(&counter);
    ASSERT_EQ(Reindex(), 0u);
  }
  const std::vector<uint8_t> good = IndexBytes();

  struct Case {
    Op op;
    Rc code;
  };
  const Case kCases[] = {{Op::kRead, 5},    {Op::kRead, KES_ERROR_HANDLE_EOF},
                         {Op::kWrite, 112}, {Op::kWrite, KES_ERROR_HANDLE_DISK_FULL},
                         {Op::kOpen, 32},   {Op::kCreate, 5},
                         {Op::kClose, 6},   {Op::kAlloc, KES_ERROR_NOT_ENOUGH_MEMORY},
                         {Op::kDelete, 5}};
  for (const Case& c : kCases) {
    const uint32_t calls = counter.Calls(c.op);
    ASSERT_GT(calls, 0u);
    uint32_t failures = 0;
    for (uint32_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.op) << " code " << c.code
                                        << " call " << n << " of " << calls);
      FaultEnv env;
      Rc rc;
      const uint32_t held = Allocations();
      {
        ScopedEnv scoped(&env);
        env.FailAt(c.op, n, c.code);
        rc = Reindex();
      }
      EXPECT_EQ(Allocations(), held);
      EXPECT_EQ(icb_->reindexProgress, 0u);
      EXPECT_FALSE(FileExists(work_name_));
      EXPECT_EQ(icb_->workFileHandle, 0u);
      if (rc == 0) {
        EXPECT_EQ(TreeBytes(IndexBytes()), TreeBytes(good));
      } else {
        EXPECT_EQ(rc, c.code);
        ++failures;
        // A rebuild that failed after its first node write leaves the
        // incomplete-update mark set; a header write-back clears it, so that
        // the next run makes the calls the counted one made.
        icb_->flags |= INDEX_HEADER_DIRTY;
        ASSERT_EQ(KesIx4FlushHeader(icb_), 0u);
      }
    }
    // Only the deletion before the work file is made, and the clean-up's
    // own close and delete, are allowed to fail unnoticed.
    EXPECT_GE(failures + (c.op == Op::kDelete ? 2 : 0), calls - (c.op == Op::kDelete));
    ASSERT_EQ(Reindex(), 0u);
    EXPECT_EQ(TreeBytes(IndexBytes()), TreeBytes(good));
  }
}

}  // namespace
}  // namespace kes::testing
