// The bodies of the file fuzz targets (data file, memo file, checks),
// shared with the test that replays their corpora
// (tests/fuzz/file_corpus_test.cc).
//
// Each body writes the input to scratch files in the temp directory, opens
// them through the public API and works on them the way an application
// does. A damaged file may make any call fail with a code; what must never
// happen is a crash, a hang, a touch outside a buffer (the sanitizers watch
// that), or a call that reports success and then did something other than
// it said: a record rewritten and read back differently, a memo value added
// and read back differently, an index rebuilt that its check still finds
// broken. Each body returns false (with the offending code or step in
// *unexpected) when such a promise is broken.
#ifndef KESDB_FUZZ_FILE_FUZZ_BODIES_H_
#define KESDB_FUZZ_FILE_FUZZ_BODIES_H_

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kesdb32.h"

namespace kes::fuzz {

// A scratch path of this process, with `suffix` as its end.
inline std::string ScratchPath(const char* suffix) {
  return (std::filesystem::temp_directory_path() /
          ("kes_file_fuzz_" + std::to_string(static_cast<long>(getpid())) + suffix))
      .string();
}

inline bool WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A zeroed data control block with room for `fields` descriptors.
struct DcbBuffer {
  explicit DcbBuffer(uint32_t fields) : storage((KES_DCB_SIZE(fields) + 7) / 8, 0) {
    get()->fieldCount = fields;
  }
  DataControlBlock* get() { return reinterpret_cast<DataControlBlock*>(storage.data()); }
  std::vector<uint64_t> storage;
};

// The number of descriptors a header declares, as a caller would size its
// control block from KesDataInfoFile: 1..1024.
inline uint32_t DeclaredFields(const uint8_t* data, size_t size) {
  if (size < 10) return 1;
  const uint32_t header_length = Load16(data + 8);
  uint32_t fields = header_length > 33 ? (header_length - 33) / 32 : 1;
  if (fields == 0) fields = 1;
  if (fields > DATA_MAX_FIELDS) fields = DATA_MAX_FIELDS;
  return fields;
}

// The descriptors the data file at `path` declares (1 when it cannot be read).
inline uint32_t DeclaredFieldsOf(const std::string& path) {
  uint8_t header[32] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(header), sizeof header);
  return DeclaredFields(header, static_cast<size_t>(in.gcount()));
}

// Closes the data file (and its memo file). A close whose header flush
// fails leaves the files open so that the caller may try again; a caller
// that gives up drops the unwritten header changes and closes once more.
// True when the files are closed at the end.
inline bool CloseOrAbandon(DataControlBlock* dcb) {
  if (KesDataCloseFile(dcb) != 0 && (dcb->handle != 0 || dcb->memoHandle != 0)) {
    dcb->flags &= ~DATA_HEADER_DIRTY;
    dcb->memoFlags &= ~MEMO_HEADER_DIRTY;
    if (dcb->handle != 0) {
      (void)KesDataCloseFile(dcb);
    } else {
      (void)KesMemoCloseFile(dcb);
    }
  }
  return dcb->handle == 0 && dcb->memoHandle == 0;
}

// --- Data file --------------------------------------------------------------

// The input is a data file (header, descriptors, records). It is opened
// read-write; records are read, rewritten, marked, added and withdrawn;
// the header is flushed and the file closed.
inline bool FuzzDataFile(const uint8_t* data, size_t size, uint32_t* unexpected = nullptr) {
  const std::string path = ScratchPath(".dbf");
  const std::string memo = ScratchPath(".DBT");
  std::remove(memo.c_str());
  if (!WriteBytes(path, data, size)) return true;
  bool ok = true;
  auto broken = [&](uint32_t what) {
    if (ok && unexpected != nullptr) *unexpected = what;
    ok = false;
  };
  DcbBuffer block(DeclaredFields(data, size));
  DataControlBlock* dcb = block.get();
  dcb->openMode = KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_NONE;
  dcb->fileName = path.c_str();
  (void)KesDataOpenFile(dcb, 0);
  if (dcb->handle != 0) {
    const uint32_t length = dcb->header.recordLength;
    std::vector<uint8_t> record(length + 1u, 0), again(length + 1u, 0);
    const uint32_t count = dcb->header.recordCount;
    const uint32_t last = count < 24 ? count + 2 : 24;
    for (uint32_t r = 1; r <= last; ++r) {
      if (KesDataGetRecord(dcb, r, record.data()) != 0) continue;
      // Rewrite with changed bytes, then read back: an update that says it
      // worked must have stored what it was given.
      for (uint32_t i = 1; i < length; ++i) record[i] = static_cast<uint8_t>(record[i] ^ (r + i));
      if (KesDataUpdateRecord(dcb, r, record.data()) == 0) {
        if (KesDataGetRecord(dcb, r, again.data()) == 0 &&
            std::memcmp(record.data(), again.data(), length) != 0) {
          broken(1);
        }
      }
      (void)KesDataMarkRecord(dcb, r, r % 2 ? '*' : ' ');
    }
    uint32_t recno = 0;
    std::memset(record.data(), 'A', record.size());
    record[0] = ' ';
    if (KesDataAddRecord(dcb, record.data(), &recno) == 0) {
      if (recno != dcb->header.recordCount) broken(2);
      if (KesDataGetRecord(dcb, recno, again.data()) == 0 &&
          std::memcmp(record.data(), again.data(), length) != 0) {
        broken(3);
      }
      (void)KesDataAddRecord(dcb, record.data(), &recno);
      (void)KesDataDebumpRecord(dcb, dcb->header.recordCount);
    }
    (void)KesDataFlushHeader(dcb);
    (void)KesDataReadHeader(dcb);
    if (!CloseOrAbandon(dcb)) broken(4);
  }
  std::remove(path.c_str());
  std::remove(memo.c_str());
  return ok;
}

