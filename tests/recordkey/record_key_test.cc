// Record-and-key operations: a data file and its indexes kept in step by
// insert, update and the list forms, with every undo path checked against
// what the files actually hold afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame/vars.h"
#include "index/verify.h"
#include "kesdb32.h"
#include "support/cache_mode.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace {

using kes::testing::FaultEnv;
using kes::testing::Op;
using kes::testing::ScopedEnv;
using kes::testing::TempDirTest;

// Read-write, deny none (deny-write when the binary runs its files in scopes).
uint32_t OpenMode() { return KES_OPEN_ACCESS_READWRITE | kes::testing::TestShareMode(); }

// Record layout of the test table: mark, NAME C(10), CITY C(8).
constexpr uint32_t kRecordLength = 19;

// Control blocks come from calloc with a size computed by macro, larger than a plain `new` of the
// type would give, so the unique_ptr must hand them to std::free and not to delete.
struct Free {
  void operator()(void* p) const { std::free(p); }
};

// Each replace swaps as many bytes as it inserts, so the image keeps its 19 bytes: mark at 0, name
// at 1 to 10, city at 11 to 18. Short values stay blank-padded and long ones are cut, so the city
// "ELSEWHERE" is stored as "ELSEWHER".
std::string Record(const std::string& name, const std::string& city, char mark = ' ') {
  std::string r(kRecordLength, ' ');
  r[0] = mark;
  r.replace(1, std::min<size_t>(10, name.size()), name.substr(0, 10));
  r.replace(11, std::min<size_t>(8, city.size()), city.substr(0, 8));
  return r;
}

FieldDescriptor Field(const char* name, char type, uint8_t length) {
  FieldDescriptor f;
  // Zeroes every descriptor member that is not set below, since the whole struct goes to
  // KesDataCreateFile.
  std::memset(&f, 0, sizeof f);
  std::strncpy(f.name, name, 10);
  f.type = static_cast<uint8_t>(type);
  f.length = length;
  return f;
}

// One open data file.
struct Table {
  std::string path;
  // On the heap, so the block keeps its address when the vector of tables grows. Tests and index
  // blocks hold raw pointers to it.
  std::unique_ptr<DataControlBlock, Free> dcb;
};

// One open index over a table.
struct Index {
  std::string path;
  std::unique_ptr<IndexControlBlock, Free> icb;
  // Borrowed pointer for the C calls; the Index keeps ownership.
  IndexControlBlock* get() const { return icb.get(); }
};

// Fixture that creates data files and indexes in a temporary directory and owns their control
// blocks until the test ends. Tests work with raw pointers from OpenTable and OpenIndex, change
// files through Insert, Update or the list calls, then compare Records and Keys with what they
// expect or let ExpectInStep derive it.
class RecordKeyTest : public TempDirTest {
 protected:
  void TearDown() override {
    // Indexes close before tables because each index block points at its table through dataFile. A
    // handle of 0, the value calloc leaves, counts as not open and is passed over.
    for (Index& i : indexes_) {
      if (i.icb && i.icb->handle != 0) {
        EXPECT_EQ(KesIx4CloseFile(i.get()), 0u);
      }
    }
    for (Table& t : tables_) {
      if (t.dcb && t.dcb->handle != 0) {
        EXPECT_EQ(KesDataCloseFile(t.dcb.get()), 0u);
      }
    }
  }

  // Creates the two-field table and opens it at once. The checks are EXPECTs, so a pointer comes
  // back even when a step failed and the test carries on with the failure recorded.
  DataControlBlock* OpenTable(const std::string& name, uint32_t open_flags = 0) {
    FieldDescriptor fields[2] = {Field("NAME", 'C', 10), Field("CITY", 'C', 8)};
    std::string path = File(name);
    EXPECT_EQ(KesDataCreateFile(0x03, 2, fields, path.c_str(), 0, nullptr), 0u);
    // KES_DCB_SIZE(2) has to agree with the two descriptors above and with fieldCount below.
    // calloc leaves the rest of the block zero, so no hook is set until a test installs one.
    Table t{path, std::unique_ptr<DataControlBlock, Free>(
                      static_cast<DataControlBlock*>(std::calloc(1, KES_DCB_SIZE(2))))};
    t.dcb->openMode = OpenMode();
    t.dcb->fieldCount = 2;
    tables_.push_back(std::move(t));
    DataControlBlock* dcb = tables_.back().dcb.get();
    // Set only after push_back, so that the name points into the string the fixture keeps and not
    // into a local that dies on return.
    dcb->fileName = tables_.back().path.c_str();
    EXPECT_EQ(KesDataOpenFile(dcb, open_flags), 0u);
    // 1 mark byte + 10 + 8 = 19. This ties the descriptors above to the layout that Record builds
    // by hand.
    EXPECT_EQ(dcb->header.recordLength, kRecordLength);
    return dcb;
  }

