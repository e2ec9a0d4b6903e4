// Power loss: each workload runs on PowerCutEnv, which at chosen moments
// (before every commit and after it, and before every k-th write) draws
// the files as a power cut there could leave them: writes since each file's
// last durability point lost in any subset and order, one torn at a sector
// boundary. After the workload, every such image is put back on disk and
//  - the checks run: when they pass, the repairs must change nothing an
//    application can see (a damage the checks did not name would show);
//  - the repairs run and the checks then pass;
//  - every record acknowledged before the last durability point that
//    completed (the workload's unlock or close) is there, whole, with a key
//    in each index and its memo value. A record rewritten in place since
//    then may hold its old bytes or its new ones in each 512-byte sector of
//    the file (no old copy is kept); its keys are those it builds as it
//    stands.
// KES_POWER_WRITE_STRIDE (default 6; label "long" 1) and
// KES_POWER_VARIANTS (default 1; "long" 4) bound the sweep. The seed is
// printed; KES_POWER_SEED replays it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kesdb32.h"
#include "support/power_cut_env.h"
#include "support/shop_table.h"
#include "support/temp_dir.h"

namespace kes::testing {
namespace {

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

struct Expect {
  std::string record;
  std::string memo;
};

// What the application has been told: records acknowledged before the last
// durability point it reached, and what happened since.
struct Ledger {
  std::map<uint32_t, Expect> durable;
  std::map<uint32_t, Expect> acked;          // added since
  std::map<uint32_t, std::string> rewrites;  // rewritten in place since: the new image
  bool pack_done = false;                    // the pack returned 0 (its files are promised)
  std::vector<Expect> packed;                // what the packed files must hold

