// The C++ interface (kesdb32.hpp) over the library: values in and out of
// every field type, records with memo values, indexes kept current, finds and
// ranges over repeated keys, and the list of a table's indexes. The C
// functions underneath are tested in their own folders; these tests look at
// what the header adds: conversions, the choice of search, what it keeps in
// step.
#include <kesdb32.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using kes::testing::ReadWholeFile;
using kes::testing::TempDirTest;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

kes::Date Ymd(int y, unsigned m, unsigned d) { return kes::Date{year{y}, month{m}, day{d}}; }

// Record numbers are kept in the order the range yields them, so comparing the result checks the
// sequence as well as the set. An empty range gives an empty vector.
std::vector<uint32_t> Recnos(kes::Range range) {
  std::vector<uint32_t> out;
  for (const kes::Record& r : range) out.push_back(r.recno());
  return out;
}

// Both ends are included and the direction follows the arguments: Sequence(1, 3) gives 1, 2, 3 and
// Sequence(3, 1) gives 3, 2, 1. Counting down needs last to be at least 1, since r is unsigned and
// r >= 0 would hold forever. The result has at least one element, so cases expecting nothing write
// {} instead.
std::vector<uint32_t> Sequence(uint32_t first, uint32_t last) {
  std::vector<uint32_t> out;
  if (first <= last) {
    for (uint32_t r = first; r <= last; ++r) out.push_back(r);
  } else {
    for (uint32_t r = first; r >= last; --r) out.push_back(r);
  }
  return out;
}

class CppTableTest : public TempDirTest {
 protected:
  // Creates people.dbf in the test's own temporary folder. The 'M' field brings a second file,
  // people.DBT, which holds the memo values.
  kes::Table People() {
    return kes::Table::create(File("people.dbf"), {{"NAME", 'C', 20},
                                                   {"AMT", 'N', 8, 2},
                                                   {"BORN", 'D'},
                                                   {"OK", 'L'},
                                                   {"NOTES", 'M'}});
  }
};

