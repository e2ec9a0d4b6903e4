// The key builder: the worked example, conversions under every key type,
// binary fields at other widths, the record filter, the reindex record
// hook, UPPER( and its failures, and descriptions that reach past the record
// or the key. Parsed descriptions are built through the parser, so each
// case also checks that the two agree on widths.
#include "keys/build_key.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kesdb32.h"
#include "key_fixture.h"
#include "keys/compare.h"
#include "os/env.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace kes {
namespace {

using testing::Comp;
using testing::Hex;
using testing::TestData;
using testing::TestIndex;
using testing::ToHex;

// Parses `expr` over `data` under `key_type` into `ix`.
void Compile(TestIndex& ix, const TestData& data, uint32_t key_type, const char* expr) {
  ix->dataFile = data.dcb();
  ix->header.keyFlags = key_type;
  ix.SetExpression(expr);
  ASSERT_EQ(KesFuncIx4ParseExp(ix.icb(), &ix->header.keyLength), 0u) << expr;
}

// Builds the key into a buffer of exactly keyLength bytes.
uint32_t Build(TestIndex& ix, std::vector<uint8_t>& record, std::vector<uint8_t>* key) {
  key->assign(ix->header.keyLength, 0xEE);
  return KesFuncIx4BuildKey(ix.icb(), record.data(), key->data());
}

TEST(BuildKeyTest, WorkedExample) {
  const TestData data({{"NAME", 'C', 10}, {"AMT", 'N', 8, 2}});
  TestIndex ix;
  ix->dataFile = data.dcb();
  ix->header.keyFlags = KEYTYPE_TYPED;
  ix.SetComponents({Comp('C', 10, 1, KEY_UPPER), Comp('N', 8, 11)}, 18);
  auto record = data.Record();
  data.Put(&record, 0, "abcDEfghij");
  data.Put(&record, 1, "  123.45");
  std::vector<uint8_t> key;
  ASSERT_EQ(Build(ix, record, &key), 0u);
  EXPECT_EQ(ToHex(key), ToHex(Hex("41 42 43 44 45 46 47 48 49 4A CD CC CC CC CC DC 5E 40")));
  // The record itself is not changed.
  EXPECT_EQ(std::string(record.begin() + 1, record.begin() + 11), "abcDEfghij");
}

// SUBSTR( over numeric text: under key types 0 and 32..255 the component
// is the binary64 value of the substring's text, 8 bytes wide whatever the
// count; under key types 1 and 2 it is the text itself, count bytes. The
// parser's key length, the builder's bytes and the comparison agree.
TEST(BuildKeyTest, SubstrOfNumericTextIsOneBinary64UnderTypedKeys) {
  const TestData data({{"NAME", 'C', 4}, {"AMT", 'N', 12, 2}});
  auto record = data.Record();
  data.Put(&record, 0, "abcd");
  data.Put(&record, 1, "  1234.56789");  // substring 3..9: "1234.56"
  struct Case {
    uint32_t key_type;
    const char* expr;
    uint32_t key_length;
    const char* want;
  };
  const Case kCases[] = {
      {0u, "SUBSTR(AMT,3,7)", 8, "0A D7 A3 70 3D 4A 93 40"},
      {0u, "SUBSTR(AMT,3,4)", 8, "00 00 00 00 00 48 93 40"},
      {0u, "SUBSTR(AMT,1,12)", 8, "E7 C6 F4 84 45 4A 93 40"},
      {KEYTYPE_USER, "NAME+SUBSTR(AMT,3,2)", 12, "61 62 63 64 00 00 00 00 00 00 28 40"},
      {KEYTYPE_BYTES, "SUBSTR(AMT,3,7)", 7, "31 32 33 34 2E 35 36"},
      {KEYTYPE_COLLATED, "SUBSTR(AMT,3,4)", 4, "31 32 33 34"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    SCOPED_TRACE(c.key_type);
    TestIndex ix;
    Compile(ix, data, c.key_type, c.expr);
    EXPECT_EQ(ix->header.keyLength, c.key_length);
    std::vector<uint8_t> key;
    ASSERT_EQ(Build(ix, record, &key), 0u);
    EXPECT_EQ(ToHex(key), ToHex(Hex(c.want)));
    // Equal records give equal keys, and the comparison orders by value.
    std::vector<uint8_t> same;
    ASSERT_EQ(Build(ix, record, &same), 0u);
    EXPECT_EQ(SortCompare(ix.icb(), key.data(), same.data(), nullptr, 0), 0);
  }
  // Records whose substrings differ get the values' keys.
  TestIndex ix;
  Compile(ix, data, 0u, "SUBSTR(AMT,5,6)");
  auto low = data.Record();
  data.Put(&low, 1, "       9.500");
  std::vector<uint8_t> key;
  ASSERT_EQ(Build(ix, low, &key), 0u);
  EXPECT_EQ(ToHex(key), ToHex(Hex("00 00 00 00 00 00 23 40")));  // 9.5
}

// A numeric field under each key type: the key bytes.
TEST(BuildKeyTest, NumericTextUnderEveryKeyType) {
  const TestData data({{"AMT", 'N', 8, 2}});
  struct Case {
    const char* text;
    uint32_t key_type;
    const char* want;
  };
  const Case kCases[] = {
      {"   -12.7", 3, "F4 FF"},
      {"   -12.7", 4, "F4 FF"},
      {"   -12.7", 5, "F4 FF FF FF"},
      {"   -12.7", 6, "F4 FF FF FF"},
      {"   -12.7", 7, "F4 FF FF FF FF FF FF FF"},
      {"   -12.7", 8, "F4 FF FF FF FF FF FF FF"},
      {"  123.45", 7, "7B 00 00 00 00 00 00 00"},
      {" -123.45", 8, "85 FF FF FF FF FF FF FF"},
      {"  123.45", 9, "CD CC CC CC CC DC 5E 40"},
      {"12      ", 3, "0C 00"},  // left-aligned: ReadDecimalInt skips nothing after
      {"12      ", 5, "0C 00 00 00"},
      {"12      ", 7, "00 00 00 00 00 00 00 00"},
      {"12      ", 9, "00 00 00 00 00 00 00 00"},
      {"       -", 9, "00 00 00 00 00 00 00 80"},
      {"   -0.00", 9, "00 00 00 00 00 00 00 80"},
      {"   70000", 3, "70 11"},  // low 16 bits
      {"   70000", 5, "70 11 01 00"},
      {"  123.45", 1, "20 20 31 32 33 2E 34 35"},  // raw text, blanks included
      {"  123.45", 2, "20 20 31 32 33 2E 34 35"},
      {"  123.45", 0, "CD CC CC CC CC DC 5E 40"},  // types 0, 10-255: as type 9
      {"  123.45", 12, "CD CC CC CC CC DC 5E 40"},
      {"  123.45", 77, "CD CC CC CC CC DC 5E 40"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" key type " << c.key_type);
    TestIndex ix;
    Compile(ix, data, c.key_type, "AMT");
    auto record = data.Record();
    data.Put(&record, 0, c.text);
    std::vector<uint8_t> key;
    ASSERT_EQ(Build(ix, record, &key), 0u);
    EXPECT_EQ(ToHex(key), ToHex(Hex(c.want)));
  }
}

// Binary fields take the width their key type allots: sign- or
// zero-extended by their own signedness, or cut to their low bytes.
TEST(BuildKeyTest, BinaryFieldsAtTheAllottedWidth) {
  const TestData data({{"S16", '3', 0},
                       {"U16", '4', 0},
                       {"S32", '5', 0},
                       {"U32", '6', 0},
                       {"S64", '7', 0},
                       {"U64", '8', 0},
                       {"CUR", 'Y', 0}});
  auto record = data.Record();
  std::memcpy(record.data() + data.field(0).offset, Hex("FE FF").data(), 2);
  std::memcpy(record.data() + data.field(1).offset, Hex("FE FF").data(), 2);
  std::memcpy(record.data() + data.field(2).offset, Hex("00 00 01 80").data(), 4);
  std::memcpy(record.data() + data.field(3).offset, Hex("00 00 01 80").data(), 4);
  std::memcpy(record.data() + data.field(4).offset, Hex("01 02 03 04 05 06 07 88").data(), 8);
  std::memcpy(record.data() + data.field(5).offset, Hex("01 02 03 04 05 06 07 88").data(), 8);
  std::memcpy(record.data() + data.field(6).offset, Hex("F0 D8 FF FF FF FF FF FF").data(), 8);
  struct Case {
    const char* field;
    uint32_t key_type;
    const char* want;
  };
  const Case kCases[] = {
      {"S16", 3, "FE FF"},
      {"S16", 5, "FE FF FF FF"},
      {"S16", 8, "FE FF FF FF FF FF FF FF"},
      {"S16", 9, "FE FF"},
      {"S16", 1, "FE FF"},
      {"U16", 6, "FE FF 00 00"},
      {"U16", 7, "FE FF 00 00 00 00 00 00"},
      {"S32", 3, "00 00"},
      {"S32", 7, "00 00 01 80 FF FF FF FF"},
      {"U32", 8, "00 00 01 80 00 00 00 00"},
      {"U32", 9, "00 00 01 80"},
      {"S64", 5, "01 02 03 04"},
      {"U64", 4, "01 02"},
      {"S64", 9, "01 02 03 04 05 06 07 88"},
      {"CUR", 9, "F0 D8 FF FF FF FF FF FF"},
      {"CUR", 5, "F0 D8 FF FF"},
      {"CUR", 40, "F0 D8 FF FF FF FF FF FF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.field << " key type " << c.key_type);
    TestIndex ix;
    Compile(ix, data, c.key_type, c.field);
    std::vector<uint8_t> key;
    ASSERT_EQ(Build(ix, record, &key), 0u);
    EXPECT_EQ(ToHex(key), ToHex(Hex(c.want)));
  }
}

TEST(BuildKeyTest, RecordFilter) {
  const TestData data({{"NAME", 'C', 4}});
  struct Case {
    uint32_t filter;
    char tag;
    uint32_t want;
  };
  const Case kCases[] = {
      {0, '*', 0},
      {'*', '*', DBE_RECORD_FILTERED},  // exclude tag
      {'*', ' ', 0},
      {' ' << 8, '*', DBE_RECORD_FILTERED},  // required tag
      {' ' << 8, ' ', 0},
      {'*' | ('*' << 8), '*', DBE_RECORD_FILTERED},
      {'X' | (' ' << 8), ' ', 0},
      {0xFFFF0000u, '*', 0},  // the upper bytes are not tags
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "filter " << std::hex << c.filter << " tag " << c.tag);
    TestIndex ix;
    Compile(ix, data, KEYTYPE_BYTES, "NAME");
    ix->recordFilter = c.filter;
    auto record = data.Record();
    record[0] = static_cast<uint8_t>(c.tag);
    data.Put(&record, 0, "WXYZ");
    std::vector<uint8_t> key;
    EXPECT_EQ(Build(ix, record, &key), c.want);
    EXPECT_EQ(ToHex(key), ToHex(Hex("57 58 59 5A")));  // the key is complete either way
  }
}

struct HookCall {
  uint32_t event;
  DataControlBlock* dcb;
  void* record;
  uint32_t recno;
  int calls;
};
HookCall g_call;
uint32_t g_hook_result;

uint32_t RecordingHook(uint32_t event, DataControlBlock* dcb, void* record, uint32_t recno) {
  g_call = {event, dcb, record, recno, g_call.calls + 1};
  return g_hook_result;
}

TEST(BuildKeyTest, ReindexMarkerRaisesTheRecordHook) {
  TestData data({{"NAME", 'C', 4}});
  data->recordHook = RecordingHook;
  TestIndex ix;
  Compile(ix, data, KEYTYPE_BYTES, "NAME");
  auto record = data.Record();
  std::vector<uint8_t> key;

  g_call = {};
  g_hook_result = 0;
  ASSERT_EQ(Build(ix, record, &key), 0u);
  EXPECT_EQ(g_call.calls, 0);  // marker 0: no call

  ix->reindexMarker = 'U';
  ASSERT_EQ(Build(ix, record, &key), 0u);
  EXPECT_EQ(g_call.calls, 1);
  EXPECT_EQ(g_call.event, RECORD_EVENT_READ);
  EXPECT_EQ(g_call.dcb, data.dcb());
  EXPECT_EQ(g_call.record, record.data());
  EXPECT_EQ(g_call.recno, 0u);

  g_hook_result = 4711;
  EXPECT_EQ(Build(ix, record, &key), 4711u);
  EXPECT_EQ(ToHex(key), ToHex(Hex("EE EE EE EE")));  // stopped before the first component
  // A component past the record is reported before the hook's result.
  ix->header.keyComponents[0].sourceOffset = 2;
  EXPECT_EQ(Build(ix, record, &key), DBE_KEY_BEYOND_RECORD);
  // With no components the hook's result comes back, else 8523.
  ix->header.keyComponentCount = 0;
  EXPECT_EQ(Build(ix, record, &key), 4711u);
  g_hook_result = 0;
  EXPECT_EQ(Build(ix, record, &key), DBE_BAD_KEY_LENGTH);
}

TEST(BuildKeyTest, UpperCaseStopsAtNulAndKeepsOtherComponents) {
  const TestData data({{"NAME", 'C', 6}, {"CODE", 'C', 3}});
  TestIndex ix;
  Compile(ix, data, KEYTYPE_BYTES, "UPPER(NAME)+CODE+UPPER(SUBSTR(CODE,2,2))");
  auto record = data.Record();
  data.Put(&record, 0, std::string("ab\0cdz", 6));
  data.Put(&record, 1, "xyz");
  std::vector<uint8_t> key;
  ASSERT_EQ(Build(ix, record, &key), 0u);
  EXPECT_EQ(ToHex(key), ToHex(Hex("41 42 00 63 64 7A 78 79 7A 59 5A")));
}

// UPPER( maps in the code page the index header names, not the process's:
// two processes with different locales build the same keys for one index,
// and a cp1252 index keeps "M\xE4ki" and "M\xE5ki" apart under a cp850
// locale (cp850 reads both bytes as o-tilde). A header naming no code page
// follows the locale.
TEST(BuildKeyTest, UpperCaseFollowsTheIndexCodePageNotTheLocale) {
  struct Case {
    uint32_t code_page;  // in the index header
    const char* locale;  // LC_ALL of the process
    const char* name;
    const char* want;  // hex
  };
  const Case kCases[] = {
      {1252, "fi_FI.CP850", "M\xE4ki", "4D C4 4B 49"},
      {1252, "fi_FI.CP850", "M\xE5ki", "4D C5 4B 49"},
      {1252, "fi_FI.CP850", "\xE9t\xE9", "C9 54 C9 20"},
      {1252, "fi_FI.CP1252", "M\xE4ki", "4D C4 4B 49"},
      {850, "fi_FI.CP1252", "M\xE4ki", "4D E5 4B 49"},
      {0, "fi_FI.CP850", "M\xE4ki", "4D E5 4B 49"},
      {0, "fi_FI.CP1252", "M\xE4ki", "4D C4 4B 49"},
  };
  const char* saved = std::getenv("LC_ALL");
  const std::string restore = saved != nullptr ? saved : "";
  const TestData data({{"NAME", 'C', 4}});
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.code_page) + " under " + c.locale + ": " + c.want);
    ASSERT_EQ(setenv("LC_ALL", c.locale, 1), 0);
    TestIndex ix;
    Compile(ix, data, KEYTYPE_BYTES, "UPPER(NAME)");
    ix->header.codePage = c.code_page;
    auto record = data.Record();
    std::string name = c.name;
    name.resize(4, ' ');
    data.Put(&record, 0, name);
    std::vector<uint8_t> key;
    ASSERT_EQ(Build(ix, record, &key), 0u);
    EXPECT_EQ(ToHex(key), ToHex(Hex(c.want)));
  }
  if (saved != nullptr) {
    setenv("LC_ALL", restore.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

class FailingCaseEnv : public EnvWrapper {
 public:
  FailingCaseEnv() : EnvWrapper(PosixEnv()) {}
  Rc MapCase(uint32_t, char*, uint32_t) override { return 87; }
};

TEST(BuildKeyTest, UpperCaseFailureStopsTheBuild) {
  const TestData data({{"NAME", 'C', 3}, {"CODE", 'C', 2}});
  TestIndex ix;
  Compile(ix, data, KEYTYPE_BYTES, "CODE+UPPER(NAME)+CODE");
  auto record = data.Record();
  data.Put(&record, 0, "abc");
  data.Put(&record, 1, "pq");
  FailingCaseEnv env;
  testing::ScopedEnv scoped(&env);
  std::vector<uint8_t> key;
  EXPECT_EQ(Build(ix, record, &key), 87u);
  EXPECT_EQ(ToHex(key), ToHex(Hex("70 71 61 62 63 EE EE")));
}

TEST(BuildKeyTest, ComponentPastTheRecord) {
  const TestData data({{"NAME", 'C', 4}, {"AMT", 'N', 3}});
  TestIndex ix;
  Compile(ix, data, KEYTYPE_BYTES, "NAME+AMT");
  auto record = data.Record();
  std::vector<uint8_t> key;
  ASSERT_EQ(Build(ix, record, &key), 0u);
  // One byte past the record, first component: key untouched.
  ix->header.keyComponents[0].sourceOffset = 5;
  EXPECT_EQ(Build(ix, record, &key), DBE_KEY_BEYOND_RECORD);
  EXPECT_EQ(key, std::vector<uint8_t>(7, 0xEE));
  ix->header.keyComponents[0].sourceOffset = 4;
  EXPECT_EQ(Build(ix, record, &key), 0u);
  // Second component one past: the first stays written.
  ix->header.keyComponents[1].sourceLength = 4;
  ix->header.keyLength = 8;
  EXPECT_EQ(Build(ix, record, &key), DBE_KEY_BEYOND_RECORD);
  EXPECT_EQ(ToHex(key), ToHex(Hex("20 20 20 20 EE EE EE EE")));
}

TEST(BuildKeyTest, DescriptionsThatDoNotFit) {
  const TestData data({{"NAME", 'C', 200}});
  auto record = data.Record();
  std::vector<uint8_t> key;
  TestIndex ix;
  ix->dataFile = data.dcb();
  ix->header.keyFlags = KEYTYPE_BYTES;

  ix.SetComponents({}, 5);  // no components
  EXPECT_EQ(Build(ix, record, &key), DBE_BAD_KEY_LENGTH);
  ix.SetComponents({Comp('C', 0, 1)}, 5);  // no key bytes
  EXPECT_EQ(Build(ix, record, &key), DBE_BAD_KEY_LENGTH);
  // Past the header's key length (the caller's buffer): nothing written.
  ix.SetComponents({Comp('C', 4, 1), Comp('C', 4, 1)}, 6);
  EXPECT_EQ(Build(ix, record, &key), DBE_BAD_KEY_LENGTH);
  EXPECT_EQ(ToHex(key), ToHex(Hex("20 20 20 20 EE EE")));
  // Past 196 bytes.
  ix.SetComponents({Comp('C', 150, 1), Comp('C', 150, 1)}, 300);
  EXPECT_EQ(Build(ix, record, &key), DBE_BAD_KEY_LENGTH);
  ix.SetComponents({Comp('C', 196, 1), Comp('C', 1, 1)}, 197);
  EXPECT_EQ(Build(ix, record, &key), DBE_BAD_KEY_LENGTH);
  // More than 16 components.
  ix.SetComponents({Comp('C', 1, 1)}, 17);
  ix->header.keyComponentCount = 17;
  EXPECT_EQ(Build(ix, record, &key), DBE_TOO_MANY_COMPONENTS);
}

TEST(BuildKeyTest, MissingArgumentsAndDataFile) {
  const TestData data({{"NAME", 'C', 4}});
  TestIndex ix;
  Compile(ix, data, KEYTYPE_BYTES, "NAME");
  auto record = data.Record();
  std::vector<uint8_t> key(4);
  EXPECT_EQ(KesFuncIx4BuildKey(nullptr, record.data(), key.data()), DBE_NULL_POINTER);
  EXPECT_EQ(KesFuncIx4BuildKey(ix.icb(), nullptr, key.data()), DBE_NULL_POINTER);
  EXPECT_EQ(KesFuncIx4BuildKey(ix.icb(), record.data(), nullptr), DBE_NULL_POINTER);
  ix->dataFile = nullptr;
  EXPECT_EQ(KesFuncIx4BuildKey(ix.icb(), record.data(), key.data()), DBE_STANDALONE_INDEX);
  ix->dataFile = KES_STANDALONE_INDEX;
  EXPECT_EQ(KesFuncIx4BuildKey(ix.icb(), record.data(), key.data()), DBE_STANDALONE_INDEX);
}

// Keys built from records order as their values do: numeric text under the
// integer key types and key type 9, descending components inverted.
TEST(BuildKeyTest, BuiltKeysOrderAsTheirValues) {
  const TestData data({{"AMT", 'N', 12, 2}, {"QTY", 'N', 6}});
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (uint32_t key_type : {3u, 5u, 7u, 9u}) {
    SCOPED_TRACE(key_type);
    TestIndex ix;
    Compile(ix, data, key_type, "AMT+DESCEND(QTY)");
    struct Row {
      double amt;
      int qty;
      std::vector<uint8_t> key;
    };
    std::vector<Row> rows(200);
    for (Row& r : rows) {
      const int cents = static_cast<int>(rng() % 20001) - 10000;
      r.qty = static_cast<int>(rng() % 21) - 10;
      auto record = data.Record();
      char text[32];
      std::snprintf(text, sizeof text, "%12.2f", cents / 100.0);
      data.Put(&record, 0, text);
      std::snprintf(text, sizeof text, "%6d", r.qty);
      data.Put(&record, 1, text);
      // Integer key types truncate the fraction toward zero.
      r.amt = key_type == 9 ? cents / 100.0 : static_cast<double>(cents / 100);
      ASSERT_EQ(Build(ix, record, &r.key), 0u);
    }
    for (const Row& a : rows) {
      const Row& b = rows[rng() % rows.size()];
      int want = (a.amt > b.amt) - (a.amt < b.amt);
      if (want == 0) want = (b.qty > a.qty) - (b.qty < a.qty);
      ASSERT_EQ(KesFuncIx4SortCmp(ix.icb(), a.key.data(), b.key.data(), nullptr, 0), want)
          << a.amt << "/" << a.qty << " vs " << b.amt << "/" << b.qty;
    }
  }
}

// Descriptions as they might come from a damaged header: any component
// bytes, any count, any key length. Record and key buffers are exactly as
// long as they claim, so a sanitizer build catches an overrun.
TEST(BuildKeyTest, HostileDescriptionsNeverOverrun) {
  const TestData data({{"NAME", 'C', 40}, {"AMT", 'N', 9}, {"I", '7', 0}});
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  const char types[] = "CNF345678YDL";
  for (int round = 0; round < 3000; ++round) {
    TestIndex ix;
    ix->dataFile = data.dcb();
    ix->header.keyFlags = static_cast<uint32_t>(rng() % 256);
    ix->header.keyLength = static_cast<uint32_t>(rng() % 220);
    ix->header.keyComponentCount = static_cast<uint32_t>(rng() % 20);
    ix->recordFilter = static_cast<uint32_t>(rng());
    for (KeyComponent& c : ix->header.keyComponents) {
      c.fieldType = static_cast<uint8_t>(types[rng() % 12]);
      c.sourceLength = static_cast<uint8_t>(rng() % 70);
      c.sourceOffset = static_cast<uint16_t>(rng() % 70);
      c.componentFlags = static_cast<uint16_t>(rng() % 4);
    }
    auto record = data.Record();
    for (auto& b : record) b = static_cast<uint8_t>(rng());
    // new[] of 0 bytes still gives a distinct block that no byte may touch.
    std::unique_ptr<uint8_t[]> key(new uint8_t[ix->header.keyLength]);
    const uint32_t rc = KesFuncIx4BuildKey(ix.icb(), record.data(), key.get());
    const bool known = rc == 0 || rc == DBE_RECORD_FILTERED || rc == DBE_BAD_KEY_LENGTH ||
                       rc == DBE_KEY_BEYOND_RECORD || rc == DBE_TOO_MANY_COMPONENTS;
    ASSERT_TRUE(known) << rc;
  }
}

}  // namespace
}  // namespace kes
