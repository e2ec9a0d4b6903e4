// Mutex semaphores for the POSIX platform: owned by a thread, nestable by
// their owner, with timeouts, and told when their owner died.
//
// Each semaphore is a robust, error-checking pthread mutex plus the owner's
// thread id and a nesting count, all in one page:
//  - an unnamed semaphore (name "") lives in the process's own memory and is
//    private to the process;
//  - a named one ("\SEM32\..." in any letter case) lives in a file under
//    /dev/shm that every process opening the name maps, with the mutex set
//    process-shared. The file is made under a temporary name, initialised
//    and only then linked to its real name, so nobody ever maps a half-made
//    semaphore. Every process holding the semaphore open keeps a shared OFD
//    lock on the file's first byte: a creator that finds the name taken but
//    can lock that byte exclusively knows nobody holds it (all holders closed
//    it or died) and replaces it; the last holder to close removes the name.
// Robust mutexes are what turn a dead owner (a thread that ended, or a
// process that died, while owning) into KES_ERROR_SEM_OWNER_DIED for the next
// requester, who then owns the semaphore.
//
// Handles are (generation << 16) | slot, so a closed handle does not reach
// the semaphore that later takes its slot.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "kesdb32.h"
#include "os/errno_map.h"
#include "os/posix_internal.h"

namespace kes {
namespace {

constexpr uint32_t kMagic = 0x4B534D31;  // "KSM1"
constexpr uint32_t kMaxNesting = 65535;
constexpr size_t kSemBytes = 4096;
constexpr char kShmDir[] = "/dev/shm/";
constexpr char kNamePrefix[] = "\\SEM32\\";
constexpr size_t kMaxNameLength = 255;

// The page a semaphore lives in (process memory or a shared mapping).
struct SemPage {
  uint32_t magic;
  uint32_t reserved;
  pthread_mutex_t mutex;
  std::atomic<int32_t> owner_tid;  // 0 when nobody owns it
  std::atomic<int32_t> owner_pid;
  uint32_t count;  // nesting depth; changed by the owner only
};
static_assert(sizeof(SemPage) <= kSemBytes);
static_assert(std::atomic<int32_t>::is_always_lock_free);

struct Slot {
  SemPage* page = nullptr;
  int fd = -1;  // named semaphores: the /dev/shm file
  uint16_t generation = 0;
  uint32_t users = 0;  // threads of this process inside a request or release
};

constexpr int kSlots = 1024;
std::mutex g_table_mu;
Slot g_slots[kSlots];

int32_t ThreadId() { return static_cast<int32_t>(gettid()); }

int InitMutex(pthread_mutex_t* m, bool shared) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (shared) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  int r = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  return r;
}

void TakeOwnership(SemPage* p) {
  p->count = 1;
  p->owner_pid.store(static_cast<int32_t>(getpid()), std::memory_order_relaxed);
  p->owner_tid.store(ThreadId(), std::memory_order_release);
}

// True when the calling thread owns the semaphore. The owner id alone could
// be a recycled thread id of a dead owner, so the mutex confirms it (a
// try-lock by the owner of an error-checking mutex says EDEADLK). A dead
// owner's mutex is taken over here and reported through *died.
bool CallerOwns(SemPage* p, bool* died) {
  *died = false;
  if (p->owner_tid.load(std::memory_order_acquire) != ThreadId()) return false;
  int r = pthread_mutex_trylock(&p->mutex);
  if (r == EDEADLK) return true;
  if (r == EOWNERDEAD) {
    pthread_mutex_consistent(&p->mutex);
    TakeOwnership(p);
    *died = true;
    return true;
  }
  if (r == 0) {  // a stale owner id: the mutex was free, and is ours now
    TakeOwnership(p);
    p->count = 0;
    return true;
  }
  return false;
}

// OFD lock on the first byte of a named semaphore's file.
int FileLock(int fd, int cmd, short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int r;
  do {
    r = fcntl(fd, cmd, &fl);
  } while (r < 0 && errno == EINTR);
  return r;
}

// True when another open file description holds a lock on the file.
bool OthersHold(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) < 0) return true;
  return fl.l_type != F_UNLCK;
}

