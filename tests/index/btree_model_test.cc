// Randomized model test of the B-tree: random inserts, deletes, finds,
// equal-or-greater / equal-or-lesser searches and short walks through the
// key access operations, checked one by one against a std::multiset; after
// every batch the verifier must pass, both full walks must equal the model,
// and a close and reopen must give the same content.
//
// Replay: KES_SEED=<seed printed by the failing case>; longer runs:
// KES_MODEL_OPS=<operations per case>.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/index_fixture.h"
#include "support/cache_mode.h"

namespace kes::testing {
namespace {

// Applies one random sequence of operations to an index file and to an ordered in-memory model,
// which predicts the return code and landing entry of the calls. The fixture creates the file for
// one combination of node size, key length, record order and merging, and its helpers turn a
// search into the model entries that may answer it. The model changes only after the index has
// returned the expected code, so the two stay in step until the first mismatch ends the case.
// Stores, deletes and searches also leave a position in the index, and short steps from it are
// compared with the neighbours in the model.
struct ModelParam {
  uint32_t node_size;
  uint32_t key_length;
  bool recno_order;
  bool no_merge;
};

// Printed by its fields: the default would print the struct's padding too.
void PrintTo(const ModelParam& p, std::ostream* os) {
  *os << p.node_size << "/" << p.key_length << (p.recno_order ? "/recno" : "")
      << (p.no_merge ? "/no-merge" : "");
}

// The test library accepts only letters, digits and underscores here, and each name must be
// unique, so this cannot reuse the slashes of PrintTo. 512, 10, true, true gives
// Node512Key10RecnoNoMerge.
std::string ParamName(const ::testing::TestParamInfo<ModelParam>& info) {
  const ModelParam& p = info.param;
  return "Node" + std::to_string(p.node_size) + "Key" + std::to_string(p.key_length) +
         (p.recno_order ? "Recno" : "") + (p.no_merge ? "NoMerge" : "");
}

// Text that is not a number yields 0, not the fallback, which stands in only when the variable is
// unset.
uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

class BtreeModelTest : public TempDirTest, public ::testing::WithParamInterface<ModelParam> {
 protected:
  // Must order entries as the index does. Without recno, entries with the same key are equivalent
  // whatever their record numbers, so find and lower_bound on the model go by key alone.
  struct Less {
    bool recno;
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.first != b.first) return a.first < b.first;  // bytewise: key type 1
      return recno && a.second < b.second;
    }
  };
  using Model = std::multiset<Entry, Less>;

  void SetUp() override {
    const ModelParam& p = GetParam();
    shape_ = {.node_size = p.node_size,
              .key_length = p.key_length,
              .recno_order = p.recno_order,
              .flags = p.no_merge ? INDEX_NO_MERGE : 0u};
    path_ = File("m.ix4");
    ASSERT_EQ(CreateStandalone(path_, shape_), 0u);
    Reopen();
  }
  void TearDown() override {
    if (icb_ != nullptr && (*icb_)->handle != 0) {
      EXPECT_EQ(KesIx4CloseFile(icb_->get()), 0u);
    }
  }
  void Reopen() {
    if (icb_ != nullptr && (*icb_)->handle != 0) {
      ASSERT_EQ(KesIx4CloseFile(icb_->get()), 0u);
    }
    // A new control block replaces the old one, so no position or buffered node carries over into
    // the checks that follow.
    icb_ = std::make_unique<Icb>(shape_.node_size);
    ASSERT_EQ(OpenStandalone(*icb_, path_, shape_, path_.c_str(), TestShareMode()), 0u);
  }
  IndexControlBlock* b() { return icb_->get(); }

  // The key of value v: its big-endian bytes, then a pattern of v.
  std::vector<uint8_t> MakeKey(uint32_t v) const {
    const uint32_t k = shape_.key_length;
    std::vector<uint8_t> key(k);
    // The general loop would store v >> 8 in a single byte, which is 0 for all 256 values used
    // with this length.
    if (k == 1) {
      key[0] = static_cast<uint8_t>(v);
      return key;
    }
    // Two leading big-endian bytes keep keys distinct and in numeric order for v below 65536. With
    // v = 300 the key starts 01 2C, and the next byte is 300 * 31 + 2 = 9302, cut to 0x56.
    for (uint32_t i = 0; i < k; ++i) {
      key[i] = i < 2 ? static_cast<uint8_t>(v >> (8 * (1 - i))) : static_cast<uint8_t>(v * 31 + i);
    }
    return key;
  }

