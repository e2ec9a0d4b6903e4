// Field values as text: code page conversion with iconv, the dBASE field
// types read and written, JSON strings, RFC 4180 CSV.
#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tool.h"

namespace kesdb {
namespace {

// One iconv descriptor per direction and code page, kept for the run and
// closed at exit.
struct ConverterCache {
  // Owns the descriptors: a key is the target name, "<" and the source name, and each is opened
  // once and closed only by the destructor.
  std::vector<std::pair<std::string, iconv_t>> entries;
  ~ConverterCache() {
    for (auto& entry : entries) (void)iconv_close(entry.second);
  }
};

// Opens a descriptor on first use and hands the same one out afterwards. A failed open throws
// through FailText before anything is stored, so the cache holds only usable descriptors.
iconv_t Converter(const char* to, const char* from) {
  static ConverterCache cache;
  const std::string key = std::string(to) + "<" + from;
  for (auto& [k, cd] : cache.entries) {
    if (k == key) return cd;
  }
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    FailText(std::string("iconv cannot convert from ") + from + " to " + to);
  }
  cache.entries.emplace_back(key, cd);
  return cd;
}

std::string Convert(const std::string& in, const char* to, const char* from, bool lossy,
                    const char* stand_in, const std::string& where, const char* direction) {
  // The descriptor is shared between calls and may still hold the shift state of a conversion that
  // stopped halfway. The call with null buffers puts it back to its initial state.
  iconv_t cd = Converter(to, from);
  (void)iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  // Only a first guess at the size: E2BIG below enlarges the buffer when it runs out, and the end
  // of the function cuts off what was not used.
  out.resize(in.size() * 4 + 8);
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  while (src_left > 0) {
    // iconv moves src and dst forward as it converts, so after an error src stands on the
    // offending byte and a later call resumes from there.
    size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    if (r != static_cast<size_t>(-1)) break;
    // Here the output is full and the input is not at fault: grow and retry. Other errors, an
    // invalid sequence or one cut off at the end of the input, go on to the code below.
    if (errno == E2BIG) {
      // Growing may move the buffer, so the write position is kept as an offset and turned back
      // into a pointer afterwards.
      const size_t used = static_cast<size_t>(dst - out.data());
      out.resize(out.size() * 2);
      dst = out.data() + used;
      dst_left = out.size() - used;
      continue;
    }
    if (!lossy) {
      char byte[8];
      // The cast to an unsigned byte keeps values from 0x80 up from being printed as sign-extended
      // integers. The position shown counts from 1.
      std::snprintf(byte, sizeof byte, "0x%02X", static_cast<uint8_t>(*src));
      FailText(where + ": byte " + byte + " at position " +
               std::to_string(static_cast<size_t>(src - in.data()) + 1) + " cannot be converted " +
               direction + " (use --lossy to replace it, or --codepage)");
    }
    // Skip one byte (or one UTF-8 sequence) and put the stand-in.
    size_t skip = 1;
    if (std::strcmp(from, "UTF-8") == 0) {
      const uint8_t c = static_cast<uint8_t>(*src);
      skip = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (skip > src_left) skip = src_left;
    }
    src += skip;
    src_left -= skip;
    const size_t n = std::strlen(stand_in);
    if (dst_left < n) {
      const size_t used = static_cast<size_t>(dst - out.data());
      out.resize(out.size() * 2 + n);
      dst = out.data() + used;
      dst_left = out.size() - used;
    }
    std::memcpy(dst, stand_in, n);
    dst += n;
    dst_left -= n;
  }
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}

// Takes spaces and NUL bytes off both ends, as writers pad with either. Tabs and line ends stay. A
// blank field comes out empty, which the callers test for.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\0')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  return s.substr(b, e - b);
}

// For character fields: leading spaces are part of the value there, only the padding behind it
// goes.
std::string TrimRight(const std::string& s) {
  size_t e = s.size();
  while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  return s.substr(0, e);
}

