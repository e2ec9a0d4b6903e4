// Rows out: the output formats every command that prints records shares
// (table, box, markdown, csv, json, line), the choice of fields and the
// output file. Values come from ReadField (text.cc); which records come is
// the commands' business.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace kesdb {
namespace {

// Both the name that --fields accepts and the column heading. Row writes the same name into its
// JSON by hand, so a change here needs one there.
constexpr const char* kRecnoName = "_recno";

// Characters, not bytes: a column is as wide as its longest value reads.
size_t Width(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Pad(const std::string& text, size_t width, bool right) {
  // The comparison comes first because the difference is unsigned; text wider than the column
  // comes back whole.
  const std::string fill(width > Width(text) ? width - Width(text) : 0, ' ');
  return right ? fill + text : text + fill;
}

// One line per value in the aligned formats: line ends show as blanks.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return text;
}

// Takes a string, not a char, because a box-drawing piece such as "─" is three bytes in UTF-8.
std::string Repeat(const char* piece, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

}  // namespace

// The mark is the first byte of the record: '*' means deleted, and any other byte counts as not
// deleted.
bool Admit(Deleted d, uint8_t mark) {
  const bool is_deleted = mark == '*';
  switch (d) {
    case Deleted::kSkip:
      return !is_deleted;
    case Deleted::kOnly:
      return is_deleted;
    default:
      return true;
  }
}

// Names match exactly, case included, so "CSV" fails. FailText does not return, which is why no
// value follows it.
Format ParseFormat(const std::string& name) {
  static const struct {
    const char* name;
    Format format;
  } kFormats[] = {{"table", Format::kTable},       {"box", Format::kBox},
                  {"markdown", Format::kMarkdown}, {"csv", Format::kCsv},
                  {"json", Format::kJson},         {"line", Format::kLine}};
  for (const auto& f : kFormats) {
    if (name == f.name) return f.format;
  }
  FailText("--format " + name + ": expected table, box, markdown, csv, json or line");
}

// Builds three lists that run in parallel, one entry per output column: columns_ holds the field's
// number, or -1 for the record number, names_ the heading and numeric_ whether it is aligned
// right.
RowWriter::RowWriter(const Table& t, const View& view, bool recno_by_default) : t_(t), view_(view) {
  if (view.fields.empty()) {
    if (recno_by_default) columns_.push_back(-1);
    for (uint32_t i = 0; i < t.field_count(); ++i) columns_.push_back(static_cast<int>(i));
  } else {
    // Columns keep the order given, and a repeated name gives a repeated column. An unknown name
    // fails before the output file is opened, so a mistyped field does not empty an existing file.
    for (const std::string& name : view.fields) {
      if (name == kRecnoName) {
        columns_.push_back(-1);
        continue;
      }
      const int f = t.FindField(name);
      if (f < 0) FailText(t.path() + ": --fields: no field " + name);
      columns_.push_back(f);
    }
  }
  for (int c : columns_) {
    names_.push_back(c < 0 ? kRecnoName : FieldName(t.field(static_cast<uint32_t>(c))));
    numeric_.push_back(c < 0 ||
                       std::strchr("NFY345678IB+O", t.field(static_cast<uint32_t>(c)).type));
  }
  out_ = stdout;
  if (!view.output.empty() && view.output != "-") {
    out_ = std::fopen(view.output.c_str(), "wb");
    if (out_ == nullptr) FailText(view.output + ": cannot write: " + std::strerror(errno));
  }
  // Written now, not with the first row, so that a result without rows still has its CSV header,
  // or forms [] once Finish adds the closing bracket.
  if (view.format == Format::kCsv) Put(CsvLine(names_) + "\r\n");
  if (view.format == Format::kJson) Put("[");
}

// Closes just a file opened by the constructor. It does not call Finish: without that call a JSON
// array stays open and the aligned formats print nothing.
RowWriter::~RowWriter() {
  if (out_ != nullptr && out_ != stdout) std::fclose(out_);
}

void RowWriter::Put(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) {
    FailText((view_.output.empty() ? std::string("standard output") : view_.output) +
             ": cannot write: " + std::strerror(errno));
  }
}

