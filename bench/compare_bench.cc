// compare_bench: the same workloads on kesdb32, SQLite and LMDB, one after
// the other in one run, on the same generated data, with the cost of the
// system calls underneath measured beside them. reindex_bench times the
// rebuild alone, in more detail.
//
// Usage: compare_bench [--quick] [--n RECORDS] [--dir WORK_DIR] [--out RESULT_DIR]
//                      [--only W4,...] [--cache-mib M]
//   --quick  100,000 records instead of 1,000,000
//   --n      RECORDS records (a multiple of 400)
//   --cache-mib  kesdb32's node cache and record cache, M MiB each (0 turns
//            them off; by default the library's defaults stay)
//   --only   runs only the workloads named (W1 to W6, comma-separated); the
//            inserts that make the data still run, unreported, when a later
//            workload needs them
//   --dir    where the files are made (default /tmp); removed at the end
//   --out    where results.md and results.json go (default ./bench-results)
//
// The table: NAME C(10), CITY C(20), AMOUNT N(10,2), ID a 4-byte integer.
// Names are pseudo-random and distinct (fixed seed); one index on NAME, node
// size 2560. Workloads:
//   W1 insert N records one at a time, the index kept up to date
//   W2 N random point lookups by name, fetching the record
//   W3 the whole table in name order, fetching every record
//   W4 build the name index from the data (kesdb32: default budget and
//      64 MiB; SQLite: CREATE INDEX with its default and a 64 MiB cache)
//   W5 N/10 random updates that change the name
//   W6 4 processes inserting N records together in batches of 100, each
//      batch durable when it ends (kesdb32: under the engine's locks;
//      SQLite: WAL, synchronous=FULL, one transaction per batch; LMDB: one
//      write transaction per batch)
// kesdb32 runs in three modes: no scope (each call on its own), lock scope
// (every 10,000 calls inside one lock of the data file and the index:
// exclusive for writes, shared for reads; each scope's last unlock writes
// the headers and syncs) and deny-write (files opened denying writers to
// others, no locks), each with every library variable at its default. W1
// and W5 run in a fourth mode, write-back: one exclusive scope around the
// whole workload with VAR_WRITE_BACK set, so that index nodes reach the
// file once, at its end.
//
// SQLite: one transaction around each bulk workload, reads inside one read
// transaction, prepared statements, the default page cache, the default
// journal and synchronous=FULL. LMDB: one write transaction around each bulk
// workload, reads in one read transaction, default (durable) commits.
//
// Every workload runs in a process of its own, so that its peak resident
// set is its own (getrusage of the child). kesdb32's file system calls are
// counted by the library (KesGetIoStats). The floor (pread and pwrite of a
// node, a lock/unlock pair, memcpy of a node, fdatasync after a node write,
// fstat) is measured with direct system calls in the same run, and for each
// kesdb32 row the calls per operation are multiplied by it: the time the
// calls alone would take. Not part of the test suite.
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "kesdb32.h"

namespace {

// --- Parameters ------------------------------------------------------------

constexpr uint32_t kNodeSize = 2560;
constexpr uint32_t kBatch = 100;         // records per W6 batch
constexpr uint32_t kScopeCalls = 10000;  // calls per lock scope (lock-scope mode)
constexpr int kWriters = 4;
constexpr uint64_t kSeed = 0x6b657364623332ull;  // "kesdb32"

// Record layout: deletion mark, NAME C(10), CITY C(20), AMOUNT N(10,2), ID.
constexpr uint32_t kNameOffset = 1, kNameLength = 10;
constexpr uint32_t kCityOffset = 11, kCityLength = 20;
constexpr uint32_t kAmountOffset = 31, kAmountLength = 10;
constexpr uint32_t kIdOffset = 41;
constexpr uint32_t kRecordLength = 45;

[[noreturn]] void Die(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "compare_bench: ");
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  va_end(args);
  std::_Exit(1);
}

void Check(uint32_t rc, const char* what) {
  if (rc != 0) Die("%s failed with %u (%s)", what, rc, KesErrorName(rc));
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// --- The data: every value a pure function of the record's index -----------

uint64_t SplitMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A bijection of the 32-bit numbers, so that names built from it are
// distinct.
uint32_t Mix32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

// Name `i`: three random letters, then seven that spell Mix32(i) in base 26
// (26^7 > 2^32), so that no two indexes share a name. "Kqzabcdefg".
void NameOf(uint32_t i, char* out) {
  uint64_t r = SplitMix(kSeed ^ i);
  for (int d = 0; d < 3; ++d) {
    out[d] = static_cast<char>('a' + r % 26);
    r /= 26;
  }
  uint32_t u = Mix32(i ^ static_cast<uint32_t>(kSeed));
  for (int d = 9; d >= 3; --d) {
    out[d] = static_cast<char>('a' + u % 26);
    u /= 26;
  }
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
}

const char* const kCities[] = {"Amsterdam", "Berlin",    "Chicago", "Dublin",
                               "Edinburgh", "Frankfurt", "Geneva",  "Helsinki",
                               "Istanbul",  "Jakarta",   "Kyoto",   "Lisbon",
                               "Montreal",  "Nairobi",   "Oslo",    "Porto Alegre"};

const char* CityOf(uint32_t i) { return kCities[SplitMix(kSeed + 7 * i) % 16]; }

// Amount in cents, 0.00 .. 99,999.99.
uint32_t CentsOf(uint32_t i) { return static_cast<uint32_t>(SplitMix(kSeed + 13 * i) % 10000000); }

// The data-file image of record `i` carrying `name`.
void RecordOf(uint32_t i, const char* name, uint8_t* rec) {
  std::memset(rec, ' ', kRecordLength);
  std::memcpy(rec + kNameOffset, name, kNameLength);
  const char* city = CityOf(i);
  std::memcpy(rec + kCityOffset, city, std::strlen(city));
  char amount[32];  // "%7u.%02u" of cents below 10^7 fills kAmountLength exactly
  uint32_t cents = CentsOf(i);
  std::snprintf(amount, sizeof amount, "%7u.%02u", cents / 100, cents % 100);
  std::memcpy(rec + kAmountOffset, amount, kAmountLength);
  const uint32_t id = i + 1;
  std::memcpy(rec + kIdOffset, &id, 4);
}

// The j-th element of a fixed permutation of 0..n-1: j * m + c mod n with m
// prime to n.
struct Permutation {
  uint64_t n, m, c;
  Permutation(uint32_t count, uint64_t salt) : n(count), c(SplitMix(salt) % count) {
    m = (SplitMix(salt + 1) % count) | 1;
    while (std::gcd(m, n) != 1) m += 2;
  }
  uint32_t operator()(uint64_t j) const { return static_cast<uint32_t>((j * m + c) % n); }
};

// --- Results -----------------------------------------------------------------

enum IoSlot { kReads, kWrites, kLocks, kSyncs, kSizes, kSeeks, kOpens, kCloses, kOther, kSlots };

struct Result {
  double seconds = 0;
  uint64_t ops = 0;
  uint64_t io[kSlots] = {};
  int64_t rss_kib = 0;
  int ok = 0;
};

void ReadIo(uint64_t* io) {
  KesIoStats s;
  Check(KesGetIoStats(&s, 0), "KesGetIoStats");
  const uint64_t v[kSlots] = {s.reads, s.writes, s.locks,  s.syncs, s.sizes,
                              s.seeks, s.opens,  s.closes, s.other};
  std::memcpy(io, v, sizeof v);
}

// Times `body` from its start to its end; the I/O counters over the same
// span.
struct Timer {
  double t0;
  uint64_t io0[kSlots];
  Timer() {
    ReadIo(io0);
    t0 = Now();
  }
  Result Stop(uint64_t ops) {
    Result r;
    r.seconds = Now() - t0;
    uint64_t io1[kSlots];
    ReadIo(io1);
    for (int k = 0; k < kSlots; ++k) r.io[k] = io1[k] - io0[k];
    r.ops = ops;
    r.ok = 1;
    return r;
  }
};

// Runs `work` in a child process and returns its result with the child's
// peak resident set.
// Writes what earlier workloads left dirty in the page cache, so that the
// kernel's write-back of one workload's files does not slow the next.
void Settle() { ::sync(); }

Result InChild(const std::function<Result()>& work) {
  Settle();
  std::fflush(nullptr);
  int fds[2];
  if (pipe(fds) != 0) Die("pipe");
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    close(fds[0]);
    Result r = work();
    if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) std::_Exit(2);
    std::_Exit(0);
  }
  close(fds[1]);
  Result r;
  ssize_t got = read(fds[0], &r, sizeof r);
  close(fds[0]);
  int status = 0;
  rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) Die("wait4");
  if (got != static_cast<ssize_t>(sizeof r) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("a workload process failed");
  }
  r.rss_kib = std::max<int64_t>(r.rss_kib, ru.ru_maxrss);
  return r;
}

