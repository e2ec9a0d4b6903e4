// The platform layer: one narrow interface through which every file, lock,
// memory, clock, locale and semaphore call of the engine passes.
//
// The engine never calls the operating system itself. The exported file and
// memory services (file_services.cc, memory.cc) and the national-language and
// system queries (nls.cc, system.cc) are thin shells over the Env in use;
// everything above src/os/ uses those shells or the Env. Tests swap in a
// wrapper (FaultEnv) that fails the Nth call of a kind, makes a transfer
// short or reports a full disk, so that every failure path can be driven.
//
// Conventions of every method:
//  - Results are OS/2-numbered codes (2 file not found, 5 access denied,
//    32 sharing violation, 33 lock violation, 38 end of file on a short read,
//    39 disk full on a short write, 80 file exists, ...), never errno.
//  - Handles are the engine's u32 handles; 0, 1 and 2 are never handed out.
//  - Offsets are u32 byte positions: the file formats are 32-bit.
//  - A read that delivers fewer bytes than asked zero-fills the rest of the
//    buffer (all of it when it fails), so that no stale byte can pass for
//    data; callers need not clear buffers before reading.
#ifndef KESDB_SRC_OS_ENV_H_
#define KESDB_SRC_OS_ENV_H_

#include <cstdint>

#include "frame/rc.h"

namespace kes {

struct LocalDate {
  uint32_t year;   // full year, e.g. 2026
  uint32_t month;  // 1..12
  uint32_t day;    // 1..31
};

// LockFile flag of the engine's own file and header locks (never passed
// through the exported KesLockFile): an exclusive lock that has to wait
// announces itself, and while one does, shared locks asking with this flag
// wait behind it, so that readers taking turns cannot keep a writer out.
inline constexpr uint32_t kLockQueued = 0x100;

class Env {
 public:
  virtual ~Env() = default;

  // --- The twelve low-level file routines -------------------------------
  // closeFile: handle below 3 gives DBE_BAD_HANDLE and closes nothing.
  [[nodiscard]] virtual Rc CloseFile(uint32_t handle) = 0;
  [[nodiscard]] virtual Rc CreateDir(const char* path) = 0;
  // Makes a new empty file and closes it; an existing file gives 80.
  [[nodiscard]] virtual Rc CreateFile(const char* path) = 0;
  [[nodiscard]] virtual Rc DeleteFile(const char* path) = 0;
  [[nodiscard]] virtual Rc MoveFile(const char* from, const char* to) = 0;
  // Opens an existing file with a 16-bit open mode (access bits 0..2, share
  // bits 4..6, write-through 0x4000). The share mode is honoured between
  // processes and between handles of one process (32 on conflict).
  [[nodiscard]] virtual Rc OpenFile(const char* path, uint32_t mode16, uint32_t* handle) = 0;
  // Reads at the current position. A short read gives 38 with *count = bytes
  // read; a failure gives *count = 0.
  [[nodiscard]] virtual Rc ReadFile(uint32_t handle, uint32_t* count, void* buffer) = 0;
  // method 0/1/2 = from start/current/end (bit 7 ignored); *offset is the
  // signed distance on entry and the new position on return.
  [[nodiscard]] virtual Rc SeekFile(uint32_t handle, uint32_t method, uint32_t* offset) = 0;
  // Durability point: the file's data and size reach the disk.
  [[nodiscard]] virtual Rc CommitFile(uint32_t handle) = 0;
  // Writes at the current position. *count 0 sets the file size to the
  // current position. A short write gives 39 with *count unchanged.
  [[nodiscard]] virtual Rc WriteFile(uint32_t handle, uint32_t* count, const void* buffer) = 0;
  // flags bit 0 unlock, bit 1 shared, bit 2 atomic re-lock of the same range
  // in the other mode, kLockQueued (above) a lock that takes its turn among
  // the waiting writers; other bits ignored. timeout in ms, 0 = one try.
  // Locks belong to the handle (not the process) and conflict with every
  // other handle's. A handle opened for reading or writing only takes both
  // modes all the same; 5 when the file's permissions make that impossible.
  [[nodiscard]] virtual Rc LockFile(uint32_t handle, uint32_t flags, uint32_t* offset,
                                    uint32_t* length, uint32_t timeout) = 0;
  [[nodiscard]] virtual Rc IsRemote(uint32_t handle, uint32_t drive, uint32_t* is_remote,
                                    uint32_t* type) = 0;
  // *held = true when a handle other than `handle` holds an exclusive lock
  // on any byte of the range; this handle's own locks and shared locks do
  // not count. One query, nothing is locked.
  [[nodiscard]] virtual Rc LockHeldElsewhere(uint32_t handle, uint32_t offset, uint32_t length,
                                             bool* held) = 0;

