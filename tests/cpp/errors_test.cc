// Failures through the C++ interface: each one the right exception with the
// engine's code and the file it concerns, the error_code form reporting the
// same code without throwing, and the files unchanged afterwards.
#include <kesdb32.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using kes::testing::ReadWholeFile;
using kes::testing::TempDirTest;
using kes::testing::WriteWholeFile;

// Failures are provoked on a small table whose NAME index is unique and whose first record alone
// has a memo value. SetUp writes and closes it, each test reopens it by name, CodeOf turns a
// thrown error into its number, and Files gives the bytes of all three files for comparison. The
// damage test works in sequence on the same files: its index stays broken once altered, so later
// opens there leave indexes out.
class CppErrorTest : public TempDirTest {
 protected:
  void SetUp() override {
    kes::Table t = kes::Table::create(File("t.dbf"), {{"NAME", 'C', 5}, {"N", 'N', 4}, {"NOTES", 'M'}});
    t.create_index(File("t_name.ix4"), "NAME", {.unique = true});
    t.append({{"NAME", "Ada"}, {"N", 1}, {"NOTES", "first"}});
    t.append({{"NAME", "Bob"}, {"N", 2}});
  }
  std::vector<std::vector<uint8_t>> Files() {
    return {ReadWholeFile(File("t.dbf")), ReadWholeFile(File("t.DBT")),
            ReadWholeFile(File("t_name.ix4"))};
  }
};

// Gives DBE_OK when the call throws nothing, so a change that wrongly succeeds shows as a
// mismatch. An exception of another type is not caught and fails the test.
uint32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const kes::Error& e) {
    // Error categories are compared by identity, so the address is what has to match.
    EXPECT_EQ(&e.code().category(), &kes::category());
    return e.value();
  }
  return DBE_OK;
}

TEST_F(CppErrorTest, RefusedChangesLeaveTheFilesAsTheyWere) {
  const auto before = Files();
  // Guards the final comparison: without it, files that could not be read might compare equal as
  // empty.
  for (const auto& file : before) ASSERT_FALSE(file.empty());
  kes::Table t = kes::Table::open(File("t.dbf"));
  struct Case {
    const char* what;
    std::function<void()> call;
    uint32_t want;
  };
  // Each value is just past a limit: "Cyrano" has six letters for five places, 12345 five digits
  // for four, and records 0 and 3 lie on either side of 1 and 2. Several cases pair the refused
  // value with a good memo value, so a memo stored before the refusal would show up in t.DBT.
  const Case cases[] = {
      {"text too long", [&] { t.append({{"NAME", "Cyrano"}}); }, KES_ERROR_INVALID_PARAMETER},
      {"text too long on update", [&] { t.update(1, {{"NOTES", "x"}, {"NAME", "Cyrano"}}); },
       KES_ERROR_INVALID_PARAMETER},
      {"number too wide", [&] { t.append({{"N", 12345}}); }, KES_ERROR_INVALID_PARAMETER},
      {"not in the code page", [&] { t.append({{"NAME", "€"}}); }, KES_ERROR_INVALID_PARAMETER},
      {"no such field", [&] { t.append({{"NOPE", 1}}); }, KES_ERROR_INVALID_NAME},
      {"date into text", [&] { t.append({{"NAME", kes::Date{}}}); }, KES_ERROR_INVALID_PARAMETER},
      {"duplicate key", [&] { t.append({{"NAME", "Ada"}, {"NOTES", "dup"}}); }, DBE_KEY_EXISTS},
      {"duplicate on update", [&] { t.update(2, {{"NAME", "Ada"}, {"NOTES", "dup"}}); },
       DBE_KEY_EXISTS},
      {"record 0", [&] { t.update(0, {{"N", 1}}); }, DBE_BAD_RECORD_NUMBER},
      {"record past the end", [&] { t.remove(3); }, DBE_BAD_RECORD_NUMBER},
      {"bad expression", [&] { t.create_index(File("bad.ix4"), "UPPER(NAME"); }, DBE_SYNTAX},
      {"unknown field in expression", [&] { t.create_index(File("bad.ix4"), "NOPE"); }, DBE_BAD_TOKEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CodeOf(c.call), c.want);
  }
  // Closing first means that anything the table writes on close is part of the comparison.
  t.close();
  EXPECT_EQ(Files(), before);
  EXPECT_FALSE(std::filesystem::exists(File("bad.ix4")));
  // The two failed create_index calls must leave neither a file nor an entry in the table's list;
  // the one index is t_name.ix4.
  EXPECT_EQ(kes::index_list(File("t.dbf")).size(), 1u);
}

TEST_F(CppErrorTest, DuplicateKeyIsItsOwnType) {
  kes::Table t = kes::Table::open(File("t.dbf"));
  try {
    t.append({{"NAME", "Bob"}});
    FAIL();
  } catch (const kes::DuplicateKey& e) {
    EXPECT_EQ(e.code(), kes::make_error_code(DBE_KEY_EXISTS));
    // The path is that of the index that refused the key, not of the table being appended to.
    EXPECT_EQ(e.path(), File("t_name.ix4"));
    EXPECT_NE(std::string(e.what()).find("DBE_KEY_EXISTS"), std::string::npos);
    EXPECT_EQ(e.code().message(), "DBE_KEY_EXISTS: the key is already in the index");
  }
}

