// The exported file services and the twelve low-level file routines.
//
// Two levels, as callers see them: the low-level routines (handed out by
// KesGetVar(-4)) are the platform's own calls with no argument checks; the
// Kes* services check their pointers, apply the caller's FileOptions and
// call them. Positioned transfers (KesReadAtFile, KesWriteAtFile) are one
// pread/pwrite and leave the file position where it was; KesLengthFile
// asks the file's size without moving the position.
#include "frame/guard.h"
#include "frame/vars.h"
#include "os/env.h"
#include "os/services.h"

namespace kes {
namespace {

// FileOptions bit 0 adds bit 7 to seek methods and lock flags; the platform
// ignores that bit, so it changes nothing below this layer.
uint32_t OptionBit(const FileOptions* options) {
  // A null options pointer counts as no options set, so callers pass theirs on unchecked.
  return (options != nullptr && (options->optionFlags & KES_OPTION_SEEK_FLAG)) ? 0x80u : 0u;
}

extern "C" {
// These wrappers look up CurrentEnv() on each call instead of binding to one platform object, so a
// pointer handed out through the routine table follows whatever environment is current when it is
// called.
uint32_t LowCloseFile(uint32_t h) { return CurrentEnv()->CloseFile(h); }
uint32_t LowCreateDir(const char* p) { return CurrentEnv()->CreateDir(p); }
uint32_t LowCreateFile(const char* p) { return CurrentEnv()->CreateFile(p); }
uint32_t LowDeleteFile(const char* p) { return CurrentEnv()->DeleteFile(p); }
uint32_t LowMoveFile(const char* f, const char* t) { return CurrentEnv()->MoveFile(f, t); }
uint32_t LowOpenFile(const char* p, uint32_t m, uint32_t* h) {
  // The flag is added here, whatever the caller's mode says, so opens through the routine table
  // and through KesOpenFile both carry it.
  Rc rc = CurrentEnv()->OpenFile(p, m | KES_OPEN_FAIL_ON_ERROR, h);
  // On POSIX, 0 to 2 are the standard streams, so a successful open that yields one of them is
  // still reported as an error. The handle is examined only after success.
  if (rc == 0 && *h < 3) return DBE_BAD_HANDLE;
  return rc;
}
uint32_t LowReadFile(uint32_t h, uint32_t* c, void* b) { return CurrentEnv()->ReadFile(h, c, b); }
uint32_t LowSeekFile(uint32_t h, uint32_t m, uint32_t* o) {
  // Clears bit 7, which OptionBit may have set: method 0x81 reaches the platform as 1.
  return CurrentEnv()->SeekFile(h, m & 0x7Fu, o);
}
uint32_t LowCommitFile(uint32_t h) { return CurrentEnv()->CommitFile(h); }
uint32_t LowWriteFile(uint32_t h, uint32_t* c, const void* b) {
  return CurrentEnv()->WriteFile(h, c, b);
}
uint32_t LowLockFile(uint32_t h, uint32_t f, uint32_t* o, uint32_t* l, uint32_t t) {
  // Only bits 0 to 2 get through, so 0x82 becomes 2. The engine's own LockFile does not come this
  // way, because it has a further flag to deliver.
  return CurrentEnv()->LockFile(h, f & 0x7u, o, l, t);
}
uint32_t LowIsRemote(uint32_t h, uint32_t d, uint32_t* r, uint32_t* t) {
  return CurrentEnv()->IsRemote(h, d, r, t);
}
}  // extern "C"

}  // namespace

void FillFileRoutineTable(FileRoutineTable* table) {
  // The table must not be null. The pointers refer to ordinary functions, so they stay valid for
  // as long as the library is loaded.
  table->closeFile = LowCloseFile;
  table->createDir = LowCreateDir;
  table->createFile = LowCreateFile;
  table->deleteFile = LowDeleteFile;
  table->moveFile = LowMoveFile;
  table->openFile = LowOpenFile;
  table->readFile = LowReadFile;
  table->seekFile = LowSeekFile;
  table->commitFile = LowCommitFile;
  table->writeFile = LowWriteFile;
  table->lockFile = LowLockFile;
  table->isRemote = LowIsRemote;
}

Rc OpenFile(const char* path, uint32_t mode, uint32_t* handle, FileOptions*) {
  if (path == nullptr || handle == nullptr) return DBE_NULL_POINTER;
  // Folds bits 16 to 23 of the mode into bits 8 to 15 and drops bits 24 to 31: 0x00200042 becomes
  // 0x0042 | 0x2000 = 0x2042. LowOpenFile adds its own flag after this narrowing, so that flag is
  // not cut off.
  uint32_t mode16 = (mode & 0xFFFFu) | (((mode >> 16) & 0xFFu) << 8);
  return LowOpenFile(path, mode16 & 0xFFFFu, handle);
}

Rc CreateFile(const char* path, FileOptions*) {
  if (path == nullptr) return DBE_NULL_POINTER;
  return CurrentEnv()->CreateFile(path);
}

Rc CloseFile(uint32_t* handle, FileOptions*) {
  if (handle == nullptr) return DBE_NULL_POINTER;
  Rc rc = CurrentEnv()->CloseFile(*handle);
  // The handle is zeroed only after a successful close; on failure the caller still holds the
  // value. Zero is free to mean "not open", since LowOpenFile reports success only for handles of
  // 3 and up.
  if (rc == 0) *handle = 0;
  return rc;
}

// Pointers are not checked here: KesReadAtFile does that before calling, and engine code must pass
// valid ones.
Rc ReadAtFile(uint32_t handle, uint32_t* count, void* buffer, uint32_t offset, FileOptions*) {
  return CurrentEnv()->ReadAt(handle, offset, count, buffer);
}

Rc WriteAtFile(uint32_t handle, uint32_t* count, const void* buffer, uint32_t offset,
               FileOptions*) {
  return CurrentEnv()->WriteAt(handle, offset, count, buffer);
}

// Engine form with the count by value. Any count the platform stores goes into the local n and is
// dropped, so the caller learns only the return code; ReadAtFile is the form that hands the count
// back.
Rc ReadAt(uint32_t handle, uint32_t offset, void* buffer, uint32_t count, FileOptions* options) {
  uint32_t n = count;
  return ReadAtFile(handle, &n, buffer, offset, options);
}

Rc WriteAt(uint32_t handle, uint32_t offset, const void* buffer, uint32_t count,
           FileOptions* options) {
  uint32_t n = count;
  return WriteAtFile(handle, &n, buffer, offset, options);
}

// Sets the size through a write of zero bytes at offset `size`, for example count 0 at 4096 for a
// 4096-byte file. This relies on the platform's WriteAt treating a zero count as a size change,
// which a bare pwrite would not do. The buffer argument only has to be a valid pointer.
Rc SetFileSize(uint32_t handle, uint32_t size, FileOptions* options) {
  uint32_t n = 0;
  return WriteAtFile(handle, &n, "", size, options);
}

// The result is set to 0 before the platform is asked, so a failed call does not leave the
// caller's old value standing as a length.
Rc LengthFile(uint32_t handle, uint32_t* length, FileOptions*) {
  if (length == nullptr) return DBE_NULL_POINTER;
  *length = 0;
  return CurrentEnv()->FileSize(handle, length);
}

Rc LockFile(uint32_t handle, uint32_t flags, uint32_t offset, uint32_t length, uint32_t timeout,
            FileOptions* options) {
  // The option bit reaches the platform as the exported service hands it
  // on (ignored there); the queue flag is the engine's own.
  const uint32_t queued = flags & kLockQueued;
  // The mask keeps three bits and so removes the 0x80 just added; kLockQueued is saved beforehand
  // and joined again afterwards so that the mask cannot remove it. Offset and length are passed as
  // addresses of this function's own parameters, so changes made through them do not reach the
  // caller.
  return CurrentEnv()->LockFile(handle, ((flags | OptionBit(options)) & 0x7u) | queued, &offset,
                                &length, timeout);
}

Rc LockHeldElsewhere(uint32_t handle, uint32_t offset, uint32_t length, bool* held) {
  return CurrentEnv()->LockHeldElsewhere(handle, offset, length, held);
}

// There is no separate directory operation: this is the same platform call as LowCommitFile, at
// the same cost.
Rc UpdateDirEntry(uint32_t handle, FileOptions*) { return CurrentEnv()->CommitFile(handle); }

Rc DeleteFile(const char* path, FileOptions*) {
  if (path == nullptr) return DBE_NULL_POINTER;
  return CurrentEnv()->DeleteFile(path);
}

Rc MoveFile(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return DBE_NULL_POINTER;
  return CurrentEnv()->MoveFile(from, to);
}

}  // namespace kes