// A character's position is its six-bit value; Base64 indexes the table and UnBase64 searches it.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and writes them as four characters of six bits, with "=" for
// those that have no input byte behind them. "Ma" gives 0x4D6100, the values 19, 22, 4, and so
// "TWE=".
std::string Base64(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += i + 1 < in.size() ? kBase64[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kBase64[n & 63] : '=';
  }
  return out;
}

// Collects six bits per character and gives out a byte whenever eight are there. It stops at the
// first "="; bits left over then are padding and dropped. Any other character outside the
// alphabet, line ends included, returns false, and *out may by then hold part of the data.
bool UnBase64(const std::string& in, std::string* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* p = std::strchr(kBase64, c);
    // strchr also finds the terminating NUL of the table, so a NUL byte in the input has to be
    // refused separately.
    if (p == nullptr || c == '\0') return false;
    // Old bits fall off the top of acc. That does no harm, since at most the lowest 12 are still
    // needed.
    acc = (acc << 6) | static_cast<uint32_t>(p - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

// Reads a little-endian two's complement number of up to 8 bytes, on a host of any byte order.
int64_t LoadSigned(const uint8_t* p, uint32_t width) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
  // Copies the sign bit into the bytes above the field: with width 1, 0xFE becomes
  // 0xFFFFFFFFFFFFFFFE, which is -2. Width 8 is left out because it has no bytes above and a shift
  // by 64 is undefined.
  if (width < 8 && (v >> (8 * width - 1)) & 1) v |= ~uint64_t{0} << (8 * width);
  return static_cast<int64_t>(v);
}

uint64_t LoadUnsigned(const uint8_t* p, uint32_t width) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// Writes the low byte first and drops whatever lies above width bytes, so callers check the range
// beforehand.
void StoreLE(uint8_t* p, uint64_t v, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Julian day number to a civil date.
void CivilFromJulian(int64_t jdn, int* y, int* m, int* d) {
  // Counts years from March, which puts the leap day last: b is the century, dd the year in it, e
  // the day of that year and mm the month with March as 0. The divisions must round down, so day
  // numbers far below zero do not work. For 2451545: b = 67, dd = 99, e = 306, mm = 10, which is
  // 2000-01-01.
  int64_t a = jdn + 32044, b = (4 * a + 3) / 146097, c = a - 146097 * b / 4;
  int64_t dd = (4 * c + 3) / 1461, e = c - 1461 * dd / 4, mm = (5 * e + 2) / 153;
  *d = static_cast<int>(e - (153 * mm + 2) / 5 + 1);
  *m = static_cast<int>(mm + 3 - 12 * (mm / 10));
  *y = static_cast<int>(100 * b + dd - 4800 + mm / 10);
}

std::string FieldWhere(const Table& t, uint32_t field, uint32_t recno) {
  return t.path() + ": record " + std::to_string(recno) + ", field " + FieldName(t.field(field));
}

}  // namespace

// Returns the memo block a field refers to, with 0 for none. ReadMemoField takes 0 as a null
// value.
uint32_t MemoBlockIn(const Table& t, uint32_t field, const uint8_t* record) {
  const FieldDescriptor& f = t.field(field);
  const uint8_t* p = record + f.offset;
  const uint32_t width = FieldLength(f);
  // Visual FoxPro keeps the block number as a 4-byte integer, the others
  // as right-aligned digits.
  if (t.visual_foxpro() && width == 4) return static_cast<uint32_t>(LoadUnsigned(p, 4));
  // Characters that are not digits are passed over, so the padding needs no trimming: "        12"
  // gives 12 and an all-blank field 0. Ten digits are the most that are read.
  uint64_t v = 0;
  for (uint32_t i = 0; i < width && i < 10; ++i) {
    if (p[i] >= '0' && p[i] <= '9') v = v * 10 + (p[i] - '0');
  }
  // Ten digits can exceed 32 bits. 9999999999 is taken as no block at all rather than cut down to
  // the number of some other block.
  return v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
}

// Applies the Gregorian leap rule: 29 February is a date in 2000 but not in 1900. The month is
// checked before it indexes kDays, and year 0 is refused.
bool IsCalendarDate(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Rewrites a number's text to JSON's grammar digit by digit, without going through a double, so no
// precision is lost. "+007" becomes "7", ".5" becomes "0.5" and "1." becomes "1". When the text is
// not a number it returns false and leaves *json as it was.
bool JsonNumber(const std::string& text, std::string* json) {
  size_t i = 0;
  std::string out;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    if (text[i] == '-') out += '-';
    ++i;
  }
  const size_t int_start = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  std::string whole = text.substr(int_start, i - int_start);
  std::string fraction;
  if (i < text.size() && text[i] == '.') {
    const size_t frac_start = ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    fraction = text.substr(frac_start, i - frac_start);
  }
  // A sign or a point alone has no digits and is not a number; digits on one side of the point are
  // enough.
  if (whole.empty() && fraction.empty()) return false;
  std::string exponent;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    exponent = "e";
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) exponent += text[i++];
    const size_t exp_start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // An exponent needs at least one digit: "1e" and "1e+" are refused.
    if (i == exp_start) return false;
    exponent += text.substr(exp_start, i - exp_start);
  }
  // Anything left over, as in "12 3", means that the whole text was not one number.
  if (i != text.size()) return false;
  // JSON wants one digit before the point and no leading zeros.
  const size_t nonzero = whole.find_first_not_of('0');
  // A part that is empty or only zeros becomes a single "0", otherwise the digits from the first
  // nonzero one on are kept.
  whole = nonzero == std::string::npos ? "0" : whole.substr(nonzero);
  out += whole;
  if (!fraction.empty()) out += "." + fraction;
  *json = out + exponent;
  return true;
}

