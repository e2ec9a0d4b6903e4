// The B-tree manager: exact node bytes of inserts, splits, successor
// deletion, merges and the free chain; operation codes; positions at the
// ends; the path bound; the lock-region bound; the key transform hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/vars.h"
#include "index/index_fixture.h"
#include "support/fault_env.h"

namespace kes::testing {
namespace {

class BtreeTest : public TempDirTest {
 protected:
  void TearDown() override { Close(); }
  void Close() {
    if (icb_ != nullptr && (*icb_)->handle != 0) (void)KesIx4CloseFile(icb_->get());
  }
  // Creates and opens a standalone index with `shape` as `name`.
  void Open(const IndexShape& shape, const std::string& name = "t.ix4") {
    Close();
    shape_ = shape;
    path_ = File(name);
    ASSERT_EQ(CreateStandalone(path_, shape), 0u);
    icb_ = std::make_unique<Icb>(shape.node_size);
    ASSERT_EQ(OpenStandalone(*icb_, path_, shape, path_.c_str()), 0u);
  }
  IndexControlBlock* b() { return icb_->get(); }
  std::vector<uint8_t> K(const std::string& text) { return Key(text, shape_.key_length); }
  uint32_t Insert(const std::string& text, uint32_t rec) {
    return KesFuncIx4BTM(BTM_INSERT, b(), K(text).data(), rec);
  }
  uint32_t Delete(const std::string& text, uint32_t rec) {
    return KesFuncIx4BTM(BTM_DELETE, b(), K(text).data(), rec);
  }
  std::vector<uint8_t> Node(uint32_t n) { return NodeBytes(path_, shape_.node_size, n); }
  NodeImage Image() { return NodeImage(shape_.node_size, shape_.key_length); }
  std::string Current() { return std::string(reinterpret_cast<const char*>(b()->currentKey), 1); }

