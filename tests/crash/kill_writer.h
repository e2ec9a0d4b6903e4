// What the crash tests share: a writer process killed at a random moment,
// the acknowledgements it sent before, the kinds of problem the checks
// report afterwards, and the promise every such test holds the files to
// once repaired: each acknowledged record is there, keyed once in each
// index.
#ifndef KESDB_TESTS_CRASH_KILL_WRITER_H_
#define KESDB_TESTS_CRASH_KILL_WRITER_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/shop_table.h"

namespace kes::testing {

// A run-count or seed from the environment, `fallback` when unset.
inline uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

// What a writer reports once an insert returned: the item and its record.
struct Ack {
  uint32_t item;
  uint32_t recno;
};

// Runs `writer(ack_fd)` in a child process (it never returns), waits for
// `wait_for` acknowledgements, spins `spin_us` microseconds so that the
// kill lands anywhere in the next insert, kills the child and adds every
// acknowledgement it sent to *acknowledged. "" or what went wrong.
template <class Writer>
std::string KillWriter(Writer&& writer, uint32_t wait_for, uint32_t spin_us,
                       std::vector<Ack>* acknowledged) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    close(fds[0]);
    writer(fds[1]);
  }
  close(fds[1]);
  uint32_t got = 0;
  Ack ack{};
  while (got < wait_for && read(fds[0], &ack, sizeof ack) == sizeof ack) {
    acknowledged->push_back(ack);
    ++got;
  }
  const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us);
  while (std::chrono::steady_clock::now() < spin_until) {
  }
  if (kill(child, SIGKILL) != 0) return "kill failed";
  int status = 0;
  if (waitpid(child, &status, 0) != child) return "waitpid failed";
  while (read(fds[0], &ack, sizeof ack) == sizeof ack) acknowledged->push_back(ack);
  close(fds[0]);
  if (!WIFSIGNALED(status)) return "the writer ended by itself: status " + std::to_string(status);
  return "";
}

// The kind of each problem line that Shop::CountProblem wrote.
inline std::vector<uint32_t> ProblemKinds(const std::string& problems) {
  std::vector<uint32_t> kinds;
  for (size_t at = 0; at < problems.size();) {
    const size_t end = problems.find('\n', at);
    const std::string line = problems.substr(at, end - at);
    at = end == std::string::npos ? problems.size() : end + 1;
    const size_t k = line.find(": kind ");
    if (k == std::string::npos) continue;
    kinds.push_back(static_cast<uint32_t>(std::strtoul(line.c_str() + k + 7, nullptr, 10)));
  }
  return kinds;
}

// Every acknowledged record is in `view` as written, keyed once in each
// index.
inline void ExpectAcknowledgedKept(const Shop::View& view, const std::vector<Ack>& acknowledged) {
  std::multiset<uint32_t> keyed[2];
  for (int i = 0; i < 2; ++i) {
    for (const std::string& k : view.keys[i]) {
      keyed[i].insert(
          static_cast<uint32_t>(std::strtoul(k.c_str() + k.rfind('#') + 1, nullptr, 10)));
    }
  }
  for (const Ack& a : acknowledged) {
    ASSERT_LE(a.recno, view.records.size()) << "acknowledged record " << a.recno << " lost";
    EXPECT_EQ(view.records[a.recno - 1], Shop::Record(a.item)) << "record " << a.recno;
    EXPECT_EQ(keyed[0].count(a.recno), 1u) << "record " << a.recno << " item keys";
    EXPECT_EQ(keyed[1].count(a.recno), 1u) << "record " << a.recno << " city keys";
  }
}

}  // namespace kes::testing

#endif  // KESDB_TESTS_CRASH_KILL_WRITER_H_
