// Files written by other programs, as those programs leave them: a dBASE
// III table with its memo file, a Visual FoxPro table (backlink area, B
// doubles, I integers, T date-times, no end-of-file byte), FoxPro and
// Visual FoxPro tables with their .fpt memo files. The tool's
// answers are compared with fixed values and with dbfread's on the same
// bytes.
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"

namespace kes::testing {
namespace {

struct FieldSketch {
  const char* name;
  char type;
  uint8_t length;
};

void PutLE(std::string* s, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}

std::string LE(uint64_t v, int bytes) {
  std::string s(static_cast<size_t>(bytes), '\0');
  PutLE(&s, 0, v, bytes);
  return s;
}

// The bytes of a data file: header, descriptors, 0x0D, `backlink` zero
// bytes, the records (deletion mark included) and, with `eof`, 0x1A.
std::string DataImage(uint8_t version, uint8_t language, const std::vector<FieldSketch>& fields,
                      uint32_t backlink, const std::vector<std::string>& records, bool eof) {
  uint32_t record_length = 1;
  for (const FieldSketch& f : fields) record_length += f.length;
  const uint32_t header_length = 32 + 32 * static_cast<uint32_t>(fields.size()) + 1 + backlink;
  std::string s(32, '\0');
  s[0] = static_cast<char>(version);
  s[1] = 126;
  s[2] = 12;
  s[3] = 17;
  PutLE(&s, 4, records.size(), 4);
  PutLE(&s, 8, header_length, 2);
  PutLE(&s, 10, record_length, 2);
  s[29] = static_cast<char>(language);
  uint32_t offset = 1;
  for (const FieldSketch& f : fields) {
    std::string d(32, '\0');
    std::memcpy(d.data(), f.name, std::strlen(f.name));
    d[11] = f.type;
    PutLE(&d, 12, offset, 4);  // Visual FoxPro keeps the offset here
    d[16] = static_cast<char>(f.length);
    s += d;
    offset += f.length;
  }
  s += '\r';
  s += std::string(backlink, '\0');
  for (const std::string& r : records) {
    EXPECT_EQ(r.size(), record_length);
    s += r;
  }
  if (eof) s += '\x1A';
  return s;
}

std::string Pad(const std::string& text, size_t width) {
  return text + std::string(width - text.size(), ' ');
}

class OtherWriters : public KesdbCli {
 protected:
  // NAME C10, NOTE M10; three records whose memo values sit in blocks 1,
  // 2-3 (700 bytes) and none. The memo file is laid out as dBASE III
  // writes it: 512-byte blocks, block 0 the header (next free block, then
  // version 3 at byte 16), values ended by 0x1A 0x1A.
  void MakeDbase3() {
    const std::vector<FieldSketch> fields = {{"NAME", 'C', 10}, {"NOTE", 'M', 10}};
    const std::vector<std::string> records = {" " + Pad("Ada", 10) + "         1",
                                              " " + Pad("Bob", 10) + "         2",
                                              " " + Pad("Cy", 10) + "          "};
    Put("old.dbf", DataImage(0x83, 0, fields, 0, records, true));
    std::string memo(512, '\0');
    memo[0] = 4;
    memo[16] = 3;
    auto value = [&](const std::string& text) {
      std::string block = text + "\x1A\x1A";
      block.resize((block.size() + 511) / 512 * 512, '\0');
      memo += block;
    };
    value("first note");
    value(std::string(700, 'x'));
    Put("old.dbt", memo);
  }