  // The durability point the workload just passed.
  void Durable() {
    for (auto& [recno, e] : acked) durable[recno] = e;
    for (auto& [recno, r] : rewrites) durable[recno].record = r;
    acked.clear();
    rewrites.clear();
  }
};

struct Snapshot {
  std::string moment;
  uint32_t seed;
  CutShape shape;
  std::vector<CutFile> files;
  std::map<uint32_t, Expect> durable;
  std::map<uint32_t, std::string> rewrites;
  bool pack_done;
  std::vector<Expect> packed;
};

std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

uint32_t LockAll(Shop::Open& o) {
  if (uint32_t rc = KesLockDataHeader(o.dcb(), 0, 10000)) return rc;
  if (uint32_t rc = KesLockIx4File(o.icb(0), 0, 10000)) return rc;
  return KesLockIx4File(o.icb(1), 0, 10000);
}

uint32_t UnlockAll(Shop::Open& o) {
  uint32_t first = KesUnlockIx4File(o.icb(1));
  if (uint32_t rc = KesUnlockIx4File(o.icb(0)); first == 0) first = rc;
  if (uint32_t rc = KesUnlockDataHeader(o.dcb()); first == 0) first = rc;
  return first;
}

// Adds `value` to the memo file and names it in `record`'s NOTE field.
uint32_t AddMemo(Shop::Open& o, const std::string& value, std::string* record) {
  uint32_t block = 0;
  if (uint32_t rc = KesMemoAdd(o.dcb(), static_cast<uint32_t>(value.size()),
                               static_cast<uint32_t>(value.size()), value.data(), &block, 0)) {
    return rc;
  }
  char digits[11];
  std::snprintf(digits, sizeof digits, "%10u", block);
  std::memcpy(&(*record)[Shop::kNote], digits, 10);
  return 0;
}

std::string MemoOf(uint32_t n, uint32_t length) {
  std::string v = "value of item " + std::to_string(n) + ":";
  while (v.size() < length) v += static_cast<char>('a' + (v.size() * 7 + n) % 26);
  return v;
}

// Adds records with memo values of `memo_length(n)` bytes (0 for none),
// one per lock scope (or `per_scope` per scope), the scope's unlock being
// the durability point.
uint32_t Append(Shop::Open& o, Ledger* ledger, uint32_t first, uint32_t count, uint32_t per_scope,
                const std::function<uint32_t(uint32_t)>& memo_length) {
  for (uint32_t n = first; n < first + count;) {
    if (uint32_t rc = LockAll(o)) return rc;
    for (uint32_t k = 0; k < per_scope && n < first + count; ++k, ++n) {
      std::string record = Shop::Record(n);
      std::string memo;
      if (const uint32_t length = memo_length(n); length != 0) {
        memo = MemoOf(n, length);
        if (uint32_t rc = AddMemo(o, memo, &record)) return rc;
      }
      uint32_t recno = 0;
      if (uint32_t rc = o.Insert(record, &recno)) return rc;
      ledger->acked[recno] = {record, memo};
    }
    if (uint32_t rc = UnlockAll(o)) return rc;
    ledger->Durable();
  }
  return 0;
}

// The files every workload starts from: `records` records (every third
// with a memo value, every fifth marked deleted), written and closed before
// the power-cut platform is installed, so durable.
uint32_t Seed(const Shop& shop, uint32_t records, Ledger* ledger) {
  if (uint32_t rc = shop.CreateFiles()) return rc;
  Shop::Open o(shop);
  if (o.rc != 0) return o.rc;
  if (uint32_t rc = Append(o, ledger, 1, records, records + 1,
                           [](uint32_t n) { return n % 3 == 0 ? 40 + n * 30 : 0; })) {
    return rc;
  }
  for (auto& [recno, e] : ledger->durable) {
    if (recno % 5 != 0) continue;
    if (uint32_t rc = KesDataMarkRecord(o.dcb(), recno, '*')) return rc;
    e.record[0] = '*';
  }
  return o.Close();
}

struct Workload {
  const char* name;
  uint32_t seeded;  // records written before the cuts
  // Runs under the power-cut platform.
  std::function<uint32_t(const Shop&, Ledger*)> run;
};

const Workload kWorkloads[] = {
    {"appends", 0,
     [](const Shop& shop, Ledger* l) {
       Shop::Open o(shop);
       if (o.rc != 0) return o.rc;
       if (uint32_t rc = Append(o, l, 1, 24, 1, [](uint32_t n) { return n % 4 == 0 ? 60u : 0u; })) {
         return rc;
       }
       return o.Close();
     }},
    {"memo_growth", 4,
     [](const Shop& shop, Ledger* l) {
       Shop::Open o(shop);
       if (o.rc != 0) return o.rc;
       // Each value a block longer than the one before: the memo file grows
       // by whole values past its end.
       if (uint32_t rc = Append(o, l, 100, 10, 1, [](uint32_t n) { return (n - 99) * 512 + 17; })) {
         return rc;
       }
       return o.Close();
     }},
    {"key_updates", 30,
     [](const Shop& shop, Ledger* l) {
       Shop::Open o(shop);
       if (o.rc != 0) return o.rc;
       // Records 6, 14 and 22 straddle a sector boundary of the file, with
       // changed bytes on both sides (item and quantity): a torn rewrite of
       // them is neither the old record nor the new one.
       static constexpr uint32_t kTargets[] = {6, 14, 22, 3, 17, 6, 14, 22, 25, 6, 14, 22};
       uint32_t u = 0;
       for (uint32_t target : kTargets) {
         if (uint32_t rc = LockAll(o)) return rc;
         std::string record(Shop::kRecordLength, ' ');
         if (uint32_t rc = KesDataGetRecord(o.dcb(), target, record.data())) return rc;
         const std::string item = Shop::Record(700 + u++, "upd");
         std::memcpy(&record[Shop::kItem], &item[Shop::kItem], Shop::kItemLength);
         std::memcpy(&record[Shop::kQty], &item[Shop::kQty], Shop::kQtyLength);
         uint8_t key[2][IX4_MAX_KEY_LENGTH];
         AccessPack packs[2] = {};
         for (int i = 0; i < 2; ++i) {
           packs[i].index = o.icb(i);
           packs[i].keyBuffer = key[i];
           packs[i].recordBuffer = record.data();
           packs[i].recordNumber = target;
           packs[i].next = i == 0 ? &packs[1] : nullptr;
         }
         packs[1].packFlags = PACK_SHARES_RECORD;
         // In flight from the call on: a cut inside it may have written it.
         l->rewrites[target] = record;
         uint32_t failing = 0;
         if (uint32_t rc = KesIx4UpdateEx(&packs[0], &failing, 0)) return rc;
         if (uint32_t rc = UnlockAll(o)) return rc;
         l->Durable();
       }
       return o.Close();
     }},
    {"write_back_scopes", 0,
     [](const Shop& shop, Ledger* l) {
       uint32_t on = 1, off = 0;
       if (uint32_t rc = KesSetVar(&on, VAR_WRITE_BACK)) return rc;
       uint32_t rc = 0;
       {
         Shop::Open o(shop);
         rc = o.rc;
         if (rc == 0)
           rc = Append(o, l, 1, 40, 10, [](uint32_t n) { return n % 6 == 0 ? 90u : 0u; });
         if (rc == 0) rc = o.Close();
       }
       (void)KesSetVar(&off, VAR_WRITE_BACK);
       return rc;
     }},
    {"rebuild", 40,
     [](const Shop& shop, Ledger*) {
       Shop::Open o(shop);
       if (o.rc != 0) return o.rc;
       for (int i = 0; i < 2; ++i) {
         if (uint32_t rc = KesLockIx4File(o.icb(i), 0, 10000)) return rc;
         char key[IX4_MAX_KEY_LENGTH + 1];
         uint32_t recno = 0;
         const std::string work = shop.data + ".work" + std::to_string(i);
         if (uint32_t rc = KesFuncIx4Reindex(o.icb(i), work.c_str(), 0, key, &recno)) return rc;
         if (uint32_t rc = KesUnlockIx4File(o.icb(i))) return rc;
       }
       return o.Close();
     }},
    {"pack", 20,
     [](const Shop& shop, Ledger* l) {
       const std::string packed = shop.data.substr(0, shop.data.rfind('/')) + "/packed.dbf";
       if (uint32_t rc = KesDataPack(shop.data.c_str(), packed.c_str(), nullptr, nullptr)) {
         return rc;
       }
       for (const auto& [recno, e] : l->durable) {
         if (e.record[0] != '*') l->packed.push_back(e);
       }
       l->pack_done = true;
       return uint32_t{0};
     }},
};

// Each byte of `got` comes from `before` or `after`, one or the other for
// all bytes of a disk sector; `offset` is the image's place in the file.
bool SectorsFrom(const std::string& got, const std::string& before, const std::string& after,
                 uint32_t offset) {
  for (size_t at = 0; at < got.size();) {
    const size_t sector_end =
        std::min(got.size(), (offset + at) / PowerCutEnv::kSector * PowerCutEnv::kSector +
                                 PowerCutEnv::kSector - offset);
    const size_t n = sector_end - at;
    if (got.compare(at, n, before, at, n) != 0 && got.compare(at, n, after, at, n) != 0) {
      return false;
    }
    at = sector_end;
  }
  return true;
}

// Records and memo values of a data file without indexes.
bool ReadPlain(const std::string& data, std::vector<Expect>* out, std::string* why) {
  Shop plain(data.substr(0, data.rfind('/')));
  plain.data = data;
  Shop::Open o(plain, false, KES_OPEN_ACCESS_READ | KES_OPEN_SHARE_DENY_NONE);
  if (o.rc != 0) {
    *why = "open " + std::to_string(o.rc);
    return false;
  }
  for (uint32_t r = 1; r <= o.dcb()->header.recordCount; ++r) {
    Expect e{std::string(Shop::kRecordLength, ' '), ""};
    if (uint32_t rc = KesDataGetRecord(o.dcb(), r, e.record.data())) {
      *why = "record " + std::to_string(r) + ": " + std::to_string(rc);
      return false;
    }
    const uint32_t block = static_cast<uint32_t>(
        std::strtoul(e.record.substr(Shop::kNote, Shop::kNoteLength).c_str(), nullptr, 10));
    if (block != 0) {
      uint32_t signature = 0, size = 0;
      if (uint32_t rc = KesMemoGetSize(o.dcb(), block, &signature, &size)) {
        *why = "memo of record " + std::to_string(r) + ": " + std::to_string(rc);
        return false;
      }
      e.memo.resize(size);
      uint32_t count = size;
      if (size > 0) {
        if (uint32_t rc = KesMemoGet(o.dcb(), block, 0, &count, e.memo.data())) {
          *why = "memo of record " + std::to_string(r) + ": " + std::to_string(rc);
          return false;
        }
      }
      e.memo.resize(count);
      std::memcpy(&e.record[Shop::kNote], "          ", Shop::kNoteLength);
    }
    out->push_back(e);
  }
  return true;
}

std::string WithoutReference(std::string record) {
  std::memcpy(&record[Shop::kNote], "          ", Shop::kNoteLength);
  return record;
}

struct Tally {
  uint32_t cuts = 0, clean = 0, named = 0, torn_writes = 0, torn_records = 0, pending = 0;
  std::map<uint32_t, uint32_t> kinds;  // damage kind -> cuts that showed it
};

void Evaluate(const Snapshot& s, Tally* tally) {
  SCOPED_TRACE("cut " + s.moment + ", variant seed " + std::to_string(s.seed));
  TempDir dir;
  for (const CutFile& f : s.files) WriteWholeFile(dir.File(Basename(f.path)), f.bytes);
  const Shop shop(dir.path());
  ++tally->cuts;
  tally->pending += s.shape.pending;
  if (s.shape.torn) ++tally->torn_writes;

  std::string problems;
  const bool clean = shop.CheckAll(&problems);
  Shop::View before;
  if (clean) {
    ++tally->clean;
    before = shop.LogicalView();
    ASSERT_EQ(before.rc, 0u) << "the checks passed files that cannot be read";
  } else {
    ++tally->named;
    std::set<uint32_t> kinds;
    for (size_t at = problems.find(": kind "); at != std::string::npos;
         at = problems.find(": kind ", at + 1)) {
      kinds.insert(static_cast<uint32_t>(std::strtoul(problems.c_str() + at + 7, nullptr, 10)));
    }
    for (uint32_t k : kinds) ++tally->kinds[k];
  }
  ASSERT_EQ(shop.RepairAll(), 0u) << "found:\n" << problems;
  std::string after;
  ASSERT_TRUE(shop.CheckAll(&after)) << "after repair:\n" << after << "found before:\n" << problems;
  const Shop::View view = shop.LogicalView();
  ASSERT_EQ(view.rc, 0u);
  if (clean) {
    EXPECT_TRUE(before == view) << "the repairs changed files the checks passed";
  }

  std::map<uint32_t, uint32_t> keyed[2];
  for (int i = 0; i < 2; ++i) {
    for (const std::string& k : view.keys[i]) {
      ++keyed[i][static_cast<uint32_t>(std::strtoul(k.c_str() + k.rfind('#') + 1, nullptr, 10))];
    }
  }
  for (const auto& [recno, e] : s.durable) {
    ASSERT_LE(recno, view.records.size()) << "record " << recno << " lost\nfound:\n" << problems;
    const std::string& got = view.records[recno - 1];
    const auto rewrite = s.rewrites.find(recno);
    if (rewrite == s.rewrites.end()) {
      EXPECT_EQ(got, e.record) << "record " << recno << "\nfound:\n" << problems;
    } else {
      const uint32_t offset = 32 * (Shop::kFields + 1) + 1 + (recno - 1) * Shop::kRecordLength;
      EXPECT_TRUE(SectorsFrom(got, e.record, rewrite->second, offset))
          << "record " << recno << " is neither old nor new in some sector: " << got;
      if (got != e.record && got != rewrite->second) ++tally->torn_records;
    }
    EXPECT_EQ(view.memos[recno - 1], e.memo) << "memo value of record " << recno;
    EXPECT_EQ(keyed[0][recno], 1u) << "record " << recno << " keyed in the item index";
    EXPECT_EQ(keyed[1][recno], 1u) << "record " << recno << " keyed in the city index";
  }

  if (s.pack_done) {
    const std::string packed = dir.File("packed.dbf");
    std::string found;
    EXPECT_EQ(KesCheckDataFile(packed.c_str(), Shop::CountProblem, &found, nullptr, nullptr), 0u)
        << found;
    EXPECT_EQ(KesCheckMemoFile(packed.c_str(), Shop::CountProblem, &found, nullptr, nullptr), 0u)
        << found;
    std::vector<Expect> got;
    std::string why;
    ASSERT_TRUE(ReadPlain(packed, &got, &why)) << "the packed file: " << why;
    ASSERT_EQ(got.size(), s.packed.size()) << "records in the packed file";
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].record, WithoutReference(s.packed[i].record)) << "packed record " << i + 1;
      EXPECT_EQ(got[i].memo, s.packed[i].memo) << "memo of packed record " << i + 1;
    }
  }
}

