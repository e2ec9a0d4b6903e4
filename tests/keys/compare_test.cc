// The default key comparison: compare mode under every key type, the
// record-number tie-break, descending components, high keys, the user
// comparison hook, indexes without components, and bounds on hostile
// descriptions. Randomised property checks print their seed on failure;
// set KES_TEST_SEED to replay one.
#include "keys/compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kesdb32.h"
#include "key_fixture.h"
#include "os/byte_order.h"
#include "support/temp_dir.h"

namespace kes {
namespace {

using testing::Comp;
using testing::Hex;
using testing::TestIndex;
using testing::ToHex;

// Reduces a comparison result to -1, 0 or 1, so that antisymmetry can be tested on direction
// alone, whatever magnitude the comparison returns.
int Sign(int32_t v) { return (v > 0) - (v < 0); }

// The variable is read as decimal, and text that is not a number yields seed 0. With it unset each
// call draws fresh entropy, so a test that wants to report its seed must call this once and keep
// the value.
uint64_t TestSeed() {
  if (const char* s = std::getenv("KES_TEST_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

// Lays out a stored key: the text bytes, then the record number in four little-endian bytes.
// Key("ABC", 5) is 41 42 43 05 00 00 00. The text must be exactly as long as the index's key
// length, because the comparison looks for the record number right behind the key.
std::vector<uint8_t> Key(const std::string& text, uint32_t recno) {
  std::vector<uint8_t> k(text.begin(), text.end());
  for (int i = 0; i < 4; ++i) k.push_back(static_cast<uint8_t>(recno >> (8 * i)));
  return k;
}

TEST(CompareTest, WorkedExampleRecordNumberOrderAndHighKey) {
  TestIndex ix(KEYTYPE_BYTES | KEYFLAG_RECNO_ORDER);
  ix.SetComponents({Comp('C', 3, 1)}, 3);
  const auto a = Key("ABC", 5), b = Key("ABC", 7);
  EXPECT_EQ(KesFuncIx4SortCmp(ix.icb(), a.data(), b.data(), nullptr, 1), -1);
  EXPECT_EQ(KesFuncIx4SortCmp(ix.icb(), b.data(), a.data(), nullptr, 1), 1);
  // With the switch at 0 the same two keys tie, although the index carries the record-number flag
  // and their record numbers differ.
  EXPECT_EQ(KesFuncIx4SortCmp(ix.icb(), a.data(), b.data(), nullptr, 0), 0);
  // Seven bytes are three of key and four of record number. The 0x11 fill makes a byte left
  // unwritten show up in the check.
  std::vector<uint8_t> high(7, 0x11);
  EXPECT_EQ(KesFuncIx4SortCmp(ix.icb(), nullptr, nullptr, high.data(), 1), 0);
  EXPECT_EQ(ToHex(high), ToHex(Hex("FF FF FF FF FF FF FF")));
}

TEST(CompareTest, RecordNumbersBreakTiesOnlyWithSwitchAndFlag) {
  // The record numbers are 9 and 2, so a comparison that reads them gives 1 and one that ignores
  // them gives 0. That makes the four combinations of flag and switch tell which happened.
  const auto a = Key("AB", 9), b = Key("AB", 2);
  for (uint32_t flag : {0u, KEYFLAG_RECNO_ORDER}) {
    for (uint32_t sw : {0u, 1u}) {
      TestIndex ix(KEYTYPE_BYTES | flag);
      ix.SetComponents({Comp('C', 2, 1)}, 2);
      const int want = (flag != 0 && sw != 0) ? 1 : 0;
      EXPECT_EQ(KesFuncIx4SortCmp(ix.icb(), a.data(), b.data(), nullptr, sw), want)
          << "flag " << flag << " switch " << sw;
    }
  }
}

TEST(CompareTest, LaterComponentDecidesWhenEarlierEqual) {
  TestIndex ix(KEYTYPE_BYTES);
  ix.SetComponents({Comp('C', 2, 1), Comp('C', 3, 3)}, 5);
  // Each key is a two-byte component followed by a three-byte one. a and b share "AB" and differ
  // at 'y' against 'z'. b and c differ in the first component, where 'B' < 'C' must win even
  // though "xzz" is greater than "aaa".
  const auto a = Key("ABxyz", 0), b = Key("ABxzz", 0), c = Key("ACaaa", 0);
  EXPECT_EQ(CompareKeys(ix.icb(), a.data(), b.data(), 0), -1);
  EXPECT_EQ(CompareKeys(ix.icb(), b.data(), c.data(), 0), -1);
  // Flipping the second component reverses a against b, which that component decides, and must
  // leave b against c alone.
  ix->header.keyComponents[1].componentFlags = KEY_DESCEND;
  EXPECT_EQ(CompareKeys(ix.icb(), a.data(), b.data(), 0), 1);
  EXPECT_EQ(CompareKeys(ix.icb(), b.data(), c.data(), 0), -1);  // first component still ascends
}

TEST(CompareTest, CollatedBytesOfEqualWeightAreEqual) {
  TestIndex ix(KEYTYPE_COLLATED);
  // Gives each lower-case letter the weight of its capital, so 'a' (97) weighs 65. "abCd" and
  // "ABcD" then have the same weights while their bytes differ.
  for (int c = 'a'; c <= 'z'; ++c) ix->header.collateTable[c] = static_cast<uint8_t>(c - 32);
  ix.SetComponents({Comp('C', 4, 1)}, 4);
  const auto a = Key("abCd", 0), b = Key("ABcD", 0), c = Key("ABCE", 0);
  EXPECT_EQ(CompareKeys(ix.icb(), a.data(), b.data(), 0), 0);
  EXPECT_EQ(CompareKeys(ix.icb(), a.data(), c.data(), 0), -1);
  // Weights decide, not byte values: make 'Z' sort before 'A'.
  ix->header.collateTable[uint8_t{'Z'}] = 1;
  // Only the leading 'Z' has weight 1. The three 'z' bytes keep the weight 90 stored earlier,
  // since a weight is looked up once and not fed back through the table. The first byte settles
  // the order: 1 against 65 for 'A'.
  const auto z = Key("Zzzz", 0);
  EXPECT_EQ(CompareKeys(ix.icb(), z.data(), b.data(), 0), -1);
  EXPECT_EQ(CompareKeys(ix.icb(), a.data(), a.data(), 0), 0);
}

// Eight bytes of the double as it lies in memory, then four zero bytes where a record number would
// be.
std::vector<uint8_t> DoubleKey(double v) {
  std::vector<uint8_t> k(12, 0);
  std::memcpy(k.data(), &v, 8);
  return k;
}

TEST(CompareTest, TypedDoublesInNumericOrderNegativeZeroFirst) {
  TestIndex ix(KEYTYPE_TYPED);
  ix.SetComponents({Comp('N', 8, 1)}, 8);
  // The list is strictly ascending in key order, so comparing two positions gives the expected
  // result. -0.0 and 0.0 hold separate places: the key order separates them although == calls them
  // equal.
  const double order[] = {-1e300, -2.0, -1.0, -1e-300, -0.0, 0.0, 1e-300, 1.0, 2.0, 1e300};
  for (size_t i = 0; i < std::size(order); ++i) {
    for (size_t j = 0; j < std::size(order); ++j) {
      const auto a = DoubleKey(order[i]), b = DoubleKey(order[j]);
      EXPECT_EQ(CompareKeys(ix.icb(), a.data(), b.data(), 0), (i > j) - (i < j))
          << order[i] << " vs " << order[j];
    }
  }
}

TEST(CompareTest, NoOrderKeyTypesCompareEqualAndRefuseHighKey) {
  for (uint32_t type : {0u, 10u, 17u, 31u}) {
    SCOPED_TRACE(type);
    TestIndex ix(type);
    ix.SetComponents({Comp('N', 8, 1)}, 8);
    const auto a = DoubleKey(1.0), b = DoubleKey(2.0);
    EXPECT_EQ(KesFuncIx4SortCmp(ix.icb(), a.data(), b.data(), nullptr, 0), 0);
    std::vector<uint8_t> high(12, 0x5A);
    // The first key is not null here and the request for a high key is still refused. The 0x5A
    // fill then proves that the refusal came before any write to the buffer.
    EXPECT_EQ(KesFuncIx4SortCmp(ix.icb(), a.data(), nullptr, high.data(), 1),
              static_cast<int32_t>(DBE_NO_KEY_ORDER));
    EXPECT_EQ(high, std::vector<uint8_t>(12, 0x5A));
  }
}

// Holds the arguments of the latest hook call, plus a count of calls since the log was last
// cleared.
struct HookLog {
  IndexControlBlock* icb;
  const void* key1;
  const void* key2;
  void* high;
  uint32_t sw;
  int calls;
};
// A global, because the hook is a plain function with no context argument to carry a log. Tests
// clear it before they count calls.
HookLog g_hook_log;

int32_t RecordingHook(IndexControlBlock* icb, const void* k1, const void* k2, void* high,
                      uint32_t sw) {
  // The new record is built in full before it is assigned, so the old count is read first and
  // survives as count + 1.
  g_hook_log = {icb, k1, k2, high, sw, g_hook_log.calls + 1};
  // -7 is outside the -1, 0 and 1 these tests expect of the built-in comparison, so seeing it
  // proves that the hook's result came back unchanged.
  return -7;
}

TEST(CompareTest, UserKeyTypesGoToTheUserHook) {
  TestIndex ix(KEYTYPE_USER);
  ix.SetComponents({Comp('C', 2, 1)}, 2);
  const auto a = Key("AA", 1), b = Key("BB", 2);
  std::vector<uint8_t> high(6, 0x33);
  // No hook: compare mode gives 0, a high key with both keys null 8538,
  // and nothing is written either way.
  EXPECT_EQ(KesFuncIx4SortCmp(ix.icb(), a.data(), b.data(), nullptr, 1), 0);
  EXPECT_EQ(KesFuncIx4SortCmp(ix.icb(), nullptr, nullptr, high.data(), 1),
            static_cast<int32_t>(DBE_NO_KEY_ORDER));
  // One non-null key is enough to turn the error into 0 when no hook is set. This differs from the
  // key types without an order, which answer DBE_NO_KEY_ORDER in the same situation.
  EXPECT_EQ(KesFuncIx4SortCmp(ix.icb(), a.data(), nullptr, high.data(), 1), 0);
  EXPECT_EQ(high, std::vector<uint8_t>(6, 0x33));

  g_hook_log = {};
  ix->userCompareHook = RecordingHook;
  ix->header.keyFlags = 200;
  // Both keys and a high-key buffer are passed together, with a switch of 3. All of it must reach
  // the hook as given, so the choice between comparing and building a high key is left to the
  // hook.
  EXPECT_EQ(KesFuncIx4SortCmp(ix.icb(), a.data(), b.data(), high.data(), 3), -7);
  EXPECT_EQ(g_hook_log.calls, 1);
  EXPECT_EQ(g_hook_log.icb, ix.icb());
  EXPECT_EQ(g_hook_log.key1, a.data());
  EXPECT_EQ(g_hook_log.key2, b.data());
  EXPECT_EQ(g_hook_log.high, high.data());
  EXPECT_EQ(g_hook_log.sw, 3u);
  // No sortCompareHook is set, so SortCompare falls through to the default comparison, which
  // passes the call on to the user hook. Null keys do not stop it on the way.
  EXPECT_EQ(SortCompare(ix.icb(), nullptr, nullptr, high.data(), 0), -7);
  EXPECT_EQ(g_hook_log.calls, 2);
  // Under key types below 32 the user hook is never consulted.
  ix->header.keyFlags = KEYTYPE_BYTES;
  EXPECT_EQ(KesFuncIx4SortCmp(ix.icb(), a.data(), b.data(), nullptr, 0), -1);
  EXPECT_EQ(g_hook_log.calls, 2);
}

TEST(CompareTest, SortCompareCallsTheInstalledHook) {
  TestIndex ix(KEYTYPE_BYTES);
  ix.SetComponents({Comp('C', 2, 1)}, 2);
  const auto a = Key("AA", 1), b = Key("BB", 2);
  EXPECT_EQ(SortCompare(ix.icb(), a.data(), b.data(), nullptr, 0), -1);
  g_hook_log = {};
  // This hook replaces the comparison at the SortCompare level and takes effect under
  // KEYTYPE_BYTES too, whereas userCompareHook depends on the key type.
  ix->sortCompareHook = RecordingHook;
  EXPECT_EQ(SortCompare(ix.icb(), a.data(), b.data(), nullptr, 0), -7);
  EXPECT_EQ(g_hook_log.calls, 1);
}

TEST(CompareTest, NullArguments) {
  // The buffer serves here as two non-null keys, so that the null control block is what causes the
  // error.
  uint8_t high[8] = {};
  EXPECT_EQ(KesFuncIx4SortCmp(nullptr, high, high, nullptr, 0),
            static_cast<int32_t>(DBE_NULL_POINTER));
  TestIndex ix(KEYTYPE_BYTES);
  ix.SetComponents({Comp('C', 2, 1)}, 2);
  // Two null keys are valid when a high-key buffer is given. Without one there is nothing to
  // compare or fill, and the call is an error.
  EXPECT_EQ(KesFuncIx4SortCmp(ix.icb(), nullptr, nullptr, nullptr, 0),
            static_cast<int32_t>(DBE_NULL_POINTER));
}

// High keys, one component at a time, ascending and descending.
TEST(CompareTest, HighKeyValues) {
  struct Case {
    uint32_t key_type;
    char field_type;
    uint8_t source_length;
    // The expected bytes also set the component's length in the key, which may differ from
    // source_length: key type 5 with source length 5 still takes four bytes.
    const char* ascending;
    const char* descending;
  };
  // Integers are little-endian, so "FF 7F" is 0x7FFF, or 32767, and its descending partner "00 80"
  // is -32768. Key type 9 takes the encoding from the field type, as '3' and '4' show. The two
  // double rows use bit patterns beyond the infinities: 7F FF... with the sign clear ascending,
  // and FF FF... with the sign set descending.
  const Case kCases[] = {
      {1, 'C', 3, "FF FF FF", "00 00 00"},
      {1, 'N', 2, "FF FF", "00 00"},
      {2, 'C', 2, "FF FF", "00 00"},  // identity table: weight of 255 is 0xFF
      {3, 'N', 5, "FF 7F", "00 80"},
      {4, '4', 2, "FF FF", "00 00"},
      {5, 'N', 5, "FF FF FF 7F", "00 00 00 80"},
      {6, '5', 4, "FF FF FF FF", "00 00 00 00"},
      {7, 'F', 9, "FF FF FF FF FF FF FF 7F", "00 00 00 00 00 00 00 80"},
      {8, '3', 2, "FF FF FF FF FF FF FF FF", "00 00 00 00 00 00 00 00"},
      {3, 'C', 3, "FF FF FF", "00 00 00"},  // a character substring: its bytes
      {7, 'D', 8, "FF FF FF FF FF FF FF FF", "00 00 00 00 00 00 00 00"},
      {9, 'C', 2, "FF FF", "00 00"},
      {9, '3', 2, "FF 7F", "00 80"},
      {9, '4', 2, "FF FF", "00 00"},
      {9, '5', 4, "FF FF FF 7F", "00 00 00 80"},
      {9, '6', 4, "FF FF FF FF", "00 00 00 00"},
      {9, '7', 8, "FF FF FF FF FF FF FF 7F", "00 00 00 00 00 00 00 80"},
      {9, '8', 8, "FF FF FF FF FF FF FF FF", "00 00 00 00 00 00 00 00"},
      {9, 'N', 6, "FF FF FF FF FF FF FF 7F", "FF FF FF FF FF FF FF FF"},
      {9, 'F', 8, "FF FF FF FF FF FF FF 7F", "FF FF FF FF FF FF FF FF"},
      {9, 'Y', 8, "FF FF FF FF FF FF FF 7F", "00 00 00 00 00 00 00 80"},
      {9, 'D', 8, "FF FF FF FF FF FF FF FF", "00 00 00 00 00 00 00 00"},
  };
  for (const Case& c : kCases) {
    for (bool descending : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "key type " << c.key_type << " field " << c.field_type
                                        << (descending ? " descending" : " ascending"));
      const std::vector<uint8_t> want = Hex(descending ? c.descending : c.ascending);
      TestIndex ix(c.key_type);
      const auto length = static_cast<uint32_t>(want.size());
      ix.SetComponents({Comp(c.field_type, c.source_length, 1, descending ? KEY_DESCEND : 0)},
                       length);
      // Four bytes more than the key, filled with 0x5A, to catch a record number written when the
      // switch is 0.
      std::vector<uint8_t> high(length + 4, 0x5A);
      ASSERT_EQ(KesFuncIx4SortCmp(ix.icb(), nullptr, nullptr, high.data(), 0), 0);
      EXPECT_EQ(ToHex(std::vector<uint8_t>(high.begin(), high.begin() + length)), ToHex(want));
      EXPECT_EQ(ToHex(std::vector<uint8_t>(high.begin() + length, high.end())),
                ToHex(Hex("5A 5A 5A 5A")));  // no record number asked for
    }
  }
}

TEST(CompareTest, CollatingHighByte) {
  uint8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
  // In the identity table byte 255 carries the top weight itself.
  EXPECT_EQ(CollatingHighByte(table), 0xFF);
  // Weight of 255 below the top: the byte of highest weight, lowest first.
  table[255] = 0x40;
  table[uint8_t{'Z'}] = 0xFE;
  table[uint8_t{'Q'}] = 0xFE;
  // 'Q', 'Z' and byte 254, which kept its identity weight, all weigh 0xFE. 'Q' (0x51) is the
  // lowest of the three.
  EXPECT_EQ(CollatingHighByte(table), 'Q');
  // Weight of 255 is 0 while other bytes weigh more: 0xFF would sort first,
  // so the heaviest byte is taken.
  table[255] = 0x00;
  EXPECT_EQ(CollatingHighByte(table), 'Q');
  std::memset(table, 0, sizeof table);
  // With every weight equal nothing outweighs byte 255, so 0xFF stays the answer.
  EXPECT_EQ(CollatingHighByte(table), 0xFF);

  TestIndex ix(KEYTYPE_COLLATED);
  // Reverses the order: byte 0x00 weighs 255 and byte 0xFF weighs 0.
  for (int i = 0; i < 256; ++i) ix->header.collateTable[i] = static_cast<uint8_t>(255 - i);
  ix.SetComponents({Comp('C', 3, 1)}, 3);
  std::vector<uint8_t> high(7, 0);
  ASSERT_EQ(KesFuncIx4SortCmp(ix.icb(), nullptr, nullptr, high.data(), 1), 0);
  // The key part takes the heaviest byte, 0x00, but the record number is plain FF since collation
  // does not apply to it. It is filled in on the switch alone: this index does not set
  // KEYFLAG_RECNO_ORDER.
  EXPECT_EQ(ToHex(high), ToHex(Hex("00 00 00 FF FF FF FF")));
  // Descending: the byte of lowest weight, which here is 0xFF, not 0x00.
  EXPECT_EQ(CollatingLowByte(ix->header.collateTable), 0xFF);
  ix->header.keyComponents[0].componentFlags = KEY_DESCEND;
  ASSERT_EQ(KesFuncIx4SortCmp(ix.icb(), nullptr, nullptr, high.data(), 0), 0);
  // This call, with the switch at 0, writes the first three bytes. The last four FF bytes are left
  // from the previous call.
  EXPECT_EQ(ToHex(high), ToHex(Hex("FF FF FF FF FF FF FF")));
  // Tries each byte value as a whole key, so no uniform key may sort after the descending high
  // key.
  for (int b = 0; b < 256; ++b) {
    const std::vector<uint8_t> key(7, static_cast<uint8_t>(b));
    EXPECT_LE(KesFuncIx4SortCmp(ix.icb(), key.data(), high.data(), nullptr, 0), 0) << b;
  }
  // Tables that weigh 0x00 least keep the 0x00 bytes.
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i / 2);
  // Bytes 0x00 and 0x01 both weigh 0 here, and the tie goes to 0x00.
  EXPECT_EQ(CollatingLowByte(table), 0x00);
}

// Standalone key indexes have no components: the whole key is one
// ascending component under the key type.
TEST(CompareTest, KeysWithoutComponentsCompareWhole) {
  struct Case {
    uint32_t key_type;
    const char* smaller;
    const char* larger;
    const char* high;
  };
  // Several pairs would come out reversed under the wrong reading. "00 FF" before "01 00" holds
  // for bytes but not for little-endian numbers. "01 02 03" before "02 00 00" shows key type 3
  // falling back to bytes at length 3, since its leading 16-bit values, 513 and 2, would order the
  // other way.
  const Case kCases[] = {
      {1, "01 02 03 04 05", "01 02 03 04 06", "FF FF FF FF FF"},
      {1, "00 FF", "01 00", "FF FF"},
      {2, "41 42 43", "41 42 44", "FF FF FF"},
      {3, "FF FF", "01 00", "FF 7F"},  // -1 < 1
      {4, "01 00", "FF FF", "FF FF"},  // 1 < 65535
      {5, "00 00 00 80", "FF FF FF FF", "FF FF FF 7F"},
      {6, "FF FF FF 7F", "00 00 00 80", "FF FF FF FF"},
      {7, "FF FF FF FF FF FF FF FF", "00 00 00 00 00 00 00 00", "FF FF FF FF FF FF FF 7F"},
      {8, "00 00 00 00 00 00 00 01", "00 00 00 00 00 00 00 FF", "FF FF FF FF FF FF FF FF"},
      {3, "01 02 03", "02 00 00", "FF FF FF"},  // not the integer width: bytes
      {9, "01 02 03", "01 02 04", "FF FF FF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "key type " << c.key_type << " " << c.smaller);
    std::vector<uint8_t> a = Hex(c.smaller), b = Hex(c.larger);
    const auto length = static_cast<uint32_t>(a.size());
    // The key length goes in through the constructor and SetComponents is not called, which leaves
    // the index without components.
    TestIndex ix(c.key_type, length);
    EXPECT_EQ(KesFuncIx4SortCmp(ix.icb(), a.data(), b.data(), nullptr, 0), -1);
    EXPECT_EQ(KesFuncIx4SortCmp(ix.icb(), b.data(), a.data(), nullptr, 0), 1);
    EXPECT_EQ(KesFuncIx4SortCmp(ix.icb(), a.data(), a.data(), nullptr, 0), 0);
    // Exactly as long as the key, with no room for a record number, so the switch must be 0 in the
    // next call.
    std::vector<uint8_t> high(length);
    ASSERT_EQ(KesFuncIx4SortCmp(ix.icb(), nullptr, nullptr, high.data(), 0), 0);
    EXPECT_EQ(ToHex(high), ToHex(Hex(c.high)));
    // Less or equal, because the larger key can be the high key itself, as "FF FF" is under key
    // type 4.
    EXPECT_LE(KesFuncIx4SortCmp(ix.icb(), b.data(), high.data(), nullptr, 0), 0);
  }
}

TEST(CompareTest, StandaloneIndexOrdersThousandsOfKeys) {
  TestIndex ix(KEYTYPE_BYTES | KEYFLAG_RECNO_ORDER, 6);
  const uint64_t seed = TestSeed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::vector<std::vector<uint8_t>> keys(3000, std::vector<uint8_t>(10));
  for (auto& k : keys) {
    // Four values in six key bytes allow 4096 distinct keys. Among 3000 draws duplicates are
    // frequent, so the record-number tie-break is exercised.
    for (auto& byte : k) byte = static_cast<uint8_t>(rng() % 4);  // many ties
  }
  // std::sort needs a strict weak ordering, so the predicate must be "< 0"; with "<= 0" equal keys
  // would each come before the other and the sort would be undefined.
  std::sort(keys.begin(), keys.end(), [&](const auto& x, const auto& y) {
    return CompareKeys(ix.icb(), x.data(), y.data(), 1) < 0;
  });
  for (size_t i = 1; i < keys.size(); ++i) {
    std::vector<uint8_t> x(keys[i - 1].begin(), keys[i - 1].begin() + 6);
    std::vector<uint8_t> y(keys[i].begin(), keys[i].begin() + 6);
    // The vectors compare as unsigned bytes, independently of the code under test. Where the key
    // parts match, the record numbers must ascend as little-endian integers.
    ASSERT_LE(x, y);
    if (x == y) {
      ASSERT_LE(LoadLE32(keys[i - 1].data() + 6), LoadLE32(keys[i].data() + 6));
    }
  }
}

// Descriptions from disk: components reaching past keyLength, counts above
// 16, key lengths above 196. Buffers are exactly as large as the key (plus
// the record number), so a sanitizer build catches any overrun.
TEST(CompareTest, HostileDescriptionsStayInsideTheKey) {
  std::mt19937_64 rng(TestSeed());
  for (int round = 0; round < 2000; ++round) {
    // Gives 0 to 10, so the range covers the nine ordered key types and one unordered type on
    // either side.
    const uint32_t key_type = static_cast<uint32_t>(rng() % 11);
    const uint32_t key_length = 1 + static_cast<uint32_t>(rng() % 196);
    TestIndex ix(key_type | ((rng() & 1) ? KEYFLAG_RECNO_ORDER : 0), key_length);
    // The count can reach 39 while the loop below fills just the elements the array has, so the
    // comparison must limit the count itself.
    ix->header.keyComponentCount = static_cast<uint32_t>(rng() % 40);
    for (KeyComponent& c : ix->header.keyComponents) {
      const char types[] = "CNF345678YDL";
      // Modulo 12 picks one of the twelve letters and leaves out the string's terminating zero.
      c.fieldType = static_cast<uint8_t>(types[rng() % 12]);
      // Length, offset and flags take the full range of their fields, so most components claim
      // more than the key holds, and some descend.
      c.sourceLength = static_cast<uint8_t>(rng());
      c.sourceOffset = static_cast<uint16_t>(rng());
      c.componentFlags = static_cast<uint16_t>(rng());
    }
    std::vector<uint8_t> a(key_length + 4), b(key_length + 4), high(key_length + 4);
    for (auto& x : a) x = static_cast<uint8_t>(rng());
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    const int32_t ab = KesFuncIx4SortCmp(ix.icb(), a.data(), b.data(), nullptr, 1);
    const int32_t ba = KesFuncIx4SortCmp(ix.icb(), b.data(), a.data(), nullptr, 1);
    // Whatever the description says, swapping the keys must reverse the sign, and a key must equal
    // itself. Sorting and searching depend on both.
    ASSERT_EQ(Sign(ab), -Sign(ba));
    ASSERT_EQ(KesFuncIx4SortCmp(ix.icb(), a.data(), a.data(), nullptr, 1), 0);
    const int32_t rc = KesFuncIx4SortCmp(ix.icb(), nullptr, nullptr, high.data(), 1);
    if (key_type >= 1 && key_type <= 9) {
      ASSERT_EQ(rc, 0);
      ASSERT_LE(KesFuncIx4SortCmp(ix.icb(), a.data(), high.data(), nullptr, 1), 0);
    } else {
      ASSERT_EQ(rc, static_cast<int32_t>(DBE_NO_KEY_ORDER));
    }
  }
}

// Numbers of every integer and double kind, in keys of two components (the
// second descending) and a record number.
struct NumberKind {
  uint32_t key_type;
  char field_type;
  uint32_t width;
  bool is_signed;
  bool is_double;
};

// Under key types 3 to 8 the key type fixes the encoding, so 'F' under key type 5 is a signed
// 32-bit integer. Under key type 9 the field type decides, and 'N' and 'F' are doubles.
constexpr NumberKind kNumberKinds[] = {
    {3, 'N', 2, true, false},  {4, 'N', 2, false, false}, {5, 'F', 4, true, false},
    {6, '6', 4, false, false}, {7, 'N', 8, true, false},  {8, '8', 8, false, false},
    {9, '3', 2, true, false},  {9, '4', 2, false, false}, {9, '5', 4, true, false},
    {9, '6', 4, false, false}, {9, '7', 8, true, false},  {9, '8', 8, false, false},
    {9, 'Y', 8, true, false},  {9, 'N', 8, true, true},   {9, 'F', 8, true, true},
};

struct Number {
  uint64_t bits;  // the key bytes, little-endian, `width` of them
};

// Mixes special values, a narrow range around zero that makes ties common, and wide random values.
// Doubles are finite: NaN would make ModelOrder return 1 both ways round.
Number RandomNumber(const NumberKind& k, std::mt19937_64& rng) {
  if (k.is_double) {
    static const double kSpecial[] = {0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1e300, -1e300, 5e-324};
    double v;
    switch (rng() % 4) {
      case 0:
        v = kSpecial[rng() % std::size(kSpecial)];
        break;
      case 1:
        v = static_cast<double>(static_cast<int64_t>(rng() % 7) - 3);
        break;
      default:
        // rng() >> 11 lies between 0 and 2^53 - 1, about 9.0e15. Subtracting 4.5e15 centres it
        // near zero so both signs occur, and the exponent of -100 to 99 spreads the magnitudes.
        v = std::ldexp(static_cast<double>(static_cast<int64_t>(rng() >> 11)) - 4.5e15,
                       static_cast<int>(rng() % 200) - 100);
    }
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return {bits};
  }
  uint64_t v;
  switch (rng() % 4) {
    case 0:
      v = static_cast<uint64_t>(static_cast<int64_t>(rng() % 7) - 3);
      break;
    case 1: {
      const uint64_t top = uint64_t{1} << (8 * k.width - 1);
      // The sign bit at the number's width. For two bytes it is 0x8000, and the list becomes
      // 0x8000, 0x7FFF, 0x8001, 0xFFFF after masking, and 0: the places where signed and unsigned
      // order part.
      const uint64_t extremes[] = {top, top - 1, top + 1, ~uint64_t{0}, 0};
      v = extremes[rng() % std::size(extremes)];
      break;
    }
    default:
      v = rng();
  }
  // Clears the bits that do not fit in the key; otherwise ModelOrder could see a difference the
  // key bytes lack. Width 8 is skipped because shifting a 64-bit value by 64 is undefined.
  if (k.width < 8) v &= (uint64_t{1} << (8 * k.width)) - 1;
  return {v};
}

// The reference order, worked out with native arithmetic rather than key bytes, so that it shares
// no logic with the comparison under test.
int ModelOrder(const NumberKind& k, Number a, Number b) {
  if (k.is_double) {
    double x, y;
    std::memcpy(&x, &a.bits, 8);
    std::memcpy(&y, &b.bits, 8);
    if (x != y) return x < y ? -1 : 1;
    // Reached when the values are equal, which includes the two zeros. For x = -0.0 and y = 0.0 it
    // gives 0 - 1 = -1, putting negative zero first.
    return static_cast<int>(std::signbit(y)) - static_cast<int>(std::signbit(x));
  }
  if (k.is_signed) {
    // Moves the number's sign bit to bit 63, then shifts back to extend it. With width 2 the shift
    // is 48 and 0xFFFF becomes -1.
    const int shift = 64 - 8 * static_cast<int>(k.width);
    const int64_t x = static_cast<int64_t>(a.bits << shift) >> shift;
    const int64_t y = static_cast<int64_t>(b.bits << shift) >> shift;
    return (x > y) - (x < y);
  }
  return (a.bits > b.bits) - (a.bits < b.bits);
}

TEST(CompareTest, RandomKeysAgreeWithNumericOrder) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed << " (KES_TEST_SEED to replay)");
  std::mt19937_64 rng(seed);
  for (const NumberKind& k : kNumberKinds) {
    SCOPED_TRACE(::testing::Message() << "key type " << k.key_type << " field " << k.field_type);
    const auto w = static_cast<uint16_t>(k.width);
    TestIndex ix(k.key_type | KEYFLAG_RECNO_ORDER);
    // Doubles get a source length of 10 although they take eight bytes in the key, which checks
    // that the stored width does not follow the source length.
    const auto src = static_cast<uint8_t>(k.is_double ? 10 : k.width);
    // The source offsets 1 and 20 leave a gap, yet the second component starts at byte w of the
    // key: components are stored back to back.
    ix.SetComponents({Comp(k.field_type, src, 1), Comp(k.field_type, src, 20, KEY_DESCEND)},
                     2u * w);
    struct Entry {
      Number first, second;
      uint32_t recno;
      std::vector<uint8_t> bytes;
    };
    std::vector<Entry> entries(300);
    for (Entry& e : entries) {
      e.first = RandomNumber(k, rng);
      // Repeats the first number at least a third of the time, giving both components the same
      // bits.
      e.second = (rng() % 3 == 0) ? e.first : RandomNumber(k, rng);
      // Four record numbers for 300 entries, so they often tie as well.
      e.recno = static_cast<uint32_t>(rng() % 4);
      e.bytes.assign(2u * w + 4, 0);
      for (uint32_t i = 0; i < w; ++i) {
        e.bytes[i] = static_cast<uint8_t>(e.first.bits >> (8 * i));
        e.bytes[w + i] = static_cast<uint8_t>(e.second.bits >> (8 * i));
      }
      StoreLE32(e.bytes.data() + 2 * w, e.recno);
    }
    // Pairs from a shuffled copy too, so that equal first components occur.
    for (size_t i = 0; i < entries.size(); ++i) {
      // Pairs each entry with itself, for equality, with its neighbour, and with a random one.
      for (size_t j : {i, (i + 1) % entries.size(), static_cast<size_t>(rng() % entries.size())}) {
        const Entry& a = entries[i];
        const Entry& b = entries[j];
        int want = ModelOrder(k, a.first, b.first);
        // Negated because the second component descends: with equal first numbers, seconds of 3
        // and 5 give 1, not -1.
        if (want == 0) want = -ModelOrder(k, a.second, b.second);
        const int32_t without = CompareKeys(ix.icb(), a.bytes.data(), b.bytes.data(), 0);
        ASSERT_EQ(without, want) << ToHex(a.bytes) << " vs " << ToHex(b.bytes);
        // Record numbers ascend even after a descending component, and count just when both
        // numbers tie.
        if (want == 0) want = (a.recno > b.recno) - (a.recno < b.recno);
        ASSERT_EQ(CompareKeys(ix.icb(), a.bytes.data(), b.bytes.data(), 1), want);
        ASSERT_EQ(CompareKeys(ix.icb(), b.bytes.data(), a.bytes.data(), 1), -want);
      }
    }
    // Transitivity: a sort by the comparison leaves every adjacent pair in
    // order, and every random triple a <= b <= c gives a <= c.
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
      return CompareKeys(ix.icb(), a.bytes.data(), b.bytes.data(), 1) < 0;
    });
    for (size_t i = 1; i < entries.size(); ++i) {
      ASSERT_LE(CompareKeys(ix.icb(), entries[i - 1].bytes.data(), entries[i].bytes.data(), 1), 0);
    }
    for (int t = 0; t < 2000; ++t) {
      const auto& a = entries[rng() % entries.size()].bytes;
      const auto& b = entries[rng() % entries.size()].bytes;
      const auto& c = entries[rng() % entries.size()].bytes;
      if (CompareKeys(ix.icb(), a.data(), b.data(), 1) <= 0 &&
          CompareKeys(ix.icb(), b.data(), c.data(), 1) <= 0) {
        ASSERT_LE(CompareKeys(ix.icb(), a.data(), c.data(), 1), 0);
      }
    }
    // The high key sorts at or after every key, the record number included.
    std::vector<uint8_t> high(2u * w + 4);
    ASSERT_EQ(KesFuncIx4SortCmp(ix.icb(), nullptr, nullptr, high.data(), 1), 0);
    for (const Entry& e : entries) {
      // Strictly less, even for a key whose two numbers already equal the high key's. The record
      // number then decides, and 3 at most is below FF FF FF FF.
      ASSERT_LT(CompareKeys(ix.icb(), e.bytes.data(), high.data(), 1), 0) << ToHex(e.bytes);
    }
  }
}

}  // namespace
}  // namespace kes
