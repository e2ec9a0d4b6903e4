// KesGetIoStats: hands out (and optionally clears) the counters of file
// system calls that env_posix.cc keeps (io_stats.h).
#include "os/io_stats.h"

#include "frame/guard.h"
#include "kesdb32.h"

namespace kes {

// A function-local static is built on first use, under the language's own locking, so counting
// works even from another file's static initialisers.
IoCounters& ProcessIoCounters() {
  static IoCounters counters{};
  return counters;
}

}  // namespace kes

extern "C" uint32_t KesGetIoStats(KesIoStats* stats, uint32_t flags) noexcept {
  return kes::Guard([&]() -> uint32_t {
    // Null stats are accepted only together with the reset flag, meaning "clear without
    // reporting". Both checks come before the counters are touched, so a rejected call clears
    // nothing.
    if (stats == nullptr && (flags & KES_IO_STATS_RESET) == 0) return DBE_NULL_POINTER;
    if ((flags & ~KES_IO_STATS_RESET) != 0) return KES_ERROR_INVALID_PARAMETER;
    kes::IoCounters& c = kes::ProcessIoCounters();
    uint64_t v[static_cast<int>(kes::IoKind::kCount)];
    for (int k = 0; k < static_cast<int>(kes::IoKind::kCount); ++k) {
      // The exchange reads and zeroes in one step; a separate load and store could lose a call
      // counted in between.
      v[k] = (flags & KES_IO_STATS_RESET) != 0 ? c.calls[k].exchange(0, std::memory_order_relaxed)
                                               : c.calls[k].load(std::memory_order_relaxed);
    }
    if (stats != nullptr) {
      using K = kes::IoKind;
      // Fields are matched by hand, so a new IoKind needs its own line here to be reported.
      stats->reads = v[static_cast<int>(K::kRead)];
      stats->writes = v[static_cast<int>(K::kWrite)];
      stats->locks = v[static_cast<int>(K::kLock)];
      stats->syncs = v[static_cast<int>(K::kSync)];
      stats->sizes = v[static_cast<int>(K::kSize)];
      stats->seeks = v[static_cast<int>(K::kSeek)];
      stats->opens = v[static_cast<int>(K::kOpen)];
      stats->closes = v[static_cast<int>(K::kClose)];
      stats->other = v[static_cast<int>(K::kOther)];
    }
    return 0;
  });
}
