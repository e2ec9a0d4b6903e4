// The exported national-language, semaphore and system queries, over the
// platform's locale, clock and semaphore calls.
#include "frame/guard.h"
#include "os/env.h"
#include "os/errno_map.h"
#include "os/nls_tables.h"
#include "os/services.h"

namespace kes {
namespace {
// Lower bound on what MemoryAvail reports after a successful query; a smaller reading is raised to
// it.
constexpr uint32_t kMinMemoryReported = 147456;
}  // namespace

// Passes code page 0, which the platform's case mapping takes as the current one.
Rc UpperCase(char* text, uint32_t max_length, uint32_t zero_fill) {
  return UpperCaseIn(0, text, max_length, zero_fill);
}

Rc UpperCaseIn(uint32_t code_page, char* text, uint32_t max_length, uint32_t zero_fill) {
  if (text == nullptr) return DBE_NULL_POINTER;
  // Text that is already empty returns here, before the zero fill, so the rest of its buffer is
  // left as it was.
  if (max_length == 0 || text[0] == '\0') return 0;
  // Counts up to the terminator or max_length, whichever comes first, so a buffer without a
  // terminator is not read past its end.
  uint32_t length = 0;
  while (length < max_length && text[length] != '\0') ++length;
  Rc rc = CurrentEnv()->MapCase(code_page, text, length);
  // The fill runs even when the mapping failed, and the mapping's code is still what gets
  // returned. With "ab" and max_length 5, bytes 2 to 4 are cleared; text that fills the buffer
  // gets no terminator.
  if (zero_fill != 0 && length < max_length) {
    for (uint32_t i = length; i < max_length; ++i) text[i] = '\0';
  }
  return rc;
}

Rc CountryInfo(uint32_t* code_page, uint32_t* country, uint32_t /*flags*/) {
  if (code_page == nullptr || country == nullptr) return DBE_NULL_POINTER;
  // Both values are inputs as well as outputs. The query works on copies, so a failure leaves the
  // caller's variables unchanged.
  uint32_t cp = *code_page;
  uint32_t c = *country;
  KES_RETURN_IF_ERROR(CurrentEnv()->QueryCountry(&cp, &c));
  *code_page = cp;
  *country = c;
  return 0;
}

Rc SortSequenceTable(uint32_t code_page, uint32_t country, uint8_t* table, uint32_t select) {
  if (table == nullptr) return DBE_NULL_POINTER;
  // A built-in table is used only for an exact pair of code page and select, whatever the country.
  // Any other pair goes to the platform, which is not given select.
  const CollateTable* builtin = nullptr;
  if (code_page == 850 && select == 0x80) builtin = &kCollateTableA;
  if (code_page == 1252 && select == 0x81) builtin = &kCollateTableB;
  if (builtin != nullptr) {
    for (int i = 0; i < 256; ++i) table[i] = (*builtin)[i];
    return 0;
  }
  return CurrentEnv()->QueryCollate(code_page, country, table);
}

Rc Today(LocalDate* date) { return CurrentEnv()->CurrentDate(date); }

Rc StampDate(DataHeader* header) {
  LocalDate today{};
  KES_RETURN_IF_ERROR(Today(&today));
  // The year is kept in one byte as an offset from 1900: 2024 is stored as 124, and 2156 would
  // wrap to 0. A failed date query returns earlier, leaving the header untouched.
  header->updateYear = static_cast<uint8_t>((today.year - 1900) & 0xFF);
  header->updateMonth = static_cast<uint8_t>(today.month);
  header->updateDay = static_cast<uint8_t>(today.day);
  return 0;
}

// Returns a byte count, not a code. Since a successful query yields at least the minimum, 0 can
// only mean a nonzero class or a failed query.
uint32_t MemoryAvail(uint32_t memory_class) {
  if (memory_class != 0) return 0;
  uint32_t bytes = 0;
  if (CurrentEnv()->MemoryAvailable(&bytes) != 0) return 0;
  return bytes < kMinMemoryReported ? kMinMemoryReported : bytes;
}

}  // namespace kes

extern "C" {

uint32_t KesGetSortSequenceTable(uint32_t codePage, uint32_t country, uint8_t* table,
                                 uint32_t select) noexcept {
  return kes::Guarded<kes::SortSequenceTable>(codePage, country, table, select);
}

uint32_t KesGetCountryInfo(uint32_t* codePage, uint32_t* country, uint32_t flags) noexcept {
  return kes::Guarded<kes::CountryInfo>(codePage, country, flags);
}

uint32_t KesUpperCaseO(char* text, uint32_t maxLength, uint32_t zeroFill) noexcept {
  return kes::Guarded<kes::UpperCase>(text, maxLength, zeroFill);
}

uint32_t KesGetExtendedError(uint32_t* code, uint32_t* errorClass, uint32_t* action,
                             uint32_t* locus) noexcept {
  return kes::Guard([&]() -> uint32_t {
    if (code == nullptr || errorClass == nullptr || action == nullptr || locus == nullptr) {
      return DBE_NULL_POINTER;
    }
    // Codes in this range succeed without writing the three outputs, so they keep whatever the
    // caller had in them.
    if (*code >= 8000 && *code <= 8999) return 0;
    kes::ErrorClassInfo info = kes::ClassifyError(*code);
    *errorClass = info.error_class;
    *action = info.action;
    *locus = info.locus;
    return 0;
  });
}

uint32_t KesGetMemoryAvail(uint32_t memoryClass) noexcept {
  return kes::Guarded<kes::MemoryAvail>(memoryClass);
}

uint32_t KesGetVersion(uint32_t* version) noexcept {
  return kes::Guard([&]() -> uint32_t {
    if (version == nullptr) return DBE_NULL_POINTER;
    uint32_t major = 0, minor = 0;
    // Major 4 and minor 5 give 45. The result is stored even when the query fails, so the return
    // code decides whether it is meaningful.
    kes::Rc rc = kes::CurrentEnv()->SystemVersion(&major, &minor);
    *version = major * 10 + minor;
    return rc;
  });
}

uint32_t KesCreateMutexSem(const char* name, uint32_t* handle, uint32_t attributes,
                           uint32_t initialState) noexcept {
  return kes::Guard([&]() -> uint32_t {
    if (name == nullptr || handle == nullptr) return DBE_NULL_POINTER;
    return kes::CurrentEnv()->CreateMutexSem(name, handle, attributes, initialState);
  });
}

uint32_t KesCloseMutexSem(uint32_t handle) noexcept {
  return kes::Guard([&] { return kes::CurrentEnv()->CloseMutexSem(handle); });
}

uint32_t KesRequestMutexSem(uint32_t handle, uint32_t timeout) noexcept {
  return kes::Guard([&] { return kes::CurrentEnv()->RequestMutexSem(handle, timeout); });
}

uint32_t KesReleaseMutexSem(uint32_t handle) noexcept {
  return kes::Guard([&] { return kes::CurrentEnv()->ReleaseMutexSem(handle); });
}

}  // extern "C"
