// Every damage the checks name, one at a time: a small table (data file,
// memo file with a free area, two indexes of a few levels) is written
// through the public API, then each case of the table below damages one
// file the way a crash, a power cut or a bug would. The checks must report
// the kind at the location the case gives; then the repairs run and either
// mend the files (the checks pass after them) or, for what they do not
// mend (memo values, field layouts, a header that is no index's), the
// checks still name the damage and no file gets worse than a failed
// repair leaves it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "check/problems.h"
#include "index/ix4_node.h"
#include "kesdb32.h"
#include "os/byte_order.h"
#include "support/shop_table.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

// Enough records, together with the node size, for the item index to need a root above its leaves;
// setup asserts that. Cases name records by number, up to 12 by fixed number, and others as
// kRecords plus or minus a little.
constexpr uint32_t kRecords = 40;
// 32 bytes of file header, 32 for each field descriptor, and one closing 0x0D. The cases lean on
// this layout: the first descriptor starts at byte 32, the second at 64, and the 0x0D sits at
// kHeaderLength - 1.
constexpr uint32_t kHeaderLength = 32 * (Shop::kFields + 1) + 1;
// Block numbers times this give byte offsets in the memo image. Block 0 is the header, whose first
// four bytes hold the head of the free chain.
constexpr uint32_t kMemoBlock = 512;

// The files as bytes, with what the cases need to find their target.
struct Images {
  // Cases may resize these vectors, which can move the bytes, so a pointer or NodeView taken
  // before a resize must not be used after it.
  std::vector<uint8_t> data, memo, item;
  // Set when the memo file should be absent altogether; the test then skips writing it, which
  // differs from writing an empty file.
  bool drop_memo = false;
  uint32_t root = 0, leaf = 0, second_leaf = 0;  // item index nodes
  uint32_t memo_record = 0, memo_block = 0;      // a record with a value, and its block
  uint32_t other_memo_record = 0;                // another one
  uint32_t free_block = 0;                       // head of the memo free chain

  // Nodes are numbered from 1 and follow the header, so node 1 starts right at IX4_HEADER_SIZE and
  // node 3 two node sizes later. Passing 0 is not allowed: n - 1 would wrap round. Reports use
  // node 0 for the header itself.
  uint8_t* Node(uint32_t n) { return item.data() + IX4_HEADER_SIZE + (n - 1) * Shop::kNodeSize; }
  // The view works on the image's own bytes, so its setters change what is later written to disk.
  NodeView View(uint32_t n) { return NodeView(Node(n), Shop::kNodeSize, Shop::kItemLength); }
  // Records are numbered from 1 as well: record 7 starts six record lengths after the header. Byte
  // 0 of a record is its deletion mark, and the field offsets of Shop count from there.
  uint8_t* Record(uint32_t r) {
    return data.data() + kHeaderLength + (r - 1) * Shop::kRecordLength;
  }
  uint8_t* Block(uint32_t b) { return memo.data() + b * kMemoBlock; }
  // Writes a memo reference as text, right-aligned with blanks in front: "99999" becomes five
  // blanks and the digits, "12ab" six blanks and the text. It takes text rather than a number so
  // that a case can store a reference that is no number.
  void SetReference(uint32_t r, const char* text) {
    // One byte more than the field, for the terminator snprintf adds. That byte is not copied, or
    // it would overwrite what follows the field in the record.
    char field[Shop::kNoteLength + 1];
    std::snprintf(field, sizeof field, "%10s", text);
    std::memcpy(Record(r) + Shop::kNote, field, Shop::kNoteLength);
  }
  // The type of the value decides how many bytes change, which is why the cases spell it out:
  // Put<uint16_t> for the two-byte header fields, Put<uint32_t> for counts and node numbers.
  // Without it an int literal would always write four bytes.
  template <typename T>
  void Put(std::vector<uint8_t>& file, size_t at, T value) {
    // Copying bytes works at any offset, aligned or not. There is no bounds check, so the caller
    // must keep at + sizeof value within the file.
    std::memcpy(file.data() + at, &value, sizeof value);
  }
  uint32_t Get32(const std::vector<uint8_t>& file, size_t at) { return LoadLE32(file.data() + at); }
};