  // Creates an index over an open table and opens it. The table must be open first: its block is
  // passed to the create call and stays attached through dataFile, which the record-and-key calls
  // and ExpectInStep depend on.
  IndexControlBlock* OpenIndex(DataControlBlock* dcb, const std::string& name,
                               const char* expression, uint32_t key_flags = KEYTYPE_BYTES) {
    std::string path = File(name);
    // A writable copy of the expression for the create call; snprintf would cut anything beyond
    // 399 characters.
    char expr[400];
    std::snprintf(expr, sizeof expr, "%s", expression);
    EXPECT_EQ(KesIx4CreateFile(512, key_flags, 850, 1, nullptr, expr, dcb, path.c_str(), nullptr, 0,
                               nullptr),
              0u);
    Index i{path, std::unique_ptr<IndexControlBlock, Free>(
                      static_cast<IndexControlBlock*>(std::calloc(1, KES_ICB_SIZE(512))))};
    indexes_.push_back(std::move(i));
    IndexControlBlock* icb = indexes_.back().get();
    icb->dataFile = dcb;
    icb->fileName = indexes_.back().path.c_str();
    icb->openMode = OpenMode();
    // The same 512 as in KesIx4CreateFile and KES_ICB_SIZE above. The three must change together,
    // or the allocated block no longer matches the node size it declares.
    icb->header.nodeSize = 512;
    EXPECT_EQ(KesIx4OpenFile(icb, 0), 0u);
    return icb;
  }

  // Every record of the table, mark included, in record-number order.
  static std::vector<std::string> Records(DataControlBlock* dcb) {
    std::vector<std::string> out;
    // Record numbers start at 1, so record n ends up at out[n - 1]; Records(dcb)[0] in the tests
    // is record 1. The bound is the count in the open block's header, not one read back from disk.
    for (uint32_t n = 1; n <= dcb->header.recordCount; ++n) {
      std::string r(dcb->header.recordLength, '\0');
      EXPECT_EQ(KesDataGetRecord(dcb, n, r.data()), 0u);
      out.push_back(r);
    }
    return out;
  }

  // Every (key, record number) of the index in key order.
  static std::vector<std::pair<std::string, uint32_t>> Keys(IndexControlBlock* icb) {
    std::vector<std::pair<std::string, uint32_t>> out;
    std::string key(icb->header.keyLength, '\0');
    uint32_t recno = 0;
    uint32_t rc = KesIx4FirstKey(icb, key.data(), &recno);
    while (rc == 0) {
      out.emplace_back(key, recno);
      rc = KesIx4NextKey(icb, key.data(), &recno);
    }
    // Running off the end and finding no key at all are both normal ends of the walk. With any
    // other code the test fails, but the keys gathered so far are still returned.
    EXPECT_TRUE(rc == DBE_END_OF_INDEX || rc == DBE_INDEX_EMPTY) << rc;
    return out;
  }

  // The index holds exactly one key per record of its table (records the
  // filter excludes aside), each the key the record builds.
  static void ExpectInStep(IndexControlBlock* icb) {
    // Builds the expected keys from the stored records with the engine's own key builder and
    // compares them with a walk of the index. Duplicates stay in both lists, so a key entered
    // twice shows up as well as a missing or stray one.
    std::vector<std::pair<std::string, uint32_t>> want;
    DataControlBlock* dcb = icb->dataFile;
    std::vector<std::string> records = Records(dcb);
    for (uint32_t n = 1; n <= records.size(); ++n) {
      std::string key(icb->header.keyLength, '\0');
      uint32_t rc = KesFuncIx4BuildKey(icb, records[n - 1].data(), key.data());
      // A filtered record must have no key, so it adds nothing to the expected list; if the index
      // holds one for it, the comparison fails.
      if (rc == DBE_RECORD_FILTERED) continue;
      ASSERT_EQ(rc, 0u);
      want.emplace_back(key, n);
    }
    // Both sides are sorted, so the comparison covers content only and says nothing about the
    // order in which the index delivered its keys.
    std::sort(want.begin(), want.end());
    auto got = Keys(icb);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    kes::IndexCheckResult check;
    // ASSERT returns from this helper alone; the calling test continues after a fatal failure
    // here.
    ASSERT_EQ(kes::VerifyIndex(icb, &check), 0u);
    EXPECT_TRUE(check.ok()) << check.Describe();
  }

  // Runs KesIx4Insert on a private copy of the record with a key buffer of the maximum length, so
  // the caller's record cannot change. The record number goes in as 0 and whatever the call leaves
  // there is passed back, also after a failure.
  static uint32_t Insert(IndexControlBlock* icb, const std::string& record, uint32_t* status,
                         uint32_t* recno = nullptr) {
    std::string r = record;
    std::string key(IX4_MAX_KEY_LENGTH, '\0');
    uint32_t n = 0;
    uint32_t rc = KesIx4Insert(icb, key.data(), &n, r.data(), status);
    if (recno != nullptr) *recno = n;
    return rc;
  }

  // Like Insert, works on copies. `status` is read as well as written: a caller can put
  // KES_UPDATE_KEYS_ONLY in it before the call. The key buffer has the maximum length, so key_out
  // gets only the first keyLength bytes.
  static uint32_t Update(IndexControlBlock* icb, uint32_t recno, const std::string& record,
                         uint32_t* status, std::string* key_out = nullptr) {
    std::string r = record;
    std::string key(IX4_MAX_KEY_LENGTH, '\0');
    uint32_t rc = KesIx4Update(icb, key.data(), recno, r.data(), status);
    if (key_out != nullptr) *key_out = key.substr(0, icb->header.keyLength);
    return rc;
  }

  // Tables are only appended, so positions follow the order of opening: tables_[0].path is the
  // first table a test opened, and the current size gives UpdateUndoPaths a fresh file name.
  std::vector<Table> tables_;
  std::vector<Index> indexes_;
};

