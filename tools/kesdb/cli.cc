// The kesdb command table and RunTool: each command declares its options
// (configure) and calls its body in commands_*.cc (run). Output options,
// text options and the record filter are declared by shared helpers so
// that every command spells them alike.
#include "cli.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>

namespace kesdb {

// A code_page of 0 means that --codepage was not given, and 850 then stands in. The result looks
// the same as for an explicit `--codepage 850`, so callers whose command can read the page from
// the data file also pass on `code_page != 0`.
TextOptions Args::Text() const {
  TextOptions o;
  o.code_page = code_page != 0 ? code_page : 850;
  o.lossy = lossy;
  return o;
}

// Args starts with "skip", so a command that declares no --deleted option leaves marked records
// out. AddView refuses other spellings while parsing, which is why the last line needs no error
// case.
Deleted Args::WhichDeleted() const {
  if (deleted == "include") return Deleted::kInclude;
  if (deleted == "only") return Deleted::kOnly;
  return Deleted::kSkip;
}

// --json wins over --format. An empty format means the option was not given, and the command's own
// fallback then applies: CSV for export, a table for find and scan.
Format Args::OutputFormat(Format fallback) const {
  if (json) return Format::kJson;
  return format.empty() ? fallback : ParseFormat(format);
}

// --exclude / --require: the record filter an application sets on the
// index (a deletion-mark byte to leave out, or the one byte to take).
uint32_t Args::Filter() const {
  // The size is counted in bytes, so a character that takes two or more bytes in UTF-8 is refused
  // as well.
  if (exclude.size() > 1 || require.size() > 1) {
    FailText("--exclude and --require take one character (a deletion mark such as '*')");
  }
  // The exclude byte goes in bits 0 to 7 and the require byte in bits 8 to 15. '*' is 0x2A, so
  // `--exclude '*'` gives 0x002A, `--require '*'` gives 0x2A00, and neither option gives 0. The
  // casts to uint8_t keep a byte above 0x7F from being sign-extended into the bits above it.
  uint32_t f = 0;
  if (!exclude.empty()) f |= static_cast<uint8_t>(exclude[0]);
  if (!require.empty()) f |= uint32_t{static_cast<uint8_t>(require[0])} << 8;
  return f;
}

namespace {

// Turns the options AddView declared into a View. The fallback passed here is the real default
// format; the name given to AddView appears in the help text alone.
View ViewOf(const Args& a, Format fallback) {
  View v;
  v.format = a.OutputFormat(fallback);
  v.fields = a.fields;
  v.output = a.out;
  v.deleted = a.WhichDeleted();
  v.text = a.Text();
  v.code_page_given = a.code_page != 0;
  return v;
}

// No default is shown or stored for --codepage: the 0 left in Args is how the run functions see
// that the user gave none.
void AddText(CLI::App* c, Args* a) {
  c->add_option("--codepage", a->code_page,
                "code page of the file's text (default: a .cpg file beside it, else the "
                "language byte at header offset 29, else 850)");
  c->add_flag("--lossy", a->lossy, "replace bytes that cannot be converted instead of failing");
}

// `default_format` just words the help. Keep it in step with the Format the command's run function
// hands to ViewOf, as "csv" goes with Format::kCsv in export.
void AddView(CLI::App* c, Args* a, const char* default_format) {
  c->add_option(
       "--format", a->format,
       std::string("table, box, markdown, csv, json or line (default ") + default_format + ")")
      ->check(CLI::IsMember({"table", "box", "markdown", "csv", "json", "line"}));
  // The delimiter splits one argument into several entries: `_recno,NAME` arrives as two fields,
  // in that order.
  c->add_option("--fields", a->fields, "these fields only, in this order (_recno: record number)")
      ->delimiter(',');
  c->add_option("--output,-o", a->out, "write to FILE instead of standard output");
  c->add_option("--deleted", a->deleted, "records marked deleted: include, only or skip")
      ->check(CLI::IsMember({"include", "only", "skip"}))
      ->capture_default_str();
  AddText(c, a);
}

// The DATA and INDEX arguments most commands start with.
void AddDataFile(CLI::App* c, Args* a) {
  // CLI11 fills positional arguments in the order they are declared, so the place of this call
  // among a command's declarations decides where DATA stands on the command line.
  c->add_option("DATA", a->data, "the data file")->required();
}
void AddIndexFile(CLI::App* c, Args* a) {
  c->add_option("INDEX", a->index, "the index")->required();
}

// A range of keys; `note` ends the help of its bounds.
void AddKeyRange(CLI::App* c, Args* a, const std::string& note) {
  // Bounds that are not given stay empty strings, which stand for the ends of the index.
  c->add_option("--from", a->from, "first key" + note);
  c->add_option("--to", a->to, "last key" + note);
  c->add_flag("--hex", a->hex, "keys are given as hex bytes");
}

void AddFilter(CLI::App* c, Args* a) {
  c->add_option("--exclude", a->exclude,
                "record filter: leave out records whose deletion mark is this character");
  c->add_option("--require", a->require,
                "record filter: take only records whose deletion mark is this character");
}

// The indexes named, else those the data file's index list names.
// A listed index that is gone stops the command before it changes anything.
std::vector<std::string> IndexesOf(const std::string& data, const std::vector<std::string>& named) {
  // Indexes named on the command line replace the list, they are not added to it. They are
  // returned without the existence check below, which is for listed names.
  if (!named.empty()) return named;
  std::vector<std::string> listed = IndexList(data);
  for (const std::string& ix : listed) {
    if (!Exists(ix)) {
      FailText(data + ": its index list names " + ix +
               ", which does not exist; recreate it or take it out of the list");
    }
  }
  return listed;
}

// --- commands ------------------------------------------------------------------

void ConfigureInfo(CLI::App* c, Args* a) {
  c->add_option("FILE", a->files, "data, memo or index files (found by content)")->required();
  c->add_flag("--json", a->json, "print JSON");
  c->footer(
      "Examples:\n  kesdb info customers.dbf\n  kesdb info *.dbf\n  kesdb info "
      "customers.ix4 --json");
}
int RunInfo(const Args& a) {
  int worst = kExitOk;
  for (size_t i = 0; i < a.files.size(); ++i) {
    // Text reports for several files are set apart by a blank line; JSON output gets none.
    if (i > 0 && !a.json) std::printf("\n");
    try {
      // Exit codes grow with severity (0 fine, 1 problem, 2 error), so the maximum is the worst
      // result of the files so far.
      worst = std::max(worst, CmdInfo(a.files[i], a.json));
    } catch (const Failure& f) {
      // With a single file the failure goes on to RunTool, which prints it and returns the error
      // code. With several files it is reported here, and the loop goes on to the next file.
      if (a.files.size() == 1) throw;
      // Standard output is buffered, so it is flushed first; otherwise the message could appear
      // before the reports of earlier files when both streams go to one place.
      std::fflush(stdout);
      std::fprintf(stderr, "kesdb: %s\n", f.what());
      worst = kExitError;
    }
  }
  return worst;
}

void ConfigureCreate(CLI::App* c, Args* a) {
  c->add_option("DATA", a->data, "the new data file")->required();
  // `fields` holds field specifications here and in import, but names of fields to show in
  // AddView. A command that declared both options would mix the two in one vector.
  c->add_option("--field", a->fields, "NAME:TYPE:LEN[:DEC]; types C N F D L M B G, 3..8 Y")
      ->required();
  c->add_flag("--memo", a->memo, "give the file a memo file even without memo fields");
  c->add_option("--codepage", a->code_page, "code page of the text (default 850)");
  c->footer(
      "Names are up to 10 ASCII letters, digits and _, a letter first. D fields are 8 bytes, L "
      "1, M 10.\nExamples:\n  kesdb create people.dbf --field NAME:C:30 --field AGE:N:3 "
      "--field BORN:D\n  kesdb create notes.dbf --field TITLE:C:40 --field BODY:M");
}
int RunCreate(const Args& a) {
  // CmdCreate takes no "code page given" flag as import and export do, so the default of 850 is
  // settled here.
  return CmdCreate(a.data, a.fields, a.memo, a.code_page != 0 ? a.code_page : 850);
}

void ConfigureIndexCreate(CLI::App* c, Args* a) {
  c->add_option("INDEX", a->index, "the new index file")->required();
  c->add_option("--on", a->data, "the data file")->required();
  c->add_option("--expr", a->expr, "the key expression (see below)")->required();
  c->add_option("--type", a->type,
                "key type: bytes collated s16 u16 s32 u32 s64 u64 typed (default: typed when a "
                "part is a number field, else bytes)");
  c->add_flag("--recno-order", a->recno_order, "equal keys allowed, ordered by record number");
  // capture_default_str puts the 1024 from Args into the help text, so the default is written down
  // in one place.
  c->add_option("--node-size", a->node_size, "512, 1024, 1536, 2048 or 2560")
      ->capture_default_str();
  // When --fill is not given, 0 is passed on, which stands for full nodes.
  c->add_option("--fill", a->fill, "percent to fill nodes (50..100; default full)");
  AddFilter(c, a);
  c->footer(
      "Key expressions: field names joined by +, each optionally inside\n"
      "  UPPER(field)            the text upper-cased (case-blind order)\n"
      "  DESCEND(field)          the part in descending order\n"
      "  SUBSTR(field,start,n)   n characters of a text field from start (1 = first)\n"
      "Without --type, an expression with a number field gets a typed key (numbers in\n"
      "numeric order, -5 before 300), others bytes. The new index is added to the data file's "
      "index list (DATA's stem\n"
      "with .kix), so that later changes keep it current.\n"
      "Examples:\n  kesdb index create name.ix4 --on customers.dbf --expr \"UPPER(NAME)\" "
      "--recno-order\n  kesdb index create id.ix4 --on customers.dbf --expr ID --type s32\n"
      "  kesdb index create city.ix4 --on customers.dbf --expr \"UPPER(CITY)+DESCEND(BALANCE)\" "
      "--type typed --recno-order");
}
int RunIndexCreate(const Args& a) {
  const int rc = CmdIndexCreate(a.index, a.data, a.expr, a.type, a.recno_order, a.node_size, a.fill,
                                a.Filter());
  // The list is changed after the index has been built. If CmdIndexCreate throws, this line is not
  // reached and the list does not name an index whose creation failed.
  AddToIndexList(a.data, a.index);
  return rc;
}

void ConfigureIndexList(CLI::App* c, Args* a) {
  AddDataFile(c, a);
  c->footer(
      "The index files the data file's index list (its stem with .kix) names.\n"
      "Examples:\n  kesdb index list customers.dbf");
}
int RunIndexList(const Args& a) {
  // The names are printed as the list holds them. Unlike IndexesOf, this does not stop at an index
  // file that is gone, so the command can be used to see which name is stale.
  for (const std::string& ix : IndexList(a.data)) std::printf("%s\n", ix.c_str());
  return kExitOk;
}

void ConfigureImport(CLI::App* c, Args* a) {
  AddDataFile(c, a);
  c->add_option("CSV", a->file, "the CSV file (- for standard input)")->required();
  c->add_flag("--create", a->create, "create DATA with a schema inferred from the CSV");
  c->add_option("--field", a->fields,
                "with --create: NAME:TYPE:LEN[:DEC] instead of the field NAME inferred");
  // Goes into `files` because it can be repeated; `index` holds a single name and serves the
  // commands that work on one index.
  c->add_option("--index", a->files, "rebuild these indexes afterwards (default: DATA's list)");
  AddText(c, a);
  c->footer(
      "Columns are matched to fields by name; a header that is no field name (too long, blanks, "
      "accents) goes to the field --create makes of it: upper case, _ for other characters, 10 "
      "characters, a digit appended when two would be equal. --create prints the schema it chose "
      "as --field options. Text longer than its field, numbers that do not fit and impossible "
      "dates are errors naming the row and field; then no row is kept and the data and memo "
      "files are left as they were.\n"
      "Examples:\n  kesdb import people.dbf people.csv\n  kesdb import new.dbf people.csv "
      "--create --field ZIP:C:5\n  kesdb import people.dbf more.csv --index name.ix4");
}
int RunImport(const Args& a) {
  // IndexesOf runs while the arguments are built, so a listed index that is missing ends the
  // command before CmdImport has touched the data file.
  return CmdImport(a.data, a.file, a.create, a.fields, IndexesOf(a.data, a.files), a.Text(),
                   a.code_page != 0);
}

void ConfigureExport(CLI::App* c, Args* a) {
  AddDataFile(c, a);
  c->add_option("--index", a->index, "in the order of this index");
  AddKeyRange(c, a, " (with --index)");
  AddView(c, a, "csv");
  c->footer(
      "Text is converted from the file's code page to UTF-8; memo values are included.\n"
      "Examples:\n  kesdb export customers.dbf > customers.csv\n  kesdb export customers.dbf "
      "--index name.ix4 --from A --to C --format table\n  kesdb export customers.dbf --format "
      "json --deleted only --fields _recno,NAME");
}
int RunExport(const Args& a) {
  return CmdExport(a.data, a.index, a.from, a.to, a.hex, ViewOf(a, Format::kCsv));
}

void ConfigureFind(CLI::App* c, Args* a) {
  AddDataFile(c, a);
  AddIndexFile(c, a);
  // KEY is not marked required, since --key may take its place. RunFind checks that at least one
  // of the two was given.
  c->add_option("KEY", a->keys,
                "the key: one value for each part of the index's expression (text, a number, "
                "a date), or hex bytes with --hex");
  // Stored in `assignments` because the positional KEY already fills `keys`. In delete and
  // undelete, which have no positional KEY, --key goes into `keys` instead.
  c->add_option("--key", a->assignments, "a part of the key (repeat for compound keys)");
  // The option pointer is kept so that --le can exclude it. CLI11 applies the exclusion both ways,
  // so giving both flags is a usage error in either order.
  auto* ge = c->add_flag("--ge", a->ge, "the first record at or after the key");
  c->add_flag("--le", a->le, "the last record at or before the key")->excludes(ge);
  c->add_flag("--prefix", a->prefix, "the records whose key starts with the text");
  c->add_flag("--hex", a->hex, "KEY is hex bytes");
  c->add_flag("--json", a->json, "print JSON (as --format json)");
  AddView(c, a, "table");
  c->footer(
      "Exit code 1 when nothing is found.\nExamples:\n  kesdb find customers.dbf id.ix4 4711\n"
      "  kesdb find customers.dbf name.ix4 \"grace hopper\" --ge --json\n"
      "  kesdb find customers.dbf name.ix4 gra --prefix\n"
      "  kesdb find people.dbf name_born.ix4 --key Ada --key 1815-12-10");
}
int RunFind(const Args& a) {
  // Positional parts come first and --key parts follow, and this must match the order of the parts
  // in the index's expression. `find people.dbf name_born.ix4 Ada --key 1815-12-10` gives the key
  // {Ada, 1815-12-10}.
  std::vector<std::string> key = a.keys;
  key.insert(key.end(), a.assignments.begin(), a.assignments.end());
  if (key.empty()) FailText("find: give the KEY (or --key for each part)");
  FindMode mode;
  mode.ge = a.ge;
  mode.le = a.le;
  mode.prefix = a.prefix;
  mode.hex = a.hex;
  return CmdFind(a.data, a.index, key, mode, ViewOf(a, Format::kTable));
}

void ConfigureScan(CLI::App* c, Args* a) {
  AddDataFile(c, a);
  AddIndexFile(c, a);
  c->add_flag("--reverse", a->reverse, "from the last key backwards");
  // Without --limit the value stays UINT64_MAX, which in practice means no limit.
  c->add_option("--limit", a->limit, "at most this many records");
  AddKeyRange(c, a, "");
  c->add_flag("--json", a->json, "print JSON (as --format json)");
  AddView(c, a, "table");
  c->footer(
      "Examples:\n  kesdb scan customers.dbf name.ix4 --limit 10\n  kesdb scan customers.dbf "
      "id.ix4 --from -10 --to 10 --reverse --format box");
}
int RunScan(const Args& a) {
  return CmdScan(a.data, a.index, a.reverse, a.limit, a.from, a.to, a.hex,
                 ViewOf(a, Format::kTable));
}

void ConfigureCheck(CLI::App* c, Args* a) {
  c->add_option("FILE", a->files, "data files, each followed by its indexes if not listed")
      ->required();
  c->add_flag("--json", a->json, "print JSON");
  AddFilter(c, a);
  c->footer(
      "Checks the header against the file's size, the end-of-file byte and the field layout; "
      "the memo file's free chain and every value a record refers to; each index's tree and "
      "that it holds exactly one key per record, equal to the key the record builds. Indexes "
      "not named are taken from the data file's index list. A missing end-of-file byte (left out "
      "by Visual FoxPro and others) is a note, not a problem. Changes no byte.\nExit code 0 "
      "when all is well, 1 when a problem was found, 2 when a check could not run.\n"
      "Examples:\n  kesdb check customers.dbf\n  kesdb check *.dbf\n  kesdb check "
      "customers.dbf name.ix4 id.ix4 --json");
}
int RunCheck(const Args& a) {
  // Index files (by their signature) go with the data file before them.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  // Arguments are grouped from left to right. `a.dbf x.ix4 y.ix4 b.dbf` becomes {a.dbf: x.ix4,
  // y.ix4} and {b.dbf: none}; IndexesOf then takes the indexes of b.dbf from its index list.
  for (const std::string& f : a.files) {
    // The test for an empty `groups` is needed because back() on an empty vector is undefined. A
    // file that comes first therefore starts a group whatever its content.
    if (IsIndexFile(f) && !groups.empty()) {
      groups.back().second.push_back(f);
    } else {
      groups.push_back({f, {}});
    }
  }
  int worst = kExitOk;
  for (const auto& [data, named] : groups) {
    // The same filter goes to the indexes of every group. A failure is not caught here, unlike in
    // RunInfo, so it ends the command and the groups after it are not checked.
    worst = std::max(worst, CmdCheck(data, IndexesOf(data, named), a.Filter(), a.json));
  }
  return worst;
}

void ConfigureRepair(CLI::App* c, Args* a) {
  AddDataFile(c, a);
  c->add_option("INDEX", a->files, "indexes to rebuild (default: DATA's index list)");
  AddFilter(c, a);
  c->footer(
      "Sets the record count from the whole records present, clears unfinished-update marks, "
      "keeps the bytes of a trailing partial record in DATA.partial before cutting it off, "
      "and rebuilds the indexes.\nExamples:\n  kesdb repair customers.dbf\n  kesdb repair "
      "customers.dbf name.ix4 id.ix4");
}
// The index list is resolved before CmdRepair starts. When a listed index is missing, the data
// file is not repaired until the user recreates it, takes it off the list or names the indexes.
int RunRepair(const Args& a) { return CmdRepair(a.data, IndexesOf(a.data, a.files), a.Filter()); }

void ConfigureReindex(CLI::App* c, Args* a) {
  AddIndexFile(c, a);
  // INDEX is the positional argument and the data file an option, as in `index create`; most other
  // commands start with DATA.
  c->add_option("--on", a->data, "the data file")->required();
  c->add_option("--fill", a->fill, "percent to fill nodes (50..100; default full)");
  AddFilter(c, a);
  c->footer("Examples:\n  kesdb reindex name.ix4 --on customers.dbf");
}
int RunReindex(const Args& a) { return CmdReindex(a.index, a.data, a.Filter(), a.fill); }

void ConfigurePack(CLI::App* c, Args* a) {
  AddDataFile(c, a);
  c->add_option("--index", a->files, "indexes to rebuild afterwards (default: DATA's list)");
  c->footer(
      "Record numbers change, so the indexes are rebuilt.\nExamples:\n  kesdb pack "
      "customers.dbf\n  kesdb pack customers.dbf --index name.ix4 --index id.ix4");
}
int RunPack(const Args& a) { return CmdPack(a.data, IndexesOf(a.data, a.files)); }

void ConfigureSort(CLI::App* c, Args* a) {
  AddDataFile(c, a);
  c->add_option("INDEX", a->index, "the index giving the order")->required();
  // `out` is the --output file in commands that use AddView. Sort does not use AddView, so the
  // field is free to hold the new data file here.
  c->add_option("OUT", a->out, "the new data file (must not exist)")->required();
  c->footer(
      "The memo file is copied under OUT's own name.\nExamples:\n  kesdb sort "
      "customers.dbf name.ix4 by_name.dbf");
}
int RunSort(const Args& a) { return CmdSort(a.data, a.index, a.out); }

// Both memo commands take the same arguments, and `get` selects the footer alone. FILE is the
// target for get and the source for set.
void ConfigureMemo(CLI::App* c, Args* a, bool get) {
  AddDataFile(c, a);
  c->add_option("RECNO", a->recno, "the record number")->required();
  c->add_option("FIELD", a->field, "the memo field")->required();
  c->add_option("FILE", a->file, "the file (default: standard output / input)");
  c->add_flag("--raw", a->raw, "the bytes as stored, without code page conversion");
  AddText(c, a);
  c->footer(get ? "Text memos are converted to UTF-8 as export does.\nExamples:\n  kesdb memo "
                  "get customers.dbf 10 NOTES\n  kesdb memo get customers.dbf 10 NOTES note.txt"
                : "An empty value clears the field. Text is converted from UTF-8 to the file's "
                  "code page as import does.\nExamples:\n  kesdb memo set customers.dbf 10 "
                  "NOTES note.txt\n  echo hello | kesdb memo set customers.dbf 10 NOTES");
}
// The command table holds plain function pointers with a fixed signature, so the extra argument is
// bound by small wrappers. The same is done for delete and undelete.
void ConfigureMemoGet(CLI::App* c, Args* a) { ConfigureMemo(c, a, true); }
void ConfigureMemoSet(CLI::App* c, Args* a) { ConfigureMemo(c, a, false); }
int RunMemoGet(const Args& a) {
  return CmdMemoGet(a.data, a.recno, a.field, a.file, a.raw, a.Text(), a.code_page != 0);
}
int RunMemoSet(const Args& a) {
  return CmdMemoSet(a.data, a.recno, a.field, a.file, a.raw, a.Text(), a.code_page != 0);
}

void ConfigureAppend(CLI::App* c, Args* a) {
  AddDataFile(c, a);
  c->add_option("VALUES", a->assignments, "FIELD=VALUE for each field to set")->required();
  AddText(c, a);
  c->footer(
      "Fields not named are blank. Every index in DATA's list gets the new key.\n"
      "Examples:\n  kesdb append people.dbf NAME=\"Ada Lovelace\" BORN=1815-12-10");
}
int RunAppend(const Args& a) {
  // The empty list makes IndexesOf read the data file's index list, as append has no option to
  // name indexes. A listed index that is gone stops the command before the record is added.
  return CmdAppend(a.data, a.assignments, IndexesOf(a.data, {}), a.Text(), a.code_page != 0);
}

void ConfigureUpdate(CLI::App* c, Args* a) {
  AddDataFile(c, a);
  c->add_option("RECNO", a->recno, "the record number")->required();
  c->add_option("VALUES", a->assignments, "FIELD=VALUE for each field to change")->required();
  AddText(c, a);
  c->footer(
      "Every index in DATA's list moves the record's key.\nExamples:\n  kesdb update "
      "people.dbf 3 CITY=Paris AGE=67");
}
int RunUpdate(const Args& a) {
  // As in append, the indexes come from the list alone, and a missing one stops the update before
  // the record changes.
  return CmdUpdate(a.data, a.recno, a.assignments, IndexesOf(a.data, {}), a.Text(),
                   a.code_page != 0);
}

void ConfigureMark(CLI::App* c, Args* a, bool del) {
  AddDataFile(c, a);
  // Not marked required, since --index with --key can pick the records instead. RunMark refuses a
  // command line that yields no record at all.
  c->add_option("RECNO", a->recnos, "record numbers");
  c->add_option("--index", a->index, "with --key: the records with this key");
  c->add_option("--key", a->keys, "a key (a part of it for each use)");
  AddText(c, a);
  c->footer(del ? "The records stay in the file until `kesdb pack`.\nExamples:\n  kesdb delete "
                  "customers.dbf 17 18 40\n  kesdb delete customers.dbf --index id.ix4 --key 4711"
                : "Examples:\n  kesdb undelete customers.dbf 17");
}
void ConfigureDelete(CLI::App* c, Args* a) { ConfigureMark(c, a, true); }
void ConfigureUndelete(CLI::App* c, Args* a) { ConfigureMark(c, a, false); }
// Collects record numbers from both sources and makes a single CmdMark call, so the checks here
// fail before any record is marked. `delete customers.dbf 17 --index id.ix4 --key 4711` marks 17
// and the records with key 4711. Numbers that occur twice are passed on twice.
int RunMark(const Args& a, bool del) {
  std::vector<uint32_t> recnos = a.recnos;
  if (!a.index.empty()) {
    if (a.keys.empty()) FailText("--index needs --key");
    const std::vector<uint32_t> found = RecordsWithKey(a.data, a.index, a.keys, a.Text());
    // A key without records is an error even if record numbers were also given; those are then
    // left unmarked too. The exit code is that of an error, not the 1 that find gives for nothing
    // found.
    if (found.empty()) FailText(a.index + ": no record has that key");
    recnos.insert(recnos.end(), found.begin(), found.end());
  }
  if (recnos.empty()) FailText("give record numbers, or --index and --key");
  return CmdMark(a.data, recnos, del);
}
int RunDelete(const Args& a) { return RunMark(a, true); }
int RunUndelete(const Args& a) { return RunMark(a, false); }

void ConfigureDemo(CLI::App* c, Args* a) {
  c->add_option("DIR", a->dir, "where to put the files")->capture_default_str();
  c->add_option("--records", a->records, "how many customers")->capture_default_str();
  c->footer("Examples:\n  kesdb demo\n  kesdb demo /tmp/demo --records 1000");
}
int RunDemo(const Args& a) { return CmdDemo(a.dir, a.records); }

// Declared ahead because of a cycle: RunHelp calls CommandList, CommandList reads kCommands, and
// kCommands holds a pointer to RunHelp.
std::string CommandList();

void ConfigureHelp(CLI::App* c, Args*) {
  c->footer("Examples:\n  kesdb help\n  kesdb find --help");
}
int RunHelp(const Args&) {
  std::fputs((CommandList() + "Run `kesdb COMMAND --help` for a command's options and "
                              "examples, `man kesdb` for the manual.\n")
                 .c_str(),
             stdout);
  return kExitOk;
}

// The order here is the order in the help. A name with a space, such as "index create", becomes a
// subcommand of a group that RunTool makes from the first word. Both function pointers must be
// set, as RunTool calls them without a null check.
const Command kCommands[] = {
    {"info", "describe data, memo or index files", ConfigureInfo, RunInfo},
    {"create", "create an empty data file", ConfigureCreate, RunCreate},
    {"index create", "create an index, fill it and add it to the table's list",
     ConfigureIndexCreate, RunIndexCreate},
    {"index list", "the indexes a table keeps current", ConfigureIndexList, RunIndexList},
    {"import", "add the rows of a CSV file (RFC 4180, header row)", ConfigureImport, RunImport},
    {"export", "write the records as CSV, JSON, a table, ...", ConfigureExport, RunExport},
    {"find", "show the records with a key", ConfigureFind, RunFind},
    {"scan", "show records in index order", ConfigureScan, RunScan},
    {"append", "add a record", ConfigureAppend, RunAppend},
    {"update", "change fields of a record", ConfigureUpdate, RunUpdate},
    {"delete", "mark records deleted", ConfigureDelete, RunDelete},
    {"undelete", "mark records live again", ConfigureUndelete, RunUndelete},
    {"memo get", "write a record's memo value to FILE or stdout", ConfigureMemoGet, RunMemoGet},
    {"memo set", "store FILE (or stdin) as a record's memo value", ConfigureMemoSet, RunMemoSet},
    {"check", "check data files, their memo files and indexes", ConfigureCheck, RunCheck},
    {"repair", "repair what a crash leaves, printing every change", ConfigureRepair, RunRepair},
    {"reindex", "rebuild an index from its data file", ConfigureReindex, RunReindex},
    {"pack", "remove deleted records (and unused memo space)", ConfigurePack, RunPack},
    {"sort", "write a copy of a data file in index order", ConfigureSort, RunSort},
    {"demo", "build a sample customers table and show the tool", ConfigureDemo, RunDemo},
    {"help", "list the commands", ConfigureHelp, RunHelp},
};

std::string CommandList() {
  std::string text = "Commands:\n";
  for (const Command& c : kCommands) {
    char line[160];
    // snprintf cuts a line that does not fit, and its newline would be lost with it. With a name
    // of up to 14 characters there is room for a summary of 141: 2 + 14 + 1 + 141 + 1, plus the
    // terminating zero, is 160.
    std::snprintf(line, sizeof line, "  %-14s %s\n", c.name, c.summary);
    text += line;
  }
#ifdef KESDB_WITH_SQL
  // Spaced by hand to match the 14-character name column above, since this command is not in
  // kCommands.
  text += "  sql            query and change data files with SQL (SQLite)\n";
#endif
  return text;
}

}  // namespace

// Builds the CLI11 command tree from kCommands, parses into one Args and then runs the chosen
// command. Parsing just records the choice, so the global options are in force before the command
// starts and its failures stay apart from usage errors.
int RunTool(int argc, char** argv) {
  CLI::App app{"kesdb: work with kesdb32 data files (.dbf), memo files (.dbt) and IX4 indexes"};
  app.require_subcommand(1);
  app.footer(CommandList() +
             "\nExamples:\n"
             "  kesdb demo                           build a sample table in ./kesdb-demo\n"
             "  kesdb info customers.dbf             schema, record count, code page, indexes\n"
             "  kesdb check customers.dbf            exit 0 only when all is well\n"
             "Run `kesdb COMMAND --help` for a command's options and examples; `man kesdb`.\n"
             "Exit codes: 0 success, 1 problem found (check) or nothing found (find), 2 usage "
             "or I/O error.");
  // The version text is put together on every start, not just for --version, so the library is
  // queried before the command line is parsed.
  app.set_version_flag("--version",
                       std::string("kesdb ") + KesdbVersion() + " (library " +
                           reinterpret_cast<const char*>(KesGetVar(VAR_BUILD_ID, nullptr)) + ")");
  // Options of all commands are bound to this one object. That works because a single command is
  // accepted per run; fields the others declared keep their defaults. It must outlive app.parse,
  // which writes through the pointers.
  Args args;
  app.add_flag("--quiet,-q", args.quiet, "no progress bars or notes on stderr");
  app.add_option("--timeout", args.timeout,
                 "seconds to wait for another program's lock or open file (default: fail at once)");
  const Command* chosen = nullptr;
  std::map<std::string, CLI::App*> groups;
  for (const Command& c : kCommands) {
    std::string name = c.name;
    CLI::App* parent = &app;
    if (const size_t space = name.find(' '); space != std::string::npos) {
      const std::string group = name.substr(0, space);
      // The first command of a group creates it and later ones reuse it: "index create" adds
      // `index`, and "index list" finds it in the map. Adding the same subcommand twice would make
      // CLI11 throw.
      if (groups.count(group) == 0) {
        // The group demands a subcommand of its own, so `kesdb index` alone is a usage error. It
        // needs fallthrough too: --quiet after `index create` passes from the command through the
        // group to the app.
        groups[group] =
            app.add_subcommand(group, group + " commands")->require_subcommand(1)->fallthrough();
      }
      parent = groups[group];
      name = name.substr(space + 1);
    }
    CLI::App* sub = parent->add_subcommand(name, c.summary);
    sub->fallthrough();  // --quiet and --timeout also after the command
    c.configure(sub, &args);
    // `c` refers to an element of the static table, so the reference is still valid when the
    // callback runs during parsing, after this loop has ended.
    sub->callback([&chosen, &c] { chosen = &c; });
  }
  // `kesdb sql` declares itself where the SQL module is built.
  std::function<int()> sql_run;
#ifdef KESDB_WITH_SQL
  AddSqlCommand(&app, &sql_run);
  app.get_subcommand("sql")->fallthrough();
#endif
  for (auto& [name, group] : groups) {
    std::string text = "Examples:\n";
    // The empty filter makes CLI11 return the declared subcommands; the call without an argument
    // would return those parsed, and nothing has been parsed yet. This has to follow the loop
    // above, which fills the groups.
    for (CLI::App* sub : group->get_subcommands({})) {
      text += "  kesdb " + name + " " + sub->get_name() + " --help\n";
    }
    group->footer(text);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version through the same exception. exit() prints the matching
    // text or error and gives 0 for those two.
    const int code = app.exit(e);
    // Without a command the user needs the list of them.
    if (code != 0 && app.get_subcommands().empty()) std::fputs(CommandList().c_str(), stderr);
    // CLI11 has its own numbers for the kinds of parse error; they are folded into the tool's one
    // code for usage errors.
    return code == 0 ? kExitOk : kExitError;
  }
  SetQuiet(args.quiet);
  SetTimeout(args.timeout);
  try {
    // `chosen` stays null for `sql`, which is not in the table and has no callback from the loop
    // above. An empty std::function tests false, so a run without either one ends with the error
    // code instead of an empty call.
    const int result = chosen != nullptr ? chosen->run(args) : sql_run ? sql_run() : kExitError;
    std::fflush(stdout);
    return result;
  } catch (const std::exception& e) {
    // Output written before the failure is flushed first, so that the message follows it.
    std::fflush(stdout);
    std::fprintf(stderr, "kesdb: %s\n", e.what());
    return kExitError;
  }
}

}  // namespace kesdb
