// Memo values: the bytes of a stored value, first fit and the free chain,
// reads in pieces, growth in place and moves, truncation, the refusals of
// each operation, damaged files, failing writes during a move, and a
// randomized run against an in-memory model that also accounts for every
// block of the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "data/table_util.h"
#include "frame/vars.h"
#include "kesdb32.h"
#include "os/byte_order.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 8));
  return v;
}

class MemoValueTest : public TempDirTest {
 protected:
  void SetUp() override {
    ResetVarsForTesting();
    Open(512);
  }
  void TearDown() override {
    if (dcb_->handle != 0) {
      dcb_->flags &= ~DATA_READ_ONLY;
      EXPECT_EQ(KesDataCloseFile(dcb_.get()), 0u);
    }
    ResetVarsForTesting();
  }
  void Open(uint32_t block_size) {
    if (dcb_->handle != 0) {
      ASSERT_EQ(KesDataCloseFile(dcb_.get()), 0u);
    }
    std::string name = "t" + std::to_string(block_size) + "_" + std::to_string(opened_++);
    dcb_.SetFile(File(name + ".dbf"));
    memo_path_ = File(name + ".DBT");
    std::vector<FieldDescriptor> fields = {Field("M", 'M', 10)};
    ASSERT_EQ(
        KesDataCreateFile(0x8B | (block_size << 16), 1, fields.data(), dcb_->fileName, 0, nullptr),
        0u);
    dcb_->fieldCount = 1;
    dcb_->kind = 0;
    dcb_->flags = 0;
    ASSERT_EQ(KesDataOpenFile(dcb_.get(), 0), 0u);
  }
  uint32_t Add(const std::vector<uint8_t>& v) {
    uint32_t block = 0;
    EXPECT_EQ(KesMemoAdd(dcb_.get(), uint32_t(v.size()), uint32_t(v.size()), v.data(), &block, 0),
              0u);
    return block;
  }
  std::vector<uint8_t> Get(uint32_t block) {
    uint32_t signature = 0, size = 0;
    EXPECT_EQ(KesMemoGetSize(dcb_.get(), block, &signature, &size), 0u);
    std::vector<uint8_t> v(size);
    uint32_t count = size;
    EXPECT_EQ(KesMemoGet(dcb_.get(), block, 0, &count, v.data()), 0u);
    EXPECT_EQ(count, size);
    return v;
  }
  std::vector<uint8_t> Disk() { return ReadWholeFile(memo_path_); }
  uint32_t DiskU32(size_t offset) { return LoadLE32(Disk().data() + offset); }
  // The {next, size} pair at the start of `block`.
  std::pair<uint32_t, uint32_t> Pair(uint32_t block) {
    std::vector<uint8_t> d = Disk();
    size_t at = 512 + size_t(block - 1) * dcb_->memoHeader.memoBlockSize;
    if (dcb_->memoHeaderSize != 0)
      at = dcb_->memoHeaderSize + size_t(block - 1) * dcb_->memoHeader.memoBlockSize;
    return {LoadLE32(&d[at]), LoadLE32(&d[at + 4])};
  }

  Dcb dcb_{1};
  std::string memo_path_;
  int opened_ = 0;
};

TEST_F(MemoValueTest, TenByteValueBytes) {
  std::vector<uint8_t> v = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Add(v), 1u);
  std::vector<uint8_t> d = Disk();
  ASSERT_EQ(d.size(), 1024u);
  std::vector<uint8_t> want = Hex("FF FF 08 00 12 00 00 00 30 31 32 33 34 35 36 37 38 39");
  want.resize(512, 0);
  EXPECT_EQ(ToHex(std::vector<uint8_t>(d.begin() + 512, d.end())), ToHex(want));
  EXPECT_EQ(DiskU32(0), 2u);  // on disk at once
  EXPECT_EQ(dcb_->memoHeader.memoNextBlock, 2u);
  EXPECT_EQ(dcb_->memoFlags & MEMO_HEADER_DIRTY, MEMO_HEADER_DIRTY);
  EXPECT_EQ(KesMemoReadHeader(dcb_.get()), DBE_HEADER_UNFLUSHED);
  uint32_t signature = 0, size = 0;
  ASSERT_EQ(KesMemoGetSize(dcb_.get(), 1, &signature, &size), 0u);
  EXPECT_EQ(signature, 0x0008FFFFu);
  EXPECT_EQ(size, 10u);
  // Reads at and past the end, and in pieces.
  uint8_t buffer[100];
  uint32_t count = 100;
  EXPECT_EQ(KesMemoGet(dcb_.get(), 1, 10, &count, buffer), DBE_OFFSET_BEYOND_VALUE);
  EXPECT_EQ(count, 0u);
  count = 100;
  ASSERT_EQ(KesMemoGet(dcb_.get(), 1, 5, &count, buffer), 0u);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::string(buffer, buffer + 5), "56789");
}

TEST_F(MemoValueTest, BlocksTakenBySize) {
  EXPECT_EQ(Add(Bytes(504, 1)), 1u);
  EXPECT_EQ(dcb_->memoHeader.memoNextBlock, 2u);
  EXPECT_EQ(Add(Bytes(505, 2)), 2u);
  EXPECT_EQ(dcb_->memoHeader.memoNextBlock, 4u);
  EXPECT_EQ(Disk().size(), 512u * 4);
  EXPECT_EQ(Get(1), Bytes(504, 1));
  EXPECT_EQ(Get(2), Bytes(505, 2));
  // Reads beyond the first 512 bytes go straight to the file.
  std::vector<uint8_t> part(100);
  uint32_t count = 100;
  ASSERT_EQ(KesMemoGet(dcb_.get(), 2, 450, &count, part.data()), 0u);
  EXPECT_EQ(count, 55u);
  std::vector<uint8_t> value = Bytes(505, 2);
  EXPECT_EQ(std::vector<uint8_t>(part.begin(), part.begin() + 55),
            std::vector<uint8_t>(value.begin() + 450, value.end()));
}

