// The kesdb virtual table against a native SQLite table of the same rows:
// the same answers for the same queries, indexes chosen where they help,
// writes that keep the files sound, errors that name file and field, and a
// reader in another process that never sees half a transaction.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "compat/compat_util.h"
#include "sql_util.h"
#include "support/channel.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

// Runs SQL on kesdb tables and, where answers are compared, on native tables filled from the same
// strings, so SQLite itself supplies the expected rows. The fixture makes empty files with their
// indexes; each connection then needs Attach before Fill or any query, because table declarations
// live in its private in-memory database while the records live in the files. Problems adds up
// what the data, memo and index checkers count, and its callers close their connection first and
// expect 0. The closing tests time indexed lookups against scans and let two processes share the
// files.
uint32_t Problems(const std::string& data, const std::vector<std::string>& indexes) {
  uint32_t problems = 0, n = 0;
  EXPECT_EQ(KesCheckDataFile(data.c_str(), nullptr, nullptr, &n, nullptr), 0u) << data;
  problems += n;
  EXPECT_EQ(KesCheckMemoFile(data.c_str(), nullptr, nullptr, &n, nullptr), 0u) << data;
  problems += n;
  for (const std::string& ix : indexes) {
    EXPECT_EQ(KesCheckIx4File(data.c_str(), ix.c_str(), 0, nullptr, nullptr, &n, nullptr), 0u)
        << ix;
    problems += n;
  }
  return problems;
}