  // NAME C10, AMT B (double), N I, WHEN T, BORN D, PRICE Y, with the
  // 263-byte backlink and no end-of-file byte, as python-dbf writes them.
  void MakeVisualFoxPro() {
    const std::vector<FieldSketch> fields = {{"NAME", 'C', 10}, {"AMT", 'B', 8},
                                             {"N", 'I', 4},     {"WHEN", 'T', 8},
                                             {"BORN", 'D', 8},  {"PRICE", 'Y', 8}};
    auto dbl = [](double d) {
      uint64_t bits = 0;
      std::memcpy(&bits, &d, 8);
      return LE(bits, 8);
    };
    // 2020-02-29 is Julian day 2458909; 13:45:06 is 49506000 ms.
    const std::string first = " " + Pad("Ada", 10) + dbl(-1.5) + LE(static_cast<uint32_t>(-7), 4) +
                              LE(2458909, 4) + LE(49506000, 4) + "18151210" + LE(125000, 8);
    const std::string second = " " + Pad("Zo\xEB", 10) + dbl(1e10) + LE(123456, 4) +
                               std::string(8, '\0') + std::string(8, ' ') + LE(0, 8);
    Put("fox.dbf", DataImage(0x30, 0x03, fields, 263, {first, second}, false));
  }

  // NAME C10 and NOTE M, three records whose memo values sit in blocks 8
  // ("first note"), 9-10 (100 bytes, an accented letter last) and none, in
  // a .fpt file as FoxPro writes it: big-endian numbers, 64-byte blocks, a
  // 512-byte header (next free block, block size at bytes 6-7), each value
  // headed by its type (1: text) and length. Visual FoxPro (0x30) keeps the
  // block number as a 4-byte integer, FoxPro 2 (0xF5) as digits.
  void MakeFoxPro(uint8_t version) {
    const bool visual = version == 0x30;
    const uint8_t width = visual ? 4 : 10;
    auto ref = [&](uint32_t block) {
      if (visual) return LE(block, 4);
      return block == 0
                 ? std::string(10, ' ')
                 : Pad(std::string(), 10 - std::to_string(block).size()) + std::to_string(block);
    };
    const std::vector<FieldSketch> fields = {{"NAME", 'C', 10}, {"NOTE", 'M', width}};
    const std::vector<std::string> records = {
        " " + Pad("Ada", 10) + ref(8), " " + Pad("Bob", 10) + ref(9), " " + Pad("Cy", 10) + ref(0)};
    std::string data = DataImage(version, 0x03, fields, visual ? 263 : 0, records, true);
    if (visual) data[28] = 0x02;  // the table has a memo file
    Put("fox.dbf", data);
    auto be = [](uint32_t v, int bytes) {
      std::string s;
      for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
      return s;
    };
    std::string memo = be(11, 4) + std::string(2, '\0') + be(64, 2);
    memo.resize(512, '\0');
    auto value = [&](const std::string& text) {
      std::string block = be(1, 4) + be(static_cast<uint32_t>(text.size()), 4) + text;
      block.resize((block.size() + 63) / 64 * 64, '\0');
      memo += block;
    };
    value("first note");
    value(std::string(99, 'x') + "\xEB");
    Put("fox.FPT", memo);
  }

  // dbfread's records of `file` as JSON in the tool's conventions: dates
  // and date-times ISO, Decimal and float as numbers, blanks null.
  std::string DbfreadJson(const std::string& file) {
    Put("read.py",
        "import json, sys, datetime, decimal\n"
        "from dbfread import DBF\n"
        "def conv(v):\n"
        "    if isinstance(v, (datetime.datetime, datetime.date)): return v.isoformat()\n"
        "    if isinstance(v, (decimal.Decimal, int, float)) and not isinstance(v, bool):\n"
        "        return float(v)\n"
        "    return v\n"
        "t = DBF(sys.argv[1], encoding='cp1252', ignore_missing_memofile=True)\n"
        "print(json.dumps([{k: conv(v) for k, v in r.items()} for r in t], sort_keys=True))\n");
    Result r;
    EXPECT_TRUE(Shell("cd " + Quote(dir_.path()) + " && /usr/bin/python3 -W ignore read.py " +
                      Quote(file) + " > theirs.json"));
    return Get("theirs.json");
  }

