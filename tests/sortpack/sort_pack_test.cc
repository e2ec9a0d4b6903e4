// Data sort and pack: the new files they write, checked against what the
// old files hold; the progress reports; every refusal; memo values copied
// piece by piece; a messy memo file packed and read back by the engine and
// by Perl's XBase; and fault sweeps that prove a failure leaves the old
// files as they were, no new files, no open files and no storage behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "compat/compat_util.h"
#include "data/table_util.h"
#include "kesdb32.h"
#include "os/byte_order.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

constexpr uint32_t kShared = 0x42;  // read-write, deny none

// --- Progress hook ------------------------------------------------------------

struct HookLog {
  std::vector<uint32_t> percents;
  size_t abort_at = 0;  // the call (from 1) that answers abort_code; 0 = none
  uint32_t abort_code = 0;
  bool wrong_kind = false;
};
HookLog g_hook;

uint32_t LogProgress(void* control_block, uint32_t kind) {
  if (kind != 1) g_hook.wrong_kind = true;
  g_hook.percents.push_back(static_cast<DataControlBlock*>(control_block)->progress);
  return g_hook.percents.size() == g_hook.abort_at ? g_hook.abort_code : 0;
}

uint32_t Outstanding() {
  return static_cast<uint32_t>(KesGetVar(VAR_ALLOC_COUNT, nullptr) -
                               KesGetVar(VAR_FREE_COUNT, nullptr));
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return v;
}

std::string Ref(uint32_t block) {
  char text[16];
  std::snprintf(text, sizeof text, "%10u", block);
  return text;
}

// The records of a data file as its bytes hold them (header count).
std::vector<std::string> FileRecords(const std::string& path) {
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  std::vector<std::string> out;
  if (bytes.size() < 32) return out;
  const uint32_t count = LoadLE32(bytes.data() + 4);
  const uint32_t header_length = LoadLE16(bytes.data() + 8);
  const uint32_t record_length = LoadLE16(bytes.data() + 10);
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = header_length + size_t{i} * record_length;
    if (at + record_length > bytes.size()) break;
    out.emplace_back(reinterpret_cast<const char*>(bytes.data() + at), record_length);
  }
  return out;
}

// --- Tables -------------------------------------------------------------------

// An open data file of the test, closed at the end.
class Table {
 public:
  Table(const std::string& path, uint32_t version_and_block, std::vector<FieldDescriptor> fields)
      : dcb_(uint32_t(fields.size()), path) {
    EXPECT_EQ(KesDataCreateFile(version_and_block, uint32_t(fields.size()), fields.data(),
                                path.c_str(), 0, nullptr),
              0u);
    dcb_->openMode = kShared;
    EXPECT_EQ(KesDataOpenFile(dcb_.get(), 0), 0u);
  }
  ~Table() { Close(); }
  void Close() {
    if (dcb_->handle != 0) {
      EXPECT_EQ(KesDataCloseFile(dcb_.get()), 0u);
    }
  }
  DataControlBlock* get() { return dcb_.get(); }
  void Add(std::string record) {
    uint32_t n = 0;
    ASSERT_EQ(KesDataAddRecord(dcb_.get(), record.data(), &n), 0u);
  }
  uint32_t AddValue(const std::vector<uint8_t>& value) {
    uint32_t block = 0;
    EXPECT_EQ(KesMemoAdd(dcb_.get(), uint32_t(value.size()), uint32_t(value.size()), value.data(),
                         &block, 0),
              0u);
    return block;
  }

 private:
  Dcb dcb_;
};

// The value at `block` of an open data file's memo file.
std::vector<uint8_t> MemoValue(DataControlBlock* dcb, uint32_t block) {
  uint32_t signature = 0, size = 0;
  EXPECT_EQ(KesMemoGetSize(dcb, block, &signature, &size), 0u);
  std::vector<uint8_t> value(size);
  uint32_t count = size;
  if (size != 0) {
    EXPECT_EQ(KesMemoGet(dcb, block, 0, &count, value.data()), 0u);
  }
  value.resize(count);
  return value;
}

// Memo test table: mark, ID N(5), NOTE M(10).
std::vector<FieldDescriptor> MemoFields() { return {Field("ID", 'N', 5), Field("NOTE", 'M', 10)}; }
std::string MemoRecord(uint32_t id, const std::string& ref, char mark = ' ') {
  char text[8];
  std::snprintf(text, sizeof text, "%5u", id);
  return std::string(1, mark) + text + ref;
}

class SortPackTest : public TempDirTest {
 protected:
  void SetUp() override { g_hook = HookLog{}; }
  void TearDown() override {
    uint32_t chunk = 4096;
    EXPECT_EQ(KesSetVar(&chunk, VAR_PACK_CHUNK), 0u);
  }

