// Key expression parser: the token scanner, the two-state grammar and the
// compilation of field and SUBSTR( components.
//
// Grammar: operands are field names and SUBSTR(name,start,count); operands
// are joined by '+'; UPPER( and DESCEND( open groups closed by ')'. A ')'
// closes the innermost DESCEND( before any UPPER(, UPPER( is refused inside
// DESCEND(, and a trailing '+' is ignored. The widths each component takes
// follow key_layout.h; the key is at most 196 bytes.
#include "keys/parse.h"

#include <cstring>
#include <initializer_list>

#include "data/data_format.h"
#include "frame/guard.h"
#include "keys/decimal.h"
#include "keys/key_layout.h"

namespace kes {
namespace {

// The scanner ends a token just after a '(', so the bracket is part of the keyword. UPPER with no
// bracket directly after it fails to match here and is looked up as a field name. KeyScanner loads
// these entries first, so they are tried before any field.
constexpr KeyToken kKeywords[] = {
    {"+", 1, kTokenPlus, 0},           {")", 1, kTokenClose, 0},
    {"SUBSTR(", 7, kTokenSubstr, 0},   {"UPPER(", 6, kTokenUpper, 0},
    {"DESCEND(", 8, kTokenDescend, 0},
};

// The cast matters where char is signed: bytes from 0x80 up would turn negative and pass for
// blanks.
inline bool IsBlankOrEnd(char c) { return static_cast<uint8_t>(c) <= 32; }

// Length of a descriptor's name: up to its NUL, at most the 11 name bytes.
inline uint32_t NameLength(const FieldDescriptor& f) {
  uint32_t n = 0;
  while (n < sizeof f.name && f.name[n] != '\0') ++n;
  return n;
}

// Results gather in this struct and reach the index header only after Run() succeeds, so a syntax
// error leaves the header's earlier description in place.
struct Compiler {
  KeyScanner scanner;
  uint32_t key_type;
  uint32_t upper_depth = 0;
  uint32_t descend_depth = 0;
  uint32_t key_length = 0;
  uint32_t count = 0;
  KeyComponent components[IX4_MAX_COMPONENTS] = {};

  explicit Compiler(const IndexControlBlock* icb)
      : scanner(icb->header.keyExpression, icb->dataFile), key_type(KeyType(icb->header)) {}

  char Peek() const { return scanner.text[scanner.pos]; }

  uint16_t Flags(uint8_t field_type) const {
    // Only character fields take KEY_UPPER; other types inside UPPER( are accepted without it.
    // Depth is tested, not counted, so DESCEND(DESCEND(X)) is still descending.
    uint16_t flags = 0;
    if (upper_depth > 0 && field_type == 'C') flags |= KEY_UPPER;
    if (descend_depth > 0) flags |= KEY_DESCEND;
    return flags;
  }

  // Does no bounds check: Run() must have seen a free slot before the token that leads here.
  void Add(const FieldDescriptor& f, uint32_t source_length, uint32_t offset) {
    components[count++] = KeyComponent{f.type, static_cast<uint8_t>(source_length),
                                       static_cast<uint16_t>(offset), Flags(f.type)};
  }

  // The component records the length read from the record, while key_length grows by the width
  // written to the key. A 10-character 'N' field under KEYTYPE_S32 stores a source length of 10
  // but adds 4. The width must equal what ComponentWidth() gives for the same component.
  Rc FieldComponent(const FieldDescriptor& f) {
    const uint8_t t = f.type;
    const uint32_t length = DataFieldLength(f);
    uint32_t width = length;
    if (t == 'C') {
      if (key_type != KEYTYPE_BYTES && key_type != KEYTYPE_COLLATED && key_type != KEYTYPE_TYPED &&
          key_type < KEYTYPE_USER) {
        return DBE_BAD_CHAR_FIELD;
      }
    } else if (key_type != KEYTYPE_BYTES && key_type != KEYTYPE_COLLATED &&
               (IsNumericTextType(t) || IsBinaryType(t))) {
      if (IntegerKeyWidth(key_type) != 0) {
        width = IntegerKeyWidth(key_type);
      } else {
        width = IsNumericTextType(t) ? 8 : BinaryFieldWidth(t);
      }
    }
    if (length == 0) return DBE_BAD_FIELD_LENGTH;
    if (key_length + width > IX4_MAX_KEY_LENGTH) return DBE_BAD_KEY_LENGTH;
    key_length += width;
    Add(f, length, f.offset & 0xFFFFu);
    return 0;
  }

