// Data files and third-party dBASE readers: files this engine writes open
// in python3-dbfread, shapelib's dbfdump and python3-dbf, and files those
// tools write open here. The third-party files are made by the tools during
// the test. A missing tool skips its test; CI installs them all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/compat_util.h"
#include "data/table_util.h"
#include "kesdb32.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

// A single seven-field layout serves both directions of exchange. Going out, MakeRecord lays field
// texts into fixed-width bytes, WriteWithLibrary stores three such records and closes the file,
// and a test then runs an outside reader on the path and compares what it prints. Coming in, a
// tool or a generated Python script creates the file and ReadWithLibrary flattens it to one
// string, which is compared with literal text. The close comes before the reader starts, so the
// reader works on a finished file.
std::vector<FieldDescriptor> StandardFields() {
  return {Field("NAME", 'C', 10),    Field("NOTE", 'C', 254), Field("AMOUNT", 'N', 8, 2),
          Field("RATE", 'F', 12, 4), Field("BORN", 'D', 8),   Field("OK", 'L', 1),
          Field("MEMO", 'M', 10)};
}

// One record of StandardFields() from its field texts, each padded on the
// right (C, D, L, M) or the left (N, F) to the field's length.
std::vector<uint8_t> MakeRecord(char mark, const std::vector<std::string>& values) {
  std::vector<FieldDescriptor> fields = StandardFields();
  // The deletion mark takes byte 0, a blank for a live record and '*' for a deleted one, so the
  // first field starts at offset 1.
  std::vector<uint8_t> record(1, uint8_t(mark));
  for (size_t i = 0; i < fields.size(); ++i) {
    // A character field uses its decimals byte as the high byte of the length: 44 with decimals 1
    // is 44 | 1 << 8 = 300. For the other types decimals must stay out of it, or AMOUNT (8, 2)
    // would come out 520 bytes wide.
    uint32_t length =
        fields[i].type == 'C' ? (fields[i].length | fields[i].decimals << 8) : fields[i].length;
    std::string v = values[i];
    bool right = fields[i].type == 'N' || fields[i].type == 'F';
    // The text must not be longer than its field: the subtraction is unsigned and would wrap to a
    // huge count. "12.50" in AMOUNT gets 8 - 5 = 3 blanks, placed in front because the field is
    // numeric.
    std::string pad(length - v.size(), ' ');
    std::string text = right ? pad + v : v + pad;
    record.insert(record.end(), text.begin(), text.end());
  }
  return record;
}

class DbfReaders : public TempDirTest {
 protected:
  // Writes a file with three records (the second marked deleted) through the
  // library and returns its path.
  std::string WriteWithLibrary(uint32_t version, const std::string& name) {
    std::vector<FieldDescriptor> fields = StandardFields();
    std::string path = File(name);
    EXPECT_EQ(KesDataCreateFile(version, uint32_t(fields.size()), fields.data(), path.c_str(), 0,
                                nullptr),
              0u);
    // The control block is sized for the same number of fields the file was just created with.
    Dcb dcb(uint32_t(fields.size()), path);
    EXPECT_EQ(KesDataOpenFile(dcb.get(), 0), 0u);
    // The note fills all 254 bytes without padding, and its first letter differs from the rest, so
    // a reader that cuts the value or starts it one byte off gives a different text.
    std::string long_note(254, 'x');
    long_note[0] = 'L';
    // The values sit at the edges of their fields: "99999.99" uses all eight places of AMOUNT, and
    // the third record has an empty note, a blank date and '?' for a logical with no value. The
    // memo references stay blank throughout.
    const std::vector<std::vector<uint8_t>> records = {
        MakeRecord(' ', {"alpha", long_note, "12.50", "1.2500", "20240131", "T", ""}),
        MakeRecord('*', {"beta", "gone", "-3.00", "0.0000", "19991231", "F", ""}),
        MakeRecord(' ', {"gamma", "", "99999.99", "-2.5000", "", "?", ""}),
    };
    for (const auto& r : records) {
      std::vector<uint8_t> copy = r;
      uint32_t n = 0;
      EXPECT_EQ(KesDataAddRecord(dcb.get(), copy.data(), &n), 0u);
    }
    EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
    return path;
  }
};