// Returns the name iconv uses for a code page number. Except for the fixed names, the result
// points into one static string that the next call overwrites, so use it before calling again.
const char* IconvName(uint32_t code_page) {
  static std::string name;
  switch (code_page) {
    case 10000:
      return "MACINTOSH";
    case 65001:
      return "UTF-8";
    case 28591:
    case 28592:
    case 28593:
    case 28594:
    case 28595:
    case 28596:
    case 28597:
    case 28598:
    case 28599:
    case 28600:
    case 28601:
    case 28602:
    case 28603:
    case 28604:
    case 28605:
    case 28606:
      // The part number is the distance from 28590: 28605 gives "ISO-8859-15".
      name = "ISO-8859-" + std::to_string(code_page - 28590);
      return name.c_str();
    default:
      // Numbers are not checked here: 1252 gives "CP1252", and one that iconv does not know fails
      // in Converter.
      name = "CP" + std::to_string(code_page);
      return name.c_str();
  }
}

uint8_t LanguageByte(uint32_t code_page) {
  return static_cast<uint8_t>(KesLanguageOfCodePage(code_page));
}

uint32_t CodePageOfLanguageByte(uint8_t id) { return KesCodePageOfLanguage(id); }

// Pure ASCII is returned unchanged without opening a converter, which relies on the code page
// having ASCII in its lower half. A code page unknown to iconv is therefore reported only when a
// byte from 0x80 up turns up.
std::string ToUtf8(const std::string& bytes, const TextOptions& o, const std::string& where) {
  bool ascii = true;
  for (char c : bytes) ascii &= static_cast<uint8_t>(c) < 0x80;
  if (ascii) return bytes;
  return Convert(bytes, "UTF-8", IconvName(o.code_page), o.lossy, "\xEF\xBF\xBD", where,
                 std::string("from code page " + std::to_string(o.code_page)).c_str());
}

// The opposite of ToUtf8, with the same shortcut for ASCII. In lossy mode a character that the
// code page lacks becomes a single "?".
std::string FromUtf8(const std::string& text, const TextOptions& o, const std::string& where) {
  bool ascii = true;
  for (char c : text) ascii &= static_cast<uint8_t>(c) < 0x80;
  if (ascii) return text;
  return Convert(text, IconvName(o.code_page), "UTF-8", o.lossy, "?", where,
                 std::string("to code page " + std::to_string(o.code_page)).c_str());
}

