// Data and memo files named the way other tools name them: lower-case pairs
// such as "t.dbf" + "t.dbt" written by Perl's XBase module open with their
// memo values, whatever letter case the caller and the engine's own derived
// memo name use. Skipped where libdbd-xbase-perl is missing (CI installs it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compat/compat_util.h"
#include "data/table_util.h"
#include "kesdb32.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

class FileNamesTest : public TempDirTest {
 protected:
  // Writes `base`.dbf and `base`.dbt with XBase: records 1..3 with memo
  // values "hello memo", 3000 bytes 0..255 repeated, and none. XBase marks
  // the data file with version 0x84; `version` replaces that byte when not 0.
  void WriteWithXBase(const std::string& base, uint8_t version) {
    const std::string script =
        "use XBase;\n"
        "my $t = XBase->create(name => $ARGV[0], field_names => ['ID', 'NOTE'],\n"
        "  field_types => ['N', 'M'], field_lengths => [5, 10], field_decimals => [0, 0],\n"
        "  version => 4) or die XBase->errstr;\n"
        "$t->set_record(0, 1, 'hello memo') or die $t->errstr;\n"
        "$t->set_record(1, 2, join('', map { chr($_ % 256) } 0 .. 2999)) or die $t->errstr;\n"
        "$t->set_record(2, 3, undef) or die $t->errstr;\n"
        "$t->close;\n";
    WriteWholeFile(File("make.pl"), std::vector<uint8_t>(script.begin(), script.end()));
    int status = 0;
    std::string out =
        RunCommand("perl " + File("make.pl") + " " + File(base + ".dbf") + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_TRUE(FileExists(File(base + ".dbt")));
    if (version != 0) {
      auto bytes = ReadWholeFile(File(base + ".dbf"));
      bytes[0] = version;
      WriteWholeFile(File(base + ".dbf"), bytes);
    }
  }

  // Reads record n's memo value through the open control block.
  static std::string MemoOf(DataControlBlock* dcb, uint32_t n) {
    char record[16] = {};
    if (KesDataGetRecord(dcb, n, record) != 0) return "<no record>";
    uint32_t block =
        static_cast<uint32_t>(std::strtoul(std::string(record + 6, 10).c_str(), nullptr, 10));
    if (block == 0) return "";
    uint32_t signature = 0, size = 0;
    if (KesMemoGetSize(dcb, block, &signature, &size) != 0) return "<no size>";
    std::string value(size, '\0');
    uint32_t count = size;
    if (KesMemoGet(dcb, block, 0, &count, value.data()) != 0) return "<no value>";
    return value;
  }

  static void ExpectXBaseValues(DataControlBlock* dcb) {
    ASSERT_EQ(dcb->header.recordCount, 3u);
    std::string long_value(3000, '\0');
    for (int i = 0; i < 3000; ++i) long_value[i] = static_cast<char>(i % 256);
    EXPECT_EQ(MemoOf(dcb, 1), "hello memo");
    EXPECT_TRUE(MemoOf(dcb, 2) == long_value);
    EXPECT_EQ(MemoOf(dcb, 3), "");
  }
};

bool HaveXBase() { return CommandWorks("perl -MXBase -e 1"); }

TEST_F(FileNamesTest, LowerCasePairOpensWithItsMemoValues) {
  if (!HaveXBase()) GTEST_SKIP() << "libdbd-xbase-perl not installed";
  // As dBASE IV marks a data file with memo (0x8B): the data file's open
  // opens the memo file, whose name it derives as "<stem>.DBT".
  WriteWithXBase("t", 0x8B);
  for (const char* name : {"t.dbf", "T.DBF", "t.DBF"}) {
    SCOPED_TRACE(name);
    Dcb dcb(2, File(name));
    ASSERT_EQ(KesDataOpenFile(dcb.get(), 0), 0u);
    EXPECT_NE(dcb->memoHandle, 0u);
    ExpectXBaseValues(dcb.get());
    EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
  }
  EXPECT_FALSE(FileExists(File("T.DBT")));
  EXPECT_FALSE(FileExists(File("T.DBF")));
}

TEST_F(FileNamesTest, XBaseMemoOpensUnderTheDefaultExtension) {
  if (!HaveXBase()) GTEST_SKIP() << "libdbd-xbase-perl not installed";
  // XBase's own version byte (0x84) does not carry the dBASE IV memo bits,
  // so the memo file is opened explicitly; the default extension "DBT"
  // finds "x.dbt".
  WriteWithXBase("x", 0);
  Dcb dcb(2, File("x.dbf"));
  dcb->openMode = 0x40;
  ASSERT_EQ(KesDataOpenFile(dcb.get(), DATA_READ_ONLY), 0u);
  ASSERT_EQ(KesMemoOpenFile(dcb.get()), 0u);
  ExpectXBaseValues(dcb.get());
  EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
}

TEST_F(FileNamesTest, TwoCaseTwinsOfTheMemoFileAreNotGuessed) {
  if (!HaveXBase()) GTEST_SKIP() << "libdbd-xbase-perl not installed";
  WriteWithXBase("a", 0x8B);
  WriteWholeFile(File("A.dbt"), ReadWholeFile(File("a.dbt")));
  // The derived memo name "a.DBT" matches "a.dbt" and "A.dbt", neither
  // exactly: the memo open fails and says so; the data file is open.
  Dcb dcb(2, File("a.dbf"));
  EXPECT_EQ(KesDataOpenFile(dcb.get(), 0), DBE_MEMO_OPEN_FAILED);
  EXPECT_NE(dcb->handle, 0u);
  EXPECT_EQ(dcb->memoHandle, 0u);
  EXPECT_EQ(KesMemoOpenFile(dcb.get()), DBE_AMBIGUOUS_FILE_NAME);
  EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
}

TEST_F(FileNamesTest, CreateRefusesAMemoFileBesideItsCaseTwin) {
  if (!HaveXBase()) GTEST_SKIP() << "libdbd-xbase-perl not installed";
  WriteWithXBase("t", 0x8B);
  auto dbf = ReadWholeFile(File("t.dbf"));
  auto dbt = ReadWholeFile(File("t.dbt"));
  std::vector<FieldDescriptor> fields = {Field("ID", 'N', 5), Field("NOTE", 'M', 10)};
  // The data file's own name collides first.
  EXPECT_EQ(
      KesDataCreateFile(0x8B | (512u << 16), 2, fields.data(), File("T.DBF").c_str(), 0, nullptr),
      KES_ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadWholeFile(File("t.dbf")), dbf);
  EXPECT_EQ(ReadWholeFile(File("t.dbt")), dbt);
  EXPECT_FALSE(FileExists(File("T.DBF")));
  EXPECT_FALSE(FileExists(File("T.DBT")));

  // A memo file left without its data file: the new data file's memo file
  // "o.DBT" would be its case twin.
  WriteWholeFile(File("o.dbt"), dbt);
  EXPECT_EQ(
      KesDataCreateFile(0x8B | (512u << 16), 2, fields.data(), File("o.dbf").c_str(), 0, nullptr),
      KES_ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadWholeFile(File("o.dbt")), dbt);
  EXPECT_FALSE(FileExists(File("o.DBT")));
  EXPECT_FALSE(FileExists(File("o.dbf")));
}

}  // namespace
}  // namespace kes::testing
