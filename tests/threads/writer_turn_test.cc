// A writer waiting for a lock gets it once the readers that were there
// before it have left, however closely new readers follow each other: with
// threads (each with its own control blocks) and with processes. Readers
// that take turns on a shared lock used to keep every writer out.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "index/verify.h"
#include "kesdb32.h"
#include "lock/lock_fixture.h"
#include "threads/memory_dir.h"

namespace {

using kes::testing::Channel;
using kes::testing::DataBlock;
using kes::testing::IndexBlock;
using kes::testing::kNameLength;
using kes::testing::MakeRecord;
using kes::testing::Reap;
using kes::testing::TempDir;

constexpr uint32_t kWait = 0xFFFFFFFFu;
// How long a run may take before the test calls the writers starved and
// stops the readers (the run then ends and fails instead of hanging).
constexpr auto kStarved = std::chrono::seconds(60);

// One party's own control blocks: the data file and its NAME index.
struct Party {
  DataBlock dcb;
  IndexBlock by_name;
  bool ok() const { return dcb && by_name; }
};

class WriterTurnTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = kes::testing::MakeMemoryTempDir();
    data_ = dir_->File("t.dbf");
    name_ = dir_->File("name.ix4");
    city_ = dir_->File("city.ix4");
    kes::testing::CreateFiles(data_, name_, city_);
  }

  Party Join() const {
    Party p;
    p.dcb = kes::testing::OpenData(data_);
    if (p.dcb) p.by_name = kes::testing::OpenIndex(name_, p.dcb.get());
    return p;
  }

  // Closes a party; an index is closed under its lock, since the close
  // writes its header.
  static int Leave(Party& p) {
    int fails = KesLockIx4File(p.by_name.get(), 0, kWait) != 0;
    fails += KesIx4CloseFile(p.by_name.get()) != 0;
    fails += KesDataCloseFile(p.dcb.get()) != 0;
    return fails;
  }

  // The writer's step: the data header and the index exclusively, waiting
  // up to `timeout`, and one record with its key.
  static uint32_t AddOne(Party& p, uint32_t writer, uint32_t n, uint32_t timeout = kWait) {
    char name[32];
    std::snprintf(name, sizeof name, "W%u-%06u", writer, n);
    std::string record = MakeRecord(name, "CITY");
    std::string key(kNameLength, '\0');
    uint32_t rc = KesLockDataHeader(p.dcb.get(), 0, timeout);
    if (rc != 0) return rc;
    rc = KesLockIx4File(p.by_name.get(), 0, timeout);
    uint32_t recno = 0, status = 0;
    if (rc == 0) rc = KesIx4Insert(p.by_name.get(), key.data(), &recno, record.data(), &status);
    uint32_t urc = p.by_name->lockCount != 0 ? KesUnlockIx4File(p.by_name.get()) : 0;
    if (urc == 0) urc = KesUnlockDataHeader(p.dcb.get());
    return rc != 0 ? rc : urc;
  }

  // The reader's step: the index shared, a walk over its first keys, the
  // lock given back. Two readers doing this back to back nearly always
  // overlap, which is what kept writers out.
  static uint32_t ReadOne(Party& p) {
    std::string key(kNameLength, '\0');
    uint32_t recno = 0;
    uint32_t rc = KesLockIx4File(p.by_name.get(), LOCK_SHARED, kWait);
    if (rc != 0) return rc;
    rc = KesIx4FirstKey(p.by_name.get(), key.data(), &recno);
    for (int step = 0; rc == 0 && step < 30; ++step) {
      rc = KesIx4NextKey(p.by_name.get(), key.data(), &recno);
    }
    if (rc == DBE_INDEX_EMPTY || rc == DBE_END_OF_INDEX) rc = 0;
    const uint32_t urc = KesUnlockIx4File(p.by_name.get());
    return rc != 0 ? rc : urc;
  }

  // The files hold exactly `records` records, each keyed once.
  void ExpectExact(uint32_t records) {
    Party p = Join();
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(KesLockIx4File(p.by_name.get(), LOCK_SHARED, kWait), 0u);
    EXPECT_EQ(p.dcb->header.recordCount, records);
    EXPECT_EQ(p.by_name->header.keyCount, records);
    kes::IndexCheckResult check;
    EXPECT_EQ(kes::VerifyIndex(p.by_name.get(), &check), 0u);
    EXPECT_TRUE(check.ok()) << check.Describe();
    EXPECT_EQ(KesUnlockIx4File(p.by_name.get()), 0u);
    EXPECT_EQ(Leave(p), 0);
  }

  // Tries a shared lock without waiting until it is refused, which it is
  // once a writer waits for the index (the range itself is free for
  // readers all along). False when that never happens within kStarved.
  static bool WaitUntilWriterQueued(Party& reader) {
    const auto give_up = std::chrono::steady_clock::now() + kStarved;
    while (std::chrono::steady_clock::now() < give_up) {
      const uint32_t rc = KesLockIx4File(reader.by_name.get(), LOCK_SHARED, 0);
      if (rc == KES_ERROR_LOCK_VIOLATION) return true;
      if (rc != 0 || KesUnlockIx4File(reader.by_name.get()) != 0) return false;
      std::this_thread::yield();
    }
    return false;
  }

  std::unique_ptr<TempDir> dir_;
  std::string data_, name_, city_;
};