// What the repairs owe a case. With kRepaired they must return 0 and the checks must then find
// nothing; with kNamedOnly a problem of the same kind must still be reported afterwards, whatever
// code the repairs return.
enum class Mend { kRepaired, kNamedOnly };

// One row of the table: the damage, the problem it must produce (kind, where and location
// together), and the outcome expected of the repairs.
struct Case {
  // Becomes part of the test's name, with everything but letters and digits turned into
  // underscores. Two names must therefore differ in more than punctuation, since gtest wants
  // unique names.
  const char* name;
  // Works on a private copy of the sound images, so a case may change or resize anything in it.
  std::function<void(Images&)> damage;
  uint32_t kind;
  uint32_t where;
  // The location the report gives, from the images (before the damage).
  std::function<uint32_t(Images&)> location;
  Mend mend;
};

// Hands the value back as a uint32_t, so that a lambda returning a plain literal has the type of
// the location member.
uint32_t At(uint32_t v) { return v; }

// A case is found by its index here, and the instantiation below takes the number of cases from
// the array size, so a new row needs no other change. In the index header the cases touch the key
// count at 12, the head of the free chain at 16, nextNode at 20 and maxKeysPerNode at 28.
const Case kCases[] = {
    // --- data file -----------------------------------------------------
    {"count ahead of the records", [](Images& m) { m.Put<uint32_t>(m.data, 4, kRecords + 3); },
     KES_CHECK_DATA_SIZE, KES_AT_RECORD, [](Images&) { return kRecords + 1; }, Mend::kRepaired},
    {"count behind the records", [](Images& m) { m.Put<uint32_t>(m.data, 4, kRecords - 2); },
     KES_CHECK_DATA_SIZE, KES_AT_RECORD, [](Images&) { return kRecords - 1; }, Mend::kRepaired},
    {"partial record after the last", [](Images& m) { m.data.insert(m.data.end(), 20, ' '); },
     KES_CHECK_DATA_SIZE, KES_AT_OFFSET,
     [](Images&) { return kHeaderLength + kRecords * Shop::kRecordLength; }, Mend::kRepaired},
    {"hole among records the header does not count",
     [](Images& m) {
       // The header now counts 38 records while 40 are there. Blanking record 39 with zero bytes
       // leaves a hole directly after the counted ones, with a good record 40 behind it. The
       // report must point at 39, the first uncounted record.
       m.Put<uint32_t>(m.data, 4, kRecords - 2);
       std::memset(m.Record(kRecords - 1), 0, Shop::kRecordLength);
     },
     KES_CHECK_DATA_SIZE, KES_AT_RECORD, [](Images&) { return kRecords - 1; }, Mend::kRepaired},
    {"no end-of-file byte", [](Images& m) { m.data.pop_back(); }, KES_CHECK_DATA_END, KES_AT_OFFSET,
     [](Images&) { return kHeaderLength + kRecords * Shop::kRecordLength; }, Mend::kRepaired},
    {"another byte for the end-of-file byte", [](Images& m) { m.data.back() = 'x'; },
     KES_CHECK_DATA_END, KES_AT_OFFSET,
     [](Images&) { return kHeaderLength + kRecords * Shop::kRecordLength; }, Mend::kRepaired},
    {"unfinished mark of the data file", [](Images& m) { m.data[14] |= DATA_UPDATE_UNFINISHED; },
     KES_CHECK_UNFINISHED, KES_AT_OFFSET, [](Images&) { return At(14); }, Mend::kRepaired},
    {"unfinished mark of the memo file",
     [](Images& m) { m.data[14] |= DATA_MEMO_UPDATE_UNFINISHED; }, KES_CHECK_UNFINISHED,
     KES_AT_OFFSET, [](Images&) { return At(14); }, Mend::kRepaired},
    {"deletion mark neither live nor deleted", [](Images& m) { m.Record(7)[0] = 'X'; },
     KES_CHECK_DATA_RECORD, KES_AT_RECORD, [](Images&) { return At(7); }, Mend::kNamedOnly},
    {"record length against the fields", [](Images& m) { m.Put<uint16_t>(m.data, 10, 70); },
     KES_CHECK_DATA_HEADER, KES_AT_OFFSET, [](Images&) { return At(10); }, Mend::kNamedOnly},
    {"no 0x0D after the descriptors", [](Images& m) { m.data[kHeaderLength - 1] = ' '; },
     KES_CHECK_DATA_HEADER, KES_AT_OFFSET, [](Images&) { return kHeaderLength - 1; },
     Mend::kNamedOnly},
    {"header length no multiple of a descriptor",
     [](Images& m) { m.Put<uint16_t>(m.data, 8, 170); }, KES_CHECK_DATA_HEADER, KES_AT_OFFSET,
     [](Images&) { return At(8); }, Mend::kNamedOnly},
    {"file shorter than a header", [](Images& m) { m.data.resize(20); }, KES_CHECK_DATA_HEADER,
     KES_AT_FILE, [](Images&) { return At(0); }, Mend::kNamedOnly},
    {"two fields of one name", [](Images& m) { std::memcpy(m.data.data() + 64, "ITEM\0", 5); },
     KES_CHECK_DATA_FIELD, KES_AT_FIELD, [](Images&) { return At(2); }, Mend::kNamedOnly},
    {"unknown field type", [](Images& m) { m.data[32 + 32 + 11] = 'Z'; }, KES_CHECK_DATA_FIELD,
     KES_AT_FIELD, [](Images&) { return At(2); }, Mend::kNamedOnly},
    {"field name with a control byte", [](Images& m) { m.data[32 + 1] = 0x07; },
     KES_CHECK_DATA_FIELD, KES_AT_FIELD, [](Images&) { return At(1); }, Mend::kNamedOnly},

    // --- memo file ----------------------------------------------------
    {"value without its signature",
     [](Images& m) { m.Put<uint32_t>(m.memo, m.memo_block * kMemoBlock, 0x12345678); },
     KES_CHECK_MEMO_VALUE, KES_AT_BLOCK, [](Images& m) { return m.memo_block; }, Mend::kNamedOnly},
    {"value length field below 8",
     [](Images& m) { m.Put<uint32_t>(m.memo, m.memo_block * kMemoBlock + 4, 3); },
     KES_CHECK_MEMO_VALUE, KES_AT_BLOCK, [](Images& m) { return m.memo_block; }, Mend::kNamedOnly},
    {"value running past the end of the file",
     [](Images& m) { m.Put<uint32_t>(m.memo, m.memo_block * kMemoBlock + 4, 1u << 20); },
     KES_CHECK_MEMO_VALUE, KES_AT_BLOCK, [](Images& m) { return m.memo_block; }, Mend::kNamedOnly},
    {"reference that is no number", [](Images& m) { m.SetReference(m.memo_record, "12ab"); },
     KES_CHECK_MEMO_VALUE, KES_AT_RECORD, [](Images& m) { return m.memo_record; },
     Mend::kNamedOnly},
    {"reference past the end of the memo file",
     [](Images& m) { m.SetReference(m.memo_record, "99999"); }, KES_CHECK_MEMO_VALUE, KES_AT_BLOCK,
     [](Images&) { return At(99999); }, Mend::kNamedOnly},
    {"two records naming one value",
     [](Images& m) {
       // Record 12 now carries the reference of record 4, so both name the same block. The value
       // itself is untouched, and so the damage shows as sharing and not as a bad value.
       std::memcpy(m.Record(m.other_memo_record) + Shop::kNote,
                   m.Record(m.memo_record) + Shop::kNote, Shop::kNoteLength);
     },
     KES_CHECK_MEMO_SHARED, KES_AT_BLOCK, [](Images& m) { return m.memo_block; }, Mend::kNamedOnly},
    {"free chain looping back",
     [](Images& m) { m.Put(m.memo, m.free_block * kMemoBlock, m.free_block); },
     KES_CHECK_MEMO_CHAIN, KES_AT_BLOCK, [](Images& m) { return m.free_block; }, Mend::kRepaired},
    {"free chain reaching block 0",
     [](Images& m) { m.Put<uint32_t>(m.memo, m.free_block * kMemoBlock, 0); }, KES_CHECK_MEMO_CHAIN,
     KES_AT_BLOCK, [](Images&) { return At(0); }, Mend::kRepaired},
    {"free area past the end of the file",
     [](Images& m) { m.Put<uint32_t>(m.memo, m.free_block * kMemoBlock + 4, 5000); },
     KES_CHECK_MEMO_CHAIN, KES_AT_BLOCK, [](Images& m) { return m.free_block; }, Mend::kRepaired},
    {"free chain running into a value", [](Images& m) { m.Put<uint32_t>(m.memo, 0, m.memo_block); },
     KES_CHECK_MEMO_SHARED, KES_AT_BLOCK, [](Images& m) { return m.memo_block; }, Mend::kRepaired},
    {"block size out of range", [](Images& m) { m.Put<uint16_t>(m.memo, 20, 7); },
     KES_CHECK_MEMO_HEADER, KES_AT_OFFSET, [](Images&) { return At(20); }, Mend::kNamedOnly},
    {"memo file gone", [](Images& m) { m.drop_memo = true; }, KES_CHECK_MEMO_HEADER, KES_AT_FILE,
     [](Images&) { return At(0); }, Mend::kNamedOnly},

    // --- index (by item) ---------------------------------------------------
    {"incomplete-update mark", [](Images& m) { m.item[0x98] |= IX4_STATE_UNFINISHED; },
     KES_CHECK_UNFINISHED, KES_AT_NODE, [](Images&) { return At(0); }, Mend::kRepaired},
    {"key count off by one",
     [](Images& m) { m.Put<uint32_t>(m.item, 12, m.Get32(m.item, 12) + 1); },
     KES_CHECK_INDEX_HEADER, KES_AT_NODE, [](Images&) { return At(0); }, Mend::kRepaired},
    {"nextNode past the file",
     [](Images& m) { m.Put<uint32_t>(m.item, 20, m.Get32(m.item, 20) + 5); },
     KES_CHECK_INDEX_HEADER, KES_AT_NODE, [](Images&) { return At(0); }, Mend::kRepaired},
    {"maxKeysPerNode against the geometry",
     [](Images& m) { m.Put<uint32_t>(m.item, 28, m.Get32(m.item, 28) - 1); },
     KES_CHECK_INDEX_HEADER, KES_AT_NODE, [](Images&) { return At(0); }, Mend::kRepaired},
    {"a root but no keys counted", [](Images& m) { m.Put<uint32_t>(m.item, 12, 0); },
     KES_CHECK_INDEX_HEADER, KES_AT_NODE, [](Images&) { return At(0); }, Mend::kRepaired},
    {"file length not whole nodes", [](Images& m) { m.item.resize(m.item.size() + 100); },
     KES_CHECK_INDEX_HEADER, KES_AT_NODE, [](Images&) { return At(0); }, Mend::kRepaired},
    {"wrong signature", [](Images& m) { m.Put<uint32_t>(m.item, 0, 0x01020304); },
     KES_CHECK_INDEX_HEADER, KES_AT_NODE, [](Images&) { return At(0); }, Mend::kNamedOnly},
    {"entries out of order",
     [](Images& m) {
       // Swaps the first two entries whole, key and record number together. Each key still belongs
       // to its record, so what is wrong is the order within the node. The first entry is saved in
       // a vector because the second is copied over it.
       NodeView v = m.View(m.leaf);
       std::vector<uint8_t> first(v.entry(0), v.entry(0) + v.item_size());
       std::memcpy(v.entry(0), v.entry(1), v.item_size());
       std::memcpy(v.entry(1), first.data(), first.size());
     },
     KES_CHECK_INDEX_TREE, KES_AT_NODE, [](Images& m) { return m.leaf; }, Mend::kRepaired},
    {"entry outside its parent's bounds",
     [](Images& m) {
       // The first entry under the root's first child is lower than anything that belongs under
       // its second child. Copied over the last entry there, it falls below the bound the root
       // sets for that node, and the report must name the node that holds the stray entry.
       NodeView a = m.View(m.leaf);
       NodeView b = m.View(m.second_leaf);
       std::memcpy(b.entry(b.count() - 1), a.entry(0), a.item_size());
     },
     KES_CHECK_INDEX_TREE, KES_AT_NODE, [](Images& m) { return m.second_leaf; }, Mend::kRepaired},
    {"entry count 0 in the tree", [](Images& m) { m.View(m.leaf).set_count(0); },
     KES_CHECK_INDEX_TREE, KES_AT_NODE, [](Images& m) { return m.leaf; }, Mend::kRepaired},
    {"child past the end of the file", [](Images& m) { m.View(m.root).set_child(0, 4000); },
     KES_CHECK_INDEX_TREE, KES_AT_NODE, [](Images&) { return At(4000); }, Mend::kRepaired},
    {"node reached twice", [](Images& m) { m.View(m.root).set_child(1, m.View(m.root).child(0)); },
     KES_CHECK_INDEX_TREE, KES_AT_NODE, [](Images& m) { return m.leaf; }, Mend::kRepaired},
    {"nonzero byte after the last entry",
     [](Images& m) { m.Node(m.leaf)[Shop::kNodeSize - 1] = 1; }, KES_CHECK_INDEX_TREE, KES_AT_NODE,
     [](Images& m) { return m.leaf; }, Mend::kRepaired},
    {"node both in the tree and free", [](Images& m) { m.Put(m.item, 16, m.leaf); },
     KES_CHECK_INDEX_TREE, KES_AT_NODE, [](Images& m) { return m.leaf; }, Mend::kRepaired},
    {"free chain past the end of the file", [](Images& m) { m.Put<uint32_t>(m.item, 16, 4000); },
     KES_CHECK_INDEX_TREE, KES_AT_NODE, [](Images&) { return At(4000); }, Mend::kRepaired},
    {"node neither in the tree nor free",
     [](Images& m) {
       // The new node takes the number nextNode held, and nextNode is read before it is raised
       // because the node has to be written under that number.
       const uint32_t next = m.Get32(m.item, 20);
       // Grows the file by exactly one node and raises nextNode with it. If either changed alone,
       // length and header would disagree, and that is the damage of the header cases above. Node
       // is called after the resize because the bytes may have moved.
       m.item.resize(m.item.size() + Shop::kNodeSize, 0);
       m.Node(next)[0] = 1;
       m.Put<uint32_t>(m.item, 20, next + 1);
     },
     KES_CHECK_INDEX_TREE, KES_AT_NODE, [](Images& m) { return m.Get32(m.item, 20); },
     Mend::kRepaired},
    {"key for a record the data file does not hold",
     [](Images& m) { m.View(m.leaf).set_record(0, 999); }, KES_CHECK_INDEX_EXTRA, KES_AT_RECORD,
     [](Images&) { return At(999); }, Mend::kRepaired},
    {"a second key for one record",
     [](Images& m) {
       // Entry 0 takes over the record number of entry 1. That record then has two keys, and the
       // record entry 0 used to name has none. This case looks for the surplus key, the next one
       // for the missing key.
       NodeView v = m.View(m.leaf);
       v.set_record(0, v.record(1));
     },
     KES_CHECK_INDEX_EXTRA, KES_AT_RECORD, [](Images& m) { return m.View(m.leaf).record(1); },
     Mend::kRepaired},
    {"a record without its key",
     [](Images& m) {
       // The same damage as in the case before, seen from its other side: the location is the
       // record number entry 0 held, which can be read only from the images before the damage.
       NodeView v = m.View(m.leaf);
       v.set_record(0, v.record(1));
     },
     KES_CHECK_INDEX_MISSING, KES_AT_RECORD, [](Images& m) { return m.View(m.leaf).record(0); },
     Mend::kRepaired},
    {"a key that differs from the record's", [](Images& m) { m.Record(11)[Shop::kItem + 5] = 'Q'; },
     KES_CHECK_INDEX_WRONG, KES_AT_RECORD, [](Images&) { return At(11); }, Mend::kRepaired},
};

