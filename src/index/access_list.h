// Access-pack lists: the chains of AccessPack elements that the list
// operations take (the record-and-key operations' InsertEx and UpdateEx
// here in the index layer, the lock layer's LockList and UnlockList). Each
// operation checks every element before it changes anything; the walk that
// does so is this one.
#ifndef KESDB_SRC_INDEX_ACCESS_LIST_H_
#define KESDB_SRC_INDEX_ACCESS_LIST_H_

#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"

namespace kes {

// A list ends at an element whose `next` is null or KES_LIST_END (the mark
// also fails the list once that element is done: DBE_LIST_END_MARK).
inline bool IsListEnd(const AccessPack* next) { return next == nullptr || next == KES_LIST_END; }

// The check pass: links every element to the one before it (`prev`), clears
// its status and runs `check(element)` on it. The first failure answers its
// code with the element's position (from 1) in *failing_position; otherwise
// *count receives the number of elements.
template <typename Check>
Rc CheckList(AccessPack* first, uint32_t* count, uint32_t* failing_position, Check check) {
  uint32_t position = 0;
  AccessPack* previous = nullptr;
  for (AccessPack* e = first;; e = e->next) {
    ++position;
    e->prev = previous;
    e->status = KES_STATUS_NONE;
    if (const Rc rc = check(e); rc != kOk) {
      *failing_position = position;
      return rc;
    }
    previous = e;
    if (IsListEnd(e->next)) break;
  }
  *count = position;
  return kOk;
}

}  // namespace kes

#endif  // KESDB_SRC_INDEX_ACCESS_LIST_H_
