// Commands on data and memo files: info, create, import, export, memo
// get/set, delete/undelete, pack and sort.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "commands.h"

namespace kesdb {

// Carries out the commands that create, fill, read and rewrite data files and their memo files.
// Creation and import meet in FieldSpec: a --field text or a CSV column becomes one, and
// CreateDataFile turns the list into descriptors on disk. Import converts the rows once as a trial
// before adding any, pack builds a new file beside the old one and renames it into place, and sort
// writes a separate file. Errors leave through Fail or FailText as a Failure, which import catches
// to undo its work. The info command picks the kind of file from its leading bytes.
FieldSpec ParseFieldSpec(const std::string& text) {
  FieldSpec s;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    // At the last part `colon` is npos, and the huge count that results makes substr take the rest
    // of the text. PRICE:N:8:2 gives four parts; "PRICE:" gives an empty second part, which the
    // size test below refuses.
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 2 || parts.size() > 4 || parts[0].empty() || parts[0].size() > 10 ||
      parts[1].size() != 1) {
    FailText("--field " + text + ": expected NAME:TYPE:LEN[:DEC] (a name of up to 10 characters)");
  }
  s.name = parts[0];
  for (char& c : s.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Other readers take a field name for an identifier: ASCII letters,
  // digits and '_', a letter first.
  const bool name_ok =
      std::isalpha(static_cast<unsigned char>(s.name[0])) &&
      s.name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
  if (!name_ok) {
    FailText("--field " + text + ": the name \"" + parts[0] +
             "\" must be ASCII letters, digits and _, starting with a letter");
  }
  s.type = static_cast<char>(std::toupper(static_cast<unsigned char>(parts[1][0])));
  // strchr also finds the terminating zero of its string, so a zero type byte needs a test of its
  // own.
  if (std::strchr("CNFDLMBG345678Y", s.type) == nullptr || s.type == '\0') {
    FailText("--field " + text + ", field " + s.name + ": type " + parts[1] +
             " is not one of C N F D L M B G 3 4 5 6 7 8 Y");
  }
  // strtoul stops at the first character it cannot use, and the test on *end refuses whatever is
  // left over. An empty part is refused as well, so NAME:C: is an error and does not count as a
  // length left out.
  auto number = [&](const std::string& p) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(p.c_str(), &end, 10);
    if (p.empty() || *end != '\0') FailText("--field " + text + ": \"" + p + "\" is not a number");
    return static_cast<uint32_t>(v);
  };
  if (parts.size() > 2) s.length = number(parts[2]);
  if (parts.size() > 3) s.decimals = number(parts[3]);
  // Types with one usual width get it when no length is given. The types 3 to 8 and Y stay at 0,
  // pass the width check below, and reach CreateDataFile with length 0.
  switch (s.type) {
    case 'D':
      if (s.length == 0) s.length = 8;
      break;
    case 'L':
      if (s.length == 0) s.length = 1;
      break;
    case 'M':
    case 'B':
    case 'G':
      if (s.length == 0) s.length = 10;
      break;
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case 'Y':
      break;
    default:
      if (s.length == 0) FailText("--field " + text + ": a length is needed");
  }
  // A character length is spread over two bytes of the descriptor while the other types have one,
  // hence the two limits.
  if (s.type == 'C' ? s.length > 65534 : s.length > 255) {
    FailText("--field " + text + ", field " + s.name + ": length too large");
  }
  // Types whose width is fixed take only that width.
  struct Fixed {
    char type;
    uint32_t length;
  };
  static constexpr Fixed kFixed[] = {{'D', 8}, {'L', 1}, {'M', 10}, {'B', 10}, {'G', 10}, {'3', 2},
                                     {'4', 2}, {'5', 4}, {'6', 4},  {'7', 8},  {'8', 8},  {'Y', 8}};
  for (const Fixed& f : kFixed) {
    if (f.type == s.type && s.length != 0 && s.length != f.length) {
      FailText("--field " + text + ", field " + s.name + ": a " + std::string(1, s.type) +
               " field is " + std::to_string(f.length) + " bytes long, not " +
               std::to_string(s.length));
    }
  }
  if ((s.type == 'N' || s.type == 'F') && s.length > 20) {
    FailText("--field " + text + ", field " + s.name + ": number fields hold at most 20 digits");
  }
  // The point and at least one digit before it must fit too: N:5:3 passes with 3 + 2 = 5, N:5:4 is
  // refused. With no decimals there is no point to place, so N:1 is accepted.
  if ((s.type == 'N' || s.type == 'F') && s.decimals + 2 > s.length && s.decimals > 0) {
    FailText("--field " + text + ": decimals leave no room for the number");
  }
  return s;
}

