// The index check: the tree verifier (index/verify.h) first; then, when the
// tree is sound and a data file is given, the key-per-record comparison.
//
// The comparison walks the index in key order once, keeping for each
// record number the key found for it, then reads the data file in large
// batches and builds each record's key with the index's own builder: a
// record the filter admits must have exactly one key, byte for byte the one
// it builds; every other key is extra.
#include <cstring>
#include <string>
#include <vector>

#include "check/check.h"
#include "index/index_ops.h"
#include "index/verify.h"
#include "keys/build_key.h"
#include "os/services.h"

namespace kes {
namespace {

// Codes with which an index open says the file is not a sound index (as
// opposed to "cannot be opened").
bool IsDamageCode(Rc rc) {
  return rc == KES_ERROR_HANDLE_EOF || (rc >= DBE_KEY_NOT_FOUND && rc <= DBE_NO_FLOAT_SUPPORT);
}

Rc CompareKeys(IndexControlBlock* icb, DataControlBlock* dcb, const char* data_name,
               const char* index_name, Reporter* r) {
  const uint32_t key_length = icb->header.keyLength;
  uint32_t records = 0;
  KES_RETURN_IF_ERROR(CountedRecordsPresent(dcb, &records));

  std::vector<uint8_t> found;  // per record: 0 no key, 1 one key
  std::vector<uint8_t> keys;   // per record: the key found
  try {
    found.assign(static_cast<size_t>(records) + 1, 0);
    keys.assign((static_cast<size_t>(records) + 1) * key_length, 0);
  } catch (const std::bad_alloc&) {
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  }

  uint8_t key[IX4_MAX_KEY_LENGTH + 1] = {};
  uint32_t record = 0;
  Rc rc = Ix4FirstKey(icb, key, &record);
  // The verifier found the tree sound, so the walk ends after keyCount keys.
  for (uint32_t steps = 0; rc == kOk && steps <= icb->header.keyCount; ++steps) {
    if (record == 0 || record > records) {
      if (r->Report(KES_CHECK_INDEX_EXTRA, DBE_BAD_RECORD_NUMBER, index_name, KES_AT_RECORD, record,
                    "a key for record %u, but the data file holds %u records", record,
                    records) != kOk) {
        return kOk;
      }
    } else if (found[record] != 0) {
      if (r->Report(KES_CHECK_INDEX_EXTRA, DBE_KEY_EXISTS, index_name, KES_AT_RECORD, record,
                    "a second key for record %u", record) != kOk) {
        return kOk;
      }
    } else {
      found[record] = 1;
      std::memcpy(keys.data() + static_cast<size_t>(record) * key_length, key, key_length);
    }
    rc = Ix4NextKey(icb, key, &record);
  }
  if (rc != DBE_END_OF_INDEX && rc != DBE_INDEX_EMPTY && rc != kOk) return rc;

  icb->reindexMarker = 0;
  return ScanRecords(dcb, records, [&](uint32_t number, uint8_t* image, bool* stop) -> Rc {
    const Rc built = BuildKey(icb, image, key);
    Rc said = kOk;
    if (built == DBE_RECORD_FILTERED) {
      if (found[number] != 0) {
        said = r->Report(KES_CHECK_INDEX_EXTRA, DBE_RECORD_FILTERED, index_name, KES_AT_RECORD,
                         number, "a key for record %u, which the record filter excludes", number);
      }
    } else if (built != kOk) {
      said = r->Report(KES_CHECK_INDEX_WRONG, built, data_name, KES_AT_RECORD, number,
                       "record %u builds no key (code %u)", number, uint32_t{built});
    } else if (found[number] == 0) {
      said = r->Report(KES_CHECK_INDEX_MISSING, DBE_KEY_NOT_FOUND, index_name, KES_AT_RECORD,
                       number, "no key for record %u", number);
    } else if (std::memcmp(keys.data() + static_cast<size_t>(number) * key_length, key,
                           key_length) != 0) {
      said = r->Report(KES_CHECK_INDEX_WRONG, 0, index_name, KES_AT_RECORD, number,
                       "the key for record %u differs from the key the record builds", number);
    }
    *stop = said != kOk;
    return kOk;
  });
}

}  // namespace

Rc CheckIx4File(const char* data_name, const char* index_name, uint32_t record_filter, Reporter* r,
                FileOptions* options) {
  OpenData data;
  DataControlBlock* dcb = KES_STANDALONE_INDEX;
  if (data_name != nullptr) {
    Rc rc = data.Open(data_name, kCheckOpenMode, DATA_READ_ONLY, options);
    if (rc != kOk && rc != DBE_UNFINISHED_UPDATE && rc != DBE_MEMO_OPEN_FAILED) return rc;
    dcb = data.get();
  }
  OpenIndex index;
  Rc rc = index.Open(index_name, dcb, kCheckOpenMode, options);
  if (rc == DBE_UNFINISHED_UPDATE) {
    r->Report(KES_CHECK_UNFINISHED, DBE_UNFINISHED_UPDATE, index_name, KES_AT_NODE, 0,
              "the header carries the incomplete-update mark: an update did not finish");
  } else if (rc != kOk) {
    if (!IsDamageCode(rc)) return rc;
    r->Report(KES_CHECK_INDEX_HEADER, rc, index_name, KES_AT_NODE, 0,
              "the header is not that of a sound index (code %u)", uint32_t{rc});
    return kOk;
  }
  IndexControlBlock* icb = index.get();
  icb->recordFilter = record_filter;
  IndexCheckResult result;
  KES_RETURN_IF_ERROR(VerifyIndex(icb, &result));
  for (const IndexBreach& b : result.breaches) {
    const std::string where = b.node == 0 ? "header" : "node " + std::to_string(b.node);
    if (r->Report(b.node == 0 ? KES_CHECK_INDEX_HEADER : KES_CHECK_INDEX_TREE, 0, index_name,
                  KES_AT_NODE, b.node, "%s: %s", where.c_str(), b.text.c_str()) != kOk) {
      return kOk;
    }
  }
  if (result.breach_count > result.breaches.size()) {
    r->Report(KES_CHECK_INDEX_TREE, 0, index_name, KES_AT_NODE, 0,
              "%u more breaches of the tree's rules not listed",
              static_cast<uint32_t>(result.breach_count - result.breaches.size()));
  }
  if (!result.ok() || data_name == nullptr) return kOk;
  return CompareKeys(icb, dcb, data_name, index_name, r);
}

}  // namespace kes
