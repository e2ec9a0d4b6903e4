// Tests of the checks and repairs: a small customer table with a memo file
// and an index, written through the public API, then damaged byte by byte
// the ways crashes and bugs damage files; each check must name the damage
// with its location, the repairs must undo what they can, and a check must
// never change a byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check/problems.h"
#include "kesdb32.h"
#include "os/byte_order.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

// Record: mark, NAME C(12), CITY C(8), NOTES M(10).
constexpr uint32_t kName = 1, kCity = 13, kNotes = 21, kRecordLength = 31;
constexpr uint32_t kHeaderLength = 32 * 3 + 33;
constexpr uint32_t kRecords = 40;
constexpr uint32_t kNodeSize = 512;

FieldDescriptor Field(const char* name, char type, uint8_t length) {
  FieldDescriptor f{};
  std::strncpy(f.name, name, 10);
  f.type = static_cast<uint8_t>(type);
  f.length = length;
  return f;
}

class CheckTest : public TempDirTest {
 protected:
  void SetUp() override {
    data_ = File("cust.dbf");
    memo_ = File("cust.DBT");
    index_ = File("cust.ix4");
    FieldDescriptor fields[3] = {Field("NAME", 'C', 12), Field("CITY", 'C', 8),
                                 Field("NOTES", 'M', 10)};
    ASSERT_EQ(KesDataCreateFile(0x8B, 3, fields, data_.c_str(), 0, nullptr), 0u);
    DataControlBlock* dcb = OpenData();
    char expression[] = "UPPER(NAME)";
    ASSERT_EQ(KesIx4CreateFile(kNodeSize, KEYTYPE_BYTES | KEYFLAG_RECNO_ORDER, 0, 0, nullptr,
                               expression, dcb, index_.c_str(), nullptr, 0, nullptr),
              0u);
    IndexControlBlock* icb = OpenIndex(dcb);
    for (uint32_t i = 0; i < kRecords; ++i) {
      char record[kRecordLength + 1];
      std::memset(record, ' ', kRecordLength);
      char text[16];
      std::snprintf(text, sizeof text, "Name%03u", (i * 17) % kRecords);
      std::memcpy(record + kName, text, std::strlen(text));
      std::memcpy(record + kCity, "Bern", 4);
      if (i % 4 == 0) {
        std::string note = "note of record " + std::to_string(i + 1);
        if (i % 8 == 0) note.append(700, 'x');  // two blocks
        uint32_t block = 0;
        ASSERT_EQ(KesMemoAdd(dcb, static_cast<uint32_t>(note.size()),
                             static_cast<uint32_t>(note.size()), note.data(), &block, 0),
                  0u);
        char digits[11];
        std::snprintf(digits, sizeof digits, "%10u", block);
        std::memcpy(record + kNotes, digits, 10);
        blocks_.push_back(block);
      }
      uint8_t key[IX4_MAX_KEY_LENGTH];
      uint32_t recno = 0, status = 0;
      ASSERT_EQ(KesIx4Insert(icb, key, &recno, record, &status), 0u);
    }
    CloseIndex(icb);
    CloseData(dcb);
  }

  DataControlBlock* OpenData() {
    dcbs_.emplace_back(KES_DCB_SIZE(3), 0);
    auto* dcb = reinterpret_cast<DataControlBlock*>(dcbs_.back().data());
    dcb->openMode = 0x42;
    dcb->fieldCount = 3;
    dcb->fileName = data_.c_str();
    EXPECT_EQ(KesDataOpenFile(dcb, 0), 0u);
    return dcb;
  }
  void CloseData(DataControlBlock* dcb) { EXPECT_EQ(KesDataCloseFile(dcb), 0u); }
  IndexControlBlock* OpenIndex(DataControlBlock* dcb) {
    icbs_.emplace_back(KES_ICB_SIZE(kNodeSize), 0);
    auto* icb = reinterpret_cast<IndexControlBlock*>(icbs_.back().data());
    icb->dataFile = dcb;
    icb->fileName = index_.c_str();
    icb->openMode = 0x42;
    icb->header.nodeSize = kNodeSize;
    EXPECT_EQ(KesIx4OpenFile(icb, 0), 0u);
    return icb;
  }
  void CloseIndex(IndexControlBlock* icb) { EXPECT_EQ(KesIx4CloseFile(icb), 0u); }