// Two tables, people and orders, each as data files with indexes and as
// native SQLite tables holding the same rows: repeated keys, negative
// numbers, accented letters, blanks and NULLs.
class SqlTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    people_ = dir_.File("people.dbf");
    orders_ = dir_.File("orders.dbf");
    CreateData(people_,
               {Field("ID", 'N', 6), Field("NAME", 'C', 20), Field("CITY", 'C', 12),
                Field("AMT", 'N', 9, 2), Field("BORN", 'D', 8), Field("OK", 'L', 1),
                Field("QTY", '5', 4), Field("NOTE", 'M', 10)},
               true);
    // ChoosesAnIndexWhereOneHelps depends on this list: UPPER(NAME) serves = and LIKE but not a
    // range, CITY keeps case, and OK and NOTE have no index. The unique ID is what makes the
    // duplicate-key cases fail.
    people_indexes_ = {{dir_.File("people_id.ix4"), "ID", KEYTYPE_S32, true},
                       {dir_.File("people_name.ix4"), "UPPER(NAME)", KEYTYPE_BYTES, false},
                       {dir_.File("people_city.ix4"), "CITY", KEYTYPE_BYTES, false},
                       {dir_.File("people_amt.ix4"), "AMT", KEYTYPE_TYPED, false},
                       {dir_.File("people_born.ix4"), "BORN", KEYTYPE_BYTES, false},
                       {dir_.File("people_qty.ix4"), "DESCEND(QTY)", KEYTYPE_TYPED, false}};
    // The indexes are made on an empty file, so every key in them later comes from the module's
    // own inserts and updates. That is what Problems then checks.
    CreateIndexes(people_, people_indexes_);
    CreateData(orders_, {Field("PID", 'N', 6), Field("ITEM", 'C', 10), Field("QTY", 'N', 4)},
               false);
    CreateIndexes(orders_, {{dir_.File("orders_pid.ix4"), "PID", KEYTYPE_S32, false}});
    // The index list beside each data file names its indexes.
    std::string list = "# people's indexes\n\n";
    // Cuts the directory and its separator, leaving a bare name such as people_id.ix4. The list
    // also starts with a # line and an empty line, which its reader has to skip.
    for (const IndexSpec& s : people_indexes_) list += s.file.substr(dir_.path().size() + 1) + "\n";
    WriteWholeFile(dir_.File("people.kix"), std::vector<uint8_t>(list.begin(), list.end()));
    // This list ends its line with CR LF, the one for people with LF alone; both have to be read.
    WriteWholeFile(dir_.File("orders.kix"),
                   std::vector<uint8_t>({'o', 'r', 'd', 'e', 'r', 's', '_', 'p', 'i', 'd', '.',
                                         'i', 'x', '4', '\r', '\n'}));
  }

  void Attach(Db* db) {
    db->Must("CREATE VIRTUAL TABLE people USING kesdb(" + Quote(people_) + ")");
    db->Must("CREATE VIRTUAL TABLE orders USING kesdb(" + Quote(orders_) + ")");
    // Columns follow the order of the data file's fields so that SELECT * compares. The types
    // matter too, because Rows tags them: a whole amount such as 3 must come back from AMT as r:3,
    // which REAL ensures.
    db->Must(
        "CREATE TABLE npeople(ID INTEGER, NAME TEXT, CITY TEXT, AMT REAL, BORN TEXT, OK INTEGER, "
        "QTY INTEGER, NOTE TEXT)");
    db->Must("CREATE TABLE norders(PID INTEGER, ITEM TEXT, QTY INTEGER)");
  }

  // The same rows into the virtual and the native tables.
  void Fill(Db* db, uint32_t rows, uint32_t seed) {
    std::mt19937 rng(seed);
    // Ada, ada and ADA share one UPPER key, so an exact match through that index still has to drop
    // the other spellings. The accented letters all exist in code page 850. The counts 15 and 6
    // passed to pick below must match these arrays.
    static const char* const kNames[] = {"Ada",    "ada",     "ADA",   "Ab",         "Abel",
                                         "Ábel",   "Zoë",     "Zoe",   "O'Brien",    "",
                                         "Ängström", "Müller", "Mull", "Grace Hopper", "Ab c"};
    static const char* const kCities[] = {"Québec", "Zürich", "Boston", "", "Malmö", "Athens"};
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    db->Must("BEGIN");
    for (uint32_t i = 1; i <= rows; ++i) {
      char amt[32] = "NULL";
      // One amount in ten is NULL; the rest run from -1000.00 to 1000.00. A pick of 98750 gives
      // -1250 and so -12.50. The cast to a signed type comes before the subtraction, which would
      // wrap around in unsigned arithmetic.
      if (pick(10) != 0) {
        std::snprintf(amt, sizeof amt, "%.2f",
                      static_cast<double>(static_cast<int32_t>(pick(200001)) - 100000) / 100.0);
      }
      char born[32] = "NULL";
      // Days stop at 28, so each date exists in whatever month is picked.
      if (pick(8) != 0) {
        std::snprintf(born, sizeof born, "'%04u-%02u-%02u'", 1950 + pick(70), 1 + pick(12),
                      1 + pick(28));
      }
      const std::string ok = pick(5) == 0 ? "NULL" : std::to_string(pick(2));
      const std::string note =
          pick(4) == 0 ? Quote("note " + std::to_string(i) + " für Zoë") : "NULL";
      // Both tables get this one string, so they hold equal rows whatever the random picks were.
      // The ID is the loop counter, which keeps the unique index satisfied; QTY runs from -5 to 5.
      const std::string values = std::to_string(i) + ", " + Quote(kNames[pick(15)]) + ", " +
                                 Quote(kCities[pick(6)]) + ", " + amt + ", " + born + ", " + ok +
                                 ", " + std::to_string(static_cast<int>(pick(11)) - 5) + ", " +
                                 note;
      for (const char* t : {"people", "npeople"}) {
        db->Must(std::string("INSERT INTO ") + t +
                 "(ID, NAME, CITY, AMT, BORN, OK, QTY, NOTE) VALUES (" + values + ")");
      }
      // Zero, one or two orders per person: repeated PIDs for the joins, and people without orders
      // for the LEFT JOIN query.
      for (uint32_t k = pick(3); k > 0; --k) {
        const std::string order = std::to_string(i) + ", " + Quote("item" + std::to_string(pick(7))) +
                                  ", " + std::to_string(static_cast<int>(pick(20)) - 3);
        for (const char* t : {"orders", "norders"}) {
          db->Must(std::string("INSERT INTO ") + t + "(PID, ITEM, QTY) VALUES (" + order + ")");
        }
      }
    }
    db->Must("COMMIT");
  }

  std::vector<std::string> PeopleIndexes() const {
    std::vector<std::string> out;
    for (const IndexSpec& s : people_indexes_) out.push_back(s.file);
    return out;
  }

  TempDir dir_;
  std::string people_, orders_;
  std::vector<IndexSpec> people_indexes_;
};