// Removes `path` if it still names the file open on `fd`.
void UnlinkIfSame(const char* path, int fd) {
  struct stat a, b;
  if (fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    unlink(path);
  }
}

// The /dev/shm path of a semaphore name. Letter case does not matter in
// names; everything but letters and digits is escaped.
Rc ShmPath(const char* name, char* out, size_t out_size) {
  size_t prefix = sizeof kNamePrefix - 1;
  size_t length = std::strlen(name);
  if (length <= prefix) return KES_ERROR_INVALID_NAME;
  for (size_t i = 0; i < prefix; ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    if (c != kNamePrefix[i]) return KES_ERROR_INVALID_NAME;
  }
  if (length > kMaxNameLength) return KES_ERROR_FILENAME_EXCED_RANGE;
  int n = std::snprintf(out, out_size, "%skesdb32.sem.", kShmDir);
  size_t at = static_cast<size_t>(n);
  for (const char* p = name + prefix; *p != '\0'; ++p) {
    char c = *p;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (at + 4 >= out_size) return KES_ERROR_FILENAME_EXCED_RANGE;
    if (plain) {
      out[at++] = c;
    } else {
      std::snprintf(out + at, 4, "%%%02X", static_cast<unsigned>(static_cast<uint8_t>(c)));
      at += 3;
    }
  }
  out[at] = '\0';
  return 0;
}

SemPage* MapPage(int fd) {
  void* p = mmap(nullptr, kSemBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<SemPage*>(p);
}

// Creates a named semaphore. On success *fd holds its file (shared-locked)
// and *page its mapping.
Rc CreateNamed(const char* path, bool owned, int* fd_out, SemPage** page_out) {
  static std::atomic<uint32_t> counter{0};
  char temp[64];
  std::snprintf(temp, sizeof temp, "%skesdb32.tmp.%d.%u", kShmDir, static_cast<int>(getpid()),
                counter.fetch_add(1));
  int fd = open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return ErrnoToRc(errno);
  SemPage* page = nullptr;
  Rc rc = 0;
  if (ftruncate(fd, kSemBytes) != 0) rc = ErrnoToRc(errno);
  if (rc == 0 && (page = MapPage(fd)) == nullptr) rc = ErrnoToRc(errno);
  if (rc == 0) {
    page->magic = kMagic;
    page->owner_tid.store(0);
    page->owner_pid.store(0);
    page->count = 0;
    int r = InitMutex(&page->mutex, true);
    if (r != 0) rc = ErrnoToRc(r);
  }
  if (rc == 0 && FileLock(fd, F_OFD_SETLK, F_RDLCK) != 0) rc = ErrnoToRc(errno);
  if (rc == 0 && owned) {
    pthread_mutex_lock(&page->mutex);
    TakeOwnership(page);
  }
  // Publish under the real name; a name left by holders that are all gone
  // is replaced.
  for (int attempt = 0; rc == 0; ++attempt) {
    if (link(temp, path) == 0) break;
    if (errno != EEXIST || attempt == 8) {
      rc = errno == EEXIST ? Rc{KES_ERROR_DUPLICATE_NAME} : ErrnoToRc(errno);
      break;
    }
    int old = open(path, O_RDWR | O_CLOEXEC);
    if (old < 0) continue;  // gone meanwhile: try again
    bool stale = FileLock(old, F_OFD_SETLK, F_WRLCK) == 0;
    if (stale) UnlinkIfSame(path, old);
    close(old);
    if (!stale) rc = KES_ERROR_DUPLICATE_NAME;
  }
  unlink(temp);
  if (rc != 0) {
    if (page != nullptr) {
      if (owned && page->owner_tid.load() == ThreadId()) pthread_mutex_unlock(&page->mutex);
      munmap(page, kSemBytes);
    }
    close(fd);
    return rc;
  }
  *fd_out = fd;
  *page_out = page;
  return 0;
}

Rc OpenNamed(const char* path, int* fd_out, SemPage** page_out) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Rc{KES_ERROR_SEM_NOT_FOUND} : ErrnoToRc(errno);
  // Waits only while a last holder is closing it (exclusive lock).
  if (FileLock(fd, F_OFD_SETLKW, F_RDLCK) != 0) {
    Rc rc = ErrnoToRc(errno);
    close(fd);
    return rc;
  }
  struct stat st;
  SemPage* page = nullptr;
  if (!OthersHold(fd) || fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kSemBytes) ||
      (page = MapPage(fd)) == nullptr || page->magic != kMagic) {
    // Nobody holds it any more: closed by its last holder, or left behind.
    if (page != nullptr) munmap(page, kSemBytes);
    if (FileLock(fd, F_OFD_SETLK, F_WRLCK) == 0) UnlinkIfSame(path, fd);
    close(fd);
    return KES_ERROR_SEM_NOT_FOUND;
  }
  *fd_out = fd;
  *page_out = page;
  return 0;
}

