// The kesdb virtual-table module: a data file as a SQLite table, its
// indexes as the table's indexes. Modelled on SQLite's own csv.c (a file as
// a table, one cursor per scan) and series.c (constraints planned into
// idxNum bits and handed to the cursor).
//
// Reading. Each statement reads under a shared lock on the data file and
// all its indexes, taken when its first cursor starts and given back when
// its last cursor closes, so that a query sees a table that no other
// process is half-way through changing. Records marked deleted are no rows,
// unless the statement names the hidden column _deleted.
//
// Planning. An index whose key is one whole field (or UPPER of it) is
// offered for the constraints whose answer it can narrow: =, IN, ranges
// and LIKE 'prefix%'. The key bounds are built from the SQL values by the
// library and walked in the library's order; SQLite checks every
// constraint again on the rows that come back, so a bound only has to be
// generous, never exact: a value that cannot be put in the field leaves its
// side of the walk open. That is also why an index is offered only where
// its order agrees with SQL's for the field (numbers under numeric keys,
// dates, text under byte keys), and claims an ORDER BY only where NULLs and
// every value sort as SQL sorts them.
//
// Writing. INSERT, UPDATE and DELETE go through the record-and-key
// operations over every index of the table at once, so the indexes stay
// exact and a failed key (a duplicate in a unique index) leaves nothing
// changed. The first write of a transaction takes the exclusive lock; it is
// held until the transaction ends, so other processes see all of it or
// none of it.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kesdb32.h"
#include "kesdb_sqlite.h"
#include "sqlite_api.h"
#include "table_files.h"

namespace kes_sql {
namespace {

constexpr uint32_t kLockTimeoutMs = 10000;

// ---- text ---------------------------------------------------------------

// Converts between the file's code page and UTF-8.
class Text {
 public:
  explicit Text(uint32_t code_page) : identity_(code_page == 65001) {
    if (identity_) return;
    const std::string name = "CP" + std::to_string(code_page);
    to_utf8_ = iconv_open("UTF-8", name.c_str());
    from_utf8_ = iconv_open(name.c_str(), "UTF-8");
  }
  ~Text() {
    if (to_utf8_ != kNone) (void)iconv_close(to_utf8_);
    if (from_utf8_ != kNone) (void)iconv_close(from_utf8_);
  }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  bool ok() const { return identity_ || (to_utf8_ != kNone && from_utf8_ != kNone); }
  bool ToUtf8(const char* p, size_t n, std::string* out) { return Run(to_utf8_, p, n, out); }
  bool FromUtf8(const char* p, size_t n, std::string* out) {
    return Run(from_utf8_, p, n, out);
  }

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

  bool Run(iconv_t cd, const char* p, size_t n, std::string* out) {
    bool ascii = true;
    for (size_t i = 0; i < n; ++i) ascii &= static_cast<uint8_t>(p[i]) < 0x80;
    if (ascii || identity_) {
      out->assign(p, n);
      return true;
    }
    (void)iconv(cd, nullptr, nullptr, nullptr, nullptr);
    out->assign(n * 4 + 8, '\0');
    char* src = const_cast<char*>(p);
    size_t src_left = n;
    char* dst = out->data();
    size_t dst_left = out->size();
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) return false;
    out->resize(out->size() - dst_left);
    return true;
  }

  bool identity_;
  iconv_t to_utf8_ = kNone;
  iconv_t from_utf8_ = kNone;
};

bool IsAscii(const std::string& s) {
  for (char c : s) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

std::string Trim(const char* p, size_t n) {
  size_t b = 0;
  while (b < n && (p[b] == ' ' || p[b] == '\0')) ++b;
  while (n > b && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return std::string(p + b, n - b);
}

std::string CodeText(uint32_t rc) {
  return "code " + std::to_string(rc) + " " + KesErrorName(rc) + " (" + KesErrorText(rc) + ")";
}

bool IsMemo(char type) { return type == 'M' || type == 'B' || type == 'G'; }
bool IsBinaryInteger(char type) { return type >= '3' && type <= '8'; }

const char* SqlType(const FieldInfo& f) {
  switch (f.type) {
    case 'C':
    case 'D':
    case 'M':
      return "TEXT";
    case 'N':
      return f.decimals == 0 ? "INTEGER" : "REAL";
    case 'F':
    case 'Y':
      return "REAL";
    case 'L':
      return "INTEGER";
    default:
      return IsBinaryInteger(f.type) ? "INTEGER" : "BLOB";
  }
}

// ---- the table ------------------------------------------------------------

struct VTab : sqlite3_vtab {
  sqlite3* db = nullptr;
  std::unique_ptr<TableFiles> files;
  std::unique_ptr<Text> text;
  int deleted_column = 0;  // the hidden column after the fields
  // The lock of the files: held shared while `readers` cursors read and no
  // write is under way, exclusive from the first write of a transaction to
  // its end.
  int readers = 0;
  bool write_locked = false;
};

void SetError(sqlite3_vtab* vt, const std::string& message) {
  sqlite3_free(vt->zErrMsg);
  vt->zErrMsg = sqlite3_mprintf("%s", message.c_str());
}

int EngineError(VTab* t, const std::string& where, const std::string& what, uint32_t rc) {
  SetError(t, where + ": " + what + ": " + CodeText(rc));
  if (rc == KES_ERROR_LOCK_VIOLATION || rc == KES_ERROR_TIMEOUT) return SQLITE_BUSY;
  if (rc == KES_ERROR_NOT_ENOUGH_MEMORY) return SQLITE_NOMEM;
  if (rc == DBE_READ_ONLY) return SQLITE_READONLY;
  return SQLITE_ERROR;
}

int AcquireRead(VTab* t) {
  if (t->readers == 0 && !t->write_locked) {
    const uint32_t rc = t->files->Lock(true, kLockTimeoutMs);
    if (rc != 0) return EngineError(t, t->files->path(), "cannot take a shared lock", rc);
  }
  ++t->readers;
  return SQLITE_OK;
}

void ReleaseRead(VTab* t) {
  if (--t->readers == 0 && !t->write_locked) (void)t->files->Unlock();
}

int AcquireWrite(VTab* t) {
  if (t->write_locked) return SQLITE_OK;
  if (!t->files->writable()) {
    return EngineError(t, t->files->path(), "the file is open for reading only", DBE_READ_ONLY);
  }
  const uint32_t rc = t->readers > 0 ? t->files->Convert(false, kLockTimeoutMs)
                                     : t->files->Lock(false, kLockTimeoutMs);
  if (rc != 0) return EngineError(t, t->files->path(), "cannot take the write lock", rc);
  t->write_locked = true;
  return SQLITE_OK;
}

int ReleaseWrite(VTab* t) {
  if (!t->write_locked) return SQLITE_OK;
  t->write_locked = false;
  const uint32_t rc =
      t->readers > 0 ? t->files->Convert(true, kLockTimeoutMs) : t->files->Unlock();
  if (rc != 0) return EngineError(t, t->files->path(), "cannot release the write lock", rc);
  return SQLITE_OK;
}

// A quoted argument of CREATE VIRTUAL TABLE without its quotes.
std::string Dequote(const char* arg) {
  std::string s(arg);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  s = s.substr(b);
  if (s.size() >= 2 && (s[0] == '\'' || s[0] == '"') && s.back() == s[0]) {
    const char q = s[0];
    std::string out;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      out += s[i];
      if (s[i] == q && s[i + 1] == q) ++i;
    }
    return out;
  }
  return s;
}

// The indexes listed beside a data file: DIR/STEM.kix names them one per
// line, relative to DIR; blank lines and lines starting with # are skipped.
std::vector<std::string> ListedIndexes(const std::string& data) {
  const size_t slash = data.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : data.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? data : data.substr(slash + 1);
  const size_t dot = base.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  std::vector<std::string> out;
  std::ifstream in(dir + stem + ".kix");
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    size_t b = 0;
    while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
    line = line.substr(b);
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line[0] == '/' ? line : dir + line);
  }
  return out;
}

