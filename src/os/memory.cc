// KesMemAlloc / KesMemFree: whole zero-filled pages from the platform, with
// a registry of the blocks handed out. The platform (env_posix.cc) maps the
// pages and keeps the pool of freed blocks; this file does the sizes, the
// class, the counters and the bookkeeping.
//
// The registry is what lets KesMemFree know each block's size (the platform
// needs it to give the pages back) and refuse, with a code, an address it
// never handed out instead of crashing on it. It is an open-addressing table
// keyed by address that grows by doubling, so a steady state of allocations
// costs no heap allocation; the platform's page pool makes it cost no system
// call either. Thread-safe.
#include <mutex>
#include <new>

#include "frame/guard.h"
#include "frame/vars.h"
#include "os/env.h"
#include "os/services.h"

namespace kes {
namespace {

constexpr uint32_t kPage = 4096;

class BlockRegistry {
 public:
  ~BlockRegistry() { delete[] slots_; }

  // False when the table could not grow (no memory).
  bool Add(void* block, uint32_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    if ((used_ + 1) * 2 > capacity_ && !Grow()) return false;
    Insert(block, bytes);
    return true;
  }

  // Removes `block` and returns its size, or 0 when it is not registered.
  uint32_t Remove(void* block) {
    std::lock_guard<std::mutex> lock(mu_);
    if (capacity_ == 0) return 0;
    size_t mask = capacity_ - 1;
    for (size_t i = Hash(block) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.block == nullptr) return 0;
      if (s.block == block) {
        uint32_t bytes = s.bytes;
        s = {nullptr, 0};
        --used_;
        // Re-seat the rest of the cluster so that lookups stay correct.
        for (size_t j = (i + 1) & mask; slots_[j].block != nullptr; j = (j + 1) & mask) {
          Slot moved = slots_[j];
          slots_[j] = {nullptr, 0};
          --used_;
          Insert(moved.block, moved.bytes);
        }
        return bytes;
      }
    }
  }

 private:
  struct Slot {
    void* block;
    uint32_t bytes;
  };

  static size_t Hash(void* block) {
    auto v = reinterpret_cast<uintptr_t>(block) >> 12;
    return static_cast<size_t>(v * 0x9E3779B97F4A7C15ull);
  }

  void Insert(void* block, uint32_t bytes) {
    size_t mask = capacity_ - 1;
    size_t i = Hash(block) & mask;
    while (slots_[i].block != nullptr) i = (i + 1) & mask;
    slots_[i] = {block, bytes};
    ++used_;
  }

  bool Grow() {
    size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    Slot* fresh = new (std::nothrow) Slot[capacity];
    if (fresh == nullptr) return false;
    for (size_t i = 0; i < capacity; ++i) fresh[i] = {nullptr, 0};
    Slot* old = slots_;
    size_t old_capacity = capacity_;
    slots_ = fresh;
    capacity_ = capacity;
    used_ = 0;
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old[i].block != nullptr) Insert(old[i].block, old[i].bytes);
    }
    delete[] old;
    return true;
  }

  std::mutex mu_;
  Slot* slots_ = nullptr;
  size_t capacity_ = 0;  // a power of two, or 0
  size_t used_ = 0;
};

BlockRegistry& Registry() {
  static BlockRegistry* registry = new BlockRegistry;  // lives until exit
  return *registry;
}

}  // namespace

void* MemAlloc(uint32_t memory_class, uint32_t size, Rc* rc, uint32_t /*flags*/) {
  if (size == 0) {
    *rc = DBE_BAD_ALLOC_SIZE;
    return nullptr;
  }
  if (memory_class != 0) {
    *rc = KES_ERROR_INVALID_FUNCTION;
    return nullptr;
  }
  if (size == 0xFFFFFFFFu) {
    // A query of available memory, not a request: the memory query's code,
    // which is 8 when the query itself works.
    uint32_t available = 0;
    Rc query = CurrentEnv()->MemoryAvailable(&available);
    *rc = query != 0 ? query : Rc{KES_ERROR_NOT_ENOUGH_MEMORY};
    return nullptr;
  }
  uint32_t bytes = (size + (kPage - 1)) & ~(kPage - 1);
  if (bytes == 0 || bytes > Var(VAR_ALLOC_LIMIT)) {
    *rc = DBE_BAD_ALLOC_SIZE;
    return nullptr;
  }
  // Every block comes back cleared, whatever `flags` asks: the platform
  // gives fresh zero pages or clears a reused one.
  void* block = CurrentEnv()->AllocPages(bytes, rc);
  if (block == nullptr) {
    if (*rc == 0) *rc = KES_ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  if (!Registry().Add(block, bytes)) {
    (void)CurrentEnv()->FreePages(block, bytes);
    *rc = KES_ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  CountAlloc();
  *rc = 0;
  return block;
}

Rc MemFree(uint32_t memory_class, void* block) {
  if (memory_class != 0) return KES_ERROR_INVALID_FUNCTION;
  if (block == nullptr) return DBE_NULL_POINTER;
  uint32_t bytes = Registry().Remove(block);
  if (bytes == 0) return KES_ERROR_INVALID_ADDRESS;  // not a block we handed out
  Rc rc = CurrentEnv()->FreePages(block, bytes);
  if (rc != 0) {
    // Still ours: keep it known so that a later free can succeed. Re-adding
    // needs no growth, since the slot was just vacated.
    (void)Registry().Add(block, bytes);
    return rc;
  }
  CountFree();
  return 0;
}

}  // namespace kes

extern "C" {

void* KesMemAlloc(uint32_t memoryClass, uint32_t size, uint32_t* rc, uint32_t flags) noexcept {
  return kes::GuardValue<void*>(nullptr, rc, [&] {
    kes::Rc code;
    void* block = kes::MemAlloc(memoryClass, size, &code, flags);
    if (rc != nullptr) *rc = code;
    return block;
  });
}

uint32_t KesMemFree(uint32_t memoryClass, void* block) noexcept {
  return kes::Guarded<kes::MemFree>(memoryClass, block);
}

}  // extern "C"
