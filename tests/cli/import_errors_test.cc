// Import's schema choices and refusals, and what a failing command prints:
// one message on standard error, nothing on standard output that could be
// taken for a result.
#include <string>
#include <vector>

#include "cli/cli_fixture.h"

namespace kes::testing {
namespace {

// Feeds the tool input it must refuse and checks that the message goes to standard error and no
// half-made result stays behind. The tests write CSV files with Put, run commands on them, and
// compare messages or files afterwards. Lines counts newline characters, so a last line without
// one is not counted; the failure test uses it to hold a command to a single message.
size_t Lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

TEST_F(KesdbCli, ImportCreateTakesOverridesAndMapsLongHeadersTheSameWayAgain) {
  const std::string header = "customer name,Zip Code,amount in euros\r\n";
  Put("first.csv", header + "Ada,01234,1.5\r\n");
  Put("second.csv", header + "Bob,99999,2.25\r\n");
  Result r = Ok({"import", "new.dbf", "first.csv", "--create", "--field", "ZIP_CODE:C:5"});
  // Field names are the headers in capitals, with underscores for blanks, cut to 10 characters.
  // Widths not given come from the values: Ada makes C:3 and 1.5 makes N:3:1. ZIP_CODE is text,
  // which keeps the zero in 01234.
  EXPECT_EQ(
      r.out,
      "created new.dbf: --field CUSTOMER_N:C:3 --field ZIP_CODE:C:5 --field AMOUNT_IN_:N:3:1\n"
      "imported 1 record into new.dbf\n");
  // The next import of the same header finds the fields the first made.
  r = Run({"import", "new.dbf", "second.csv"});
  EXPECT_EQ(r.code, 2) << r.out;  // the columns are found; 2.25 has a decimal too many
  EXPECT_NE(r.err.find("field AMOUNT_IN_"), std::string::npos) << r.err;
  Put("second.csv", header + "Bob,99999,2.5\r\n");
  Ok({"import", "new.dbf", "second.csv"});
  EXPECT_EQ(Ok({"export", "new.dbf", "--format", "csv"}).out,
            "CUSTOMER_N,ZIP_CODE,AMOUNT_IN_\r\nAda,01234,1.5\r\nBob,99999,2.5\r\n");

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case kCases[] = {
      {{"import", "other.dbf", "first.csv", "--create", "--field", "ZIP:C:5"},
       "no column of first.csv becomes a field ZIP (its columns become CUSTOMER_N, ZIP_CODE, "
       "AMOUNT_IN_)"},
      {{"import", "other.dbf", "first.csv", "--create", "--field", "ZIP_CODE:X:5"},
       "type X is not one of"},
      {{"import", "new.dbf", "first.csv", "--field", "ZIP_CODE:C:5"}, "--field goes with --create"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    r = Run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A refused --create must leave no table behind; the first two cases would have made this one.
    EXPECT_FALSE(FileExists(File("other.dbf")));
  }
}

TEST_F(KesdbCli, ARefusedImportLeavesTheDataAndMemoFilesAsTheyWere) {
  MakePeople();
  const std::string data = Get("people.dbf"), memo = Get("people.dbt");
  // Rows 2 and 3 carry memo values; row 4 is refused.
  Put("more.csv",
      "NAME,AGE,NOTE\r\n"
      "Ann,30,a memo value\r\n"
      "Ben,31,\"another, longer memo value\"\r\n"
      "Cid,old,third\r\n");
  Result r = Run({"import", "people.dbf", "more.csv"});
  EXPECT_EQ(r.code, 2);
  // The header counts as row 1, so Cid's row, with an age that is no number, is row 4.
  EXPECT_NE(r.err.find("row 4"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Get("people.dbt"), memo);
  // Ann and Ben are good rows, but neither they nor a changed record count may stay.
  EXPECT_EQ(Get("people.dbf"), data);
}

TEST_F(KesdbCli, AFailurePrintsOneMessageAndNoResult) {
  MakePeople();
  Put("bad.csv", "NAME,AGE\r\nAnn,abc\r\n");
  // A header of no fields (33 bytes), then the terminator and the end byte.
  std::string no_fields(32, '\0');
  no_fields[0] = 0x03;
  // The header length, 33, is the 32 bytes and the terminator; the record length, 1, leaves room
  // for the delete mark alone.
  no_fields[8] = 33;
  no_fields[10] = 1;
  Put("nofields.dbf", no_fields + "\r\x1a");
  const std::vector<std::vector<std::string>> kCases = {
      {"info", "missing.dbf"},
      {"export", "missing.dbf"},
      {"export", "people.dbf", "--index", "missing.ix4"},
      {"find", "people.dbf", "missing.ix4", "x"},
      {"scan", "people.dbf", "age.ix4", "--from", "abc"},
      {"import", "people.dbf", "bad.csv"},
      {"import", "new.dbf", "bad.csv", "--create", "--field", "NOPE:C:3"},
      {"create", "x.dbf", "--field", "A:X:3"},
      {"memo", "get", "people.dbf", "99", "NOTE"},
      {"update", "people.dbf", "1", "NOPE=1"},
      {"append", "people.dbf", "AGE=12345"},
      {"delete", "people.dbf", "--index", "name.ix4", "--key", "NOBODY"},
      {"index", "create", "bad.ix4", "--on", "people.dbf", "--expr", "UPPER(NAME"},
      {"sort", "people.dbf", "name.ix4", "people.dbf"},
      {"check", "missing.dbf"},
      {"info", "nofields.dbf"},
      {"export", "nofields.dbf"},
      {"nosuchcommand"},
  };
  for (const std::vector<std::string>& args : kCases) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    Result r = Run(args);
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(r.out, "");
    // The list of commands follows the message, so the one-line rule cannot hold here. The
    // continue also keeps args[1] below from being read, since this case has only one argument.
    if (args[0] == "nosuchcommand") {
      EXPECT_NE(r.err.find("Commands:"), std::string::npos) << r.err;  // then the list
      continue;
    }
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    if (args[1] == "nofields.dbf") {
      EXPECT_NE(r.err.find("without fields"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace kes::testing
