/*
 * Puts a counted gate in front of the wrapped platform: an override first asks Tick() for an
 * injected code, and only without one does the call go through unchanged. Sequential and
 * positioned transfers share one counter per direction, and both lock calls share another, so a
 * test's n counts them together. An injected failure mostly stops the call before it reaches the
 * platform, but short reads and disk-full writes still move half the bytes.
 */
#include "support/fault_env.h"

#include <cstring>

#include "kesdb32.h"

namespace kes::testing {

void FaultEnv::FailAt(Op op, uint32_t n, Rc code) {
  // The target is an absolute call number: after 5 calls, n = 2 stores 7. Arming a kind again
  // replaces its earlier arm.
  arms_[Index(op)] = {calls_[Index(op)] + n, false, code};
}

void FaultEnv::FailFrom(Op op, uint32_t n, Rc code) {
  arms_[Index(op)] = {calls_[Index(op)] + n, true, code};
}

// The counters keep running, so Calls() is unaffected.
void FaultEnv::Disarm() { arms_.fill(Arm{}); }

Rc FaultEnv::Tick(Op op) {
  uint32_t n = ++calls_[Index(op)];
  const Arm& arm = arms_[Index(op)];
  if (arm.at == 0) return 0;
  // A spent single-shot arm stays stored and is quiet only because the count has passed it;
  // ResetCounts() lets it fire again.
  if (n == arm.at || (arm.from && n > arm.at)) return arm.code;
  return 0;
}

Rc FaultEnv::OpenFile(const char* p, uint32_t m, uint32_t* h) {
  if (Rc rc = Tick(Op::kOpen)) return rc;
  return EnvWrapper::OpenFile(p, m, h);
}

Rc FaultEnv::CreateFile(const char* p) {
  if (Rc rc = Tick(Op::kCreate)) return rc;
  return EnvWrapper::CreateFile(p);
}

Rc FaultEnv::CloseFile(uint32_t h) {
  // The handle stays open underneath when the failure is injected.
  if (Rc rc = Tick(Op::kClose)) return rc;
  return EnvWrapper::CloseFile(h);
}

Rc FaultEnv::DeleteFile(const char* p) {
  if (Rc rc = Tick(Op::kDelete)) return rc;
  return EnvWrapper::DeleteFile(p);
}

Rc FaultEnv::ReadFile(uint32_t h, uint32_t* c, void* b) {
  if (Rc rc = Tick(Op::kRead)) {
    // As the platform does: the tail past the bytes read is zeros.
    const uint32_t want = *c;
    if (rc != KES_ERROR_HANDLE_EOF) {
      std::memset(b, 0, want);
      *c = 0;
      return rc;
    }
    uint32_t half = want / 2;
    Rc inner = EnvWrapper::ReadFile(h, &half, b);
    // Zeroing starts at the count the inner read left in half, so an even shorter real read also
    // gets a clean tail.
    std::memset(static_cast<uint8_t*>(b) + half, 0, want - half);
    *c = half;
    // A real error outranks the injected one.
    return inner != 0 ? inner : rc;
  }
  return EnvWrapper::ReadFile(h, c, b);
}

Rc FaultEnv::ReadAt(uint32_t h, uint32_t o, uint32_t* c, void* b) {
  if (Rc rc = Tick(Op::kRead)) {
    const uint32_t want = *c;
    if (rc != KES_ERROR_HANDLE_EOF) {
      std::memset(b, 0, want);
      *c = 0;
      return rc;
    }
    uint32_t half = want / 2;
    Rc inner = EnvWrapper::ReadAt(h, o, &half, b);
    std::memset(static_cast<uint8_t*>(b) + half, 0, want - half);
    *c = half;
    return inner != 0 ? inner : rc;
  }
  return EnvWrapper::ReadAt(h, o, c, b);
}

Rc FaultEnv::WriteFile(uint32_t h, uint32_t* c, const void* b) {
  if (Rc rc = Tick(Op::kWrite)) {
    // A one-byte write is not halved, since a count of 0 would change the file's size instead.
    if (rc == KES_ERROR_HANDLE_DISK_FULL && *c > 1) {
      uint32_t half = *c / 2;
      (void)EnvWrapper::WriteFile(h, &half, b);
    }
    return rc;
  }
  return EnvWrapper::WriteFile(h, c, b);
}

Rc FaultEnv::WriteAt(uint32_t h, uint32_t o, uint32_t* c, const void* b) {
  if (Rc rc = Tick(Op::kWrite)) {
    if (rc == KES_ERROR_HANDLE_DISK_FULL && *c > 1) {
      uint32_t half = *c / 2;
      (void)EnvWrapper::WriteAt(h, o, &half, b);
    }
    return rc;
  }
  return EnvWrapper::WriteAt(h, o, c, b);
}

Rc FaultEnv::CommitFile(uint32_t h) {
  if (Rc rc = Tick(Op::kCommit)) return rc;
  return EnvWrapper::CommitFile(h);
}

Rc FaultEnv::LockFile(uint32_t h, uint32_t f, uint32_t* o, uint32_t* l, uint32_t t) {
  if (Rc rc = Tick(Op::kLock)) return rc;
  return EnvWrapper::LockFile(h, f, o, l, t);
}

Rc FaultEnv::LockHeldElsewhere(uint32_t h, uint32_t o, uint32_t l, bool* held) {
  *held = false;
  if (Rc rc = Tick(Op::kLock)) return rc;
  return EnvWrapper::LockHeldElsewhere(h, o, l, held);
}

void* FaultEnv::AllocPages(uint32_t n, Rc* rc) {
  if (Rc code = Tick(Op::kAlloc)) {
    *rc = code;
    return nullptr;
  }
  return EnvWrapper::AllocPages(n, rc);
}

Rc FaultEnv::MapFile(uint32_t h, uint32_t n, const void** base) {
  // Refused mappings bypass Tick() and leave the kMap count alone.
  if (!allow_maps_) return EnvWrapper::MapFile(h, n, base);
  if (Rc code = Tick(Op::kMap)) {
    *base = nullptr;
    return code;
  }
  return target()->MapFile(h, n, base);
}

}  // namespace kes::testing
