// Shared helpers of the index tests: a standalone key index (key type 1,
// ordered by the default comparison as unsigned bytes over the whole key)
// created and opened in a temp dir, node images built entry by entry, and
// full walks in both directions.
#ifndef KESDB_TESTS_INDEX_INDEX_FIXTURE_H_
#define KESDB_TESTS_INDEX_INDEX_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "index/btree.h"
#include "index/verify.h"
#include "kesdb32.h"
#include "os/byte_order.h"
#include "support/temp_dir.h"

namespace kes::testing {

// A key of `length` bytes: `text` then blanks.
inline std::vector<uint8_t> Key(const std::string& text, uint32_t length) {
  std::vector<uint8_t> key(length, ' ');
  std::memcpy(key.data(), text.data(), std::min<size_t>(text.size(), length));
  return key;
}

// An index control block with room for one node, cleared as a caller must.
class Icb {
 public:
  explicit Icb(uint32_t node_size) : bytes_(KES_ICB_SIZE(node_size), 0) {
    get()->header.nodeSize = node_size;
  }
  IndexControlBlock* get() { return reinterpret_cast<IndexControlBlock*>(bytes_.data()); }
  IndexControlBlock* operator->() { return get(); }

 private:
  std::vector<uint8_t> bytes_;
};

struct IndexShape {
  uint32_t node_size = 512;
  uint32_t key_length = 10;
  bool recno_order = false;
  uint32_t flags = 0;  // INDEX_* flags for the control block
};

inline uint32_t StandaloneKeyFlags(const IndexShape& shape) {
  return KEYTYPE_BYTES | (shape.key_length << KEYFLAG_KEY_LENGTH_SHIFT) |
         (shape.recno_order ? KEYFLAG_RECNO_ORDER : 0u);
}

inline uint32_t CreateStandalone(const std::string& path, const IndexShape& shape) {
  char expression[] = "KEY";
  return KesIx4CreateFile(shape.node_size, StandaloneKeyFlags(shape), 850, 1, nullptr, expression,
                          KES_STANDALONE_INDEX, path.c_str(), nullptr, 0, nullptr);
}

// Fills a block for `path` and opens it (shared, so that two blocks may
// hold one file).
inline uint32_t OpenStandalone(Icb& icb, const std::string& path, const IndexShape& shape,
                               const char* name_storage,
                               uint32_t share = KES_OPEN_SHARE_DENY_NONE) {
  icb->dataFile = KES_STANDALONE_INDEX;
  icb->fileName = name_storage;
  icb->openMode = share | KES_OPEN_ACCESS_READWRITE;
  (void)path;
  uint32_t rc = KesIx4OpenFile(icb.get(), 0);
  icb->flags |= shape.flags;
  return rc;
}

// Node image builder: count, child 0, then (key, record, right child).
class NodeImage {
 public:
  NodeImage(uint32_t node_size, uint32_t key_length) : bytes_(node_size, 0), k_(key_length) {}
  NodeImage& Child0(uint32_t child) {
    StoreLE32(bytes_.data() + 1, child);
    return *this;
  }
  NodeImage& Add(const std::vector<uint8_t>& key, uint32_t rec, uint32_t right = 0) {
    uint8_t* e = bytes_.data() + 5 + count_ * (k_ + 8);
    std::memcpy(e, key.data(), k_);
    StoreLE32(e + k_, rec);
    StoreLE32(e + k_ + 4, right);
    bytes_[0] = static_cast<uint8_t>(++count_);
    return *this;
  }
  // A free node: count 0, next link, "AVL".
  static std::vector<uint8_t> Free(uint32_t node_size, uint32_t next) {
    std::vector<uint8_t> b(node_size, 0);
    StoreLE32(b.data() + 1, next);
    b[5] = 0x41;
    b[6] = 0x56;
    b[7] = 0x4C;
    return b;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t k_;
  uint32_t count_ = 0;
};

// Node `n` of the file at `path`.
inline std::vector<uint8_t> NodeBytes(const std::string& path, uint32_t node_size, uint32_t n) {
  std::vector<uint8_t> file = ReadWholeFile(path);
  size_t at = IX4_HEADER_SIZE + static_cast<size_t>(n - 1) * node_size;
  if (file.size() < at + node_size) return {};
  return std::vector<uint8_t>(file.begin() + static_cast<ptrdiff_t>(at),
                              file.begin() + static_cast<ptrdiff_t>(at + node_size));
}

// The file's header as stored.
inline Ix4Header FileHeader(const std::string& path) {
  Ix4Header h{};
  std::vector<uint8_t> file = ReadWholeFile(path);
  if (file.size() >= sizeof h) std::memcpy(&h, file.data(), sizeof h);
  return h;
}

// Replaces the file's header, as another process's write-back would.
inline void WriteFileHeader(const std::string& path, const Ix4Header& h) {
  std::vector<uint8_t> file = ReadWholeFile(path);
  if (file.size() < sizeof h) file.resize(sizeof h);
  std::memcpy(file.data(), &h, sizeof h);
  WriteWholeFile(path, file);
}

using Entry = std::pair<std::vector<uint8_t>, uint32_t>;

// All entries from FirstKey on with NextKey; the walk's end code in *end.
inline std::vector<Entry> WalkForward(IndexControlBlock* icb, uint32_t* end) {
  std::vector<Entry> out;
  const uint32_t k = icb->header.keyLength;
  std::vector<uint8_t> key(k);
  uint32_t rec = 0;
  uint32_t rc = KesIx4FirstKey(icb, key.data(), &rec);
  while (rc == 0) {
    out.emplace_back(key, rec);
    rc = KesIx4NextKey(icb, key.data(), &rec);
  }
  *end = rc;
  return out;
}

inline std::vector<Entry> WalkBackward(IndexControlBlock* icb, uint32_t* end) {
  std::vector<Entry> out;
  const uint32_t k = icb->header.keyLength;
  std::vector<uint8_t> key(k);
  uint32_t rec = 0;
  uint32_t rc = KesIx4LastKey(icb, key.data(), &rec);
  while (rc == 0) {
    out.emplace_back(key, rec);
    rc = KesIx4PrevKey(icb, key.data(), &rec);
  }
  *end = rc;
  return out;
}

// Verifies the index and fails the test with the report on any breach.
inline void ExpectSound(IndexControlBlock* icb) {
  IndexCheckResult check;
  ASSERT_EQ(VerifyIndex(icb, &check), 0u);
  EXPECT_TRUE(check.ok()) << check.Describe();
}

}  // namespace kes::testing

#endif  // KESDB_TESTS_INDEX_INDEX_FIXTURE_H_
