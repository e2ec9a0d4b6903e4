// The default key comparison (KesFuncIx4SortCmp): compare mode and high-key
// mode over the compiled key description in the index header image.
//
// A key is the components of the description laid end to end, each taking
// the width of key_layout.h. Integers are little-endian; numeric text under
// key type 9 is a binary64 ordered by sign and magnitude (negative zero just
// before positive zero). A description read from disk may be inconsistent
// with keyLength: components are clipped at the key's end (the clipped part
// compares as unsigned bytes), so nothing outside the key is ever read.
#include "keys/compare.h"

#include <algorithm>
#include <cstring>

#include "frame/guard.h"
#include "keys/key_layout.h"
#include "os/byte_order.h"

namespace kes {
namespace {

// Gives -1, 0 or 1 by comparing, not subtracting, so distant values such as the smallest int32 and
// 1 cannot overflow.
template <typename T>
inline int Order(T a, T b) {
  return (a > b) - (a < b);
}

// memcmp promises only a sign; reducing it to -1, 0 or 1 lets the caller negate it for a
// descending component.
inline int CompareBytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
  const int r = std::memcmp(a, b, n);
  return (r > 0) - (r < 0);
}

// Compares the weights the table gives, not the bytes. Different bytes of equal weight count as
// equal, so the result can be 0 for keys that differ in storage.
inline int CompareCollated(const uint8_t* a, const uint8_t* b, uint32_t n, const uint8_t* table) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t wa = table[a[i]];
    const uint8_t wb = table[b[i]];
    if (wa != wb) return wa < wb ? -1 : 1;
  }
  return 0;
}

// Bit 63 is the sign, and among negatives the larger magnitude sorts first. For -2.0 (0xC000...)
// against -1.0 (0xBFF0...), Order gives 1, which is turned into -1. Negative and positive zero
// differ in sign, so they are not equal.
inline int CompareSignMagnitude(const uint8_t* a, const uint8_t* b) {
  const uint64_t x = LoadLE64(a);
  const uint64_t y = LoadLE64(b);
  const bool neg_x = (x >> 63) != 0;
  const bool neg_y = (y >> 63) != 0;
  if (neg_x != neg_y) return neg_x ? -1 : 1;
  const int r = Order(x, y);
  return neg_x ? -r : r;
}

// The full width of an integer kind; 0 for byte kinds.
inline uint32_t KindWidth(CompareKind kind) {
  switch (kind) {
    case CompareKind::kS16:
    case CompareKind::kU16:
      return 2;
    case CompareKind::kS32:
    case CompareKind::kU32:
      return 4;
    case CompareKind::kS64:
    case CompareKind::kU64:
    case CompareKind::kSignMagnitude:
      return 8;
    default:
      return 0;
  }
}

// Only the byte kinds use `width`; the others load their full 2, 4 or 8 bytes. The component loops
// therefore call ClipToKey first.
inline int CompareComponent(CompareKind kind, const uint8_t* a, const uint8_t* b, uint32_t width,
                            const uint8_t* table) {
  switch (kind) {
    case CompareKind::kBytes:
      return CompareBytes(a, b, width);
    case CompareKind::kCollated:
      return CompareCollated(a, b, width, table);
    case CompareKind::kS16:
      return Order(static_cast<int16_t>(LoadLE16(a)), static_cast<int16_t>(LoadLE16(b)));
    case CompareKind::kU16:
      return Order(LoadLE16(a), LoadLE16(b));
    case CompareKind::kS32:
      return Order(static_cast<int32_t>(LoadLE32(a)), static_cast<int32_t>(LoadLE32(b)));
    case CompareKind::kU32:
      return Order(LoadLE32(a), LoadLE32(b));
    case CompareKind::kS64:
      return Order(static_cast<int64_t>(LoadLE64(a)), static_cast<int64_t>(LoadLE64(b)));
    case CompareKind::kU64:
      return Order(LoadLE64(a), LoadLE64(b));
    case CompareKind::kSignMagnitude:
      return CompareSignMagnitude(a, b);
  }
  return 0;
}

