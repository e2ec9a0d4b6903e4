// In-memory control blocks for the key tests: an IndexControlBlock with a
// chosen key type and description, and a DataControlBlock whose field
// descriptors carry names, types, lengths and record offsets exactly as the
// data file layer lays them out, without any file behind them.
#ifndef KESDB_TESTS_KEYS_KEY_FIXTURE_H_
#define KESDB_TESTS_KEYS_KEY_FIXTURE_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "kesdb32.h"

namespace kes::testing {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A cleared index control block with room for a 512-byte node.
class TestIndex {
 public:
  explicit TestIndex(uint32_t key_type = KEYTYPE_BYTES, uint32_t key_length = 0) {
    block_.reset(std::calloc(1, KES_ICB_SIZE(512)));
    icb()->header.nodeSize = 512;
    icb()->header.keyFlags = key_type;
    icb()->header.keyLength = key_length;
    for (int i = 0; i < 256; ++i) icb()->header.collateTable[i] = static_cast<uint8_t>(i);
  }
  IndexControlBlock* icb() const { return static_cast<IndexControlBlock*>(block_.get()); }
  IndexControlBlock* operator->() const { return icb(); }

  // Sets the description and the key length (the sum of `widths`).
  void SetComponents(std::initializer_list<KeyComponent> components, uint32_t key_length) {
    icb()->header.keyComponentCount = static_cast<uint32_t>(components.size());
    uint32_t i = 0;
    for (const KeyComponent& c : components) icb()->header.keyComponents[i++] = c;
    icb()->header.keyLength = key_length;
  }
  void SetExpression(const std::string& text) {
    std::memset(icb()->header.keyExpression, 0, sizeof icb()->header.keyExpression);
    std::memcpy(icb()->header.keyExpression, text.data(), text.size() < 380 ? text.size() : 380);
  }

 private:
  std::unique_ptr<void, FreeDeleter> block_;
};

struct FieldSpec {
  const char* name;
  char type;
  uint32_t length;  // 'C': up to 65535; others: the length byte
  uint8_t decimals = 0;
};

// A data control block laid out as the data file layer lays out an open
// file: offsets from 1 in field order, recordLength = 1 + the lengths.
class TestData {
 public:
  TestData(std::initializer_list<FieldSpec> fields) {
    const uint32_t n = static_cast<uint32_t>(fields.size());
    block_.reset(std::calloc(1, KES_DCB_SIZE(n == 0 ? 1 : n)));
    DataControlBlock* d = dcb();
    d->kind = 1;
    d->fieldCount = n;
    uint32_t offset = 1;
    uint32_t i = 0;
    for (const FieldSpec& f : fields) {
      FieldDescriptor& fd = d->fields[i++];
      std::strncpy(fd.name, f.name, 10);
      fd.type = static_cast<uint8_t>(f.type);
      fd.offset = offset;
      uint32_t length = f.length;
      switch (f.type) {
        case 'C':
          fd.length = static_cast<uint8_t>(f.length & 0xFF);
          fd.decimals = static_cast<uint8_t>(f.length >> 8);
          break;
        case '3':
        case '4':
          length = 2;
          break;
        case '5':
        case '6':
          length = 4;
          break;
        case '7':
        case '8':
        case 'Y':
          length = 8;
          break;
        default:
          fd.length = static_cast<uint8_t>(f.length);
          fd.decimals = f.decimals;
      }
      offset += length;
    }
    d->header.recordLength = static_cast<uint16_t>(offset);
    d->header.headerLength = static_cast<uint16_t>(32 * n + 33);
  }
  DataControlBlock* dcb() const { return static_cast<DataControlBlock*>(block_.get()); }
  DataControlBlock* operator->() const { return dcb(); }
  uint32_t record_length() const { return dcb()->header.recordLength; }
  const FieldDescriptor& field(uint32_t i) const { return dcb()->fields[i]; }

  // A blank record (deletion mark ' ').
  std::vector<uint8_t> Record() const { return std::vector<uint8_t>(record_length(), ' '); }
  // Writes `text` into field i of `record`, left-aligned, blank-filled.
  void Put(std::vector<uint8_t>* record, uint32_t i, const std::string& text) const {
    const FieldDescriptor& f = field(i);
    std::memcpy(record->data() + f.offset, text.data(), text.size());
  }
  // Writes `text` into field i right-aligned over `width` bytes.
  void PutRight(std::vector<uint8_t>* record, uint32_t i, uint32_t width,
                const std::string& text) const {
    const FieldDescriptor& f = field(i);
    std::memset(record->data() + f.offset, ' ', width);
    std::memcpy(record->data() + f.offset + width - text.size(), text.data(), text.size());
  }

 private:
  std::unique_ptr<void, FreeDeleter> block_;
};

inline KeyComponent Comp(char type, uint8_t length, uint16_t offset, uint16_t flags = 0) {
  return KeyComponent{static_cast<uint8_t>(type), length, offset, flags};
}

}  // namespace kes::testing

#endif  // KESDB_TESTS_KEYS_KEY_FIXTURE_H_
