// A C++ exception thrown below an export comes back as a return code: the
// platform throws std::bad_alloc or std::runtime_error once, on the next
// call of one kind, in the middle of an operation of each family (data,
// record, memo, index, rebuild, lock). The export answers with the code,
// the process goes on, and once the platform behaves again the files open,
// read whole and pass their checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "kesdb32.h"
#include "support/fault_env.h"
#include "support/shop_table.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

enum class Call { kOpen, kRead, kWrite, kLock };

// Throws once, on the next call of the armed kind.
class ThrowingEnv : public EnvWrapper {
 public:
  ThrowingEnv() : EnvWrapper(PosixEnv()) {}

  void ThrowOnNext(Call call, bool bad_alloc) {
    armed_ = true;
    call_ = call;
    bad_alloc_ = bad_alloc;
    thrown_ = false;
  }
  bool thrown() const { return thrown_; }

  Rc OpenFile(const char* p, uint32_t m, uint32_t* h) override {
    MaybeThrow(Call::kOpen);
    return EnvWrapper::OpenFile(p, m, h);
  }
  Rc ReadFile(uint32_t h, uint32_t* c, void* b) override {
    MaybeThrow(Call::kRead);
    return EnvWrapper::ReadFile(h, c, b);
  }
  Rc ReadAt(uint32_t h, uint32_t o, uint32_t* c, void* b) override {
    MaybeThrow(Call::kRead);
    return EnvWrapper::ReadAt(h, o, c, b);
  }
  Rc WriteFile(uint32_t h, uint32_t* c, const void* b) override {
    MaybeThrow(Call::kWrite);
    return EnvWrapper::WriteFile(h, c, b);
  }
  Rc WriteAt(uint32_t h, uint32_t o, uint32_t* c, const void* b) override {
    MaybeThrow(Call::kWrite);
    return EnvWrapper::WriteAt(h, o, c, b);
  }
  Rc LockFile(uint32_t h, uint32_t f, uint32_t* o, uint32_t* l, uint32_t t) override {
    MaybeThrow(Call::kLock);
    return EnvWrapper::LockFile(h, f, o, l, t);
  }

 private:
  void MaybeThrow(Call call) {
    if (!armed_ || call != call_) return;
    armed_ = false;
    thrown_ = true;
    if (bad_alloc_) throw std::bad_alloc();
    throw std::runtime_error("the platform failed in a way it has no code for");
  }

  bool armed_ = false;
  Call call_ = Call::kOpen;
  bool bad_alloc_ = false;
  bool thrown_ = false;
};

constexpr uint32_t kRecords = 40;

// The record number of the one record with a memo value.
constexpr uint32_t kNoted = 3;

struct Case {
  const char* name;
  Call call;
  // `note` is the memo block of record kNoted.
  uint32_t (*run)(const Shop& s, Shop::Open& o, uint32_t note);
};