// Any type not named here comes out as kU64, so callers settle beforehand that the key is an
// integer one.
inline CompareKind IntegerKind(uint32_t key_type) {
  switch (key_type) {
    case KEYTYPE_S16:
      return CompareKind::kS16;
    case KEYTYPE_U16:
      return CompareKind::kU16;
    case KEYTYPE_S32:
      return CompareKind::kS32;
    case KEYTYPE_U32:
      return CompareKind::kU32;
    case KEYTYPE_S64:
      return CompareKind::kS64;
    default:
      return CompareKind::kU64;
  }
}

// The rule of a key without components: the whole key as one ascending
// component under the key type.
inline CompareKind WholeKeyKind(uint32_t key_type, uint32_t key_length) {
  if (key_type == KEYTYPE_COLLATED) return CompareKind::kCollated;
  // An integer rule needs the exact width: a KEYTYPE_S32 key of 4 bytes compares as kS32, one of 6
  // bytes as plain bytes.
  if (IntegerKeyWidth(key_type) != 0 && key_length == IntegerKeyWidth(key_type)) {
    return IntegerKind(key_type);
  }
  return CompareKind::kBytes;
}

// Bounds the walk over the components. The record number is still found at h.keyLength, not at
// this limit.
inline uint32_t KeyLimit(const Ix4Header& h) {
  return std::min<uint32_t>(h.keyLength, IX4_MAX_KEY_LENGTH);
}

// Clips a component that reaches past the key end: only its bytes inside
// the key take part, as unsigned bytes.
inline void ClipToKey(uint32_t pos, uint32_t limit, uint32_t* width, CompareKind* kind) {
  // Callers keep pos below limit, so the subtraction cannot wrap. With limit 10 and pos 8, a
  // 4-byte kS32 becomes 2 bytes of kBytes.
  if (*width > limit - pos) {
    *width = limit - pos;
    // Integer kinds would load their full width past the end; collated components can be shortened
    // and keep their table.
    if (KindWidth(*kind) != 0) *kind = CompareKind::kBytes;
  }
}

// Writes the value that sorts last in a component. For a descending one that is the smallest
// value, because CompareKeys inverts its result: a descending kS16 gets 0x8000, which is -32768.
void WriteHighValue(CompareKind kind, bool descending, uint32_t width, uint8_t high_byte,
                    uint8_t low_byte, uint8_t* out) {
  switch (kind) {
    case CompareKind::kBytes:
      std::memset(out, descending ? 0x00 : 0xFF, width);
      return;
    case CompareKind::kCollated:
      // The extreme is the byte of highest or lowest weight, which the table decides; it need not
      // be 0xFF or 0x00.
      std::memset(out, descending ? low_byte : high_byte, width);
      return;
    case CompareKind::kS16:
      StoreLE16(out, descending ? 0x8000u : 0x7FFFu);
      return;
    case CompareKind::kU16:
      StoreLE16(out, descending ? 0x0000u : 0xFFFFu);
      return;
    case CompareKind::kS32:
      StoreLE32(out, descending ? 0x80000000u : 0x7FFFFFFFu);
      return;
    case CompareKind::kU32:
      StoreLE32(out, descending ? 0x00000000u : 0xFFFFFFFFu);
      return;
    case CompareKind::kS64:
      StoreLE64(out, descending ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull);
      return;
    case CompareKind::kU64:
      StoreLE64(out, descending ? 0ull : 0xFFFFFFFFFFFFFFFFull);
      return;
    case CompareKind::kSignMagnitude:
      // All ones is the sign bit with the largest magnitude, the lowest value in this order;
      // clearing the sign bit gives the highest.
      StoreLE64(out, descending ? 0xFFFFFFFFFFFFFFFFull : 0x7FFFFFFFFFFFFFFFull);
      return;
  }
}

// Outside this range CompareKeys finds no difference between keys, and WriteHighKey returns
// DBE_NO_KEY_ORDER.
inline bool DefinesOrder(uint32_t key_type) {
  return key_type >= KEYTYPE_BYTES && key_type <= KEYTYPE_TYPED;
}

}  // namespace

