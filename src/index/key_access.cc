// Key access: the ten exported operations that store, delete, find and walk
// the keys of an open index without touching its data file.
//
// Each is thin: it checks its arguments, reaches the tree only through the
// control block's btmHook (default KesFuncIx4BTM, btree.cc) and copies the
// entry the manager landed on (currentKey, currentRecord) back to the
// caller. Building a key from a record goes through buildKeyHook. The
// record-and-key operations are built on these.
#include <cstring>

#include "frame/guard.h"
#include "index/btree.h"
#include "index/index_ops.h"
#include "keys/compare.h"

namespace kes {
namespace {

// Copies the entry the manager landed on to the caller's buffers.
void CopyCurrent(const IndexControlBlock* icb, void* key, uint32_t* record_number) {
  std::memcpy(key, icb->currentKey, icb->header.keyLength);
  *record_number = icb->currentRecord;
}

// Runs one stepping call with INDEX_RESEEK off, then puts the flag back:
// the step continues from the position just taken, not from a key.
Rc StepWithoutReseek(IndexControlBlock* icb, uint32_t op, const void* key, uint32_t rec) {
  const uint32_t reseek = icb->flags & INDEX_RESEEK;
  icb->flags &= ~INDEX_RESEEK;
  Rc rc = BtmOf(icb)(op, icb, key, rec);
  icb->flags |= reseek;
  return rc;
}

// Key lengths the control block can hand back in currentKey.
bool KeyLengthFits(const IndexControlBlock* icb) {
  return icb->header.keyLength <= IX4_MAX_KEY_LENGTH;
}

Rc ChangeKey(IndexControlBlock* icb, uint32_t op, const void* key, uint32_t rec) {
  if (icb == nullptr || key == nullptr) return DBE_NULL_POINTER;
  if ((icb->flags & INDEX_READ_ONLY) != 0) return DBE_READ_ONLY;
  KES_RETURN_IF_ERROR(RefuseUntrustedIndex(icb));
  Rc rc = BtmOf(icb)(op, icb, key, rec);
  icb->flags |= INDEX_HEADER_DIRTY;
  return rc;
}

// EqualOrGreater / EqualOrLesser: an exact search, and from the gap of a
// missing key one step in `op`'s direction.
Rc EqualOr(IndexControlBlock* icb, void* key, uint32_t* record_number, uint32_t op) {
  if (icb == nullptr || key == nullptr || record_number == nullptr) return DBE_NULL_POINTER;
  Rc rc = BtmOf(icb)(BTM_FIND, icb, key, *record_number);
  if (rc == DBE_KEY_NOT_FOUND) rc = StepWithoutReseek(icb, op, nullptr, 0);
  if (rc == kOk && KeyLengthFits(icb)) CopyCurrent(icb, key, record_number);
  return rc;
}

Rc Step(IndexControlBlock* icb, void* key, uint32_t* record_number, uint32_t op) {
  if (icb == nullptr || key == nullptr || record_number == nullptr) return DBE_NULL_POINTER;
  Rc rc = BtmOf(icb)(op, icb, key, *record_number);
  if (rc == kOk && KeyLengthFits(icb)) CopyCurrent(icb, key, record_number);
  return rc;
}

}  // namespace

Rc Ix4StoreKey(IndexControlBlock* icb, const void* key, uint32_t record_number) {
  return ChangeKey(icb, BTM_INSERT, key, record_number);
}

Rc Ix4DeleteKey(IndexControlBlock* icb, const void* key, uint32_t record_number) {
  return ChangeKey(icb, BTM_DELETE, key, record_number);
}

Rc Ix4EqualKey(IndexControlBlock* icb, void* key, uint32_t* record_number) {
  return Step(icb, key, record_number, BTM_FIND);
}

Rc Ix4EqualOrGreaterKey(IndexControlBlock* icb, void* key, uint32_t* record_number) {
  return EqualOr(icb, key, record_number, BTM_NEXT);
}

Rc Ix4EqualOrLesserKey(IndexControlBlock* icb, void* key, uint32_t* record_number) {
  return EqualOr(icb, key, record_number, BTM_PREV);
}

Rc Ix4FirstKey(IndexControlBlock* icb, void* key, uint32_t* record_number) {
  if (icb == nullptr || key == nullptr || record_number == nullptr) return DBE_NULL_POINTER;
  KES_RETURN_IF_ERROR(BtmOf(icb)(BTM_RESET, icb, nullptr, 0));
  Rc rc = StepWithoutReseek(icb, BTM_NEXT, nullptr, 0);
  if (rc == kOk && KeyLengthFits(icb)) CopyCurrent(icb, key, record_number);
  return rc;
}

Rc Ix4LastKey(IndexControlBlock* icb, void* key, uint32_t* record_number) {
  if (icb == nullptr || key == nullptr || record_number == nullptr) return DBE_NULL_POINTER;
  uint8_t high_key[200] = {};
  Rc rc = static_cast<Rc>(SortCompare(icb, nullptr, nullptr, high_key, 0));
  if (rc != kOk) return rc;
  rc = StepWithoutReseek(icb, BTM_FIND_OR_PREV, high_key, 0xFFFFFFFFu);
  if (rc == kOk && KeyLengthFits(icb)) CopyCurrent(icb, key, record_number);
  return rc;
}

Rc Ix4NextKey(IndexControlBlock* icb, void* key, uint32_t* record_number) {
  return Step(icb, key, record_number, BTM_NEXT);
}

Rc Ix4PrevKey(IndexControlBlock* icb, void* key, uint32_t* record_number) {
  return Step(icb, key, record_number, BTM_PREV);
}

Rc Ix4KeyForRecord(IndexControlBlock* icb, void* key, uint32_t record_number, void* record) {
  if (icb == nullptr || key == nullptr || record == nullptr || icb->dataFile == nullptr) {
    return DBE_NULL_POINTER;
  }
  if (icb->dataFile == KES_STANDALONE_INDEX) return DBE_STANDALONE_INDEX;
  Rc rc = BuildKeyOf(icb)(icb, record, key);
  if (record_number == 0) return rc;
  if (rc != kOk && rc != DBE_RECORD_FILTERED) return rc;
  rc = BtmOf(icb)(BTM_FIND, icb, key, record_number);
  if (rc == kOk && KeyLengthFits(icb)) std::memcpy(key, icb->currentKey, icb->header.keyLength);
  return rc;
}

}  // namespace kes

