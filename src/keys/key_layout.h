// How a compiled key component occupies the key.
//
// The parser (parse.cc) decides each component's width when it compiles an
// expression; the builder (build_key.cc) and the comparison (compare.cc) must
// agree with it without seeing the text again, so the width and the kind of
// key bytes are derived here from the key type and the component's field
// type alone. A description read from an index header is outside input: the
// functions below are total over every byte value.
#ifndef KESDB_SRC_KEYS_KEY_LAYOUT_H_
#define KESDB_SRC_KEYS_KEY_LAYOUT_H_

#include <cstdint>

#include "data/data_format.h"
#include "kesdb32.h"

namespace kes {

inline uint32_t KeyType(const Ix4Header& header) { return header.keyFlags & KEYTYPE_MASK; }

// Numeric text fields: the digits are converted into the key.
inline bool IsNumericTextType(uint8_t field_type) { return field_type == 'N' || field_type == 'F'; }

// Binary fields: integers of 2, 4 or 8 bytes ('Y' is 8-byte currency).
inline bool IsBinaryType(uint8_t field_type) {
  return (field_type >= '3' && field_type <= '8') || field_type == 'Y';
}

// Binary field types holding two's-complement signed integers.
inline bool IsSignedBinaryType(uint8_t field_type) {
  return field_type == '3' || field_type == '5' || field_type == '7' || field_type == 'Y';
}

// The integer width a key type gives numeric and binary components: 2, 4
// or 8 for key types 3 to 8, else 0.
inline uint32_t IntegerKeyWidth(uint32_t key_type) {
  if (key_type == KEYTYPE_S16 || key_type == KEYTYPE_U16) return 2;
  if (key_type == KEYTYPE_S32 || key_type == KEYTYPE_U32) return 4;
  if (key_type == KEYTYPE_S64 || key_type == KEYTYPE_U64) return 8;
  return 0;
}

// Number of key bytes a component takes under a key type.
//  - key types 1, 2: the bytes it reads;
//  - key types 3 to 8: numeric and binary components take the key type's
//    integer width, all others the bytes they read;
//  - key types 0 and 9 to 255: numeric text takes 8 bytes (a binary64),
//    binary fields their own width, all others the bytes they read.
inline uint32_t ComponentWidth(uint32_t key_type, const KeyComponent& c) {
  if (key_type == KEYTYPE_BYTES || key_type == KEYTYPE_COLLATED) return c.sourceLength;
  if (const uint32_t w = IntegerKeyWidth(key_type); w != 0) {
    return (IsNumericTextType(c.fieldType) || IsBinaryType(c.fieldType)) ? w : c.sourceLength;
  }
  if (IsNumericTextType(c.fieldType)) return 8;
  if (const uint32_t w = BinaryFieldWidth(c.fieldType); w != 0) return w;
  return c.sourceLength;
}

}  // namespace kes

#endif  // KESDB_SRC_KEYS_KEY_LAYOUT_H_