  // Runs all three checks; returns every problem and the three results.
  std::vector<Problem> CheckAll(uint32_t* data_rc = nullptr, uint32_t* memo_rc = nullptr,
                                uint32_t* index_rc = nullptr) {
    std::vector<Problem> problems;
    uint32_t count = 0;
    const auto before = Snapshot();
    uint32_t d = KesCheckDataFile(data_.c_str(), Collect, &problems, &count, nullptr);
    uint32_t m = KesCheckMemoFile(data_.c_str(), Collect, &problems, nullptr, nullptr);
    uint32_t x =
        KesCheckIx4File(data_.c_str(), index_.c_str(), 0, Collect, &problems, nullptr, nullptr);
    EXPECT_EQ(before, Snapshot()) << "a check changed a file";
    if (data_rc) *data_rc = d;
    if (memo_rc) *memo_rc = m;
    if (index_rc) *index_rc = x;
    return problems;
  }
  std::vector<std::vector<uint8_t>> Snapshot() const {
    return {ReadWholeFile(data_), ReadWholeFile(memo_), ReadWholeFile(index_)};
  }
  void Patch(const std::string& path, uint32_t offset, const std::vector<uint8_t>& bytes) {
    auto image = ReadWholeFile(path);
    ASSERT_LE(offset + bytes.size(), image.size());
    std::memcpy(image.data() + offset, bytes.data(), bytes.size());
    WriteWholeFile(path, image);
  }
  void Truncate(const std::string& path, size_t size) {
    auto image = ReadWholeFile(path);
    image.resize(size);
    WriteWholeFile(path, image);
  }
  static bool Has(const std::vector<Problem>& problems, uint32_t kind, uint32_t where,
                  uint32_t location) {
    for (const Problem& p : problems) {
      if (p.kind == kind && p.where == where && p.location == location) return true;
    }
    return false;
  }
  void ExpectClean() {
    uint32_t d = 1, m = 1, x = 1;
    auto problems = CheckAll(&d, &m, &x);
    EXPECT_TRUE(problems.empty()) << Describe(problems);
    EXPECT_EQ(d, 0u);
    EXPECT_EQ(m, 0u);
    EXPECT_EQ(x, 0u);
  }
  // File offset of entry `entry` of index node `node`.
  uint32_t EntryOffset(uint32_t node, uint32_t entry) const {
    const uint32_t slot = 12 + 8;  // key length 12
    return IX4_HEADER_SIZE + (node - 1) * kNodeSize + 5 + entry * slot;
  }

  std::string data_, memo_, index_;
  std::vector<uint32_t> blocks_;
  std::vector<std::vector<uint8_t>> dcbs_, icbs_;
};

TEST_F(CheckTest, SoundFilesPassAndStayByteIdentical) { ExpectClean(); }

// Files as other writers leave them: a Visual FoxPro table has its 263-byte
// backlink between the descriptors' terminator and the records, and a
// dBASE III table marks its memo file with version byte 0x83. Neither is
// damage; a VFP header length that leaves no room for the backlink is.
TEST(CheckOtherWriters, VisualFoxProBacklinkAndDbase3MemoMark) {
  TempDir dir;
  // One field N C(4), two records, no end-of-file byte.
  auto image = [](uint8_t version, uint32_t backlink) {
    const uint32_t header_length = 32 + 32 + 1 + backlink;
    std::vector<uint8_t> d(32, 0);
    d[0] = version;
    d[4] = 2;
    StoreLE16(&d[8], static_cast<uint16_t>(header_length));
    StoreLE16(&d[10], 5);
    std::vector<uint8_t> field(32, 0);
    std::memcpy(field.data(), "N", 1);
    field[11] = 'C';
    field[16] = 4;
    d.insert(d.end(), field.begin(), field.end());
    d.push_back(0x0D);
    d.insert(d.end(), backlink, 0);
    for (const char* r : {" abcd", " efgh"}) d.insert(d.end(), r, r + 5);
    return d;
  };
  struct Case {
    const char* name;
    uint8_t version;
    uint32_t backlink;
    uint32_t want_kind;  // the one problem reported
  };
  const Case kCases[] = {{"fox.dbf", 0x30, 263, KES_CHECK_DATA_END},
                         {"plain.dbf", 0x03, 0, KES_CHECK_DATA_END},
                         {"short.dbf", 0x31, 0, KES_CHECK_DATA_HEADER}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name;
    WriteWholeFile(path, image(c.version, c.backlink));
    std::vector<Problem> problems;
    uint32_t count = 0;
    EXPECT_EQ(KesCheckDataFile(path.c_str(), Collect, &problems, &count, nullptr),
              DBE_CHECK_FAILED);
    ASSERT_EQ(problems.size(), 1u) << Describe(problems);
    EXPECT_EQ(problems[0].kind, c.want_kind) << Describe(problems);
  }
  // A dBASE III table with memo fields and its memo file.
  std::vector<uint8_t> old = image(0x83, 0);
  old[32 + 11] = 'M';
  old[32 + 16] = 10;
  StoreLE16(&old[10], 11);
  old.resize(65);
  for (const char* r : {"          1", "           "}) old.insert(old.end(), r, r + 11);
  old.push_back(0x1A);
  WriteWholeFile(dir.path() + "/old.dbf", old);
  std::vector<uint8_t> memo(1024, 0);
  memo[0] = 2;
  memo[16] = 3;
  std::memcpy(&memo[512], "text\x1A\x1A", 6);
  WriteWholeFile(dir.path() + "/old.DBT", memo);
  std::vector<Problem> problems;
  uint32_t count = 0;
  const std::string path = dir.path() + "/old.dbf";
  EXPECT_EQ(KesCheckDataFile(path.c_str(), Collect, &problems, &count, nullptr), 0u);
  EXPECT_EQ(KesCheckMemoFile(path.c_str(), Collect, &problems, &count, nullptr), 0u);
  EXPECT_TRUE(problems.empty()) << Describe(problems);
}

