// Field widths through the public header: the width a type letter fixes,
// and the width of a field as the engine reads its descriptor, the one
// answer the tool, the C++ interface and the Python package give.
#include <gtest/gtest.h>

#include <cstdint>

#include "kesdb32.h"

namespace {

TEST(FieldWidthTest, TypeLettersThatFixTheWidth) {
  struct Case {
    uint32_t type;
    uint32_t width;
  };
  constexpr Case kCases[] = {
      {'3', 2}, {'4', 2}, {'5', 4}, {'6', 4}, {'7', 8}, {'8', 8}, {'Y', 8}, {'C', 0},
      {'N', 0}, {'F', 0}, {'D', 0}, {'L', 0}, {'M', 0}, {'y', 0}, {0, 0},   {0x100 + '3', 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(KesFieldWidthOfType(c.type), c.width) << c.type;
}

TEST(FieldWidthTest, WidthOfADescriptor) {
  struct Case {
    const char* what;
    char type;
    uint8_t length;
    uint8_t decimals;
    uint16_t char_length;
    uint32_t width;
  };
  constexpr Case kCases[] = {
      {"short character", 'C', 40, 0, 0, 40},
      {"long character: decimals byte is the high byte", 'C', 0x2C, 0x01, 0, 300},
      {"character in the u16 at 18", 'C', 0, 0, 1000, 1000},
      {"character: 16..17 win over 18..19", 'C', 10, 0, 1000, 10},
      {"number", 'N', 6, 2, 0, 6},
      {"date", 'D', 8, 0, 0, 8},
      {"binary integer: the type wins over byte 16", '5', 9, 0, 0, 4},
      {"currency", 'Y', 0, 4, 0, 8},
      {"memo", 'M', 10, 0, 0, 10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FieldDescriptor f{};
    f.type = static_cast<uint8_t>(c.type);
    f.length = c.length;
    f.decimals = c.decimals;
    f.charLength = c.char_length;
    EXPECT_EQ(KesDataFieldLength(&f), c.width);
  }
  EXPECT_EQ(KesDataFieldLength(nullptr), 0u);
}

}  // namespace