class PowerCutTest : public ::testing::TestWithParam<size_t> {};

TEST_P(PowerCutTest, ChecksNameRepairsMendAcknowledgedSurvive) {
  const Workload& w = kWorkloads[GetParam()];
  const uint32_t stride = EnvNumber("KES_POWER_WRITE_STRIDE", 6);
  const uint32_t variants = EnvNumber("KES_POWER_VARIANTS", 1);
  const uint32_t seed = EnvNumber("KES_POWER_SEED", static_cast<uint32_t>(std::time(nullptr)));
  std::printf(
      "[power] %s: every commit and every %u. write, %u images each, seed %u "
      "(KES_POWER_SEED replays)\n",
      w.name, stride, variants, seed);
  TempDir dir;
  const Shop shop(dir.path());
  Ledger ledger;
  ASSERT_EQ(Seed(shop, w.seeded, &ledger), 0u);
  ledger.Durable();

  std::vector<Snapshot> snapshots;
  {
    PowerCutEnv env;
    for (const std::string* f : {&shop.data, &shop.memo, &shop.by_item, &shop.by_city})
      env.Meet(*f);
    uint32_t writes = 0, commits = 0, next_seed = seed;
    env.hook = [&](PowerCutEnv::Moment m, uint32_t) {
      std::string moment;
      if (m == PowerCutEnv::Moment::kBeforeWrite) {
        if (++writes % stride != 0) return;
        moment = "before write " + std::to_string(writes);
      } else {
        if (m == PowerCutEnv::Moment::kBeforeCommit) ++commits;
        moment = std::string(m == PowerCutEnv::Moment::kBeforeCommit ? "before" : "after") +
                 " commit " + std::to_string(commits);
      }
      for (uint32_t v = 0; v < variants; ++v) {
        Snapshot s{moment,          next_seed++,      {},           {}, ledger.durable,
                   ledger.rewrites, ledger.pack_done, ledger.packed};
        std::mt19937 random(s.seed);
        s.files = env.Cut(&random, &s.shape);
        snapshots.push_back(std::move(s));
      }
    };
    ScopedEnv scoped(&env);
    ASSERT_EQ(w.run(shop, &ledger), 0u);
    env.hook = nullptr;
  }
  ASSERT_FALSE(snapshots.empty());
  Tally tally;
  for (const Snapshot& s : snapshots) {
    Evaluate(s, &tally);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) break;
  }
  std::string kinds;
  for (const auto& [kind, n] : tally.kinds) {
    kinds += " kind " + std::to_string(kind) + ": " + std::to_string(n) + ";";
  }
  std::printf(
      "[power] %s: %u cuts (%u writes pending in all, %u with a torn write): %u clean, "
      "%u with damage named and repaired;%s %u rewritten records torn\n",
      w.name, tally.cuts, tally.pending, tally.torn_writes, tally.clean, tally.named, kinds.c_str(),
      tally.torn_records);
}