// Creates the file first and sets its language byte in a second step. An empty field list, two
// equal names and an unknown code page are refused before anything is written to disk.
void CreateDataFile(const std::string& path, const std::vector<FieldSpec>& specs, bool memo,
                    uint32_t code_page) {
  std::vector<FieldDescriptor> fields(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    const FieldSpec& s = specs[i];
    FieldDescriptor& f = fields[i];
    std::memset(&f, 0, sizeof f);
    std::strncpy(f.name, s.name.c_str(), 10);
    f.type = static_cast<uint8_t>(s.type);
    // One memo-type field makes this a file with memo even if the caller passed false, as import
    // does.
    memo |= s.type == 'M' || s.type == 'B' || s.type == 'G';
    if (s.type == 'C') {
      // A length of 300 (0x12C) is stored as 44 in the length byte and 1 in the decimals byte.
      // This is why DataInfo shows 0 decimals for a C field.
      f.length = static_cast<uint8_t>(s.length & 0xFF);
      f.decimals = static_cast<uint8_t>(s.length >> 8);
    } else {
      f.length = static_cast<uint8_t>(s.length);
      f.decimals = static_cast<uint8_t>(s.decimals);
    }
  }
  if (fields.empty()) FailText(path + ": a data file needs at least one --field");
  for (size_t i = 0; i < specs.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (strcasecmp(specs[i].name.c_str(), specs[j].name.c_str()) == 0) {
        FailText(path + ": two fields are named " + specs[i].name);
      }
    }
  }
  if (KesLanguageOfCodePage(code_page) == 0) {
    FailText(path + ": code page " + std::to_string(code_page) +
             " is not one a data file can name (its language byte); 850, 437 and 1252 are");
  }
  // `memo` must be final by here, because the version byte tells later readers whether a memo file
  // belongs to the data.
  const uint32_t version = memo ? 0x8B : 0x03;
  uint32_t rc = KesDataCreateFile(version, static_cast<uint32_t>(fields.size()), fields.data(),
                                  path.c_str(), 0, nullptr);
  if (rc != 0) Fail(path, "cannot create", rc);
  // The language byte names the code page the text is stored in.
  uint8_t language = LanguageByte(code_page);
  uint32_t handle = 0;
  rc = KesOpenFile(path.c_str(), KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_BOTH, &handle,
                   nullptr);
  if (rc == 0) {
    // One byte is written at header offset 29, the same byte that DataInfo reads back for its
    // language byte.
    uint32_t count = 1, offset = 29;
    rc = KesWriteAtFile(handle, &count, &language, &offset, nullptr);
    // The handle is closed whether or not the write succeeded. A close error is reported only if
    // the write had none, so the first failure is the one shown.
    uint32_t close_rc = KesCloseFile(&handle, nullptr);
    if (rc == 0) rc = close_rc;
  }
  if (rc != 0) Fail(path, "cannot write the language byte", rc);
}

int CmdCreate(const std::string& path, const std::vector<std::string>& fields, bool memo,
              uint32_t code_page) {
  std::vector<FieldSpec> specs;
  for (const std::string& f : fields) specs.push_back(ParseFieldSpec(f));
  CreateDataFile(path, specs, memo, code_page);
  std::printf("created %s with %zu fields\n", path.c_str(), specs.size());
  return kExitOk;
}

// --- import --------------------------------------------------------------------

// The field name each CSV column gets: upper case, '_' for what is not an
// ASCII letter or digit, a letter first, cut to 10 characters, and a
// number appended where two would be equal. It depends on the header row
// alone, so that the next import of a CSV with the same header finds the
// fields the first one created.
static std::vector<std::string> FieldNamesFor(const std::vector<std::string>& header) {
  std::vector<std::string> names;
  std::set<std::string> used;
  for (const std::string& column : header) {
    std::string name;
    for (char ch : column) {
      // Works byte by byte, so an accented letter that takes two bytes in UTF-8 becomes two
      // underscores. "Unit Price (EUR)" becomes UNIT_PRICE__EUR_ here and UNIT_PRICE after the cut
      // below.
      name += std::isalnum(static_cast<unsigned char>(ch)) && static_cast<uint8_t>(ch) < 0x80
                  ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch)))
                  : '_';
    }
    // A column called "2nd" becomes F2ND, and an empty heading becomes F.
    if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) name = "F" + name;
    name.resize(std::min<size_t>(name.size(), 10));
    // The number replaces the last characters where the name is full, so that it stays within 10:
    // a second UNIT_PRICE becomes UNIT_PRIC2, a third UNIT_PRIC3. Each try builds on the one
    // before, so three columns named A become A, A2 and A23.
    for (int n = 2; used.count(name) != 0; ++n) {
      const std::string suffix = std::to_string(n);
      name = name.substr(0, std::min<size_t>(name.size(), 10 - suffix.size())) + suffix;
    }
    used.insert(name);
    names.push_back(name);
  }
  return names;
}