  // A sort test table: mark, KEY C(5), TEXT C(6); record i (from 1) holds
  // the key (i * 7919) mod `count`, so that key order is a shuffle of the
  // record order; an index on KEY holds every record.
  void MakeShuffledTable(const std::string& data, const std::string& index, uint32_t count,
                         uint32_t version = 0x03) {
    Table table(File(data), version, {Field("KEY", 'C', 5), Field("TEXT", 'C', 6)});
    char expression[] = "KEY";
    const std::string index_path = File(index);
    ASSERT_EQ(KesIx4CreateFile(512, KEYTYPE_BYTES, 850, 1, nullptr, expression, table.get(),
                               index_path.c_str(), nullptr, 0, nullptr),
              0u);
    std::vector<uint8_t> icb_bytes(KES_ICB_SIZE(512), 0);
    auto* icb = reinterpret_cast<IndexControlBlock*>(icb_bytes.data());
    icb->dataFile = table.get();
    icb->fileName = index_path.c_str();
    icb->openMode = kShared;
    icb->header.nodeSize = 512;
    ASSERT_EQ(KesIx4OpenFile(icb, 0), 0u);
    for (uint32_t i = 1; i <= count; ++i) {
      char record[32];
      std::snprintf(record, sizeof record, " %05u%-6u", (i * 7919u) % count, i);
      char key[8];
      uint32_t n = 0, status = 0;
      ASSERT_EQ(KesIx4Insert(icb, key, &n, record, &status), 0u);
    }
    ASSERT_EQ(KesIx4CloseFile(icb), 0u);
  }
};

// --- Sort ---------------------------------------------------------------------

TEST_F(SortPackTest, SortWritesEveryIndexedRecordInKeyOrder) {
  MakeShuffledTable("old.dbf", "old.ix4", 1000);
  {
    Dcb dcb(2, File("old.dbf"));
    ASSERT_EQ(KesDataOpenFile(dcb.get(), 0), 0u);
    for (uint32_t n : {1u, 10u, 500u, 1000u}) ASSERT_EQ(KesDataMarkRecord(dcb.get(), n, '*'), 0u);
    ASSERT_EQ(KesDataCloseFile(dcb.get()), 0u);
  }
  const std::vector<uint8_t> old_bytes = ReadWholeFile(File("old.dbf"));
  const uint32_t before = Outstanding();

  ASSERT_EQ(KesDataSort(File("old.ix4").c_str(), File("old.dbf").c_str(), File("new.dbf").c_str(),
                        LogProgress, nullptr),
            0u);

  // The hook hears 1 when the copy starts, then before records 1, 257, 513
  // and 769, then 0.
  EXPECT_EQ(g_hook.percents, (std::vector<uint32_t>{1, 1, 25, 51, 76, 0}));
  EXPECT_FALSE(g_hook.wrong_kind);
  EXPECT_EQ(Outstanding(), before);
  EXPECT_EQ(ReadWholeFile(File("old.dbf")), old_bytes);

  std::vector<std::string> old_records = FileRecords(File("old.dbf"));
  std::vector<std::string> want = old_records;
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    return a.substr(1, 5) < b.substr(1, 5);
  });
  std::vector<std::string> got = FileRecords(File("new.dbf"));
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_TRUE(got == want);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& r) { return r[0] == '*'; }),
            4);
  // Same header shape and descriptors; the file ends with its 0x1A.
  std::vector<uint8_t> new_bytes = ReadWholeFile(File("new.dbf"));
  EXPECT_EQ(MaskDate({new_bytes.begin() + 0, new_bytes.begin() + 32 + 64 + 1}),
            MaskDate({old_bytes.begin() + 0, old_bytes.begin() + 32 + 64 + 1}));
  EXPECT_EQ(new_bytes.size(), 32 + 64 + 1 + 1000 * 12 + 1u);
  EXPECT_EQ(new_bytes.back(), DATA_END_OF_FILE);
}

TEST_F(SortPackTest, SortThroughAnEmptyIndexWritesAnEmptyFile) {
  {
    Table table(File("old.dbf"), 0x03, {Field("KEY", 'C', 5)});
    table.Add(" aaaaa");
    char expression[] = "KEY";
    ASSERT_EQ(KesIx4CreateFile(512, KEYTYPE_BYTES, 850, 1, nullptr, expression, table.get(),
                               File("old.ix4").c_str(), nullptr, 0, nullptr),
              0u);
  }
  ASSERT_EQ(KesDataSort(File("old.ix4").c_str(), File("old.dbf").c_str(), File("new.dbf").c_str(),
                        LogProgress, nullptr),
            0u);
  EXPECT_EQ(g_hook.percents, (std::vector<uint32_t>{1, 0}));
  std::vector<uint8_t> new_bytes = ReadWholeFile(File("new.dbf"));
  ASSERT_EQ(new_bytes.size(), 32 + 32 + 1 + 1u);
  EXPECT_EQ(LoadLE32(new_bytes.data() + 4), 0u);
}

