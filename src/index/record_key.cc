// Record-and-key operations: keep a data file and its indexes in step.
//
// An insertion adds the record and stores its key; an update rewrites the
// record and moves its key when the key changed; a failure part way is undone
// as far as it can be, and a status word tells the caller what was left.
// The list forms do the same over several indexes (and data files) in one
// call, all or nothing, undoing newest first. The reading operations walk an
// index through the key access operations and fetch the record behind each
// key, passing over deleted records when the data file asks for that.
//
// Built on the record operations (KesDataAddRecord, ...) and the key access
// operations (KesIx4StoreKey, ...); keys are built through the control
// block's buildKeyHook.
#include "index/record_key.h"

#include <cstring>

#include "data/data_file.h"
#include "data/record.h"
#include "frame/guard.h"
#include "frame/vars.h"
#include "index/access_list.h"
#include "index/index_ops.h"
#include "kesdb32.h"
#include "os/services.h"

namespace kes {
namespace {

bool IsStandalone(const IndexControlBlock* icb) { return icb->dataFile == KES_STANDALONE_INDEX; }

// Checks shared by insert, update and the reading operations.
Rc CommonChecks(const IndexControlBlock* icb, bool changes) {
  if (icb->dataFile == nullptr) return DBE_NO_DATA_FILE;
  if (IsStandalone(icb)) return DBE_STANDALONE_INDEX;
  if (changes &&
      ((icb->flags & INDEX_READ_ONLY) != 0 || (icb->dataFile->flags & DATA_READ_ONLY) != 0)) {
    return DBE_READ_ONLY;
  }
  // Refused before the record is added: a withdrawal would rewrite the
  // header of a file that must stay as it is.
  if (changes) {
    KES_RETURN_IF_ERROR(RefuseUntrustedIndex(icb));
    KES_RETURN_IF_ERROR(RefuseUntrustedCount(icb->dataFile));
  }
  return 0;
}

Rc BuildKey(IndexControlBlock* icb, void* record, void* key) {
  icb->reindexMarker = 0;
  return BuildKeyOf(icb)(icb, record, key);
}

bool SkipsDeleted(const IndexControlBlock* icb) {
  return (icb->dataFile->flags & DATA_SKIP_DELETED) != 0;
}

bool IsDeleted(const void* record) {
  return *static_cast<const uint8_t*>(record) == DATA_MARK_DELETED;
}

uint32_t RecordLength(const IndexControlBlock* icb) { return icb->dataFile->header.recordLength; }

// Moves the key of one record from `old_key` to `new_key` and writes the
// new record (unless keys_only), undoing the key move when the write fails.
// Shared by the single update and the list update.
Rc MoveKeyAndWrite(IndexControlBlock* icb, uint32_t record_number, const uint8_t* old_key,
                   const uint8_t* new_key, void* record, bool keys_only, bool shares_record,
                   uint32_t* status) {
  Rc rc = Ix4DeleteKey(icb, old_key, record_number);
  if (rc != 0) {
    *status = KES_STATUS_NONE;
    return rc;
  }
  rc = Ix4StoreKey(icb, new_key, record_number);
  if (rc != 0) {
    *status = KES_STATUS_KEY_NOT_STORED;
    if (Ix4StoreKey(icb, old_key, record_number) != 0) *status = KES_STATUS_KEY_LOST;
    return rc;
  }
  if (keys_only) {
    *status = shares_record ? KES_STATUS_KEY_SHARED : KES_STATUS_NONE;
    return 0;
  }
  rc = UpdateRecord(icb->dataFile, record_number, record);
  if (rc == 0) {
    *status = KES_STATUS_DONE;
    return 0;
  }
  *status = KES_STATUS_RECORD_NOT_WRITTEN;
  if (Ix4DeleteKey(icb, new_key, record_number) != 0 ||
      Ix4StoreKey(icb, old_key, record_number) != 0) {
    *status = KES_STATUS_UNDO_FAILED;
  }
  return rc;
}

// One record-and-key update given the stored (old) record image. Used by
// the single update and, per element, by the list update.
Rc UpdateFromOld(IndexControlBlock* icb, uint8_t* key_out, uint32_t record_number,
                 uint8_t* old_record, void* new_record, bool keys_only, bool shares_record,
                 uint32_t* status) {
  *status = KES_STATUS_NONE;
  uint32_t record_length = RecordLength(icb);
  if (std::memcmp(old_record, new_record, record_length) == 0) return 0;
  uint8_t old_key[IX4_MAX_KEY_LENGTH + 4];
  uint8_t new_key[IX4_MAX_KEY_LENGTH + 4];
  KES_RETURN_IF_ERROR(BuildKey(icb, old_record, old_key));
  KES_RETURN_IF_ERROR(BuildKey(icb, new_record, new_key));
  uint32_t key_length = icb->header.keyLength;
  if (key_length > IX4_MAX_KEY_LENGTH) key_length = IX4_MAX_KEY_LENGTH;
  if (std::memcmp(old_key, new_key, key_length) == 0) {
    if (keys_only) return 0;
    Rc rc = UpdateRecord(icb->dataFile, record_number, new_record);
    *status = rc == 0 ? KES_STATUS_RECORD_WRITTEN : KES_STATUS_RECORD_NOT_WRITTEN;
    return rc;
  }
  std::memcpy(key_out, new_key, key_length);
  return MoveKeyAndWrite(icb, record_number, old_key, new_key, new_record, keys_only, shares_record,
                         status);
}

using KeyStep = Rc (*)(IndexControlBlock*, void*, uint32_t*);

// Steps with `step` until a record that is not passed over, a failure, or
// the end of the index.
Rc StepToLive(IndexControlBlock* icb, KeyStep step, void* key, uint32_t* record_number,
              void* record) {
  for (;;) {
    KES_RETURN_IF_ERROR(step(icb, key, record_number));
    KES_RETURN_IF_ERROR(GetRecord(icb->dataFile, *record_number, record));
    if (!SkipsDeleted(icb) || !IsDeleted(record)) return 0;
  }
}

// Positions with `position`, reads the record, and when it is passed over
// goes on with `then` (null: the deleted record is a miss, 8501).
Rc PositionAndRead(IndexControlBlock* icb, KeyStep position, KeyStep then, void* key,
                   uint32_t* record_number, void* record) {
  if (icb == nullptr || key == nullptr || record_number == nullptr || record == nullptr) {
    return DBE_NULL_POINTER;
  }
  KES_RETURN_IF_ERROR(CommonChecks(icb, false));
  KES_RETURN_IF_ERROR(position(icb, key, record_number));
  KES_RETURN_IF_ERROR(GetRecord(icb->dataFile, *record_number, record));
  if (!SkipsDeleted(icb) || !IsDeleted(record)) return 0;
  if (then == nullptr) return DBE_KEY_NOT_FOUND;
  return StepToLive(icb, then, key, record_number, record);
}

// The checks every list element must pass before anything changes.
Rc CheckElement(AccessPack* e) {
  auto* icb = static_cast<IndexControlBlock*>(e->index);
  if (icb == nullptr) return DBE_NULL_POINTER;
  if (icb->dataFile == nullptr) return DBE_NULL_POINTER;
  if (IsStandalone(icb)) return DBE_STANDALONE_INDEX;
  if (e->keyBuffer == nullptr || e->recordBuffer == nullptr) return DBE_NULL_POINTER;
  if (icb->handle == 0 || icb->dataFile->handle == 0) return DBE_NOT_OPEN;
  if ((icb->flags & INDEX_READ_ONLY) != 0 || (icb->dataFile->flags & DATA_READ_ONLY) != 0) {
    return DBE_READ_ONLY;
  }
  KES_RETURN_IF_ERROR(RefuseUntrustedIndex(icb));
  KES_RETURN_IF_ERROR(RefuseUntrustedCount(icb->dataFile));
  return 0;
}

bool SharesRecord(const AccessPack* e) { return (e->packFlags & PACK_SHARES_RECORD) != 0; }

IndexControlBlock* ElementIndex(const AccessPack* e) {
  return static_cast<IndexControlBlock*>(e->index);
}

Rc Insert(IndexControlBlock* icb, void* key, uint32_t* record_number, void* record,
          uint32_t* status) {
  if (icb == nullptr || status == nullptr || key == nullptr || record_number == nullptr ||
      record == nullptr) {
    return DBE_NULL_POINTER;
  }
  KES_RETURN_IF_ERROR(CommonChecks(icb, true));
  *status = KES_STATUS_NONE;
  uint32_t n = 0;
  KES_RETURN_IF_ERROR(AddRecord(icb->dataFile, record, &n));
  Rc rc = BuildKey(icb, record, key);
  if (rc == 0) rc = Ix4StoreKey(icb, key, n);
  if (rc == 0) {
    *record_number = n;
    *status = KES_STATUS_DONE;
    return 0;
  }
  if (DebumpRecord(icb->dataFile, n) != 0) *status = KES_STATUS_KEY_NOT_STORED;
  return rc;
}

Rc Update(IndexControlBlock* icb, void* key, uint32_t record_number, void* record,
          uint32_t* status) {
  if (icb == nullptr || status == nullptr || key == nullptr || record == nullptr) {
    return DBE_NULL_POINTER;
  }
  KES_RETURN_IF_ERROR(CommonChecks(icb, true));
  bool keys_only = *status == KES_UPDATE_KEYS_ONLY;
  *status = KES_STATUS_NONE;
  ScratchBlock old_record(icb->memoryClass, RecordLength(icb));
  if (old_record.rc() != 0) return old_record.rc();
  KES_RETURN_IF_ERROR(GetRecord(icb->dataFile, record_number, old_record.data()));
  Rc rc = UpdateFromOld(icb, static_cast<uint8_t*>(key), record_number, old_record.data(), record,
                        keys_only, false, status);
  Rc free_rc = old_record.Release();
  return rc != 0 ? rc : free_rc;
}

}  // namespace

Rc Ix4GetFirst(IndexControlBlock* icb, void* key, uint32_t* record_number, void* record) {
  return PositionAndRead(icb, Ix4FirstKey, Ix4NextKey, key, record_number, record);
}

Rc Ix4GetNext(IndexControlBlock* icb, void* key, uint32_t* record_number, void* record) {
  return PositionAndRead(icb, Ix4NextKey, Ix4NextKey, key, record_number, record);
}

namespace {

Rc InsertEx(AccessPack* first, uint32_t* failing_position) {
  if (first == nullptr || failing_position == nullptr) return DBE_NULL_POINTER;
  *failing_position = 0;
  // Nothing changes until every element is known to be usable.
  uint32_t count = 0;
  KES_RETURN_IF_ERROR(CheckList(first, &count, failing_position, CheckElement));

  uint32_t position = 0;
  Rc rc = 0;
  AccessPack* failed = nullptr;
  bool failed_completed = false;
  for (AccessPack* e = first;; e = e->next) {
    ++position;
    IndexControlBlock* icb = ElementIndex(e);
    uint32_t n = 0;
    if (!SharesRecord(e)) {
      e->recordNumber = 0;
      rc = AddRecord(icb->dataFile, e->recordBuffer, &n);
      if (rc != 0) {
        failed = e;
        break;
      }
    } else if (e->recordNumber != 0 || e->prev == nullptr) {
      rc = DBE_RECORD_NUMBER_ZERO;
      failed = e;
      break;
    } else {
      n = e->prev->recordNumber;
    }
    rc = BuildKey(icb, e->recordBuffer, e->keyBuffer);
    if (rc == 0) rc = Ix4StoreKey(icb, e->keyBuffer, n);
    if (rc != 0) {
      // The element takes back its own record. On the element that carries
      // the list end mark the mark decides the result, whatever the key gave.
      if (!SharesRecord(e) && DebumpRecord(icb->dataFile, n) != 0) {
        e->status = KES_STATUS_KEY_NOT_STORED;
      }
      if (e->next == KES_LIST_END) rc = DBE_LIST_END_MARK;
      failed = e;
      break;
    }
    e->recordNumber = n;
    e->status = SharesRecord(e) ? KES_STATUS_KEY_SHARED : KES_STATUS_DONE;
    if (e->next == KES_LIST_END) {
      // The element is done; the list end mark then fails the whole list.
      rc = DBE_LIST_END_MARK;
      failed = e;
      failed_completed = true;
      break;
    }
    if (IsListEnd(e->next)) return 0;
  }

  *failing_position = position;
  // Undo newest first, so that each withdrawal takes the last record of its
  // data file.
  AccessPack* e = failed_completed ? failed : failed->prev;
  for (; e != nullptr; e = e->prev) {
    IndexControlBlock* icb = ElementIndex(e);
    uint32_t status = KES_STATUS_NONE;
    if (Ix4DeleteKey(icb, e->keyBuffer, e->recordNumber) != 0)
      status = KES_STATUS_RECORD_NOT_WRITTEN;
    if (!SharesRecord(e) && DebumpRecord(icb->dataFile, e->recordNumber) != 0) {
      status += KES_STATUS_KEY_NOT_STORED;
    }
    e->status = status;
  }
  return rc;
}

// Undo newest first: a sharing element is put back while the shared record
// still holds its new contents, so its keys-only update sees the change;
// the element that wrote the record is put back after it. Walking back,
// the saved images are given back in the order they were taken: a writer
// owns the image on top (`top` is the end of the last one), a sharing
// element uses the one on top without taking it. A failing element that
// did not complete has undone itself.
void UndoUpdates(AccessPack* failed, bool failed_completed, bool failed_saved, uint8_t* top) {
  AccessPack* e = failed;
  if (!failed_completed) {
    if (failed_saved) top -= RecordLength(ElementIndex(failed));
    e = failed->prev;
  }
  for (; e != nullptr; e = e->prev) {
    IndexControlBlock* icb = ElementIndex(e);
    uint8_t* image = top - RecordLength(icb);
    if (!SharesRecord(e)) top = image;
    if (e->status == KES_STATUS_NONE) continue;
    uint32_t s = SharesRecord(e) ? KES_UPDATE_KEYS_ONLY : 0;
    (void)Update(icb, e->keyBuffer, e->recordNumber, image, &s);
    e->status = s <= KES_STATUS_DONE ? KES_STATUS_NONE : KES_STATUS_UNDO_OFFSET + s;
  }
}

Rc UpdateEx(AccessPack* first, uint32_t* failing_position, uint32_t memory_class) {
  if (first == nullptr || failing_position == nullptr) return DBE_NULL_POINTER;
  *failing_position = 1;
  if (SharesRecord(first)) return DBE_FIRST_ELEMENT_NO_RECORD;
  *failing_position = 0;

  // Every writing element saves its stored record: `total` bytes in all.
  uint64_t total = 0;
  uint32_t element_count = 0;
  const auto check = [&](AccessPack* e) -> Rc {
    KES_RETURN_IF_ERROR(CheckElement(e));
    if (e->recordNumber == 0) return DBE_RECORD_NUMBER_ZERO;
    if (!SharesRecord(e)) {
      total += RecordLength(ElementIndex(e));
      if (total > Var(VAR_ALLOC_LIMIT)) return DBE_UPDATE_TOO_LARGE;
    }
    return kOk;
  };
  KES_RETURN_IF_ERROR(CheckList(first, &element_count, failing_position, check));
  if (total == 0) {
    *failing_position = element_count;
    return DBE_NOTHING_TO_UPDATE;
  }
  ScratchBlock images(memory_class, static_cast<uint32_t>(total));
  if (images.data() == nullptr) {
    *failing_position = element_count;
    return images.rc() != 0 ? images.rc() : Rc{KES_ERROR_NOT_ENOUGH_MEMORY};
  }

  // Process: each element that writes its record saves the stored record
  // in the next slot first; a sharing element uses the last saved one.
  uint8_t* slot = images.data();
  uint8_t* old_record = nullptr;
  Rc rc = 0;
  AccessPack* failed = nullptr;
  bool failed_completed = false;
  bool failed_saved = false;  // the failing writer had saved its record
  uint32_t position = 0;
  for (AccessPack* e = first;; e = e->next) {
    ++position;
    IndexControlBlock* icb = ElementIndex(e);
    bool saved = false;
    if (!SharesRecord(e)) {
      rc = GetRecord(icb->dataFile, e->recordNumber, slot);
      if (rc != 0) {
        failed = e;
        break;
      }
      old_record = slot;
      slot += RecordLength(icb);
      saved = true;
    }
    rc = UpdateFromOld(icb, static_cast<uint8_t*>(e->keyBuffer), e->recordNumber, old_record,
                       e->recordBuffer, SharesRecord(e), SharesRecord(e), &e->status);
    if (rc != 0) {
      failed = e;
      failed_saved = saved;
      break;
    }
    if (e->next == KES_LIST_END) {
      rc = DBE_LIST_END_MARK;
      failed = e;
      failed_completed = true;
      break;
    }
    if (IsListEnd(e->next)) return images.Release();
  }

  *failing_position = position;
  UndoUpdates(failed, failed_completed, failed_saved, slot);
  return rc;
}

}  // namespace
}  // namespace kes

