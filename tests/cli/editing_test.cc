// Editing through the tool with the table's index list kept current, the
// output formats, several files at once, and the command line's own help.
#include "cli/cli_fixture.h"

namespace kes::testing {
namespace {

// Edits small tables through the executable and compares what it prints and stores, often down to
// the exact text. MakeListed builds a table with two listed indexes, and Found boils the output of
// find down to record numbers, so that a test can look up a key after an edit. Step and case
// tables run their rows in order on the same files. Run hands back whatever exit code came, while
// Ok also fails the test unless it is 0.
class KesdbEdit : public KesdbCli {
 protected:
  // people.dbf with two listed indexes: a unique one on ID, one on NAME.
  void MakeListed() {
    Ok({"create", "people.dbf", "--field", "ID:N:5", "--field", "NAME:C:16", "--field", "NOTE:M"});
    Put("p.csv", "ID,NAME,NOTE\n1,Ada,first\n2,Grace,\n3,Ada,third\n");
    Ok({"import", "people.dbf", "p.csv"});
    // Made without --recno-order, this index refuses a second record with the same key, which the
    // refused steps with ID 2 and ID 3 rely on.
    Ok({"index", "create", "id.ix4", "--on", "people.dbf", "--expr", "ID", "--type", "s32"});
    Ok({"index", "create", "name.ix4", "--on", "people.dbf", "--expr", "UPPER(NAME)",
        "--recno-order"});
  }
  // The record numbers find prints, as "1 3".
  std::string Found(const std::string& index, const std::string& key) {
    // Run and not Ok, because find ends with code 1 when no record matches, and some steps expect
    // just that.
    const Result r =
        Run({"find", "people.dbf", index, key, "--format", "csv", "--fields", "_recno"});
    std::string out;
    // The first line break ends the header, and each value lies between two breaks. In
    // "_recno\r\n1\r\n3\r\n" they are at 6, 9 and 12: two passes take "1" and "3", and the third
    // finds no further break and stops.
    for (size_t at = r.out.find("\r\n"); at != std::string::npos;) {
      const size_t next = r.out.find("\r\n", at + 2);
      if (next == std::string::npos) break;
      out += (out.empty() ? "" : " ") + r.out.substr(at + 2, next - at - 2);
      at = next;
    }
    return out;
  }
};

TEST_F(KesdbEdit, EditsKeepEveryListedIndexCurrent) {
  MakeListed();
  EXPECT_EQ(Get("people.kix"), "id.ix4\nname.ix4\n");
  EXPECT_EQ(Ok({"index", "list", "people.dbf"}).out, "id.ix4\nname.ix4\n");
  EXPECT_NE(Ok({"info", "people.dbf"}).out.find("index          name.ix4"), std::string::npos);
  struct Step {
    std::vector<std::string> args;
    int code;
    const char* index;
    const char* key;
    const char* found;
  };
  // Each row builds on the ones before it. The first append makes record 4 a third Ada; the second
  // append and the ID=3 update collide with IDs already there, so the old keys must still be
  // found. Deleting by key takes both remaining Adas, 3 and 4. The last row leaves 1 and 2
  // deleted, which the pack below counts on.
  const std::vector<Step> steps = {
      {{"append", "people.dbf", "ID=4", "NAME=ada", "NOTE=fourth"}, 0, "name.ix4", "ADA", "1 3 4"},
      {{"append", "people.dbf", "ID=2", "NAME=Twin"}, 2, "id.ix4", "2", "2"},
      {{"update", "people.dbf", "1", "NAME=Zed"}, 0, "name.ix4", "ada", "3 4"},
      {{"update", "people.dbf", "4", "ID=3"}, 2, "id.ix4", "4", "4"},
      {{"update", "people.dbf", "4", "ID=40", "NOTE=changed"}, 0, "id.ix4", "40", "4"},
      {{"delete", "people.dbf", "--index", "name.ix4", "--key", "ada"}, 0, "name.ix4", "ada", ""},
      {{"undelete", "people.dbf", "3", "4"}, 0, "name.ix4", "ada", "3 4"},
      {{"delete", "people.dbf", "2", "1"}, 0, "id.ix4", "2", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[0] + " " + s.args[2]);
    const Result r = Run(s.args);
    EXPECT_EQ(r.code, s.code) << r.err;
    EXPECT_EQ(Found(s.index, s.key), s.found);
    // No index is named here, so the count of 2 comes from the list. Refused edits are checked
    // too, since a half-done one could leave index and table out of step.
    const Result check = Run({"check", "people.dbf"});
    EXPECT_EQ(check.code, 0) << check.out;
    EXPECT_NE(check.out.find("and 2 indexes checked"), std::string::npos) << check.out;
  }
  EXPECT_EQ(Ok({"memo", "get", "people.dbf", "4", "NOTE"}).out, "changed");
  // A refused append left no record behind.
  EXPECT_EQ(Ok({"export", "people.dbf", "--deleted", "include", "--fields", "ID"}).out,
            "ID\r\n1\r\n2\r\n3\r\n40\r\n");
  // pack rebuilds the listed indexes without being told.
  Ok({"pack", "people.dbf"});
  EXPECT_EQ(Ok({"check", "people.dbf"}).code, 0);
  // With records 1 and 2 gone, the old 3 and 4 have moved up, and the rebuilt index must hold the
  // new numbers.
  EXPECT_EQ(Found("name.ix4", "ada"), "1 2");
  // A listed index that is gone stops an import before it adds a row.
  std::remove(File("id.ix4").c_str());
  const Result r = Run({"import", "people.dbf", "p.csv"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("names id.ix4, which does not exist"), std::string::npos) << r.err;
  EXPECT_EQ(Ok({"export", "people.dbf", "--fields", "ID"}).out, "ID\r\n3\r\n40\r\n");
}

TEST_F(KesdbEdit, OutputFormatsShowWholeValues) {
  Ok({"create", "f.dbf", "--field", "NAME:C:30", "--field", "AGE:N:3"});
  // ë takes two bytes in UTF-8 but one column, so padding counted in bytes would put the Zoë rows
  // one column out.
  Put("f.csv", "NAME,AGE\nZoë,7\nA rather long name indeed,102\n");
  Ok({"import", "f.dbf", "f.csv"});
  struct Case {
    const char* format;
    const char* out;
  };
  // Columns are as wide as their longest value, 25 here, not the 30 of the field. AGE is set to
  // the right in table and box, and line pads the names instead.
  const Case cases[] = {
      {"table",
       "NAME                       AGE\n"
       "-------------------------  ---\n"
       "Zoë                          7\n"
       "A rather long name indeed  102\n"},
      {"markdown",
       "| NAME                      | AGE |\n"
       "|---------------------------|-----|\n"
       "| Zoë                       | 7   |\n"
       "| A rather long name indeed | 102 |\n"},
      {"box",
       "┌───────────────────────────┬─────┐\n"
       "│ NAME                      │ AGE │\n"
       "├───────────────────────────┼─────┤\n"
       "│ Zoë                       │   7 │\n"
       "│ A rather long name indeed │ 102 │\n"
       "└───────────────────────────┴─────┘\n"},
      {"line", "NAME = Zoë\n AGE = 7\n\nNAME = A rather long name indeed\n AGE = 102\n"},
      {"csv", "NAME,AGE\r\nZoë,7\r\nA rather long name indeed,102\r\n"},
      {"json",
       "[\n  {\"NAME\": \"Zoë\", \"AGE\": 7, \"_deleted\": false},\n"
       "  {\"NAME\": \"A rather long name indeed\", \"AGE\": 102, \"_deleted\": false}\n]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Ok({"export", "f.dbf", "--format", c.format}).out, c.out);
  }
  Ok({"export", "f.dbf", "--format", "csv", "--fields", "AGE,_recno", "--output", "o.csv"});
  EXPECT_EQ(Get("o.csv"), "AGE,_recno\r\n7,1\r\n102,2\r\n");
  const Result r = Run({"export", "f.dbf", "--fields", "NOPE"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no field NOPE"), std::string::npos);
}

TEST_F(KesdbEdit, SeveralFilesAtOnce) {
  MakeListed();
  Ok({"create", "b.dbf", "--field", "X:C:2"});
  Result r = Ok({"info", "people.dbf", "b.dbf", "id.ix4"});
  EXPECT_NE(r.out.find("people.dbf: data file"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("b.dbf: data file"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("id.ix4: index file"), std::string::npos) << r.out;
  r = Ok({"check", "people.dbf", "b.dbf"});
  EXPECT_NE(r.out.find("ok: b.dbf checked"), std::string::npos) << r.out;
  // Octal 011 puts 9 into byte 4, the low byte of the record count, although b.dbf holds no
  // records. Without conv=notrunc dd would cut off the rest of the file.
  ASSERT_TRUE(Shell("cd " + Quote(dir_.path()) +
                    " && printf '\\011' | dd of=b.dbf bs=1 seek=4 conv=notrunc 2>/dev/null"));
  r = Run({"check", "people.dbf", "b.dbf"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("ok: people.dbf and 2 indexes checked"), std::string::npos) << r.out;
}

TEST_F(KesdbEdit, SortWritesNewFilesUnderTheirOwnNames) {
  MakeListed();
  ASSERT_TRUE(Shell("mkdir -p " + Quote(File("v1.2"))));
  // The dot is in the directory and the target has no extension, so a memo name made by cutting at
  // the last dot would land beside the directory as v1.DBT.
  Result r = Run({"sort", "people.dbf", "name.ix4", "v1.2/sorted"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(FileExists(File("v1.2/sorted.DBT")));
  EXPECT_FALSE(FileExists(File("v1.DBT")));
  // Sorted by name the old records come as 1, 3, 2, so the new record 2 carries the note of the
  // old 3.
  EXPECT_EQ(Ok({"memo", "get", "v1.2/sorted", "2", "NOTE"}).out, "third");
  r = Run({"sort", "people.dbf", "name.ix4", "v1.2/sorted"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("exists"), std::string::npos);
}

TEST_F(KesdbEdit, MemoTextIsConvertedUnlessRaw) {
  Ok({"create", "m.dbf", "--field", "NOTE:M", "--codepage", "1252"});
  Put("m.csv", "NOTE\nx\n");
  Ok({"import", "m.dbf", "m.csv"});
  Ok({"memo", "set", "m.dbf", "1", "NOTE"}, "café €");
  EXPECT_EQ(Ok({"memo", "get", "m.dbf", "1", "NOTE"}).out, "café €");
  EXPECT_EQ(Ok({"memo", "get", "m.dbf", "1", "NOTE", "--raw"}).out, "caf\xE9 \x80");
  // 0xFC alone is not valid UTF-8 but is ü in code page 1252, so reading it back converted shows
  // that --raw stored the byte untouched.
  Ok({"memo", "set", "m.dbf", "1", "NOTE", "--raw"}, "\xFC");
  EXPECT_EQ(Ok({"memo", "get", "m.dbf", "1", "NOTE"}).out, "ü");
  EXPECT_EQ(Ok({"check", "m.dbf"}).code, 0);
}

// A file that names no code page: a .cpg file beside it (as GDAL writes
// one) says which, else the tool warns when the text looks like UTF-8.
TEST_F(KesdbEdit, CodePageFromACpgFileOrAWarning) {
  Ok({"create", "u.dbf", "--field", "NAME:C:10"});
  // Byte 29 of the header names the code page; zero there means none is given.
  ASSERT_TRUE(Shell("cd " + Quote(dir_.path()) +
                    " && printf '\\000' | dd of=u.dbf bs=1 seek=29 conv=notrunc 2>/dev/null"));
  Put("u.csv", "NAME\nZoë\n");
  Ok({"import", "u.dbf", "u.csv", "--codepage", "65001"});
  Result r = Ok({"export", "u.dbf"});
  EXPECT_NE(r.err.find("--codepage"), std::string::npos) << r.err;
  EXPECT_EQ(Ok({"export", "u.dbf", "--quiet"}).err, "");
  struct Case {
    const char* cpg;
    const char* out;
  };
  // Zoë was stored as UTF-8, with ë as C3 AB. Read as a single-byte page these come out as Ã and
  // «, so the output shows which page each spelling chose.
  const Case cases[] = {{"UTF-8\n", "NAME\r\nZoë\r\n"},
                        {"utf8", "NAME\r\nZoë\r\n"},
                        {"1252", "NAME\r\nZoÃ«\r\n"},
                        {"ANSI 1252", "NAME\r\nZoÃ«\r\n"},
                        {"ISO-8859-1", "NAME\r\nZoÃ«\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpg);
    Put("u.cpg", c.cpg);
    r = Ok({"export", "u.dbf"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // u.cpg still holds ISO-8859-1 from the last case, so the option is shown to win over the file.
  EXPECT_EQ(Ok({"export", "u.dbf", "--codepage", "65001"}).out, "NAME\r\nZoë\r\n");
}

TEST_F(KesdbEdit, HelpListsTheCommands) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{"help"}, 0, "  index create"},
      {{"no-such-command"}, 2, "  memo get"},
      {{}, 2, "  append"},
      {{"index", "--help"}, 0, "kesdb index create --help"},
      {{"index", "create", "--help"}, 0, "DESCEND(field)"},
      {{"--version"}, 0, "(library "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace kes::testing
