// The two built-in collating tables, fixed data independent of any locale.
//
// Table A (code page 850) weighs letters without regard to case or accent:
// accented letters weigh as their plain capital, currency signs as '$',
// inverted punctuation as its plain form. Table B (code page 1252) is that
// code page's upper-case mapping, accents kept.
#ifndef KESDB_SRC_OS_NLS_TABLES_H_
#define KESDB_SRC_OS_NLS_TABLES_H_

#include <array>
#include <cstdint>

namespace kes {

using CollateTable = std::array<uint8_t, 256>;

constexpr CollateTable MakeCollateTableA() {
  CollateTable t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c - 0x20);
  struct Group {
    uint8_t weight;
    uint8_t codes[14];
    int count;
  };
  constexpr Group kGroups[] = {
      {0x21, {0xAD}, 1},
      {0x22, {0xAE, 0xAF}, 2},
      {0x24, {0x9C, 0x9F, 0xBD, 0xBE, 0xCF}, 5},
      {0x3F, {0xA8}, 1},
      {0x41,
       {0x83, 0x84, 0x85, 0x86, 0x8E, 0x8F, 0x91, 0x92, 0xA0, 0xB5, 0xB6, 0xB7, 0xC6, 0xC7},
       14},
      {0x43, {0x80, 0x87}, 2},
      {0x44, {0xD0, 0xD1}, 2},
      {0x45, {0x82, 0x88, 0x89, 0x8A, 0x90, 0xD2, 0xD3, 0xD4}, 8},
      {0x49, {0x8B, 0x8C, 0x8D, 0xA1, 0xD5, 0xD6, 0xD7, 0xD8, 0xDE}, 9},
      {0x4E, {0xA4, 0xA5}, 2},
      {0x4F, {0x93, 0x94, 0x95, 0x99, 0x9B, 0x9D, 0xA2, 0xE0, 0xE2, 0xE3, 0xE4, 0xE5}, 12},
      {0x53, {0xE1}, 1},
      {0x55, {0x81, 0x96, 0x97, 0x9A, 0xA3, 0xE9, 0xEA, 0xEB}, 8},
      {0x59, {0x98, 0xEC, 0xED}, 3},
      {0xE8, {0xE7}, 1},
  };
  for (const Group& g : kGroups) {
    for (int i = 0; i < g.count; ++i) t[g.codes[i]] = g.weight;
  }
  return t;
}

constexpr CollateTable MakeCollateTableB() {
  CollateTable t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c - 0x20);
  for (int c = 0xE0; c <= 0xFE; ++c) {
    if (c != 0xF7) t[c] = static_cast<uint8_t>(c - 0x20);
  }
  t[0x9A] = 0x8A;
  t[0x9C] = 0x8C;
  t[0xFF] = 0x9F;
  return t;
}

inline constexpr CollateTable kCollateTableA = MakeCollateTableA();
inline constexpr CollateTable kCollateTableB = MakeCollateTableB();

}  // namespace kes

#endif  // KESDB_SRC_OS_NLS_TABLES_H_