// Runs `writer(w)` in kWriters processes started together; the wall time
// from the start signal to the last exit, the sum of their I/O counts and
// the largest peak resident set.
Result Writers(uint64_t ops, const std::function<void(int, uint64_t* io)>& writer) {
  std::fflush(nullptr);
  int go[2];
  if (pipe(go) != 0) Die("pipe");
  std::vector<std::pair<pid_t, int>> kids;
  for (int w = 0; w < kWriters; ++w) {
    int back[2];
    if (pipe(back) != 0) Die("pipe");
    pid_t pid = fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      close(go[1]);
      close(back[0]);
      char c;
      if (read(go[0], &c, 1) != 1) std::_Exit(2);
      uint64_t io[kSlots] = {};
      writer(w, io);
      if (write(back[1], io, sizeof io) != static_cast<ssize_t>(sizeof io)) std::_Exit(2);
      std::_Exit(0);
    }
    close(back[1]);
    kids.emplace_back(pid, back[0]);
  }
  close(go[0]);
  const double t0 = Now();
  const char start[kWriters] = {};
  if (write(go[1], start, sizeof start) != static_cast<ssize_t>(sizeof start)) Die("start");
  close(go[1]);
  Result r;
  for (auto [pid, fd] : kids) {
    uint64_t io[kSlots] = {};
    ssize_t got = read(fd, io, sizeof io);
    close(fd);
    int status = 0;
    rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) Die("wait4");
    if (got != static_cast<ssize_t>(sizeof io) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      Die("a writer process failed");
    }
    for (int k = 0; k < kSlots; ++k) r.io[k] += io[k];
    r.rss_kib = std::max<int64_t>(r.rss_kib, ru.ru_maxrss);
  }
  r.seconds = Now() - t0;
  r.ops = ops;
  r.ok = 1;
  return r;
}

// --- kesdb32 -----------------------------------------------------------------

enum class KesMode { kNoScope, kLockScope, kDenyWrite, kWriteBack };

const char* ModeName(KesMode m) {
  switch (m) {
    case KesMode::kNoScope:
      return "no scope";
    case KesMode::kLockScope:
      return "lock scope";
    case KesMode::kDenyWrite:
      return "deny-write";
    case KesMode::kWriteBack:
      return "write-back";
  }
  return "?";
}

struct KesFiles {
  std::string data, index, work;
};

class KesTable {
 public:
  KesTable(const KesFiles& files, KesMode mode) : files_(files), mode_(mode) {
    // The other modes keep the library's setting, whatever its default.
    if (mode == KesMode::kWriteBack) {
      uint32_t write_back = 1;
      Check(KesSetVar(&write_back, VAR_WRITE_BACK), "KesSetVar");
    }
    const uint32_t open_mode = mode == KesMode::kDenyWrite ? 0x22 : 0x42;
    dcb_storage_.assign(KES_DCB_SIZE(4) / 8 + 1, 0);
    dcb_ = reinterpret_cast<DataControlBlock*>(dcb_storage_.data());
    dcb_->fieldCount = 4;
    dcb_->fileName = files_.data.c_str();
    dcb_->openMode = open_mode;
    Check(KesDataOpenFile(dcb_, 0), "KesDataOpenFile");
    icb_storage_.assign(KES_ICB_SIZE(kNodeSize) / 8 + 1, 0);
    icb_ = reinterpret_cast<IndexControlBlock*>(icb_storage_.data());
    icb_->dataFile = dcb_;
    icb_->fileName = files_.index.c_str();
    icb_->openMode = open_mode;
    icb_->header.nodeSize = kNodeSize;
    Check(KesIx4OpenFile(icb_, 0), "KesIx4OpenFile");
  }

  // Closes both files (the index header and the data header are written).
  void Close() {
    Check(KesIx4CloseFile(icb_), "KesIx4CloseFile");
    Check(KesDataCloseFile(dcb_), "KesDataCloseFile");
  }

  // Makes empty files: the data file and an index on NAME.
  static void Create(const KesFiles& files) {
    ::unlink(files.data.c_str());
    ::unlink(files.index.c_str());
    FieldDescriptor fields[4] = {};
    const struct {
      const char* name;
      char type;
      uint8_t length, decimals;
    } kFields[] = {
        {"NAME", 'C', 10, 0}, {"CITY", 'C', 20, 0}, {"AMOUNT", 'N', 10, 2}, {"ID", '5', 4, 0}};
    for (int f = 0; f < 4; ++f) {
      std::strncpy(fields[f].name, kFields[f].name, 10);
      fields[f].type = static_cast<uint8_t>(kFields[f].type);
      fields[f].length = kFields[f].length;
      fields[f].decimals = kFields[f].decimals;
    }
    Check(KesDataCreateFile(0x03, 4, fields, files.data.c_str(), 0, nullptr), "KesDataCreateFile");
    CreateIndex(files);
  }

  static void CreateIndex(const KesFiles& files) {
    ::unlink(files.index.c_str());
    std::vector<uint64_t> storage(KES_DCB_SIZE(4) / 8 + 1, 0);
    auto* dcb = reinterpret_cast<DataControlBlock*>(storage.data());
    dcb->fieldCount = 4;
    dcb->fileName = files.data.c_str();
    dcb->openMode = 0x42;
    Check(KesDataOpenFile(dcb, 0), "KesDataOpenFile");
    char expression[] = "NAME";
    Check(KesIx4CreateFile(kNodeSize, KEYTYPE_BYTES, 0, 0, nullptr, expression, dcb,
                           files.index.c_str(), nullptr, 0, nullptr),
          "KesIx4CreateFile");
    Check(KesDataCloseFile(dcb), "KesDataCloseFile");
  }

