// Memo files and Perl's XBase module, the one packaged reader that decodes
// dBASE IV memo values exactly: values this engine stores read back there
// byte for byte, and memos XBase writes read back here. Skipped when
// libdbd-xbase-perl is not installed (CI installs it).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compat/compat_util.h"
#include "data/table_util.h"
#include "kesdb32.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

// Memo values make a round trip in each direction. In one, KesMemoAdd stores a value, the block
// number it returns goes into the record as text, and a generated Perl script prints every memo in
// hex. In the other, Perl writes both files and the block numbers in the records are followed back
// through KesMemoGetSize and KesMemoGet. The ten-character memo field links a record to its value,
// so the value has to be stored before the record that names it.
bool HaveXBase() { return CommandWorks("perl -MXBase -e 1"); }

// Writes the high half of each byte first and in lower case, as Perl's unpack('H*') does, so 0x4A
// becomes "4a" on both sides. Hex also carries line breaks and zero bytes through the captured
// output unharmed.
std::string HexText(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A linear congruential generator with unsigned wraparound: the same seed gives the same bytes in
// every run, so a failure repeats. Bits 16 to 23 are taken because the lowest bits of such a
// generator repeat quickly. Seed 1 makes x 1103527590 and the first byte 198.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return v;
}

class MemoReaders : public TempDirTest {};

