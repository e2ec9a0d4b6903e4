// Test fixture of the rebuild: data files written byte by byte, an index
// header made by hand, key hooks that copy fields, and a walker that checks
// the finished tree node by node.
//
// The fixture opens the files through the platform services and fills the
// control blocks itself, so that the rebuild can be exercised on its own;
// the data and index layers have their own tests of how they fill them.
#ifndef KESDB_TESTS_REINDEX_REINDEX_FIXTURE_H_
#define KESDB_TESTS_REINDEX_REINDEX_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "frame/vars.h"
#include "kesdb32.h"
#include "os/byte_order.h"
#include "os/services.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace kes::testing {

struct FieldSpec {
  const char* name;
  char type;
  uint16_t length;
};

// A data file image: 32-byte header, descriptors, 0x0D, records, 0x1A.
inline std::vector<uint8_t> DataFileImage(const std::vector<FieldSpec>& fields,
                                          const std::vector<std::string>& records,
                                          uint32_t record_count_override = 0) {
  uint32_t record_length = 1;
  for (const FieldSpec& f : fields) record_length += f.length;
  const uint32_t header_length = 32 * static_cast<uint32_t>(fields.size()) + 33;
  std::vector<uint8_t> out(header_length, 0);
  out[0] = 0x03;
  out[1] = 126;
  out[2] = 12;
  out[3] = 16;
  StoreLE32(&out[4], record_count_override != 0 ? record_count_override
                                                : static_cast<uint32_t>(records.size()));
  StoreLE16(&out[8], static_cast<uint16_t>(header_length));
  StoreLE16(&out[10], static_cast<uint16_t>(record_length));
  uint32_t offset = 1;
  for (size_t i = 0; i < fields.size(); ++i) {
    uint8_t* d = &out[32 + 32 * i];
    std::strncpy(reinterpret_cast<char*>(d), fields[i].name, 10);
    d[11] = static_cast<uint8_t>(fields[i].type);
    StoreLE32(d + 12, offset);
    d[16] = static_cast<uint8_t>(fields[i].length & 0xFF);
    if (fields[i].type == 'C') d[17] = static_cast<uint8_t>(fields[i].length >> 8);
    offset += fields[i].length;
  }
  out[header_length - 1] = DATA_END_OF_DESCRIPTORS;
  for (const std::string& r : records) {
    EXPECT_EQ(r.size(), record_length);
    out.insert(out.end(), r.begin(), r.end());
  }
  out.push_back(DATA_END_OF_FILE);
  return out;
}

// The key description the test parse hook installs.
inline std::vector<KeyComponent>& TestComponents() {
  static std::vector<KeyComponent> components;
  return components;
}

// Parse hook: installs TestComponents() and their total width.
inline uint32_t TestParse(IndexControlBlock* icb, uint32_t* key_length) {
  uint32_t width = 0;
  const auto& components = TestComponents();
  for (size_t i = 0; i < components.size(); ++i) {
    icb->header.keyComponents[i] = components[i];
    width += components[i].sourceLength;
  }
  icb->header.keyComponentCount = static_cast<uint32_t>(components.size());
  *key_length = width;
  return 0;
}

// Build-key hook: copies the components' bytes; honours the exclude tag of
// the record filter.
inline uint32_t TestBuild(IndexControlBlock* icb, void* record, void* key) {
  const auto* rec = static_cast<const uint8_t*>(record);
  auto* out = static_cast<uint8_t*>(key);
  for (uint32_t i = 0; i < icb->header.keyComponentCount; ++i) {
    const KeyComponent& c = icb->header.keyComponents[i];
    std::memcpy(out, rec + c.sourceOffset, c.sourceLength);
    out += c.sourceLength;
  }
  const uint8_t exclude = icb->recordFilter & 0xFF;
  if (exclude != 0 && rec[0] == exclude) return DBE_RECORD_FILTERED;
  return 0;
}

// One entry of a finished tree: key bytes and record number.
struct Entry {
  std::string key;
  uint32_t record;
  bool operator==(const Entry& o) const { return key == o.key && record == o.record; }
  bool operator<(const Entry& o) const { return key != o.key ? key < o.key : record < o.record; }
};

// The shape of a checked tree.
struct TreeShape {
  std::vector<Entry> entries;  // in walk order
  uint32_t reachable = 0;      // nodes reached from the root
  uint32_t dissolved = 0;      // nodes with count 0 and nothing after byte 4
  uint32_t depth = 0;
};