TEST_F(RecordKeyTest, InsertAddsRecordAndKey) {
  DataControlBlock* dcb = OpenTable("t.dbf");
  IndexControlBlock* icb = OpenIndex(dcb, "t.ix4", "NAME");
  const char* names[] = {"DELTA", "ALPHA", "CHARLIE", "BRAVO"};
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t status = 99, recno = 0;
    ASSERT_EQ(Insert(icb, Record(names[i], "X"), &status, &recno), 0u);
    // Status 3 is 1 for the record plus 2 for the key. The parts appear alone elsewhere: 1 for an
    // update that leaves the key as it was, 2 for a list element that shares its record.
    EXPECT_EQ(status, 3u);
    EXPECT_EQ(recno, i + 1);
  }
  EXPECT_EQ(dcb->header.recordCount, 4u);
  ExpectInStep(icb);

  // The indexed reads deliver the records in key order.
  std::string key(10, '\0'), record(kRecordLength, '\0');
  uint32_t recno = 0;
  std::vector<std::string> order;
  uint32_t rc = KesIx4GetFirst(icb, key.data(), &recno, record.data());
  while (rc == 0) {
    order.push_back(record.substr(1, 10));
    rc = KesIx4GetNext(icb, key.data(), &recno, record.data());
  }
  EXPECT_EQ(rc, DBE_END_OF_INDEX);
  EXPECT_EQ(order,
            (std::vector<std::string>{"ALPHA     ", "BRAVO     ", "CHARLIE   ", "DELTA     "}));
  ASSERT_EQ(KesIx4GetLast(icb, key.data(), &recno, record.data()), 0u);
  // DELTA has the highest key but was inserted first, so the last key leads to record 1. The step
  // back from there gives CHARLIE.
  EXPECT_EQ(recno, 1u);
  EXPECT_EQ(KesIx4GetPrev(icb, key.data(), &recno, record.data()), 0u);
  EXPECT_EQ(record.substr(1, 5), "CHARL");
}

// The index is on NAME alone, so the second ALPHA collides although its city differs. The refused
// insert must leave neither a record nor a second key.
TEST_F(RecordKeyTest, DuplicateKeyWithdrawsTheRecord) {
  DataControlBlock* dcb = OpenTable("t.dbf");
  IndexControlBlock* icb = OpenIndex(dcb, "t.ix4", "NAME");
  uint32_t status = 0;
  ASSERT_EQ(Insert(icb, Record("ALPHA", "ONE"), &status), 0u);
  // Brings the header on disk up to date before the file is read, so that the byte comparison
  // below starts from a settled file and any later difference comes from the refused insert.
  ASSERT_EQ(KesDataFlushHeader(dcb), 0u);
  auto before = kes::testing::ReadWholeFile(tables_[0].path);

  status = 99;
  EXPECT_EQ(Insert(icb, Record("ALPHA", "TWO"), &status), DBE_KEY_EXISTS);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(dcb->header.recordCount, 1u);
  EXPECT_EQ(kes::testing::ReadWholeFile(tables_[0].path), before);
  ExpectInStep(icb);
}

// A record the filter excludes is refused with an error; it is not stored without a key. Status 0
// and a count of 0 show that neither half remains.
TEST_F(RecordKeyTest, FilteredRecordIsWithdrawn) {
  DataControlBlock* dcb = OpenTable("t.dbf");
  IndexControlBlock* icb = OpenIndex(dcb, "t.ix4", "NAME");
  icb->recordFilter = '*';  // exclude deleted-marked records
  uint32_t status = 99;
  EXPECT_EQ(Insert(icb, Record("GONE", "X", '*'), &status), DBE_RECORD_FILTERED);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(dcb->header.recordCount, 0u);
  EXPECT_TRUE(Keys(icb).empty());
}

