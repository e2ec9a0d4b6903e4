// End-to-end tests of the kesdb tool: the built executable run on small
// files in a fresh directory, its exit code, output and the files it leaves
// checked. Third-party readers (python3-dbfread, Perl's XBase) are used
// where installed and the tests that need them skip otherwise.
#include "cli/cli_fixture.h"

namespace kes::testing {
namespace {

// Takes small tables through the tool's commands and checks exit codes, printed text and the bytes
// on disk: 0 for success, 1 when find has no match or check finds problems, 2 for a command that
// failed. Several tests start from the five people of MakePeople, whose names and ages fix the
// expected orders, and some damage the files with shell commands before calling check and repair.
// JSON output and a dBASE file also go through Python or Perl as a second opinion; where those are
// not installed, the parts that need them are left out.
TEST_F(KesdbCli, EveryCommandHasHelpWithExamples) {
  for (const std::vector<std::string>& c :
       std::vector<std::vector<std::string>>{{"info"},
                                             {"create"},
                                             {"index", "create"},
                                             {"import"},
                                             {"export"},
                                             {"find"},
                                             {"scan"},
                                             {"check"},
                                             {"repair"},
                                             {"reindex"},
                                             {"pack"},
                                             {"sort"},
                                             {"memo", "get"},
                                             {"memo", "set"},
                                             {"delete"},
                                             {"undelete"},
                                             {"demo"}}) {
    std::vector<std::string> args = c;
    args.push_back("--help");
    Result r = Run(args);
    EXPECT_EQ(r.code, 0) << c[0];
    EXPECT_NE(r.out.find("Examples:"), std::string::npos) << c[0] << r.out;
  }
  Result r = Run({"no-such-command"});
  EXPECT_EQ(r.code, 2);
  r = Run({"info", "missing.dbf"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("missing.dbf"), std::string::npos) << r.err;
  // The 2 in this text is the system's error number for a file not found, apart from the exit code
  // 2 above.
  EXPECT_NE(r.err.find("code 2 ERROR_FILE_NOT_FOUND (file not found)"), std::string::npos) << r.err;
}

TEST_F(KesdbCli, HappyPaths) {
  // The steps below share this one table and follow each other, so an edit made in one shows in
  // the next.
  MakePeople();
  Result r = Ok({"info", "people.dbf"});
  EXPECT_NE(r.out.find("records        5"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE"), std::string::npos);
  r = Ok({"info", "name.ix4"});
  EXPECT_NE(r.out.find("UPPER(NAME)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("keys            5"), std::string::npos) << r.out;
  r = Ok({"info", "people.DBT"});
  EXPECT_NE(r.out.find("memo file"), std::string::npos) << r.out;

  // The lower-case key matches because the index is on UPPER(NAME) and the key is compared in
  // capitals as well.
  r = Ok({"find", "people.dbf", "name.ix4", "marie curie"});
  EXPECT_NE(r.out.find("Marie Curie"), std::string::npos) << r.out;
  r = Run({"find", "people.dbf", "name.ix4", "nobody"});
  EXPECT_EQ(r.code, 1);
  // Nobody is 40. The ages in order are 29, 35, 41, 52 and 66, so --ge lands on 41, Zoe, and --le
  // below on 35, Bjorn.
  r = Ok({"find", "people.dbf", "age.ix4", "40", "--ge"});
  EXPECT_NE(r.out.find("Zoe Keller"), std::string::npos) << r.out;
  r = Ok({"find", "people.dbf", "age.ix4", "40", "--le"});
  EXPECT_NE(r.out.find("Bjorn Berg"), std::string::npos) << r.out;

  r = Ok({"scan", "people.dbf", "name.ix4", "--limit", "2"});
  // By UPPER(NAME) adam comes before Bjorn; by raw bytes the lower-case names would come after the
  // capitals.
  EXPECT_LT(r.out.find("adam Smith"), r.out.find("Bjorn Berg")) << r.out;
  EXPECT_EQ(r.out.find("Marie"), std::string::npos) << r.out;
  r = Ok({"scan", "people.dbf", "age.ix4", "--reverse", "--limit", "1"});
  EXPECT_NE(r.out.find("Marie Curie"), std::string::npos) << r.out;

  // The bounds are compared with index keys: ADAM SMITH lies before B and ZOE KELLER after N,
  // which leaves three rows in index order.
  r = Ok({"export", "people.dbf", "--index", "name.ix4", "--from", "B", "--to", "N"});
  EXPECT_EQ(
      r.out,
      "NAME,CITY,AGE,NOTE\r\nBjorn Berg,Oslo,35,\r\neve Adams,Boston,52,\"say \"\"hi\"\"\"\r\n"
      "Marie Curie,Paris,66,\"two\nlines\"\r\n");
  r = Ok({"export", "people.dbf", "--format", "table"});
  EXPECT_NE(r.out.find("Zürich"), std::string::npos) << r.out;

  // Memo values in and out.
  Put("note.txt", "a new note\nwith two lines");
  Ok({"memo", "set", "people.dbf", "2", "NOTE", "note.txt"});
  r = Ok({"memo", "get", "people.dbf", "2", "NOTE"});
  EXPECT_EQ(r.out, "a new note\nwith two lines");
  // Without a file argument the value is read from standard input.
  Ok({"memo", "set", "people.dbf", "2", "NOTE"}, "from stdin");
  EXPECT_EQ(Ok({"memo", "get", "people.dbf", "2", "NOTE"}).out, "from stdin");

  // Deleted records.
  Ok({"delete", "people.dbf", "3"});
  r = Ok({"export", "people.dbf", "--deleted", "only"});
  EXPECT_EQ(r.out, "NAME,CITY,AGE,NOTE\r\nMarie Curie,Paris,66,\"two\nlines\"\r\n");
  r = Ok({"export", "people.dbf"});
  EXPECT_EQ(r.out.find("Marie"), std::string::npos);
  // The key of a deleted record stays in the index, so a scan can still show the record when
  // asked.
  r = Ok({"scan", "people.dbf", "name.ix4", "--deleted", "include"});
  EXPECT_NE(r.out.find("Marie"), std::string::npos);
  Ok({"undelete", "people.dbf", "3"});
  EXPECT_NE(Ok({"export", "people.dbf"}).out.find("Marie"), std::string::npos);

  // Maintenance.
  r = Ok({"check", "people.dbf", "name.ix4", "age.ix4"});
  EXPECT_NE(r.out.find("ok:"), std::string::npos) << r.out;
  Ok({"reindex", "name.ix4", "--on", "people.dbf"});
  r = Ok({"repair", "people.dbf", "name.ix4"});
  EXPECT_NE(r.out.find("nothing changed"), std::string::npos) << r.out;

  Ok({"sort", "people.dbf", "name.ix4", "sorted.dbf"});
  r = Ok({"export", "sorted.dbf"});
  EXPECT_LT(r.out.find("adam Smith"), r.out.find("Zoe Keller")) << r.out;
  EXPECT_NE(r.out.find("say \"\"hi\"\""), std::string::npos) << r.out;
  Ok({"delete", "people.dbf", "1"});
  // Packing renumbers: without Zoe, records 2 to 5 become 1 to 4. Both indexes are named so that
  // they are rebuilt, and the check below would fail on a key that kept an old number.
  Ok({"pack", "people.dbf", "--index", "name.ix4", "--index", "age.ix4"});
  EXPECT_EQ(Ok({"export", "people.dbf"}).out.find("Zoe"), std::string::npos);
  Ok({"check", "people.dbf", "name.ix4", "age.ix4"});
}

TEST_F(KesdbCli, ReadingChangesNoByte) {
  MakePeople();
  // Whole files are kept, so a change to any byte, the header included, would show.
  const auto data = ReadWholeFile(File("people.dbf"));
  const auto index = ReadWholeFile(File("name.ix4"));
  Ok({"info", "name.ix4"});
  Ok({"find", "people.dbf", "name.ix4", "eve adams"});
  Ok({"scan", "people.dbf", "name.ix4"});
  Ok({"export", "people.dbf", "--index", "name.ix4", "--format", "json"});
  Ok({"check", "people.dbf", "name.ix4"});
  EXPECT_EQ(data, ReadWholeFile(File("people.dbf")));
  EXPECT_EQ(index, ReadWholeFile(File("name.ix4")));
}

// Each kind of damage check must name, and the repair that undoes it.
TEST_F(KesdbCli, CheckFindsInjectedDamageAndPassesAfterRepair) {
  // The byte numbers in the commands follow from the sizes given below: five records end at 161 +
  // 5 * 46 = 391, before the end byte. Cutting at 366 leaves four records and 21 bytes of the
  // fifth. Cutting at 345 leaves exactly four, after which the count and the end byte are set to
  // match, so that only the index is wrong. Moving people.kix away keeps import from adding a key
  // for record 6.
  struct Case {
    const char* what;
    const char* damage;  // a shell command run in the directory
    const char* found;   // text the check must print
    std::vector<std::string> repair;
  };
  // people.dbf: header 32 * 4 + 33 = 161 bytes, records of 46 bytes.
  const std::vector<Case> cases = {
      {"wrong record count",
       "printf '\\003' | dd of=people.dbf bs=1 seek=4 conv=notrunc 2>/dev/null",
       "the file holds 5 whole records but the header counts 3",
       {"repair", "people.dbf", "name.ix4"}},
      {"truncated file",
       "truncate -s 366 people.dbf",
       "the header counts 5 records",
       {"repair", "people.dbf", "name.ix4"}},
      {"missing key",
       "printf 'NAME,CITY,AGE,NOTE\\nNew One,Rome,1,\\n' > more.csv && mv people.kix kix && "
       "$KESDB import people.dbf more.csv >/dev/null && mv kix people.kix",
       "no key for record 6",
       {"reindex", "name.ix4", "--on", "people.dbf"}},
      {"extra key",
       "truncate -s 345 people.dbf && printf '\\004' | dd of=people.dbf bs=1 seek=4 "
       "conv=notrunc 2>/dev/null && printf '\\032' >> people.dbf",
       "a key for record 5, but the data file holds 4 records",
       {"reindex", "name.ix4", "--on", "people.dbf"}},
      {"out-of-order node",
       // Node 1 (the only node): swap the first two 28-byte entries.
       "dd if=name.ix4 of=e0 bs=1 skip=1029 count=28 2>/dev/null && dd if=name.ix4 of=e1 bs=1 "
       "skip=1057 count=28 2>/dev/null && dd if=e1 of=name.ix4 bs=1 seek=1029 conv=notrunc "
       "2>/dev/null && dd if=e0 of=name.ix4 bs=1 seek=1057 conv=notrunc 2>/dev/null",
       "out of order",
       {"reindex", "name.ix4", "--on", "people.dbf"}},
      {"looping memo chain",
       // Free two values (blocks 1 and 2), then point the chain's last
       // area back at its first.
       "echo -n | $KESDB memo set people.dbf 1 NOTE >/dev/null && echo -n | $KESDB memo set "
       "people.dbf 3 NOTE >/dev/null && printf '\\002' | dd of=people.DBT bs=1 seek=512 "
       "conv=notrunc 2>/dev/null",
       "the free chain loops back",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files of the case before are removed so that damage does not carry over. A left-over
    // people.kix would list indexes not yet made, and import refuses when a listed index is
    // missing.
    for (const char* f :
         {"people.dbf", "people.DBT", "name.ix4", "age.ix4", "more.csv", "people.kix"}) {
      std::remove(File(f).c_str());
    }
    MakePeople();
    // KESDB is set for the damage commands that call the tool. The steps are joined with &&, so a
    // failing one stops the test here instead of letting check run on undamaged files.
    ASSERT_TRUE(
        Shell("cd " + Quote(dir_.path()) + " && KESDB=" + Quote(tool_) + " && " + c.damage));
    Result r = Run({"check", "people.dbf", "name.ix4"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.found), std::string::npos) << r.out;
    r = Run({"check", "people.dbf", "name.ix4", "--json"});
    EXPECT_EQ(r.code, 1);
    // Without Python only the parsing is left out; the exit code has been checked already.
    if (HavePython()) {
      Put("check.json", r.out);
      // Python exits with 0 only if the JSON parses, counts a problem and says it is not ok; a
      // parse error ends it with another code.
      EXPECT_TRUE(Shell("/usr/bin/python3 -c 'import json,sys; d=json.load(open(\"" +
                        File("check.json") +
                        "\")); sys.exit(0 if d[\"problem_count\"] > 0 and "
                        "not d[\"ok\"] else 1)'"))
          << r.out;
    }
    // The looping chain lists no repair, so that case ends once the damage has been found.
    if (c.repair.empty()) continue;
    r = Ok(c.repair);
    EXPECT_FALSE(r.out.empty());
    r = Run({"check", "people.dbf", "name.ix4"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  }
}

TEST_F(KesdbCli, RepairKeepsThePartialRecordAndSaysSo) {
  MakePeople();
  // Four whole records end at 161 + 4 * 46 = 345, so a file of 360 bytes keeps 15 bytes of the
  // fifth record, the size expected below.
  ASSERT_TRUE(Shell("cd " + Quote(dir_.path()) + " && truncate -s 360 people.dbf"));
  Result r = Ok({"repair", "people.dbf", "name.ix4", "age.ix4"});
  EXPECT_NE(r.out.find("saved in people.dbf.partial"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("record count 5 set to the 4 whole records"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cut off a partial record of 15 bytes"), std::string::npos) << r.out;
  EXPECT_EQ(Get("people.dbf.partial").size(), 15u);
  Ok({"check", "people.dbf", "name.ix4", "age.ix4"});
}

TEST_F(KesdbCli, CsvRoundTripWithQuotesCommasNewlinesAndHighBitBytes) {
  // Written the way export writes it: CRLF after each record, quotes only where a value needs them
  // (a leading blank counts), ISO dates, and nothing for a blank. That lets the output be compared
  // with the input as it is.
  const std::string csv =
      "NAME,NOTE,AMOUNT,DAY,OK\r\n"
      "\"Müller, Jörg\",\"line one\nline \"\"two\"\"\",12.50,2024-02-29,true\r\n"
      "Ærøskøbing,\" leading blank\",-0.25,,false\r\n"
      "\"a,b,c\",ñ ç é ß,100.00,1999-12-31,\r\n";
  Put("in.csv", csv);
  // With no --field the types are worked out from the values; two decimals must be found for
  // AMOUNT, or 12.50 and 100.00 would not come back unchanged.
  Ok({"import", "t.dbf", "in.csv", "--create"});
  Result r = Ok({"export", "t.dbf"});
  EXPECT_EQ(r.out, csv);
  // The stored bytes are code page 850 (language byte 0x02): ü is 0x81.
  const std::string data = Get("t.dbf");
  EXPECT_EQ(static_cast<uint8_t>(data[29]), 0x02);
  EXPECT_NE(data.find("M\x81ller"), std::string::npos);
  // Into an existing file, and in another code page.
  Ok({"create", "w.dbf", "--field", "NAME:C:20", "--codepage", "1252"});
  Put("w.csv", "NAME\r\nMüller €\r\n");
  Ok({"import", "w.dbf", "w.csv"});
  // In code page 1252 ü is 0xFC and € is 0x80. The escape ends before "ller", as l is no hex
  // digit.
  EXPECT_NE(Get("w.dbf").find("M\xFCller \x80"), std::string::npos);
  EXPECT_EQ(Ok({"export", "w.dbf"}).out, "NAME\r\nMüller €\r\n");
  // € has no place in code page 850.
  Ok({"create", "x.dbf", "--field", "NAME:C:20"});
  r = Run({"import", "x.dbf", "w.csv"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("row 2, field NAME"), std::string::npos) << r.err;
  Ok({"import", "x.dbf", "w.csv", "--lossy"});
  // One row only, so the refused import added none; --lossy then put ? in place of €.
  EXPECT_EQ(Ok({"export", "x.dbf"}).out, "NAME\r\nMüller ?\r\n");
}

TEST_F(KesdbCli, NumbersThatDoNotFitAreErrorsNamingRowAndField) {
  // N:3 holds three characters, and N:6:2 holds six with the sign and the point among them: -99.99
  // fits, 1234.50 needs seven.
  Ok({"create", "n.dbf", "--field", "QTY:N:3", "--field", "PRICE:N:6:2", "--field", "SMALL:3"});
  struct Case {
    const char* row;
    const char* error;
  };
  // 1.005 is refused rather than rounded to two decimals, and 40000 is beyond a signed 16-bit
  // number.
  const Case cases[] = {
      {"1000,1.00,1", "row 2, field QTY"}, {"1,1234.50,1", "row 2, field PRICE"},
      {"1,1.005,1", "row 2, field PRICE"}, {"1,1.00,40000", "row 2, field SMALL"},
      {"x,1.00,1", "row 2, field QTY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    Put("n.csv", std::string("QTY,PRICE,SMALL\n") + c.row + "\n");
    Result r = Run({"import", "n.dbf", "n.csv"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  Put("n.csv", "QTY,PRICE,SMALL\n999,-99.99,-32768\n");
  Ok({"import", "n.dbf", "n.csv"});
  // The single row also shows that none of the refused imports left anything in the table.
  EXPECT_EQ(Ok({"export", "n.dbf"}).out, "QTY,PRICE,SMALL\r\n999,-99.99,-32768\r\n");
}

TEST_F(KesdbCli, JsonParsesBack) {
  if (!HavePython()) GTEST_SKIP() << "python3 not installed";
  MakePeople();
  struct Case {
    std::vector<std::string> args;
    const char* test;  // Python expression over d
  };
  // The expressions test types as well as values: ages and record numbers are numbers, and an
  // empty memo is null. The scan comes in age order, which makes d[2] Zoe at 41.
  const std::vector<Case> cases = {
      {{"info", "people.dbf", "--json"}, "d['records'] == 5 and d['fields'][0]['name'] == 'NAME'"},
      {{"info", "name.ix4", "--json"}, "d['keys'] == 5 and d['expression'] == 'UPPER(NAME)'"},
      {{"find", "people.dbf", "name.ix4", "zoe keller", "--json"},
       "d[0]['CITY'] == 'Zürich' and d[0]['AGE'] == 41 and d[0]['_recno'] == 1"},
      {{"scan", "people.dbf", "age.ix4", "--json"},
       "[r['AGE'] for r in d] == [29, 35, 41, 52, 66] and d[2]['NOTE'] == 'first, with comma'"},
      {{"export", "people.dbf", "--format", "json"},
       "len(d) == 5 and d[1]['NOTE'] is None and d[4]['NOTE'] == 'say \"hi\"'"},
      {{"check", "people.dbf", "name.ix4", "--json"}, "d['ok'] and d['problem_count'] == 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Result r = Ok(c.args);
    Put("out.json", r.out);
    // A script file lets the expressions keep their single quotes without shell quoting. The
    // encoding is given because Python's default can depend on the locale, which could spoil the
    // comparison with Zürich.
    const std::string script =
        "import json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "sys.exit(0 if (" +
        std::string(c.test) + ") else 1)\n";
    Put("t.py", script);
    EXPECT_TRUE(Shell("/usr/bin/python3 " + Quote(File("t.py")) + " " + Quote(File("out.json"))))
        << r.out;
  }
}

// A file written by Perl's XBase: the tool's CSV must agree with what
// python3-dbfread reads from it, and the memo values with what XBase reads.
TEST_F(KesdbCli, ExportAgreesWithThirdPartyReaders) {
  if (std::system("perl -MXBase -e 1 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "libdbd-xbase-perl not installed";
  }
  // The records cover a memo with a line break, no memo at all, and one of 600 letters, longer
  // than 512 bytes, besides a comma and a quote mark that the CSV has to escape.
  Put("make.pl",
      "use XBase;\n"
      "my $t = XBase->create(name => $ARGV[0], field_names => ['ID', 'NAME', 'PRICE', 'DAY', "
      "'OK', 'NOTE'],\n"
      "  field_types => ['N', 'C', 'N', 'D', 'L', 'M'], field_lengths => [5, 12, 8, 8, 1, 10],\n"
      "  field_decimals => [0, 0, 2, 0, 0, 0], version => 4) or die XBase->errstr;\n"
      "$t->set_record(0, 1, 'apple', 1.5, '20240131', 1, \"memo one\\nsecond line\") or die;\n"
      "$t->set_record(1, 2, 'pear, ripe', -20.25, '19991231', 0, undef) or die;\n"
      "$t->set_record(2, 3, 'quote\"d', 0, '20000229', 1, 'x' x 600) or die;\n"
      "$t->close;\n");
  ASSERT_TRUE(Shell("cd " + Quote(dir_.path()) + " && perl make.pl theirs.dbf"));
  Result r = Ok({"export", "theirs.dbf"});
  // Memo values: as XBase reads them.
  Put("memo.pl",
      "use XBase;\nmy $t = XBase->new($ARGV[0]) or die;\n"
      "for my $i (0 .. $t->last_record) { my @r = $t->get_record($i, 'NOTE'); "
      "print defined $r[1] ? $r[1] : '', \"\\x00\"; }\n");
  // A zero byte ends each memo in the output, since the values can have line breaks of their own.
  ASSERT_TRUE(Shell("cd " + Quote(dir_.path()) + " && perl memo.pl theirs.dbf > memo.out"));
  const std::string memos = Get("memo.out");
  EXPECT_NE(r.out.find("\"memo one\nsecond line\""), std::string::npos) << r.out;
  EXPECT_NE(memos.find("memo one\nsecond line"), std::string::npos);
  EXPECT_NE(r.out.find(std::string(600, 'x')), std::string::npos);
  // The skip comes only here, so the checks against XBase have already been made.
  if (std::system("/usr/bin/python3 -c 'import dbfread' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-dbfread not installed";
  }
  // dbfread's values, in the tool's CSV conventions (dates ISO, logicals
  // true/false, blanks empty, numbers as stored in the field's decimals).
  // dbfread takes a dBASE IV memo's length field as the value's size and
  // so returns the 8 header bytes' worth of zeros after it; they are
  // dropped here (XBase and the tool agree on the value).
  Put("read.py",
      "import csv, sys, io\n"
      "from dbfread import DBF\n"
      "t = DBF(sys.argv[1], encoding='cp850')\n"
      "out = io.StringIO(newline='')\n"
      "w = csv.writer(out, lineterminator='\\r\\n')\n"
      "w.writerow(t.field_names)\n"
      "dec = {f.name: f.decimal_count for f in t.fields}\n"
      "def text(name, v):\n"
      "    if v is None: return ''\n"
      "    if isinstance(v, str): v = v.rstrip('\\x00')\n"
      "    if isinstance(v, bool): return 'true' if v else 'false'\n"
      "    if isinstance(v, (int, float)) and not isinstance(v, bool):\n"
      "        return ('%.' + str(dec[name]) + 'f') % v\n"
      "    return str(v)\n"
      "for rec in t:\n"
      "    w.writerow([text(k, v) for k, v in rec.items()])\n"
      "sys.stdout.write(out.getvalue())\n");
  ASSERT_TRUE(Shell("cd " + Quote(dir_.path()) +
                    " && /usr/bin/python3 -W ignore read.py theirs.dbf > theirs.csv"));
  EXPECT_EQ(r.out, Get("theirs.csv"));
}

TEST_F(KesdbCli, DemoRunsSmall) {
  Result r = Ok({"demo", "demo", "--records", "2000"});
  EXPECT_NE(r.out.find("ok: demo/customers.dbf and 2 indexes checked"), std::string::npos) << r.out;
  // The times differ from run to run, so only the unit is looked for.
  EXPECT_NE(r.out.find(" ms"), std::string::npos);
}

}  // namespace
}  // namespace kes::testing
