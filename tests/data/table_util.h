// Small helpers shared by the data, memo and compatibility tests: field
// descriptors, control blocks of the right size, and a date mask for
// comparing header bytes.
#ifndef KESDB_TESTS_DATA_TABLE_UTIL_H_
#define KESDB_TESTS_DATA_TABLE_UTIL_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kesdb32.h"

namespace kes::testing {

// A descriptor with `length` stored the way the type reads it: 'C' lengths
// over 255 go into bytes 16..17 as a u16.
inline FieldDescriptor Field(const char* name, char type, uint32_t length, uint8_t decimals = 0) {
  FieldDescriptor f{};
  std::strncpy(f.name, name, sizeof f.name);
  f.type = static_cast<uint8_t>(type);
  f.length = static_cast<uint8_t>(length & 0xFF);
  f.decimals = type == 'C' ? static_cast<uint8_t>(length >> 8) : decimals;
  return f;
}

// A cleared DataControlBlock with room for `room` descriptors, plus `guard`
// bytes of 0xEE after it that the engine must never touch.
class Dcb {
 public:
  explicit Dcb(uint32_t room, const std::string& file = "", size_t guard = 64)
      : size_(KES_DCB_SIZE(room)), guard_(guard), file_(file) {
    storage_.reset(new uint64_t[(size_ + guard_ + 7) / 8]());
    std::memset(bytes() + size_, 0xEE, guard_);
    get()->fieldCount = room;
    if (!file_.empty()) get()->fileName = file_.c_str();
    get()->openMode = 0x12;  // read-write, deny both
  }
  DataControlBlock* get() { return reinterpret_cast<DataControlBlock*>(storage_.get()); }
  DataControlBlock* operator->() { return get(); }
  bool GuardIntact() {
    for (size_t i = 0; i < guard_; ++i) {
      if (bytes()[size_ + i] != 0xEE) return false;
    }
    return true;
  }
  void SetFile(const std::string& file) {
    file_ = file;
    get()->fileName = file_.c_str();
  }

 private:
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(storage_.get()); }
  size_t size_;
  size_t guard_;
  std::string file_;
  std::unique_ptr<uint64_t[]> storage_;
};

// Header bytes 1..3 hold today's date; tests compare files with them zeroed.
inline std::vector<uint8_t> MaskDate(std::vector<uint8_t> bytes) {
  for (size_t i = 1; i < 4 && i < bytes.size(); ++i) bytes[i] = 0;
  return bytes;
}

}  // namespace kes::testing

#endif  // KESDB_TESTS_DATA_TABLE_UTIL_H_
