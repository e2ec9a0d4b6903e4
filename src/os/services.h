// The engine's file, memory, national-language and clock services.
//
// These are the C++ bodies of the exported Kes* file and memory services and
// queries; engine code above src/os/ calls them (not the exports, and never
// the Env directly), passing the control block's FileOptions and memory
// class as the Kes* services take them. Each one checks its arguments the
// way its export does and then goes to CurrentEnv().
#ifndef KESDB_SRC_OS_SERVICES_H_
#define KESDB_SRC_OS_SERVICES_H_

#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"
#include "os/env.h"

namespace kes {

// --- Files ------------------------------------------------------------------
// True when an open in `open_mode` keeps every other handle from writing the
// file (deny-write or deny-both): then what this handle read stays true, so
// its caches need no lock, and marks it finds cannot be another's work in
// progress.
constexpr bool DeniesOtherWriters(uint32_t open_mode) {
  const uint32_t share = open_mode & KES_OPEN_SHARE_MASK;
  return share == KES_OPEN_SHARE_DENY_WRITE || share == KES_OPEN_SHARE_DENY_BOTH;
}
Rc OpenFile(const char* path, uint32_t mode, uint32_t* handle, FileOptions* options);
Rc CreateFile(const char* path, FileOptions* options);
Rc CloseFile(uint32_t* handle, FileOptions* options);
// Positioned transfers (one system call). *count in/out as in the exports;
// a short read is 38, a short write 39; a zero-count write sets the size.
Rc ReadAtFile(uint32_t handle, uint32_t* count, void* buffer, uint32_t offset,
              FileOptions* options);
Rc WriteAtFile(uint32_t handle, uint32_t* count, const void* buffer, uint32_t offset,
               FileOptions* options);
// Reads / writes exactly `count` bytes at `offset`.
Rc ReadAt(uint32_t handle, uint32_t offset, void* buffer, uint32_t count, FileOptions* options);
Rc WriteAt(uint32_t handle, uint32_t offset, const void* buffer, uint32_t count,
           FileOptions* options);
// Sets the file size to `size` (a zero-length write there).
Rc SetFileSize(uint32_t handle, uint32_t size, FileOptions* options);
Rc LengthFile(uint32_t handle, uint32_t* length, FileOptions* options);
Rc LockFile(uint32_t handle, uint32_t flags, uint32_t offset, uint32_t length, uint32_t timeout,
            FileOptions* options);
// True in *held when another handle holds an exclusive lock on a byte of
// [offset, offset + length): a live writer's change may be in progress.
Rc LockHeldElsewhere(uint32_t handle, uint32_t offset, uint32_t length, bool* held);
Rc UpdateDirEntry(uint32_t handle, FileOptions* options);
Rc DeleteFile(const char* path, FileOptions* options);
Rc MoveFile(const char* from, const char* to);
// Stores the addresses of the twelve low-level file routines (variable -4).
void FillFileRoutineTable(FileRoutineTable* table);

// --- Memory -----------------------------------------------------------------
// As KesMemAlloc / KesMemFree: whole pages, cleared, counted in variables -1
// and -2, capped by variable 12.
void* MemAlloc(uint32_t memory_class, uint32_t size, Rc* rc, uint32_t flags);
Rc MemFree(uint32_t memory_class, void* block);

// A scratch block taken from MemAlloc and returned on scope exit. The
// release code can be collected with Release() where it matters.
class ScratchBlock {
 public:
  ScratchBlock(uint32_t memory_class, uint32_t size, uint32_t flags = 1)
      : class_(memory_class), block_(MemAlloc(memory_class, size, &rc_, flags)) {}
  ~ScratchBlock() {
    if (block_ != nullptr) (void)MemFree(class_, block_);
  }
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;

  // 0 when the block was granted, else the allocation's code.
  Rc rc() const { return rc_; }
  uint8_t* data() const { return static_cast<uint8_t*>(block_); }
  template <typename T>
  T* as() const {
    return static_cast<T*>(block_);
  }
  // Frees now; returns the free's code (0 when nothing was held).
  Rc Release() {
    if (block_ == nullptr) return 0;
    Rc rc = MemFree(class_, block_);
    block_ = nullptr;
    return rc;
  }

 private:
  uint32_t class_;
  Rc rc_ = 0;
  void* block_;
};

// --- National language, clock -------------------------------------------------
Rc UpperCase(char* text, uint32_t max_length, uint32_t zero_fill);
// As UpperCase, in `code_page` rather than the current one (0 = current):
// what is stored for a file keeps the code page the file names, whatever
// the locale of the process that writes it.
Rc UpperCaseIn(uint32_t code_page, char* text, uint32_t max_length, uint32_t zero_fill);
Rc CountryInfo(uint32_t* code_page, uint32_t* country, uint32_t flags);
Rc SortSequenceTable(uint32_t code_page, uint32_t country, uint8_t* table, uint32_t select);
Rc Today(LocalDate* date);
// Stamps the current local date into a data file header's bytes 1..3 (year
// - 1900 modulo 256, month, day). Both a data header flush and a memo
// header flush stamp it.
Rc StampDate(DataHeader* header);
uint32_t MemoryAvail(uint32_t memory_class);

}  // namespace kes

#endif  // KESDB_SRC_OS_SERVICES_H_
