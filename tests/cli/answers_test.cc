// The tool's answers on ordinary data: repeated keys, negative numbers,
// accents and blank values, compared with what python3-dbfread reads from
// the same file; indexes that cannot be trusted; the values JSON and CSV
// get; schemas and values the tool must refuse; files it may only read.
#include <random>

#include "cli/cli_fixture.h"

namespace kes::testing {
namespace {

// Rows of "NAME,NUM" for a CSV: names repeat, some carry accents, some are
// blank; numbers repeat and run negative.
std::string MixedRows(uint32_t seed, int count) {
  // Chosen to sit close together: "Bo" starts "Bob", and "Bob" starts "bob smith", so a search
  // that matched beginnings instead of whole keys would return too much. The longest has 12
  // characters and fits the 14 of the NAME field. None holds a comma or a quote, so the rows need
  // no CSV quoting.
  static const char* const kNames[] = {
      "Ada Hopper", "Ada Lovelace", "Adam", "Émile Çelik", "Zoë Müller", "",
      "Bob",        "Bo",           "Åsa",  "bob smith",   "Grace",      "Ünal"};
  // The rows follow from the seed alone; the same seed and count give the same file again.
  std::mt19937 random(seed);
  std::string csv = "NAME,NUM\n";
  for (int i = 0; i < count; ++i) {
    const char* name = kNames[random() % (sizeof kNames / sizeof kNames[0])];
    // Gives -40 to 40. The remainder is cast before 40 is taken away, because in unsigned
    // arithmetic 0 - 40 would wrap to a huge number.
    const int num = static_cast<int>(random() % 81) - 40;
    csv += std::string(name) + "," + std::to_string(num) + "\n";
  }
  return csv;
}

// Runs each query through the tool, saves its JSON as a numbered file, and lets one Python script
// compare them all with what dbfread reads from the same table. The script is written last because
// it contains one check line for each query.
TEST_F(KesdbCli, IndexAnswersAgreeWithDbfread) {
  if (!HaveDbfread()) GTEST_SKIP() << "python3-dbfread not installed";
  // A new seed each run covers new data over time; the trace prints it, so a failing run can be
  // repeated with the same rows.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Ok({"create", "m.dbf", "--field", "NAME:C:14", "--field", "NUM:N:4"});
  // 700 rows over 12 names and 81 numbers make about 58 rows for a name and 8 or 9 for a number,
  // so repeated keys are the normal case in these indexes.
  Put("m.csv", MixedRows(seed, 700));
  Ok({"import", "m.dbf", "m.csv"});
  // The keys repeat, and an index over repeated keys is refused without --recno-order. The option
  // also settles the order within equal keys, which the sorted lists in the script rely on.
  Ok({"index", "create", "upper.ix4", "--on", "m.dbf", "--expr", "UPPER(NAME)", "--recno-order"});
  Ok({"index", "create", "coll.ix4", "--on", "m.dbf", "--expr", "NAME", "--type", "collated",
      "--recno-order"});
  Ok({"index", "create", "num.ix4", "--on", "m.dbf", "--expr", "NUM", "--type", "s32",
      "--recno-order"});
  // A key of two parts, so find takes two values for it, one for the name and one for the number.
  Ok({"index", "create", "both.ix4", "--on", "m.dbf", "--expr", "UPPER(NAME)+NUM",
      "--recno-order"});
  // A command and the Python list it should equal, order included.
  struct Case {
    std::vector<std::string> args;
    // Python over rows, a list of (recno, NAME, NUM) as dbfread reads them;
    // by_num sorts them by (NUM, recno), by_name by (UPPER(NAME) bytes,
    // recno).
    const char* expected;
  };
  // The bounds are picked for their edges. --ge must give the first row from -7 up, --le the last
  // row up to -7, which among equal numbers is the one with the highest record number. 300 lies
  // above every number in the data, and -40 is the lowest there can be. From b to e takes in BO,
  // BOB and BOB SMITH but no longer name starting with E.
  const std::vector<Case> cases = {
      {{"find", "m.dbf", "upper.ix4", "ada hopper"}, "[r for r in rows if r[1] == 'Ada Hopper']"},
      {{"find", "m.dbf", "upper.ix4", "BOB"}, "[r for r in rows if r[1] == 'Bob']"},
      {{"find", "m.dbf", "upper.ix4", "émile çelik"}, "[r for r in rows if r[1] == 'Émile Çelik']"},
      {{"find", "m.dbf", "upper.ix4", ""}, "[r for r in rows if r[1] == '']"},
      {{"find", "m.dbf", "coll.ix4", "Ada Hopper"}, "[r for r in rows if r[1] == 'Ada Hopper']"},
      {{"find", "m.dbf", "coll.ix4", "Zoë Müller"}, "[r for r in rows if r[1] == 'Zoë Müller']"},
      {{"find", "m.dbf", "num.ix4", "-7"}, "[r for r in rows if r[2] == -7]"},
      {{"find", "m.dbf", "num.ix4", "0"}, "[r for r in rows if r[2] == 0]"},
      {{"find", "m.dbf", "both.ix4", "bob", "-3"},
       "[r for r in rows if r[1] == 'Bob' and r[2] == -3]"},
      {{"find", "m.dbf", "num.ix4", "-7", "--ge"}, "[r for r in by_num if r[2] >= -7][:1]"},
      {{"find", "m.dbf", "num.ix4", "-7", "--le"}, "[r for r in by_num if r[2] <= -7][-1:]"},
      {{"scan", "m.dbf", "num.ix4", "--from", "-10", "--to", "10"},
       "[r for r in by_num if -10 <= r[2] <= 10]"},
      {{"scan", "m.dbf", "num.ix4", "--from", "1", "--to", "300"},
       "[r for r in by_num if 1 <= r[2] <= 300]"},
      {{"scan", "m.dbf", "num.ix4", "--to", "-5", "--reverse"},
       "[r for r in reversed(by_num) if r[2] <= -5]"},
      {{"scan", "m.dbf", "num.ix4", "--from", "-40", "--to", "-40", "--reverse"},
       "[r for r in reversed(by_num) if r[2] == -40]"},
      {{"scan", "m.dbf", "upper.ix4", "--from", "b", "--to", "e"},
       "[r for r in by_name if up(b'B') <= up(r[1]) <= up(b'E')]"},
      {{"scan", "m.dbf", "upper.ix4", "--to", "bob", "--reverse", "--limit", "7"},
       "[r for r in reversed(by_name) if up(r[1]) <= up(b'BOB')][:7]"},
      {{"export", "m.dbf", "--index", "upper.ix4", "--from", "ada hopper", "--to", "adam"},
       "[r for r in by_name if up(b'ADA HOPPER') <= up(r[1]) <= up(b'ADAM')]"},
  };
  std::string checks;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> args = cases[i].args;
    // export has its own option for the format, while find and scan take --json.
    if (args[0] == "export") {
      args.insert(args.end(), {"--format", "json"});
    } else {
      args.push_back("--json");
    }
    Result r = Run(args);
    // A code of 1 is let through because a query may match nothing. There are 12 * 81 = 972 pairs
    // of name and number but only 700 rows, so Bob with -3 may well be absent.
    EXPECT_LE(r.code, 1) << r.err;
    Put("q" + std::to_string(i) + ".json", r.out);
    // Produces a line such as check(6, [r for r in rows if r[2] == -7]), whose number is also that
    // of the file q6.json.
    checks += "check(" + std::to_string(i) + ", " + cases[i].expected + ")\n";
  }
  // Rows carrying _recno are compared by record number, which proves the exact rows and their
  // order; exported rows lack it and are compared by name and number. The function up pads to 14
  // bytes as the field does, so that short names compare like stored keys; bounds given as bytes
  // are already upper case. A query without matching rows is mentioned in the output but does not
  // count as bad.
  Put("compare.py",
      "import json, sys\n"
      "from dbfread import DBF\n"
      "rows = [(i + 1, (rec['NAME'] or '').rstrip(), int(rec['NUM']))\n"
      "        for i, rec in enumerate(DBF('m.dbf', encoding='cp850'))]\n"
      "def up(v):\n"
      "    b = v if isinstance(v, bytes) else v.upper().encode('cp850')\n"
      "    return b.ljust(14, b' ')\n"
      "by_num = sorted(rows, key=lambda r: (r[2], r[0]))\n"
      "by_name = sorted(rows, key=lambda r: (up(r[1]), r[0]))\n"
      "bad = 0\n"
      "def check(i, want):\n"
      "    global bad\n"
      "    got = json.load(open('q%d.json' % i, encoding='utf-8'))\n"
      "    if got and '_recno' in got[0]:\n"
      "        got = [g['_recno'] for g in got]\n"
      "        want = [r[0] for r in want]\n"
      "    else:\n"
      "        got = [(g['NAME'] or '', g['NUM']) for g in got]\n"
      "        want = [(r[1], r[2]) for r in want]\n"
      "    if got != want:\n"
      "        bad += 1\n"
      "        print('case %d: %d rows, want %d: %s' % (i, len(got), len(want), got[:8]))\n"
      "    if not want:\n"
      "        print('case %d: the data has no such rows' % i)\n" +
          checks + "sys.exit(1 if bad else 0)\n");
  // The script opens its files by bare name, so it has to run inside the test directory. What it
  // prints goes to cmp.txt and is shown on failure.
  EXPECT_TRUE(Shell("cd " + Quote(dir_.path()) + " && /usr/bin/python3 compare.py > cmp.txt"))
      << Get("cmp.txt");
}

// The counts of the first report: 100 records each of A, B and C.
TEST_F(KesdbCli, EveryRecordOfARepeatedKeyIsFound) {
  // Rows 1 to 100 are A, 101 to 200 B and 201 to 300 C, so the wanted counts can be read off
  // directly.
  std::string csv = "NAME\n";
  for (const char* name : {"A", "B", "C"}) {
    for (int i = 0; i < 100; ++i) csv += std::string(name) + "\n";
  }
  Put("abc.csv", csv);
  Ok({"import", "abc.dbf", "abc.csv", "--create"});
  Ok({"index", "create", "abc.ix4", "--on", "abc.dbf", "--expr", "NAME", "--recno-order"});
  struct Case {
    std::vector<std::string> args;
    size_t rows;
  };
  // Up to B in reverse means all of B and A, 200 rows; from B on means B and C, again 200; from B
  // to B must give the 100 rows of B and nothing of its neighbours.
  const std::vector<Case> cases = {
      {{"find", "abc.dbf", "abc.ix4", "B"}, 100},
      {{"find", "abc.dbf", "abc.ix4", "C"}, 100},
      {{"scan", "abc.dbf", "abc.ix4", "--to", "B", "--reverse"}, 200},
      {{"scan", "abc.dbf", "abc.ix4", "--from", "B"}, 200},
      {{"scan", "abc.dbf", "abc.ix4", "--from", "B", "--to", "B", "--reverse"}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[3]);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const Result r = Ok(args);
    size_t rows = 0;
    // Counts the rows without a JSON parser: the name _recno appears once for each row, and the
    // data, being single letters, cannot contain it.
    for (size_t at = r.out.find("_recno"); at != std::string::npos;
         at = r.out.find("_recno", at + 1)) {
      ++rows;
    }
    EXPECT_EQ(rows, c.rows);
  }
  // The same range as CSV, compared byte for byte: the header line and then 100 times B, with
  // lines ending in CR LF.
  Result r = Ok({"export", "abc.dbf", "--index", "abc.ix4", "--from", "B", "--to", "B"});
  EXPECT_EQ(
      r.out, "NAME\r\n" + [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "B\r\n";
        return s;
      }());
}

TEST_F(KesdbCli, AFailedIndexCreateLeavesNoFile) {
  // Records 1 and 3 share the key A, which is what makes the first case fail.
  Put("d.csv", "NAME\nA\nB\nA\n");
  Ok({"import", "d.dbf", "d.csv", "--create"});
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Three different reasons to fail: a repeated key without --recno-order, where the message has
  // to name the option that helps; an expression with an unknown field; and a node size that is
  // not allowed. The last one leaves out --recno-order too, yet the node size is what must be
  // reported.
  const std::vector<Case> cases = {
      {{"index", "create", "d.ix4", "--on", "d.dbf", "--expr", "NAME"}, "--recno-order"},
      {{"index", "create", "d.ix4", "--on", "d.dbf", "--expr", "NOSUCH"}, "DBE_BAD_TOKEN"},
      {{"index", "create", "d.ix4", "--on", "d.dbf", "--expr", "NAME", "--node-size", "700"},
       "DBE_BAD_NODE_SIZE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Looked at after each case, since they all use the name d.ix4 and a leftover would blur the
    // next result.
    EXPECT_FALSE(FileExists(File("d.ix4")));
  }
  // The name is still free after the failures, and with the option the same index can be made.
  // Finding A must then give record 3 as well, the second of the two.
  Ok({"index", "create", "d.ix4", "--on", "d.dbf", "--expr", "NAME", "--recno-order"});
  EXPECT_EQ(
      Ok({"find", "d.dbf", "d.ix4", "A", "--json"}).out.find("\"_recno\": 3") != std::string::npos,
      true);
}

// An index that does not describe its data file is refused (or, when it
// may only leave records out, warned about) instead of answering from it.
TEST_F(KesdbCli, IndexesThatCannotBeTrustedAreRefusedOrWarnedAbout) {
  Put("three.csv", "NAME\nA\nB\nC\n");
  Put("five.csv", "NAME\nA\nB\nC\nD\nE\n");
  Ok({"import", "three.dbf", "three.csv", "--create"});
  Ok({"import", "five.dbf", "five.csv", "--create"});
  // A table without records gives an index without keys, for the case of 0 keys against 5 records.
  Ok({"create", "none.dbf", "--field", "NAME:C:1"});
  Ok({"index", "create", "three.ix4", "--on", "three.dbf", "--expr", "NAME"});
  Ok({"index", "create", "five.ix4", "--on", "five.dbf", "--expr", "NAME"});
  Ok({"index", "create", "none.ix4", "--on", "none.dbf", "--expr", "NAME"});
  Ok({"index", "create", "marked.ix4", "--on", "three.dbf", "--expr", "NAME"});
  // Writes the value 1 to byte 152 (0x98) of the index header, the state byte that marks an
  // unfinished update. With bs=1 the seek counts bytes, and conv=notrunc keeps the rest of the
  // file.
  ASSERT_TRUE(
      Shell("cd " + Quote(dir_.path()) +
            " && printf '\\001' | dd of=marked.ix4 bs=1 seek=152 conv=notrunc 2>/dev/null"));
  struct Case {
    const char* index;
    int code;
    const char* message;
  };
  // Used on five.dbf, 3 keys for 5 records could be an index that leaves records out, so the tool
  // answers and warns. No keys at all is refused. The marked index also holds 3 keys, but the mark
  // has to win over the warning.
  const Case cases[] = {
      {"three.ix4", 0, "warning: three.ix4: the index holds 3 keys, five.dbf 5 records"},
      {"none.ix4", 2, "the index holds 0 keys, five.dbf 5 records"},
      {"marked.ix4", 2, "did not finish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // Each way of reading through an index is tried, so that none of them skips the test of the
    // index.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"scan", "five.dbf", c.index},
                                               {"find", "five.dbf", c.index, "A"},
                                               {"export", "five.dbf", "--index", c.index}}) {
      const Result r = Run(args);
      EXPECT_EQ(r.code, c.code) << args[0] << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << args[0] << r.err;
      if (c.code != 0) {
        // A refusal must come before the first row is written: a script reading the output must
        // not take a part of the rows for an answer.
        EXPECT_EQ(r.out, "") << args[0];
      }
    }
  }
  // More keys than records: the index belongs to a longer file.
  const Result r = Run({"scan", "three.dbf", "five.ix4"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("the index holds 5 keys, three.dbf 3 records"), std::string::npos) << r.err;
}

// Number and date fields as other writers leave them: each JSON value a
// JSON number or null, and the nulls empty in CSV.
TEST_F(KesdbCli, NumbersAndNullsOfOtherWritersAreValidJson) {
  if (!HavePython()) GTEST_SKIP() << "python3 not installed";
  Ok({"create", "z.dbf", "--field", "ZIP:N:6", "--field", "DAY:D:8"});
  // Seven good rows give the file its length and valid records; most of their values are then
  // overwritten in place below, with text the import itself did not write.
  Put("z.csv",
      "ZIP,DAY\n1,2020-01-01\n1,2020-01-01\n1,2020-01-01\n1,2020-01-01\n1,2020-01-01\n"
      "1,2020-01-01\n-1,2020-01-01\n");
  Ok({"import", "z.dbf", "z.csv"});
  // Header 32 + 2 * 32 + 1 = 97 bytes, records of 1 + 6 + 8 = 15.
  const char* const kZips[] = {" 01234", "    .5", "    +5", "  1e+3",
                               "******", "   -.5", "   5. "};
  // Builds one shell line joined with &&, so that a single failed write fails the whole line and
  // with it the assertion.
  std::string patch = "cd " + Quote(dir_.path());
  // Each text is exactly six characters, the width of ZIP, so nothing beside it changes. The + 1
  // steps over the deletion mark: the first ZIP starts at byte 98, the second at 113.
  for (int i = 0; i < 7; ++i) {
    patch += " && printf '%s' " + Quote(kZips[i]) +
             " | dd of=z.dbf bs=1 seek=" + std::to_string(97 + 15 * i + 1) +
             " conv=notrunc 2>/dev/null";
  }
  // The third record starts at 97 + 30 = 127; after the mark and the six bytes of ZIP its DAY
  // begins at 134. Eight zeros there stand for no date and must come out as null.
  patch += " && printf 00000000 | dd of=z.dbf bs=1 seek=" + std::to_string(97 + 15 * 2 + 7) +
           " conv=notrunc 2>/dev/null";
  ASSERT_TRUE(Shell(patch));
  Result r = Ok({"export", "z.dbf", "--format", "json"});
  Put("z.json", r.out);
  // json.load rejects numbers such as 01234, .5 or +5, so loading the file already proves the
  // values were rewritten as JSON numbers. Python compares by value, so it does not matter whether
  // 1000 is written as 1000 or 1000.0. The asterisks must become null.
  Put("z.py",
      "import json, sys\n"
      "d = json.load(open(sys.argv[1]))\n"
      "want = [1234, 0.5, 5, 1000, None, -0.5, 5]\n"
      "got = [r['ZIP'] for r in d]\n"
      "days = [r['DAY'] for r in d]\n"
      "ok = got == want and days[2] is None and days[0] == '2020-01-01'\n"
      "print(got, days)\n"
      "sys.exit(0 if ok else 1)\n");
  EXPECT_TRUE(Shell("/usr/bin/python3 " + Quote(File("z.py")) + " " + Quote(File("z.json"))))
      << r.out;
  r = Ok({"export", "z.dbf"});
  // The record with the asterisks: the empty number is followed directly by the comma.
  EXPECT_NE(r.out.find("\r\n,2020-01-01\r\n"), std::string::npos) << r.out;
  // The third record, with its number next to the zeroed date. CSV keeps the number's text without
  // the padding blanks, so the plus sign stays, unlike in JSON.
  EXPECT_NE(r.out.find("\r\n+5,\r\n"), std::string::npos) << r.out;
}

TEST_F(KesdbCli, SchemasAndValuesOtherReadersRejectAreRefused) {
  struct Case {
    std::vector<std::string> fields;
    const char* message;
  };
  // The message must name the field at fault or what is wrong with it. NAME and name count as one
  // name, because field names are compared without regard to case.
  const std::vector<Case> cases = {
      {{"A:X:5"}, "field A: type X"},
      {{"NAME:C:5", "name:C:3"}, "two fields are named NAME"},
      {{"MY NAME:C:5"}, "MY NAME"},
      {{"NÄME:C:5"}, "NÄME"},
      {{"1ST:C:5"}, "1ST"},
      {{"BORN:D:10"}, "field BORN: a D field is 8 bytes long, not 10"},
      {{"OK:L:2"}, "field OK: a L field is 1 bytes long"},
      {{"N:N:30"}, "field N: number fields hold at most 20 digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"create", "bad.dbf"};
    // Every field needs its own --field in front, so the two NAME fields arrive as two options.
    for (const std::string& f : c.fields) args.insert(args.end(), {"--field", f});
    const Result r = Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Each case asks for the same bad.dbf, so a file left by one would show here at once.
    EXPECT_FALSE(FileExists(File("bad.dbf")));
  }
  Result r = Run({"create", "bad.dbf", "--field", "A:C:3", "--codepage", "9999"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("code page 9999"), std::string::npos) << r.err;
  EXPECT_FALSE(FileExists(File("bad.dbf")));

  // A date field may be given without a length, while a wrong one, such as the 10 above, is
  // refused.
  Ok({"create", "d.dbf", "--field", "DAY:D"});
  // A day February never has, the 29th in a year that is no leap year, months 13 and 0, and the
  // year 0: all have the right shape, so it takes a calendar to refuse them.
  for (const char* day : {"2020-02-30", "2019-02-29", "2020-13-01", "2020-00-10", "0000-01-01"}) {
    SCOPED_TRACE(day);
    // The good leap day stands first on purpose. The header is row 1 and the leap day row 2, so
    // the message must say row 3, and the import has a valid row in hand when it fails.
    Put("d.csv", std::string("DAY\n2020-02-29\n") + day + "\n");
    r = Run({"import", "d.dbf", "d.csv"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("row 3, field DAY"), std::string::npos) << r.err;
  }
  // After five refused imports the table is still empty: the valid row before the bad one was not
  // kept either.
  EXPECT_EQ(Ok({"export", "d.dbf"}).out, "DAY\r\n");
  // A column of such dates is text to --create, and the file is one
  // dbfread reads.
  Put("e.csv", "DAY\n2020-02-29\n2020-02-30\n");
  // The second value looks like a date but is none, so --create has to make the column a character
  // field for both rows to fit.
  Ok({"import", "e.dbf", "e.csv", "--create"});
  EXPECT_NE(Ok({"info", "e.dbf"}).out.find("character"), std::string::npos);
  // A refused import with --create leaves no file behind.
  Put("f.csv", "N\n1\nx\n");
  // The last row has one value for two columns, which makes the import fail.
  Put("g.csv", "A,B\n1,2\n3\n");
  r = Run({"import", "g.dbf", "g.csv", "--create"});
  EXPECT_EQ(r.code, 2);
  EXPECT_FALSE(FileExists(File("g.dbf")));
}

// Files the user may only read, on a read-only mount where the system
// lets the test make one (else as another user).
TEST_F(KesdbCli, ReadingWorksOnFilesTheUserMayOnlyRead) {
  ASSERT_TRUE(Shell("mkdir -p " + Quote(File("ro")) + " " + Quote(File("out"))));
  Put("p.csv", "NAME\nB\nA\nB\n");
  Ok({"import", "ro/p.dbf", "p.csv", "--create"});
  Ok({"index", "create", "ro/p.ix4", "--on", "ro/p.dbf", "--expr", "NAME", "--recno-order"});
  // Command text put in front of the tool's own call. It stays empty while the files are made, and
  // is set to whichever way of taking write access away works here.
  std::string wrapper;
  // Tries whether this user may make a private mount namespace, which usually takes special
  // rights.
  if (Shell("unshare -m true 2>/dev/null")) {
    // Mounts the directory ro over itself read-only. The mount exists just in the new namespace,
    // so the test outside can still write there. sh -c puts the first word after the script in $0,
    // which is why exec takes "$0" as the program and "$@" as its arguments.
    wrapper = "unshare -m sh -c 'mount --bind -o ro ro ro && exec \"$0\" \"$@\"' ";
  } else if (Shell("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null")) {
    // The other user must be able to read the files but not change them, and needs write access to
    // out for the sort. Without these modes the result would depend on the umask.
    ASSERT_TRUE(Shell("chmod 755 " + Quote(File("ro")) + " && chmod 777 " + Quote(File("out")) +
                      " && chmod 644 " + Quote(File("ro")) + "/*"));
    wrapper = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  } else {
    GTEST_SKIP() << "neither a read-only mount nor another user is available";
  }
  // Each of these must get by without opening its inputs for writing. sort does create a file, and
  // so its target lies in out, which stays writable.
  const std::vector<std::vector<std::string>> commands = {
      {"find", "ro/p.dbf", "ro/p.ix4", "B"},
      {"scan", "ro/p.dbf", "ro/p.ix4", "--reverse"},
      {"check", "ro/p.dbf", "ro/p.ix4"},
      {"export", "ro/p.dbf", "--index", "ro/p.ix4", "--from", "A", "--to", "B"},
      {"info", "ro/p.ix4"},
      {"sort", "ro/p.dbf", "ro/p.ix4", "out/sorted.dbf"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    const Result r = Run(args, "", wrapper);
    EXPECT_EQ(r.code, 0) << r.err;
  }
  // The source order was B, A, B, so this shows that sort really followed the index and wrote a
  // complete file.
  EXPECT_EQ(Ok({"export", "out/sorted.dbf"}).out, "NAME\r\nA\r\nB\r\nB\r\n");
  // Writing is refused with a message, not a crash.
  const Result r = Run({"delete", "ro/p.dbf", "1"}, "", wrapper);
  // Code 2 is what the tool returns for its other refusals too; a process killed by a signal would
  // not end with it.
  EXPECT_EQ(r.code, 2);
}

}  // namespace
}  // namespace kes::testing