std::string QuoteIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

int Connect(sqlite3* db, void*, int argc, const char* const* argv, sqlite3_vtab** out,
            char** error) {
  if (argc < 4) {
    *error = sqlite3_mprintf("kesdb: name the data file: USING kesdb('FILE.dbf'[, 'INDEX.ix4'...])");
    return SQLITE_ERROR;
  }
  const std::string data = Dequote(argv[3]);
  std::vector<std::string> indexes;
  for (int i = 4; i < argc; ++i) indexes.push_back(Dequote(argv[i]));
  if (indexes.empty()) indexes = ListedIndexes(data);
  auto t = std::make_unique<VTab>();
  std::string failed;
  const uint32_t rc = TableFiles::Open(data, indexes, &t->files, &failed);
  if (rc != 0) {
    *error = sqlite3_mprintf("%s: cannot open: %s", failed.c_str(), CodeText(rc).c_str());
    return SQLITE_ERROR;
  }
  t->db = db;
  t->text = std::make_unique<Text>(t->files->code_page());
  if (!t->text->ok()) {
    *error = sqlite3_mprintf("%s: no conversion between code page %u and UTF-8", data.c_str(),
                             t->files->code_page());
    return SQLITE_ERROR;
  }
  const auto& fields = t->files->fields();
  std::string schema = "CREATE TABLE x(";
  for (const FieldInfo& f : fields) {
    schema += QuoteIdentifier(f.name) + " " + SqlType(f) + ", ";
  }
  schema += "_deleted INTEGER HIDDEN)";
  t->deleted_column = static_cast<int>(fields.size());
  const int src = sqlite3_declare_vtab(db, schema.c_str());
  if (src != SQLITE_OK) {
    *error = sqlite3_mprintf("%s: cannot declare its columns (%s)", data.c_str(),
                             sqlite3_errmsg(db));
    return src;
  }
  *out = t.release();
  return SQLITE_OK;
}

int Disconnect(sqlite3_vtab* vt) {
  VTab* t = static_cast<VTab*>(vt);
  (void)ReleaseWrite(t);
  sqlite3_free(t->zErrMsg);
  delete t;
  return SQLITE_OK;
}

// ---- field values ------------------------------------------------------------

