// Keys made easy: a number field's index orders numbers without a --type,
// compound keys are given by their parts, and --prefix matches the parts
// given, the last one as a beginning.
#include <string>
#include <vector>

#include "cli/cli_fixture.h"

namespace kes::testing {
namespace {

TEST_F(KesdbCli, NumberKeysAreTypedAndPrefixesWorkOnCompoundKeys) {
  Ok({"create", "p.dbf", "--field", "NAME:C:10", "--field", "BORN:N:5", "--field", "CITY:C:8"});
  // Rows become records 1 to 6 in this order, and the expected lists below use those numbers.
  // Negative years and the bob/Bob pair make numeric order and case folding visible in the
  // results.
  Put("p.csv",
      "NAME,BORN,CITY\r\nAda,1815,London\r\nAda,1950,Paris\r\nAlan,1912,London\r\n"
      "bob,-5,Oslo\r\nBob,300,Rome\r\nAda,-20,Lima\r\n");
  Ok({"import", "p.dbf", "p.csv"});
  Ok({"index", "create", "born.ix4", "--on", "p.dbf", "--expr", "BORN"});
  Ok({"index", "create", "nb.ix4", "--on", "p.dbf", "--expr", "UPPER(NAME)+BORN", "--recno-order"});
  Ok({"index", "create", "nc.ix4", "--on", "p.dbf", "--expr", "NAME+CITY", "--recno-order"});
  EXPECT_NE(Ok({"info", "born.ix4"}).out.find("typed"), std::string::npos);
  EXPECT_NE(Ok({"info", "nc.ix4"}).out.find("bytes"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    const char* recnos;  // the _recno column, in order
  };
  // In born.ix4, -10 to 400 takes in -5 (record 4) and 300 (record 5), while --to 0 reversed gives
  // -5 before -20, hence 4,6. In nb.ix4 the key ada finds records stored under ADA, and its three
  // entries follow BORN: -20, 1815, 1950, so 6,1,2. In nc.ix4, Ada plus L matches Lima, then
  // London, but not Paris.
  const Case kCases[] = {
      {{"scan", "p.dbf", "born.ix4", "--from", "-10", "--to", "400"}, "4,5"},
      {{"scan", "p.dbf", "born.ix4", "--to", "0", "--reverse"}, "4,6"},
      {{"find", "p.dbf", "nb.ix4", "--key", "ada", "--key", "1950"}, "2"},
      {{"find", "p.dbf", "nb.ix4", "--key", "ADA", "--prefix"}, "6,1,2"},
      {{"find", "p.dbf", "nb.ix4", "Al", "--prefix"}, "3"},
      {{"find", "p.dbf", "nb.ix4", "b", "--prefix"}, "4,5"},
      {{"find", "p.dbf", "nc.ix4", "--key", "Ada", "--key", "L", "--prefix"}, "6,1"},
      {{"find", "p.dbf", "nc.ix4", "A", "--prefix"}, "6,1,2,3"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = c.args;
    // With _recno as the sole field, each CSV row is one bare number, which the parsing below
    // relies on.
    for (const char* a : {"--format", "csv", "--fields", "_recno"}) args.push_back(a);
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    Result r = Ok(args);
    std::string got;
    // The first newline ends the header row, so reading starts after it. Each number runs up to
    // the carriage return, and the size test stops at the final newline. No rows leaves got empty.
    size_t at = r.out.find('\n');
    while (at != std::string::npos && at + 1 < r.out.size()) {
      const size_t end = r.out.find('\r', at + 1);
      got += (got.empty() ? "" : ",") + r.out.substr(at + 1, end - at - 1);
      at = r.out.find('\n', end);
    }
    EXPECT_EQ(got, c.recnos) << r.out;
  }
}

TEST_F(KesdbCli, AnExpressionErrorNamesThePositionAndTheToken) {
  Ok({"create", "p.dbf", "--field", "NAME:C:10", "--field", "BORN:N:5"});
  struct Case {
    const char* expr;
    const char* where;
  };
  // Positions count from 1: UPPER(NAME has 10 characters, so its end is position 11.
  const Case kCases[] = {
      {"NAME + @", "the token \"@\" at position 8: code 8544 DBE_BAD_TOKEN"},
      {"NAME+STR(BORN)", "the token \"STR(\" at position 6: code 8544"},
      {"NAME+NOSUCHFIELD", "the token \"NOSUCHFIELD\" at position 6: code 8543"},
      {"NAME)", "the token \")\" at position 5: code 8548 DBE_SYNTAX"},
      {"UPPER(NAME", "an unclosed \"(\" at the end (position 11): code 8548"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    Result r = Run({"index", "create", "x.ix4", "--on", "p.dbf", "--expr", c.expr});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.where), std::string::npos) << r.err;
    // A rejected expression must leave no index file behind; the cases share one name, so a
    // leftover would also fail later ones.
    EXPECT_FALSE(FileExists(File("x.ix4")));
  }
}

}  // namespace
}  // namespace kes::testing
