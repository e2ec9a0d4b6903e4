// Share modes and byte-range locks between handles of one process and
// between processes. Processes are forked and synchronised over pipes; each
// opens its own handle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "kesdb32.h"
#include "support/channel.h"
#include "support/temp_dir.h"

namespace {

using kes::testing::TempDirTest;
using kes::testing::WriteWholeFile;

constexpr uint32_t kRead = KES_OPEN_ACCESS_READ;
constexpr uint32_t kWrite = KES_OPEN_ACCESS_WRITE;
constexpr uint32_t kReadWrite = KES_OPEN_ACCESS_READWRITE;
constexpr uint32_t kDenyBoth = KES_OPEN_SHARE_DENY_BOTH;
constexpr uint32_t kDenyWrite = KES_OPEN_SHARE_DENY_WRITE;
constexpr uint32_t kDenyRead = KES_OPEN_SHARE_DENY_READ;
constexpr uint32_t kDenyNone = KES_OPEN_SHARE_DENY_NONE;

struct ShareCase {
  uint32_t first;
  uint32_t second;
  bool admitted;
};
// The first handle stays open while the second is tried.
constexpr ShareCase kShareCases[] = {
    {kReadWrite | kDenyNone, kReadWrite | kDenyNone, true},
    {kReadWrite | kDenyNone, kRead | kDenyNone, true},
    {kReadWrite | kDenyBoth, kRead | kDenyNone, false},
    {kReadWrite | kDenyBoth, kWrite | kDenyNone, false},
    {kRead | kDenyNone, kReadWrite | kDenyBoth, false},
    {kRead | kDenyWrite, kRead | kDenyNone, true},
    {kRead | kDenyWrite, kReadWrite | kDenyNone, false},
    {kRead | kDenyWrite, kWrite | kDenyNone, false},
    {kRead | kDenyNone, kRead | kDenyWrite, true},
    {kReadWrite | kDenyNone, kRead | kDenyWrite, false},
    {kWrite | kDenyNone, kRead | kDenyWrite, false},
    {kReadWrite | kDenyRead, kWrite | kDenyNone, true},
    {kReadWrite | kDenyRead, kRead | kDenyNone, false},
    {kWrite | kDenyNone, kWrite | kDenyRead, true},
    {kRead | kDenyNone, kWrite | kDenyRead, false},
    {kWrite | kDenyNone, kWrite | kDenyNone, true},
    {kWrite | kDenyWrite, kWrite | kDenyNone, false},
};

using kes::testing::Channel;

// Waits for the child and returns its exit status (or -1).
int Reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class SharingTest : public TempDirTest {
 protected:
  void SetUp() override { WriteWholeFile(File("f"), std::vector<uint8_t>(64, 0)); }
  std::string path() const { return File("f"); }
};

TEST_F(SharingTest, ShareModesBetweenHandlesOfOneProcess) {
  for (const ShareCase& c : kShareCases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    uint32_t a = 0, b = 0;
    ASSERT_EQ(KesOpenFile(path().c_str(), c.first, &a, nullptr), 0u);
    EXPECT_EQ(KesOpenFile(path().c_str(), c.second, &b, nullptr),
              c.admitted ? 0u : KES_ERROR_SHARING_VIOLATION);
    if (b != 0) {
      EXPECT_EQ(KesCloseFile(&b, nullptr), 0u);
    }
    EXPECT_EQ(KesCloseFile(&a, nullptr), 0u);
    // Once the first handle is closed its denials are gone.
    ASSERT_EQ(KesOpenFile(path().c_str(), c.second, &b, nullptr), 0u);
    EXPECT_EQ(KesCloseFile(&b, nullptr), 0u);
  }
}

TEST_F(SharingTest, ShareModesBetweenProcesses) {
  for (const ShareCase& c : kShareCases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    Channel ch;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      uint32_t h = 0;
      uint32_t rc = KesOpenFile(path().c_str(), c.first, &h, nullptr);
      ch.TellParent(rc == 0 ? 'o' : 'x');
      ch.FromParent();  // hold the handle until the parent has tried
      _exit(KesCloseFile(&h, nullptr) == 0 ? 0 : 1);
    }
    ASSERT_EQ(ch.FromChild(), 'o');
    uint32_t b = 0;
    EXPECT_EQ(KesOpenFile(path().c_str(), c.second, &b, nullptr),
              c.admitted ? 0u : KES_ERROR_SHARING_VIOLATION);
    if (b != 0) {
      EXPECT_EQ(KesCloseFile(&b, nullptr), 0u);
    }
    ch.TellChild('q');
    EXPECT_EQ(Reap(pid), 0);
  }
}