// Builds one sound shop for the whole suite and keeps its files as bytes. Each parameter is an
// index into kCases; its test copies the bytes, damages the copy and writes it to a directory of
// its own, so the cases do not affect one another and can run in any order.
class DamageTableTest : public ::testing::TestWithParam<size_t> {
 protected:
  // Fills the shop through the public API, frees one memo value, closes and checks the files, and
  // only then reads them into sound_. The order matters: the images must show closed files that
  // passed the checks, or a case might find a problem it did not cause.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    shop_ = new Shop(dir_->path());
    ASSERT_EQ(shop_->CreateFiles(), 0u);
    Shop::Open o(*shop_);
    ASSERT_EQ(o.rc, 0u);
    std::vector<uint32_t> blocks;
    // 101 is prime, so n * 37 % 101 gives a different number for each n from 1 to 40, and not in
    // rising order: 37, 74, 10, 47 and so on. The files are new, so record n is the one written in
    // round n, which the fixed record numbers below count on.
    for (uint32_t n = 1; n <= kRecords; ++n) {
      std::string record = Shop::Record(n * 37 % 101);
      // Records 4, 8, 12 up to 40 get a value, so blocks[0] belongs to record 4, blocks[1] to
      // record 8 and blocks[2] to record 12.
      if (n % 4 == 0) {
        // The length grows with n: 86 bytes for record 4, 807 for record 40. From record 28 on
        // (567 bytes) a value no longer fits one block of 512, so the memo file holds values of
        // one block and of more.
        const std::string value = "note " + std::to_string(n) + std::string(n * 20, '.');
        uint32_t block = 0;
        ASSERT_EQ(KesMemoAdd(o.dcb(), static_cast<uint32_t>(value.size()),
                             static_cast<uint32_t>(value.size()), value.data(), &block, 0),
                  0u);
        // Ten characters and the terminator; the largest uint32_t, 4294967295, has ten digits, so
        // no block number is cut off.
        char digits[11];
        std::snprintf(digits, sizeof digits, "%10u", block);
        std::memcpy(&record[Shop::kNote], digits, 10);
        blocks.push_back(block);
      }
      uint32_t recno = 0;
      ASSERT_EQ(o.Insert(record, &recno), 0u);
    }
    // A value deleted and its reference blanked: the memo file gets a free
    // area at the head of its chain.
    std::string record(Shop::kRecordLength, ' ');
    // Record 8 is read back first because the update writes a whole record; just its reference is
    // to change.
    ASSERT_EQ(KesDataGetRecord(o.dcb(), 8, record.data()), 0u);
    ASSERT_EQ(KesMemoDelete(o.dcb(), blocks[1]), 0u);
    std::memset(&record[Shop::kNote], ' ', Shop::kNoteLength);
    // Without this update record 8 would still name the freed block, and the check of the sound
    // files below would have something to report.
    ASSERT_EQ(KesDataUpdateRecord(o.dcb(), 8, record.data()), 0u);
    // The files are closed before they are checked and read, so that the images are those of a
    // finished update.
    ASSERT_EQ(o.Close(), 0u);
    std::string problems;
    ASSERT_TRUE(shop_->CheckAll(&problems)) << problems;

