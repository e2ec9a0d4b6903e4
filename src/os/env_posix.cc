// The POSIX platform: files on descriptors, byte-range locks on
// open-file-description locks, share modes emulated with such locks far above
// 4 GiB, file names looked up without regard to letter case when the exact
// name is missing, memory from mmap with a small pool of freed blocks, dates
// from the local time zone. Locale, semaphores and system facts live in
// locale_posix.cc, sem_posix.cc and system_posix.cc.
//
// Why open-file-description (OFD) locks: classic fcntl locks belong to the
// process, so closing any descriptor of a file drops every lock the process
// holds on it, and two descriptors of one process never conflict. OFD locks
// belong to the open descriptor, which is what the engine's handle model
// (one handle per control block, locks per handle) needs.
//
// Share modes: Linux has none. Each handle advertises what it does (reads,
// writes) and what it forbids (deny read, deny write) as locks in four marker
// regions starting at kShareBase; an open first sets its own markers, then
// looks for a conflicting marker of any other descriptor (F_OFD_GETLK never
// reports the asking descriptor's own locks) and withdraws with 32 when it
// finds one. Setting before looking means two racing opens that conflict can
// both be refused, never both admitted. A descriptor that can read marks with
// a shared lock on the region's first byte; a write-only one cannot hold a
// shared lock, so it takes an exclusive lock on a free byte further in. The
// engine's own lock ranges all lie below 2^32, so they never meet these bytes.
//
// Writers take their turn: a byte-range lock has no queue, so two readers
// whose shared locks overlap in time keep a writer out for as long as they
// keep taking turns, whether the writer polls or sleeps in the kernel (the
// kernel wakes it at each unlock only to find the other reader still
// there). The engine's file and header locks (kLockQueued) therefore use one
// more marker, the pending byte just past the share-mode regions: an
// exclusive lock that cannot be had at once takes the pending byte
// exclusively, waits for the range, and gives the pending byte back as soon
// as it holds the range; a shared lock first asks whether any handle holds
// the pending byte exclusively and, if one does, waits (in the kernel, by
// asking for it shared) until that writer has its lock. New readers thus
// queue behind a waiting writer, which gets its range once the readers that
// were there before it have left. The pending byte is a courtesy between
// handles of this engine only: programs that know just the lock ranges
// neither see nor honour it, and the ranges alone still decide who excludes
// whom. Record locks and mode changes never queue: a holder of a record or
// of a shared range that waited for a writer waiting for it would never
// wake. A timed lock polls with back-off, because a kernel wait cannot be
// bounded without a signal; a lock without a timeout waits in the kernel.
//
// Lock descriptors: a lock needs the access its mode implies (Linux refuses
// a write lock on a descriptor opened for reading only, and a read lock on
// one opened for writing only), yet a reader must be able to lock a header
// exclusively while it re-reads it. So a handle opened with one kind of
// access takes all its byte-range locks on a second descriptor of the same
// file, opened read-write through /proc/self/fd when the handle first locks
// and kept for locking only: close-on-exec, never read or written, outside
// the share-mode emulation (it sets no markers and is checked against none),
// closed with its handle. All of a handle's locks live on one descriptor, so
// that changing a lock's mode stays one atomic step. Where the file cannot
// be opened read-write, the handle's own descriptor locks, and a mode it
// lacks the access for gives 5 (access denied).
//
// Handles 0, 1 and 2 are never handed out, and every service that takes a
// handle refuses them (6) so that a handle of 0 ("not open") can never reach
// the process's standard input or output.
#include <dirent.h>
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
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "os/env.h"
#include "os/errno_map.h"
#include "os/io_stats.h"
#include "os/nls_tables.h"
#include "os/posix_internal.h"

