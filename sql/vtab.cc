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
// Writing. INSERT, UPDATE and DELETE go through the table's record-and-key
// changes over every index at once, so the indexes stay exact and a failed
// key (a duplicate in a unique index) leaves nothing changed. The first
// statement of a transaction that writes takes the exclusive lock; it is
// held until the transaction ends, so other processes see all of it or
// none of it.
//
// The files are reached through the C++ interface (kesdb32.hpp) only.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesdb32.hpp"
#include "kesdb_sqlite.h"
#include "sqlite_api.h"

namespace kes_sql {
namespace {

constexpr std::chrono::milliseconds kLockTimeout{10000};

bool IsAscii(const std::string& s) {
  for (char c : s) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

std::string Trim(const char* p, size_t n) {
  size_t b = 0;
  while (b < n && (p[b] == ' ' || p[b] == '\t')) ++b;
  while (n > b && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
  return std::string(p + b, n - b);
}

bool IsBinaryInteger(char type) { return type >= '3' && type <= '8'; }

const char* SqlType(const kes::Field& f) {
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

// What an index is over, from its header: the one field whose whole value
// is its key (or -1), and whether that is upper-cased or descending.
struct IndexInfo {
  std::string path;
  uint32_t key_type = 0;
  bool unique = false;
  int field = -1;
  bool upper = false;
  bool descend = false;
};

// ---- the table ------------------------------------------------------------

struct VTab : sqlite3_vtab {
  kes::Table table;
  std::vector<kes::Index> indexes;
  std::vector<IndexInfo> info;
  std::vector<kes::Field> fields;
  int deleted_column = 0;  // the hidden column after the fields
  // The lock of the files: shared while `readers` cursors read and no
  // write is under way, exclusive from the first writing statement of a
  // transaction to its end.
  int readers = 0;
  std::optional<kes::Lock> read_lock;
  std::optional<kes::Lock> write_lock;
};

void SetError(sqlite3_vtab* vt, const std::string& message) {
  sqlite3_free(vt->zErrMsg);
  vt->zErrMsg = sqlite3_mprintf("%s", message.c_str());
}

// The SQLite result for an exception of the interface, with its message.
int Failed(VTab* t, const std::exception& e, const std::string& context = "") {
  SetError(t, context.empty() ? e.what() : context + ": " + e.what());
  if (dynamic_cast<const kes::DuplicateKey*>(&e) != nullptr) return SQLITE_CONSTRAINT;
  if (dynamic_cast<const kes::ValueError*>(&e) != nullptr) return SQLITE_MISMATCH;
  if (const auto* k = dynamic_cast<const kes::Error*>(&e)) {
    switch (k->value()) {
      case KES_ERROR_LOCK_VIOLATION:
      case KES_ERROR_TIMEOUT:
        return SQLITE_BUSY;
      case KES_ERROR_NOT_ENOUGH_MEMORY:
        return SQLITE_NOMEM;
      case DBE_READ_ONLY:
        return SQLITE_READONLY;
      default:
        return SQLITE_ERROR;
    }
  }
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return SQLITE_NOMEM;
  return SQLITE_ERROR;
}

int AcquireRead(VTab* t) {
  try {
    if (t->readers == 0 && !t->write_lock) t->read_lock = t->table.lock(kes::shared, kLockTimeout);
  } catch (const std::exception& e) {
    return Failed(t, e, "cannot take a shared lock");
  }
  ++t->readers;
  return SQLITE_OK;
}

void ReleaseRead(VTab* t) {
  if (--t->readers == 0) t->read_lock.reset();
}

int AcquireWrite(VTab* t) {
  if (t->write_lock) return SQLITE_OK;
  try {
    if (!t->table.writable()) {
      throw kes::Error(DBE_READ_ONLY, t->table.path(), "the file is open for reading only");
    }
    // A query of this connection still reading gives its shared lock up
    // first: the engine does not nest an exclusive lock in a shared one.
    t->read_lock.reset();
    t->write_lock = t->table.lock(kes::exclusive, kLockTimeout);
  } catch (const std::exception& e) {
    if (t->readers > 0) {
      try {
        t->read_lock = t->table.lock(kes::shared, kLockTimeout);
      } catch (const std::exception&) {
      }
    }
    return Failed(t, e, "cannot take the write lock");
  }
  return SQLITE_OK;
}

int ReleaseWrite(VTab* t) {
  if (!t->write_lock) return SQLITE_OK;
  try {
    t->write_lock->release();
    t->write_lock.reset();
    if (t->readers > 0) t->read_lock = t->table.lock(kes::shared, kLockTimeout);
  } catch (const std::exception& e) {
    t->write_lock.reset();
    return Failed(t, e, "cannot release the write lock");
  }
  return SQLITE_OK;
}

// A quoted argument of CREATE VIRTUAL TABLE without its quotes.
std::string Dequote(const char* arg) {
  std::string s = Trim(arg, std::strlen(arg));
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

std::string QuoteIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

IndexInfo Describe(const kes::Index& index, const kes::Table& table) {
  IndexInfo ix;
  ix.path = index.path();
  const Ix4Header& h = index.control_block()->header;
  const DataControlBlock* dcb = table.control_block();
  ix.key_type = h.keyFlags & KEYTYPE_MASK;
  ix.unique = index.unique();
  if (h.keyComponentCount != 1) return ix;
  const KeyComponent& c = h.keyComponents[0];
  const std::vector<kes::Field> fields = table.fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (dcb->fields[i].offset == c.sourceOffset && fields[i].length == c.sourceLength) {
      ix.field = static_cast<int>(i);
      ix.upper = (c.componentFlags & KEY_UPPER) != 0;
      ix.descend = (c.componentFlags & KEY_DESCEND) != 0;
    }
  }
  return ix;
}

int Connect(sqlite3* db, void*, int argc, const char* const* argv, sqlite3_vtab** out,
            char** error) {
  if (argc < 4) {
    *error =
        sqlite3_mprintf("kesdb: name the data file: USING kesdb('FILE.dbf'[, 'INDEX.ix4'...])");
    return SQLITE_ERROR;
  }
  const std::string data = Dequote(argv[3]);
  auto t = std::make_unique<VTab>();
  try {
    std::vector<std::string> names;
    for (int i = 4; i < argc; ++i) names.push_back(Dequote(argv[i]));
    if (names.empty()) {
      for (const auto& p : kes::index_list(data)) names.push_back(p.string());
    }
    kes::OpenOptions options;
    options.open_indexes = false;
    std::error_code ec;
    t->table = kes::Table::open(data, options, ec);
    if (ec) {
      // A file this process may not write is still readable.
      options.read_only = true;
      t->table = kes::Table::open(data, options);
    }
    for (const std::string& name : names) {
      t->indexes.push_back(t->table.open_index(name));
      t->info.push_back(Describe(t->indexes.back(), t->table));
    }
    t->fields = t->table.fields();
  } catch (const std::exception& e) {
    *error = sqlite3_mprintf("%s", e.what());
    return SQLITE_ERROR;
  }
  std::string schema = "CREATE TABLE x(";
  for (const kes::Field& f : t->fields) schema += QuoteIdentifier(f.name) + " " + SqlType(f) + ", ";
  schema += "_deleted INTEGER HIDDEN)";
  t->deleted_column = static_cast<int>(t->fields.size());
  const int rc = sqlite3_declare_vtab(db, schema.c_str());
  if (rc != SQLITE_OK) {
    *error =
        sqlite3_mprintf("%s: cannot declare its columns (%s)", data.c_str(), sqlite3_errmsg(db));
    return rc;
  }
  *out = t.release();
  return SQLITE_OK;
}

int Disconnect(sqlite3_vtab* vt) {
  VTab* t = static_cast<VTab*>(vt);
  (void)ReleaseWrite(t);
  t->read_lock.reset();
  sqlite3_free(t->zErrMsg);
  try {
    t->table.close();
  } catch (const std::exception&) {
    // The destructor closes without the header write; a later open reports it.
  }
  delete t;
  return SQLITE_OK;
}

// ---- values ---------------------------------------------------------------

// A value as a number: integers and reals as they are, text that is a
// number as SQL would read it; false for anything else.
bool NumberOf(sqlite3_value* v, double* d, int64_t* i, bool* is_int) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      *i = sqlite3_value_int64(v);
      *d = static_cast<double>(*i);
      *is_int = true;
      return true;
    case SQLITE_FLOAT:
      *d = sqlite3_value_double(v);
      *is_int = std::floor(*d) == *d && std::fabs(*d) < 9.0e18;
      *i = *is_int ? static_cast<int64_t>(*d) : 0;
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

std::string TextOf(sqlite3_value* v) {
  const unsigned char* p = sqlite3_value_text(v);
  return p == nullptr ? std::string()
                      : std::string(reinterpret_cast<const char*>(p),
                                    static_cast<size_t>(sqlite3_value_bytes(v)));
}

kes::Bytes BytesOf(sqlite3_value* v) {
  const auto* p = static_cast<const uint8_t*>(sqlite3_value_blob(v));
  return kes::Bytes(p, p + sqlite3_value_bytes(v));
}

// The value to store in field `f` for the SQL value `v`. What the field
// cannot take is handed on as text, which the table refuses with a message
// naming the field.
kes::Value ValueFor(const kes::Field& f, sqlite3_value* v) {
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return kes::Value();
  double d = 0;
  int64_t i = 0;
  bool is_int = false;
  switch (f.type) {
    case 'C':
    case 'D':
      return type == SQLITE_BLOB ? kes::Value(BytesOf(v)) : kes::Value(TextOf(v));
    case 'M':
      return type == SQLITE_BLOB ? kes::Value(BytesOf(v)) : kes::Value(TextOf(v));
    case 'N':
    case 'F':
    case 'Y':
      if (!NumberOf(v, &d, &i, &is_int)) return kes::Value(TextOf(v));
      return is_int ? kes::Value(i) : kes::Value(d);
    case 'L': {
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        return kes::Value(sqlite3_value_double(v) != 0);
      }
      const std::string s = TextOf(v);
      if (s == "T" || s == "t" || s == "Y" || s == "y" || s == "true" || s == "TRUE") {
        return kes::Value(true);
      }
      if (s == "F" || s == "f" || s == "N" || s == "n" || s == "false" || s == "FALSE") {
        return kes::Value(false);
      }
      return kes::Value(s);
    }
    default:
      break;
  }
  if (IsBinaryInteger(f.type)) {
    if (NumberOf(v, &d, &i, &is_int) && is_int) return kes::Value(i);
    return kes::Value(TextOf(v));
  }
  return type == SQLITE_BLOB ? kes::Value(BytesOf(v)) : kes::Value(TextOf(v));
}

// Puts a stored value into `ctx` as SQL sees it.
void Result(sqlite3_context* ctx, const kes::Value& value) {
  struct Visitor {
    sqlite3_context* ctx;
    void operator()(std::monostate) const { sqlite3_result_null(ctx); }
    void operator()(bool b) const { sqlite3_result_int(ctx, b ? 1 : 0); }
    void operator()(int64_t i) const { sqlite3_result_int64(ctx, i); }
    void operator()(uint64_t u) const {
      if (u <= static_cast<uint64_t>(INT64_MAX)) {
        sqlite3_result_int64(ctx, static_cast<int64_t>(u));
      } else {
        sqlite3_result_double(ctx, static_cast<double>(u));
      }
    }
    void operator()(double d) const { sqlite3_result_double(ctx, d); }
    void operator()(const std::string& s) const {
      sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    void operator()(const kes::Date& date) const {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
      sqlite3_result_text(ctx, buf, 10, SQLITE_TRANSIENT);
    }
    void operator()(const kes::Decimal& dec) const {
      sqlite3_result_double(ctx, std::strtod(dec.text.c_str(), nullptr));
    }
    void operator()(const kes::Bytes& b) const {
      sqlite3_result_blob(ctx, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    }
  };
  std::visit(Visitor{ctx}, value.variant());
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

Use UseOf(const IndexInfo& ix, const kes::Field& f) {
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
        u.eq = u.range = u.order = k == KEYTYPE_TYPED || k == static_cast<uint32_t>(f.type - '0');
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
bool IsHigh(int op) { return op == SQLITE_INDEX_CONSTRAINT_LT || op == SQLITE_INDEX_CONSTRAINT_LE; }

// A way to answer one query: what xBestIndex hands SQLite.
struct Plan {
  int num = 0;
  double cost = 0;
  double rows = 0;
  std::vector<int> args;  // constraint numbers, in argv order
  bool unique = false;
  bool order = false;
  std::string str;
};

// The constraints one index's walk can take: their numbers, -1 for none.
struct Taken {
  int eq = -1, low = -1, high = -1, like = -1;
};

// What SQLite's sort would cost when the walk does not give the order.
double SortCost(const sqlite3_index_info* info, double rows) {
  return info->nOrderBy > 0 ? rows * std::log2(rows + 2.0) * 0.2 : 0;
}

// A scan in record order, or the one record a rowid= names.
Plan RecordOrderPlan(const sqlite3_index_info* info, double n) {
  Plan p;
  p.cost = n + 10.0;
  p.rows = n;
  // Order by the rowid: a scan in record order answers it.
  p.order = info->nOrderBy == 1 && info->aOrderBy[0].iColumn == -1 && !info->aOrderBy[0].desc;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.usable && c.iColumn == -1 && c.op == SQLITE_INDEX_CONSTRAINT_EQ) {
      p.num = kRowidPlan;
      p.cost = 1.0;
      p.rows = 1.0;
      p.args = {i};
      p.unique = true;
      p.order = true;
      p.str = "rowid=";
      break;
    }
  }
  return p;
}

Taken TakenConstraints(sqlite3_index_info* info, const IndexInfo& ix, const Use& use) {
  Taken k;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (!c.usable || c.iColumn != ix.field) continue;
    const char* coll = sqlite3_vtab_collation(info, i);
    const bool binary = coll == nullptr || sqlite3_stricmp(coll, "BINARY") == 0;
    const bool nocase = coll != nullptr && sqlite3_stricmp(coll, "NOCASE") == 0;
    const bool coll_ok = !use.text || binary || (ix.upper && nocase);
    if (c.op == SQLITE_INDEX_CONSTRAINT_EQ && use.eq && coll_ok) {
      k.eq = i;
    } else if (IsLow(c.op) && use.range && coll_ok) {
      k.low = i;
    } else if (IsHigh(c.op) && use.range && coll_ok) {
      k.high = i;
    } else if (c.op == SQLITE_INDEX_CONSTRAINT_LIKE && use.like) {
      // A pattern known now that starts with a wildcard narrows nothing.
      sqlite3_value* pattern = nullptr;
      if (sqlite3_vtab_rhs_value(info, i, &pattern) != SQLITE_OK || !LikePrefix(pattern).empty()) {
        k.like = i;
      }
    }
  }
  return k;
}

// The plan of a walk over index number x (from 0) on field f; false when
// the walk helps neither a constraint nor the order.
bool IndexPlan(sqlite3_index_info* info, const IndexInfo& ix, size_t x, const kes::Field& f,
               double n, Plan* p) {
  const Use use = UseOf(ix, f);
  const Taken k = TakenConstraints(info, ix, use);
  p->num = static_cast<int>(x) + 1;
  std::string what;
  if (k.eq >= 0) {
    p->num |= kEq;
    p->args = {k.eq};
    p->rows = ix.unique && !ix.upper ? 1.0 : std::max(1.0, std::min(10.0, n / 10.0));
    what = "=";
  } else if (k.low >= 0 || k.high >= 0) {
    if (k.low >= 0) p->num |= kLow, p->args.push_back(k.low), what += ">";
    if (k.high >= 0) p->num |= kHigh, p->args.push_back(k.high), what += "<";
    p->rows = k.low >= 0 && k.high >= 0 ? n / 10.0 : n / 3.0;
  } else if (k.like >= 0) {
    p->num |= kLike;
    p->args = {k.like};
    p->rows = n / 20.0;
    what = " LIKE";
  }
  if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == ix.field && use.order) {
    p->order = true;
    if ((info->aOrderBy[0].desc != 0) != ix.descend) p->num |= kBackward;
  }
  if (p->args.empty() && !p->order) return false;
  if (p->args.empty()) p->rows = n;
  // Each row found through an index is one more record read out of
  // order; a scan reads them in a row.
  const double log_n = std::log2(n + 1.0) + 1.0;
  p->cost = log_n + p->rows * 1.5;
  if (!p->order) p->cost += SortCost(info, p->rows);
  p->unique = k.eq >= 0 && ix.unique && !ix.upper;
  const size_t slash = ix.path.rfind('/');
  p->str = (slash == std::string::npos ? ix.path : ix.path.substr(slash + 1)) + " " + f.name + what;
  return true;
}

void HandOverPlan(const VTab* t, const Plan& best, sqlite3_index_info* info) {
  int num = best.num;
  const uint64_t deleted_bit =
      t->deleted_column >= 63 ? (uint64_t{1} << 63) : (uint64_t{1} << t->deleted_column);
  if ((info->colUsed & deleted_bit) != 0) num |= kWithDeleted;
  for (size_t a = 0; a < best.args.size(); ++a) {
    // SQLite checks each constraint again: the index only narrows.
    info->aConstraintUsage[best.args[a]].argvIndex = static_cast<int>(a) + 1;
    info->aConstraintUsage[best.args[a]].omit = 0;
  }
  info->idxNum = num;
  info->estimatedCost = best.cost;
  info->estimatedRows = static_cast<sqlite3_int64>(best.rows);
  if (best.unique) info->idxFlags |= SQLITE_INDEX_SCAN_UNIQUE;
  info->orderByConsumed = best.order ? 1 : 0;
  if (!best.str.empty()) {
    info->idxStr = sqlite3_mprintf("%s", best.str.c_str());
    info->needToFreeIdxStr = 1;
  }
}

int BestIndex(sqlite3_vtab* vt, sqlite3_index_info* info) {
  VTab* t = static_cast<VTab*>(vt);
  const double n = static_cast<double>(t->table.size()) + 1.0;
  Plan best = RecordOrderPlan(info, n);
  for (size_t x = 0; x < t->info.size() && best.num != kRowidPlan; ++x) {
    const IndexInfo& ix = t->info[x];
    if (ix.field < 0) continue;
    Plan plan;
    if (!IndexPlan(info, ix, x, t->fields[static_cast<size_t>(ix.field)], n, &plan)) continue;
    if (plan.cost < best.cost + (best.order ? 0 : SortCost(info, best.rows))) {
      best = std::move(plan);
    }
  }
  HandOverPlan(t, best, info);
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
  kes::Record current;
  // Index walks.
  std::optional<kes::Range> range;
  kes::Range::iterator it;
};

int Open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  *out = new Cursor();
  return SQLITE_OK;
}

int Close(sqlite3_vtab_cursor* cur) {
  auto* c = static_cast<Cursor*>(cur);
  VTab* t = c->t();
  c->range.reset();
  if (c->locked) ReleaseRead(t);
  delete c;
  return SQLITE_OK;
}

// How a bound value becomes a key.
enum class Bound { kKey, kOpen, kNothing };

// The key of index `x` for the value `v`, in *key. kOpen when the value
// cannot stand for a bound (that side of the walk stays open); kNothing when
// no field can hold a value equal to it.
Bound BoundKey(VTab* t, size_t x, sqlite3_value* v, bool equal, std::optional<kes::Key>* key) {
  const IndexInfo& ix = t->info[x];
  const kes::Field& f = t->fields[static_cast<size_t>(ix.field)];
  if (sqlite3_value_type(v) == SQLITE_NULL) return Bound::kNothing;
  kes::Value value = ValueFor(f, v);
  if (f.type == 'C') {
    if (sqlite3_value_type(v) != SQLITE_TEXT) return Bound::kOpen;
    // Byte order is SQL's order for ASCII text only.
    if (!equal && !IsAscii(TextOf(v))) return Bound::kOpen;
  }
  try {
    (void)t->indexes[x].key(kes::Key(value));
  } catch (const kes::ValueError&) {
    // Text longer than the field, or a number wider: nothing stored equals
    // it (an UPPER key aside, which several spellings share).
    return equal && !ix.upper ? Bound::kNothing : Bound::kOpen;
  }
  key->emplace(std::move(value));
  return Bound::kKey;
}

bool Live(const Cursor* c) { return c->with_deleted || !c->current.deleted(); }

int ScanRecords(Cursor* c) {
  VTab* t = c->t();
  try {
    while (++c->recno <= c->last) {
      c->current = t->table.record(c->recno);
      if (Live(c)) return SQLITE_OK;
    }
  } catch (const std::exception& e) {
    return Failed(t, e);
  }
  c->eof = true;
  return SQLITE_OK;
}

// Moves to the first admitted row at or after the range's position.
int WalkIndex(Cursor* c, bool first) {
  VTab* t = c->t();
  try {
    if (first) {
      c->it = c->range->begin();
    } else {
      ++c->it;
    }
    for (; c->it != std::default_sentinel; ++c->it) {
      c->current = *c->it;
      c->recno = c->current.recno();
      // Records added after the walk began are not part of it.
      if (c->recno == 0 || c->recno > c->last) continue;
      if (Live(c)) return SQLITE_OK;
    }
  } catch (const std::exception& e) {
    return Failed(t, e);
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
  c->range.reset();
  c->last = t->table.size();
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
    try {
      c->recno = static_cast<uint32_t>(r);
      c->current = t->table.record(c->recno);
    } catch (const std::exception& e) {
      return Failed(t, e);
    }
    c->eof = !Live(c);
    return SQLITE_OK;
  }
  const size_t x = static_cast<size_t>(which - 1);
  const IndexInfo& ix = t->info[x];
  // The bounds in SQL's order.
  std::optional<kes::Key> low, high;
  int arg = 0;
  if (num & kEq) {
    switch (BoundKey(t, x, argv[arg], true, &low)) {
      case Bound::kNothing:
        c->eof = true;
        return SQLITE_OK;
      case Bound::kKey:
        high = low;
        break;
      case Bound::kOpen:
        break;
    }
    ++arg;
  }
  if (num & kLow) {
    if (BoundKey(t, x, argv[arg++], false, &low) == Bound::kNothing) {
      c->eof = true;
      return SQLITE_OK;
    }
  }
  if (num & kHigh) {
    if (BoundKey(t, x, argv[arg++], false, &high) == Bound::kNothing) {
      c->eof = true;
      return SQLITE_OK;
    }
  }
  if (num & kLike) {
    const std::string prefix = LikePrefix(argv[arg++]);
    const kes::Field& f = t->fields[static_cast<size_t>(ix.field)];
    if (!prefix.empty() && prefix.size() <= f.length) {
      // Every value that starts with the prefix lies from the prefix up to
      // the prefix with its last character raised by one.
      std::string up = prefix;
      up.back() = static_cast<char>(up.back() + 1);
      low.emplace(prefix);
      high.emplace(up);
    }
  }
  // The index runs from `from` to `to` in its own order, which a
  // descending index turns around; a backward walk starts from `to`.
  std::optional<kes::Key>& from = ix.descend ? high : low;
  std::optional<kes::Key>& to = ix.descend ? low : high;
  try {
    c->range.emplace(
        t->indexes[x].range(from, to, (num & kBackward) ? kes::backward : kes::forward));
  } catch (const std::exception& e) {
    return Failed(t, e);
  }
  return WalkIndex(c, true);
}

int Next(sqlite3_vtab_cursor* cur) {
  auto* c = static_cast<Cursor*>(cur);
  const int which = c->plan & 0xFF;
  if (which == 0) return ScanRecords(c);
  if (which == kRowidPlan) {
    c->eof = true;
    return SQLITE_OK;
  }
  return WalkIndex(c, false);
}

int Eof(sqlite3_vtab_cursor* cur) { return static_cast<Cursor*>(cur)->eof ? 1 : 0; }

int Column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int i) {
  auto* c = static_cast<Cursor*>(cur);
  VTab* t = c->t();
  if (i == t->deleted_column) {
    sqlite3_result_int(ctx, c->current.deleted() ? 1 : 0);
    return SQLITE_OK;
  }
  // An UPDATE passes the columns it leaves alone unread; they stay as
  // stored, byte for byte.
  if (sqlite3_vtab_nochange(ctx)) return SQLITE_OK;
  try {
    const kes::Field& f = t->fields[static_cast<size_t>(i)];
    // Character fields are text, blank ones too; other blank fields are NULL.
    Result(ctx, f.type == 'C' ? kes::Value(c->current.text(f.name)) : c->current.value(f.name));
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

int Rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* rowid) {
  *rowid = static_cast<Cursor*>(cur)->recno;
  return SQLITE_OK;
}

// ---- writing ------------------------------------------------------------------------

int Update(sqlite3_vtab* vt, int argc, sqlite3_value** argv, sqlite3_int64* rowid) {
  VTab* t = static_cast<VTab*>(vt);
  int rc = AcquireWrite(t);
  if (rc != SQLITE_OK) return rc;
  const uint32_t count = t->table.size();
  const auto recno_of = [&](sqlite3_value* v, uint32_t* out) {
    const sqlite3_int64 r = sqlite3_value_int64(v);
    if (r < 1 || r > count) return false;
    *out = static_cast<uint32_t>(r);
    return true;
  };
  uint32_t recno = 0;
  try {
    if (argc == 1) {
      if (recno_of(argv[0], &recno)) t->table.remove(recno);
      return SQLITE_OK;
    }
    const bool insert = sqlite3_value_type(argv[0]) == SQLITE_NULL;
    if (insert && sqlite3_value_type(argv[1]) != SQLITE_NULL) {
      SetError(
          t, t->table.path() + ": the rowid is the record number; a new record takes the next one");
      return SQLITE_CONSTRAINT;
    }
    if (!insert) {
      if (!recno_of(argv[0], &recno)) return SQLITE_OK;
      if (sqlite3_value_int64(argv[1]) != sqlite3_value_int64(argv[0])) {
        SetError(t, t->table.path() + ": the rowid is the record number; it cannot change");
        return SQLITE_CONSTRAINT;
      }
    }
    kes::Values values;
    for (size_t j = 0; j < t->fields.size(); ++j) {
      sqlite3_value* v = argv[2 + j];
      if (sqlite3_value_nochange(v)) continue;
      values.emplace_back(t->fields[j].name, ValueFor(t->fields[j], v));
    }
    sqlite3_value* deleted = argv[2 + t->fields.size()];
    if (insert) {
      recno = t->table.append(values);
      *rowid = recno;
    } else if (!values.empty()) {
      t->table.update(recno, values);
    }
    if (!sqlite3_value_nochange(deleted) && sqlite3_value_type(deleted) != SQLITE_NULL) {
      const bool mark = sqlite3_value_int(deleted) != 0;
      if (mark != t->table.record(recno).deleted()) {
        if (mark) {
          t->table.remove(recno);
        } else {
          t->table.undelete(recno);
        }
      }
    }
  } catch (const std::exception& e) {
    return Failed(t, e);
  }
  return SQLITE_OK;
}

int Begin(sqlite3_vtab* vt) { return AcquireWrite(static_cast<VTab*>(vt)); }

int Sync(sqlite3_vtab* vt) {
  VTab* t = static_cast<VTab*>(vt);
  if (!t->write_lock) return SQLITE_OK;
  try {
    t->table.flush();
  } catch (const std::exception& e) {
    return Failed(t, e, "cannot write the headers");
  }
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