CompareKind ComponentKind(uint32_t key_type, const KeyComponent& c) {
  switch (key_type) {
    case KEYTYPE_BYTES:
      return CompareKind::kBytes;
    case KEYTYPE_COLLATED:
      return CompareKind::kCollated;
    case KEYTYPE_TYPED:
      // Here each component follows its own field type, so one key can mix collated text, integers
      // and binary64 values.
      switch (c.fieldType) {
        case 'C':
          return CompareKind::kCollated;
        case '3':
          return CompareKind::kS16;
        case '4':
          return CompareKind::kU16;
        case '5':
          return CompareKind::kS32;
        case '6':
          return CompareKind::kU32;
        case '7':
        case 'Y':  // currency: a signed 64-bit count of ten-thousandths
          return CompareKind::kS64;
        case '8':
          return CompareKind::kU64;
        case 'F':
        case 'N':
          return CompareKind::kSignMagnitude;
        default:
          return CompareKind::kBytes;
      }
    default:
      // Key types 3 to 8: numbers as the key type's integer; character,
      // date and other components as the bytes they hold.
      if (IsNumericTextType(c.fieldType) || IsBinaryType(c.fieldType)) return IntegerKind(key_type);
      return CompareKind::kBytes;
  }
}

// Returns a byte value, not a weight: the byte that WriteHighValue repeats to fill a collated
// component.
uint8_t CollatingHighByte(const uint8_t table[256]) {
  // No weight can exceed 0xFF, so the search is needed only when byte 255 does not already have
  // it.
  if (table[255] == 0xFF) return 0xFF;
  uint32_t best = 0;
  for (uint32_t b = 1; b < 256; ++b) {
    if (table[b] > table[best]) best = b;
  }
  // A blank table weighs every byte alike.
  if (table[best] == 0) return 0xFF;
  return static_cast<uint8_t>(best);
}

// On a tie the lowest byte wins, so a table of equal weights gives 0.
uint8_t CollatingLowByte(const uint8_t table[256]) {
  uint32_t best = 0;
  for (uint32_t b = 1; b < 256; ++b) {
    if (table[b] < table[best]) best = b;
  }
  return static_cast<uint8_t>(best);
}

// Expects non-null arguments; DefaultSortCompare tests them first. The first component that
// differs decides, and record numbers count only when none does.
int32_t CompareKeys(IndexControlBlock* icb, const void* key1, const void* key2,
                    uint32_t recno_switch) {
  const Ix4Header& h = icb->header;
  const uint32_t key_type = KeyType(h);
  if (key_type >= KEYTYPE_USER) {
    // With no hook to order them, all keys of a user type compare as equal.
    if (icb->userCompareHook == nullptr) return 0;
    return icb->userCompareHook(icb, key1, key2, nullptr, recno_switch);
  }
  const auto* a = static_cast<const uint8_t*>(key1);
  const auto* b = static_cast<const uint8_t*>(key2);
  int r = 0;
  if (DefinesOrder(key_type)) {
    const uint32_t limit = KeyLimit(h);
    const uint32_t count = std::min<uint32_t>(h.keyComponentCount, IX4_MAX_COMPONENTS);
    if (count == 0) {
      r = CompareComponent(WholeKeyKind(key_type, limit), a, b, limit, h.collateTable);
    } else {
      uint32_t pos = 0;
      // Components past the limit take no part, and clipping keeps pos from passing it.
      for (uint32_t i = 0; i < count && pos < limit; ++i) {
        const KeyComponent& c = h.keyComponents[i];
        uint32_t width = ComponentWidth(key_type, c);
        CompareKind kind = ComponentKind(key_type, c);
        ClipToKey(pos, limit, &width, &kind);
        r = CompareComponent(kind, a + pos, b + pos, width, h.collateTable);
        if (r != 0) {
          // Descending components are stored unchanged, so their order is reversed here, once the
          // difference is known.
          if (c.componentFlags & KEY_DESCEND) r = -r;
          break;
        }
        pos += width;
      }
    }
  }
  if (r != 0) return r;
  // Needs both the caller's switch and the index flag. Record numbers ascend even when components
  // descend, and both buffers must then hold 4 more bytes after the key.
  if (recno_switch != 0 && (h.keyFlags & KEYFLAG_RECNO_ORDER) != 0) {
    return Order(LoadLE32(a + h.keyLength), LoadLE32(b + h.keyLength));
  }
  return 0;
}

