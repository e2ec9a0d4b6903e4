// Writes the seed corpora of the file fuzz targets: small valid files made
// with the public API, so that the fuzzer starts from files the engine
// itself writes. Usage: fuzz_seeds CORPUS_ROOT (e.g. fuzz/corpus); the
// seeds go to CORPUS_ROOT/{data_file,memo_file,check_files,csv_import}/
// under names that start with "seed_".
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kesdb32.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A file that can't be opened gives an empty vector, not an error.
Bytes ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the missing parent directories first, so a corpus root that does not exist yet will do; a
// seed of the same name is replaced.
void WriteAll(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Copies at most ten bytes of the name; the zeroed descriptor supplies the zeros after a shorter
// one.
FieldDescriptor Field(const char* name, char type, uint8_t length, uint8_t decimals = 0) {
  FieldDescriptor f{};
  std::strncpy(f.name, name, 10);
  f.type = static_cast<uint8_t>(type);
  f.length = length;
  f.decimals = decimals;
  return f;
}

// Prints a failing code and passes the verdict on; the caller decides whether to stop.
bool Ok(uint32_t rc, const char* what) {
  if (rc != 0) std::fprintf(stderr, "%s: %u %s\n", what, rc, KesErrorText(rc));
  return rc == 0;
}

// The closed files' contents. An empty `data` tells main that the table could not be made, an
// empty `memo` that it has no memo file.
struct Files {
  Bytes data, memo, index;
};

// A table NAME C(12), AMT N(8,2), NOTES M(10) (when `memo`), `records`
// records, every third with a memo value, and an index on UPPER(NAME);
// `delete_memo` frees one value so that the memo file has a free chain.
Files MakeTable(const fs::path& dir, uint32_t records, bool memo, bool delete_memo,
                uint32_t node_size) {
  // Every shape is built in the same directory, so the previous shape's files must go first;
  // otherwise an old t.DBT would lie beside a table without memos.
  const fs::path data = dir / "t.dbf", dbt = dir / "t.DBT", index = dir / "t.ix4";
  fs::remove(data);
  fs::remove(dbt);
  fs::remove(index);
  FieldDescriptor fields[3] = {Field("NAME", 'C', 12), Field("AMT", 'N', 8, 2),
                               Field("NOTES", 'M', 10)};
  const uint32_t field_count = memo ? 3 : 2;
  Files out;
  if (!Ok(KesDataCreateFile(memo ? 0x8B : 0x03, field_count, fields, data.c_str(), 0, nullptr),
          "create")) {
    return out;
  }
  // Words of 64 bits keep the block aligned, and adding 7 before dividing rounds its byte size up.
  // Room for three descriptors also covers the two-field table.
  std::vector<uint64_t> dcb_storage((KES_DCB_SIZE(3) + 7) / 8, 0);
  auto* dcb = reinterpret_cast<DataControlBlock*>(dcb_storage.data());
  dcb->openMode = 0x42;
  dcb->fieldCount = field_count;
  // The control blocks keep pointers into these strings, so they must live until both files are
  // closed.
  const std::string data_name = data.string(), index_name = index.string();
  dcb->fileName = data_name.c_str();
  if (!Ok(KesDataOpenFile(dcb, 0), "open")) return out;
  char expression[] = "UPPER(NAME)";
  Ok(KesIx4CreateFile(node_size, KEYTYPE_BYTES | KEYFLAG_RECNO_ORDER, 0, 0, nullptr, expression,
                      dcb, index_name.c_str(), nullptr, 0, nullptr),
     "index create");
  // The block's size depends on the node size, so the same value goes to the create call, this
  // buffer and header.nodeSize.
  std::vector<uint64_t> icb_storage((KES_ICB_SIZE(node_size) + 7) / 8, 0);
  auto* icb = reinterpret_cast<IndexControlBlock*>(icb_storage.data());
  icb->dataFile = dcb;
  icb->fileName = index_name.c_str();
  icb->openMode = 0x42;
  icb->header.nodeSize = node_size;
  Ok(KesIx4OpenFile(icb, 0), "index open");
  uint32_t freed = 0;
  for (uint32_t i = 0; i < records; ++i) {
    char record[32];
    std::memset(record, ' ', sizeof record);
    char text[32];
    // 7 and 23 share no factor, so the first 23 names differ and come out of key order: 00, 07,
    // 14, 21, 05. From record index 23 on they repeat, which gives the index duplicate keys.
    std::snprintf(text, sizeof text, "name%02u", (i * 7) % 23);
    std::memcpy(record + 1, text, std::strlen(text));
    std::snprintf(text, sizeof text, "%8.2f", i * 1.25);
    // AMT starts at 13, after the mark and 12 bytes of NAME; NOTES follows at 21. Only the 8
    // digits and blanks are copied, not the terminating zero.
    std::memcpy(record + 13, text, 8);
    if (memo && i % 3 == 0) {
      std::string note = "note " + std::to_string(i);
      // Mixes long and short values: index 0 stores 606 bytes, index 3 only the 6 of "note 3".
      if (i % 6 == 0) note.append(600, 'x');
      uint32_t block = 0;
      Ok(KesMemoAdd(dcb, static_cast<uint32_t>(note.size()), static_cast<uint32_t>(note.size()),
                    note.data(), &block, 0),
         "memo add");
      // The value to be freed is left out of its record, whose NOTES stays blank, so no record
      // points to a deleted block.
      if (i == 3 && delete_memo) {
        freed = block;
      } else {
        std::snprintf(text, sizeof text, "%10u", block);
        std::memcpy(record + 21, text, 10);
      }
    }
    if (i % 5 == 4) record[0] = '*';
    uint8_t key[IX4_MAX_KEY_LENGTH];
    uint32_t recno = 0, status = 0;
    Ok(KesIx4Insert(icb, key, &recno, record, &status), "insert");
  }
  // Done after the last add, so no later value can take up the freed block.
  if (freed != 0) Ok(KesMemoDelete(dcb, freed), "memo delete");
  // The index goes first because its control block refers to the data file's. Both are closed
  // before the files are read back, so that the images include what closing writes.
  Ok(KesIx4CloseFile(icb), "index close");
  Ok(KesDataCloseFile(dcb), "close");
  out.data = ReadAll(data);
  if (memo) out.memo = ReadAll(dbt);
  out.index = ReadAll(index);
  return out;
}

// Packs the three files as SplitCheckInput takes them apart: a length of 300 is written as 0x2C,
// 0x01, and a missing memo file as two zero bytes. The index needs no length, being the rest. Data
// and memo must each stay within 65535 bytes, or the length loses its upper bits.
Bytes Container(const Files& f) {
  Bytes out;
  auto put16 = [&](size_t n) {
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
  };
  put16(f.data.size());
  out.insert(out.end(), f.data.begin(), f.data.end());
  put16(f.memo.size());
  out.insert(out.end(), f.memo.begin(), f.memo.end());
  out.insert(out.end(), f.index.begin(), f.index.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds CORPUS_ROOT\n");
    return 2;
  }
  const fs::path root = argv[1];
  // The process number keeps runs at the same time out of each other's files.
  const fs::path work = fs::temp_directory_path() / ("kes_seeds_" + std::to_string(getpid()));
  fs::create_directories(work);
  struct Shape {
    const char* name;
    uint32_t records;
    bool memo, delete_memo;
    uint32_t node_size;
  };
  // Freeing a value takes at least four records, since MakeTable frees the one at index 3.
  const Shape shapes[] = {
      {"empty", 0, false, false, 512},  {"plain5", 5, false, false, 512},
      {"memo7", 7, true, false, 512},   {"memofree9", 9, true, true, 512},
      {"split40", 40, true, true, 512}, {"node1024_12", 12, false, false, 1024}};
  for (const Shape& s : shapes) {
    const Files f = MakeTable(work, s.records, s.memo, s.delete_memo, s.node_size);
    // Even a table without records has a header, so no bytes at all means failure.
    if (f.data.empty()) return 1;
    const std::string name = std::string("seed_") + s.name;
    WriteAll(root / "data_file" / name, f.data);
    if (!f.memo.empty()) WriteAll(root / "memo_file" / name, f.memo);
    if (s.records <= 12 || s.records == 40) WriteAll(root / "check_files" / name, Container(f));
  }
  // Besides plain rows: a byte order mark with doubled quotes, a line break inside quotes, and
  // empty fields both bare and quoted; a note of 280 characters, more than a one-byte field length
  // can hold; rows shorter and longer than their header; and a quote that never closes.
  const char* csvs[][2] = {
      {"plain", "name,amount,born,ok\r\nAda,12.50,1815-12-10,true\r\nAlan,7,1912-06-23,false\r\n"},
      {"quoted", "\xEF\xBB\xBFtext,n\n\"a, \"\"quoted\"\"\nline\",1\n,2\n\"\",3\n"},
      {"wide",
       "id,note\n1,\""
       "0123456789012345678901234567890123456789012345678901234567890123456789"
       "0123456789012345678901234567890123456789012345678901234567890123456789"
       "0123456789012345678901234567890123456789012345678901234567890123456789"
       "0123456789012345678901234567890123456789012345678901234567890123456789\"\n"},
      {"ragged", "a,b\n1\n2,3,4\n"},
      {"unclosed", "a\n\"open\n"},
  };
  for (const auto& c : csvs) {
    const std::string text = c[1];
    WriteAll(root / "csv_import" / (std::string("seed_") + c[0]), Bytes(text.begin(), text.end()));
  }
  fs::remove_all(work);
  return 0;
}