TEST_F(CppTableTest, EveryFieldTypeRoundTrips) {
  kes::Table t = kes::Table::create(
      File("all.dbf"), {{"NAME", 'C', 12}, {"AMT", 'N', 10, 2}, {"QTY", 'N', 6}, {"RATE", 'F', 12, 4},
                        {"BORN", 'D'}, {"OK", 'L'}, {"NOTES", 'M'}, {"BLOB", 'B'}, {"S16", '3'},
                        {"U16", '4'}, {"S32", '5'}, {"U32", '6'}, {"S64", '7'}, {"U64", '8'},
                        {"CASH", 'Y'}});
  // The zero byte and the bytes above 0x7F would be cut off or changed if the blob were handled as
  // text or converted between code pages.
  const kes::Bytes blob = {0, 1, 2, 0xFF, 0x80};
  // The integer fields get the extremes of their widths. The lowest 32-bit value is written as
  // -2147483647 - 1 because 2147483648 does not fit an int.
  uint32_t r = t.append({{"NAME", "Zoë Ångström"}, {"AMT", -12.5}, {"QTY", 42}, {"RATE", 3.25},
                         {"BORN", Ymd(1815, 12, 10)}, {"OK", true}, {"NOTES", "a memo, with é"},
                         {"BLOB", blob}, {"S16", -32768}, {"U16", 65535}, {"S32", -2147483647 - 1},
                         {"U32", 4294967295u}, {"S64", INT64_MIN}, {"U64", UINT64_MAX},
                         {"CASH", kes::Decimal{"-1234.5678"}}});
  uint32_t blank = t.append({});
  kes::Table again;
  // The same expectations run twice: first on the table that did the writing, then on one opened
  // anew from the files, so a value held right in memory but stored wrong shows up in the second
  // pass.
  for (int pass = 0; pass < 2; ++pass) {
    const kes::Table& src = pass == 0 ? t : again;
    kes::Record rec = src.record(r);
    EXPECT_EQ(rec.recno(), r);
    EXPECT_FALSE(rec.deleted());
    EXPECT_EQ(rec.text("NAME"), "Zoë Ångström");
    // The decimal text carries the field's two decimals, so -12.5 reads back as "-12.50", while
    // number() gives the plain double.
    EXPECT_EQ(rec.decimal("AMT"), "-12.50");
    EXPECT_EQ(rec.number("AMT"), -12.5);
    EXPECT_EQ(rec.integer("QTY"), 42);
    EXPECT_EQ(rec.number("RATE"), 3.25);
    EXPECT_EQ(rec.date("BORN"), Ymd(1815, 12, 10));
    EXPECT_EQ(rec.logical("OK"), true);
    EXPECT_EQ(rec.memo("NOTES"), "a memo, with é");
    EXPECT_EQ(rec.bytes("BLOB"), blob);
    EXPECT_EQ(rec.integer("S16"), -32768);
    EXPECT_EQ(rec.integer("U16"), 65535);
    EXPECT_EQ(rec.integer("S32"), INT32_MIN);
    EXPECT_EQ(rec.integer("U32"), 4294967295LL);
    EXPECT_EQ(rec.integer("S64"), INT64_MIN);
    // UINT64_MAX lies above the signed 64-bit range, so it is taken from the variant as uint64_t
    // rather than through integer().
    EXPECT_EQ(std::get<uint64_t>(rec.value("U64").variant()), UINT64_MAX);
    EXPECT_EQ(rec.decimal("CASH"), "-1234.5678");
    // The stored bytes are the file's code page (850), not UTF-8.
    EXPECT_EQ(rec.bytes("NAME")[2], 0x89);  // ë in code page 850
    kes::Record empty = src.record(blank);
    // A blank field reads as an empty string for text and memo but as nullopt for numbers, dates
    // and logicals, so a blank number is told apart from 0.
    EXPECT_EQ(empty.text("NAME"), "");
    EXPECT_EQ(empty.number("AMT"), std::nullopt);
    EXPECT_EQ(empty.integer("QTY"), std::nullopt);
    EXPECT_EQ(empty.date("BORN"), std::nullopt);
    EXPECT_EQ(empty.logical("OK"), std::nullopt);
    EXPECT_EQ(empty.memo("NOTES"), "");
    EXPECT_TRUE(empty.blank("NOTES"));
    EXPECT_TRUE(empty.value("AMT").is_null());
    // The writing table is closed before the second open, so pass 1 sees what reached the files.
    if (pass == 0) {
      t.close();
      again = kes::Table::open(File("all.dbf"));
    }
  }
}

TEST_F(CppTableTest, NumbersAreWrittenAsTheirDecimalText) {
  kes::Table t = kes::Table::create(File("n.dbf"), {{"A", 'N', 8, 2}, {"F", 'F', 8, 2}, {"I", 'N', 4}});
  struct Case {
    kes::Value value;
    const char* want;  // N(8,2)
  };
  // Doubles are rounded to the field's decimals by their decimal text: 2.675 is stored in binary
  // slightly below that value, yet gives 2.68. Halves go away from zero (0.125 gives 0.13), and
  // -0.001 loses its sign along with its digits. Results are right-aligned in 8 characters, which
  // -9999.99 fills exactly.
  const Case cases[] = {{12.5, "   12.50"}, {13, "   13.00"}, {2.675, "    2.68"},
                        {0.125, "    0.13"}, {-0.001, "    0.00"}, {kes::Decimal{"1.5"}, "    1.50"},
                        {kes::Decimal{"-9999.99"}, "-9999.99"}};
  for (const Case& c : cases) {
    uint32_t r = t.append({{"A", c.value}});
    kes::Bytes b = t.record(r).bytes("A");
    EXPECT_EQ(std::string(b.begin(), b.end()), c.want) << r;
  }
  // Too wide, too many exact decimals, not a number: refused, nothing added.
  const kes::Value refused[] = {kes::Decimal{"123456.00"}, kes::Decimal{"1.234"}, "12", true};
  const uint32_t before = t.size();
  for (const kes::Value& v : refused) {
    EXPECT_THROW(t.append({{"A", v}}), kes::ValueError);
  }
  EXPECT_THROW(t.append({{"I", 12345}}), kes::ValueError);
  EXPECT_EQ(t.size(), before);
}

