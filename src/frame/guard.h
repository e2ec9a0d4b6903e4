// The fence between the engine's C++ and the C ABI.
//
// Every exported Kes* function is noexcept: an exception that reached one
// would end the caller's process through std::terminate. The engine itself
// reports failures as codes and throws nothing on purpose, but C++ below it
// can (an allocation by the standard library, a test platform, a caller's
// hook written in C++). Each export runs its body inside one of these
// guards, which turn such an exception into a return code; on the path
// that throws nothing the try costs no instruction. The engine functions
// below the exports need nothing of this: they return codes (rc.h).
#ifndef KESDB_SRC_FRAME_GUARD_H_
#define KESDB_SRC_FRAME_GUARD_H_

#include <cstdint>

namespace kes {

// The code for the exception being handled: KES_ERROR_NOT_ENOUGH_MEMORY for
// std::bad_alloc, KES_ERROR_INVALID_FUNCTION (the code of any failure the
// platform has no better name for) for anything else. Call only inside a
// catch block.
uint32_t CodeOfCaughtException() noexcept;

// Runs the body of an export that returns a code.
template <class F>
uint32_t Guard(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return CodeOfCaughtException();
  }
}

// An export whose body is one call of the engine function F.
template <auto F, class... Args>
uint32_t Guarded(Args... args) noexcept {
  return Guard([&] { return F(args...); });
}

// Runs the body of an export that returns a value rather than a code (a
// pointer, a number, a comparison): `failed` comes back on an exception,
// with the code in *rc when the caller passed a place for it.
template <class T, class F>
T GuardValue(T failed, uint32_t* rc, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    if (rc != nullptr) *rc = CodeOfCaughtException();
    return failed;
  }
}

}  // namespace kes

#endif  // KESDB_SRC_FRAME_GUARD_H_