// Tests a column's values against all candidate types in one pass; a value that does not fit
// clears that type's flag for good. The first match then wins, in the order logical, date, whole
// number, decimal number, memo, character. Empty cells have no say, and a column with nothing else
// becomes C with length 1.
static std::vector<FieldSpec> InferSchema(const std::vector<std::vector<std::string>>& rows,
                                          const TextOptions& o) {
  const std::vector<std::string> names = FieldNamesFor(rows[0]);
  std::vector<FieldSpec> specs;
  for (size_t c = 0; c < names.size(); ++c) {
    FieldSpec s;
    s.name = names[c];
    bool all_int = true, all_num = true, all_date = true, all_bool = true, any = false;
    size_t max_bytes = 0, int_digits = 0, decimals = 0;
    for (size_t r = 1; r < rows.size(); ++r) {
      if (c >= rows[r].size() || rows[r][c].empty()) continue;
      const std::string& v = rows[r][c];
      any = true;
      // The width is measured after conversion, because the record holds bytes of the target code
      // page and not of UTF-8.
      max_bytes = std::max(max_bytes, FromUtf8(v, o, "row " + std::to_string(r + 1)).size());
      char* end = nullptr;
      (void)std::strtod(v.c_str(), &end);
      // strtod alone would also accept "0x10", "1e5", "nan" and " 7". The added tests refuse
      // these, and such a column is stored as text.
      const bool num = *end == '\0' && v.find_first_of("0123456789") != std::string::npos &&
                       v.find_first_of("xXpPeEnN") == std::string::npos && v[0] != ' ';
      all_num &= num;
      const size_t dot = v.find('.');
      all_int &= num && dot == std::string::npos;
      if (num) {
        const std::string whole = v.substr(0, dot);
        // A sign counts as a digit because it takes a place in the field: -12 needs 3.
        int_digits = std::max(int_digits, whole.size());
        if (dot != std::string::npos) decimals = std::max(decimals, v.size() - dot - 1);
      }
      // The size test has to come first, since the indexing and the substr calls after it rely on
      // 10 characters.
      all_date &=
          v.size() == 10 && v[4] == '-' && v[7] == '-' &&
          v.find_first_not_of("0123456789-") == std::string::npos &&
          IsCalendarDate(std::atoi(v.substr(0, 4).c_str()), std::atoi(v.substr(5, 2).c_str()),
                         std::atoi(v.substr(8, 2).c_str()));
      all_bool &= strcasecmp(v.c_str(), "true") == 0 || strcasecmp(v.c_str(), "false") == 0;
    }
    if (!any) {
      s.type = 'C';
      s.length = 1;
    } else if (all_bool) {
      s.type = 'L';
      s.length = 1;
    } else if (all_date) {
      s.type = 'D';
      s.length = 8;
    } else if (all_int && int_digits <= 18) {
      // Whole numbers of up to 18 characters get exactly their width. With 19 the next branch
      // still makes an N field, as 19 + 0 + 1 = 20; with 20 the sum is 21 and the column becomes
      // text.
      s.type = 'N';
      s.length = static_cast<uint32_t>(std::max<size_t>(int_digits, 1));
    } else if (all_num && int_digits + decimals + 1 <= 20) {
      s.type = 'N';
      s.decimals = static_cast<uint32_t>(decimals);
      // The widest whole part and the longest fraction may come from different rows: 12.5 and
      // 3.125 give 2 + 1 + 3 = 6, enough for 12.500.
      s.length = static_cast<uint32_t>(int_digits + 1 + decimals);
    } else if (max_bytes > 254) {
      // The record then holds only a 10-byte reference, and CreateDataFile sees the M and makes
      // the file one with memo.
      s.type = 'M';
      s.length = 10;
    } else {
      s.type = 'C';
      s.length = static_cast<uint32_t>(std::max<size_t>(max_bytes, 1));
    }
    specs.push_back(s);
  }
  return specs;
}

// Fills `record` from CSV row `r`: blanks first, then each column's field.
static void FillRecord(Table* t, const std::vector<std::string>& row, size_t r,
                       const std::vector<int>& column_field, const std::string& csv,
                       const TextOptions& o, MemoValues memo, std::vector<uint8_t>* record) {
  const std::string where = csv + ": row " + std::to_string(r + 1);
  // This also blanks byte 0, the deletion mark, so the new record counts as live.
  std::memset(record->data(), ' ', record->size());
  // The buffer is reused from row to row. Writing an empty value to each field gives those that no
  // column feeds a proper empty content, with nothing left of the row before.
  for (uint32_t f = 0; f < t->field_count(); ++f) WriteField(t, f, record->data(), "", where, o);
  // The loop below indexes column_field by the row's columns, so the two sizes must agree.
  // InferSchema passes over the missing cells of a short row; the row is refused here.
  if (row.size() != column_field.size()) {
    FailText(where + " has " + std::to_string(row.size()) + " fields, the header " +
             std::to_string(column_field.size()));
  }
  for (size_t c = 0; c < row.size(); ++c) {
    WriteField(t, static_cast<uint32_t>(column_field[c]), record->data(), row[c], where, o, memo);
  }
}

// Adds every row; one that fails to go in (a full disk) withdraws the rows
// added so far again, last first. Returns how many were added.
static uint64_t AddRows(Table* t, const std::vector<std::vector<std::string>>& rows,
                        const std::vector<int>& column_field, const std::string& csv,
                        const TextOptions& o) {
  std::vector<uint8_t> record(t->record_length());
  Progress progress("import");
  uint64_t added = 0;
  try {
    // Row 0 is the header. Messages count it as row 1, so rows[1] is reported as row 2.
    for (size_t r = 1; r < rows.size(); ++r) {
      FillRecord(t, rows[r], r, column_field, csv, o, MemoValues::kStore, &record);
      uint32_t recno = 0;
      uint32_t rc = KesDataAddRecord(t->dcb(), record.data(), &recno);
      if (rc != 0) Fail(t->path(), "cannot add row " + std::to_string(r + 1), rc);
      ++added;
      // rows.size() includes the header, so the figure stays below 100: 2048 rows added out of
      // 2049 give 99.
      if (added % 1024 == 0) progress.Set(static_cast<uint32_t>(added * 100 / rows.size()));
    }
  } catch (const Failure& f) {
    // The count is asked for again on each turn, because the record to withdraw is the one that is
    // now last.
    for (uint64_t n = added; n > 0; --n) {
      uint32_t rc = KesDataDebumpRecord(t->dcb(), static_cast<uint32_t>(t->count()));
      if (rc != 0) {
        Fail(t->path(), std::string(f.what()) + "; withdrawing the rows added failed", rc);
      }
    }
    FailText(std::string(f.what()) + " (no row imported)");
  }
  return added;
}

