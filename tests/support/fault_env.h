// A platform that fails on command, for tests.
//
// FaultEnv wraps the real platform and counts the calls of each kind. A test
// arms a kind with FailAt(kind, n, code): the n-th call of that kind from
// then on fails with `code` (for reads and writes a code of 38 / 39 makes the
// transfer short instead: half the bytes move). FailFrom() fails every call
// from the n-th on. Install it with ScopedEnv so that the real platform comes
// back at the end of the test.
//
// Mappings are refused unless AllowMaps() was called, so that every read of
// a node or record stays a read call the test can count and fail; with
// them allowed, FailAt(Op::kMap, ...) refuses the n-th mapping.
#ifndef KESDB_TESTS_SUPPORT_FAULT_ENV_H_
#define KESDB_TESTS_SUPPORT_FAULT_ENV_H_

#include <array>
#include <cstdint>

#include "os/env.h"

namespace kes::testing {

enum class Op {
  kOpen,
  kCreate,
  kClose,
  kRead,
  kWrite,
  kCommit,
  kLock,
  kDelete,
  kAlloc,
  kMap,
  kCount
};

class FaultEnv : public EnvWrapper {
 public:
  FaultEnv() : EnvWrapper(PosixEnv()) {}

  // The n-th call of `op` (counting from the next one, n >= 1) fails.
  void FailAt(Op op, uint32_t n, Rc code);
  // Every call of `op` from the n-th on fails.
  void FailFrom(Op op, uint32_t n, Rc code);
  void Disarm();
  void AllowMaps(bool allow = true) { allow_maps_ = allow; }
  // Calls of `op` since construction or the last ResetCounts().
  uint32_t Calls(Op op) const { return calls_[Index(op)]; }
  void ResetCounts() { calls_.fill(0); }

  Rc OpenFile(const char* p, uint32_t m, uint32_t* h) override;
  Rc CreateFile(const char* p) override;
  Rc CloseFile(uint32_t h) override;
  Rc DeleteFile(const char* p) override;
  Rc ReadFile(uint32_t h, uint32_t* c, void* b) override;
  Rc ReadAt(uint32_t h, uint32_t o, uint32_t* c, void* b) override;
  Rc WriteFile(uint32_t h, uint32_t* c, const void* b) override;
  Rc WriteAt(uint32_t h, uint32_t o, uint32_t* c, const void* b) override;
  Rc CommitFile(uint32_t h) override;
  Rc LockFile(uint32_t h, uint32_t f, uint32_t* o, uint32_t* l, uint32_t t) override;
  // Counted and failed as a lock call.
  Rc LockHeldElsewhere(uint32_t h, uint32_t o, uint32_t l, bool* held) override;
  void* AllocPages(uint32_t n, Rc* rc) override;
  Rc MapFile(uint32_t h, uint32_t n, const void** base) override;

 private:
  static size_t Index(Op op) { return static_cast<size_t>(op); }
  // Counts a call; returns the code to fail it with, or 0.
  Rc Tick(Op op);

  struct Arm {
    uint32_t at = 0;  // absolute call number that fails first; 0 = disarmed
    bool from = false;
    Rc code = 0;
  };
  std::array<uint32_t, static_cast<size_t>(Op::kCount)> calls_{};
  std::array<Arm, static_cast<size_t>(Op::kCount)> arms_{};
  bool allow_maps_ = false;
};

// Installs an Env for the lifetime of the object.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env* env) { SetEnvForTesting(env); }
  ~ScopedEnv() { SetEnvForTesting(nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

}  // namespace kes::testing

#endif  // KESDB_TESTS_SUPPORT_FAULT_ENV_H_