// A memo field's value: text converted from the code page, other kinds
// as base64.
static Value ReadMemoField(const Table& t, uint32_t field, const uint8_t* record, uint32_t recno,
                           const TextOptions& o) {
  const FieldDescriptor& f = t.field(field);
  Value v;
  const uint32_t block = MemoBlockIn(t, field, record);
  // Two different cases: block 0 is a null value, while a block number in a table without an open
  // memo file gives an empty text that is not null.
  if (block == 0 || !t.has_memo()) {
    v.is_null = block == 0;
    if (block != 0) v.text = "";
    return v;
  }
  uint32_t signature = 0, size = 0;
  // The size is asked for first so that the buffer can be allocated before the contents are read
  // into it.
  uint32_t rc = KesMemoGetSize(t.dcb(), block, &signature, &size);
  if (rc != 0)
    Fail(FieldWhere(t, field, recno), "cannot read memo block " + std::to_string(block), rc);
  std::string bytes(size, '\0');
  uint32_t count = size;
  if (size > 0) {
    rc = KesMemoGet(t.dcb(), block, 0, &count, bytes.data());
    if (rc != 0)
      Fail(FieldWhere(t, field, recno), "cannot read memo block " + std::to_string(block), rc);
    // count went in as the buffer size, and the value it has after the call decides how many bytes
    // are kept.
    bytes.resize(count);
  }
  // Only type M is text. The contents of B and G have no code page and would not survive a
  // conversion.
  v.text = f.type == 'M' ? ToUtf8(bytes, o, FieldWhere(t, field, recno)) : Base64(bytes);
  return v;
}

// The binary kinds other writers use: currency, double, date-time.
static Value ReadBinaryField(uint8_t type, const uint8_t* p) {
  Value v;
  switch (type) {
    case 'Y': {
      const int64_t c = LoadSigned(p, 8);
      char buf[40];
      // Takes the absolute value without overflow: the smallest 64-bit number has no positive
      // counterpart, so 1 is added before negating and again afterwards as unsigned.
      const uint64_t mag = c < 0 ? static_cast<uint64_t>(-(c + 1)) + 1 : static_cast<uint64_t>(c);
      // The value is a count of ten-thousandths. The sign is printed apart from the digits because
      // a whole part of 0 would lose it: -5 gives "-0.0005".
      std::snprintf(buf, sizeof buf, "%s%llu.%04llu", c < 0 ? "-" : "",
                    static_cast<unsigned long long>(mag / 10000),
                    static_cast<unsigned long long>(mag % 10000));
      v.text = buf;
      v.json_raw = true;
      return v;
    }
    case 'O': {
      double d = 0;
      // Copied rather than read through a cast pointer, since a field can start at any offset in
      // the record.
      std::memcpy(&d, p, 8);
      char buf[40];
      // 17 significant digits are enough to get the same double back when the text is parsed.
      std::snprintf(buf, sizeof buf, "%.17g", d);
      v.text = buf;
      // Infinity and NaN have no number form in JSON, so their text is not marked as raw.
      v.json_raw = std::isfinite(d);
      return v;
    }
    case '@':
    case 'T': {
      // Two 4-byte integers: the Julian day and the milliseconds since midnight. Both zero is a
      // null value. 2451545 and 45296000 give 2000-01-01T12:34:56; fractions of a second are
      // dropped.
      const int64_t day = LoadSigned(p, 4), ms = LoadSigned(p + 4, 4);
      if (day == 0 && ms == 0) {
        v.is_null = true;
        return v;
      }
      int y, m, d;
      CivilFromJulian(day, &y, &m, &d);
      char buf[40];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", y, m, d,
                    static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
                    static_cast<int>(ms / 1000 % 60));
      v.text = buf;
      return v;
    }
    default:
      return v;
  }
}

