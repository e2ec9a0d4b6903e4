// Shared pieces of the lock tests: a data file with two indexes opened in
// fresh control blocks, pipes for one-byte signals between processes, and a
// probe that asks, from another process, which lock covers a byte range.
#ifndef KESDB_TESTS_LOCK_LOCK_FIXTURE_H_
#define KESDB_TESTS_LOCK_LOCK_FIXTURE_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kesdb32.h"
#include "support/channel.h"
#include "support/temp_dir.h"

namespace kes::testing {

inline constexpr uint32_t kOpenReadWrite = 0x42;  // read-write, deny none
inline constexpr uint32_t kOpenReadOnly = 0x40;   // read-only, deny none

// Record layout: mark, NAME C(24), CITY C(25): recordLength 50 and
// headerLength 97 (two descriptors).
inline constexpr uint32_t kRecordLength = 50;
inline constexpr uint32_t kHeaderLength = 97;
inline constexpr uint32_t kNameOffset = 1;
inline constexpr uint32_t kNameLength = 24;
inline constexpr uint32_t kCityOffset = 25;
inline constexpr uint32_t kCityLength = 25;

struct FreeBlock {
  void operator()(void* p) const { std::free(p); }
};
using DataBlock = std::unique_ptr<DataControlBlock, FreeBlock>;
using IndexBlock = std::unique_ptr<IndexControlBlock, FreeBlock>;

inline std::string MakeRecord(const std::string& name, const std::string& city) {
  std::string r(kRecordLength, ' ');
  r.replace(kNameOffset, std::min<size_t>(kNameLength, name.size()), name.substr(0, kNameLength));
  r.replace(kCityOffset, std::min<size_t>(kCityLength, city.size()), city.substr(0, kCityLength));
  return r;
}

// Creates the data file and its two indexes (NAME, CITY).
inline void CreateFiles(const std::string& data, const std::string& by_name,
                        const std::string& by_city) {
  FieldDescriptor fields[2];
  std::memset(fields, 0, sizeof fields);
  std::strcpy(fields[0].name, "NAME");
  fields[0].type = 'C';
  fields[0].length = kNameLength;
  std::strcpy(fields[1].name, "CITY");
  fields[1].type = 'C';
  fields[1].length = kCityLength;
  ASSERT_EQ(KesDataCreateFile(0x03, 2, fields, data.c_str(), 0, nullptr), 0u);
  DataBlock dcb(static_cast<DataControlBlock*>(std::calloc(1, KES_DCB_SIZE(2))));
  dcb->openMode = kOpenReadWrite;
  dcb->fieldCount = 2;
  dcb->fileName = data.c_str();
  ASSERT_EQ(KesDataOpenFile(dcb.get(), 0), 0u);
  for (const auto& [path, expr] : {std::pair{by_name, "NAME"}, std::pair{by_city, "CITY"}}) {
    char text[16];
    std::snprintf(text, sizeof text, "%s", expr);
    ASSERT_EQ(KesIx4CreateFile(512, KEYTYPE_BYTES, 850, 1, nullptr, text, dcb.get(), path.c_str(),
                               nullptr, 0, nullptr),
              0u);
  }
  ASSERT_EQ(KesDataCloseFile(dcb.get()), 0u);
}

// Opens the data file in a fresh control block; null on failure.
inline DataBlock OpenData(const std::string& path, uint32_t open_mode = kOpenReadWrite,
                          uint32_t flags = 0, uint32_t lock_offset = 0) {
  DataBlock dcb(static_cast<DataControlBlock*>(std::calloc(1, KES_DCB_SIZE(2))));
  dcb->openMode = open_mode;
  dcb->fieldCount = 2;
  dcb->fileName = path.c_str();
  dcb->lockOffset = lock_offset;
  if (KesDataOpenFile(dcb.get(), flags) != 0) return nullptr;
  return dcb;
}

// Opens an index over `dcb` in a fresh control block; null on failure.
inline IndexBlock OpenIndex(const std::string& path, DataControlBlock* dcb, uint32_t flags = 0,
                            uint32_t lock_offset = 0) {
  IndexBlock icb(static_cast<IndexControlBlock*>(std::calloc(1, KES_ICB_SIZE(512))));
  icb->dataFile = dcb;
  icb->fileName = path.c_str();
  icb->openMode = kOpenReadWrite;
  icb->header.nodeSize = 512;
  icb->lockOffset = lock_offset;
  if (KesIx4OpenFile(icb.get(), flags) != 0) return nullptr;
  return icb;
}

// Waits for a child; its exit status, or -1 when it did not exit normally.
inline int Reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// What another process finds at a file's byte ranges.
struct Probe {
  short type = F_UNLCK;  // F_UNLCK, F_RDLCK or F_WRLCK
  uint64_t start = 0;
  uint64_t length = 0;
};

// From a forked process that opens `path` anew: the first lock of any other
// open file description that meets [from, 2^33). The tests are not the
// library; they may ask the system directly.
inline Probe ProbeLocks(const std::string& path, uint64_t from = 0) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Zeroed whole, padding included: all of it goes down the pipe.
    Probe p;
    std::memset(static_cast<void*>(&p), 0, sizeof p);
    p.type = F_UNLCK;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(from);
    fl.l_len = (off_t{1} << 33) - static_cast<off_t>(from);
    if (fd >= 0 && fcntl(fd, F_OFD_GETLK, &fl) == 0) {
      p.type = fl.l_type;
      p.start = static_cast<uint64_t>(fl.l_start);
      p.length = static_cast<uint64_t>(fl.l_len);
    } else {
      p.type = -1;
    }
    (void)!write(fds[1], &p, sizeof p);
    _exit(0);
  }
  close(fds[1]);
  Probe p;
  p.type = -2;
  EXPECT_EQ(read(fds[0], &p, sizeof p), static_cast<ssize_t>(sizeof p));
  close(fds[0]);
  EXPECT_EQ(Reap(pid), 0);
  return p;
}

}  // namespace kes::testing

#endif  // KESDB_TESTS_LOCK_LOCK_FIXTURE_H_