// {P} and {O} stand for the people and orders tables.
std::string Bind(std::string sql, bool native) {
  sql = std::regex_replace(sql, std::regex("\\{P\\}"), native ? "npeople" : "people");
  return std::regex_replace(sql, std::regex("\\{O\\}"), native ? "norders" : "orders");
}

TEST_F(SqlTablesTest, AnswersAsANativeTable) {
  // A new seed each run; to repeat a failure, put the printed one here.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::printf("seed %u\n", seed);
  {
  // The inner block closes the connection before Problems opens the files.
  Db db;
  Attach(&db);
  Fill(&db, 1500, seed);
  // Each query that can return several rows sorts them, since an index and a scan may deliver rows
  // in different orders. Sums of amounts are rounded for the same reason: adding doubles in
  // another order can change the last digits. Where the sort key repeats, the tied rows are equal
  // or a second key such as id separates them.
  const char* const kQueries[] = {
      "SELECT rowid, * FROM {P} ORDER BY rowid",
      "SELECT city, count(*), round(sum(amt), 2), min(name), max(born), avg(qty) FROM {P} "
      "GROUP BY city ORDER BY city",
      "SELECT id, name FROM {P} WHERE name = 'Ada' ORDER BY id",
      "SELECT id, name FROM {P} WHERE name = 'ada' COLLATE NOCASE ORDER BY id",
      "SELECT id, name FROM {P} WHERE name = 'Ábel' ORDER BY id",
      "SELECT id FROM {P} WHERE name LIKE 'ab%' ORDER BY id",
      "SELECT id FROM {P} WHERE name LIKE 'Zo_' ORDER BY id",
      "SELECT id FROM {P} WHERE name LIKE '%er' ORDER BY id",
      "SELECT id, amt FROM {P} WHERE amt BETWEEN -50 AND 50.5 ORDER BY id",
      "SELECT id, amt FROM {P} WHERE amt > 900 ORDER BY id",
      "SELECT id, amt FROM {P} WHERE amt < -900.255 ORDER BY id",
      "SELECT id, amt FROM {P} WHERE amt = -12.5 OR amt = 0 ORDER BY id",
      "SELECT id FROM {P} WHERE amt IS NULL ORDER BY id",
      "SELECT id FROM {P} WHERE amt > '500' ORDER BY id",
      "SELECT id FROM {P} WHERE id IN (3, 5, 700, 99999) ORDER BY id",
      "SELECT id FROM {P} WHERE id > 100 AND id <= 200 ORDER BY id",
      "SELECT id FROM {P} WHERE id >= 1.5 AND id < 4.5 ORDER BY id",
      "SELECT born FROM {P} ORDER BY born",
      "SELECT born FROM {P} ORDER BY born DESC",
      "SELECT id, born FROM {P} WHERE born BETWEEN '1990-01-01' AND '1999-12-31' "
      "ORDER BY born DESC, id",
      "SELECT id, born FROM {P} WHERE born >= '2000' ORDER BY id",
      "SELECT id FROM {P} WHERE born IS NULL ORDER BY id",
      "SELECT qty, count(*) FROM {P} GROUP BY qty ORDER BY qty",
      "SELECT qty FROM {P} ORDER BY qty DESC",
      "SELECT qty FROM {P} ORDER BY qty",
      "SELECT id FROM {P} WHERE qty = -3 ORDER BY id",
      "SELECT id FROM {P} WHERE qty BETWEEN -1 AND 2 ORDER BY id",
      "SELECT id, city FROM {P} WHERE city > 'M' ORDER BY id",
      "SELECT id, city FROM {P} WHERE city >= 'Québec' ORDER BY id",
      "SELECT id, city FROM {P} WHERE city < 'Malmö' ORDER BY id",
      "SELECT id, city FROM {P} WHERE city = 'Zürich' ORDER BY id",
      "SELECT id FROM {P} WHERE city = '' ORDER BY id",
      "SELECT ok, count(*) FROM {P} GROUP BY ok ORDER BY ok",
      "SELECT id, note FROM {P} WHERE note IS NOT NULL ORDER BY id",
      "SELECT name, count(*) FROM {P} GROUP BY name ORDER BY name",
      "SELECT p.id, p.name, count(o.pid), sum(o.qty) FROM {P} p JOIN {O} o ON o.pid = p.id "
      "GROUP BY p.id ORDER BY p.id",
      "SELECT p.city, o.item, sum(o.qty) FROM {O} o JOIN {P} p ON p.id = o.pid "
      "WHERE p.amt > 0 GROUP BY 1, 2 ORDER BY 1, 2",
      "SELECT count(*) FROM {P} p LEFT JOIN {O} o ON o.pid = p.id WHERE o.pid IS NULL",
  };
  for (const char* q : kQueries) {
    SCOPED_TRACE(q);
    const auto want = db.Rows(Bind(q, true));
    const auto got = db.Rows(Bind(q, false));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
  }
  }
  EXPECT_EQ(Problems(people_, PeopleIndexes()), 0u);
}

