// Decimal-number readers over fixed-width texts: ReadDecimalInt, shared by
// the key expression parser (SUBSTR( arguments), the key builder (numeric
// fields under 16- and 32-bit key types) and the data pack, and the two
// right-to-left numeric field conversions of the key builder.
#ifndef KESDB_SRC_KEYS_DECIMAL_H_
#define KESDB_SRC_KEYS_DECIMAL_H_

#include <cstdint>

#include "frame/rc.h"

namespace kes {

// Reads a decimal integer from at most `budget` characters of `text`: skips
// characters of code 32 or less (NUL included), takes an optional '+' or
// '-', then digits. Each character read uses one of the budget; nothing past
// text + budget is looked at. The value wraps in 32-bit two's complement;
// no digits give 0. When `end` is not null it receives where reading
// stopped: after the last digit, or after the sign or the skipped characters
// when no digit follows, or `text` itself when the budget ran out before a
// digit could be read.
int32_t ReadDecimalInt(const char* text, int32_t budget, const char** end);

// Right-aligned numeric field texts, read from their right end: digits are
// collected until a '-' (negative, ends), '+' or any other character (ends)
// or the text's first character; only the 18 least significant digits are
// kept. '.' and ',' end the fraction: NumericTextToInt64 discards the digits
// collected so far (truncation toward zero), NumericTextToDouble keeps them
// and scales the divisor. Both write 8 little-endian bytes (a two's-
// complement integer, or a binary64 whose negative zero keeps its sign) and
// succeed on any text.
Rc NumericTextToInt64(const char* text, uint32_t length, uint8_t out[8]);
Rc NumericTextToDouble(const char* text, uint32_t length, uint8_t out[8]);

}  // namespace kes

#endif  // KESDB_SRC_KEYS_DECIMAL_H_