TEST_F(CheckTest, RecordCountBehindTheFileIsFoundAndAdopted) {
  uint8_t count[4];
  StoreLE32(count, kRecords - 3);
  Patch(data_, 4, {count[0], count[1], count[2], count[3]});
  uint32_t d = 0;
  auto problems = CheckAll(&d);
  EXPECT_EQ(d, DBE_CHECK_FAILED);
  EXPECT_TRUE(Has(problems, KES_CHECK_DATA_SIZE, KES_AT_RECORD, kRecords - 2))
      << Describe(problems);
  // The index holds keys for the three records the header does not count.
  EXPECT_TRUE(Has(problems, KES_CHECK_INDEX_EXTRA, KES_AT_RECORD, kRecords)) << Describe(problems);

  std::vector<Problem> changes;
  uint32_t change_count = 0;
  ASSERT_EQ(KesRepairDataFile(data_.c_str(), Collect, &changes, &change_count, nullptr), 0u);
  EXPECT_EQ(change_count, 1u) << Describe(changes);
  EXPECT_NE(changes.at(0).message.find("set to the 40 whole records"), std::string::npos);
  ExpectClean();
  // A sound file is left alone.
  const auto before = Snapshot();
  ASSERT_EQ(KesRepairDataFile(data_.c_str(), nullptr, nullptr, &change_count, nullptr), 0u);
  EXPECT_EQ(change_count, 0u);
  EXPECT_EQ(before, Snapshot());
}

TEST_F(CheckTest, RecordCountAheadAndTruncatedFile) {
  // Cut the file inside record 38: 37 whole records and a partial one.
  Truncate(data_, kHeaderLength + 37 * kRecordLength + 10);
  uint32_t d = 0, x = 0;
  auto problems = CheckAll(&d, nullptr, &x);
  EXPECT_EQ(d, DBE_CHECK_FAILED);
  EXPECT_TRUE(Has(problems, KES_CHECK_DATA_SIZE, KES_AT_RECORD, 38)) << Describe(problems);
  EXPECT_EQ(x, DBE_CHECK_FAILED);

  std::vector<Problem> changes;
  ASSERT_EQ(KesRepairDataFile(data_.c_str(), Collect, &changes, nullptr, nullptr), 0u);
  EXPECT_TRUE(Has(changes, KES_CHECK_DATA_SIZE, KES_AT_OFFSET, kHeaderLength + 37 * kRecordLength))
      << Describe(changes);
  EXPECT_EQ(ReadWholeFile(data_).size(), kHeaderLength + 37 * kRecordLength + 1);
  std::vector<Problem> rebuilt;
  ASSERT_EQ(
      KesRepairIx4File(data_.c_str(), index_.c_str(), 0, 0, nullptr, Collect, &rebuilt, nullptr),
      0u);
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0].kind, KES_CHECK_REPAIRED);
  ExpectClean();
}

