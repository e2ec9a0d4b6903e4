// reindex_bench: times KesFuncIx4Reindex, the bulk rebuild of an index from
// its data file, and (when SQLite is at hand) SQLite's CREATE INDEX over the
// same rows, for comparison.
//
// Usage: reindex_bench [records (default 1000000)] [directory (default /tmp)]
//                      ["kes": skip SQLite] [budget: MiB or "default"]
//
// The data file holds records of a 10-character key, a 20-character name
// and a 10-digit amount (41 bytes with the deletion mark); keys are distinct
// and in scrambled order. The index is a unique index on KEY with 1024-byte
// nodes. Each budget of a sweep from the default (288 KiB) to 256 MiB is
// timed five times on a warm page cache; the best (also per record) and the
// median are printed. Not part of the test suite.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kesdb32.h"

#ifdef KES_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace {

constexpr uint32_t kNodeSize = 1024;
constexpr uint32_t kRecordLength = 41;

void Die(const char* what, uint32_t rc) {
  std::fprintf(stderr, "reindex_bench: %s failed with %u\n", what, rc);
  std::exit(1);
}

void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Distinct keys in scrambled order: an odd multiplier permutes the 32-bit
// numbers, written in base 36 over 10 characters.
void KeyOf(uint32_t i, char* out) {
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  uint32_t x = i * 2654435761u;
  for (int d = 9; d >= 0; --d) {
    out[d] = kDigits[x % 36];
    x /= 36;
  }
}

void WriteDataFile(const std::string& path, uint32_t records) {
  struct Field {
    const char* name;
    char type;
    uint8_t length;
  };
  const Field fields[] = {{"KEY", 'C', 10}, {"NAME", 'C', 20}, {"AMOUNT", 'N', 10}};
  const uint32_t header_length = 32 * 3 + 33;
  std::vector<uint8_t> head(header_length, 0);
  head[0] = 0x03;
  head[1] = 126;
  head[2] = 12;
  head[3] = 16;
  Put32(&head[4], records);
  Put16(&head[8], header_length);
  Put16(&head[10], kRecordLength);
  uint32_t offset = 1;
  for (int f = 0; f < 3; ++f) {
    uint8_t* d = &head[32 + 32 * f];
    std::strncpy(reinterpret_cast<char*>(d), fields[f].name, 10);
    d[11] = static_cast<uint8_t>(fields[f].type);
    Put32(d + 12, offset);
    d[16] = fields[f].length;
    offset += fields[f].length;
  }
  head[header_length - 1] = 0x0D;
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) Die("creating the data file", 1);
  std::fwrite(head.data(), 1, head.size(), out);
  std::vector<char> batch;
  char record[kRecordLength + 1];
  for (uint32_t i = 0; i < records; ++i) {
    record[0] = ' ';
    KeyOf(i, record + 1);
    std::snprintf(record + 11, 31, "customer-%011u%10u", i, i % 100000);
    batch.insert(batch.end(), record, record + kRecordLength);
    if (batch.size() >= (1u << 20)) {
      std::fwrite(batch.data(), 1, batch.size(), out);
      batch.clear();
    }
  }
  batch.push_back(0x1A);
  std::fwrite(batch.data(), 1, batch.size(), out);
  std::fclose(out);
}

struct Budget {
  const char* name;
  uint32_t memory_limit;  // variable 11
  uint32_t alloc_limit;   // variable 12
};

// CPU seconds of the process: less disturbed than wall time when the
// machine is shared.
double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

#ifdef KES_BENCH_SQLITE
void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, error);
    std::exit(1);
  }
}

