// The corruption helper of rc.h: kept out of line so that a debugger can
// stop on it.
#include "frame/rc.h"

namespace kes {

[[gnu::noinline]] Rc Corrupt(Rc code) { return code; }

}  // namespace kes