// Each call breaks one precondition and must return the code for it. The blocks are altered in
// place and put back after each group, so that one refusal does not hide the next.
TEST_F(RecordKeyTest, CommonChecks) {
  DataControlBlock* dcb = OpenTable("t.dbf");
  IndexControlBlock* icb = OpenIndex(dcb, "t.ix4", "NAME");
  std::string r = Record("A", "B"), key(16, '\0');
  uint32_t status = 0, recno = 1;
  EXPECT_EQ(KesIx4Insert(nullptr, key.data(), &recno, r.data(), &status), DBE_NULL_POINTER);
  EXPECT_EQ(KesIx4Insert(icb, key.data(), &recno, r.data(), nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesIx4Update(icb, nullptr, 1, r.data(), &status), DBE_NULL_POINTER);
  EXPECT_EQ(KesIx4Update(icb, key.data(), 1, nullptr, &status), DBE_NULL_POINTER);
  EXPECT_EQ(KesIx4GetFirst(nullptr, key.data(), &recno, r.data()), DBE_NULL_POINTER);

  DataControlBlock* saved = icb->dataFile;
  icb->dataFile = nullptr;
  EXPECT_EQ(KesIx4Insert(icb, key.data(), &recno, r.data(), &status), DBE_NO_DATA_FILE);
  EXPECT_EQ(KesIx4GetFirst(icb, key.data(), &recno, r.data()), DBE_NO_DATA_FILE);
  // A marker value in the place of a table pointer. It has its own error code, distinct from the
  // one for a null dataFile.
  icb->dataFile = KES_STANDALONE_INDEX;
  EXPECT_EQ(KesIx4Update(icb, key.data(), 1, r.data(), &status), DBE_STANDALONE_INDEX);
  EXPECT_EQ(KesIx4GetNext(icb, key.data(), &recno, r.data()), DBE_STANDALONE_INDEX);
  // Needed for the read-only checks below, which should fail on the flags and not on the missing
  // table.
  icb->dataFile = saved;

  icb->flags |= INDEX_READ_ONLY;
  EXPECT_EQ(KesIx4Insert(icb, key.data(), &recno, r.data(), &status), DBE_READ_ONLY);
  icb->flags &= ~INDEX_READ_ONLY;
  // The index flag was cleared first, so this refusal can only come from the data file's flag.
  // Record 1 does not exist, which means the flag is reported ahead of the missing record.
  dcb->flags |= DATA_READ_ONLY;
  EXPECT_EQ(KesIx4Update(icb, key.data(), 1, r.data(), &status), DBE_READ_ONLY);
  dcb->flags &= ~DATA_READ_ONLY;
  EXPECT_EQ(dcb->header.recordCount, 0u);
}

// Takes one index through the outcomes of a successful update: 0 when nothing changed, 1 when only
// the record was rewritten, 3 when record and key both changed, and a keys-only request that
// leaves the record alone.
TEST_F(RecordKeyTest, UpdateStatuses) {
  DataControlBlock* dcb = OpenTable("t.dbf");
  IndexControlBlock* icb = OpenIndex(dcb, "t.ix4", "NAME");
  uint32_t status = 0;
  ASSERT_EQ(Insert(icb, Record("ALPHA", "ONE"), &status), 0u);
  ASSERT_EQ(Insert(icb, Record("BRAVO", "TWO"), &status), 0u);

  {
    // An unchanged record costs no write at all: any write would fail.
    FaultEnv env;
    ScopedEnv scoped(&env);
    // Every write from the first one on would return 29, so a result of 0 already implies that
    // none was needed; the call count below confirms it.
    env.FailFrom(Op::kWrite, 1, 29);
    status = 99;
    EXPECT_EQ(Update(icb, 1, Record("ALPHA", "ONE"), &status), 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(env.Calls(Op::kWrite), 0u);
  }

  status = 99;
  EXPECT_EQ(Update(icb, 1, Record("ALPHA", "ELSEWHERE"), &status), 0u);
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(Records(dcb)[0], Record("ALPHA", "ELSEWHERE"));

  std::string key;
  status = 99;
  EXPECT_EQ(Update(icb, 2, Record("ZULU", "TWO"), &status, &key), 0u);
  EXPECT_EQ(status, 3u);
  EXPECT_EQ(key, "ZULU      ");
  ExpectInStep(icb);

  // Keys only: the key moves, the record stays as it is on disk.
  status = KES_UPDATE_KEYS_ONLY;
  // The request goes in through status and 0 comes out, although the key did move. From here the
  // index holds MIKE while record 2 still says ZULU, so ExpectInStep would fail and the keys are
  // checked directly.
  EXPECT_EQ(Update(icb, 2, Record("MIKE", "TWO"), &status, &key), 0u);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(Records(dcb)[1], Record("ZULU", "TWO"));
  auto keys = Keys(icb);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1], std::make_pair(std::string("MIKE      "), 2u));
}

// Hooks that make one step of an update fail on demand.
struct Trouble {
  bool refuse_record_write = false;      // record hook refuses the rewrite
  std::vector<std::string> refuse_keys;  // key-transform hook refuses storing these
};
// Carries the settings to the two hooks, which read it without a null check. It must be set before
// either hook is installed and stay set until both are removed.
Trouble* g_trouble = nullptr;

// Refuses only the event before a record update, so other record events pass. The 29 is expected
// to come back as the return code of the update.
uint32_t RefusingRecordHook(uint32_t event, DataControlBlock*, void*, uint32_t) {
  return (event == RECORD_EVENT_BEFORE_UPDATE && g_trouble->refuse_record_write) ? 29u : 0u;
}

uint32_t RefusingKeyHook(uint32_t op, IndexControlBlock* icb, void* buffer, uint32_t) {
  if (op != KEYTRANSFORM_ENCODE) return 0;
  // The buffer is taken as keyLength bytes with no terminator. Matching is by prefix, so "ALPHA"
  // also catches the blank-padded key "ALPHA     ".
  std::string key(static_cast<const char*>(buffer), icb->header.keyLength);
  for (const std::string& k : g_trouble->refuse_keys) {
    if (key.compare(0, k.size(), k) == 0) return 112;
  }
  return 0;
}

