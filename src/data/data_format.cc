// The field length rule, the field layout and KesDataInfoFile, which
// describes a data file before a control block for it exists (the caller
// learns the field count and sizes the block).
#include "data/data_format.h"

#include <algorithm>

#include "frame/guard.h"
#include "os/byte_order.h"
#include "os/services.h"

namespace kes {

uint32_t DataFieldLength(const FieldDescriptor& field) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&field);
  if (field.type == 'C') {
    uint32_t length = LoadLE16(bytes + kFieldLengthAt);
    return length != 0 ? length : LoadLE16(bytes + kFieldCharLengthAt);
  }
  if (uint32_t width = BinaryFieldWidth(field.type); width != 0) return width;
  return bytes[kFieldLengthAt];
}

Rc LayoutFields(FieldDescriptor* fields, uint32_t count, bool refuse_zero, uint32_t* sum) {
  uint32_t offset = 1;
  for (uint32_t i = 0; i < count; ++i) {
    FieldDescriptor& field = fields[i];
    field.name[10] = '\0';
    uint32_t length = DataFieldLength(field);
    if (refuse_zero && length == 0) return DBE_BAD_FIELD_LENGTH;
    field.offset = offset;
    offset += length;  // at most 2046 fields of at most 65535 bytes: no wrap
  }
  *sum = offset - 1;
  return 0;
}

bool RecordStart(const DataHeader& header, uint32_t index, uint32_t* offset) {
  uint64_t start = uint64_t{header.headerLength} + uint64_t{index} * header.recordLength;
  if (start > UINT32_MAX) return false;
  *offset = static_cast<uint32_t>(start);
  return true;
}

Rc RecordCountMatchesLength(uint32_t handle, const DataHeader& header, uint32_t length,
                            FileOptions* options, bool* matches) {
  *matches = false;
  uint32_t end = 0;
  if (!RecordStart(header, header.recordCount, &end) || end > length) return 0;
  const uint32_t slack = length - end;
  if (header.recordLength == 0 || slack < header.recordLength) {
    *matches = true;
    return 0;
  }
  // A record's first byte is its deletion mark, never the end-of-file byte:
  // an uncounted record cannot pass for padding.
  if (slack > kMostEndPadding + 1) return 0;
  uint8_t tail[4096];
  for (uint32_t at = end; at < length;) {
    const uint32_t n = std::min<uint32_t>(length - at, sizeof tail);
    KES_RETURN_IF_ERROR(ReadAt(handle, at, tail, n, options));
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t b = tail[i];
      if (at + i == end ? b != DATA_END_OF_FILE : b != 0x00 && b != DATA_END_OF_FILE) return 0;
    }
    at += n;
  }
  *matches = true;
  return 0;
}

Rc DataInfoFile(const char* file_name, uint32_t open_mode, void* header32, uint32_t* field_count,
                FileOptions* options) {
  if (file_name == nullptr || header32 == nullptr || field_count == nullptr) {
    return DBE_NULL_POINTER;
  }
  uint32_t handle = 0;
  KES_RETURN_IF_ERROR(OpenFile(file_name, open_mode, &handle, options));
  Rc rc = ReadAt(handle, 0, header32, sizeof(DataHeader), options);
  (void)CloseFile(&handle, options);
  if (rc != 0) return rc;
  uint32_t header_length = LoadLE16(static_cast<const uint8_t*>(header32) + kHeaderLengthAt);
  if (header_length < DataHeaderLength(0)) {
    // A header that claims less than no descriptors: report no fields
    // rather than a wrapped count a caller would size a block with.
    *field_count = 0;
    return DBE_BAD_FIELD_COUNT;
  }
  // At least the fields the header has room for: a caller sizes its block
  // with it, and open counts the fields up to the terminator.
  *field_count = DescriptorsBefore(header_length);
  return 0;
}

}  // namespace kes

extern "C" uint32_t KesFieldWidthOfType(uint32_t type) noexcept {
  return kes::Guard([&]() -> uint32_t {
    return type > 0xFF ? 0 : kes::BinaryFieldWidth(static_cast<uint8_t>(type));
  });
}

extern "C" uint32_t KesDataFieldLength(const FieldDescriptor* field) noexcept {
  return field == nullptr ? 0 : kes::Guarded<kes::DataFieldLength>(*field);
}

extern "C" uint32_t KesDataInfoFile(const char* fileName, uint32_t openMode, void* header32,
                                    uint32_t* fieldCount, FileOptions* options) noexcept {
  return kes::Guard(
      [&] { return kes::DataInfoFile(fileName, openMode, header32, fieldCount, options); });
}