TEST_F(SqlTablesTest, ChoosesAnIndexWhereOneHelps) {
  Db db;
  Attach(&db);
  Fill(&db, 300, 7);
  struct Case {
    const char* sql;
    const char* want;  // in the plan; "" for a scan in record order
  };
  // The expected text is the index file, the field and the operator: = for a match, < or > for one
  // bound, >< for both, LIKE for a prefix. ORDER BY born shows the field alone, because the index
  // supplies just the order. A rowid match names no index file.
  const Case kCases[] = {
      {"SELECT * FROM people WHERE id = 5", "people_id.ix4 ID="},
      {"SELECT * FROM people WHERE id IN (1, 2, 3)", "people_id.ix4 ID="},
      {"SELECT * FROM people WHERE id BETWEEN 5 AND 9", "people_id.ix4 ID><"},
      {"SELECT * FROM people WHERE amt > 10", "people_amt.ix4 AMT>"},
      {"SELECT * FROM people WHERE amt <= 10", "people_amt.ix4 AMT<"},
      {"SELECT * FROM people WHERE name = 'Ada'", "people_name.ix4 NAME="},
      {"SELECT * FROM people WHERE name LIKE 'Ad%'", "people_name.ix4 NAME LIKE"},
      {"SELECT * FROM people WHERE city = 'Boston'", "people_city.ix4 CITY="},
      {"SELECT * FROM people WHERE born < '1960-01-01'", "people_born.ix4 BORN<"},
      {"SELECT * FROM people ORDER BY born", "people_born.ix4 BORN"},
      {"SELECT * FROM people WHERE rowid = 9", "rowid="},
      {"SELECT * FROM orders WHERE pid = 9", "orders_pid.ix4 PID="},
      // No index helps: fields without one, an UPPER key for a range, a
      // LIKE that starts with a wildcard, a case-blind compare on a
      // case-keeping index.
      {"SELECT * FROM people WHERE ok = 1", ""},
      {"SELECT * FROM people WHERE note = 'x'", ""},
      {"SELECT * FROM people WHERE name > 'M'", ""},
      {"SELECT * FROM people WHERE city LIKE 'Bo%'", ""},
      {"SELECT * FROM people WHERE name LIKE '%a'", ""},
      {"SELECT * FROM people WHERE city = 'boston' COLLATE NOCASE", ""},
      {"SELECT * FROM orders WHERE qty = 3", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    const std::string plan = db.Plan(c.sql);
    if (*c.want != '\0') {
      EXPECT_NE(plan.find(std::string("INDEX ")), std::string::npos) << plan;
      EXPECT_NE(plan.find(c.want), std::string::npos) << plan;
    } else {
      // SQLite prints the word INDEX for any virtual table, even a plain scan, so its presence
      // proves nothing here. The absence of an index file and of a rowid lookup does.
      EXPECT_EQ(plan.find(".ix4"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("rowid="), std::string::npos) << plan;
    }
  }
}

TEST_F(SqlTablesTest, WritesKeepTheFilesSound) {
  {
    Db db;
    Attach(&db);
    Fill(&db, 200, 11);
    // Changes fields that are index keys, so old entries in the NAME and AMT indexes must go and
    // new ones come in. Each change is repeated on the native table to keep the two comparable.
    db.Must("UPDATE people SET name = 'Renamed', amt = amt + 1 WHERE id BETWEEN 10 AND 30");
    db.Must("UPDATE npeople SET name = 'Renamed', amt = amt + 1 WHERE id BETWEEN 10 AND 30");
    db.Must("UPDATE people SET note = 'a longer note ' || id WHERE id % 7 = 0");
    db.Must("UPDATE npeople SET note = 'a longer note ' || id WHERE id % 7 = 0");
    // Counted before the deletes, while the rows can still be found. It keeps the i: prefix and is
    // compared with another One result.
    const std::string bostons = db.One("SELECT count(*) FROM npeople WHERE city = 'Boston'");
    db.Must("DELETE FROM people WHERE city = 'Boston'");
    db.Must("DELETE FROM npeople WHERE city = 'Boston'");
    db.Must("INSERT INTO people(ID, NAME, AMT) VALUES (9001, 'Inserted', -3.25)");
    // The native row spells out what the data file holds for the omitted fields: an empty CITY and
    // a QTY of 0. BORN, OK and NOTE read as NULL in both tables, so they can stay out.
    db.Must("INSERT INTO npeople(ID, NAME, CITY, AMT, QTY) VALUES (9001, 'Inserted', '', -3.25, 0)");
    for (const char* q : {"SELECT * FROM {P} ORDER BY id", "SELECT id FROM {P} WHERE name = 'Renamed'",
                          "SELECT id, note FROM {P} WHERE note LIKE 'a longer%' ORDER BY id",
                          "SELECT count(*) FROM {P} WHERE city = 'Boston'"}) {
      SCOPED_TRACE(q);
      EXPECT_EQ(db.Rows(Bind(q, false)), db.Rows(Bind(q, true)));
    }
    // Deleted records stay in the file, marked, and show when asked for.
    EXPECT_EQ(db.One("SELECT count(*) FROM people WHERE _deleted = 1"), bostons);
    EXPECT_EQ(db.One("SELECT count(*) FROM people WHERE _deleted = 1 AND city <> 'Boston'"), "i:0");
    EXPECT_EQ(db.One("SELECT name FROM people WHERE id = 9001"), "t:Inserted");
  }
  EXPECT_EQ(Problems(people_, PeopleIndexes()), 0u);
  // Another reader of dBASE files sees the changes.
  if (!HavePythonModule("dbfread")) GTEST_SKIP() << "python3-dbfread is not installed";
  int status = 0;
  // The parser class adds a reader for field type 5, taking its bytes as a signed little-endian
  // integer. The script prints the record count, the number of renamed records and the inserted
  // amount.
  const std::string out = RunCommand(
      std::string(SystemPython()) +
          " -c \"import dbfread, sys\n"
          "class P(dbfread.FieldParser):\n"
          "  def parse5(self, field, data): return int.from_bytes(data, 'little', signed=True)\n"
          "t = dbfread.DBF(sys.argv[1], encoding='cp850', parserclass=P)\n"
          "rows = list(t); print(len(rows), sum(1 for r in rows if r['NAME'] == 'Renamed'), "
          "[r['AMT'] for r in rows if r['ID'] == 9001])\" " +
          people_,
      &status);
  EXPECT_EQ(status, 0) << out;
  Db db;
  Attach(&db);
  // substr(2) drops the i: tag, turning i:180 into 180, to match the script's plain numbers.
  const std::string live = db.One("SELECT count(*) FROM people").substr(2);
  const std::string renamed = db.One("SELECT count(*) FROM people WHERE name = 'Renamed'").substr(2);
  EXPECT_EQ(out, live + " " + renamed + " [-3.25]\n");
}

TEST_F(SqlTablesTest, FailedWritesChangeNothingAndNameTheField) {
  Db db;
  Attach(&db);
  Fill(&db, 50, 3);
  const std::vector<uint8_t> before = ReadWholeFile(people_);
  struct Case {
    const char* sql;
    int want_rc;
    const char* want_file;  // the file the message names
    const char* want_text;  // and what else it says
  };
  // IDs 1 to 50 exist, so 7 and 8 collide, while IDs from 1000 up are free and leave the bad field
  // as the only cause. 1234567.5 needs ten characters with two decimals and AMT has nine;
  // 5000000000 is beyond a signed 4-byte integer; code page 850 has no Ω. Record numbers can be
  // neither chosen nor changed. The last statement fails in SQLite itself, before any file is
  // involved, so its want_file is empty and matches any message.
  const Case kCases[] = {
      {"INSERT INTO people(ID, NAME) VALUES (7, 'duplicate id')", SQLITE_CONSTRAINT,
       "people_id.ix4", "has the key already"},
      {"UPDATE people SET id = 8 WHERE id = 9", SQLITE_CONSTRAINT, "people_id.ix4",
       "has the key already"},
      {"INSERT INTO people(ID, NAME) VALUES (1000, 'a name longer than twenty bytes')",
       SQLITE_MISMATCH, "people.dbf", "field NAME"},
      {"INSERT INTO people(ID, AMT) VALUES (1001, 'much')", SQLITE_MISMATCH, "people.dbf",
       "field AMT"},
      {"INSERT INTO people(ID, AMT) VALUES (1002, 1234567.5)", SQLITE_MISMATCH, "people.dbf",
       "field AMT"},
      {"INSERT INTO people(ID, BORN) VALUES (1003, '31.12.1999')", SQLITE_MISMATCH, "people.dbf",
       "field BORN"},
      {"INSERT INTO people(ID, QTY) VALUES (1004, 5000000000)", SQLITE_MISMATCH, "people.dbf",
       "field QTY"},
      {"INSERT INTO people(ID, QTY) VALUES (1004, 2.5)", SQLITE_MISMATCH, "people.dbf",
       "field QTY"},
      {"INSERT INTO people(ID, OK) VALUES (1005, 'maybe')", SQLITE_MISMATCH, "people.dbf",
       "field OK"},
      {"INSERT INTO people(ID, NAME) VALUES (1006, 'Ωmega')", SQLITE_MISMATCH, "people.dbf",
       "field NAME"},
      {"INSERT INTO people(rowid, ID) VALUES (3, 1007)", SQLITE_CONSTRAINT, "people.dbf",
       "record number"},
      {"UPDATE people SET rowid = 99 WHERE id = 3", SQLITE_CONSTRAINT, "people.dbf",
       "record number"},
      {"UPDATE people SET nosuch = 1", SQLITE_ERROR, "", "no such column: nosuch"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    std::string error;
    EXPECT_EQ(db.Exec(c.sql, &error), c.want_rc) << error;
    EXPECT_NE(error.find(c.want_file), std::string::npos) << error;
    EXPECT_NE(error.find(c.want_text), std::string::npos) << error;
  }
  EXPECT_EQ(db.One("SELECT count(*) FROM people"), "i:50");
  // Compares the whole data file byte for byte, so even a touched header would show.
  EXPECT_EQ(ReadWholeFile(people_), before);
}

TEST_F(SqlTablesTest, BadFilesAreErrorsNamingTheFile) {
  const std::string damaged = dir_.File("damaged.dbf");
  WriteWholeFile(damaged, std::vector<uint8_t>(40, 0xFF));
  const std::string not_index = dir_.File("not_an_index.ix4");
  WriteWholeFile(not_index, std::vector<uint8_t>(2048, 0x41));
  struct Case {
    std::string args;
    std::string want;
  };
  // The first argument is the data file and later ones are indexes. Each create must fail, which
  // also leaves the name t free for the next case.
  const Case kCases[] = {
      {Quote(dir_.File("missing.dbf")), "missing.dbf"},
      {Quote(damaged), "damaged.dbf"},
      {Quote(people_) + ", " + Quote(dir_.File("missing.ix4")), "missing.ix4"},
      {Quote(people_) + ", " + Quote(not_index), "not_an_index.ix4"},
      {"", "name the data file"},
  };
  Db db;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    std::string error;
    EXPECT_EQ(db.Exec("CREATE VIRTUAL TABLE t USING kesdb(" + c.args + ")", &error), SQLITE_ERROR);
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
  }
}

// Point queries through an index against scans of every record, on
// 200,000 records, measured in the same run: a ratio, not a time.
TEST(SqlScaleTest, PointQueriesCostAFractionOfScans) {
  TempDir dir;
  const std::string data = dir.File("big.dbf");
  CreateData(data, {Field("ID", 'N', 8), Field("NAME", 'C', 20), Field("QTY", 'N', 6)}, false);
  constexpr uint32_t kRows = 200000;
  {
    OpenData d(data);
    // One delete mark, 8 for ID, 20 for NAME and 6 for QTY make 35 bytes, plus the terminator that
    // snprintf writes and Add must not receive.
    char rec[36];
    for (uint32_t i = 1; i <= kRows; ++i) {
      std::snprintf(rec, sizeof rec, " %8u%-20s%6u", i * 3, ("name" + std::to_string(i)).c_str(),
                    i % 1000);
      d.Add(std::string(rec, 35));
    }
  }
  CreateIndexes(data, {{dir.File("big_id.ix4"), "ID", KEYTYPE_S32, true}});
  Db db;
  // The index is named as an argument because no .kix list is written for this file.
  db.Must("CREATE VIRTUAL TABLE big USING kesdb(" + Quote(data) + ", " +
          Quote(dir.File("big_id.ix4")) + ")");
  sqlite3_stmt* point = nullptr;
  sqlite3_stmt* scan = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT qty FROM big WHERE id = ?", -1, &point, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM big WHERE qty = ?", -1, &scan,
                               nullptr),
            SQLITE_OK);
  using Clock = std::chrono::steady_clock;
  constexpr int kQueries = 200;
  const auto t0 = Clock::now();
  for (int i = 0; i < kQueries; ++i) {
    // Steps of 997 spread the lookups over the file. For i = 1 the record is 998, its ID 2994 and
    // its QTY 998. The largest product, 199 * 997 = 198403, stays below kRows, so no record is
    // asked for twice.
    sqlite3_bind_int(point, 1, (i * 997 % kRows + 1) * 3);
    ASSERT_EQ(sqlite3_step(point), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(point, 0), (i * 997 % kRows + 1) % 1000);
    // SQLite refuses new bindings on a statement that is still in the middle of a run.
    sqlite3_reset(point);
  }
  const auto t1 = Clock::now();
  // A few scans stand for the 200: each reads every record.
  constexpr int kScans = 2;
  for (int i = 0; i < kScans; ++i) {
    sqlite3_bind_int(scan, 1, i);
    ASSERT_EQ(sqlite3_step(scan), SQLITE_ROW);
    // QTY is the record number modulo 1000, so each value occurs 200000 / 1000 = 200 times.
    EXPECT_EQ(sqlite3_column_int(scan, 0), 200);
    sqlite3_reset(scan);
  }
  const auto t2 = Clock::now();
  sqlite3_finalize(point);
  sqlite3_finalize(scan);
  const double points = std::chrono::duration<double>(t1 - t0).count();
  // Scales the measured scans up to the number of lookups. If two scans take 0.1 s, 200 would take
  // 10 s, and the lookups must then finish within 0.2 s to stay under the 0.02 limit.
  const double scans = std::chrono::duration<double>(t2 - t1).count() * kQueries / kScans;
  const double ratio = points / scans;
  std::printf("200 point queries %.4f s, 200 scans %.2f s (from %d), ratio %.5f\n", points, scans,
              kScans, ratio);
  EXPECT_LT(ratio, 0.02);
}

