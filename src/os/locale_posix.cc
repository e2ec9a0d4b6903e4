// National-language support for the POSIX platform: country and code page
// from the process locale, case mapping and the collating table.
//
// Provisional: ASCII case mapping and the code page 850 table; the locale's
// own tables replace these.
#include <cstdlib>

#include "os/nls_tables.h"
#include "os/posix_internal.h"

namespace kes {

Rc LocaleCountry(uint32_t* code_page, uint32_t* country) {
  if (*code_page == 0) *code_page = 850;
  if (*country == 0) *country = 1;
  return 0;
}

Rc LocaleCollate(uint32_t, uint32_t, uint8_t table[256]) {
  for (int i = 0; i < 256; ++i) table[i] = kCollateTableA[i];
  return 0;
}

Rc LocaleMapCase(char* text, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 0x20);
  }
  return 0;
}

}  // namespace kes
