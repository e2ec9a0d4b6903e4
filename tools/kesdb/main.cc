// kesdb: the command-line tool of kesdb32. Everyday work on dBASE data
// files, their memo files and IX4 index files, through the library's public
// C API only. Arguments are parsed with CLI11; each command's body is in
// commands_*.cc.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "commands.h"

using namespace kesdb;

#ifdef KESDB_WITH_SQL
namespace kesdb {
void AddSqlCommand(CLI::App* app, std::function<int()>* run);  // commands_sql.cc
}
#endif

namespace {

Deleted ParseDeleted(const std::string& s) {
  if (s == "include") return Deleted::kInclude;
  if (s == "only") return Deleted::kOnly;
  return Deleted::kSkip;
}

Format ParseFormat(const std::string& s) {
  if (s == "json") return Format::kJson;
  if (s == "table") return Format::kTable;
  return Format::kCsv;
}

// --exclude / --require: the record filter an application sets on the
// index (a deletion-mark byte to leave out, or the one byte to take).
uint32_t Filter(const std::string& exclude, const std::string& require) {
  if (exclude.size() > 1 || require.size() > 1) {
    FailText("--exclude and --require take one character (a deletion mark such as '*')");
  }
  uint32_t f = 0;
  if (!exclude.empty()) f |= static_cast<uint8_t>(exclude[0]);
  if (!require.empty()) f |= uint32_t{static_cast<uint8_t>(require[0])} << 8;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kesdb: work with kesdb32 data files (.dbf), memo files (.dbt) and IX4 indexes"};
  app.require_subcommand(1);
  app.footer(
      "Examples:\n"
      "  kesdb demo                           build a sample table in ./kesdb-demo and use it\n"
      "  kesdb info customers.dbf             schema, record count, code page\n"
      "  kesdb check customers.dbf name.ix4   exit 0 only when all is well\n"
      "Run `kesdb COMMAND --help` for a command's options and examples.\n"
      "Exit codes: 0 success, 1 problem found (check) or nothing found (find), 2 usage or I/O "
      "error.");
  app.set_version_flag("--version",
                       std::string("kesdb (kesdb32 ") +
                           reinterpret_cast<const char*>(KesGetVar(VAR_BUILD_ID, nullptr)) + ")");

  // Options shared by the commands that read or write text.
  TextOptions text;
  uint32_t code_page = 0;
  bool lossy = false;
  auto add_text = [&](CLI::App* c) {
    c->add_option("--codepage", code_page,
                  "code page of the file's text (default: from the language byte at header "
                  "offset 29, else 850)");
    c->add_flag("--lossy", lossy, "replace bytes that cannot be converted instead of failing");
  };
  std::string deleted = "skip";
  auto add_deleted = [&](CLI::App* c) {
    c->add_option("--deleted", deleted, "records marked deleted: include, only or skip")
        ->check(CLI::IsMember({"include", "only", "skip"}))
        ->capture_default_str();
  };
  std::string exclude, require;
  auto add_filter = [&](CLI::App* c) {
    c->add_option("--exclude", exclude,
                  "record filter: leave out records whose deletion mark is this character");
    c->add_option("--require", require,
                  "record filter: take only records whose deletion mark is this character");
  };

  std::string file, data, index, key, field, out, expr, from, to, format = "csv", type = "bytes";
  std::vector<std::string> files, fields;
  bool json = false, memo = false, create = false, ge = false, le = false, reverse = false;
  bool hex = false, recno_order = false;
  uint32_t recno = 0, node_size = 1024, fill = 0, records = 100000;
  uint64_t limit = UINT64_MAX;
  int result = kExitOk;
  std::function<int()> run;

  auto* info = app.add_subcommand("info", "describe a data, memo or index file (found by content)");
  info->add_option("FILE", file, "the file")->required();
  info->add_flag("--json", json, "print JSON");
  info->footer("Examples:\n  kesdb info customers.dbf\n  kesdb info customers.ix4 --json");
  info->callback([&] { run = [&] { return CmdInfo(file, json); }; });

  auto* cr = app.add_subcommand("create", "create an empty data file");
  cr->add_option("DATA", data, "the new data file")->required();
  cr->add_option("--field", fields, "NAME:TYPE:LEN[:DEC]; types C N F D L M and 3..8 Y")
      ->required();
  cr->add_flag("--memo", memo, "give the file a memo file even without memo fields");
  cr->add_option("--codepage", code_page, "code page of the text (default 850)");
  cr->footer(
      "Examples:\n  kesdb create people.dbf --field NAME:C:30 --field AGE:N:3 --field "
      "BORN:D:8\n  kesdb create notes.dbf --field TITLE:C:40 --field BODY:M:10");
  cr->callback([&] {
    run = [&] { return CmdCreate(data, fields, memo, code_page != 0 ? code_page : 850); };
  });

  auto* ixc = app.add_subcommand("index", "index commands")->require_subcommand(1);
  auto* ixcreate = ixc->add_subcommand("create", "create an index and fill it from its data file");
  ixcreate->add_option("INDEX", index, "the new index file")->required();
  ixcreate->add_option("--on", data, "the data file")->required();
  ixcreate->add_option("--expr", expr, "key expression, e.g. \"UPPER(NAME)+DESCEND(AMT)\"")
      ->required();
  ixcreate->add_option("--type", type, "key type: bytes collated s16 u16 s32 u32 s64 u64 typed")
      ->capture_default_str();
  ixcreate->add_flag("--recno-order", recno_order, "equal keys allowed, ordered by record number");
  ixcreate->add_option("--node-size", node_size, "512, 1024, 1536, 2048 or 2560")
      ->capture_default_str();
  ixcreate->add_option("--fill", fill, "percent to fill nodes (50..100; default full)");
  add_filter(ixcreate);
  ixcreate->footer(
      "Examples:\n  kesdb index create name.ix4 --on customers.dbf --expr \"UPPER(NAME)\" "
      "--recno-order\n  kesdb index create id.ix4 --on customers.dbf --expr ID --type s32");
  ixcreate->callback([&] {
    run = [&] {
      return CmdIndexCreate(index, data, expr, type, recno_order, node_size, fill,
                            Filter(exclude, require));
    };
  });

  auto* imp = app.add_subcommand("import", "add the rows of a CSV file (RFC 4180, header row)");
  imp->add_option("DATA", data, "the data file")->required();
  imp->add_option("CSV", file, "the CSV file (- for standard input)")->required();
  imp->add_flag("--create", create, "create DATA with a schema inferred from the CSV");
  imp->add_option("--index", files, "rebuild these indexes of DATA afterwards");
  add_text(imp);
  imp->footer(
      "Columns are matched to fields by name. Text longer than its field and numbers that do "
      "not fit are errors naming the row and field.\nExamples:\n  kesdb import people.dbf "
      "people.csv\n  kesdb import new.dbf people.csv --create\n  kesdb import people.dbf "
      "more.csv --index name.ix4");
  imp->callback([&] {
    run = [&] {
      text.code_page = code_page != 0 ? code_page : 850;
      text.lossy = lossy;
      return CmdImport(data, file, create, files, text, code_page != 0);
    };
  });

  auto* exp = app.add_subcommand("export", "write the records as CSV, JSON or a table");
  exp->add_option("DATA", data, "the data file")->required();
  exp->add_option("--index", index, "in the order of this index");
  exp->add_option("--from", from, "first key (with --index)");
  exp->add_option("--to", to, "last key (with --index)");
  exp->add_flag("--hex", hex, "keys are given as hex bytes");
  exp->add_option("--format", format, "csv, json or table")
      ->check(CLI::IsMember({"csv", "json", "table"}))
      ->capture_default_str();
  add_deleted(exp);
  add_text(exp);
  exp->footer(
      "Text is converted from the file's code page to UTF-8; memo values are included.\n"
      "Examples:\n  kesdb export customers.dbf > customers.csv\n  kesdb export customers.dbf "
      "--index name.ix4 --from A --to C --format table\n  kesdb export customers.dbf --format "
      "json --deleted only");
  exp->callback([&] {
    run = [&] {
      text.code_page = code_page != 0 ? code_page : 850;
      text.lossy = lossy;
      return CmdExport(data, index, from, to, hex, ParseFormat(format), ParseDeleted(deleted), text,
                       code_page != 0);
    };
  });

  auto* fnd = app.add_subcommand("find", "show the records with a key");
  fnd->add_option("DATA", data, "the data file")->required();
  fnd->add_option("INDEX", index, "the index")->required();
  fnd->add_option("KEY", key, "the key (text, a number for integer keys, or --hex)")->required();
  auto* ge_flag = fnd->add_flag("--ge", ge, "the first record at or after the key");
  fnd->add_flag("--le", le, "the last record at or before the key")->excludes(ge_flag);
  fnd->add_flag("--hex", hex, "KEY is hex bytes");
  fnd->add_flag("--json", json, "print JSON");
  add_deleted(fnd);
  add_text(fnd);
  fnd->footer(
      "Exit code 1 when nothing is found.\nExamples:\n  kesdb find customers.dbf id.ix4 4711\n"
      "  kesdb find customers.dbf name.ix4 \"grace hopper\" --ge --json");
  fnd->callback([&] {
    run = [&] {
      text.code_page = code_page != 0 ? code_page : 850;
      text.lossy = lossy;
      return CmdFind(data, index, key, ge, le, hex, json, ParseDeleted(deleted), text,
                     code_page != 0);
    };
  });

  auto* scn = app.add_subcommand("scan", "show records in index order");
  scn->add_option("DATA", data, "the data file")->required();
  scn->add_option("INDEX", index, "the index")->required();
  scn->add_flag("--reverse", reverse, "from the last key backwards");
  scn->add_option("--limit", limit, "at most this many records");
  scn->add_option("--from", from, "first key");
  scn->add_option("--to", to, "last key");
  scn->add_flag("--hex", hex, "keys are given as hex bytes");
  scn->add_flag("--json", json, "print JSON");
  add_deleted(scn);
  add_text(scn);
  scn->footer(
      "Examples:\n  kesdb scan customers.dbf name.ix4 --limit 10\n  kesdb scan customers.dbf "
      "id.ix4 --reverse --limit 3 --json");
  scn->callback([&] {
    run = [&] {
      text.code_page = code_page != 0 ? code_page : 850;
      text.lossy = lossy;
      return CmdScan(data, index, reverse, limit, from, to, hex, json, ParseDeleted(deleted), text,
                     code_page != 0);
    };
  });

  auto* chk = app.add_subcommand("check", "check a data file, its memo file and indexes");
  chk->add_option("DATA", data, "the data file")->required();
  chk->add_option("INDEX", files, "indexes of the data file");
  chk->add_flag("--json", json, "print JSON");
  add_filter(chk);
  chk->footer(
      "Checks the header against the file's size, the end-of-file byte and the field layout; "
      "the memo file's free chain and every value a record refers to; each index's tree and "
      "that it holds exactly one key per record, equal to the key the record builds. Reports "
      "every problem with its location and changes no byte.\nExit code 0 when all is well, 1 "
      "when a problem was found, 2 when a check could not run.\nExamples:\n  kesdb check "
      "customers.dbf\n  kesdb check customers.dbf name.ix4 id.ix4 --json");
  chk->callback(
      [&] { run = [&] { return CmdCheck(data, files, Filter(exclude, require), json); }; });

  auto* rep = app.add_subcommand("repair", "repair what a crash leaves, printing every change");
  rep->add_option("DATA", data, "the data file")->required();
  rep->add_option("INDEX", files, "indexes to rebuild");
  add_filter(rep);
  rep->footer(
      "Sets the record count from the whole records present, clears unfinished-update marks, "
      "keeps the bytes of a trailing partial record in DATA.partial before cutting it off, "
      "and rebuilds the indexes given.\nExamples:\n  kesdb repair customers.dbf name.ix4 "
      "id.ix4");
  rep->callback([&] { run = [&] { return CmdRepair(data, files, Filter(exclude, require)); }; });

  auto* rix = app.add_subcommand("reindex", "rebuild an index from its data file");
  rix->add_option("INDEX", index, "the index")->required();
  rix->add_option("--on", data, "the data file")->required();
  rix->add_option("--fill", fill, "percent to fill nodes (50..100; default full)");
  add_filter(rix);
  rix->footer("Examples:\n  kesdb reindex name.ix4 --on customers.dbf");
  rix->callback(
      [&] { run = [&] { return CmdReindex(index, data, Filter(exclude, require), fill); }; });

  auto* pck = app.add_subcommand("pack", "remove deleted records (and unused memo space)");
  pck->add_option("DATA", data, "the data file")->required();
  pck->add_option("--index", files, "indexes to rebuild afterwards (record numbers change)");
  pck->footer("Examples:\n  kesdb pack customers.dbf --index name.ix4 --index id.ix4");
  pck->callback([&] { run = [&] { return CmdPack(data, files); }; });

  auto* srt = app.add_subcommand("sort", "write a copy of a data file in index order");
  srt->add_option("DATA", data, "the data file")->required();
  srt->add_option("INDEX", index, "the index giving the order")->required();
  srt->add_option("OUT", out, "the new data file")->required();
  srt->footer("Examples:\n  kesdb sort customers.dbf name.ix4 by_name.dbf");
  srt->callback([&] { run = [&] { return CmdSort(data, index, out); }; });

  auto* mem = app.add_subcommand("memo", "read or write a memo value")->require_subcommand(1);
  for (const char* verb : {"get", "set"}) {
    auto* m = mem->add_subcommand(verb, std::strcmp(verb, "get") == 0
                                            ? "write a record's memo value to FILE or stdout"
                                            : "store FILE (or stdin) as a record's memo value");
    m->add_option("DATA", data, "the data file")->required();
    m->add_option("RECNO", recno, "the record number")->required();
    m->add_option("FIELD", field, "the memo field")->required();
    m->add_option("FILE", file, "the file (default: standard output / input)");
    m->footer(std::strcmp(verb, "get") == 0
                  ? "Examples:\n  kesdb memo get customers.dbf 10 NOTES\n  kesdb memo get "
                    "customers.dbf 10 NOTES note.txt"
                  : "An empty value clears the field.\nExamples:\n  kesdb memo set customers.dbf "
                    "10 NOTES note.txt\n  echo hello | kesdb memo set customers.dbf 10 NOTES");
    const bool get = std::strcmp(verb, "get") == 0;
    m->callback([&, get] {
      run = [&, get] {
        return get ? CmdMemoGet(data, recno, field, file) : CmdMemoSet(data, recno, field, file);
      };
    });
  }

  for (const char* verb : {"delete", "undelete"}) {
    const bool del = std::strcmp(verb, "delete") == 0;
    auto* d = app.add_subcommand(verb, del ? "mark a record deleted" : "mark a record live again");
    d->add_option("DATA", data, "the data file")->required();
    d->add_option("RECNO", recno, "the record number")->required();
    d->footer(del ? "The record stays in the file until `kesdb pack`.\nExamples:\n  kesdb delete "
                    "customers.dbf 17"
                  : "Examples:\n  kesdb undelete customers.dbf 17");
    d->callback([&, del] { run = [&, del] { return CmdMark(data, recno, del); }; });
  }

  std::string dir = "kesdb-demo";
  auto* dem = app.add_subcommand("demo", "build a sample customers table and show the tool");
  dem->add_option("DIR", dir, "where to put the files")->capture_default_str();
  dem->add_option("--records", records, "how many customers")->capture_default_str();
  dem->footer("Examples:\n  kesdb demo\n  kesdb demo /tmp/demo --records 1000");
  dem->callback([&] { run = [&] { return CmdDemo(dir, records); }; });

#ifdef KESDB_WITH_SQL
  AddSqlCommand(&app, &run);
#endif

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitError;
  }
  try {
    result = run ? run() : kExitError;
  } catch (const Failure& f) {
    std::fflush(stdout);
    std::fprintf(stderr, "kesdb: %s\n", f.what());
    return kExitError;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "kesdb: %s\n", e.what());
    return kExitError;
  }
  std::fflush(stdout);
  return result;
}
