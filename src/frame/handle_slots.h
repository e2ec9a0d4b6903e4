// A process-wide table from an open file's handle to one pointer that a
// layer keeps beside the caller's control block for that file (its cache).
//
// Control blocks are the caller's memory with a fixed layout, so what the
// engine keeps about an open file across calls cannot live inside them. The
// handle names the open file for as long as it is open and is unique in the
// process meanwhile, which makes it the key. The owner stores its control
// block's address next to what it keeps and checks it on every lookup, so a
// handle number reused by another control block after a close never finds a
// stranger's entry.
//
// Handles are small descriptors; those at or above kHandleSlots get no entry
// (Set refuses and the owner goes without). Reads are lock-free; a slot is
// only ever written by the thread that owns the control block of its handle.
#ifndef KESDB_SRC_FRAME_HANDLE_SLOTS_H_
#define KESDB_SRC_FRAME_HANDLE_SLOTS_H_

#include <atomic>
#include <cstdint>

namespace kes {

template <typename T>
class HandleSlots {
 public:
  static constexpr uint32_t kHandleSlots = 65536;

  T* Get(uint32_t handle) const {
    return handle < kHandleSlots ? slots_[handle].load(std::memory_order_acquire) : nullptr;
  }
  // Stores `value` (null clears); false when the handle has no slot.
  bool Set(uint32_t handle, T* value) {
    if (handle >= kHandleSlots) return false;
    slots_[handle].store(value, std::memory_order_release);
    return true;
  }

 private:
  // Zero-initialised static storage: pages of it are only touched for
  // handles that are used.
  std::atomic<T*> slots_[kHandleSlots]{};
};

}  // namespace kes

#endif  // KESDB_SRC_FRAME_HANDLE_SLOTS_H_
