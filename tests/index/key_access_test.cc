// Key access operations: argument checks, read-only blocks, the ends of the
// index, the equal-or searches, stepping with INDEX_RESEEK while another
// control block changes the same file, a standalone index of thousands of
// caller-built keys, and the key of a record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/index_fixture.h"

namespace kes::testing {
namespace {

// Exercises the key operations against real index files in a temp dir. Open creates the file when
// it is missing and adds one more control block per call, so two blocks can share one index, and K
// pads texts to the key length kept in shape_. Some tests install hook functions that count calls
// or inject failures; those keep their state in globals. The two long tests compare the index with
// a std::set or a sorted vector, and call CloseAll before they point path_ at another file.
class KeyAccessTest : public TempDirTest {
 protected:
  void TearDown() override { CloseAll(); }
  // Closes the files before clear() frees the control blocks, so pointers returned by Open are
  // invalid afterwards. Blocks with a zero handle are not closed.
  void CloseAll() {
    for (auto& icb : blocks_) {
      if ((*icb)->handle != 0) {
        EXPECT_EQ(KesIx4CloseFile(icb->get()), 0u);
      }
    }
    blocks_.clear();
  }
  // Creates the index (path_, by default "k.ix4") once and opens one more
  // control block on it.
  IndexControlBlock* Open(const IndexShape& shape) {
    shape_ = shape;
    if (path_.empty()) path_ = File("k.ix4");
    if (!FileExists(path_)) {
      EXPECT_EQ(CreateStandalone(path_, shape), 0u);
    }
    blocks_.push_back(std::make_unique<Icb>(shape.node_size));
    // The block keeps the raw pointer from path_.c_str() as its file name, so path_ must not
    // change while a block is open.
    EXPECT_EQ(OpenStandalone(*blocks_.back(), path_, shape, path_.c_str()), 0u);
    return blocks_.back()->get();
  }
  std::vector<uint8_t> K(const std::string& text) { return Key(text, shape_.key_length); }

