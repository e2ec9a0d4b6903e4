// kesdb sql: SQL over data files. Each data file named becomes a table of
// the SQLite virtual-table module (sql/), named after the file's stem and
// opened with the indexes its index list names; statements come from -e or
// from standard input (with a prompt on a terminal), and each result is
// printed as a table, CSV or JSON.
#include <CLI/CLI.hpp>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "kesdb_sqlite.h"

namespace kesdb {
namespace {

// Wraps the text in q and doubles each q inside it, as SQL asks for names and literals: with a
// single quote, o'brien.dbf becomes 'o''brien.dbf', so the quote cannot end the literal early.
std::string Quote(const std::string& s, char q) {
  std::string out(1, q);
  for (char c : s) {
    out += c;
    if (c == q) out += q;
  }
  return out + q;
}

// The table name of a data file: its file name without folder and extension.
std::string StemOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Sought after the folder is gone, so a dot in a folder name does not count. data/a.b.dbf gives
  // a.b, and a name whose one dot comes first, such as .dbf, stays whole.
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

// Counts the bytes that do not continue a UTF-8 character (those look like 10xxxxxx): "Zoë" has
// four bytes and counts 3.
uint32_t Chars(const std::string& s) {
  uint32_t n = 0;
  for (char c : s) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

// Line ends and tabs become one blank each, so a value stays on its row and its count does not
// change. Text wider than width comes back uncut; the test before the subtraction keeps the
// unsigned difference from wrapping.
std::string Padded(const std::string& s, uint32_t width) {
  std::string out;
  for (char c : s) out += c == '\n' || c == '\r' || c == '\t' ? ' ' : c;
  const uint32_t n = Chars(out);
  return out + std::string(n < width ? width - n : 0, ' ');
}

// The type stays beside the text because the text alone cannot tell NULL from an empty string, or
// a number from a string of digits.
struct Cell {
  std::string text;
  int type = SQLITE_NULL;
};

// Prints the rows of one statement in `format`.
void Print(const std::vector<std::string>& names, const std::vector<std::vector<Cell>>& rows,
           Format format) {
  // A statement without result columns, such as UPDATE, prints nothing. A SELECT that finds no
  // rows has columns and still prints its header, or [] in JSON.
  if (names.empty()) return;
  std::string out;
  if (format == Format::kCsv) {
    out += CsvLine(names) + "\r\n";
    for (const auto& row : rows) {
      std::vector<std::string> fields;
      for (const Cell& c : row) fields.push_back(c.text);
      out += CsvLine(fields) + "\r\n";
    }
  } else if (format == Format::kJson) {
    out += "[";
    for (size_t r = 0; r < rows.size(); ++r) {
      out += r == 0 ? "\n  {" : ",\n  {";
      for (size_t i = 0; i < names.size(); ++i) {
        const Cell& c = rows[r][i];
        out += (i > 0 ? ", " : "") + JsonString(names[i]) + ": ";
        if (c.type == SQLITE_NULL) {
          out += "null";
        } else if (c.type == SQLITE_INTEGER || c.type == SQLITE_FLOAT) {
          out += c.text;
        } else {
          out += JsonString(c.text);
        }
      }
      out += "}";
    }
    out += rows.empty() ? "]\n" : "\n]\n";
  } else {
    std::vector<uint32_t> widths;
    for (const std::string& n : names) widths.push_back(Chars(n));
    for (const auto& row : rows) {
      for (size_t i = 0; i < row.size(); ++i) {
        // Values widen the column up to 40 characters; with a value of 60 it stays at 40, and the
        // row loop below cuts that value.
        widths[i] = std::min<uint32_t>(40, std::max(widths[i], Chars(row[i].text)));
      }
    }
    std::string line;
    for (size_t i = 0; i < names.size(); ++i) line += Padded(names[i], widths[i]) + " ";
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
    for (const auto& row : rows) {
      line.clear();
      for (size_t i = 0; i < row.size(); ++i) {
        std::string text = row[i].type == SQLITE_NULL ? "" : row[i].text;
        if (Chars(text) > widths[i]) {
          std::string cut;
          uint32_t n = 0;
          for (size_t k = 0; k < text.size(); ++k) {
            // Stops at the first byte of the character past the width, so the last character kept
            // has all its bytes.
            if ((static_cast<uint8_t>(text[k]) & 0xC0) != 0x80 && ++n > widths[i]) break;
            cut += text[k];
          }
          text = cut;
        }
        line += Padded(text, widths[i]) + " ";
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
  }
  std::fputs(out.c_str(), stdout);
}

// Runs every statement of `sql`, printing the rows of each.
void Run(sqlite3* db, const std::string& sql, Format format) {
  // SQLite compiles one statement and reports where the next begins. Each runs to its end before
  // the next is compiled, so a later one can use a table that an earlier one created.
  const char* tail = sql.c_str();
  while (*tail != '\0') {
    sqlite3_stmt* st = nullptr;
    const char* next = nullptr;
    if (sqlite3_prepare_v2(db, tail, -1, &st, &next) != SQLITE_OK) {
      FailText(std::string("SQL: ") + sqlite3_errmsg(db));
    }
    // Must come before the test for an empty statement, or the continue would compile the same
    // text again for ever.
    tail = next;
    if (st == nullptr) continue;  // blanks or a comment
    std::vector<std::string> names;
    for (int i = 0; i < sqlite3_column_count(st); ++i) names.push_back(sqlite3_column_name(st, i));
    std::vector<std::vector<Cell>> rows;
    int rc = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<Cell> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        Cell c;
        // Read before the text, because fetching the text may convert the value and leave its type
        // undefined.
        c.type = sqlite3_column_type(st, i);
        if (c.type == SQLITE_BLOB) {
          static const char kHex[] = "0123456789abcdef";
          const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
          for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) {
            c.text += kHex[p[k] >> 4];
            c.text += kHex[p[k] & 15];
          }
        } else if (c.type != SQLITE_NULL) {
          c.text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        }
        row.push_back(std::move(c));
      }
      rows.push_back(std::move(row));
    }
    // Copied first, as later SQLite calls can overwrite the message; the statement is then
    // finalized before FailText leaves. Rows read before an error are dropped unprinted.
    const std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
    sqlite3_finalize(st);
    if (!error.empty()) FailText("SQL: " + error);
    Print(names, rows, format);
  }
}

class Connection {
 public:
  Connection() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK || kes_sql::KesSqliteRegister(db_) != 0) {
      FailText("SQL: cannot start SQLite");
    }
  }
  // SQLite refuses to close while statements are open; Run finalizes its own on the error path
  // too.
  ~Connection() { sqlite3_close(db_); }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

static int CmdSql(const std::vector<std::string>& files, const std::vector<std::string>& statements,
           Format format) {
  Connection db;
  for (const std::string& path : files) {
    // data/people.dbf gives CREATE VIRTUAL TABLE "people" USING kesdb('data/people.dbf'). Two
    // files with the same stem collide: the second CREATE fails and ends the command.
    const std::string sql = "CREATE VIRTUAL TABLE " + Quote(StemOf(path), '"') +
                            " USING kesdb(" + Quote(path, '\'') + ")";
    char* error = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error != nullptr ? error : sqlite3_errmsg(db.get());
      sqlite3_free(error);
      FailText(message);
    }
  }
  if (!statements.empty()) {
    // All share one connection, so an open transaction carries over from one -e to the next. The
    // first failure ends the command.
    for (const std::string& s : statements) Run(db.get(), s, format);
    return kExitOk;
  }
  // Statements from standard input, each run once it is complete; on a
  // terminal with a prompt, and an error ends only that statement.
  const bool interactive = isatty(0) != 0;
  std::string pending, line;
  int result = kExitOk;
  for (;;) {
    if (interactive) {
      std::fputs(pending.empty() ? "kesdb> " : "  ...> ", stdout);
      std::fflush(stdout);
    }
    if (!std::getline(std::cin, line)) break;
    pending += line + "\n";
    // True once the text ends in a semicolon outside strings and comments: "SELECT 1" waits for
    // more, and a line with ";" completes it.
    if (!sqlite3_complete(pending.c_str())) continue;
    try {
      Run(db.get(), pending, format);
    } catch (const Failure& e) {
      if (!interactive) throw;
      std::fprintf(stderr, "%s\n", e.what());
      result = kExitError;
    }
    pending.clear();
  }
  // At the end of input a last statement may lack its semicolon; leftover blanks and semicolons
  // are ignored.
  if (pending.find_first_not_of(" \t\r\n;") != std::string::npos) Run(db.get(), pending, format);
  if (interactive) std::fputs("\n", stdout);
  return interactive ? kExitOk : result;
}

