// A rebuilt index against one built by inserting every record's key one by
// one: the same keys in the same order, a sound tree, and a tree the B-tree
// manager keeps working on (searches, walks, deletions, insertions).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/verify.h"
#include "reindex/reindex_fixture.h"

namespace kes::testing {
namespace {

using KeyEntry = std::pair<std::vector<uint8_t>, uint32_t>;

// One row of kVariants. The same row feeds NewRecord and MakeIndex, so the records and the index
// agree on filtering.
struct Variant {
  const char* what;
  uint32_t key_flags;
  const char* expression;
  // Makes NewRecord draw again until NAME is new. In kVariants it is set just where
  // KEYFLAG_RECNO_ORDER is absent.
  bool unique_names;
  bool filter;        // exclude records tagged '*'
  // Must stay within 1 to 26: it is a divisor in NewRecord, and larger values would run past 'z'.
  uint32_t distinct;  // values of CODE
};

// NAME C(12), CODE C(2), AMT N(8), NOTE C(20): 43-byte records.
class EquivalenceTest : public TempDirTest {
 protected:
  void SetUp() override { ResetVarsForTesting(); }
  // Also called by the test at the start of each variant, so it must cope with nothing being open.
  // Indexes are closed before the data file because their blocks point to dcb_.
  void TearDown() override {
    for (auto& icb : icbs_) (void)KesIx4CloseFile(Icb(icb));
    if (dcb_ != nullptr) (void)KesDataCloseFile(dcb_);
    ResetVarsForTesting();
  }

  // The storage is made of 64-bit words so that the variable-sized control block placed in it is
  // aligned.
  static IndexControlBlock* Icb(std::vector<uint64_t>& storage) {
    return reinterpret_cast<IndexControlBlock*>(storage.data());
  }

  void MakeData(const Variant& v, std::mt19937& rng, uint32_t count) {
    FieldDescriptor fields[4] = {};
    // The widths add up to 42; the tag byte in front makes the 43-byte record, and NewRecord must
    // emit the fields in this same order.
    const struct {
      const char* name;
      char type;
      uint8_t length;
    } kFields[] = {{"NAME", 'C', 12}, {"CODE", 'C', 2}, {"AMT", 'N', 8}, {"NOTE", 'C', 20}};
    for (int i = 0; i < 4; ++i) {
      std::strcpy(fields[i].name, kFields[i].name);
      fields[i].type = static_cast<uint8_t>(kFields[i].type);
      fields[i].length = kFields[i].length;
    }
    // The round number gives every variant its own files; MakeIndex puts the same number before
    // its index names.
    data_name_ = File("eq" + std::to_string(++round_) + ".dbf");
    ASSERT_EQ(KesDataCreateFile(0x03, 4, fields, data_name_.c_str(), 0, nullptr), 0u);
    // Dividing by 8 rounds down, so the extra word makes sure the block fits whatever the
    // remainder.
    dcb_storage_.assign(KES_DCB_SIZE(4) / 8 + 1, 0);
    dcb_ = reinterpret_cast<DataControlBlock*>(dcb_storage_.data());
    dcb_->fieldCount = 4;
    dcb_->fileName = data_name_.c_str();
    dcb_->openMode = 0x42;
    ASSERT_EQ(KesDataOpenFile(dcb_, 0), 0u);
    std::set<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
      std::string record = NewRecord(v, rng, &names);
      uint32_t number = 0;
      ASSERT_EQ(KesDataAddRecord(dcb_, record.data(), &number), 0u);
    }
    ASSERT_EQ(KesDataFlushHeader(dcb_), 0u);
  }

  // Builds the record as tag, NAME, CODE, AMT, NOTE. Without unique_names the loop condition stops
  // at its first half, so names is neither read nor filled.
  static std::string NewRecord(const Variant& v, std::mt19937& rng, std::set<std::string>* names) {
    std::string name;
    do {
      name = RandomKey(rng, 12);
      if (rng() % 2) name[1] = static_cast<char>(std::tolower(name[1]));
    } while (v.unique_names && !names->insert(name).second);
    // Both characters are the same letter, and the first may then become upper case. With distinct
    // = 4 this gives eight codes, "aa", "Aa" up to "dd", "Dd", so 6000 records share each code
    // about 750 times.
    std::string code(2, static_cast<char>('a' + rng() % v.distinct));
    if (rng() % 2) code[0] = static_cast<char>(std::toupper(code[0]));
    char amount[16];
    // The range is -1000 to 999, right-aligned in eight characters: a draw of 963 becomes -37,
    // written as five spaces and "-37".
    std::snprintf(amount, sizeof amount, "%8d", static_cast<int>(rng() % 2000) - 1000);
    const char tag = v.filter && rng() % 5 == 0 ? '*' : ' ';
    return std::string(1, tag) + name + code + amount + std::string(20, '.');
  }