// Puts the SQL value of field `f` of `record` into `ctx`.
int ResultField(VTab* t, const FieldInfo& f, const uint8_t* record, uint32_t recno,
                sqlite3_context* ctx) {
  const char* p = reinterpret_cast<const char*>(record + f.offset);
  switch (f.type) {
    case 'C': {
      size_t n = f.length;
      while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
      std::string utf8;
      if (!t->text->ToUtf8(p, n, &utf8)) {
        const std::string m = t->files->path() + ": field " + f.name + " of record " +
                              std::to_string(recno) + " holds bytes that code page " +
                              std::to_string(t->files->code_page()) + " does not define";
        sqlite3_result_error(ctx, m.c_str(), -1);
        return SQLITE_ERROR;
      }
      sqlite3_result_text(ctx, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
      return SQLITE_OK;
    }
    case 'N':
    case 'F': {
      std::string s = Trim(p, f.length);
      if (s.empty() || s == "." || s.find_first_not_of('*') == std::string::npos) {
        sqlite3_result_null(ctx);
        return SQLITE_OK;
      }
      for (char& c : s) {
        if (c == ',') c = '.';
      }
      char* end = nullptr;
      if (f.type == 'N' && f.decimals == 0) {
        errno = 0;
        const long long v = strtoll(s.c_str(), &end, 10);
        if (errno == 0 && *end == '\0') {
          sqlite3_result_int64(ctx, v);
          return SQLITE_OK;
        }
      }
      const double d = strtod(s.c_str(), &end);
      if (*end != '\0') {
        const std::string m = t->files->path() + ": field " + f.name + " of record " +
                              std::to_string(recno) + " is not a number: '" + s + "'";
        sqlite3_result_error(ctx, m.c_str(), -1);
        return SQLITE_ERROR;
      }
      sqlite3_result_double(ctx, d);
      return SQLITE_OK;
    }
    case 'D': {
      const std::string s = Trim(p, f.length);
      if (s.empty() || s == "00000000") {
        sqlite3_result_null(ctx);
      } else if (s.size() == 8 && s.find_first_not_of("0123456789") == std::string::npos) {
        const std::string iso = s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2);
        sqlite3_result_text(ctx, iso.c_str(), 10, SQLITE_TRANSIENT);
      } else {
        sqlite3_result_text(ctx, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      }
      return SQLITE_OK;
    }
    case 'L':
      switch (p[0]) {
        case 'T': case 't': case 'Y': case 'y':
          sqlite3_result_int(ctx, 1);
          break;
        case 'F': case 'f': case 'N': case 'n':
          sqlite3_result_int(ctx, 0);
          break;
        default:
          sqlite3_result_null(ctx);
      }
      return SQLITE_OK;
    case '3': case '4': case '5': case '6': case '7': case '8': {
      uint8_t b[8] = {};
      std::memcpy(b, p, f.length);
      uint64_t u = 0;
      for (uint32_t i = f.length; i-- > 0;) u = (u << 8) | b[i];
      int64_t v = 0;
      switch (f.type) {
        case '3': v = static_cast<int16_t>(u); break;
        case '5': v = static_cast<int32_t>(u); break;
        case '8':
          if (u > static_cast<uint64_t>(INT64_MAX)) {
            sqlite3_result_double(ctx, static_cast<double>(u));
            return SQLITE_OK;
          }
          v = static_cast<int64_t>(u);
          break;
        case '7': v = static_cast<int64_t>(u); break;
        default: v = static_cast<int64_t>(u);
      }
      sqlite3_result_int64(ctx, v);
      return SQLITE_OK;
    }
    case 'Y': {
      uint64_t u = 0;
      for (uint32_t i = 8; i-- > 0;) u = (u << 8) | static_cast<uint8_t>(p[i]);
      sqlite3_result_double(ctx, static_cast<double>(static_cast<int64_t>(u)) / 10000.0);
      return SQLITE_OK;
    }
    default:
      break;
  }
  if (IsMemo(f.type)) {
    const std::string s = Trim(p, f.length);
    if (s.empty()) {
      sqlite3_result_null(ctx);
      return SQLITE_OK;
    }
    char* end = nullptr;
    const unsigned long block = strtoul(s.c_str(), &end, 10);
    std::string bytes;
    const uint32_t rc = *end != '\0' || block == 0 || block > UINT32_MAX
                            ? DBE_BLOCK_ZERO
                            : t->files->ReadMemo(static_cast<uint32_t>(block), &bytes);
    if (rc != 0) {
      const std::string m = t->files->path() + ": memo field " + f.name + " of record " +
                            std::to_string(recno) + ": " + CodeText(rc);
      sqlite3_result_error(ctx, m.c_str(), -1);
      return SQLITE_ERROR;
    }
    if (f.type == 'M') {
      std::string utf8;
      if (!t->text->ToUtf8(bytes.data(), bytes.size(), &utf8)) {
        sqlite3_result_blob(ctx, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_result_text(ctx, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
      }
    } else {
      sqlite3_result_blob(ctx, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    return SQLITE_OK;
  }
  sqlite3_result_blob(ctx, p, static_cast<int>(f.length), SQLITE_TRANSIENT);
  return SQLITE_OK;
}

// How a value goes into a field: the outcome of Encode.
enum class Fit { kOk, kWrongType, kTooBig };

// A number written right-aligned in `width` characters with `decimals`
// places, or false when it needs more.
bool FormatNumber(double v, uint32_t width, uint32_t decimals, char* out) {
  if (!std::isfinite(v)) return false;
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%*.*f", static_cast<int>(width),
                              static_cast<int>(decimals), v);
  if (n < 0 || static_cast<uint32_t>(n) > width) return false;
  std::memcpy(out, buf, width);
  return true;
}

bool FormatInteger(int64_t v, uint32_t width, char* out) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%*lld", static_cast<int>(width),
                              static_cast<long long>(v));
  if (n < 0 || static_cast<uint32_t>(n) > width) return false;
  std::memcpy(out, buf, width);
  return true;
}

// A value as a number: integers and reals as they are, text that is a
// whole number as SQL would read it; false for anything else.
bool NumberOf(sqlite3_value* v, double* d, int64_t* i, bool* is_int) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      *i = sqlite3_value_int64(v);
      *d = static_cast<double>(*i);
      *is_int = true;
      return true;
    case SQLITE_FLOAT:
      *d = sqlite3_value_double(v);
      *is_int = false;
      return true;
    case SQLITE_TEXT: {
      const std::string s = Trim(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                                 static_cast<size_t>(sqlite3_value_bytes(v)));
      if (s.empty()) return false;
      char* end = nullptr;
      errno = 0;
      const long long ll = strtoll(s.c_str(), &end, 10);
      if (*end == '\0' && errno == 0) {
        *i = ll;
        *d = static_cast<double>(ll);
        *is_int = true;
        return true;
      }
      *d = strtod(s.c_str(), &end);
      *is_int = false;
      return *end == '\0';
    }
    default:
      return false;
  }
}

// A date as YYYYMMDD from 'YYYY-MM-DD' (or 'YYYYMMDD').
bool DateOf(const std::string& s, char* out) {
  std::string digits;
  if (s.size() == 10 && s[4] == '-' && s[7] == '-') {
    digits = s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2);
  } else if (s.size() == 8) {
    digits = s;
  } else {
    return false;
  }
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const int month = std::atoi(digits.substr(4, 2).c_str());
  const int day = std::atoi(digits.substr(6, 2).c_str());
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  std::memcpy(out, digits.data(), 8);
  return true;
}

void Blank(const FieldInfo& f, uint8_t* record) {
  std::memset(record + f.offset, IsBinaryInteger(f.type) || f.type == 'Y' ? 0 : ' ', f.length);
}