  // --- Positioned transfers: one system call each; the file position is
  // neither used nor moved. Same short-transfer rules as above; a zero-count
  // WriteAt sets the file size to `offset`.
  [[nodiscard]] virtual Rc ReadAt(uint32_t handle, uint32_t offset, uint32_t* count,
                                  void* buffer) = 0;
  [[nodiscard]] virtual Rc WriteAt(uint32_t handle, uint32_t offset, uint32_t* count,
                                   const void* buffer) = 0;
  // The file's size, without moving the position.
  [[nodiscard]] virtual Rc FileSize(uint32_t handle, uint32_t* size) = 0;

  // --- Read-only shared mappings: the file's first `length` bytes (> 0,
  // no more than the file holds) at *base, seeing every later write to
  // the file through any handle or process. A mapping outlives nothing: the
  // caller unmaps it before the handle closes and before the file is cut
  // below `length` (a page past the end faults: SIGBUS). 1 when the
  // platform will not map (wrappers refuse unless they say otherwise).
  [[nodiscard]] virtual Rc MapFile(uint32_t handle, uint32_t length, const void** base) = 0;
  [[nodiscard]] virtual Rc UnmapFile(const void* base, uint32_t length) = 0;

  // --- Handle limit ----------------------------------------------------
  [[nodiscard]] virtual Rc GetHandleLimit(uint32_t* limit) = 0;
  [[nodiscard]] virtual Rc SetHandleLimit(uint32_t limit) = 0;

  // --- Memory: whole 4096-byte pages, zero-filled. `bytes` is a nonzero
  // multiple of 4096. A failure returns null with *rc set (8 = no memory).
  virtual void* AllocPages(uint32_t bytes, Rc* rc) = 0;
  [[nodiscard]] virtual Rc FreePages(void* block, uint32_t bytes) = 0;
  // Memory the system can still give, clipped to u32.
  [[nodiscard]] virtual Rc MemoryAvailable(uint32_t* bytes) = 0;

  // --- Clock and system ------------------------------------------------
  [[nodiscard]] virtual Rc CurrentDate(LocalDate* date) = 0;
  [[nodiscard]] virtual Rc SystemVersion(uint32_t* major, uint32_t* minor) = 0;

  // --- National language -----------------------------------------------
  // Country (telephone code) and single-byte code page; 0 in an argument
  // means "the current one". Returns the ones that apply.
  [[nodiscard]] virtual Rc QueryCountry(uint32_t* code_page, uint32_t* country) = 0;
  // The system collating table for a code page and country (0 = current).
  [[nodiscard]] virtual Rc QueryCollate(uint32_t code_page, uint32_t country,
                                        uint8_t table[256]) = 0;
  // Upper-cases `length` bytes in place for `code_page` (0 = the current
  // one).
  [[nodiscard]] virtual Rc MapCase(uint32_t code_page, char* text, uint32_t length) = 0;