// Changes ALPHA to ZULU with chosen steps refused. The key moves before the record is written, so
// a refused record write leaves a key to put back. In the expected statuses 16 means the key
// change was undone and 32 that the undo failed too; 1 is added when the record write was the step
// that failed.
TEST_F(RecordKeyTest, UpdateUndoPaths) {
  struct Case {
    const char* what;
    bool refuse_write;
    std::vector<std::string> refuse_keys;
    // The code of the first failure, not of the undo. In the last case the hook answers the undo
    // with 112, yet the update must still return 29.
    uint32_t want_rc;
    uint32_t want_status;
    bool index_as_before;
  };
  const Case kCases[] = {
      {"record write fails after the key moved", true, {}, 29, 17, true},
      {"new key cannot be stored", false, {"ZULU"}, 112, 16, true},
      {"neither new nor old key can be stored", false, {"ZULU", "ALPHA"}, 112, 32, false},
      {"record write fails and the undo cannot store the old key", true, {"ALPHA"}, 29, 33, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case gets new files, named from the number opened so far (u0, u1 and so on), because
    // two of the cases leave an index without one of its keys.
    DataControlBlock* dcb = OpenTable(std::string("u") + std::to_string(tables_.size()) + ".dbf");
    IndexControlBlock* icb =
        OpenIndex(dcb, std::string("u") + std::to_string(indexes_.size()) + ".ix4", "NAME");
    uint32_t status = 0;
    ASSERT_EQ(Insert(icb, Record("ALPHA", "ONE"), &status), 0u);
    ASSERT_EQ(Insert(icb, Record("BRAVO", "TWO"), &status), 0u);
    auto keys_before = Keys(icb);

    Trouble trouble{c.refuse_write, c.refuse_keys};
    g_trouble = &trouble;
    dcb->recordHook = RefusingRecordHook;
    icb->keyTransformHook = RefusingKeyHook;
    status = 99;
    EXPECT_EQ(Update(icb, 1, Record("ZULU", "ONE"), &status), c.want_rc);
    EXPECT_EQ(status, c.want_status);
    // The hooks come off before the files are examined, so the checks do not pass through them,
    // and the global is cleared because `trouble` ends with this pass of the loop.
    dcb->recordHook = nullptr;
    icb->keyTransformHook = nullptr;
    g_trouble = nullptr;

    // The record was never rewritten.
    EXPECT_EQ(Records(dcb)[0], Record("ALPHA", "ONE"));
    if (c.index_as_before) {
      EXPECT_EQ(Keys(icb), keys_before);
      ExpectInStep(icb);
    } else {
      // The record lost its key: only BRAVO, or BRAVO and the stray ZULU.
      auto keys = Keys(icb);
      EXPECT_TRUE(std::none_of(keys.begin(), keys.end(),
                               [](const auto& k) { return k.first.rfind("ALPHA", 0) == 0; }));
    }
  }
}

TEST_F(RecordKeyTest, UpdateSurvivesEveryFailingWrite) {
  // Fail the n-th write of a key-changing update for every n until it goes
  // through; whatever the outcome, the status must tell the truth about the
  // files.
  for (uint32_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    DataControlBlock* dcb = OpenTable("s" + std::to_string(n) + ".dbf");
    IndexControlBlock* icb = OpenIndex(dcb, "s" + std::to_string(n) + ".ix4", "NAME");
    uint32_t status = 0;
    ASSERT_EQ(Insert(icb, Record("ALPHA", "ONE"), &status), 0u);
    ASSERT_EQ(Insert(icb, Record("BRAVO", "TWO"), &status), 0u);
    auto keys_before = Keys(icb);
    uint32_t rc;
    {
      // The failing environment lives only for the update; the checks after this block run without
      // injected faults.
      FaultEnv env;
      ScopedEnv scoped(&env);
      env.FailAt(Op::kWrite, n, 29);
      status = 99;
      rc = Update(icb, 1, Record("ZULU", "ONE"), &status);
    }
    // An update that makes fewer than n writes never meets the fault and succeeds. That ends the
    // loop, with each earlier write having been failed once.
    if (rc == 0) {
      EXPECT_EQ(status, 3u);
      EXPECT_EQ(Records(dcb)[0], Record("ZULU", "ONE"));
      ExpectInStep(icb);
      break;
    }
    EXPECT_EQ(rc, 29u);
    ASSERT_TRUE(status == 0 || status == 16 || status == 17 || status == 32 || status == 33)
        << status;
    // These statuses promise that the files are as they were: 0, or 16 and 17 after a completed
    // undo. With 32 or 33 the undo itself failed, so nothing is asserted about the contents.
    if (status == 0 || status == 16 || status == 17) {
      EXPECT_EQ(Records(dcb)[0], Record("ALPHA", "ONE"));
      EXPECT_EQ(Keys(icb), keys_before);
    }
    // Stops the loop if the update never succeeds, for instance because it retries without end.
    ASSERT_LT(n, 50u);
  }
}

// All eight rows have keys, since no filter is set, but only C (record 3) and F (record 6) are
// live. Reads by position must step over deleted runs in the direction of travel; an exact lookup
// does not move to a neighbour.
TEST_F(RecordKeyTest, SkipDeletedReads) {
  DataControlBlock* dcb = OpenTable("t.dbf", DATA_SKIP_DELETED);
  IndexControlBlock* icb = OpenIndex(dcb, "t.ix4", "NAME");
  // Key order A..H; deleted runs at the start (A, B), middle (D, E), end (G, H).
  const std::pair<const char*, char> rows[] = {{"E", '*'}, {"A", '*'}, {"C", ' '}, {"H", '*'},
                                               {"B", '*'}, {"F", ' '}, {"D", '*'}, {"G", '*'}};
  for (const auto& [name, mark] : rows) {
    uint32_t status = 0;
    ASSERT_EQ(Insert(icb, Record(name, "X", mark), &status), 0u);
  }
  std::string key(10, '\0'), record(kRecordLength, '\0');
  uint32_t recno = 0;
  ASSERT_EQ(KesIx4GetFirst(icb, key.data(), &recno, record.data()), 0u);
  EXPECT_EQ(record[1], 'C');
  ASSERT_EQ(KesIx4GetNext(icb, key.data(), &recno, record.data()), 0u);
  // From C the read passes D and E. The next call passes G and H, finds nothing live and reports
  // the end of the index.
  EXPECT_EQ(record[1], 'F');
  EXPECT_EQ(KesIx4GetNext(icb, key.data(), &recno, record.data()), DBE_END_OF_INDEX);

  ASSERT_EQ(KesIx4GetLast(icb, key.data(), &recno, record.data()), 0u);
  EXPECT_EQ(record[1], 'F');
  ASSERT_EQ(KesIx4GetPrev(icb, key.data(), &recno, record.data()), 0u);
  EXPECT_EQ(record[1], 'C');
  EXPECT_EQ(KesIx4GetPrev(icb, key.data(), &recno, record.data()), DBE_TOP_OF_INDEX);

  std::string probe = "D         ";
  recno = 0;
  EXPECT_EQ(KesIx4GetEqual(icb, probe.data(), &recno, record.data()), DBE_KEY_NOT_FOUND);
  // D was the seventh row inserted. The lookup reports not found and still fills in the number and
  // the image, so a caller must go by the return code.
  EXPECT_EQ(recno, 7u);  // the buffers hold the deleted record
  EXPECT_EQ(record, Record("D", "X", '*'));

  probe = "D         ";
  // Starts at D, which is deleted, and goes up past E to F. The lesser form below starts at E and
  // goes down past D to C.
  ASSERT_EQ(KesIx4GetEqualOrGreater(icb, probe.data(), &recno, record.data()), 0u);
  EXPECT_EQ(record[1], 'F');
  probe = "E         ";
  ASSERT_EQ(KesIx4GetEqualOrLesser(icb, probe.data(), &recno, record.data()), 0u);
  EXPECT_EQ(record[1], 'C');

  // Without the option every record is delivered.
  dcb->flags &= ~DATA_SKIP_DELETED;
  ASSERT_EQ(KesIx4GetFirst(icb, key.data(), &recno, record.data()), 0u);
  EXPECT_EQ(record[1], 'A');
}

// --- Lists -------------------------------------------------------------------

struct Element {
  // Link points the pack at this element's own strings, so the vector must not be resized between
  // Link and the list call.
  std::string record;
  std::string key = std::string(IX4_MAX_KEY_LENGTH, '\0');
  AccessPack pack{};
};

// Links elements into a list; the last one gets `end`.
void Link(std::vector<Element>& list, IndexControlBlock* const* indexes, AccessPack* end) {
  // Clears record numbers and flags each time, so a test sets PACK_SHARES_RECORD or a record
  // number after linking, never before. `end` is nullptr for an ordinary list, or KES_LIST_END for
  // one that must be rolled back.
  for (size_t i = 0; i < list.size(); ++i) {
    AccessPack& p = list[i].pack;
    p.index = indexes[i];
    p.keyBuffer = list[i].key.data();
    p.recordBuffer = list[i].record.data();
    p.recordNumber = 0;
    p.packFlags = 0;
    p.next = i + 1 < list.size() ? &list[i + 1].pack : end;
  }
}

TEST_F(RecordKeyTest, InsertListWithSharedRecord) {
  DataControlBlock* dcb = OpenTable("t.dbf");
  IndexControlBlock* by_name = OpenIndex(dcb, "name.ix4", "NAME");
  IndexControlBlock* by_city = OpenIndex(dcb, "city.ix4", "CITY");
  std::vector<Element> list(2);
  list[0].record = list[1].record = Record("ALPHA", "PARIS");
  IndexControlBlock* idx[] = {by_name, by_city};
  Link(list, idx, nullptr);
  list[1].pack.packFlags = PACK_SHARES_RECORD;
  uint32_t failing = 99;
  ASSERT_EQ(KesIx4InsertEx(&list[0].pack, &failing), 0u);
  EXPECT_EQ(failing, 0u);
  EXPECT_EQ(list[0].pack.status, 3u);
  // The sharing element adds only a key, hence 2 and not 3; the record counts for the first
  // element. Both end up with the same record number.
  EXPECT_EQ(list[1].pack.status, 2u);
  EXPECT_EQ(list[0].pack.recordNumber, 1u);
  EXPECT_EQ(list[1].pack.recordNumber, 1u);
  // Link does not set prev, so this back link was filled in by the call.
  EXPECT_EQ(list[1].pack.prev, &list[0].pack);
  EXPECT_EQ(dcb->header.recordCount, 1u);
  ExpectInStep(by_name);
  ExpectInStep(by_city);

  // A sharing element that names its own record: 8514 at position 2, and the
  // first element's record and key are taken back.
  list[0].record = list[1].record = Record("BRAVO", "ROME");
  list[1].pack.recordNumber = 5;
  EXPECT_EQ(KesIx4InsertEx(&list[0].pack, &failing), DBE_RECORD_NUMBER_ZERO);
  // Positions count from 1, and 0 after a success means that no element failed.
  EXPECT_EQ(failing, 2u);
  EXPECT_EQ(list[0].pack.status, 0u);
  EXPECT_EQ(dcb->header.recordCount, 1u);
  ExpectInStep(by_name);
  ExpectInStep(by_city);
}

// Three indexes over two data files; a failure at each position undoes every
// element before it, leaving every file as it was.
TEST_F(RecordKeyTest, InsertListFailureAtEveryPositionUndoesAll) {
  DataControlBlock* people = OpenTable("people.dbf");
  DataControlBlock* places = OpenTable("places.dbf");
  IndexControlBlock* idx[] = {OpenIndex(people, "p_name.ix4", "NAME"),
                              OpenIndex(people, "p_city.ix4", "CITY"),
                              OpenIndex(places, "c_name.ix4", "NAME")};
  uint32_t status = 0;
  // Seed a key in each index that the list below will collide with.
  ASSERT_EQ(Insert(idx[0], Record("TAKEN", "SEED"), &status), 0u);
  ASSERT_EQ(Insert(idx[2], Record("TAKEN", "SEED"), &status), 0u);
  // 1..3: the element at that position fails; 4: the list ends with the end
  // mark; 5: the element with the end mark fails its key (the mark decides
  // the code).
  for (uint32_t fail_at = 1; fail_at <= 5; ++fail_at) {
    SCOPED_TRACE(fail_at);
    // Headers are flushed before the files are read, here and again after the call, so both images
    // include the current header. Each round must restore everything, which lets the next one
    // reuse the same files.
    ASSERT_EQ(KesDataFlushHeader(people), 0u);
    ASSERT_EQ(KesDataFlushHeader(places), 0u);
    auto people_before = kes::testing::ReadWholeFile(tables_[0].path);
    auto places_before = kes::testing::ReadWholeFile(tables_[1].path);
    std::vector<std::vector<std::pair<std::string, uint32_t>>> keys_before;
    for (IndexControlBlock* i : idx) keys_before.push_back(Keys(i));

    std::vector<Element> list(3);
    list[0].record = list[1].record = Record(fail_at == 1 ? "TAKEN" : "NEW", "LYON");
    list[2].record = Record(fail_at == 3 || fail_at == 5 ? "TAKEN" : "NEWPLACE", "X");
    Link(list, idx, fail_at >= 4 ? KES_LIST_END : nullptr);
    list[1].pack.packFlags = PACK_SHARES_RECORD;
    if (fail_at == 2) list[1].pack.recordNumber = 7;  // 8514
    uint32_t failing = 0;
    uint32_t rc = KesIx4InsertEx(&list[0].pack, &failing);
    // Entry 0 is a filler so that fail_at, which starts at 1, can be the subscript.
    const uint32_t want_rc[] = {0,
                                DBE_KEY_EXISTS,
                                DBE_RECORD_NUMBER_ZERO,
                                DBE_KEY_EXISTS,
                                DBE_LIST_END_MARK,
                                DBE_LIST_END_MARK};
    EXPECT_EQ(rc, want_rc[fail_at]);
    // For rounds 4 and 5 the position is that of the last element, 3, since that is the one
    // carrying the end mark.
    EXPECT_EQ(failing, fail_at >= 4 ? 3u : fail_at);
    for (const Element& e : list) EXPECT_EQ(e.pack.status, 0u);

    ASSERT_EQ(KesDataFlushHeader(people), 0u);
    ASSERT_EQ(KesDataFlushHeader(places), 0u);
    EXPECT_EQ(kes::testing::ReadWholeFile(tables_[0].path), people_before);
    EXPECT_EQ(kes::testing::ReadWholeFile(tables_[1].path), places_before);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Keys(idx[i]), keys_before[i]);
  }
}