// Imports the rows into DATA. Every row is converted and checked before the
// first is added, so that a refused import leaves the data and memo files
// as they were. `created` is the schema line of --create, printed once the
// rows are in.
static int ImportRows(const std::string& data, const std::string& csv,
                      const std::vector<std::vector<std::string>>& rows, bool create,
                      const std::vector<std::string>& indexes, TextOptions o, bool code_page_given,
                      const std::string& created) {
  Table t(data, true);
  // Without a code page from the caller the table's own is used, so the stored text matches what
  // the file's language byte says.
  if (!code_page_given) o.code_page = t.code_page();
  // A column goes to the field of its name, else to the one --create
  // would have made for it.
  const std::vector<std::string> mapped = FieldNamesFor(rows[0]);
  std::vector<int> column_field;
  for (size_t c = 0; c < rows[0].size(); ++c) {
    int f = t.FindField(rows[0][c]);
    if (f < 0) f = t.FindField(mapped[c]);
    // With --create the schema was built column by column, so column c is field c even when
    // neither name is found.
    if (f < 0 && create) f = static_cast<int>(c);
    if (f < 0) FailText(csv + ": column \"" + rows[0][c] + "\" is not a field of " + data);
    column_field.push_back(f);
  }
  std::vector<uint8_t> record(t.record_length());
  for (size_t r = 1; r < rows.size(); ++r) {
    try {
      // Only whether this fails matters here, and the filled record is thrown away. AddRows fills
      // it again with MemoValues::kStore.
      FillRecord(&t, rows[r], r, column_field, csv, o, MemoValues::kCheckOnly, &record);
    } catch (const Failure& f) {
      FailText(std::string(f.what()) + " (no row imported)");
    }
  }
  const uint64_t added = AddRows(&t, rows, column_field, csv, o);
  // Closed before the indexes are rebuilt, since CmdReindex works on the data file by its path.
  t.Close();
  if (!created.empty()) std::printf("%s\n", created.c_str());
  std::printf("imported %llu record%s into %s\n", static_cast<unsigned long long>(added),
              added == 1 ? "" : "s", data.c_str());
  for (const std::string& ix : indexes) {
    int rc = CmdReindex(ix, data, 0, 0);
    if (rc != kExitOk) return rc;
  }
  return kExitOk;
}

// Each --field given with --create replaces the type, length and decimals
// chosen for the field of its name.
static void ApplyOverrides(const std::vector<std::string>& overrides, const std::string& csv,
                           std::vector<FieldSpec>* schema) {
  for (const std::string& text : overrides) {
    const FieldSpec given = ParseFieldSpec(text);
    // Plain equality is enough, as ParseFieldSpec and FieldNamesFor both give upper-case names. An
    // override must therefore use the name as it is after the cut to 10 characters.
    auto same = [&](const FieldSpec& s) { return s.name == given.name; };
    auto it = std::find_if(schema->begin(), schema->end(), same);
    if (it == schema->end()) {
      std::string names;
      for (const FieldSpec& s : *schema) names += (names.empty() ? "" : ", ") + s.name;
      FailText("--field " + text + ": no column of " + csv + " becomes a field " + given.name +
               " (its columns become " + names + ")");
    }
    *it = given;
  }
}

int CmdImport(const std::string& data, const std::string& csv, bool create,
              const std::vector<std::string>& overrides, const std::vector<std::string>& indexes,
              const TextOptions& o_in, bool code_page_given) {
  if (!create && !overrides.empty()) FailText("import: --field goes with --create");
  const auto rows = ReadCsv(csv);
  if (rows.empty()) FailText(csv + ": no header row");
  TextOptions o = o_in;
  if (!create) return ImportRows(data, csv, rows, false, indexes, o, code_page_given, "");
  // The refusal also protects existing data from the failure path below, which deletes the file
  // named `data`.
  if (Exists(data)) FailText(data + ": exists; --create makes a new file");
  std::vector<FieldSpec> schema = InferSchema(rows, o);
  ApplyOverrides(overrides, csv, &schema);
  // The same code page goes into the schema and into the file, so the byte widths measured by
  // InferSchema still hold when ImportRows converts the rows again.
  CreateDataFile(data, schema, false, o.code_page);
  // The schema chosen, in the form `create --field` takes.
  std::string shown;
  for (const FieldSpec& f : schema) {
    shown += " --field " + f.name + ":" + f.type + ":" + std::to_string(f.length) +
             (f.decimals != 0 ? ":" + std::to_string(f.decimals) : "");
  }
  // A file made for rows that were then refused is removed again.
  try {
    return ImportRows(data, csv, rows, true, indexes, o, code_page_given,
                      "created " + data + ":" + shown);
  } catch (const Failure&) {
    (void)KesDeleteFile(data.c_str(), nullptr);
    throw;
  }
}

// --- export --------------------------------------------------------------------

