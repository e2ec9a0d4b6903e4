// Data file operations: the bytes create writes, what open accepts and
// refuses, the end-of-file byte around flushes, header rereads, copy, empty,
// and the failure paths of each (including failing writes during a flush).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/data_format.h"
#include "data/table_util.h"
#include "frame/vars.h"
#include "kesdb32.h"
#include "os/byte_order.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

// Together with the flag byte in front these fields make a 20-byte record: 1 + 10 + 5 + 4. The
// header takes 32 + 3 * 32 + 1 = 129 bytes, so record n starts at 129 + (n - 1) * 20. Most sizes
// and offsets asserted below come from these two numbers, and changing a field here changes them.
std::vector<FieldDescriptor> ThreeFields() {
  return {Field("name", 'C', 10), Field("amount", 'N', 5, 2), Field("qty", '5', 0)};
}

// The file create writes for C(10), N(5,2), '5' (dates masked).
const char kThreeFieldFile[] =
    "03 00 00 00 00 00 00 00 81 00 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00"
    "6E 61 6D 65 00 00 00 00 00 00 00 43 01 00 00 00 0A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00"
    "61 6D 6F 75 6E 74 00 00 00 00 00 4E 0B 00 00 00 05 02 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00"
    "71 74 79 00 00 00 00 00 00 00 00 35 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00"
    "0D 1A";

class DataFileTest : public TempDirTest {
 protected:
  // The reset runs on both sides of a test body. Google Test calls TearDown after a failed ASSERT
  // too, so a test that stops halfway still leaves the next one with reset variables.
  void SetUp() override { ResetVarsForTesting(); }
  void TearDown() override { ResetVarsForTesting(); }

  // The descriptors are taken by value because create writes offsets into the array it is given,
  // and the caller's copy stays as it was. The check is an EXPECT because a function that returns
  // a value cannot use ASSERT. A name can be used once per directory, since create refuses an
  // existing file.
  std::string Create(const std::string& name, uint32_t version = 0x03,
                     std::vector<FieldDescriptor> fields = ThreeFields()) {
    std::string path = File(name);
    EXPECT_EQ(KesDataCreateFile(version, static_cast<uint32_t>(fields.size()), fields.data(),
                                path.c_str(), 0, nullptr),
              0u);
    return path;
  }
  // Creates and opens a three-field file.
  void CreateOpen(Dcb& dcb, uint32_t version = 0x03, uint32_t open_flags = 0) {
    // The block needs its path before the open. The file is new, so it starts with no records and
    // a header that agrees with its length.
    dcb.SetFile(Create("t.dbf", version));
    ASSERT_EQ(KesDataOpenFile(dcb.get(), open_flags), 0u);
  }
  // The fill also goes into byte 0, ahead of the first field at offset 1. Tests that care about
  // that byte build their record by hand and put a space there.
  std::vector<uint8_t> Record(char fill) { return std::vector<uint8_t>(20, uint8_t(fill)); }
};

TEST_F(DataFileTest, CreateWritesHeaderDescriptorsAndEndBytes) {
  std::vector<FieldDescriptor> fields = ThreeFields();
  std::string path = File("t.dbf");
  ASSERT_EQ(KesDataCreateFile(0x03, 3, fields.data(), path.c_str(), 0, nullptr), 0u);
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  // 32 bytes of header, 3 * 32 of descriptors, the 0x0D terminator and the 0x1A end-of-file byte:
  // 130.
  ASSERT_EQ(bytes.size(), 130u);
  // The date bytes depend on the day of the run, so they are masked before comparing.
  // CreateStampsToday checks them separately.
  EXPECT_EQ(ToHex(MaskDate(bytes)), ToHex(Hex(kThreeFieldFile)));
  // The caller's descriptors received the offsets.
  EXPECT_EQ(fields[0].offset, 1u);
  // An offset is the previous offset plus the previous length, starting at 1 behind the flag byte:
  // 1 + 10 = 11, then 11 + 5 = 16. The last field ends at 16 + 4 = 20, the record length.
  EXPECT_EQ(fields[1].offset, 11u);
  EXPECT_EQ(fields[2].offset, 16u);
  EXPECT_FALSE(FileExists(File("t.dbt")));
  EXPECT_FALSE(FileExists(File("t.DBT")));
}

TEST_F(DataFileTest, CreateStampsToday) {
  FaultEnv env;  // the real clock, through the platform
  LocalDate today{};
  ASSERT_EQ(env.CurrentDate(&today), 0u);
  std::vector<uint8_t> bytes = ReadWholeFile(Create("t.dbf"));
  // The year is kept in one byte as years since 1900, modulo 256: 2025 gives 125.
  EXPECT_EQ(bytes[1], uint8_t((today.year - 1900) & 0xFF));
  EXPECT_EQ(bytes[2], today.month);
  EXPECT_EQ(bytes[3], today.day);
}

TEST_F(DataFileTest, FieldLengthRule) {
  struct Case {
    char type;
    uint8_t b16, b17, b18, b19;
    uint32_t want;
  };
  // For type C, b16 and b17 form a little-endian length: 0x2C + 0x01 * 256 = 300. When that pair
  // is zero, b18 and b19 are used instead, giving 16; when it is not, they are ignored, so the 99
  // has no effect. The digit types and Y have a fixed width whatever the bytes say. For N and F,
  // b17 holds decimals and must stay out of the length: 12 and 3 give 12, not 780.
  constexpr Case kCases[] = {
      {'C', 0x2C, 0x01, 0, 0, 300}, {'C', 0, 0, 0x10, 0x00, 16}, {'C', 10, 0, 99, 0, 10},
      {'3', 9, 9, 0, 0, 2},         {'4', 0, 0, 0, 0, 2},        {'5', 1, 0, 0, 0, 4},
      {'6', 0, 0, 0, 0, 4},         {'7', 0, 0, 0, 0, 8},        {'8', 0, 0, 0, 0, 8},
      {'Y', 3, 4, 0, 0, 8},         {'N', 12, 3, 0, 0, 12},      {'D', 8, 0, 0, 0, 8},
      {'L', 1, 0, 0, 0, 1},         {'M', 10, 0, 0, 0, 10},      {'F', 20, 5, 0, 0, 20},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(1, c.type) + " " + std::to_string(c.want));
    FieldDescriptor f{};
    f.type = uint8_t(c.type);
    // The length bytes are set by their position in the 32-byte descriptor, which is also their
    // position in the file, so the rule is tested on the stored layout.
    auto* b = reinterpret_cast<uint8_t*>(&f);
    b[16] = c.b16;
    b[17] = c.b17;
    b[18] = c.b18;
    b[19] = c.b19;
    EXPECT_EQ(DataFieldLength(f), c.want);
  }
}