  // Needs the data file opened by MakeData, since both the create call and the control block refer
  // to dcb_.
  IndexControlBlock* MakeIndex(const Variant& v, const std::string& name) {
    const std::string path = File(std::to_string(round_) + name);
    names_.push_back(path);
    uint8_t collate[256];
    // Lower-case letters get the weight of their capitals, so "aa" and "Aa" rank equal under this
    // table.
    for (int b = 0; b < 256; ++b) collate[b] = static_cast<uint8_t>(std::toupper(b));
    std::vector<char> expression(v.expression, v.expression + std::strlen(v.expression) + 1);
    EXPECT_EQ(KesIx4CreateFile(1024, v.key_flags, 850, 1, collate, expression.data(), dcb_,
                               path.c_str(), nullptr, 0, nullptr),
              0u);
    // Growing icbs_ moves the inner vectors but not their heap buffers, so control block pointers
    // returned earlier stay valid.
    icbs_.emplace_back(KES_ICB_SIZE(1024) / 8 + 1, 0);
    IndexControlBlock* icb = Icb(icbs_.back());
    icb->dataFile = dcb_;
    icb->fileName = names_.back().c_str();
    icb->openMode = 0x42;
    icb->header.nodeSize = 1024;
    if (v.filter) icb->recordFilter = '*';
    EXPECT_EQ(KesIx4OpenFile(icb, 0), 0u);
    return icb;
  }

  // Every record's key stored one by one, filtered records left out.
  void InsertEachRecord(IndexControlBlock* icb) {
    std::vector<uint8_t> record(dcb_->header.recordLength);
    std::vector<uint8_t> key(icb->header.keyLength);
    // Record numbers start at 1, so the count itself is the last valid number.
    for (uint32_t n = 1; n <= dcb_->header.recordCount; ++n) {
      ASSERT_EQ(KesDataGetRecord(dcb_, n, record.data()), 0u);
      icb->reindexMarker = 0;
      const uint32_t rc = KesFuncIx4BuildKey(icb, record.data(), key.data());
      if (rc == DBE_RECORD_FILTERED) continue;
      ASSERT_EQ(rc, 0u);
      ASSERT_EQ(KesIx4StoreKey(icb, key.data(), n), 0u) << n;
    }
    ASSERT_EQ(KesIx4FlushHeader(icb), 0u);
  }

  static std::vector<KeyEntry> Walk(IndexControlBlock* icb) {
    std::vector<KeyEntry> out;
    // One byte longer than the key; that last byte is cut off again when the entry is saved.
    std::vector<uint8_t> key(icb->header.keyLength + 1);
    uint32_t rec = 0;
    uint32_t rc = KesIx4FirstKey(icb, key.data(), &rec);
    while (rc == 0) {
      out.emplace_back(std::vector<uint8_t>(key.begin(), key.end() - 1), rec);
      rc = KesIx4NextKey(icb, key.data(), &rec);
    }
    // An empty index is an accepted end only if no entry was read; any other code means the walk
    // broke off.
    EXPECT_TRUE(rc == DBE_END_OF_INDEX || (rc == DBE_INDEX_EMPTY && out.empty())) << rc;
    return out;
  }

  // The rebuilt index passes the verifier; the nodes the rebuild dissolved
  // count as dead space, not as breaches.
  static void ExpectSound(IndexControlBlock* icb, const std::string&) {
    IndexCheckResult check;
    ASSERT_EQ(VerifyIndex(icb, &check), 0u);
    EXPECT_TRUE(check.ok()) << check.Describe();
  }