TEST_F(CppTableTest, MemoValuesGrowAndShrink) {
  kes::Table t = People();
  uint32_t r = t.append({{"NAME", "Ada"}, {"NOTES", "short"}});
  // The sizes alternate between growing and shrinking and include an empty value. The repeating
  // alphabet makes a piece that is cut or out of place differ from the expected text, which a run
  // of one letter might hide.
  for (size_t size : {10u, 5000u, 3u, 70000u, 0u, 600u}) {
    std::string text(size, 'x');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    t.update(r, {{"NOTES", text}});
    EXPECT_EQ(t.record(r).memo("NOTES"), text) << size;
    // An update names the fields it changes; NAME is not named, so it must keep its value.
    EXPECT_EQ(t.record(r).text("NAME"), "Ada");
  }
  t.update(r, {{"NOTES", std::nullopt}});
  EXPECT_TRUE(t.record(r).blank("NOTES"));
  EXPECT_TRUE(t.check().empty());
}

TEST_F(CppTableTest, RecordsByNumberRemoveAndUndelete) {
  kes::Table t = People();
  // Record numbers start at 1 while i starts at 0, so record 2 holds "n1".
  for (int i = 0; i < 5; ++i) t.append({{"NAME", "n" + std::to_string(i)}, {"AMT", i}});
  // Removing marks the record and leaves it in place: it can still be read by number, and undelete
  // takes the mark off again.
  t.remove(3);
  EXPECT_TRUE(t.record(3).deleted());
  t.undelete(3);
  EXPECT_FALSE(t.record(3).deleted());
  t.update(2, {{"AMT", 13}});
  EXPECT_EQ(t.record(2).integer("AMT"), 13);
  EXPECT_EQ(t.record(2).text("NAME"), "n1");
  std::vector<uint32_t> seen;
  for (const kes::Record& r : t) seen.push_back(r.recno());
  EXPECT_EQ(seen, Sequence(1, 5));
  // Record 6 is one past the end. The category is compared by address because that is how
  // std::error_category objects are told apart.
  try {
    t.record(6);
    FAIL();
  } catch (const kes::Error& e) {
    EXPECT_EQ(e.code().value(), static_cast<int>(DBE_BAD_RECORD_NUMBER));
    EXPECT_EQ(&e.code().category(), &kes::category());
  }
  // The overload taking an error_code reports the failure there instead of throwing. Zero is out
  // of range as well, since numbering starts at 1.
  std::error_code ec;
  kes::Record none = t.record(0, ec);
  EXPECT_EQ(ec.value(), static_cast<int>(DBE_BAD_RECORD_NUMBER));
}

