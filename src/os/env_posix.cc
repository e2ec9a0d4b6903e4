// The POSIX platform: files on descriptors, byte-range locks on
// open-file-description locks, share modes emulated with such locks far above
// 4 GiB, memory from mmap with a small pool of freed blocks, dates from the
// local time zone.
//
// Why open-file-description (OFD) locks: classic fcntl locks belong to the
// process, so closing any descriptor of a file drops every lock the process
// holds on it, and two descriptors of one process never conflict. OFD locks
// belong to the open descriptor, which is what the engine's handle model
// (one handle per control block, locks per handle) needs.
//
// Share modes: Linux has none, so each handle advertises its access and its
// denials as shared locks on four marker bytes at kShareBase + 0..3 (read
// access, write access, deny read, deny write), serialised by an exclusive
// lock on a guard byte while an open checks for conflicts. The engine's own
// lock ranges all lie below 2^32, so they never meet these bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "os/env.h"
#include "os/errno_map.h"
#include "os/nls_tables.h"
#include "os/posix_internal.h"

namespace kes {
namespace {

constexpr off_t kShareBase = off_t{1} << 40;
constexpr off_t kShareGuard = kShareBase + 8;
enum ShareByte : off_t { kHasRead = 0, kHasWrite = 1, kDenyRead = 2, kDenyWrite = 3 };

int Fd(uint32_t handle) { return static_cast<int>(handle); }

// One lock call on an open file description; EINTR is retried.
int OfdLock(int fd, int cmd, short type, off_t start, off_t len) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  int r;
  do {
    r = fcntl(fd, cmd, &fl);
  } while (r < 0 && errno == EINTR);
  return r;
}

// True when another open file description holds any lock on `byte`.
bool ShareByteTaken(int fd, off_t byte) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareBase + byte;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) < 0) return false;
  return fl.l_type != F_UNLCK;
}

// Applies the share mode of a freshly opened descriptor. Returns 0 or 32.
Rc ApplyShareMode(int fd, bool can_read, bool can_write, uint32_t mode16) {
  uint32_t share = mode16 & KES_OPEN_SHARE_MASK;
  bool deny_read = share == KES_OPEN_SHARE_DENY_BOTH || share == KES_OPEN_SHARE_DENY_READ;
  bool deny_write = share == KES_OPEN_SHARE_DENY_BOTH || share == KES_OPEN_SHARE_DENY_WRITE;
  bool wants_read = (mode16 & KES_OPEN_ACCESS_MASK) != KES_OPEN_ACCESS_WRITE;
  bool wants_write = (mode16 & KES_OPEN_ACCESS_MASK) != KES_OPEN_ACCESS_READ;
  // Markers are shared read locks; a descriptor that cannot read cannot
  // hold them, and a descriptor that cannot write cannot hold the guard.
  // The engine opens its files read-write; other combinations are checked
  // but advertise only what the descriptor can carry.
  short marker_type = can_read ? F_RDLCK : F_WRLCK;
  bool guarded = can_write && OfdLock(fd, F_OFD_SETLKW, F_WRLCK, kShareGuard, 1) == 0;
  Rc rc = 0;
  if ((wants_read && ShareByteTaken(fd, kDenyRead)) ||
      (wants_write && ShareByteTaken(fd, kDenyWrite)) ||
      (deny_read && ShareByteTaken(fd, kHasRead)) ||
      (deny_write && ShareByteTaken(fd, kHasWrite))) {
    rc = KES_ERROR_SHARING_VIOLATION;
  } else {
    const struct {
      bool on;
      off_t byte;
    } marks[] = {{wants_read, kHasRead},
                 {wants_write, kHasWrite},
                 {deny_read, kDenyRead},
                 {deny_write, kDenyWrite}};
    for (const auto& m : marks) {
      if (m.on && (marker_type == F_RDLCK ? can_read : can_write)) {
        (void)OfdLock(fd, F_OFD_SETLK, marker_type, kShareBase + m.byte, 1);
      }
    }
  }
  if (guarded) (void)OfdLock(fd, F_OFD_SETLK, F_UNLCK, kShareGuard, 1);
  return rc;
}

