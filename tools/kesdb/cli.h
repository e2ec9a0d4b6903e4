// The command line of the kesdb tool: one table of commands, each a name, a
// one-line summary, a function that declares its arguments and options and
// one that runs it. The options every command may take live in Args, as
// the sqlite3 shell keeps its modes in one state; RunTool (cli.cc) is the
// one place that turns a failure into a message and an exit code.
#ifndef KESDB_TOOLS_KESDB_CLI_H_
#define KESDB_TOOLS_KESDB_CLI_H_

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commands.h"

namespace kesdb {

// Everything a command line can say; each command reads what it declared.
struct Args {
  std::string data, index, file, out, expr, field, type, dir = "kesdb-demo";
  std::string from, to, deleted = "skip", exclude, require, format;
  std::vector<std::string> files, fields, keys, assignments;
  std::vector<uint32_t> recnos;
  uint32_t code_page = 0, node_size = 1024, fill = 0, records = 100000, recno = 0;
  uint64_t limit = UINT64_MAX;
  bool json = false, memo = false, create = false, ge = false, le = false, reverse = false;
  bool hex = false, recno_order = false, lossy = false, raw = false, prefix = false;
  bool quiet = false;
  double timeout = 0;

  // The text options: the code page given, else 850 until the file says.
  TextOptions Text() const;
  Deleted WhichDeleted() const;
  Format OutputFormat(Format fallback) const;
  uint32_t Filter() const;
};

struct Command {
  const char* name;  // "find", or "index create" for a command under "index"
  const char* summary;
  void (*configure)(CLI::App* command, Args* args);
  int (*run)(const Args& args);
};

// Parses the command line, runs the command and gives the exit code.
int RunTool(int argc, char** argv);

// `kesdb sql` (commands_sql.cc, built where the SQL module is).
void AddSqlCommand(CLI::App* app, std::function<int()>* run);

}  // namespace kesdb

#endif  // KESDB_TOOLS_KESDB_CLI_H_