// Equal keys are ordered by record number: a search must land on the first
// of them going forwards and on the last going backwards.
TEST_F(CppTableTest, RepeatedKeysAreAllFoundInOrder) {
  kes::Table t = kes::Table::create(File("rep.dbf"), {{"K", 'C', 4}, {"N", 'N', 6}});
  const char* letters[] = {"A", "B", "C"};
  // A fills records 1 to 100, B 101 to 200 and C 201 to 300, and N is the record number less one.
  // The expected values below rest on this layout.
  for (int group = 0; group < 3; ++group) {
    for (int i = 0; i < 100; ++i) t.append({{"K", letters[group]}, {"N", group * 100 + i}});
  }
  kes::Index by_k = t.create_index(File("rep_k.ix4"), "K");
  EXPECT_EQ(by_k.size(), 300u);
  std::optional<kes::Record> b = by_k.find("B");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->recno(), 101u);
  EXPECT_EQ(by_k.find_all("B").size(), 100u);
  // "AB" would sort between A and B, so a search that settled for the next key would wrongly
  // return a B record.
  EXPECT_FALSE(by_k.find("AB"));
  struct Case {
    // A missing bound leaves the range open at that end.
    std::optional<kes::Key> lo, hi;
    kes::Order order;
    std::vector<uint32_t> want;
  };
  // Bounds need not be keys that exist: "AA" sorts after A and "BB" between B and C, so that range
  // holds the B records alone. A lower bound above the upper one, or past the last key, gives an
  // empty range rather than an error.
  const Case cases[] = {
      {"A", "B", kes::forward, Sequence(1, 200)},
      {"A", "B", kes::backward, Sequence(200, 1)},
      {"B", "B", kes::forward, Sequence(101, 200)},
      {"B", "C", kes::backward, Sequence(300, 101)},
      {"B", std::nullopt, kes::forward, Sequence(101, 300)},
      {std::nullopt, "B", kes::backward, Sequence(200, 1)},
      {"AA", "BB", kes::forward, Sequence(101, 200)},
      {"C", "B", kes::forward, {}},
      {"D", std::nullopt, kes::forward, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Recnos(by_k.range(c.lo, c.hi, c.order)), c.want);
  }
  // A second index on a number, with a record moved between groups: the
  // change follows through both indexes.
  kes::Index by_n = t.create_index(File("rep_n.ix4"), "N");
  // Record 150 has N 149 and leaves B with 99 records. In C it comes first, because equal keys go
  // by record number and 150 is below 201. Its N key is unchanged, so the second index must still
  // find it.
  t.update(150, {{"K", "C"}});
  EXPECT_EQ(Recnos(by_k.range("B", "B")).size(), 99u);
  EXPECT_EQ(Recnos(by_k.range("C", "C")).front(), 150u);
  EXPECT_EQ(by_n.find(149)->recno(), 150u);
  EXPECT_TRUE(t.check().empty());
}

TEST_F(CppTableTest, IndexesOnIntegerDateAndCollatedKeys) {
  kes::Table t = kes::Table::create(File("k.dbf"), {{"NAME", 'C', 10}, {"S32", '5'}, {"BORN", 'D'}});
  const struct {
    const char* name;
    int32_t n;
    int day;
  } rows[] = {{"b", -5, 3}, {"B", 100, 1}, {"a", 7, 2}, {"é", -100, 5}, {"E", 0, 4}};
  for (const auto& row : rows) {
    t.append({{"NAME", row.name}, {"S32", row.n}, {"BORN", Ymd(2000, 1, static_cast<unsigned>(row.day))}});
  }
  kes::Index by_n = t.create_index(File("k_n.ix4"), "S32");
  // The order is -100, -5, 0, 7, 100. Comparing the raw two's complement bytes would put the
  // negative numbers after the positive ones.
  EXPECT_EQ(Recnos(by_n.all()), (std::vector<uint32_t>{4, 1, 5, 3, 2}));
  EXPECT_EQ(Recnos(by_n.range(-5, 7)), (std::vector<uint32_t>{1, 5, 3}));
  EXPECT_EQ(by_n.find(-100)->text("NAME"), "é");
  kes::Index by_born = t.create_index(File("k_d.ix4"), "BORN", {.descending = true});
  EXPECT_EQ(Recnos(by_born.all()), (std::vector<uint32_t>{4, 5, 1, 3, 2}));
  EXPECT_EQ(by_born.find(Ymd(2000, 1, 3))->recno(), 1u);
  kes::Index upper = t.create_index(File("k_u.ix4"), "UPPER(NAME)");
  // Records 1 ("b") and 2 ("B") share the key "B", so the lower-case bound has to be matched in
  // upper case too.
  EXPECT_EQ(Recnos(upper.range("b", "b")), (std::vector<uint32_t>{1, 2}));
  kes::Index collated = t.create_index(File("k_c.ix4"), "NAME", {.collated = true});
  // By bytes, é (0x82 in code page 850) sorts after every ASCII letter; the
  // collating table puts it beside E.
  kes::Index bytewise = t.create_index(File("k_b.ix4"), "NAME");
  EXPECT_EQ(Recnos(bytewise.all()).back(), 4u);
  std::vector<uint32_t> order = Recnos(collated.all());
  ASSERT_EQ(order.size(), 5u);
  // Gives a record's position in the collated order. Which of é and E comes first is left open;
  // the check asks only that they are neighbours.
  const auto at = [&](uint32_t recno) { return std::find(order.begin(), order.end(), recno) - order.begin(); };
  EXPECT_EQ(std::abs(at(4) - at(5)), 1) << ::testing::PrintToString(order);
  EXPECT_EQ(collated.find("é")->recno(), 4u);
  EXPECT_TRUE(t.check().empty());
}

