// The memo file's name and its file-level operations: create (the exact
// bytes), open, flush, reread and close, and their refusals.
#include "memo/memo_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/table_util.h"
#include "frame/vars.h"
#include "kesdb32.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

// Checks how a memo file's path and base name come from the data file's name, then runs create,
// open, flush, reread and close on real files in a temporary directory. The tests drive one
// control block and compare three things: the return code, the block's fields and the bytes on
// disk. One fixture only names the data file, and the one derived from it also creates and opens
// it together with its memo file. Limits set through KesSetVar outlive a test, so they are reset
// around each use. FaultEnv makes a chosen write or allocation fail.
struct NameCase {
  const char* data_file;
  const char* extension;
  const char* want_path;
  const char* want_base;  // 8 bytes
  Rc want;
};

TEST(MemoName, Examples) {
  // The path swaps what follows the last dot of the name for the extension, DBT by default, or
  // appends it when there is no dot. The base name is cut separately: 8 bytes from after the last
  // separator, dot included, padded with zeros. So orders.dbf gives orders.d, and AB.DBF gives
  // AB.DBF and two zeros.
  const NameCase kCases[] = {
      {"C:\\DATA\\CUSTOMER.DBF", "", "C:\\DATA\\CUSTOMER.DBT", "CUSTOMER", 0},
      {"ORDERS", "", "ORDERS.DBT", "ORDERS\0\0", 0},
      {"AB.DBF", "", "AB.DBT", "AB.DBF\0\0", 0},
      {"C:\\DATA\\CUSTOMER.DBF", "MEM", "C:\\DATA\\CUSTOMER.MEM", "CUSTOMER", 0},
      {"/srv/data/orders.dbf", "", "/srv/data/orders.DBT", "orders.d", 0},
      {"/srv/data/ab.dbf", "dbt", "/srv/data/ab.dbt", "ab.dbf\0\0", 0},
      {"data/ORDERS", "", "data/ORDERS.DBT", "ORDERS\0\0", 0},
      // A dot in a directory name is not the extension's dot.
      {"dir.v1/orders", "", "dir.v1/orders.DBT", "orders\0\0", 0},
      {"C:\\DIR.OLD\\ORDERS", "", "C:\\DIR.OLD\\ORDERS.DBT", "ORDERS\0\0", 0},
      {"../orders", "", "../orders.DBT", "orders\0\0", 0},
      // The first character is never the dot or a separator.
      {".profile", "", ".profile.DBT", ".profile", 0},
      {"/x.dbf", "", "/x.DBT", "/x.dbf\0\0", 0},
      {"a.b.c", "", "a.b.DBT", "a.b.c\0\0\0", 0},
      {"", "", "", "", DBE_BAD_MEMO_NAME},
  };
  for (const NameCase& c : kCases) {
    SCOPED_TRACE(c.data_file);
    Dcb dcb(1, c.data_file);
    std::memcpy(dcb->memoExtension, c.extension, std::strlen(c.extension) + 1);
    char buffer[512];
    // Filled with a nonzero byte so that a missing terminator shows up in the string comparison.
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(BuildMemoFileName(dcb.get(), buffer), c.want);
    // The refused row has an empty want_base, which is shorter than the 8 bytes read below.
    if (c.want != 0) continue;
    EXPECT_STREQ(buffer, c.want_path);
    // Compared by length because an 8-character name such as CUSTOMER fills the field and leaves
    // no room for a terminator.
    EXPECT_EQ(std::string(dcb->memoHeader.memoBaseName, 8), std::string(c.want_base, 8));
  }
}

TEST(MemoName, Limits) {
  ResetVarsForTesting();
  char buffer[600];
  Dcb null_name(1);
  EXPECT_EQ(BuildMemoFileName(null_name.get(), buffer), DBE_BAD_MEMO_NAME);
  // name + extension + 2 must stay below the path limit (260 by default).
  std::string name(254, 'n');  // 254 + 3 + 2 = 259
  Dcb ok(1, name);
  EXPECT_EQ(BuildMemoFileName(ok.get(), buffer), 0u);
  Dcb too_long(1, name + "n");  // 260
  EXPECT_EQ(BuildMemoFileName(too_long.get(), buffer), DBE_BAD_MEMO_NAME);
  // The control block's limit overrides the variable.
  too_long->pathLimit = 300;
  EXPECT_EQ(BuildMemoFileName(too_long.get(), buffer), 0u);
  ok->pathLimit = 100;
  EXPECT_EQ(BuildMemoFileName(ok.get(), buffer), DBE_BAD_MEMO_NAME);
  // Extension limit.
  Dcb ext(1, "a.dbf");
  // The limit must exceed the extension's length: DBT has 3 letters, so 3 is refused and 4 passes.
  ext->extensionLimit = 3;
  EXPECT_EQ(BuildMemoFileName(ext.get(), buffer), DBE_BAD_MEMO_NAME);
  ext->extensionLimit = 4;
  EXPECT_EQ(BuildMemoFileName(ext.get(), buffer), 0u);
  uint32_t limit = 3;
  // With 0 in the control block the variable decides, and its 3 refuses DBT again.
  ext->extensionLimit = 0;
  ASSERT_EQ(KesSetVar(&limit, VAR_EXTENSION_LIMIT), 0u);
  EXPECT_EQ(BuildMemoFileName(ext.get(), buffer), DBE_BAD_MEMO_NAME);
  ResetVarsForTesting();
}