TEST_F(SortPackTest, SortOfAMemoFileWritesNoMemoFile) {
  std::vector<uint32_t> blocks;
  {
    Table table(File("old.dbf"), 0x8B, {Field("KEY", 'C', 5), Field("NOTE", 'M', 10)});
    char expression[] = "KEY";
    ASSERT_EQ(KesIx4CreateFile(512, KEYTYPE_BYTES, 850, 1, nullptr, expression, table.get(),
                               File("old.ix4").c_str(), nullptr, 0, nullptr),
              0u);
    std::vector<uint8_t> icb_bytes(KES_ICB_SIZE(512), 0);
    auto* icb = reinterpret_cast<IndexControlBlock*>(icb_bytes.data());
    icb->dataFile = table.get();
    const std::string index_path = File("old.ix4");
    icb->fileName = index_path.c_str();
    icb->openMode = kShared;
    icb->header.nodeSize = 512;
    ASSERT_EQ(KesIx4OpenFile(icb, 0), 0u);
    for (const char* key : {"ccccc", "aaaaa", "bbbbb"}) {
      std::string record = std::string(" ") + key + Ref(table.AddValue(Pattern(700, key[0])));
      char key_out[8];
      uint32_t n = 0, status = 0;
      ASSERT_EQ(KesIx4Insert(icb, key_out, &n, record.data(), &status), 0u);
    }
    ASSERT_EQ(KesIx4CloseFile(icb), 0u);
  }
  ASSERT_EQ(KesDataSort(File("old.ix4").c_str(), File("old.dbf").c_str(), File("new.dbf").c_str(),
                        nullptr, nullptr),
            0u);
  std::vector<uint8_t> new_bytes = ReadWholeFile(File("new.dbf"));
  ASSERT_FALSE(new_bytes.empty());
  EXPECT_EQ(new_bytes[0], 0x03);
  EXPECT_EQ(ReadWholeFile(File("old.dbf"))[0], 0x8B);
  EXPECT_FALSE(FileExists(File("new.DBT")));
  EXPECT_FALSE(FileExists(File("new.dbt")));
  // The memo fields keep the old block numbers.
  std::vector<std::string> old_records = FileRecords(File("old.dbf"));
  std::vector<std::string> got = FileRecords(File("new.dbf"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], old_records[1]);
  EXPECT_EQ(got[1], old_records[2]);
  EXPECT_EQ(got[2], old_records[0]);
}

// --- Refusals -------------------------------------------------------------------

TEST_F(SortPackTest, RefusalsCreateNothing) {
  {
    Table empty(File("empty.dbf"), 0x03, {Field("KEY", 'C', 5)});
    char expression[] = "KEY";
    ASSERT_EQ(KesIx4CreateFile(512, KEYTYPE_BYTES, 850, 1, nullptr, expression, empty.get(),
                               File("empty.ix4").c_str(), nullptr, 0, nullptr),
              0u);
  }
  const std::string index = File("empty.ix4"), data = File("empty.dbf"), out = File("new.dbf");
  struct Case {
    const char* what;
    uint32_t rc;
    uint32_t want;
  };
  const Case cases[] = {
      {"sort without an index name",
       KesDataSort(nullptr, data.c_str(), out.c_str(), nullptr, nullptr), DBE_NULL_POINTER},
      {"sort without a data file name",
       KesDataSort(index.c_str(), nullptr, out.c_str(), nullptr, nullptr), DBE_NULL_POINTER},
      {"sort without a new name",
       KesDataSort(index.c_str(), data.c_str(), nullptr, nullptr, nullptr), DBE_NULL_POINTER},
      {"pack without a data file name", KesDataPack(nullptr, out.c_str(), nullptr, nullptr),
       DBE_NULL_POINTER},
      {"pack without a new name", KesDataPack(data.c_str(), nullptr, nullptr, nullptr),
       DBE_NULL_POINTER},
      {"sort of a file without records",
       KesDataSort(index.c_str(), data.c_str(), out.c_str(), LogProgress, nullptr), DBE_NO_RECORDS},
      {"pack of a file without records",
       KesDataPack(data.c_str(), out.c_str(), LogProgress, nullptr), DBE_NO_RECORDS},
      {"sort of a missing file",
       KesDataSort(index.c_str(), File("none.dbf").c_str(), out.c_str(), nullptr, nullptr),
       KES_ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.rc, c.want);
  }
  EXPECT_FALSE(FileExists(out));
  EXPECT_TRUE(g_hook.percents.empty());
}

TEST_F(SortPackTest, PackRefusesMoreThan32MemoFieldsBeforeCreatingAnything) {
  std::vector<FieldDescriptor> fields;
  for (int i = 0; i < 33; ++i) {
    char name[11];
    std::snprintf(name, sizeof name, "M%d", i);
    fields.push_back(Field(name, i % 3 == 0 ? 'M' : i % 3 == 1 ? 'B' : 'G', 10));
  }
  {
    Table table(File("old.dbf"), 0x8B, fields);
    table.Add(std::string(1 + 33 * 10, ' '));
  }
  const uint32_t before = Outstanding();
  EXPECT_EQ(KesDataPack(File("old.dbf").c_str(), File("new.dbf").c_str(), nullptr, nullptr),
            DBE_TOO_MANY_MEMO_FIELDS);
  EXPECT_FALSE(FileExists(File("new.dbf")));
  EXPECT_FALSE(FileExists(File("new.DBT")));
  EXPECT_EQ(Outstanding(), before);

  // 32 are fine.
  fields.pop_back();
  {
    Table table(File("old32.dbf"), 0x8B, fields);
    table.Add(std::string(1 + 32 * 10, ' '));
  }
  EXPECT_EQ(KesDataPack(File("old32.dbf").c_str(), File("new32.dbf").c_str(), nullptr, nullptr),
            0u);
}

TEST_F(SortPackTest, AnExistingNewFileIsNeverTouched) {
  MakeShuffledTable("old.dbf", "old.ix4", 5);
  {
    Table table(File("memo.dbf"), 0x8B, MemoFields());
    table.Add(MemoRecord(1, Ref(table.AddValue({'x'}))));
  }
  const std::vector<uint8_t> mine = {'m', 'i', 'n', 'e'};
  WriteWholeFile(File("taken.dbf"), mine);
  WriteWholeFile(File("other.DBT"), mine);

  EXPECT_EQ(KesDataSort(File("old.ix4").c_str(), File("old.dbf").c_str(), File("taken.dbf").c_str(),
                        nullptr, nullptr),
            KES_ERROR_FILE_EXISTS);
  EXPECT_EQ(KesDataPack(File("old.dbf").c_str(), File("taken.dbf").c_str(), nullptr, nullptr),
            KES_ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadWholeFile(File("taken.dbf")), mine);
  // Only the memo file exists: the data file made on the way goes again.
  EXPECT_EQ(KesDataPack(File("memo.dbf").c_str(), File("other.dbf").c_str(), nullptr, nullptr),
            KES_ERROR_FILE_EXISTS);
  EXPECT_FALSE(FileExists(File("other.dbf")));
  EXPECT_EQ(ReadWholeFile(File("other.DBT")), mine);
}