// Arguments and flags of the whole list are checked before anything is written: a null key buffer
// in the second element must also keep the first from being inserted, as the record count of 0 at
// the end shows.
TEST_F(RecordKeyTest, InsertListChecksBeforeChanging) {
  DataControlBlock* dcb = OpenTable("t.dbf");
  IndexControlBlock* icb = OpenIndex(dcb, "t.ix4", "NAME");
  std::vector<Element> list(2);
  list[0].record = list[1].record = Record("A", "B");
  IndexControlBlock* idx[] = {icb, icb};
  uint32_t failing = 0;
  EXPECT_EQ(KesIx4InsertEx(nullptr, &failing), DBE_NULL_POINTER);
  Link(list, idx, nullptr);
  EXPECT_EQ(KesIx4InsertEx(&list[0].pack, nullptr), DBE_NULL_POINTER);
  list[1].pack.keyBuffer = nullptr;
  EXPECT_EQ(KesIx4InsertEx(&list[0].pack, &failing), DBE_NULL_POINTER);
  EXPECT_EQ(failing, 2u);
  Link(list, idx, nullptr);
  icb->flags |= INDEX_READ_ONLY;
  EXPECT_EQ(KesIx4InsertEx(&list[0].pack, &failing), DBE_READ_ONLY);
  EXPECT_EQ(failing, 1u);
  icb->flags &= ~INDEX_READ_ONLY;
  EXPECT_EQ(dcb->header.recordCount, 0u);
}

