// The dBASE data file format as the engine reads and writes it: the field
// length rule and the field layout.
//
// A data file is laid out as follows (integers little-endian):
//
// clang-format off
//   OFFSET                 SIZE                      DESCRIPTION
//   0                      32                        header (DataHeader)
//   32                     32 * n                    field descriptors, in field order
//   32 + 32 * n            1                         0x0D, end of the descriptors
//   33 + 32 * n            headerLength - 33 - 32*n  padding other tools may leave (Visual
//                                                    FoxPro keeps a 263-byte backlink here)
//   headerLength           recordLength * count      records, record 1 first
//   after the last record  1                         0x1A; the file ends right after it
// clang-format on
//
// The engine writes headerLength = 32 * n + 33; open counts the fields up to
// the 0x0D terminator. recordLength = 1 + the sum of the field lengths.
// While records are appended the file ends after the last record with no
// 0x1A; the next header flush writes the byte and cuts the file after it.
// Field offsets stored in a file are never trusted: open recomputes them.
// The header and descriptor structs themselves are in include/kesdb32.h
// (DataHeader bytes 8..9 hold headerLength; a descriptor's byte 16 holds the
// length, and a 'C' field's u16 at 16..17, or at 18..19 when that is 0);
// data_file.cc holds the file operations, record.cc the record operations.
#ifndef KESDB_SRC_DATA_DATA_FORMAT_H_
#define KESDB_SRC_DATA_DATA_FORMAT_H_

#include <cstddef>
#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"

namespace kes {

inline constexpr uint32_t kDescriptorSize = 32;
// Visual FoxPro marks its tables with version bytes 0x30..0x32 and keeps a
// backlink area of this many bytes after the descriptors' terminator.
inline constexpr uint32_t kVisualFoxProBacklink = 263;
constexpr bool IsVisualFoxPro(uint8_t version) { return version >= 0x30 && version <= 0x32; }
inline constexpr uint32_t kFirstDescriptorAt = sizeof(DataHeader);
// Where a descriptor keeps its length byte, and a 'C' field its u16 lengths.
inline constexpr uint32_t kFieldLengthAt = offsetof(FieldDescriptor, length);
inline constexpr uint32_t kFieldCharLengthAt = offsetof(FieldDescriptor, charLength);
// Where a header keeps headerLength.
inline constexpr uint32_t kHeaderLengthAt = offsetof(DataHeader, headerLength);

static_assert(kFirstDescriptorAt == 32 && sizeof(FieldDescriptor) == kDescriptorSize);
static_assert(kFieldLengthAt == 16 && kFieldCharLengthAt == 18 && kHeaderLengthAt == 8);

// File offset of descriptor i (from 0); the terminator follows the last.
constexpr uint32_t DescriptorAt(uint32_t i) { return kFirstDescriptorAt + i * kDescriptorSize; }
// The headerLength the engine writes for `fields` fields: the descriptors
// and the terminator byte.
constexpr uint32_t DataHeaderLength(uint32_t fields) { return DescriptorAt(fields) + 1; }
// The most descriptors a header of `header_length` bytes can hold before
// its terminator.
constexpr uint32_t DescriptorsBefore(uint32_t header_length) {
  return header_length < DataHeaderLength(0)
             ? 0
             : (header_length - DataHeaderLength(0)) / kDescriptorSize;
}
// The smallest valid headerLength: one field.
inline constexpr uint32_t kMinHeaderLength = DataHeaderLength(1);
static_assert(kMinHeaderLength == 65 && DescriptorsBefore(65) == 1 && DescriptorsBefore(64) == 0);

// Field lengths must sum below this (recordLength <= 65535).
inline constexpr uint32_t kMaxFieldLengthSum = 65535;

// The record width of a binary field: the width KES_FIXED_FIELD_WIDTH_TABLE
// gives the type, 0 for every other type.
constexpr uint32_t BinaryFieldWidth(uint8_t type) {
  switch (type) {
#define KES_FIELD_WIDTH_CASE(letter, width) \
  case letter:                              \
    return width;
    KES_FIXED_FIELD_WIDTH_TABLE(KES_FIELD_WIDTH_CASE)
#undef KES_FIELD_WIDTH_CASE
    default:
      return 0;
  }
}

// The length of a field by its type letter: 'C' reads the u16 at bytes
// 16..17, or the u16 at 18..19 when that is 0; '3'/'4' are 2 bytes, '5'/'6'
// 4, '7'/'8' and 'Y' 8; every other type takes byte 16.
uint32_t DataFieldLength(const FieldDescriptor& field);

// Lays out `count` descriptors: clears name byte 10, stores the running
// offset (from 1) and adds each length to *sum. With `refuse_zero` the walk
// stops at the first zero-length field with DBE_BAD_FIELD_LENGTH; the
// fields before it keep their new offsets.
Rc LayoutFields(FieldDescriptor* fields, uint32_t count, bool refuse_zero, uint32_t* sum);

// The byte offset of record `index` + 1 (index counts from 0), or false when
// it does not fit a 32-bit file offset.
bool RecordStart(const DataHeader& header, uint32_t index, uint32_t* offset);

// The one rule for whether a data file's length agrees with the record
// count in `header`. The file holds the header, the counted records, then
// what may follow them: nothing, a partial record, or the end-of-file byte
// followed only by padding that other tools leave (bytes 0x00 or 0x1A, up to
// kMostEndPadding of them). Anything else means the count is not to be
// trusted: a count reaching past the end, or whole records after the last
// counted one (appends whose header write never happened). `length` is the
// file's length; the bytes after the counted end are read only when they
// are a record or longer. A failed read is returned.
inline constexpr uint32_t kMostEndPadding = 65536;
Rc RecordCountMatchesLength(uint32_t handle, const DataHeader& header, uint32_t length,
                            FileOptions* options, bool* matches);

// As KesDataInfoFile: reads the 32-byte header of the file named
// `file_name` (opened with `open_mode` and closed again) and the number of
// field descriptors it declares.
Rc DataInfoFile(const char* file_name, uint32_t open_mode, void* header32, uint32_t* field_count,
                FileOptions* options);

}  // namespace kes

#endif  // KESDB_SRC_DATA_DATA_FORMAT_H_