const Case kCases[] = {
    {"data_open", Call::kOpen,
     [](const Shop& s, Shop::Open&, uint32_t) {
       Shop::Open again(s, false);
       return again.rc;
     }},
    {"get_record", Call::kRead,
     [](const Shop&, Shop::Open& o, uint32_t) {
       std::string record(Shop::kRecordLength, ' ');
       return KesDataGetRecord(o.dcb(), kRecords, record.data());
     }},
    {"add_record", Call::kWrite,
     [](const Shop&, Shop::Open& o, uint32_t) {
       std::string record = Shop::Record(900);
       uint32_t recno = 0;
       return KesDataAddRecord(o.dcb(), record.data(), &recno);
     }},
    {"memo_get", Call::kRead,
     [](const Shop&, Shop::Open& o, uint32_t note) {
       char value[64];
       uint32_t count = sizeof value;
       return KesMemoGet(o.dcb(), note, 0, &count, value);
     }},
    {"index_insert_read", Call::kRead,
     [](const Shop&, Shop::Open& o, uint32_t) { return o.Insert(Shop::Record(901), nullptr); }},
    {"index_insert_write", Call::kWrite,
     [](const Shop&, Shop::Open& o, uint32_t) { return o.Insert(Shop::Record(902), nullptr); }},
    {"reindex", Call::kWrite,
     [](const Shop& s, Shop::Open& o, uint32_t) {
       char key[IX4_MAX_KEY_LENGTH];
       uint32_t recno = 0;
       const std::string work = s.by_city + ".work";
       return KesFuncIx4Reindex(o.icb(1), work.c_str(), 60, key, &recno);
     }},
    {"lock_record", Call::kLock,
     [](const Shop&, Shop::Open& o, uint32_t) {
       const uint32_t rc = KesLockDataRecord(o.dcb(), 0, 5, 2, 0);
       if (rc == 0) (void)KesUnlockDataRecord(o.dcb(), 5, 2);
       return rc;
     }},
    {"lock_index", Call::kLock,
     [](const Shop&, Shop::Open& o, uint32_t) {
       const uint32_t rc = KesLockIx4File(o.icb(0), 0, 0);
       if (rc == 0) (void)KesUnlockIx4File(o.icb(0));
       return rc;
     }},
};

class ExceptionGuardTest : public TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(shop_.CreateFiles(), 0u);
    Shop::Open o(shop_);
    ASSERT_EQ(o.rc, 0u);
    for (uint32_t n = 1; n <= kRecords; ++n) ASSERT_EQ(o.Insert(Shop::Record(n), nullptr), 0u);
    const std::string value = "a note kept beside the record";
    ASSERT_EQ(KesMemoAdd(o.dcb(), static_cast<uint32_t>(value.size()),
                         static_cast<uint32_t>(value.size()), value.data(), &note_, 0),
              0u);
    std::string record = Shop::Record(kNoted);
    const std::string note = std::to_string(note_);
    record.replace(Shop::kNote + Shop::kNoteLength - note.size(), note.size(), note);
    ASSERT_EQ(KesDataUpdateRecord(o.dcb(), kNoted, record.data()), 0u);
    ASSERT_EQ(KesMemoFlushHeader(o.dcb()), 0u);
    ASSERT_EQ(o.Close(), 0u);
  }

  Shop shop_{dir_.path()};
  uint32_t note_ = 0;
};

TEST_F(ExceptionGuardTest, AThrownExceptionBecomesACode) {
  struct Thrown {
    bool bad_alloc;
    uint32_t want_rc;
  };
  constexpr Thrown kThrown[] = {{true, KES_ERROR_NOT_ENOUGH_MEMORY},
                                {false, KES_ERROR_INVALID_FUNCTION}};
  for (const Case& c : kCases) {
    for (const Thrown& t : kThrown) {
      SCOPED_TRACE(std::string(c.name) + (t.bad_alloc ? " bad_alloc" : " runtime_error"));
      const Shop::View before = shop_.LogicalView();
      ASSERT_EQ(before.rc, 0u);
      {
        ThrowingEnv env;
        ScopedEnv scoped(&env);
        Shop::Open o(shop_);
        ASSERT_EQ(o.rc, 0u);
        env.ThrowOnNext(c.call, t.bad_alloc);
        EXPECT_EQ(c.run(shop_, o, note_), t.want_rc);
        EXPECT_TRUE(env.thrown()) << "the operation made no call of the armed kind";
        // The files close without help, whatever the operation left.
        (void)o.Close();
      }
      // Read again with the real platform: everything opens and reads, the
      // operation either happened or did not, and the checks pass.
      const Shop::View after = shop_.LogicalView();
      ASSERT_EQ(after.rc, 0u);
      ASSERT_GE(after.records.size(), before.records.size());
      ASSERT_LE(after.records.size(), before.records.size() + 1);
      std::string problems;
      EXPECT_TRUE(shop_.CheckAll(&problems)) << problems;
    }
  }
}

}  // namespace
}  // namespace kes::testing
