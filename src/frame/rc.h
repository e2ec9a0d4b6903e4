// Return codes inside the engine.
//
// Every engine function returns an Rc whose values are exactly the codes of
// the C ABI (0 = success, 1..8191 operating-system codes in OS/2 numbering,
// 8000..8999 the engine's own DBE_ codes). The exported Kes* shells return it
// unchanged; there is no translation layer.
#ifndef KESDB_SRC_FRAME_RC_H_
#define KESDB_SRC_FRAME_RC_H_

#include <cstdint>

#include "kesdb32.h"

namespace kes {

// A return code. It converts to and from the ABI's uint32_t without a cast,
// so that codes pass unchanged between the engine and the exports, and it is
// [[nodiscard]] as a type: every function that returns an Rc has its result
// checked, or dropped visibly with (void).
class [[nodiscard]] Rc {
 public:
  constexpr Rc() = default;
  constexpr Rc(uint32_t code) : code_(code) {}  // NOLINT: implicit by design
  constexpr operator uint32_t() const { return code_; }

 private:
  uint32_t code_ = 0;
};

inline constexpr Rc kOk = DBE_OK;

// Returns `code`, a corruption code found in a damaged file. Every path
// that finds damage returns through here, so that one breakpoint on it
// stops at the first sign of a damaged file.
Rc Corrupt(Rc code);

}  // namespace kes

// Returns from the enclosing function when `expr` yields a nonzero code.
#define KES_RETURN_IF_ERROR(expr)     \
  do {                                \
    const ::kes::Rc kes_rc_ = (expr); \
    if (kes_rc_ != 0) return kes_rc_; \
  } while (0)

#endif  // KESDB_SRC_FRAME_RC_H_
