// The SQL module from outside: the loadable extension in the stock sqlite3
// shell, and `kesdb sql` changing a table that `kesdb check` and `kesdb find`
// then read.
#include <string>
#include <vector>

#include "compat/compat_util.h"
#include "sql_util.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

class SqlToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.File("people.dbf");
    index_ = dir_.File("people_name.ix4");
    CreateData(data_, {Field("ID", 'N', 4), Field("NAME", 'C', 12), Field("AMT", 'N', 7, 2)},
               false);
    {
      OpenData d(data_);
      const auto rec = [](const char* id, const char* name, const char* amt) {
        char r[32];
        std::snprintf(r, sizeof r, " %4s%-12s%7s", id, name, amt);
        return std::string(r);
      };
      // Text in code page 850: 0x89 is e with diaeresis.
      d.Add(rec("1", "Ada", "-12.50"));
      d.Add(rec("2", "Zo\x89", "3.00"));
      d.Add(rec("-17", "ada", ""));
    }
    CreateIndexes(data_, {{index_, "UPPER(NAME)", KEYTYPE_BYTES, false}});
    const std::string list = "people_name.ix4\n";
    WriteWholeFile(dir_.File("people.kix"), std::vector<uint8_t>(list.begin(), list.end()));
  }

  std::string Run(const std::string& command, int* status) {
    return RunCommand("cd " + dir_.path() + " && " + command + " 2>&1", status);
  }

  TempDir dir_;
  std::string data_, index_;
};

// A sanitizer's runtime must be the first library of the process, so the
// stock shell (built without one) cannot load an instrumented extension.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESDB_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESDB_SANITIZED_BUILD 1
#endif
#endif

#ifdef KESDB_SQLITE_EXTENSION
TEST_F(SqlToolTest, ExtensionLoadsIntoTheSqliteShell) {
  if (!HaveTool("sqlite3")) GTEST_SKIP() << "the sqlite3 shell is not installed";
#ifdef KESDB_SANITIZED_BUILD
  GTEST_SKIP() << "a sanitizer build's extension loads only into an instrumented shell";
#endif
  std::string extension = KESDB_SQLITE_EXTENSION;
  extension.resize(extension.rfind('.'));  // .load finds the suffix itself
  int status = 0;
  const std::string out =
      Run("sqlite3 :memory: '.load " + extension + "' "
          "\"CREATE VIRTUAL TABLE people USING kesdb('people.dbf')\" "
          "'SELECT rowid, id, name, amt FROM people ORDER BY rowid' "
          "\"EXPLAIN QUERY PLAN SELECT id FROM people WHERE name = 'ADA'\" "
          "\"SELECT id FROM people WHERE name = 'ADA' COLLATE NOCASE ORDER BY id\"",
          &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "1|1|Ada|-12.5\n2|2|Zoë|3.0\n3|-17|ada|\n"
            "QUERY PLAN\n`--SCAN people VIRTUAL TABLE INDEX 257:people_name.ix4 NAME=\n"
            "-17\n1\n");
}
#endif

#ifdef KESDB_TOOL_PATH
TEST_F(SqlToolTest, KesdbSqlChangesWhatCheckAndFindSee) {
  const std::string kesdb = KESDB_TOOL_PATH;
  int status = 0;
  std::string out = Run(kesdb +
                            " sql people.dbf --format csv"
                            " -e \"INSERT INTO people(id, name, amt) VALUES (40, 'Grace', 1.25)\""
                            " -e \"UPDATE people SET name = 'Adele' WHERE id = 1\""
                            " -e \"DELETE FROM people WHERE id = 2\""
                            " -e \"SELECT rowid, * FROM people ORDER BY name\"",
                        &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "rowid,ID,NAME,AMT\r\n1,1,Adele,-12.5\r\n4,40,Grace,1.25\r\n3,-17,ada,\r\n");
  out = Run(kesdb + " check people.dbf people_name.ix4", &status);
  EXPECT_EQ(status, 0) << out;
  out = Run(kesdb + " find people.dbf people_name.ix4 ADELE --json", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\"Adele\""), std::string::npos) << out;
  out = Run(kesdb + " find people.dbf people_name.ix4 ADA", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("ada"), std::string::npos) << out;
  EXPECT_EQ(out.find("Adele"), std::string::npos) << out;

  // Statements from standard input; an error names the file and field and
  // ends the run with exit code 2.
  out = Run("printf 'SELECT count(*) AS n\\nFROM people;\\n' | " + kesdb +
                " sql people.dbf --format json",
            &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "[\n  {\"n\": 3}\n]\n");
  out = Run(kesdb + " sql people.dbf -e \"INSERT INTO people(id, name) VALUES (5, 'far too long a name')\"",
            &status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("people.dbf: field NAME"), std::string::npos) << out;
}
#endif

}  // namespace
}  // namespace kes::testing