TEST_F(MemoValueTest, FirstFitReusesTheChainHeadAndReturnsSurplus) {
  ASSERT_EQ(Add(Bytes(10, 1)), 1u);
  ASSERT_EQ(KesMemoDelete(dcb_.get(), 1), 0u);
  EXPECT_EQ(dcb_->memoHeader.memoNextBlock, 1u);
  EXPECT_EQ(Pair(1), std::make_pair(2u, 1u));
  EXPECT_EQ(Add(Bytes(10, 3)), 1u);
  EXPECT_EQ(dcb_->memoHeader.memoNextBlock, 2u);

  // A three-block area taken by a one-block value: the other two go back.
  ASSERT_EQ(Add(Bytes(1200, 4)), 2u);  // blocks 2..4
  ASSERT_EQ(Add(Bytes(20, 5)), 5u);
  ASSERT_EQ(KesMemoDelete(dcb_.get(), 2), 0u);
  EXPECT_EQ(Pair(2), std::make_pair(6u, 3u));
  EXPECT_EQ(Add(Bytes(30, 6)), 2u);
  EXPECT_EQ(dcb_->memoHeader.memoNextBlock, 3u);
  EXPECT_EQ(Pair(3), std::make_pair(6u, 2u));
  EXPECT_EQ(DiskU32(0), 3u);
  // The surplus serves the next value, which needs both of its blocks.
  EXPECT_EQ(Add(Bytes(600, 7)), 3u);
  EXPECT_EQ(dcb_->memoHeader.memoNextBlock, 6u);
  // Areas too small are passed over; the unlink goes into the previous area.
  ASSERT_EQ(KesMemoDelete(dcb_.get(), 1), 0u);  // area {6, 1} at 1
  EXPECT_EQ(Add(Bytes(700, 8)), 6u);            // extends the file
  EXPECT_EQ(Pair(1), std::make_pair(8u, 1u));
  EXPECT_EQ(Get(2), Bytes(30, 6));
  EXPECT_EQ(Get(3), Bytes(600, 7));
  EXPECT_EQ(Get(5), Bytes(20, 5));
  EXPECT_EQ(Get(6), Bytes(700, 8));
}

TEST_F(MemoValueTest, UpdateInPlaceGrowAndMove) {
  ASSERT_EQ(Add(Bytes(10, 1)), 1u);
  uint32_t block = 1;
  std::vector<uint8_t> v = Bytes(10, 9);
  ASSERT_EQ(KesMemoUpdate(dcb_.get(), &block, 0, 10, v.data()), 0u);
  EXPECT_EQ(block, 1u);
  EXPECT_EQ(Get(1), v);
  // Grow in place to 504 bytes.
  std::vector<uint8_t> more = Bytes(494, 3);
  ASSERT_EQ(KesMemoUpdate(dcb_.get(), &block, 10, 494, more.data()), 0u);
  EXPECT_EQ(block, 1u);
  v.insert(v.end(), more.begin(), more.end());
  EXPECT_EQ(Get(1), v);
  EXPECT_EQ(DiskU32(512 + 4), 512u);
  // One byte more moves the value; block 1 heads the chain.
  uint8_t one = 0x77;
  ASSERT_EQ(KesMemoUpdate(dcb_.get(), &block, 504, 1, &one), 0u);
  EXPECT_EQ(block, 2u);
  v.push_back(one);
  EXPECT_EQ(Get(2), v);
  EXPECT_EQ(dcb_->memoHeader.memoNextBlock, 1u);
  EXPECT_EQ(Pair(1), std::make_pair(4u, 1u));
  // A write past the end leaves a zero gap.
  ASSERT_EQ(KesMemoUpdate(dcb_.get(), &block, 600, 1, &one), 0u);
  EXPECT_EQ(block, 2u);
  v.resize(600, 0);
  v.push_back(one);
  EXPECT_EQ(Get(2), v);
}

TEST_F(MemoValueTest, TruncateReleasesWholeBlocksAsOneArea) {
  ASSERT_EQ(Add(Bytes(1200, 1)), 1u);
  uint32_t block = 1;
  ASSERT_EQ(KesMemoUpdate(dcb_.get(), &block, 0, 100, nullptr), 0u);
  EXPECT_EQ(block, 1u);
  EXPECT_EQ(DiskU32(512 + 4), 108u);
  EXPECT_EQ(dcb_->memoHeader.memoNextBlock, 2u);
  EXPECT_EQ(Pair(2), std::make_pair(4u, 2u));
  EXPECT_EQ(Get(1), Bytes(100, 1));
  // Bytes after the new end are zero to the end of the block.
  std::vector<uint8_t> d = Disk();
  for (size_t i = 512 + 108; i < 1024; ++i) ASSERT_EQ(d[i], 0) << i;
  EXPECT_EQ(KesMemoUpdate(dcb_.get(), &block, 0, 100, nullptr), DBE_NOT_SHORTER);
  EXPECT_EQ(KesMemoUpdate(dcb_.get(), &block, 0, 200, nullptr), DBE_NOT_SHORTER);
  ASSERT_EQ(KesMemoUpdate(dcb_.get(), &block, 0, 50, nullptr), 0u);  // same block count
  EXPECT_EQ(dcb_->memoHeader.memoNextBlock, 2u);
  EXPECT_EQ(Get(1), Bytes(50, 1));
}

TEST_F(MemoValueTest, ClearModeOneWritesNoTail) {
  dcb_->memoClearMode = MEMO_CLEAR_NEVER;
  EXPECT_EQ(Add(Bytes(10, 1)), 1u);
  EXPECT_EQ(Disk().size(), 512u + 18u);
  EXPECT_EQ(Add(Bytes(10, 2)), 2u);
  EXPECT_EQ(Get(1), Bytes(10, 1));
  EXPECT_EQ(Get(2), Bytes(10, 2));
}

TEST_F(MemoValueTest, FreeSizesInBytes) {
  dcb_->memoFlags |= MEMO_FREE_SIZE_BYTES;
  ASSERT_EQ(Add(Bytes(1000, 1)), 1u);
  ASSERT_EQ(KesMemoDelete(dcb_.get(), 1), 0u);
  EXPECT_EQ(Pair(1), std::make_pair(3u, 1024u));
  EXPECT_EQ(Add(Bytes(900, 2)), 1u);
}