// `out` must hold keyLength bytes, plus 4 when recno_switch is set. Where the components end
// before the key does, the remaining bytes are left as they were.
Rc WriteHighKey(const IndexControlBlock* icb, void* out, uint32_t recno_switch) {
  const Ix4Header& h = icb->header;
  const uint32_t key_type = KeyType(h);
  if (!DefinesOrder(key_type)) return DBE_NO_KEY_ORDER;
  auto* o = static_cast<uint8_t*>(out);
  const uint32_t limit = KeyLimit(h);
  const uint8_t high_byte = CollatingHighByte(h.collateTable);
  const uint8_t low_byte = CollatingLowByte(h.collateTable);
  const uint32_t count = std::min<uint32_t>(h.keyComponentCount, IX4_MAX_COMPONENTS);
  if (count == 0) {
    WriteHighValue(WholeKeyKind(key_type, limit), false, limit, high_byte, low_byte, o);
  } else {
    uint32_t pos = 0;
    for (uint32_t i = 0; i < count && pos < limit; ++i) {
      const KeyComponent& c = h.keyComponents[i];
      uint32_t width = ComponentWidth(key_type, c);
      CompareKind kind = ComponentKind(key_type, c);
      ClipToKey(pos, limit, &width, &kind);
      WriteHighValue(kind, (c.componentFlags & KEY_DESCEND) != 0, width, high_byte, low_byte,
                     o + pos);
      pos += width;
    }
  }
  // Depends on the switch alone, not on KEYFLAG_RECNO_ORDER. The largest record number puts this
  // key behind entries with the same key and a smaller one.
  if (recno_switch != 0) StoreLE32(o + h.keyLength, 0xFFFFFFFFu);
  return 0;
}

int32_t DefaultSortCompare(IndexControlBlock* icb, const void* key1, const void* key2,
                           void* high_key, uint32_t recno_switch) {
  if (icb == nullptr) return static_cast<int32_t>(DBE_NULL_POINTER);
  // A user hook receives the arguments unchanged, nulls included, so it has to serve both modes
  // itself.
  if (KeyType(icb->header) >= KEYTYPE_USER) {
    if (icb->userCompareHook != nullptr) {
      return icb->userCompareHook(icb, key1, key2, high_key, recno_switch);
    }
    return (key1 == nullptr && key2 == nullptr) ? static_cast<int32_t>(DBE_NO_KEY_ORDER) : 0;
  }
  // Two keys select the comparison and high_key is ignored; if either is null, the call writes the
  // high key instead.
  if (key1 != nullptr && key2 != nullptr) return CompareKeys(icb, key1, key2, recno_switch);
  if (high_key == nullptr) return static_cast<int32_t>(DBE_NULL_POINTER);
  return static_cast<int32_t>(WriteHighKey(icb, high_key, recno_switch));
}

}  // namespace kes

extern "C" int32_t KesFuncIx4SortCmp(IndexControlBlock* icb, const void* key1, const void* key2,
                                     void* highKey, uint32_t recordNumberSwitch) noexcept {
  // A comparison that fails answers with its code, as the modes without
  // two keys already do.
  return static_cast<int32_t>(kes::Guard([&] {
    // The round trip through uint32_t keeps the sign: -1 passes through Guard as 0xFFFFFFFF and
    // comes out as -1.
    return static_cast<uint32_t>(
        kes::DefaultSortCompare(icb, key1, key2, highKey, recordNumberSwitch));
  }));
}