  IndexShape shape_;
  std::string path_;
  std::unique_ptr<Icb> icb_;
};

TEST_F(BtreeTest, TwoEntriesInOneNodeHaveTheDocumentedBytes) {
  Open({.node_size = 512, .key_length = 2});
  ASSERT_EQ(Insert("BB", 2), 0u);
  ASSERT_EQ(Insert("AA", 1), 0u);
  std::vector<uint8_t> want =
      Hex("02 00 00 00 00 41 41 01 00 00 00 00 00 00 00 42"
          "42 02 00 00 00 00 00 00 00");
  want.resize(512, 0);
  EXPECT_EQ(Node(1), want) << ToHex(Node(1));
  EXPECT_EQ(b()->header.rootNode, 1u);
  EXPECT_EQ(b()->header.keyCount, 2u);
  EXPECT_EQ(b()->header.nextNode, 2u);
  EXPECT_EQ(b()->header.maxKeysPerNode, 50u);
}

// Two entries per node: the third key splits, the successor replaces an
// inner key, the emptied node goes to the free chain and is reused.
TEST_F(BtreeTest, SplitSuccessorDeleteAndFreeNodeReuseWriteExactNodes) {
  Open({.node_size = 512, .key_length = 196});
  ASSERT_EQ(b()->header.maxKeysPerNode, 2u);
  ASSERT_EQ(Insert("A", 1), 0u);
  ASSERT_EQ(Insert("B", 2), 0u);
  ASSERT_EQ(Insert("C", 3), 0u);
  EXPECT_EQ(b()->statSplits, 1u);
  EXPECT_EQ(Node(1), Image().Add(K("A"), 1).bytes());
  EXPECT_EQ(Node(2), Image().Add(K("C"), 3).bytes());
  EXPECT_EQ(Node(3), Image().Child0(1).Add(K("B"), 2, 2).bytes());
  EXPECT_EQ(b()->header.rootNode, 3u);
  EXPECT_EQ(Current(), "C");  // the new entry, re-found after the split
  EXPECT_EQ(b()->currentRecord, 3u);

  // B is inside the tree: its successor C takes its place, node 2 empties.
  ASSERT_EQ(Delete("B", 2), 0u);
  EXPECT_EQ(Node(3), Image().Child0(1).Add(K("C"), 3, 0).bytes());
  const std::vector<uint8_t> freed = Node(2);
  EXPECT_EQ(freed, NodeImage::Free(512, 0));
  EXPECT_EQ(std::vector<uint8_t>(freed.begin(), freed.begin() + 8), Hex("00 00 00 00 00 41 56 4C"));
  EXPECT_EQ(b()->header.freeList, 2u);
  EXPECT_EQ(b()->header.keyCount, 2u);
  EXPECT_EQ(b()->statFreedNodes, 1u);
  // The position is the gap B left: after A, before C.
  EXPECT_NE(b()->positionState & POS_GAP, 0u);
  EXPECT_EQ(b()->currentNode, 1u);
  EXPECT_EQ(b()->currentIndex, 1);
  ExpectSound(b());

  ASSERT_EQ(Insert("D", 4), 0u);  // into the root's gap after C
  ASSERT_EQ(Insert("E", 5), 0u);  // splits the root; the new sibling reuses node 2
  EXPECT_EQ(b()->header.freeList, 0u);
  EXPECT_EQ(Node(3), Image().Child0(1).Add(K("C"), 3, 0).bytes());
  EXPECT_EQ(Node(2), Image().Add(K("E"), 5).bytes());
  EXPECT_EQ(Node(4), Image().Child0(3).Add(K("D"), 4, 2).bytes());
  EXPECT_EQ(b()->header.rootNode, 4u);
  EXPECT_EQ(b()->header.nextNode, 5u);
  ExpectSound(b());
}

// Four entries per node: deleting from a half-empty node merges it with its
// sibling and the separator; the root so emptied is freed.
TEST_F(BtreeTest, MergeCollapsesTheRootAndChainsBothFreedNodes) {
  Open({.node_size = 512, .key_length = 100});
  ASSERT_EQ(b()->header.maxKeysPerNode, 4u);
  for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(Insert(std::string(1, char('A' + i)), i + 1), 0u);
  EXPECT_EQ(Node(1), Image().Add(K("A"), 1).Add(K("B"), 2).bytes());
  EXPECT_EQ(Node(2), Image().Add(K("D"), 4).Add(K("E"), 5).bytes());
  EXPECT_EQ(Node(3), Image().Child0(1).Add(K("C"), 3, 2).bytes());

  ASSERT_EQ(Delete("E", 5), 0u);
  EXPECT_EQ(Node(1), Image().Add(K("A"), 1).Add(K("B"), 2).Add(K("C"), 3).Add(K("D"), 4).bytes());
  EXPECT_EQ(Node(2), NodeImage::Free(512, 0));
  EXPECT_EQ(Node(3), NodeImage::Free(512, 2));
  EXPECT_EQ(b()->header.rootNode, 1u);
  EXPECT_EQ(b()->header.freeList, 3u);
  EXPECT_EQ(b()->header.keyCount, 4u);
  EXPECT_EQ(b()->statFreedNodes, 2u);
  // The gap after D, where E was.
  EXPECT_EQ(b()->currentNode, 1u);
  EXPECT_EQ(b()->currentIndex, 4);
  ExpectSound(b());
}

TEST_F(BtreeTest, NoMergeLeavesTheHalfEmptyNode) {
  Open({.node_size = 512, .key_length = 100, .flags = INDEX_NO_MERGE});
  for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(Insert(std::string(1, char('A' + i)), i + 1), 0u);
  ASSERT_EQ(Delete("E", 5), 0u);
  EXPECT_EQ(Node(2), Image().Add(K("D"), 4).bytes());
  EXPECT_EQ(b()->header.rootNode, 3u);
  EXPECT_EQ(b()->header.freeList, 0u);
  ExpectSound(b());
}

TEST_F(BtreeTest, OperationCodeUsesTheLowByteOnly) {
  Open({.node_size = 512, .key_length = 1});
  ASSERT_EQ(Insert("A", 1), 0u);
  ASSERT_EQ(Insert("C", 3), 0u);
  b()->bufferedNode = 1;
  EXPECT_EQ(KesFuncIx4BTM(7, b(), K("A").data(), 1), DBE_BAD_BTREE_OPERATION);
  EXPECT_EQ(KesFuncIx4BTM(0xFF, b(), K("A").data(), 1), DBE_BAD_BTREE_OPERATION);
  EXPECT_EQ(b()->bufferedNode, 1u);                            // refused before the operation runs
  ASSERT_EQ(KesFuncIx4BTM(0x106, b(), K("B").data(), 1), 0u);  // as BTM_FIND_OR_PREV
  EXPECT_EQ(Current(), "A");
  ASSERT_EQ(KesFuncIx4BTM(0x1003, b(), K("C").data(), 0), 0u);  // as BTM_FIND
  EXPECT_EQ(Current(), "C");
}

TEST_F(BtreeTest, EmptyIndexAnswersEmptyAndInsertMakesTheRoot) {
  Open({.node_size = 512, .key_length = 1});
  for (uint32_t op : {BTM_FIND, BTM_NEXT, BTM_PREV, BTM_FIND_OR_PREV}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(KesFuncIx4BTM(op, b(), K("A").data(), 1), DBE_INDEX_EMPTY);
  }
  EXPECT_EQ(Delete("A", 1), DBE_INDEX_EMPTY);
  EXPECT_EQ(KesFuncIx4BTM(BTM_RESET, b(), nullptr, 0), 0u);
  ASSERT_EQ(Insert("A", 1), 0u);
  EXPECT_EQ(b()->header.rootNode, 1u);
  EXPECT_EQ(b()->currentNode, 1u);
  EXPECT_EQ(b()->positionState & POS_GAP, 0u);
}

TEST_F(BtreeTest, EndsKeepThePositionOnTheLastAndFirstEntry) {
  Open({.node_size = 512, .key_length = 196});
  for (const char* k : {"A", "B", "C", "D", "E", "F", "G"}) ASSERT_EQ(Insert(k, 1), 0u);
  ASSERT_EQ(KesFuncIx4BTM(BTM_FIND, b(), K("G").data(), 0), 0u);
  EXPECT_EQ(KesFuncIx4BTM(BTM_NEXT, b(), nullptr, 0), DBE_END_OF_INDEX);
  EXPECT_EQ(KesFuncIx4BTM(BTM_NEXT, b(), nullptr, 0), DBE_END_OF_INDEX);
  ASSERT_EQ(KesFuncIx4BTM(BTM_PREV, b(), nullptr, 0), 0u);
  EXPECT_EQ(Current(), "F");

  ASSERT_EQ(KesFuncIx4BTM(BTM_FIND, b(), K("A").data(), 0), 0u);
  EXPECT_EQ(KesFuncIx4BTM(BTM_PREV, b(), nullptr, 0), DBE_TOP_OF_INDEX);
  EXPECT_EQ(KesFuncIx4BTM(BTM_PREV, b(), nullptr, 0), DBE_TOP_OF_INDEX);
  ASSERT_EQ(KesFuncIx4BTM(BTM_NEXT, b(), nullptr, 0), 0u);
  EXPECT_EQ(Current(), "B");

  // From no position: NEXT lands on the first entry, PREV reports the top
  // and lands there too.
  ASSERT_EQ(KesFuncIx4BTM(BTM_RESET, b(), nullptr, 0), 0u);
  ASSERT_EQ(KesFuncIx4BTM(BTM_NEXT, b(), nullptr, 0), 0u);
  EXPECT_EQ(Current(), "A");
  ASSERT_EQ(KesFuncIx4BTM(BTM_RESET, b(), nullptr, 0), 0u);
  EXPECT_EQ(KesFuncIx4BTM(BTM_PREV, b(), nullptr, 0), DBE_TOP_OF_INDEX);
  ASSERT_EQ(KesFuncIx4BTM(BTM_NEXT, b(), nullptr, 0), 0u);
  EXPECT_EQ(Current(), "B");
}

TEST_F(BtreeTest, RecordNumberRules) {
  Open({.node_size = 512, .key_length = 1, .recno_order = true});
  ASSERT_EQ(Insert("A", 7), 0u);
  ASSERT_EQ(Insert("A", 5), 0u);  // the same key twice under RECNO_ORDER
  EXPECT_EQ(Insert("A", 5), DBE_KEY_EXISTS);
  EXPECT_EQ(Delete("A", 0), DBE_RECORD_NUMBER_ZERO);
  EXPECT_EQ(Delete("A", 6), DBE_KEY_NOT_FOUND);
  ASSERT_EQ(KesFuncIx4BTM(BTM_FIND, b(), K("A").data(), 7), 0u);
  EXPECT_EQ(b()->currentRecord, 7u);
  ASSERT_EQ(KesFuncIx4BTM(BTM_FIND, b(), K("A").data(), 5), 0u);
  EXPECT_EQ(b()->currentRecord, 5u);
  EXPECT_EQ(Node(1), Image().Add(K("A"), 5).Add(K("A"), 7).bytes());
  // Record number 0 is allowed only in a standalone key index.
  EXPECT_EQ(Insert("B", 0), 0u);
  b()->dataFile = reinterpret_cast<DataControlBlock*>(b());  // any bound data file
  EXPECT_EQ(Insert("C", 0), DBE_BAD_RECORD_NUMBER);
  b()->dataFile = KES_STANDALONE_INDEX;

  Open({.node_size = 512, .key_length = 1}, "u.ix4");
  ASSERT_EQ(Insert("A", 7), 0u);
  EXPECT_EQ(Insert("A", 5), DBE_KEY_EXISTS);
  ASSERT_EQ(Delete("A", 99), 0u);  // the key alone selects the entry
  EXPECT_EQ(b()->header.keyCount, 0u);
  EXPECT_EQ(b()->header.rootNode, 0u);
  EXPECT_EQ(b()->currentNode, 0u);
  EXPECT_EQ(b()->header.freeList, 1u);
}

TEST_F(BtreeTest, FindOrPrevWithTheHighKeyLandsOnTheLastEntry) {
  Open({.node_size = 512, .key_length = 10, .recno_order = true});
  for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(Insert("K" + std::to_string(100 + i), i + 1), 0u);
  std::vector<uint8_t> high(200, 0);
  ASSERT_EQ(KesFuncIx4SortCmp(b(), nullptr, nullptr, high.data(), 0), 0);
  ASSERT_EQ(KesFuncIx4BTM(BTM_FIND_OR_PREV, b(), high.data(), 0xFFFFFFFFu), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b()->currentKey), 4), "K139");
  // A stored key equal to the high key is still found, also under a smaller
  // record number.
  ASSERT_EQ(KesFuncIx4BTM(BTM_INSERT, b(), high.data(), 3), 0u);
  ASSERT_EQ(KesFuncIx4BTM(BTM_FIND_OR_PREV, b(), high.data(), 0xFFFFFFFFu), 0u);
  EXPECT_EQ(b()->currentRecord, 3u);
  EXPECT_EQ(b()->currentKey[0], 0xFF);
}