extern "C" {

// An exception leaving a noexcept function ends the process, so the exported services run their
// work inside Guarded or Guard. The null checks sit in the kes:: function where one exists,
// otherwise in the lambda.
uint32_t KesOpenFile(const char* path, uint32_t mode, uint32_t* handle,
                     FileOptions* options) noexcept {
  return kes::Guarded<kes::OpenFile>(path, mode, handle, options);
}

uint32_t KesCreateFile(const char* path, FileOptions* options) noexcept {
  return kes::Guarded<kes::CreateFile>(path, options);
}

uint32_t KesCloseFile(uint32_t* handle, FileOptions* options) noexcept {
  return kes::Guarded<kes::CloseFile>(handle, options);
}

uint32_t KesReadFile(uint32_t handle, uint32_t* count, void* buffer) noexcept {
  return kes::Guard([&]() -> uint32_t {
    // A null buffer is refused even when *count is 0.
    if (count == nullptr || buffer == nullptr) return DBE_NULL_POINTER;
    return kes::CurrentEnv()->ReadFile(handle, count, buffer);
  });
}

uint32_t KesWriteFile(uint32_t handle, uint32_t* count, const void* buffer) noexcept {
  return kes::Guard([&]() -> uint32_t {
    if (count == nullptr || buffer == nullptr) return DBE_NULL_POINTER;
    return kes::CurrentEnv()->WriteFile(handle, count, buffer);
  });
}

uint32_t KesSeekFile(uint32_t handle, uint32_t method, uint32_t* offset,
                     FileOptions* options) noexcept {
  return kes::Guard([&]() -> uint32_t {
    if (offset == nullptr) return DBE_NULL_POINTER;
    return kes::LowSeekFile(handle, method | kes::OptionBit(options), offset);
  });
}

// The offset comes in by pointer but is only read, so it is not advanced; a caller reading in
// sequence must add the count itself.
uint32_t KesReadAtFile(uint32_t handle, uint32_t* count, void* buffer, uint32_t* offset,
                       FileOptions* options) noexcept {
  return kes::Guard([&]() -> uint32_t {
    if (count == nullptr || buffer == nullptr || offset == nullptr) return DBE_NULL_POINTER;
    return kes::ReadAtFile(handle, count, buffer, *offset, options);
  });
}

// With *count 0 and *offset 4096 this makes the same platform call as SetFileSize(handle, 4096),
// though the buffer must still be non-null.
uint32_t KesWriteAtFile(uint32_t handle, uint32_t* count, const void* buffer, uint32_t* offset,
                        FileOptions* options) noexcept {
  return kes::Guard([&]() -> uint32_t {
    if (count == nullptr || buffer == nullptr || offset == nullptr) return DBE_NULL_POINTER;
    return kes::WriteAtFile(handle, count, buffer, *offset, options);
  });
}

uint32_t KesLengthFile(uint32_t handle, uint32_t* length, FileOptions* options) noexcept {
  return kes::Guarded<kes::LengthFile>(handle, length, options);
}

uint32_t KesLockFile(uint32_t handle, uint32_t flags, uint32_t* offset, uint32_t* length,
                     uint32_t timeout, FileOptions* options) noexcept {
  return kes::Guard([&]() -> uint32_t {
    if (offset == nullptr || length == nullptr) return DBE_NULL_POINTER;
    // Goes through LowLockFile, not kes::LockFile, so the platform receives the caller's own
    // offset and length pointers.
    return kes::LowLockFile(handle, flags | kes::OptionBit(options), offset, length, timeout);
  });
}

uint32_t KesUpdateDirEntry(uint32_t handle, FileOptions* options) noexcept {
  return kes::Guarded<kes::UpdateDirEntry>(handle, options);
}

uint32_t KesCreateDir(const char* path) noexcept {
  return kes::Guard([&]() -> uint32_t {
    if (path == nullptr) return DBE_NULL_POINTER;
    return kes::CurrentEnv()->CreateDir(path);
  });
}

uint32_t KesDeleteFile(const char* path, FileOptions* options) noexcept {
  return kes::Guarded<kes::DeleteFile>(path, options);
}

uint32_t KesMoveFile(const char* from, const char* to) noexcept {
  return kes::Guarded<kes::MoveFile>(from, to);
}

uint32_t KesIsRemote(uint32_t handle, uint32_t drive, uint32_t* isRemote, uint32_t* type) noexcept {
  return kes::Guard([&]() -> uint32_t {
    if (isRemote == nullptr || type == nullptr) return DBE_NULL_POINTER;
    return kes::LowIsRemote(handle, drive, isRemote, type);
  });
}

// Raises the process's handle limit but does not lower it. With a limit of 1024, a request for 500
// returns 0 and leaves *count at 500; a request for 4096 sets the limit and stores the resulting
// one in *count. An error at any step returns early with *count unchanged.
uint32_t KesSetHandleCount(uint32_t* count) noexcept {
  return kes::Guard([&]() -> uint32_t {
    if (count == nullptr) return DBE_NULL_POINTER;
    uint32_t limit = 0;
    KES_RETURN_IF_ERROR(kes::CurrentEnv()->GetHandleLimit(&limit));
    if (*count <= limit) return 0;
    KES_RETURN_IF_ERROR(kes::CurrentEnv()->SetHandleLimit(*count));
    // The limit is read again so that the caller gets the figure in force, which need not equal
    // the one requested.
    KES_RETURN_IF_ERROR(kes::CurrentEnv()->GetHandleLimit(&limit));
    *count = limit;
    return 0;
  });
}

}  // extern "C"