TEST_F(DbfReaders, DbfreadReadsOurFiles) {
  if (!HavePythonModule("dbfread")) GTEST_SKIP() << "python3-dbfread not installed";
  // dbfread keeps deleted records out of the main iteration and offers them as t.deleted, so the
  // second record is printed last. The flag lets it open a table that has no memo file beside it.
  const std::string script =
      "import sys, dbfread\n"
      "t = dbfread.DBF(sys.argv[1], ignore_missing_memofile=True)\n"
      "print(t.header.dbversion)\n"
      "print([f.name + ':' + f.type + ':' + str(f.length) for f in t.fields])\n"
      "for r in t: print(list(r.values()))\n"
      "for r in t.deleted: print('deleted', list(r.values()))\n";
  WriteWholeFile(File("read.py"), std::vector<uint8_t>(script.begin(), script.end()));
  // Values appear as Python prints them: 12.50 becomes the float 12.5, while the blank date, the
  // '?' logical and the blank memo reference become None.
  const std::string want_rows =
      "['NAME:C:10', 'NOTE:C:254', 'AMOUNT:N:8', 'RATE:F:12', 'BORN:D:8', 'OK:L:1', "
      "'MEMO:M:10']\n"
      "['alpha', 'L" +
      std::string(253, 'x') +
      "', 12.5, 1.25, datetime.date(2024, 1, 31), True, None]\n"
      "['gamma', '', 99999.99, -2.5, None, None, None]\n"
      "deleted ['beta', 'gone', -3.0, 0.0, datetime.date(1999, 12, 31), False, None]\n";
  // The script prints the version byte in decimal, so 0x83 has to come back as 131 on the first
  // line of output; the rows after it are the same for each version.
  for (uint32_t version : {0x03u, 0x83u, 0x8Bu}) {
    SCOPED_TRACE(version);
    std::string path = WriteWithLibrary(version, "v" + std::to_string(version) + ".dbf");
    int status = 0;
    std::string out = RunCommand(
        std::string(SystemPython()) + " " + File("read.py") + " " + path + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, std::to_string(version) + "\n" + want_rows);
  }
}