// --- Memo file ----------------------------------------------------------------

// The data file the memo target opens: NAME C(8), NOTES M(10), no records.
// Made once per process with the public API.
inline const std::vector<uint8_t>& MemoOwnerImage() {
  static const std::vector<uint8_t> image = [] {
    const std::string path = ScratchPath("_owner.dbf");
    const std::string memo = ScratchPath("_owner.DBT");
    std::remove(path.c_str());
    std::remove(memo.c_str());
    FieldDescriptor fields[2] = {};
    std::strcpy(fields[0].name, "NAME");
    fields[0].type = 'C';
    fields[0].length = 8;
    std::strcpy(fields[1].name, "NOTES");
    fields[1].type = 'M';
    fields[1].length = 10;
    std::vector<uint8_t> bytes;
    if (KesDataCreateFile(0x8B, 2, fields, path.c_str(), 0, nullptr) == 0) {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::remove(path.c_str());
    std::remove(memo.c_str());
    return bytes;
  }();
  return image;
}

// The input is a memo file. A fresh data file that owns it is opened;
// values along the blocks the input names are read, rewritten and deleted,
// new values are added and read back, and the files are closed.
inline bool FuzzMemoFile(const uint8_t* data, size_t size, uint32_t* unexpected = nullptr) {
  const std::string path = ScratchPath("_memo.dbf");
  const std::string memo = ScratchPath("_memo.DBT");
  const std::vector<uint8_t>& owner = MemoOwnerImage();
  if (owner.empty()) return true;
  if (!WriteBytes(path, owner.data(), owner.size()) || !WriteBytes(memo, data, size)) return true;
  bool ok = true;
  auto broken = [&](uint32_t what) {
    if (ok && unexpected != nullptr) *unexpected = what;
    ok = false;
  };
  DcbBuffer block(2);
  DataControlBlock* dcb = block.get();
  dcb->openMode = KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_NONE;
  dcb->fileName = path.c_str();
  (void)KesDataOpenFile(dcb, 0);
  if (dcb->handle != 0 && dcb->memoHandle != 0) {
    const uint32_t block_size = dcb->memoHeader.memoBlockSize;
    // Block numbers to visit: the head of the free chain, every block of
    // the input, and numbers taken from the input's last bytes.
    std::vector<uint32_t> blocks = {dcb->memoHeader.memoNextBlock, 0, 1, 2};
    if (block_size != 0) {
      for (uint32_t b = 1; b * uint64_t{block_size} < size && blocks.size() < 24; ++b) {
        blocks.push_back(b);
      }
    }
    for (size_t i = 0; i + 4 <= size && i < 16; i += 4) {
      const uint8_t* p = data + size - 4 - i;
      blocks.push_back(static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24));
    }
    std::vector<uint8_t> buffer(4096), value(700);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>('a' + i % 26);
    for (size_t i = 0; i < blocks.size(); ++i) {
      uint32_t b = blocks[i];
      uint32_t signature = 0, value_size = 0;
      (void)KesMemoGetSize(dcb, b, &signature, &value_size);
      uint32_t got = static_cast<uint32_t>(buffer.size());
      (void)KesMemoGet(dcb, b, 0, &got, buffer.data());
      got = 16;
      (void)KesMemoGet(dcb, b, value_size > 16 ? value_size - 16 : 0, &got, buffer.data());
      switch (i % 3) {
        case 0: {
          const uint32_t n = static_cast<uint32_t>(1 + (i * 97) % value.size());
          (void)KesMemoUpdate(dcb, &b, 0, n, value.data());
          break;
        }
        case 1:
          (void)KesMemoDelete(dcb, b);
          break;
        default: {
          const uint32_t n = static_cast<uint32_t>(1 + (i * 131) % value.size());
          uint32_t added = 0;
          if (KesMemoAdd(dcb, n, n, value.data(), &added, 0) == 0) {
            // A value the add placed must read back as it was given.
            uint32_t back = n;
            if (KesMemoGet(dcb, added, 0, &back, buffer.data()) != 0 || back != n ||
                std::memcmp(buffer.data(), value.data(), n) != 0) {
              broken(10 + static_cast<uint32_t>(i));
            }
          }
          break;
        }
      }
    }
    (void)KesMemoFlushHeader(dcb);
  }
  if (dcb->handle != 0) {
    if (!CloseOrAbandon(dcb)) broken(5);
  }
  std::remove(path.c_str());
  std::remove(memo.c_str());
  return ok;
}

