// Existing files are found without regard to letter case when the exact name
// is missing; creating refuses a name that differs from an existing one only
// in case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesdb32.h"
#include "support/temp_dir.h"

namespace {

using kes::testing::FileExists;
using kes::testing::ReadWholeFile;
using kes::testing::TempDirTest;
using kes::testing::WriteWholeFile;

class NamesTest : public TempDirTest {
 protected:
  // Opens `name` and returns the first byte of the file it reached, or the
  // open's code negated.
  int FirstByte(const std::string& name) {
    uint32_t h = 0;
    uint32_t rc = KesOpenFile(File(name).c_str(), 0x42, &h, nullptr);
    if (rc != 0) return -static_cast<int>(rc);
    uint8_t b = 0;
    uint32_t n = 1, off = 0;
    EXPECT_EQ(KesReadAtFile(h, &n, &b, &off, nullptr), 0u);
    EXPECT_EQ(KesCloseFile(&h, nullptr), 0u);
    return b;
  }
};

TEST_F(NamesTest, OpenLooksUpTheNameIgnoringCase) {
  WriteWholeFile(File("t.dbf"), {1});
  WriteWholeFile(File("Mixed.Dbt"), {2});
  WriteWholeFile(File("a.dbt"), {3});
  WriteWholeFile(File("A.DBT"), {4});
  WriteWholeFile(File("x.ndx"), {5});
  WriteWholeFile(File("X.NDX"), {6});
  WriteWholeFile(File("x.NDX"), {7});
  struct Case {
    const char* name;
    int want;
  };
  constexpr Case kCases[] = {
      {"t.dbf", 1},
      {"T.DBF", 1},
      {"t.DbF", 1},
      {"MIXED.DBT", 2},
      {"mixed.dbt", 2},
      {"a.dbt", 3},  // the exact name wins over its case twins
      {"A.DBT", 4},
      {"a.DBT", -static_cast<int>(DBE_AMBIGUOUS_FILE_NAME)},
      {"X.ndx", -static_cast<int>(DBE_AMBIGUOUS_FILE_NAME)},
      {"x.NDX", 7},
      {"missing.dbf", -static_cast<int>(KES_ERROR_FILE_NOT_FOUND)},
      {"T.DBF.", -static_cast<int>(KES_ERROR_FILE_NOT_FOUND)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstByte(c.name), c.want);
  }
}

TEST_F(NamesTest, OnlyTheLastComponentIsMatched) {
  ASSERT_EQ(KesCreateDir(File("Sub").c_str()), 0u);
  WriteWholeFile(File("Sub/data.dbf"), {9});
  EXPECT_EQ(FirstByte("Sub/DATA.DBF"), 9);
  EXPECT_EQ(FirstByte("sub/data.dbf"), -static_cast<int>(KES_ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(FirstByte("nodir/DATA.DBF"), -static_cast<int>(KES_ERROR_PATH_NOT_FOUND));
}

TEST_F(NamesTest, CreateRefusesACaseTwin) {
  WriteWholeFile(File("t.dbt"), {1, 2, 3});
  EXPECT_EQ(KesCreateFile(File("T.DBT").c_str(), nullptr), KES_ERROR_FILE_EXISTS);
  EXPECT_EQ(KesCreateFile(File("t.dbt").c_str(), nullptr), KES_ERROR_FILE_EXISTS);
  EXPECT_FALSE(FileExists(File("T.DBT")));
  EXPECT_EQ(ReadWholeFile(File("t.dbt")), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(KesCreateFile(File("t2.dbt").c_str(), nullptr), 0u);
}

TEST_F(NamesTest, DeleteAndMoveUseTheLookup) {
  WriteWholeFile(File("d.dbf"), {1});
  EXPECT_EQ(KesDeleteFile(File("D.DBF").c_str(), nullptr), 0u);
  EXPECT_FALSE(FileExists(File("d.dbf")));

  WriteWholeFile(File("a.dbt"), {1});
  WriteWholeFile(File("A.DBT"), {2});
  EXPECT_EQ(KesDeleteFile(File("a.Dbt").c_str(), nullptr), DBE_AMBIGUOUS_FILE_NAME);
  EXPECT_EQ(KesMoveFile(File("A.dbt").c_str(), File("z").c_str()), DBE_AMBIGUOUS_FILE_NAME);
  EXPECT_TRUE(FileExists(File("a.dbt")));
  EXPECT_TRUE(FileExists(File("A.DBT")));

  WriteWholeFile(File("m.dbf"), {5});
  EXPECT_EQ(KesMoveFile(File("M.DBF").c_str(), File("n.dbf").c_str()), 0u);
  EXPECT_EQ(ReadWholeFile(File("n.dbf")), std::vector<uint8_t>{5});
  // A move that only changes the letter case is allowed; a move onto a case
  // twin of another file is not.
  EXPECT_EQ(KesMoveFile(File("n.dbf").c_str(), File("N.DBF").c_str()), 0u);
  EXPECT_TRUE(FileExists(File("N.DBF")));
  EXPECT_FALSE(FileExists(File("n.dbf")));
  WriteWholeFile(File("o.dbf"), {6});
  EXPECT_EQ(KesMoveFile(File("o.dbf").c_str(), File("n.DBF").c_str()), KES_ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadWholeFile(File("N.DBF")), std::vector<uint8_t>{5});
  EXPECT_EQ(ReadWholeFile(File("o.dbf")), std::vector<uint8_t>{6});
}

}  // namespace
