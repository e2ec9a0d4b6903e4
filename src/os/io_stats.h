// Process-wide counters of the file system calls the POSIX platform makes,
// read by KesGetIoStats (io_stats.cc). They exist so that a benchmark or an
// application can see how many calls an operation costs, which is what the
// engine's speed mostly depends on; nothing in the engine reads them.
//
// Each counter is a relaxed atomic bumped beside the call it counts: no
// ordering between counters, no lock, and on x86-64 one uncontended locked
// add per system call, far below the call's own cost.
#ifndef KESDB_SRC_OS_IO_STATS_H_
#define KESDB_SRC_OS_IO_STATS_H_

#include <atomic>
#include <cstdint>

namespace kes {

enum class IoKind : int {
  kRead = 0,  // read, pread
  kWrite,     // write, pwrite
  kLock,      // byte-range lock, unlock and test (fcntl), each try of a timed wait
  kSync,      // fdatasync
  kSize,      // fstat, fstatfs, statfs
  kSeek,      // lseek
  kOpen,      // open (a second descriptor for locking included)
  kClose,     // close
  kOther,     // ftruncate, mkdir, unlink, rename, directory reads
  kCount
};

struct IoCounters {
  std::atomic<uint64_t> calls[static_cast<int>(IoKind::kCount)];
};

// The process's counters; zero at start-up.
IoCounters& ProcessIoCounters();

inline void CountIo(IoKind kind) {
  ProcessIoCounters().calls[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kes

#endif  // KESDB_SRC_OS_IO_STATS_H_