TEST_F(BtreeTest, SixteenthPathEntryIsRefused) {
  Open({.node_size = 512, .key_length = 196});
  // A hand-built chain of 17 nodes, each with one entry and child 0 leading
  // down (keys falling with depth): reaching node 17 needs 16 ancestors on
  // the path.
  const uint32_t depth = 17;
  std::vector<uint8_t> file = ReadWholeFile(path_);
  file.resize(IX4_HEADER_SIZE + depth * 512);
  auto level_key = [&](uint32_t n) { return K(std::string(1, char('z' - n))); };
  for (uint32_t n = 1; n <= depth; ++n) {
    NodeImage img = Image();
    img.Child0(n < depth ? n + 1 : 0).Add(level_key(n), n);
    std::copy(img.bytes().begin(), img.bytes().end(),
              file.begin() + IX4_HEADER_SIZE + (n - 1) * 512);
  }
  WriteWholeFile(path_, file);
  b()->header.rootNode = 1;
  b()->header.keyCount = depth;
  b()->header.nextNode = depth + 1;
  EXPECT_EQ(KesFuncIx4BTM(BTM_FIND, b(), K("A").data(), 0), DBE_PATH_TOO_DEEP);
  EXPECT_EQ(b()->bufferedNode, kNoBufferedNode);
  ASSERT_EQ(KesFuncIx4BTM(BTM_RESET, b(), nullptr, 0), 0u);
  EXPECT_EQ(KesFuncIx4BTM(BTM_FIND, b(), level_key(17).data(), 0), DBE_PATH_TOO_DEEP);
  ASSERT_EQ(KesFuncIx4BTM(BTM_RESET, b(), nullptr, 0), 0u);
  ASSERT_EQ(KesFuncIx4BTM(BTM_FIND, b(), level_key(16).data(), 0), 0u);
  EXPECT_EQ(b()->pathDepth, 15u);
  ASSERT_EQ(KesFuncIx4BTM(BTM_NEXT, b(), nullptr, 0), 0u);  // back up the path
  EXPECT_EQ(b()->currentRecord, 15u);
  ASSERT_EQ(KesFuncIx4BTM(BTM_PREV, b(), nullptr, 0), 0u);
  EXPECT_EQ(b()->currentRecord, 16u);
  EXPECT_EQ(KesFuncIx4BTM(BTM_PREV, b(), nullptr, 0), DBE_PATH_TOO_DEEP);
  // The walk from the first entry needs the 16th entry as well.
  ASSERT_EQ(KesFuncIx4BTM(BTM_RESET, b(), nullptr, 0), 0u);
  EXPECT_EQ(KesFuncIx4BTM(BTM_NEXT, b(), nullptr, 0), DBE_PATH_TOO_DEEP);
  IndexCheckResult check;
  ASSERT_EQ(VerifyIndex(b(), &check), 0u);
  EXPECT_NE(check.Describe().find("node 17: deeper than 16 levels"), std::string::npos)
      << check.Describe();
}