// --- Checks and repairs ---------------------------------------------------------

// Input layout: u16 data length, the data file, u16 memo length, the memo
// file, and the rest the index file. Lengths beyond the input are clipped.
struct CheckInput {
  std::vector<uint8_t> data, memo, index;
};

inline CheckInput SplitCheckInput(const uint8_t* in, size_t size) {
  CheckInput parts;
  size_t at = 0;
  auto take = [&](std::vector<uint8_t>* out) {
    if (at + 2 > size) return;
    size_t n = Load16(in + at);
    at += 2;
    if (n > size - at) n = size - at;
    out->assign(in + at, in + at + n);
    at += n;
  };
  take(&parts.data);
  take(&parts.memo);
  if (at < size) parts.index.assign(in + at, in + size);
  return parts;
}

inline uint32_t CountProblems(void* context, const KesCheckProblem* problem) {
  // Every problem must name its file and say something.
  auto* counts = static_cast<uint32_t*>(context);
  if (problem->fileName == nullptr || problem->message == nullptr || problem->message[0] == 0) {
    ++counts[1];
  }
  if (problem->kind == KES_CHECK_INDEX_HEADER || problem->kind == KES_CHECK_INDEX_TREE ||
      problem->kind == KES_CHECK_UNFINISHED) {
    ++counts[2];
  }
  ++counts[0];
  return 0;
}

// The input is a data file, its memo file and an index on UPPER(NAME)
// (see SplitCheckInput). The three checks run and must report, never crash;
// they must leave the files as they were. Then the repairs run; an index
// the repair says it rebuilt must pass its check.
inline bool FuzzCheckFiles(const uint8_t* in, size_t size, uint32_t* unexpected = nullptr) {
  const CheckInput parts = SplitCheckInput(in, size);
  const std::string data = ScratchPath("_check.dbf");
  const std::string memo = ScratchPath("_check.DBT");
  const std::string index = ScratchPath("_check.ix4");
  const std::string work = index + ".tmp";
  if (!WriteBytes(data, parts.data.data(), parts.data.size()) ||
      !WriteBytes(memo, parts.memo.data(), parts.memo.size()) ||
      !WriteBytes(index, parts.index.data(), parts.index.size())) {
    return true;
  }
  bool ok = true;
  auto broken = [&](uint32_t what) {
    if (ok && unexpected != nullptr) *unexpected = what;
    ok = false;
  };
  auto read_all = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f),
                                std::istreambuf_iterator<char>());
  };
  uint32_t counts[3] = {};
  uint32_t reported = 0;
  const uint32_t d = KesCheckDataFile(data.c_str(), CountProblems, counts, &reported, nullptr);
  const uint32_t m = KesCheckMemoFile(data.c_str(), CountProblems, counts, nullptr, nullptr);
  const uint32_t x =
      KesCheckIx4File(data.c_str(), index.c_str(), 0, CountProblems, counts, nullptr, nullptr);
  if (counts[1] != 0) broken(20);
  // DBE_CHECK_FAILED always comes with a problem reported, 0 never does.
  if ((d == 0 && reported != 0) || (d == DBE_CHECK_FAILED && reported == 0)) broken(21);
  (void)m;
  (void)x;
  if (read_all(data) != parts.data || read_all(memo) != parts.memo ||
      read_all(index) != parts.index) {
    broken(22);  // a check wrote
  }
  (void)KesRepairDataFile(data.c_str(), nullptr, nullptr, nullptr, nullptr);
  const uint32_t rebuilt =
      KesRepairIx4File(data.c_str(), index.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (rebuilt == 0) {
    uint32_t after[3] = {};
    (void)KesCheckIx4File(data.c_str(), index.c_str(), 0, CountProblems, after, nullptr, nullptr);
    if (after[2] != 0) broken(23);  // a rebuilt index whose tree is still broken
  }
  std::remove(data.c_str());
  std::remove(memo.c_str());
  std::remove(index.c_str());
  std::remove(work.c_str());
  return ok;
}

}  // namespace kes::fuzz

#endif  // KESDB_FUZZ_FILE_FUZZ_BODIES_H_
