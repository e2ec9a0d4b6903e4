// Key builder: encodes each component of the compiled description from the
// record into the key, then applies the index's record filter.
//
// Encodings by key type (key_layout.h gives the widths):
//   key types 1, 2       every component copied as stored;
//   key types 3, 4 / 5, 6  numeric text through ReadDecimalInt, low 16 / 32
//                        bits; key types 7, 8 through NumericTextToInt64;
//   key types 0, 9-255   numeric text through NumericTextToDouble;
//   key types 3 to 255   binary fields as integers of the key's width:
//                        sign- or zero-extended by their own signedness when
//                        narrower, their low bytes when wider;
//   otherwise            copied.
#include "keys/build_key.h"

#include <algorithm>
#include <cstring>

#include "frame/guard.h"
#include "keys/decimal.h"
#include "keys/key_layout.h"
#include "os/byte_order.h"
#include "os/services.h"

namespace kes {
namespace {

// A binary field's bytes (at most 8 of them) as a 64-bit integer.
uint64_t LoadBinary(const uint8_t* p, uint32_t n, bool is_signed) {
  n = std::min<uint32_t>(n, 8);
  uint64_t v = 0;
  std::memcpy(&v, p, n);
  if (is_signed && n > 0 && n < 8 && ((v >> (8 * n - 1)) & 1) != 0) v |= ~uint64_t{0} << (8 * n);
  return v;
}

void StoreLowBytes(uint8_t* out, uint64_t v, uint32_t width) {
  uint8_t bytes[8];
  StoreLE64(bytes, v);
  std::memcpy(out, bytes, width);
}

// Writes one component of `width` bytes at `out`.
Rc EncodeComponent(uint32_t key_type, uint32_t code_page, const KeyComponent& c, const uint8_t* src,
                   uint32_t width, uint8_t* out) {
  const bool typed_key = key_type != KEYTYPE_BYTES && key_type != KEYTYPE_COLLATED;
  if (typed_key && IsNumericTextType(c.fieldType)) {
    const auto* text = reinterpret_cast<const char*>(src);
    switch (key_type) {
      case KEYTYPE_S16:
      case KEYTYPE_U16:
      case KEYTYPE_S32:
      case KEYTYPE_U32: {
        const auto v = static_cast<uint32_t>(ReadDecimalInt(text, c.sourceLength, nullptr));
        StoreLowBytes(out, v, width);
        return 0;
      }
      case KEYTYPE_S64:
      case KEYTYPE_U64:
        return NumericTextToInt64(text, c.sourceLength, out);
      default:
        return NumericTextToDouble(text, c.sourceLength, out);
    }
  }
  if (typed_key && IsBinaryType(c.fieldType)) {
    StoreLowBytes(out, LoadBinary(src, c.sourceLength, IsSignedBinaryType(c.fieldType)), width);
    return 0;
  }
  std::memcpy(out, src, width);
  // Upper-cased in the code page the index was made for (its header
  // names it), so that every process builds the same key whatever its
  // locale; a header naming none takes the current one.
  if (c.componentFlags & KEY_UPPER) {
    return UpperCaseIn(code_page, reinterpret_cast<char*>(out), width, 0);
  }
  return 0;
}

}  // namespace

Rc BuildKey(IndexControlBlock* icb, void* record, void* key) {
  if (icb == nullptr || record == nullptr || key == nullptr) return DBE_NULL_POINTER;
  DataControlBlock* dcb = icb->dataFile;
  if (dcb == nullptr || dcb == KES_STANDALONE_INDEX) return DBE_STANDALONE_INDEX;
  const Ix4Header& h = icb->header;
  if (h.keyComponentCount > IX4_MAX_COMPONENTS) return DBE_TOO_MANY_COMPONENTS;

  Rc hook_rc = 0;
  if (icb->reindexMarker == kReindexMarker && dcb->recordHook != nullptr) {
    hook_rc = dcb->recordHook(RECORD_EVENT_READ, dcb, record, 0);
  }
  const auto* rec = static_cast<const uint8_t*>(record);
  auto* out = static_cast<uint8_t*>(key);
  const uint32_t key_type = KeyType(h);
  const uint32_t record_length = dcb->header.recordLength;
  // The caller's key buffer holds keyLength bytes.
  const uint32_t limit = std::min<uint32_t>(h.keyLength, IX4_MAX_KEY_LENGTH);
  uint32_t pos = 0;
  for (uint32_t i = 0; i < h.keyComponentCount; ++i) {
    const KeyComponent& c = h.keyComponents[i];
    if (uint32_t{c.sourceOffset} + c.sourceLength > record_length) return DBE_KEY_BEYOND_RECORD;
    if (pos >= IX4_MAX_KEY_LENGTH) return DBE_BAD_KEY_LENGTH;
    if (hook_rc != 0) return hook_rc;
    const uint32_t width = ComponentWidth(key_type, c);
    if (pos + width > limit) return DBE_BAD_KEY_LENGTH;
    KES_RETURN_IF_ERROR(
        EncodeComponent(key_type, h.codePage, c, rec + c.sourceOffset, width, out + pos));
    pos += width;
  }
  if (h.keyComponentCount == 0) {
    if (hook_rc != 0) return hook_rc;
    return DBE_BAD_KEY_LENGTH;
  }
  if (pos == 0) return DBE_BAD_KEY_LENGTH;

  const uint8_t exclude_tag = static_cast<uint8_t>(icb->recordFilter & 0xFF);
  const uint8_t required_tag = static_cast<uint8_t>((icb->recordFilter >> 8) & 0xFF);
  if (exclude_tag != 0 && rec[0] == exclude_tag) return DBE_RECORD_FILTERED;
  if (required_tag != 0 && rec[0] != required_tag) return DBE_RECORD_FILTERED;
  return 0;
}

}  // namespace kes

extern "C" uint32_t KesFuncIx4BuildKey(IndexControlBlock* icb, void* record, void* key) noexcept {
  return kes::Guarded<kes::BuildKey>(icb, record, key);
}
