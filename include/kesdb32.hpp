/*
 * kesdb32.hpp - the C++ interface of the kesdb32 embedded database engine.
 *
 * This header wraps the C functions of kesdb32.h (and nothing else of the
 * library) in objects that own their control blocks and buffers: a Table is
 * an open data file with its memo file and the indexes opened on it, a
 * Record is one record read from it, an Index gives the records in key
 * order, a Lock holds the table's byte-range locks for a scope. Values go in
 * and out as C++ types (text as UTF-8 std::string, numbers, dates as
 * std::chrono::year_month_day); keys are built and compared by the library
 * itself, so a find or a range over an integer, collated or repeated key
 * answers exactly what the index holds.
 *
 * Errors are exceptions: kes::Error, a std::system_error whose code() lies in
 * kes::category() and whose value is the engine's return code (the
 * DBE_ and KES_ERROR_ constants of kesdb32.h), with the path of the file
 * concerned. kes::DuplicateKey (DBE_KEY_EXISTS) and kes::ValueError (a value
 * that does not fit its field) derive from it. Every call that throws has an
 * overload taking a std::error_code& last, which reports instead of
 * throwing.
 *
 * Objects can be moved but not copied. Destructors never throw: a Table
 * that goes out of scope writes its headers back; where that fails it
 * closes its files without the write, which leaves the unfinished-update
 * mark a later open reports and Table::repair clears.
 *
 * Text: C and memo fields are stored in the code page the data file's
 * language byte (header offset 29) names, through KesCodePageOfLanguage,
 * code page 850 when the byte is 0 or unknown; OpenOptions::code_page
 * overrides it. Text is converted to and from UTF-8 with the C library's
 * iconv. A code page iconv does not know is passed through unconverted
 * (text() then gives the stored bytes). bytes() always gives the stored
 * bytes.
 *
 * The list of a table's indexes: beside the data file DIR/STEM.EXT, the text
 * file DIR/STEM.kix names the table's index files, one per line (relative
 * names are relative to DIR; blank lines and lines starting with '#' are
 * ignored). Table::create_index adds to it and Table::open opens every index
 * it lists, so that every program that changes the table keeps them all
 * current. index_list() and its neighbours read and write it.
 *
 * Threads: one thread at a time per Table and the objects made from it.
 * Processes sharing files must change them under Table::lock().
 *
 * Needs C++20. Link kesdb32::kesdb32 or kesdb32::kesdb32_static.
 */
#ifndef KESDB32_HPP_
#define KESDB32_HPP_

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wc99-extensions"
#endif
#endif
#include "kesdb32.h"
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kes {

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// The category of the engine's return codes: value() is the code, message()
// its name and text from the library ("DBE_KEY_EXISTS: the key is already in
// the index").
class ErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kes"; }
  std::string message(int code) const override {
    const auto c = static_cast<uint32_t>(code);
    return std::string(KesErrorName(c)) + ": " + KesErrorText(c);
  }
};

inline const std::error_category& category() noexcept {
  static const ErrorCategory instance;
  return instance;
}

inline std::error_code make_error_code(uint32_t code) noexcept {
  return std::error_code(static_cast<int>(code), category());
}

// A failure of the engine, or of a value given to it. path() is the file the
// failing call concerned (empty when none did).
class Error : public std::system_error {
 public:
  Error(uint32_t code, std::string path, const std::string& what)
      : std::system_error(make_error_code(code), Describe(path, what)), path_(std::move(path)) {}
  const std::string& path() const noexcept { return path_; }
  uint32_t value() const noexcept { return static_cast<uint32_t>(code().value()); }

 private:
  static std::string Describe(const std::string& path, const std::string& what) {
    if (path.empty()) return what;
    return path + ": " + what;
  }
  std::string path_;
};

// An index without duplicates already holds the key (DBE_KEY_EXISTS). The
// change that met it was not made.
class DuplicateKey : public Error {
 public:
  using Error::Error;
};

// A value that does not fit its field, or names no field: the code is
// KES_ERROR_INVALID_PARAMETER (or KES_ERROR_INVALID_NAME for an unknown
// field name). Nothing was changed.
class ValueError : public Error {
 public:
  using Error::Error;
};

