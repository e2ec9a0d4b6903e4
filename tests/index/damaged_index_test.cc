// Damaged index files: each kind of damage gives its code and nothing
// crashes, hangs or writes outside a buffer; the verifier names the node.
// Also replays the index fuzz corpus and a seeded sweep of random damage
// through the fuzz target's body.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "../../fuzz/index_fuzz_body.h"
#include "index/index_fixture.h"

namespace kes::testing {
namespace {

namespace fs = std::filesystem;

class DamagedIndexTest : public TempDirTest {
 protected:
  // A three-level index (4 keys per node) of 60 keys "k000".."k059"; the
  // file is closed, its bytes in good_.
  void SetUp() override {
    path_ = File("d.ix4");
    ASSERT_EQ(CreateStandalone(path_, shape_), 0u);
    Icb icb(shape_.node_size);
    ASSERT_EQ(OpenStandalone(icb, path_, shape_, path_.c_str()), 0u);
    for (uint32_t i = 0; i < 60; ++i) ASSERT_EQ(KesIx4StoreKey(icb.get(), K(i).data(), i + 1), 0u);
    for (uint32_t i = 0; i < 60; i += 9) ASSERT_EQ(KesIx4DeleteKey(icb.get(), K(i).data(), 1), 0u);
    ExpectSound(icb.get());
    root_ = icb->header.rootNode;
    free_ = icb->header.freeList;
    ASSERT_NE(free_, 0u);
    ASSERT_EQ(KesIx4CloseFile(icb.get()), 0u);
    good_ = ReadWholeFile(path_);
  }
  void TearDown() override {
    if (icb_ != nullptr && (*icb_)->handle != 0) (void)KesIx4CloseFile(icb_->get());
  }
  std::vector<uint8_t> K(uint32_t i) {
    char text[8];
    std::snprintf(text, sizeof text, "k%03u", i);
    return Key(text, shape_.key_length);
  }
  size_t NodeAt(uint32_t n) const { return IX4_HEADER_SIZE + (n - 1) * shape_.node_size; }
  // Writes `bytes` and opens them.
  uint32_t OpenBytes(const std::vector<uint8_t>& bytes) {
    WriteWholeFile(path_, bytes);
    icb_ = std::make_unique<Icb>(shape_.node_size);
    return OpenStandalone(*icb_, path_, shape_, path_.c_str());
  }
  IndexControlBlock* b() { return icb_->get(); }
  // The first child pointer of the root that leads somewhere.
  uint32_t RootChildOffset() const {
    for (uint32_t i = 0; i <= good_[NodeAt(root_)]; ++i) {
      size_t at = NodeAt(root_) + 1 + i * (shape_.key_length + 8);
      if (LoadLE32(good_.data() + at) != 0) return static_cast<uint32_t>(at);
    }
    return 0;
  }
  std::string Verify() {
    IndexCheckResult check;
    EXPECT_EQ(VerifyIndex(b(), &check), 0u);
    return check.Describe();
  }