// A progress hook that stops the copy keeps the new file, closed with the
// records copied before the stop: a prefix of what the whole copy writes.
TEST_F(SortPackTest, AHookThatStopsTheCopyKeepsWhatWasCopied) {
  MakeShuffledTable("old.dbf", "old.ix4", 600);
  ASSERT_EQ(KesDataSort(File("old.ix4").c_str(), File("old.dbf").c_str(),
                        File("sorted.dbf").c_str(), nullptr, nullptr),
            0u);
  ASSERT_EQ(KesDataPack(File("old.dbf").c_str(), File("packed.dbf").c_str(), nullptr, nullptr),
            0u);
  const std::vector<std::string> sorted = FileRecords(File("sorted.dbf"));
  const std::vector<std::string> packed = FileRecords(File("packed.dbf"));
  struct Case {
    const char* what;
    bool sort;
    size_t abort_at;
    std::vector<uint32_t> want;
    size_t records;  // copied before the stop
  };
  const std::vector<std::string> old_records = FileRecords(File("old.dbf"));
  ASSERT_GE(old_records.size(), 512u);
  const size_t live_in_512 = static_cast<size_t>(std::count_if(
      old_records.begin(), old_records.begin() + 512, [](const std::string& r) { return r[0] != '*'; }));
  const Case cases[] = {
      {"sort, at the start", true, 1, {1, 0}, 0},
      {"sort, at record 257", true, 3, {1, 1, 42, 0}, 256},
      {"pack, at the start", false, 1, {1, 0}, 0},
      {"pack, after record 512", false, 3, {1, 42, 85, 0}, live_in_512},
  };
  const std::vector<uint8_t> old_bytes = ReadWholeFile(File("old.dbf"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(File("new.dbf").c_str());
    std::remove(File("new.DBT").c_str());
    g_hook = HookLog{};
    g_hook.abort_at = c.abort_at;
    g_hook.abort_code = 4242;
    const uint32_t rc = c.sort ? KesDataSort(File("old.ix4").c_str(), File("old.dbf").c_str(),
                                             File("new.dbf").c_str(), LogProgress, nullptr)
                               : KesDataPack(File("old.dbf").c_str(), File("new.dbf").c_str(),
                                             LogProgress, nullptr);
    EXPECT_EQ(rc, 4242u);
    EXPECT_EQ(g_hook.percents, c.want);
    ASSERT_TRUE(FileExists(File("new.dbf")));
    const std::vector<std::string> whole = c.sort ? sorted : packed;
    ASSERT_LE(c.records, whole.size());
    EXPECT_EQ(FileRecords(File("new.dbf")),
              std::vector<std::string>(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(c.records)));
    EXPECT_EQ(ReadWholeFile(File("old.dbf")), old_bytes);
  }
}

// --- Pack ---------------------------------------------------------------------

TEST_F(SortPackTest, PackLeavesOutDeletedRecords) {
  {
    Table table(File("old.dbf"), 0x03, {Field("Name", 'C', 5)});
    table.Add(" one  ");
    table.Add("*two  ");
    table.Add(" three");
  }
  ASSERT_EQ(KesDataPack(File("old.dbf").c_str(), File("new.dbf").c_str(), LogProgress, nullptr),
            0u);
  EXPECT_EQ(FileRecords(File("new.dbf")), (std::vector<std::string>{" one  ", " three"}));
  EXPECT_EQ(g_hook.percents, (std::vector<uint32_t>{1, 0}));
  EXPECT_FALSE(FileExists(File("new.DBT")));
  // The descriptors are copied as stored, field names in their own case.
  const std::vector<uint8_t> old_bytes = ReadWholeFile(File("old.dbf"));
  const std::vector<uint8_t> new_bytes = ReadWholeFile(File("new.dbf"));
  ASSERT_GE(new_bytes.size(), 65u);
  EXPECT_EQ(std::vector<uint8_t>(new_bytes.begin() + 32, new_bytes.begin() + 65),
            std::vector<uint8_t>(old_bytes.begin() + 32, old_bytes.begin() + 65));
}

// The copies keep what decides how their bytes read: the language driver
// byte (the code page of the text) and the memo block size.
TEST_F(SortPackTest, CopiesKeepTheLanguageByteAndTheMemoBlockSize) {
  MakeShuffledTable("old.dbf", "old.ix4", 10);
  std::vector<uint8_t> bytes = ReadWholeFile(File("old.dbf"));
  bytes[KES_LANGUAGE_BYTE_OFFSET] = 0x03;  // code page 1252
  WriteWholeFile(File("old.dbf"), bytes);
  {
    Table table(File("memo.dbf"), 0x8B | (64u << 16), {Field("N", 'M', 10)});
    table.Add("          1");
    ASSERT_EQ(table.AddValue(Pattern(100, 1)), 1u);
  }
  bytes = ReadWholeFile(File("memo.dbf"));
  bytes[KES_LANGUAGE_BYTE_OFFSET] = 0xC8;  // code page 1250
  WriteWholeFile(File("memo.dbf"), bytes);

  ASSERT_EQ(KesDataSort(File("old.ix4").c_str(), File("old.dbf").c_str(),
                        File("sorted.dbf").c_str(), nullptr, nullptr),
            0u);
  EXPECT_EQ(ReadWholeFile(File("sorted.dbf"))[KES_LANGUAGE_BYTE_OFFSET], 0x03);
  ASSERT_EQ(KesDataPack(File("old.dbf").c_str(), File("packed.dbf").c_str(), nullptr, nullptr),
            0u);
  EXPECT_EQ(ReadWholeFile(File("packed.dbf"))[KES_LANGUAGE_BYTE_OFFSET], 0x03);
  ASSERT_EQ(KesDataPack(File("memo.dbf").c_str(), File("mpacked.dbf").c_str(), nullptr, nullptr),
            0u);
  EXPECT_EQ(ReadWholeFile(File("mpacked.dbf"))[KES_LANGUAGE_BYTE_OFFSET], 0xC8);
  Dcb dcb(1, File("mpacked.dbf"));
  ASSERT_EQ(KesDataOpenFile(dcb.get(), 0), 0u);
  EXPECT_EQ(dcb->memoHeader.memoBlockSize, 64u);
  EXPECT_EQ(MemoValue(dcb.get(), 1), Pattern(100, 1));
  ASSERT_EQ(KesDataCopyHeader(dcb.get(), File("copy.dbf").c_str()), 0u);
  EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
  EXPECT_EQ(ReadWholeFile(File("copy.dbf"))[KES_LANGUAGE_BYTE_OFFSET], 0xC8);
  Dcb copy(1, File("copy.dbf"));
  ASSERT_EQ(KesDataOpenFile(copy.get(), 0), 0u);
  EXPECT_EQ(copy->memoHeader.memoBlockSize, 64u);
  EXPECT_EQ(KesDataCloseFile(copy.get()), 0u);
}

// A memo field narrower than a memo reference is read and written over its
// own width; a new block number with more digits than that is refused
// rather than cut to a number that names another value.
TEST_F(SortPackTest, PackRefusesABlockNumberWiderThanItsField) {
  {
    // Ten records name the one value of the old file; the pack gives each
    // its own copy, and the tenth lands on block 10.
    Table table(File("old.dbf"), 0x8B, {Field("N", 'M', 1)});
    ASSERT_EQ(table.AddValue(Pattern(100, 1)), 1u);
    for (uint32_t i = 1; i <= 10; ++i) table.Add(" 1");
  }
  const uint32_t before = Outstanding();
  EXPECT_EQ(KesDataPack(File("old.dbf").c_str(), File("new.dbf").c_str(), nullptr, nullptr),
            DBE_SIZE_LIMIT);
  EXPECT_EQ(Outstanding(), before);
  EXPECT_FALSE(FileExists(File("new.dbf")));
  EXPECT_FALSE(FileExists(File("new.DBT")));
}

// Records whose memo fields name no value keep them as they are; a value
// of size 0 is not copied and its field becomes blanks; a long value is
// copied in pieces of VAR_PACK_CHUNK bytes and its new block number written
// right-aligned in 10 characters.
TEST_F(SortPackTest, PackCopiesMemoValuesInChunks) {
  // Counts the transfers longer than a memo clearing piece: only the
  // pieces of the copied value are.
  class PieceEnv : public FaultEnv {
   public:
    Rc WriteAt(uint32_t h, uint32_t o, uint32_t* c, const void* b) override {
      if (*c > 512) pieces.push_back(*c);
      return FaultEnv::WriteAt(h, o, c, b);
    }
    std::vector<uint32_t> pieces;
  };
  const std::vector<uint8_t> big = Pattern(10000, 7);
  {
    Table table(File("old.dbf"), 0x8B | (64u << 16), MemoFields());
    const uint32_t empty = table.AddValue({'e'});
    table.Add(MemoRecord(1, std::string(10, ' ')));
    table.Add(MemoRecord(2, "         0"));
    table.Add(MemoRecord(3, "0         "));
    table.Add(MemoRecord(4, Ref(table.AddValue(big))));
    table.Add(MemoRecord(5, Ref(empty)));
    table.Add(MemoRecord(6, "   +" + std::to_string(empty) + std::string(5, ' ')));
    table.Close();
    // Value `empty` becomes one of size 0: its length field is just the
    // value header.
    std::vector<uint8_t> memo = ReadWholeFile(File("old.DBT"));
    StoreLE32(memo.data() + 64 + (empty - 1) * 64 + 4, 8);
    WriteWholeFile(File("old.DBT"), memo);
  }
  struct Case {
    uint32_t chunk;
    std::vector<uint32_t> pieces;
  };
  const Case cases[] = {{4096, {4096, 4096, 1808}}, {3000, {3000, 3000, 3000, 1000}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    uint32_t chunk = c.chunk;
    ASSERT_EQ(KesSetVar(&chunk, VAR_PACK_CHUNK), 0u);
    const std::string out = File("new" + std::to_string(c.chunk) + ".dbf");
    PieceEnv env;
    {
      ScopedEnv scoped(&env);
      ASSERT_EQ(KesDataPack(File("old.dbf").c_str(), out.c_str(), nullptr, nullptr), 0u);
    }
    EXPECT_EQ(env.pieces, c.pieces);

    std::vector<std::string> got = FileRecords(out);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], MemoRecord(1, std::string(10, ' ')));
    EXPECT_EQ(got[1], MemoRecord(2, "         0"));
    EXPECT_EQ(got[2], MemoRecord(3, "0         "));
    EXPECT_EQ(got[3], MemoRecord(4, "         1"));  // the only value copied
    EXPECT_EQ(got[4], MemoRecord(5, std::string(10, ' ')));
    EXPECT_EQ(got[5], MemoRecord(6, std::string(10, ' ')));
    Dcb dcb(2, out);
    ASSERT_EQ(KesDataOpenFile(dcb.get(), 0), 0u);
    // The old file's block size is kept.
    const uint32_t block_size = LoadLE32(ReadWholeFile(File("old.DBT")).data() + 20);
    EXPECT_EQ(dcb->memoHeader.memoBlockSize, block_size);
    EXPECT_EQ(MemoValue(dcb.get(), 1), big);
    EXPECT_EQ(dcb->memoHeader.memoNextBlock, 1 + (10000 + 8 + block_size - 1) / block_size);
    EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
  }
}