TEST_F(SharingTest, LocksBetweenHandlesOfOneProcess) {
  uint32_t a = 0, b = 0;
  ASSERT_EQ(KesOpenFile(path().c_str(), kReadWrite | kDenyNone, &a, nullptr), 0u);
  ASSERT_EQ(KesOpenFile(path().c_str(), kReadWrite | kDenyNone, &b, nullptr), 0u);
  uint32_t off = 10, len = 5;
  EXPECT_EQ(KesLockFile(a, 0, &off, &len, 0, nullptr), 0u);
  EXPECT_EQ(KesLockFile(b, 2, &off, &len, 0, nullptr), KES_ERROR_LOCK_VIOLATION);
  uint32_t off2 = 15;
  EXPECT_EQ(KesLockFile(b, 0, &off2, &len, 0, nullptr), 0u);  // adjacent range
  // Closing a third handle of the file drops nobody's locks.
  uint32_t c = 0;
  ASSERT_EQ(KesOpenFile(path().c_str(), kReadWrite | kDenyNone, &c, nullptr), 0u);
  EXPECT_EQ(KesCloseFile(&c, nullptr), 0u);
  EXPECT_EQ(KesLockFile(b, 0, &off, &len, 0, nullptr), KES_ERROR_LOCK_VIOLATION);
  // 6: exclusive to shared in one step; then both may share.
  EXPECT_EQ(KesLockFile(a, 6, &off, &len, 0, nullptr), 0u);
  EXPECT_EQ(KesLockFile(b, 2, &off, &len, 0, nullptr), 0u);
  EXPECT_EQ(KesLockFile(a, 3, &off, &len, 0, nullptr), 0u);
  EXPECT_EQ(KesLockFile(b, 3, &off, &len, 0, nullptr), 0u);
  EXPECT_EQ(KesLockFile(a, 0, &off, &len, 0, nullptr), 0u);
  EXPECT_EQ(KesCloseFile(&a, nullptr), 0u);  // closing releases a's locks
  EXPECT_EQ(KesLockFile(b, 0, &off, &len, 0, nullptr), 0u);
  EXPECT_EQ(KesCloseFile(&b, nullptr), 0u);
}

TEST_F(SharingTest, LocksBetweenProcessesWithTimeoutAndConversion) {
  Channel ch;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint32_t h = 0;
    int fails = 0;
    if (KesOpenFile(path().c_str(), kReadWrite | kDenyNone, &h, nullptr) != 0) _exit(2);
    uint32_t off = 100, len = 10;
    // Step 1: exclusive.
    fails += KesLockFile(h, 0, &off, &len, 0, nullptr) != 0;
    ch.TellParent('1');
    ch.FromParent();
    // Step 2: turn it shared in one step.
    fails += KesLockFile(h, 6, &off, &len, 0, nullptr) != 0;
    ch.TellParent('2');
    ch.FromParent();
    // Step 3: back to exclusive while the parent shares the range: refused,
    // and the shared lock is still held.
    fails += KesLockFile(h, 4, &off, &len, 0, nullptr) != KES_ERROR_LOCK_VIOLATION;
    ch.TellParent('3');
    ch.FromParent();
    // Step 4: unlock (3 = a range held shared).
    fails += KesLockFile(h, 3, &off, &len, 0, nullptr) != 0;
    ch.TellParent('4');
    ch.FromParent();
    _exit(fails == 0 && KesCloseFile(&h, nullptr) == 0 ? 0 : 1);
  }
  uint32_t h = 0;
  ASSERT_EQ(KesOpenFile(path().c_str(), kReadWrite | kDenyNone, &h, nullptr), 0u);
  uint32_t off = 100, len = 10, part = 105, one = 1;

  ASSERT_EQ(ch.FromChild(), '1');
  EXPECT_EQ(KesLockFile(h, 2, &off, &len, 0, nullptr), KES_ERROR_LOCK_VIOLATION);
  EXPECT_EQ(KesLockFile(h, 0, &part, &one, 0, nullptr), KES_ERROR_LOCK_VIOLATION);
  uint32_t free_off = 110;
  EXPECT_EQ(KesLockFile(h, 0, &free_off, &len, 0, nullptr), 0u);
  EXPECT_EQ(KesLockFile(h, 1, &free_off, &len, 0, nullptr), 0u);
  // A timeout is waited out, then refused.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KesLockFile(h, 0, &off, &len, 120, nullptr), KES_ERROR_LOCK_VIOLATION);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(120));
  EXPECT_LT(waited, std::chrono::seconds(5));

  ch.TellChild('g');
  ASSERT_EQ(ch.FromChild(), '2');
  EXPECT_EQ(KesLockFile(h, 2, &off, &len, 0, nullptr), 0u);  // shared with shared
  EXPECT_EQ(KesLockFile(h, 4, &off, &len, 0, nullptr), KES_ERROR_LOCK_VIOLATION);

  ch.TellChild('g');
  ASSERT_EQ(ch.FromChild(), '3');
  EXPECT_EQ(KesLockFile(h, 3, &off, &len, 0, nullptr), 0u);
  // The child's shared lock survived its failed conversion.
  EXPECT_EQ(KesLockFile(h, 0, &off, &len, 0, nullptr), KES_ERROR_LOCK_VIOLATION);

  ch.TellChild('g');
  ASSERT_EQ(ch.FromChild(), '4');
  EXPECT_EQ(KesLockFile(h, 0, &off, &len, 0, nullptr), 0u);
  ch.TellChild('g');
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(KesCloseFile(&h, nullptr), 0u);
}

