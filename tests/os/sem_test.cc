// Mutex semaphores: ownership by thread, nesting, timeouts, dead owners,
// and named semaphores shared between processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kesdb32.h"

namespace {

// A semaphore name no other test run uses.
std::string UniqueName(const char* tag) {
  // The process id separates runs going on at the same time, and the counter separates calls
  // within one run. Tests build the name before they fork, so that parent and child use the same
  // one.
  static int counter = 0;
  return std::string("\\SEM32\\kesdb-test\\") + tag + "." + std::to_string(getpid()) + "." +
         std::to_string(++counter);
}

// One-byte signals over a pipe pair.
class Channel {
 public:
  // Has to be built before fork, so that both processes inherit the same two pipes: down_ carries
  // bytes from parent to child, up_ from child to parent.
  Channel() {
    EXPECT_EQ(pipe(down_), 0);
    EXPECT_EQ(pipe(up_), 0);
  }
  ~Channel() {
    for (int fd : {down_[0], down_[1], up_[0], up_[1]}) close(fd);
  }
  void Down(char c) { (void)!write(down_[1], &c, 1); }
  void Up(char c) { (void)!write(up_[1], &c, 1); }
  char FromUp() { return Read(up_[0]); }
  char FromDown() { return Read(down_[0]); }

 private:
  // Blocks until a byte arrives. A failed or ended read gives '?', which no test sends, so a check
  // for an expected letter fails.
  static char Read(int fd) {
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : '?';
  }
  int down_[2];
  int up_[2];
};

// Returns the child's exit status, or -1 if waiting failed or a signal ended it. A crashed child
// therefore cannot pass for one that exited with 0.
int Reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(SemTest, ArgumentsAndNames) {
  uint32_t h = 0;
  EXPECT_EQ(KesCreateMutexSem(nullptr, &h, 0, 0), DBE_NULL_POINTER);
  EXPECT_EQ(KesCreateMutexSem("", nullptr, 0, 0), DBE_NULL_POINTER);
  struct Case {
    std::string name;
    uint32_t attributes;
    uint32_t want;
  };
  const Case kCases[] = {
      {"NOPREFIX", 0, KES_ERROR_INVALID_NAME},
      {"\\SEM32\\", 0, KES_ERROR_INVALID_NAME},
      {"\\SEM\\X", 0, KES_ERROR_INVALID_NAME},
      {"\\SEM32\\" + std::string(300, 'x'), 0, KES_ERROR_FILENAME_EXCED_RANGE},
      {"", 0x10, KES_ERROR_INVALID_PARAMETER},
      {"", KES_SEM_OPEN_EXISTING, KES_ERROR_INVALID_NAME},
      {UniqueName("none"), KES_SEM_OPEN_EXISTING, KES_ERROR_SEM_NOT_FOUND},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    h = 0;
    EXPECT_EQ(KesCreateMutexSem(c.name.c_str(), &h, c.attributes, 0), c.want);
    // A refused create or open must leave the handle as it was, here 0.
    EXPECT_EQ(h, 0u);
  }
  for (uint32_t bad : {0u, 1u, 0xFFFFFFFFu, 0x00010400u}) {
    EXPECT_EQ(KesRequestMutexSem(bad, 0), KES_ERROR_INVALID_HANDLE);
    EXPECT_EQ(KesReleaseMutexSem(bad), KES_ERROR_INVALID_HANDLE);
    EXPECT_EQ(KesCloseMutexSem(bad), KES_ERROR_INVALID_HANDLE);
  }
}

// Ownership is counted per thread: three requests need three releases, and the semaphore cannot be
// closed while the count is above zero. Both the private and the shared kind must behave alike.
TEST(SemTest, UnnamedNestsForItsOwner) {
  for (uint32_t attributes : {0u, KES_SEM_SHARED}) {
    uint32_t h = 0;
    ASSERT_EQ(KesCreateMutexSem("", &h, attributes, 0), 0u);
    EXPECT_EQ(KesReleaseMutexSem(h), KES_ERROR_NOT_OWNER);
    EXPECT_EQ(KesRequestMutexSem(h, 0), 0u);
    // An owner's further request is granted at once, even with an endless wait; without nesting
    // this line would hang.
    EXPECT_EQ(KesRequestMutexSem(h, KES_SEM_INDEFINITE_WAIT), 0u);
    EXPECT_EQ(KesRequestMutexSem(h, 50), 0u);
    EXPECT_EQ(KesCloseMutexSem(h), KES_ERROR_SEM_BUSY);  // owned
    // Another thread cannot take it, nor release it.
    std::thread other([h] {
      EXPECT_EQ(KesRequestMutexSem(h, 0), KES_ERROR_TIMEOUT);
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(KesRequestMutexSem(h, 80), KES_ERROR_TIMEOUT);
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
      EXPECT_EQ(KesReleaseMutexSem(h), KES_ERROR_NOT_OWNER);
    });
    other.join();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(KesReleaseMutexSem(h), 0u);
    EXPECT_EQ(KesReleaseMutexSem(h), KES_ERROR_NOT_OWNER);
    // Another thread has to check that the semaphore is free, since a request by the former owner
    // would also succeed if one nesting level were left over.
    std::thread taker([h] {
      EXPECT_EQ(KesRequestMutexSem(h, 0), 0u);
      EXPECT_EQ(KesReleaseMutexSem(h), 0u);
    });
    taker.join();
    EXPECT_EQ(KesCloseMutexSem(h), 0u);
    EXPECT_EQ(KesRequestMutexSem(h, 0), KES_ERROR_INVALID_HANDLE);  // closed
  }
}

TEST(SemTest, InitiallyOwnedAndWaitingThreadGetsIt) {
  uint32_t h = 0;
  // The last argument of 1 makes the creating thread the owner from the start, with one release
  // due.
  ASSERT_EQ(KesCreateMutexSem("", &h, 0, 1), 0u);
  std::atomic<int> stage{0};
  std::thread waiter([h, &stage] {
    stage = 1;
    EXPECT_EQ(KesRequestMutexSem(h, KES_SEM_INDEFINITE_WAIT), 0u);
    stage = 2;
    EXPECT_EQ(KesReleaseMutexSem(h), 0u);
  });
  while (stage.load() == 0) std::this_thread::yield();
  // The waiter sets stage to 1 before its request, so it may or may not be blocked yet. Either way
  // it cannot reach 2 while this thread owns the semaphore.
  EXPECT_EQ(stage.load(), 1);
  EXPECT_EQ(KesReleaseMutexSem(h), 0u);
  waiter.join();
  EXPECT_EQ(stage.load(), 2);
  EXPECT_EQ(KesCloseMutexSem(h), 0u);
}

TEST(SemTest, ThreadThatDiesOwningLeavesOwnerDied) {
  uint32_t h = 0;
  ASSERT_EQ(KesCreateMutexSem("", &h, 0, 0), 0u);
  std::thread owner([h] {
    EXPECT_EQ(KesRequestMutexSem(h, 0), 0u);
    EXPECT_EQ(KesRequestMutexSem(h, 0), 0u);  // nested, and never released
  });
  owner.join();
  // This code is a grant as well as a warning: the caller becomes the owner. The dead thread's two
  // levels are dropped and the count restarts at one, so one more request makes two, and the third
  // release below is refused.
  EXPECT_EQ(KesRequestMutexSem(h, 1000), KES_ERROR_SEM_OWNER_DIED);
  // The caller owns it now, once.
  EXPECT_EQ(KesRequestMutexSem(h, 0), 0u);
  EXPECT_EQ(KesReleaseMutexSem(h), 0u);
  EXPECT_EQ(KesReleaseMutexSem(h), 0u);
  EXPECT_EQ(KesReleaseMutexSem(h), KES_ERROR_NOT_OWNER);
  EXPECT_EQ(KesCloseMutexSem(h), 0u);
}

TEST(SemTest, NamedSemaphoreIsSharedBetweenProcesses) {
  std::string name = UniqueName("shared");
  uint32_t h = 0;
  ASSERT_EQ(KesCreateMutexSem(name.c_str(), &h, 0, 0), 0u);
  uint32_t dup = 0;
  EXPECT_EQ(KesCreateMutexSem(name.c_str(), &dup, 0, 0), KES_ERROR_DUPLICATE_NAME);
  // Letter case does not matter in names.
  std::string lower = "\\sem32\\" + name.substr(7);
  // substr(7) cut off the seven characters of the upper-case prefix, so only the prefix differs in
  // case here.
  EXPECT_EQ(KesCreateMutexSem(lower.c_str(), &dup, 0, 0), KES_ERROR_DUPLICATE_NAME);

  Channel ch;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // Expectations that failed in the child would not reach the parent's test result, so the child
  // counts its failures and passes them on as its exit status. _exit keeps it from running on into
  // the remaining tests.
  if (pid == 0) {
    int fails = 0;
    uint32_t mine = 0;
    fails += KesCreateMutexSem(lower.c_str(), &mine, KES_SEM_OPEN_EXISTING, 0) != 0;
    fails += KesRequestMutexSem(mine, 0) != 0;
    ch.Up('o');
    ch.FromDown();
    fails += KesRequestMutexSem(mine, 0) != 0;  // nested
    fails += KesReleaseMutexSem(mine) != 0;
    fails += KesReleaseMutexSem(mine) != 0;
    // Announces that both levels are released. The child keeps its handle open until the next
    // byte, so the parent takes the semaphore while two processes still hold it open.
    ch.Up('r');
    ch.FromDown();
    fails += KesCloseMutexSem(mine) != 0;
    _exit(fails);
  }
  ASSERT_EQ(ch.FromUp(), 'o');
  EXPECT_EQ(KesRequestMutexSem(h, 0), KES_ERROR_TIMEOUT);
  EXPECT_EQ(KesRequestMutexSem(h, 60), KES_ERROR_TIMEOUT);
  EXPECT_EQ(KesReleaseMutexSem(h), KES_ERROR_NOT_OWNER);
  ch.Down('g');
  ASSERT_EQ(ch.FromUp(), 'r');
  EXPECT_EQ(KesRequestMutexSem(h, 5000), 0u);
  EXPECT_EQ(KesReleaseMutexSem(h), 0u);
  ch.Down('g');
  // Reaping first makes sure the child has closed its handle, which leaves the parent as the last
  // holder for the close that follows.
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(KesCloseMutexSem(h), 0u);
  // The last holder closed it: the name is free again.
  EXPECT_EQ(KesCreateMutexSem(name.c_str(), &dup, KES_SEM_OPEN_EXISTING, 0),
            KES_ERROR_SEM_NOT_FOUND);
  ASSERT_EQ(KesCreateMutexSem(name.c_str(), &h, 0, 0), 0u);
  EXPECT_EQ(KesCloseMutexSem(h), 0u);
}

TEST(SemTest, ProcessThatDiesOwningLeavesOwnerDied) {
  std::string name = UniqueName("died");
  uint32_t h = 0;
  ASSERT_EQ(KesCreateMutexSem(name.c_str(), &h, 0, 0), 0u);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint32_t mine = 0;
    // Separate exit codes tell a failed open (2) from a failed request (3) when the parent's check
    // reports the status.
    if (KesCreateMutexSem(name.c_str(), &mine, KES_SEM_OPEN_EXISTING, 0) != 0) _exit(2);
    if (KesRequestMutexSem(mine, 0) != 0) _exit(3);
    _exit(0);  // dies owning it
  }
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(KesRequestMutexSem(h, 1000), KES_ERROR_SEM_OWNER_DIED);
  EXPECT_EQ(KesReleaseMutexSem(h), 0u);
  // Once the new owner has released it, the semaphore is back to normal: the death is reported a
  // single time, and this request gives plain success.
  EXPECT_EQ(KesRequestMutexSem(h, 0), 0u);
  EXPECT_EQ(KesReleaseMutexSem(h), 0u);
  EXPECT_EQ(KesCloseMutexSem(h), 0u);
}

// Here no living process has the semaphore open, unlike the case above where the parent's handle
// kept it in being. A name whose holders are all dead counts as not found when opened and as free
// when created.
TEST(SemTest, NameLeftByDeadHoldersIsReplaced) {
  std::string name = UniqueName("stale");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint32_t mine = 0;
    if (KesCreateMutexSem(name.c_str(), &mine, 0, 1) != 0) _exit(2);
    _exit(0);  // dies holding it open, and owned
  }
  ASSERT_EQ(Reap(pid), 0);
  uint32_t h = 0;
  EXPECT_EQ(KesCreateMutexSem(name.c_str(), &h, KES_SEM_OPEN_EXISTING, 0), KES_ERROR_SEM_NOT_FOUND);
  ASSERT_EQ(KesCreateMutexSem(name.c_str(), &h, 0, 0), 0u);
  // Returning 0 rather than the owner-died code shows that the dead process's ownership was not
  // carried over.
  EXPECT_EQ(KesRequestMutexSem(h, 0), 0u);  // a fresh semaphore, not the dead one
  EXPECT_EQ(KesReleaseMutexSem(h), 0u);
  EXPECT_EQ(KesCloseMutexSem(h), 0u);
}

}  // namespace