  // Entries whose key equals `key`.
  std::pair<Model::iterator, Model::iterator> SameKey(Model& m, const std::vector<uint8_t>& key) {
    // Stored record numbers start at 1, so 0 sorts before every entry of the key. For an absent
    // key both iterators are the place where it would go.
    auto lo = m.lower_bound({key, 0});
    auto hi = lo;
    while (hi != m.end() && hi->first == key) ++hi;
    return {lo, hi};
  }
  // Exact entry of a search (key, rec): under RECNO_ORDER with a nonzero
  // record number that pair, else any entry with the key.
  bool HasMatch(Model& m, const Entry& e) {
    if (shape_.recno_order && e.second != 0) return m.find(e) != m.end();
    auto [lo, hi] = SameKey(m, e.first);
    return lo != hi;
  }
  bool IsMatch(const Entry& search, const Entry& got) {
    return got.first == search.first &&
           (!shape_.recno_order || search.second == 0 || got.second == search.second);
  }
  // First entry above the search, once no entry matches it.
  Model::iterator Above(Model& m, const Entry& e) {
    // With no match left, lower_bound is the first greater entry: (K,5) and (K,7) searched for
    // (K,6) give (K,7). The result may be end().
    if (shape_.recno_order && e.second != 0) return m.lower_bound(e);
    return SameKey(m, e.first).second;
  }

  // Steps `steps` times from the model entry `at` (in the index too) and
  // compares each landing.
  void Walk(Model& m, Model::iterator at, int steps, std::mt19937& rng) {
    std::vector<uint8_t> key = at->first;
    uint32_t rec = at->second;
    for (int s = 0; s < steps; ++s) {
      const bool forward = (rng() & 1) != 0;
      // The call comes before the model is asked about an end, so stepping off either end is
      // tested too and finishes the walk.
      uint32_t rc =
          forward ? KesIx4NextKey(b(), key.data(), &rec) : KesIx4PrevKey(b(), key.data(), &rec);
      if (forward) {
        auto next = std::next(at);
        if (next == m.end()) {
          ASSERT_EQ(rc, DBE_END_OF_INDEX);
          return;
        }
        at = next;
      } else {
        if (at == m.begin()) {
          ASSERT_EQ(rc, DBE_TOP_OF_INDEX);
          return;
        }
        at = std::prev(at);
      }
      ASSERT_EQ(rc, 0u);
      ASSERT_EQ(key, at->first);
      ASSERT_EQ(rec, at->second);
    }
  }

  // Structure and key count are checked before the walks, which rely on a sound tree.
  void CheckWhole(Model& m) {
    ASSERT_NO_FATAL_FAILURE(ExpectSound(b()));
    ASSERT_EQ(b()->header.keyCount, m.size());
    std::vector<Entry> want(m.begin(), m.end());
    uint32_t end = 0;
    std::vector<Entry> forward = WalkForward(b(), &end);
    ASSERT_EQ(end, m.empty() ? DBE_INDEX_EMPTY : DBE_END_OF_INDEX);
    ASSERT_TRUE(forward == want);
    std::vector<Entry> backward = WalkBackward(b(), &end);
    ASSERT_EQ(end, m.empty() ? DBE_INDEX_EMPTY : DBE_TOP_OF_INDEX);
    ASSERT_TRUE(std::vector<Entry>(backward.rbegin(), backward.rend()) == want);
  }

  IndexShape shape_;
  std::string path_;
  std::unique_ptr<Icb> icb_;
};

