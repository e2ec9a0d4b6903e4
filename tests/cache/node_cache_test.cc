// The index node cache: what it serves always agrees with what the file
// holds for other processes, whatever the scopes, failures and write-back.
#include "index/node_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "frame/vars.h"
#include "index/index_fixture.h"
#include "kesdb32.h"
#include "os/block_cache.h"
#include "support/channel.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

constexpr uint32_t kNodeSize = 512;
constexpr uint32_t kKeyLength = 10;
const IndexShape kShape{kNodeSize, kKeyLength, true, 0};

void SetVar(int32_t number, uint32_t value) { ASSERT_EQ(KesSetVar(&value, number), 0u); }

KesIoStats Stats() {
  KesIoStats s{};
  EXPECT_EQ(KesGetIoStats(&s, 0), 0u);
  return s;
}

// Key text for key number k: fixed width, so that byte order is number order.
std::vector<uint8_t> KeyOf(uint32_t k) {
  char text[16];
  std::snprintf(text, sizeof text, "K%08u", k);
  return Key(text, kKeyLength);
}

using Model = std::set<std::pair<uint32_t, uint32_t>>;  // (key number, record)

// Every entry in order through the control block, as (key number, record);
// the walk's end code in *end.
Model Walk(IndexControlBlock* icb, uint32_t* end) {
  Model out;
  for (const Entry& e : WalkForward(icb, end)) {
    std::string text(e.first.begin() + 1, e.first.begin() + 9);
    out.emplace(static_cast<uint32_t>(std::stoul(text)), e.second);
  }
  return out;
}

// One random change of a model: a new pair or one of its pairs removed.
struct Change {
  bool insert;
  uint32_t key;
  uint32_t record;
};
Change NextChange(std::mt19937* rng, const Model& model) {
  if (model.empty() || (*rng)() % 3 != 0) {
    for (;;) {
      const uint32_t k = (*rng)() % 5000;
      const uint32_t rec = 1 + (*rng)() % 1000;
      // Keys stay unique, so that a lookup has one answer.
      auto it = model.lower_bound({k, 0});
      if (it == model.end() || it->first != k) return {true, k, rec};
    }
  }
  auto it = model.begin();
  std::advance(it, (*rng)() % model.size());
  return {false, it->first, it->second};
}
void Apply(const Change& c, Model* model) {
  if (c.insert) {
    model->emplace(c.key, c.record);
  } else {
    model->erase({c.key, c.record});
  }
}
uint32_t Apply(const Change& c, IndexControlBlock* icb) {
  return c.insert ? KesIx4StoreKey(icb, KeyOf(c.key).data(), c.record)
                  : KesIx4DeleteKey(icb, KeyOf(c.key).data(), c.record);
}

// Looks up `count` random keys, present or not, against the model.
bool LookupsAgree(std::mt19937* rng, const Model& model, IndexControlBlock* icb, int count) {
  for (int i = 0; i < count; ++i) {
    const uint32_t k = (*rng)() % 5000;
    std::vector<uint8_t> key = KeyOf(k);
    uint32_t rec = 0;
    const uint32_t rc = KesIx4EqualKey(icb, key.data(), &rec);
    auto it = model.lower_bound({k, 0});
    const bool present = it != model.end() && it->first == k;
    if ((rc == 0) != present || (present && rec != it->second)) {
      ADD_FAILURE() << "key " << k << " rc " << rc << " record " << rec;
      return false;
    }
  }
  return true;
}

// Opens `path` in a fresh block with the given share mode.
uint32_t Open(Icb& icb, const std::string& path, uint32_t share) {
  icb->dataFile = KES_STANDALONE_INDEX;
  icb->fileName = path.c_str();
  icb->openMode = share | KES_OPEN_ACCESS_READWRITE;
  return KesIx4OpenFile(icb.get(), 0);
}

// Fills a file with `count` random pairs, without any cache; the model.
Model Fill(const std::string& path, uint32_t count, uint32_t seed) {
  Model model;
  Icb icb(kNodeSize);
  EXPECT_EQ(Open(icb, path, KES_OPEN_SHARE_DENY_NONE), 0u);
  std::mt19937 rng(seed);
  while (model.size() < count) {
    Change c = NextChange(&rng, model);
    if (!c.insert) continue;
    EXPECT_EQ(Apply(c, icb.get()), 0u);
    Apply(c, &model);
  }
  EXPECT_EQ(KesIx4CloseFile(icb.get()), 0u);
  return model;
}

class NodeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetVarsForTesting();
    path_ = dir_.File("keys.ix4");
    ASSERT_EQ(CreateStandalone(path_, kShape), 0u);
  }
  void TearDown() override {
    ResetVarsForTesting();
    // Every file a test opened is closed again, and its cache freed.
    EXPECT_EQ(BlockCache::BytesInUse(VAR_NODE_CACHE_SIZE), 0u);
  }

  TempDir dir_;
  std::string path_;
};

// --- Two processes --------------------------------------------------------

struct TwoProcessCase {
  const char* name;
  uint32_t cache_bytes;
  uint32_t write_back;
};

class TwoProcessTest : public NodeCacheTest,
                       public ::testing::WithParamInterface<TwoProcessCase> {};

// Parent and child take turns: in each round one writes a batch of random
// inserts and deletes under the exclusive lock, while the other has just
// read under a shared lock (filling its cache with nodes the writer is about
// to change) and reads again after it. Both apply every batch to their own
// model (the batches come from one seed), and every read is checked against
// it. A cache vouched for across scopes by a header the other process did
// not change, or kept after its change, shows as a wrong read.
TEST_P(TwoProcessTest, AlternatingScopesAgreeWithTheModel) {
  const TwoProcessCase& c = GetParam();
  SetVar(VAR_NODE_CACHE_SIZE, c.cache_bytes);
  SetVar(VAR_WRITE_BACK, c.write_back);
  constexpr int kRounds = 40;
  constexpr int kBatch = 60;
  const uint32_t seed = 20261216;
  std::printf("seed %u\n", seed);
  Channel channel;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  const bool parent = pid != 0;
  auto tell = [&](char m) { parent ? channel.TellChild(m) : channel.TellParent(m); };
  auto hear = [&] { return parent ? channel.FromChild() : channel.FromParent(); };
  // A side that fails says so ('x'), so that the other never waits for it.
  auto run = [&]() -> bool {
    Icb icb(kNodeSize);
    if (Open(icb, path_, KES_OPEN_SHARE_DENY_NONE) != 0) return false;
    std::mt19937 ops(seed);                       // the batches: the same on both sides
    std::mt19937 reads(seed + (parent ? 1 : 2));  // each side's own lookups
    Model model;
    auto read_scope = [&] {
      if (KesLockIx4File(icb.get(), LOCK_SHARED, 0xFFFFFFFFu) != 0) return false;
      uint32_t end = 0;
      const bool walk_ok = Walk(icb.get(), &end) == model &&
                           (end == DBE_END_OF_INDEX || (model.empty() && end != 0));
      if (!walk_ok) ADD_FAILURE() << "walk differs from the model";
      const bool ok = walk_ok && LookupsAgree(&reads, model, icb.get(), 50);
      return KesUnlockIx4File(icb.get()) == 0 && ok;
    };
    for (int round = 0; round < kRounds; ++round) {
      if ((round % 2 == 0) == parent) {
        // Write once the reader has filled its cache.
        if (hear() != 'r') return false;
        if (KesLockIx4File(icb.get(), 0, 0xFFFFFFFFu) != 0) return false;
        for (int i = 0; i < kBatch; ++i) {
          const Change change = NextChange(&ops, model);
          if (Apply(change, icb.get()) != 0) return false;
          Apply(change, &model);
        }
        if (KesUnlockIx4File(icb.get()) != 0) return false;
        tell('w');
      } else {
        if (!read_scope()) return false;
        tell('r');
        if (hear() != 'w') return false;
        for (int i = 0; i < kBatch; ++i) Apply(NextChange(&ops, model), &model);
        if (!read_scope()) return false;
      }
    }
    return KesIx4CloseFile(icb.get()) == 0;
  };
  const bool ok = run();
  if (!ok) tell('x');
  if (!parent) _exit(ok ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(ok) << "the parent saw a wrong read";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw a wrong read";
}

INSTANTIATE_TEST_SUITE_P(Modes, TwoProcessTest,
                         ::testing::Values(TwoProcessCase{"Off", 0, 0},
                                           TwoProcessCase{"Large", 4u << 20, 0},
                                           TwoProcessCase{"Tiny", 8 * 1024, 0},
                                           TwoProcessCase{"LargeWriteBack", 4u << 20, 1},
                                           TwoProcessCase{"TinyWriteBack", 8 * 1024, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- One process --------------------------------------------------------------

// A cache kept from one lock scope to the next serves the next one without
// a read (but the header's), until another control block changes the file.
TEST_F(NodeCacheTest, KeptAcrossScopesWhileTheHeaderIsUnchanged) {
  Model model = Fill(path_, 400, 1);
  Icb reader(kNodeSize), writer(kNodeSize);
  ASSERT_EQ(Open(reader, path_, KES_OPEN_SHARE_DENY_NONE), 0u);
  ASSERT_EQ(Open(writer, path_, KES_OPEN_SHARE_DENY_NONE), 0u);
  uint32_t end = 0;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(KesLockIx4File(reader.get(), LOCK_SHARED, 0), 0u);
    const KesIoStats before = Stats();
    EXPECT_EQ(Walk(reader.get(), &end), model);
    const KesIoStats after = Stats();
    ASSERT_EQ(KesUnlockIx4File(reader.get()), 0u);
    if (pass == 1) {
      EXPECT_EQ(after.reads - before.reads, 0u) << "a second scope read nodes";
    }
  }
  // Another control block changes the file under its lock.
  ASSERT_EQ(KesLockIx4File(writer.get(), 0, 0), 0u);
  ASSERT_EQ(KesIx4StoreKey(writer.get(), KeyOf(7777).data(), 5), 0u);
  ASSERT_EQ(KesUnlockIx4File(writer.get()), 0u);
  model.emplace(7777, 5);
  ASSERT_EQ(KesLockIx4File(reader.get(), LOCK_SHARED, 0), 0u);
  EXPECT_EQ(Walk(reader.get(), &end), model);
  ASSERT_EQ(KesUnlockIx4File(reader.get()), 0u);
  EXPECT_EQ(KesIx4CloseFile(reader.get()), 0u);
  EXPECT_EQ(KesIx4CloseFile(writer.get()), 0u);
}

// Outside a scope the cache changes nothing: the same calls, the same
// statistics as with it off. Inside, a repeated lookup reads nothing and
// counts every node it visits as a hit.
TEST_F(NodeCacheTest, CallsAndStatisticsInAndOutOfAScope) {
  const Model model = Fill(path_, 400, 2);
  struct Figures {
    uint64_t reads;
    uint32_t node_reads, node_hits;
  };
  auto lookups = [&](uint32_t cache_bytes, bool scope) {
    SetVar(VAR_NODE_CACHE_SIZE, cache_bytes);
    Icb icb(kNodeSize);
    EXPECT_EQ(Open(icb, path_, KES_OPEN_SHARE_DENY_NONE), 0u);
    if (scope) {
      EXPECT_EQ(KesLockIx4File(icb.get(), LOCK_SHARED, 0), 0u);
    }
    const KesIoStats before = Stats();
    for (int round = 0; round < 2; ++round) {
      std::mt19937 again(9);
      EXPECT_TRUE(LookupsAgree(&again, model, icb.get(), 200));
    }
    const KesIoStats after = Stats();
    Figures f{after.reads - before.reads, icb->statNodeReads, icb->statNodeHits};
    if (scope) {
      EXPECT_EQ(KesUnlockIx4File(icb.get()), 0u);
    }
    EXPECT_EQ(KesIx4CloseFile(icb.get()), 0u);
    return f;
  };
  const Figures off = lookups(0, false), on = lookups(4u << 20, false);
  EXPECT_EQ(on.reads, off.reads);
  EXPECT_EQ(on.node_reads, off.node_reads);
  EXPECT_EQ(on.node_hits, off.node_hits);
  const Figures scoped = lookups(4u << 20, true);
  EXPECT_EQ(scoped.node_reads, off.node_reads);
  // The second round of the same lookups is all hits, and the first round
  // reads each node once at most.
  EXPECT_GE(scoped.node_hits, scoped.node_reads / 2);
  EXPECT_LT(scoped.reads, off.reads / 2);
}

// Opened denying writers, the file is the control block's for as long as it
// is open: no lock needed, and nodes it wrote are served without a read.
TEST_F(NodeCacheTest, DenyWriteOpenIsAScope) {
  Model model = Fill(path_, 300, 3);
  Icb icb(kNodeSize);
  ASSERT_EQ(Open(icb, path_, KES_OPEN_SHARE_DENY_WRITE), 0u);
  std::mt19937 rng(4);
  for (int i = 0; i < 200; ++i) {
    const Change c = NextChange(&rng, model);
    ASSERT_EQ(Apply(c, icb.get()), 0u);
    Apply(c, &model);
  }
  const KesIoStats before = Stats();
  uint32_t end = 0;
  EXPECT_EQ(Walk(icb.get(), &end), model);
  EXPECT_EQ(Stats().reads - before.reads, 0u);
  EXPECT_EQ(KesIx4CloseFile(icb.get()), 0u);
  ASSERT_EQ(Open(icb, path_, KES_OPEN_SHARE_DENY_NONE), 0u);
  EXPECT_EQ(Walk(icb.get(), &end), model);
  EXPECT_EQ(KesIx4CloseFile(icb.get()), 0u);
}

// A failed operation (a write that moves half a node, a failed write, a
// failed read) drops what the cache kept: afterwards the control block reads
// exactly what the file holds, as it would with no cache at all.
TEST_F(NodeCacheTest, AFailedOperationLeavesNothingStale) {
  struct Fault {
    const char* name;
    Op op;
    Rc code;
  };
  const Fault kFaults[] = {{"short write", Op::kWrite, Rc{KES_ERROR_HANDLE_DISK_FULL}},
                           {"failed write", Op::kWrite, Rc{KES_ERROR_WRITE_FAULT}},
                           {"failed read", Op::kRead, Rc{KES_ERROR_WRITE_FAULT}}};
  for (const Fault& fault : kFaults) {
    for (uint32_t n = 1;; n += 3) {
      SCOPED_TRACE(std::string(fault.name) + " #" + std::to_string(n));
      TempDir dir;
      const std::string path = dir.File("f.ix4");
      ASSERT_EQ(CreateStandalone(path, kShape), 0u);
      Model model = Fill(path, 300, 5);
      Icb icb(kNodeSize);
      ASSERT_EQ(Open(icb, path, KES_OPEN_SHARE_DENY_NONE), 0u);
      ASSERT_EQ(KesLockIx4File(icb.get(), 0, 0), 0u);
      uint32_t end = 0;
      ASSERT_EQ(Walk(icb.get(), &end), model);  // fills the cache
      FaultEnv env;
      bool failed = false;
      {
        ScopedEnv scoped(&env);
        env.FailAt(fault.op, n, fault.code);
        std::mt19937 rng(6);
        for (int i = 0; i < 150 && !failed; ++i) {
          const Change c = NextChange(&rng, model);
          if (Apply(c, icb.get()) != 0) {
            failed = true;
          } else {
            Apply(c, &model);
          }
        }
      }
      if (!failed) {
        EXPECT_EQ(KesUnlockIx4File(icb.get()), 0u);
        EXPECT_EQ(KesIx4CloseFile(icb.get()), 0u);
        break;
      }
      // What the control block reads now, through the cache, and what it
      // reads once nothing is cached.
      uint32_t cached_end = 0, plain_end = 0;
      const std::vector<Entry> cached = WalkForward(icb.get(), &cached_end);
      DiscardNodeCache(icb.get());
      const std::vector<Entry> plain = WalkForward(icb.get(), &plain_end);
      EXPECT_EQ(cached, plain);
      EXPECT_EQ(cached_end, plain_end);
      // With the fault lifted the scope ends and the file closes.
      EXPECT_EQ(KesUnlockIx4File(icb.get()), 0u);
      EXPECT_EQ(KesIx4CloseFile(icb.get()), 0u);
    }
  }
}

// However many indexes are open and busy, the caches together stay within
// the variable.
TEST_F(NodeCacheTest, MemoryStaysWithinTheVariable) {
  constexpr uint32_t kBudget = 48 * 1024;
  SetVar(VAR_NODE_CACHE_SIZE, kBudget);
  BlockCache::ResetPeak(VAR_NODE_CACHE_SIZE);
  constexpr int kFiles = 3;
  std::vector<std::string> paths;
  std::vector<Icb> icbs;
  std::vector<Model> models(kFiles);
  for (int f = 0; f < kFiles; ++f) {
    paths.push_back(dir_.File("m" + std::to_string(f) + ".ix4"));
    ASSERT_EQ(CreateStandalone(paths.back(), kShape), 0u);
    icbs.emplace_back(kNodeSize);
  }
  for (int f = 0; f < kFiles; ++f) {
    ASSERT_EQ(Open(icbs[f], paths[f], KES_OPEN_SHARE_DENY_WRITE), 0u);
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    const int f = static_cast<int>(rng() % kFiles);
    const Change c = NextChange(&rng, models[f]);
    ASSERT_EQ(Apply(c, icbs[f].get()), 0u);
    Apply(c, &models[f]);
    ASSERT_LE(BlockCache::BytesInUse(VAR_NODE_CACHE_SIZE), kBudget);
  }
  for (int f = 0; f < kFiles; ++f) {
    uint32_t end = 0;
    EXPECT_EQ(Walk(icbs[f].get(), &end), models[f]);
    EXPECT_EQ(KesIx4CloseFile(icbs[f].get()), 0u);
  }
  EXPECT_LE(BlockCache::PeakBytes(VAR_NODE_CACHE_SIZE), kBudget);
  EXPECT_GT(BlockCache::PeakBytes(VAR_NODE_CACHE_SIZE), 0u);
  EXPECT_EQ(BlockCache::BytesInUse(VAR_NODE_CACHE_SIZE), 0u);
}

// Write-back changes when nodes reach the file, not what the file holds at
// the end of each scope: byte for byte the file write-through leaves, and
// with fewer writes.
TEST_F(NodeCacheTest, WriteBackLeavesTheSameFileWithFewerWrites) {
  uint64_t writes[2] = {0, 0};
  std::vector<uint8_t> files[2];
  for (uint32_t write_back : {0u, 1u}) {
    SetVar(VAR_WRITE_BACK, write_back);
    TempDir dir;
    const std::string path = dir.File("wb.ix4");
    ASSERT_EQ(CreateStandalone(path, kShape), 0u);
    Icb icb(kNodeSize);
    ASSERT_EQ(Open(icb, path, KES_OPEN_SHARE_DENY_NONE), 0u);
    Model model;
    std::mt19937 rng(8);
    const KesIoStats before = Stats();
    for (int scope = 0; scope < 10; ++scope) {
      ASSERT_EQ(KesLockIx4File(icb.get(), 0, 0), 0u);
      for (int i = 0; i < 150; ++i) {
        const Change c = NextChange(&rng, model);
        ASSERT_EQ(Apply(c, icb.get()), 0u);
        Apply(c, &model);
      }
      ASSERT_EQ(KesUnlockIx4File(icb.get()), 0u);
    }
    writes[write_back] = Stats().writes - before.writes;
    ASSERT_EQ(KesIx4CloseFile(icb.get()), 0u);
    files[write_back] = ReadWholeFile(path);
  }
  EXPECT_EQ(files[0], files[1]);
  EXPECT_LT(writes[1] * 3, writes[0]) << writes[1] << " vs " << writes[0];
}

// A writer killed inside a write-back scope: with room for every change
// nothing reached the file, which is as before; when held nodes had to be
// written early, the incomplete-update mark is set and the next lock says so.
TEST_F(NodeCacheTest, AKilledWriteBackScopeLeavesTheFileAsItWasOrMarked) {
  SetVar(VAR_WRITE_BACK, 1);
  for (uint32_t cache_bytes : {4u << 20, 8u * 1024}) {
    SCOPED_TRACE(cache_bytes);
    SetVar(VAR_NODE_CACHE_SIZE, cache_bytes);
    TempDir dir;
    const std::string path = dir.File("k.ix4");
    ASSERT_EQ(CreateStandalone(path, kShape), 0u);
    const Model model = Fill(path, 300, 10);
    const std::vector<uint8_t> before = ReadWholeFile(path);
    Channel channel;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Icb icb(kNodeSize);
      Model mine = model;
      std::mt19937 rng(11);
      bool ok =
          Open(icb, path, KES_OPEN_SHARE_DENY_NONE) == 0 && KesLockIx4File(icb.get(), 0, 0) == 0;
      for (int i = 0; ok && i < 400; ++i) {
        const Change c = NextChange(&rng, mine);
        ok = Apply(c, icb.get()) == 0;
        Apply(c, &mine);
      }
      channel.TellParent(ok ? 'k' : 'x');
      pause();
      _exit(0);
    }
    // The child is killed whatever it answered: a failed child left
    // waiting would hold the test up.
    const char reply = channel.FromChild();
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(reply, 'k');
    // The mark reached the file before the first node was held: every open
    // sees it, readers read, and no writer writes through it.
    Icb icb(kNodeSize);
    ASSERT_EQ(Open(icb, path, KES_OPEN_SHARE_DENY_NONE), DBE_UNFINISHED_UPDATE);
    ASSERT_EQ(KesLockIx4File(icb.get(), LOCK_SHARED, 0), 0u);
    if (cache_bytes > 1u << 20) {
      std::vector<uint8_t> marked = before;
      marked[offsetof(Ix4Header, stateFlags)] |= IX4_STATE_UNFINISHED;
      EXPECT_EQ(ReadWholeFile(path), marked);
      uint32_t end = 0;
      EXPECT_EQ(Walk(icb.get(), &end), model);
    }
    EXPECT_EQ(KesUnlockIx4File(icb.get()), 0u);
    EXPECT_EQ(KesLockIx4File(icb.get(), 0, 0), DBE_UNFINISHED_UPDATE);
    EXPECT_EQ(KesIx4CloseFile(icb.get()), DBE_UNFINISHED_UPDATE);
  }
}

// --- The mapping --------------------------------------------------------

// In a scope the nodes come from a shared mapping of the file: even a cache
// too small for the tree reads no node with a read call. Where the platform
// refuses to map, the same walk reads through the cache and the file, and
// gives the same entries.
TEST_F(NodeCacheTest, AScopeReadsThroughTheMappingOrWithoutIt) {
  const Model model = Fill(path_, 2000, 14);
  SetVar(VAR_NODE_CACHE_SIZE, 8 * 1024);
  struct Case {
    const char* name;
    bool allow;       // the platform maps
    bool refuse_1st;  // ... but refuses the first mapping
  };
  constexpr Case kCases[] = {
      {"mapped", true, false}, {"first mapping refused", true, true}, {"no mapping", false, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultEnv env;
    ScopedEnv scoped(&env);
    env.AllowMaps(c.allow);
    if (c.refuse_1st) env.FailAt(Op::kMap, 1, KES_ERROR_NOT_ENOUGH_MEMORY);
    Icb icb(kNodeSize);
    ASSERT_EQ(Open(icb, path_, KES_OPEN_SHARE_DENY_NONE), 0u);
    for (int scope = 0; scope < 2; ++scope) {
      ASSERT_EQ(KesLockIx4File(icb.get(), LOCK_SHARED, 0), 0u);
      const uint32_t reads_before = env.Calls(Op::kRead);
      uint32_t end = 0;
      EXPECT_EQ(Walk(icb.get(), &end), model);
      std::mt19937 rng(15);
      EXPECT_TRUE(LookupsAgree(&rng, model, icb.get(), 300));
      const uint32_t reads = env.Calls(Op::kRead) - reads_before;
      ASSERT_EQ(KesUnlockIx4File(icb.get()), 0u);
      // A refused mapping is asked for again at the next scope.
      const bool mapped = c.allow && !(c.refuse_1st && scope == 0);
      if (mapped) {
        EXPECT_EQ(reads, 0u) << "scope " << scope;
      } else {
        EXPECT_GT(reads, 100u) << "scope " << scope;
      }
    }
    EXPECT_EQ(KesIx4CloseFile(icb.get()), 0u);
  }
}

// Nodes written in a scope are read back right through the mapping: the
// file grows past the length mapped at the scope's start, write-through
// and write-back alike, and another block sees every change afterwards.
TEST_F(NodeCacheTest, NodesWrittenInAMappedScopeReadBackRight) {
  for (uint32_t write_back : {0u, 1u}) {
    SCOPED_TRACE(write_back);
    SetVar(VAR_WRITE_BACK, write_back);
    TempDir dir;
    const std::string path = dir.File("grow.ix4");
    ASSERT_EQ(CreateStandalone(path, kShape), 0u);
    Model model = Fill(path, 100, 16);
    Icb icb(kNodeSize);
    ASSERT_EQ(Open(icb, path, KES_OPEN_SHARE_DENY_NONE), 0u);
    std::mt19937 rng(17);
    for (int scope = 0; scope < 4; ++scope) {
      ASSERT_EQ(KesLockIx4File(icb.get(), 0, 0), 0u);
      for (int i = 0; i < 600; ++i) {
        const Change c = NextChange(&rng, model);
        ASSERT_EQ(Apply(c, icb.get()), 0u);
        Apply(c, &model);
        if (i % 100 == 0) {
          ASSERT_TRUE(LookupsAgree(&rng, model, icb.get(), 20));
        }
      }
      uint32_t end = 0;
      EXPECT_EQ(Walk(icb.get(), &end), model);
      ASSERT_EQ(KesUnlockIx4File(icb.get()), 0u);
    }
    EXPECT_EQ(KesIx4CloseFile(icb.get()), 0u);
    Icb other(kNodeSize);
    ASSERT_EQ(Open(other, path, KES_OPEN_SHARE_DENY_NONE), 0u);
    uint32_t end = 0;
    EXPECT_EQ(Walk(other.get(), &end), model);
    EXPECT_EQ(KesIx4CloseFile(other.get()), 0u);
  }
}

// Another program, heeding neither locks nor share modes, cuts the file
// short between two scopes (or, for a deny-write open, before a header
// re-read). The next scope measures the file before it reads through the
// mapping: the walk fails with a code instead of faulting on a page past
// the end. Run in a child, so that a fault would show as its signal.
TEST_F(NodeCacheTest, AFileCutShortBetweenScopesGivesACodeNotAFault) {
  struct Case {
    const char* name;
    uint32_t share;
    bool lock;
  };
  constexpr Case kCases[] = {{"lock scopes", KES_OPEN_SHARE_DENY_NONE, true},
                             {"deny-write open, header re-read", KES_OPEN_SHARE_DENY_WRITE, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("cut.ix4");
    ASSERT_EQ(CreateStandalone(path, kShape), 0u);
    const Model model = Fill(path, 3000, 18);
    Channel channel;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Icb icb(kNodeSize);
      bool ok = Open(icb, path, c.share) == 0;
      uint32_t end = 0, normal_end = 0;
      if (ok && c.lock) ok = KesLockIx4File(icb.get(), LOCK_SHARED, 0) == 0;
      ok = ok && Walk(icb.get(), &normal_end) == model;
      if (ok && c.lock) ok = KesUnlockIx4File(icb.get()) == 0;
      channel.TellParent(ok ? 'k' : 'x');
      (void)channel.FromParent();  // the file is cut now
      if (c.lock) {
        ok = ok && KesLockIx4File(icb.get(), LOCK_SHARED, 0) == 0;
      } else {
        ok = ok && KesIx4ReadHeader(icb.get()) == 0;
      }
      // The root lies past the new end: a read call answers, short.
      const Model seen = Walk(icb.get(), &end);
      ok = ok && end != normal_end && end != 0 && seen != model;
      _exit(ok ? 0 : 1);
    }
    ASSERT_EQ(channel.FromChild(), 'k');
    ASSERT_EQ(::truncate(path.c_str(), IX4_HEADER_SIZE + kNodeSize), 0);
    channel.TellChild('g');
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A file closed behind the control block's back (its handle closed
// directly) leaves its cache registered under the handle number; the next
// open of that number, even by the same block at the same address, must not
// find it.
TEST_F(NodeCacheTest, AReusedHandleNeverServesAnEarlierFilesNodes) {
  const std::string other = dir_.File("other.ix4");
  ASSERT_EQ(CreateStandalone(other, kShape), 0u);
  const Model first = Fill(path_, 200, 12);
  const Model second = Fill(other, 200, 13);
  ASSERT_NE(first, second);
  Icb icb(kNodeSize);
  ASSERT_EQ(Open(icb, path_, KES_OPEN_SHARE_DENY_WRITE), 0u);
  uint32_t end = 0;
  ASSERT_EQ(Walk(icb.get(), &end), first);  // cached
  const uint32_t handle = icb->handle;
  uint32_t closing = handle;
  ASSERT_EQ(KesCloseFile(&closing, nullptr), 0u);
  std::memset(icb.get(), 0, KES_ICB_SIZE(kNodeSize));
  icb->header.nodeSize = kNodeSize;
  ASSERT_EQ(Open(icb, other, KES_OPEN_SHARE_DENY_WRITE), 0u);
  ASSERT_EQ(icb->handle, handle) << "the test needs the handle number reused";
  EXPECT_EQ(Walk(icb.get(), &end), second);
  EXPECT_EQ(KesIx4CloseFile(icb.get()), 0u);
}

}  // namespace
}  // namespace kes::testing