TEST_F(RecordKeyTest, UpdateListSharedRecordAndUndo) {
  DataControlBlock* dcb = OpenTable("t.dbf");
  IndexControlBlock* by_name = OpenIndex(dcb, "name.ix4", "NAME");
  IndexControlBlock* by_city = OpenIndex(dcb, "city.ix4", "CITY");
  std::vector<Element> seed(2);
  seed[0].record = seed[1].record = Record("ALPHA", "PARIS");
  IndexControlBlock* idx[] = {by_name, by_city};
  Link(seed, idx, nullptr);
  seed[1].pack.packFlags = PACK_SHARES_RECORD;
  uint32_t failing = 0;
  ASSERT_EQ(KesIx4InsertEx(&seed[0].pack, &failing), 0u);

  // Both keys change: statuses 3 and 2.
  std::vector<Element> list(2);
  list[0].record = list[1].record = Record("BRAVO", "ROME");
  Link(list, idx, nullptr);
  // In an update the sharing element names the record too, unlike in an insert, where it must
  // leave the number 0. Link has just cleared both numbers.
  list[0].pack.recordNumber = list[1].pack.recordNumber = 1;
  list[1].pack.packFlags = PACK_SHARES_RECORD;
  ASSERT_EQ(KesIx4UpdateEx(&list[0].pack, &failing, 0), 0u);
  EXPECT_EQ(list[0].pack.status, 3u);
  EXPECT_EQ(list[1].pack.status, 2u);
  EXPECT_EQ(Records(dcb)[0], Record("BRAVO", "ROME"));
  ExpectInStep(by_name);
  ExpectInStep(by_city);

  // The end mark: everything is done, then undone, newest first.
  list[0].record = list[1].record = Record("CHARLIE", "OSLO");
  // Points the packs at the new strings and closes the list with the end mark, which makes the
  // call take back its own work even though each step succeeds.
  Link(list, idx, KES_LIST_END);
  list[0].pack.recordNumber = list[1].pack.recordNumber = 1;
  list[1].pack.packFlags = PACK_SHARES_RECORD;
  EXPECT_EQ(KesIx4UpdateEx(&list[0].pack, &failing, 0), DBE_LIST_END_MARK);
  EXPECT_EQ(failing, 2u);
  EXPECT_EQ(list[0].pack.status, 0u);
  EXPECT_EQ(list[1].pack.status, 0u);
  EXPECT_EQ(Records(dcb)[0], Record("BRAVO", "ROME"));
  ExpectInStep(by_name);
  ExpectInStep(by_city);
}