TEST_F(BtreeTest, LockOffsetBoundsNodeOffsets) {
  Open({.node_size = 512, .key_length = 196});
  uint32_t reserve = 0;
  ASSERT_EQ(KesSetVar(&reserve, VAR_SIZE_RESERVE), 0u);
  for (const char* k : {"A", "B", "C"}) ASSERT_EQ(Insert(k, 1), 0u);  // root: node 3 at 2048
  const std::vector<uint8_t> before = ReadWholeFile(path_);
  struct Case {
    uint32_t lock_offset;
    bool half;
    uint32_t reserve;
    uint32_t want;
  };
  const Case cases[] = {
      {2048, false, 0, DBE_SIZE_LIMIT},    {2049, false, 0, 0},
      {4096, true, 0, DBE_SIZE_LIMIT},     {4098, true, 0, 0},
      {8192, false, 6144, DBE_SIZE_LIMIT}, {8192, false, 6143, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock_offset);
    reserve = c.reserve;
    ASSERT_EQ(KesSetVar(&reserve, VAR_SIZE_RESERVE), 0u);
    b()->lockOffset = c.lock_offset;
    b()->flags =
        c.half ? (b()->flags | INDEX_HALF_LOCK_OFFSET) : (b()->flags & ~INDEX_HALF_LOCK_OFFSET);
    ASSERT_EQ(KesFuncIx4BTM(BTM_RESET, b(), nullptr, 0), 0u);
    EXPECT_EQ(KesFuncIx4BTM(BTM_FIND, b(), K("A").data(), 0), c.want);
  }
  EXPECT_EQ(ReadWholeFile(path_), before);
  // A split that needs node 4 (at 2560) stops there; the file does not grow.
  reserve = 0;
  ASSERT_EQ(KesSetVar(&reserve, VAR_SIZE_RESERVE), 0u);
  b()->flags &= ~INDEX_HALF_LOCK_OFFSET;
  b()->lockOffset = 2560;
  ASSERT_EQ(Insert("D", 1), 0u);
  EXPECT_EQ(Insert("E", 1), DBE_SIZE_LIMIT);
  EXPECT_EQ(ReadWholeFile(path_).size(), before.size());
  ResetVarsForTesting();
}