    sound_ = new Images;
    sound_->data = ReadWholeFile(shop_->data);
    sound_->memo = ReadWholeFile(shop_->memo);
    sound_->item = ReadWholeFile(shop_->by_item);
    Images& m = *sound_;
    // The root's node number stands at offset 8 of the index header. Its first two children serve
    // as the targets of the tree cases.
    m.root = m.Get32(m.item, 8);
    m.leaf = m.View(m.root).child(0);
    m.second_leaf = m.View(m.root).child(1);
    // If the root were itself a leaf, there would be no children to damage and the tree cases
    // would have no target.
    ASSERT_NE(m.leaf, 0u) << "the item index needs two levels";
    m.memo_record = 4;
    m.memo_block = blocks[0];
    m.other_memo_record = 12;
    m.free_block = m.Get32(m.memo, 0);
    // The value of record 8 was the one deleted, so its block must head the free chain. The chain
    // cases overwrite the link and the length at the start of that block.
    ASSERT_EQ(m.free_block, blocks[1]);
  }
  // Also right when setup stopped early: the pointers start as null, and deleting null does
  // nothing.
  static void TearDownTestSuite() {
    delete sound_;
    delete shop_;
    delete dir_;
  }

  static TempDir* dir_;
  static Shop* shop_;
  static Images* sound_;
};