TEST_F(SharingTest, WaitingLockIsGrantedWhenTheHolderReleases) {
  Channel ch;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint32_t h = 0;
    if (KesOpenFile(path().c_str(), kReadWrite | kDenyNone, &h, nullptr) != 0) _exit(2);
    uint32_t off = 0, len = 64;
    if (KesLockFile(h, 0, &off, &len, 0, nullptr) != 0) _exit(3);
    ch.TellParent('l');
    ch.FromParent();
    // The parent is about to wait; releasing lets it through. Closing the
    // handle releases the lock as well.
    _exit(KesCloseFile(&h, nullptr) == 0 ? 0 : 1);
  }
  uint32_t h = 0;
  ASSERT_EQ(KesOpenFile(path().c_str(), kReadWrite | kDenyNone, &h, nullptr), 0u);
  ASSERT_EQ(ch.FromChild(), 'l');
  uint32_t off = 0, len = 64;
  ch.TellChild('r');
  EXPECT_EQ(KesLockFile(h, 0, &off, &len, 10000, nullptr), 0u);
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(KesCloseFile(&h, nullptr), 0u);
}

}  // namespace

// A handle opened for reading only still locks exclusively (on its second,
// read-write descriptor), so another process is kept out; a handle opened
// for writing only still locks shared. Closing the handle drops its locks.
TEST_F(SharingTest, HandlesWithOneKindOfAccessTakeEitherLockMode) {
  struct Case {
    uint32_t access;
    uint32_t flags;  // lock flags the one-access handle asks for: 0 or 2 (shared)
  };
  constexpr Case kCases[] = {{kRead, 0}, {kRead, 2}, {kWrite, 2}, {kWrite, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.access) + " flags " + std::to_string(c.flags));
    Channel ch;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      uint32_t h = 0;
      uint32_t off = 0, len = 32;
      if (KesOpenFile(path().c_str(), c.access | kDenyNone, &h, nullptr) != 0) _exit(2);
      int fails = KesLockFile(h, c.flags, &off, &len, 0, nullptr) != 0;
      // The mode changes in one step on the same descriptor.
      fails += KesLockFile(h, (c.flags ^ 2) | 4, &off, &len, 0, nullptr) != 0;
      fails += KesLockFile(h, c.flags | 4, &off, &len, 0, nullptr) != 0;
      ch.TellParent(fails == 0 ? 'l' : 'x');
      ch.FromParent();
      fails += KesCloseFile(&h, nullptr) != 0;
      ch.TellParent('c');
      ch.FromParent();
      _exit(fails == 0 ? 0 : 1);
    }
    uint32_t h = 0;
    ASSERT_EQ(KesOpenFile(path().c_str(), kReadWrite | kDenyNone, &h, nullptr), 0u);
    uint32_t off = 8, len = 1;
    ASSERT_EQ(ch.FromChild(), 'l');
    EXPECT_EQ(KesLockFile(h, 0, &off, &len, 0, nullptr), KES_ERROR_LOCK_VIOLATION);
    EXPECT_EQ(KesLockFile(h, 2, &off, &len, 0, nullptr),
              c.flags == 2 ? 0u : KES_ERROR_LOCK_VIOLATION);
    EXPECT_EQ(KesLockFile(h, 1, &off, &len, 0, nullptr), 0u);
    ch.TellChild('g');
    ASSERT_EQ(ch.FromChild(), 'c');
    EXPECT_EQ(KesLockFile(h, 0, &off, &len, 0, nullptr), 0u);
    ch.TellChild('g');
    EXPECT_EQ(Reap(pid), 0);
    EXPECT_EQ(KesCloseFile(&h, nullptr), 0u);
  }
}

// Where the file cannot be opened for writing, a read-only handle's
// exclusive lock is refused with access denied; shared locks still work.
// Runs in a child that gives up the superuser's rights, which file
// permissions would not bind.
TEST_F(SharingTest, ReadOnlyFileRefusesExclusiveLock) {
  ASSERT_EQ(chmod(path().c_str(), 0444), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint32_t h = 0;
    if (KesOpenFile(path().c_str(), kRead | kDenyNone, &h, nullptr) != 0) _exit(2);
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    uint32_t off = 0, len = 16;
    int fails = KesLockFile(h, 0, &off, &len, 0, nullptr) != KES_ERROR_ACCESS_DENIED;
    fails += KesLockFile(h, 2, &off, &len, 0, nullptr) != 0;
    fails += KesLockFile(h, 4, &off, &len, 0, nullptr) != KES_ERROR_ACCESS_DENIED;
    fails += KesLockFile(h, 3, &off, &len, 0, nullptr) != 0;
    fails += KesCloseFile(&h, nullptr) != 0;
    _exit(fails == 0 ? 0 : 1);
  }
  EXPECT_EQ(Reap(pid), 0);
  ASSERT_EQ(chmod(path().c_str(), 0644), 0);
}
