// The body of the index fuzz target, shared with the test that replays its
// corpus (tests/index/damaged_index_test.cc).
//
// The input is an index file image: it is written to a scratch file and
// opened as a standalone key index (the node buffer sized by bytes 4..7 when
// they hold a valid node size), then walked both ways, searched, changed by
// inserts and deletes, verified and closed. Every call must come back with
// one of the codes a damaged index may give, and never crash, hang or touch
// memory outside its buffers (the sanitizers watch that part).
#ifndef KESDB_FUZZ_INDEX_FUZZ_BODY_H_
#define KESDB_FUZZ_INDEX_FUZZ_BODY_H_

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "index/ix4_node.h"
#include "index/verify.h"
#include "kesdb32.h"
#include "os/byte_order.h"

namespace kes::fuzz {

// Codes an index operation may answer on a damaged file.
inline bool IsIndexOutcome(uint32_t rc) {
  switch (rc) {
    case 0:
    case KES_ERROR_HANDLE_EOF:  // a node past the end of the file
    case DBE_SIZE_LIMIT:        // a node that cannot lie in a 32-bit file
    case DBE_UNFINISHED_UPDATE:
    case DBE_BAD_SIGNATURE:
    case DBE_BAD_KEY_LENGTH:
    case DBE_BAD_NODE_SIZE:
    case DBE_NO_KEY_ORDER:  // a key type without order has no high key
      return true;
    default:
      return rc >= DBE_KEY_NOT_FOUND && rc <= DBE_RECORD_NUMBER_ZERO;
  }
}

// Path of this process's scratch index file.
inline const std::string& ScratchIndexPath() {
  static const std::string path =
      (std::filesystem::temp_directory_path() /
       ("kes_index_fuzz_" + std::to_string(static_cast<long>(getpid())) + ".ix4"))
          .string();
  return path;
}

// True when every call gave an expected code; else the first other code
// goes to *unexpected (when given).
inline bool FuzzIndexFile(const uint8_t* data, size_t size, uint32_t* unexpected = nullptr) {
  const std::string& path = ScratchIndexPath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) return true;  // no room to try: not the engine's fault
  }
  uint32_t node_size = size >= kNodeSizeAt + 4 ? LoadLE32(data + kNodeSizeAt) : 512;
  if (!IsValidNodeSize(node_size)) node_size = 512;
  std::vector<uint64_t> storage((KES_ICB_SIZE(node_size) + 7) / 8, 0);
  auto* icb = reinterpret_cast<IndexControlBlock*>(storage.data());
  icb->dataFile = KES_STANDALONE_INDEX;
  icb->fileName = path.c_str();
  icb->openMode = KES_OPEN_SHARE_DENY_NONE | KES_OPEN_ACCESS_READWRITE;
  icb->header.nodeSize = node_size;
  uint32_t rc = KesIx4OpenFile(icb, 0);
  const uint32_t open_rc = rc;
  bool ok = true;
  auto check = [&](uint32_t code) {
    if (ok && !IsIndexOutcome(code)) {
      ok = false;
      if (unexpected != nullptr) *unexpected = code;
    }
  };
  check(rc);
  if (icb->handle == 0) {
    std::remove(path.c_str());
    return ok;
  }

  IndexCheckResult report;
  check(VerifyIndex(icb, &report));

  const uint32_t k = icb->header.keyLength;  // 1..196 once open
  uint8_t key[IX4_MAX_KEY_LENGTH] = {};
  uint32_t rec = 0;
  // Bounded walks: a damaged tree may offer more entries than it holds.
  rc = KesIx4FirstKey(icb, key, &rec);
  for (int steps = 0; rc == 0 && steps < 3000; ++steps) rc = KesIx4NextKey(icb, key, &rec);
  check(rc);
  rc = KesIx4LastKey(icb, key, &rec);
  for (int steps = 0; rc == 0 && steps < 3000; ++steps) rc = KesIx4PrevKey(icb, key, &rec);
  check(rc);

  // Keys taken from the input's tail: searched, inserted, deleted.
  for (uint32_t i = 0; i < 24; ++i) {
    for (uint32_t j = 0; j < k; ++j) {
      size_t at = size - 1 - ((i * 7 + j) % (size == 0 ? 1 : size));
      key[j] = size == 0 ? static_cast<uint8_t>(i) : static_cast<uint8_t>(data[at] + i);
    }
    rec = 1 + i % 5;
    switch (i % 4) {
      case 0:
        check(KesIx4EqualOrGreaterKey(icb, key, &rec));
        break;
      case 1:
        check(KesIx4StoreKey(icb, key, rec));
        break;
      case 2:
        check(KesIx4EqualOrLesserKey(icb, key, &rec));
        break;
      default:
        check(KesIx4DeleteKey(icb, key, rec));
        break;
    }
    check(KesIx4NextKey(icb, key, &rec));
  }
  check(VerifyIndex(icb, &report));
  rc = KesIx4CloseFile(icb);
  // A file that opened marked stays marked: its close says so again.
  if (rc == DBE_UNFINISHED_UPDATE && open_rc == DBE_UNFINISHED_UPDATE) rc = 0;
  if (rc != 0 && ok) {
    ok = false;
    if (unexpected != nullptr) *unexpected = rc;
  }
  std::remove(path.c_str());
  return ok;
}

}  // namespace kes::fuzz

#endif  // KESDB_FUZZ_INDEX_FUZZ_BODY_H_