void RowWriter::Row(uint32_t recno, const uint8_t* record) {
  ++rows_;
  std::vector<std::string> cells;
  // The separator goes before each object except the first, so no row needs to know whether it is
  // the last.
  std::string json = rows_ == 1 ? "\n  {" : ",\n  {";
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] < 0) {
      cells.push_back(std::to_string(recno));
      // The trailing comma is right because "_deleted" follows the columns in every object.
      json += "\"_recno\": " + cells.back() + ", ";
      continue;
    }
    const Value v = ReadField(t_, static_cast<uint32_t>(columns_[i]), record, recno, view_.text);
    cells.push_back(v.is_null ? "" : v.text);
    // A null is null in JSON but an empty cell elsewhere. A raw value goes in without quotes,
    // taken from v.json or, when that is empty, from v.text.
    json += JsonString(names_[i]) + ": " +
            (v.is_null    ? std::string("null")
             : v.json_raw ? (v.json.empty() ? v.text : v.json)
                          : JsonString(v.text)) +
            ", ";
  }
  switch (view_.format) {
    case Format::kCsv:
      Put(CsvLine(cells) + "\r\n");
      return;
    case Format::kJson:
      Put(json + "\"_deleted\": " + (record[0] == '*' ? "true" : "false") + "}");
      return;
    case Format::kLine: {
      size_t width = 0;
      for (const std::string& n : names_) width = std::max(width, n.size());
      // A blank line separates records, so the first has none before it. With the fields ID and
      // CITY, the first line reads "  ID = 7".
      std::string text = rows_ == 1 ? "" : "\n";
      for (size_t i = 0; i < cells.size(); ++i) {
        text += Pad(names_[i], width, true) + " = " + cells[i] + "\n";
      }
      Put(text);
      return;
    }
    default:
      // The aligned formats size each column to its widest value: they
      // wait for the last row.
      if (record[0] == '*' && !columns_.empty() && columns_[0] < 0) cells[0] = "*" + cells[0];
      for (std::string& c : cells) c = OneLine(c);
      // Memory grows with the number of rows here, while csv, json and line write each row at
      // once.
      held_.push_back(std::move(cells));
  }
}

void RowWriter::Finish() {
  if (finished_) return;
  // Set before anything is written, so a second call after a failed write does not print again.
  finished_ = true;
  if (view_.format == Format::kJson) Put(rows_ > 0 ? "\n]\n" : "]\n");
  if (view_.format != Format::kTable && view_.format != Format::kBox &&
      view_.format != Format::kMarkdown) {
    return;
  }
  std::vector<size_t> widths;
  for (const std::string& n : names_) widths.push_back(Width(n));
  for (const auto& row : held_) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  }
  const bool box = view_.format == Format::kBox, md = view_.format == Format::kMarkdown;
  const char* bar = box ? "│" : md ? "|" : "";
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text = box || md ? std::string(bar) + " " : "";
    for (size_t i = 0; i < cells.size(); ++i) {
      const bool last = i + 1 == cells.size();
      // The fill goes left of numbers and right of other values; markdown fills on the right
      // throughout.
      text += Pad(cells[i], widths[i], numeric_[i] && !md);
      text += box || md ? std::string(" ") + bar + (last ? "" : " ") : (last ? "" : "  ");
    }
    if (!box && !md) {
      while (!text.empty() && text.back() == ' ') text.pop_back();
    }
    Put(text + "\n");
  };
  auto rule = [&](const char* left, const char* mid, const char* right, const char* fill) {
    std::string text = left;
    for (size_t i = 0; i < widths.size(); ++i) {
      // The 2 covers the blank on each side of a cell, so the joints meet the bars: a column of
      // width 4 gets six pieces.
      text += Repeat(fill, widths[i] + 2) + (i + 1 == widths.size() ? right : mid);
    }
    Put(text + "\n");
  };
  if (box) rule("┌", "┬", "┐", "─");
  line(names_);
  if (box) rule("├", "┼", "┤", "─");
  if (md) rule("|", "|", "|", "-");
  if (!box && !md) {
    // The plain table has no bars, so its rule is made as a row of dashes and gets the same
    // two-blank gaps as the data.
    std::vector<std::string> dashes;
    for (size_t w : widths) dashes.push_back(std::string(w, '-'));
    line(dashes);
  }
  for (const auto& row : held_) line(row);
  if (box) rule("└", "┴", "┘", "─");
}

}  // namespace kesdb
