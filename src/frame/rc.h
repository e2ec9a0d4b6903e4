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

using Rc = uint32_t;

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