TEST_F(CppErrorTest, OpeningMissingAndDamagedFiles) {
  std::error_code ec;
  kes::Table none = kes::Table::open(File("missing.dbf"), ec);
  EXPECT_EQ(ec, kes::make_error_code(KES_ERROR_FILE_NOT_FOUND));
  // In the error_code form a failed open returns a table that tests false.
  EXPECT_FALSE(none);
  EXPECT_EQ(CodeOf([&] { kes::Table::open(File("missing.dbf")); }), KES_ERROR_FILE_NOT_FOUND);

  // An index whose signature is gone: the table refuses to open without it,
  // as a change would leave it behind.
  std::vector<uint8_t> index = ReadWholeFile(File("t_name.ix4"));
  // Flipping all bits changes the byte whatever its value was.
  index[0] ^= 0xFF;
  WriteWholeFile(File("t_name.ix4"), index);
  EXPECT_EQ(CodeOf([&] { kes::Table::open(File("t.dbf")); }), DBE_BAD_SIGNATURE);
  kes::Table t = kes::Table::open(File("t.dbf"), {.open_indexes = false});
  EXPECT_EQ(t.size(), 2u);
  // The index can still be asked for by name; the failure arrives in ec and the open table stays
  // usable.
  kes::Index ix = t.open_index(File("t_name.ix4"), ec);
  EXPECT_EQ(ec, kes::make_error_code(DBE_BAD_SIGNATURE));
  t.close();
  // The refused opens must not have rewritten or repaired the index.
  EXPECT_EQ(ReadWholeFile(File("t_name.ix4")), index);

  // A memo file gone: the table opens, and a memo value reports why it
  // cannot be read.
  std::filesystem::rename(File("t.DBT"), File("t.DBT.away"));
  {
    // The inner block closes this table before the memo file is moved back.
    kes::Table no_memo = kes::Table::open(File("t.dbf"), {.open_indexes = false});
    EXPECT_EQ(no_memo.record(2).text("NAME"), "Bob");
    EXPECT_EQ(no_memo.record(2).memo("NOTES"), "");  // names no value
    // The missing file matters only once a stored value is wanted: record 1 names one and fails,
    // while record 2 reads as empty. Storing a new value needs the file too.
    EXPECT_EQ(CodeOf([&] { no_memo.record(1).memo("NOTES"); }), DBE_MEMO_OPEN_FAILED);
    EXPECT_EQ(CodeOf([&] { no_memo.update(2, {{"NOTES", "new"}}); }), DBE_MEMO_OPEN_FAILED);
  }
  std::filesystem::rename(File("t.DBT.away"), File("t.DBT"));

  // A data file cut inside its header.
  std::vector<uint8_t> data = ReadWholeFile(File("t.dbf"));
  // Twenty bytes are fewer than the 32 of the fixed header, so the read runs out before any field
  // is described.
  WriteWholeFile(File("cut.dbf"), std::vector<uint8_t>(data.begin(), data.begin() + 20));
  EXPECT_EQ(CodeOf([&] { kes::Table::open(File("cut.dbf")); }), KES_ERROR_HANDLE_EOF);

  // A memo reference naming a block that holds no value.
  kes::Table again = kes::Table::open(File("t.dbf"), {.open_indexes = false});
  again.update(2, {{"NOTES", kes::Bytes{}}});
  kes::Record r = again.record(1);
  std::vector<uint8_t> raw(r.raw().begin(), r.raw().end());
  const auto memo = ReadWholeFile(File("t.DBT"));
  again.close();
  std::vector<uint8_t> damaged = ReadWholeFile(File("t.dbf"));
  // Bytes 8 and 9 hold the header length, low byte first: 0x81 and 0x00 would give 129. Records
  // start right after it.
  const size_t header = damaged[8] | damaged[9] << 8;
  const size_t notes = header + 1 + 5 + 4;  // record 1: mark, NAME, N
  const std::string ref = "         3";       // block 3: past the one value
  // The ten characters replace the ten-byte reference in place, so the file keeps its length and
  // only record 1 points elsewhere.
  std::copy(ref.begin(), ref.end(), damaged.begin() + static_cast<long>(notes));
  WriteWholeFile(File("t.dbf"), damaged);
  kes::Table broken = kes::Table::open(File("t.dbf"), {.read_only = true, .open_indexes = false});
  const uint32_t code = CodeOf([&] { broken.record(1).memo("NOTES"); });
  // Either code is right: the block may exist without a value's signature, or lie past the end of
  // the memo file.
  EXPECT_TRUE(code == DBE_NOT_MEMO_BLOCK || code == KES_ERROR_HANDLE_EOF) << code;
  EXPECT_EQ(CodeOf([&] { broken.append({{"N", 3}}); }), DBE_READ_ONLY);
  EXPECT_FALSE(broken.check().empty());
  broken.close();
  // Reading, checking and the refused append must leave the memo file as it was.
  EXPECT_EQ(ReadWholeFile(File("t.DBT")), memo);
}

}  // namespace