// One process moves amounts between two records in transactions while
// another sums the table: every sum is the same.
TEST_F(SqlTablesTest, ReadersNeverSeeHalfATransaction) {
  {
    Db db;
    Attach(&db);
    Fill(&db, 100, 5);
  }
  std::string total;
  std::vector<std::string> before;
  {
    Db db;
    Attach(&db);
    // Each transfer takes 1.5 from one record and adds it to another, so this sum holds after
    // every commit, and a reader that saw just one half would be off by 1.5. A NULL amount counts
    // as 0 both in the sum and in the updates.
    total = db.One("SELECT round(sum(amt), 2), count(*) FROM people");
    before = db.Rows("SELECT id, amt FROM people ORDER BY id");
  }
  Channel channel;
  // No connection is open at this point, because SQLite connections must not be carried across a
  // fork. Each process opens its own afterwards.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  constexpr int kRounds = 150;
  if (child == 0) {
    // Failures are counted and passed on as the exit status, since gtest results recorded in the
    // child never reach the parent.
    int failures = 0;
    {
      Db db;
      Attach(&db);
      channel.TellParent('r');
      std::mt19937 rng(17);
      for (int i = 0; i < kRounds; ++i) {
        const int from = 1 + static_cast<int>(rng() % 100);
        const int to = 1 + static_cast<int>(rng() % 100);
        const std::string tx = "BEGIN; UPDATE people SET amt = coalesce(amt, 0) - 1.5 WHERE id = " +
                               std::to_string(from) +
                               "; UPDATE people SET amt = coalesce(amt, 0) + 1.5 WHERE id = " +
                               std::to_string(to) + "; COMMIT";
        std::string error;
        if (db.Exec(tx, &error) != SQLITE_OK) {
          ++failures;
          // sqlite3_exec stops at the first failing statement, which can leave the transaction
          // open; without the rollback the next BEGIN would fail.
          db.Exec("ROLLBACK");
        }
      }
    }
    channel.TellParent('d');
    // _exit keeps the child from returning into gtest and from running the exit handlers it
    // inherited. The block above has already closed its connection.
    _exit(failures == 0 ? 0 : 1);
  }
  ASSERT_EQ(channel.FromChild(), 'r');
  Db db;
  Attach(&db);
  int reads = 0;
  bool done = false;
  while (!done) {
    // Read until the writer has finished.
    const std::string sum = db.One("SELECT round(sum(amt), 2), count(*) FROM people");
    ++reads;
    ASSERT_EQ(sum, total) << "after " << reads << " reads";
    int status = 0;
    // WNOHANG returns 0 while the writer runs and its pid once it has ended. The check follows the
    // read, so at least one sum is always compared.
    done = waitpid(child, &status, WNOHANG) == child;
    if (done) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  EXPECT_EQ(db.One("SELECT round(sum(amt), 2), count(*) FROM people"), total);
  std::printf("%d consistent reads while the writer ran\n", reads);
  // The reader sees the writer's last change, not what it read before.
  Db fresh;
  Attach(&fresh);
  const auto moved = fresh.Rows("SELECT id, amt FROM people ORDER BY id");
  // The connection that was open throughout must agree with one opened after the writer ended, so
  // it cannot be answering from stale data.
  EXPECT_EQ(db.Rows("SELECT id, amt FROM people ORDER BY id"), moved);
  // Constant sums would prove nothing if no amount had moved.
  EXPECT_NE(moved, before);
}

}  // namespace
}  // namespace kes::testing