  // Lock scopes: every kScopeCalls calls, the scope ends and a new one
  // begins (write-back: one scope for the whole workload).
  void Begin(bool write) {
    if (mode_ != KesMode::kLockScope && mode_ != KesMode::kWriteBack) return;
    std::memset(locks_, 0, sizeof locks_);
    locks_[0].index = icb_;
    locks_[0].packFlags = PACK_WITH_DATA_FILE;  // the whole data file with the index
    locks_[0].keyBuffer = reinterpret_cast<void*>(uintptr_t{write ? 0u : LOCK_SHARED});
    uint32_t failing = 0;
    Check(KesLockEx(&locks_[0], &failing, 0xFFFFFFFFu), "KesLockEx");
  }
  void End() {
    if (mode_ != KesMode::kLockScope && mode_ != KesMode::kWriteBack) return;
    uint32_t failing = 0;
    Check(KesUnlockEx(&locks_[0], &failing), "KesUnlockEx");
  }
  // True when a new scope began.
  bool Step(uint64_t done, bool write) {
    if (mode_ != KesMode::kLockScope || done % kScopeCalls != 0) return false;
    End();
    Begin(write);
    return true;
  }

  DataControlBlock* dcb() { return dcb_; }
  IndexControlBlock* icb() { return icb_; }
  const KesFiles& files() const { return files_; }

 private:
  KesFiles files_;
  KesMode mode_;
  std::vector<uint64_t> dcb_storage_, icb_storage_;
  DataControlBlock* dcb_ = nullptr;
  IndexControlBlock* icb_ = nullptr;
  AccessPack locks_[1];
};

Result KesInsert(const KesFiles& files, KesMode mode, uint32_t n) {
  KesTable::Create(files);
  KesTable t(files, mode);
  uint8_t rec[kRecordLength + 1];
  char name[kNameLength];
  uint8_t key[IX4_MAX_KEY_LENGTH + 4];
  Timer timer;
  t.Begin(true);
  for (uint32_t i = 0; i < n; ++i) {
    if (i != 0) t.Step(i, true);
    NameOf(i, name);
    RecordOf(i, name, rec);
    uint32_t recno = 0, status = 0;
    Check(KesIx4Insert(t.icb(), key, &recno, rec, &status), "KesIx4Insert");
    if (recno != i + 1) Die("insert gave record %u for %u", recno, i + 1);
  }
  t.End();
  t.Close();
  return timer.Stop(n);
}

Result KesLookup(const KesFiles& files, KesMode mode, uint32_t n) {
  KesTable t(files, mode);
  const Permutation order(n, kSeed + 2);
  uint8_t rec[kRecordLength + 1];
  uint8_t key[IX4_MAX_KEY_LENGTH + 4] = {};
  Timer timer;
  t.Begin(false);
  for (uint32_t j = 0; j < n; ++j) {
    if (j != 0) t.Step(j, false);
    const uint32_t i = order(j);
    NameOf(i, reinterpret_cast<char*>(key));
    uint32_t recno = 0;
    Check(KesIx4GetEqual(t.icb(), key, &recno, rec), "KesIx4GetEqual");
    if (recno != i + 1 || std::memcmp(rec + kNameOffset, key, kNameLength) != 0) {
      Die("lookup of %u found record %u", i + 1, recno);
    }
  }
  t.End();
  Result r = timer.Stop(n);
  t.Close();
  return r;
}

Result KesScan(const KesFiles& files, KesMode mode, uint32_t n) {
  KesTable t(files, mode);
  uint8_t rec[kRecordLength + 1];
  uint8_t key[IX4_MAX_KEY_LENGTH + 4] = {};
  uint8_t previous[kNameLength] = {};
  Timer timer;
  t.Begin(false);
  uint32_t recno = 0;
  uint32_t rc = KesIx4GetFirst(t.icb(), key, &recno, rec);
  uint64_t count = 0;
  while (rc == 0) {
    if (count != 0 && std::memcmp(previous, key, kNameLength) >= 0) Die("scan out of order");
    std::memcpy(previous, key, kNameLength);
    ++count;
    // A new lock scope re-reads the index header, which ends the walk's
    // position: the first step in it finds the last key again.
    const bool new_scope = t.Step(count, false);
    if (new_scope) t.icb()->flags |= INDEX_RESEEK;
    rc = KesIx4GetNext(t.icb(), key, &recno, rec);
    t.icb()->flags &= ~INDEX_RESEEK;
  }
  if (rc != DBE_END_OF_INDEX) Check(rc, "KesIx4GetNext");
  t.End();
  Result r = timer.Stop(count);
  if (count != n) Die("scan saw %llu records of %u", static_cast<unsigned long long>(count), n);
  t.Close();
  return r;
}

Result KesRebuild(const KesFiles& files, KesMode mode, uint32_t n, bool big_budget) {
  if (big_budget) {
    // KesSetVar hands back the previous value: a fresh word for each.
    uint32_t limit = 64u << 20, alloc_limit = 64u << 20;
    Check(KesSetVar(&limit, VAR_REINDEX_MEMORY_LIMIT), "KesSetVar");
    Check(KesSetVar(&alloc_limit, VAR_ALLOC_LIMIT), "KesSetVar");
  }
  KesTable::CreateIndex(files);
  KesTable t(files, mode);
  char key_out[IX4_MAX_KEY_LENGTH + 4];
  uint32_t record_out = 0;
  Timer timer;
  t.Begin(true);
  Check(KesFuncIx4Reindex(t.icb(), files.work.c_str(), 0, key_out, &record_out),
        "KesFuncIx4Reindex");
  t.End();
  const uint32_t keys = t.icb()->header.keyCount;
  t.Close();
  Result r = timer.Stop(n);
  if (keys != n) Die("rebuild made %u keys of %u", keys, n);
  return r;
}

Result KesUpdate(const KesFiles& files, KesMode mode, uint32_t n) {
  KesTable t(files, mode);
  const uint32_t updates = n / 10;
  const Permutation order(n, kSeed + 3);
  uint8_t rec[kRecordLength + 1];
  char name[kNameLength];
  uint8_t key[IX4_MAX_KEY_LENGTH + 4];
  Timer timer;
  t.Begin(true);
  for (uint32_t j = 0; j < updates; ++j) {
    if (j != 0) t.Step(j, true);
    const uint32_t i = order(j);
    NameOf(n + j, name);  // a name no record has had
    RecordOf(i, name, rec);
    uint32_t status = 0;
    Check(KesIx4Update(t.icb(), key, i + 1, rec, &status), "KesIx4Update");
  }
  t.End();
  t.Close();
  return timer.Stop(updates);
}