TEST_F(CppTableTest, UniqueIndexRefusesADuplicateAndChangesNothing) {
  kes::Table t = People();
  kes::Index ix = t.create_index(File("people_name.ix4"), "UPPER(NAME)", {.unique = true});
  t.append({{"NAME", "Ada"}});
  t.append({{"NAME", "Bob"}});
  // Flushing here and again before the comparison makes the bytes on disk reflect the table's
  // state at both moments.
  t.flush();
  const auto data = ReadWholeFile(File("people.dbf"));
  const auto memo = ReadWholeFile(File("people.DBT"));
  const auto index = ReadWholeFile(File("people_name.ix4"));
  try {
    // "ada" becomes ADA, the key of record 1. The memo value is there so that one written before
    // the refusal would show up as a changed people.DBT.
    t.append({{"NAME", "ada"}, {"NOTES", "never stored"}});
    FAIL();
  } catch (const kes::DuplicateKey& e) {
    EXPECT_EQ(e.value(), DBE_KEY_EXISTS);
    EXPECT_EQ(e.path(), File("people_name.ix4"));
  }
  EXPECT_THROW(t.update(2, {{"NAME", "ADA"}}), kes::DuplicateKey);
  // The upper-case key stays ADA, so a record must not count as a duplicate of itself. The next
  // update puts the original spelling back, which the byte comparison below needs.
  t.update(1, {{"NAME", "ADA"}});  // its own key
  t.update(1, {{"NAME", "Ada"}});
  std::error_code ec;
  t.append({{"NAME", "ADA"}}, ec);
  EXPECT_EQ(ec, kes::make_error_code(DBE_KEY_EXISTS));
  t.flush();
  EXPECT_EQ(ReadWholeFile(File("people.dbf")), data);
  EXPECT_EQ(ReadWholeFile(File("people.DBT")), memo);
  EXPECT_EQ(ReadWholeFile(File("people_name.ix4")), index);
  // Creating a unique index over duplicates fails and leaves no file.
  ix.close();
  t.append({{"NAME", "Cy"}});
  t.append({{"NAME", "cy"}});
  EXPECT_THROW(t.create_index(File("dup.ix4"), "UPPER(NAME)", {.unique = true}), kes::DuplicateKey);
  EXPECT_FALSE(std::filesystem::exists(File("dup.ix4")));
  // The one entry is people_name.ix4; the index that failed was not added to the list.
  EXPECT_EQ(kes::index_list(File("people.dbf")).size(), 1u);
}