TEST_F(MemoValueTest, Refusals) {
  std::vector<uint8_t> v = Bytes(10, 1);
  uint32_t block = 0, signature = 0, size = 0, count = 10;
  ASSERT_EQ(Add(v), 1u);
  uint32_t one = 1, zero = 0;
  struct Case {
    const char* what;
    Rc got;
    Rc want;
  };
  const Case kCases[] = {
      {"add null dcb", KesMemoAdd(nullptr, 1, 1, v.data(), &block, 0), DBE_NULL_POINTER},
      {"add null data", KesMemoAdd(dcb_.get(), 1, 1, nullptr, &block, 0), DBE_NULL_POINTER},
      {"add null block", KesMemoAdd(dcb_.get(), 1, 1, v.data(), nullptr, 0), DBE_NULL_POINTER},
      {"add size 0", KesMemoAdd(dcb_.get(), 0, 1, v.data(), &block, 0), DBE_BAD_MEMO_SIZE},
      {"add length 0", KesMemoAdd(dcb_.get(), 5, 0, v.data(), &block, 0), DBE_BAD_MEMO_SIZE},
      {"add size < length", KesMemoAdd(dcb_.get(), 5, 6, v.data(), &block, 0), DBE_BAD_MEMO_SIZE},
      {"add size wraps", KesMemoAdd(dcb_.get(), 0xFFFFFFFF, 1, v.data(), &block, 0),
       DBE_BAD_MEMO_SIZE},
      {"get null", KesMemoGet(dcb_.get(), 1, 0, nullptr, v.data()), DBE_NULL_POINTER},
      {"get null buffer", KesMemoGet(dcb_.get(), 1, 0, &count, nullptr), DBE_NULL_POINTER},
      {"get block 0", KesMemoGet(dcb_.get(), 0, 0, &count, v.data()), DBE_BLOCK_ZERO},
      {"size null", KesMemoGetSize(dcb_.get(), 1, nullptr, &size), DBE_NULL_POINTER},
      {"size block 0", KesMemoGetSize(dcb_.get(), 0, &signature, &size), DBE_BLOCK_ZERO},
      {"update null", KesMemoUpdate(dcb_.get(), nullptr, 0, 1, v.data()), DBE_NULL_POINTER},
      {"update length 0", KesMemoUpdate(dcb_.get(), &one, 0, 0, v.data()), DBE_BAD_MEMO_SIZE},
      {"update block 0", KesMemoUpdate(dcb_.get(), &zero, 0, 1, v.data()), DBE_BLOCK_ZERO},
      {"delete null", KesMemoDelete(nullptr, 1), DBE_NULL_POINTER},
      {"delete block 0", KesMemoDelete(dcb_.get(), 0), DBE_BLOCK_ZERO},
      {"get past the file", KesMemoGetSize(dcb_.get(), 5, &signature, &size), KES_ERROR_HANDLE_EOF},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
  // Read-only.
  dcb_->flags |= DATA_READ_ONLY;
  EXPECT_EQ(KesMemoAdd(dcb_.get(), 1, 1, v.data(), &block, 0), DBE_READ_ONLY);
  EXPECT_EQ(KesMemoUpdate(dcb_.get(), &one, 0, 1, v.data()), DBE_READ_ONLY);
  EXPECT_EQ(KesMemoDelete(dcb_.get(), 1), DBE_READ_ONLY);
  EXPECT_EQ(Get(1), v);
  dcb_->flags &= ~DATA_READ_ONLY;
  // Block sizes outside 24..65535 in the image.
  for (uint32_t bad : {0u, 23u, 65536u}) {
    SCOPED_TRACE(bad);
    dcb_->memoHeader.memoBlockSize = bad;
    EXPECT_EQ(KesMemoGetSize(dcb_.get(), 1, &signature, &size), DBE_BAD_BLOCK_SIZE);
    EXPECT_EQ(KesMemoAdd(dcb_.get(), 1, 1, v.data(), &block, 0), DBE_BAD_BLOCK_SIZE);
  }
  dcb_->memoHeader.memoBlockSize = 512;
  // lockOffset bounds block starts and data positions at lockOffset - 512.
  dcb_->lockOffset = 512 + 512 + 512;  // block 1 allowed, block 2 not
  EXPECT_EQ(KesMemoGetSize(dcb_.get(), 1, &signature, &size), 0u);
  EXPECT_EQ(KesMemoAdd(dcb_.get(), 1, 1, v.data(), &block, 0), DBE_SIZE_LIMIT);
  dcb_->lockOffset = 100;
  EXPECT_EQ(KesMemoGetSize(dcb_.get(), 1, &signature, &size), DBE_SIZE_LIMIT);
  dcb_->lockOffset = 0;
}

TEST_F(MemoValueTest, ForeignBlocks) {
  ASSERT_EQ(Add(Bytes(10, 1)), 1u);
  // A block without the signature: its length field counts blocks.
  std::vector<uint8_t> d = Disk();
  StoreLE32(&d[512], 0x12345678);
  StoreLE32(&d[516], 1);
  WriteWholeFile(memo_path_, d);
  uint32_t signature = 0, size = 0;
  EXPECT_EQ(KesMemoGetSize(dcb_.get(), 1, &signature, &size), DBE_NOT_MEMO_BLOCK);
  EXPECT_EQ(signature, 0x12345678u);
  EXPECT_EQ(size, 512u);
  std::vector<uint8_t> buffer(600);
  uint32_t count = 600;
  EXPECT_EQ(KesMemoGet(dcb_.get(), 1, 0, &count, buffer.data()), DBE_NOT_MEMO_BLOCK);
  EXPECT_EQ(count, 504u);  // delivered all the same
  EXPECT_EQ(buffer[0], Bytes(10, 1)[0]);
  uint32_t block = 1;
  EXPECT_EQ(KesMemoUpdate(dcb_.get(), &block, 0, 1, buffer.data()), DBE_NOT_MEMO_BLOCK);
  EXPECT_EQ(KesMemoDelete(dcb_.get(), 1), DBE_NOT_MEMO_BLOCK);
  // A caller-chosen signature.
  dcb_->memoBlockSignature = 0x12345678;
  EXPECT_EQ(KesMemoGetSize(dcb_.get(), 1, &signature, &size), 0u);
  uint32_t added = 0;
  std::vector<uint8_t> v = Bytes(3, 3);
  ASSERT_EQ(KesMemoAdd(dcb_.get(), 3, 3, v.data(), &added, 0), 0u);
  EXPECT_EQ(DiskU32(512 + 512 * (added - 1)), 0x12345678u);
}

// A memo file of another writer's layout beside a one-field data file
// whose version byte names that writer: read in that layout, never
// written. Subclasses lay out memo_ and call Open().
class ForeignMemoTest : public TempDirTest {
 protected:
  void Open(uint8_t version, const char* extension) {
    ResetVarsForTesting();
    dcb_.SetFile(File("t.dbf"));
    std::vector<FieldDescriptor> fields = {Field("NOTE", 'M', 10)};
    ASSERT_EQ(KesDataCreateFile(0x03, 1, fields.data(), dcb_->fileName, 0, nullptr), 0u);
    std::vector<uint8_t> data = ReadWholeFile(File("t.dbf"));
    data[0] = version;
    WriteWholeFile(File("t.dbf"), data);
    memo_path_ = File(std::string("t.") + extension);
    WriteWholeFile(memo_path_, memo_);
    dcb_->fieldCount = 1;
    ASSERT_EQ(KesDataOpenFile(dcb_.get(), 0), 0u);
    std::memcpy(dcb_->memoExtension, extension, 4);
    ASSERT_EQ(KesMemoOpenFile(dcb_.get()), 0u);
    opened_ = true;
  }
  void TearDown() override {
    if (opened_) {
      EXPECT_EQ(KesDataCloseFile(dcb_.get()), 0u);
    }
    ResetVarsForTesting();
  }
  std::string Value(uint32_t block, uint32_t offset, uint32_t want, uint32_t want_rc = 0) {
    std::string out(want, '\0');
    uint32_t count = want;
    EXPECT_EQ(KesMemoGet(dcb_.get(), block, offset, &count, out.data()), want_rc);
    out.resize(count);
    return out;
  }
  // Every write is refused and the file keeps every byte.
  void ExpectWritesRefused(uint32_t block) {
    const char text[] = "new";
    uint32_t added = 0;
    EXPECT_EQ(KesMemoAdd(dcb_.get(), 3, 3, text, &added, 0), DBE_READ_ONLY);
    uint32_t updated = block;
    EXPECT_EQ(KesMemoUpdate(dcb_.get(), &updated, 0, 3, text), DBE_READ_ONLY);
    EXPECT_EQ(KesMemoDelete(dcb_.get(), block), DBE_READ_ONLY);
    EXPECT_EQ(ReadWholeFile(memo_path_), memo_);
  }

  Dcb dcb_{1};
  std::vector<uint8_t> memo_;
  std::string memo_path_;
  bool opened_ = false;
};

// A dBASE III memo file, as that writer leaves it: a header block that holds
// only the next free block, and values without headers that end at 0x1A
// (block 1: "first note"; blocks 2-3: 700 bytes; block 4: a value the file
// ends inside, with no 0x1A).
class Dbase3MemoTest : public ForeignMemoTest {
 protected:
  void SetUp() override {
    memo_.assign(512, 0);
    memo_[0] = 5;
    memo_[16] = 0x03;
    auto put = [&](const std::string& text, size_t end_marks) {
      std::vector<uint8_t> block(text.begin(), text.end());
      block.insert(block.end(), end_marks, 0x1A);
      block.resize((block.size() + 511) / 512 * 512);
      memo_.insert(memo_.end(), block.begin(), block.end());
    };
    put("first note", 2);
    put(std::string(700, 'x'), 1);
    memo_.insert(memo_.end(), {'t', 'a', 'i', 'l'});
    Open(0x83, "DBT");
  }
};

TEST_F(Dbase3MemoTest, ValuesEndAtTheMarkOrTheFilesEnd) {
  struct Case {
    uint32_t block;
    uint32_t size;
    uint32_t want_rc;
  };
  const Case kCases[] = {{1, 10, 0}, {2, 700, 0}, {4, 4, 0}, {5, 0, DBE_NOT_MEMO_BLOCK}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.block);
    uint32_t signature = 1, size = 0;
    EXPECT_EQ(KesMemoGetSize(dcb_.get(), c.block, &signature, &size), c.want_rc);
    if (c.want_rc != 0) continue;
    EXPECT_EQ(signature, 0u);
    EXPECT_EQ(size, c.size);
  }
  EXPECT_EQ(Value(1, 0, 100), "first note");
  EXPECT_EQ(Value(2, 0, 1000), std::string(700, 'x'));
  EXPECT_EQ(Value(2, 600, 200), std::string(100, 'x'));  // across the block boundary
  EXPECT_EQ(Value(4, 1, 10), "ail");
  EXPECT_EQ(Value(1, 10, 5, DBE_OFFSET_BEYOND_VALUE), "");
  uint32_t count = 5;
  char buffer[5];
  EXPECT_EQ(KesMemoGet(dcb_.get(), 0, 0, &count, buffer), DBE_BLOCK_ZERO);
}