  IndexShape shape_{.node_size = 512, .key_length = 100};
  std::string path_;
  std::vector<uint8_t> good_;
  uint32_t root_ = 0;
  uint32_t free_ = 0;
  std::unique_ptr<Icb> icb_;
};

TEST_F(DamagedIndexTest, NodeCountsOutOfRange) {
  for (uint8_t count : {uint8_t{0}, uint8_t{5}, uint8_t{255}}) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> bytes = good_;
    bytes[NodeAt(root_)] = count;
    ASSERT_EQ(OpenBytes(bytes), 0u);
    std::vector<uint8_t> key = K(30);
    uint32_t rec = 0;
    EXPECT_EQ(KesIx4EqualKey(b(), key.data(), &rec), DBE_BAD_NODE_COUNT);
    EXPECT_EQ(KesIx4FirstKey(b(), key.data(), &rec), DBE_BAD_NODE_COUNT);
    EXPECT_EQ(KesIx4LastKey(b(), key.data(), &rec), DBE_BAD_NODE_COUNT);
    EXPECT_EQ(KesIx4StoreKey(b(), K(100).data(), 1), DBE_BAD_NODE_COUNT);
    EXPECT_NE(Verify().find("node " + std::to_string(root_) + ": entry count"), std::string::npos);
    ASSERT_EQ(KesIx4CloseFile(b()), 0u);
  }
}

TEST_F(DamagedIndexTest, ChildPointersPastTheFileOrInACycle) {
  const uint32_t at = RootChildOffset();
  ASSERT_NE(at, 0u);
  struct Case {
    uint32_t child;
    uint32_t want;
    const char* breach;
  };
  const Case cases[] = {
      {200, KES_ERROR_HANDLE_EOF, "child pointer past the end of the file"},
      {0xFFFFFFFFu, KES_ERROR_HANDLE_EOF, "child pointer past the end of the file"},
      {root_, DBE_PATH_TOO_DEEP, "node reached twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child);
    std::vector<uint8_t> bytes = good_;
    StoreLE32(bytes.data() + at, c.child);
    ASSERT_EQ(OpenBytes(bytes), 0u);
    uint32_t end = 0;
    WalkForward(b(), &end);
    EXPECT_EQ(end, c.want);
    WalkBackward(b(), &end);
    EXPECT_TRUE(end == c.want || end == DBE_TOP_OF_INDEX) << end;
    EXPECT_NE(Verify().find(c.breach), std::string::npos) << Verify();
    ASSERT_EQ(KesIx4CloseFile(b()), 0u);
  }
}

// One changed byte in a leaf: a child pointer that leads back up the tree
// or into the leaf itself. A walk through it would meet keys it has passed;
// stepping on from its position or finding the caller's key again first
// (INDEX_RESEEK), every walk ends with a code within as many steps as the
// index has keys, and never hands out a key out of order.
TEST_F(DamagedIndexTest, WalksThroughABadChildPointerEnd) {
  const size_t slot = shape_.key_length + 8;  // child, key, record number
  const uint32_t mid = LoadLE32(good_.data() + NodeAt(root_) + 1);
  const uint32_t leaf = LoadLE32(good_.data() + NodeAt(mid) + 1);
  ASSERT_NE(leaf, 0u);
  ASSERT_EQ(LoadLE32(good_.data() + NodeAt(leaf) + 1), 0u);
  ASSERT_LT(root_ | mid | leaf, 256u);                  // each fits the pointer's low byte
  const uint32_t keys = LoadLE32(good_.data() + 0x0C);  // keyCount
  for (uint32_t target : {root_, mid, leaf}) {
    for (uint32_t child = 0; child < good_[NodeAt(leaf)] + 1u; ++child) {
      for (bool reseek : {false, true}) {
        for (bool forward : {true, false}) {
          SCOPED_TRACE("child " + std::to_string(child) + " of the leaf -> node " +
                       std::to_string(target) + (reseek ? ", reseek" : "") +
                       (forward ? ", forward" : ", backward"));
          std::vector<uint8_t> bytes = good_;
          bytes[NodeAt(leaf) + 1 + child * slot] = static_cast<uint8_t>(target);
          ASSERT_EQ(OpenBytes(bytes), 0u);
          if (reseek) b()->flags |= INDEX_RESEEK;
          std::vector<uint8_t> key(shape_.key_length), last;
          uint32_t rec = 0;
          uint32_t rc = forward ? KesIx4FirstKey(b(), key.data(), &rec)
                                : KesIx4LastKey(b(), key.data(), &rec);
          uint32_t steps = 0;
          for (; rc == 0 && steps <= 4 * keys; ++steps) {
            if (!last.empty()) {
              EXPECT_EQ(forward ? key > last : key < last, true) << "key out of order";
            }
            last = key;
            rc = forward ? KesIx4NextKey(b(), key.data(), &rec)
                         : KesIx4PrevKey(b(), key.data(), &rec);
          }
          EXPECT_NE(rc, 0u) << "the walk did not end";
          EXPECT_LE(steps, keys + 1);
          EXPECT_TRUE(rc == DBE_END_OF_INDEX || rc == DBE_TOP_OF_INDEX || rc == DBE_BAD_POSITION ||
                      rc == DBE_PATH_TOO_DEEP)
              << rc;
          ASSERT_EQ(KesIx4CloseFile(b()), 0u);
        }
      }
    }
  }
}

TEST_F(DamagedIndexTest, FreeChainWithoutItsMarkOrLooping) {
  // The head of the chain lost its mark: the next new node is refused.
  std::vector<uint8_t> bytes = good_;
  bytes[NodeAt(free_) + 6] = 'X';
  ASSERT_EQ(OpenBytes(bytes), 0u);
  EXPECT_NE(Verify().find("free node without its mark"), std::string::npos);
  uint32_t rc = 0;
  for (uint32_t i = 100; i < 160 && rc == 0; ++i) rc = KesIx4StoreKey(b(), K(i).data(), 1);
  EXPECT_EQ(rc, DBE_BAD_FREE_NODE);
  ASSERT_EQ(KesIx4CloseFile(b()), 0u);

  // A chain that returns to its head: it is taken once, then refused.
  bytes = good_;
  StoreLE32(bytes.data() + NodeAt(free_) + 1, free_);
  ASSERT_EQ(OpenBytes(bytes), 0u);
  EXPECT_NE(Verify().find("free chain returns to a node already on it"), std::string::npos);
  rc = 0;
  for (uint32_t i = 100; i < 200 && rc == 0; ++i) rc = KesIx4StoreKey(b(), K(i).data(), 1);
  EXPECT_EQ(rc, DBE_BAD_FREE_NODE);
  ASSERT_EQ(KesIx4CloseFile(b()), 0u);

  // A free chain that points into the tree.
  bytes = good_;
  StoreLE32(bytes.data() + 0x10, root_);
  ASSERT_EQ(OpenBytes(bytes), 0u);
  EXPECT_NE(Verify().find("node both in the tree and on the free chain"), std::string::npos);
}

TEST_F(DamagedIndexTest, UnreferencedNodes) {
  // The header skips the head of the free chain: that node is lost space.
  std::vector<uint8_t> bytes = good_;
  StoreLE32(bytes.data() + 0x10, LoadLE32(bytes.data() + NodeAt(free_) + 1));
  ASSERT_EQ(OpenBytes(bytes), 0u);
  EXPECT_NE(Verify().find("node neither in the tree nor on the free chain"), std::string::npos);
  ASSERT_EQ(KesIx4CloseFile(b()), 0u);

  // The same node with count 0 and zeros from byte 5 is what a rebuild
  // leaves of a dissolved node: dead space, counted apart, not a breach.
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(NodeAt(free_) + 5),
            bytes.begin() + static_cast<std::ptrdiff_t>(NodeAt(free_) + shape_.node_size), 0);
  ASSERT_EQ(OpenBytes(bytes), 0u);
  IndexCheckResult check;
  ASSERT_EQ(VerifyIndex(b(), &check), 0u);
  EXPECT_TRUE(check.ok()) << check.Describe();
  EXPECT_EQ(check.dead_nodes, 1u);
}

TEST_F(DamagedIndexTest, HeaderDamage) {
  struct Case {
    uint32_t offset;
    uint32_t value;
    uint32_t want;
  };
  const Case cases[] = {
      {0x00, 0, DBE_BAD_SIGNATURE},    {0x04, 1024, DBE_BAD_NODE_SIZE},
      {0x08, 0, DBE_NO_ROOT},          {0x18, 0, DBE_BAD_KEY_LENGTH},
      {0x18, 400, DBE_BAD_KEY_LENGTH}, {0x1C, 255, DBE_BAD_NODE_COUNT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> bytes = good_;
    StoreLE32(bytes.data() + c.offset, c.value);
    EXPECT_EQ(OpenBytes(bytes), c.want);
    EXPECT_EQ(b()->handle, 0u);
  }
  // A short file: the header cannot be read.
  EXPECT_EQ(OpenBytes(std::vector<uint8_t>(good_.begin(), good_.begin() + 700)),
            KES_ERROR_HANDLE_EOF);
  // Counts that disagree with the tree are found by the verifier.
  std::vector<uint8_t> bytes = good_;
  StoreLE32(bytes.data() + 0x0C, LoadLE32(bytes.data() + 0x0C) + 3);
  StoreLE32(bytes.data() + 0x14, LoadLE32(bytes.data() + 0x14) + 2);
  ASSERT_EQ(OpenBytes(bytes), 0u);
  const std::string report = Verify();
  EXPECT_NE(report.find("entries in the tree"), std::string::npos) << report;
  EXPECT_NE(report.find("nextNode"), std::string::npos) << report;
}

// A header whose nextNode lies past the end of the file: the insert that
// would append there is refused before it writes anything, instead of
// leaving a hole in the file; nextNode at the file's end is the normal case.
TEST_F(DamagedIndexTest, NextNodePastTheFileRefusesAppends) {
  const uint32_t file_nodes =
      static_cast<uint32_t>((good_.size() - IX4_HEADER_SIZE) / shape_.node_size);
  struct Case {
    uint32_t next_node;
    uint32_t want;
  };
  const Case cases[] = {
      {file_nodes + 1, 0},
      {file_nodes + 2, KES_ERROR_HANDLE_EOF},
      {1000000, KES_ERROR_HANDLE_EOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next_node);
    std::vector<uint8_t> bytes = good_;
    StoreLE32(bytes.data() + 0x10, 0);  // no free list: a split must append
    StoreLE32(bytes.data() + 0x14, c.next_node);
    ASSERT_EQ(OpenBytes(bytes), 0u);
    // Four keys per node: some insert of these splits a leaf.
    uint32_t rc = 0;
    for (uint32_t i = 0; rc == 0 && i < 6; ++i) {
      rc = KesIx4StoreKey(b(), K(100 + i).data(), 100 + i);
    }
    EXPECT_EQ(rc, c.want);
    EXPECT_EQ(KesIx4CloseFile(b()), 0u);
    const uintmax_t length = fs::file_size(path_);
    if (c.want == 0) {
      EXPECT_GT(length, good_.size());
    } else {
      EXPECT_EQ(length, good_.size());
    }
  }
  // An empty index whose header names nodes it does not have: the first
  // key's root is not appended after them either.
  std::vector<uint8_t> empty(good_.begin(), good_.begin() + IX4_HEADER_SIZE);
  for (uint32_t at : {0x08u, 0x0Cu, 0x10u}) StoreLE32(empty.data() + at, 0);
  StoreLE32(empty.data() + 0x14, 50);
  ASSERT_EQ(OpenBytes(empty), 0u);
  EXPECT_EQ(KesIx4StoreKey(b(), K(1).data(), 1), KES_ERROR_HANDLE_EOF);
  EXPECT_EQ(KesIx4CloseFile(b()), 0u);
  EXPECT_EQ(fs::file_size(path_), uintmax_t{IX4_HEADER_SIZE});
}

TEST_F(DamagedIndexTest, VerifierNamesOrderBreaches) {
  std::vector<uint8_t> bytes = good_;
  // Swap the first two keys of the root.
  uint8_t* first = bytes.data() + NodeAt(root_) + 5;
  std::swap_ranges(first, first + shape_.key_length, first + shape_.key_length + 8);
  ASSERT_EQ(OpenBytes(bytes), 0u);
  const std::string report = Verify();
  EXPECT_NE(report.find("node " + std::to_string(root_) + ": entries 0 and 1 out of order"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("not below the parent's entry"), std::string::npos) << report;
}

fs::path CorpusDir() { return fs::path(KES_SOURCE_DIR) / "fuzz" / "corpus" / "index_btree"; }

TEST(IndexFuzzCorpusTest, Replay) {
  ASSERT_TRUE(fs::is_directory(CorpusDir()));
  size_t replayed = 0;
  for (const auto& entry : fs::directory_iterator(CorpusDir())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    uint32_t code = 0;
    EXPECT_TRUE(fuzz::FuzzIndexFile(bytes.data(), bytes.size(), &code))
        << entry.path() << " gave " << code;
    ++replayed;
  }
  EXPECT_GT(replayed, 0u);
}

// Random damage to a sound index: a few bytes of its nodes, or of the
// header fields the tree keeps. KES_SEED replays a run.
TEST_F(DamagedIndexTest, RandomDamageGivesCodesOnly) {
  const char* text = std::getenv("KES_SEED");
  const uint32_t seed = text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10))
                                        : std::random_device{}();
  std::printf("[ seed     ] KES_SEED=%u\n", seed);
  SCOPED_TRACE("KES_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  const uint32_t header_fields[] = {0x08, 0x0C, 0x10, 0x14};
  for (int round = 0; round < 150; ++round) {
    std::vector<uint8_t> bytes = good_;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < changes; ++c) {
      if (rng() % 5 == 0) {
        const uint32_t field = header_fields[rng() % 4];
        const uint32_t values[] = {0,          1, root_, free_, static_cast<uint32_t>(rng() % 40),
                                   0xFFFFFFFFu};
        StoreLE32(bytes.data() + field, values[rng() % 6]);
      } else {
        size_t at = IX4_HEADER_SIZE + rng() % (bytes.size() - IX4_HEADER_SIZE);
        bytes[at] = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 16 : rng());
      }
    }
    SCOPED_TRACE(round);
    uint32_t code = 0;
    ASSERT_TRUE(fuzz::FuzzIndexFile(bytes.data(), bytes.size(), &code)) << "gave " << code;
  }
}

}  // namespace
}  // namespace kes::testing