TEST_F(SortPackTest, AMemoFieldNamingNoValueStopsThePack) {
  struct Case {
    const char* what;
    uint32_t want;
    // Changes the memo file bytes (block size 64, the second value in block
    // 3, at offset 64 + 2 * 64).
    void (*damage)(std::vector<uint8_t>* memo);
    std::string ref;
  };
  const Case cases[] = {
      {"foreign signature", DBE_NOT_MEMO_BLOCK,
       [](std::vector<uint8_t>* m) { StoreLE32(m->data() + 192, 0x12345678); }, Ref(3)},
      {"block past the end", KES_ERROR_HANDLE_EOF, [](std::vector<uint8_t>*) {}, Ref(999)},
      {"value running past the end", KES_ERROR_HANDLE_EOF,
       [](std::vector<uint8_t>* m) { StoreLE32(m->data() + 196, 0x7FFFFFF0); }, Ref(3)},
      {"negative block number", DBE_SIZE_LIMIT, [](std::vector<uint8_t>*) {}, "        -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    {
      Table table(dir.File("old.dbf"), 0x8B | (64u << 16), MemoFields());
      table.Add(MemoRecord(1, Ref(table.AddValue(Pattern(100, 1)))));
      ASSERT_EQ(table.AddValue(Pattern(30, 2)), 3u);
      table.Add(MemoRecord(2, c.ref));
    }
    std::vector<uint8_t> memo = ReadWholeFile(dir.File("old.DBT"));
    c.damage(&memo);
    WriteWholeFile(dir.File("old.DBT"), memo);
    const std::vector<uint8_t> old_bytes = ReadWholeFile(dir.File("old.dbf"));
    const uint32_t before = Outstanding();
    EXPECT_EQ(
        KesDataPack(dir.File("old.dbf").c_str(), dir.File("new.dbf").c_str(), LogProgress, nullptr),
        c.want);
    EXPECT_EQ(Outstanding(), before);
    EXPECT_FALSE(FileExists(dir.File("new.dbf")));
    EXPECT_FALSE(FileExists(dir.File("new.DBT")));
    EXPECT_EQ(ReadWholeFile(dir.File("old.dbf")), old_bytes);
    EXPECT_EQ(ReadWholeFile(dir.File("old.DBT")), memo);
  }
}