TEST_P(BtreeModelTest, RandomOperationsMatchTheModel) {
  const ModelParam& p = GetParam();
  const uint32_t base_seed = EnvNumber("KES_SEED", std::random_device{}());
  // The count also decides when inserts give way to churn, so a replay needs the same
  // KES_MODEL_OPS as well as the seed. With 1200 operations, number 400 and a roll of 50 deletes;
  // with 3000 it inserts.
  const uint32_t ops = EnvNumber("KES_MODEL_OPS", p.key_length == 196 ? 2000 : 1200);
  std::printf("[ seed     ] KES_SEED=%u\n", base_seed);
  SCOPED_TRACE("KES_SEED=" + std::to_string(base_seed));
  std::mt19937 rng(base_seed);
  // Small nodes churn a few hundred keys; large ones get thousands first, so
  // that their trees have several levels too.
  const uint32_t values = p.key_length == 1 ? 256 : (p.node_size == 512 ? 400 : 6000);
  // One-byte keys have only 256 values, so 40 record numbers allow 10240 pairs, enough for the
  // larger preload. Longer keys use 3, which makes entries sharing a key common.
  const uint32_t recs = !p.recno_order ? 1000 : (p.key_length == 1 ? 40 : 3);
  const uint32_t preload = p.node_size == 512 ? 150 : 3000;
  // n must not be 0. Taking the remainder keeps a seed's sequence the same across standard
  // libraries, which a library distribution would not promise.
  auto rand = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };

  Model model(Less{p.recno_order});
  const uint32_t k = p.key_length;
  std::vector<uint8_t> key(k);
  uint32_t rec = 0;
  for (uint32_t i = 0; i < preload; ++i) {
    // Braces evaluate left to right, so the key is drawn before the record number; a replay
    // depends on that order.
    Entry e{MakeKey(rand(values)), 1 + rand(recs)};
    const bool exists = HasMatch(model, e);
    ASSERT_EQ(KesIx4StoreKey(b(), e.first.data(), e.second), exists ? DBE_KEY_EXISTS : 0u);
    // A multiset would accept the duplicate, so this guard keeps the model as strict as the index.
    if (!exists) model.insert(e);
  }
  ASSERT_NO_FATAL_FAILURE(CheckWhole(model));
  for (uint32_t op = 0; op < ops; ++op) {
    // Grow first, then churn.
    const uint32_t roll = rand(100);
    // Out of 100 rolls, the first third of the run gives 60 inserts, 35 deletes and 5 searches;
    // later the split is 40, 35 and 25.
    const uint32_t insert_share = op < ops / 3 ? 60 : 40;
    Entry search{MakeKey(rand(values)), 1 + rand(recs)};
    SCOPED_TRACE("operation " + std::to_string(op));
    if (roll < insert_share) {
      const bool exists = HasMatch(model, search);
      ASSERT_EQ(KesIx4StoreKey(b(), search.first.data(), search.second),
                exists ? DBE_KEY_EXISTS : 0u);
      if (exists) continue;
      auto at = model.insert(search);
      // A successful store leaves the position on the new entry, even if nodes were split, and the
      // walk below starts from there.
      ASSERT_EQ(std::vector<uint8_t>(b()->currentKey, b()->currentKey + k), search.first);
      ASSERT_EQ(b()->currentRecord, search.second);
      if (rand(4) == 0) {
        ASSERT_NO_FATAL_FAILURE(Walk(model, at, 1 + rand(3), rng));
      }
    } else if (roll < insert_share + 35) {
      // Eight times in ten a stored entry is chosen, so that deletes mostly hit; the rest try a
      // random one. The empty test also keeps rand from dividing by 0.
      if (!model.empty() && rand(10) < 8) {
        auto it = model.begin();
        std::advance(it, rand(static_cast<uint32_t>(model.size())));
        search = *it;
        if (!p.recno_order) search.second = 1 + rand(recs);  // any record number will do
      }
      const bool exists = HasMatch(model, search);
      ASSERT_EQ(KesIx4DeleteKey(b(), search.first.data(), search.second),
                exists ? 0u : (model.empty() ? DBE_INDEX_EMPTY : DBE_KEY_NOT_FOUND));
      if (!exists) continue;
      // Erasing through an iterator removes one entry. The record number is never 0 here, so under
      // record order find gets the exact pair.
      model.erase(p.recno_order ? model.find(search) : SameKey(model, search.first).first);
      if (model.empty()) continue;
      // The position is the gap the entry left.
      auto above = Above(model, search);
      // Neither neighbour may be skipped: after deleting 20 from 10, 20, 30, next must give 30 and
      // previous must give 10.
      if (rand(2) == 0) {
        uint32_t rc = KesIx4NextKey(b(), key.data(), &rec);
        if (above == model.end()) {
          ASSERT_EQ(rc, DBE_END_OF_INDEX);
        } else {
          ASSERT_EQ(rc, 0u);
          ASSERT_EQ(Entry(key, rec), *above);
        }
      } else {
        uint32_t rc = KesIx4PrevKey(b(), key.data(), &rec);
        if (above == model.begin()) {
          ASSERT_EQ(rc, DBE_TOP_OF_INDEX);
        } else {
          ASSERT_EQ(rc, 0u);
          ASSERT_EQ(Entry(key, rec), *std::prev(above));
        }
      }
    } else {
      if (p.recno_order && rand(2) == 0) search.second = 0;  // any record number
      // The calls overwrite these buffers with the entry found, so search keeps the original for
      // comparison.
      key = search.first;
      rec = search.second;
      const uint32_t kind = rand(3);
      uint32_t rc = kind == 0   ? KesIx4EqualKey(b(), key.data(), &rec)
                    : kind == 1 ? KesIx4EqualOrGreaterKey(b(), key.data(), &rec)
                                : KesIx4EqualOrLesserKey(b(), key.data(), &rec);
      Model::iterator landed;
      if (model.empty()) {
        ASSERT_EQ(rc, DBE_INDEX_EMPTY);
        continue;
      }
      if (HasMatch(model, search)) {
        ASSERT_EQ(rc, 0u);
        ASSERT_TRUE(IsMatch(search, {key, rec}));
        // With record number 0 any entry of the key may answer, so the model is asked for the
        // returned pair instead of predicting it.
        landed = model.find({key, rec});
        ASSERT_TRUE(landed != model.end());
      } else if (kind == 0) {
        ASSERT_EQ(rc, DBE_KEY_NOT_FOUND);
        ASSERT_EQ(key, search.first);  // buffers untouched
        continue;
      } else {
        auto above = Above(model, search);
        if (kind == 1 && above == model.end()) {
          ASSERT_EQ(rc, DBE_END_OF_INDEX);
          continue;
        }
        if (kind == 2 && above == model.begin()) {
          ASSERT_EQ(rc, DBE_TOP_OF_INDEX);
          continue;
        }
        // With keys 10 and 20, a search for 15 has 20 above it: greater lands on 20, lesser on 10.
        // For 25 above is end(), and lesser still lands on 20.
        landed = kind == 1 ? above : std::prev(above);
        ASSERT_EQ(rc, 0u);
        ASSERT_EQ(Entry(key, rec), *landed);
      }
      ASSERT_NO_FATAL_FAILURE(Walk(model, landed, rand(4), rng));
    }
    if ((op + 1) % 150 == 0 || op + 1 == ops) {
      ASSERT_NO_FATAL_FAILURE(CheckWhole(model));
      ASSERT_NO_FATAL_FAILURE(Reopen());
      // The same comparison on the reopened file shows whether the content reached it, apart from
      // what the closed block held.
      ASSERT_NO_FATAL_FAILURE(CheckWhole(model));
    }
  }
}

// Two node sizes, three key lengths and two flags give 24 shapes.
std::vector<ModelParam> AllParams() {
  std::vector<ModelParam> out;
  for (uint32_t node_size : {512u, 2560u}) {
    for (uint32_t key_length : {1u, 10u, 196u}) {
      for (bool recno : {false, true}) {
        for (bool no_merge : {false, true}) out.push_back({node_size, key_length, recno, no_merge});
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Shapes, BtreeModelTest, ::testing::ValuesIn(AllParams()), ParamName);

}  // namespace
}  // namespace kes::testing
