// The kesdb commands. Each returns the process exit code (tool.h) and
// throws Failure for errors that end it with code 2.
#ifndef KESDB_TOOLS_KESDB_COMMANDS_H_
#define KESDB_TOOLS_KESDB_COMMANDS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tool.h"

namespace kesdb {

enum class Deleted { kSkip, kInclude, kOnly };
enum class Format { kCsv, kJson, kTable };

// Where rows go: CSV, a JSON array of objects, or an aligned table.
class RowWriter {
 public:
  RowWriter(const Table& t, Format format, bool with_recno, const TextOptions& o);
  ~RowWriter();
  void Row(uint32_t recno, const uint8_t* record);
  void Finish();
  uint64_t rows() const { return rows_; }

 private:
  const Table& t_;
  Format format_;
  bool with_recno_;
  TextOptions o_;
  uint64_t rows_ = 0;
  bool finished_ = false;
  std::vector<uint32_t> widths_;
};

bool Admit(Deleted d, uint8_t mark);

// Key text to key bytes for an index: the text in the file's code page,
// padded with blanks, for byte and collated keys (upper-cased when the
// expression starts with UPPER); a decimal number for the integer key
// types; hex bytes with `hex`.
std::string KeyBytes(const Index& ix, const std::string& text, bool hex, const TextOptions& o);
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
int CmdImport(const std::string& data, const std::string& csv, bool create,
              const std::vector<std::string>& indexes, const TextOptions& o, bool code_page_given);
int CmdExport(const std::string& data, const std::string& index, const std::string& from,
              const std::string& to, bool hex, Format format, Deleted deleted, const TextOptions& o,
              bool code_page_given);
int CmdFind(const std::string& data, const std::string& index, const std::string& key, bool ge,
            bool le, bool hex, bool json, Deleted deleted, const TextOptions& o, bool cp_given);
int CmdScan(const std::string& data, const std::string& index, bool reverse, uint64_t limit,
            const std::string& from, const std::string& to, bool hex, bool json, Deleted deleted,
            const TextOptions& o, bool cp_given);
int CmdCheck(const std::string& data, const std::vector<std::string>& indexes, uint32_t filter,
             bool json);
int CmdRepair(const std::string& data, const std::vector<std::string>& indexes, uint32_t filter);
int CmdReindex(const std::string& index, const std::string& data, uint32_t filter, uint32_t fill);
int CmdPack(const std::string& data, const std::vector<std::string>& indexes);
int CmdSort(const std::string& data, const std::string& index, const std::string& out);
int CmdMemoGet(const std::string& data, uint32_t recno, const std::string& field,
               const std::string& file);
int CmdMemoSet(const std::string& data, uint32_t recno, const std::string& field,
               const std::string& file);
int CmdMark(const std::string& data, uint32_t recno, bool deleted);
int CmdDemo(const std::string& dir, uint32_t records);

}  // namespace kesdb

#endif  // KESDB_TOOLS_KESDB_COMMANDS_H_