// W6: kWriters processes, each opening the files itself and adding n /
// kWriters records in batches of kBatch, each batch inside one exclusive
// lock of the data file and the index; the last unlock of each writes the
// headers and syncs the files.
Result KesWriters(const KesFiles& files, uint32_t n) {
  KesTable::Create(files);
  const uint32_t per_writer = n / kWriters;
  Result r = Writers(uint64_t{per_writer} * kWriters, [&](int w, uint64_t* io) {
    uint64_t io0[kSlots];
    ReadIo(io0);
    KesTable t(files, KesMode::kLockScope);
    uint8_t rec[kRecordLength + 1];
    char name[kNameLength];
    uint8_t key[IX4_MAX_KEY_LENGTH + 4];
    for (uint32_t b = 0; b < per_writer; b += kBatch) {
      t.Begin(true);
      for (uint32_t k = b; k < std::min(per_writer, b + kBatch); ++k) {
        const uint32_t i = static_cast<uint32_t>(w) * per_writer + k;
        NameOf(i, name);
        RecordOf(i, name, rec);
        uint32_t recno = 0, status = 0;
        Check(KesIx4Insert(t.icb(), key, &recno, rec, &status), "KesIx4Insert");
      }
      t.End();
    }
    // A shared index is closed under its lock: the close writes the header,
    // which must not be a stale one over another writer's keys.
    t.Begin(true);
    t.Close();
    uint64_t io1[kSlots];
    ReadIo(io1);
    for (int k = 0; k < kSlots; ++k) io[k] = io1[k] - io0[k];
  });
  // Every record present once, keyed once.
  KesTable t(files, KesMode::kNoScope);
  if (t.dcb()->header.recordCount != r.ops || t.icb()->header.keyCount != r.ops) {
    Die("4 writers left %u records and %u keys of %llu", t.dcb()->header.recordCount,
        t.icb()->header.keyCount, static_cast<unsigned long long>(r.ops));
  }
  t.Close();
  return r;
}

// --- SQLite --------------------------------------------------------------------

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    Die("sqlite: %s: %s", sql, error);
  }
}

sqlite3* SqliteOpen(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("sqlite open %s", path.c_str());
  // Before the first statement: four writers opening a WAL database at once
  // may find it busy for a moment.
  sqlite3_busy_timeout(db, 600000);
  Exec(db, "PRAGMA synchronous=FULL");
  return db;
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    Die("sqlite prepare %s: %s", sql, sqlite3_errmsg(db));
  }
  return s;
}

void StepDone(sqlite3* db, sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_DONE) Die("sqlite step: %s", sqlite3_errmsg(db));
  sqlite3_reset(s);
}

void SqliteCreate(const std::string& path, bool wal) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  sqlite3* db = SqliteOpen(path);
  if (wal) Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db,
       "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT NOT NULL, "
       "amount REAL NOT NULL); CREATE INDEX t_name ON t(name)");
  sqlite3_close(db);
}

void BindRecord(sqlite3_stmt* s, uint32_t i, const char* name) {
  sqlite3_bind_int(s, 1, static_cast<int>(i + 1));
  sqlite3_bind_text(s, 2, name, kNameLength, SQLITE_STATIC);
  sqlite3_bind_text(s, 3, CityOf(i), -1, SQLITE_STATIC);
  sqlite3_bind_double(s, 4, CentsOf(i) / 100.0);
}

// Ends the transaction and begins the next every `commit_every` calls (0:
// one transaction for the whole workload): SQLite made durable as often as
// kesdb32's lock scopes are.
void CommitEvery(sqlite3* db, uint32_t done, uint32_t commit_every) {
  if (commit_every != 0 && done % commit_every == 0) {
    Exec(db, "COMMIT");
    Exec(db, "BEGIN");
  }
}

Result SqliteInsert(const std::string& path, uint32_t n, uint32_t commit_every) {
  SqliteCreate(path, false);
  sqlite3* db = SqliteOpen(path);
  sqlite3_stmt* ins = Prepare(db, "INSERT INTO t VALUES(?,?,?,?)");
  char name[kNameLength];
  Timer timer;
  Exec(db, "BEGIN");
  for (uint32_t i = 0; i < n; ++i) {
    NameOf(i, name);
    BindRecord(ins, i, name);
    StepDone(db, ins);
    CommitEvery(db, i + 1, commit_every);
  }
  Exec(db, "COMMIT");
  Result r = timer.Stop(n);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return r;
}

// Copies a result row out, as a fetched record would be.
void FetchRow(sqlite3_stmt* s, uint8_t* rec) {
  const int id = sqlite3_column_int(s, 0);
  const unsigned char* name = sqlite3_column_text(s, 1);
  const unsigned char* city = sqlite3_column_text(s, 2);
  const double amount = sqlite3_column_double(s, 3);
  std::memcpy(rec + kNameOffset, name, kNameLength);
  std::memcpy(rec + kCityOffset, city,
              std::min<size_t>(kCityLength, std::strlen((const char*)city)));
  std::memcpy(rec + kIdOffset, &id, 4);
  std::memcpy(rec + kAmountOffset, &amount, sizeof amount);
}

Result SqliteLookup(const std::string& path, uint32_t n) {
  sqlite3* db = SqliteOpen(path);
  sqlite3_stmt* q = Prepare(db, "SELECT id, name, city, amount FROM t WHERE name = ?");
  const Permutation order(n, kSeed + 2);
  char name[kNameLength];
  uint8_t rec[64];
  Timer timer;
  Exec(db, "BEGIN");
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t i = order(j);
    NameOf(i, name);
    sqlite3_bind_text(q, 1, name, kNameLength, SQLITE_STATIC);
    if (sqlite3_step(q) != SQLITE_ROW) Die("sqlite lookup of %u found nothing", i + 1);
    FetchRow(q, rec);
    if (sqlite3_column_int(q, 0) != static_cast<int>(i + 1)) Die("sqlite lookup wrong row");
    sqlite3_reset(q);
  }
  Exec(db, "COMMIT");
  Result r = timer.Stop(n);
  sqlite3_finalize(q);
  sqlite3_close(db);
  return r;
}

Result SqliteScan(const std::string& path, uint32_t n) {
  sqlite3* db = SqliteOpen(path);
  sqlite3_stmt* q =
      Prepare(db, "SELECT id, name, city, amount FROM t INDEXED BY t_name ORDER BY name");
  uint8_t rec[64];
  uint64_t count = 0;
  Timer timer;
  Exec(db, "BEGIN");
  while (sqlite3_step(q) == SQLITE_ROW) {
    FetchRow(q, rec);
    ++count;
  }
  Exec(db, "COMMIT");
  Result r = timer.Stop(count);
  if (count != n) Die("sqlite scan saw %llu rows", static_cast<unsigned long long>(count));
  sqlite3_finalize(q);
  sqlite3_close(db);
  return r;
}

Result SqliteRebuild(const std::string& path, uint32_t n, bool big_cache) {
  sqlite3* db = SqliteOpen(path);
  if (big_cache) Exec(db, "PRAGMA cache_size=-65536");
  Exec(db, "DROP INDEX t_name");
  Timer timer;
  Exec(db, "CREATE INDEX t_name ON t(name)");
  Result r = timer.Stop(n);
  sqlite3_close(db);
  return r;
}