// Walks the tree of an index file image as the B-tree manager reads it and
// checks every node: count 1..maxKeys, zero bytes after the last child,
// every node reached once, every other node below nextNode dissolved.
inline TreeShape WalkTree(const std::vector<uint8_t>& file) {
  TreeShape shape;
  EXPECT_GE(file.size(), 1024u);
  if (file.size() < 1024) return shape;
  const uint32_t node_size = LoadLE32(&file[4]);
  const uint32_t root = LoadLE32(&file[8]);
  const uint32_t next = LoadLE32(&file[20]);
  const uint32_t key_length = LoadLE32(&file[24]);
  const uint32_t max_keys = LoadLE32(&file[28]);
  const uint32_t slot = key_length + 8;
  EXPECT_EQ(file.size(), 1024 + uint64_t{node_size} * (next - 1));
  std::vector<bool> seen(next, false);
  // In-order walk; the depth is at most 15, so recursion is fine here.
  auto walk = [&](auto&& self, uint32_t node, uint32_t depth) -> void {
    if (node == 0) return;
    ASSERT_LT(node, next);
    ASSERT_FALSE(seen[node]) << "node " << node << " reached twice";
    seen[node] = true;
    shape.reachable++;
    shape.depth = std::max(shape.depth, depth);
    const uint8_t* p = &file[1024 + size_t{node - 1} * node_size];
    const uint32_t count = p[0];
    ASSERT_GE(count, 1u) << "node " << node;
    ASSERT_LE(count, max_keys) << "node " << node;
    for (uint32_t i = 0; i <= count; ++i) {
      self(self, LoadLE32(p + 1 + size_t{i} * slot), depth + 1);
      if (i == count) break;
      const uint8_t* e = p + 5 + size_t{i} * slot;
      shape.entries.push_back(
          {std::string(reinterpret_cast<const char*>(e), key_length), LoadLE32(e + key_length)});
    }
    for (size_t b = 5 + size_t{count} * slot; b < node_size; ++b) {
      ASSERT_EQ(p[b], 0) << "node " << node << " byte " << b;
    }
  };
  walk(walk, root, 1);
  for (uint32_t n = 1; n < next; ++n) {
    if (seen[n]) continue;
    const uint8_t* p = &file[1024 + size_t{n - 1} * node_size];
    EXPECT_EQ(p[0], 0) << "unreached node " << n << " is not dissolved";
    bool clear = true;
    for (size_t b = 5; b < node_size; ++b) clear = clear && p[b] == 0;
    EXPECT_TRUE(clear) << "dissolved node " << n << " keeps bytes after offset 4";
    shape.dissolved++;
  }
  return shape;
}

// Memory the platform reports; scripted per call when a list is given.
class MemoryEnv : public FaultEnv {
 public:
  void Script(std::vector<uint32_t> values) {
    script_ = std::move(values);
    next_ = 0;
  }
  Rc MemoryAvailable(uint32_t* bytes) override {
    if (script_.empty()) return FaultEnv::MemoryAvailable(bytes);
    *bytes = script_[std::min(next_, script_.size() - 1)];
    ++next_;
    return 0;
  }

 private:
  std::vector<uint32_t> script_;
  size_t next_ = 0;
};

// The standard table of the rebuild tests: tag, KEY C(10), NAME C(20).
inline std::vector<FieldSpec> StandardFields() { return {{"KEY", 'C', 10}, {"NAME", 'C', 20}}; }

inline std::string StandardRecord(const std::string& key, char tag = ' ') {
  std::string r(31, ' ');
  r[0] = tag;
  r.replace(1, std::min<size_t>(key.size(), 10), key.substr(0, 10));
  r.replace(11, 20, "name-" + key.substr(0, 15));
  r.resize(31, ' ');
  return r;
}

inline std::string RandomKey(std::mt19937& rng, size_t length = 10) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string k(length, ' ');
  for (char& ch : k) ch = kAlphabet[rng() % 36];
  return k;
}

class ReindexTest : public TempDirTest {
 protected:
  void SetUp() override {
    ResetVarsForTesting();
    TestComponents() = {{'C', 10, 1, 0}};
  }
  void TearDown() override {
    CloseAll();
    ResetVarsForTesting();
  }