TEST_F(CppTableTest, ListedIndexesAreOpenedAndKeptCurrent) {
  {
    kes::Table t = People();
    t.create_index(File("people_name.ix4"), "UPPER(NAME)");
    // Left out of the list but still open in this table, so it receives the key of record 1 before
    // the block ends.
    t.create_index(File("people_amt.ix4"), "AMT", {.add_to_list = false});
    t.append({{"NAME", "Ada"}, {"AMT", 1}});
  }
  std::vector<std::filesystem::path> listed = kes::index_list(File("people.dbf"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], std::filesystem::path(File("people_name.ix4")));
  {
    kes::Table t = kes::Table::open(File("people.dbf"));
    EXPECT_EQ(t.indexes().size(), 1u);
    t.append({{"NAME", "Bea"}, {"AMT", 2}});
    t.update(1, {{"NAME", "Zed"}});
  }
  kes::Table t = kes::Table::open(File("people.dbf"), {.open_indexes = false});
  EXPECT_TRUE(t.indexes().empty());
  kes::Index ix = t.open_index(File("people_name.ix4"));
  // After the update the keys are BEA for record 2 and ZED for record 1, which shows that the
  // listed index followed both changes without being opened by name.
  EXPECT_EQ(Recnos(ix.all()), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(ix.find("ZED")->recno(), 1u);
  // The index not listed missed the later records.
  std::vector<kes::Problem> problems;
  {
    // This index holds the key of record 1 alone, since record 2 was appended while it was not
    // open. Opening it puts it before check(), which then reports the gap.
    kes::Index stale = t.open_index(File("people_amt.ix4"));
    problems = t.check();
  }
  EXPECT_FALSE(problems.empty());
}

TEST_F(CppTableTest, PackDropsDeletedRecordsAndRebuildsIndexes) {
  kes::Table t = People();
  kes::Index by_name = t.create_index(File("people_name.ix4"), "UPPER(NAME)");
  const char* names[] = {"Ada", "Bob", "Cy", "Dee", "Eve", "Fay"};
  for (const char* n : names) t.append({{"NAME", n}, {"NOTES", std::string(n) + " notes"}});
  t.remove(2);
  t.remove(5);
  t.pack();
  ASSERT_EQ(t.size(), 4u);
  std::vector<std::string> left;
  // Joining name and memo shows that each record still leads to its own memo value after the
  // records have moved.
  for (const kes::Record& r : t) left.push_back(r.text("NAME") + ":" + r.memo("NOTES"));
  EXPECT_EQ(left, (std::vector<std::string>{"Ada:Ada notes", "Cy:Cy notes", "Dee:Dee notes",
                                            "Fay:Fay notes"}));
  // Fay moves from record 6 to 4 once records 2 and 5 are gone. The index object made before the
  // pack must give the new number.
  EXPECT_EQ(by_name.find("FAY")->recno(), 4u);
  EXPECT_FALSE(by_name.find("BOB"));
  EXPECT_EQ(by_name.size(), 4u);
  EXPECT_TRUE(t.check().empty());
  // Packing with every record deleted must leave a usable, empty table and index.
  for (uint32_t r = 1; r <= 4; ++r) t.remove(r);
  t.pack();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(by_name.size(), 0u);
  EXPECT_TRUE(t.check().empty());
}

// A pack that ended after writing its marker is finished by the next open;
// one that ended before it is undone (the old pair stays).
TEST_F(CppTableTest, OpenFinishesOrUndoesAnInterruptedPack) {
  for (bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "with marker" : "without marker");
    const std::string data = File(marked ? "a.dbf" : "b.dbf");
    const std::string stem = marked ? "a" : "b";
    {
      kes::Table t = kes::Table::create(data, {{"NAME", 'C', 8}, {"NOTES", 'M'}});
      for (const char* n : {"one", "two", "three"}) t.append({{"NAME", n}, {"NOTES", std::string(n) + "!"}});
      t.remove(2);
    }
    const std::filesystem::path work = File("." + stem + ".dbf.kesdb-pack");
    std::filesystem::create_directory(work);
    // Builds the packed copy inside the work folder and leaves the original with its three
    // records, which is the state of a pack stopped before the files are exchanged.
    ASSERT_EQ(KesDataPack(data.c_str(), (work / (stem + ".dbf")).c_str(), nullptr, nullptr), DBE_OK);
    if (marked) {
      // Each marker line gives a file name in the work folder, a tab and the path it is to
      // replace. The stream closes at the end of this block, so the marker is complete before the
      // table is opened.
      std::ofstream marker(work / "COMPLETE");
      marker << stem << ".dbf\t" << data << "\n" << stem << ".DBT\t" << File(stem + ".DBT") << "\n";
    }
    kes::Table t = kes::Table::open(data);
    EXPECT_FALSE(std::filesystem::exists(work));
    // With the marker the packed pair takes over, and "three" is now record 2. Without it the old
    // pair stays, and record 2 is still "two", marked deleted but readable.
    ASSERT_EQ(t.size(), marked ? 2u : 3u);
    EXPECT_EQ(t.record(2).memo("NOTES"), marked ? "three!" : "two!");
    EXPECT_TRUE(t.check().empty());
  }
}