  std::vector<uint64_t> dcb_storage_;
  DataControlBlock* dcb_ = nullptr;
  std::string data_name_;
  std::vector<std::vector<uint64_t>> icbs_;
  std::vector<std::string> names_;
  int round_ = 0;
};

const Variant kVariants[] = {
    {"unique names", KEYTYPE_BYTES, "NAME", true, false, 26},
    {"unique names, filtered", KEYTYPE_BYTES, "NAME", true, true, 26},
    {"many equal codes", KEYTYPE_BYTES | KEYFLAG_RECNO_ORDER, "CODE", false, false, 4},
    {"collated and descending", KEYTYPE_COLLATED | KEYFLAG_RECNO_ORDER, "UPPER(CODE)+DESCEND(NAME)",
     false, true, 6},
    {"typed with a number", KEYTYPE_TYPED | KEYFLAG_RECNO_ORDER, "CODE+DESCEND(AMT)", false, false,
     3},
};

TEST_F(EquivalenceTest, RebuildEqualsOneByOneInsertion) {
  // A new seed on every run, put in the trace so that a failing run can be repeated.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.what);
    TearDown();
    icbs_.clear();
    names_.clear();
    dcb_ = nullptr;
    // The control blocks keep c_str() pointers into names_. Without the reserve, adding the second
    // name could reallocate the vector and leave the first block's pointer dangling.
    names_.reserve(2);
    std::mt19937 rng(seed);
    MakeData(v, rng, 6000);
    IndexControlBlock* rebuilt = MakeIndex(v, std::string("rebuilt.ix4"));
    IndexControlBlock* inserted = MakeIndex(v, std::string("inserted.ix4"));
    rebuilt->reindexMaxBuffer = 16384;  // runs of a few hundred keys
    char key_out[200];
    uint32_t record_out = 0;
    const std::string work = File("work.tmp");
    ASSERT_EQ(KesFuncIx4Reindex(rebuilt, work.c_str(), 0, key_out, &record_out), 0u);
    InsertEachRecord(inserted);
    const std::vector<KeyEntry> want = Walk(inserted);
    ASSERT_EQ(Walk(rebuilt), want);
    // Guards against two short walks agreeing by chance. Filtering drops about a fifth of 6000
    // records, leaving roughly 4800.
    ASSERT_GT(want.size(), 1000u);
    ExpectSound(rebuilt, names_[0]);

    // Every key is found again.
    for (size_t i = 0; i < want.size(); i += 7) {
      std::vector<uint8_t> key = want[i].first;
      key.push_back(0);
      uint32_t rec = 0;
      ASSERT_EQ(KesIx4EqualKey(rebuilt, key.data(), &rec), 0u) << i;
      // Found under the index's order (collated bytes may differ).
      EXPECT_EQ(KesFuncIx4SortCmp(rebuilt, key.data(), want[i].first.data(), nullptr, 0), 0);
    }
    // The same deletions and insertions on both trees keep them equal.
    for (size_t i = 0; i < want.size(); i += 3) {
      for (IndexControlBlock* icb : {rebuilt, inserted}) {
        // The record number picks out one entry among equal keys. The list was copied before the
        // deletions, so its positions do not shift.
        ASSERT_EQ(KesIx4DeleteKey(icb, want[i].first.data(), want[i].second), 0u) << i;
      }
    }
    std::set<std::string> none;
    Variant unique_free = v;
    // New names may now repeat, so a store can be refused as a duplicate; both trees must then
    // give the same answer.
    unique_free.unique_names = false;
    for (uint32_t n = 0; n < 2000; ++n) {
      const std::string record = NewRecord(unique_free, rng, &none);
      std::vector<uint8_t> key(rebuilt->header.keyLength);
      rebuilt->reindexMarker = 0;
      const uint32_t rc = KesFuncIx4BuildKey(rebuilt, const_cast<char*>(record.data()), key.data());
      if (rc == DBE_RECORD_FILTERED) continue;
      ASSERT_EQ(rc, 0u);
      // Numbers from 100000 up cannot collide with records 1 to 6000 already in the trees.
      const uint32_t a = KesIx4StoreKey(rebuilt, key.data(), 100000 + n);
      const uint32_t b = KesIx4StoreKey(inserted, key.data(), 100000 + n);
      ASSERT_EQ(a, b);
      ASSERT_TRUE(a == 0 || a == DBE_KEY_EXISTS) << a;
    }
    ASSERT_EQ(KesIx4FlushHeader(rebuilt), 0u);
    ASSERT_EQ(KesIx4FlushHeader(inserted), 0u);
    EXPECT_EQ(Walk(rebuilt), Walk(inserted));
    ExpectSound(rebuilt, names_[0]);
  }
}

}  // namespace
}  // namespace kes::testing