int CmdExport(const std::string& data, const std::string& index, const std::string& from,
              const std::string& to, bool hex, const View& view_in) {
  Table t(data, false);
  View view = view_in;
  if (!view.code_page_given) view.text.code_page = t.code_page();
  if (!index.empty()) {
    Index ix(index, &t, false);
    ix.RequireCurrent(t);
    // An empty bound leaves that end of the range open. Both bounds are turned into key bytes
    // before the RowWriter is made, so a bad one fails before any row is written.
    const std::string lo = from.empty() ? "" : KeyBytes(t, ix, {from}, hex, view.text);
    const std::string hi = to.empty() ? "" : KeyBytes(t, ix, {to}, hex, view.text);
    RowWriter out(t, view, false);
    WalkIndex(
        t, ix, lo, hi, false, UINT64_MAX, view.deleted,
        [&](uint32_t recno, const uint8_t*, const uint8_t* record) { out.Row(recno, record); });
    out.Finish();
    ix.Close();
    return kExitOk;
  }
  if (!from.empty() || !to.empty()) FailText("--from and --to need --index");
  RowWriter out(t, view, false);
  std::vector<uint8_t> record;
  Progress progress("export");
  // Record numbers start at 1. In file order the deletion mark in byte 0 is tested here, while the
  // index walk above is given view.deleted instead.
  for (uint32_t n = 1; n <= t.count(); ++n) {
    t.Read(n, &record);
    if (Admit(view.deleted, record[0])) out.Row(n, record.data());
    // Widened before the multiplication, because n * 100 would overflow 32 bits from record
    // 42,949,673 on. An empty table does not enter the loop, so the division never meets a count
    // of 0.
    if (n % 4096 == 0) progress.Set(static_cast<uint32_t>(uint64_t{n} * 100 / t.count()));
  }
  out.Finish();
  return kExitOk;
}

// --- memo, delete ------------------------------------------------------------------

static uint32_t MemoField(const Table& t, const std::string& name) {
  // Rules out an unknown name, a type without memo and a table without a memo file, so that the
  // memo commands can use the returned field number without further tests.
  const int f = t.FindField(name);
  if (f < 0) FailText(t.path() + ": no field " + name);
  const uint8_t type = t.field(static_cast<uint32_t>(f)).type;
  if (type != 'M' && type != 'B' && type != 'G')
    FailText(t.path() + ": " + name + " is not a memo field");
  if (!t.has_memo()) FailText(t.path() + ": the data file has no memo file");
  return static_cast<uint32_t>(f);
}

int CmdMemoGet(const std::string& data, uint32_t recno, const std::string& field,
               const std::string& file, bool raw, const TextOptions& o_in, bool code_page_given) {
  Table t(data, false);
  TextOptions o = o_in;
  if (!code_page_given) o.code_page = t.code_page();
  const uint32_t f = MemoField(t, field);
  std::vector<uint8_t> record;
  t.Read(recno, &record);
  const uint32_t block = MemoBlockIn(t, f, record.data());
  std::string bytes;
  // Block 0 means that the record has no value in this field. The output is then empty, and the
  // command still succeeds.
  if (block != 0) {
    uint32_t signature = 0, size = 0;
    uint32_t rc = KesMemoGetSize(t.dcb(), block, &signature, &size);
    if (rc != 0) Fail(data, "cannot read the memo value at block " + std::to_string(block), rc);
    bytes.resize(size);
    // `count` goes in as the room in the buffer and comes back as the number of bytes read, hence
    // the second resize.
    uint32_t count = size;
    if (size > 0) rc = KesMemoGet(t.dcb(), block, 0, &count, bytes.data());
    if (rc != 0) Fail(data, "cannot read the memo value at block " + std::to_string(block), rc);
    bytes.resize(count);
  }
  // Only M fields are treated as text. The contents of B and G fields, and any field with `raw`
  // set, are passed on byte for byte.
  if (!raw && t.field(f).type == 'M') {
    bytes = ToUtf8(bytes, o, data + ": record " + std::to_string(recno) + ", field " + field);
  }
  if (file.empty() || file == "-") {
    // fwrite is given the length, so zero bytes inside a value do not end the output.
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  } else {
    WriteWholeFile(file, bytes);
  }
  return kExitOk;
}

int CmdMemoSet(const std::string& data, uint32_t recno, const std::string& field,
               const std::string& file, bool raw, const TextOptions& o_in, bool code_page_given) {
  std::string bytes;
  // The input is read to its end before the table is opened for writing, so waiting for typed or
  // piped text does not hold the data file open.
  if (file.empty() || file == "-") {
    std::ostringstream s;
    s << std::cin.rdbuf();
    bytes = s.str();
  } else {
    bytes = ReadWholeFile(file);
  }
  Table t(data, true);
  TextOptions o = o_in;
  if (!code_page_given) o.code_page = t.code_page();
  const uint32_t f = MemoField(t, field);
  if (!raw && t.field(f).type == 'M') {
    bytes = FromUtf8(bytes, o, file.empty() ? "standard input" : file);
  }
  std::vector<uint8_t> record;
  t.Read(recno, &record);
  const uint32_t old_block = MemoBlockIn(t, f, record.data());
  uint32_t block = 0;
  // The new value is stored before the record is touched. If that fails, the record still refers
  // to its old value. Empty input stores nothing and leaves `block` at 0.
  if (!bytes.empty()) {
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    uint32_t rc = KesMemoAdd(t.dcb(), n, n, bytes.data(), &block, 0);
    if (rc != 0) Fail(data, "cannot add the memo value", rc);
  }
  const FieldDescriptor& d = t.field(f);
  char digits[16];
  // The reference is the block number as text, right-aligned in 10 places: block 123 becomes seven
  // blanks and 123. The largest 32-bit number has 10 digits, so it fits as well.
  std::snprintf(digits, sizeof digits, "%10u", block);
  // Blanking the whole field first removes every digit of the old reference; for an empty value
  // the blanks are the final content.
  std::memset(record.data() + d.offset, ' ', FieldLength(d));
  if (block != 0) {
    std::memcpy(record.data() + d.offset, digits, std::min<uint32_t>(10, FieldLength(d)));
  }
  uint32_t rc = KesDataUpdateRecord(t.dcb(), recno, record.data());
  if (rc != 0) Fail(data, "cannot update record " + std::to_string(recno), rc);
  // The old value goes only once no record refers to it.
  if (old_block != 0) {
    rc = KesMemoDelete(t.dcb(), old_block);
    if (rc != 0) {
      Fail(data, "cannot free the old memo value at block " + std::to_string(old_block), rc);
    }
  }
  const std::string field_name = FieldName(d);  // `d` lives in the table's control block
  t.Close();
  std::printf("record %u field %s: %zu bytes%s\n", recno, field_name.c_str(), bytes.size(),
              block != 0 ? (" at memo block " + std::to_string(block)).c_str() : "");
  return kExitOk;
}

