// ReadDecimalInt and the numeric field conversions, each as a table of
// texts and results.
#include "keys/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "os/byte_order.h"

namespace kes {
namespace {

TEST(DecimalTest, ReadDecimalInt) {
  struct Case {
    std::string text;
    int32_t budget;
    int32_t want;
    int32_t end;  // characters consumed
  };
  const Case kCases[] = {
      {"123", 5, 123, 3},
      {"  42,", 5, 42, 4},
      {"-7)", 5, -7, 2},
      {"+19", 5, 19, 3},
      {"123456", 5, 12345, 5},
      {"12", 1, 1, 1},
      {"+", 1, 0, 0},    // the budget runs out at the sign
      {"   ", 3, 0, 0},  // ... or in the blanks
      {"  x", 5, 0, 2},  // no digits: after the skipped characters
      {"-x", 5, 0, 1},   // ... or after the sign
      {std::string("\0\x01 5", 4), 4, 5, 4},
      {"4294967297", 10, 1, 10},  // wraps in 32 bits
      {"-2147483648", 11, INT32_MIN, 11},
      {"99", 0, 0, 0},
      {"99", -3, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" budget " << c.budget);
    const char* end = nullptr;
    EXPECT_EQ(ReadDecimalInt(c.text.data(), c.budget, &end), c.want);
    EXPECT_EQ(end - c.text.data(), c.end);
    EXPECT_EQ(ReadDecimalInt(c.text.data(), c.budget, nullptr), c.want);
  }
  const char* end = reinterpret_cast<const char*>(1);
  EXPECT_EQ(ReadDecimalInt(nullptr, 5, &end), 0);
  EXPECT_EQ(end, nullptr);
}

uint64_t DoubleBits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return bits;
}

TEST(DecimalTest, NumericTextConversions) {
  struct Case {
    std::string text;
    int64_t want_int;
    double want_double;
  };
  const Case kCases[] = {
      {"  123.45", 123, 123.45},
      {" -123.45", -123, -123.45},
      {"   12,25", 12, 12.25},
      {"123", 123, 123.0},
      {"        ", 0, 0.0},
      {"12      ", 0, 0.0},  // left-aligned: the blank ends the scan at once
      {"       -", 0, -0.0},
      {"   -0.00", 0, -0.0},
      {"      +5", 5, 5.0},
      {"     1-5", -5, -5.0},
      {"  -12.7 ", 0, 0.0},
      {"   -12.7", -12, -12.7},
      {"0.000001", 0, 0.000001},
      {"1,234.56", 1, 0.0123456},  // a ten for every digit collected so far
      {"1234567890123456789012", 567890123456789012, 567890123456789012.0},
      {"123456789012345678.5", 123456789012345678, 23456789012345678.5},  // 18 digits kept
      {"999999999999999999", 999999999999999999, 999999999999999999.0},
      {"-9223372036854775808", -223372036854775808, -223372036854775808.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << '"');
    const auto n = static_cast<uint32_t>(c.text.size());
    uint8_t out[8];
    ASSERT_EQ(NumericTextToInt64(c.text.data(), n, out), 0u);
    EXPECT_EQ(static_cast<int64_t>(LoadLE64(out)), c.want_int);
    ASSERT_EQ(NumericTextToDouble(c.text.data(), n, out), 0u);
    EXPECT_EQ(LoadLE64(out), DoubleBits(c.want_double))
        << "got " << std::bit_cast<double>(LoadLE64(out));
  }
  uint8_t out[8];
  ASSERT_EQ(NumericTextToInt64(" -123.45", 8, out), 0u);
  EXPECT_EQ(LoadLE64(out), 0xFFFFFFFFFFFFFF85ull);
  ASSERT_EQ(NumericTextToDouble("  123.45", 8, out), 0u);
  EXPECT_EQ(LoadLE64(out), 0x405EDCCCCCCCCCCDull);
  // Zero-length texts.
  ASSERT_EQ(NumericTextToDouble("", 0, out), 0u);
  EXPECT_EQ(LoadLE64(out), 0u);
}

}  // namespace
}  // namespace kes