  // --- Mutex semaphores --------------------------------------------------
  [[nodiscard]] virtual Rc CreateMutexSem(const char* name, uint32_t* handle, uint32_t attributes,
                                          uint32_t initial_state) = 0;
  [[nodiscard]] virtual Rc CloseMutexSem(uint32_t handle) = 0;
  [[nodiscard]] virtual Rc RequestMutexSem(uint32_t handle, uint32_t timeout) = 0;
  [[nodiscard]] virtual Rc ReleaseMutexSem(uint32_t handle) = 0;
};

// The process's real platform (POSIX).
Env* PosixEnv();

// The Env every service uses: PosixEnv() unless a test installed another.
Env* CurrentEnv();

// Installs `env` (null restores PosixEnv()). Tests only; not thread-safe
// against calls in flight.
void SetEnvForTesting(Env* env);

// Forwards every call to a target; tests derive from it and override the
// calls they want to disturb.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  Rc CloseFile(uint32_t h) override { return target_->CloseFile(h); }
  Rc CreateDir(const char* p) override { return target_->CreateDir(p); }
  Rc CreateFile(const char* p) override { return target_->CreateFile(p); }
  Rc DeleteFile(const char* p) override { return target_->DeleteFile(p); }
  Rc MoveFile(const char* f, const char* t) override { return target_->MoveFile(f, t); }
  Rc OpenFile(const char* p, uint32_t m, uint32_t* h) override {
    return target_->OpenFile(p, m, h);
  }
  Rc ReadFile(uint32_t h, uint32_t* c, void* b) override { return target_->ReadFile(h, c, b); }
  Rc SeekFile(uint32_t h, uint32_t m, uint32_t* o) override { return target_->SeekFile(h, m, o); }
  Rc CommitFile(uint32_t h) override { return target_->CommitFile(h); }
  Rc WriteFile(uint32_t h, uint32_t* c, const void* b) override {
    return target_->WriteFile(h, c, b);
  }
  Rc LockFile(uint32_t h, uint32_t f, uint32_t* o, uint32_t* l, uint32_t t) override {
    return target_->LockFile(h, f, o, l, t);
  }
  Rc IsRemote(uint32_t h, uint32_t d, uint32_t* r, uint32_t* t) override {
    return target_->IsRemote(h, d, r, t);
  }
  Rc LockHeldElsewhere(uint32_t h, uint32_t o, uint32_t l, bool* held) override {
    return target_->LockHeldElsewhere(h, o, l, held);
  }
  Rc ReadAt(uint32_t h, uint32_t o, uint32_t* c, void* b) override {
    return target_->ReadAt(h, o, c, b);
  }
  Rc WriteAt(uint32_t h, uint32_t o, uint32_t* c, const void* b) override {
    return target_->WriteAt(h, o, c, b);
  }
  Rc FileSize(uint32_t h, uint32_t* s) override { return target_->FileSize(h, s); }
  // A wrapper sees every read it is to disturb only while nothing is read
  // through a mapping: it refuses them unless it overrides these.
  Rc MapFile(uint32_t, uint32_t, const void** base) override {
    *base = nullptr;
    return KES_ERROR_INVALID_FUNCTION;
  }
  Rc UnmapFile(const void* b, uint32_t n) override { return target_->UnmapFile(b, n); }
  Rc GetHandleLimit(uint32_t* l) override { return target_->GetHandleLimit(l); }
  Rc SetHandleLimit(uint32_t l) override { return target_->SetHandleLimit(l); }
  void* AllocPages(uint32_t n, Rc* rc) override { return target_->AllocPages(n, rc); }
  Rc FreePages(void* b, uint32_t n) override { return target_->FreePages(b, n); }
  Rc MemoryAvailable(uint32_t* b) override { return target_->MemoryAvailable(b); }
  Rc CurrentDate(LocalDate* d) override { return target_->CurrentDate(d); }
  Rc SystemVersion(uint32_t* a, uint32_t* b) override { return target_->SystemVersion(a, b); }
  Rc QueryCountry(uint32_t* cp, uint32_t* c) override { return target_->QueryCountry(cp, c); }
  Rc QueryCollate(uint32_t cp, uint32_t c, uint8_t t[256]) override {
    return target_->QueryCollate(cp, c, t);
  }
  Rc MapCase(uint32_t cp, char* t, uint32_t n) override { return target_->MapCase(cp, t, n); }
  Rc CreateMutexSem(const char* n, uint32_t* h, uint32_t a, uint32_t s) override {
    return target_->CreateMutexSem(n, h, a, s);
  }
  Rc CloseMutexSem(uint32_t h) override { return target_->CloseMutexSem(h); }
  Rc RequestMutexSem(uint32_t h, uint32_t t) override { return target_->RequestMutexSem(h, t); }
  Rc ReleaseMutexSem(uint32_t h) override { return target_->ReleaseMutexSem(h); }

 private:
  Env* target_;
};

}  // namespace kes

#endif  // KESDB_SRC_OS_ENV_H_