namespace kes {
namespace {

constexpr off_t kShareBase = off_t{1} << 40;
constexpr off_t kShareRegion = off_t{1} << 16;
enum ShareMark { kHasRead = 0, kHasWrite = 1, kDenyRead = 2, kDenyWrite = 3 };

off_t MarkStart(int mark) { return kShareBase + mark * kShareRegion; }

// The pending byte of waiting writers, just past the share-mode regions.
constexpr off_t kPendingByte = kShareBase + 4 * kShareRegion;

int Fd(uint32_t handle) { return static_cast<int>(handle); }

// True for handles a transfer, seek, lock or commit may use.
bool UsableHandle(uint32_t handle) { return handle >= 3 && handle <= 0x7FFFFFFFu; }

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
    CountIo(IoKind::kLock);
    r = fcntl(fd, cmd, &fl);
  } while (r < 0 && errno == EINTR);
  return r;
}

// True when another open file description holds the pending byte
// exclusively: a writer is waiting for a range of this file.
bool WriterPending(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kPendingByte;
  fl.l_len = 1;
  CountIo(IoKind::kLock);
  if (fcntl(fd, F_OFD_GETLK, &fl) < 0) return false;
  return fl.l_type != F_UNLCK;
}

// Sleeps for up to `step_us` of what is left of a timed wait; false when
// nothing is left.
bool BackOff(uint64_t timeout_us, uint64_t* waited_us, uint32_t* backoff_us) {
  if (*waited_us >= timeout_us) return false;
  const uint64_t left = timeout_us - *waited_us;
  const uint32_t step = static_cast<uint32_t>(left < *backoff_us ? left : *backoff_us);
  struct timespec ts = {static_cast<time_t>(step / 1000000),
                        static_cast<long>(step % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  *waited_us += step;
  if (*backoff_us < 20000) *backoff_us *= 2;
  return true;
}

// True when another open file description holds a lock in marker region
// `mark`.
bool MarkTaken(int fd, int mark) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = MarkStart(mark);
  fl.l_len = kShareRegion;
  CountIo(IoKind::kLock);
  if (fcntl(fd, F_OFD_GETLK, &fl) < 0) return false;
  return fl.l_type != F_UNLCK;
}

// Sets this descriptor's marker in region `mark`. Returns 0 or an errno.
int SetMark(int fd, int mark, bool can_read) {
  if (can_read) {
    return OfdLock(fd, F_OFD_SETLK, F_RDLCK, MarkStart(mark), 1) == 0 ? 0 : errno;
  }
  for (off_t byte = 1; byte < kShareRegion; ++byte) {
    if (OfdLock(fd, F_OFD_SETLK, F_WRLCK, MarkStart(mark) + byte, 1) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES) return errno;
  }
  return ENOLCK;
}

// Applies the share mode of a freshly opened descriptor. Returns 0, 32, or
// the code of a lock failure.
Rc ApplyShareMode(int fd, bool can_read, bool can_write, uint32_t mode16) {
  uint32_t share = mode16 & KES_OPEN_SHARE_MASK;
  bool deny_read = share == KES_OPEN_SHARE_DENY_BOTH || share == KES_OPEN_SHARE_DENY_READ;
  bool deny_write = share == KES_OPEN_SHARE_DENY_BOTH || share == KES_OPEN_SHARE_DENY_WRITE;
  const bool marks[4] = {can_read, can_write, deny_read, deny_write};
  for (int m = 0; m < 4; ++m) {
    if (!marks[m]) continue;
    int err = SetMark(fd, m, can_read);
    if (err != 0) return ErrnoToRc(err);
  }
  if ((can_read && MarkTaken(fd, kDenyRead)) || (can_write && MarkTaken(fd, kDenyWrite)) ||
      (deny_read && MarkTaken(fd, kHasRead)) || (deny_write && MarkTaken(fd, kHasWrite))) {
    return KES_ERROR_SHARING_VIOLATION;  // the caller closes fd, which drops the markers
  }
  return 0;
}

// Moves a descriptor to 3 or above so that handles 0..2 never appear.
int AboveStdio(int fd) {
  if (fd >= 3) return fd;
  CountIo(IoKind::kOpen);
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  CountIo(IoKind::kClose);
  close(fd);
  errno = saved;
  return moved;
}

// --- Names without regard to letter case --------------------------------
//
// The engine's files come from a world of case-insensitive file names: a
// data file "customers.dbf" has its memo file named by the engine as
// "CUSTOMERS.DBT" but written by other tools as "customers.dbt". Only the
// last component of a path is matched this way, only ASCII letters fold, and
// the directory is read only when the exact name is missing (or when a file
// is created, which must not make "X.DBT" beside "x.dbt").

bool EqualIgnoringAsciiCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char ca = *a, cb = *b;
    if (ca >= 'a' && ca <= 'z') ca = static_cast<char>(ca - 0x20);
    if (cb >= 'a' && cb <= 'z') cb = static_cast<char>(cb - 0x20);
    if (ca != cb) return false;
    if (ca == '\0') return true;
  }
}