Result SqliteUpdate(const std::string& path, uint32_t n, uint32_t commit_every) {
  sqlite3* db = SqliteOpen(path);
  sqlite3_stmt* up = Prepare(db, "UPDATE t SET name = ?2 WHERE id = ?1");
  const uint32_t updates = n / 10;
  const Permutation order(n, kSeed + 3);
  char name[kNameLength];
  Timer timer;
  Exec(db, "BEGIN");
  for (uint32_t j = 0; j < updates; ++j) {
    const uint32_t i = order(j);
    NameOf(n + j, name);
    sqlite3_bind_int(up, 1, static_cast<int>(i + 1));
    sqlite3_bind_text(up, 2, name, kNameLength, SQLITE_STATIC);
    StepDone(db, up);
    CommitEvery(db, j + 1, commit_every);
  }
  Exec(db, "COMMIT");
  Result r = timer.Stop(updates);
  sqlite3_finalize(up);
  sqlite3_close(db);
  return r;
}

Result SqliteWriters(const std::string& path, uint32_t n) {
  SqliteCreate(path, true);
  const uint32_t per_writer = n / kWriters;
  return Writers(uint64_t{per_writer} * kWriters, [&](int w, uint64_t*) {
    sqlite3* db = SqliteOpen(path);
    sqlite3_stmt* ins = Prepare(db, "INSERT INTO t VALUES(?,?,?,?)");
    char name[kNameLength];
    for (uint32_t b = 0; b < per_writer; b += kBatch) {
      Exec(db, "BEGIN IMMEDIATE");
      for (uint32_t k = b; k < std::min(per_writer, b + kBatch); ++k) {
        const uint32_t i = static_cast<uint32_t>(w) * per_writer + k;
        NameOf(i, name);
        BindRecord(ins, i, name);
        StepDone(db, ins);
      }
      Exec(db, "COMMIT");
    }
    sqlite3_finalize(ins);
    sqlite3_close(db);
  });
}

// --- LMDB ----------------------------------------------------------------------
//
// Two databases in one environment: "records" maps the ID (integer key) to
// the record's 45 bytes, "names" maps NAME to the ID.

void Mdb(int rc, const char* what) {
  if (rc != MDB_SUCCESS) Die("lmdb %s: %s", what, mdb_strerror(rc));
}

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi records = 0, names = 0;

  explicit Lmdb(const std::string& dir) {
    Mdb(mdb_env_create(&env), "env_create");
    Mdb(mdb_env_set_maxdbs(env, 4), "set_maxdbs");
    Mdb(mdb_env_set_mapsize(env, size_t{16} << 30), "set_mapsize");
    Mdb(mdb_env_open(env, dir.c_str(), 0, 0644), "env_open");
    MDB_txn* txn = nullptr;
    Mdb(mdb_txn_begin(env, nullptr, 0, &txn), "txn_begin");
    Mdb(mdb_dbi_open(txn, "records", MDB_CREATE | MDB_INTEGERKEY, &records), "dbi_open");
    Mdb(mdb_dbi_open(txn, "names", MDB_CREATE, &names), "dbi_open");
    Mdb(mdb_txn_commit(txn), "commit");
  }
  ~Lmdb() { mdb_env_close(env); }

  MDB_txn* Begin(bool read_only) {
    MDB_txn* txn = nullptr;
    Mdb(mdb_txn_begin(env, nullptr, read_only ? MDB_RDONLY : 0, &txn), "txn_begin");
    return txn;
  }

  void Put(MDB_txn* txn, uint32_t i, const char* name) {
    uint8_t rec[kRecordLength];
    RecordOf(i, name, rec);
    uint32_t id = i + 1;
    MDB_val k{sizeof id, &id}, v{kRecordLength, rec};
    Mdb(mdb_put(txn, records, &k, &v, 0), "put record");
    MDB_val nk{kNameLength, const_cast<char*>(name)}, nv{sizeof id, &id};
    Mdb(mdb_put(txn, names, &nk, &nv, 0), "put name");
  }
};

void LmdbCreate(const std::string& dir) {
  for (const char* f : {"/data.mdb", "/lock.mdb"}) ::unlink((dir + f).c_str());
  ::mkdir(dir.c_str(), 0700);
}

Result LmdbInsert(const std::string& dir, uint32_t n) {
  LmdbCreate(dir);
  Lmdb db(dir);
  char name[kNameLength];
  Timer timer;
  MDB_txn* txn = db.Begin(false);
  for (uint32_t i = 0; i < n; ++i) {
    NameOf(i, name);
    db.Put(txn, i, name);
  }
  Mdb(mdb_txn_commit(txn), "commit");
  return timer.Stop(n);
}

Result LmdbLookup(const std::string& dir, uint32_t n) {
  Lmdb db(dir);
  const Permutation order(n, kSeed + 2);
  char name[kNameLength];
  uint8_t rec[kRecordLength];
  Timer timer;
  MDB_txn* txn = db.Begin(true);
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t i = order(j);
    NameOf(i, name);
    MDB_val k{kNameLength, name}, v;
    Mdb(mdb_get(txn, db.names, &k, &v), "get name");
    MDB_val rk{sizeof(uint32_t), v.mv_data}, rv;
    Mdb(mdb_get(txn, db.records, &rk, &rv), "get record");
    std::memcpy(rec, rv.mv_data, kRecordLength);
    uint32_t id;
    std::memcpy(&id, rec + kIdOffset, 4);
    if (id != i + 1) Die("lmdb lookup wrong record");
  }
  mdb_txn_abort(txn);
  return timer.Stop(n);
}

Result LmdbScan(const std::string& dir, uint32_t n) {
  Lmdb db(dir);
  uint8_t rec[kRecordLength];
  uint64_t count = 0;
  Timer timer;
  MDB_txn* txn = db.Begin(true);
  MDB_cursor* cur = nullptr;
  Mdb(mdb_cursor_open(txn, db.names, &cur), "cursor_open");
  MDB_val k, v;
  for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    MDB_val rk{sizeof(uint32_t), v.mv_data}, rv;
    Mdb(mdb_get(txn, db.records, &rk, &rv), "get record");
    std::memcpy(rec, rv.mv_data, kRecordLength);
    ++count;
  }
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  Result r = timer.Stop(count);
  if (count != n) Die("lmdb scan saw %llu", static_cast<unsigned long long>(count));
  return r;
}

// LMDB has no bulk build: the names are put one by one, in record order,
// inside one transaction.
Result LmdbRebuild(const std::string& dir, uint32_t n) {
  Lmdb db(dir);
  MDB_txn* txn = db.Begin(false);
  Mdb(mdb_drop(txn, db.names, 0), "drop");
  Mdb(mdb_txn_commit(txn), "commit");
  Timer timer;
  txn = db.Begin(false);
  MDB_cursor* cur = nullptr;
  Mdb(mdb_cursor_open(txn, db.records, &cur), "cursor_open");
  MDB_val k, v;
  for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    MDB_val nk{kNameLength, static_cast<uint8_t*>(v.mv_data) + kNameOffset}, nv{4, k.mv_data};
    Mdb(mdb_put(txn, db.names, &nk, &nv, 0), "put name");
  }
  mdb_cursor_close(cur);
  Mdb(mdb_txn_commit(txn), "commit");
  return timer.Stop(n);
}