// --- Round trip -----------------------------------------------------------------

// A memo table worn by use: values of many sizes in 64-byte blocks, some
// deleted (holes in the free chain), some moved by growing, some records
// marked deleted, some fields blank. `expect` receives, per live record,
// its ID and its memo value (empty for none).
struct Expected {
  uint32_t id;
  std::vector<uint8_t> value;
  bool has_value;
};

void MakeWornTable(const std::string& path, uint32_t seed, std::vector<Expected>* expect) {
  std::mt19937 rng(seed);
  Table table(
      path, 0x8B | (64u << 16),
      {Field("ID", 'N', 5), Field("NOTE", 'M', 10), Field("NAME", 'C', 8), Field("PIC", 'G', 10)});
  // XBase cannot read a value that ends exactly at the end of the memo
  // file, which a value that fills its last block does when it is copied
  // last: sizes stay off block boundaries.
  auto off_boundary = [](size_t n) { return (n + 8) % 512 == 0 ? n + 1 : n; };
  auto size_of = [&rng, &off_boundary]() -> size_t {
    switch (rng() % 4) {
      case 0:
        return 1 + rng() % 50;
      case 1:
        return off_boundary(50 + rng() % 500);
      case 2:
        return off_boundary(500 + rng() % 5000);
      default:
        return off_boundary(5000 + rng() % 20000);
    }
  };
  struct Row {
    uint32_t id;
    uint32_t note, pic;
    std::vector<uint8_t> note_value, pic_value;
    bool deleted;
  };
  std::vector<Row> rows;
  std::vector<uint32_t> garbage;
  for (uint32_t id = 1; id <= 60; ++id) {
    Row row{id, 0, 0, {}, {}, rng() % 4 == 0};
    if (rng() % 5 != 0) {
      row.note_value = Pattern(size_of(), seed + id);
      row.note = table.AddValue(row.note_value);
    }
    if (rng() % 3 == 0) {
      row.pic_value = Pattern(size_of(), seed * 7 + id);
      row.pic = table.AddValue(row.pic_value);
    }
    if (rng() % 3 == 0) garbage.push_back(table.AddValue(Pattern(size_of(), id)));
    rows.push_back(row);
  }
  // Holes: delete the garbage values; grow some values so that they move.
  for (uint32_t block : garbage) EXPECT_EQ(KesMemoDelete(table.get(), block), 0u);
  for (Row& row : rows) {
    if (row.note == 0 || rng() % 4 != 0) continue;
    std::vector<uint8_t> more =
        Pattern(off_boundary(row.note_value.size() + 200 + rng() % 2000) - row.note_value.size(),
                row.id * 13);
    EXPECT_EQ(KesMemoUpdate(table.get(), &row.note, uint32_t(row.note_value.size()),
                            uint32_t(more.size()), more.data()),
              0u);
    row.note_value.insert(row.note_value.end(), more.begin(), more.end());
  }
  for (const Row& row : rows) {
    char name[9];
    std::snprintf(name, sizeof name, "n%07u", row.id);
    table.Add(MemoRecord(row.id, row.note ? Ref(row.note) : std::string(10, ' '),
                         row.deleted ? '*' : ' ') +
              name + (row.pic ? Ref(row.pic) : "         0"));
    if (!row.deleted) {
      expect->push_back({row.id, row.note_value, row.note != 0});
      expect->push_back({row.id, row.pic_value, row.pic != 0});
    }
  }
}

