// A platform that can show what a power cut would leave, for tests.
//
// FaultEnv fails calls; a process killed on top of it loses nothing the
// kernel already holds. PowerCutEnv models the disk instead: for every file
// it keeps the image that is durable (as of the file's last CommitFile, or
// as it was when first met) and the writes made since, in order. A write on
// a write-through handle (KES_OPEN_WRITE_THROUGH) is durable when it
// returns. Cut() produces, for every file, an image a power cut at this
// moment could leave: the durable image with any subset of the later writes
// applied, in any order, one of them torn at a 512-byte boundary of the file
// (only the sectors on one side of the tear reached the disk). Creating,
// renaming and deleting a file are taken as durable (the engine makes no
// directory durable on its own; a journaling file system orders these).
//
// The hook, when set, hears every write before it is made and every commit
// before and after it: the moments at which a test may call Cut(). Cut()
// only reads the model; the files on disk are never changed by it.
#ifndef KESDB_TESTS_SUPPORT_POWER_CUT_ENV_H_
#define KESDB_TESTS_SUPPORT_POWER_CUT_ENV_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/fault_env.h"

namespace kes::testing {

// One file as a power cut left it: its last name and its bytes.
struct CutFile {
  std::string path;
  std::vector<uint8_t> bytes;
};

// What Cut() did, for the test's tally.
struct CutShape {
  uint32_t pending = 0;  // writes not yet durable, over all files
  uint32_t kept = 0;     // of those, how many reached the disk
  bool torn = false;     // one of them only in part
};

class PowerCutEnv : public FaultEnv {
 public:
  enum class Moment { kBeforeWrite, kBeforeCommit, kAfterCommit };
  static constexpr uint32_t kSector = 512;

  // Hears each moment with the handle concerned. Runs inside the engine's
  // call: it may call Cut() but no engine function.
  std::function<void(Moment, uint32_t handle)> hook;

  // The files as a power cut now could leave them, drawn from `random`.
  std::vector<CutFile> Cut(std::mt19937* random, CutShape* shape = nullptr) const;
  // Takes the file at `path` as durable as it is now, so that cuts show it
  // even if the engine never opens it.
  void Meet(const std::string& path);
  // Writes made since the last durability point, over all files.
  uint32_t PendingWrites() const;

  Rc OpenFile(const char* p, uint32_t m, uint32_t* h) override;
  Rc CreateFile(const char* p) override;
  Rc CloseFile(uint32_t h) override;
  Rc DeleteFile(const char* p) override;
  Rc MoveFile(const char* f, const char* t) override;
  Rc WriteFile(uint32_t h, uint32_t* c, const void* b) override;
  Rc WriteAt(uint32_t h, uint32_t o, uint32_t* c, const void* b) override;
  Rc CommitFile(uint32_t h) override;

 private:
  // A write (bytes at offset) or a size change (resize to `offset`).
  struct Write {
    uint32_t offset = 0;
    bool resize = false;
    std::vector<uint8_t> bytes;
  };
  struct Tracked {
    std::string path;
    std::vector<uint8_t> durable;
    std::vector<Write> pending;
  };
  struct Open {
    ino_t inode;
    bool write_through;
  };

  // The file behind `path` is tracked from now on (its bytes as durable);
  // returns its inode, or 0 when it cannot be seen.
  ino_t Track(const std::string& path, int fd);
  void Record(uint32_t handle, Write w);
  static void Apply(const Write& w, std::vector<uint8_t>* image, size_t from, size_t to);

  std::map<ino_t, Tracked> files_;
  std::map<uint32_t, Open> handles_;
};

}  // namespace kes::testing

#endif  // KESDB_TESTS_SUPPORT_POWER_CUT_ENV_H_