// A transform that adds 1 to every key byte on the way in and takes it off
// on the way out; it refuses keys starting with '!'.
uint32_t ShiftTransform(uint32_t op, IndexControlBlock* icb, void* buffer, uint32_t) {
  auto* p = static_cast<uint8_t*>(buffer);
  if (op == KEYTRANSFORM_ENCODE && p[0] == '!') return 4242;
  for (uint32_t i = 0; i < icb->header.keyLength; ++i) {
    p[i] = static_cast<uint8_t>(op == KEYTRANSFORM_ENCODE ? p[i] + 1 : p[i] - 1);
  }
  return 0;
}

TEST_F(BtreeTest, KeyTransformHookEncodesStoredKeysAndDecodesSearches) {
  Open({.node_size = 512, .key_length = 2});
  b()->keyTransformHook = ShiftTransform;
  EXPECT_EQ(Insert("!x", 1), 4242u);  // refused before anything changes
  EXPECT_EQ(b()->header.rootNode, 0u);
  EXPECT_EQ(b()->header.nextNode, 1u);
  ASSERT_EQ(Insert("AB", 1), 0u);
  ASSERT_EQ(Insert("CD", 2), 0u);
  EXPECT_EQ(Node(1), Image().Add(Key("BC", 2), 1).Add(Key("DE", 2), 2).bytes());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b()->currentKey), 2), "CD");
  ASSERT_EQ(KesFuncIx4BTM(BTM_FIND, b(), K("AB").data(), 0), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b()->currentKey), 2), "AB");
  EXPECT_EQ(Insert("!y", 3), 4242u);
  EXPECT_EQ(b()->header.keyCount, 2u);
  ExpectSound(b());
}