  // After "SUBSTR(": name "," start "," count ")".
  Rc SubstrComponent() {
    uint32_t entry = 0;
    KES_RETURN_IF_ERROR(ScanKeyToken(&scanner, &entry));
    const KeyToken& token = scanner.table[entry];
    if (token.code != kTokenField) return DBE_SYNTAX;
    int32_t start = 0;
    int32_t length = 0;
    // The budget of 5 covers blanks and sign as well as digits, so 123456 stops before the 6 and
    // fails the next delimiter test. A missing number reads as 0, which the range check below
    // refuses as a start.
    for (int32_t* number : {&start, &length}) {
      if (Peek() != ',') return DBE_SYNTAX;
      ++scanner.pos;
      const char* here = scanner.text + scanner.pos;
      const char* end = here;
      *number = ReadDecimalInt(here, 5, &end);
      scanner.pos += static_cast<uint32_t>(end - here);
    }
    if (Peek() != ')') return DBE_SYNTAX;
    ++scanner.pos;

    const FieldDescriptor& f = scanner.dcb->fields[token.field];
    const uint8_t t = f.type;
    if (IsBinaryType(t)) return DBE_BAD_SUBSTR_FIELD;
    if (IsNumericTextType(t) && key_type >= KEYTYPE_S16 && key_type < KEYTYPE_USER) {
      return DBE_BAD_SUBSTR_FIELD;
    }
    const int64_t extent = DataFieldLength(f);
    // start counts from 1. In a 10-byte field, start 8 with count 3 ends at 8 + 3 - 1 = 10 and
    // passes; count 4 ends at 11 and is refused.
    if (start < 1 || length < 0 || int64_t{start} + length - 1 > extent) {
      return DBE_BAD_SUBSTR_RANGE;
    }
    // The key bytes the builder and the comparison give the component:
    // numeric text is one binary64 under key types 0 and 9..255 whatever
    // the count, the substring's text under key types 1 and 2.
    Add(f, static_cast<uint32_t>(length), (f.offset & 0xFFFFu) + static_cast<uint32_t>(start) - 1);
    // ComponentWidth() works on the stored component, so Add() runs first and the count is taken
    // back if the key would grow too long.
    const uint32_t width = ComponentWidth(key_type, components[count - 1]);
    if (key_length + width > IX4_MAX_KEY_LENGTH) {
      --count;
      return DBE_BAD_KEY_LENGTH;
    }
    key_length += width;
    return 0;
  }