TEST(MemoName, LongPathLimitGetsABufferThatFits) {
  // A path limit above the usual 512-byte buffer: the name still fits.
  kes::testing::TempDir dir;
  std::string long_dir = dir.path();
  // Creates each level before going one deeper, until the directory alone has at least 560
  // characters. The memo path is then longer than 512 bytes.
  while (long_dir.size() < 560) {
    long_dir += "/dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd";
    ASSERT_EQ(KesCreateDir(long_dir.c_str()), 0u);
  }
  std::string path = long_dir + "/t.dbf";
  std::vector<FieldDescriptor> fields = {Field("M", 'M', 10)};
  uint32_t limit = 1000;
  ASSERT_EQ(KesSetVar(&limit, VAR_PATH_LIMIT), 0u);
  // Creating a data file with a memo field also creates the memo file, so the derived name is
  // tested through the public call.
  EXPECT_EQ(KesDataCreateFile(0x8B, 1, fields.data(), path.c_str(), 0, nullptr), 0u);
  EXPECT_TRUE(FileExists(long_dir + "/t.DBT"));
  ResetVarsForTesting();
}

class MemoFileTest : public TempDirTest {
 protected:
  void SetUp() override {
    ResetVarsForTesting();
    dcb_.SetFile(File("t.dbf"));
  }
  void TearDown() override { ResetVarsForTesting(); }
  Dcb dcb_{1};
};

TEST_F(MemoFileTest, CreateWritesHeaderAndZeros) {
  dcb_->openMode = 0;
  ASSERT_EQ(KesMemoCreateFile(dcb_.get()), 0u);
  std::vector<uint8_t> bytes = ReadWholeFile(File("t.DBT"));
  // Little-endian fields: next free block 1 at byte 0, the base name t.dbf padded to 8 bytes at
  // byte 8, and block size 512 (00 02) at byte 20.
  std::vector<uint8_t> want =
      Hex("01 00 00 00  00 00 00 00  74 2E 64 62 66 00 00 00  00 00 00 00  00 02 00 00");
  want.resize(512, 0);
  EXPECT_EQ(ToHex(bytes), ToHex(want));
  EXPECT_EQ(dcb_->memoHeader.memoBlockSize, 512u);
  EXPECT_EQ(dcb_->memoHeader.memoNextBlock, 1u);
  EXPECT_EQ(dcb_->header.version & DATA_HAS_MEMO, DATA_HAS_MEMO);
  // Creation changes the data header only in memory, so the dirty flag has to record that it still
  // needs writing.
  EXPECT_EQ(dcb_->flags & DATA_HEADER_DIRTY, DATA_HEADER_DIRTY);
  EXPECT_EQ(dcb_->memoHandle, 0u);  // creation never leaves it open
  // An existing memo file is left alone.
  WriteWholeFile(File("t.DBT"), {1, 2});
  EXPECT_EQ(KesMemoCreateFile(dcb_.get()), KES_ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadWholeFile(File("t.DBT")), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(KesMemoCreateFile(nullptr), DBE_NULL_POINTER);
}

TEST_F(MemoFileTest, CreateShapes) {
  struct Case {
    uint32_t block_size;
    uint32_t header_size;
    uint32_t clear_mode;
    Rc want;
    size_t want_size;
  };
  // A header size of 0 makes the header one block long, so block size 24 gives a 24-byte file,
  // while 64 with 1024 gives 1024 bytes. Block sizes run from 24 to 65535, and a nonzero header
  // size below 24 is refused.
  constexpr Case kCases[] = {
      {64, 1024, 0, 0, 1024},
      {24, 0, 0, 0, 24},
      {65535, 0, 0, 0, 65535},
      {512, 0, 1, 0, 512},
      {23, 0, 0, DBE_BAD_BLOCK_SIZE, 0},
      {65536, 0, 0, DBE_BAD_BLOCK_SIZE, 0},
      {64, 23, 0, DBE_NEGATIVE_LENGTH, 0},
      {64, 1, 1, DBE_NEGATIVE_LENGTH, 0},
      {64, 24, 0, 0, 24},
  };
  int i = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.block_size) + "/" + std::to_string(c.header_size));
    // Each case needs its own name, because creation refuses a memo file that already exists.
    std::string name = File("m" + std::to_string(i++) + ".dbf");
    Dcb dcb(1, name);
    dcb->memoHeader.memoBlockSize = c.block_size;
    dcb->memoHeaderSize = c.header_size;
    dcb->memoClearMode = c.clear_mode;
    EXPECT_EQ(KesMemoCreateFile(dcb.get()), c.want);
    std::string memo = name.substr(0, name.size() - 3) + "DBT";
    EXPECT_EQ(FileExists(memo), c.want == 0);
    if (c.want != 0) continue;
    std::vector<uint8_t> bytes = ReadWholeFile(memo);
    EXPECT_EQ(bytes.size(), c.want_size);
    EXPECT_EQ(bytes[20] | bytes[21] << 8, int(c.block_size));
    for (size_t j = 24; j < bytes.size(); ++j) ASSERT_EQ(bytes[j], 0) << j;
  }
}