// The `sql` command on the tool's command line.
void AddSqlCommand(CLI::App* app, std::function<int()>* run) {
  struct Options {
    std::vector<std::string> files, statements;
    std::string format = "table";
  };
  // Static because CLI11 keeps references to these fields and fills them while parsing, after this
  // function has returned; the stored command reads them later still.
  static Options o;
  auto* sql = app->add_subcommand("sql", "query and change data files with SQL (SQLite)");
  sql->add_option("FILE", o.files, "data files; each is a table named after its file name")
      ->required();
  sql->add_option("-e,--execute", o.statements,
                  "statements to run (default: read them from standard input)");
  sql->add_option("--format", o.format, "output: table, csv or json")
      ->check(CLI::IsMember({"table", "csv", "json"}))
      ->capture_default_str();
  sql->footer(
      "Each table has the data file's fields as columns and the record number as rowid; its\n"
      "indexes are those the index list beside the file names (people.kix for people.dbf).\n"
      "Examples:\n"
      "  kesdb sql customers.dbf -e \"SELECT city, count(*) FROM customers GROUP BY city\"\n"
      "  kesdb sql people.dbf orders.dbf --format json -e \"SELECT * FROM people JOIN orders "
      "ON orders.pid = people.id\"\n"
      "  kesdb sql customers.dbf -e \"UPDATE customers SET city = 'Bern' WHERE id = 7\"");
  // Parsing just stores the work in *run; the caller starts it. IsMember has already limited the
  // format to three names, so the last case below is "table".
  sql->callback([run] {
    *run = [] {
      const Format f = o.format == "csv" ? Format::kCsv
                       : o.format == "json" ? Format::kJson
                                            : Format::kTable;
      return CmdSql(o.files, o.statements, f);
    };
  });
}

}  // namespace kesdb