TEST_F(DbfReaders, DbfdumpReadsOurFiles) {
  if (!HaveTool("dbfdump")) GTEST_SKIP() << "shapelib not installed";
  for (uint32_t version : {0x03u, 0x83u, 0x8Bu}) {
    SCOPED_TRACE(version);
    std::string path = WriteWithLibrary(version, "d" + std::to_string(version) + ".dbf");
    int status = 0;
    // With -h the tool prints the field definitions, and with -m it puts each field on a line of
    // its own, which is what the searches below rely on.
    std::string out = RunCommand("dbfdump -m -h " + path + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Field 0: Type=C/String, Title=`NAME', Width=10, Decimals=0"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Field 2: Type=N/Double, Title=`AMOUNT', Width=8, Decimals=2"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Record: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("NAME: alpha"), std::string::npos) << out;
    // The blanks belong to the check: one follows the colon and three are the padding of "12.50"
    // in its eight-byte field.
    EXPECT_NE(out.find("AMOUNT:    12.50"), std::string::npos) << out;
    EXPECT_NE(out.find("RATE:      -2.5000"), std::string::npos) << out;
    // Exactly the second record is marked deleted.
    size_t deleted = out.find("(DELETED)");
    EXPECT_GT(deleted, out.find("Record: 1")) << out;
    // This also catches a missing mark: find() then gives npos, which passes the comparison before
    // but is not less than anything.
    EXPECT_LT(deleted, out.find("Record: 2")) << out;
    EXPECT_EQ(out.find("(DELETED)", deleted + 1), std::string::npos) << out;
    EXPECT_NE(out.find("Record: 2"), std::string::npos) << out;
    EXPECT_NE(out.find("NAME: gamma"), std::string::npos) << out;
    // dbfdump counts from 0, so three records end at "Record: 2".
    EXPECT_EQ(out.find("Record: 3"), std::string::npos) << out;
  }
}

// Reads every record of a file with the library: the field names and the
// records' bytes as text, one line each.
std::string ReadWithLibrary(const std::string& path) {
  uint8_t header[32];
  uint32_t count = 0;
  // The field count is needed to size the Dcb, so it is read from the file before the table is
  // opened.
  EXPECT_EQ(KesDataInfoFile(path.c_str(), 0x40, header, &count, nullptr), 0u);
  Dcb dcb(count, path);
  dcb->openMode = 0x40;  // read-only, deny none
  EXPECT_EQ(KesDataOpenFile(dcb.get(), DATA_READ_ONLY), 0u);
  std::string out;
  for (uint32_t i = 0; i < dcb->fieldCount; ++i) {
    // The cast prints the type as its letter. Offsets count from the start of the record with the
    // mark included, so the first field shows 1.
    out += std::string(dcb->fields[i].name) + ":" + char(dcb->fields[i].type) + ":" +
           std::to_string(dcb->fields[i].offset) + " ";
  }
  out += "\n";
  // The header is filled in by the open, so the buffer can be sized only now.
  std::vector<uint8_t> record(dcb->header.recordLength);
  for (uint32_t n = 1; n <= dcb->header.recordCount; ++n) {
    EXPECT_EQ(KesDataGetRecord(dcb.get(), n, record.data()), 0u);
    // The bar makes trailing blanks count in a comparison and show in a failure message.
    out += std::string(record.begin(), record.end()) + "|\n";
  }
  EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
  return out;
}

TEST_F(DbfReaders, WeReadShapelibFiles) {
  if (!HaveTool("dbfcreate") || !HaveTool("dbfadd")) GTEST_SKIP() << "shapelib not installed";
  std::string path = File("shape.dbf");
  int status = 0;
  std::string out =
      RunCommand("dbfcreate " + path +
                     " -s NAME 10 -n AMOUNT 8 2 -n COUNT 5 0 && "
                     "dbfadd " +
                     path + " hello 12.5 7 && dbfadd " + path + " world -3 12345 2>&1",
                 &status);
  ASSERT_EQ(status, 0) << out;
  // Each offset is the one before plus its field's width: 1, 1 + 10 = 11, 11 + 8 = 19. In the
  // second row 12345 fills COUNT, so it follows -3.00 without a blank.
  EXPECT_EQ(ReadWithLibrary(path),
            "NAME:C:1 AMOUNT:N:11 COUNT:N:19 \n"
            " hello        12.50    7|\n"
            " world        -3.0012345|\n");
}

TEST_F(DbfReaders, WeReadPythonDbfFiles) {
  if (!HavePythonModule("dbf")) GTEST_SKIP() << "python3-dbf not installed";
  const std::string script =
      "import sys, dbf\n"
      "t = dbf.Table(sys.argv[1], 'name C(12); qty N(6,0); born D; ok L; price F(10,3); "
      "note M', dbf_type='db3')\n"
      "t.open(dbf.READ_WRITE)\n"
      "t.append(('alpha', 12, dbf.Date(2020, 1, 2), True, 1.5, 'some text'))\n"
      "t.append(('beta', 3, None, False, 2.25, ''))\n"
      "dbf.delete(t[1])\n"
      "t.close()\n";
  WriteWholeFile(File("make.py"), std::vector<uint8_t>(script.begin(), script.end()));
  std::string path = File("py.dbf");
  int status = 0;
  std::string out = RunCommand(
      std::string(SystemPython()) + " " + File("make.py") + " " + path + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  std::string got = ReadWithLibrary(path);
  // The script gives the field names in lower case, and they are stored in upper case. The widths
  // 12, 6, 8, 1 and 10 add up to the offsets 13, 19, 27, 28 and 38.
  EXPECT_EQ(got.substr(0, got.find('\n')),
            "NAME:C:1 QTY:N:13 BORN:D:19 OK:L:27 PRICE:F:28 NOTE:M:38 ");
  // The leading newline pins the match to the start of a record, so the blank after it is the
  // mark. The final 1 is the memo block number, right-aligned in its ten bytes.
  EXPECT_NE(got.find("\n alpha           1220200102T     1.500         1|\n"), std::string::npos)
      << got;
  // Eight blanks before the F are the missing date. The match ends before the memo field, so the
  // way an empty memo is referenced is left open.
  EXPECT_NE(got.find("\n*beta             3        F     2.250"), std::string::npos) << got;
}

}  // namespace
}  // namespace kes::testing