extern "C" {

uint32_t KesIx4Insert(IndexControlBlock* icb, void* key, uint32_t* recordNumber, void* record,
                      uint32_t* status) noexcept {
  return kes::Guarded<kes::Insert>(icb, key, recordNumber, record, status);
}

uint32_t KesIx4Update(IndexControlBlock* icb, void* key, uint32_t recordNumber, void* record,
                      uint32_t* status) noexcept {
  return kes::Guarded<kes::Update>(icb, key, recordNumber, record, status);
}

uint32_t KesIx4GetFirst(IndexControlBlock* icb, void* key, uint32_t* recordNumber,
                        void* record) noexcept {
  return kes::Guarded<kes::Ix4GetFirst>(icb, key, recordNumber, record);
}

uint32_t KesIx4GetNext(IndexControlBlock* icb, void* key, uint32_t* recordNumber,
                       void* record) noexcept {
  return kes::Guarded<kes::Ix4GetNext>(icb, key, recordNumber, record);
}

uint32_t KesIx4GetPrev(IndexControlBlock* icb, void* key, uint32_t* recordNumber,
                       void* record) noexcept {
  return kes::Guarded<kes::PositionAndRead>(icb, kes::Ix4PrevKey, kes::Ix4PrevKey, key,
                                            recordNumber, record);
}

uint32_t KesIx4GetLast(IndexControlBlock* icb, void* key, uint32_t* recordNumber,
                       void* record) noexcept {
  return kes::Guarded<kes::PositionAndRead>(icb, kes::Ix4LastKey, kes::Ix4PrevKey, key,
                                            recordNumber, record);
}

uint32_t KesIx4GetEqual(IndexControlBlock* icb, void* key, uint32_t* recordNumber,
                        void* record) noexcept {
  return kes::Guarded<kes::PositionAndRead>(icb, kes::Ix4EqualKey, nullptr, key, recordNumber,
                                            record);
}

uint32_t KesIx4GetEqualOrGreater(IndexControlBlock* icb, void* key, uint32_t* recordNumber,
                                 void* record) noexcept {
  return kes::Guarded<kes::PositionAndRead>(icb, kes::Ix4EqualOrGreaterKey, kes::Ix4NextKey, key,
                                            recordNumber, record);
}

uint32_t KesIx4GetEqualOrLesser(IndexControlBlock* icb, void* key, uint32_t* recordNumber,
                                void* record) noexcept {
  return kes::Guarded<kes::PositionAndRead>(icb, kes::Ix4EqualOrLesserKey, kes::Ix4PrevKey, key,
                                            recordNumber, record);
}

uint32_t KesIx4InsertEx(AccessPack* first, uint32_t* failingPosition) noexcept {
  return kes::Guarded<kes::InsertEx>(first, failingPosition);
}

uint32_t KesIx4UpdateEx(AccessPack* first, uint32_t* failingPosition,
                        uint32_t memoryClass) noexcept {
  return kes::Guarded<kes::UpdateEx>(first, failingPosition, memoryClass);
}

}  // extern "C"
