// The bodies of the key fuzz targets, shared by the libFuzzer executables
// (key_parser_fuzzer.cc, key_builder_fuzzer.cc) and by the corpus replay
// test that CI runs (tests/keys/fuzz_corpus_test.cc).
//
// Each body takes one input, drives the keys layer with it and returns
// false when an invariant breaks; memory errors are left to the sanitizers.
// Every buffer handed to the engine is exactly as long as the engine may
// use, so that an overrun is caught.
#ifndef KESDB_FUZZ_KEY_FUZZ_BODIES_H_
#define KESDB_FUZZ_KEY_FUZZ_BODIES_H_

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kesdb32.h"
#include "keys/compare.h"
#include "keys/key_layout.h"

namespace kes::fuzz {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A data file of every field kind, laid out as an open file is.
class FuzzData {
 public:
  FuzzData() {
    struct FieldShape {
      const char* name;
      char type;
      uint32_t length;
    };
    static const FieldShape kFields[] = {
        {"NAME", 'C', 10}, {"AMT", 'N', 8},  {"QTY", 'N', 5}, {"I2", '3', 2},  {"U2", '4', 2},
        {"U4", '6', 4},    {"I8", '7', 8},   {"CUR", 'Y', 8}, {"DAT", 'D', 8}, {"LONG", 'C', 300},
        {"ZERO", 'N', 0},  {"FLAG", 'L', 1}, {"F", 'F', 12},
    };
    const uint32_t n = sizeof kFields / sizeof kFields[0];
    block_.reset(std::calloc(1, KES_DCB_SIZE(n)));
    DataControlBlock* d = dcb();
    d->kind = 1;
    d->fieldCount = n;
    uint32_t offset = 1;
    for (uint32_t i = 0; i < n; ++i) {
      FieldDescriptor& f = d->fields[i];
      std::strncpy(f.name, kFields[i].name, 10);
      f.type = static_cast<uint8_t>(kFields[i].type);
      f.offset = offset;
      f.length = static_cast<uint8_t>(kFields[i].length & 0xFF);
      if (f.type == 'C') f.decimals = static_cast<uint8_t>(kFields[i].length >> 8);
      offset += kFields[i].length;
    }
    d->header.recordLength = static_cast<uint16_t>(offset);
  }
  DataControlBlock* dcb() const { return static_cast<DataControlBlock*>(block_.get()); }
  uint32_t record_length() const { return dcb()->header.recordLength; }

 private:
  std::unique_ptr<void, FreeDeleter> block_;
};

class FuzzIndex {
 public:
  FuzzIndex() : block_(std::calloc(1, KES_ICB_SIZE(512))) {
    for (int i = 0; i < 256; ++i) icb()->header.collateTable[i] = static_cast<uint8_t>(i ^ 0x20);
  }
  IndexControlBlock* icb() const { return static_cast<IndexControlBlock*>(block_.get()); }

