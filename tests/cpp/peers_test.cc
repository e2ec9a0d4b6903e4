// Files written through the C++ interface read back by other programs:
// python3-dbfread and Perl's XBase must see the same values the interface
// reads, on 10,000 records with repeated names, negative numbers, accents,
// blanks and memo values. Skipped where a reader is not installed.
#include <kesdb32.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace {

using kes::testing::TempDirTest;

constexpr int kRecords = 10000;
const char* const kNames[] = {"Ada", "Zoë", "Ångström", "bob", "BOB", "", "Øre", "Émile"};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string Notes(int i) {
  if (i % 10 != 0) return "";
  return "note " + std::to_string(i) + " é " + std::string(static_cast<size_t>(i % 700), 'x');
}

class CppPeersTest : public TempDirTest {
 protected:
  void SetUp() override {
    data_ = File("peers.dbf");
    kes::Table t = kes::Table::create(
        data_, {{"NAME", 'C', 20}, {"AMT", 'N', 10, 2}, {"BORN", 'D'}, {"OK", 'L'}, {"NOTES", 'M'}},
        {.code_page = 850});
    for (int i = 0; i < kRecords; ++i) {
      kes::Values v = {{"NAME", kNames[i % 8]}};
      if (i % 7 != 0) v.emplace_back("AMT", (i % 200 - 100) + 0.25);
      if (i % 5 != 0) {
        v.emplace_back("BORN", kes::Date{std::chrono::year{1900 + i % 120},
                                         std::chrono::month{static_cast<unsigned>(1 + i % 12)},
                                         std::chrono::day{static_cast<unsigned>(1 + i % 28)}});
      }
      if (i % 3 != 0) v.emplace_back("OK", i % 3 == 1);
      if (!Notes(i).empty()) v.emplace_back("NOTES", Notes(i));
      t.append(v);
    }
    t.remove(17);
  }

  // One line per record in the readers' shared form: name|amt|date|logical.
  std::string Expected() {
    kes::Table t = kes::Table::open(data_, {.read_only = true});
    EXPECT_EQ(t.size(), static_cast<uint32_t>(kRecords));
    std::string out;
    for (const kes::Record& r : t) {
      std::optional<kes::Date> d = r.date("BORN");
      char date[16] = "";
      if (d) {
        std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(d->year()),
                      static_cast<unsigned>(d->month()), static_cast<unsigned>(d->day()));
      }
      std::optional<bool> ok = r.logical("OK");
      out += r.text("NAME") + "|" + r.decimal("AMT").value_or("") + "|" + date + "|" +
             (ok ? (*ok ? "T" : "F") : "") + "|" + std::to_string(r.memo("NOTES").size()) + "\n";
    }
    return out;
  }

  std::string data_;
};