// Writes value `v` into field `f` of `record` (not for memo fields). On
// failure `why` says what does not fit.
Fit Encode(VTab* t, const FieldInfo& f, sqlite3_value* v, uint8_t* record, std::string* why) {
  char* out = reinterpret_cast<char*>(record + f.offset);
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) {
    Blank(f, record);
    if (f.type == 'L') out[0] = '?';
    return Fit::kOk;
  }
  char field_text[400];
  switch (f.type) {
    case 'C': {
      if (type == SQLITE_BLOB) {
        *why = "a blob is not text";
        return Fit::kWrongType;
      }
      const char* s = reinterpret_cast<const char*>(sqlite3_value_text(v));
      const auto n = static_cast<size_t>(sqlite3_value_bytes(v));
      std::string bytes;
      if (!t->text->FromUtf8(s, n, &bytes)) {
        *why = "the text has characters that code page " +
               std::to_string(t->files->code_page()) + " cannot hold";
        return Fit::kTooBig;
      }
      if (bytes.size() > f.length) {
        *why = std::to_string(bytes.size()) + " bytes do not fit C(" + std::to_string(f.length) +
               ")";
        return Fit::kTooBig;
      }
      std::memset(out, ' ', f.length);
      std::memcpy(out, bytes.data(), bytes.size());
      return Fit::kOk;
    }
    case 'N':
    case 'F': {
      double d = 0;
      int64_t i = 0;
      bool is_int = false;
      if (!NumberOf(v, &d, &i, &is_int)) {
        *why = "'" + std::string(reinterpret_cast<const char*>(sqlite3_value_text(v))) +
               "' is not a number";
        return Fit::kWrongType;
      }
      const bool ok = is_int && f.decimals == 0 ? FormatInteger(i, f.length, field_text)
                                                 : FormatNumber(d, f.length, f.decimals, field_text);
      if (!ok) {
        *why = std::string(reinterpret_cast<const char*>(sqlite3_value_text(v))) +
               " does not fit " + f.type + "(" + std::to_string(f.length) + "," +
               std::to_string(f.decimals) + ")";
        return Fit::kTooBig;
      }
      std::memcpy(out, field_text, f.length);
      return Fit::kOk;
    }
    case 'D': {
      const std::string s(reinterpret_cast<const char*>(sqlite3_value_text(v)));
      if (type != SQLITE_TEXT || f.length != 8 || !DateOf(s, field_text)) {
        *why = "'" + s + "' is not a date YYYY-MM-DD";
        return Fit::kWrongType;
      }
      std::memcpy(out, field_text, 8);
      return Fit::kOk;
    }
    case 'L': {
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        out[0] = sqlite3_value_double(v) != 0 ? 'T' : 'F';
        return Fit::kOk;
      }
      const std::string s(reinterpret_cast<const char*>(sqlite3_value_text(v)));
      if (s == "T" || s == "t" || s == "Y" || s == "y" || s == "true" || s == "TRUE") {
        out[0] = 'T';
      } else if (s == "F" || s == "f" || s == "N" || s == "n" || s == "false" || s == "FALSE") {
        out[0] = 'F';
      } else {
        *why = "'" + s + "' is not a logical value (0, 1, T, F)";
        return Fit::kWrongType;
      }
      return Fit::kOk;
    }
    case '3': case '4': case '5': case '6': case '7': case '8': case 'Y': {
      double d = 0;
      int64_t i = 0;
      bool is_int = false;
      if (!NumberOf(v, &d, &i, &is_int) || (f.type != 'Y' && !is_int)) {
        *why = "'" + std::string(reinterpret_cast<const char*>(sqlite3_value_text(v))) +
               "' is not an integer";
        return Fit::kWrongType;
      }
      int64_t lo = 0, hi = 0;
      switch (f.type) {
        case '3': lo = INT16_MIN; hi = INT16_MAX; break;
        case '4': lo = 0; hi = UINT16_MAX; break;
        case '5': lo = INT32_MIN; hi = INT32_MAX; break;
        case '6': lo = 0; hi = UINT32_MAX; break;
        case '8': lo = 0; hi = INT64_MAX; break;
        default: lo = INT64_MIN; hi = INT64_MAX;
      }
      if (f.type == 'Y') {
        const double units = std::round(d * 10000.0);
        if (!(units > -9.2e18 && units < 9.2e18)) {
          *why = "out of range for a currency field";
          return Fit::kTooBig;
        }
        i = static_cast<int64_t>(units);
      } else if (i < lo || i > hi) {
        *why = std::to_string(i) + " is out of range for a " + std::to_string(f.length) +
               "-byte integer";
        return Fit::kTooBig;
      }
      const auto u = static_cast<uint64_t>(i);
      for (uint32_t k = 0; k < f.length; ++k) out[k] = static_cast<char>((u >> (8 * k)) & 0xFF);
      return Fit::kOk;
    }
    default:
      break;
  }
  if (type != SQLITE_BLOB) {
    *why = "fields of type " + std::string(1, f.type) + " take blobs";
    return Fit::kWrongType;
  }
  const auto n = static_cast<uint32_t>(sqlite3_value_bytes(v));
  if (n > f.length) {
    *why = std::to_string(n) + " bytes do not fit " + std::to_string(f.length);
    return Fit::kTooBig;
  }
  std::memset(out, ' ', f.length);
  std::memcpy(out, sqlite3_value_blob(v), n);
  return Fit::kOk;
}

// ---- planning ------------------------------------------------------------------

// The literal start of a LIKE pattern, upper-cased, or "" when it starts
// with a wildcard.
std::string LikePrefix(sqlite3_value* v) {
  if (sqlite3_value_type(v) != SQLITE_TEXT) return "";
  const std::string p(reinterpret_cast<const char*>(sqlite3_value_text(v)));
  std::string out;
  for (char ch : p) {
    if (ch == '%' || ch == '_' || static_cast<uint8_t>(ch) >= 0x80) break;
    out += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
  }
  return out;
}

// What an index can do for SQL, from its field's type and its key type.
struct Use {
  bool eq = false;     // = and IN
  bool range = false;  // <, <=, >, >=, BETWEEN
  bool like = false;   // LIKE 'prefix%'
  bool order = false;  // ORDER BY the field
  bool text = false;   // bounds are text in the file's code page
};

Use UseOf(const IndexInfo& ix, const FieldInfo& f) {
  Use u;
  const uint32_t k = ix.key_type;
  if (ix.field < 0) return u;
  switch (f.type) {
    case 'C':
      u.text = true;
      if (ix.upper) {
        // UPPER keys hold every spelling of a name together: a superset for
        // = and for LIKE, which ignores the case of ASCII letters.
        u.eq = k == KEYTYPE_BYTES || k == KEYTYPE_COLLATED || k == KEYTYPE_TYPED;
        u.like = k == KEYTYPE_BYTES;
      } else {
        u.eq = k == KEYTYPE_BYTES || k == KEYTYPE_COLLATED || k == KEYTYPE_TYPED;
        // Byte order is SQL's order for ASCII; bounds with other letters
        // leave the walk open (see BoundKey), and an ORDER BY is left to
        // SQLite because the code page's letters do not sort as UTF-8.
        u.range = k == KEYTYPE_BYTES;
      }
      break;
    case 'N':
    case 'F':
      // Under numeric keys; a blank field keys as 0, so NULLs do not come
      // first and an ORDER BY is left to SQLite.
      u.eq = u.range = k >= KEYTYPE_S16 && k <= KEYTYPE_TYPED;
      break;
    case 'D':
      u.eq = u.range = u.order = k == KEYTYPE_BYTES || k == KEYTYPE_TYPED;
      break;
    default:
      if (IsBinaryInteger(f.type)) {
        u.eq = u.range = u.order =
            k == KEYTYPE_TYPED || k == static_cast<uint32_t>(f.type - '0');
      }
  }
  return u;
}