// Turns one field of a raw record into text by its type, with blank forms as null where the type
// has one. recno serves only to name the record in error messages.
Value ReadField(const Table& t, uint32_t field, const uint8_t* record, uint32_t recno,
                const TextOptions& o) {
  const FieldDescriptor& f = t.field(field);
  const uint8_t* p = record + f.offset;
  const uint32_t width = FieldLength(f);
  const std::string raw(reinterpret_cast<const char*>(p), width);
  Value v;
  switch (f.type) {
    case 'C':
      // The padding goes before the conversion, so the position in an error message counts in the
      // field's own bytes.
      v.text = ToUtf8(TrimRight(raw), o, FieldWhere(t, field, recno));
      return v;
    case 'N':
    case 'F': {
      v.text = Trim(raw);
      // Asterisks are the null other writers (shapelib, GDAL, R) put in a
      // number field, as they are dBASE's sign of an overflow.
      v.is_null = v.text.empty() || v.text.find_first_not_of('*') == std::string::npos;
      if (v.is_null) {
        v.text.clear();
      } else {
        // Text that is no number, which a damaged field can hold, is still returned as text;
        // json_raw then stays false.
        v.json_raw = JsonNumber(v.text, &v.json);
      }
      return v;
    }
    case 'D': {
      std::string d = Trim(raw);
      // An all-zero date is how several writers store "no date".
      v.is_null = d.empty() || d.find_first_not_of('0') == std::string::npos;
      if (v.is_null) d.clear();
      // Only a value of eight characters gets the dashes, "20240131" becoming "2024-01-31". Any
      // other length is returned as it stands.
      if (d.size() == 8) d = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2);
      v.text = d;
      return v;
    }
    case 'L': {
      const char c = raw.empty() ? ' ' : raw[0];
      if (std::strchr("TtYy", c) != nullptr) {
        v.text = "true";
      } else if (std::strchr("FfNn", c) != nullptr) {
        v.text = "false";
      } else {
        v.is_null = true;
      }
      v.json_raw = !v.is_null;
      return v;
    }
    case 'B':
      // Visual FoxPro's B is a double, not a binary memo.
      if (t.visual_foxpro()) return ReadBinaryField('O', p);
      return ReadMemoField(t, field, record, recno, o);
    case 'M':
    case 'G':
      return ReadMemoField(t, field, record, recno, o);
    // These types are read as signed and the next group as unsigned; WriteInteger must keep the
    // same split or large values change sign on the way back.
    case '3':
    case '5':
    case '7':
    case 'I':
    case '+':
      v.text = std::to_string(LoadSigned(p, width));
      v.json_raw = true;
      return v;
    case '4':
    case '6':
    case '8':
      v.text = std::to_string(LoadUnsigned(p, width));
      v.json_raw = true;
      return v;
    case 'Y':
    case 'O':
    case '@':
    case 'T':
      return ReadBinaryField(f.type, p);
    default:
      v.text = ToUtf8(Trim(raw), o, FieldWhere(t, field, recno));
      return v;
  }
}

[[noreturn]] static void TooLong(const std::string& where, uint32_t width,
                                 const std::string& what) {
  FailText(where + ": " + what + " does not fit the field's " + std::to_string(width) + " bytes");
}