Result LmdbUpdate(const std::string& dir, uint32_t n) {
  Lmdb db(dir);
  const uint32_t updates = n / 10;
  const Permutation order(n, kSeed + 3);
  char name[kNameLength];
  Timer timer;
  MDB_txn* txn = db.Begin(false);
  for (uint32_t j = 0; j < updates; ++j) {
    const uint32_t i = order(j);
    uint32_t id = i + 1;
    MDB_val rk{sizeof id, &id}, rv;
    Mdb(mdb_get(txn, db.records, &rk, &rv), "get record");
    char old_name[kNameLength];
    std::memcpy(old_name, static_cast<uint8_t*>(rv.mv_data) + kNameOffset, kNameLength);
    MDB_val ok{kNameLength, old_name};
    Mdb(mdb_del(txn, db.names, &ok, nullptr), "del name");
    NameOf(n + j, name);
    db.Put(txn, i, name);
  }
  Mdb(mdb_txn_commit(txn), "commit");
  return timer.Stop(updates);
}

Result LmdbWriters(const std::string& dir, uint32_t n) {
  LmdbCreate(dir);
  { Lmdb create(dir); }
  const uint32_t per_writer = n / kWriters;
  return Writers(uint64_t{per_writer} * kWriters, [&](int w, uint64_t*) {
    Lmdb db(dir);
    char name[kNameLength];
    for (uint32_t b = 0; b < per_writer; b += kBatch) {
      MDB_txn* txn = db.Begin(false);
      for (uint32_t k = b; k < std::min(per_writer, b + kBatch); ++k) {
        const uint32_t i = static_cast<uint32_t>(w) * per_writer + k;
        NameOf(i, name);
        db.Put(txn, i, name);
      }
      Mdb(mdb_txn_commit(txn), "commit");
    }
  });
}

// --- The floor -----------------------------------------------------------------

struct Floor {
  double pread_ns, pwrite_ns, lock_pair_ns, memcpy_ns, fdatasync_ns, fstat_ns;
};

template <typename F>
double NsPerCall(uint32_t calls, F f) {
  const double t0 = Now();
  for (uint32_t c = 0; c < calls; ++c) f(c);
  return (Now() - t0) * 1e9 / calls;
}

Floor MeasureFloor(const std::string& dir) {
  const std::string path = dir + "/floor.bin";
  constexpr uint32_t kNodes = 4096;  // 10 MiB: warm in the page cache
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("open %s", path.c_str());
  std::vector<uint8_t> node(kNodeSize, 0x5A);
  for (uint32_t i = 0; i < kNodes; ++i) {
    if (pwrite(fd, node.data(), kNodeSize, off_t{i} * kNodeSize) != kNodeSize) Die("pwrite");
  }
  auto at = [](uint32_t c) { return static_cast<off_t>(SplitMix(c) % kNodes) * kNodeSize; };
  Floor f{};
  f.pread_ns = NsPerCall(200000, [&](uint32_t c) {
    if (pread(fd, node.data(), kNodeSize, at(c)) != kNodeSize) Die("pread");
  });
  f.pwrite_ns = NsPerCall(100000, [&](uint32_t c) {
    if (pwrite(fd, node.data(), kNodeSize, at(c)) != kNodeSize) Die("pwrite");
  });
  f.lock_pair_ns = NsPerCall(200000, [&](uint32_t c) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0x7FFFFFFE - (c % 64);
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) Die("lock");
    fl.l_type = F_UNLCK;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) Die("unlock");
  });
  f.fdatasync_ns = NsPerCall(200, [&](uint32_t c) {
    if (pwrite(fd, node.data(), kNodeSize, at(c)) != kNodeSize) Die("pwrite");
    if (fdatasync(fd) != 0) Die("fdatasync");
  });
  f.fstat_ns = NsPerCall(200000, [&](uint32_t) {
    struct stat st;
    if (fstat(fd, &st) != 0) Die("fstat");
  });
  ::close(fd);
  ::unlink(path.c_str());
  std::vector<uint8_t> source(64u << 20, 1), target(kNodeSize);
  const uint32_t blocks = static_cast<uint32_t>(source.size() / kNodeSize);
  f.memcpy_ns = NsPerCall(2000000, [&](uint32_t c) {
    std::memcpy(target.data(), source.data() + size_t{SplitMix(c) % blocks} * kNodeSize, kNodeSize);
    asm volatile("" : : "r"(target.data()) : "memory");
  });
  return f;
}

// What kesdb32's calls would cost alone: each kind times its floor; calls
// without a floor of their own (size, seek, open, close, other) at fstat's.
double FloorNs(const Result& r, const Floor& f) {
  if (r.ops == 0) return 0;
  const double ops = static_cast<double>(r.ops);
  return (r.io[kReads] * f.pread_ns + r.io[kWrites] * f.pwrite_ns +
          r.io[kLocks] * f.lock_pair_ns / 2 + r.io[kSyncs] * f.fdatasync_ns +
          (r.io[kSizes] + r.io[kSeeks] + r.io[kOpens] + r.io[kCloses] + r.io[kOther]) *
              f.fstat_ns) /
         ops;
}

// --- Report ------------------------------------------------------------------

struct Row {
  std::string workload, engine, mode;
  Result result;
};

// What the kesdb32 caches were set to, for the report's first line.
std::string g_cache_line;

double NsPerOp(const Result& r) { return r.ops == 0 ? 0 : r.seconds * 1e9 / r.ops; }

const Row* Find(const std::vector<Row>& rows, const std::string& workload, const char* engine) {
  for (const Row& r : rows) {
    if (r.workload == workload && r.engine == engine) return &r;
  }
  return nullptr;
}