// idxNum: the low byte is the index (1-based), or 0 for a scan in record
// order, or kRowidPlan; the bits above say which values xFilter gets, in
// this order: the equal value, or the lower and the upper bound, or the
// LIKE pattern.
constexpr int kRowidPlan = 0xFF;
constexpr int kEq = 0x100;
constexpr int kLow = 0x200;
constexpr int kHigh = 0x400;
constexpr int kLike = 0x800;
constexpr int kBackward = 0x1000;  // walk the index from its end
constexpr int kWithDeleted = 0x2000;

bool IsLow(int op) { return op == SQLITE_INDEX_CONSTRAINT_GT || op == SQLITE_INDEX_CONSTRAINT_GE; }
bool IsHigh(int op) {
  return op == SQLITE_INDEX_CONSTRAINT_LT || op == SQLITE_INDEX_CONSTRAINT_LE;
}

int BestIndex(sqlite3_vtab* vt, sqlite3_index_info* info) {
  VTab* t = static_cast<VTab*>(vt);
  const double n = static_cast<double>(t->files->record_count()) + 1.0;
  const double log_n = std::log2(n + 1.0) + 1.0;
  const auto& fields = t->files->fields();
  const auto& indexes = t->files->indexes();

  int best_num = 0;
  double best_cost = n + 10.0;
  double best_rows = n;
  std::vector<int> best_args;  // constraint numbers, in argv order
  bool best_unique = false;
  bool best_order = false;
  std::string best_str;

  // Order by the rowid: a scan in record order answers it.
  if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == -1 && !info->aOrderBy[0].desc) {
    best_order = true;
  }

  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.usable && c.iColumn == -1 && c.op == SQLITE_INDEX_CONSTRAINT_EQ) {
      best_num = kRowidPlan;
      best_cost = 1.0;
      best_rows = 1.0;
      best_args = {i};
      best_unique = true;
      best_order = true;
      best_str = "rowid=";
      break;
    }
  }

  for (size_t x = 0; x < indexes.size() && best_num != kRowidPlan; ++x) {
    const IndexInfo& ix = indexes[x];
    if (ix.field < 0) continue;
    const FieldInfo& f = fields[static_cast<size_t>(ix.field)];
    const Use use = UseOf(ix, f);
    int eq = -1, low = -1, high = -1, like = -1;
    for (int i = 0; i < info->nConstraint; ++i) {
      const auto& c = info->aConstraint[i];
      if (!c.usable || c.iColumn != ix.field) continue;
      const char* coll = sqlite3_vtab_collation(info, i);
      const bool binary = coll == nullptr || sqlite3_stricmp(coll, "BINARY") == 0;
      const bool nocase = coll != nullptr && sqlite3_stricmp(coll, "NOCASE") == 0;
      const bool coll_ok = !use.text || binary || (ix.upper && nocase);
      if (c.op == SQLITE_INDEX_CONSTRAINT_EQ && use.eq && coll_ok) {
        eq = i;
      } else if (IsLow(c.op) && use.range && coll_ok) {
        low = i;
      } else if (IsHigh(c.op) && use.range && coll_ok) {
        high = i;
      } else if (c.op == SQLITE_INDEX_CONSTRAINT_LIKE && use.like) {
        // A pattern known now that starts with a wildcard narrows nothing.
        sqlite3_value* pattern = nullptr;
        if (sqlite3_vtab_rhs_value(info, i, &pattern) != SQLITE_OK || !LikePrefix(pattern).empty()) {
          like = i;
        }
      }
    }
    int num = static_cast<int>(x) + 1;
    double cost = 0, rows = 0;
    std::vector<int> args;
    std::string what;
    if (eq >= 0) {
      num |= kEq;
      args = {eq};
      rows = ix.unique && !ix.upper ? 1.0 : std::max(1.0, std::min(10.0, n / 10.0));
      what = "=";
    } else if (low >= 0 || high >= 0) {
      if (low >= 0) num |= kLow, args.push_back(low), what += ">";
      if (high >= 0) num |= kHigh, args.push_back(high), what += "<";
      rows = low >= 0 && high >= 0 ? n / 10.0 : n / 3.0;
    } else if (like >= 0) {
      num |= kLike;
      args = {like};
      rows = n / 20.0;
      what = " LIKE";
    }
    bool order = false;
    if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == ix.field && use.order) {
      order = true;
      if ((info->aOrderBy[0].desc != 0) != ix.descend) num |= kBackward;
    }
    if (args.empty() && !order) continue;
    if (args.empty()) rows = n;
    // Each row found through an index is one more record read out of
    // order; a scan reads them in a row.
    cost = log_n + rows * 1.5;
    // What SQLite's sort would cost when the walk does not give the order.
    const auto sort = [&](double r) { return info->nOrderBy > 0 ? r * std::log2(r + 2.0) * 0.2 : 0; };
    if (!order) cost += sort(rows);
    const double best_total = best_cost + (best_order ? 0 : sort(best_rows));
    if (cost < best_total) {
      best_num = num;
      best_cost = cost;
      best_rows = rows;
      best_args = args;
      best_unique = eq >= 0 && ix.unique && !ix.upper;
      best_order = order;
      const size_t slash = ix.path.rfind('/');
      best_str = (slash == std::string::npos ? ix.path : ix.path.substr(slash + 1)) + " " +
                 f.name + what;
    }
  }

  const uint64_t deleted_bit =
      t->deleted_column >= 63 ? (uint64_t{1} << 63) : (uint64_t{1} << t->deleted_column);
  if ((info->colUsed & deleted_bit) != 0) best_num |= kWithDeleted;
  for (size_t a = 0; a < best_args.size(); ++a) {
    // SQLite checks each constraint again: the index only narrows.
    info->aConstraintUsage[best_args[a]].argvIndex = static_cast<int>(a) + 1;
    info->aConstraintUsage[best_args[a]].omit = 0;
  }
  info->idxNum = best_num;
  info->estimatedCost = best_cost;
  info->estimatedRows = static_cast<sqlite3_int64>(best_rows);
  if (best_unique) info->idxFlags |= SQLITE_INDEX_SCAN_UNIQUE;
  info->orderByConsumed = best_order ? 1 : 0;
  if (!best_str.empty()) {
    info->idxStr = sqlite3_mprintf("%s", best_str.c_str());
    info->needToFreeIdxStr = 1;
  }
  return SQLITE_OK;
}