// A path the lookup built: the directory part of the caller's path and an
// entry name found in it.
struct PathBuffer {
  char text[PATH_MAX];
};

struct NameMatch {
  Rc rc = 0;           // 0, or the code of the search itself
  int count = 0;       // entries equal to the name ignoring case
  bool exact = false;  // one of them is the name exactly
};

// Reads the directory of `path` for entries equal to its last component
// ignoring case; the first one found goes to *first. `skip` (an entry name,
// may be null) is left out.
NameMatch FindIgnoringCase(const char* path, PathBuffer* first, const char* skip = nullptr) {
  NameMatch m;
  size_t path_len = std::strlen(path);
  if (path_len >= sizeof first->text) {
    m.rc = KES_ERROR_FILENAME_EXCED_RANGE;
    return m;
  }
  const char* slash = std::strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  if (*name == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return m;
  size_t prefix_len = static_cast<size_t>(name - path);
  PathBuffer dir;
  if (slash == nullptr) {
    std::strcpy(dir.text, ".");
  } else if (slash == path) {
    std::strcpy(dir.text, "/");
  } else {
    std::memcpy(dir.text, path, prefix_len - 1);
    dir.text[prefix_len - 1] = '\0';
  }
  CountIo(IoKind::kOther);
  DIR* d = opendir(dir.text);
  if (d == nullptr) {
    m.rc = errno == ENOENT ? Rc{KES_ERROR_PATH_NOT_FOUND} : ErrnoToRc(errno);
    return m;
  }
  while (struct dirent* e = readdir(d)) {
    if (!EqualIgnoringAsciiCase(e->d_name, name)) continue;
    if (skip != nullptr && std::strcmp(e->d_name, skip) == 0) continue;
    if (std::strcmp(e->d_name, name) == 0) m.exact = true;
    if (m.count++ == 0) {
      size_t n = std::strlen(e->d_name);
      if (prefix_len + n >= sizeof first->text) {
        m.rc = KES_ERROR_FILENAME_EXCED_RANGE;
        break;
      }
      std::memcpy(first->text, path, prefix_len);
      std::memcpy(first->text + prefix_len, e->d_name, n + 1);
    }
  }
  closedir(d);
  return m;
}

// After an operation on `path` failed with ENOENT: the one existing entry
// whose name equals the last component ignoring case. Returns 0 with
// *resolved set, 2 (or 3 when the directory is missing) when there is none,
// DBE_AMBIGUOUS_FILE_NAME when there are several.
Rc ResolveIgnoringCase(const char* path, PathBuffer* resolved) {
  NameMatch m = FindIgnoringCase(path, resolved);
  if (m.rc != 0) return m.rc;
  if (m.count == 0) return KES_ERROR_FILE_NOT_FOUND;
  if (m.count > 1) return DBE_AMBIGUOUS_FILE_NAME;
  return 0;
}

// Runs `op` on `path`; when it fails with ENOENT, runs it once more on the
// one entry equal to the name ignoring case. `op` returns 0 or an errno.
template <typename Op>
Rc WithCaseFallback(const char* path, Op op) {
  int err = op(path);
  if (err == 0) return 0;
  if (err != ENOENT) return ErrnoToRc(err);
  PathBuffer resolved;
  KES_RETURN_IF_ERROR(ResolveIgnoringCase(path, &resolved));
  err = op(resolved.text);
  return err == 0 ? Rc{0} : ErrnoToRc(err);
}

// The second descriptors of handles opened for reading or writing only,
// keyed by the handle's descriptor. Read-write handles have no entry and
// lock on their own descriptor.
class LockDescriptors {
 public:
  // Notes a handle that needs a second descriptor to lock.
  void Register(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    fds_[fd] = kNotOpened;
  }

  // The descriptor `fd`'s locks go to: `fd` itself for read-write handles,
  // else its lock descriptor, opened on first use. *own is true when that is
  // `fd` itself although it lacks one kind of access.
  int For(int fd, bool* own) {
    *own = false;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return fd;
    if (it->second == kNotOpened) it->second = OpenFor(fd);
    if (it->second == kUnavailable) {
      *own = true;
      return fd;
    }
    return it->second;
  }

  // Forgets `fd` and closes its lock descriptor, if any; called before the
  // handle itself is closed, while its number cannot yet be reused.
  void Forget(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return;
    if (it->second >= 0) {
      CountIo(IoKind::kClose);
      close(it->second);
    }
    fds_.erase(it);
  }

 private:
  static constexpr int kNotOpened = -2;
  static constexpr int kUnavailable = -1;

  static int OpenFor(int fd) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int lock_fd;
    do {
      CountIo(IoKind::kOpen);
      lock_fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
    } while (lock_fd < 0 && errno == EINTR);
    if (lock_fd < 0) return kUnavailable;
    lock_fd = AboveStdio(lock_fd);
    return lock_fd < 0 ? kUnavailable : lock_fd;
  }

  std::mutex mu_;
  std::unordered_map<int, int> fds_;
};