  // The tool's JSON export of `file` in the same form (no _deleted).
  std::string ToolJson(const std::string& file) {
    Result r = Ok({"export", file, "--format", "json", "--output", "ours_raw.json"});
    Put("norm.py",
        "import json, sys\n"
        "rows = json.load(open(sys.argv[1]))\n"
        "for r in rows: r.pop('_deleted', None)\n"
        "rows = [{k: float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else v\n"
        "         for k, v in r.items()} for r in rows]\n"
        "print(json.dumps(rows, sort_keys=True))\n");
    EXPECT_TRUE(Shell("cd " + Quote(dir_.path()) +
                      " && /usr/bin/python3 norm.py ours_raw.json > ours.json"));
    return Get("ours.json");
  }
};

TEST_F(OtherWriters, Dbase3MemoValuesAreRead) {
  MakeDbase3();
  Result r = Ok({"export", "old.dbf", "--format", "csv"});
  EXPECT_EQ(r.out, "NAME,NOTE\r\nAda,first note\r\nBob," + std::string(700, 'x') + "\r\nCy,\r\n");
  EXPECT_EQ(Ok({"memo", "get", "old.dbf", "2", "NOTE"}).out, std::string(700, 'x'));
  Ok({"index", "create", "name.ix4", "--on", "old.dbf", "--expr", "NAME"});
  EXPECT_EQ(Ok({"scan", "old.dbf", "name.ix4", "--format", "csv", "--fields", "NOTE", "--from",
                "Ada", "--to", "Ada"})
                .out,
            "NOTE\r\nfirst note\r\n");
  r = Ok({"info", "old.dbf"});
  EXPECT_NE(r.out.find("dBASE III"), std::string::npos) << r.out;
  r = Run({"check", "old.dbf"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Its memo file is read, never written: a change is refused and leaves
  // every byte as it was.
  const std::string memo = Get("old.dbt");
  r = Run({"memo", "set", "old.dbf", "3", "NOTE"}, "new text");
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.err.find("DBE_READ_ONLY"), std::string::npos) << r.err;
  EXPECT_EQ(Get("old.dbt"), memo);
  if (!HaveDbfread()) GTEST_SKIP() << "python3-dbfread not installed";
  EXPECT_EQ(ToolJson("old.dbf"), DbfreadJson("old.dbf"));
}

TEST_F(OtherWriters, FoxProMemoValuesAreReadNeverWritten) {
  for (const uint8_t version : {uint8_t{0x30}, uint8_t{0xF5}}) {
    SCOPED_TRACE(version);
    MakeFoxPro(version);
    Result r = Ok({"export", "fox.dbf", "--format", "csv"});
    EXPECT_EQ(r.out,
              "NAME,NOTE\r\nAda,first note\r\nBob," + std::string(99, 'x') + "\xC3\xAB\r\nCy,\r\n");
    EXPECT_EQ(Ok({"memo", "get", "fox.dbf", "1", "NOTE"}).out, "first note");
    r = Ok({"info", "fox.dbf"});
    EXPECT_NE(r.out.find("fox.FPT (FoxPro's layout, read only)"), std::string::npos) << r.out;
    r = Run({"check", "fox.dbf"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string memo = Get("fox.FPT");
    r = Run({"memo", "set", "fox.dbf", "3", "NOTE"}, "new text");
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.err.find("DBE_READ_ONLY"), std::string::npos) << r.err;
    EXPECT_EQ(Get("fox.FPT"), memo);
    // A sorted copy takes its memo file along, under its own name.
    Ok({"index", "create", "name.ix4", "--on", "fox.dbf", "--expr", "NAME"});
    Ok({"sort", "fox.dbf", "name.ix4", "sorted.dbf"});
    EXPECT_EQ(Get("sorted.FPT"), memo);
    EXPECT_EQ(Ok({"memo", "get", "sorted.dbf", "2", "NOTE"}).out,
              std::string(99, 'x') + "\xC3\xAB");
    if (HaveDbfread()) {
      EXPECT_EQ(ToolJson("fox.dbf"), DbfreadJson("fox.dbf"));
    }
    ASSERT_TRUE(Shell("cd " + Quote(dir_.path()) + " && rm -f fox.* name.ix4 sorted.*"));
  }
}

// The same through a real writer: python-dbf makes a Visual FoxPro table
// with its .fpt (accents, a value over several blocks, an empty one), and
// the tool's export matches dbfread's reading of those files.
TEST_F(OtherWriters, AVisualFoxProTableOfPythonDbfExportsAsDbfreadReadsIt) {
  if (!HaveDbfread() || !Shell("/usr/bin/python3 -c 'import dbf' >/dev/null 2>&1")) {
    GTEST_SKIP() << "python3-dbf or python3-dbfread not installed";
  }
  Put("make.py",
      "import dbf\n"
      "t = dbf.Table('pdbf.dbf', 'name C(20); note M; amt B; n I', dbf_type='vfp',\n"
      "              codepage='cp1252')\n"
      "t.open(dbf.READ_WRITE)\n"
      "t.append(('Zo\\u00eb', 'first note, caf\\u00e9', -1.5, -7))\n"
      "t.append(('Bob', 'x' * 300, 2.25, 3))\n"
      "t.append(('Cy', '', 0.0, 0))\n"
      "t.close()\n");
  ASSERT_TRUE(Shell("cd " + Quote(dir_.path()) + " && /usr/bin/python3 make.py"));
  const Result r = Ok({"export", "pdbf.dbf", "--format", "csv"});
  EXPECT_NE(r.out.find("Zo\xC3\xAB,\"first note, caf\xC3\xA9\",-1.5,-7"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Bob," + std::string(300, 'x') + ",2.25,3"), std::string::npos) << r.out;
  EXPECT_EQ(ToolJson("pdbf.dbf"), DbfreadJson("pdbf.dbf"));
  EXPECT_EQ(Run({"check", "pdbf.dbf"}).code, 0);
  // python-dbf, like Visual FoxPro, keeps the year's last two digits.
  const std::string today = Ok({"info", "pdbf.dbf"}).out;
  EXPECT_EQ(today.find("last update    19"), std::string::npos) << today;
}

TEST_F(OtherWriters, VisualFoxProTablesAreDescribedExportedAndNotDamaged) {
  MakeVisualFoxPro();
  Result r = Ok({"info", "fox.dbf"});
  EXPECT_NE(r.out.find("Visual FoxPro"), std::string::npos) << r.out;
  for (const char* line : {"AMT        B    double", "N          I    int32",
                           "WHEN       T    datetime", "PRICE      Y    currency"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  r = Ok({"export", "fox.dbf", "--format", "csv"});
  EXPECT_EQ(r.out,
            "NAME,AMT,N,WHEN,BORN,PRICE\r\n"
            "Ada,-1.5,-7,2020-02-29T13:45:06,1815-12-10,12.5000\r\n"
            "Zo\xC3\xAB,10000000000,123456,,,0.0000\r\n");
  // No end-of-file byte: a note, and the check passes.
  r = Run({"check", "fox.dbf"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("note: no end-of-file byte"), std::string::npos) << r.out;
  if (!HaveDbfread()) GTEST_SKIP() << "python3-dbfread not installed";
  EXPECT_EQ(ToolJson("fox.dbf"), DbfreadJson("fox.dbf"));
}

TEST_F(OtherWriters, AMissingEndOfFileByteIsANote) {
  Ok({"create", "t.dbf", "--field", "NAME:C:5"});
  Ok({"append", "t.dbf", "NAME=abc"});
  std::string bytes = Get("t.dbf");
  ASSERT_EQ(bytes.back(), '\x1A');
  bytes.pop_back();
  Put("t.dbf", bytes);
  Result r = Run({"check", "t.dbf", "--json"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"note\": true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"ok\": true"), std::string::npos) << r.out;
  EXPECT_EQ(Ok({"export", "t.dbf", "--format", "csv"}).out, "NAME\r\nabc\r\n");
}

}  // namespace
}  // namespace kes::testing