// A writer that ends without closing leaves records past the count on disk
// (and the unfinished-update mark); the repair takes them in and rebuilds
// the indexes.
TEST_F(CppTableTest, RepairTakesInWhatAnEndedWriterLeft) {
  {
    kes::Table t = People();
    t.create_index(File("people_name.ix4"), "UPPER(NAME)");
    t.append({{"NAME", "Ada"}});
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      // The table is on the heap and never deleted, so even an exception in append() does not run
      // its destructor, as unwinding would for a local object.
      kes::Table* t = new kes::Table(kes::Table::open(File("people.dbf")));
      for (int i = 0; i < 5; ++i) t->append({{"NAME", "W" + std::to_string(i)}});
    } catch (...) {
      _exit(1);
    }
    _exit(0);  // no destructor, no header write
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  kes::Table t = kes::Table::open(File("people.dbf"));
  // The count in the header is still 1, though the child appended five records. The repair makes
  // it 6, with W0 as record 2 and W4 as record 6.
  EXPECT_EQ(t.size(), 1u);
  EXPECT_FALSE(t.check().empty());
  std::vector<kes::Problem> changes = t.repair();
  EXPECT_FALSE(changes.empty());
  EXPECT_EQ(t.size(), 6u);
  EXPECT_EQ(t.indexes().at(0).find("W4")->recno(), 6u);
  EXPECT_TRUE(t.check().empty());
}

TEST_F(CppTableTest, IndexListFile) {
  const std::string data = File("t.dbf");
  // A table without a list file has an empty list, not an error.
  EXPECT_TRUE(kes::index_list(data).empty());
  {
    std::ofstream out(File("t.kix"));
    // Comment and blank lines are skipped, spaces around a name are trimmed, relative names are
    // taken from the table's folder and absolute ones are kept as they are.
    out << "# indexes of t\n\na.ix4\n  sub/b.ix4  \n/abs/c.ix4\n";
  }
  std::vector<std::filesystem::path> want = {File("a.ix4"), File("sub/b.ix4"), "/abs/c.ix4"};
  EXPECT_EQ(kes::index_list(data), want);
  kes::add_to_index_list(data, File("a.ix4"));  // listed already
  EXPECT_EQ(kes::index_list(data), want);
  kes::add_to_index_list(data, File("d.ix4"));
  want.push_back(File("d.ix4"));
  EXPECT_EQ(kes::index_list(data), want);
  kes::remove_from_index_list(data, File("sub/b.ix4"));
  want.erase(want.begin() + 1);
  EXPECT_EQ(kes::index_list(data), want);
  std::ifstream in(File("t.kix"));
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Editing the list keeps the comment, the blank line and the order of the other entries, and the
  // added path is written relative to the table's folder.
  EXPECT_EQ(text, "# indexes of t\n\na.ix4\n/abs/c.ix4\nd.ix4\n");
  EXPECT_EQ(kes::index_list_path(data), std::filesystem::path(File("t.kix")));
}

}  // namespace
