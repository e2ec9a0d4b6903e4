// A small table for the reliability tests (fault sweeps, crash and
// concurrency runs): a data file ITEM C(40), CITY C(8), QTY N(6), NOTE
// M(10) with its memo file, and two indexes, by UPPER(ITEM) (no duplicates
// expected, record-number order) and by CITY+QTY. Header-only; every call
// goes through the public API.
//
// LogicalView() reads what an application can see of the files: every
// record, every memo value a record names, every key of both indexes in
// order. Two views compare equal when the files hold the same data, however
// the bytes are laid out (dates, free space, node numbers).
#ifndef KESDB_TESTS_SUPPORT_SHOP_TABLE_H_
#define KESDB_TESTS_SUPPORT_SHOP_TABLE_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kesdb32.h"

namespace kes::testing {

struct Shop {
  static constexpr uint32_t kItem = 1, kItemLength = 40;
  static constexpr uint32_t kCity = 41, kCityLength = 8;
  static constexpr uint32_t kQty = 49, kQtyLength = 6;
  static constexpr uint32_t kNote = 55, kNoteLength = 10;
  static constexpr uint32_t kRecordLength = 65;
  static constexpr uint32_t kFields = 4;
  static constexpr uint32_t kNodeSize = 512;

  std::string data, memo, by_item, by_city;

  explicit Shop(const std::string& dir)
      : data(dir + "/shop.dbf"),
        memo(dir + "/shop.DBT"),
        by_item(dir + "/item.ix4"),
        by_city(dir + "/city.ix4") {}

  static FieldDescriptor Field(const char* name, char type, uint8_t length) {
    FieldDescriptor f{};
    std::strncpy(f.name, name, 10);
    f.type = static_cast<uint8_t>(type);
    f.length = length;
    return f;
  }

  // The record of item number `n`: "ITEM00042" ..., a city from a short
  // list, quantity n % 1000, no memo value.
  static std::string Record(uint32_t n, const char* prefix = "item") {
    std::string r(kRecordLength, ' ');
    char text[64];
    std::snprintf(text, sizeof text, "%s%07u", prefix, n);
    std::memcpy(&r[kItem], text, std::strlen(text));
    static const char* const kCities[] = {"BERN", "GENEVA", "BASEL", "CHUR", "SION"};
    const char* city = kCities[n % 5];
    std::memcpy(&r[kCity], city, std::strlen(city));
    std::snprintf(text, sizeof text, "%6u", n % 1000);
    std::memcpy(&r[kQty], text, kQtyLength);
    return r;
  }

  uint32_t CreateFiles() const {
    FieldDescriptor fields[kFields] = {Field("ITEM", 'C', kItemLength),
                                       Field("CITY", 'C', kCityLength),
                                       Field("QTY", 'N', kQtyLength), Field("NOTE", 'M', 10)};
    if (uint32_t rc = KesDataCreateFile(0x8B, kFields, fields, data.c_str(), 0, nullptr)) return rc;
    Open o(*this, false);
    if (o.rc != 0) return o.rc;
    char item_expr[] = "UPPER(ITEM)";
    char city_expr[] = "CITY+QTY";
    if (uint32_t rc =
            KesIx4CreateFile(kNodeSize, KEYTYPE_BYTES | KEYFLAG_RECNO_ORDER, 0, 0, nullptr,
                             item_expr, o.dcb(), by_item.c_str(), nullptr, 0, nullptr)) {
      return rc;
    }
    return KesIx4CreateFile(kNodeSize, KEYTYPE_BYTES | KEYFLAG_RECNO_ORDER, 0, 0, nullptr,
                            city_expr, o.dcb(), by_city.c_str(), nullptr, 0, nullptr);
  }

  // The data file and both indexes, open read-write sharing with everyone,
  // closed at the end of the object's life (rc of the open in `rc`).
  class Open {
   public:
    explicit Open(const Shop& shop, bool indexes = true, uint32_t open_mode = 0x42)
        : dcb_storage_((KES_DCB_SIZE(kFields) + 7) / 8, 0) {
      DataControlBlock* d = dcb();
      d->openMode = open_mode;
      d->fieldCount = kFields;
      d->fileName = shop.data.c_str();
      rc = KesDataOpenFile(d, 0);
      if (rc != 0 || !indexes) return;
      for (int i = 0; i < 2; ++i) {
        icb_storage_[i].assign((KES_ICB_SIZE(kNodeSize) + 7) / 8, 0);
        IndexControlBlock* x = icb(i);
        x->dataFile = d;
        x->fileName = i == 0 ? shop.by_item.c_str() : shop.by_city.c_str();
        x->openMode = open_mode;
        x->header.nodeSize = kNodeSize;
        rc = KesIx4OpenFile(x, 0);
        if (rc != 0) return;
      }
    }
    ~Open() { (void)Close(); }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