// Text to a number field: integers exactly, decimals as the field has them.
static void WriteNumber(const FieldDescriptor& f, uint8_t* p, uint32_t width,
                        const std::string& text, const std::string& where) {
  const std::string s = Trim(text);
  // WriteField has already filled the field with blanks, and ReadField takes a blank number field
  // as null.
  if (s.empty()) return;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // The whole text must be used up, so "12abc" is refused, and so are infinity and NaN, which
  // strtod would accept.
  if (end == s.c_str() || *end != '\0' || !std::isfinite(d)) {
    FailText(where + ": \"" + s + "\" is not a number");
  }
  char buf[64];
  if (f.decimals > 0) {
    // Right-aligned with the field's decimals: 3.5 in a field of width 8 with 2 decimals gives "
    // 3.50".
    std::snprintf(buf, sizeof buf, "%*.*f", static_cast<int>(width), f.decimals, d);
  } else {
    // Whole-number fields take integers exactly (doubles lose digits
    // past 2^53).
    const bool integral = s.find_first_of(".eE") == std::string::npos;
    if (integral) {
      // The digits are copied as text, so 9007199254740993 keeps its last digit. A leading plus
      // sign is dropped.
      std::snprintf(buf, sizeof buf, "%*s", static_cast<int>(width),
                    s[0] == '+' ? s.c_str() + 1 : s.c_str());
    } else if (d != std::floor(d)) {
      FailText(where + ": " + s + " has decimals but the field has none");
    } else {
      std::snprintf(buf, sizeof buf, "%*.0f", static_cast<int>(width), d);
    }
  }
  // printf's width is only a minimum, so a number that is too long shows up as a longer string
  // here instead of being cut.
  if (std::strlen(buf) > width) TooLong(where, width, "the number " + s);
  // Decimals beyond the field's would be rounded away: refused.
  const size_t dot = s.find('.');
  if (dot != std::string::npos && s.find_first_of("eE") == std::string::npos) {
    // Trailing zeros lose nothing when left out: with 2 decimals "1.250" is accepted and "1.255"
    // refused. Text with an exponent skips this check, as its decimals cannot be counted off this
    // way.
    std::string decimals = s.substr(dot + 1);
    while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
    if (decimals.size() > f.decimals) {
      FailText(where + ": " + s + " has more decimals than the field's " +
               std::to_string(f.decimals));
    }
  }
  std::memcpy(p, buf, width);
  return;
}

// Text to a binary integer field, refused when out of its range.
static void WriteInteger(const FieldDescriptor& f, uint8_t* p, uint32_t width,
                         const std::string& text, const std::string& where) {
  const std::string s = Trim(text);
  if (s.empty()) {
    // A binary integer has no blank form. Without this the spaces put in by WriteField would read
    // back as a large number.
    std::memset(p, 0, width);
    return;
  }
  const bool is_unsigned = f.type == '4' || f.type == '6' || f.type == '8';
  // strtoull and strtoll set errno on overflow but do not clear it on success, so an old ERANGE
  // would look like a failure.
  errno = 0;
  char* end = nullptr;
  if (is_unsigned) {
    // strtoull accepts a minus sign and wraps the value around, so negative numbers have to be
    // caught before it.
    if (s[0] == '-') TooLong(where, width, "the negative number " + s);
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != '\0') FailText(where + ": \"" + s + "\" is not an integer");
    // Bits above the field mean that the number is too large: 300 in one byte leaves 300 >> 8 = 1.
    // At width 8 only ERANGE can tell, and a shift by 64 would be undefined.
    if (errno == ERANGE || (width < 8 && v >> (8 * width) != 0))
      TooLong(where, width, "the number " + s);
    StoreLE(p, v, width);
  } else {
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != '\0') FailText(where + ": \"" + s + "\" is not an integer");
    // Width 1 gives 128 and thus the range -128 to 127. At width 8 lim is not used, as strtoll has
    // already checked that range.
    const long long lim = width < 8 ? (1LL << (8 * width - 1)) : 0;
    if (errno == ERANGE || (width < 8 && (v < -lim || v >= lim)))
      TooLong(where, width, "the number " + s);
    StoreLE(p, static_cast<uint64_t>(v), width);
  }
  return;
}

// Text to an 8-byte IEEE double (Visual FoxPro's B); blank is 0.
static void WriteDouble(uint8_t* p, uint32_t width, const std::string& text,
                        const std::string& where) {
  const std::string s = Trim(text);
  // Replaces the blanks from WriteField, which would read back as some arbitrary double.
  std::memset(p, 0, width);
  if (s.empty()) return;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0' || !std::isfinite(d)) {
    FailText(where + ": \"" + s + "\" is not a number");
  }
  if (width != sizeof d) TooLong(where, width, "a double");
  std::memcpy(p, &d, sizeof d);
}