TEST_F(BtreeTest, NullKeyWhereOneIsNeededIsRefused) {
  Open({.node_size = 512, .key_length = 2});
  ASSERT_EQ(Insert("AB", 1), 0u);
  for (uint32_t op : {BTM_INSERT, BTM_DELETE, BTM_FIND, BTM_FIND_OR_PREV}) {
    EXPECT_EQ(KesFuncIx4BTM(op, b(), nullptr, 1), DBE_NULL_POINTER);
  }
  b()->flags |= INDEX_RESEEK;
  EXPECT_EQ(KesFuncIx4BTM(BTM_NEXT, b(), nullptr, 1), DBE_NULL_POINTER);
  b()->flags &= ~INDEX_RESEEK;
  ASSERT_EQ(KesFuncIx4BTM(BTM_RESET, b(), nullptr, 0), 0u);
  EXPECT_EQ(KesFuncIx4BTM(BTM_NEXT, b(), nullptr, 0), 0u);
  EXPECT_EQ(KesFuncIx4BTM(BTM_RESET, nullptr, nullptr, 0), DBE_NULL_POINTER);
}

TEST_F(BtreeTest, StatisticsCountSearchesReadsHitsAndChanges) {
  Open({.node_size = 512, .key_length = 196});
  for (const char* k : {"A", "B", "C"}) ASSERT_EQ(Insert(k, 1), 0u);
  EXPECT_EQ(b()->statInserts, 3u);
  EXPECT_EQ(b()->statSplits, 1u);
  const uint32_t reads = b()->statNodeReads;
  const uint32_t hits = b()->statNodeHits;
  const uint32_t searches = b()->statSearches;
  ASSERT_EQ(KesFuncIx4BTM(BTM_FIND, b(), K("C").data(), 0), 0u);  // shortcut: current node
  EXPECT_EQ(b()->statSearches, searches + 1);
  EXPECT_EQ(b()->statNodeReads, reads + 1);
  EXPECT_EQ(b()->statNodeHits, hits + 1);
  ASSERT_EQ(Delete("A", 1), 0u);
  EXPECT_EQ(b()->statDeletes, 1u);
}