    // Closes the indexes, then the data file; the first failure.
    uint32_t Close() {
      uint32_t first = 0;
      for (int i = 1; i >= 0; --i) {
        if (!icb_storage_[i].empty() && icb(i)->handle != 0) {
          uint32_t r = KesIx4CloseFile(icb(i));
          if (first == 0) first = r;
        }
      }
      if (dcb()->handle != 0) {
        uint32_t r = KesDataCloseFile(dcb());
        if (first == 0) first = r;
      }
      return first;
    }
    DataControlBlock* dcb() { return reinterpret_cast<DataControlBlock*>(dcb_storage_.data()); }
    IndexControlBlock* icb(int i) {
      return reinterpret_cast<IndexControlBlock*>(icb_storage_[i].data());
    }
    // Adds a record with its keys in both indexes (the list form).
    uint32_t Insert(const std::string& record, uint32_t* recno) {
      std::string copy = record;
      uint8_t key[2][IX4_MAX_KEY_LENGTH];
      AccessPack packs[2] = {};
      for (int i = 0; i < 2; ++i) {
        packs[i].index = icb(i);
        packs[i].keyBuffer = key[i];
        packs[i].recordBuffer = copy.data();
        packs[i].next = i == 0 ? &packs[1] : nullptr;
      }
      packs[1].packFlags = PACK_SHARES_RECORD;
      uint32_t failing = 0;
      uint32_t r = KesIx4InsertEx(&packs[0], &failing);
      if (r == 0 && recno != nullptr) *recno = packs[0].recordNumber;
      return r;
    }

    uint32_t rc = 0;

   private:
    std::vector<uint64_t> dcb_storage_;
    std::vector<uint64_t> icb_storage_[2];
  };

  // What an application sees; `rc` is the first failure reading it.
  struct View {
    uint32_t rc = 0;
    std::vector<std::string> records;
    std::vector<std::string> memos;  // per record, the NOTE value ("" for none)
    std::vector<std::string> keys[2];
    bool operator==(const View& o) const {
      return rc == o.rc && records == o.records && memos == o.memos && keys[0] == o.keys[0] &&
             keys[1] == o.keys[1];
    }
    bool operator!=(const View& o) const { return !(*this == o); }
  };

  View LogicalView() const {
    View v;
    Open o(*this, true, KES_OPEN_ACCESS_READ | KES_OPEN_SHARE_DENY_NONE);
    if (o.rc != 0) {
      v.rc = o.rc;
      return v;
    }
    DataControlBlock* d = o.dcb();
    std::string record(kRecordLength, ' ');
    for (uint32_t r = 1; r <= d->header.recordCount; ++r) {
      if (uint32_t rc = KesDataGetRecord(d, r, record.data())) {
        v.rc = rc;
        return v;
      }
      v.records.push_back(record);
      const std::string ref = record.substr(kNote, kNoteLength);
      const uint32_t block = static_cast<uint32_t>(std::strtoul(ref.c_str(), nullptr, 10));
      std::string value;
      if (block != 0) {
        uint32_t signature = 0, size = 0;
        uint32_t rc = KesMemoGetSize(d, block, &signature, &size);
        if (rc == 0 && size > 0) {
          value.resize(size);
          uint32_t count = size;
          rc = KesMemoGet(d, block, 0, &count, value.data());
          value.resize(count);
        }
        if (rc != 0) {
          v.rc = rc;
          return v;
        }
      }
      v.memos.push_back(value);
    }
    for (int i = 0; i < 2; ++i) {
      IndexControlBlock* x = o.icb(i);
      uint8_t key[IX4_MAX_KEY_LENGTH];
      uint32_t recno = 0;
      uint32_t rc = KesIx4FirstKey(x, key, &recno);
      while (rc == 0) {
        v.keys[i].push_back(std::string(reinterpret_cast<char*>(key), x->header.keyLength) + "#" +
                            std::to_string(recno));
        rc = KesIx4NextKey(x, key, &recno);
      }
      if (rc != DBE_END_OF_INDEX && rc != DBE_INDEX_EMPTY && rc != DBE_KEY_NOT_FOUND) {
        v.rc = rc;
        return v;
      }
    }
    return v;
  }

  static uint32_t CountProblem(void* context, const KesCheckProblem* p) {
    auto* text = static_cast<std::string*>(context);
    *text += std::string(p->fileName) + ": kind " + std::to_string(p->kind) + " at " +
             std::to_string(p->where) + ":" + std::to_string(p->location) + ": " + p->message +
             "\n";
    return 0;
  }

  // Runs the checks of the data file, the memo file and both indexes;
  // every problem's description goes to *problems. True when all is well.
  bool CheckAll(std::string* problems) const {
    bool ok = true;
    ok &= KesCheckDataFile(data.c_str(), CountProblem, problems, nullptr, nullptr) == 0;
    ok &= KesCheckMemoFile(data.c_str(), CountProblem, problems, nullptr, nullptr) == 0;
    ok &= KesCheckIx4File(data.c_str(), by_item.c_str(), 0, CountProblem, problems, nullptr,
                          nullptr) == 0;
    ok &= KesCheckIx4File(data.c_str(), by_city.c_str(), 0, CountProblem, problems, nullptr,
                          nullptr) == 0;
    return ok;
  }

  // The repairs a user runs after a crash: the data file's count, then both
  // indexes rebuilt. The first failure.
  uint32_t RepairAll() const {
    if (uint32_t rc = KesRepairDataFile(data.c_str(), nullptr, nullptr, nullptr, nullptr)) {
      return rc;
    }
    for (const std::string* ix : {&by_item, &by_city}) {
      if (uint32_t rc = KesRepairIx4File(data.c_str(), ix->c_str(), 0, 0, nullptr, nullptr, nullptr,
                                         nullptr)) {
        return rc;
      }
    }
    return 0;
  }
};

}  // namespace kes::testing

#endif  // KESDB_TESTS_SUPPORT_SHOP_TABLE_H_
