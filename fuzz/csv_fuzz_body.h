// The body of the CSV import fuzz target, shared with the test that replays
// its corpus (tests/fuzz/file_corpus_test.cc).
//
// The input is a CSV file. It is parsed by the kesdb tool's parser; rows it
// gives are written back with the tool's CSV writer and must parse to the
// same rows. Then the whole import runs on it (`kesdb import --create`): a
// schema inferred, a data file made, every row converted and added. A bad
// input ends in the tool's Failure (exit code 2), never in a crash, and a
// failed import leaves no row behind.
#ifndef KESDB_FUZZ_CSV_FUZZ_BODY_H_
#define KESDB_FUZZ_CSV_FUZZ_BODY_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "file_fuzz_bodies.h"
#include "tool.h"

namespace kes::fuzz {

inline bool FuzzCsvImport(const uint8_t* data, size_t size, uint32_t* unexpected = nullptr) {
  bool ok = true;
  auto broken = [&](uint32_t what) {
    if (ok && unexpected != nullptr) *unexpected = what;
    ok = false;
  };
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::vector<std::string>> rows;
  bool parsed = true;
  try {
    rows = kesdb::ParseCsv(text, "fuzz.csv");
  } catch (const kesdb::Failure&) {
    parsed = false;
  }
  if (parsed) {
    // Written back as the export writes rows, the rows parse the same.
    std::string again;
    for (const auto& row : rows) again += kesdb::CsvLine(row) + "\r\n";
    try {
      if (kesdb::ParseCsv(again, "again.csv") != rows) broken(30);
    } catch (const kesdb::Failure&) {
      broken(31);
    }
  }
  if (size > 4096) return ok;  // the import's cost grows with the rows, not its paths
  const std::string csv = ScratchPath(".csv");
  const std::string dbf = ScratchPath("_import.dbf");
  const std::string dbt = ScratchPath("_import.DBT");
  std::remove(dbf.c_str());
  std::remove(dbt.c_str());
  if (!WriteBytes(csv, data, size)) return ok;
  kesdb::TextOptions options;
  try {
    (void)kesdb::CmdImport(dbf, csv, true, {}, {}, options, false);
  } catch (const kesdb::Failure&) {
    // A failed import withdraws the rows it added.
    DcbBuffer block(DeclaredFieldsOf(dbf));
    DataControlBlock* dcb = block.get();
    dcb->openMode = KES_OPEN_ACCESS_READ | KES_OPEN_SHARE_DENY_NONE;
    dcb->fileName = dbf.c_str();
    if (KesDataOpenFile(dcb, 0) == 0 || dcb->handle != 0) {
      if (dcb->header.recordCount != 0) broken(32);
      (void)KesDataCloseFile(dcb);
    }
  }
  std::remove(csv.c_str());
  std::remove(dbf.c_str());
  std::remove(dbt.c_str());
  return ok;
}

}  // namespace kes::fuzz

#endif  // KESDB_FUZZ_CSV_FUZZ_BODY_H_