TEST_F(MemoFileTest, FailedCreateRemovesTheFile) {
  // Each write of the creation in turn fails (header, clearing, size).
  for (uint32_t nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE(nth);
    FaultEnv env;
    ScopedEnv scoped(&env);
    env.FailAt(Op::kWrite, nth, KES_ERROR_DISK_FULL);
    EXPECT_EQ(KesMemoCreateFile(dcb_.get()), KES_ERROR_DISK_FULL);
    // A leftover file would also make the next round fail with KES_ERROR_FILE_EXISTS instead of
    // the injected error.
    EXPECT_FALSE(FileExists(File("t.DBT")));
    EXPECT_EQ(dcb_->flags & DATA_HEADER_DIRTY, 0u);
  }
  FaultEnv env;
  ScopedEnv scoped(&env);
  env.FailAt(Op::kAlloc, 1, KES_ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(KesMemoCreateFile(dcb_.get()), KES_ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(FileExists(File("t.DBT")));
}

class OpenMemo : public MemoFileTest {
 protected:
  void SetUp() override {
    MemoFileTest::SetUp();
    std::vector<FieldDescriptor> fields = {Field("M", 'M', 10)};
    ASSERT_EQ(KesDataCreateFile(0x8B, 1, fields.data(), File("t.dbf").c_str(), 0, nullptr), 0u);
    ASSERT_EQ(KesDataOpenFile(dcb_.get(), 0), 0u);
    ASSERT_GE(dcb_->memoHandle, 3u);
  }
  // A test that stops early may leave the read-only flag set, which would make flushing a dirty
  // memo header fail during the close. The data file must close with 0 even when a test has
  // already closed the memo file by itself.
  void TearDown() override {
    dcb_->flags &= ~DATA_READ_ONLY;
    if (dcb_->handle != 0) {
      EXPECT_EQ(KesDataCloseFile(dcb_.get()), 0u);
    }
    MemoFileTest::TearDown();
  }
};

TEST_F(OpenMemo, OpenLoadsHeader) {
  EXPECT_EQ(dcb_->memoHeader.memoNextBlock, 1u);
  EXPECT_EQ(dcb_->memoHeader.memoBlockSize, 512u);
  // Reading the field as a C string works here because t.dbf is shorter than 8 bytes.
  EXPECT_EQ(std::string(dcb_->memoHeader.memoBaseName), "t.dbf");
  EXPECT_EQ(dcb_->memoFlags, 0u);
  EXPECT_EQ(KesMemoOpenFile(dcb_.get()), DBE_ALREADY_OPEN);
  EXPECT_EQ(KesMemoOpenFile(nullptr), DBE_NULL_POINTER);
}

TEST_F(OpenMemo, FlushWritesHeaderOnlyWhenDirty) {
  {
    FaultEnv env;
    ScopedEnv scoped(&env);
    EXPECT_EQ(KesMemoFlushHeader(dcb_.get()), 0u);
    EXPECT_EQ(env.Calls(Op::kWrite), 0u);
  }
  dcb_->memoHeader.memoNextBlock = 7;
  dcb_->memoFlags |= MEMO_HEADER_DIRTY;
  // A successful flush takes 3 to 1, clearing only the bit of value 2; the failed write below must
  // leave 3 as it is.
  dcb_->header.updateFlags = 3;
  dcb_->flags |= DATA_READ_ONLY;
  EXPECT_EQ(KesMemoFlushHeader(dcb_.get()), DBE_READ_ONLY);
  // The flag must survive a refusal, or the changed next block would never reach the disk.
  EXPECT_EQ(dcb_->memoFlags & MEMO_HEADER_DIRTY, MEMO_HEADER_DIRTY);
  dcb_->flags &= ~DATA_READ_ONLY;
  {
    FaultEnv env;
    ScopedEnv scoped(&env);
    env.FailAt(Op::kWrite, 1, KES_ERROR_ACCESS_DENIED);
    EXPECT_EQ(KesMemoFlushHeader(dcb_.get()), KES_ERROR_ACCESS_DENIED);
    EXPECT_EQ(dcb_->memoFlags & MEMO_HEADER_DIRTY, MEMO_HEADER_DIRTY);
    EXPECT_EQ(dcb_->header.updateFlags, 3);
  }
  // A reread now would replace the unwritten next block 7 with the old value from the file.
  EXPECT_EQ(KesMemoReadHeader(dcb_.get()), DBE_HEADER_UNFLUSHED);
  ASSERT_EQ(KesMemoFlushHeader(dcb_.get()), 0u);
  EXPECT_EQ(dcb_->header.updateFlags, 1);
  EXPECT_EQ(dcb_->memoFlags & MEMO_HEADER_DIRTY, 0u);
  EXPECT_EQ(ReadWholeFile(File("t.DBT"))[0], 7);
  dcb_->header.updateFlags = 0;
}

TEST_F(OpenMemo, ReadHeaderRefusalsAndReread) {
  EXPECT_EQ(KesMemoReadHeader(nullptr), DBE_NULL_POINTER);
  std::vector<uint8_t> bytes = ReadWholeFile(File("t.DBT"));
  // Changes the low byte of the next free block on disk while the file is open, so only a real
  // reread can return 9.
  bytes[0] = 9;
  WriteWholeFile(File("t.DBT"), bytes);
  ASSERT_EQ(KesMemoReadHeader(dcb_.get()), 0u);
  EXPECT_EQ(dcb_->memoHeader.memoNextBlock, 9u);
  dcb_->kind = 0;
  EXPECT_EQ(KesMemoReadHeader(dcb_.get()), DBE_NOT_DATA_BLOCK);
  dcb_->kind = 1;
  // A short memo file leaves the image as it was.
  uint32_t count = 0, offset = 10;
  // Writing 0 bytes at offset 10 cuts the file off there, inside the 24 header bytes.
  ASSERT_EQ(KesWriteAtFile(dcb_->memoHandle, &count, "", &offset, nullptr), 0u);
  EXPECT_EQ(KesMemoReadHeader(dcb_.get()), KES_ERROR_HANDLE_EOF);
  EXPECT_EQ(dcb_->memoHeader.memoBlockSize, 512u);
  EXPECT_EQ(KesMemoCloseFile(dcb_.get()), 0u);
  EXPECT_EQ(KesMemoReadHeader(dcb_.get()), DBE_NOT_OPEN);
  // Closing a memo file that is not open: the close service's code.
  EXPECT_EQ(KesMemoCloseFile(dcb_.get()), DBE_BAD_HANDLE);
  EXPECT_EQ(KesMemoFlushHeader(dcb_.get()), DBE_BAD_HANDLE);
  EXPECT_EQ(KesMemoCloseFile(nullptr), DBE_NULL_POINTER);
}

TEST_F(OpenMemo, CloseFlushesDirtyHeaderFirst) {
  dcb_->memoHeader.memoNextBlock = 5;
  dcb_->memoFlags |= MEMO_HEADER_DIRTY;
  // An arbitrary nonzero value, so that the reset to 0 on close can be seen.
  dcb_->memoCacheBlock = 3;
  {
    FaultEnv env;
    ScopedEnv scoped(&env);
    env.FailAt(Op::kWrite, 1, KES_ERROR_ACCESS_DENIED);
    EXPECT_EQ(KesMemoCloseFile(dcb_.get()), KES_ERROR_ACCESS_DENIED);
    // A failed flush leaves the file open and the header dirty, so the close can be repeated; the
    // second one, outside the fault scope, succeeds.
    EXPECT_GE(dcb_->memoHandle, 3u);
  }
  ASSERT_EQ(KesMemoCloseFile(dcb_.get()), 0u);
  EXPECT_EQ(dcb_->memoHandle, 0u);
  EXPECT_EQ(dcb_->memoFlags, 0u);
  EXPECT_EQ(dcb_->memoCacheBlock, 0u);
  EXPECT_EQ(ReadWholeFile(File("t.DBT"))[0], 5);
  // Open again by itself.
  ASSERT_EQ(KesMemoOpenFile(dcb_.get()), 0u);
  // The 5 set in memory before the close comes back from the file, which shows that the flush came
  // before the handle was given up.
  EXPECT_EQ(dcb_->memoHeader.memoNextBlock, 5u);
}

}  // namespace
}  // namespace kes::testing
