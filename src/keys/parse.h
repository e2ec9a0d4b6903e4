// The key expression parser (KesFuncIx4ParseExp): compiles the key
// expression of an index header image into the compiled description that
// the key builder (build_key.h) and the comparison (compare.h) work from.
//
// The text is outside input (it comes from the caller or from a file): every
// byte sequence of the 380-byte expression area gives 0 or one of the
// parser's codes, and nothing outside that area and the data file's field
// descriptors is read.
#ifndef KESDB_SRC_KEYS_PARSE_H_
#define KESDB_SRC_KEYS_PARSE_H_

#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"

namespace kes {

// Token codes of the token table.
inline constexpr uint16_t kTokenPlus = 1;
inline constexpr uint16_t kTokenClose = 2;
inline constexpr uint16_t kTokenUpper = 51;
inline constexpr uint16_t kTokenDescend = 52;
inline constexpr uint16_t kTokenSubstr = 53;
inline constexpr uint16_t kTokenField = 91;

// Five keywords and up to sixteen field names.
inline constexpr uint32_t kMaxTokenEntries = 21;
inline constexpr uint32_t kMaxTokenLength = 10;

struct KeyToken {
  const char* name;  // the keyword, or the name inside the field descriptor
  uint16_t length;
  uint16_t code;
  uint32_t field;  // kTokenField: index of the field descriptor
};

// The scanner's state for one parse: the expression (NUL-padded past its
// 380 bytes so that a number read at the end stays inside), the position,
// the token table and the data file whose field names it knows.
struct KeyScanner {
  char text[IX4_MAX_EXPRESSION + 8];
  uint32_t pos;
  KeyToken table[kMaxTokenEntries];
  uint32_t entries;
  const DataControlBlock* dcb;
  uint32_t field_count;

  KeyScanner(const char* expression, const DataControlBlock* data_file);
};

// Reads the token at the current position and stores its table index in
// *entry, advancing past it; 8548 at the end of the text, 8541 for an empty
// token, 8543 for one longer than 10 characters, 8545 when a new field name
// finds the table full, 8544 for an unknown name.
Rc ScanKeyToken(KeyScanner* s, uint32_t* entry);

// The default parse hook, as KesFuncIx4ParseExp. A control block without a
// data file gives 8396, a standalone key index 8601.
Rc ParseKeyExpression(IndexControlBlock* icb, uint32_t* key_length);

}  // namespace kes

#endif  // KESDB_SRC_KEYS_PARSE_H_