extern "C" {

uint32_t KesIx4StoreKey(IndexControlBlock* icb, const void* key, uint32_t recordNumber) noexcept {
  return kes::Guarded<kes::Ix4StoreKey>(icb, key, recordNumber);
}
uint32_t KesIx4DeleteKey(IndexControlBlock* icb, const void* key, uint32_t recordNumber) noexcept {
  return kes::Guarded<kes::Ix4DeleteKey>(icb, key, recordNumber);
}
uint32_t KesIx4KeyForRecord(IndexControlBlock* icb, void* key, uint32_t recordNumber,
                            void* record) noexcept {
  return kes::Guarded<kes::Ix4KeyForRecord>(icb, key, recordNumber, record);
}
uint32_t KesIx4EqualKey(IndexControlBlock* icb, void* key, uint32_t* recordNumber) noexcept {
  return kes::Guarded<kes::Ix4EqualKey>(icb, key, recordNumber);
}
uint32_t KesIx4EqualOrGreaterKey(IndexControlBlock* icb, void* key,
                                 uint32_t* recordNumber) noexcept {
  return kes::Guarded<kes::Ix4EqualOrGreaterKey>(icb, key, recordNumber);
}
uint32_t KesIx4EqualOrLesserKey(IndexControlBlock* icb, void* key,
                                uint32_t* recordNumber) noexcept {
  return kes::Guarded<kes::Ix4EqualOrLesserKey>(icb, key, recordNumber);
}
uint32_t KesIx4FirstKey(IndexControlBlock* icb, void* key, uint32_t* recordNumber) noexcept {
  return kes::Guarded<kes::Ix4FirstKey>(icb, key, recordNumber);
}
uint32_t KesIx4LastKey(IndexControlBlock* icb, void* key, uint32_t* recordNumber) noexcept {
  return kes::Guarded<kes::Ix4LastKey>(icb, key, recordNumber);
}
uint32_t KesIx4NextKey(IndexControlBlock* icb, void* key, uint32_t* recordNumber) noexcept {
  return kes::Guarded<kes::Ix4NextKey>(icb, key, recordNumber);
}
uint32_t KesIx4PrevKey(IndexControlBlock* icb, void* key, uint32_t* recordNumber) noexcept {
  return kes::Guarded<kes::Ix4PrevKey>(icb, key, recordNumber);
}

}  // extern "C"