TEST_F(DataFileTest, CreateRefusals) {
  std::vector<FieldDescriptor> fields = ThreeFields();
  std::string path = File("t.dbf");
  EXPECT_EQ(KesDataCreateFile(3, 3, nullptr, path.c_str(), 0, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesDataCreateFile(3, 3, fields.data(), nullptr, 0, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesDataCreateFile(3, 0, fields.data(), path.c_str(), 0, nullptr), DBE_BAD_FIELD_COUNT);
  // 1025 one-byte fields make a record of just 1026 bytes, so the refusal can come from the number
  // of fields alone and not from the record length.
  std::vector<FieldDescriptor> many(1025, Field("F", 'C', 1));
  EXPECT_EQ(KesDataCreateFile(3, 1025, many.data(), path.c_str(), 0, nullptr), DBE_BAD_FIELD_COUNT);
  // 65534 bytes of fields are allowed, 65535 are not.
  std::vector<FieldDescriptor> wide = {Field("A", 'C', 65000), Field("B", 'C', 535)};
  // 65000 + 535 field bytes plus the flag byte make 65536, one more than the 16-bit record length
  // in the header can hold.
  EXPECT_EQ(KesDataCreateFile(3, 2, wide.data(), path.c_str(), 0, nullptr), DBE_RECORD_TOO_LONG);
  // The refusals so far must have left no file behind. The accepted create below uses the same
  // path and would otherwise fail because the file exists.
  EXPECT_FALSE(FileExists(path));
  // One byte less gives 65000 + 534 + 1 = 65535, the largest value the two length bytes can store,
  // hence 0xFF in both.
  wide[1] = Field("B", 'C', 534);
  EXPECT_EQ(KesDataCreateFile(3, 2, wide.data(), path.c_str(), 0, nullptr), 0u);
  EXPECT_EQ(ReadWholeFile(path)[10], 0xFF);  // recordLength 65535
  EXPECT_EQ(ReadWholeFile(path)[11], 0xFF);
}

TEST_F(DataFileTest, CreateStopsAtZeroLengthField) {
  std::vector<FieldDescriptor> fields = {Field("A", 'C', 4), Field("B", 'N', 0),
                                         Field("C", 'C', 2)};
  // A marker that create would overwrite if it went on past the bad field. It is still 777
  // afterwards, which shows that the walk stops at B.
  fields[2].offset = 777;
  std::memset(fields[0].name, 'x', 11);  // no NUL: byte 10 gets one
  std::string path = File("t.dbf");
  EXPECT_EQ(KesDataCreateFile(3, 3, fields.data(), path.c_str(), 0, nullptr), DBE_BAD_FIELD_LENGTH);
  // A failed create is not free of side effects: the descriptors in front of the bad one have
  // already received their offset and a terminated name. The file itself is not made.
  EXPECT_EQ(fields[0].offset, 1u);
  EXPECT_EQ(fields[0].name[10], '\0');
  EXPECT_EQ(fields[2].offset, 777u);
  EXPECT_FALSE(FileExists(path));
}

TEST_F(DataFileTest, CreateOnExistingFileLeavesItAlone) {
  std::string path = File("t.dbf");
  WriteWholeFile(path, {1, 2, 3});
  std::vector<FieldDescriptor> fields = ThreeFields();
  EXPECT_EQ(KesDataCreateFile(3, 3, fields.data(), path.c_str(), 0, nullptr),
            KES_ERROR_FILE_EXISTS);
  // Create makes new files and does not truncate: the old three bytes survive, although they are
  // not a valid header.
  EXPECT_EQ(ReadWholeFile(path), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(DataFileTest, FailedCreateRemovesOnlyWhatItMade) {
  std::vector<FieldDescriptor> fields = ThreeFields();
  std::string path = File("t.dbf");
  {
    FaultEnv env;
    ScopedEnv scoped(&env);
    // The first write comes after the file has been made, so this failure reaches the cleanup
    // path. The fault ends with the block, where the scoped environment goes away.
    env.FailAt(Op::kWrite, 1, KES_ERROR_DISK_FULL);
    EXPECT_EQ(KesDataCreateFile(3, 3, fields.data(), path.c_str(), 0, nullptr),
              KES_ERROR_DISK_FULL);
  }
  // Without the removal, a retry of the same create would be refused because of the half-made
  // file.
  EXPECT_FALSE(FileExists(path));
  // A memo file that already exists fails the create with 80: the data file
  // made by the call goes, the foreign memo file stays as it was.
  WriteWholeFile(File("t.DBT"), {9});
  EXPECT_EQ(KesDataCreateFile(0x8B, 3, fields.data(), path.c_str(), 0, nullptr),
            KES_ERROR_FILE_EXISTS);
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(ReadWholeFile(File("t.DBT")), std::vector<uint8_t>{9});
}

TEST_F(DataFileTest, MemoBitsDecideWhetherAMemoFileIsMade) {
  struct Case {
    uint32_t version;
    bool memo;
  };
  // 0x83 and 0x8B both have the high bit, yet just one of them gets a memo file. What separates
  // the two groups is bit 3 (0x08), which is set in 0x8B and 0x88 and clear in 0x83 and 0x03.
  constexpr Case kCases[] = {{0x8B, true}, {0x83, false}, {0x03, false}, {0x88, true}};
  int i = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.version);
    // A new stem for each case, since create refuses a name that is taken. The first one, f0, is
    // read again after the loop.
    std::string stem = "f" + std::to_string(i++);
    Create(stem + ".dbf", c.version);
    EXPECT_EQ(FileExists(File(stem + ".DBT")), c.memo);
    EXPECT_EQ(ReadWholeFile(File(stem + ".dbf"))[0], c.version);
  }
  // The memo file of a new data file: 512 bytes, header then zeros.
  std::vector<uint8_t> memo = ReadWholeFile(File("f0.DBT"));
  ASSERT_EQ(memo.size(), 512u);
  std::vector<uint8_t> want =
      Hex("01 00 00 00 00 00 00 00 66 30 2E 64 62 66 00 00 00 00 00 00 00 02 00 00");
  want.resize(512, 0);
  EXPECT_EQ(ToHex(memo), ToHex(want));
  // Bits 16..31 of the version argument are the block size.
  Create("g.dbf", 0x8B | (64u << 16));
  memo = ReadWholeFile(File("g.DBT"));
  // A new memo file is a single block, so the requested size shows up twice: as the length of the
  // file and in the header at byte 20. With the upper bits zero, as in the cases above, the block
  // size is 512.
  ASSERT_EQ(memo.size(), 64u);
  EXPECT_EQ(memo[20], 64);
}

TEST_F(DataFileTest, InfoFileDescribesAndCloses) {
  std::string path = Create("t.dbf");
  uint8_t header[32];
  uint32_t count = 0;
  ASSERT_EQ(KesDataInfoFile(path.c_str(), 0x40, header, &count, nullptr), 0u);
  // The count follows from the header length: (129 - 33) / 32 = 3.
  EXPECT_EQ(count, 3u);
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  // The caller gets the 32 header bytes as they are in the file, with the date and version
  // unconverted.
  EXPECT_EQ(std::memcmp(header, bytes.data(), 32), 0);
  // Nothing stays open: an exclusive open succeeds.
  uint32_t handle = 0;
  ASSERT_EQ(KesOpenFile(path.c_str(), 0x12, &handle, nullptr), 0u);
  EXPECT_EQ(KesCloseFile(&handle, nullptr), 0u);

  EXPECT_EQ(KesDataInfoFile(nullptr, 0, header, &count, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesDataInfoFile(path.c_str(), 0, nullptr, &count, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesDataInfoFile(path.c_str(), 0, header, nullptr, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesDataInfoFile(File("none").c_str(), 0, header, &count, nullptr),
            KES_ERROR_FILE_NOT_FOUND);
  // One byte short of a full header: a partial read is reported as end of file, not passed on as a
  // header.
  WriteWholeFile(File("short"), std::vector<uint8_t>(31, 0));
  EXPECT_EQ(KesDataInfoFile(File("short").c_str(), 0, header, &count, nullptr),
            KES_ERROR_HANDLE_EOF);
  // A header length below 33 would make a wrapped count.
  bytes[8] = 20;
  bytes[9] = 0;
  WriteWholeFile(File("lie"), bytes);
  // A value the call has to replace. On this failure the count comes back as 0, so a caller that
  // overlooks the code does not go on with an old number.
  count = 99;
  EXPECT_EQ(KesDataInfoFile(File("lie").c_str(), 0, header, &count, nullptr), DBE_BAD_FIELD_COUNT);
  EXPECT_EQ(count, 0u);
}

TEST_F(DataFileTest, OpenLoadsHeaderAndLaysOutFields) {
  // A length of 300 needs both length bytes, and the mixed-case names show what open does to
  // names. The record is 1 + 300 + 5 + 4 = 310 bytes.
  std::vector<FieldDescriptor> fields = {Field("name", 'C', 300), Field("Mixed", 'N', 5, 2),
                                         Field("qty", '5', 0)};
  std::string path = Create("t.dbf", 0x03, fields);
  // Offsets stored in the file are ignored on open.
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  // Byte 12 of the first descriptor is the low byte of its stored offset. The open must still
  // arrive at 1, 301 and 306, which it gets by adding up lengths.
  bytes[32 + 12] = 0x55;
  WriteWholeFile(path, bytes);
  Dcb dcb(3, path);
  ASSERT_EQ(KesDataOpenFile(dcb.get(), 0xFF), 0u);
  EXPECT_EQ(dcb->kind & 1, 1u);
  EXPECT_GE(dcb->handle, 3u);
  EXPECT_EQ(dcb->fieldCount, 3u);
  // The open was given 0xFF, so the flags that remain are those open lets a caller set. The others
  // are dropped and do not reach the block.
  EXPECT_EQ(dcb->flags, 0x98u);
  EXPECT_EQ(dcb->header.headerLength, 129);
  EXPECT_EQ(dcb->header.recordLength, 310);
  EXPECT_STREQ(dcb->fields[0].name, "NAME");
  EXPECT_STREQ(dcb->fields[1].name, "MIXED");
  EXPECT_EQ(dcb->fields[0].offset, 1u);
  EXPECT_EQ(dcb->fields[1].offset, 301u);
  EXPECT_EQ(dcb->fields[2].offset, 306u);
  EXPECT_TRUE(dcb.GuardIntact());
  dcb->flags &= ~DATA_READ_ONLY;
  EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
  EXPECT_EQ(dcb->handle, 0u);

  // Bit 31 keeps the names as stored and is cleared.
  Dcb keep(3, path);
  keep->openMode = 0x12 | DATA_KEEP_FIELD_NAMES;
  ASSERT_EQ(KesDataOpenFile(keep.get(), 0), 0u);
  EXPECT_EQ(keep->openMode, 0x12u);
  EXPECT_STREQ(keep->fields[1].name, "Mixed");
  EXPECT_EQ(KesDataCloseFile(keep.get()), 0u);
}

// Files other tools write may pad the header after the 0x0D terminator
// (Visual FoxPro keeps a 263-byte backlink there): open counts the fields
// up to the terminator and finds the records at headerLength.
TEST_F(DataFileTest, HeadersLongerThanTheDescriptorsOpen) {
  const std::string made = Create("made.dbf");
  Dcb writer(3, made);
  ASSERT_EQ(KesDataOpenFile(writer.get(), 0), 0u);
  std::vector<uint8_t> record(20, ' ');
  uint32_t number = 0;
  // Different fills let the reads below tell record 2 from record 1, so a wrong start of the
  // records would be noticed.
  for (uint8_t fill : {'a', 'b'}) {
    std::fill(record.begin() + 1, record.end(), fill);
    ASSERT_EQ(KesDataAddRecord(writer.get(), record.data(), &number), 0u);
  }
  ASSERT_EQ(KesDataCloseFile(writer.get()), 0u);
  const std::vector<uint8_t> plain = ReadWholeFile(made);
  const uint32_t header_length = 129;

  struct Case {
    const char* what;
    uint32_t padding;
    uint32_t room;
    uint32_t want;
  };
  // The room is the number of descriptor slots in the block. With 263 bytes of padding the header
  // length is 392, which taken alone would suggest (392 - 33) / 32 = 11 fields. The case with 12
  // slots has space for that many and must still report 3, while 2 slots are too few for the real
  // fields.
  const Case kCases[] = {{"one byte of padding", 1, 3, 0},
                         {"a Visual FoxPro backlink", 263, 3, 0},
                         {"a backlink and room to spare", 263, 12, 0},
                         {"more fields than room", 263, 2, DBE_BAD_FIELD_COUNT}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes(plain.begin(), plain.begin() + header_length);
    bytes.insert(bytes.end(), c.padding, 0);
    bytes.insert(bytes.end(), plain.begin() + header_length, plain.end());
    // The stored header length has to grow with the padding, because the records are located by it
    // and not by the terminator.
    StoreLE16(bytes.data() + kHeaderLengthAt, static_cast<uint16_t>(header_length + c.padding));
    const std::string path = File("padded.dbf");
    WriteWholeFile(path, bytes);
    Dcb dcb(c.room, path);
    ASSERT_EQ(KesDataOpenFile(dcb.get(), 0), c.want);
    if (c.want != 0) {
      // A refused open leaves the handle at 0, so there is nothing to close before the next case.
      EXPECT_EQ(dcb->handle, 0u);
      continue;
    }
    EXPECT_EQ(dcb->fieldCount, 3u);
    EXPECT_EQ(dcb->header.recordCount, 2u);
    std::vector<uint8_t> got(20);
    ASSERT_EQ(KesDataGetRecord(dcb.get(), 2, got.data()), 0u);
    EXPECT_EQ(got[1], 'b');
    std::fill(record.begin() + 1, record.end(), 'c');
    ASSERT_EQ(KesDataAddRecord(dcb.get(), record.data(), &number), 0u);
    ASSERT_EQ(KesDataCloseFile(dcb.get()), 0u);
    const std::vector<uint8_t> after = ReadWholeFile(path);
    // The append must go behind the padded header and the two old records. For one byte of padding
    // that makes 129 + 1 + 60 + 1 = 191 bytes, the last being the end-of-file byte.
    ASSERT_EQ(after.size(), header_length + c.padding + 3 * 20 + 1);
    EXPECT_EQ(after[header_length + c.padding + 2 * 20 + 1], 'c');
  }
}

// The record count against the file's length. Records a crash left beyond
// the count, or a count that reaches past the file, open with 8318 in every
// share mode: reads work, and every write is refused until the count is
// repaired, so that no record is overwritten or cut away. A trailing partial record and
// the end-of-file byte are normal.
TEST_F(DataFileTest, ARecordCountThatDisagreesWithTheFileIsNotTrusted) {
  const std::string made = Create("made.dbf");
  Dcb writer(3, made);
  ASSERT_EQ(KesDataOpenFile(writer.get(), 0), 0u);
  std::vector<uint8_t> record(20, 'r');
  record[0] = ' ';
  uint32_t number = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(KesDataAddRecord(writer.get(), record.data(), &number), 0u);
  ASSERT_EQ(KesDataCloseFile(writer.get()), 0u);
  const std::vector<uint8_t> three = ReadWholeFile(made);  // 129 + 60 + 0x1A
  ASSERT_EQ(three.size(), 190u);

  struct Case {
    const char* what;
    uint32_t count;  // written into the header
    size_t keep;     // file bytes kept
    uint32_t want;
    std::string tail = {};  // appended after the kept bytes
  };
  const std::string zeros(322, '\0');  // to a 512-byte boundary, as some tools pad
  // The records should end at 129 + 20 * count. With count 2 that is 169: keeping 188 bytes leaves
  // 19, less than a record, which is accepted, while 189 leaves a whole one and is refused. Count
  // 5 would need 229 bytes. Padding is accepted when an end-of-file byte stands right where the
  // records end and just zeros or more such bytes follow, up to a limit that 70000 exceeds.
  const Case kCases[] = {
      {"count and records agree", 3, 190, 0},
      {"no end-of-file byte", 3, 189, 0},
      {"a partial record after the last", 2, 189 - 1, 0},
      {"one whole record beyond the count", 2, 189, DBE_UNFINISHED_UPDATE},
      {"two whole records beyond the count", 1, 190, DBE_UNFINISHED_UPDATE},
      {"a count past the end of the file", 5, 190, DBE_UNFINISHED_UPDATE},
      {"end-of-file byte, then zero padding", 3, 190, 0, zeros},
      {"end-of-file byte, then more of them", 3, 190, 0, std::string(100, '\x1A')},
      {"end-of-file byte, then padding longer than it ever is", 3, 190, DBE_UNFINISHED_UPDATE,
       std::string(70000, '\0')},
      {"zero padding without the end-of-file byte", 3, 189, DBE_UNFINISHED_UPDATE, zeros},
      {"end-of-file byte, padding, then a record", 3, 190, DBE_UNFINISHED_UPDATE,
       std::string(30, '\0') + " rrrrrrrrrrrrrrrrrrr"},
      {"one whole record beyond the count, then padding", 2, 189, DBE_UNFINISHED_UPDATE,
       std::string(1, '\x1A') + zeros},
  };
  for (const uint32_t mode : {0x12u, 0x22u, 0x42u}) {  // deny both, deny write, deny none
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.what + std::string(", mode ") + std::to_string(mode));
      std::vector<uint8_t> bytes(three.begin(), three.begin() + static_cast<ptrdiff_t>(c.keep));
      bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
      // The count is the little-endian number in header bytes 4 to 7. It is changed in the file
      // image, so no library call has a chance to correct it.
      StoreLE32(bytes.data() + 4, c.count);
      const std::string path = File("count.dbf");
      WriteWholeFile(path, bytes);
      Dcb dcb(3, path);
      dcb->openMode = mode;
      ASSERT_EQ(KesDataOpenFile(dcb.get(), 0), c.want);
      // Unlike the refusals in OpenRefusals, this code comes with an open handle. The caller can
      // read the data and must still close the block.
      ASSERT_NE(dcb->handle, 0u);  // open either way
      std::vector<uint8_t> got(20);
      EXPECT_EQ(KesDataGetRecord(dcb.get(), 1, got.data()), 0u);
      if (c.want == 0) {
        ASSERT_EQ(KesDataCloseFile(dcb.get()), 0u);
        continue;
      }
      // From here on each call would change the file if it were let through. An append, for
      // instance, would land at the end the count gives and overwrite a record that lies there.
      EXPECT_EQ(KesDataAddRecord(dcb.get(), record.data(), &number), DBE_UNFINISHED_UPDATE);
      EXPECT_EQ(KesDataUpdateRecord(dcb.get(), 1, record.data()), DBE_UNFINISHED_UPDATE);
      EXPECT_EQ(KesDataMarkRecord(dcb.get(), 1, '*'), DBE_UNFINISHED_UPDATE);
      EXPECT_EQ(KesDataFlushHeader(dcb.get()), DBE_UNFINISHED_UPDATE);
      EXPECT_EQ(KesDataDebumpRecord(dcb.get(), dcb->header.recordCount), DBE_UNFINISHED_UPDATE);
      EXPECT_EQ(KesDataZapHeader(dcb.get()), DBE_UNFINISHED_UPDATE);
      // Close closes, writes no header and says why.
      EXPECT_EQ(KesDataCloseFile(dcb.get()), DBE_UNFINISHED_UPDATE);
      // This close differs from one whose flush fails on a write: it returns an error but does
      // release the handle, so it must not be repeated.
      EXPECT_EQ(dcb->handle, 0u);
      // Comparing the whole file covers all the refused calls and the close at once: not one byte
      // changed, including the date.
      EXPECT_EQ(ReadWholeFile(path), bytes);
    }
  }

  // A padded file is read and written as any other: the first flush cuts the
  // padding after the new end-of-file byte.
  {
    std::vector<uint8_t> bytes = three;
    bytes.insert(bytes.end(), zeros.begin(), zeros.end());
    const std::string path = File("padded.dbf");
    WriteWholeFile(path, bytes);
    Dcb dcb(3, path);
    ASSERT_EQ(KesDataOpenFile(dcb.get(), 0), 0u);
    // The fourth record goes to 129 + 60 = 189, over the old end-of-file byte and the start of the
    // padding. The file shrinks from 512 bytes to 129 + 80 + 1 = 210 once the close has flushed.
    ASSERT_EQ(KesDataAddRecord(dcb.get(), record.data(), &number), 0u);
    EXPECT_EQ(number, 4u);
    ASSERT_EQ(KesDataCloseFile(dcb.get()), 0u);
    EXPECT_EQ(ReadWholeFile(path).size(), 190u + 20u);
  }

  // A header re-read compares again: another writer's records beyond the
  // count show up there too.
  Dcb reader(3, made);
  ASSERT_EQ(KesDataOpenFile(reader.get(), 0), 0u);
  // The copy drops the end-of-file byte and puts a fourth record in its place while the header
  // still says 3. This is what a file looks like between an append and the flush.
  std::vector<uint8_t> grown(three.begin(), three.end() - 1);
  grown.insert(grown.end(), record.begin(), record.end());
  WriteWholeFile(made, grown);
  EXPECT_EQ(KesDataReadHeader(reader.get()), DBE_UNFINISHED_UPDATE);
  // The refusal is a state of the open block, set by the re-read: the same handle had been opened
  // without complaint.
  EXPECT_EQ(KesDataAddRecord(reader.get(), record.data(), &number), DBE_UNFINISHED_UPDATE);
  // Repaired (here by hand): the next re-read trusts the count again.
  StoreLE32(grown.data() + 4, 4);
  WriteWholeFile(made, grown);
  EXPECT_EQ(KesDataReadHeader(reader.get()), 0u);
  EXPECT_EQ(KesDataAddRecord(reader.get(), record.data(), &number), 0u);
  // The append after the repair continues from the count on disk, 4, and not from the 3 the block
  // had when it was opened.
  EXPECT_EQ(number, 5u);
  EXPECT_EQ(KesDataCloseFile(reader.get()), 0u);
}

TEST_F(DataFileTest, OpenRefusals) {
  std::string good = Create("t.dbf");
  std::vector<uint8_t> bytes = ReadWholeFile(good);
  struct Case {
    const char* what;
    size_t offset;  // header byte to change; SIZE_MAX = none
    std::vector<uint8_t> value;
    uint32_t room;
    size_t truncate_to;  // 0 = keep
    uint32_t want;
  };
  // The cases start from a good file with a 129-byte header. A length of 97 leaves room for two
  // descriptors, but byte 96, where the terminator would be, is the first letter of the third
  // name. It is refused with two slots as well, so the file does not open with a field missing.
  // Cutting the file to 100 bytes ends it inside the third descriptor. With four slots, 32 + 4 *
  // 32 = 160 bytes are wanted from a file of 130, which ends in an end-of-file error.
  const Case kCases[] = {
      {"record length 0", 10, {0, 0}, 3, 0, DBE_BAD_RECORD_LENGTH},
      {"record length below the fields", 10, {19, 0}, 3, 0, DBE_BAD_RECORD_LENGTH},
      {"header length below 33", 8, {32, 0}, 3, 0, DBE_BAD_FIELD_COUNT},
      {"header length of no fields", 8, {33, 0}, 3, 0, DBE_BAD_FIELD_COUNT},
      {"no terminator after the descriptors", 8, {66, 0}, 3, 0, DBE_BAD_FIELD_COUNT},
      // 32 x 2 + 33: the header stops one descriptor short of its terminator.
      {"header length skipping the terminator", 8, {97, 0}, 3, 0, DBE_BAD_FIELD_COUNT},
      {"header length skipping the terminator, room for as many",
       8,
       {97, 0},
       2,
       0,
       DBE_BAD_FIELD_COUNT},
      {"more fields than room", SIZE_MAX, {}, 2, 0, DBE_BAD_FIELD_COUNT},
      {"huge declared count", 8, {0xE1, 0xFF}, 3, 0, DBE_BAD_FIELD_COUNT},
      {"file shorter than the descriptors", SIZE_MAX, {}, 3, 100, KES_ERROR_HANDLE_EOF},
      {"room beyond the file", SIZE_MAX, {}, 4, 0, KES_ERROR_HANDLE_EOF},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = bytes;
    if (c.offset != SIZE_MAX) std::memcpy(&b[c.offset], c.value.data(), c.value.size());
    if (c.truncate_to != 0) b.resize(c.truncate_to);
    std::string path = File("bad.dbf");
    WriteWholeFile(path, b);
    Dcb dcb(c.room, path);
    EXPECT_EQ(KesDataOpenFile(dcb.get(), 0), c.want);
    // A refused open takes back what it did: handle and kind are both 0, as in a block that was
    // not opened.
    EXPECT_EQ(dcb->handle, 0u);
    EXPECT_EQ(dcb->kind, 0u);
    EXPECT_TRUE(dcb.GuardIntact());
    // The file was closed again: an exclusive open works.
    uint32_t handle = 0;
    ASSERT_EQ(KesOpenFile(path.c_str(), 0x12, &handle, nullptr), 0u);
    ASSERT_EQ(KesCloseFile(&handle, nullptr), 0u);
  }
  Dcb none(0, good);
  EXPECT_EQ(KesDataOpenFile(none.get(), 0), DBE_BAD_FIELD_COUNT);
  EXPECT_EQ(KesDataOpenFile(nullptr, 0), DBE_NULL_POINTER);
  Dcb missing(3, File("missing.dbf"));
  EXPECT_EQ(KesDataOpenFile(missing.get(), 0), KES_ERROR_FILE_NOT_FOUND);
  Dcb twice(3, good);
  ASSERT_EQ(KesDataOpenFile(twice.get(), 0), 0u);
  // The second open is refused before it touches the block, so the first handle is kept and the
  // close below still works.
  EXPECT_EQ(KesDataOpenFile(twice.get(), 0), DBE_ALREADY_OPEN);
  EXPECT_EQ(KesDataCloseFile(twice.get()), 0u);
}

TEST_F(DataFileTest, UnfinishedUpdateMarksAreReportedAndClearedByFlush) {
  for (uint8_t mark : {uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
    SCOPED_TRACE(int(mark));
    std::string path = File("u" + std::to_string(mark) + ".dbf");
    std::vector<uint8_t> bytes = ReadWholeFile(Create("u.dbf"));
    // The next round creates the same name again, which would fail if the file were still there.
    std::remove(File("u.dbf").c_str());
    // Byte 14 of the header holds the update flags. Setting them in the file imitates a program
    // that stopped before its flush.
    bytes[14] = mark;
    WriteWholeFile(path, bytes);
    Dcb dcb(3, path);
    EXPECT_EQ(KesDataOpenFile(dcb.get(), 0), DBE_UNFINISHED_UPDATE);
    EXPECT_GE(dcb->handle, 3u);
    EXPECT_EQ(KesDataReadHeader(dcb.get()), DBE_UNFINISHED_UPDATE);
    std::vector<uint8_t> record(20, ' ');
    uint32_t n = 0;
    // These marks do not block writes, in contrast to a record count that disagrees with the file.
    // The append also makes the header dirty; without that the flush would write nothing and the
    // mark would stay.
    ASSERT_EQ(KesDataAddRecord(dcb.get(), record.data(), &n), 0u);
    ASSERT_EQ(KesDataFlushHeader(dcb.get()), 0u);
    // For marks 1, 2 and 3 the file ends up with 0, 2 and 2. This file has no memo part;
    // FlushWritesDirtyMemoHeaderToo shows bit 1 being cleared when a memo header is written along.
    EXPECT_EQ(ReadWholeFile(path)[14], mark & 2);  // bit 0 cleared, bit 1 left
    EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
  }
}

TEST_F(DataFileTest, EndOfFileByteIsAbsentWhileAppendingAndWrittenByFlush) {
  Dcb dcb(3);
  CreateOpen(dcb);
  std::string path = File("t.dbf");
  uint32_t n = 0;
  std::vector<uint8_t> r1 = Record('a'), r2 = Record('b');
  ASSERT_EQ(KesDataAddRecord(dcb.get(), r1.data(), &n), 0u);
  ASSERT_EQ(KesDataAddRecord(dcb.get(), r2.data(), &n), 0u);
  EXPECT_EQ(n, 2u);
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  // 129 + 2 * 20 = 169 with no byte after the last record. The first append overwrote the
  // end-of-file byte, and the second one continued directly behind it.
  ASSERT_EQ(bytes.size(), 129u + 40u);
  EXPECT_EQ(bytes.back(), 'b');
  EXPECT_EQ(bytes[4], 0);  // the file's count is still the old one
  EXPECT_EQ(dcb->flags & DATA_HEADER_DIRTY, DATA_HEADER_DIRTY);
  ASSERT_EQ(KesDataFlushHeader(dcb.get()), 0u);
  bytes = ReadWholeFile(path);
  ASSERT_EQ(bytes.size(), 129u + 40u + 1u);
  EXPECT_EQ(bytes.back(), 0x1A);
  EXPECT_EQ(bytes[4], 2);
  EXPECT_EQ(dcb->flags & DATA_HEADER_DIRTY, 0u);
  // A flush with nothing dirty writes nothing, even on a read-only file.
  FaultEnv env;
  // No failure is set, so the environment serves as a counter of the writes made from here on.
  ScopedEnv scoped(&env);
  dcb->flags |= DATA_READ_ONLY;
  EXPECT_EQ(KesDataFlushHeader(dcb.get()), 0u);
  EXPECT_EQ(env.Calls(Op::kWrite), 0u);
  dcb->flags |= DATA_HEADER_DIRTY;
  // The order of the checks matters: a clean header returns success even on a read-only block, and
  // a dirty one is refused before the first write.
  EXPECT_EQ(KesDataFlushHeader(dcb.get()), DBE_READ_ONLY);
  EXPECT_EQ(env.Calls(Op::kWrite), 0u);
  // Both flags were set by hand. Clearing them leaves the close with nothing to flush; otherwise
  // it would run into the same read-only refusal.
  dcb->flags &= ~(DATA_READ_ONLY | DATA_HEADER_DIRTY);
  EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
  EXPECT_EQ(KesDataFlushHeader(dcb.get()), DBE_BAD_HANDLE);
  EXPECT_EQ(KesDataFlushHeader(nullptr), DBE_NULL_POINTER);
}

TEST_F(DataFileTest, FailingFlushKeepsHeaderDirtyAndDiskHeaderIntact) {
  // Fail each write of the flush in turn, both outright and as a short
  // write: the header stays dirty, and a failed header write leaves the old
  // header on disk whole. A later flush succeeds.
  for (Rc code : {Rc{KES_ERROR_ACCESS_DENIED}, Rc{KES_ERROR_HANDLE_DISK_FULL}}) {
    for (uint32_t nth = 1; nth <= 2; ++nth) {
      SCOPED_TRACE(std::to_string(code) + " write " + std::to_string(nth));
      // Each round needs a fresh file, as create refuses one left by the round before.
      std::remove(File("t.dbf").c_str());
      Dcb dcb(3);
      CreateOpen(dcb);
      std::vector<uint8_t> before = ReadWholeFile(File("t.dbf"));
      before[1] = before[2] = before[3] = 0;
      // The zeros go to the file behind the open block's back, while its image keeps today's date.
      // A header write of any kind would therefore show up in the comparison with the old bytes.
      WriteWholeFile(File("t.dbf"), before);  // a date the flush will change
      std::vector<uint8_t> r = Record('x');
      uint32_t n = 0;
      ASSERT_EQ(KesDataAddRecord(dcb.get(), r.data(), &n), 0u);
      // Set in memory alone, so that the test can see when the flush clears it: not if the first
      // write fails, and in the file as 0 after the retry.
      dcb->header.updateFlags = 1;
      {
        FaultEnv env;
        ScopedEnv scoped(&env);
        // The environment is installed after the append, so its count begins with the flush, and
        // nth is the first or second write of the flush itself.
        env.FailAt(Op::kWrite, nth, code);
        EXPECT_EQ(KesDataFlushHeader(dcb.get()), code);
      }
      EXPECT_EQ(dcb->flags & DATA_HEADER_DIRTY, DATA_HEADER_DIRTY);
      std::vector<uint8_t> after = ReadWholeFile(File("t.dbf"));
      // The old header has to be intact if the first write fails. For a failing second write the
      // test asks for less: the dirty flag stays and the retry completes the file.
      if (nth == 1) {
        EXPECT_EQ(dcb->header.updateFlags, 1);
        EXPECT_EQ(ToHex(std::vector<uint8_t>(after.begin(), after.begin() + 32)),
                  ToHex(std::vector<uint8_t>(before.begin(), before.begin() + 32)));
      }
      // The retry starts from the dirty flag that the failed flush left set. Had it been cleared,
      // this call would return success without writing and the file would still say 0 records.
      ASSERT_EQ(KesDataFlushHeader(dcb.get()), 0u);
      after = ReadWholeFile(File("t.dbf"));
      EXPECT_EQ(after.size(), 129u + 20u + 1u);
      EXPECT_EQ(after[4], 1);
      EXPECT_EQ(after[14], 0);
      EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
    }
  }
}

TEST_F(DataFileTest, ReadHeaderRefusalsAndReread) {
  Dcb dcb(3);
  CreateOpen(dcb);
  EXPECT_EQ(KesDataReadHeader(nullptr), DBE_NULL_POINTER);
  // Another control block on the same file appends and flushes.
  Dcb other(3, File("t.dbf"));
  other->openMode = 0x42;  // read-write, deny none
  dcb->openMode = 0x42;
  // Two blocks are to hold the file at once, so the first is closed and opened again in a mode
  // that denies nothing to others.
  ASSERT_EQ(KesDataCloseFile(dcb.get()), 0u);
  dcb->kind = 0;
  ASSERT_EQ(KesDataOpenFile(dcb.get(), 0), 0u);
  ASSERT_EQ(KesDataOpenFile(other.get(), 0), 0u);
  std::vector<uint8_t> r = Record('q');
  uint32_t n = 0;
  ASSERT_EQ(KesDataAddRecord(other.get(), r.data(), &n), 0u);
  ASSERT_EQ(KesDataFlushHeader(other.get()), 0u);
  // A block works on its own copy of the header. The other block's flush changes the file, and
  // this copy follows when the header is read again.
  EXPECT_EQ(dcb->header.recordCount, 0u);
  ASSERT_EQ(KesDataReadHeader(dcb.get()), 0u);
  EXPECT_EQ(dcb->header.recordCount, 1u);
  // A dirty image is never replaced.
  ASSERT_EQ(KesDataAddRecord(dcb.get(), r.data(), &n), 0u);
  // The append has raised the count to 2 in memory while the file still says 1. Reading the header
  // now would lose the new record, so the caller has to flush first.
  EXPECT_EQ(KesDataReadHeader(dcb.get()), DBE_HEADER_UNFLUSHED);
  EXPECT_EQ(dcb->header.recordCount, 2u);
  ASSERT_EQ(KesDataFlushHeader(dcb.get()), 0u);
  // Not a data control block, not open.
  dcb->kind = 0;
  EXPECT_EQ(KesDataReadHeader(dcb.get()), DBE_NOT_DATA_BLOCK);
  dcb->kind = 1;
  // A header whose record shape changed under the open block is refused and
  // the image stays as it was.
  std::vector<uint8_t> bytes = ReadWholeFile(File("t.dbf"));
  // The open block has laid out its fields for 20-byte records. Accepting 21 would shift the
  // position of each record after the first.
  bytes[10] = 21;
  WriteWholeFile(File("t.dbf"), bytes);
  EXPECT_EQ(KesDataReadHeader(dcb.get()), DBE_BAD_RECORD_LENGTH);
  EXPECT_EQ(dcb->header.recordLength, 20);
  bytes[10] = 20;
  // 161 is 129 + 32, a header with one descriptor more than the three the block holds. The record
  // length is put back first so that this is the one difference left.
  bytes[8] = 161;
  WriteWholeFile(File("t.dbf"), bytes);
  EXPECT_EQ(KesDataReadHeader(dcb.get()), DBE_BAD_FIELD_COUNT);
  EXPECT_EQ(KesDataCloseFile(other.get()), 0u);
  EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
  EXPECT_EQ(KesDataReadHeader(dcb.get()), DBE_NOT_OPEN);
}

TEST_F(DataFileTest, CloseFlushesFirstAndStaysOpenWhenThatFails) {
  Dcb dcb(3);
  CreateOpen(dcb);
  std::vector<uint8_t> r = Record('z');
  uint32_t n = 0;
  ASSERT_EQ(KesDataAddRecord(dcb.get(), r.data(), &n), 0u);
  {
    FaultEnv env;
    ScopedEnv scoped(&env);
    env.FailAt(Op::kWrite, 1, KES_ERROR_ACCESS_DENIED);
    // The handle must survive a failed flush: the new record count exists in the block alone, and
    // the caller needs the open file to try again.
    EXPECT_EQ(KesDataCloseFile(dcb.get()), KES_ERROR_ACCESS_DENIED);
    EXPECT_GE(dcb->handle, 3u);
  }
  EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
  EXPECT_EQ(dcb->handle, 0u);
  std::vector<uint8_t> bytes = ReadWholeFile(File("t.dbf"));
  // 129 + 20 + 1: the second close wrote the count and the end-of-file byte that the first could
  // not.
  EXPECT_EQ(bytes.size(), 150u);
  EXPECT_EQ(bytes[4], 1);
  EXPECT_EQ(KesDataCloseFile(dcb.get()), DBE_BAD_HANDLE);
  EXPECT_EQ(KesDataCloseFile(nullptr), DBE_NULL_POINTER);
}

TEST_F(DataFileTest, CopyHeaderMakesAnEmptyFileOfTheSameShape) {
  Dcb dcb(3);
  CreateOpen(dcb, 0x8B);
  std::vector<uint8_t> r = Record('c');
  uint32_t n = 0;
  // The record is there to show that the copy takes the shape and not the contents: the expected
  // bytes have a count of 0 and no record.
  ASSERT_EQ(KesDataAddRecord(dcb.get(), r.data(), &n), 0u);
  ASSERT_EQ(KesDataCopyHeader(dcb.get(), File("copy.dbf").c_str()), 0u);
  std::vector<uint8_t> want = Hex(kThreeFieldFile);
  want[0] = 0x8B;
  // The copy carries the upper-cased names the open block holds.
  std::memcpy(&want[32], "NAME", 4);
  std::memcpy(&want[64], "AMOUNT", 6);
  std::memcpy(&want[96], "QTY", 3);
  EXPECT_EQ(ToHex(MaskDate(ReadWholeFile(File("copy.dbf")))), ToHex(want));
  // The version byte is copied too, and 0x8B asks for a memo file, so the copy gets a new one of a
  // single 512-byte block.
  EXPECT_EQ(ReadWholeFile(File("copy.DBT")).size(), 512u);
  EXPECT_EQ(KesDataCopyHeader(dcb.get(), File("copy.dbf").c_str()), KES_ERROR_FILE_EXISTS);
  EXPECT_EQ(KesDataCopyHeader(dcb.get(), nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
  EXPECT_EQ(KesDataCopyHeader(dcb.get(), File("x.dbf").c_str()), DBE_NOT_OPEN);
}

TEST_F(DataFileTest, ZapEmptiesDataAndMemoFiles) {
  Dcb dcb(3);
  CreateOpen(dcb, 0x8B);
  ASSERT_GE(dcb->memoHandle, 3u);
  std::vector<uint8_t> r = Record('z');
  uint32_t n = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(KesDataAddRecord(dcb.get(), r.data(), &n), 0u);
  // Some memo blocks in use.
  std::vector<uint8_t> value(2000, 'm');
  // 2000 bytes from offset 512 on need four blocks of 512, numbers 1 to 4, which makes 5 the next
  // free one. The write bypasses the memo functions, so the next-block number and the dirty flag
  // below are set by hand.
  uint32_t count = 2000, offset = 512;
  ASSERT_EQ(KesWriteAtFile(dcb->memoHandle, &count, value.data(), &offset, nullptr), 0u);
  dcb->memoHeader.memoNextBlock = 5;
  dcb->memoFlags |= MEMO_HEADER_DIRTY;
  ASSERT_EQ(KesDataFlushHeader(dcb.get()), 0u);
  ASSERT_GT(ReadWholeFile(File("t.DBT")).size(), 512u);

  ASSERT_EQ(KesDataZapHeader(dcb.get()), 0u);
  EXPECT_EQ(dcb->header.recordCount, 0u);
  EXPECT_EQ(dcb->memoHeader.memoNextBlock, 1u);
  std::vector<uint8_t> data = ReadWholeFile(File("t.dbf"));
  // Back to the size of a new file, 129 + 1: the records are cut off and not just left out of the
  // count.
  EXPECT_EQ(data.size(), 130u);
  EXPECT_EQ(data.back(), 0x1A);
  EXPECT_EQ(data[4], 0);
  std::vector<uint8_t> memo = ReadWholeFile(File("t.DBT"));
  // The memo blocks are cut off as well, leaving the header block, and the next free block is 1
  // again in the file and in memory.
  EXPECT_EQ(memo.size(), 512u);
  EXPECT_EQ(memo[0], 1);
  EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);

  Dcb ro(3, File("t.dbf"));
  ASSERT_EQ(KesDataOpenFile(ro.get(), DATA_READ_ONLY), 0u);
  EXPECT_EQ(KesDataZapHeader(ro.get()), DBE_READ_ONLY);
  EXPECT_EQ(KesDataZapHeader(nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesDataCloseFile(ro.get()), 0u);
}

TEST_F(DataFileTest, MissingMemoFileLeavesDataFileOpen) {
  Create("t.dbf", 0x8B);
  std::remove(File("t.DBT").c_str());
  Dcb dcb(3, File("t.dbf"));
  EXPECT_EQ(KesDataOpenFile(dcb.get(), 0), DBE_MEMO_OPEN_FAILED);
  // The error concerns the memo part alone. The data file stays open, so the caller has to close
  // it despite the failure code.
  EXPECT_GE(dcb->handle, 3u);
  EXPECT_EQ(dcb->memoHandle, 0u);
  EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
  // With an unfinished-update mark as well, 8318 wins.
  std::vector<uint8_t> bytes = ReadWholeFile(File("t.dbf"));
  bytes[14] = 1;
  WriteWholeFile(File("t.dbf"), bytes);
  Dcb again(3, File("t.dbf"));
  EXPECT_EQ(KesDataOpenFile(again.get(), 0), DBE_UNFINISHED_UPDATE);
  // A mark by itself does not make the close fail, unlike a record count that disagrees with the
  // file.
  EXPECT_EQ(KesDataCloseFile(again.get()), 0u);
}

TEST_F(DataFileTest, FlushWritesDirtyMemoHeaderToo) {
  Dcb dcb(3);
  CreateOpen(dcb, 0x8B);
  // The value has four different bytes so that the byte order shows: stored little-endian, its
  // lowest byte, 4, comes first, at offset 4 of the memo file.
  dcb->memoHeader.memoReserved4 = 0x01020304;
  dcb->memoFlags |= MEMO_HEADER_DIRTY;
  // Both dirty flags are set by hand, because no record or memo value was added that would have
  // set them.
  dcb->flags |= DATA_HEADER_DIRTY;
  // This is the mark that a flush leaves alone in a file without a memo part. Here the memo header
  // is written in the same flush, so the mark goes too and byte 14 becomes 0.
  dcb->header.updateFlags = 2;
  ASSERT_EQ(KesDataFlushHeader(dcb.get()), 0u);
  EXPECT_EQ(dcb->memoFlags & MEMO_HEADER_DIRTY, 0u);
  EXPECT_EQ(ReadWholeFile(File("t.DBT"))[4], 4);
  EXPECT_EQ(ReadWholeFile(File("t.dbf"))[14], 0);
  EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
}

}  // namespace
}  // namespace kes::testing
