// Decimal readers: ReadDecimalInt and the numeric field conversions of the
// key builder (see decimal.h for the rules; the key builder's encodings are
// in build_key.cc).
#include "keys/decimal.h"

#include <cstring>

#include "os/byte_order.h"

namespace kes {
namespace {

constexpr uint32_t kMaxKeptDigits = 18;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The digits of a right-aligned numeric text, scanned from its right end.
struct ScannedNumber {
  uint64_t digits = 0;       // the kept digits as an integer
  bool negative = false;     // a '-' ended the scan
  uint32_t scale_power = 0;  // NumericTextToDouble: power of ten of the divisor
};

// keep_fraction false: a separator drops the digits collected so far.
ScannedNumber ScanNumericText(const char* text, uint32_t length, bool keep_fraction) {
  ScannedNumber n;
  uint64_t place = 1;
  uint32_t collected = 0;  // digits collected since the start or the last drop
  for (uint32_t i = length; i-- > 0;) {
    const char c = text[i];
    if (IsDigit(c)) {
      if (collected < kMaxKeptDigits) {
        n.digits += static_cast<uint64_t>(c - '0') * place;
        place *= 10;
      }
      ++collected;
    } else if (c == '.' || c == ',') {
      if (keep_fraction) {
        // The divisor takes a ten for every digit collected so far; the
        // digits stay.
        n.scale_power += collected;
        continue;
      }
      n.digits = 0;
      place = 1;
      collected = 0;
    } else {
      n.negative = (c == '-');
      break;
    }
  }
  return n;
}

}  // namespace

int32_t ReadDecimalInt(const char* text, int32_t budget, const char** end) {
  if (end != nullptr) *end = text;
  if (text == nullptr || budget <= 0) return 0;
  const char* p = text;
  while (budget > 0 && static_cast<uint8_t>(*p) <= 32) {
    ++p;
    --budget;
  }
  if (budget == 0) return 0;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
    if (--budget == 0) return 0;
  }
  uint32_t value = 0;
  while (budget > 0 && IsDigit(*p)) {
    value = value * 10u + static_cast<uint32_t>(*p - '0');
    ++p;
    --budget;
  }
  if (end != nullptr) *end = p;
  return static_cast<int32_t>(negative ? 0u - value : value);
}

Rc NumericTextToInt64(const char* text, uint32_t length, uint8_t out[8]) {
  const ScannedNumber n = ScanNumericText(text, length, false);
  StoreLE64(out, n.negative ? 0 - n.digits : n.digits);
  return 0;
}

Rc NumericTextToDouble(const char* text, uint32_t length, uint8_t out[8]) {
  const ScannedNumber n = ScanNumericText(text, length, true);
  double value;
  if (n.digits < (uint64_t{1} << 53) && n.scale_power <= 22) {
    // Both operands are exact doubles, so the one division rounds once.
    double divisor = 1.0;
    for (uint32_t i = 0; i < n.scale_power; ++i) divisor *= 10.0;
    value = static_cast<double>(n.digits) / divisor;
  } else {
    // More than 53 bits of digits or a scale past 10^22: divide in the
    // wider type (the text is at most 255 characters, so the scale fits).
    long double divisor = 1.0L;
    for (uint32_t i = 0; i < n.scale_power; ++i) divisor *= 10.0L;
    value = static_cast<double>(static_cast<long double>(n.digits) / divisor);
  }
  if (n.negative) value = -value;
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  StoreLE64(out, bits);
  return 0;
}

}  // namespace kes