TEST_F(RecordKeyTest, UpdateListChecks) {
  DataControlBlock* dcb = OpenTable("t.dbf");
  IndexControlBlock* icb = OpenIndex(dcb, "t.ix4", "NAME");
  uint32_t status = 0;
  ASSERT_EQ(Insert(icb, Record("A", "B"), &status), 0u);
  std::vector<Element> list(2);
  list[0].record = list[1].record = Record("Z", "B");
  IndexControlBlock* idx[] = {icb, icb};
  uint32_t failing = 0;

  Link(list, idx, nullptr);
  // The first element has none before it whose record it could share.
  list[0].pack.packFlags = PACK_SHARES_RECORD;
  EXPECT_EQ(KesIx4UpdateEx(&list[0].pack, &failing, 0), DBE_FIRST_ELEMENT_NO_RECORD);
  EXPECT_EQ(failing, 1u);

  Link(list, idx, nullptr);
  list[0].pack.recordNumber = 1;  // second element: record number 0
  EXPECT_EQ(KesIx4UpdateEx(&list[0].pack, &failing, 0), DBE_RECORD_NUMBER_ZERO);
  EXPECT_EQ(failing, 2u);

  list[1].pack.recordNumber = 1;
  // An image takes 19 bytes, so the first fits under 20 but two need 38; the refusal therefore
  // names position 2.
  uint32_t old = 20;  // room for one record image, not two
  ASSERT_EQ(KesSetVar(&old, VAR_ALLOC_LIMIT), 0u);
  EXPECT_EQ(KesIx4UpdateEx(&list[0].pack, &failing, 0), DBE_UPDATE_TOO_LARGE);
  EXPECT_EQ(failing, 2u);
  // Puts the limit back. This relies on the first KesSetVar having left the previous value in
  // `old`.
  ASSERT_EQ(KesSetVar(&old, VAR_ALLOC_LIMIT), 0u);

  uint16_t saved_length = dcb->header.recordLength;
  // With a length of 0 there is nothing to rewrite. The real length has to return before Records
  // runs, which sizes its buffers from it.
  dcb->header.recordLength = 0;
  EXPECT_EQ(KesIx4UpdateEx(&list[0].pack, &failing, 0), DBE_NOTHING_TO_UPDATE);
  dcb->header.recordLength = saved_length;
  EXPECT_EQ(Records(dcb)[0], Record("A", "B"));
  ExpectInStep(icb);
}

// An update list whose third element fails: the first two are put back.
TEST_F(RecordKeyTest, UpdateListFailureUndoesEarlierElements) {
  DataControlBlock* dcb = OpenTable("t.dbf");
  IndexControlBlock* icb = OpenIndex(dcb, "t.ix4", "NAME");
  uint32_t status = 0;
  for (const char* n : {"A", "B", "C", "TAKEN"}) {
    ASSERT_EQ(Insert(icb, Record(n, "X"), &status), 0u);
  }
  auto records_before = Records(dcb);
  auto keys_before = Keys(icb);
  std::vector<Element> list(3);
  // The three elements differ on purpose: the first changes key and record, the second only the
  // record, since NAME stays B, and the third tries to move C onto the existing key TAKEN.
  list[0].record = Record("AA", "X");
  list[1].record = Record("B", "CHANGED");
  list[2].record = Record("TAKEN", "X");  // collides with record 4's key
  IndexControlBlock* idx[] = {icb, icb, icb};
  Link(list, idx, nullptr);
  for (uint32_t i = 0; i < 3; ++i) list[i].pack.recordNumber = i + 1;
  uint32_t failing = 0;
  EXPECT_EQ(KesIx4UpdateEx(&list[0].pack, &failing, 0), DBE_KEY_EXISTS);
  EXPECT_EQ(failing, 3u);
  // Elements undone because a later one failed go back to 0, while the failing element keeps 16
  // for its own reversed key change. A failed insert list, by contrast, leaves 0 everywhere.
  EXPECT_EQ(list[0].pack.status, 0u);
  EXPECT_EQ(list[1].pack.status, 0u);
  EXPECT_EQ(list[2].pack.status, 16u);  // its own change, already undone
  EXPECT_EQ(Records(dcb), records_before);
  EXPECT_EQ(Keys(icb), keys_before);
}

}  // namespace
