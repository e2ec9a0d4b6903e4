// Shared pieces of the kesdb tool: errors and exit codes, open data and
// index files (through the public C API only), field values as text, the
// progress bar and output helpers. Each command lives in a commands_*.cc
// file; main.cc wires them to the command line.
#ifndef KESDB_TOOLS_KESDB_TOOL_H_
#define KESDB_TOOLS_KESDB_TOOL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesdb32.h"

namespace kesdb {

// Exit codes: 0 all well, 1 a problem found (check) or nothing found (find),
// 2 a usage or input/output error.
constexpr int kExitOk = 0;
constexpr int kExitProblem = 1;
constexpr int kExitError = 2;

// A failure that ends the command with exit code 2; what() is the whole
// message, naming the file and, for engine failures, the code and its
// meaning.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

// "FILE: WHAT: code N NAME (text)"
[[noreturn]] void Fail(const std::string& file, const std::string& what, uint32_t code);
[[noreturn]] void FailText(const std::string& message);
std::string CodeText(uint32_t code);

// Open modes for the files a command opens itself.
constexpr uint32_t kReadShared = KES_OPEN_ACCESS_READ | KES_OPEN_SHARE_DENY_NONE;
constexpr uint32_t kWriteShared = KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_NONE;
// --quiet and --timeout: no progress or notes on stderr; how long opens
// and locks wait for another program (0: not at all).
void SetQuiet(bool quiet);
bool Quiet();
void SetTimeout(double seconds);
uint32_t TimeoutMs();
// "kesdb VERSION" as built.
const char* KesdbVersion();

// The files a table keeps current: the index list beside DATA (its stem
// with .kix, one index file per line). Names as the user would type them.
std::vector<std::string> IndexList(const std::string& data);
void AddToIndexList(const std::string& data, const std::string& index);
// Whether the file starts with an IX4 index header.
bool IsIndexFile(const std::string& path);

// Visual FoxPro marks its tables with version bytes 0x30..0x32.
bool VisualFoxProVersion(uint8_t version);
bool FoxProMemoVersion(uint8_t version);
// "FPT" for FoxPro tables, else "DBT": the memo file's extension.
const char* MemoExtensionOf(uint8_t version);

// A data file open through a DataControlBlock; closed (header flushed) at
// the end of its life. A writer takes the whole-file lock while it is open,
// as applications that share the file expect.
class Table {
 public:
  Table(const std::string& path, bool write);
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  DataControlBlock* dcb() const { return dcb_; }
  const std::string& path() const { return path_; }
  uint32_t count() const { return dcb_->header.recordCount; }
  uint32_t record_length() const { return dcb_->header.recordLength; }
  uint32_t field_count() const { return dcb_->fieldCount; }
  const FieldDescriptor& field(uint32_t i) const { return dcb_->fields[i]; }
  bool has_memo() const { return dcb_->memoHandle != 0; }
  // A Visual FoxPro table: its B fields are doubles, not binary memos.
  bool visual_foxpro() const { return VisualFoxProVersion(dcb_->header.version); }
  // FoxPro 2 (0xF5) and Visual FoxPro tables keep memo values in a .fpt
  // file of FoxPro's layout, which the library reads and never writes.
  bool foxpro_memo() const { return FoxProMemoVersion(dcb_->header.version); }
  // Field index by name (case-insensitive), or -1.
  int FindField(const std::string& name) const;
  void Read(uint32_t recno, std::vector<uint8_t>* record) const;
  // Closes now, reporting a failure (the destructor cannot).
  void Close();
  // The file's code page: from a .cpg file beside it, else the language
  // byte at offset 29, else 850 (warning on stderr when the text looks like
  // UTF-8 instead).
  uint32_t code_page() const;

 private:
  std::string path_;
  DataControlBlock* dcb_ = nullptr;
  bool locked_ = false;
  mutable bool warned_ = false;
};

// An index open on a Table (or standalone). A reader closes it without the
// header write-back so that reading never changes the file.
class Index {
 public:
  Index(const std::string& path, Table* table, bool write);
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  IndexControlBlock* icb() const { return icb_; }
  const std::string& path() const { return path_; }
  uint32_t key_length() const { return icb_->header.keyLength; }
  std::string expression() const;
  // Refuses an index whose last update did not finish, and warns on
  // stderr when it holds fewer keys than its data file has records
  // (refuses when more, or none): a reader would silently miss records.
  void RequireCurrent(const Table& t) const;
  void Close();