// --- pack, sort ----------------------------------------------------------------------

static std::string TempNextTo(const std::string& path, const char* what) {
  // The temporary file stays in the folder of the original because rename cannot move a file to
  // another file system. For data/stock.dbf, "pack" and process 4711 the result is
  // data/.kesdb-pack-4711.dbf; the process number keeps parallel runs apart.
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return dir + ".kesdb-" + what + "-" + std::to_string(getpid()) + ".dbf";
}

static void Rename(const std::string& from, const std::string& to) {
  // On POSIX systems an existing target is replaced in one step, which is what CmdPack relies on
  // to put the packed file in place of the old one.
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    FailText(from + ": cannot rename to " + to + ": " + std::strerror(errno));
  }
}

// Packs into a temporary file, so the original stays untouched until the library call has
// succeeded, and then renames the results over the old files.
int CmdPack(const std::string& data, const std::vector<std::string>& indexes) {
  const std::string tmp = TempNextTo(data, "pack");
  uint32_t before = 0;
  {
    // The table is opened in a block of its own, so it is closed again before the pack works on
    // the same file.
    Table t(data, false);
    before = t.count();
  }
  uint32_t rc = 0;
  {
    Progress progress("pack");
    rc = KesDataPack(data.c_str(), tmp.c_str(), Progress::Hook, nullptr);
  }
  // A file without records is not a failure: it stays as it is, and the indexes named on the
  // command line are not rebuilt.
  if (rc == DBE_NO_RECORDS) {
    std::printf("%s has no records: nothing to pack\n", data.c_str());
    return kExitOk;
  }
  if (rc != 0) {
    (void)KesDeleteFile(tmp.c_str(), nullptr);
    // A failed pack may have got as far as writing a memo file. An empty path means there is none
    // to remove.
    const std::string tmp_memo = MemoPathOf(tmp);
    if (!tmp_memo.empty()) (void)KesDeleteFile(tmp_memo.c_str(), nullptr);
    Fail(data, "cannot pack", rc);
  }
  // The packed files take the old names: each rename replaces one file
  // whole.
  const std::string memo = MemoPathOf(data), tmp_memo = MemoPathOf(tmp);
  if (!tmp_memo.empty()) {
    std::string target = memo;
    if (target.empty()) {
      target = data.substr(0, data.find_last_of('.')) + ".DBT";
    }
    Rename(tmp_memo, target);
  }
  Rename(tmp, data);
  uint32_t after = 0;
  {
    // Opened again under the final name, so the count comes from the packed file: 100 records
    // before and 93 now are reported as 7 removed.
    Table t(data, false);
    after = t.count();
  }
  std::printf("packed %s: %u records kept, %u deleted records removed\n", data.c_str(), after,
              before - after);
  // Records behind a removed one move to lower numbers, so an index built before the pack would
  // lead to the wrong records.
  for (const std::string& ix : indexes) {
    int code = CmdReindex(ix, data, 0, 0);
    if (code != kExitOk) return code;
  }
  if (indexes.empty()) {
    std::printf("record numbers changed: rebuild the file's indexes (kesdb reindex)\n");
  }
  return kExitOk;
}

int CmdSort(const std::string& data, const std::string& index, const std::string& out) {
  // Since an existing file is refused here, the deletions on the failure paths below meet only
  // output of this command.
  if (Exists(out)) FailText(out + ": exists; sort writes a new file");
  uint32_t rc = 0;
  {
    Progress progress("sort");
    rc = KesDataSort(index.c_str(), data.c_str(), out.c_str(), Progress::Hook, nullptr);
  }
  if (rc != 0) {
    (void)KesDeleteFile(out.c_str(), nullptr);
    Fail(data, "cannot sort by " + index, rc);
  }
  // The sorted records keep their memo references: the new file gets a copy
  // of the memo file and the version byte that says it has one.
  const std::string memo = MemoPathOf(data);
  DataHeader header{};
  uint32_t fields = 0;
  rc = KesDataInfoFile(data.c_str(), kReadShared, &header, &fields, nullptr);
  if (rc != 0) Fail(data, "cannot read the header", rc);
  // A memo file must be present and the version byte must claim one. A memo file that the header
  // does not claim is left out of the copy.
  if (!memo.empty() &&
      ((header.version & DATA_HAS_MEMO) == DATA_HAS_MEMO || FoxProMemoVersion(header.version))) {
    // The copy's memo file takes the new file's own stem: a dot in a
    // folder's name is no extension.
    const size_t slash = out.find_last_of('/');
    // The last dot counts only if it comes after the last slash: out.d/new.dbf has the stem
    // out.d/new, while v1.2/sorted has no extension and is kept whole.
    const size_t dot = out.find_last_of('.');
    const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                                 ? out.substr(0, dot)
                                 : out;
    const std::string target = stem + "." + MemoExtensionOf(header.version);
    // A memo file already found under the new name would be taken for that of the sorted data, so
    // the sorted file is withdrawn and nothing is overwritten.
    if (Exists(target) || !MemoPathOf(out).empty()) {
      (void)KesDeleteFile(out.c_str(), nullptr);
      FailText(target + ": exists; sort writes new files only");
    }
    // Copied byte for byte, because the records still hold the block numbers of the original, and
    // these are right only if every block keeps its place.
    WriteWholeFile(target, ReadWholeFile(memo));
    uint32_t handle = 0;
    rc = KesOpenFile(out.c_str(), KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_BOTH, &handle,
                     nullptr);
    if (rc == 0) {
      uint8_t version = header.version;
      // The version is byte 0 of the header. It is set after the copy, so the new file claims a
      // memo file only once there is one.
      uint32_t count = 1, offset = 0;
      rc = KesWriteAtFile(handle, &count, &version, &offset, nullptr);
      (void)KesCloseFile(&handle, nullptr);
    }
    if (rc != 0) Fail(out, "cannot write the version byte", rc);
  }
  // The new file is opened again to take the count from what was written, after the version byte
  // is in place.
  Table t(out, false);
  std::printf("sorted %s by %s into %s: %u records\n", data.c_str(), index.c_str(), out.c_str(),
              t.count());
  return kExitOk;
}