// A memo value is added to the memo file and the field refers to it.
static void WriteMemo(Table* t, uint8_t type, uint8_t* p, uint32_t width, const std::string& text,
                      const std::string& where, const TextOptions& o, MemoValues memo) {
  if (text.empty()) return;
  std::string bytes;
  if (type == 'M') {
    // The text is converted and base64 decoded before the check-only return below, so a check
    // finds bad values and a missing memo file without adding anything to it.
    bytes = FromUtf8(text, o, where);
  } else if (!UnBase64(text, &bytes)) {
    FailText(where + ": binary memo values are written as base64");
  }
  if (!t->has_memo()) FailText(where + ": the data file has no memo file");
  if (memo == MemoValues::kCheckOnly) return;
  uint32_t block = 0;
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  uint32_t rc = KesMemoAdd(t->dcb(), n, n, bytes.data(), &block, 0);
  if (rc != 0) Fail(where, "cannot add the memo value", rc);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%10u", block);
  std::memcpy(p, digits, width < 10 ? width : 10);
}

// Puts a text value into a record in memory and leaves writing the record to the caller. A refused
// value throws with the field already blanked, so the record should not be used after a Failure.
void WriteField(Table* t, uint32_t field, uint8_t* record, const std::string& text,
                const std::string& where_in, const TextOptions& o, MemoValues memo) {
  const FieldDescriptor& f = t->field(field);
  uint8_t* p = record + f.offset;
  const uint32_t width = FieldLength(f);
  const std::string where = where_in + ", field " + FieldName(f);
  // Blanks are the base that the text types build on: shorter values need no padding, and an empty
  // number or date stays blank, which is null. The binary types overwrite them.
  std::memset(p, ' ', width);
  switch (f.type) {
    case 'C': {
      const std::string bytes = FromUtf8(text, o, where);
      // The length is compared after conversion, since a character can take a different number of
      // bytes in the code page than in UTF-8.
      if (bytes.size() > width)
        TooLong(where, width, "a text of " + std::to_string(bytes.size()) + " bytes");
      std::memcpy(p, bytes.data(), bytes.size());
      return;
    }
    case 'N':
    case 'F':
      WriteNumber(f, p, width, text, where);
      return;
    case 'D': {
      std::string s = Trim(text);
      if (s.empty()) return;
      // Both 2024-01-31 and 20240131 are accepted; the dashes are taken out so that one check
      // serves both.
      if (s.size() == 10 && s[4] == '-' && s[7] == '-')
        s = s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2);
      // Length and digits are tested first, so that substr and atoi work on eight plain digits by
      // the time the calendar is checked.
      if (s.size() != 8 || s.find_first_not_of("0123456789") != std::string::npos ||
          !IsCalendarDate(std::atoi(s.substr(0, 4).c_str()), std::atoi(s.substr(4, 2).c_str()),
                          std::atoi(s.substr(6, 2).c_str()))) {
        FailText(where + ": \"" + text + "\" is not a date (YYYY-MM-DD)");
      }
      std::memcpy(p, s.data(), 8);
      return;
    }
    case 'L': {
      const std::string s = Trim(text);
      if (s.empty()) {
        // dBASE's mark for a logical value not set, which ReadField returns as null.
        p[0] = '?';
        return;
      }
      const char c = s[0];
      // Only the first character counts, so "true", "Yes" and "1" all store T.
      if (std::strchr("TtYy1", c) != nullptr) {
        p[0] = 'T';
      } else if (std::strchr("FfNn0", c) != nullptr) {
        p[0] = 'F';
      } else {
        FailText(where + ": \"" + s + "\" is not a logical value (true/false)");
      }
      return;
    }
    case 'B':
      if (t->visual_foxpro()) {
        WriteDouble(p, width, text, where);
        return;
      }
      WriteMemo(t, f.type, p, width, text, where, o, memo);
      return;
    case 'M':
    case 'G':
      WriteMemo(t, f.type, p, width, text, where, o, memo);
      return;
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case 'I':
    case '+': {
      WriteInteger(f, p, width, text, where);
      return;
    }
    case 'Y': {
      const std::string s = Trim(text);
      std::memset(p, 0, 8);
      if (s.empty()) return;
      char* end = nullptr;
      const long double d = std::strtold(s.c_str(), &end);
      if (end == s.c_str() || *end != '\0') FailText(where + ": \"" + s + "\" is not a number");
      // Stored as whole ten-thousandths, rounded rather than refused as in WriteNumber: 1.23456
      // becomes 12346 and reads back as 1.2346.
      const long double scaled = std::roundl(d * 10000);
      // The limits are 2^63 and -2^63. This must come before the cast, because converting a value
      // outside int64_t is undefined.
      if (scaled >= 9.2233720368547758e18L || scaled < -9.2233720368547758e18L) {
        TooLong(where, width, "the number " + s);
      }
      StoreLE(p, static_cast<uint64_t>(static_cast<int64_t>(scaled)), 8);
      return;
    }
    default: {
      const std::string bytes = FromUtf8(text, o, where);
      if (bytes.size() > width)
        TooLong(where, width, "a value of " + std::to_string(bytes.size()) + " bytes");
      std::memcpy(p, bytes.data(), bytes.size());
      return;
    }
  }
}