  // Writes and opens a data file.
  void MakeData(const std::vector<FieldSpec>& fields, const std::vector<std::string>& records,
                uint32_t record_count_override = 0) {
    const std::string path = File("data.dbf");
    WriteWholeFile(path, DataFileImage(fields, records, record_count_override));
    const std::vector<uint8_t> bytes = ReadWholeFile(path);
    dcb_storage_.assign(KES_DCB_SIZE(fields.size()) / 8 + 1, 0);
    dcb_ = reinterpret_cast<DataControlBlock*>(dcb_storage_.data());
    dcb_->kind = 1;
    dcb_->fieldCount = static_cast<uint32_t>(fields.size());
    data_name_ = path;
    dcb_->fileName = data_name_.c_str();
    dcb_->openMode = 0x42;
    std::memcpy(&dcb_->header, bytes.data(), 32 + 32 * fields.size());
    ASSERT_EQ(OpenFile(path.c_str(), 0x42, &dcb_->handle, nullptr), 0u);
  }

  void MakeStandardData(const std::vector<std::string>& keys) {
    std::vector<std::string> records;
    for (const std::string& k : keys) records.push_back(StandardRecord(k));
    MakeData(StandardFields(), records);
  }

  // Writes a fresh index header and opens the index over the data file.
  void MakeIndex(uint32_t node_size = 512, uint32_t key_flags = KEYTYPE_BYTES) {
    std::vector<uint8_t> header(1024, 0);
    StoreLE32(&header[0], IX4_SIGNATURE);
    StoreLE32(&header[4], node_size);
    StoreLE32(&header[20], 1);
    StoreLE32(&header[40], key_flags);
    std::memcpy(&header[0x180], "KEY", 3);
    if ((key_flags & 0xFF) == KEYTYPE_COLLATED || (key_flags & 0xFF) == KEYTYPE_TYPED) {
      StoreLE32(&header[0x2FC], 256);
      for (int b = 0; b < 256; ++b) header[0x300 + b] = collate_[b];
    }
    index_name_ = File("index.ix4");
    WriteWholeFile(index_name_, header);
    icb_storage_.assign(KES_ICB_SIZE(node_size) / 8 + 1, 0);
    icb_ = reinterpret_cast<IndexControlBlock*>(icb_storage_.data());
    icb_->dataFile = dcb_;
    icb_->fileName = index_name_.c_str();
    icb_->openMode = 0x42;
    icb_->bufferedNode = 0xFFFFFFFFu;
    std::memcpy(&icb_->header, header.data(), 1024);
    icb_->parseExpHook = &TestParse;
    icb_->buildKeyHook = &TestBuild;
    ASSERT_EQ(OpenFile(index_name_.c_str(), 0x42, &icb_->handle, nullptr), 0u);
    work_name_ = File("work.tmp");
  }

  uint32_t Reindex(uint32_t fill = 0) {
    key_out_.assign(200, 'x');
    record_out_ = 12345;
    return KesFuncIx4Reindex(icb_, work_name_.c_str(), fill, key_out_.data(), &record_out_);
  }

  std::vector<uint8_t> IndexBytes() { return ReadWholeFile(index_name_); }

  // Entries the rebuild must produce from these keys (records 1..n), in
  // the byte order of key type 1; filtered keys are skipped.
  static std::vector<Entry> Expected(const std::vector<std::string>& keys,
                                     const std::set<uint32_t>& filtered = {}) {
    std::vector<Entry> e;
    for (uint32_t i = 0; i < keys.size(); ++i) {
      if (filtered.count(i + 1) == 0) e.push_back({keys[i].substr(0, 10), i + 1});
    }
    std::sort(e.begin(), e.end());
    return e;
  }

  void CloseAll() {
    if (icb_ != nullptr && icb_->handle != 0) (void)CloseFile(&icb_->handle, nullptr);
    if (dcb_ != nullptr && dcb_->handle != 0) (void)CloseFile(&dcb_->handle, nullptr);
  }

  uint32_t Allocations() const { return Var(VAR_ALLOC_COUNT) - Var(VAR_FREE_COUNT); }

  std::vector<uint64_t> dcb_storage_;
  std::vector<uint64_t> icb_storage_;
  DataControlBlock* dcb_ = nullptr;
  IndexControlBlock* icb_ = nullptr;
  std::string data_name_;
  std::string index_name_;
  std::string work_name_;
  std::string key_out_;
  uint32_t record_out_ = 0;
  uint8_t collate_[256] = {};
};

}  // namespace kes::testing

#endif  // KESDB_TESTS_REINDEX_REINDEX_FIXTURE_H_