TEST_F(BtreeTest, FailedReadsAndAllocationsLoseNothing) {
  Open({.node_size = 512, .key_length = 196});
  for (uint32_t i = 0; i < 12; ++i) ASSERT_EQ(Insert(std::string(1, char('a' + 2 * i)), i + 1), 0u);
  ASSERT_EQ(KesIx4FlushHeader(b()), 0u);  // releases the work node
  const std::vector<uint8_t> before = ReadWholeFile(path_);
  const Ix4Header header = b()->header;
  FaultEnv env;
  ScopedEnv scoped(&env);

  // No memory for the work node: the insertion changes nothing.
  env.FailAt(Op::kAlloc, 1, KES_ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Insert("b", 99), KES_ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(std::memcmp(&header, &b()->header, sizeof header), 0);
  EXPECT_EQ(ReadWholeFile(path_), before);
  ASSERT_EQ(Insert("b", 99), 0u);
  ASSERT_EQ(Delete("b", 99), 0u);

  // A failed or short read at any step of a search returns its code, drops
  // the cache, and the same search then succeeds.
  for (Rc code : {KES_ERROR_ACCESS_DENIED, KES_ERROR_HANDLE_EOF}) {
    for (uint32_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      ASSERT_EQ(KesFuncIx4BTM(BTM_RESET, b(), nullptr, 0), 0u);
      env.FailAt(Op::kRead, n, code);
      uint32_t rc = KesFuncIx4BTM(BTM_FIND, b(), K("w").data(), 0);
      env.Disarm();
      if (rc == 0) break;
      EXPECT_EQ(rc, code);
      EXPECT_EQ(b()->bufferedNode, kNoBufferedNode);
      ASSERT_EQ(KesFuncIx4BTM(BTM_FIND, b(), K("w").data(), 0), 0u);
      ASSERT_LT(n, 20u);
    }
  }
  ExpectSound(b());
}

TEST_F(BtreeTest, WriteFailureInsideASplitReturnsItsCode) {
  for (uint32_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    Open({.node_size = 512, .key_length = 196}, "w" + std::to_string(n) + ".ix4");
    for (const char* k : {"a", "c", "e", "g", "i", "k", "m", "n", "o", "p"}) {
      ASSERT_EQ(Insert(k, 1), 0u);
    }
    FaultEnv env;
    uint32_t rc;
    {
      ScopedEnv scoped(&env);
      env.FailAt(Op::kWrite, n, KES_ERROR_HANDLE_DISK_FULL);
      rc = Insert("q", 1);  // splits a leaf and its parent: 5 node writes
    }
    if (rc == 0) {
      EXPECT_EQ(n, 6u);
      ExpectSound(b());
      break;
    }
    EXPECT_EQ(rc, KES_ERROR_HANDLE_DISK_FULL);
    EXPECT_EQ(b()->bufferedNode, kNoBufferedNode);
    // The nodes written so far stay; the block still answers with codes.
    uint32_t end = 0;
    WalkForward(b(), &end);
    EXPECT_NE(end, 0u);
    ASSERT_LT(n, 20u);
  }
}

}  // namespace
}  // namespace kes::testing
