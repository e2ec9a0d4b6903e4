// Helpers of the SQL module's tests: data files and indexes made through
// the public C API, and a SQLite connection with the module registered
// whose answers come back as comparable text.
#ifndef KESDB_TESTS_SQL_SQL_UTIL_H_
#define KESDB_TESTS_SQL_SQL_UTIL_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/table_util.h"
#include "kesdb32.h"
#include "kesdb_sqlite.h"

namespace kes::testing {

// Writes raw records into a data file, builds indexes over them, then asks SQLite for the same
// content as tagged text. The order matters for files filled through OpenData: its Add hands over
// no index, so CreateIndexes has to run after the last Add for its reindex to cover every record.
// Db holds one in-memory connection; One and Plan both go through Rows, so they share its format
// and its error checks. The void helpers use ASSERT, which on failure leaves just the helper and
// lets the calling test go on.
struct IndexSpec {
  std::string file;
  std::string expression;
  uint32_t key_type;
  bool unique;
};

constexpr uint32_t kOpenShared = KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_NONE;

// An open data file (read-write, shared) for building test tables.
class OpenData {
 public:
  // The control block is sized by the number of fields, so the file is asked for that first and
  // opened second. A failed step is recorded with EXPECT, since gtest's ASSERT cannot be used in a
  // constructor.
  explicit OpenData(const std::string& path) : path_(path) {
    DataHeader header{};
    uint32_t fields = 0;
    EXPECT_EQ(KesDataInfoFile(path.c_str(), kOpenShared, &header, &fields, nullptr), 0u);
    dcb_ = std::make_unique<Dcb>(fields, path_);
    (*dcb_)->openMode = kOpenShared;
    EXPECT_EQ(KesDataOpenFile(dcb_->get(), 0), 0u) << path;
  }
  ~OpenData() { EXPECT_EQ(KesDataCloseFile(dcb_->get()), 0u); }
  DataControlBlock* dcb() { return dcb_->get(); }
  // The record must be exactly recordLength bytes, delete mark included. The copy gives the C call
  // a writable buffer.
  void Add(const std::string& record) {
    uint32_t recno = 0;
    std::string r = record;
    ASSERT_EQ(r.size(), dcb()->header.recordLength);
    ASSERT_EQ(KesDataAddRecord(dcb(), r.data(), &recno), 0u);
  }

 private:
  std::string path_;
  std::unique_ptr<Dcb> dcb_;
};

inline void CreateData(const std::string& path, std::vector<FieldDescriptor> fields, bool memo) {
  ASSERT_EQ(KesDataCreateFile(memo ? 0x8B : 0x03, static_cast<uint32_t>(fields.size()),
                              fields.data(), path.c_str(), 0, nullptr),
            0u)
      << path;
}

// Creates each index on the data file and fills it from the records.
inline void CreateIndexes(const std::string& data, const std::vector<IndexSpec>& specs) {
  OpenData d(data);
  for (const IndexSpec& s : specs) {
    std::vector<char> expr(s.expression.begin(), s.expression.end());
    expr.push_back('\0');
    const uint32_t flags = s.key_type | (s.unique ? 0 : KEYFLAG_RECNO_ORDER);
    ASSERT_EQ(KesIx4CreateFile(1024, flags, 850, 1, nullptr, expr.data(), d.dcb(),
                               s.file.c_str(), nullptr, 0, nullptr),
              0u)
        << s.file;
    // Words of 8 bytes keep the block aligned for the cast; adding 7 rounds up, so 1025 bytes
    // would take 129 words. The 1024 here, in the create call and in nodeSize must agree.
    std::vector<uint64_t> storage((KES_ICB_SIZE(1024) + 7) / 8);
    auto* icb = reinterpret_cast<IndexControlBlock*>(storage.data());
    icb->dataFile = d.dcb();
    icb->fileName = s.file.c_str();
    icb->openMode = kOpenShared;
    icb->header.nodeSize = 1024;
    ASSERT_EQ(KesIx4OpenFile(icb, 0), 0u) << s.file;
    char key[IX4_MAX_KEY_LENGTH + 4] = {};
    uint32_t recno = 0;
    const std::string work = s.file + ".work";
    // EXPECT instead of ASSERT, so a failed rebuild still reaches the close below.
    EXPECT_EQ(KesFuncIx4Reindex(icb, work.c_str(), 0, key, &recno), 0u) << s.file;
    EXPECT_EQ(KesIx4CloseFile(icb), 0u);
  }
}

// A SQLite connection with the kesdb module.
class Db {
 public:
  Db() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    EXPECT_EQ(kes_sql::KesSqliteRegister(db_), SQLITE_OK);
  }
  // SQLite closes a connection only once its statements are finalized; Rows does that itself.
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3* get() { return db_; }

  // Runs statements; the result code, and the message in *error.
  int Exec(const std::string& sql, std::string* error = nullptr) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    if (error != nullptr) *error = msg != nullptr ? msg : "";
    sqlite3_free(msg);
    return rc;
  }
  void Must(const std::string& sql) {
    std::string error;
    ASSERT_EQ(Exec(sql, &error), SQLITE_OK) << sql << ": " << error;
  }

  // The rows of a query, each as "type:value|type:value..." so that an
  // integer 1, a real 1.0 and a text '1' differ.
  std::vector<std::string> Rows(const std::string& sql, int* rc_out = nullptr) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    // A failed prepare leaves st null, which skips the loop and keeps the error code in rc for the
    // check below.
    while (st != nullptr && (rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) row += "|";
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL:
            row += "NULL";
            break;
          case SQLITE_INTEGER:
            row += "i:" + std::to_string(sqlite3_column_int64(st, i));
            break;
          case SQLITE_FLOAT: {
            char buf[64];
            // 17 digits tell any two different doubles apart; 3.0 prints as r:3, and the prefix
            // keeps it from matching i:3.
            std::snprintf(buf, sizeof buf, "r:%.17g", sqlite3_column_double(st, i));
            row += buf;
            break;
          }
          default:
            row += "t:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
      }
      out.push_back(row);
    }
    if (rc_out != nullptr) {
      *rc_out = rc;
    } else {
      EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_finalize(st);
    return out;
  }
  // Gives the whole first row, columns joined with |, not one value; no rows gives an empty
  // string.
  std::string One(const std::string& sql) {
    const auto rows = Rows(sql);
    return rows.empty() ? "" : rows[0];
  }
  std::string Plan(const std::string& sql) {
    std::string out;
    for (const std::string& r : Rows("EXPLAIN QUERY PLAN " + sql)) out += r + "\n";
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Doubles each single quote as SQL needs: O'Brien becomes 'O''Brien'.
inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace kes::testing

#endif  // KESDB_TESTS_SQL_SQL_UTIL_H_