TEST_F(Dbase3MemoTest, WritesAreRefusedAndChangeNoByte) { ExpectWritesRefused(1); }

// A FoxPro memo file (beside a Visual FoxPro data file, 0x30): big-endian
// numbers, 64-byte blocks after a 512-byte header, values headed by type
// and length (block 8: "first note"; blocks 9-10: 100 bytes). Read in that
// layout, never written; its numbers are checked before they are used.
class FoxMemoTest : public ForeignMemoTest {
 protected:
  void SetUp() override {
    memo_.assign(512, 0);
    PutBE(0, 11, 4);
    PutBE(6, 64, 2);
    Put("first note");
    Put(std::string(100, 'x'));
    Open(0x30, "FPT");
  }
  void PutBE(size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      memo_[at + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
  }
  void Put(const std::string& text) {
    const size_t at = memo_.size();
    memo_.resize(at + (8 + text.size() + 63) / 64 * 64);
    PutBE(at, 1, 4);
    PutBE(at + 4, static_cast<uint32_t>(text.size()), 4);
    std::memcpy(&memo_[at + 8], text.data(), text.size());
  }
};

TEST_F(FoxMemoTest, ValuesAreReadByTypeAndLength) {
  EXPECT_EQ(Value(8, 0, 100), "first note");
  EXPECT_EQ(Value(9, 0, 1000), std::string(100, 'x'));
  EXPECT_EQ(Value(9, 50, 30), std::string(30, 'x'));  // across the block boundary
  EXPECT_EQ(Value(8, 10, 5, DBE_OFFSET_BEYOND_VALUE), "");
  uint32_t signature = 0, size = 0;
  EXPECT_EQ(KesMemoGetSize(dcb_.get(), 9, &signature, &size), 0u);
  EXPECT_EQ(signature, 1u);  // text
  EXPECT_EQ(size, 100u);
}

TEST_F(FoxMemoTest, NumbersFromTheFileAreCheckedBeforeUse) {
  struct Case {
    const char* what;
    uint32_t block;
    size_t patch_at;  // a big-endian 4-byte number written there first, unless 0
    uint32_t patch;
    uint32_t want_rc;
  };
  const Case kCases[] = {
      {"a block inside the header", 2, 0, 0, DBE_NOT_MEMO_BLOCK},
      {"a block past the file's end", 11, 0, 0, DBE_NOT_MEMO_BLOCK},
      {"a length past the file's end", 9, 576 + 4, 101 + 64, DBE_NOT_MEMO_BLOCK},
      {"a length of 2^31", 8, 512 + 4, 0x80000000u, DBE_NOT_MEMO_BLOCK},
      {"a block size of 0", 8, 4, 0, DBE_BAD_BLOCK_SIZE},
  };
  const std::vector<uint8_t> good = memo_;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    memo_ = good;
    if (c.patch_at != 0) PutBE(c.patch_at, c.patch, 4);
    WriteWholeFile(memo_path_, memo_);
    uint32_t signature = 0, size = 0;
    EXPECT_EQ(KesMemoGetSize(dcb_.get(), c.block, &signature, &size), c.want_rc);
    EXPECT_EQ(Value(c.block, 0, 10, c.want_rc), "");
  }
}

