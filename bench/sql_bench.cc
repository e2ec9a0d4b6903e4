// A point query through SQL (the kesdb virtual table in SQLite) against the
// same lookup through the C++ interface (Index::find), on one table with an
// integer index: what the SQL layer costs per lookup, as a ratio.
//
//   ./build/bench/sql_bench [records] [lookups] [work directory]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kesdb32.hpp"
#include "kesdb_sqlite.h"

namespace {

// The clock is read inside the call, so call it straight after a timed loop; work placed in
// between would count as lookup time.
double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t records = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 200000;
  const uint32_t lookups = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 20000;
  const std::filesystem::path dir = argc > 3
                                        ? std::filesystem::path(argv[3])
                                        : std::filesystem::temp_directory_path() / "kes_sql_bench";
  // Everything already in this directory is deleted, here and again after a successful run, so the
  // third argument must name a directory used for nothing else.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::filesystem::path data = dir / "t.dbf";
  try {
    {
      kes::Table t = kes::Table::create(data, {{"ID", 'N', 9, 0}, {"NAME", 'C', 20, 0}});
      // Ids run from 1 to records without gaps or repeats, which satisfies the unique index and
      // lets the lookups below ask only for ids that exist.
      for (uint32_t i = 1; i <= records; ++i) {
        t.append({{"ID", static_cast<int64_t>(i)}, {"NAME", "name " + std::to_string(i)}});
      }
      kes::IndexOptions o;
      o.unique = true;
      t.create_index(dir / "t_id.ix4", "ID", o);
    }
    kes::Table t = kes::Table::open(data);
    std::vector<kes::Index> indexes = t.indexes();
    // If the reopened table lists no index, at(0) throws and the handler below ends the run with
    // status 1.
    kes::Index ix = std::move(indexes.at(0));
    auto start = std::chrono::steady_clock::now();
    uint64_t found = 0;
    for (uint32_t i = 0; i < lookups; ++i) {
      // The stride scatters the lookups over the table: with 200000 records, i = 1 gives id 7920
      // and i = 26 gives 205894 % 200000 + 1 = 5895. The product is 64-bit because it would wrap
      // in 32 bits once i passes about 542000.
      const auto id = static_cast<int64_t>(static_cast<uint64_t>(i) * 7919 % records + 1);
      // Taken anew for each lookup, so locking and unlocking are part of the C++ figure.
      kes::Lock lock = t.lock(kes::shared);
      found += ix.find(kes::Key(id)).has_value() ? 1 : 0;
    }
    const double api = Seconds(start);
    t.close();

    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    kes_sql::KesSqliteRegister(db);
    const std::string create = "CREATE VIRTUAL TABLE t USING kesdb('" + data.string() + "')";
    sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM t WHERE id = ?", -1, &q, nullptr);
    start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < lookups; ++i) {
      // Same id sequence as the C++ loop, so the ratio compares equal work.
      sqlite3_bind_int64(q, 1, static_cast<int64_t>(static_cast<uint64_t>(i) * 7919 % records + 1));
      // Adds to the count from the first loop, so a full run reaches 2 * lookups, 40000 by
      // default.
      if (sqlite3_step(q) == SQLITE_ROW) ++found;
      // SQLite refuses new bindings on a statement that has been stepped but not reset.
      sqlite3_reset(q);
    }
    const double sql = Seconds(start);
    sqlite3_finalize(q);
    sqlite3_close(db);
    std::printf("point query, %u records, %u lookups (%llu found of %u)\n", records, lookups,
                static_cast<unsigned long long>(found), 2 * lookups);
    std::printf("  C++ interface  %8.0f ns/lookup (shared lock, Index::find)\n",
                api * 1e9 / lookups);
    std::printf("  SQL            %8.0f ns/lookup (SELECT ... WHERE id = ?)\n",
                sql * 1e9 / lookups);
    std::printf("  ratio SQL / C++  %.2f\n", sql / api);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sql_bench: %s\n", e.what());
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