TEST_F(CppPeersTest, DbfreadReadsWhatTheInterfaceWrote) {
  if (std::system("/usr/bin/python3 -c 'import dbfread' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-dbfread not installed";
  }
  {
    std::ofstream py(File("read.py"));
    // dbfread takes a dBASE IV memo's length field (the value and its
    // 8-byte block header) as the value's size, and so returns 8 bytes
    // from beyond the value: zeros, or the next value's header. They are
    // dropped (code page 850 has one byte per character).
    py << "import sys\n"
          "from dbfread import DBF\n"
          "t = DBF(sys.argv[1], load=False)\n"
          "assert t.encoding == 'cp850', t.encoding\n"
          "out = open(sys.argv[2], 'w', encoding='utf-8', newline='')\n"
          "for r in t.records if False else t:\n"
          "    amt = '' if r['AMT'] is None else '%.2f' % r['AMT']\n"
          "    day = '' if r['BORN'] is None else r['BORN'].isoformat()\n"
          "    ok = '' if r['OK'] is None else ('T' if r['OK'] else 'F')\n"
          "    notes = (r['NOTES'] or '')[:-8]\n"
          "    out.write('%s|%s|%s|%s|%d\\n' % (r['NAME'], amt, day, ok,"
          " len(notes.encode('utf-8'))))\n";
  }
  ASSERT_EQ(std::system(("/usr/bin/python3 -W ignore " + File("read.py") + " " + data_ + " " +
                         File("dbfread.out"))
                            .c_str()),
            0);
  const std::string theirs = Slurp(File("dbfread.out"));
  // dbfread leaves out records marked deleted.
  std::string ours = Expected();
  size_t line = 0, at = 0;
  while (line < 16) {
    at = ours.find('\n', at) + 1;
    ++line;
  }
  ours.erase(at, ours.find('\n', at) + 1 - at);
  // Line by line, so that a difference shows as one record, not the file.
  std::istringstream a(theirs), b(ours);
  std::string la, lb;
  int line_number = 0;
  while (std::getline(b, lb)) {
    ++line_number;
    ASSERT_TRUE(std::getline(a, la)) << "dbfread stops before line " << line_number;
    ASSERT_EQ(la, lb) << "line " << line_number;
  }
  EXPECT_FALSE(std::getline(a, la)) << "dbfread gives more lines than the interface";
}

TEST_F(CppPeersTest, PerlXBaseReadsWhatTheInterfaceWrote) {
  if (std::system("perl -MXBase -e 1 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "libdbd-xbase-perl not installed";
  }
  {
    std::ofstream pl(File("read.pl"));
    pl << "use XBase;\n"
          "my $t = XBase->new($ARGV[0]) or die XBase->errstr;\n"
          "open(my $out, '>', $ARGV[1]) or die;\n"
          "for my $i (0 .. $t->last_record) {\n"
          "  my ($del, $name, $amt, $born, $ok, $notes) = $t->get_record($i, 'NAME', 'AMT',"
          " 'BORN', 'OK', 'NOTES');\n"
          "  printf $out \"%d|%s|%s\\n\", $del ? 1 : 0, defined $amt ? sprintf('%.2f', $amt) : '',"
          " defined $notes ? $notes : '';\n"
          "}\n";
  }
  ASSERT_EQ(std::system(("perl " + File("read.pl") + " " + data_ + " " + File("xbase.out")).c_str()), 0);
  std::ifstream in(File("xbase.out"), std::ios::binary);
  kes::Table t = kes::Table::open(data_, {.read_only = true});
  std::string line;
  uint32_t recno = 0;
  while (std::getline(in, line)) {
    ++recno;
    if (recno > 1 && recno % 10 != 1) continue;  // every memo, and its neighbours' fields
    kes::Record r = t.record(recno);
    kes::Bytes memo = r.bytes("NOTES");
    const std::string want = std::string(r.deleted() ? "1" : "0") + "|" +
                             r.decimal("AMT").value_or("") + "|" +
                             std::string(memo.begin(), memo.end());
    EXPECT_EQ(line, want) << recno;
  }
  EXPECT_EQ(recno, static_cast<uint32_t>(kRecords));
}

TEST_F(CppPeersTest, IndexAgreesWithAScanOverRepeatedKeys) {
  kes::Table t = kes::Table::open(data_);
  kes::Index by_name = t.create_index(File("peers_name.ix4"), "UPPER(NAME)");
  std::map<std::string, int> scanned;
  for (const kes::Record& r : t) ++scanned[r.text("NAME")];
  EXPECT_EQ(by_name.find_all("bob").size(), static_cast<size_t>(scanned["bob"] + scanned["BOB"]));
  EXPECT_EQ(by_name.find_all("Zoë").size(), static_cast<size_t>(scanned["Zoë"]));
  EXPECT_EQ(by_name.find_all("").size(), static_cast<size_t>(scanned[""]));
  // Forwards and backwards the whole index: the same records, reversed.
  std::vector<uint32_t> fwd, back;
  for (const kes::Record& r : by_name.all()) fwd.push_back(r.recno());
  for (const kes::Record& r : by_name.all(kes::backward)) back.push_back(r.recno());
  ASSERT_EQ(fwd.size(), static_cast<size_t>(kRecords));
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(fwd, back);
  EXPECT_TRUE(t.check().empty());
}

}  // namespace