// A reader holds the index; a writer starts waiting; a second reader, which
// could share the index with the first, is turned away, and the writer gets
// the index as soon as the first reader leaves.
TEST_F(WriterTurnTest, NewReaderQueuesBehindWaitingWriterThread) {
  Party first = Join(), second = Join(), writer = Join();
  ASSERT_TRUE(first.ok() && second.ok() && writer.ok());
  ASSERT_EQ(KesLockIx4File(first.by_name.get(), LOCK_SHARED, kWait), 0u);
  // Without a writer, readers share.
  ASSERT_EQ(KesLockIx4File(second.by_name.get(), LOCK_SHARED, 0), 0u);
  ASSERT_EQ(KesUnlockIx4File(second.by_name.get()), 0u);
  std::atomic<uint32_t> writer_rc{1};
  std::thread w([&] { writer_rc = AddOne(writer, 0, 0); });
  EXPECT_TRUE(WaitUntilWriterQueued(second));
  // The same with a timeout: polled, still refused.
  const uint32_t timed = KesLockIx4File(second.by_name.get(), LOCK_SHARED, 5);
  EXPECT_EQ(timed, KES_ERROR_LOCK_VIOLATION);
  if (timed == 0) {
    EXPECT_EQ(KesUnlockIx4File(second.by_name.get()), 0u);
  }
  ASSERT_EQ(KesUnlockIx4File(first.by_name.get()), 0u);
  w.join();
  EXPECT_EQ(writer_rc.load(), 0u);
  // The writer has left: the second reader sees its record.
  ASSERT_EQ(KesLockIx4File(second.by_name.get(), LOCK_SHARED, 0), 0u);
  EXPECT_EQ(second.by_name->header.keyCount, 1u);
  ASSERT_EQ(KesUnlockIx4File(second.by_name.get()), 0u);
  for (Party* p : {&first, &second, &writer}) EXPECT_EQ(Leave(*p), 0);
}

// The same with the writer in another process.
TEST_F(WriterTurnTest, NewReaderQueuesBehindWaitingWriterProcess) {
  Party first = Join(), second = Join();
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(KesLockIx4File(first.by_name.get(), LOCK_SHARED, kWait), 0u);
  Channel ch;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Party writer = Join();
    if (!writer.ok()) _exit(2);
    ch.TellParent('r');
    if (AddOne(writer, 0, 0) != 0) _exit(3);
    ch.TellParent('w');
    _exit(Leave(writer) == 0 ? 0 : 4);
  }
  ASSERT_EQ(ch.FromChild(), 'r');
  EXPECT_TRUE(WaitUntilWriterQueued(second));
  ASSERT_EQ(KesUnlockIx4File(first.by_name.get()), 0u);
  EXPECT_EQ(ch.FromChild(), 'w');
  EXPECT_EQ(Reap(pid), 0);
  for (Party* p : {&first, &second}) EXPECT_EQ(Leave(*p), 0);
  ExpectExact(1);
}

// Counts shared between the runner and its parties (threads or processes:
// it lives in shared memory).
struct RunState {
  RunState() { EXPECT_EQ(pipe(done_pipe), 0); }
  ~RunState() {
    close(done_pipe[0]);
    close(done_pipe[1]);
  }
  int done_pipe[2];
  std::atomic<uint32_t> writers_done{0};
  std::atomic<uint32_t> stop_readers{0};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> added{0};
};

// How long the writers of a race wait for a lock: without a timeout (in
// the kernel) or with one far longer than the run (polled with back-off).
constexpr uint32_t kWriterTimeouts[] = {kWait, 600000};

