// The key builder (KesFuncIx4BuildKey): makes the key of one record from the
// compiled description of the index header image.
//
// Copied components are the record's bytes (upper-cased for UPPER(); a
// DESCEND( component is not changed here, the comparison inverts it);
// numeric text is converted to the key type's integer or to a binary64;
// binary fields are converted to the width their key type gives them. The
// description may come from disk: every component is checked against the
// record length and the key against keyLength (at most 196 bytes) before a
// byte is read or written.
#ifndef KESDB_SRC_KEYS_BUILD_KEY_H_
#define KESDB_SRC_KEYS_BUILD_KEY_H_

#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"

namespace kes {

// The rebuild sets reindexMarker to this before each key it builds from a
// record it read itself; the key builder then raises the record hook's read
// event on that record, as a record read would have.
inline constexpr uint8_t kReindexMarker = 'U';

// The default build-key hook, as KesFuncIx4BuildKey: 0 with the key
// written, 8610 with the key written but the record excluded by
// recordFilter, or the first failure.
Rc BuildKey(IndexControlBlock* icb, void* record, void* key);

}  // namespace kes

#endif  // KESDB_SRC_KEYS_BUILD_KEY_H_
