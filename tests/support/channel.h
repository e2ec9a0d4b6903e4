// One-byte signals between a parent and one forked child over two pipes,
// so that multi-process tests synchronise without sleeping.
#ifndef KESDB_TESTS_SUPPORT_CHANNEL_H_
#define KESDB_TESTS_SUPPORT_CHANNEL_H_

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace kes::testing {

// A pipe pair for one-byte signals between a parent and one child.
class Channel {
 public:
  Channel() {
    EXPECT_EQ(pipe(to_child_), 0);
    EXPECT_EQ(pipe(to_parent_), 0);
  }
  ~Channel() {
    for (int fd : {to_child_[0], to_child_[1], to_parent_[0], to_parent_[1]}) close(fd);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  void TellChild(char c) { (void)!write(to_child_[1], &c, 1); }
  void TellParent(char c) { (void)!write(to_parent_[1], &c, 1); }
  char FromParent() { return Read(to_child_[0]); }
  char FromChild() { return Read(to_parent_[0]); }

 private:
  // '?' when the other side died without a word: a child that failed (a
  // sanitizer report, say) must fail the test, not hang it.
  static char Read(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1) return '?';
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : '?';
  }
  static constexpr int kWaitMs = 120000;
  int to_child_[2];
  int to_parent_[2];
};

}  // namespace kes::testing

#endif  // KESDB_TESTS_SUPPORT_CHANNEL_H_