  IndexShape shape_;
  std::string path_;
  // Held by pointer so that a control block stays at its address when a later Open grows the
  // vector.
  std::vector<std::unique_ptr<Icb>> blocks_;
};

using KeyOp = uint32_t (*)(IndexControlBlock*, void*, uint32_t*);

TEST_F(KeyAccessTest, NullArgumentsAreRefusedByEveryOperation) {
  IndexControlBlock* b = Open({.key_length = 4});
  std::vector<uint8_t> key = K("abcd");
  uint32_t rec = 1;
  const KeyOp ops[] = {KesIx4EqualKey, KesIx4EqualOrGreaterKey, KesIx4EqualOrLesserKey,
                       KesIx4FirstKey, KesIx4LastKey,           KesIx4NextKey,
                       KesIx4PrevKey};
  for (KeyOp op : ops) {
    EXPECT_EQ(op(nullptr, key.data(), &rec), DBE_NULL_POINTER);
    EXPECT_EQ(op(b, nullptr, &rec), DBE_NULL_POINTER);
    EXPECT_EQ(op(b, key.data(), nullptr), DBE_NULL_POINTER);
  }
  // Store and delete take the record number by value, which leaves two pointers each to check.
  EXPECT_EQ(KesIx4StoreKey(nullptr, key.data(), 1), DBE_NULL_POINTER);
  EXPECT_EQ(KesIx4StoreKey(b, nullptr, 1), DBE_NULL_POINTER);
  EXPECT_EQ(KesIx4DeleteKey(nullptr, key.data(), 1), DBE_NULL_POINTER);
  EXPECT_EQ(KesIx4DeleteKey(b, nullptr, 1), DBE_NULL_POINTER);
  std::vector<uint8_t> record(8);
  EXPECT_EQ(KesIx4KeyForRecord(nullptr, key.data(), 1, record.data()), DBE_NULL_POINTER);
  EXPECT_EQ(KesIx4KeyForRecord(b, nullptr, 1, record.data()), DBE_NULL_POINTER);
  EXPECT_EQ(KesIx4KeyForRecord(b, key.data(), 1, nullptr), DBE_NULL_POINTER);
  // The refused calls must stop before they touch the header, unlike a failed store or delete with
  // valid arguments, which does mark it dirty.
  EXPECT_EQ(b->header.keyCount, 0u);
  EXPECT_EQ(b->flags & INDEX_HEADER_DIRTY, 0u);
}

TEST_F(KeyAccessTest, ReadOnlyRefusesChangesAndLeavesTheHeaderClean) {
  IndexControlBlock* b = Open({.key_length = 4});
  // The file was opened for read and write, so the refusals below come from this flag alone.
  b->flags |= INDEX_READ_ONLY;
  EXPECT_EQ(KesIx4StoreKey(b, K("abcd").data(), 1), DBE_READ_ONLY);
  EXPECT_EQ(KesIx4DeleteKey(b, K("abcd").data(), 1), DBE_READ_ONLY);
  EXPECT_EQ(b->flags & INDEX_HEADER_DIRTY, 0u);
  b->flags &= ~INDEX_READ_ONLY;
  ASSERT_EQ(KesIx4StoreKey(b, K("abcd").data(), 1), 0u);
  // Clears the dirty flag left by the successful store, so that the next check sees only the mark
  // of the failed one.
  ASSERT_EQ(KesIx4FlushHeader(b), 0u);
  // A failed change still marks the header for the next write-back.
  EXPECT_EQ(KesIx4StoreKey(b, K("abcd").data(), 2), DBE_KEY_EXISTS);
  EXPECT_NE(b->flags & INDEX_HEADER_DIRTY, 0u);
  ASSERT_EQ(KesIx4FlushHeader(b), 0u);
  EXPECT_EQ(KesIx4DeleteKey(b, K("zzzz").data(), 2), DBE_KEY_NOT_FOUND);
  EXPECT_NE(b->flags & INDEX_HEADER_DIRTY, 0u);
  EXPECT_EQ(KesIx4DeleteKey(b, K("abcd").data(), 0), DBE_RECORD_NUMBER_ZERO);
}

TEST_F(KeyAccessTest, EndsAndMissingKeys) {
  IndexControlBlock* b = Open({.key_length = 4});
  std::vector<uint8_t> key = K("????");
  uint32_t rec = 77;
  EXPECT_EQ(KesIx4FirstKey(b, key.data(), &rec), DBE_INDEX_EMPTY);
  EXPECT_EQ(KesIx4LastKey(b, key.data(), &rec), DBE_INDEX_EMPTY);
  EXPECT_EQ(key, K("????"));
  EXPECT_EQ(rec, 77u);
  // The gaps between these keys let the searches below land before, between and after entries. All
  // share record 5, so one expected number serves each hit.
  for (const char* k : {"bbbb", "dddd", "ffff"}) ASSERT_EQ(KesIx4StoreKey(b, K(k).data(), 5), 0u);

  ASSERT_EQ(KesIx4LastKey(b, key.data(), &rec), 0u);
  EXPECT_EQ(key, K("ffff"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(KesIx4NextKey(b, key.data(), &rec), DBE_END_OF_INDEX);
    EXPECT_EQ(key, K("ffff"));  // the buffers keep the last key
  }
  // The failed steps past the end did not move the position off "ffff", so stepping back gives
  // "dddd" and not "ffff" again.
  ASSERT_EQ(KesIx4PrevKey(b, key.data(), &rec), 0u);
  EXPECT_EQ(key, K("dddd"));

  struct Case {
    KeyOp op;
    const char* search;
    uint32_t want;
    const char* found;
  };
  const Case cases[] = {
      {KesIx4EqualKey, "cccc", DBE_KEY_NOT_FOUND, "cccc"},
      {KesIx4EqualKey, "dddd", 0, "dddd"},
      {KesIx4EqualOrGreaterKey, "cccc", 0, "dddd"},
      {KesIx4EqualOrGreaterKey, "dddd", 0, "dddd"},
      {KesIx4EqualOrGreaterKey, "gggg", DBE_END_OF_INDEX, "gggg"},
      {KesIx4EqualOrLesserKey, "eeee", 0, "dddd"},
      {KesIx4EqualOrLesserKey, "ffff", 0, "ffff"},
      {KesIx4EqualOrLesserKey, "aaaa", DBE_TOP_OF_INDEX, "aaaa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    key = K(c.search);
    rec = 0;
    EXPECT_EQ(c.op(b, key.data(), &rec), c.want);
    EXPECT_EQ(key, K(c.found));
    // A hit writes the stored record number 5; a miss leaves the 0 set before the call.
    EXPECT_EQ(rec, c.want == 0 ? 5u : 0u);
  }
  // After a missing key the position is its gap: its neighbours follow.
  key = K("cccc");
  ASSERT_EQ(KesIx4EqualKey(b, key.data(), &rec), DBE_KEY_NOT_FOUND);
  ASSERT_EQ(KesIx4NextKey(b, key.data(), &rec), 0u);
  EXPECT_EQ(key, K("dddd"));
  // The step above overwrote the buffer and moved the position to "dddd", so the gap has to be
  // searched again before stepping the other way.
  key = K("cccc");
  ASSERT_EQ(KesIx4EqualKey(b, key.data(), &rec), DBE_KEY_NOT_FOUND);
  ASSERT_EQ(KesIx4PrevKey(b, key.data(), &rec), 0u);
  EXPECT_EQ(key, K("bbbb"));
}

// In this order the record number is part of the search: 0 accepts any entry with the key, while
// another number must match exactly. With 10, 20 and 30 stored, 25 is missing; the next entry up
// is 30 and the next down is 20.
TEST_F(KeyAccessTest, EqualUnderRecordNumberOrder) {
  IndexControlBlock* b = Open({.key_length = 4, .recno_order = true});
  for (uint32_t rec : {30u, 10u, 20u}) ASSERT_EQ(KesIx4StoreKey(b, K("same").data(), rec), 0u);
  std::vector<uint8_t> key = K("same");
  uint32_t rec = 0;
  ASSERT_EQ(KesIx4EqualKey(b, key.data(), &rec), 0u);
  EXPECT_TRUE(rec == 10 || rec == 20 || rec == 30);
  rec = 20;
  ASSERT_EQ(KesIx4EqualKey(b, key.data(), &rec), 0u);
  EXPECT_EQ(rec, 20u);
  rec = 25;
  EXPECT_EQ(KesIx4EqualKey(b, key.data(), &rec), DBE_KEY_NOT_FOUND);
  EXPECT_EQ(rec, 25u);
  ASSERT_EQ(KesIx4EqualOrGreaterKey(b, key.data(), &rec), 0u);
  EXPECT_EQ(rec, 30u);
  // The previous search replaced 25 with 30, so it is set again.
  rec = 25;
  ASSERT_EQ(KesIx4EqualOrLesserKey(b, key.data(), &rec), 0u);
  EXPECT_EQ(rec, 20u);
}

TEST_F(KeyAccessTest, PositioningOperationsSwitchReseekOffForTheirOwnStep) {
  IndexControlBlock* b = Open({.key_length = 4});
  for (const char* k : {"bbbb", "dddd"}) ASSERT_EQ(KesIx4StoreKey(b, K(k).data(), 1), 0u);
  b->flags |= INDEX_RESEEK;
  std::vector<uint8_t> key = K("cccc");
  uint32_t rec = 0;
  ASSERT_EQ(KesIx4EqualOrGreaterKey(b, key.data(), &rec), 0u);
  EXPECT_EQ(key, K("dddd"));
  // The buffer holds "dddd" here. A step that started from the buffer's key could not return
  // "bbbb", so this shows that the first key is found without it.
  ASSERT_EQ(KesIx4FirstKey(b, key.data(), &rec), 0u);
  EXPECT_EQ(key, K("bbbb"));
  ASSERT_EQ(KesIx4LastKey(b, key.data(), &rec), 0u);
  EXPECT_EQ(key, K("dddd"));
  // The caller's flag must be set again once the operations return.
  EXPECT_NE(b->flags & INDEX_RESEEK, 0u);
}

uint32_t g_btm_calls = 0;
uint32_t g_btm_ops[8] = {};
// Counts the call by operation and passes it on, so the index still works. The mask keeps the
// subscript inside the eight counters.
uint32_t CountingBtm(uint32_t op, IndexControlBlock* icb, const void* key, uint32_t rec) {
  ++g_btm_calls;
  ++g_btm_ops[op & 7];
  return KesFuncIx4BTM(op, icb, key, rec);
}
// A null key operand is a request for the high key; only that request fails, and ordinary
// comparisons go to the default function.
int32_t FailingHighKey(IndexControlBlock* icb, const void* a, const void* b, void* high,
                       uint32_t rec_switch) {
  if (a == nullptr || b == nullptr) return static_cast<int32_t>(DBE_NO_KEY_ORDER);
  return KesFuncIx4SortCmp(icb, a, b, high, rec_switch);
}

TEST_F(KeyAccessTest, EveryOperationGoesThroughTheBtreeHook) {
  IndexControlBlock* b = Open({.key_length = 4});
  b->btmHook = CountingBtm;
  g_btm_calls = 0;
  std::fill(std::begin(g_btm_ops), std::end(g_btm_ops), 0u);
  std::vector<uint8_t> key = K("bbbb");
  uint32_t rec = 1;
  ASSERT_EQ(KesIx4StoreKey(b, key.data(), 1), 0u);
  ASSERT_EQ(KesIx4FirstKey(b, key.data(), &rec), 0u);
  ASSERT_EQ(KesIx4LastKey(b, key.data(), &rec), 0u);
  EXPECT_EQ(KesIx4NextKey(b, key.data(), &rec), DBE_END_OF_INDEX);
  EXPECT_EQ(KesIx4PrevKey(b, key.data(), &rec), DBE_TOP_OF_INDEX);
  ASSERT_EQ(KesIx4DeleteKey(b, key.data(), 1), 0u);
  // Six operations make seven calls, because FirstKey takes two: a reset and then a step forward.
  // The two steps that run off the ends are counted as well.
  EXPECT_EQ(g_btm_ops[BTM_INSERT], 1u);
  EXPECT_EQ(g_btm_ops[BTM_RESET], 1u);
  EXPECT_EQ(g_btm_ops[BTM_NEXT], 2u);
  EXPECT_EQ(g_btm_ops[BTM_FIND_OR_PREV], 1u);
  EXPECT_EQ(g_btm_ops[BTM_PREV], 1u);
  EXPECT_EQ(g_btm_ops[BTM_DELETE], 1u);
  EXPECT_EQ(g_btm_calls, 7u);
  // LastKey asks the comparison for the high key first.
  b->sortCompareHook = FailingHighKey;
  // The only key was deleted above, yet the result is the comparison's error and not
  // DBE_INDEX_EMPTY. The unchanged count confirms that the tree was not reached.
  EXPECT_EQ(KesIx4LastKey(b, key.data(), &rec), DBE_NO_KEY_ORDER);
  EXPECT_EQ(g_btm_calls, 7u);
}

uint32_t g_build_calls = 0;
uint32_t g_build_result = 0;
// Writes the key before returning g_build_result, so a filtered record still yields a complete
// key. The record must hold at least keyLength bytes.
uint32_t CopyFirstBytes(IndexControlBlock* icb, void* record, void* key) {
  ++g_build_calls;
  std::memcpy(key, record, icb->header.keyLength);
  return g_build_result;
}

TEST_F(KeyAccessTest, KeyForRecordBuildsAndOptionallyChecks) {
  IndexControlBlock* b = Open({.key_length = 4});
  ASSERT_EQ(KesIx4StoreKey(b, K("abcd").data(), 3), 0u);
  std::vector<uint8_t> key(4), record = K("abcd");
  EXPECT_EQ(KesIx4KeyForRecord(b, key.data(), 3, record.data()), DBE_STANDALONE_INDEX);

  // Bound to a data file (the builder here does not read it).
  std::vector<uint8_t> dcb(KES_DCB_SIZE(0), 0);
  b->dataFile = reinterpret_cast<DataControlBlock*>(dcb.data());
  b->buildKeyHook = CopyFirstBytes;
  b->btmHook = CountingBtm;
  g_btm_calls = 0;
  ASSERT_EQ(KesIx4KeyForRecord(b, key.data(), 0, record.data()), 0u);
  EXPECT_EQ(key, K("abcd"));
  g_build_result = DBE_RECORD_FILTERED;
  EXPECT_EQ(KesIx4KeyForRecord(b, key.data(), 0, record.data()), DBE_RECORD_FILTERED);
  EXPECT_EQ(g_btm_calls, 0u);  // record number 0 never reads the index
  // With a record number the key is looked up; a filtered record still is.
  EXPECT_EQ(KesIx4KeyForRecord(b, key.data(), 3, record.data()), 0u);
  g_build_result = 0;
  EXPECT_EQ(KesIx4KeyForRecord(b, key.data(), 3, record.data()), 0u);
  record = K("zzzz");
  EXPECT_EQ(KesIx4KeyForRecord(b, key.data(), 3, record.data()), DBE_KEY_NOT_FOUND);
  g_build_result = DBE_KEY_BEYOND_RECORD;
  EXPECT_EQ(KesIx4KeyForRecord(b, key.data(), 3, record.data()), DBE_KEY_BEYOND_RECORD);
  // Three lookups: two that found "abcd" and one that missed "zzzz". The builder's
  // DBE_KEY_BEYOND_RECORD came back without a lookup.
  EXPECT_EQ(g_btm_calls, 3u);
  b->dataFile = nullptr;
  EXPECT_EQ(KesIx4KeyForRecord(b, key.data(), 3, record.data()), DBE_NULL_POINTER);
  // The dcb buffer dies with this test body, before TearDown closes the index, so the block must
  // not keep pointing at it.
  b->dataFile = KES_STANDALONE_INDEX;
  g_build_result = 0;
}

// A reader steps through the index with INDEX_RESEEK while a second control
// block on the same file inserts and deletes between its steps. Each step
// re-reads the header (as taking a lock does, which also drops the
// position) and must land on the first key above the last one returned in
// the index as it is now.
TEST_F(KeyAccessTest, ReseekSteppingFollowsChangesMadeBetweenSteps) {
  for (bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    CloseAll();
    const std::string name = backward ? "r2.ix4" : "r1.ix4";
    // An entry takes the key plus 8 bytes, here 204, after 5 bytes at the node's start. A 512-byte
    // node therefore holds two entries, and a few hundred keys already make a deep tree that
    // changes shape often.
    shape_ = {.node_size = 512, .key_length = 196};
    path_ = File(name);
    ASSERT_EQ(CreateStandalone(path_, shape_), 0u);
    IndexControlBlock* writer = Open(shape_);
    IndexControlBlock* reader = Open(shape_);
    reader->flags |= INDEX_RESEEK;

    // A fresh seed varies each run; it is printed and traced so that a failure can be repeated.
    const uint32_t seed = std::random_device{}();
    std::printf("[ seed     ] %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::set<uint32_t> model;
    // Zero padding makes byte order equal numeric order, which lets the std::set predict the walk:
    // 42 becomes "000042" and then blanks. Its record number is 43, so rec - 1 gives the value
    // back.
    auto key_of = [&](uint32_t v) {
      char text[16];
      std::snprintf(text, sizeof text, "%06u", v);
      return K(text);
    };
    for (uint32_t i = 0; i < 200; ++i) {
      uint32_t v = rng() % 1000;
      if (model.insert(v).second) {
        ASSERT_EQ(KesIx4StoreKey(writer, key_of(v).data(), v + 1), 0u);
      }
    }
    ASSERT_EQ(KesIx4FlushHeader(writer), 0u);

    std::vector<uint8_t> key(196);
    uint32_t rec = 0;
    ASSERT_EQ(KesIx4ReadHeader(reader), 0u);
    ASSERT_EQ(backward ? KesIx4LastKey(reader, key.data(), &rec)
                       : KesIx4FirstKey(reader, key.data(), &rec),
              0u);
    uint32_t last = rec - 1;
    uint32_t steps = 0;
    // Each successful step moves strictly one way through values below 1000, so the loop ends
    // despite the changes.
    for (;;) {
      // The writer changes the index, often around the reader's key.
      for (int change = 0; change < 3; ++change) {
        // Half the draws fall within 3 of the last key, modulo 1000. Adding 1000 first avoids
        // going below zero: last 1 with offset -3 gives 998.
        uint32_t v = (rng() % 2 == 0) ? (last + 1000 + (rng() % 7) - 3) % 1000 : rng() % 1000;
        if (model.count(v) != 0 && rng() % 2 == 0) {
          ASSERT_EQ(KesIx4DeleteKey(writer, key_of(v).data(), v + 1), 0u);
          model.erase(v);
        } else if (model.count(v) == 0) {
          ASSERT_EQ(KesIx4StoreKey(writer, key_of(v).data(), v + 1), 0u);
          model.insert(v);
        }
      }
      // The writer's header must reach the file before the reader loads it, or the reader would
      // step through an outdated tree.
      ASSERT_EQ(KesIx4FlushHeader(writer), 0u);
      ASSERT_EQ(KesIx4ReadHeader(reader), 0u);
      // No position is left, so the step has to find its place from the key in the buffer.
      ASSERT_EQ(reader->currentNode, 0u);
      const uint32_t rc = backward ? KesIx4PrevKey(reader, key.data(), &rec)
                                   : KesIx4NextKey(reader, key.data(), &rec);
      if (backward) {
        // lower_bound gives the first value not below last, so its predecessor is the expected key
        // whether or not last was deleted meanwhile.
        auto it = model.lower_bound(last);
        if (it == model.begin()) {
          ASSERT_EQ(rc, DBE_TOP_OF_INDEX);
          break;
        }
        ASSERT_EQ(rc, 0u);
        ASSERT_EQ(rec - 1, *std::prev(it));
      } else {
        auto it = model.upper_bound(last);
        if (it == model.end()) {
          ASSERT_EQ(rc, DBE_END_OF_INDEX);
          break;
        }
        ASSERT_EQ(rc, 0u);
        ASSERT_EQ(rec - 1, *it);
      }
      ASSERT_EQ(key, key_of(rec - 1));
      last = rec - 1;
      ++steps;
    }
    EXPECT_GT(steps, 50u);
    ExpectSound(writer);
  }
}

// A standalone key index holding thousands of caller-built keys (with
// RECNO_ORDER: each key under several record numbers), found one by one and
// walked in order both ways.
TEST_F(KeyAccessTest, StandaloneIndexOfThousandsOfKeys) {
  for (bool recno : {false, true}) {
    SCOPED_TRACE(recno ? "recno" : "plain");
    CloseAll();
    shape_ = {.node_size = 1024, .key_length = 12, .recno_order = recno};
    path_ = File(recno ? "s2.ix4" : "s1.ix4");
    ASSERT_EQ(CreateStandalone(path_, shape_), 0u);
    IndexControlBlock* b = Open(shape_);
    const uint32_t count = 6000;
    std::vector<Entry> entries;
    for (uint32_t i = 0; i < count; ++i) {
      char text[16];
      // With record numbers, 7919 shares no factor with 2000, so each key occurs three times: i =
      // 1, 2001 and 4001 all give "key0001919", under records 2, 2002 and 4002. Otherwise the
      // products are distinct, and the largest, 47506081, still fits in 12 bytes.
      std::snprintf(text, sizeof text, "key%07u", recno ? (i * 7919) % (count / 3) : i * 7919);
      entries.emplace_back(K(text), recno ? 1 + i : 0);  // record number 0 is allowed here
    }
    std::shuffle(entries.begin(), entries.end(), std::mt19937(12345));
    for (const Entry& e : entries) ASSERT_EQ(KesIx4StoreKey(b, e.first.data(), e.second), 0u);
    EXPECT_EQ(KesIx4StoreKey(b, entries[17].first.data(), entries[17].second), DBE_KEY_EXISTS);
    // Reopening makes the checks below work on what was stored in the file.
    ASSERT_EQ(KesIx4CloseFile(b), 0u);
    b = Open(shape_);
    ExpectSound(b);
    // Pairs sort by key bytes and then by record number, which is the index's own order.
    std::sort(entries.begin(), entries.end());
    uint32_t end = 0;
    std::vector<Entry> forward = WalkForward(b, &end);
    EXPECT_EQ(end, DBE_END_OF_INDEX);
    EXPECT_TRUE(forward == entries);
    std::vector<Entry> backward = WalkBackward(b, &end);
    EXPECT_EQ(end, DBE_TOP_OF_INDEX);
    std::reverse(backward.begin(), backward.end());
    EXPECT_TRUE(backward == entries);
    for (size_t i = 0; i < entries.size(); i += 7) {
      std::vector<uint8_t> key = entries[i].first;
      uint32_t rec = entries[i].second;
      ASSERT_EQ(KesIx4EqualKey(b, key.data(), &rec), 0u);
      ASSERT_EQ(rec, entries[i].second);
    }
    // Delete every other entry and walk again.
    std::vector<Entry> kept;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i % 2 == 0) {
        // Delete refuses record number 0, so the plain index passes 1 although 0 was stored; there
        // the key alone identifies the entry.
        ASSERT_EQ(KesIx4DeleteKey(b, entries[i].first.data(), recno ? entries[i].second : 1), 0u);
      } else {
        kept.push_back(entries[i]);
      }
    }
    ExpectSound(b);
    forward = WalkForward(b, &end);
    EXPECT_TRUE(forward == kept);
  }
}

}  // namespace
}  // namespace kes::testing