TEST_F(FoxMemoTest, WritesAreRefusedAndChangeNoByte) { ExpectWritesRefused(8); }

// The engine's own layout beside a 0x83 data file (a valid block size in the
// header) is still read as such.
TEST_F(MemoValueTest, AValidBlockSizeKeepsTheEnginesLayoutUnderVersion83) {
  const uint32_t block = Add(Bytes(30, 4));
  dcb_->header.version = 0x83;
  EXPECT_EQ(Get(block), Bytes(30, 4));
  dcb_->header.version = 0x8B;
}

// Freeing a value trusts its length field only when the value ends within
// the file: a damaged length must neither grow the file nor zero-fill and
// free the live value after it. Nothing is written on refusal.
TEST_F(MemoValueTest, FreeingRefusesALengthPastTheEndOfTheFile) {
  ASSERT_EQ(Add(Bytes(100, 1)), 1u);
  ASSERT_EQ(Add(Bytes(100, 2)), 2u);  // the live neighbour, ending the file
  ASSERT_EQ(KesMemoFlushHeader(dcb_.get()), 0u);
  const std::vector<uint8_t> good = Disk();
  const uint32_t file_end = static_cast<uint32_t>(good.size()) - 512;  // from block 1's start
  struct Case {
    const char* what;
    uint32_t length_field;
  };
  const Case kCases[] = {{"2^31", 0x80000000u}, {"one byte past the end", file_end + 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> d = good;
    StoreLE32(&d[512 + 4], c.length_field);
    WriteWholeFile(memo_path_, d);
    EXPECT_EQ(KesMemoDelete(dcb_.get(), 1), DBE_NOT_MEMO_BLOCK);
    EXPECT_EQ(Disk(), d);
    uint32_t block = 1;
    EXPECT_EQ(KesMemoUpdate(dcb_.get(), &block, 0, 5, nullptr), DBE_NOT_MEMO_BLOCK);
    EXPECT_EQ(KesMemoUpdate(dcb_.get(), &block, 0, 3, Bytes(3, 9).data()), DBE_NOT_MEMO_BLOCK);
    EXPECT_EQ(Disk(), d);
    EXPECT_EQ(block, 1u);
    EXPECT_EQ(Get(2), Bytes(100, 2));
  }
  // A length that ends at the file's end but runs over the next value's
  // start is no value's own either.
  std::vector<uint8_t> d = good;
  StoreLE32(&d[512 + 4], file_end);
  WriteWholeFile(memo_path_, d);
  EXPECT_EQ(KesMemoDelete(dcb_.get(), 1), DBE_NOT_MEMO_BLOCK);
  EXPECT_EQ(Disk(), d);
  // With no value starting inside it, it is.
  StoreLE32(&d[1024], 0);
  WriteWholeFile(memo_path_, d);
  EXPECT_EQ(KesMemoDelete(dcb_.get(), 1), 0u);
}

TEST_F(MemoValueTest, DamagedChainsAndLengths) {
  ASSERT_EQ(Add(Bytes(10, 1)), 1u);
  ASSERT_EQ(Add(Bytes(10, 2)), 2u);
  ASSERT_EQ(Add(Bytes(10, 3)), 3u);
  ASSERT_EQ(KesMemoDelete(dcb_.get(), 1), 0u);
  ASSERT_EQ(KesMemoDelete(dcb_.get(), 2), 0u);  // chain 2 -> 1 -> 4
  ASSERT_EQ(KesMemoFlushHeader(dcb_.get()), 0u);
  std::vector<uint8_t> good = Disk();
  std::vector<uint8_t> v = Bytes(2000, 4);  // fits no free area
  uint32_t block = 0;
  // A chain that reaches block 0.
  std::vector<uint8_t> d = good;
  StoreLE32(&d[512], 0);
  WriteWholeFile(memo_path_, d);
  EXPECT_EQ(KesMemoAdd(dcb_.get(), 2000, 2000, v.data(), &block, 0), DBE_FREE_CHAIN_BROKEN);
  // A chain that loops: 2 -> 1 -> 2 -> ...
  d = good;
  StoreLE32(&d[512], 2);
  WriteWholeFile(memo_path_, d);
  EXPECT_EQ(KesMemoAdd(dcb_.get(), 2000, 2000, v.data(), &block, 0), DBE_FREE_CHAIN_BROKEN);
  dcb_->memoHeader.memoNextBlock = 0;
  EXPECT_EQ(KesMemoAdd(dcb_.get(), 1, 1, v.data(), &block, 0), DBE_FREE_CHAIN_BROKEN);
  dcb_->memoHeader.memoNextBlock = 2;
  // Areas that overlap: 2 (one block) -> 1 (two blocks, 1 and 2). The add
  // would take area 1 and then relink inside its own new value at block 2.
  d = good;
  StoreLE32(&d[512 + 4], 2);
  WriteWholeFile(memo_path_, d);
  EXPECT_EQ(KesMemoAdd(dcb_.get(), 600, 600, v.data(), &block, 0), DBE_FREE_CHAIN_BROKEN);
  EXPECT_EQ(Disk(), d);
  // A length field that claims far more than the file holds: reads stop at
  // the file's end, offsets that leave 32 bits are refused, nothing is
  // allocated by it.
  d = good;
  StoreLE32(&d[512 + 2 * 512 + 4], 0xFFFFFFF0);
  WriteWholeFile(memo_path_, d);
  uint32_t signature = 0, size = 0;
  ASSERT_EQ(KesMemoGetSize(dcb_.get(), 3, &signature, &size), 0u);
  EXPECT_EQ(size, 0xFFFFFFE8u);
  std::vector<uint8_t> buffer(1000);
  uint32_t count = 1000;
  EXPECT_EQ(KesMemoGet(dcb_.get(), 3, 0, &count, buffer.data()), KES_ERROR_HANDLE_EOF);
  EXPECT_LT(count, 1000u);
  count = 10;
  EXPECT_EQ(KesMemoGet(dcb_.get(), 3, 0xFFFFFF00, &count, buffer.data()), DBE_SIZE_LIMIT);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(KesMemoDelete(dcb_.get(), 3), DBE_SIZE_LIMIT);
  uint32_t three = 3;
  EXPECT_EQ(KesMemoUpdate(dcb_.get(), &three, 0, 5, nullptr), DBE_SIZE_LIMIT);
  // A length field below the value header.
  StoreLE32(&d[512 + 2 * 512 + 4], 3);
  WriteWholeFile(memo_path_, d);
  EXPECT_EQ(KesMemoUpdate(dcb_.get(), &three, 0, 1, v.data()), DBE_NOT_MEMO_BLOCK);
  count = 10;
  EXPECT_EQ(KesMemoGet(dcb_.get(), 3, 0, &count, buffer.data()), DBE_OFFSET_BEYOND_VALUE);
  // A free area whose size would run past 32-bit offsets (and so past the
  // file).
  d = good;
  StoreLE32(&d[512 + 512 + 4], 0xFFFFFFFF);
  WriteWholeFile(memo_path_, d);
  EXPECT_EQ(KesMemoAdd(dcb_.get(), 10, 10, v.data(), &block, 0), DBE_FREE_CHAIN_BROKEN);
  EXPECT_EQ(Disk(), d);
}

// Writes over a damaged free chain or a damaged length field: each case
// patches a sound file and runs one write, which must answer the damage
// code and leave every byte as it was (live values included).
TEST_F(MemoValueTest, WritesRefuseDamagedAreasAndLengths) {
  // Blocks 1..4: a free area of 4 blocks (a deleted value); 5: a live value
  // of 100 bytes; 6: a free area of one block; 7: a live value; the chain is
  // 1 -> 6 -> 8 (the end).
  ASSERT_EQ(Add(Bytes(2000, 1)), 1u);
  ASSERT_EQ(Add(Bytes(100, 2)), 5u);
  ASSERT_EQ(Add(Bytes(100, 3)), 6u);
  ASSERT_EQ(Add(Bytes(100, 4)), 7u);
  ASSERT_EQ(KesMemoDelete(dcb_.get(), 6), 0u);
  ASSERT_EQ(KesMemoDelete(dcb_.get(), 1), 0u);
  ASSERT_EQ(KesMemoFlushHeader(dcb_.get()), 0u);
  const std::vector<uint8_t> good = Disk();
  ASSERT_EQ(good.size(), 512u * 8);
  auto at = [](uint32_t block) { return size_t{512} * block; };  // block's start

  enum class Op { kAdd, kDelete, kTruncate, kWrite };
  struct Case {
    const char* what;
    size_t offset;  // u32 patched in the file
    uint32_t value;
    Op op;
    uint32_t block;  // value operated on
    uint32_t size;   // add: bytes; truncate: new length; write: offset
    uint32_t want;
  };
  const Case kCases[] = {
      {"free area grown from 4 to 8 blocks over live values", at(1) + 4, 8, Op::kAdd, 0, 3000,
       DBE_FREE_CHAIN_BROKEN},
      {"free area claiming blocks past the file", at(1) + 4, 9, Op::kAdd, 0, 3000,
       DBE_FREE_CHAIN_BROKEN},
      {"free area running into the next one", at(1) + 4, 6, Op::kAdd, 0, 3000,
       DBE_FREE_CHAIN_BROKEN},
      {"free chain running into a live value", at(6), 5, Op::kAdd, 0, 3000, DBE_FREE_CHAIN_BROKEN},
      {"free area linking to itself", at(1), 1, Op::kAdd, 0, 10, DBE_FREE_CHAIN_BROKEN},
      {"chain head naming a live value", 0, 5, Op::kAdd, 0, 10, DBE_FREE_CHAIN_BROKEN},
      {"chain head past the end of the file", 0, 100000, Op::kAdd, 0, 10, DBE_FREE_CHAIN_BROKEN},
      {"chain link past the end of the file", at(6), 0x7FFFFF, Op::kAdd, 0, 3000,
       DBE_FREE_CHAIN_BROKEN},
      // Value 5's length field made to claim blocks 5..7, over value 7.
      {"length field reaching the next value: delete", at(5) + 4, 1100, Op::kDelete, 5, 0,
       DBE_NOT_MEMO_BLOCK},
      {"length field reaching the next value: truncate", at(5) + 4, 1100, Op::kTruncate, 5, 50,
       DBE_NOT_MEMO_BLOCK},
      {"length field reaching the next value: write past the value", at(5) + 4, 1100, Op::kWrite, 5,
       1050, DBE_NOT_MEMO_BLOCK},
      {"length field reaching the next value: growing write", at(5) + 4, 1030, Op::kWrite, 5, 1100,
       DBE_NOT_MEMO_BLOCK},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> d = good;
    StoreLE32(&d[c.offset], c.value);
    WriteWholeFile(memo_path_, d);
    ASSERT_EQ(KesMemoReadHeader(dcb_.get()), 0u);
    uint32_t block = c.block;
    const std::vector<uint8_t> v = Bytes(c.size == 0 ? 1 : c.size, 9);
    uint32_t rc = 0;
    switch (c.op) {
      case Op::kAdd:
        rc = KesMemoAdd(dcb_.get(), c.size, c.size, v.data(), &block, 0);
        break;
      case Op::kDelete:
        rc = KesMemoDelete(dcb_.get(), block);
        break;
      case Op::kTruncate:
        rc = KesMemoUpdate(dcb_.get(), &block, 0, c.size, nullptr);
        break;
      case Op::kWrite:
        rc = KesMemoUpdate(dcb_.get(), &block, c.size, 10, v.data());
        break;
    }
    EXPECT_EQ(rc, c.want);
    EXPECT_EQ(Disk(), d);
    dcb_->memoFlags &= ~MEMO_HEADER_DIRTY;
  }

  // The sound file takes the same operations.
  WriteWholeFile(memo_path_, good);
  ASSERT_EQ(KesMemoReadHeader(dcb_.get()), 0u);
  uint32_t block = 0;
  std::vector<uint8_t> v = Bytes(1500, 5);
  ASSERT_EQ(KesMemoAdd(dcb_.get(), 1500, 1500, v.data(), &block, 0), 0u);
  EXPECT_EQ(block, 1u);
  EXPECT_EQ(Get(5), Bytes(100, 2));
  EXPECT_EQ(Get(7), Bytes(100, 4));
  EXPECT_EQ(Get(1), v);
}

// An add at the end interrupted after its value but before its link leaves
// the chain naming that value. The next add puts its value after it and
// leaves it as it is.
TEST_F(MemoValueTest, AnAddInterruptedBeforeItsLinkIsSteppedOver) {
  for (uint32_t size : {10u, 1000u}) {
    SCOPED_TRACE(size);
    Open(512);
    ASSERT_EQ(Add(Bytes(10, 1)), 1u);
    ASSERT_EQ(KesMemoFlushHeader(dcb_.get()), 0u);
    std::vector<uint8_t> d = Disk();
    std::vector<uint8_t> value = Hex("FF FF 08 00");
    value.resize(8);
    StoreLE32(&value[4], size + 8);
    const std::vector<uint8_t> bytes = Bytes(size, 2);
    value.insert(value.end(), bytes.begin(), bytes.end());
    value.resize((value.size() + 511) / 512 * 512);
    d.insert(d.end(), value.begin(), value.end());  // block 2 on, the head still 2
    WriteWholeFile(memo_path_, d);
    ASSERT_EQ(KesMemoReadHeader(dcb_.get()), 0u);
    const uint32_t after = size == 10 ? 3u : 4u;
    EXPECT_EQ(Add(Bytes(10, 3)), after);
    EXPECT_EQ(dcb_->memoHeader.memoNextBlock, after + 1);
    EXPECT_EQ(Get(2), bytes);
    EXPECT_EQ(Get(1), Bytes(10, 1));
    // A value that ends before the file's last block is no such value.
    ASSERT_EQ(KesMemoFlushHeader(dcb_.get()), 0u);
    d = Disk();
    StoreLE32(&d[0], 2);
    WriteWholeFile(memo_path_, d);
    ASSERT_EQ(KesMemoReadHeader(dcb_.get()), 0u);
    uint32_t block = 0;
    EXPECT_EQ(KesMemoAdd(dcb_.get(), 5, 5, bytes.data(), &block, 0), DBE_FREE_CHAIN_BROKEN);
    EXPECT_EQ(Disk(), d);
  }
}

// A value reserved at the end of the file owns its blocks: the file covers
// them, so the chain still ends just past the file and the next add goes
// after the reservation.
TEST_F(MemoValueTest, AReservationAtTheEndKeepsTheChainEndInTheFile) {
  for (uint32_t mode : {0u, uint32_t{MEMO_CLEAR_NEVER}}) {
    SCOPED_TRACE(mode);
    Open(512);
    dcb_->memoClearMode = mode;
    uint32_t block = 0;
    const uint8_t byte = 1;
    ASSERT_EQ(KesMemoAdd(dcb_.get(), 3000, 1, &byte, &block, MEMO_ADD_RESERVE_ONLY), 0u);
    EXPECT_EQ(block, 1u);
    EXPECT_EQ(dcb_->memoHeader.memoNextBlock, 7u);
    EXPECT_GT(Disk().size(), 512u + 5 * 512);
    EXPECT_EQ(Add(Bytes(10, 1)), 7u);
    uint32_t signature = 0, size = 0;
    EXPECT_EQ(KesMemoGetSize(dcb_.get(), 1, &signature, &size), 0u);
    EXPECT_EQ(size, 3000u);
  }
}

// Reads the memo file and checks that every block below the chain's end is
// in exactly one free area or one value, and none beyond it.
// With `allow_leaks`, blocks that belong to nothing (left by a failed
// operation) are accepted; double use never is.
void CheckAccounting(const std::string& path, const DataControlBlock* dcb,
                     const std::map<uint32_t, std::vector<uint8_t>>& values,
                     bool allow_leaks = false) {
  std::vector<uint8_t> d = ReadWholeFile(path);
  const uint64_t bs = dcb->memoHeader.memoBlockSize;
  const uint64_t first = dcb->memoHeaderSize != 0 ? dcb->memoHeaderSize : bs;
  const bool bytes = (dcb->memoFlags & MEMO_FREE_SIZE_BYTES) != 0;
  std::map<uint64_t, int> owners;
  uint32_t cur = dcb->memoHeader.memoNextBlock;
  for (int guard = 0;; ++guard) {
    ASSERT_LT(guard, 100000) << "chain loops";
    uint64_t at = first + (cur - 1) * bs;
    if (at + 8 > d.size()) break;
    uint32_t next = LoadLE32(&d[at]);
    uint64_t size = LoadLE32(&d[at + 4]);
    uint64_t blocks = bytes ? (size + bs - 1) / bs : size;
    if (blocks == 0) blocks = 1;
    for (uint64_t b = cur; b < cur + blocks; ++b) owners[b]++;
    cur = next;
  }
  const uint64_t end = cur;
  for (const auto& [block, value] : values) {
    uint64_t at = first + (block - 1) * bs;
    ASSERT_LE(at + 8, d.size());
    ASSERT_EQ(LoadLE32(&d[at]), 0x0008FFFFu);
    uint64_t blocks = (LoadLE32(&d[at + 4]) + bs - 1) / bs;
    ASSERT_EQ(LoadLE32(&d[at + 4]), value.size() + 8);
    for (uint64_t b = block; b < block + blocks; ++b) owners[b]++;
  }
  for (uint64_t b = 1; b < end; ++b) {
    if (allow_leaks) {
      ASSERT_LE(owners[b], 1) << "block " << b;
    } else {
      ASSERT_EQ(owners[b], 1) << "block " << b;
    }
  }
  for (const auto& [b, n] : owners) ASSERT_LT(b, end) << "block " << b << " beyond the end";
}

TEST_F(MemoValueTest, RandomizedAgainstAModel) {
  uint32_t seed = static_cast<uint32_t>(std::time(nullptr));
  if (const char* s = std::getenv("KES_SEED")) seed = uint32_t(std::strtoul(s, nullptr, 10));
  std::printf("memo model seed %u (replay with KES_SEED=%u)\n", seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  struct Config {
    uint32_t block_size;
    uint32_t flags;
    uint32_t clear_mode;
  };
  for (const Config& config :
       {Config{512, 0, 0}, Config{64, MEMO_FREE_SIZE_BYTES, 0}, Config{100, 0, MEMO_CLEAR_NEVER}}) {
    SCOPED_TRACE("block size " + std::to_string(config.block_size));
    Open(config.block_size);
    dcb_->memoFlags |= config.flags;
    dcb_->memoClearMode = config.clear_mode;
    std::map<uint32_t, std::vector<uint8_t>> model;
    auto pick = [&]() {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      return it->first;
    };
    auto random_bytes = [&](size_t n) {
      std::vector<uint8_t> v(n);
      for (auto& b : v) b = uint8_t(rng());
      return v;
    };
    for (int op = 0; op < 1500; ++op) {
      const uint32_t kind = model.empty() ? 0 : rng() % 10;
      if (kind <= 2) {
        std::vector<uint8_t> v = random_bytes(1 + rng() % (rng() % 4 == 0 ? 4000 : 600));
        uint32_t block = 0;
        ASSERT_EQ(
            KesMemoAdd(dcb_.get(), uint32_t(v.size()), uint32_t(v.size()), v.data(), &block, 0),
            0u);
        ASSERT_EQ(model.count(block), 0u);
        model[block] = v;
      } else if (kind <= 5) {
        uint32_t block = pick();
        std::vector<uint8_t> v = model[block];
        // Without clearing, bytes between the value's end and a later offset
        // are whatever the blocks held: keep writes contiguous there.
        const size_t gap = config.clear_mode == MEMO_CLEAR_NEVER ? 1 : 200;
        uint32_t offset = uint32_t(rng() % (v.size() + gap));
        std::vector<uint8_t> data = random_bytes(1 + rng() % 900);
        uint32_t moved = block;
        ASSERT_EQ(KesMemoUpdate(dcb_.get(), &moved, offset, uint32_t(data.size()), data.data()),
                  0u);
        if (v.size() < offset + data.size()) v.resize(offset + data.size(), 0);
        std::copy(data.begin(), data.end(), v.begin() + offset);
        model.erase(block);
        ASSERT_EQ(model.count(moved), 0u);
        model[moved] = v;
      } else if (kind <= 6) {
        uint32_t block = pick();
        std::vector<uint8_t>& v = model[block];
        if (v.size() < 2) continue;
        uint32_t length = 1 + uint32_t(rng() % (v.size() - 1));
        uint32_t same = block;
        ASSERT_EQ(KesMemoUpdate(dcb_.get(), &same, 0, length, nullptr), 0u);
        ASSERT_EQ(same, block);
        v.resize(length);
      } else if (kind <= 8) {
        uint32_t block = pick();
        ASSERT_EQ(KesMemoDelete(dcb_.get(), block), 0u);
        model.erase(block);
      } else {
        uint32_t block = pick();
        const std::vector<uint8_t>& v = model[block];
        uint32_t offset = uint32_t(rng() % v.size());
        uint32_t count = uint32_t(1 + rng() % 700);
        std::vector<uint8_t> got(count);
        ASSERT_EQ(KesMemoGet(dcb_.get(), block, offset, &count, got.data()), 0u);
        ASSERT_EQ(count, std::min<size_t>(got.size(), v.size() - offset));
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + count, v.begin() + offset));
      }
      if (op % 100 == 99) {
        for (const auto& [block, v] : model) ASSERT_EQ(Get(block), v) << "block " << block;
        if (config.clear_mode == 0) {
          CheckAccounting(memo_path_, dcb_.get(), model);
          if (HasFatalFailure()) return;
        }
      }
    }
    // Everything survives a close and a reopen.
    ASSERT_EQ(KesDataCloseFile(dcb_.get()), 0u);
    dcb_->kind = 0;
    dcb_->flags = 0;
    ASSERT_EQ(KesDataOpenFile(dcb_.get(), 0), 0u);
    dcb_->memoFlags |= config.flags;
    for (const auto& [block, v] : model) ASSERT_EQ(Get(block), v) << "block " << block;
  }
}

