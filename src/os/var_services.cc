// The KesGetVar / KesSetVar exports. The variables themselves are the frame
// layer's (frame/vars.h); these shells sit in the platform layer because
// variable -4 hands out the platform's twelve low-level file routines.
#include "frame/guard.h"
#include "frame/vars.h"
#include "os/services.h"

extern "C" {

uintptr_t KesGetVar(int32_t number, uint32_t* rc) noexcept {
  if (number == VAR_FILE_ROUTINES) {
    return kes::Guard([&]() -> uint32_t {
      // The second argument is the caller's FileRoutineTable here.
      auto* table = reinterpret_cast<FileRoutineTable*>(rc);
      if (table == nullptr) return KES_ERROR_INVALID_FUNCTION;
      if (table->entryCount < 12) {
        table->entryCount = 1;
        return KES_ERROR_INVALID_FUNCTION;
      }
      kes::FillFileRoutineTable(table);
      return 0;
    });
  }
  return kes::GuardValue<uintptr_t>(0, rc, [&] {
    uintptr_t value = 0;
    const kes::Rc code = kes::GetVar(number, &value);
    if (rc != nullptr) *rc = code;
    return value;
  });
}

uint32_t KesSetVar(uint32_t* value, int32_t number) noexcept {
  return kes::Guard([&]() -> uint32_t {
    if (value == nullptr) return DBE_NULL_POINTER;
    if (number == VAR_FILE_ROUTINES) return KES_ERROR_INVALID_FUNCTION;
    return kes::SetVar(number, value);
  });
}

}  // extern "C"