// Moves a descriptor to 3 or above so that handles 0..2 never appear.
int AboveStdio(int fd) {
  if (fd >= 3) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

class PosixEnvImpl final : public Env {
 public:
  Rc CloseFile(uint32_t handle) override {
    if (handle < 3) return DBE_BAD_HANDLE;
    // close() is never retried: the descriptor is gone even on EINTR.
    if (close(Fd(handle)) != 0 && errno != EINTR) return ErrnoToRc(errno);
    return 0;
  }

  Rc CreateDir(const char* path) override {
    if (mkdir(path, 0777) != 0) return ErrnoToRc(errno);
    return 0;
  }

  Rc CreateFile(const char* path) override {
    int fd;
    do {
      fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ErrnoToRc(errno);
    close(fd);
    return 0;
  }

  Rc DeleteFile(const char* path) override {
    if (unlink(path) != 0) return ErrnoToRc(errno);
    return 0;
  }

  Rc MoveFile(const char* from, const char* to) override {
    // The target must not exist, as on the system the engine was designed
    // for: a move never silently replaces a file.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return ErrnoToRc(errno);
      struct stat st;
      if (lstat(to, &st) == 0) return KES_ERROR_ACCESS_DENIED;
      if (rename(from, to) != 0) return ErrnoToRc(errno);
    }
    return 0;
  }

  Rc OpenFile(const char* path, uint32_t mode16, uint32_t* handle) override {
    uint32_t access = mode16 & KES_OPEN_ACCESS_MASK;
    int flags = O_CLOEXEC;
    if (access == KES_OPEN_ACCESS_READ) {
      flags |= O_RDONLY;
    } else if (access == KES_OPEN_ACCESS_WRITE) {
      flags |= O_WRONLY;
    } else if (access == KES_OPEN_ACCESS_READWRITE) {
      flags |= O_RDWR;
    } else {
      return KES_ERROR_INVALID_PARAMETER;
    }
    if (mode16 & KES_OPEN_WRITE_THROUGH) flags |= O_DSYNC;
    int fd;
    do {
      fd = open(path, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ErrnoToRc(errno);
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      close(fd);
      return KES_ERROR_ACCESS_DENIED;
    }
    fd = AboveStdio(fd);
    if (fd < 0) return ErrnoToRc(errno);
    Rc rc = ApplyShareMode(fd, access != KES_OPEN_ACCESS_WRITE, access != KES_OPEN_ACCESS_READ,
                           mode16);
    if (rc != 0) {
      close(fd);
      return rc;
    }
    *handle = static_cast<uint32_t>(fd);
    return 0;
  }

  Rc ReadFile(uint32_t handle, uint32_t* count, void* buffer) override {
    return Transfer(handle, -1, count, buffer, false);
  }

  Rc SeekFile(uint32_t handle, uint32_t method, uint32_t* offset) override {
    int whence;
    switch (method & 0x7F) {
      case KES_SEEK_BEGIN:
        whence = SEEK_SET;
        break;
      case KES_SEEK_CURRENT:
        whence = SEEK_CUR;
        break;
      case KES_SEEK_END:
        whence = SEEK_END;
        break;
      default:
        return KES_ERROR_INVALID_FUNCTION;
    }
    off_t distance = static_cast<int32_t>(*offset);
    off_t pos = lseek(Fd(handle), distance, whence);
    if (pos < 0) return ErrnoToRc(errno);
    if (pos > off_t{UINT32_MAX}) return KES_ERROR_INVALID_PARAMETER;
    *offset = static_cast<uint32_t>(pos);
    return 0;
  }

  Rc CommitFile(uint32_t handle) override {
    int r;
    do {
      r = fdatasync(Fd(handle));
    } while (r != 0 && errno == EINTR);
    // A descriptor opened read-only cannot be synced on some systems; there
    // is nothing of ours to commit then.
    if (r != 0 && errno != EINVAL && errno != EROFS) return ErrnoToRc(errno);
    return 0;
  }

  Rc WriteFile(uint32_t handle, uint32_t* count, const void* buffer) override {
    if (*count == 0) {
      off_t pos = lseek(Fd(handle), 0, SEEK_CUR);
      if (pos < 0) return ErrnoToRc(errno);
      return Truncate(handle, pos);
    }
    return Transfer(handle, -1, count, const_cast<void*>(buffer), true);
  }

  Rc LockFile(uint32_t handle, uint32_t flags, uint32_t* offset, uint32_t* length,
              uint32_t timeout) override {
    if (*length == 0) return 0;  // an empty range locks nothing
    int fd = Fd(handle);
    off_t start = *offset;
    off_t len = *length;
    if (flags & KES_LOCKF_UNLOCK) {
      if (OfdLock(fd, F_OFD_SETLK, F_UNLCK, start, len) != 0) return ErrnoToRc(errno);
      return 0;
    }
    // Re-locking a range held by this description converts it atomically,
    // which is the "unlock and re-lock in one step" of the atomic flag.
    short type = (flags & KES_LOCKF_SHARED) ? F_RDLCK : F_WRLCK;
    uint64_t waited_us = 0;
    uint32_t backoff_us = 200;
    for (;;) {
      if (OfdLock(fd, F_OFD_SETLK, type, start, len) == 0) return 0;
      int err = errno;
      if (err != EAGAIN && err != EACCES) return ErrnoToRc(err);
      if (waited_us >= uint64_t{timeout} * 1000) return KES_ERROR_LOCK_VIOLATION;
      uint64_t left = uint64_t{timeout} * 1000 - waited_us;
      uint32_t step = static_cast<uint32_t>(left < backoff_us ? left : backoff_us);
      struct timespec ts = {static_cast<time_t>(step / 1000000),
                            static_cast<long>(step % 1000000) * 1000};
      while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
      waited_us += step;
      if (backoff_us < 20000) backoff_us *= 2;
    }
  }

  Rc IsRemote(uint32_t handle, uint32_t drive, uint32_t* is_remote, uint32_t* type) override {
    struct statfs sf;
    if (handle != 0) {
      if (fstatfs(Fd(handle), &sf) != 0) return ErrnoToRc(errno);
      bool remote = IsRemoteFsType(static_cast<uint64_t>(sf.f_type));
      *is_remote = remote ? 1 : 0;
      // Type word as the handle-type query gives it: 1 = disk file,
      // bit 15 = on the network.
      *type = remote ? 0x8001u : 0x0001u;
      return 0;
    }
    // Drives do not exist here: drive 0 (the current drive) is the file
    // system of the current directory, and drive n (1..26) the file system
    // mounted at "/" for every n, which is what a path without a drive
    // letter reaches.
    if (drive > 26) return KES_ERROR_INVALID_DRIVE;
    if (statfs(drive == 0 ? "." : "/", &sf) != 0) return ErrnoToRc(errno);
    if (IsRemoteFsType(static_cast<uint64_t>(sf.f_type))) {
      *is_remote = 1;
      *type = 4;
    }
    return 0;
  }

  Rc ReadAt(uint32_t handle, uint32_t offset, uint32_t* count, void* buffer) override {
    return Transfer(handle, offset, count, buffer, false);
  }

  Rc WriteAt(uint32_t handle, uint32_t offset, uint32_t* count, const void* buffer) override {
    if (*count == 0) return Truncate(handle, offset);
    return Transfer(handle, offset, count, const_cast<void*>(buffer), true);
  }

  Rc FileSize(uint32_t handle, uint32_t* size) override {
    struct stat st;
    if (fstat(Fd(handle), &st) != 0) return ErrnoToRc(errno);
    *size = st.st_size > off_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(st.st_size);
    return 0;
  }

  Rc GetHandleLimit(uint32_t* limit) override {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return ErrnoToRc(errno);
    *limit = rl.rlim_cur > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rl.rlim_cur);
    return 0;
  }

  Rc SetHandleLimit(uint32_t limit) override {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return ErrnoToRc(errno);
    rl.rlim_cur = limit;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_cur > rl.rlim_max) rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return ErrnoToRc(errno);
    return 0;
  }

  void* AllocPages(uint32_t bytes, Rc* rc) override {
    void* block = pool_.Take(bytes);
    if (block != nullptr) {
      *rc = 0;
      return block;
    }
    block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
      *rc = KES_ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
    *rc = 0;
    return block;
  }

  Rc FreePages(void* block, uint32_t bytes) override {
    if (pool_.Put(block, bytes)) return 0;
    if (munmap(block, bytes) != 0) return ErrnoToRc(errno);
    return 0;
  }

  Rc MemoryAvailable(uint32_t* bytes) override {
    // Physical memory the kernel could hand out now (free plus reclaimable
    // caches), from MemAvailable; the total free RAM when that is missing.
    uint64_t avail = ReadMemAvailable();
    if (avail == 0) {
      struct sysinfo si;
      if (sysinfo(&si) != 0) return ErrnoToRc(errno);
      avail = uint64_t{si.freeram} * si.mem_unit;
    }
    *bytes = avail > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(avail);
    return 0;
  }

  Rc CurrentDate(LocalDate* date) override {
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr) return KES_ERROR_INVALID_FUNCTION;
    date->year = static_cast<uint32_t>(tm.tm_year + 1900);
    date->month = static_cast<uint32_t>(tm.tm_mon + 1);
    date->day = static_cast<uint32_t>(tm.tm_mday);
    return 0;
  }

  Rc SystemVersion(uint32_t* major, uint32_t* minor) override {
    // The kernel release "6.1.0-..." gives major 6, minor 1.
    struct utsname un;
    if (uname(&un) != 0) return ErrnoToRc(errno);
    uint32_t parts[2] = {0, 0};
    const char* p = un.release;
    for (uint32_t& part : parts) {
      while (*p >= '0' && *p <= '9') part = part * 10 + static_cast<uint32_t>(*p++ - '0');
      if (*p == '.') ++p;
    }
    *major = parts[0];
    *minor = parts[1];
    return 0;
  }

  Rc QueryCountry(uint32_t* code_page, uint32_t* country) override {
    return LocaleCountry(code_page, country);
  }

  Rc QueryCollate(uint32_t code_page, uint32_t country, uint8_t table[256]) override {
    return LocaleCollate(code_page, country, table);
  }

  Rc MapCase(char* text, uint32_t length) override { return LocaleMapCase(text, length); }

  Rc CreateMutexSem(const char* name, uint32_t* handle, uint32_t attributes,
                    uint32_t initial_state) override {
    return MutexSemCreate(name, handle, attributes, initial_state);
  }
  Rc CloseMutexSem(uint32_t handle) override { return MutexSemClose(handle); }
  Rc RequestMutexSem(uint32_t handle, uint32_t timeout) override {
    return MutexSemRequest(handle, timeout);
  }
  Rc ReleaseMutexSem(uint32_t handle) override { return MutexSemRelease(handle); }

 private:
  // Positioned (offset >= 0) or current-position transfer of *count bytes,
  // looping over partial transfers. Short read: 38 with *count = bytes
  // read. Short write: 39 with *count unchanged.
  static Rc Transfer(uint32_t handle, int64_t offset, uint32_t* count, void* buffer,
                     bool write) {
    int fd = Fd(handle);
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t want = *count;
    uint32_t done = 0;
    while (done < want) {
      ssize_t n;
      size_t left = want - done;
      if (offset >= 0) {
        off_t at = static_cast<off_t>(offset) + done;
        n = write ? pwrite(fd, p + done, left, at) : pread(fd, p + done, left, at);
      } else {
        n = write ? ::write(fd, p + done, left) : ::read(fd, p + done, left);
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        if (write && err == ENOSPC && done > 0) return KES_ERROR_HANDLE_DISK_FULL;
        if (!write) *count = 0;
        return ErrnoToRc(err);
      }
      if (n == 0) break;
      done += static_cast<uint32_t>(n);
    }
    if (done != want) {
      if (write) return KES_ERROR_HANDLE_DISK_FULL;
      *count = done;
      return KES_ERROR_HANDLE_EOF;
    }
    return 0;
  }

  static Rc Truncate(uint32_t handle, off_t size) {
    int r;
    do {
      r = ftruncate(Fd(handle), size);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return ErrnoToRc(errno);
    return 0;
  }

  // Freed blocks kept for reuse so that the scratch blocks operations take
  // on every call cost no system call in steady state. Bounded by count
  // and by total bytes; blocks are cleared again before they are reused.
  class PagePool {
   public:
    void* Take(uint32_t bytes) {
      std::lock_guard<std::mutex> lock(mu_);
      for (int i = 0; i < count_; ++i) {
        if (slots_[i].bytes == bytes) {
          void* block = slots_[i].block;
          total_ -= bytes;
          slots_[i] = slots_[--count_];
          std::memset(block, 0, bytes);
          return block;
        }
      }
      return nullptr;
    }
    bool Put(void* block, uint32_t bytes) {
      std::lock_guard<std::mutex> lock(mu_);
      if (count_ == kSlots || total_ + bytes > kMaxBytes) return false;
      slots_[count_++] = {block, bytes};
      total_ += bytes;
      return true;
    }

   private:
    static constexpr int kSlots = 32;
    static constexpr uint64_t kMaxBytes = 2u << 20;
    struct Slot {
      void* block;
      uint32_t bytes;
    };
    std::mutex mu_;
    Slot slots_[kSlots] = {};
    int count_ = 0;
    uint64_t total_ = 0;
  };

  PagePool pool_;
};

}  // namespace

Env* PosixEnv() {
  static PosixEnvImpl* env = new PosixEnvImpl;  // never destroyed: used until exit
  return env;
}

}  // namespace kes