TEST_F(MemoValueTest, FailingWriteDuringAMoveKeepsTheOldValue) {
  // Fail each write of a move in turn: the update reports the failure, the
  // old value still reads back whole, and the blocks still add up.
  for (uint32_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    ASSERT_LT(nth, 50u);
    Open(512);
    std::vector<uint8_t> old = Bytes(1000, 1);
    ASSERT_EQ(Add(old), 1u);
    ASSERT_EQ(Add(Bytes(10, 2)), 3u);  // so the value cannot grow in place
    std::vector<uint8_t> data = Bytes(3000, 5);
    uint32_t block = 1;
    Rc rc;
    {
      FaultEnv env;
      ScopedEnv scoped(&env);
      env.FailAt(Op::kWrite, nth, KES_ERROR_HANDLE_DISK_FULL);
      rc = KesMemoUpdate(dcb_.get(), &block, 500, 3000, data.data());
    }
    if (rc == 0) {
      std::vector<uint8_t> want(old.begin(), old.begin() + 500);
      want.insert(want.end(), data.begin(), data.end());
      EXPECT_EQ(Get(block), want);
      EXPECT_NE(block, 1u);
      break;
    }
    EXPECT_EQ(rc, KES_ERROR_HANDLE_DISK_FULL);
    EXPECT_EQ(block, 1u);
    EXPECT_EQ(Get(1), old);
    EXPECT_EQ(Get(3), Bytes(10, 2));
    std::map<uint32_t, std::vector<uint8_t>> model = {{1, old}, {3, Bytes(10, 2)}};
    CheckAccounting(memo_path_, dcb_.get(), model, true);
  }
}

}  // namespace
}  // namespace kes::testing