 private:
  std::string path_;
  IndexControlBlock* icb_ = nullptr;
  bool write_ = false;
  bool unfinished_ = false;
  bool locked_ = false;
};

// Field values as text.
struct TextOptions {
  uint32_t code_page = 850;
  bool lossy = false;
};
// Converts between a code page and UTF-8; throws Failure naming `where`
// unless lossy (then '?' or U+FFFD stands in).
std::string ToUtf8(const std::string& bytes, const TextOptions& o, const std::string& where);
std::string FromUtf8(const std::string& text, const TextOptions& o, const std::string& where);
const char* IconvName(uint32_t code_page);
uint8_t LanguageByte(uint32_t code_page);
uint32_t CodePageOfLanguageByte(uint8_t id);

// A field value read from a record: `text` is UTF-8 (or base64 for binary
// memo fields); `is_null` for blanks; `json_raw` when the JSON form is a
// number or boolean written as is.
struct Value {
  std::string text;
  bool is_null = false;
  bool json_raw = false;
  // The JSON form of a number field's text, when it differs (01234, .5).
  std::string json;
};
// Whether year, month and day name a day of the Gregorian calendar.
bool IsCalendarDate(int y, int m, int d);
// A number as written in a dBASE number field ("+5", ".5", "01234",
// "1E+3") as a JSON number; false when the text is none.
bool JsonNumber(const std::string& text, std::string* json);
Value ReadField(const Table& t, uint32_t field, const uint8_t* record, uint32_t recno,
                const TextOptions& o);
// The memo block a record's memo field refers to, 0 for none.
uint32_t MemoBlockIn(const Table& t, uint32_t field, const uint8_t* record);
// What WriteField does with a memo value: adds it to the memo file, or
// only converts and checks it (the field stays blank), so that a command
// can refuse a bad row before the memo file changes at all.
enum class MemoValues { kStore, kCheckOnly };
// Writes `text` (UTF-8) into field `field` of `record`; memo values are
// added to the memo file. Throws a Failure naming row and field when the
// value does not fit.
void WriteField(Table* t, uint32_t field, uint8_t* record, const std::string& text,
                const std::string& where, const TextOptions& o,
                MemoValues memo = MemoValues::kStore);

// Output helpers.
std::string JsonString(const std::string& utf8);
std::string CsvField(const std::string& text);
// One CSV row, without its line end: the fields joined by commas.
std::string CsvLine(const std::vector<std::string>& fields);
// Reads RFC 4180 CSV: rows of fields.
std::vector<std::vector<std::string>> ReadCsv(const std::string& path);
// The parser behind ReadCsv: `text` is the whole input, `path` names it in
// the Failure an unclosed quote throws. Lines that hold nothing are no rows.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text, const std::string& path);

// The progress bar on stderr when it is a terminal; nothing otherwise.
class Progress {
 public:
  explicit Progress(const char* label);
  ~Progress();
  void Set(uint32_t percent);
  // The hook form for the library's progress callbacks.
  static uint32_t Hook(void* control_block, uint32_t kind);
  static Progress* current();

 private:
  const char* label_;
  bool on_ = false;
  int shown_ = -1;
};

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);
// The memo file next to a data file as it exists on disk (any letter case
// of .dbt, else of .fpt), or "" when there is none.
std::string MemoPathOf(const std::string& data_path);
// The file STEM.extension beside a data file, in any letter case, or "".
std::string SidePathOf(const std::string& data_path, const std::string& extension);
std::string FieldName(const FieldDescriptor& f);
// The field's width in the record, as the library reads the descriptor.
uint32_t FieldLength(const FieldDescriptor& f);

}  // namespace kesdb

#endif  // KESDB_TOOLS_KESDB_TOOL_H_
