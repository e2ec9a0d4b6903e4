// Processes sharing a table through the C++ interface: each forked child
// opens its own Table (with the indexes its list names) and appends under
// Table::lock(); children start together through a pipe and report through
// their exit status. Nobody sleeps.
#include <kesdb32.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using kes::testing::TempDirTest;

// Four forked writers add 100 records each to one table with two indexes, and the parent then
// checks that none is lost, repeated or out of order. KeyOf gives every record a key of its own,
// such as "W2-00007", from which the writer and its step can be told. The table and indexes are
// created and closed before the first fork, so children inherit no open table, and the parent
// reopens it only after all of them have ended.
std::string KeyOf(int writer, int n) {
  char text[32];
  std::snprintf(text, sizeof text, "W%d-%05d", writer, n);
  return text;
}

class CppProcessTest : public TempDirTest {};

TEST_F(CppProcessTest, FourWritersAppendUnderTheLock) {
  constexpr int kWriters = 4;
  constexpr int kEach = 100;
  const std::string data = File("shared.dbf");
  {
    kes::Table t = kes::Table::create(data, {{"KEY", 'C', 12}, {"WRITER", 'N', 2}, {"NOTES", 'M'}});
    t.create_index(File("shared_key.ix4"), "KEY", {.unique = true});
    t.create_index(File("shared_writer.ix4"), "WRITER");
  }
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char c;
      // Blocks until the parent writes, and takes a single byte so that one is left for each of
      // the others.
      if (read(gate[0], &c, 1) != 1) _exit(90);
      try {
        kes::Table t = kes::Table::open(data);
        // Both indexes must be open here, as the appends are expected to keep both up to date. The
        // exit codes 90, 91 and 92 tell which stage failed.
        if (t.indexes().size() != 2) _exit(91);
        for (int n = 0; n < kEach; ++n) {
          // Held for one append and released at the end of each pass, so the writers can
          // interleave.
          auto held = t.lock();
          t.append({{"KEY", KeyOf(w, n)}, {"WRITER", w}, {"NOTES", KeyOf(w, n) + " notes"}});
        }
        t.close();
      } catch (const kes::Error& e) {
        std::fprintf(stderr, "writer %d: %s\n", w, e.what());
        _exit(92);
      }
      // _exit skips the destructors and exit handlers inherited from the test program, which
      // belong to the parent.
      _exit(0);
    }
    pids.push_back(pid);
  }
  // One byte per child, written after the last fork.
  const std::string go(kWriters, 'g');
  ASSERT_EQ(write(gate[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  close(gate[0]);
  close(gate[1]);

  kes::Table t = kes::Table::open(data);
  ASSERT_EQ(t.size(), static_cast<uint32_t>(kWriters * kEach));
  std::set<std::string> seen;
  for (const kes::Record& r : t) {
    const std::string key = r.text("KEY");
    // insert() reports false for a key already seen.
    EXPECT_TRUE(seen.insert(key).second) << key;
    EXPECT_EQ(r.memo("NOTES"), key + " notes");
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kEach));
  kes::Index by_key = t.open_index(File("shared_key.ix4"));
  kes::Index by_writer = t.open_index(File("shared_writer.ix4"));
  EXPECT_EQ(by_key.size(), static_cast<uint32_t>(kWriters * kEach));
  for (int w = 0; w < kWriters; ++w) {
    std::vector<kes::Record> mine = by_writer.find_all(w);
    ASSERT_EQ(mine.size(), static_cast<size_t>(kEach));
    // A writer's records are in its own order, as it appended them.
    for (int n = 0; n < kEach; ++n) {
      EXPECT_EQ(mine[static_cast<size_t>(n)].text("KEY"), KeyOf(w, n));
      // The two indexes must lead to the same record for the same key.
      EXPECT_EQ(by_key.find(KeyOf(w, n))->recno(), mine[static_cast<size_t>(n)].recno());
    }
  }
  EXPECT_TRUE(t.check().empty());
}

}  // namespace