// --- info --------------------------------------------------------------------------

static const char* TypeName(uint8_t type, bool visual_foxpro) {
  switch (type) {
    case 'B':
      return visual_foxpro ? "double" : "binary memo";
    case 'I':
      return "int32";
    case 'T':
      return "datetime";
    case 'O':
      return "double";
    case '@':
      return "timestamp";
    case '+':
      return "autoincrement";
    case 'C':
      return "character";
    case 'N':
      return "numeric";
    case 'F':
      return "float";
    case 'D':
      return "date";
    case 'L':
      return "logical";
    case 'M':
      return "memo";
    case 'G':
      return "general memo";
    case '3':
      return "int16";
    case '4':
      return "uint16";
    case '5':
      return "int32";
    case '6':
      return "uint32";
    case '7':
      return "int64";
    case '8':
      return "uint64";
    case 'Y':
      return "currency";
    default:
      return "other";
  }
}

static int DataInfo(const std::string& path, bool json) {
  Table t(path, false);
  const DataHeader& h = t.dcb()->header;
  char date[16];
  // dBASE counts the year from 1900, Visual FoxPro and others keep its last
  // two digits: read both as dbfread does.
  const int year = h.updateYear < 80 ? 2000 + h.updateYear : 1900 + h.updateYear;
  // The stored years 24 and 124 both print as 2024, and 99 as 1999. Month and day are printed as
  // stored, without a check that they form a date.
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, h.updateMonth, h.updateDay);
  // The array begins at header byte 15, so index 14 is byte 29, the one CreateDataFile writes.
  const uint8_t language = h.reserved15[29 - 15];
  const std::string memo = t.has_memo() ? MemoPathOf(path) : "";
  if (json) {
    std::printf(
        "{\"file\": %s, \"kind\": \"data\", \"version\": %u, \"records\": %u, "
        "\"header_length\": %u, \"record_length\": %u, \"updated\": \"%s\", "
        "\"language_byte\": %u, \"code_page\": %u, \"memo\": %s, \"indexes\": [%s], "
        "\"fields\": [",
        JsonString(path).c_str(), h.version, h.recordCount, h.headerLength, h.recordLength, date,
        language, t.code_page(), memo.empty() ? "null" : JsonString(memo).c_str(),
        [&] {
          // The string returned here lives until the end of the whole printf statement, so the
          // pointer taken from it is still valid while printing.
          std::string list;
          for (const std::string& ix : IndexList(path)) {
            list += (list.empty() ? "" : ", ") + JsonString(ix);
          }
          return list;
        }()
            .c_str());
    for (uint32_t i = 0; i < t.field_count(); ++i) {
      const FieldDescriptor& f = t.field(i);
      // For a C field the decimals byte is the upper part of the length, so 0 is printed in its
      // place.
      std::printf(
          "%s{\"name\": %s, \"type\": \"%c\", \"length\": %u, \"decimals\": %u, "
          "\"offset\": %u}",
          i ? ", " : "", JsonString(FieldName(f)).c_str(), f.type, FieldLength(f),
          f.type == 'C' ? 0 : f.decimals, f.offset);
    }
    std::printf("]}\n");
    return kExitOk;
  }
  std::printf("%s: data file\n", path.c_str());
  std::printf("  version byte   0x%02X%s\n", h.version,
              t.visual_foxpro()                              ? " (Visual FoxPro)"
              : h.version == 0x83                            ? " (dBASE III, with memo file)"
              : (h.version & DATA_HAS_MEMO) == DATA_HAS_MEMO ? " (with memo file)"
                                                             : "");
  std::printf("  records        %u\n", h.recordCount);
  std::printf("  last update    %s\n", date);
  std::printf("  header length  %u\n", h.headerLength);
  std::printf("  record length  %u\n", h.recordLength);
  std::printf("  code page      %u (language byte 0x%02X%s)\n", t.code_page(), language,
              CodePageOfLanguageByte(language) == 0 ? ", taken as 850" : "");
  // A block size of 0 in the control block selects one of the two read-only descriptions. With any
  // other size the block size and next free block are printed.
  if (!memo.empty() && h.version == 0x83 && t.dcb()->memoHeader.memoBlockSize == 0) {
    std::printf("  memo file      %s (dBASE III: 512-byte blocks, read only)\n", memo.c_str());
  } else if (!memo.empty() && t.foxpro_memo() && t.dcb()->memoHeader.memoBlockSize == 0) {
    std::printf("  memo file      %s (FoxPro's layout, read only)\n", memo.c_str());
  } else if (!memo.empty()) {
    std::printf("  memo file      %s (block size %u, next free block %u)\n", memo.c_str(),
                t.dcb()->memoHeader.memoBlockSize, t.dcb()->memoHeader.memoNextBlock);
  }
  // Either bit is enough: an update of the data or of the memo file that did not finish calls for
  // the same repair.
  if (h.updateFlags & (DATA_UPDATE_UNFINISHED | DATA_MEMO_UPDATE_UNFINISHED)) {
    std::printf("  unfinished-update mark set: run `kesdb repair`\n");
  }
  for (const std::string& ix : IndexList(path)) std::printf("  index          %s\n", ix.c_str());
  std::printf("  fields (%u):\n    %-3s %-10s %-4s %-12s %6s %4s %6s\n", t.field_count(), "#",
              "NAME", "TYPE", "", "LENGTH", "DEC", "OFFSET");
  for (uint32_t i = 0; i < t.field_count(); ++i) {
    const FieldDescriptor& f = t.field(i);
    // Fields are numbered from 1 for the reader, while the code counts them from 0.
    std::printf("    %-3u %-10s %-4c %-12s %6u %4u %6u\n", i + 1, FieldName(f).c_str(), f.type,
                TypeName(f.type, t.visual_foxpro()), FieldLength(f), f.type == 'C' ? 0 : f.decimals,
                f.offset);
  }
  return kExitOk;
}