class PosixEnvImpl final : public Env {
 public:
  Rc CloseFile(uint32_t handle) override {
    if (handle < 3) return DBE_BAD_HANDLE;
    if (!UsableHandle(handle)) return KES_ERROR_INVALID_HANDLE;
    lock_fds_.Forget(Fd(handle));
    // close() is never retried: the descriptor is gone even on EINTR.
    CountIo(IoKind::kClose);
    if (close(Fd(handle)) != 0 && errno != EINTR) return ErrnoToRc(errno);
    return 0;
  }

  Rc CreateDir(const char* path) override {
    CountIo(IoKind::kOther);
    if (mkdir(path, 0777) != 0) return ErrnoToRc(errno);
    return 0;
  }

  Rc CreateFile(const char* path) override {
    // An entry equal to the name ignoring case counts as existing, so the
    // engine never makes "X.DBT" beside "x.dbt".
    PathBuffer found;
    NameMatch m = FindIgnoringCase(path, &found);
    if (m.rc == 0 && m.count > 0) return KES_ERROR_FILE_EXISTS;
    if (m.rc == KES_ERROR_PATH_NOT_FOUND) return m.rc;
    int fd;
    do {
      CountIo(IoKind::kOpen);
      fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ErrnoToRc(errno);
    CountIo(IoKind::kClose);
    close(fd);
    return 0;
  }

  Rc DeleteFile(const char* path) override {
    return WithCaseFallback(path, [](const char* p) {
      CountIo(IoKind::kOther);
      return unlink(p) == 0 ? 0 : errno;
    });
  }

  Rc MoveFile(const char* from, const char* to) override {
    // The target must not exist, as on the system the engine was designed
    // for: a move never silently replaces a file. An entry equal to the
    // target ignoring case counts as existing too, unless it is the source
    // itself (a move that only changes the letter case of a name).
    PathBuffer found;
    NameMatch m = FindIgnoringCase(to, &found);
    if (m.rc == 0 && m.count > 0) {
      const char* to_slash = std::strrchr(to, '/');
      const char* from_slash = std::strrchr(from, '/');
      size_t to_dir = to_slash == nullptr ? 0 : static_cast<size_t>(to_slash - to);
      size_t from_dir = from_slash == nullptr ? 0 : static_cast<size_t>(from_slash - from);
      bool case_change = m.count == 1 && to_dir == from_dir &&
                         std::strncmp(to, from, to_dir) == 0 &&
                         EqualIgnoringAsciiCase(to + to_dir, from + from_dir);
      if (!case_change) return KES_ERROR_FILE_EXISTS;
    }
    return WithCaseFallback(from, [to](const char* src) {
      CountIo(IoKind::kOther);
      if (renameat2(AT_FDCWD, src, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
      if (errno != EINVAL && errno != ENOSYS) return errno;
      struct stat st;
      if (lstat(to, &st) == 0) return EEXIST;
      CountIo(IoKind::kOther);
      return rename(src, to) == 0 ? 0 : errno;
    });
  }

  Rc OpenFile(const char* path, uint32_t mode16, uint32_t* handle) override {
    uint32_t access = mode16 & KES_OPEN_ACCESS_MASK;
    int flags = O_CLOEXEC | O_NOCTTY;
    if (access == KES_OPEN_ACCESS_READ) {
      flags |= O_RDONLY;
    } else if (access == KES_OPEN_ACCESS_WRITE) {
      flags |= O_WRONLY;
    } else if (access == KES_OPEN_ACCESS_READWRITE) {
      flags |= O_RDWR;
    } else {
      return KES_ERROR_INVALID_PARAMETER;
    }
    uint32_t share = mode16 & KES_OPEN_SHARE_MASK;
    if (share > KES_OPEN_SHARE_DENY_NONE) return KES_ERROR_INVALID_PARAMETER;
    if (mode16 & KES_OPEN_WRITE_THROUGH) flags |= O_DSYNC;
    int fd = -1;
    Rc rc = WithCaseFallback(path, [&fd, flags](const char* p) {
      do {
        CountIo(IoKind::kOpen);
        fd = open(p, flags);
      } while (fd < 0 && errno == EINTR);
      return fd < 0 ? errno : 0;
    });
    if (rc != 0) return rc;
    struct stat st;
    CountIo(IoKind::kSize);
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
      CountIo(IoKind::kClose);
      close(fd);
      return KES_ERROR_ACCESS_DENIED;  // directories, devices and pipes are no files of ours
    }
    fd = AboveStdio(fd);
    if (fd < 0) return ErrnoToRc(errno);
    rc =
        ApplyShareMode(fd, access != KES_OPEN_ACCESS_WRITE, access != KES_OPEN_ACCESS_READ, mode16);
    if (rc != 0) {
      CountIo(IoKind::kClose);
      close(fd);
      return rc;
    }
    if (access != KES_OPEN_ACCESS_READWRITE) lock_fds_.Register(fd);
    *handle = static_cast<uint32_t>(fd);
    return 0;
  }

  Rc ReadFile(uint32_t handle, uint32_t* count, void* buffer) override {
    if (!UsableHandle(handle)) return KES_ERROR_INVALID_HANDLE;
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
    if (!UsableHandle(handle)) return KES_ERROR_INVALID_HANDLE;
    // The new position is worked out first and set with SEEK_SET, so that a
    // seek that would leave the 32-bit range fails without moving anything.
    off_t base = 0;
    if (whence == SEEK_CUR) {
      CountIo(IoKind::kSeek);
      base = lseek(Fd(handle), 0, SEEK_CUR);
      if (base < 0) return ErrnoToRc(errno);
    } else if (whence == SEEK_END) {
      struct stat st;
      CountIo(IoKind::kSize);
      if (fstat(Fd(handle), &st) != 0) return ErrnoToRc(errno);
      base = st.st_size;
    }
    off_t target = base + static_cast<int32_t>(*offset);
    if (target < 0 || target > off_t{UINT32_MAX}) return KES_ERROR_INVALID_PARAMETER;
    if (whence != SEEK_CUR || target != base) {
      CountIo(IoKind::kSeek);
      if (lseek(Fd(handle), target, SEEK_SET) < 0) return ErrnoToRc(errno);
    }
    *offset = static_cast<uint32_t>(target);
    return 0;
  }

  Rc CommitFile(uint32_t handle) override {
    if (!UsableHandle(handle)) return KES_ERROR_INVALID_HANDLE;
    int r;
    do {
      CountIo(IoKind::kSync);
      r = fdatasync(Fd(handle));
    } while (r != 0 && errno == EINTR);
    // A descriptor opened read-only cannot be synced on some systems; there
    // is nothing of ours to commit then.
    if (r != 0 && errno != EINVAL && errno != EROFS) return ErrnoToRc(errno);
    return 0;
  }

  Rc WriteFile(uint32_t handle, uint32_t* count, const void* buffer) override {
    if (!UsableHandle(handle)) return KES_ERROR_INVALID_HANDLE;
    if (*count == 0) {
      CountIo(IoKind::kSeek);
      off_t pos = lseek(Fd(handle), 0, SEEK_CUR);
      if (pos < 0) return ErrnoToRc(errno);
      return Truncate(handle, pos);
    }
    return Transfer(handle, -1, count, const_cast<void*>(buffer), true);
  }

  Rc LockFile(uint32_t handle, uint32_t flags, uint32_t* offset, uint32_t* length,
              uint32_t timeout) override {
    if (!UsableHandle(handle)) return KES_ERROR_INVALID_HANDLE;
    if (*length == 0) return 0;  // an empty range locks nothing
    bool own = false;
    int fd = lock_fds_.For(Fd(handle), &own);
    off_t start = *offset;
    off_t len = *length;
    if (flags & KES_LOCKF_UNLOCK) {
      if (OfdLock(fd, F_OFD_SETLK, F_UNLCK, start, len) != 0) return ErrnoToRc(errno);
      return 0;
    }
    // Re-locking a range held by this description converts it atomically,
    // which is the "unlock and re-lock in one step" of the atomic flag.
    short type = (flags & KES_LOCKF_SHARED) ? F_RDLCK : F_WRLCK;
    // A handle without the access the mode needs and no lock descriptor.
    auto refused = [own](int err) {
      return own && err == EBADF ? Rc{KES_ERROR_ACCESS_DENIED} : ErrnoToRc(err);
    };
    const bool queued = (flags & kLockQueued) != 0 && (flags & KES_LOCKF_ATOMIC) == 0;
    if (!queued) return TakeRange(fd, type, start, len, timeout, refused);
    return type == F_RDLCK ? TakeShared(fd, start, len, timeout, refused)
                           : TakeExclusive(fd, start, len, timeout, refused);
  }

  Rc LockHeldElsewhere(uint32_t handle, uint32_t offset, uint32_t length, bool* held) override {
    *held = false;
    if (!UsableHandle(handle)) return KES_ERROR_INVALID_HANDLE;
    if (length == 0) return 0;
    // Asked on the descriptor that holds this handle's locks, which
    // F_OFD_GETLK leaves out; a read lock conflicts only with write locks.
    bool own = false;
    const int fd = lock_fds_.For(Fd(handle), &own);
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    int r;
    do {
      CountIo(IoKind::kLock);
      r = fcntl(fd, F_OFD_GETLK, &fl);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return ErrnoToRc(errno);
    *held = fl.l_type != F_UNLCK;
    return 0;
  }

  Rc IsRemote(uint32_t handle, uint32_t drive, uint32_t* is_remote, uint32_t* type) override {
    struct statfs sf;
    if (handle != 0) {
      if (handle > 0x7FFFFFFFu) return KES_ERROR_INVALID_HANDLE;
      CountIo(IoKind::kSize);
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
    CountIo(IoKind::kSize);
    if (statfs(drive == 0 ? "." : "/", &sf) != 0) return ErrnoToRc(errno);
    if (IsRemoteFsType(static_cast<uint64_t>(sf.f_type))) {
      *is_remote = 1;
      *type = 4;
    }
    return 0;
  }

  Rc ReadAt(uint32_t handle, uint32_t offset, uint32_t* count, void* buffer) override {
    if (!UsableHandle(handle)) return KES_ERROR_INVALID_HANDLE;
    return Transfer(handle, offset, count, buffer, false);
  }

  Rc WriteAt(uint32_t handle, uint32_t offset, uint32_t* count, const void* buffer) override {
    if (!UsableHandle(handle)) return KES_ERROR_INVALID_HANDLE;
    if (*count == 0) return Truncate(handle, offset);
    return Transfer(handle, offset, count, const_cast<void*>(buffer), true);
  }

  Rc FileSize(uint32_t handle, uint32_t* size) override {
    if (!UsableHandle(handle)) return KES_ERROR_INVALID_HANDLE;
    struct stat st;
    CountIo(IoKind::kSize);
    if (fstat(Fd(handle), &st) != 0) return ErrnoToRc(errno);
    *size = st.st_size > off_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(st.st_size);
    return 0;
  }

  Rc MapFile(uint32_t handle, uint32_t length, const void** base) override {
    *base = nullptr;
    if (!UsableHandle(handle)) return KES_ERROR_INVALID_HANDLE;
    if (length == 0) return KES_ERROR_INVALID_PARAMETER;
    // Mapped through a descriptor of its own, closed at once: a mapping
    // holds its open file description, and the handle's share-mode and
    // byte-range locks (open-file-description locks) must go when the
    // handle closes, not when the mapping does.
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", Fd(handle));
    int fd;
    do {
      CountIo(IoKind::kOpen);
      fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ErrnoToRc(errno);
    CountIo(IoKind::kOther);
    void* p = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    const int map_errno = errno;
    CountIo(IoKind::kClose);
    close(fd);
    if (p == MAP_FAILED) return ErrnoToRc(map_errno);
    *base = p;
    return 0;
  }

  Rc UnmapFile(const void* base, uint32_t length) override {
    CountIo(IoKind::kOther);
    if (munmap(const_cast<void*>(base), length) != 0) return ErrnoToRc(errno);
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

  static constexpr uint32_t kHugeBlock = 2u << 20;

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
    // Large blocks (the rebuild's buffers under a large budget) ask for huge
    // pages: one fault per 2 MiB instead of one per 4 KiB. Advice only.
    if (bytes >= kHugeBlock) (void)madvise(block, bytes, MADV_HUGEPAGE);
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
    // The kernel release "6.1.0-..." gives major 60, minor 1 (version 601):
    // the major number counts in tens, as the version query always has
    // (20 and 40 made 240), so that minors up to 99 never run into it.
    struct utsname un;
    if (uname(&un) != 0) return ErrnoToRc(errno);
    uint32_t parts[2] = {0, 0};
    const char* p = un.release;
    for (uint32_t& part : parts) {
      while (*p >= '0' && *p <= '9') part = part * 10 + static_cast<uint32_t>(*p++ - '0');
      if (*p == '.') ++p;
    }
    *major = parts[0] * 10;
    *minor = parts[1];
    return 0;
  }

  Rc QueryCountry(uint32_t* code_page, uint32_t* country) override {
    return LocaleCountry(code_page, country);
  }

  Rc QueryCollate(uint32_t code_page, uint32_t country, uint8_t table[256]) override {
    return LocaleCollate(code_page, country, table);
  }

  Rc MapCase(uint32_t code_page, char* text, uint32_t length) override {
    return LocaleMapCase(code_page, text, length);
  }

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
  static Rc Transfer(uint32_t handle, int64_t offset, uint32_t* count, void* buffer, bool write) {
    int fd = Fd(handle);
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t want = *count;
    uint32_t done = 0;
    while (done < want) {
      ssize_t n;
      size_t left = want - done;
      CountIo(write ? IoKind::kWrite : IoKind::kRead);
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
        if (!write) {
          // Nothing counts as read: no byte of the buffer may pass for data.
          std::memset(p, 0, want);
          *count = 0;
        }
        return ErrnoToRc(err);
      }
      if (n == 0) break;
      done += static_cast<uint32_t>(n);
    }
    if (done != want) {
      if (write) return KES_ERROR_HANDLE_DISK_FULL;
      // The short-read contract: the tail past the bytes read is zeros.
      std::memset(p + done, 0, want - done);
      *count = done;
      return KES_ERROR_HANDLE_EOF;
    }
    return 0;
  }

  static constexpr uint32_t kForever = 0xFFFFFFFFu;

  // Calls `attempt` until it takes the lock, with back-off between calls,
  // for up to `timeout` ms. `attempt` answers 0 when it took the lock, EAGAIN
  // or EACCES while the lock is held elsewhere, any other errno to give up.
  template <typename Refused, typename Attempt>
  static Rc RetryUntil(uint32_t timeout, Refused refused, Attempt attempt) {
    uint64_t waited_us = 0;
    uint32_t backoff_us = 200;
    for (;;) {
      const int err = attempt();
      if (err == 0) return 0;
      if (err != EAGAIN && err != EACCES) return refused(err);
      if (!BackOff(uint64_t{timeout} * 1000, &waited_us, &backoff_us)) {
        return KES_ERROR_LOCK_VIOLATION;
      }
    }
  }

  // A range lock that ignores the pending byte: in the kernel's queue when
  // there is no timeout, else tried with back-off until the timeout.
  template <typename Refused>
  static Rc TakeRange(int fd, short type, off_t start, off_t len, uint32_t timeout,
                      Refused refused) {
    if (timeout == kForever) {
      if (OfdLock(fd, F_OFD_SETLKW, type, start, len) == 0) return 0;
      return refused(errno);
    }
    return RetryUntil(timeout, refused,
                      [&] { return OfdLock(fd, F_OFD_SETLK, type, start, len) == 0 ? 0 : errno; });
  }

  // A shared lock that lets a waiting writer go first.
  template <typename Refused>
  static Rc TakeShared(int fd, off_t start, off_t len, uint32_t timeout, Refused refused) {
    if (timeout == kForever) {
      if (WriterPending(fd)) {
        // Queue behind the writer: the pending byte is free for readers
        // again once it holds its range. Only a wait; an error here leaves
        // the range lock to decide.
        if (OfdLock(fd, F_OFD_SETLKW, F_RDLCK, kPendingByte, 1) == 0) {
          (void)OfdLock(fd, F_OFD_SETLK, F_UNLCK, kPendingByte, 1);
        }
      }
      return TakeRange(fd, F_RDLCK, start, len, kForever, refused);
    }
    return RetryUntil(timeout, refused, [&] {
      if (WriterPending(fd)) return EAGAIN;
      return OfdLock(fd, F_OFD_SETLK, F_RDLCK, start, len) == 0 ? 0 : errno;
    });
  }

  // An exclusive lock that holds the pending byte while it waits.
  template <typename Refused>
  static Rc TakeExclusive(int fd, off_t start, off_t len, uint32_t timeout, Refused refused) {
    // Free now: no one to queue behind, one call as without the queue.
    if (OfdLock(fd, F_OFD_SETLK, F_WRLCK, start, len) == 0) return 0;
    int err = errno;
    if (err != EAGAIN && err != EACCES) return refused(err);
    bool pending = false;
    auto give_back = [fd, &pending] {
      if (pending) (void)OfdLock(fd, F_OFD_SETLK, F_UNLCK, kPendingByte, 1);
      pending = false;
    };
    if (timeout == kForever) {
      // Writers before us hold the pending byte while they wait: the kernel
      // queues us behind them, then behind the range's holders.
      pending = OfdLock(fd, F_OFD_SETLKW, F_WRLCK, kPendingByte, 1) == 0;
      const Rc rc = TakeRange(fd, F_WRLCK, start, len, kForever, refused);
      give_back();
      return rc;
    }
    uint64_t waited_us = 0;
    uint32_t backoff_us = 200;
    for (;;) {
      if (!pending) pending = OfdLock(fd, F_OFD_SETLK, F_WRLCK, kPendingByte, 1) == 0;
      if (!BackOff(uint64_t{timeout} * 1000, &waited_us, &backoff_us)) {
        give_back();
        return KES_ERROR_LOCK_VIOLATION;
      }
      if (OfdLock(fd, F_OFD_SETLK, F_WRLCK, start, len) == 0) {
        give_back();
        return 0;
      }
      err = errno;
      if (err != EAGAIN && err != EACCES) {
        give_back();
        return refused(err);
      }
    }
  }

  static Rc Truncate(uint32_t handle, off_t size) {
    int r;
    do {
      CountIo(IoKind::kOther);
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
  LockDescriptors lock_fds_;
};

}  // namespace

Env* PosixEnv() {
  static PosixEnvImpl* env = new PosixEnvImpl;  // never destroyed: used until exit
  return env;
}

}  // namespace kes
