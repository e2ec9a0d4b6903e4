// Language driver bytes and their code pages.
//
// The pairs live in KES_LANGUAGE_DRIVER_TABLE in the public header, so that
// every front-end decodes a file's text with the same code page; this file
// only searches them. The conversion of text itself is the front-ends' (the
// engine stores bytes and never decodes them).
#include <cstdint>

#include "frame/guard.h"
#include "kesdb32.h"

namespace kes {
namespace {

struct LanguageDriver {
  uint32_t language_byte;
  uint32_t code_page;
};

#define KES_LANGUAGE_ENTRY(byte, page) {byte, page},
constexpr LanguageDriver kDrivers[] = {KES_LANGUAGE_DRIVER_TABLE(KES_LANGUAGE_ENTRY)};
#undef KES_LANGUAGE_ENTRY

constexpr bool EachByteOnce() {
  for (const LanguageDriver& a : kDrivers) {
    int seen = 0;
    for (const LanguageDriver& b : kDrivers) seen += a.language_byte == b.language_byte ? 1 : 0;
    if (seen != 1 || a.language_byte == 0 || a.language_byte > 0xFF) return false;
  }
  return true;
}
static_assert(EachByteOnce(), "KES_LANGUAGE_DRIVER_TABLE names each byte once, none 0");

}  // namespace
}  // namespace kes

extern "C" {

uint32_t KesCodePageOfLanguage(uint32_t language_byte) noexcept {
  return kes::Guard([&]() -> uint32_t {
    for (const kes::LanguageDriver& d : kes::kDrivers) {
      if (d.language_byte == language_byte) return d.code_page;
    }
    return 0;
  });
}

uint32_t KesLanguageOfCodePage(uint32_t code_page) noexcept {
  return kes::Guard([&]() -> uint32_t {
    for (const kes::LanguageDriver& d : kes::kDrivers) {
      if (d.code_page == code_page) return d.language_byte;
    }
    return 0;
  });
}

}  // extern "C"