TEST_F(MemoReaders, XBaseReadsOurMemoValues) {
  if (!HaveXBase()) GTEST_SKIP() << "libdbd-xbase-perl not installed";
  // Every byte value occurs once, zero and 0x1A among them, so a reader that stops at a terminator
  // would return a short value.
  std::vector<uint8_t> all_bytes(256);
  for (int i = 0; i < 256; ++i) all_bytes[i] = uint8_t(i);
  // The 504-byte value ends exactly on a block boundary; it is not stored
  // last (XBase cannot read a value that ends exactly at the end of the file).
  const std::vector<std::vector<uint8_t>> values = {
      {'A'}, Pattern(504, 1), Pattern(505, 2), Pattern(10000, 3), Pattern(100000, 4), all_bytes, {},
  };
  std::vector<FieldDescriptor> fields = {Field("ID", 'N', 5), Field("NOTE", 'M', 10)};
  std::string path = File("ours.dbf");
  // The upper half of the first argument carries the block size, 512. With the 8-byte block header
  // a 504-byte value fills one block exactly, and 505 bytes need a second.
  ASSERT_EQ(KesDataCreateFile(0x8B | (512u << 16), 2, fields.data(), path.c_str(), 0, nullptr), 0u);
  Dcb dcb(2, path);
  ASSERT_EQ(KesDataOpenFile(dcb.get(), 0), 0u);
  for (size_t i = 0; i < values.size(); ++i) {
    char record[32];
    uint32_t block = 0;
    const auto& v = values[i];
    // An empty value is not stored at all: block stays 0 and the reference is written as ten
    // blanks, which the script reports as undef.
    if (!v.empty()) {
      ASSERT_EQ(KesMemoAdd(dcb.get(), uint32_t(v.size()), uint32_t(v.size()), v.data(), &block, 0),
                0u);
    }
    char memo_ref[11];
    if (block != 0) {
      std::snprintf(memo_ref, sizeof memo_ref, "%10u", block);
    } else {
      std::snprintf(memo_ref, sizeof memo_ref, "%10s", "");
    }
    // The text is 1 + 5 + 10 = 16 characters: a blank mark, ID, then the reference. It must match
    // the field widths above exactly, as the engine takes the record as plain bytes.
    std::snprintf(record, sizeof record, " %5u%s", unsigned(i + 1), memo_ref);
    uint32_t n = 0;
    ASSERT_EQ(KesDataAddRecord(dcb.get(), record, &n), 0u);
  }
  ASSERT_EQ(KesDataCloseFile(dcb.get()), 0u);

  // XBase counts records from 0, while the IDs stored above start at 1; the script prints the
  // stored ID.
  const std::string script =
      "use XBase;\n"
      "my $t = XBase->new($ARGV[0]) or die XBase->errstr;\n"
      "for my $i (0 .. $t->last_record) {\n"
      "  my ($deleted, $id, $memo) = $t->get_record($i, 'ID', 'NOTE');\n"
      "  die $t->errstr unless defined $deleted;\n"
      "  print $id, ' ', (defined $memo ? unpack('H*', $memo) : 'undef'), \"\\n\";\n"
      "}\n";
  WriteWholeFile(File("read.pl"), std::vector<uint8_t>(script.begin(), script.end()));
  int status = 0;
  std::string out = RunCommand("perl " + File("read.pl") + " " + path + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out.substr(0, 2000);
  std::string want;
  for (size_t i = 0; i < values.size(); ++i) {
    want += std::to_string(i + 1) + " " + (values[i].empty() ? "undef" : HexText(values[i])) + "\n";
  }
  // The 100000-byte value alone is 200000 hex digits, so the texts are compared as a condition and
  // only the start of the output is shown on failure.
  EXPECT_TRUE(out == want) << out.substr(0, 2000);
}

TEST_F(MemoReaders, WeReadXBaseMemoValues) {
  if (!HaveXBase()) GTEST_SKIP() << "libdbd-xbase-perl not installed";
  // Row 2 cycles through all byte values over 5000 bytes, row 3 has no memo, and row 4 again fills
  // one block exactly.
  const std::string script =
      "use XBase;\n"
      "my $t = XBase->create(name => $ARGV[0], field_names => ['ID', 'NOTE'],\n"
      "  field_types => ['N', 'M'], field_lengths => [5, 10], field_decimals => [0, 0],\n"
      "  version => 4) or die XBase->errstr;\n"
      "$t->set_record(0, 1, 'hello memo') or die $t->errstr;\n"
      "$t->set_record(1, 2, join('', map { chr($_ % 256) } 0 .. 4999)) or die $t->errstr;\n"
      "$t->set_record(2, 3, undef) or die $t->errstr;\n"
      "$t->set_record(3, 4, 'x' x 504) or die $t->errstr;\n"
      "$t->close;\n";
  WriteWholeFile(File("make.pl"), std::vector<uint8_t>(script.begin(), script.end()));
  std::string path = File("theirs.dbf");
  int status = 0;
  std::string out = RunCommand("perl " + File("make.pl") + " " + path + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;

  // XBase marks its memo file with version bits this engine does not take
  // for a dBASE IV memo; open the memo file explicitly by its name.
  Dcb dcb(2, path);
  dcb->openMode = 0x40;
  ASSERT_EQ(KesDataOpenFile(dcb.get(), DATA_READ_ONLY), 0u);
  // Four bytes copy the three letters and the terminating zero. The name has to be in place before
  // KesMemoOpenFile, and its lower case matters where file names are case-sensitive.
  std::memcpy(dcb->memoExtension, "dbt", 4);
  ASSERT_EQ(KesMemoOpenFile(dcb.get()), 0u);
  EXPECT_EQ(dcb->memoHeader.memoBlockSize, 512u);

  std::vector<uint8_t> long_value(5000);
  for (int i = 0; i < 5000; ++i) long_value[i] = uint8_t(i % 256);
  const std::vector<std::vector<uint8_t>> want = {
      {'h', 'e', 'l', 'l', 'o', ' ', 'm', 'e', 'm', 'o'},
      long_value,
      {},
      std::vector<uint8_t>(504, 'x'),
  };
  // Stops here on a wrong count, because the loop uses the record number to index want.
  ASSERT_EQ(dcb->header.recordCount, want.size());
  for (uint32_t n = 1; n <= dcb->header.recordCount; ++n) {
    SCOPED_TRACE(n);
    char record[16] = {};
    ASSERT_EQ(KesDataGetRecord(dcb.get(), n, record), 0u);
    // The reference follows the mark and the five bytes of ID, so it starts at 6. strtoul skips
    // leading blanks and gives 0 for an all-blank field, which stands for no memo.
    std::string ref(record + 6, 10);
    uint32_t block = uint32_t(std::strtoul(ref.c_str(), nullptr, 10));
    if (want[n - 1].empty()) {
      EXPECT_EQ(block, 0u) << ref;
      continue;
    }
    uint32_t signature = 0, size = 0;
    // The size is that of the value without its block header: 10 for "hello memo", not 18. It is
    // checked before it sizes the buffer.
    ASSERT_EQ(KesMemoGetSize(dcb.get(), block, &signature, &size), 0u);
    EXPECT_EQ(signature, MEMO_DEFAULT_SIGNATURE);
    ASSERT_EQ(size, want[n - 1].size());
    std::vector<uint8_t> got(size);
    // count goes in as the room in the buffer, here the whole value read from offset 0.
    uint32_t count = size;
    ASSERT_EQ(KesMemoGet(dcb.get(), block, 0, &count, got.data()), 0u);
    EXPECT_EQ(got, want[n - 1]);
  }
  EXPECT_EQ(KesDataCloseFile(dcb.get()), 0u);
}

}  // namespace
}  // namespace kes::testing