TEST_F(CheckTest, UnfinishedMarkOnDataIsReportedAndCleared) {
  Patch(data_, 14, {DATA_UPDATE_UNFINISHED});
  auto problems = CheckAll();
  EXPECT_TRUE(Has(problems, KES_CHECK_UNFINISHED, KES_AT_OFFSET, 14)) << Describe(problems);
  ASSERT_EQ(KesRepairDataFile(data_.c_str(), nullptr, nullptr, nullptr, nullptr), 0u);
  ExpectClean();
}

TEST_F(CheckTest, MissingAndExtraKeysAreFoundAndRebuilt) {
  DataControlBlock* dcb = OpenData();
  IndexControlBlock* icb = OpenIndex(dcb);
  uint8_t key[IX4_MAX_KEY_LENGTH];
  std::vector<uint8_t> record(kRecordLength);
  ASSERT_EQ(KesDataGetRecord(dcb, 5, record.data()), 0u);
  ASSERT_EQ(KesIx4KeyForRecord(icb, key, 0, record.data()), 0u);
  ASSERT_EQ(KesIx4DeleteKey(icb, key, 5), 0u);            // record 5 loses its key
  ASSERT_EQ(KesIx4StoreKey(icb, key, 9), 0u);             // record 9 gets a second one
  ASSERT_EQ(KesIx4StoreKey(icb, key, kRecords + 4), 0u);  // a key for no record
  CloseIndex(icb);
  CloseData(dcb);

  uint32_t x = 0;
  auto problems = CheckAll(nullptr, nullptr, &x);
  EXPECT_EQ(x, DBE_CHECK_FAILED);
  EXPECT_TRUE(Has(problems, KES_CHECK_INDEX_MISSING, KES_AT_RECORD, 5)) << Describe(problems);
  EXPECT_TRUE(Has(problems, KES_CHECK_INDEX_EXTRA, KES_AT_RECORD, kRecords + 4))
      << Describe(problems);
  // Record 9 now has two keys: one is its own, the other differs from what
  // it builds or is a second key; either way it is named.
  bool nine = Has(problems, KES_CHECK_INDEX_EXTRA, KES_AT_RECORD, 9) ||
              Has(problems, KES_CHECK_INDEX_WRONG, KES_AT_RECORD, 9);
  EXPECT_TRUE(nine) << Describe(problems);
  EXPECT_EQ(problems.size(), 3u) << Describe(problems);

  ASSERT_EQ(
      KesRepairIx4File(data_.c_str(), index_.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
      0u);
  ExpectClean();
}

TEST_F(CheckTest, OutOfOrderNodeIsFound) {
  // Swap the first two entries of the first leaf the tree walk meets: find
  // node 1's count first (node 1 is a leaf in a tree built by inserts).
  auto image = ReadWholeFile(index_);
  const uint32_t node = 1;
  const uint8_t* bytes = image.data() + IX4_HEADER_SIZE + (node - 1) * kNodeSize;
  ASSERT_GE(bytes[0], 2);
  std::vector<uint8_t> a(bytes + 5, bytes + 5 + 16), b(bytes + 25, bytes + 25 + 16);
  Patch(index_, EntryOffset(node, 0), b);
  Patch(index_, EntryOffset(node, 1), a);
  uint32_t x = 0;
  auto problems = CheckAll(nullptr, nullptr, &x);
  EXPECT_EQ(x, DBE_CHECK_FAILED);
  EXPECT_TRUE(Has(problems, KES_CHECK_INDEX_TREE, KES_AT_NODE, node)) << Describe(problems);
  ASSERT_EQ(
      KesRepairIx4File(data_.c_str(), index_.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
      0u);
  ExpectClean();
}

TEST_F(CheckTest, IncompleteUpdateMarkOnIndexIsReportedAndRebuilt) {
  Patch(index_, offsetof(Ix4Header, stateFlags), {IX4_STATE_UNFINISHED});
  auto problems = CheckAll();
  ASSERT_EQ(problems.size(), 1u) << Describe(problems);
  EXPECT_EQ(problems[0].kind, KES_CHECK_UNFINISHED);
  EXPECT_EQ(problems[0].code, DBE_UNFINISHED_UPDATE);
  std::vector<Problem> changes;
  ASSERT_EQ(
      KesRepairIx4File(data_.c_str(), index_.c_str(), 0, 0, nullptr, Collect, &changes, nullptr),
      0u);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_NE(changes[0].message.find("incomplete-update mark"), std::string::npos);
  ExpectClean();
}

TEST_F(CheckTest, TruncatedIndexIsFound) {
  Truncate(index_, ReadWholeFile(index_).size() - kNodeSize / 2);
  uint32_t x = 0;
  auto problems = CheckAll(nullptr, nullptr, &x);
  EXPECT_EQ(x, DBE_CHECK_FAILED);
  EXPECT_TRUE(Has(problems, KES_CHECK_INDEX_HEADER, KES_AT_NODE, 0)) << Describe(problems);
  ASSERT_EQ(
      KesRepairIx4File(data_.c_str(), index_.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
      0u);
  ExpectClean();
}

TEST_F(CheckTest, IndexHeaderThatIsNoIndexIsAProblemNotAFailure) {
  Patch(index_, 0, {'N', 'O', 'P', 'E'});
  std::vector<Problem> problems;
  EXPECT_EQ(KesCheckIx4File(data_.c_str(), index_.c_str(), 0, Collect, &problems, nullptr, nullptr),
            DBE_CHECK_FAILED);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].code, DBE_BAD_SIGNATURE);
  // A file that does not exist is a failure to run, not a finding.
  EXPECT_EQ(KesCheckIx4File(data_.c_str(), File("none.ix4").c_str(), 0, Collect, &problems, nullptr,
                            nullptr),
            KES_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(KesCheckDataFile(File("none.dbf").c_str(), nullptr, nullptr, nullptr, nullptr),
            KES_ERROR_FILE_NOT_FOUND);
}

// The memo file: 512-byte blocks, values in blocks_ (two-block values at
// even i). Blocks are freed through the API to make a free chain, then the
// chain or a value is damaged.
TEST_F(CheckTest, MemoDamageIsFound) {
  const uint32_t first = MEMO_DEFAULT_BLOCK_SIZE;
  auto block_offset = [&](uint32_t block) { return first + (block - 1) * 512; };
  ASSERT_GE(blocks_.size(), 4u);
  // Free the values of records 1 and 5 (blocks_[0], blocks_[1]); the chain
  // then runs blocks_[1] -> blocks_[0] -> the end.
  {
    DataControlBlock* dcb = OpenData();
    ASSERT_EQ(KesMemoDelete(dcb, blocks_[0]), 0u);
    ASSERT_EQ(KesMemoDelete(dcb, blocks_[1]), 0u);
    std::vector<uint8_t> record(kRecordLength);
    for (uint32_t recno : {1u, 5u}) {
      ASSERT_EQ(KesDataGetRecord(dcb, recno, record.data()), 0u);
      std::memset(record.data() + kNotes, ' ', 10);
      ASSERT_EQ(KesDataUpdateRecord(dcb, recno, record.data()), 0u);
    }
    CloseData(dcb);
  }
  ExpectClean();
  const auto pristine = Snapshot();
  auto restore = [&]() {
    WriteWholeFile(data_, pristine[0]);
    WriteWholeFile(memo_, pristine[1]);
  };
  auto le32 = [](uint32_t v) {
    uint8_t b[4];
    StoreLE32(b, v);
    return std::vector<uint8_t>(b, b + 4);
  };

  {  // A looping chain: the last area points back to the first.
    Patch(memo_, block_offset(blocks_[0]), le32(blocks_[1]));
    uint32_t m = 0;
    auto problems = CheckAll(nullptr, &m);
    EXPECT_EQ(m, DBE_CHECK_FAILED);
    EXPECT_TRUE(Has(problems, KES_CHECK_MEMO_CHAIN, KES_AT_BLOCK, blocks_[1]))
        << Describe(problems);
  }
  {  // A value whose signature is gone.
    restore();
    Patch(memo_, block_offset(blocks_[2]), {0, 0, 0, 0});
    uint32_t m = 0;
    auto problems = CheckAll(nullptr, &m);
    EXPECT_EQ(m, DBE_CHECK_FAILED);
    EXPECT_TRUE(Has(problems, KES_CHECK_MEMO_VALUE, KES_AT_BLOCK, blocks_[2]))
        << Describe(problems);
  }
  {  // Two records referring to one value; a reference that is no number.
    restore();
    char digits[11];
    std::snprintf(digits, sizeof digits, "%10u", blocks_[3]);
    Patch(data_, kHeaderLength + 1 * kRecordLength + kNotes,
          std::vector<uint8_t>(digits, digits + 10));                      // record 2
    Patch(data_, kHeaderLength + 2 * kRecordLength + kNotes, {'1', 'x'});  // record 3
    auto problems = CheckAll();
    EXPECT_TRUE(Has(problems, KES_CHECK_MEMO_SHARED, KES_AT_BLOCK, blocks_[3]))
        << Describe(problems);
    EXPECT_TRUE(Has(problems, KES_CHECK_MEMO_VALUE, KES_AT_RECORD, 3)) << Describe(problems);
  }
  {  // A chain head inside a value: the value's blocks are also free.
    restore();
    Patch(memo_, 0, le32(blocks_[3]));
    auto problems = CheckAll();
    EXPECT_TRUE(Has(problems, KES_CHECK_MEMO_SHARED, KES_AT_BLOCK, blocks_[3]))
        << Describe(problems);
  }
  {  // A value past the end of the memo file.
    restore();
    Truncate(memo_, block_offset(blocks_.back()) + 20);
    auto problems = CheckAll();
    EXPECT_TRUE(Has(problems, KES_CHECK_MEMO_VALUE, KES_AT_BLOCK, blocks_.back()))
        << Describe(problems);
  }
  // Damage an add or a read would act on: each is named where it is.
  struct Case {
    const char* what;
    const std::string* file;
    uint32_t offset;
    std::vector<uint8_t> bytes;
    uint32_t kind, where, location;
  };
  const Case kCases[] = {
      {"free chain head past the end of the file", &memo_, 0, le32(100000), KES_CHECK_MEMO_HEADER,
       KES_AT_OFFSET, 0},
      {"free chain link past the end of the file", &memo_, block_offset(blocks_[0]), le32(100000),
       KES_CHECK_MEMO_CHAIN, KES_AT_BLOCK, blocks_[0]},
      {"two-block value's length field made shorter", &memo_, block_offset(blocks_[2]) + 4,
       le32(20), KES_CHECK_MEMO_VALUE, KES_AT_BLOCK, blocks_[2] + 1},
      {"version byte without the memo bits",
       &data_,
       0,
       {0x03},
       KES_CHECK_DATA_HEADER,
       KES_AT_OFFSET,
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    restore();
    Patch(*c.file, c.offset, c.bytes);
    uint32_t d = 0, m = 0;
    auto problems = CheckAll(&d, &m);
    EXPECT_EQ(m == DBE_CHECK_FAILED || d == DBE_CHECK_FAILED, true);
    EXPECT_TRUE(Has(problems, c.kind, c.where, c.location)) << Describe(problems);
  }
  // A value an add left at the end of the file without linking it (the
  // chain still names the block where it starts) is lost space, not damage.
  restore();
  {
    auto image = ReadWholeFile(memo_);
    const uint32_t end_block = LoadLE32(image.data() + block_offset(blocks_[0]));
    ASSERT_EQ(block_offset(end_block), image.size());  // the last free area links to the end
    std::vector<uint8_t> value = le32(MEMO_DEFAULT_SIGNATURE);
    const std::vector<uint8_t> length = le32(18);
    value.insert(value.end(), length.begin(), length.end());
    value.resize(512, 'v');
    image.insert(image.end(), value.begin(), value.end());
    WriteWholeFile(memo_, image);
    ExpectClean();
  }
}

TEST_F(CheckTest, HookResultStopsTheCheck) {
  Truncate(data_, kHeaderLength + 10 * kRecordLength);
  uint32_t calls = 0;
  auto stop = [](void* context, const KesCheckProblem*) -> uint32_t {
    ++*static_cast<uint32_t*>(context);
    return 77;
  };
  EXPECT_EQ(KesCheckDataFile(data_.c_str(), stop, &calls, nullptr, nullptr), 77u);
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(KesCheckDataFile(nullptr, nullptr, nullptr, nullptr, nullptr), DBE_NULL_POINTER);
}

TEST_F(CheckTest, BrokenFieldLayoutIsReported) {
  Patch(data_, 32 + 32 + 16, {0});  // CITY length 0
  Patch(data_, 32 + 11, {'!'});     // NAME type
  std::vector<Problem> problems;
  EXPECT_EQ(KesCheckDataFile(data_.c_str(), Collect, &problems, nullptr, nullptr),
            DBE_CHECK_FAILED);
  EXPECT_TRUE(Has(problems, KES_CHECK_DATA_FIELD, KES_AT_FIELD, 2)) << Describe(problems);
  EXPECT_TRUE(Has(problems, KES_CHECK_DATA_FIELD, KES_AT_FIELD, 1)) << Describe(problems);
  // The repair does not guess at a broken layout.
  const auto before = Snapshot();
  EXPECT_NE(KesRepairDataFile(data_.c_str(), nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(before, Snapshot());
}

}  // namespace
}  // namespace kes::testing