TempDir* DamageTableTest::dir_ = nullptr;
Shop* DamageTableTest::shop_ = nullptr;
Images* DamageTableTest::sound_ = nullptr;

// Runs the data, memo and both index checks in turn and gathers their problems in one list. The
// return codes are dropped because the tests judge by the problems reported, and a check that
// stops on bad damage does not keep the later ones from running.
std::vector<Problem> CheckAll(const Shop& shop) {
  std::vector<Problem> problems;
  (void)KesCheckDataFile(shop.data.c_str(), Collect, &problems, nullptr, nullptr);
  (void)KesCheckMemoFile(shop.data.c_str(), Collect, &problems, nullptr, nullptr);
  for (const std::string* ix : {&shop.by_item, &shop.by_city}) {
    (void)KesCheckIx4File(shop.data.c_str(), ix->c_str(), 0, Collect, &problems, nullptr, nullptr);
  }
  return problems;
}

// Takes one case through damage, check, repair and a second check.
TEST_P(DamageTableTest, CheckNamesItRepairMendsOrLeavesItNamed) {
  const Case& c = kCases[GetParam()];
  SCOPED_TRACE(c.name);
  TempDir dir;
  const Shop shop(dir.path());
  Images m = *sound_;
  // Must come before the damage, since several locations are read from bytes the damage
  // overwrites. For the record without its key, entry 0 would afterwards give the record number of
  // entry 1.
  const uint32_t location = c.location(m);
  c.damage(m);
  WriteWholeFile(shop.data, m.data);
  if (!m.drop_memo) WriteWholeFile(shop.memo, m.memo);
  WriteWholeFile(shop.by_item, m.item);
  // No case damages the city index, so it is copied from the suite's own files. It is still
  // checked against the damaged data file, and may add problems of its own to the list.
  WriteWholeFile(shop.by_city, ReadWholeFile(shop_->by_city));

  const std::vector<Problem> found = CheckAll(shop);
  bool named = false;
  for (const Problem& p : found) {
    // Kind, where and location must agree in one and the same problem. Other problems beside it
    // are fine, because one damage can show in several ways: a replaced record number gives both a
    // surplus and a missing key.
    named |= p.kind == c.kind && p.where == c.where && p.location == location;
  }
  EXPECT_TRUE(named) << "wanted kind " << c.kind << " @" << c.where << ":" << location
                     << ", found:\n"
                     << Describe(found);

  const uint32_t repair_rc = shop.RepairAll();
  const std::vector<Problem> after = CheckAll(shop);
  if (c.mend == Mend::kRepaired) {
    EXPECT_EQ(repair_rc, 0u);
    EXPECT_TRUE(after.empty()) << "after repair:\n" << Describe(after);
    // Clean checks are not the whole demand: the mended files must also be readable as a table,
    // which the return code of the view shows.
    const Shop::View view = shop.LogicalView();
    EXPECT_EQ(view.rc, 0u);
  } else {
    bool still = false;
    // The kind alone counts here, so a problem reported at another location after the repairs
    // still satisfies the case.
    for (const Problem& p : after) still |= p.kind == c.kind;
    EXPECT_TRUE(still) << "the repairs (code " << repair_rc << ") hid a damage they do not mend:\n"
                       << Describe(after);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamageTableTest,
                         ::testing::Range<size_t>(0, sizeof kCases / sizeof kCases[0]),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // gtest accepts only letters, digits and underscores in these names:
                           // "no end-of-file byte" becomes no_end_of_file_byte.
                           std::string name;
                           for (const char* p = kCases[info.param].name; *p != 0; ++p) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can hold.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace kes::testing