// ---- cursors ---------------------------------------------------------------------

struct Cursor : sqlite3_vtab_cursor {
  VTab* t() const { return static_cast<VTab*>(pVtab); }
  bool locked = false;
  bool eof = true;
  bool with_deleted = false;
  int plan = 0;
  uint32_t recno = 0;
  uint32_t last = 0;  // the record count when the scan began
  std::vector<uint8_t> record;
  // Index walks.
  size_t index = 0;
  bool backward = false;
  uint8_t key[TableFiles::kKeyBufferSize] = {};
  bool has_stop = false;
  bool stop_exclusive = false;
  uint8_t stop[TableFiles::kKeyBufferSize] = {};
};

int Open(sqlite3_vtab* vt, sqlite3_vtab_cursor** out) {
  VTab* t = static_cast<VTab*>(vt);
  auto* c = new Cursor();
  c->record.resize(t->files->record_length());
  *out = c;
  return SQLITE_OK;
}

int Close(sqlite3_vtab_cursor* cur) {
  auto* c = static_cast<Cursor*>(cur);
  if (c->locked) ReleaseRead(c->t());
  delete c;
  return SQLITE_OK;
}

// How a bound value becomes key bytes.
enum class Bound { kKey, kOpen, kNothing };

// Builds the key of index `x` for a record whose field holds `v`, in `key`.
// `pad` fills a text field after the value: NUL for a bound that must come
// before every value starting with it, blank for one that must come after.
// kOpen when the value cannot stand for a bound (leave that side open);
// kNothing when no field can hold a value equal to it.
Bound BoundKey(Cursor* c, size_t x, sqlite3_value* v, char pad, bool equal, uint8_t* key) {
  VTab* t = c->t();
  const IndexInfo& ix = t->files->indexes()[x];
  const FieldInfo& f = t->files->fields()[static_cast<size_t>(ix.field)];
  std::vector<uint8_t> rec(t->files->record_length(), ' ');
  for (const FieldInfo& g : t->files->fields()) Blank(g, rec.data());
  if (sqlite3_value_type(v) == SQLITE_NULL) return Bound::kNothing;
  char* out = reinterpret_cast<char*>(rec.data() + f.offset);
  if (f.type == 'C') {
    if (sqlite3_value_type(v) != SQLITE_TEXT) return Bound::kOpen;
    std::string s(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                  static_cast<size_t>(sqlite3_value_bytes(v)));
    if (!equal && !IsAscii(s)) return Bound::kOpen;
    std::string bytes;
    if (!t->text->FromUtf8(s.data(), s.size(), &bytes)) {
      return equal ? Bound::kNothing : Bound::kOpen;
    }
    if (bytes.size() > f.length) {
      // A longer value's first bytes bound it as well as the whole would.
      if (equal && !ix.upper) return Bound::kNothing;
      bytes.resize(f.length);
    }
    std::memset(out, pad, f.length);
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    std::string why;
    if (Encode(t, f, v, rec.data(), &why) != Fit::kOk) return Bound::kOpen;
  }
  const uint32_t rc = t->files->BuildKey(x, rec.data(), key);
  return rc == 0 ? Bound::kKey : Bound::kOpen;
}

int ReadCurrent(Cursor* c) {
  const uint32_t rc = c->t()->files->Read(c->recno, c->record.data());
  if (rc != 0) {
    return EngineError(c->t(), c->t()->files->path(),
                       "cannot read record " + std::to_string(c->recno), rc);
  }
  return SQLITE_OK;
}

bool Live(const Cursor* c) { return c->with_deleted || c->record[0] != '*'; }

// Moves to the next admitted row from the current key position; `first`
// when the position is the walk's first entry.
int WalkIndex(Cursor* c, bool first, uint32_t rc) {
  VTab* t = c->t();
  for (;;) {
    if (!first) rc = t->files->Step(c->index, c->backward, c->key, &c->recno);
    first = false;
    if (rc == DBE_END_OF_INDEX || rc == DBE_TOP_OF_INDEX || rc == DBE_INDEX_EMPTY) {
      c->eof = true;
      return SQLITE_OK;
    }
    if (rc != 0) return EngineError(t, t->files->indexes()[c->index].path, "cannot walk", rc);
    if (c->has_stop) {
      int cmp = t->files->Compare(c->index, c->key, c->stop);
      if (c->backward) cmp = -cmp;
      if (cmp > 0 || (cmp == 0 && c->stop_exclusive)) {
        c->eof = true;
        return SQLITE_OK;
      }
    }
    if (c->recno == 0 || c->recno > c->last) continue;  // added after the walk began
    const int src = ReadCurrent(c);
    if (src != SQLITE_OK) return src;
    if (Live(c)) return SQLITE_OK;
  }
}

int ScanRecords(Cursor* c) {
  while (++c->recno <= c->last) {
    const int rc = ReadCurrent(c);
    if (rc != SQLITE_OK) return rc;
    if (Live(c)) return SQLITE_OK;
  }
  c->eof = true;
  return SQLITE_OK;
}