// Bytes from 0x80 up pass through unchanged, so the input has to be UTF-8 for the result to be
// valid JSON.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  // The unsigned type matters: as signed characters the bytes of UTF-8 sequences would be
  // negative, fall below 0x20 and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Quotes a field only where a reader could split or misread it, which includes one that starts
// with a space. Quotes inside are doubled, so a"b is written as "a""b".
std::string CsvField(const std::string& s) {
  // A field that starts with the UTF-8 byte-order mark is quoted: first on
  // the first line, a reader would take the mark for the file's own.
  if (s.find_first_of(",\"\r\n") == std::string::npos && (s.empty() || s[0] != ' ') &&
      s.compare(0, 3, "\xEF\xBB\xBF") != 0) {
    return s;
  }
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Returns the line without a line end, which the caller has to add.
std::string CsvLine(const std::vector<std::string>& fields) {
  // A line with nothing on it is no row to a reader (ours included): a
  // lone empty field is written quoted.
  if (fields.size() == 1 && fields[0].empty()) return "\"\"";
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    line += CsvField(fields[i]);
  }
  return line;
}

// The path "-" stands for standard input and is also the name that ParseCsv shows in its errors.
std::vector<std::vector<std::string>> ReadCsv(const std::string& path) {
  const std::string in = path == "-" ? [] {
    std::ostringstream s;
    s << std::cin.rdbuf();
    return s.str();
  }()
                                     : ReadWholeFile(path);
  return ParseCsv(in, path);
}

// Goes through the input byte by byte with one state, inside quotes or not. Rows are returned as
// long as they are in the input, so callers must not count on equal lengths.
std::vector<std::vector<std::string>> ParseCsv(const std::string& in, const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  size_t i = 0;
  // A UTF-8 byte-order mark is not part of the first column's name.
  if (in.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
  // any records that the current line held something, even if only a comma or an empty pair of
  // quotes; this tells a row with one empty field from a blank line.
  bool quoted = false, any = false;
  size_t line = 1;
  for (; i < in.size(); ++i) {
    const char c = in[i];
    if (quoted) {
      if (c == '"') {
        // A doubled quote inside a quoted field is one literal quote; a single one ends the
        // quoting.
        if (i + 1 < in.size() && in[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        // Line ends inside quotes belong to the value, but still count for the line number in the
        // error message.
        if (c == '\n') ++line;
        field += c;
      }
      continue;
    }
    // A quote opens a quoted field only while the field is empty; later in an unquoted field it is
    // an ordinary character.
    if (c == '"' && field.empty()) {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      // A moved-from string has no specified contents, so it is cleared before it is used again.
      field.clear();
      any = true;
    } else if (c == '\r' || c == '\n') {
      // CR LF counts as one line end; a lone CR or LF ends the line too.
      if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') ++i;
      ++line;
      // Blank lines give no row. A line holding just "" does give one, with a single empty field,
      // which is how CsvLine writes it.
      if (any || !field.empty() || !row.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
      }
      field.clear();
      row.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  // The number is the line on which the input ran out, which can lie far below the opening quote.
  if (quoted) FailText(path + ": line " + std::to_string(line) + ": a quoted field is not closed");
  // The last line may lack a line end, so what has been collected is still stored as a row.
  if (any || !field.empty() || !row.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kesdb