 private:
  std::unique_ptr<void, FreeDeleter> block_;
};

// A record filled from `seed` bytes (repeated), or blanks.
inline std::vector<uint8_t> FuzzRecord(uint32_t length, const uint8_t* seed, size_t n) {
  std::vector<uint8_t> record(length, ' ');
  if (n != 0) {
    for (uint32_t i = 0; i < length; ++i) record[i] = seed[i % n];
  }
  return record;
}

// Builds a key from `record` and checks what the comparison says about it:
// equal to itself, at or before the high key.
inline bool CheckKeyOrder(IndexControlBlock* icb, std::vector<uint8_t>& record, uint32_t* rc) {
  const uint32_t key_length = icb->header.keyLength;
  std::unique_ptr<uint8_t[]> key(new uint8_t[key_length + 4]);
  std::memset(key.get(), 0, key_length + 4);
  *rc = KesFuncIx4BuildKey(icb, record.data(), key.get());
  if (*rc != 0 && *rc != DBE_RECORD_FILTERED) return true;
  if (KesFuncIx4SortCmp(icb, key.get(), key.get(), nullptr, 1) != 0) return false;
  const uint32_t key_type = KeyType(icb->header);
  if (key_type >= KEYTYPE_BYTES && key_type <= KEYTYPE_TYPED) {
    std::unique_ptr<uint8_t[]> high(new uint8_t[key_length + 4]);
    if (KesFuncIx4SortCmp(icb, nullptr, nullptr, high.get(), 1) != 0) return false;
    if (KesFuncIx4SortCmp(icb, key.get(), high.get(), nullptr, 1) > 0) return false;
    if (KesFuncIx4SortCmp(icb, high.get(), key.get(), nullptr, 1) < 0) return false;
  }
  return true;
}

// Input: byte 0 the key type, then the expression text (at most 380 bytes,
// no terminator needed), then nothing. A parse that succeeds must give a
// description the builder takes without complaint.
inline bool FuzzKeyParser(const uint8_t* data, size_t size) {
  if (size < 1) return true;
  static const FuzzData kData;
  FuzzIndex ix;
  IndexControlBlock* icb = ix.icb();
  icb->dataFile = kData.dcb();
  icb->header.keyFlags = data[0];
  const size_t n = std::min<size_t>(size - 1, IX4_MAX_EXPRESSION);
  std::memcpy(icb->header.keyExpression, data + 1, n);
  icb->header.collateTableSize = 0x41414141;  // a wrong terminator must not matter
  uint32_t key_length = 0xFFFFFFFF;
  const uint32_t rc = KesFuncIx4ParseExp(icb, &key_length);
  switch (rc) {
    case 0:
      break;
    case DBE_EMPTY_TOKEN:
      return key_length == 0 || key_length == 0xFFFFFFFF;
    case DBE_BAD_KEY_LENGTH:
    case DBE_TOKEN_TOO_LONG:
    case DBE_BAD_TOKEN:
    case DBE_TOO_MANY_COMPONENTS:
    case DBE_BAD_SUBSTR_FIELD:
    case DBE_BAD_SUBSTR_RANGE:
    case DBE_SYNTAX:
    case DBE_BAD_CHAR_FIELD:
    case DBE_BAD_FIELD_LENGTH:
      return key_length == 0xFFFFFFFF;
    default:
      return false;
  }
  const Ix4Header& h = icb->header;
  if (key_length == 0 || key_length > IX4_MAX_KEY_LENGTH) return false;
  if (h.keyComponentCount == 0 || h.keyComponentCount > IX4_MAX_COMPONENTS) return false;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < h.keyComponentCount; ++i) {
    const KeyComponent& c = h.keyComponents[i];
    if (uint32_t{c.sourceOffset} + c.sourceLength > kData.record_length()) return false;
    if ((c.componentFlags & KEY_UPPER) != 0 && c.fieldType != 'C') return false;
    sum += ComponentWidth(KeyType(h), c);
  }
  if (sum != key_length) return false;
  icb->header.keyLength = key_length;
  std::vector<uint8_t> record = FuzzRecord(kData.record_length(), data, size);
  uint32_t build_rc = 0;
  if (!CheckKeyOrder(icb, record, &build_rc)) return false;
  return build_rc == 0;
}

// Input: a description as a damaged header might hold it (key flags, key
// length, count, record filter, 16 components), then record bytes.
inline bool FuzzKeyBuilder(const uint8_t* data, size_t size) {
  constexpr size_t kHeaderPart = 4 + 1 + 1 + 2 + 1 + 96;
  if (size < kHeaderPart) return true;
  static const FuzzData kData;
  FuzzIndex ix;
  IndexControlBlock* icb = ix.icb();
  icb->dataFile = kData.dcb();
  std::memcpy(&icb->header.keyFlags, data, 4);
  icb->header.keyLength = data[4];
  icb->header.keyComponentCount = data[5];
  icb->recordFilter = static_cast<uint32_t>(data[6]) | (static_cast<uint32_t>(data[7]) << 8);
  icb->reindexMarker = data[8];
  std::memcpy(icb->header.keyComponents, data + 9, 96);
  std::vector<uint8_t> record =
      FuzzRecord(kData.record_length(), data + kHeaderPart, size - kHeaderPart);
  uint32_t rc = 0;
  if (!CheckKeyOrder(icb, record, &rc)) return false;
  switch (rc) {
    case 0:
    case DBE_RECORD_FILTERED:
    case DBE_BAD_KEY_LENGTH:
    case DBE_KEY_BEYOND_RECORD:
    case DBE_TOO_MANY_COMPONENTS:
      return true;
    default:
      return false;
  }
}

}  // namespace kes::fuzz

#endif  // KESDB_FUZZ_KEY_FUZZ_BODIES_H_
