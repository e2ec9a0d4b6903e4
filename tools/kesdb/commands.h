// The kesdb commands. Each returns the process exit code (tool.h) and
// throws Failure for errors that end it with code 2.
#ifndef KESDB_TOOLS_KESDB_COMMANDS_H_
#define KESDB_TOOLS_KESDB_COMMANDS_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tool.h"

namespace kesdb {

enum class Deleted { kSkip, kInclude, kOnly };
enum class Format { kTable, kBox, kMarkdown, kCsv, kJson, kLine };
Format ParseFormat(const std::string& name);

// How records are shown: the format, the fields (by name; "_recno" is the
// record number; empty: all), where to (a file, or "" for standard output),
// which records by their deletion mark, and their text's code page (taken
// from the data file unless code_page_given).
struct View {
  Format format = Format::kTable;
  std::vector<std::string> fields;
  std::string output;
  Deleted deleted = Deleted::kSkip;
  TextOptions text;
  bool code_page_given = false;
};

// Writes records in a View's format. The aligned formats (table, box,
// markdown) hold the rows until Finish, so that no value is cut.
class RowWriter {
 public:
  RowWriter(const Table& t, const View& view, bool recno_by_default);
  ~RowWriter();
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;
  void Row(uint32_t recno, const uint8_t* record);
  void Finish();
  uint64_t rows() const { return rows_; }

 private:
  void Put(const std::string& text);

  const Table& t_;
  View view_;
  std::vector<int> columns_;  // field numbers; -1 the record number
  std::vector<std::string> names_;
  std::vector<bool> numeric_;
  std::vector<std::vector<std::string>> held_;
  std::FILE* out_ = nullptr;
  uint64_t rows_ = 0;
  bool finished_ = false;
};

bool Admit(Deleted d, uint8_t mark);

// The key an index holds for the values `parts` (one per component of its
// expression, as the component's field takes them; one text for several
// components is split at the fields' widths), built by the library; with
// `hex`, one part of hex bytes taken as they are.
std::string KeyBytes(Table& t, const Index& ix, const std::vector<std::string>& parts, bool hex,
                     const TextOptions& o);
// -1, 0 or 1 as the index orders two keys.
int CompareKeys(const Index& ix, const void* a, const void* b);
std::string KeyShown(const Index& ix, const uint8_t* key, const TextOptions& o);

// Visits the records of `t` in the order of `ix`, from key `from` to key
// `to` (key bytes; empty: the ends), backwards with `reverse`, at most
// `limit` rows, with the records `deleted` admits.
void WalkIndex(Table& t, Index& ix, const std::string& from, const std::string& to, bool reverse,
               uint64_t limit, Deleted deleted,
               const std::function<void(uint32_t, const uint8_t*, const uint8_t*)>& row);
int IndexInfo(const std::string& path, bool json);

struct FieldSpec {
  std::string name;
  char type = 'C';
  uint32_t length = 0;
  uint32_t decimals = 0;
};
FieldSpec ParseFieldSpec(const std::string& text);
void CreateDataFile(const std::string& path, const std::vector<FieldSpec>& fields, bool memo,
                    uint32_t code_page);

int CmdInfo(const std::string& path, bool json);
int CmdCreate(const std::string& path, const std::vector<std::string>& fields, bool memo,
              uint32_t code_page);
int CmdIndexCreate(const std::string& index, const std::string& data, const std::string& expr,
                   const std::string& type, bool recno_order, uint32_t node_size, uint32_t fill,
                   uint32_t filter);
// import: with `create`, a new DATA whose schema is inferred from the CSV,
// `overrides` (NAME:TYPE:LEN[:DEC]) replacing the field of that name.
int CmdImport(const std::string& data, const std::string& csv, bool create,
              const std::vector<std::string>& overrides, const std::vector<std::string>& indexes,
              const TextOptions& o, bool code_page_given);
int CmdExport(const std::string& data, const std::string& index, const std::string& from,
              const std::string& to, bool hex, const View& view);
// find: the records whose key equals `key` (its parts), or with `prefix`
// starts with it; `ge` / `le` the first record at or after / the last at or
// before it.
struct FindMode {
  bool ge = false, le = false, prefix = false, hex = false;
};
int CmdFind(const std::string& data, const std::string& index, const std::vector<std::string>& key,
            FindMode mode, const View& view);
int CmdScan(const std::string& data, const std::string& index, bool reverse, uint64_t limit,
            const std::string& from, const std::string& to, bool hex, const View& view);
int CmdCheck(const std::string& data, const std::vector<std::string>& indexes, uint32_t filter,
             bool json);
int CmdRepair(const std::string& data, const std::vector<std::string>& indexes, uint32_t filter);
int CmdReindex(const std::string& index, const std::string& data, uint32_t filter, uint32_t fill);
int CmdPack(const std::string& data, const std::vector<std::string>& indexes);
int CmdSort(const std::string& data, const std::string& index, const std::string& out);
// Memo values as text in UTF-8 (converted as export and import do), or
// the bytes as stored with `raw`.
int CmdMemoGet(const std::string& data, uint32_t recno, const std::string& field,
               const std::string& file, bool raw, const TextOptions& o, bool code_page_given);
int CmdMemoSet(const std::string& data, uint32_t recno, const std::string& field,
               const std::string& file, bool raw, const TextOptions& o, bool code_page_given);
int CmdMark(const std::string& data, const std::vector<uint32_t>& recnos, bool deleted);
// append / update: FIELD=VALUE assignments; the indexes given are kept
// current (a duplicate key in a unique index refuses the change).
int CmdAppend(const std::string& data, const std::vector<std::string>& assignments,
              const std::vector<std::string>& indexes, const TextOptions& o, bool code_page_given);
int CmdUpdate(const std::string& data, uint32_t recno, const std::vector<std::string>& assignments,
              const std::vector<std::string>& indexes, const TextOptions& o, bool code_page_given);
// The record numbers whose key in `index` equals `key`.
std::vector<uint32_t> RecordsWithKey(const std::string& data, const std::string& index,
                                     const std::vector<std::string>& key, const TextOptions& o);
int CmdDemo(const std::string& dir, uint32_t records);

}  // namespace kesdb

#endif  // KESDB_TOOLS_KESDB_COMMANDS_H_