// Finds the slot of a handle and counts the caller as its user. Null for a
// handle that names no open semaphore.
Slot* Enter(uint32_t handle) {
  uint32_t index = (handle & 0xFFFF) - 1;
  if (index >= static_cast<uint32_t>(kSlots)) return nullptr;
  std::lock_guard<std::mutex> lock(g_table_mu);
  Slot& s = g_slots[index];
  if (s.page == nullptr || s.generation != (handle >> 16)) return nullptr;
  ++s.users;
  return &s;
}

void Leave(Slot* s) {
  std::lock_guard<std::mutex> lock(g_table_mu);
  --s->users;
}

}  // namespace

Rc MutexSemCreate(const char* name, uint32_t* handle, uint32_t attributes, uint32_t initial_state) {
  if ((attributes & ~(KES_SEM_SHARED | KES_SEM_OPEN_EXISTING)) != 0) {
    return KES_ERROR_INVALID_PARAMETER;
  }
  bool open_existing = (attributes & KES_SEM_OPEN_EXISTING) != 0;
  bool owned = initial_state != 0 && !open_existing;
  SemPage* page = nullptr;
  int fd = -1;
  if (name[0] == '\0') {
    if (open_existing) return KES_ERROR_INVALID_NAME;
    page = new (std::nothrow) SemPage;
    if (page == nullptr) return KES_ERROR_NOT_ENOUGH_MEMORY;
    page->magic = kMagic;
    page->owner_tid.store(0);
    page->owner_pid.store(0);
    page->count = 0;
    if (int r = InitMutex(&page->mutex, false); r != 0) {
      delete page;
      return ErrnoToRc(r);
    }
    if (owned) {
      pthread_mutex_lock(&page->mutex);
      TakeOwnership(page);
    }
  } else {
    char path[sizeof kShmDir + 16 + 3 * kMaxNameLength];
    KES_RETURN_IF_ERROR(ShmPath(name, path, sizeof path));
    KES_RETURN_IF_ERROR(open_existing ? OpenNamed(path, &fd, &page)
                                      : CreateNamed(path, owned, &fd, &page));
  }
  std::lock_guard<std::mutex> lock(g_table_mu);
  for (int i = 0; i < kSlots; ++i) {
    Slot& s = g_slots[i];
    if (s.page != nullptr) continue;
    s.page = page;
    s.fd = fd;
    s.users = 0;
    s.generation = static_cast<uint16_t>(s.generation + 1);
    if (s.generation == 0) s.generation = 1;
    *handle = (uint32_t{s.generation} << 16) | static_cast<uint32_t>(i + 1);
    return 0;
  }
  // No slot left: undo.
  if (owned) pthread_mutex_unlock(&page->mutex);
  if (fd >= 0) {
    munmap(page, kSemBytes);
    close(fd);
  } else {
    pthread_mutex_destroy(&page->mutex);
    delete page;
  }
  return KES_ERROR_TOO_MANY_HANDLES;
}