// 8 writers each add `per_writer` records under the data header and index
// locks, waiting up to `timeout`, while 2 readers take the index shared
// back to back until the writers are through. `spawn` starts a party; `join` waits
// for all of them and returns the failures. Returns the seconds the writers
// took, or a negative figure when they were starved.
// Writers are numbered from `first_writer` (their records' names differ).
double RaceReadersAndWriters(RunState* state, uint32_t first_writer, uint32_t per_writer,
                             uint32_t timeout,
                             const std::function<void(std::function<int()>)>& spawn,
                             const std::function<int()>& join,
                             const std::function<Party()>& party) {
  constexpr uint32_t kWriters = 8, kReaders = 2;
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t w = 0; w < kWriters; ++w) {
    spawn([state, w = first_writer + w, per_writer, timeout, &party] {
      Party p = party();
      if (!p.ok()) return 2;
      for (uint32_t n = 0; n < per_writer; ++n) {
        if (uint32_t rc = WriterTurnTest::AddOne(p, w, n, timeout); rc != 0) {
          std::fprintf(stderr, "writer %u record %u: %u\n", w, n, rc);
          return 3;
        }
        state->added.fetch_add(1);
      }
      state->writers_done.fetch_add(1);
      const char done = 'd';
      (void)!write(state->done_pipe[1], &done, 1);
      return WriterTurnTest::Leave(p) == 0 ? 0 : 4;
    });
  }
  for (uint32_t r = 0; r < kReaders; ++r) {
    spawn([state, &party] {
      Party p = party();
      if (!p.ok()) return 2;
      while (state->writers_done.load() < kWriters && state->stop_readers.load() == 0) {
        if (WriterTurnTest::ReadOne(p) != 0) return 3;
        state->reads.fetch_add(1);
      }
      return WriterTurnTest::Leave(p) == 0 ? 0 : 4;
    });
  }
  // Each writer reports on the pipe when it is through; the wait for all
  // of them is bounded, and past the bound the readers are stopped so that
  // the writers can finish.
  bool starved = false;
  for (uint32_t done = 0; done < kWriters;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        start + kStarved - std::chrono::steady_clock::now());
    struct pollfd pfd = {state->done_pipe[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
      starved = true;
      state->stop_readers.store(1);
      break;
    }
    char c;
    if (read(state->done_pipe[0], &c, 1) == 1) ++done;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(join(), 0);
  return starved ? -seconds : seconds;
}

TEST_F(WriterTurnTest, ReadersBackToBackDoNotStarveWriterThreads) {
  constexpr uint32_t kPerWriter = 200;
  uint32_t runs = 0;
  for (uint32_t timeout : kWriterTimeouts) {
    SCOPED_TRACE(timeout);
    RunState state;
    std::vector<std::thread> threads;
    std::mutex mu;
    int failures = 0;
    auto spawn = [&](std::function<int()> body) {
      threads.emplace_back([&mu, &failures, body] {
        const int rc = body();
        std::lock_guard<std::mutex> lock(mu);
        failures += rc != 0;
      });
    };
    auto join = [&] {
      for (std::thread& t : threads) t.join();
      return failures;
    };
    const double seconds = RaceReadersAndWriters(&state, runs * 8, kPerWriter, timeout, spawn, join,
                                                 [this] { return Join(); });
    std::printf("threads, timeout %u: %llu of 8 x %u records beside 2 readers (%llu reads): %.2f s\n",
                timeout, static_cast<unsigned long long>(state.added.load()), kPerWriter,
                static_cast<unsigned long long>(state.reads.load()),
                seconds < 0 ? -seconds : seconds);
    std::fflush(stdout);
    EXPECT_GT(seconds, 0) << "the writers made no progress while the readers took turns";
    ++runs;
    ExpectExact(runs * 8 * kPerWriter);
  }
}

TEST_F(WriterTurnTest, ReadersBackToBackDoNotStarveWriterProcesses) {
  constexpr uint32_t kPerWriter = 100;
  uint32_t runs = 0;
  for (uint32_t timeout : kWriterTimeouts) {
    SCOPED_TRACE(timeout);
    auto* state = static_cast<RunState*>(mmap(nullptr, sizeof(RunState), PROT_READ | PROT_WRITE,
                                              MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(state, MAP_FAILED);
    new (state) RunState;
    std::vector<pid_t> pids;
    auto spawn = [&](std::function<int()> body) {
      const pid_t pid = fork();
      if (pid == 0) _exit(body());
      pids.push_back(pid);
    };
    auto join = [&] {
      int failures = 0;
      for (pid_t pid : pids) failures += Reap(pid) != 0;
      return failures;
    };
    const double seconds = RaceReadersAndWriters(state, runs * 8, kPerWriter, timeout, spawn, join,
                                                 [this] { return Join(); });
    std::printf("processes, timeout %u: %llu of 8 x %u records beside 2 readers (%llu reads): "
                "%.2f s\n",
                timeout, static_cast<unsigned long long>(state->added.load()), kPerWriter,
                static_cast<unsigned long long>(state->reads.load()),
                seconds < 0 ? -seconds : seconds);
    std::fflush(stdout);
    EXPECT_GT(seconds, 0) << "the writers made no progress while the readers took turns";
    state->~RunState();
    munmap(state, sizeof(RunState));
    ++runs;
    ExpectExact(runs * 8 * kPerWriter);
  }
}

}  // namespace