std::string Fmt(const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

std::string CallsPerOp(const Result& r) {
  const double ops = static_cast<double>(r.ops);
  const uint64_t rest = r.io[kSizes] + r.io[kSeeks] + r.io[kOpens] + r.io[kCloses] + r.io[kOther];
  return Fmt("%.2f / %.2f / %.2f / %.3f / %.2f", r.io[kReads] / ops, r.io[kWrites] / ops,
             r.io[kLocks] / ops, r.io[kSyncs] / ops, rest / ops);
}

std::string MachineLine() {
  utsname un{};
  uname(&un);
  double load[3] = {};
  getloadavg(load, 3);
  return Fmt("%s %s, %ld cores online, load average %.1f at the end", un.sysname, un.release,
             sysconf(_SC_NPROCESSORS_ONLN), load[0]);
}

void Report(const std::vector<Row>& rows, const Floor& floor, uint32_t n,
            const std::string& out_dir) {
  std::string md;
  md += Fmt("N = %u records, node size %u, kesdb32 lock scopes of %u calls, W6 batches of %u, ", n,
            kNodeSize, kScopeCalls, kBatch);
  md += g_cache_line + "; ";
  md += "SQLite " + std::string(sqlite3_libversion()) + ", " +
        std::string(mdb_version(nullptr, nullptr, nullptr)) + "\n";
  md += MachineLine() + "\n\n";
  md +=
      "| Workload | Engine | Mode | ns/op | ops/s | × SQLite | × LMDB | peak RSS MiB | kesdb32 "
      "calls/op r / w / lock / sync / other | calls × floor ns/op |\n";
  md += "|---|---|---|---:|---:|---:|---:|---:|---|---:|\n";
  for (const Row& row : rows) {
    const Result& r = row.result;
    const double ns = NsPerOp(r);
    const Row* sqlite = Find(rows, row.workload, "SQLite");
    const Row* lmdb = Find(rows, row.workload, "LMDB");
    const bool kes = row.engine == "kesdb32";
    md += "| " + row.workload + " | " + row.engine + " | " + row.mode + " | " + Fmt("%.0f", ns) +
          " | " + Fmt("%.0f", 1e9 / ns) + " | " +
          (sqlite ? Fmt("%.2f", ns / NsPerOp(sqlite->result)) : "") + " | " +
          (lmdb ? Fmt("%.2f", ns / NsPerOp(lmdb->result)) : "") + " | " +
          Fmt("%.1f", r.rss_kib / 1024.0) + " | " + (kes ? CallsPerOp(r) : "") + " | " +
          (kes ? Fmt("%.0f", FloorNs(r, floor)) : "") + " |\n";
  }
  md +=
      "\nFloor, measured at the start and the end of this run, the lower of the two (ns per "
      "call): " +
      Fmt("pread of a node %.0f, pwrite of a node %.0f, lock + unlock %.0f, memcpy of a node "
          "%.0f, pwrite + fdatasync %.0f, fstat %.0f\n",
          floor.pread_ns, floor.pwrite_ns, floor.lock_pair_ns, floor.memcpy_ns, floor.fdatasync_ns,
          floor.fstat_ns);

  std::string js = "{\n";
  js += Fmt("  \"records\": %u,\n  \"node_size\": %u,\n  \"batch\": %u,\n", n, kNodeSize, kBatch);
  js += "  \"machine\": \"" + MachineLine() + "\",\n";
  js += "  \"sqlite_version\": \"" + std::string(sqlite3_libversion()) + "\",\n";
  js += "  \"lmdb_version\": \"" + std::string(mdb_version(nullptr, nullptr, nullptr)) + "\",\n";
  js +=
      Fmt("  \"floor_ns\": {\"pread_node\": %.1f, \"pwrite_node\": %.1f, \"lock_unlock\": %.1f, "
          "\"memcpy_node\": %.1f, \"pwrite_fdatasync\": %.1f, \"fstat\": %.1f},\n",
          floor.pread_ns, floor.pwrite_ns, floor.lock_pair_ns, floor.memcpy_ns, floor.fdatasync_ns,
          floor.fstat_ns);
  js += "  \"rows\": [\n";
  for (size_t k = 0; k < rows.size(); ++k) {
    const Row& row = rows[k];
    js += "    {\"workload\": \"" + row.workload + "\", \"engine\": \"" + row.engine +
          "\", \"mode\": \"" + row.mode + "\"";
    {
      const Result& r = row.result;
      const double ns = NsPerOp(r);
      const Row* sqlite = Find(rows, row.workload, "SQLite");
      const Row* lmdb = Find(rows, row.workload, "LMDB");
      js += Fmt(", \"ops\": %llu, \"seconds\": %.6f, \"ns_per_op\": %.1f, \"ops_per_s\": %.0f",
                static_cast<unsigned long long>(r.ops), r.seconds, ns, 1e9 / ns);
      js += sqlite ? Fmt(", \"ratio_sqlite\": %.4f", ns / NsPerOp(sqlite->result)) : "";
      js += lmdb ? Fmt(", \"ratio_lmdb\": %.4f", ns / NsPerOp(lmdb->result)) : "";
      js += Fmt(", \"peak_rss_kib\": %lld", static_cast<long long>(r.rss_kib));
      if (row.engine == "kesdb32") {
        static const char* const kNames[kSlots] = {"reads", "writes", "locks",  "syncs", "sizes",
                                                   "seeks", "opens",  "closes", "other"};
        js += ", \"calls_per_op\": {";
        for (int s = 0; s < kSlots; ++s) {
          js += Fmt("%s\"%s\": %.4f", s ? ", " : "", kNames[s],
                    static_cast<double>(r.io[s]) / static_cast<double>(r.ops));
        }
        js += Fmt("}, \"floor_ns_per_op\": %.1f", FloorNs(r, floor));
      }
    }
    js += k + 1 < rows.size() ? "},\n" : "}\n";
  }
  js += "  ]\n}\n";

  std::fputs(md.c_str(), stdout);
  ::mkdir(out_dir.c_str(), 0755);
  for (auto [name, text] : {std::pair{"/results.md", &md}, std::pair{"/results.json", &js}}) {
    const std::string path = out_dir + name;
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) Die("cannot write %s", path.c_str());
    std::fputs(text->c_str(), f);
    std::fclose(f);
  }
  std::printf("\nwritten: %s/results.md, %s/results.json\n", out_dir.c_str(), out_dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t n = 1000000;
  std::string base = "/tmp", out_dir = "bench-results";
  std::string only;  // ",W2,W4," when --only names workloads
  int cache_mib = -1;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--quick") {
      n = 100000;
    } else if (arg == "--n" && a + 1 < argc) {
      n = static_cast<uint32_t>(std::strtoul(argv[++a], nullptr, 10));
    } else if (arg == "--dir" && a + 1 < argc) {
      base = argv[++a];
    } else if (arg == "--out" && a + 1 < argc) {
      out_dir = argv[++a];
    } else if (arg == "--only" && a + 1 < argc) {
      only = std::string(",") + argv[++a] + ",";
    } else if (arg == "--cache-mib" && a + 1 < argc) {
      cache_mib = std::atoi(argv[++a]);
    } else {
      std::fprintf(stderr,
                   "usage: compare_bench [--quick] [--n RECORDS] [--dir DIR] [--out DIR] "
                   "[--only W4,...] [--cache-mib M]\n");
      return 2;
    }
  }
  if (n < 1000 || n % (kWriters * kBatch) != 0) Die("records must be a multiple of 400, >= 1000");
  if (cache_mib >= 0) {
    // Every kesdb32 workload runs in a child of this process, which
    // inherits the setting.
    uint32_t bytes = static_cast<uint32_t>(std::min(cache_mib, 4095)) << 20;
    uint32_t record_bytes = bytes;
    Check(KesSetVar(&bytes, VAR_NODE_CACHE_SIZE), "KesSetVar");
    Check(KesSetVar(&record_bytes, VAR_RECORD_CACHE_SIZE), "KesSetVar");
  }
  g_cache_line = cache_mib < 0 ? std::string("every library variable at its default")
                               : Fmt("node and record caches of %d MiB each", cache_mib);
  const std::string dir = base + "/kes_compare_" + std::to_string(::getpid());
  if (::mkdir(dir.c_str(), 0700) != 0) Die("cannot make %s", dir.c_str());

  std::vector<Row> rows;
  auto want = [&](const char* w) {
    return only.empty() || only.find(std::string(",") + w + ",") != std::string::npos;
  };
  // The inserts make the data every later single-process workload works on.
  const bool need_data = want("W1") || want("W2") || want("W3") || want("W4") || want("W5");
  auto add = [&](const std::string& workload, const char* engine, const char* mode, Result r) {
    if (!want(workload.substr(0, 2).c_str())) return;  // an unreported insert
    rows.push_back({workload, engine, mode, r});
    std::fprintf(stderr, "  %-22s %-8s %-11s %10.0f ns/op\n", workload.c_str(), engine, mode,
                 NsPerOp(r));
  };

  std::fprintf(stderr, "floor...\n");
  const Floor first_floor = MeasureFloor(dir);

  const std::string sqlite_path = dir + "/bench.sqlite";
  const std::string lmdb_dir = dir + "/lmdb";
  std::fprintf(stderr, "SQLite...\n");
  if (need_data) {
    add("W1 insert", "SQLite", "", InChild([&] { return SqliteInsert(sqlite_path, n, 0); }));
  }
  if (want("W2")) {
    add("W2 lookup", "SQLite", "read txn", InChild([&] { return SqliteLookup(sqlite_path, n); }));
  }
  if (want("W3")) {
    add("W3 scan", "SQLite", "read txn", InChild([&] { return SqliteScan(sqlite_path, n); }));
  }
  if (want("W4")) {
    add("W4 rebuild, default budget", "SQLite", "default cache",
        InChild([&] { return SqliteRebuild(sqlite_path, n, false); }));
    add("W4 rebuild, 64 MiB", "SQLite", "64 MiB cache",
        InChild([&] { return SqliteRebuild(sqlite_path, n, true); }));
  }
  if (want("W5")) {
    add("W5 update", "SQLite", "", InChild([&] { return SqliteUpdate(sqlite_path, n, 0); }));
  }
  // The same inserts and updates committed every kScopeCalls calls, on a
  // database of their own: durable as often as kesdb32's lock scopes.
  const std::string scoped_path = dir + "/scoped.sqlite";
  const std::string per_scope = Fmt("commit per %u", kScopeCalls);
  if (want("W1") || want("W5")) {
    add("W1 insert", "SQLite", per_scope.c_str(),
        InChild([&] { return SqliteInsert(scoped_path, n, kScopeCalls); }));
  }
  if (want("W5")) {
    add("W5 update", "SQLite", per_scope.c_str(),
        InChild([&] { return SqliteUpdate(scoped_path, n, kScopeCalls); }));
  }
  if (want("W6")) {
    Settle();
    add("W6 4 writers", "SQLite", "WAL, FULL", SqliteWriters(dir + "/w6.sqlite", n));
  }

  std::fprintf(stderr, "LMDB...\n");
  if (need_data) {
    add("W1 insert", "LMDB", "", InChild([&] { return LmdbInsert(lmdb_dir, n); }));
  }
  if (want("W2")) {
    add("W2 lookup", "LMDB", "read txn", InChild([&] { return LmdbLookup(lmdb_dir, n); }));
  }
  if (want("W3")) {
    add("W3 scan", "LMDB", "read txn", InChild([&] { return LmdbScan(lmdb_dir, n); }));
  }
  if (want("W4")) {
    add("W4 rebuild, default budget", "LMDB", "puts",
        InChild([&] { return LmdbRebuild(lmdb_dir, n); }));
    add("W4 rebuild, 64 MiB", "LMDB", "puts", InChild([&] { return LmdbRebuild(lmdb_dir, n); }));
  }
  if (want("W5")) {
    add("W5 update", "LMDB", "", InChild([&] { return LmdbUpdate(lmdb_dir, n); }));
  }
  if (want("W6")) {
    Settle();
    add("W6 4 writers", "LMDB", "txn per batch", LmdbWriters(dir + "/w6_lmdb", n));
  }

  bool first_mode = true;
  for (KesMode mode : {KesMode::kNoScope, KesMode::kLockScope, KesMode::kDenyWrite}) {
    std::fprintf(stderr, "kesdb32, %s...\n", ModeName(mode));
    const KesFiles files{dir + "/bench.dbf", dir + "/bench.ix4", dir + "/bench.tmp"};
    const char* m = ModeName(mode);
    if (want("W1") || want("W5") || (need_data && first_mode)) {
      add("W1 insert", "kesdb32", m, InChild([&] { return KesInsert(files, mode, n); }));
    }
    if (want("W2")) {
      add("W2 lookup", "kesdb32", m, InChild([&] { return KesLookup(files, mode, n); }));
    }
    if (want("W3")) {
      add("W3 scan", "kesdb32", m, InChild([&] { return KesScan(files, mode, n); }));
    }
    if (want("W4")) {
      add("W4 rebuild, default budget", "kesdb32", m,
          InChild([&] { return KesRebuild(files, mode, n, false); }));
      add("W4 rebuild, 64 MiB", "kesdb32", m,
          InChild([&] { return KesRebuild(files, mode, n, true); }));
    }
    if (want("W5")) {
      add("W5 update", "kesdb32", m, InChild([&] { return KesUpdate(files, mode, n); }));
    }
    first_mode = false;
  }
  {
    std::fprintf(stderr, "kesdb32, write-back...\n");
    const KesFiles files{dir + "/bench.dbf", dir + "/bench.ix4", dir + "/bench.tmp"};
    const KesMode mode = KesMode::kWriteBack;
    if (want("W1") || want("W5")) {
      add("W1 insert", "kesdb32", "write-back", InChild([&] { return KesInsert(files, mode, n); }));
    }
    if (want("W5")) {
      add("W5 update", "kesdb32", "write-back", InChild([&] { return KesUpdate(files, mode, n); }));
    }
  }
  if (want("W6")) {
    Settle();
    add("W6 4 writers", "kesdb32", "lock scope",
        KesWriters({dir + "/w6.dbf", dir + "/w6.ix4", dir + "/w6.tmp"}, n));
  }

  // The floor again at the end; the lower of the two figures of each kind
  // is the one less disturbed by whatever else the machine was doing.
  const Floor again = MeasureFloor(dir);
  const Floor floor{std::min(first_floor.pread_ns, again.pread_ns),
                    std::min(first_floor.pwrite_ns, again.pwrite_ns),
                    std::min(first_floor.lock_pair_ns, again.lock_pair_ns),
                    std::min(first_floor.memcpy_ns, again.memcpy_ns),
                    std::min(first_floor.fdatasync_ns, again.fdatasync_ns),
                    std::min(first_floor.fstat_ns, again.fstat_ns)};

  // Rows grouped by workload, in the order they ran within each.
  const char* const kOrder[] = {
      "W1 insert",          "W2 lookup", "W3 scan",     "W4 rebuild, default budget",
      "W4 rebuild, 64 MiB", "W5 update", "W6 4 writers"};
  auto rank = [&](const Row& r) {
    return std::find(std::begin(kOrder), std::end(kOrder), r.workload) - std::begin(kOrder);
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Row& a, const Row& b) { return rank(a) < rank(b); });
  Report(rows, floor, n, out_dir);

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