Rc MutexSemClose(uint32_t handle) {
  uint32_t index = (handle & 0xFFFF) - 1;
  if (index >= static_cast<uint32_t>(kSlots)) return KES_ERROR_INVALID_HANDLE;
  std::unique_lock<std::mutex> lock(g_table_mu);
  Slot& s = g_slots[index];
  if (s.page == nullptr || s.generation != (handle >> 16)) return KES_ERROR_INVALID_HANDLE;
  if (s.users != 0) return KES_ERROR_SEM_BUSY;  // a thread of ours waits on it
  SemPage* page = s.page;
  // Owned by a thread of this process (the caller or another one): busy. A
  // dead owner's semaphore may be closed.
  if (page->owner_tid.load() != 0 && page->owner_pid.load() == static_cast<int32_t>(getpid())) {
    bool died = false;
    if (CallerOwns(page, &died)) {
      if (died || page->count == 0) {
        page->owner_tid.store(0);
        page->owner_pid.store(0);
        page->count = 0;
        pthread_mutex_unlock(&page->mutex);
      } else {
        return KES_ERROR_SEM_BUSY;
      }
    } else {
      int r = pthread_mutex_trylock(&page->mutex);
      if (r == EBUSY) return KES_ERROR_SEM_BUSY;
      if (r == EOWNERDEAD) pthread_mutex_consistent(&page->mutex);
      if (r == 0 || r == EOWNERDEAD) {
        page->owner_tid.store(0);
        page->owner_pid.store(0);
        pthread_mutex_unlock(&page->mutex);
      }
    }
  }
  int fd = s.fd;
  s.page = nullptr;
  s.fd = -1;
  lock.unlock();
  if (fd < 0) {
    pthread_mutex_destroy(&page->mutex);
    delete page;
    return 0;
  }
  munmap(page, kSemBytes);
  // The last holder removes the name.
  if (FileLock(fd, F_OFD_SETLK, F_WRLCK) == 0) {
    // The name is not kept; find it through the descriptor's link.
    char path[PATH_MAX];
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0) {
      path[n] = '\0';
      UnlinkIfSame(path, fd);
    }
  }
  close(fd);
  return 0;
}

Rc MutexSemRequest(uint32_t handle, uint32_t timeout) {
  Slot* s = Enter(handle);
  if (s == nullptr) return KES_ERROR_INVALID_HANDLE;
  SemPage* page = s->page;
  Rc rc = 0;
  bool died = false;
  if (CallerOwns(page, &died)) {
    if (died) {
      rc = KES_ERROR_SEM_OWNER_DIED;
    } else if (page->count >= kMaxNesting) {
      rc = KES_ERROR_TOO_MANY_SEM_REQUESTS;
    } else {
      ++page->count;
    }
    Leave(s);
    return rc;
  }
  int r;
  if (timeout == KES_SEM_IMMEDIATE_RETURN) {
    r = pthread_mutex_trylock(&page->mutex);
  } else if (timeout == KES_SEM_INDEFINITE_WAIT) {
    r = pthread_mutex_lock(&page->mutex);
  } else {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout / 1000;
    deadline.tv_nsec += static_cast<long>(timeout % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    r = pthread_mutex_clocklock(&page->mutex, CLOCK_MONOTONIC, &deadline);
  }
  switch (r) {
    case 0:
      TakeOwnership(page);
      break;
    case EOWNERDEAD:
      pthread_mutex_consistent(&page->mutex);
      TakeOwnership(page);
      rc = KES_ERROR_SEM_OWNER_DIED;
      break;
    case EBUSY:
    case ETIMEDOUT:
      rc = KES_ERROR_TIMEOUT;
      break;
    case ENOTRECOVERABLE:
      rc = KES_ERROR_SEM_OWNER_DIED;
      break;
    default:
      rc = ErrnoToRc(r);
      break;
  }
  Leave(s);
  return rc;
}

Rc MutexSemRelease(uint32_t handle) {
  Slot* s = Enter(handle);
  if (s == nullptr) return KES_ERROR_INVALID_HANDLE;
  SemPage* page = s->page;
  bool died = false;
  Rc rc = 0;
  if (!CallerOwns(page, &died) || died || page->count == 0) {
    // Not the owner (a dead owner's semaphore taken over just now is put
    // back as it was found: free).
    if (page->owner_tid.load() == ThreadId() && (died || page->count == 0)) {
      page->owner_tid.store(0);
      page->owner_pid.store(0);
      page->count = 0;
      pthread_mutex_unlock(&page->mutex);
    }
    rc = KES_ERROR_NOT_OWNER;
  } else if (--page->count == 0) {
    page->owner_tid.store(0, std::memory_order_release);
    page->owner_pid.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&page->mutex);
  }
  Leave(s);
  return rc;
}

}  // namespace kes