void BenchSqlite(const std::string& dir, uint32_t records) {
  const std::string path = dir + "/bench.sqlite";
  ::unlink(path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("sqlite open", 1);
  Exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
  Exec(db, "CREATE TABLE t(key TEXT, name TEXT, amount INTEGER)");
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?)", -1, &insert, nullptr);
  char key[11] = {};
  char name[32];
  for (uint32_t i = 0; i < records; ++i) {
    KeyOf(i, key);
    std::snprintf(name, sizeof name, "customer-%011u", i);
    sqlite3_bind_text(insert, 1, key, 10, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, name, -1, SQLITE_STATIC);
    sqlite3_bind_int(insert, 3, static_cast<int>(i % 100000));
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  struct Setting {
    const char* name;
    const char* pragma;
  };
  const Setting settings[] = {{"default cache", "PRAGMA cache_size=-2000"},
                              {"64 MiB cache", "PRAGMA cache_size=-65536"}};
  for (const Setting& s : settings) {
    Exec(db, s.pragma);
    std::vector<double> seconds;
    for (int rep = 0; rep < 3; ++rep) {
      Exec(db, "DROP INDEX IF EXISTS i");
      const auto t0 = std::chrono::steady_clock::now();
      Exec(db, "CREATE UNIQUE INDEX i ON t(key)");
      const auto t1 = std::chrono::steady_clock::now();
      seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
    std::printf("sqlite CREATE UNIQUE INDEX, %-13s best %.3f s  median %.3f s\n", s.name,
                *std::min_element(seconds.begin(), seconds.end()), Median(seconds));
  }
  sqlite3_close(db);
  ::unlink(path.c_str());
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const uint32_t records =
      argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000u;
  std::string dir = argc > 2 ? argv[2] : "/tmp";
  dir += "/kes_reindex_bench_" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  const std::string data_path = dir + "/bench.dbf";
  const std::string index_path = dir + "/bench.ix4";
  const std::string work_path = dir + "/bench.tmp";

  std::printf("%u records of %u bytes, unique 10-character key, %u-byte nodes\n", records,
              kRecordLength, kNodeSize);
  WriteDataFile(data_path, records);

  std::vector<uint64_t> dcb_storage(KES_DCB_SIZE(3) / 8 + 1, 0);
  auto* dcb = reinterpret_cast<DataControlBlock*>(dcb_storage.data());
  dcb->fieldCount = 3;
  dcb->fileName = data_path.c_str();
  dcb->openMode = 0x42;
  uint32_t rc = KesDataOpenFile(dcb, 0);
  if (rc != 0) Die("KesDataOpenFile", rc);

  // The default budget, then ever larger ones: a larger budget makes fewer,
  // longer runs, and must never make the rebuild slower per record.
  const Budget budgets[] = {{"default budget", 0, 0},
                            {"1 MiB budget", 1u << 20, 1u << 20},
                            {"4 MiB budget", 4u << 20, 4u << 20},
                            {"16 MiB budget", 16u << 20, 16u << 20},
                            {"64 MiB budget", 64u << 20, 64u << 20},
                            {"256 MiB budget", 256u << 20, 256u << 20}};
  // A fifth argument times that one budget alone ("default" or MiB), e.g.
  // for a profiler.
  const bool only = argc > 4;
  const uint32_t only_bytes =
      only ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) << 20 : 0;
  for (const Budget& b : budgets) {
    if (only && b.memory_limit != only_bytes) continue;
    uint32_t v11 = b.memory_limit != 0 ? b.memory_limit : 294912;
    uint32_t v12 = b.alloc_limit != 0 ? b.alloc_limit : 131072;
    KesSetVar(&v11, VAR_REINDEX_MEMORY_LIMIT);
    KesSetVar(&v12, VAR_ALLOC_LIMIT);
    std::vector<double> seconds, cpu;
    uint32_t used = 0, root = 0, keys = 0;
    for (int rep = 0; rep < 5; ++rep) {
      ::unlink(index_path.c_str());
      char expression[] = "KEY";
      rc = KesIx4CreateFile(kNodeSize, KEYTYPE_BYTES, 0, 0, nullptr, expression, dcb,
                            index_path.c_str(), nullptr, 0, nullptr);
      if (rc != 0) Die("KesIx4CreateFile", rc);
      std::vector<uint64_t> icb_storage(KES_ICB_SIZE(kNodeSize) / 8 + 1, 0);
      auto* icb = reinterpret_cast<IndexControlBlock*>(icb_storage.data());
      icb->dataFile = dcb;
      icb->fileName = index_path.c_str();
      icb->openMode = 0x42;
      icb->header.nodeSize = kNodeSize;
      rc = KesIx4OpenFile(icb, 0);
      if (rc != 0) Die("KesIx4OpenFile", rc);
      char key_out[200];
      uint32_t record_out = 0;
      const double c0 = CpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      rc = KesFuncIx4Reindex(icb, work_path.c_str(), 0, key_out, &record_out);
      const auto t1 = std::chrono::steady_clock::now();
      cpu.push_back(CpuSeconds() - c0);
      if (rc != 0) Die("KesFuncIx4Reindex", rc);
      seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
      used = icb->reindexMemoryUsed;
      root = icb->header.rootNode;
      keys = icb->header.keyCount;
      KesIx4CloseFile(icb);
    }
    const double best = *std::min_element(seconds.begin(), seconds.end());
    std::printf(
        "KesFuncIx4Reindex, %-15s wall best %.3f s (%.0f ns/record) median %.3f s, cpu best "
        "%.3f s  (%u keys, root %u, memory used %u bytes)\n",
        b.name, best, best * 1e9 / records, Median(seconds),
        *std::min_element(cpu.begin(), cpu.end()), keys, root, used);
  }
  KesDataCloseFile(dcb);

#ifdef KES_BENCH_SQLITE
  if (argc <= 3 || std::strcmp(argv[3], "kes") != 0) BenchSqlite(dir, records);
#endif
  ::unlink(data_path.c_str());
  ::unlink(index_path.c_str());
  ::unlink(work_path.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