int Filter(sqlite3_vtab_cursor* cur, int num, const char*, int argc, sqlite3_value** argv) {
  auto* c = static_cast<Cursor*>(cur);
  VTab* t = c->t();
  if (!c->locked) {
    const int rc = AcquireRead(t);
    if (rc != SQLITE_OK) return rc;
    c->locked = true;
  }
  c->plan = num;
  c->with_deleted = (num & kWithDeleted) != 0;
  c->eof = false;
  c->last = t->files->record_count();
  c->has_stop = false;
  c->stop_exclusive = false;
  const int which = num & 0xFF;
  if (which == 0) {
    c->recno = 0;
    return ScanRecords(c);
  }
  if (which == kRowidPlan) {
    const sqlite3_int64 r = argc > 0 ? sqlite3_value_int64(argv[0]) : 0;
    if (argc < 1 || sqlite3_value_type(argv[0]) != SQLITE_INTEGER || r < 1 || r > c->last) {
      c->eof = true;
      return SQLITE_OK;
    }
    c->recno = static_cast<uint32_t>(r);
    const int rc = ReadCurrent(c);
    if (rc != SQLITE_OK) return rc;
    c->eof = !Live(c);
    return SQLITE_OK;
  }
  c->index = static_cast<size_t>(which - 1);
  const IndexInfo& ix = t->files->indexes()[c->index];
  c->backward = (num & kBackward) != 0;
  // The bounds in SQL's order; a descending index runs the other way.
  uint8_t low[TableFiles::kKeyBufferSize], high[TableFiles::kKeyBufferSize];
  bool has_low = false, has_high = false, high_exclusive = false;
  int arg = 0;
  if (num & kEq) {
    switch (BoundKey(c, c->index, argv[arg], ' ', true, low)) {
      case Bound::kNothing:
        c->eof = true;
        return SQLITE_OK;
      case Bound::kKey:
        std::memcpy(high, low, sizeof high);
        has_low = has_high = true;
        break;
      case Bound::kOpen:
        break;
    }
    ++arg;
  }
  if (num & kLow) {
    has_low = BoundKey(c, c->index, argv[arg++], '\0', false, low) == Bound::kKey;
  }
  if (num & kHigh) {
    has_high = BoundKey(c, c->index, argv[arg++], ' ', false, high) == Bound::kKey;
  }
  if (num & kLike) {
    std::string prefix = LikePrefix(argv[arg++]);
    const FieldInfo& f = t->files->fields()[static_cast<size_t>(ix.field)];
    if (!prefix.empty() && prefix.size() <= f.length) {
      // Every value that starts with the prefix lies from the prefix up to
      // the prefix with its last character raised by one, that excluded.
      std::string up = prefix;
      up.back() = static_cast<char>(up.back() + 1);
      std::vector<uint8_t> rec(t->files->record_length(), ' ');
      char* out = reinterpret_cast<char*>(rec.data() + f.offset);
      std::memset(out, '\0', f.length);
      std::memcpy(out, prefix.data(), prefix.size());
      has_low = t->files->BuildKey(c->index, rec.data(), low) == 0;
      std::memset(out, '\0', f.length);
      std::memcpy(out, up.data(), up.size());
      has_high = t->files->BuildKey(c->index, rec.data(), high) == 0;
      high_exclusive = has_high;
    }
  }
  // The walk runs from `start` to `stop` in the index's own order, which a
  // descending index turns around.
  const bool from_high = c->backward != ix.descend;
  uint8_t* start = from_high ? high : low;
  const bool has_start = from_high ? has_high : has_low;
  if (from_high ? has_low : has_high) {
    std::memcpy(c->stop, from_high ? low : high, sizeof c->stop);
    c->has_stop = true;
    c->stop_exclusive = !from_high && high_exclusive;
  }
  uint32_t rc = 0;
  if (has_start) {
    std::memcpy(c->key, start, sizeof c->key);
    // Equal keys are ordered by record number: start before the first.
    c->recno = c->backward ? UINT32_MAX : 1;
    rc = t->files->Seek(c->index, c->backward, c->key, &c->recno);
  } else {
    rc = t->files->First(c->index, c->backward, c->key, &c->recno);
  }
  return WalkIndex(c, true, rc);
}

int Next(sqlite3_vtab_cursor* cur) {
  auto* c = static_cast<Cursor*>(cur);
  const int which = c->plan & 0xFF;
  if (which == 0) return ScanRecords(c);
  if (which == kRowidPlan) {
    c->eof = true;
    return SQLITE_OK;
  }
  return WalkIndex(c, false, 0);
}

int Eof(sqlite3_vtab_cursor* cur) { return static_cast<Cursor*>(cur)->eof ? 1 : 0; }

int Column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int i) {
  auto* c = static_cast<Cursor*>(cur);
  VTab* t = c->t();
  if (i == t->deleted_column) {
    sqlite3_result_int(ctx, c->record[0] == '*' ? 1 : 0);
    return SQLITE_OK;
  }
  const FieldInfo& f = t->files->fields()[static_cast<size_t>(i)];
  // An UPDATE that leaves a memo field alone need not read its value.
  if (IsMemo(f.type) && sqlite3_vtab_nochange(ctx)) return SQLITE_OK;
  return ResultField(t, f, c->record.data(), c->recno, ctx);
}

int Rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* rowid) {
  *rowid = static_cast<Cursor*>(cur)->recno;
  return SQLITE_OK;
}

// ---- writing ------------------------------------------------------------------------

// Puts the SQL values argv[0..] (one per column) into `record`, adding the
// memo values to the memo file; the blocks added are in *added, those the
// record held before in *replaced.
int Compose(VTab* t, sqlite3_value** values, uint8_t* record, std::vector<uint32_t>* added,
            std::vector<uint32_t>* replaced) {
  const auto& fields = t->files->fields();
  for (size_t j = 0; j < fields.size(); ++j) {
    const FieldInfo& f = fields[j];
    sqlite3_value* v = values[j];
    if (sqlite3_value_nochange(v)) continue;
    if (IsMemo(f.type)) {
      char* out = reinterpret_cast<char*>(record + f.offset);
      const std::string old = Trim(out, f.length);
      std::string bytes;
      if (sqlite3_value_type(v) == SQLITE_TEXT && f.type == 'M') {
        const auto n = static_cast<size_t>(sqlite3_value_bytes(v));
        if (!t->text->FromUtf8(reinterpret_cast<const char*>(sqlite3_value_text(v)), n, &bytes)) {
          SetError(t, t->files->path() + ": field " + f.name + ": the text has characters that " +
                          "code page " + std::to_string(t->files->code_page()) + " cannot hold");
          return SQLITE_MISMATCH;
        }
      } else if (sqlite3_value_type(v) != SQLITE_NULL) {
        const auto n = static_cast<size_t>(sqlite3_value_bytes(v));
        const void* p = sqlite3_value_blob(v);
        bytes.assign(static_cast<const char*>(p), n);
      }
      if (!old.empty()) {
        const unsigned long block = strtoul(old.c_str(), nullptr, 10);
        if (block != 0) replaced->push_back(static_cast<uint32_t>(block));
      }
      std::memset(out, ' ', f.length);
      if (bytes.empty()) continue;
      uint32_t block = 0;
      const uint32_t rc = t->files->AddMemo(bytes, &block);
      if (rc != 0) return EngineError(t, t->files->path(), "field " + f.name, rc);
      added->push_back(block);
      char digits[16];
      const int n = std::snprintf(digits, sizeof digits, "%10u", block);
      if (n > 0 && static_cast<uint32_t>(n) <= f.length) {
        std::memcpy(out + f.length - static_cast<uint32_t>(n), digits, static_cast<size_t>(n));
      }
      continue;
    }
    std::string why;
    const Fit fit = Encode(t, f, v, record, &why);
    if (fit != Fit::kOk) {
      SetError(t, t->files->path() + ": field " + f.name + ": " + why);
      return fit == Fit::kWrongType ? SQLITE_MISMATCH : SQLITE_ERROR;
    }
  }
  sqlite3_value* deleted = values[fields.size()];
  if (!sqlite3_value_nochange(deleted) && sqlite3_value_type(deleted) != SQLITE_NULL) {
    record[0] = sqlite3_value_int(deleted) != 0 ? DATA_MARK_DELETED : DATA_MARK_LIVE;
  }
  return SQLITE_OK;
}

