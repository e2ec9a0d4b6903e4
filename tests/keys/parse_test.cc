// The key expression parser: compiled bytes of the worked examples, the
// width table, every error code, and what an error leaves behind.
#include "keys/parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kesdb32.h"
#include "key_fixture.h"
#include "support/temp_dir.h"

namespace kes {
namespace {

using testing::Hex;
using testing::TestData;
using testing::TestIndex;
using testing::ToHex;

// NAME ('C', 10, offset 1) and AMT ('N', 8, offset 11), as in the examples.
TestData NameAmt() { return TestData({{"NAME", 'C', 10}, {"AMT", 'N', 8, 2}}); }

// Outcome of one parser run. key_length is what the caller's variable holds afterwards, so it
// still reads 0xDEAD if the parser stored nothing there.
struct Parsed {
  uint32_t rc;
  uint32_t key_length;
};

// Points the index at `data`, sets key type and expression, and runs the parser. The compiled
// description in `ix` is not reset, so a second call on the same index shows what a run clears or
// keeps. The index holds a plain pointer into `data`, which therefore has to outlive its use.
Parsed Parse(TestIndex& ix, const TestData& data, uint32_t key_type, const std::string& expr) {
  ix->dataFile = data.dcb();
  ix->header.keyFlags = key_type;
  ix.SetExpression(expr);
  uint32_t key_length = 0xDEAD;
  const uint32_t rc = KesFuncIx4ParseExp(ix.icb(), &key_length);
  return {rc, key_length};
}

// Header bytes 44..143: the count and the sixteen components.
std::string Description(const TestIndex& ix) {
  // Reading the header as raw bytes checks the stored layout itself, including the unused
  // component slots: 4 bytes of count and 16 * 6 bytes of components make 100.
  const auto* h = reinterpret_cast<const uint8_t*>(&ix->header);
  return ToHex(std::vector<uint8_t>(h + 44, h + 144));
}

TEST(ParseTest, WorkedExampleCompiledBytes) {
  const TestData data = NameAmt();
  TestIndex ix;
  const Parsed p = Parse(ix, data, KEYTYPE_TYPED, "UPPER(NAME)+DESCEND(AMT)");
  ASSERT_EQ(p.rc, 0u);
  // 10 bytes for NAME plus 8 for AMT. The 8 is the width of a numeric field under KEYTYPE_TYPED,
  // not its text length; the two merely coincide here.
  EXPECT_EQ(p.key_length, 18u);
  // A component is type, source length, then offset and flags as little-endian 16-bit values. 43
  // 0A 01 00 01 00 is 'C', 10 bytes at offset 1, with flag 1 for UPPER; the second is 'N', 8 bytes
  // at offset 11, with flag 2 for DESCEND.
  std::vector<uint8_t> want = Hex("02 00 00 00  43 0A 01 00 01 00  4E 08 0B 00 02 00");
  want.resize(100, 0);
  EXPECT_EQ(Description(ix), ToHex(want));

  const Parsed q = Parse(ix, data, KEYTYPE_BYTES, "SUBSTR(NAME,2,3)");
  ASSERT_EQ(q.rc, 0u);
  EXPECT_EQ(q.key_length, 3u);
  // SUBSTR positions count from 1, so position 2 of a field at offset 1 becomes offset 1 + 2 - 1 =
  // 2.
  want = Hex("01 00 00 00  43 03 02 00 00 00");
  want.resize(100, 0);
  EXPECT_EQ(Description(ix), ToHex(want));  // the previous second component is cleared
}

TEST(ParseTest, FlagsAndRepetitions) {
  const TestData data = NameAmt();
  struct Case {
    const char* expr;
    const char* components;  // after the count
    uint32_t key_length;
  };
  // Flags of nested functions add up per component: in UPPER(DESCEND(NAME)+AMT) NAME gets 1 + 2 =
  // 3, while AMT gets 0, because UPPER leaves no mark on a numeric field. A repeated DESCEND sets
  // its flag again and does not cancel it. A zero-length SUBSTR is accepted here because the whole
  // key still has 3 bytes; on its own it is an error, as ErrorTable shows.
  const Case kCases[] = {
      {"NAME+", "43 0A 01 00 00 00", 10},
      {"NAME+NAME", "43 0A 01 00 00 00 43 0A 01 00 00 00", 20},
      {"UPPER(DESCEND(NAME)+AMT)", "43 0A 01 00 03 00 4E 08 0B 00 00 00", 18},
      {"DESCEND(DESCEND(NAME))", "43 0A 01 00 02 00", 10},
      {"UPPER(AMT)", "4E 08 0B 00 00 00", 8},
      {"DESCEND(NAME)+AMT", "43 0A 01 00 02 00 4E 08 0B 00 00 00", 18},
      {"UPPER(SUBSTR(NAME,10,1))", "43 01 0A 00 01 00", 1},
      {"SUBSTR(NAME,8,3)+SUBSTR(NAME,1,0)", "43 03 08 00 00 00 43 00 01 00 00 00", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    TestIndex ix;
    const Parsed p = Parse(ix, data, KEYTYPE_TYPED, c.expr);
    ASSERT_EQ(p.rc, 0u);
    EXPECT_EQ(p.key_length, c.key_length);
    std::vector<uint8_t> comps = Hex(c.components);
    // The count has to be compared before the resize below, which pads the expected bytes to all
    // sixteen slots.
    EXPECT_EQ(ix->header.keyComponentCount, comps.size() / 6);
    comps.resize(96, 0);
    const auto* h = reinterpret_cast<const uint8_t*>(&ix->header);
    EXPECT_EQ(ToHex(std::vector<uint8_t>(h + 48, h + 144)), ToHex(comps));
  }
}

// One field under every key type: the source length, the width, or the
// error.
TEST(ParseTest, ComponentWidthsByFieldAndKeyType) {
  // TestData leaves the length byte of types '3' to '8' and 'Y' at 0, so the source lengths 2, 4
  // and 8 expected for them have to come from the type.
  const TestData data({{"C", 'C', 12},
                       {"N", 'N', 5},
                       {"F", 'F', 9},
                       {"I3", '3', 0},
                       {"I4", '4', 0},
                       {"I5", '5', 0},
                       {"I6", '6', 0},
                       {"I7", '7', 0},
                       {"I8", '8', 0},
                       {"Y", 'Y', 0},
                       {"D", 'D', 8},
                       {"L", 'L', 1}});
  // The columns of `widths` follow this order, so a key type added or moved here needs the same
  // change in each row below.
  constexpr uint32_t kTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 32, 255, 0, 10, 31};
  struct Case {
    const char* field;
    uint32_t source_length;
    // The width under each key type of kTypes; 0 = error 8549.
    uint32_t widths[14];
  };
  // Key types 1 and 2 keep the source length. Types 3 to 8 give numeric fields 2, 2, 4, 4, 8 and 8
  // bytes, whatever the field's own size. Under the remaining types integers and 'Y' keep their
  // size and text numbers take 8. 'D' and 'L' keep their length throughout, and a whole 'C' field
  // is refused under 3 to 8, 0, 10 and 31.
  const Case kCases[] = {
      {"C", 12, {12, 12, 0, 0, 0, 0, 0, 0, 12, 12, 12, 0, 0, 0}},
      {"N", 5, {5, 5, 2, 2, 4, 4, 8, 8, 8, 8, 8, 8, 8, 8}},
      {"F", 9, {9, 9, 2, 2, 4, 4, 8, 8, 8, 8, 8, 8, 8, 8}},
      {"I3", 2, {2, 2, 2, 2, 4, 4, 8, 8, 2, 2, 2, 2, 2, 2}},
      {"I4", 2, {2, 2, 2, 2, 4, 4, 8, 8, 2, 2, 2, 2, 2, 2}},
      {"I5", 4, {4, 4, 2, 2, 4, 4, 8, 8, 4, 4, 4, 4, 4, 4}},
      {"I6", 4, {4, 4, 2, 2, 4, 4, 8, 8, 4, 4, 4, 4, 4, 4}},
      {"I7", 8, {8, 8, 2, 2, 4, 4, 8, 8, 8, 8, 8, 8, 8, 8}},
      {"I8", 8, {8, 8, 2, 2, 4, 4, 8, 8, 8, 8, 8, 8, 8, 8}},
      {"Y", 8, {8, 8, 2, 2, 4, 4, 8, 8, 8, 8, 8, 8, 8, 8}},
      {"D", 8, {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}},
      {"L", 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : kCases) {
    for (size_t t = 0; t < std::size(kTypes); ++t) {
      SCOPED_TRACE(::testing::Message() << c.field << " under key type " << kTypes[t]);
      TestIndex ix;
      const Parsed p = Parse(ix, data, kTypes[t], c.field);
      if (c.widths[t] == 0) {
        EXPECT_EQ(p.rc, DBE_BAD_CHAR_FIELD);
        continue;
      }
      ASSERT_EQ(p.rc, 0u);
      EXPECT_EQ(p.key_length, c.widths[t]);
      // The source length stays that of the field even where the key width differs: N under key
      // type 3 reads 5 bytes and yields 2.
      EXPECT_EQ(ix->header.keyComponents[0].sourceLength, c.source_length);
    }
  }
}

TEST(ParseTest, CharacterLengthAbove255AndFromBytes18) {
  // Bytes 16..17 = 2C 01 give 300 (too long for a key on its own); bytes
  // 16..19 = 00 00 10 00 give 16.
  TestData data({{"LONG", 'C', 300}, {"ALT", 'C', 1}});
  // With the 16-bit length at bytes 16..17 zero, the parser has to take the length from
  // charLength. Both are set by hand because TestData fills only the former.
  data->fields[1].length = 0;
  data->fields[1].charLength = 16;
  TestIndex ix;
  EXPECT_EQ(Parse(ix, data, KEYTYPE_BYTES, "LONG").rc, DBE_BAD_KEY_LENGTH);
  const Parsed p = Parse(ix, data, KEYTYPE_BYTES, "ALT");
  EXPECT_EQ(p.rc, 0u);
  EXPECT_EQ(p.key_length, 16u);
  // The last byte taken is 290 + 11 - 1 = 300, just inside the field; starting at 291 would end at
  // 301.
  EXPECT_EQ(Parse(ix, data, KEYTYPE_BYTES, "SUBSTR(LONG,290,11)").rc, 0u);
  EXPECT_EQ(Parse(ix, data, KEYTYPE_BYTES, "SUBSTR(LONG,291,11)").rc, DBE_BAD_SUBSTR_RANGE);
}

// Every code of the parser, from one table.
TEST(ParseTest, ErrorTable) {
  // The one-byte fields F01 to F17 allow sixteen or more different components while the key stays
  // far below its 196-byte limit, so that only the component count can fail.
  TestData data({{"NAME", 'C', 10}, {"AMT", 'N', 8},  {"BIG", 'C', 100},  {"HUGE", 'C', 197},
                 {"I5", '5', 0},    {"ZERO", 'N', 0}, {"EMPTYC", 'C', 0}, {"F01", 'D', 1},
                 {"F02", 'D', 1},   {"F03", 'D', 1},  {"F04", 'D', 1},    {"F05", 'D', 1},
                 {"F06", 'D', 1},   {"F07", 'D', 1},  {"F08", 'D', 1},    {"F09", 'D', 1},
                 {"F10", 'D', 1},   {"F11", 'D', 1},  {"F12", 'D', 1},    {"F13", 'D', 1},
                 {"F14", 'D', 1},   {"F15", 'D', 1},  {"F16", 'D', 1},    {"F17", 'D', 1}});
  std::string sixteen, seventeen, distinct16;
  for (int i = 0; i < 16; ++i) sixteen += "AMT+";
  // Built while `sixteen` still ends in '+'; the pop_back below then removes that sign.
  seventeen = sixteen + "AMT";
  sixteen.pop_back();
  for (int i = 1; i <= 16; ++i) {
    distinct16 += "F" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "+";
  }
  distinct16.pop_back();
  struct Case {
    uint32_t key_type;
    std::string expr;
    uint32_t want;
  };
  // Accepted rows stand beside refused ones to fix each limit: 100 + 96 = 196 key bytes pass and
  // 197 do not. A number may take five characters including its sign, so -9999 is read and fails
  // the range check, whereas -99999 leaves a digit where the comma belongs and is a syntax error.
  // Names of 11 characters are too long; the nine of NAMEUPPER are merely unknown.
  const Case kCases[] = {
      {9, "NAME+AMT", 0},
      {9, sixteen, 0},
      {9, distinct16, 0},
      // 8523
      {1, "BIG+BIG", DBE_BAD_KEY_LENGTH},
      {1, "HUGE", DBE_BAD_KEY_LENGTH},
      {1, "BIG+SUBSTR(BIG,1,97)", DBE_BAD_KEY_LENGTH},
      {1, "BIG+SUBSTR(BIG,1,96)", 0},
      // 8541
      {9, "", DBE_EMPTY_TOKEN},
      {9, "NAME +AMT", DBE_EMPTY_TOKEN},
      {9, "NAME+\x01", DBE_EMPTY_TOKEN},
      {9, "SUBSTR(NAME,1,0)", DBE_EMPTY_TOKEN},
      // 8543
      {9, "ABCDEFGHIJK", DBE_TOKEN_TOO_LONG},
      {9, "DESCEND(NAMEAAAAAAA)", DBE_TOKEN_TOO_LONG},
      // 8544
      {9, "upper(NAME)", DBE_BAD_TOKEN},
      {9, "name", DBE_BAD_TOKEN},
      {9, "FOO", DBE_BAD_TOKEN},
      {9, "(NAME)", DBE_BAD_TOKEN},
      {9, "NAME(", DBE_BAD_TOKEN},
      {9, "UPPER (NAME)", DBE_BAD_TOKEN},
      {9, "NAM\xC9", DBE_BAD_TOKEN},
      {9, "SUBSTR(FOO,1,2)", DBE_BAD_TOKEN},
      {9, ",NAME", DBE_BAD_TOKEN},
      // 8545
      {9, seventeen, DBE_TOO_MANY_COMPONENTS},
      {9, "DESCEND(" + sixteen + ")", DBE_TOO_MANY_COMPONENTS},
      {9, sixteen + "+", DBE_TOO_MANY_COMPONENTS},  // a trailing '+' is text after 16
      {9, distinct16 + "+F17", DBE_TOO_MANY_COMPONENTS},
      // 8546
      {9, "SUBSTR(AMT,1,2)", DBE_BAD_SUBSTR_FIELD},
      {3, "SUBSTR(AMT,1,2)", DBE_BAD_SUBSTR_FIELD},
      {1, "SUBSTR(I5,1,2)", DBE_BAD_SUBSTR_FIELD},
      {1, "SUBSTR(AMT,1,2)", 0},
      {0, "SUBSTR(AMT,1,2)", 0},
      {32, "SUBSTR(AMT,1,2)", 0},
      // 8547
      {9, "SUBSTR(NAME,9,3)", DBE_BAD_SUBSTR_RANGE},
      {9, "SUBSTR(NAME,0,3)", DBE_BAD_SUBSTR_RANGE},
      {9, "SUBSTR(NAME,1,-1)", DBE_BAD_SUBSTR_RANGE},
      {9, "SUBSTR(NAME,-9999,3)", DBE_BAD_SUBSTR_RANGE},
      {9, "SUBSTR(NAME,-99999,3)", DBE_SYNTAX},
      {9, "SUBSTR(NAME,8,3)", 0},
      // 8548
      {9, "SUBSTR(NAME,1,123456)", DBE_SYNTAX},
      {9, "SUBSTR(NAME,1,3", DBE_SYNTAX},
      {9, "SUBSTR(NAME)", DBE_SYNTAX},
      {9, "SUBSTR(NAME,1.3)", DBE_SYNTAX},
      {9, "SUBSTR(+NAME,1,3)", DBE_SYNTAX},
      {9, "SUBSTR(", DBE_SYNTAX},
      {9, "SUBSTR(NAME,1,3)SUBSTR(NAME,1,3)", DBE_SYNTAX},
      {9, "DESCEND(UPPER(NAME))", DBE_SYNTAX},
      {9, "+NAME", DBE_SYNTAX},
      {9, ")", DBE_SYNTAX},
      {9, "NAME)", DBE_SYNTAX},
      {9, "UPPER(NAME", DBE_SYNTAX},
      {9, "UPPER(", DBE_SYNTAX},
      {9, "NAME++AMT", DBE_SYNTAX},
      {9, "NAME UPPER(", DBE_EMPTY_TOKEN},
      {9, "NAMEUPPER(", DBE_BAD_TOKEN},
      {9, "NAME+UPPER(", DBE_SYNTAX},
      // 8549
      {3, "NAME", DBE_BAD_CHAR_FIELD},
      {0, "NAME", DBE_BAD_CHAR_FIELD},
      {31, "NAME", DBE_BAD_CHAR_FIELD},
      {3, "SUBSTR(NAME,1,3)", 0},
      // 8611
      {9, "ZERO", DBE_BAD_FIELD_LENGTH},
      {1, "EMPTYC", DBE_BAD_FIELD_LENGTH},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "key type " << c.key_type << " \"" << c.expr << "\"");
    // A new index for each row keeps a description compiled earlier from affecting the result.
    TestIndex ix;
    EXPECT_EQ(Parse(ix, data, c.key_type, c.expr).rc, c.want);
  }
}

TEST(ParseTest, EmptyResultStillStoresTheDescription) {
  const TestData data = NameAmt();
  TestIndex ix;
  ASSERT_EQ(Parse(ix, data, KEYTYPE_TYPED, "NAME+AMT").rc, 0u);
  // The same index again, so that the two components just compiled are there to be cleared. Unlike
  // the errors in the next test, DBE_EMPTY_TOKEN for an empty text comes with a stored result: key
  // length 0 and a zeroed description.
  const Parsed p = Parse(ix, data, KEYTYPE_TYPED, "");
  EXPECT_EQ(p.rc, DBE_EMPTY_TOKEN);
  EXPECT_EQ(p.key_length, 0u);
  EXPECT_EQ(Description(ix), ToHex(std::vector<uint8_t>(100, 0)));
}

TEST(ParseTest, ErrorsLeaveDescriptionAndKeyLength) {
  const TestData data = NameAmt();
  TestIndex ix;
  ASSERT_EQ(Parse(ix, data, KEYTYPE_TYPED, "UPPER(NAME)+DESCEND(AMT)").rc, 0u);
  const std::string before = Description(ix);
  // These texts begin with valid parts or fail only in a range check (9 + 9 - 1 = 17, past the 10
  // bytes of NAME). The parser therefore has to hold back components it has already compiled until
  // the whole text is accepted.
  for (const char* bad : {"NAME+FOO", "NAME+AMT)", "SUBSTR(NAME,9,9)", "NAME+AMT+NAME UPPER"}) {
    SCOPED_TRACE(bad);
    const Parsed p = Parse(ix, data, KEYTYPE_TYPED, bad);
    EXPECT_NE(p.rc, 0u);
    EXPECT_EQ(p.key_length, 0xDEADu);
    EXPECT_EQ(Description(ix), before);
  }
}

TEST(ParseTest, MissingArgumentsAndDataFile) {
  const TestData data = NameAmt();
  TestIndex ix;
  // The expression is valid, so the errors below can only come from the pointers.
  ix.SetExpression("NAME");
  uint32_t key_length = 0;
  EXPECT_EQ(KesFuncIx4ParseExp(nullptr, &key_length), DBE_NULL_POINTER);
  ix->dataFile = data.dcb();
  EXPECT_EQ(KesFuncIx4ParseExp(ix.icb(), nullptr), DBE_NULL_POINTER);
  ix->dataFile = nullptr;
  EXPECT_EQ(KesFuncIx4ParseExp(ix.icb(), &key_length), DBE_NULL_POINTER);
  // KES_STANDALONE_INDEX is a marker in place of a control block and has its own error code,
  // distinct from the one for a null dataFile.
  ix->dataFile = KES_STANDALONE_INDEX;
  EXPECT_EQ(KesFuncIx4ParseExp(ix.icb(), &key_length), DBE_STANDALONE_INDEX);
  EXPECT_EQ(key_length, 0u);
}

// A full 380-byte expression area with no NUL: the parser stops at its end
// and never reads the bytes after it.
TEST(ParseTest, FullExpressionAreaWithoutTerminator) {
  const TestData data = NameAmt();
  struct Case {
    char fill;
    uint32_t want;
  };
  // A run of 'A' or 0xFF is one endless token and fails on its length, while '+' and ')' are
  // already wrong as the first character.
  for (const Case c : {Case{'A', DBE_TOKEN_TOO_LONG}, Case{'+', DBE_SYNTAX}, Case{')', DBE_SYNTAX},
                       Case{'\xFF', DBE_TOKEN_TOO_LONG}}) {
    TestIndex ix;
    ix->dataFile = data.dcb();
    ix->header.keyFlags = KEYTYPE_TYPED;
    std::memset(ix->header.keyExpression, c.fill, IX4_MAX_EXPRESSION);
    std::memset(&ix->header.collateTableSize, 0x41, 4);  // not the terminator it should be
    uint32_t key_length = 0;
    EXPECT_EQ(KesFuncIx4ParseExp(ix.icb(), &key_length), c.want) << c.fill;
  }
  // A SUBSTR( number read at the very end stays inside the area.
  TestIndex ix;
  ix->dataFile = data.dcb();
  ix->header.keyFlags = KEYTYPE_TYPED;
  const std::string expr = "SUBSTR(NAME,1,";
  std::memset(ix->header.keyExpression, '+', IX4_MAX_EXPRESSION);
  std::memcpy(ix->header.keyExpression + IX4_MAX_EXPRESSION - expr.size(), expr.data(),
              expr.size());
  ix->header.keyExpression[0] = 'N';
  ix->header.keyExpression[1] = 'A';
  ix->header.keyExpression[2] = 'M';
  ix->header.keyExpression[3] = 'E';
  uint32_t key_length = 0;
  EXPECT_EQ(KesFuncIx4ParseExp(ix.icb(), &key_length), DBE_SYNTAX);
}

}  // namespace
}  // namespace kes
