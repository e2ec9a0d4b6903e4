// Names and one-line messages of return codes.
//
// Both come from KES_RETURN_CODE_TABLE in the public header, the one list of
// the codes the engine gives: the header's #defines hold the values, the
// table pairs each constant with its message, and this file only looks them
// up. Which code a failure gets is decided where it happens (errno by
// src/os/errno_map.cc).
#include <cstdint>

#include "frame/guard.h"
#include "kesdb32.h"

namespace kes {
namespace {

struct CodeEntry {
  uint32_t code;
  const char* name;
  const char* text;
};

// The operating-system constants carry the engine's KES_ prefix in the
// header; callers know them by the system's own names (ERROR_...).
constexpr const char* SystemName(const char* constant) {
  return (constant[0] == 'K' && constant[1] == 'E' && constant[2] == 'S' && constant[3] == '_')
             ? constant + 4
             : constant;
}

#define KES_CODE_ENTRY(code, text) {code, SystemName(#code), text},
constexpr CodeEntry kCodes[] = {KES_RETURN_CODE_TABLE(KES_CODE_ENTRY)};
#undef KES_CODE_ENTRY

constexpr bool AscendingAndDistinct() {
  for (size_t i = 1; i < sizeof kCodes / sizeof kCodes[0]; ++i) {
    if (kCodes[i - 1].code >= kCodes[i].code) return false;
  }
  return true;
}
static_assert(AscendingAndDistinct(), "KES_RETURN_CODE_TABLE must ascend, each code once");

constexpr char kUnknownName[] = "unknown";
constexpr char kUnknownText[] = "unknown return code";

const CodeEntry* Find(uint32_t code) {
  size_t low = 0;
  size_t high = sizeof kCodes / sizeof kCodes[0];
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (kCodes[mid].code < code) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return (low < sizeof kCodes / sizeof kCodes[0] && kCodes[low].code == code) ? &kCodes[low]
                                                                              : nullptr;
}

}  // namespace
}  // namespace kes

extern "C" {

const char* KesErrorName(uint32_t code) noexcept {
  return kes::GuardValue<const char*>(kes::kUnknownName, nullptr, [&] {
    const kes::CodeEntry* entry = kes::Find(code);
    return entry != nullptr ? entry->name : kes::kUnknownName;
  });
}

const char* KesErrorText(uint32_t code) noexcept {
  return kes::GuardValue<const char*>(kes::kUnknownText, nullptr, [&] {
    const kes::CodeEntry* entry = kes::Find(code);
    return entry != nullptr ? entry->text : kes::kUnknownText;
  });
}

}  // extern "C"