int WriteFailed(VTab* t, uint32_t rc, int failing, const std::string& what) {
  if (rc == DBE_KEY_EXISTS && failing >= 0) {
    const IndexInfo& ix = t->files->indexes()[static_cast<size_t>(failing)];
    SetError(t, t->files->path() + ": " + what + ": the key is already in the unique index " +
                    ix.path + " (" + ix.expression + ")");
    return SQLITE_CONSTRAINT;
  }
  const std::string where =
      failing >= 0 ? t->files->indexes()[static_cast<size_t>(failing)].path : t->files->path();
  return EngineError(t, where, what, rc);
}

int Update(sqlite3_vtab* vt, int argc, sqlite3_value** argv, sqlite3_int64* rowid) {
  VTab* t = static_cast<VTab*>(vt);
  int rc = AcquireWrite(t);
  if (rc != SQLITE_OK) return rc;
  const uint32_t count = t->files->record_count();
  const auto recno_of = [&](sqlite3_value* v, uint32_t* out) {
    const sqlite3_int64 r = sqlite3_value_int64(v);
    if (r < 1 || r > count) return false;
    *out = static_cast<uint32_t>(r);
    return true;
  };
  std::vector<uint8_t> record(t->files->record_length());
  if (argc == 1) {
    uint32_t recno = 0;
    if (!recno_of(argv[0], &recno)) return SQLITE_OK;
    const uint32_t erc = t->files->Mark(recno, DATA_MARK_DELETED);
    if (erc != 0) return EngineError(t, t->files->path(), "cannot mark record " +
                                                             std::to_string(recno), erc);
    return SQLITE_OK;
  }
  std::vector<uint32_t> added, replaced;
  const bool insert = sqlite3_value_type(argv[0]) == SQLITE_NULL;
  uint32_t recno = 0;
  if (insert) {
    if (sqlite3_value_type(argv[1]) != SQLITE_NULL) {
      SetError(t, t->files->path() + ": the rowid is the record number; a new record takes the "
                                     "next one");
      return SQLITE_CONSTRAINT;
    }
    record[0] = DATA_MARK_LIVE;
    for (const FieldInfo& f : t->files->fields()) Blank(f, record.data());
  } else {
    if (!recno_of(argv[0], &recno)) return SQLITE_OK;
    if (sqlite3_value_int64(argv[1]) != sqlite3_value_int64(argv[0])) {
      SetError(t, t->files->path() + ": the rowid is the record number; it cannot change");
      return SQLITE_CONSTRAINT;
    }
    const uint32_t erc = t->files->Read(recno, record.data());
    if (erc != 0) {
      return EngineError(t, t->files->path(), "cannot read record " + std::to_string(recno), erc);
    }
  }
  rc = Compose(t, argv + 2, record.data(), &added, &replaced);
  uint32_t erc = 0;
  int failing = -1;
  if (rc == SQLITE_OK) {
    erc = insert ? t->files->Insert(record.data(), &recno, &failing)
                 : t->files->Update(recno, record.data(), &failing);
    if (erc != 0) {
      rc = WriteFailed(t, erc, failing,
                       insert ? std::string("cannot add the record")
                              : "cannot update record " + std::to_string(recno));
    }
  }
  // The memo values the record no longer points to go back to the memo
  // file's free space: the new ones when the record was not written, the
  // old ones when it was.
  for (uint32_t block : rc == SQLITE_OK ? replaced : added) (void)t->files->FreeMemo(block);
  if (rc == SQLITE_OK && insert) *rowid = recno;
  return rc;
}

int Begin(sqlite3_vtab*) { return SQLITE_OK; }

int Sync(sqlite3_vtab* vt) {
  VTab* t = static_cast<VTab*>(vt);
  if (!t->write_locked) return SQLITE_OK;
  const uint32_t rc = t->files->Flush();
  if (rc != 0) return EngineError(t, t->files->path(), "cannot write the headers", rc);
  return SQLITE_OK;
}

int Commit(sqlite3_vtab* vt) { return ReleaseWrite(static_cast<VTab*>(vt)); }
int Rollback(sqlite3_vtab* vt) { return ReleaseWrite(static_cast<VTab*>(vt)); }

sqlite3_module MakeModule() {
  sqlite3_module m{};
  m.iVersion = 1;
  m.xCreate = Connect;
  m.xConnect = Connect;
  m.xBestIndex = BestIndex;
  m.xDisconnect = Disconnect;
  m.xDestroy = Disconnect;
  m.xOpen = Open;
  m.xClose = Close;
  m.xFilter = Filter;
  m.xNext = Next;
  m.xEof = Eof;
  m.xColumn = Column;
  m.xRowid = Rowid;
  m.xUpdate = Update;
  m.xBegin = Begin;
  m.xSync = Sync;
  m.xCommit = Commit;
  m.xRollback = Rollback;
  return m;
}

const sqlite3_module kModule = MakeModule();

}  // namespace

int KesSqliteRegister(sqlite3* db) { return sqlite3_create_module(db, "kesdb", &kModule, nullptr); }

}  // namespace kes_sql