namespace detail {

inline constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

inline size_t BoundedLength(const char* s, size_t limit) {
  size_t n = 0;
  while (n < limit && s[n] != '\0') ++n;
  return n;
}

inline std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

[[noreturn]] inline void Throw(uint32_t code, const std::string& path, const std::string& what) {
  if (code == DBE_KEY_EXISTS) throw DuplicateKey(code, path, what);
  throw Error(code, path, what);
}

inline void Check(uint32_t code, const std::string& path, const std::string& what) {
  if (code != DBE_OK) Throw(code, path, what);
}

[[noreturn]] inline void Misfit(const std::string& path, const std::string& what) {
  throw ValueError(KES_ERROR_INVALID_PARAMETER, path, what);
}

// Runs f and turns an exception into ec; gives f's result, or a
// value-initialised one after a failure.
template <class F>
auto Report(std::error_code& ec, F&& f) noexcept -> decltype(f()) {
  ec.clear();
  try {
    return f();
  } catch (const std::system_error& e) {
    ec = e.code();
  } catch (const std::bad_alloc&) {
    ec = make_error_code(KES_ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    ec = make_error_code(KES_ERROR_INVALID_FUNCTION);
  }
  if constexpr (!std::is_void_v<decltype(f())>) return decltype(f())();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

// Raw bytes: a binary or general memo value, or a field's stored bytes.
using Bytes = std::vector<uint8_t>;

// An exact decimal number as text ("-12.50"), for N, F and Y fields; the
// engine keeps N fields as decimal text, so this loses no digit.
struct Decimal {
  std::string text;
};

using Date = std::chrono::year_month_day;

// One value to store in a field, or one part of a key. Null (std::nullopt)
// is the field's empty value: blanks, or '?' in a logical field.
class Value {
 public:
  using Variant = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Date,
                               Decimal, Bytes>;

  Value() = default;
  Value(std::nullopt_t) {}
  Value(bool v) : v_(v) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
           !std::is_same_v<T, char8_t>) Value(T v) {
    if constexpr (std::is_unsigned_v<T>) {
      if (static_cast<uint64_t>(v) > static_cast<uint64_t>(INT64_MAX)) {
        v_ = static_cast<uint64_t>(v);
        return;
      }
    }
    v_ = static_cast<int64_t>(v);
  }
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(Date date) : v_(date) {}
  Value(Decimal d) : v_(std::move(d)) {}
  Value(Bytes bytes) : v_(std::move(bytes)) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  bool is_null() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  const Variant& variant() const noexcept { return v_; }

 private:
  Variant v_;
};

// Field values by field name (letter case does not matter).
using Values = std::vector<std::pair<std::string, Value>>;

// A field of a table: name (1..10 ASCII characters), type letter, length
// and decimals. Memo ('M', 'B', 'G'), date, logical and binary integer
// fields need no length.
struct Field {
  std::string name;
  char type = 'C';
  uint32_t length = 0;
  uint32_t decimals = 0;
};

// What a key is built from: one value for each part of the index's
// expression (a field name, UPPER(...), SUBSTR(...), DESCEND(...)), each as
// the field holds it: text, a number, a date.
class Key {
 public:
  template <class T>
  requires std::is_constructible_v<Value, T&&> Key(T&& part)
      : parts_{Value(std::forward<T>(part))} {}
  Key(std::initializer_list<Value> parts) : parts_(parts) {}
  explicit Key(std::vector<Value> parts) : parts_(std::move(parts)) {}
  const std::vector<Value>& parts() const noexcept { return parts_; }

 private:
  std::vector<Value> parts_;
};

// One finding of Table::check, or one change Table::repair made.
struct Problem {
  uint32_t kind = 0;      // KES_CHECK_* (KES_CHECK_REPAIRED for a repair)
  uint32_t code = 0;      // the engine's code naming the fault, 0 if none does
  std::string file;       // the file the problem is in
  uint32_t where = 0;     // KES_AT_*: what location counts
  uint32_t location = 0;  // a record, field, block, node number or byte offset
  std::string message;    // one sentence from the library
};

enum class LockMode { exclusive, shared };
inline constexpr LockMode exclusive = LockMode::exclusive;
inline constexpr LockMode shared = LockMode::shared;

enum class Order { forward, backward };
inline constexpr Order forward = Order::forward;
inline constexpr Order backward = Order::backward;

// How other handles may use the files while this table has them open.
enum class Share { deny_none, deny_write, deny_both };

struct CreateOptions {
  uint32_t memo_block_size = 0;  // 24..65535; 0: 512
  uint32_t code_page = 0;        // recorded in the language byte; 0: none (850 is used)
};

struct OpenOptions {
  bool read_only = false;
  bool open_indexes = true;  // open every index the .kix list names
  Share share = Share::deny_none;
  uint32_t code_page = 0;  // the code page of the text; 0: the file's
};

struct IndexOptions {
  bool unique = false;        // refuse a second record with an equal key
  bool descending = false;    // every part of the expression in descending order
  bool collated = false;      // text by the locale's collating table, not by its bytes
  uint32_t node_size = 1024;  // 512, 1024, 1536, 2048 or 2560
  bool add_to_list = true;    // name the new index in the table's .kix list
};

// Waits as long as it takes.
inline constexpr std::chrono::milliseconds wait_forever{0xFFFFFFFFLL};

// ---------------------------------------------------------------------------
// The list of a table's indexes (STEM.kix beside the data file)
// ---------------------------------------------------------------------------

inline std::filesystem::path index_list_path(const std::filesystem::path& data) {
  std::filesystem::path p = data;
  p.replace_extension(".kix");
  return p;
}

namespace detail {

inline std::filesystem::path Resolved(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  std::filesystem::path out = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : out;
}

// The lines of the list as written, without blanks and comments.
inline std::vector<std::string> ReadListLines(const std::filesystem::path& list) {
  std::vector<std::string> out;
  std::ifstream in(list, std::ios::binary);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    out.push_back(line.substr(start));
  }
  return out;
}

inline std::filesystem::path ListEntryPath(const std::filesystem::path& data,
                                           const std::string& line) {
  std::filesystem::path entry(line);
  if (entry.is_relative()) entry = Resolved(data).parent_path() / entry;
  return Resolved(entry);
}

// Writes the list through a new file renamed over the old one, so that a
// reader sees the old list or the new one, never a part.
inline void WriteList(const std::filesystem::path& list, const std::string& text) {
  std::filesystem::path work = list;
  work += ".new";
  {
    std::ofstream out(work, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw Error(KES_ERROR_WRITE_FAULT, list.string(), "write the index list");
  }
  std::error_code ec;
  std::filesystem::rename(work, list, ec);
  if (ec) {
    std::filesystem::remove(work, ec);
    throw Error(KES_ERROR_WRITE_FAULT, list.string(), "replace the index list");
  }
}

}  // namespace detail

// The index files the table's list names, as absolute paths, in list order;
// empty when there is no list.
inline std::vector<std::filesystem::path> index_list(const std::filesystem::path& data) {
  std::vector<std::filesystem::path> out;
  for (const std::string& line : detail::ReadListLines(index_list_path(data))) {
    std::filesystem::path p = detail::ListEntryPath(data, line);
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// Names index in the table's list (a name relative to the data file's
// folder when it lies in it). Nothing changes when the list names it already.
inline void add_to_index_list(const std::filesystem::path& data,
                              const std::filesystem::path& index) {
  const std::filesystem::path want = detail::Resolved(index);
  for (const std::filesystem::path& p : index_list(data)) {
    if (p == want) return;
  }
  const std::filesystem::path list = index_list_path(data);
  std::string text;
  {
    std::ifstream in(list, std::ios::binary);
    if (in) {
      std::ostringstream all;
      all << in.rdbuf();
      text = all.str();
    }
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  std::filesystem::path folder = detail::Resolved(data).parent_path();
  std::filesystem::path entry = want;
  if (want.parent_path() == folder) entry = want.filename();
  text += entry.string();
  text += '\n';
  detail::WriteList(list, text);
}

// Takes index out of the table's list (every line naming it); comments and
// other lines stay as they are.
inline void remove_from_index_list(const std::filesystem::path& data,
                                   const std::filesystem::path& index) {
  const std::filesystem::path list = index_list_path(data);
  std::ifstream in(list, std::ios::binary);
  if (!in) return;
  const std::filesystem::path want = detail::Resolved(index);
  std::string text, line;
  bool changed = false;
  while (std::getline(in, line)) {
    std::string trimmed = line;
    while (!trimmed.empty() &&
           (trimmed.back() == '\r' || trimmed.back() == ' ' || trimmed.back() == '\t'))
      trimmed.pop_back();
    size_t start = trimmed.find_first_not_of(" \t");
    if (start != std::string::npos && trimmed[start] != '#' &&
        detail::ListEntryPath(data, trimmed.substr(start)) == want) {
      changed = true;
      continue;
    }
    text += line;
    text += '\n';
  }
  in.close();
  if (changed) detail::WriteList(list, text);
}

inline std::vector<std::filesystem::path> index_list(const std::filesystem::path& data,
                                                     std::error_code& ec) {
  return detail::Report(ec, [&] { return index_list(data); });
}
inline void add_to_index_list(const std::filesystem::path& data, const std::filesystem::path& index,
                              std::error_code& ec) {
  detail::Report(ec, [&] { add_to_index_list(data, index); });
}
inline void remove_from_index_list(const std::filesystem::path& data,
                                   const std::filesystem::path& index, std::error_code& ec) {
  detail::Report(ec, [&] { remove_from_index_list(data, index); });
}

// ---------------------------------------------------------------------------
// Replacing a table's data and memo files by packed copies, as a pair
// ---------------------------------------------------------------------------
//
// A pack writes the new data file and memo file into a work folder beside
// the table (.NAME.kesdb-pack) and must then put both in place of the old
// pair. Two renames are not one atomic step, and a data file whose records
// point into the wrong memo file reads other records' values, so the
// replacement is recoverable, the same way the Python package makes it:
// the new files are synced; the old ones are linked into the folder; a
// marker COMPLETE listing the renames (name TAB target per line) is written
// through a temporary name and synced - from then on the new pair wins;
// the renames follow; then the folder goes. Every open first finishes (with
// a marker) or removes (without one, unless the process named in the
// folder's "owner" file still runs) a folder a crash left behind.

namespace detail {

inline std::filesystem::path PackFolder(const std::filesystem::path& data) {
  std::filesystem::path abs = Resolved(data);
  return abs.parent_path() / ("." + abs.filename().string() + ".kesdb-pack");
}

// Makes a file's (or a folder's) contents durable; best effort.
inline void SyncPath(const std::filesystem::path& p) noexcept {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  (void)::close(fd);
}

inline void FinishPack(const std::filesystem::path& work) {
  std::ifstream in(work / "COMPLETE", std::ios::binary);
  if (!in) return;  // another process finished it
  std::string line;
  std::vector<std::pair<std::string, std::string>> renames;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) renames.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  in.close();
  std::error_code ec;
  for (const auto& [name, target] : renames) {
    // A source already gone was renamed before a crash, or by another process.
    if (std::filesystem::exists(work / name, ec)) {
      std::filesystem::rename(work / name, target, ec);
      if (ec) throw Error(KES_ERROR_ACCESS_DENIED, target, "replace by the packed file");
    }
  }
  SyncPath(work.parent_path());
  // The marker goes last but one: a crash before then is finished again by
  // the next open, which finds nothing left to rename.
  for (const auto& entry : std::filesystem::directory_iterator(work, ec)) {
    if (entry.path().filename() != "COMPLETE") std::filesystem::remove(entry.path(), ec);
  }
  std::filesystem::remove(work / "COMPLETE", ec);
  std::filesystem::remove(work, ec);
  SyncPath(work.parent_path());
}

inline bool PackOwnerRunning(const std::filesystem::path& work) {
  std::ifstream in(work / "owner");
  long pid = 0;
  if (!(in >> pid) || pid <= 0 || pid == static_cast<long>(::getpid())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

// Finishes or undoes a replacement of the table's files that a crash
// interrupted; nothing when there is none.
inline void RecoverPack(const std::filesystem::path& data) {
  const std::filesystem::path work = PackFolder(data);
  std::error_code ec;
  if (!std::filesystem::is_directory(work, ec)) return;
  if (std::filesystem::exists(work / "COMPLETE", ec)) {
    FinishPack(work);
  } else if (!PackOwnerRunning(work)) {
    std::filesystem::remove_all(work, ec);
    SyncPath(work.parent_path());
  }
}

inline std::filesystem::path FindMemo(const std::filesystem::path& folder,
                                      const std::string& stem) {
  const std::string want = Upper(stem + ".dbt");
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (Upper(entry.path().filename().string()) == want) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found.empty() ? std::filesystem::path() : found.front();
}

// Packs the closed table at data through the library and puts the packed
// pair in place of the old one.
inline void PackFiles(const std::filesystem::path& data_in) {
  const std::filesystem::path data = Resolved(data_in);
  RecoverPack(data);
  const std::filesystem::path work = PackFolder(data);
  const std::filesystem::path folder = data.parent_path();
  const std::string base = data.filename().string();
  const std::string stem = data.stem().string();
  std::error_code ec;
  if (!std::filesystem::create_directory(work, ec))
    throw Error(KES_ERROR_ACCESS_DENIED, work.string(), "make the pack folder");
  try {
    {
      std::ofstream owner(work / "owner");
      owner << ::getpid() << "\n";
    }
    const std::filesystem::path fresh = work / base;
    Check(KesDataPack(data.c_str(), fresh.c_str(), nullptr, nullptr), data.string(), "pack");
    std::vector<std::pair<std::string, std::string>> renames = {{base, data.string()}};
    std::filesystem::path new_memo = FindMemo(work, stem);
    if (!new_memo.empty()) {
      std::filesystem::path old_memo = FindMemo(folder, stem);
      if (old_memo.empty()) old_memo = folder / (stem + ".DBT");
      renames.emplace_back(new_memo.filename().string(), old_memo.string());
    }
    for (const auto& [name, target] : renames) {
      SyncPath(work / name);
      // Without hard links the marker still decides.
      if (std::filesystem::exists(target, ec))
        std::filesystem::create_hard_link(target, work / ("kept." + name), ec);
    }
    const std::filesystem::path temporary = work / "COMPLETE.tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      for (const auto& [name, target] : renames) out << name << '\t' << target << '\n';
      out.flush();
      if (!out) throw Error(KES_ERROR_WRITE_FAULT, temporary.string(), "write the pack marker");
    }
    SyncPath(temporary);
    std::filesystem::rename(temporary, work / "COMPLETE", ec);
    if (ec) throw Error(KES_ERROR_WRITE_FAULT, temporary.string(), "write the pack marker");
    SyncPath(work);
  } catch (...) {
    std::filesystem::remove_all(work, ec);
    throw;
  }
  FinishPack(work);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Internals: text conversion, field codecs, the shared state of a table
// ---------------------------------------------------------------------------

namespace detail {

// Converts between UTF-8 and one code page. Without a converter (a code page
// iconv does not know) text passes through as stored.
class TextCodec {
 public:
  TextCodec() = default;
  explicit TextCodec(uint32_t code_page) : code_page_(code_page) {
    char name[32];
    if (code_page == 10000) {
      std::snprintf(name, sizeof name, "MACINTOSH");
    } else {
      std::snprintf(name, sizeof name, "CP%u", static_cast<unsigned>(code_page));
    }
    to_utf8_ = iconv_open("UTF-8", name);
    from_utf8_ = iconv_open(name, "UTF-8");
    if (to_utf8_ == Invalid() || from_utf8_ == Invalid()) Close();
  }
  TextCodec(const TextCodec&) = delete;
  TextCodec& operator=(const TextCodec&) = delete;
  ~TextCodec() { Close(); }

  uint32_t code_page() const noexcept { return code_page_; }
  bool converts() const noexcept { return to_utf8_ != Invalid(); }

  std::string Decode(std::string_view raw) const {
    if (!converts() || IsAscii(raw)) return std::string(raw);
    std::string out;
    Convert(to_utf8_, raw, out, true);
    return out;
  }

  // False when the text holds a character the code page lacks (or is not
  // UTF-8).
  bool Encode(std::string_view utf8, std::string& out) const {
    if (!converts() || IsAscii(utf8)) {
      out.assign(utf8);
      return true;
    }
    return Convert(from_utf8_, utf8, out, false);
  }

 private:
  static iconv_t Invalid() { return reinterpret_cast<iconv_t>(-1); }
  static bool IsAscii(std::string_view s) {
    for (char c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  }
  void Close() noexcept {
    if (to_utf8_ != Invalid()) iconv_close(to_utf8_);
    if (from_utf8_ != Invalid()) iconv_close(from_utf8_);
    to_utf8_ = from_utf8_ = Invalid();
  }
  // A byte the code page leaves undefined decodes as U+FFFD.
  static bool Convert(iconv_t cd, std::string_view in, std::string& out, bool replace) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    out.clear();
    std::string src(in);
    char* ip = src.data();
    size_t ileft = src.size();
    char chunk[256];
    while (ileft > 0) {
      char* op = chunk;
      size_t oleft = sizeof chunk;
      size_t r = iconv(cd, &ip, &ileft, &op, &oleft);
      out.append(chunk, static_cast<size_t>(op - chunk));
      if (r == static_cast<size_t>(-1)) {
        if (errno == E2BIG) continue;
        if (!replace) return false;
        out += "\xEF\xBF\xBD";
        ++ip;
        --ileft;
      }
    }
    char* op = chunk;
    size_t oleft = sizeof chunk;
    iconv(cd, nullptr, nullptr, &op, &oleft);
    out.append(chunk, static_cast<size_t>(op - chunk));
    return true;
  }

  uint32_t code_page_ = 0;
  iconv_t to_utf8_ = Invalid();
  iconv_t from_utf8_ = Invalid();
};

inline bool IsMemoType(char t) { return t == 'M' || t == 'B' || t == 'G'; }
inline bool IsBinaryInt(char t) { return t >= '3' && t <= '8'; }
inline uint32_t FixedLength(char t) { return KesFieldWidthOfType(static_cast<unsigned char>(t)); }
inline uint32_t DefaultLength(char t) {
  switch (t) {
    case 'D':
      return 8;
    case 'L':
      return 1;
    case 'M':
    case 'B':
    case 'G':
      return 10;
    default:
      return 0;
  }
}

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

// "-12.5" as sign, integer digits and fraction digits; false when it is not
// a plain decimal number.
inline bool SplitDecimal(std::string_view s, bool& negative, std::string& whole,
                         std::string& fraction) {
  negative = false;
  whole.clear();
  fraction.clear();
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t dot = s.find_first_of(".,");
  std::string_view w = s.substr(0, dot);
  std::string_view f = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (w.empty() && f.empty()) return false;
  for (char c : w) {
    if (c < '0' || c > '9') return false;
  }
  for (char c : f) {
    if (c < '0' || c > '9') return false;
  }
  whole.assign(w);
  fraction.assign(f);
  return true;
}

// Decimal text with exactly `places` decimals. Extra digits are rounded half
// up when `round`, else refused unless they are zeros.
inline bool FixDecimal(std::string_view text, uint32_t places, bool round, std::string& out) {
  bool negative;
  std::string whole, fraction;
  if (!SplitDecimal(text, negative, whole, fraction)) return false;
  if (whole.empty()) whole = "0";
  bool up = false;
  if (fraction.size() > places) {
    std::string_view extra = std::string_view(fraction).substr(places);
    if (round) {
      up = extra[0] >= '5';
    } else if (extra.find_first_not_of('0') != std::string_view::npos) {
      return false;
    }
    fraction.resize(places);
  }
  fraction.append(places - fraction.size(), '0');
  std::string digits = whole + fraction;
  if (up) {
    size_t i = digits.size();
    while (i > 0) {
      --i;
      if (digits[i] == '9') {
        digits[i] = '0';
      } else {
        ++digits[i];
        break;
      }
      if (i == 0) digits.insert(digits.begin(), '1');
    }
  }
  size_t point = digits.size() - places;
  std::string w = digits.substr(0, point);
  size_t nz = w.find_first_not_of('0');
  w = nz == std::string::npos ? "0" : w.substr(nz);
  out = w;
  if (places) out += "." + digits.substr(point);
  if (negative && out.find_first_not_of("0.") != std::string::npos) out.insert(out.begin(), '-');
  return true;
}

inline std::string ShortestText(double v) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The shared state of an open table and of its indexes, owned through
// shared pointers so that records, cursors and index handles stay safe after
// the Table object moves or closes.
struct IndexCore;

struct FieldCodec {
  std::string name;
  char type = 'C';
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t decimals = 0;
};

struct Block {
  void* p = nullptr;
  explicit Block(size_t size) : p(::operator new(size, std::align_val_t(16))) {
    std::memset(p, 0, size);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { ::operator delete(p, std::align_val_t(16)); }
};

struct TableCore {
  std::string path;
  std::unique_ptr<Block> storage;
  DataControlBlock* dcb = nullptr;
  bool writable = false;
  bool unfinished = false;
  uint32_t memo_failure = 0;
  uint32_t open_mode = 0;
  OpenOptions options;
  std::vector<FieldCodec> fields;
  std::unique_ptr<TextCodec> codec;
  std::vector<std::shared_ptr<IndexCore>> indexes;
  uint32_t lock_depth = 0;

  bool is_open() const noexcept { return dcb != nullptr && dcb->handle != 0; }
  void RequireOpen() const {
    if (!is_open()) throw Error(DBE_NOT_OPEN, path, "the table is closed");
  }
  void RequireWritable(const char* what) const {
    RequireOpen();
    if (!writable) throw Error(DBE_READ_ONLY, path, what);
  }
  const FieldCodec& FieldNamed(std::string_view name) const {
    std::string want = Upper(name);
    for (const FieldCodec& f : fields) {
      if (Upper(f.name) == want) return f;
    }
    throw ValueError(KES_ERROR_INVALID_NAME, path, "no field " + std::string(name));
  }
  uint32_t record_length() const { return dcb->header.recordLength; }
  uint32_t record_count() const { return dcb->header.recordCount; }

  inline void Open();
  inline void CloseAll(bool quiet, uint32_t* first);
  inline Bytes BlankRecord() const;
  inline Bytes ReadRaw(uint32_t recno) const;
  inline std::string EncodeField(const FieldCodec& f, const Value& v,
                                 const std::string& where) const;
  inline Bytes ReadMemo(const FieldCodec& f, const uint8_t* raw, uint32_t recno) const;
  inline uint32_t MemoBlock(const FieldCodec& f, const uint8_t* raw) const;
};

struct IndexCore {
  std::string path;
  std::unique_ptr<Block> storage;
  IndexControlBlock* icb = nullptr;
  TableCore* table = nullptr;
  bool unfinished = false;

  bool is_open() const noexcept { return icb != nullptr && icb->handle != 0; }
  void RequireOpen() const {
    if (!is_open() || table == nullptr || !table->is_open())
      throw Error(DBE_NOT_OPEN, path, "the index is closed");
  }
  bool unique() const { return (icb->header.keyFlags & KEYFLAG_RECNO_ORDER) == 0; }
  uint32_t key_length() const { return icb->header.keyLength; }

  inline void Open(TableCore& t);
  inline Bytes BuildKey(const Key& key) const;
  inline int Compare(const void* a, const void* b) const {
    return KesFuncIx4SortCmp(icb, a, b, nullptr, 0);
  }
};

inline uint32_t OpenMode(bool writable, Share share) {
  uint32_t mode = writable ? KES_OPEN_ACCESS_READWRITE : KES_OPEN_ACCESS_READ;
  switch (share) {
    case Share::deny_none:
      return mode | KES_OPEN_SHARE_DENY_NONE;
    case Share::deny_write:
      return mode | KES_OPEN_SHARE_DENY_WRITE;
    case Share::deny_both:
      return mode | KES_OPEN_SHARE_DENY_BOTH;
  }
  return mode | KES_OPEN_SHARE_DENY_NONE;
}

inline void TableCore::Open() {
  uint8_t header[32];
  uint32_t count = 0;
  Check(KesDataInfoFile(path.c_str(), open_mode, header, &count, nullptr), path, "open table");
  if (count == 0 || count > DATA_MAX_FIELDS)
    throw Error(DBE_BAD_FIELD_COUNT, path, "open table: " + std::to_string(count) + " fields");
  storage = std::make_unique<Block>(KES_DCB_SIZE(count));
  dcb = static_cast<DataControlBlock*>(storage->p);
  dcb->openMode = open_mode;
  dcb->fieldCount = count;
  dcb->fileName = path.c_str();
  uint32_t rc = KesDataOpenFile(dcb, writable ? 0 : DATA_READ_ONLY);
  if (rc == DBE_UNFINISHED_UPDATE) {
    unfinished = true;
  } else if (rc == DBE_MEMO_OPEN_FAILED) {
    memo_failure = rc;
  } else if (rc != DBE_OK) {
    if (dcb->handle != 0) KesDataCloseFile(dcb);
    dcb = nullptr;
    storage.reset();
    Throw(rc, path, "open table");
  }
  fields.clear();
  bool has_memo = false;
  for (uint32_t i = 0; i < dcb->fieldCount; ++i) {
    const FieldDescriptor& d = dcb->fields[i];
    FieldCodec f;
    f.name.assign(d.name, detail::BoundedLength(d.name, sizeof d.name));
    f.type = static_cast<char>(d.type);
    f.offset = d.offset;
    f.length = KesDataFieldLength(&d);
    // A character field's decimals byte is the high byte of its length.
    if (f.type != 'C' && FixedLength(f.type) == 0) f.decimals = d.decimals;
    has_memo = has_memo || IsMemoType(f.type);
    fields.push_back(std::move(f));
  }
  // A file from another program may have memo fields without the version
  // bits that name a memo file; its memo file is opened by name.
  if (has_memo && dcb->memoHandle == 0 && memo_failure == 0) {
    uint32_t m = KesMemoOpenFile(dcb);
    if (m != DBE_OK) memo_failure = m;
  }
  uint32_t page = options.code_page;
  if (page == 0)
    page = KesCodePageOfLanguage(dcb->header.reserved15[KES_LANGUAGE_BYTE_OFFSET - 15]);
  if (page == 0) page = 850;
  codec = std::make_unique<TextCodec>(page);
}

inline void TableCore::CloseAll(bool quiet, uint32_t* first) {
  // A file opened with a crash's traces answers 8318 at its close as at its
  // open (it is closed all the same); the caller was told at the open.
  auto note = [&](uint32_t rc, bool told) {
    if (rc == DBE_UNFINISHED_UPDATE && told) return;
    if (rc != DBE_OK && *first == DBE_OK) *first = rc;
  };
  for (const std::shared_ptr<IndexCore>& ix : indexes) {
    if (ix->is_open()) {
      uint32_t rc = KesIx4CloseFile(ix->icb);
      note(rc, ix->unfinished);
      // A header that cannot be written is left unwritten: the file keeps
      // its unfinished-update mark, which the repair understands.
      if (rc != DBE_OK && quiet && ix->icb->handle != 0) KesCloseFile(&ix->icb->handle, nullptr);
    }
    ix->table = nullptr;
  }
  indexes.clear();
  if (dcb != nullptr && dcb->handle != 0) {
    uint32_t rc = KesDataCloseFile(dcb);
    note(rc, unfinished);
    if (rc != DBE_OK && quiet) {
      if (dcb->memoHandle != 0) KesCloseFile(&dcb->memoHandle, nullptr);
      if (dcb->handle != 0) KesCloseFile(&dcb->handle, nullptr);
    }
  }
  lock_depth = 0;
}

inline Bytes TableCore::BlankRecord() const {
  Bytes r(record_length(), ' ');
  for (const FieldCodec& f : fields) {
    if (IsBinaryInt(f.type) || f.type == 'Y') {
      std::fill_n(r.begin() + f.offset, f.length, uint8_t{0});
    }
  }
  return r;
}

inline Bytes TableCore::ReadRaw(uint32_t recno) const {
  RequireOpen();
  if (recno == 0 || recno > record_count())
    throw Error(
        DBE_BAD_RECORD_NUMBER, path,
        "record " + std::to_string(recno) + " is not in 1.." + std::to_string(record_count()));
  Bytes buf(record_length());
  Check(KesDataGetRecord(dcb, recno, buf.data()), path, "read record " + std::to_string(recno));
  return buf;
}

inline uint32_t TableCore::MemoBlock(const FieldCodec& f, const uint8_t* raw) const {
  std::string_view text =
      Trim(std::string_view(reinterpret_cast<const char*>(raw + f.offset), f.length));
  if (text.empty()) return 0;
  uint32_t block = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), block);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size())
    throw Error(DBE_NOT_MEMO_BLOCK, path,
                "field " + f.name + ": memo reference '" + std::string(text) + "' is not a number");
  return block;
}

inline Bytes TableCore::ReadMemo(const FieldCodec& f, const uint8_t* raw, uint32_t recno) const {
  RequireOpen();
  uint32_t block = MemoBlock(f, raw);
  if (block == 0) return {};
  const std::string where = "memo " + f.name + " of record " + std::to_string(recno);
  if (memo_failure != 0) throw Error(memo_failure, path, where + ": the memo file is not open");
  uint32_t signature = 0, size = 0;
  Check(KesMemoGetSize(dcb, block, &signature, &size), path, where);
  Bytes data(size);
  if (size == 0) return data;
  uint32_t count = size;
  uint32_t rc = KesMemoGet(dcb, block, 0, &count, data.data());
  if (rc == DBE_OFFSET_BEYOND_VALUE) return {};
  Check(rc, path, where);
  data.resize(count);
  return data;
}

inline std::string TableCore::EncodeField(const FieldCodec& f, const Value& value,
                                          const std::string& where) const {
  const std::string at = "field " + f.name + " of " + where;
  const Value::Variant& v = value.variant();
  const size_t len = f.length;
  auto pad_left = [&](const std::string& s) {
    if (s.size() > len)
      Misfit(path, at + ": " + s + " needs " + std::to_string(s.size()) +
                       " characters, the field has " + std::to_string(len));
    return std::string(len - s.size(), ' ') + s;
  };
  if (const Bytes* b = std::get_if<Bytes>(&v)) {
    if (b->size() > len ||
        (f.type != 'C' && b->size() != len && (IsBinaryInt(f.type) || f.type == 'Y')))
      Misfit(path,
             at + ": " + std::to_string(b->size()) + " bytes do not fit " + std::to_string(len));
    std::string s(b->begin(), b->end());
    s.append(len - s.size(), ' ');
    return s;
  }
  if (value.is_null()) {
    if (f.type == 'L') return "?";
    if (IsBinaryInt(f.type) || f.type == 'Y') return std::string(len, '\0');
    return std::string(len, ' ');
  }
  switch (f.type) {
    case 'C': {
      const std::string* s = std::get_if<std::string>(&v);
      if (s == nullptr) Misfit(path, at + ": a character field takes text");
      std::string raw;
      if (!codec->Encode(*s, raw))
        Misfit(path, at + ": the text cannot be written in code page " +
                         std::to_string(codec->code_page()));
      if (raw.size() > len)
        Misfit(path, at + ": " + std::to_string(raw.size()) + " bytes do not fit C(" +
                         std::to_string(len) + ")");
      raw.append(len - raw.size(), ' ');
      return raw;
    }
    case 'N':
    case 'F': {
      std::string text_out;
      if (std::holds_alternative<bool>(v)) Misfit(path, at + ": not a number");
      if (const int64_t* i = std::get_if<int64_t>(&v)) {
        FixDecimal(std::to_string(*i), f.decimals, false, text_out);
      } else if (const uint64_t* u = std::get_if<uint64_t>(&v)) {
        FixDecimal(std::to_string(*u), f.decimals, false, text_out);
      } else if (const double* d = std::get_if<double>(&v)) {
        if (!std::isfinite(*d)) Misfit(path, at + ": the number has no decimal text");
        if (f.type == 'F') {
          char buf[512];
          std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(f.decimals), *d);
          FixDecimal(buf, f.decimals, false, text_out);
        } else {
          FixDecimal(ShortestText(*d), f.decimals, true, text_out);
        }
      } else if (const Decimal* dec = std::get_if<Decimal>(&v)) {
        if (!FixDecimal(dec->text, f.decimals, false, text_out))
          Misfit(path, at + ": '" + dec->text + "' is not a decimal number of at most " +
                           std::to_string(f.decimals) + " decimals");
      } else {
        Misfit(path, at + ": a numeric field takes a number");
      }
      return pad_left(text_out);
    }
    case 'D': {
      Date d;
      if (const Date* p = std::get_if<Date>(&v)) {
        d = *p;
      } else if (const std::string* s = std::get_if<std::string>(&v)) {
        std::string digits;
        for (char c : *s) {
          if (c != '-') digits += c;
        }
        int y = 0;
        unsigned m = 0, dd = 0;
        if (digits.size() != 8 ||
            std::from_chars(digits.data(), digits.data() + 4, y).ptr != digits.data() + 4 ||
            std::from_chars(digits.data() + 4, digits.data() + 6, m).ptr != digits.data() + 6 ||
            std::from_chars(digits.data() + 6, digits.data() + 8, dd).ptr != digits.data() + 8)
          Misfit(path, at + ": '" + *s + "' is not a date (YYYY-MM-DD)");
        d = Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{dd}};
      } else {
        Misfit(path, at + ": a date field takes a date");
      }
      int y = static_cast<int>(d.year());
      if (!d.ok() || y < 1000 || y > 9999) Misfit(path, at + ": not a date of years 1000..9999");
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04d%02u%02u", y, static_cast<unsigned>(d.month()),
                    static_cast<unsigned>(d.day()));
      return std::string(buf, 8);
    }
    case 'L': {
      const bool* b = std::get_if<bool>(&v);
      if (b == nullptr) Misfit(path, at + ": a logical field takes true, false or null");
      return std::string(*b ? "T" : "F") + std::string(len - 1, ' ');
    }
    case 'Y': {
      std::string fixed;
      if (const int64_t* i = std::get_if<int64_t>(&v)) {
        FixDecimal(std::to_string(*i), 4, false, fixed);
      } else if (const double* d = std::get_if<double>(&v)) {
        if (!std::isfinite(*d)) Misfit(path, at + ": the number has no decimal text");
        FixDecimal(ShortestText(*d), 4, true, fixed);
      } else if (const Decimal* dec = std::get_if<Decimal>(&v)) {
        if (!FixDecimal(dec->text, 4, false, fixed))
          Misfit(path, at + ": '" + dec->text + "' is not a decimal of at most 4 decimals");
      } else {
        Misfit(path, at + ": a currency field takes a number");
      }
      std::string digits;
      for (char c : fixed) {
        if (c != '.') digits += c;
      }
      int64_t units = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), units);
      if (r.ec != std::errc()) Misfit(path, at + ": out of range for a currency field");
      std::string out(8, '\0');
      for (int i = 0; i < 8; ++i)
        out[static_cast<size_t>(i)] =
            static_cast<char>((static_cast<uint64_t>(units) >> (8 * i)) & 0xFF);
      return out;
    }
    default:
      break;
  }
  if (IsBinaryInt(f.type)) {
    const bool is_unsigned = f.type == '4' || f.type == '6' || f.type == '8';
    uint64_t bits = 0;
    bool fits = false;
    const uint32_t width = f.length * 8;
    if (const int64_t* i = std::get_if<int64_t>(&v)) {
      if (is_unsigned) {
        fits = *i >= 0 && (width == 64 || static_cast<uint64_t>(*i) < (uint64_t{1} << width));
      } else {
        fits =
            width == 64 || (*i >= -(int64_t{1} << (width - 1)) && *i < (int64_t{1} << (width - 1)));
      }
      bits = static_cast<uint64_t>(*i);
    } else if (const uint64_t* u = std::get_if<uint64_t>(&v)) {
      fits = is_unsigned && width == 64;
      bits = *u;
    } else {
      Misfit(path, at + ": a binary integer field takes an integer");
    }
    if (!fits)
      Misfit(path, at + ": out of range for a " + std::to_string(f.length) + "-byte " +
                       (is_unsigned ? "unsigned" : "signed") + " integer");
    std::string out(len, '\0');
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    return out;
  }
  Misfit(path, at + ": type " + std::string(1, f.type) + " fields take bytes");
}

inline void IndexCore::Open(TableCore& t) {
  uint8_t info[IX4_INFO_SIZE];
  Check(
      KesIx4InfoFile(path.c_str(), KES_OPEN_ACCESS_READ | KES_OPEN_SHARE_DENY_NONE, info, nullptr),
      path, "open index");
  uint32_t node_size = static_cast<uint32_t>(info[4]) | static_cast<uint32_t>(info[5]) << 8 |
                       static_cast<uint32_t>(info[6]) << 16 | static_cast<uint32_t>(info[7]) << 24;
  if (node_size != 512 && node_size != 1024 && node_size != 1536 && node_size != 2048 &&
      node_size != 2560)
    throw Error(DBE_BAD_NODE_SIZE, path, "open index: node size " + std::to_string(node_size));
  storage = std::make_unique<Block>(KES_ICB_SIZE(node_size));
  icb = static_cast<IndexControlBlock*>(storage->p);
  icb->dataFile = t.dcb;
  icb->fileName = path.c_str();
  icb->openMode = KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_NONE;
  icb->header.nodeSize = node_size;
  uint32_t rc = KesIx4OpenFile(icb, INDEX_RESEEK | (t.writable ? 0 : INDEX_READ_ONLY));
  if (rc == DBE_UNFINISHED_UPDATE) {
    unfinished = true;
  } else if (rc != DBE_OK) {
    icb = nullptr;
    storage.reset();
    Throw(rc, path, "open index");
  }
  table = &t;
}

inline Bytes IndexCore::BuildKey(const Key& key) const {
  RequireOpen();
  const Ix4Header& h = icb->header;
  const uint32_t count = std::min<uint32_t>(h.keyComponentCount, 16);
  if (key.parts().size() != count)
    Misfit(path, std::string("the key of ") + h.keyExpression + " has " + std::to_string(count) +
                     " parts, not " + std::to_string(key.parts().size()));
  Bytes record = table->BlankRecord();
  for (uint32_t i = 0; i < count; ++i) {
    const KeyComponent& c = h.keyComponents[i];
    const Value& v = key.parts()[i];
    if (static_cast<size_t>(c.sourceOffset) + c.sourceLength > record.size())
      throw Error(DBE_KEY_BEYOND_RECORD, path, "build key");
    const FieldCodec* field = nullptr;
    for (const FieldCodec& f : table->fields) {
      if (f.offset == c.sourceOffset && f.length == c.sourceLength && !IsMemoType(f.type))
        field = &f;
    }
    std::string raw;
    if (field != nullptr) {
      raw = table->EncodeField(*field, v, "the key of " + path);
    } else {
      if (const std::string* s = std::get_if<std::string>(&v.variant())) {
        if (!table->codec->Encode(*s, raw))
          Misfit(path, "key part cannot be written in the code page");
      } else if (const Bytes* b = std::get_if<Bytes>(&v.variant())) {
        raw.assign(b->begin(), b->end());
      } else {
        Misfit(path, "key part " + std::to_string(i + 1) + " takes text");
      }
      if (raw.size() > c.sourceLength)
        Misfit(path, "key part " + std::to_string(i + 1) + " does not fit " +
                         std::to_string(c.sourceLength) + " bytes");
      raw.append(c.sourceLength - raw.size(), ' ');
    }
    std::memcpy(record.data() + c.sourceOffset, raw.data(), raw.size());
  }
  Bytes out(IX4_MAX_KEY_LENGTH + 4);
  uint32_t rc = KesFuncIx4BuildKey(icb, record.data(), out.data());
  if (rc != DBE_RECORD_FILTERED) Check(rc, path, "build key");
  out.resize(h.keyLength);
  return out;
}

// An AccessPack list over the open indexes of a table: the first element
// writes the record, the others share it.
struct AccessList {
  std::vector<AccessPack> packs;
  std::vector<std::array<uint8_t, IX4_MAX_KEY_LENGTH + 4>> keys;
  AccessList(const std::vector<std::shared_ptr<IndexCore>>& indexes, uint8_t* record,
             uint32_t recno)
      : packs(indexes.size()), keys(indexes.size()) {
    for (size_t i = 0; i < indexes.size(); ++i) {
      AccessPack& p = packs[i];
      std::memset(&p, 0, sizeof p);
      p.index = indexes[i]->icb;
      p.keyBuffer = keys[i].data();
      p.recordBuffer = record;
      // An insert's sharing elements arrive without a record number; an
      // update names the record in every element.
      p.recordNumber = recno;
      p.packFlags = i ? PACK_SHARES_RECORD : 0;
      p.next = i + 1 < indexes.size() ? &packs[i + 1] : nullptr;
    }
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Record
// ---------------------------------------------------------------------------

// One record as read: its number (from 1), its deletion mark and its field
// values. Reading a memo value reads the memo file, so the table must still
// be open then; the other reads work on the copy.
class Record {
 public:
  Record() = default;
  Record(std::shared_ptr<detail::TableCore> table, uint32_t recno, Bytes raw)
      : table_(std::move(table)), recno_(recno), raw_(std::move(raw)) {}

  uint32_t recno() const noexcept { return recno_; }
  bool deleted() const noexcept { return !raw_.empty() && raw_[0] == DATA_MARK_DELETED; }
  // The record's bytes: the deletion mark, then the fields at their offsets.
  std::span<const uint8_t> raw() const noexcept { return raw_; }

  // C fields: the text without its trailing blanks. Memo fields: the memo
  // text. Other fields: the stored characters without surrounding blanks.
  std::string text(std::string_view field) const {
    const detail::FieldCodec& f = Field(field);
    if (detail::IsMemoType(f.type)) return memo(field);
    std::string_view s = Stored(f);
    if (f.type == 'C') {
      while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
      return table_->codec->Decode(s);
    }
    return std::string(detail::Trim(s));
  }

  // N, F, Y and binary integer fields as a double; nullopt when blank.
  std::optional<double> number(std::string_view field) const {
    const detail::FieldCodec& f = Field(field);
    if (detail::IsBinaryInt(f.type) || f.type == 'Y') {
      std::optional<std::string> d = decimal(field);
      return std::stod(*d);
    }
    std::optional<std::string> d = decimal(field);
    if (!d) return std::nullopt;
    double out = 0;
    auto r = std::from_chars(d->data(), d->data() + d->size(), out);
    if (r.ec != std::errc()) Bad(f, "'" + *d + "' is not a number");
    return out;
  }

  // N, F, Y and binary integer fields as an integer; nullopt when blank.
  // A value with a fraction, or beyond int64_t, throws ValueError.
  std::optional<int64_t> integer(std::string_view field) const {
    const detail::FieldCodec& f = Field(field);
    if (detail::IsBinaryInt(f.type)) {
      uint64_t bits = LittleEndian(f);
      const uint32_t width = f.length * 8;
      if (f.type == '4' || f.type == '6' || f.type == '8') {
        if (bits > static_cast<uint64_t>(INT64_MAX)) Bad(f, "beyond int64_t");
        return static_cast<int64_t>(bits);
      }
      if (width < 64 && (bits >> (width - 1)) != 0) bits |= ~uint64_t{0} << width;
      return static_cast<int64_t>(bits);
    }
    std::optional<std::string> d = decimal(field);
    if (!d) return std::nullopt;
    std::string whole, fraction;
    bool negative = false;
    if (!detail::SplitDecimal(*d, negative, whole, fraction))
      Bad(f, "'" + *d + "' is not a number");
    if (fraction.find_first_not_of('0') != std::string::npos) Bad(f, *d + " is not an integer");
    int64_t out = 0;
    std::string text = (negative ? "-" : "") + (whole.empty() ? std::string("0") : whole);
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    if (r.ec != std::errc()) Bad(f, *d + " is beyond int64_t");
    return out;
  }

  // The exact decimal text of an N or F field ("-12.50"), of a Y field (four
  // decimals) or of a binary integer; nullopt when blank.
  std::optional<std::string> decimal(std::string_view field) const {
    const detail::FieldCodec& f = Field(field);
    if (f.type == '8') return std::to_string(LittleEndian(f));
    if (detail::IsBinaryInt(f.type)) return std::to_string(*integer(field));
    if (f.type == 'Y') {
      auto units = static_cast<int64_t>(LittleEndian(f));
      bool negative = units < 0;
      uint64_t mag = negative ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
      std::string digits = std::to_string(mag);
      if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
      digits.insert(digits.size() - 4, ".");
      return (negative ? "-" : "") + digits;
    }
    if (f.type != 'N' && f.type != 'F') Bad(f, "not a numeric field");
    std::string_view s = detail::Trim(Stored(f));
    if (s.empty() || s == "." || s.find_first_not_of('*') == std::string_view::npos)
      return std::nullopt;
    std::string out(s);
    std::replace(out.begin(), out.end(), ',', '.');
    return out;
  }

  // D fields; nullopt when blank (or all zeros).
  std::optional<Date> date(std::string_view field) const {
    const detail::FieldCodec& f = Field(field);
    if (f.type != 'D') Bad(f, "not a date field");
    std::string_view s = detail::Trim(Stored(f));
    if (s.empty() || s == "00000000") return std::nullopt;
    int y = 0;
    unsigned m = 0, d = 0;
    if (s.size() != 8 || std::from_chars(s.data(), s.data() + 4, y).ptr != s.data() + 4 ||
        std::from_chars(s.data() + 4, s.data() + 6, m).ptr != s.data() + 6 ||
        std::from_chars(s.data() + 6, s.data() + 8, d).ptr != s.data() + 8)
      Bad(f, "'" + std::string(s) + "' is not a date");
    Date out{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
    if (!out.ok()) Bad(f, "'" + std::string(s) + "' is not a date");
    return out;
  }

  // L fields: T, t, Y, y are true, F, f, N, n false; anything else nullopt.
  std::optional<bool> logical(std::string_view field) const {
    const detail::FieldCodec& f = Field(field);
    if (f.type != 'L') Bad(f, "not a logical field");
    char c = Stored(f)[0];
    if (c == 'T' || c == 't' || c == 'Y' || c == 'y') return true;
    if (c == 'F' || c == 'f' || c == 'N' || c == 'n') return false;
    return std::nullopt;
  }

  // The memo value of an M, B or G field as text ("" when it has none).
  std::string memo(std::string_view field) const {
    const detail::FieldCodec& f = Field(field);
    if (!detail::IsMemoType(f.type)) Bad(f, "not a memo field");
    Bytes b = table_->ReadMemo(f, raw_.data(), recno_);
    return table_->codec->Decode(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }

  // The stored bytes: of the memo value for a memo field, else of the field.
  Bytes bytes(std::string_view field) const {
    const detail::FieldCodec& f = Field(field);
    if (detail::IsMemoType(f.type)) return table_->ReadMemo(f, raw_.data(), recno_);
    return Bytes(raw_.begin() + f.offset, raw_.begin() + f.offset + f.length);
  }

  // The reads again, reporting through ec instead of throwing (a failed
  // read gives the empty value).
  std::string text(std::string_view field, std::error_code& ec) const {
    return detail::Report(ec, [&] { return text(field); });
  }
  std::optional<double> number(std::string_view field, std::error_code& ec) const {
    return detail::Report(ec, [&] { return number(field); });
  }
  std::optional<int64_t> integer(std::string_view field, std::error_code& ec) const {
    return detail::Report(ec, [&] { return integer(field); });
  }
  std::optional<std::string> decimal(std::string_view field, std::error_code& ec) const {
    return detail::Report(ec, [&] { return decimal(field); });
  }
  std::optional<Date> date(std::string_view field, std::error_code& ec) const {
    return detail::Report(ec, [&] { return date(field); });
  }
  std::optional<bool> logical(std::string_view field, std::error_code& ec) const {
    return detail::Report(ec, [&] { return logical(field); });
  }
  std::string memo(std::string_view field, std::error_code& ec) const {
    return detail::Report(ec, [&] { return memo(field); });
  }
  Bytes bytes(std::string_view field, std::error_code& ec) const {
    return detail::Report(ec, [&] { return bytes(field); });
  }
  Value value(std::string_view field, std::error_code& ec) const {
    return detail::Report(ec, [&] { return value(field); });
  }

  // True when the field holds its empty value (blanks; no memo value).
  bool blank(std::string_view field) const {
    const detail::FieldCodec& f = Field(field);
    if (detail::IsMemoType(f.type)) return table_->MemoBlock(f, raw_.data()) == 0;
    if (f.type == 'L') return !logical(field).has_value();
    if (detail::IsBinaryInt(f.type) || f.type == 'Y') return false;
    return detail::Trim(Stored(f)).empty();
  }

  // The value in the type the field suggests: text for C and M, an integer
  // for N without decimals and binary integers, Decimal for N with
  // decimals and Y, double for F, a date, a bool, Bytes for B, G and others.
  Value value(std::string_view field) const {
    const detail::FieldCodec& f = Field(field);
    if (blank(field)) return Value();
    switch (f.type) {
      case 'C':
      case 'M':
        return text(field);
      case 'N': {
        if (f.decimals == 0) {
          try {
            return *integer(field);
          } catch (const ValueError&) {
          }
        }
        return Decimal{*decimal(field)};
      }
      case 'F':
        return *number(field);
      case 'Y':
        return Decimal{*decimal(field)};
      case 'D':
        return *date(field);
      case 'L':
        return *logical(field);
      default:
        break;
    }
    if (detail::IsBinaryInt(f.type)) {
      if (f.type == '8') {
        uint64_t bits = LittleEndian(f);
        return bits;
      }
      return *integer(field);
    }
    return bytes(field);
  }

 private:
  const detail::FieldCodec& Field(std::string_view name) const {
    if (!table_) throw Error(DBE_NOT_OPEN, "", "an empty record");
    return table_->FieldNamed(name);
  }
  std::string_view Stored(const detail::FieldCodec& f) const {
    return std::string_view(reinterpret_cast<const char*>(raw_.data()) + f.offset, f.length);
  }
  uint64_t LittleEndian(const detail::FieldCodec& f) const {
    uint64_t v = 0;
    for (uint32_t i = 0; i < f.length && i < 8; ++i)
      v |= static_cast<uint64_t>(raw_[f.offset + i]) << (8 * i);
    return v;
  }
  [[noreturn]] void Bad(const detail::FieldCodec& f, const std::string& what) const {
    detail::Misfit(table_->path,
                   "field " + f.name + " of record " + std::to_string(recno_) + ": " + what);
  }

  std::shared_ptr<detail::TableCore> table_;
  uint32_t recno_ = 0;
  Bytes raw_;
};

// ---------------------------------------------------------------------------
// Index cursors
// ---------------------------------------------------------------------------

namespace detail {

struct Cursor {
  std::shared_ptr<TableCore> table;
  std::shared_ptr<IndexCore> index;
  std::array<uint8_t, IX4_MAX_KEY_LENGTH + 4> key{};
  uint32_t recno = 0;
  Bytes record;
  std::optional<Bytes> bound;
  Order order = Order::forward;
  bool done = true;
  Record current;

  // Lands on an entry or ends; an entry past the bound ends too.
  bool Landed(uint32_t rc) {
    if (rc == DBE_END_OF_INDEX || rc == DBE_TOP_OF_INDEX || rc == DBE_INDEX_EMPTY ||
        rc == DBE_KEY_NOT_FOUND) {
      done = true;
      return false;
    }
    Check(rc, index->path, "read the index");
    if (bound) {
      int c = index->Compare(key.data(), bound->data());
      if ((order == Order::forward && c > 0) || (order == Order::backward && c < 0)) {
        done = true;
        return false;
      }
    }
    current = Record(table, recno, record);
    done = false;
    return true;
  }

  void Start(const std::optional<Bytes>& from) {
    index->RequireOpen();
    record.assign(table->record_length(), 0);
    IndexControlBlock* icb = index->icb;
    uint32_t rc;
    if (order == Order::forward) {
      if (from) {
        std::memcpy(key.data(), from->data(), from->size());
        // Record number 1: the search lands on the first of repeated keys,
        // as equal keys are ordered by record number.
        recno = 1;
        rc = KesIx4GetEqualOrGreater(icb, key.data(), &recno, record.data());
      } else {
        rc = KesIx4GetFirst(icb, key.data(), &recno, record.data());
      }
    } else {
      if (from) {
        std::memcpy(key.data(), from->data(), from->size());
        recno = 0xFFFFFFFFu;
        rc = KesIx4GetEqualOrLesser(icb, key.data(), &recno, record.data());
      } else {
        rc = KesIx4GetLast(icb, key.data(), &recno, record.data());
      }
    }
    Landed(rc);
  }

  void Step() {
    index->RequireOpen();
    IndexControlBlock* icb = index->icb;
    uint32_t rc = order == Order::forward ? KesIx4GetNext(icb, key.data(), &recno, record.data())
                                          : KesIx4GetPrev(icb, key.data(), &recno, record.data());
    Landed(rc);
  }
};

}  // namespace detail

// The records of an index range in key order (an input range: one pass).
class Range {
 public:
  class iterator {
   public:
    using iterator_concept = std::input_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = Record;
    using difference_type = std::ptrdiff_t;
    using reference = const Record&;
    using pointer = const Record*;

    iterator() = default;
    explicit iterator(std::shared_ptr<detail::Cursor> c) : c_(std::move(c)) {}
    const Record& operator*() const { return c_->current; }
    const Record* operator->() const { return &c_->current; }
    iterator& operator++() {
      c_->Step();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) {
      return !it.c_ || it.c_->done;
    }

   private:
    std::shared_ptr<detail::Cursor> c_;
  };

  Range() = default;
  Range(std::shared_ptr<detail::Cursor> c, std::optional<Bytes> from)
      : c_(std::move(c)), from_(std::move(from)) {}
  Range(Range&&) noexcept = default;
  Range& operator=(Range&&) noexcept = default;
  Range(const Range&) = delete;
  Range& operator=(const Range&) = delete;

  iterator begin() {
    if (c_) c_->Start(from_);
    return iterator(c_);
  }
  std::default_sentinel_t end() const noexcept { return {}; }

  // All the records, for when the count matters more than the streaming.
  std::vector<Record> to_vector() {
    std::vector<Record> out;
    for (const Record& r : *this) out.push_back(r);
    return out;
  }

 private:
  std::shared_ptr<detail::Cursor> c_;
  std::optional<Bytes> from_;
};

// ---------------------------------------------------------------------------
// Index
// ---------------------------------------------------------------------------

class Table;

// An index open on a table. The table keeps it current through every change
// it makes, until Index::close or the table closes; the Index object itself
// is a handle (dropping it leaves the index open on the table).
class Index {
 public:
  Index() = default;
  Index(Index&&) noexcept = default;
  Index& operator=(Index&&) noexcept = default;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  explicit operator bool() const noexcept { return core_ && core_->is_open(); }
  const std::string& path() const { return Core().path; }
  std::string expression() const {
    const Ix4Header& h = Core().icb->header;
    return std::string(h.keyExpression,
                       detail::BoundedLength(h.keyExpression, sizeof h.keyExpression));
  }
  bool unique() const { return Core().unique(); }
  uint32_t key_length() const { return Core().key_length(); }
  // The number of keys.
  uint32_t size() const { return Core().icb->header.keyCount; }
  // True when the file carried the unfinished-update mark when opened.
  bool unfinished() const { return Core().unfinished; }
  IndexControlBlock* control_block() const { return Core().icb; }

  // The key bytes the index holds for key, built by the library.
  Bytes key(const Key& k) const { return Core().BuildKey(k); }
  Bytes key(const Key& k, std::error_code& ec) const {
    return detail::Report(ec, [&] { return key(k); });
  }
  // -1, 0 or +1 as a sorts before, equal to or after b in this index.
  int compare(std::span<const uint8_t> a, std::span<const uint8_t> b) const {
    const detail::IndexCore& c = Core();
    if (a.size() < c.key_length() || b.size() < c.key_length())
      detail::Misfit(c.path, "compare: a key is shorter than the index's keys");
    return c.Compare(a.data(), b.data());
  }

  // The first record (in index order) whose key equals key, or nullopt.
  // Text is compared with its field's trailing blanks: "Ada" finds a NAME
  // of "Ada" but not "Adam".
  std::optional<Record> find(const Key& k) const {
    Bytes want = key(k);
    auto c = MakeCursor(Order::forward, std::nullopt);
    c->Start(want);
    if (c->done || Core().Compare(c->key.data(), want.data()) != 0) return std::nullopt;
    return c->current;
  }
  std::optional<Record> find(const Key& k, std::error_code& ec) const {
    return detail::Report(ec, [&] { return find(k); });
  }

  // Every record whose key equals key, in index order.
  std::vector<Record> find_all(const Key& k) const { return range(k, k).to_vector(); }
  std::vector<Record> find_all(const Key& k, std::error_code& ec) const {
    return detail::Report(ec, [&] { return find_all(k); });
  }

  // The records whose keys lie from lo to hi, both included (nullopt: open),
  // in index order or backwards. lo comes first in the index's order (in a
  // descending index, the larger value).
  Range range(const std::optional<Key>& lo, const std::optional<Key>& hi,
              Order order = Order::forward) const {
    std::optional<Bytes> lo_key, hi_key;
    if (lo) lo_key = key(*lo);
    if (hi) hi_key = key(*hi);
    if (order == Order::forward) return Range(MakeCursor(order, hi_key), lo_key);
    return Range(MakeCursor(order, lo_key), hi_key);
  }
  Range range(const std::optional<Key>& lo, const std::optional<Key>& hi, Order order,
              std::error_code& ec) const {
    return detail::Report(ec, [&] { return range(lo, hi, order); });
  }
  // Every record in index order, or backwards.
  Range all(Order order = Order::forward) const { return range(std::nullopt, std::nullopt, order); }

  Range::iterator begin() const {
    auto c = MakeCursor(Order::forward, std::nullopt);
    c->Start(std::nullopt);
    return Range::iterator(c);
  }
  std::default_sentinel_t end() const noexcept { return {}; }

  // Rebuilds the index from the table's records.
  void reindex() {
    detail::IndexCore& c = Core();
    c.RequireOpen();
    std::filesystem::path p = detail::Resolved(c.path);
    std::random_device rd;
    char tag[32];
    std::snprintf(tag, sizeof tag, ".%08x.work", static_cast<unsigned>(rd()));
    std::filesystem::path work = p.parent_path() / ("." + p.filename().string() + tag);
    char dup[IX4_MAX_KEY_LENGTH + 4] = {};
    uint32_t recno = 0;
    uint32_t rc = KesFuncIx4Reindex(c.icb, work.c_str(), 0, dup, &recno);
    if (rc != DBE_OK) {
      std::string what = "reindex";
      if (recno != 0) what += ": record " + std::to_string(recno) + " has a key already present";
      detail::Throw(rc, c.path, what);
    }
  }
  void reindex(std::error_code& ec) {
    detail::Report(ec, [&] { reindex(); });
  }

  // Writes the index header if it changed.
  void flush() {
    detail::IndexCore& c = Core();
    c.RequireOpen();
    detail::Check(KesIx4FlushHeader(c.icb), c.path, "flush index");
  }
  void flush(std::error_code& ec) {
    detail::Report(ec, [&] { flush(); });
  }

  // Closes the index; the table no longer keeps it current.
  void close() {
    if (!core_ || !core_->is_open()) return;
    if (core_->table != nullptr) {
      auto& list = core_->table->indexes;
      list.erase(std::remove(list.begin(), list.end(), core_), list.end());
    }
    core_->table = nullptr;
    detail::Check(KesIx4CloseFile(core_->icb), core_->path, "close index");
  }
  void close(std::error_code& ec) {
    detail::Report(ec, [&] { close(); });
  }

 private:
  friend class Table;
  Index(std::shared_ptr<detail::TableCore> t, std::shared_ptr<detail::IndexCore> c)
      : table_(std::move(t)), core_(std::move(c)) {}
  detail::IndexCore& Core() const {
    if (!core_) throw Error(DBE_NOT_OPEN, "", "an empty index");
    return *core_;
  }
  std::shared_ptr<detail::Cursor> MakeCursor(Order order, std::optional<Bytes> bound) const {
    detail::IndexCore& c = Core();
    c.RequireOpen();
    auto cur = std::make_shared<detail::Cursor>();
    cur->table = table_;
    cur->index = core_;
    cur->order = order;
    cur->bound = std::move(bound);
    return cur;
  }

  std::shared_ptr<detail::TableCore> table_;
  std::shared_ptr<detail::IndexCore> core_;
};

// ---------------------------------------------------------------------------
// Lock
// ---------------------------------------------------------------------------

// The byte-range locks of a table and of the indexes open on it when the
// lock was taken, held until release() or the end of the Lock's life. Taking
// it re-reads the headers (to see other processes' changes); releasing it
// writes changed headers back.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&& o) noexcept
      : table_(std::move(o.table_)),
        packs_(std::move(o.packs_)),
        paths_(std::move(o.paths_)),
        held_(std::exchange(o.held_, false)) {}
  Lock& operator=(Lock&& o) noexcept {
    if (this != &o) {
      Drop();
      table_ = std::move(o.table_);
      packs_ = std::move(o.packs_);
      paths_ = std::move(o.paths_);
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Drop(); }

  bool held() const noexcept { return held_; }

  void release() {
    if (!held_) return;
    uint32_t failing = 0;
    uint32_t rc = table_->is_open() ? KesUnlockEx(packs_->data(), &failing) : DBE_OK;
    if (rc != DBE_OK) {
      const std::string& where =
          failing >= 1 && failing <= paths_.size() ? paths_[failing - 1] : table_->path;
      detail::Throw(rc, where, "unlock");
    }
    held_ = false;
    if (table_->lock_depth > 0) --table_->lock_depth;
  }
  void release(std::error_code& ec) {
    detail::Report(ec, [&] { release(); });
  }

 private:
  friend class Table;
  void Drop() noexcept {
    try {
      release();
    } catch (...) {
      held_ = false;
      if (table_ && table_->lock_depth > 0) --table_->lock_depth;
    }
  }

  std::shared_ptr<detail::TableCore> table_;
  std::unique_ptr<std::vector<AccessPack>> packs_;
  std::vector<std::string> paths_;
  bool held_ = false;
};

// ---------------------------------------------------------------------------
// Table
// ---------------------------------------------------------------------------

class Table {
 public:
  Table() = default;
  Table(Table&&) noexcept = default;
  Table& operator=(Table&& o) noexcept {
    if (this != &o) {
      Drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() { Drop(); }

  // Creates a table (and its memo file when a field needs one) and opens it
  // for reading and writing. The file must not exist; on failure nothing is
  // left behind. A .kix list of the same stem is removed.
  static Table create(const std::filesystem::path& path, const std::vector<Field>& fields,
                      const CreateOptions& options = {}) {
    const std::string name = path.string();
    std::vector<FieldDescriptor> d(fields.size());
    bool has_memo = false;
    std::vector<std::string> seen;
    if (fields.empty()) detail::Misfit(name, "a table needs at least one field");
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      const char type = static_cast<char>(detail::Upper(std::string(1, f.type))[0]);
      const std::string where = "field " + f.name;
      if (f.name.empty() || f.name.size() > 10 ||
          std::any_of(f.name.begin(), f.name.end(), [](char c) {
            return static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127;
          }))
        detail::Misfit(name, where + ": a name is 1 to 10 ASCII characters");
      std::string upper = detail::Upper(f.name);
      if (std::find(seen.begin(), seen.end(), upper) != seen.end())
        detail::Misfit(name, where + " appears twice");
      seen.push_back(upper);
      uint32_t length = f.length;
      if (detail::FixedLength(type) != 0) {
        if (length != 0 && length != detail::FixedLength(type))
          detail::Misfit(name, where + ": type " + std::string(1, type) + " is " +
                                   std::to_string(detail::FixedLength(type)) + " bytes long");
        length = detail::FixedLength(type);
      } else if (length == 0) {
        length = detail::DefaultLength(type);
        if (length == 0)
          detail::Misfit(name, where + ": type " + std::string(1, type) + " needs a length");
      }
      const uint32_t limit = type == 'C' ? 65534 : 255;
      if (length > limit) detail::Misfit(name, where + ": length above " + std::to_string(limit));
      if (type == 'D' && length != 8)
        detail::Misfit(name, where + ": a date field is 8 bytes long");
      if (f.decimals > 255) detail::Misfit(name, where + ": decimals above 255");
      if (f.decimals != 0 && type != 'N' && type != 'F')
        detail::Misfit(name, where + ": only N and F fields have decimals");
      if (f.decimals != 0 && f.decimals + 2 > length)
        detail::Misfit(name, where + ": the decimals leave no room for digits");
      std::memset(&d[i], 0, sizeof d[i]);
      std::memcpy(d[i].name, f.name.data(), f.name.size());
      d[i].type = static_cast<uint8_t>(type);
      if (type == 'C') {
        d[i].length = static_cast<uint8_t>(length & 0xFF);
        d[i].decimals = static_cast<uint8_t>(length >> 8);
      } else if (detail::FixedLength(type) == 0) {
        d[i].length = static_cast<uint8_t>(length);
        d[i].decimals = static_cast<uint8_t>(f.decimals);
      }
      has_memo = has_memo || detail::IsMemoType(type);
    }
    if (options.memo_block_size != 0 &&
        (options.memo_block_size < 24 || options.memo_block_size > 65535))
      detail::Misfit(name, "memo block size outside 24..65535");
    uint32_t language = 0;
    if (options.code_page != 0) {
      language = KesLanguageOfCodePage(options.code_page);
      if (language == 0)
        detail::Misfit(name,
                       "code page " + std::to_string(options.code_page) + " has no language byte");
    }
    const uint32_t version = has_memo ? 0x8Bu : 0x03u;
    std::error_code ec;
    const bool existed = std::filesystem::exists(path, ec);
    uint32_t rc =
        KesDataCreateFile(version | (has_memo ? options.memo_block_size << 16 : 0),
                          static_cast<uint32_t>(d.size()), d.data(), name.c_str(), 0, nullptr);
    if (rc == DBE_OK && language != 0) rc = WriteByte(name, KES_LANGUAGE_BYTE_OFFSET, language);
    if (rc != DBE_OK) {
      if (!existed && rc != KES_ERROR_FILE_EXISTS) RemoveCreated(path);
      detail::Throw(rc, name, "create table");
    }
    // A list left by an earlier table of the name names indexes of other
    // records: the new table starts without one.
    RemoveCreated(index_list_path(path));
    return open(path, OpenOptions{.open_indexes = false});
  }
  static Table create(const std::filesystem::path& path, const std::vector<Field>& fields,
                      const CreateOptions& options, std::error_code& ec) {
    return detail::Report(ec, [&] { return create(path, fields, options); });
  }
  static Table create(const std::filesystem::path& path, const std::vector<Field>& fields,
                      std::error_code& ec) {
    return create(path, fields, CreateOptions{}, ec);
  }

  // Opens a table: by default for reading and writing, shared with other
  // handles and processes, with every index its .kix list names.
  static Table open(const std::filesystem::path& path, const OpenOptions& options = {}) {
    detail::RecoverPack(path);
    auto core = std::make_shared<detail::TableCore>();
    core->path = path.string();
    core->options = options;
    core->writable = !options.read_only;
    core->open_mode = detail::OpenMode(core->writable, options.share);
    core->Open();
    Table t(std::move(core));
    if (options.open_indexes) {
      for (const std::filesystem::path& ix : index_list(path)) t.open_index(ix);
    }
    return t;
  }
  static Table open(const std::filesystem::path& path, const OpenOptions& options,
                    std::error_code& ec) {
    return detail::Report(ec, [&] { return open(path, options); });
  }
  static Table open(const std::filesystem::path& path, std::error_code& ec) {
    return open(path, OpenOptions{}, ec);
  }

  explicit operator bool() const noexcept { return core_ && core_->is_open(); }
  const std::string& path() const { return Core().path; }
  bool writable() const { return Core().writable; }
  // True when the data file carried the unfinished-update mark when opened.
  bool unfinished() const { return Core().unfinished; }
  // The code page of the table's text.
  uint32_t code_page() const { return Core().codec->code_page(); }
  // The number of records, deleted-marked ones included.
  uint32_t size() const {
    Core().RequireOpen();
    return core_->record_count();
  }
  std::vector<Field> fields() const {
    std::vector<Field> out;
    for (const detail::FieldCodec& f : Core().fields)
      out.push_back({f.name, f.type, f.length, f.decimals});
    return out;
  }
  DataControlBlock* control_block() const { return Core().dcb; }

  // Record recno (1..size()).
  Record record(uint32_t recno) const { return Record(core_, recno, Core().ReadRaw(recno)); }
  Record record(uint32_t recno, std::error_code& ec) const {
    return detail::Report(ec, [&] { return record(recno); });
  }

  // The records in record-number order.
  class iterator {
   public:
    using iterator_concept = std::input_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = Record;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Table* t, uint32_t recno) : t_(t), recno_(recno) { Load(); }
    const Record& operator*() const { return current_; }
    const Record* operator->() const { return &current_; }
    iterator& operator++() {
      ++recno_;
      Load();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) {
      return it.t_ == nullptr || it.recno_ > it.t_->size();
    }

   private:
    void Load() {
      if (t_ != nullptr && recno_ <= t_->size()) current_ = t_->record(recno_);
    }
    const Table* t_ = nullptr;
    uint32_t recno_ = 0;
    Record current_;
  };
  iterator begin() const { return iterator(this, 1); }
  std::default_sentinel_t end() const noexcept { return {}; }

  // Adds a record at the end and gives its number. Fields not named stay
  // empty; every open index gets the record's key. A value that does not
  // fit, or a key a unique index holds already, changes nothing.
  uint32_t append(const Values& values) {
    detail::TableCore& t = Core();
    t.RequireWritable("append");
    const std::string where = "the new record";
    Bytes record = t.BlankRecord();
    std::vector<std::pair<const detail::FieldCodec*, std::optional<Bytes>>> memos;
    Compose(record, values, where, memos);
    CheckUnique(record, 0, where);
    std::vector<uint32_t> added, replaced;
    WriteMemos(record, memos, where, added, replaced);
    uint32_t recno = 0;
    uint32_t rc;
    std::string failed_path = t.path;
    if (t.indexes.empty()) {
      rc = KesDataAddRecord(t.dcb, record.data(), &recno);
    } else {
      detail::AccessList list(t.indexes, record.data(), 0);
      uint32_t failing = 0;
      rc = KesIx4InsertEx(list.packs.data(), &failing);
      if (failing >= 1 && failing <= t.indexes.size()) failed_path = t.indexes[failing - 1]->path;
      recno = list.packs[0].recordNumber;
    }
    if (rc != DBE_OK) {
      FreeMemos(added);
      detail::Throw(rc, failed_path, "append");
    }
    return recno;
  }
  uint32_t append(const Values& values, std::error_code& ec) {
    return detail::Report(ec, [&] { return append(values); });
  }

  // Changes the named fields of record recno; the open indexes follow. A
  // value that does not fit, or a key a unique index holds for another
  // record, changes nothing. A replaced memo value is freed once the record
  // is written.
  void update(uint32_t recno, const Values& values) {
    detail::TableCore& t = Core();
    t.RequireWritable("update");
    const std::string where = "record " + std::to_string(recno);
    Bytes old = t.ReadRaw(recno);
    Bytes record = old;
    std::vector<std::pair<const detail::FieldCodec*, std::optional<Bytes>>> memos;
    Compose(record, values, where, memos);
    CheckUnique(record, recno, where);
    std::vector<uint32_t> added, replaced;
    WriteMemos(record, memos, where, added, replaced);
    uint32_t rc;
    std::string failed_path = t.path;
    if (t.indexes.empty()) {
      rc = KesDataUpdateRecord(t.dcb, recno, record.data());
    } else {
      detail::AccessList list(t.indexes, record.data(), recno);
      uint32_t failing = 0;
      rc = KesIx4UpdateEx(list.packs.data(), &failing, 0);
      if (failing >= 1 && failing <= t.indexes.size()) failed_path = t.indexes[failing - 1]->path;
    }
    if (rc != DBE_OK) {
      FreeMemos(added);
      detail::Throw(rc, failed_path, "update " + where);
    }
    FreeMemos(replaced);
  }
  void update(uint32_t recno, const Values& values, std::error_code& ec) {
    detail::Report(ec, [&] { update(recno, values); });
  }

  // Marks record recno deleted (pack() removes it for good); its keys stay.
  void remove(uint32_t recno) { Mark(recno, DATA_MARK_DELETED, "delete"); }
  void remove(uint32_t recno, std::error_code& ec) {
    detail::Report(ec, [&] { remove(recno); });
  }
  // Clears the deletion mark of record recno.
  void undelete(uint32_t recno) { Mark(recno, DATA_MARK_LIVE, "undelete"); }
  void undelete(uint32_t recno, std::error_code& ec) {
    detail::Report(ec, [&] { undelete(recno); });
  }

  // Creates an index over expression (field names joined by '+', with
  // UPPER(, DESCEND( and SUBSTR(field,start,count)), fills it from the
  // records and opens it. Equal keys are allowed (ordered by record number)
  // unless options.unique. On failure no index file is left behind.
  Index create_index(const std::filesystem::path& path, std::string_view expression,
                     const IndexOptions& options = {}) {
    detail::TableCore& t = Core();
    t.RequireOpen();
    const std::string name = path.string();
    const uint32_t ns = options.node_size;
    if (ns != 512 && ns != 1024 && ns != 1536 && ns != 2048 && ns != 2560)
      throw Error(DBE_BAD_NODE_SIZE, name, "create index");
    std::string text = options.descending ? Descending(expression) : std::string(expression);
    if (text.size() > 380) throw Error(DBE_BAD_EXPRESSION_LENGTH, name, "create index");
    std::vector<char> expr(text.begin(), text.end());
    expr.resize(381, '\0');
    uint8_t identity[256];
    for (int i = 0; i < 256; ++i) identity[i] = static_cast<uint8_t>(i);
    const uint32_t flags = KEYTYPE_TYPED | (options.unique ? 0 : KEYFLAG_RECNO_ORDER);
    std::error_code fec;
    const bool existed = std::filesystem::exists(path, fec);
    uint32_t rc = KesIx4CreateFile(ns, flags, 0, 0, options.collated ? nullptr : identity,
                                   expr.data(), t.dcb, name.c_str(), nullptr, 0, nullptr);
    if (rc != DBE_OK) {
      if (!existed && rc != KES_ERROR_FILE_EXISTS) RemoveCreated(path);
      detail::Throw(rc, name, "create index " + std::string(expression));
    }
    Index index;
    try {
      index = open_index(path);
      if (t.record_count() > 0) index.reindex();
      if (options.add_to_list) add_to_index_list(t.path, path);
    } catch (...) {
      std::error_code ignored;
      index.close(ignored);
      RemoveCreated(path);
      throw;
    }
    return index;
  }
  Index create_index(const std::filesystem::path& path, std::string_view expression,
                     const IndexOptions& options, std::error_code& ec) {
    return detail::Report(ec, [&] { return create_index(path, expression, options); });
  }

  // Opens an existing index of this table; from now on every change of the
  // table keeps it current. An index open already gives the same index.
  Index open_index(const std::filesystem::path& path) {
    detail::TableCore& t = Core();
    t.RequireOpen();
    const std::filesystem::path want = detail::Resolved(path);
    for (const auto& ix : t.indexes) {
      if (detail::Resolved(ix->path) == want) return Index(core_, ix);
    }
    auto ix = std::make_shared<detail::IndexCore>();
    ix->path = path.string();
    ix->Open(t);
    t.indexes.push_back(ix);
    return Index(core_, ix);
  }
  Index open_index(const std::filesystem::path& path, std::error_code& ec) {
    return detail::Report(ec, [&] { return open_index(path); });
  }

  // The indexes open on this table.
  std::vector<Index> indexes() const {
    std::vector<Index> out;
    for (const auto& ix : Core().indexes) out.push_back(Index(core_, ix));
    return out;
  }

  // Locks the table and its open indexes against other processes
  // (LockMode::shared: others may read but not change them), waiting up to
  // timeout, and re-reads their headers. Locks nest.
  Lock lock(LockMode mode = LockMode::exclusive, std::chrono::milliseconds timeout = wait_forever) {
    detail::TableCore& t = Core();
    t.RequireOpen();
    // Taking the first lock re-reads the headers, which the engine refuses
    // while they hold unwritten changes.
    if (t.lock_depth == 0) flush();
    Lock l;
    l.table_ = core_;
    l.packs_ = std::make_unique<std::vector<AccessPack>>(t.indexes.size() + 1);
    std::vector<AccessPack>& packs = *l.packs_;
    const uintptr_t m = mode == LockMode::shared ? LOCK_SHARED : 0;
    for (size_t i = 0; i < packs.size(); ++i) {
      AccessPack& p = packs[i];
      std::memset(&p, 0, sizeof p);
      p.index = i == 0 ? static_cast<void*>(t.dcb) : static_cast<void*>(t.indexes[i - 1]->icb);
      p.keyBuffer = reinterpret_cast<void*>(m);
      p.next = i + 1 < packs.size() ? &packs[i + 1] : nullptr;
      l.paths_.push_back(i == 0 ? t.path : t.indexes[i - 1]->path);
    }
    const auto ms = timeout.count() < 0 ? 0 : timeout.count();
    const uint32_t wait = ms >= static_cast<long long>(detail::kWaitForever)
                              ? detail::kWaitForever
                              : static_cast<uint32_t>(ms);
    uint32_t failing = 0;
    uint32_t rc = KesLockEx(packs.data(), &failing, wait);
    if (rc != DBE_OK) {
      const std::string& where =
          failing >= 1 && failing <= l.paths_.size() ? l.paths_[failing - 1] : t.path;
      detail::Throw(rc, where, "lock");
    }
    l.held_ = true;
    ++t.lock_depth;
    return l;
  }
  Lock lock(LockMode mode, std::chrono::milliseconds timeout, std::error_code& ec) {
    return detail::Report(ec, [&] { return lock(mode, timeout); });
  }
  Lock lock(LockMode mode, std::error_code& ec) { return lock(mode, wait_forever, ec); }

  // Writes the changed headers of the table and its indexes.
  void flush() {
    detail::TableCore& t = Core();
    t.RequireOpen();
    detail::Check(KesDataFlushHeader(t.dcb), t.path, "flush");
    for (const auto& ix : t.indexes) {
      if (ix->is_open()) detail::Check(KesIx4FlushHeader(ix->icb), ix->path, "flush index");
    }
  }
  void flush(std::error_code& ec) {
    detail::Report(ec, [&] { flush(); });
  }

  // Writes the headers back and closes the table and its indexes.
  void close() {
    if (!core_ || core_->dcb == nullptr) return;
    uint32_t first = DBE_OK;
    core_->CloseAll(false, &first);
    detail::Check(first, core_->path, "close");
  }
  void close(std::error_code& ec) {
    detail::Report(ec, [&] { close(); });
  }

  // Checks the table, its memo file and every open index; gives the problems
  // found (empty when all is well). Nothing is written. The files are closed
  // around the check (which opens them itself, denying writers) and opened
  // again; the table must not be locked.
  std::vector<Problem> check() {
    return WithFilesClosed(
        [](const std::string& data, const std::vector<std::pair<std::string, uint32_t>>& ixs) {
          Gatherer g;
          g.Run(KesCheckDataFile(data.c_str(), &Gatherer::Hook, &g, nullptr, nullptr), data,
                "check", true);
          g.Run(KesCheckMemoFile(data.c_str(), &Gatherer::Hook, &g, nullptr, nullptr), data,
                "check memo file", true);
          for (const auto& [ix, filter] : ixs)
            g.Run(KesCheckIx4File(data.c_str(), ix.c_str(), filter, &Gatherer::Hook, &g, nullptr,
                                  nullptr),
                  ix, "check index", true);
          return std::move(g.found);
        });
  }
  std::vector<Problem> check(std::error_code& ec) {
    return detail::Report(ec, [&] { return check(); });
  }

  // Undoes what a crash can leave: the record count from the whole records
  // in the file, a trailing partial record cut off, the unfinished-update
  // marks cleared; then every open index rebuilt. Gives the changes made.
  std::vector<Problem> repair() {
    Core().RequireWritable("repair");
    return WithFilesClosed(
        [](const std::string& data, const std::vector<std::pair<std::string, uint32_t>>& ixs) {
          Gatherer g;
          g.Run(KesRepairDataFile(data.c_str(), &Gatherer::Hook, &g, nullptr, nullptr), data,
                "repair", false);
          for (const auto& [ix, filter] : ixs)
            g.Run(KesRepairIx4File(data.c_str(), ix.c_str(), filter, 0, nullptr, &Gatherer::Hook,
                                   &g, nullptr),
                  ix, "rebuild index", false);
          return std::move(g.found);
        });
  }
  std::vector<Problem> repair(std::error_code& ec) {
    return detail::Report(ec, [&] { return repair(); });
  }

  // Removes the records marked deleted, and the memo values only they used;
  // record numbers change and the open indexes are rebuilt. The packed data
  // and memo files replace the old ones as a pair: a crash part way leaves
  // the old pair, or what the next open finishes into the new pair.
  void pack() {
    detail::TableCore& t = Core();
    t.RequireWritable("pack");
    flush();
    if (t.record_count() == 0) return;
    WithFilesClosed([](const std::string& name, const IndexNames&) {
      detail::PackFiles(name);
      return 0;
    });
    for (const auto& ix : t.indexes) {
      if (t.record_count() > 0) {
        Index(core_, ix).reindex();
      } else {
        detail::Check(KesIx4ZapHeader(ix->icb), ix->path, "empty index");
      }
    }
  }
  void pack(std::error_code& ec) {
    detail::Report(ec, [&] { pack(); });
  }

 private:
  explicit Table(std::shared_ptr<detail::TableCore> core) : core_(std::move(core)) {}

  detail::TableCore& Core() const {
    if (!core_) throw Error(DBE_NOT_OPEN, "", "an empty table");
    return *core_;
  }

  void Drop() noexcept {
    if (!core_) return;
    uint32_t first = DBE_OK;
    core_->CloseAll(true, &first);
    core_.reset();
  }

  static uint32_t WriteByte(const std::string& path, uint32_t offset, uint32_t value) {
    uint32_t handle = 0;
    uint32_t rc = KesOpenFile(path.c_str(), KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_NONE,
                              &handle, nullptr);
    if (rc != DBE_OK) return rc;
    uint8_t b = static_cast<uint8_t>(value);
    uint32_t count = 1;
    uint32_t where = offset;
    rc = KesWriteAtFile(handle, &count, &b, &where, nullptr);
    uint32_t rc2 = KesCloseFile(&handle, nullptr);
    return rc != DBE_OK ? rc : rc2;
  }

  // Removes a file this object created (and a memo file beside a data file).
  static void RemoveCreated(const std::filesystem::path& path) noexcept {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }

  static std::string Descending(std::string_view expression) {
    std::string text;
    for (char c : expression) {
      if (static_cast<unsigned char>(c) > 32) text += c;
    }
    std::vector<std::string> parts;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '(') ++depth;
      if (text[i] == ')') --depth;
      if (text[i] == '+' && depth == 0) {
        parts.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    parts.push_back(text.substr(start));
    std::string out;
    for (const std::string& part : parts) {
      if (part.empty()) continue;
      if (!out.empty()) out += '+';
      // DESCEND( may not enclose UPPER(: it goes inside it.
      if (detail::Upper(part).rfind("UPPER(", 0) == 0 && part.back() == ')') {
        out += "UPPER(DESCEND(" + part.substr(6, part.size() - 7) + "))";
      } else {
        out += "DESCEND(" + part + ")";
      }
    }
    return out;
  }

  void Mark(uint32_t recno, uint32_t mark, const char* what) {
    detail::TableCore& t = Core();
    t.RequireWritable(what);
    detail::Check(KesDataMarkRecord(t.dcb, recno, mark), t.path,
                  std::string(what) + " record " + std::to_string(recno));
  }

  void Compose(
      Bytes& record, const Values& values, const std::string& where,
      std::vector<std::pair<const detail::FieldCodec*, std::optional<Bytes>>>& memos) const {
    detail::TableCore& t = *core_;
    for (const auto& [name, value] : values) {
      const detail::FieldCodec& f = t.FieldNamed(name);
      if (detail::IsMemoType(f.type)) {
        std::optional<Bytes> data;
        if (const std::string* s = std::get_if<std::string>(&value.variant())) {
          std::string raw;
          if (!t.codec->Encode(*s, raw))
            detail::Misfit(t.path, "field " + f.name + " of " + where +
                                       ": the memo text cannot be written in code page " +
                                       std::to_string(t.codec->code_page()));
          data = Bytes(raw.begin(), raw.end());
        } else if (const Bytes* b = std::get_if<Bytes>(&value.variant())) {
          data = *b;
        } else if (!value.is_null()) {
          detail::Misfit(t.path,
                         "field " + f.name + " of " + where + ": a memo takes text or bytes");
        }
        memos.emplace_back(&f, std::move(data));
        continue;
      }
      std::string raw = t.EncodeField(f, value, where);
      std::memcpy(record.data() + f.offset, raw.data(), raw.size());
    }
  }

  // Refuses a key a unique index holds for another record before anything
  // is written, so that the refusal leaves every file as it was.
  void CheckUnique(Bytes& record, uint32_t recno, const std::string& where) const {
    for (const auto& ix : core_->indexes) {
      if (!ix->unique()) continue;
      std::array<uint8_t, IX4_MAX_KEY_LENGTH + 4> key{};
      uint32_t rc = KesFuncIx4BuildKey(ix->icb, record.data(), key.data());
      if (rc == DBE_RECORD_FILTERED) continue;
      detail::Check(rc, ix->path, "build key");
      uint32_t found = 0;
      rc = KesIx4EqualKey(ix->icb, key.data(), &found);
      if (rc == DBE_KEY_NOT_FOUND || rc == DBE_INDEX_EMPTY) continue;
      detail::Check(rc, ix->path, "find key");
      if (found != recno)
        throw DuplicateKey(DBE_KEY_EXISTS, ix->path,
                           where + ": record " + std::to_string(found) + " has the key already");
    }
  }

  void WriteMemos(
      Bytes& record,
      const std::vector<std::pair<const detail::FieldCodec*, std::optional<Bytes>>>& memos,
      const std::string& where, std::vector<uint32_t>& added, std::vector<uint32_t>& replaced) {
    detail::TableCore& t = *core_;
    try {
      for (const auto& [f, data] : memos) {
        uint32_t old = t.MemoBlock(*f, record.data());
        uint32_t block = 0;
        if (data && !data->empty()) {
          if (t.memo_failure != 0)
            throw Error(t.memo_failure, t.path,
                        "write memo of " + where + ": the memo file is not open");
          const auto size = static_cast<uint32_t>(data->size());
          detail::Check(KesMemoAdd(t.dcb, size, size, data->data(), &block, 0), t.path,
                        "write memo of " + where);
          added.push_back(block);
        }
        std::string text = block ? std::to_string(block) : std::string();
        if (text.size() > f->length)
          throw Error(DBE_SIZE_LIMIT, t.path,
                      "field " + f->name + " of " + where + ": memo block " + text +
                          " does not fit the field");
        text.insert(0, f->length - text.size(), ' ');
        std::memcpy(record.data() + f->offset, text.data(), text.size());
        if (old != 0) replaced.push_back(old);
      }
    } catch (...) {
      FreeMemos(added);
      throw;
    }
  }

  void FreeMemos(const std::vector<uint32_t>& blocks) noexcept {
    // A block that cannot be freed is lost space, not damage.
    for (uint32_t b : blocks) (void)KesMemoDelete(core_->dcb, b);
  }

  struct Gatherer {
    std::vector<Problem> found;
    static uint32_t Hook(void* context, const KesCheckProblem* p) {
      try {
        static_cast<Gatherer*>(context)->found.push_back(
            Problem{p->kind, p->code, p->fileName ? p->fileName : "", p->where, p->location,
                    p->message ? p->message : ""});
        return 0;
      } catch (...) {
        return KES_ERROR_NOT_ENOUGH_MEMORY;
      }
    }
    void Run(uint32_t rc, const std::string& path, const char* what, bool check_failed_ok) {
      if (rc == DBE_OK || (check_failed_ok && rc == DBE_CHECK_FAILED)) return;
      detail::Throw(rc, path, what);
    }
  };

  using IndexNames = std::vector<std::pair<std::string, uint32_t>>;

  template <class F>
  auto WithFilesClosed(F&& run) -> decltype(run(std::string(), IndexNames())) {
    detail::TableCore& t = Core();
    t.RequireOpen();
    if (t.lock_depth != 0) throw Error(DBE_FILE_LOCKED, t.path, "release the table's locks first");
    std::vector<std::shared_ptr<detail::IndexCore>> indexes = t.indexes;
    std::vector<std::pair<std::string, uint32_t>> ixs;
    for (const auto& ix : indexes) ixs.emplace_back(ix->path, ix->icb->recordFilter);
    uint32_t first = DBE_OK;
    t.CloseAll(false, &first);
    // A file that was opened with a crash's traces answers 8318 at its
    // close too, but it is closed; the check or repair below is the answer.
    if (first != DBE_UNFINISHED_UPDATE) detail::Check(first, t.path, "close");
    auto reopen = [&] {
      t.memo_failure = 0;
      t.Open();
      for (const auto& ix : indexes) {
        const uint32_t filter = ix->icb ? ix->icb->recordFilter : 0;
        ix->Open(t);
        ix->icb->recordFilter = filter;
        t.indexes.push_back(ix);
      }
    };
    try {
      auto result = run(t.path, ixs);
      reopen();
      return result;
    } catch (...) {
      if (!t.is_open()) reopen();
      throw;
    }
  }

  std::shared_ptr<detail::TableCore> core_;
};

}  // namespace kes

#endif  // KESDB32_HPP_
