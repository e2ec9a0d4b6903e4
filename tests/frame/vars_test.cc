// Library variables, their defaults and the start-up entry.
#include "frame/vars.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kesdb32.h"

namespace {

// The library's variables are shared by the whole process, so they are reset on both sides of each
// test: a value set in one test cannot reach the next, nor a later suite.
class VarsTest : public ::testing::Test {
 protected:
  void SetUp() override { kes::ResetVarsForTesting(); }
  void TearDown() override { kes::ResetVarsForTesting(); }
};

TEST_F(VarsTest, DefaultsOfAFreshProcess) {
  struct Case {
    int32_t number;
    uint32_t want;
  };
  constexpr Case kCases[] = {{1, 260},
                             {2, 255},
                             {3, 255},
                             {4, 131072},
                             {10, 65536},
                             {11, 294912},
                             {12, 131072},
                             {13, 4096},
                             {14, 0},
                             {15, KES_CACHE_SIZE_AUTO},
                             {16, KES_CACHE_SIZE_AUTO},
                             {17, 1},
                             {18, 0},
                             {-1, 0},
                             {-2, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.number);
    // Starts at a value no check expects, so the 0 below proves that the call wrote it.
    uint32_t rc = 99;
    EXPECT_EQ(KesGetVar(c.number, &rc), c.want);
    EXPECT_EQ(rc, 0u);
  }
}

TEST_F(VarsTest, UnknownNumbersGive8314) {
  for (int32_t number : {5, 6, 7, 8, 9, 19, -5, 1000}) {
    SCOPED_TRACE(number);
    uint32_t rc = 0;
    // The returned 0 alone does not show a failure, since variables 14 and 18 hold 0 by default;
    // only rc tells the two apart.
    EXPECT_EQ(KesGetVar(number, &rc), 0u);
    EXPECT_EQ(rc, DBE_BAD_VARIABLE);
  }
}

TEST_F(VarsTest, NullRcIsAllowed) { EXPECT_EQ(KesGetVar(2, nullptr), 255u); }

TEST_F(VarsTest, BuildIdStartsWithVersion) {
  uint32_t rc = 1;
  // The text's address comes back as an integer, so it must not be narrowed to 32 bits before this
  // cast.
  auto text = reinterpret_cast<const char*>(KesGetVar(VAR_BUILD_ID, &rc));
  ASSERT_EQ(rc, 0u);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::strncmp(text, "3.00", 4), 0);
}

TEST_F(VarsTest, SetReturnsPreviousValue) {
  // Passes the new value in and carries the old one out: 8192 goes in, the default 4096 comes
  // back.
  uint32_t v = 8192;
  EXPECT_EQ(KesSetVar(&v, VAR_PACK_CHUNK), 0u);
  EXPECT_EQ(v, 4096u);
  uint32_t rc = 1;
  EXPECT_EQ(KesGetVar(VAR_PACK_CHUNK, &rc), 8192u);
}

TEST_F(VarsTest, ReadOnlyAndUnknownNumbersAreNotSet) {
  for (int32_t number : {0, -1, -2, -3, 9}) {
    SCOPED_TRACE(number);
    // Shows that a refused call leaves the caller's value alone.
    uint32_t v = 77;
    EXPECT_EQ(KesSetVar(&v, number), DBE_BAD_VARIABLE);
    EXPECT_EQ(v, 77u);
  }
  uint32_t v = 77;
  EXPECT_EQ(KesSetVar(&v, VAR_FILE_ROUTINES), KES_ERROR_INVALID_FUNCTION);
  EXPECT_EQ(KesSetVar(nullptr, 1), DBE_NULL_POINTER);
}

TEST_F(VarsTest, FileRoutineTable) {
  FileRoutineTable table;
  std::memset(&table, 0, sizeof table);
  // The caller states the table's size here. With 11 the call returns 1, sets the count to 1 and
  // fills in no routine; 12 is accepted. For this variable the result is a status, not a value.
  table.entryCount = 11;
  table.tableFlags = 0xABCD;
  EXPECT_EQ(KesGetVar(VAR_FILE_ROUTINES, reinterpret_cast<uint32_t*>(&table)), 1u);
  EXPECT_EQ(table.entryCount, 1u);
  EXPECT_EQ(table.closeFile, nullptr);

  table.entryCount = 12;
  EXPECT_EQ(KesGetVar(VAR_FILE_ROUTINES, reinterpret_cast<uint32_t*>(&table)), 0u);
  EXPECT_EQ(table.entryCount, 12u);
  EXPECT_EQ(table.tableFlags, 0xABCDu);
  EXPECT_NE(table.closeFile, nullptr);
  EXPECT_NE(table.isRemote, nullptr);
  EXPECT_EQ(KesGetVar(VAR_FILE_ROUTINES, nullptr), 1u);
}

TEST_F(VarsTest, ModuleEntryStoresAndClearsHandle) {
  // Kept so that the last line can attach it again; the checks between are EXPECTs, so a failure
  // does not skip that step.
  uint32_t before = static_cast<uint32_t>(KesGetVar(VAR_MODULE_HANDLE, nullptr));
  EXPECT_EQ(KesModuleInitTerm(1234, KES_MODULE_ATTACH), 1u);
  EXPECT_EQ(KesGetVar(VAR_MODULE_HANDLE, nullptr), 1234u);
  EXPECT_EQ(KesModuleInitTerm(1234, KES_MODULE_DETACH), 1u);
  EXPECT_EQ(KesGetVar(VAR_MODULE_HANDLE, nullptr), 0u);
  (void)KesModuleInitTerm(before, KES_MODULE_ATTACH);
}

}  // namespace