static int MemoInfo(const std::string& path, bool json) {
  const std::string bytes = ReadWholeFile(path);
  // Tested before the copy below, which reads sizeof h bytes however short the file is.
  if (bytes.size() < sizeof(MemoHeader)) FailText(path + ": too short for a memo file");
  MemoHeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  // A name that fills all 8 bytes has no terminating zero, so the length has to be bounded.
  const std::string base(h.memoBaseName, strnlen(h.memoBaseName, 8));
  // Rounded up, so a partly filled last block counts: 1300 bytes in blocks of 512 give (1300 +
  // 511) / 512 = 3. A block size of 0 would divide by zero and gives 0 blocks instead.
  const uint32_t blocks =
      h.memoBlockSize
          ? static_cast<uint32_t>((bytes.size() + h.memoBlockSize - 1) / h.memoBlockSize)
          : 0;
  if (json) {
    std::printf(
        "{\"file\": %s, \"kind\": \"memo\", \"block_size\": %u, \"next_free_block\": %u, "
        "\"base_name\": %s, \"size\": %zu, \"blocks\": %u}\n",
        JsonString(path).c_str(), h.memoBlockSize, h.memoNextBlock, JsonString(base).c_str(),
        bytes.size(), blocks);
  } else {
    std::printf(
        "%s: memo file\n  block size       %u\n  next free block  %u\n  base name        %s\n"
        "  size             %zu bytes (%u blocks incl. the header block)\n",
        path.c_str(), h.memoBlockSize, h.memoNextBlock, base.c_str(), bytes.size(), blocks);
  }
  return kExitOk;
}

int CmdInfo(const std::string& path, bool json) {
  // Zeroed, so that for a file shorter than 32 bytes the tests below still read defined values.
  uint8_t head[32] = {};
  uint32_t handle = 0;
  uint32_t rc = KesOpenFile(path.c_str(), kReadShared, &handle, nullptr);
  if (rc != 0) Fail(path, "cannot open", rc);
  uint32_t length = 0, count = sizeof head, offset = 0;
  (void)KesLengthFile(handle, &length, nullptr);
  if (length < count) count = length;
  rc = KesReadAtFile(handle, &count, head, &offset, nullptr);
  (void)KesCloseFile(&handle, nullptr);
  if (rc != 0) Fail(path, "cannot read", rc);
  uint32_t signature = 0;
  std::memcpy(&signature, head, 4);
  // The signature is an exact match and is tested first. The data and memo tests after it only
  // judge whether the numbers are plausible, so their order matters too.
  if (signature == IX4_SIGNATURE) return IndexInfo(path, json);
  DataHeader h;
  std::memcpy(&h, head, sizeof h);
  // Visual FoxPro keeps 263 bytes of backlink after the descriptors.
  const uint32_t backlink = h.version >= 0x30 && h.version <= 0x32 ? 263 : 0;
  // The header is 32 bytes, 32 for each field and one end byte: three fields make 129, and 129 -
  // 33 = 96 divides by 32. With the Visual FoxPro backlink it is 392, and 392 - 33 - 263 = 96
  // again. The minimum is tested before the subtraction, so the difference cannot wrap.
  const bool data_like = count == 32 && h.headerLength >= 33 + backlink &&
                         (h.headerLength - 33 - backlink) % 32 == 0 && h.recordLength >= 1 &&
                         h.headerLength <= length;
  if (data_like) return DataInfo(path, json);
  uint32_t block_size = 0;
  // The block size is taken from bytes 20 to 23, so the test below also asks that at least 24
  // bytes were read.
  std::memcpy(&block_size, head + 20, 4);
  if (count >= 24 && block_size >= 24 && block_size <= 65535) return MemoInfo(path, json);
  FailText(path + ": neither a data file, a memo file nor an index file");
}

}  // namespace kesdb