uint32_t SeedFromEnvironment() {
  const char* text = std::getenv("KES_SEED");
  return text != nullptr ? uint32_t(std::strtoul(text, nullptr, 10)) : std::random_device{}();
}

TEST_F(SortPackTest, PackOfAWornMemoTableKeepsEveryLiveValue) {
  const uint32_t seed = SeedFromEnvironment();
  std::printf("seed %u (replay with KES_SEED=%u)\n", seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<Expected> expect;
  MakeWornTable(File("old.dbf"), seed, &expect);
  const std::vector<uint8_t> old_data = ReadWholeFile(File("old.dbf"));
  const std::vector<uint8_t> old_memo = ReadWholeFile(File("old.DBT"));
  const uint32_t before = Outstanding();

  ASSERT_EQ(KesDataPack(File("old.dbf").c_str(), File("new.dbf").c_str(), nullptr, nullptr), 0u);
  EXPECT_EQ(Outstanding(), before);
  EXPECT_EQ(ReadWholeFile(File("old.dbf")), old_data);
  EXPECT_EQ(ReadWholeFile(File("old.DBT")), old_memo);

  Dcb dcb(4, File("new.dbf"));
  ASSERT_EQ(KesDataOpenFile(dcb.get(), 0), 0u);
  ASSERT_EQ(dcb->header.recordCount * 2, expect.size());
  const uint64_t bs = LoadLE32(old_memo.data() + 20);  // kept by the pack
  EXPECT_EQ(dcb->memoHeader.memoBlockSize, bs);
  uint64_t blocks = 0;
  std::vector<std::string> old_live;
  for (const std::string& r : FileRecords(File("old.dbf"))) {
    if (r[0] != '*') old_live.push_back(r);
  }
  for (uint32_t n = 1; n <= dcb->header.recordCount; ++n) {
    SCOPED_TRACE(n);
    std::string record(dcb->header.recordLength, '\0');
    ASSERT_EQ(KesDataGetRecord(dcb.get(), n, record.data()), 0u);
    // Everything but the memo references is the old record's.
    std::string old = old_live[n - 1];
    EXPECT_EQ(record.substr(0, 6), old.substr(0, 6));
    EXPECT_EQ(record.substr(16, 8), old.substr(16, 8));
    for (int f = 0; f < 2; ++f) {
      const Expected& e = expect[(n - 1) * 2 + f];
      const std::string ref = record.substr(f == 0 ? 6 : 24, 10);
      if (!e.has_value) {
        EXPECT_EQ(ref, old.substr(f == 0 ? 6 : 24, 10));
        continue;
      }
      const uint32_t block = uint32_t(std::strtoul(ref.c_str(), nullptr, 10));
      EXPECT_EQ(ref, Ref(block));
      EXPECT_EQ(MemoValue(dcb.get(), block), e.value);
      blocks += (e.value.size() + 8 + bs - 1) / bs;
    }
  }
  // The values fill the new memo file exactly: no free area anywhere.
  EXPECT_EQ(dcb->memoHeader.memoNextBlock, blocks + 1);
  EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
  EXPECT_EQ(ReadWholeFile(File("new.DBT")).size(), bs + blocks * bs);
}

TEST_F(SortPackTest, XBaseReadsAPackedMemoTable) {
  if (!CommandWorks("perl -MXBase -e 1")) GTEST_SKIP() << "libdbd-xbase-perl not installed";
  const uint32_t seed = SeedFromEnvironment();
  std::printf("seed %u (replay with KES_SEED=%u)\n", seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<Expected> expect;
  MakeWornTable(File("old.dbf"), seed, &expect);
  ASSERT_EQ(KesDataPack(File("old.dbf").c_str(), File("new.dbf").c_str(), nullptr, nullptr), 0u);

  const std::string script =
      "use XBase;\n"
      "my $t = XBase->new($ARGV[0]) or die XBase->errstr;\n"
      "for my $i (0 .. $t->last_record) {\n"
      "  my ($deleted, $id, $note, $name, $pic) = $t->get_record($i, 'ID', 'NOTE', 'NAME', "
      "'PIC');\n"
      "  die $t->errstr unless defined $deleted;\n"
      "  for my $memo ($note, $pic) {\n"
      "    print $deleted, ' ', $id, ' ', (defined $memo && length $memo ? unpack('H*', $memo) : "
      "'-'), \"\\n\";\n"
      "  }\n"
      "}\n";
  WriteWholeFile(File("read.pl"), std::vector<uint8_t>(script.begin(), script.end()));
  int status = 0;
  const std::string out =
      RunCommand("perl " + File("read.pl") + " " + File("new.dbf") + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out.substr(0, 2000);
  std::string want;
  static const char kDigits[] = "0123456789abcdef";
  for (const Expected& e : expect) {
    std::string hex;
    for (uint8_t b : e.value) {
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    want += "0 " + std::to_string(e.id) + " " + (e.has_value ? hex : "-") + "\n";
  }
  EXPECT_TRUE(out == want) << out.substr(0, 2000);
}

// --- Faults -------------------------------------------------------------------

// Fails the n-th call of one kind, n = 1, 2, ... until the operation gets
// through. After a failure the code has come back, the old files are as
// they were and the new files are gone; either way every file opened was
// closed and every block taken was freed. A failure the operation may
// pass over (the B-tree's step back after the last key) must leave the same
// new file as a run without faults.
class FaultSweep : public SortPackTest {
 protected:
  uint32_t Run(bool sort) {
    return sort ? KesDataSort(File("old.ix4").c_str(), File("old.dbf").c_str(),
                              File("new.dbf").c_str(), LogProgress, nullptr)
                : KesDataPack(File("old.dbf").c_str(), File("new.dbf").c_str(), LogProgress,
                              nullptr);
  }
  void RemoveNew() {
    std::remove(File("new.dbf").c_str());
    std::remove(File("new.DBT").c_str());
  }

  void Sweep(bool sort, Op op, uint32_t code) {
    const std::vector<uint8_t> old_data = ReadWholeFile(File("old.dbf"));
    const std::vector<uint8_t> old_memo = ReadWholeFile(File("old.DBT"));
    const bool with_memo = !old_memo.empty();
    ASSERT_EQ(Run(sort), 0u);
    const std::vector<uint8_t> want_data = MaskDate(ReadWholeFile(File("new.dbf")));
    const std::vector<uint8_t> want_memo = ReadWholeFile(File("new.DBT"));
    RemoveNew();
    for (uint32_t n = 1;; ++n) {
      SCOPED_TRACE("call " + std::to_string(n));
      ASSERT_LT(n, 5000u);
      g_hook = HookLog{};
      const uint32_t before = Outstanding();
      FaultEnv env;
      uint32_t rc = 0;
      {
        ScopedEnv scoped(&env);
        env.FailAt(op, n, code);
        rc = Run(sort);
      }
      EXPECT_EQ(Outstanding(), before);
      EXPECT_EQ(env.Calls(Op::kOpen), env.Calls(Op::kClose));
      ASSERT_EQ(ReadWholeFile(File("old.dbf")), old_data);
      if (with_memo) {
        ASSERT_EQ(ReadWholeFile(File("old.DBT")), old_memo);
      }
      if (!g_hook.percents.empty()) {
        EXPECT_EQ(g_hook.percents.back(), 0u);
      }
      if (rc == 0) {
        ASSERT_EQ(MaskDate(ReadWholeFile(File("new.dbf"))), want_data);
        ASSERT_EQ(ReadWholeFile(File("new.DBT")), want_memo);
        RemoveNew();
        if (env.Calls(op) < n) return;  // nothing failed: done
        continue;
      }
      // A memo file that cannot be opened reports itself as such.
      EXPECT_TRUE(rc == code || (rc == DBE_MEMO_OPEN_FAILED && with_memo)) << rc;
      EXPECT_FALSE(FileExists(File("new.dbf")));
      EXPECT_FALSE(FileExists(File("new.DBT")));
    }
  }

  void MakeMemoTable() {
    Table table(File("old.dbf"), 0x8B | (64u << 16), MemoFields());
    for (uint32_t id = 1; id <= 8; ++id) {
      const uint32_t block = table.AddValue(Pattern(id == 4 ? 9000 : 40 * id, id));
      table.Add(MemoRecord(id, Ref(block), id % 3 == 0 ? '*' : ' '));
    }
  }
};

TEST_F(FaultSweep, PackReads) {
  MakeMemoTable();
  Sweep(false, Op::kRead, KES_ERROR_ACCESS_DENIED);
}

TEST_F(FaultSweep, PackWrites) {
  MakeMemoTable();
  Sweep(false, Op::kWrite, KES_ERROR_HANDLE_DISK_FULL);
}

TEST_F(FaultSweep, PackAllocations) {
  MakeMemoTable();
  Sweep(false, Op::kAlloc, KES_ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(FaultSweep, SortReads) {
  MakeShuffledTable("old.dbf", "old.ix4", 40);
  Sweep(true, Op::kRead, KES_ERROR_ACCESS_DENIED);
}

TEST_F(FaultSweep, SortWrites) {
  MakeShuffledTable("old.dbf", "old.ix4", 40);
  Sweep(true, Op::kWrite, KES_ERROR_HANDLE_DISK_FULL);
}

TEST_F(FaultSweep, SortAllocations) {
  MakeShuffledTable("old.dbf", "old.ix4", 40);
  Sweep(true, Op::kAlloc, KES_ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
}  // namespace kes::testing