  Rc Run() {
    bool operand_expected = true;
    while (Peek() != '\0') {
      // Tested before the token is read, so once the last slot is used any remaining text gives
      // this code, a '+' or ')' included.
      if (count == IX4_MAX_COMPONENTS) return DBE_TOO_MANY_COMPONENTS;
      uint32_t entry = 0;
      KES_RETURN_IF_ERROR(ScanKeyToken(&scanner, &entry));
      const KeyToken& token = scanner.table[entry];
      if (operand_expected) {
        switch (token.code) {
          case kTokenUpper:
            // With UPPER( barred here, a DESCEND( group is always the inner one. That is why two
            // counters are enough to match each ')' without a stack.
            if (descend_depth > 0) return DBE_SYNTAX;
            ++upper_depth;
            break;
          case kTokenDescend:
            ++descend_depth;
            break;
          case kTokenSubstr:
            KES_RETURN_IF_ERROR(SubstrComponent());
            operand_expected = false;
            break;
          case kTokenField:
            KES_RETURN_IF_ERROR(FieldComponent(scanner.dcb->fields[token.field]));
            operand_expected = false;
            break;
          default:
            return DBE_SYNTAX;
        }
      } else {
        switch (token.code) {
          case kTokenPlus:
            operand_expected = true;
            break;
          case kTokenClose:
            if (descend_depth > 0) {
              --descend_depth;
            } else if (upper_depth > 0) {
              --upper_depth;
            } else {
              return DBE_SYNTAX;
            }
            break;
          default:
            return DBE_SYNTAX;
        }
      }
    }
    // operand_expected is not tested here, which is what lets a trailing '+' through.
    if (upper_depth > 0 || descend_depth > 0) return DBE_SYNTAX;
    return 0;
  }
};

}  // namespace

KeyScanner::KeyScanner(const char* expression, const DataControlBlock* data_file)
    : text{}, pos(0), table{}, entries(0), dcb(data_file), field_count(0) {
  // Copies the full area whatever the text's length; the zeroed bytes after it end an expression
  // that fills all of it.
  std::memcpy(text, expression, IX4_MAX_EXPRESSION);
  for (const KeyToken& k : kKeywords) table[entries++] = k;
  if (dcb != nullptr) {
    field_count = dcb->fieldCount < DATA_MAX_FIELDS ? dcb->fieldCount : DATA_MAX_FIELDS;
  }
}

// UPPER(NAME)+X comes out as five tokens: UPPER( then NAME then ) then + then X. Blanks are not
// skipped, so one before a token, or after the last, gives DBE_EMPTY_TOKEN.
Rc ScanKeyToken(KeyScanner* s, uint32_t* entry) {
  const char* start = s->text + s->pos;
  if (*start == '\0') return DBE_SYNTAX;
  uint32_t n = 0;
  for (;;) {
    const char c = start[n];
    if (IsBlankOrEnd(c)) break;
    // A '+' or ')' in first place is a token itself; after other characters it ends the token and
    // stays for the next call.
    if (n > 0 && (c == '+' || c == ')' || c == ',')) break;
    // Checked after the delimiters, so a name of exactly 10 characters followed by '+' still
    // passes.
    if (n == kMaxTokenLength) return DBE_TOKEN_TOO_LONG;
    ++n;
    if (c == '(' || c == ')' || c == '+') break;
  }
  if (n == 0) return DBE_EMPTY_TOKEN;
  // A field name used again finds its earlier entry here, so only new names use up table slots.
  for (uint32_t i = 0; i < s->entries; ++i) {
    const KeyToken& t = s->table[i];
    if (t.length == n && std::memcmp(t.name, start, n) == 0) {
      s->pos += t.length;
      *entry = i;
      return 0;
    }
  }
  if (s->entries == kMaxTokenEntries) return DBE_TOO_MANY_COMPONENTS;
  for (uint32_t i = 0; i < s->field_count; ++i) {
    const FieldDescriptor& f = s->dcb->fields[i];
    if (NameLength(f) == n && std::memcmp(f.name, start, n) == 0) {
      // The entry points into the field descriptor, whose name may lack a NUL, so compare by
      // length and keep the data control block alive while scanning.
      s->table[s->entries] = KeyToken{f.name, static_cast<uint16_t>(n), kTokenField, i};
      *entry = s->entries++;
      s->pos += n;
      return 0;
    }
  }
  return DBE_BAD_TOKEN;
}

Rc ParseKeyExpression(IndexControlBlock* icb, uint32_t* key_length) {
  if (icb == nullptr || key_length == nullptr) return DBE_NULL_POINTER;
  if (icb->dataFile == nullptr) return DBE_NULL_POINTER;
  // KES_STANDALONE_INDEX is a marker, not a block to read, so it must be caught before the scanner
  // takes its fieldCount.
  if (icb->dataFile == KES_STANDALONE_INDEX) return DBE_STANDALONE_INDEX;
  Compiler compiler(icb);
  KES_RETURN_IF_ERROR(compiler.Run());
  *key_length = compiler.key_length;
  icb->header.keyComponentCount = compiler.count;
  std::memcpy(icb->header.keyComponents, compiler.components, sizeof compiler.components);
  // An empty expression passes Run() with no components. The length 0 and the emptied description
  // are already stored when this code is returned.
  return compiler.key_length == 0 ? DBE_EMPTY_TOKEN : 0;
}

}  // namespace kes

extern "C" uint32_t KesFuncIx4ParseExp(IndexControlBlock* icb, uint32_t* keyLength) noexcept {
  return kes::Guarded<kes::ParseKeyExpression>(icb, keyLength);
}