// A process killed at any write of a memo add leaves what it wrote so far,
// in order. The memo file is then sound as it stands, except in one window:
// a value appended at the end whose header is written but whose file has
// not yet been extended to its last block. There the check names the
// chain's end and the repair moves it past the file, touching no value.
TEST(KilledMemoAddTest, EveryWritePrefixLeavesTheMemoFileSound) {
  TempDir dir;
  const Shop shop(dir.path());
  Ledger ledger;
  ASSERT_EQ(Seed(shop, 6, &ledger), 0u);
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> killed;
  {
    PowerCutEnv env;
    env.hook = [&](PowerCutEnv::Moment m, uint32_t) {
      if (m == PowerCutEnv::Moment::kBeforeWrite) {
        killed.emplace_back(ReadWholeFile(shop.data), ReadWholeFile(shop.memo));
      }
    };
    ScopedEnv scoped(&env);
    Shop::Open o(shop, false);
    ASSERT_EQ(o.rc, 0u);
    for (uint32_t length : {10u, 600u, 1500u}) {
      uint32_t block = 0;
      const std::string value = MemoOf(length, length);
      ASSERT_EQ(KesMemoAdd(o.dcb(), length, length, value.data(), &block, 0), 0u);
    }
    env.hook = nullptr;
    ASSERT_EQ(o.Close(), 0u);
  }
  ASSERT_GT(killed.size(), 3u);
  uint32_t named = 0;
  for (size_t k = 0; k < killed.size(); ++k) {
    SCOPED_TRACE("killed before write " + std::to_string(k + 1));
    TempDir at;
    const Shop copy(at.path());
    WriteWholeFile(copy.data, killed[k].first);
    WriteWholeFile(copy.memo, killed[k].second);
    std::string problems;
    if (KesCheckMemoFile(copy.data.c_str(), Shop::CountProblem, &problems, nullptr, nullptr) ==
        0u) {
      continue;
    }
    ++named;
    EXPECT_NE(problems.find("past the end of the file"), std::string::npos) << problems;
    ASSERT_EQ(KesRepairDataFile(copy.data.c_str(), nullptr, nullptr, nullptr, nullptr), 0u)
        << problems;
    std::string after;
    EXPECT_EQ(KesCheckMemoFile(copy.data.c_str(), Shop::CountProblem, &after, nullptr, nullptr), 0u)
        << after;
    EXPECT_EQ(KesCheckDataFile(copy.data.c_str(), Shop::CountProblem, &after, nullptr, nullptr), 0u)
        << after;
  }
  // The window is one write of each add that grows past a block.
  EXPECT_LE(named, 2u);
}

INSTANTIATE_TEST_SUITE_P(Workloads, PowerCutTest,
                         ::testing::Range<size_t>(0, sizeof kWorkloads / sizeof kWorkloads[0]),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(kWorkloads[info.param].name);
                         });

}  // namespace
}  // namespace kes::testing
