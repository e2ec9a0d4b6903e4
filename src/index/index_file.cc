// IX4 index file operations: create a file from a definition, open it into
// a caller's IndexControlBlock, re-read and write back the header image,
// close, copy the definition to a new empty file, and empty the index; and
// KesIx4InfoFile, which tells a caller the node size and key length of a
// file before it allocates a control block for it.
//
// The header image in the control block is the only copy of rootNode,
// keyCount, freeList and nextNode that the B-tree manager (btree.cc) keeps
// up to date; these operations decide when it meets the file. A re-read
// drops the B-tree position through btmHook operation 0, because another
// process may have changed the tree. Key access is key_access.cc.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "frame/guard.h"
#include "index/btree.h"
#include "index/index_ops.h"
#include "index/node_cache.h"
#include "os/services.h"

namespace kes {
namespace {

// The fields the B-tree manager keeps in the header image (rootNode,
// keyCount, freeList, nextNode) as this control block last read or wrote
// them, by handle. The manager changes them in the image only; a caller of
// the exported KesFuncIx4BTM marks nothing dirty, so the close compares
// the image with what the file had from this block and writes back a
// difference.
struct TreeFields {
  uint32_t root_node;
  uint32_t key_count;
  uint32_t free_list;
  uint32_t next_node;
  bool operator==(const TreeFields&) const = default;
};
constexpr uint32_t kTrackedHandles = 65536;
// One slot per handle number. A handle belongs to one open at a time, but a
// number closed in one thread and handed out again in another is ordered
// only by the kernel, so the words are atomics (relaxed: no other memory
// hangs on them).
struct SeenTree {
  std::atomic<uint32_t> words[4];
};
constinit SeenTree g_seen_tree[kTrackedHandles]{};

TreeFields TreeOf(const Ix4Header& h) { return {h.rootNode, h.keyCount, h.freeList, h.nextNode}; }
void NoteTreeSeen(const IndexControlBlock* icb) {
  if (icb->handle >= kTrackedHandles) return;
  const TreeFields t = TreeOf(icb->header);
  std::atomic<uint32_t>* w = g_seen_tree[icb->handle].words;
  w[0].store(t.root_node, std::memory_order_relaxed);
  w[1].store(t.key_count, std::memory_order_relaxed);
  w[2].store(t.free_list, std::memory_order_relaxed);
  w[3].store(t.next_node, std::memory_order_relaxed);
}
bool TreeChangedUnseen(const IndexControlBlock* icb) {
  if (icb->handle >= kTrackedHandles) return false;
  const std::atomic<uint32_t>* w = g_seen_tree[icb->handle].words;
  const TreeFields seen{w[0].load(std::memory_order_relaxed), w[1].load(std::memory_order_relaxed),
                        w[2].load(std::memory_order_relaxed), w[3].load(std::memory_order_relaxed)};
  return !(seen == TreeOf(icb->header));
}

constexpr uint32_t kHeaderWriteBack = 512;  // only this much changes after creation
constexpr uint32_t kStateFlagsAt = offsetof(Ix4Header, stateFlags);
static_assert(kStateFlagsAt < kHeaderWriteBack);

// Key types that carry a collating table: 2 and 9..255.
bool HasCollateTable(uint32_t key_flags) {
  uint32_t type = key_flags & KEYTYPE_MASK;
  return type == KEYTYPE_COLLATED || type >= KEYTYPE_TYPED;
}

// Drops every byte of 32 or less from a NUL-terminated expression, closing
// up the rest. A 381st kept byte cuts the text at 380 with 8542; an
// expression with nothing kept is 8542 too.
Rc CompactExpression(char* text) {
  uint32_t kept = 0;
  for (uint32_t i = 0; text[i] != '\0'; ++i) {
    if (static_cast<uint8_t>(text[i]) <= 32) continue;
    if (kept == IX4_MAX_EXPRESSION) {
      text[kept] = '\0';
      return DBE_BAD_EXPRESSION_LENGTH;
    }
    text[kept++] = text[i];
  }
  text[kept] = '\0';
  return kept == 0 ? Rc{DBE_BAD_EXPRESSION_LENGTH} : kOk;
}

// Builds the header of a new index in `scratch` (a zeroed control block
// with room for one node) and writes it to a new file.
Rc CreateWithScratch(IndexControlBlock* scratch, uint32_t node_size, uint32_t key_flags,
                     uint32_t code_page, uint32_t country_code, const uint8_t* collate_table,
                     char* key_expression, DataControlBlock* data_file, const char* file_name,
                     ParseExpHook parse, uint32_t key_length, FileOptions* options) {
  Ix4Header& h = scratch->header;
  const uint32_t select = (key_flags & KEYFLAG_NLS_SELECT) != 0 ? 1 : 0;
  if (code_page == 0 || country_code == 0) {
    KES_RETURN_IF_ERROR(CountryInfo(&code_page, &country_code, select));
  }
  if (HasCollateTable(key_flags)) {
    if (collate_table != nullptr) {
      std::memcpy(h.collateTable, collate_table, sizeof h.collateTable);
    } else {
      KES_RETURN_IF_ERROR(SortSequenceTable(code_page, country_code, h.collateTable, select));
    }
    h.collateTableSize = 256;
  }
  KES_RETURN_IF_ERROR(CompactExpression(key_expression));
  const size_t length = std::strlen(key_expression);
  std::memcpy(h.keyExpression, key_expression, length);  // NUL from the zeroed image
  KES_RETURN_IF_ERROR(UpperCase(h.keyExpression, static_cast<uint32_t>(length), 0));
  h.codePage = code_page;
  h.countryCode = country_code;
  h.keyFlags = key_flags & ~KEYFLAG_KEY_LENGTH_MASK;
  h.nodeSize = node_size;

  if (data_file != KES_STANDALONE_INDEX) {
    scratch->dataFile = data_file;
    KES_RETURN_IF_ERROR(parse(scratch, &key_length));
    // The parse hook may be the caller's; a length no node can hold is
    // refused here rather than written into the file.
    if (key_length == 0 || key_length > IX4_MAX_KEY_LENGTH) return DBE_BAD_KEY_LENGTH;
  }

  h.signature = IX4_SIGNATURE;
  h.nextNode = 1;
  h.keyLength = key_length;
  h.maxKeysPerNode = MaxKeysPerNode(node_size, key_length);
  LocalDate today{};
  KES_RETURN_IF_ERROR(Today(&today));
  h.updateDay = static_cast<uint8_t>(today.day);
  h.updateMonth = static_cast<uint8_t>(today.month);
  h.updateYear = static_cast<uint16_t>(today.year);
  h.updateCount = 0;

  KES_RETURN_IF_ERROR(CreateFile(file_name, options));
  uint32_t handle = 0;
  KES_RETURN_IF_ERROR(OpenFile(file_name, KES_OPEN_CREATED, &handle, options));
  Rc rc = WriteAt(handle, 0, &h, IX4_HEADER_SIZE, options);
  (void)CloseFile(&handle, options);
  return rc;
}

}  // namespace

Rc Ix4CreateFile(uint32_t node_size, uint32_t key_flags, uint32_t code_page, uint32_t country_code,
                 const uint8_t* collate_table, char* key_expression, DataControlBlock* data_file,
                 const char* file_name, ParseExpHook parse, uint32_t memory_class,
                 FileOptions* options) {
  if (key_expression == nullptr || file_name == nullptr || data_file == nullptr) {
    return DBE_NULL_POINTER;
  }
  if (parse == nullptr) parse = KesFuncIx4ParseExp;
  uint32_t key_length = 0;
  if (data_file != KES_STANDALONE_INDEX) {
    if (data_file->handle == 0) return DBE_NOT_OPEN;
    if ((data_file->kind & 1) == 0) return DBE_NOT_DATA_BLOCK;
  } else {
    key_length = (key_flags & KEYFLAG_KEY_LENGTH_MASK) >> KEYFLAG_KEY_LENGTH_SHIFT;
    if (key_length == 0 || key_length > IX4_MAX_KEY_LENGTH) return DBE_BAD_KEY_LENGTH;
  }
  if (!IsValidNodeSize(node_size)) return DBE_BAD_NODE_SIZE;

  ScratchBlock block(memory_class, static_cast<uint32_t>(KES_ICB_SIZE(node_size)), 1);
  if (block.rc() != kOk) return block.rc();
  auto* scratch = block.as<IndexControlBlock>();
  scratch->memoryClass = memory_class;
  scratch->fileOptions = options;
  scratch->header.nodeSize = node_size;
  Rc rc = CreateWithScratch(scratch, node_size, key_flags, code_page, country_code, collate_table,
                            key_expression, data_file, file_name, parse, key_length, options);
  Rc release = block.Release();
  return rc != kOk ? rc : release;
}

Rc Ix4ReadHeader(IndexControlBlock* icb) {
  if (icb == nullptr) return DBE_NULL_POINTER;
  if ((icb->flags & INDEX_HEADER_DIRTY) != 0) return DBE_HEADER_UNFLUSHED;
  const uint32_t expected_node_size = icb->header.nodeSize;
  // The image is read aside and taken only once its node geometry fits the
  // caller's node buffer: a header from the file never resizes it.
  Ix4Header image;
  Rc rc = ReadAt(icb->handle, 0, &image, IX4_HEADER_SIZE, icb->fileOptions);
  icb->bufferedNode = kNoBufferedNode;
  if (rc == kOk && (expected_node_size == 0 || image.nodeSize != expected_node_size)) {
    rc = DBE_BAD_NODE_SIZE;
  } else if (rc == kOk && image.signature != IX4_SIGNATURE) {
    rc = Corrupt(DBE_BAD_SIGNATURE);
  } else if (rc == kOk) {
    if (const Rc geometry = CheckIndexGeometry(image); geometry != kOk) rc = Corrupt(geometry);
  }
  if (rc != kOk) {
    NoteHeaderUnknown(icb);
    return rc;
  }
  NoteHeaderRead(icb, image);
  icb->header = image;
  NoteTreeSeen(icb);
  // A mark in the image just read is not this block's (its own was cleared
  // by the write-back that had to come before a re-read).
  icb->kind &= ~kIndexOwnMark;
  return BtmOf(icb)(BTM_RESET, icb, nullptr, 0);
}

Rc Ix4OpenFile(IndexControlBlock* icb, uint32_t open_flags) {
  if (icb == nullptr) return DBE_NULL_POINTER;
  if (icb->handle != 0) return DBE_ALREADY_OPEN;
  if (icb->dataFile == nullptr) return DBE_NULL_POINTER;
  icb->openMode = (icb->openMode & ~KES_OPEN_ACCESS_MASK) | KES_OPEN_ACCESS_READWRITE;
  uint32_t handle = 0;
  Rc rc = OpenFile(icb->fileName, icb->openMode, &handle, icb->fileOptions);
  // A read-only open of an index the caller may only read (or one on a
  // read-only file system) takes read access instead of failing.
  if (rc == KES_ERROR_ACCESS_DENIED && (open_flags & INDEX_READ_ONLY) != 0) {
    icb->openMode = (icb->openMode & ~KES_OPEN_ACCESS_MASK) | KES_OPEN_ACCESS_READ;
    rc = OpenFile(icb->fileName, icb->openMode, &handle, icb->fileOptions);
  }
  if (rc != kOk) return rc;
  // The handle is this open's now: no node kept for an earlier file of the
  // same number may be served.
  ForgetNodeCacheOfHandle(handle);
  icb->handle = handle;
  icb->flags &= ~INDEX_HEADER_DIRTY;
  rc = Ix4ReadHeader(icb);
  if (rc != kOk) {
    DestroyNodeCache(icb);
    (void)CloseFile(&icb->handle, icb->fileOptions);
    icb->handle = 0;
    return rc;
  }
  icb->flags |= open_flags & DATA_OPEN_FLAGS_MASK;
  icb->kind &= ~(kIndexUntrusted | kIndexOwnMark);
  // Every open judges the mark. While other handles may write the file, a
  // mark can be a live writer's change in progress under its lock.
  return JudgeIndexMark(icb, !DeniesOtherWriters(icb->openMode));
}

Rc JudgeIndexMark(IndexControlBlock* icb, bool writer_may_be_live) {
  if ((icb->header.stateFlags & IX4_STATE_UNFINISHED) == 0) {
    icb->kind &= ~kIndexUntrusted;
    return kOk;
  }
  // While another handle holds an exclusive lock the mark is its write in
  // progress. A writer that finished between the read and the question took
  // its mark with it: the header read again tells. Writers come and go
  // between the two, so they are asked a few times; a dead writer's mark
  // stays with no lock held every time.
  constexpr int kRounds = 4;
  for (int round = 0; writer_may_be_live && round < kRounds; ++round) {
    bool held = false;
    if (LockHeldElsewhere(icb->handle, 0, UINT32_MAX, &held) != kOk) break;
    if (held ||
        (Ix4ReadHeader(icb) == kOk && (icb->header.stateFlags & IX4_STATE_UNFINISHED) == 0)) {
      icb->kind &= ~kIndexUntrusted;
      return kOk;
    }
  }
  icb->kind |= kIndexUntrusted;
  return DBE_UNFINISHED_UPDATE;
}

void AdoptIndexMark(IndexControlBlock* icb) {
  icb->kind &= ~kIndexUntrusted;
  if ((icb->header.stateFlags & IX4_STATE_UNFINISHED) != 0) icb->kind |= kIndexOwnMark;
}

Rc Ix4FlushHeader(IndexControlBlock* icb) {
  if (icb == nullptr) return DBE_NULL_POINTER;
  if (icb->handle == 0) return DBE_BAD_HANDLE;
  Rc rc = kOk;
  if (icb->workNode != nullptr) {
    rc = MemFree(icb->memoryClass, icb->workNode);
    if (rc == kOk) icb->workNode = nullptr;
  }
  // An untrusted block writes nothing, and says why even when it has
  // nothing to write.
  KES_RETURN_IF_ERROR(RefuseUntrustedIndex(icb));
  // Held nodes go first: the header written after them clears the mark
  // their write-back set.
  KES_RETURN_IF_ERROR(WriteBackNodes(icb));
  if ((icb->flags & INDEX_HEADER_DIRTY) == 0) return rc;
  LocalDate today{};
  Rc date_rc = Today(&today);
  if (date_rc == kOk) {
    icb->header.updateDay = static_cast<uint8_t>(today.day);
    icb->header.updateMonth = static_cast<uint8_t>(today.month);
    icb->header.updateYear = static_cast<uint16_t>(today.year);
  }
  ++icb->header.updateCount;
  const uint8_t old_state = icb->header.stateFlags;
  // Only the block's own mark goes: one found on disk waits for a rebuild.
  if ((icb->kind & kIndexOwnMark) != 0) {
    icb->header.stateFlags &= static_cast<uint8_t>(~IX4_STATE_UNFINISHED);
  }
  if (rc == kOk) {
    rc = WriteAt(icb->handle, 0, &icb->header, kHeaderWriteBack, icb->fileOptions);
    if (rc == kOk) NoteHeaderWritten(icb);
    if (rc == kOk) NoteTreeSeen(icb);
    if (rc == kOk) rc = UpdateDirEntry(icb->handle, icb->fileOptions);
    if (rc == kOk) {
      icb->flags &= ~INDEX_HEADER_DIRTY;
      icb->kind &= ~kIndexOwnMark;
    }
  }
  if (rc != kOk) {
    icb->header.stateFlags = static_cast<uint8_t>((icb->header.stateFlags & ~IX4_STATE_UNFINISHED) |
                                                  (old_state & IX4_STATE_UNFINISHED));
  }
  return rc;
}

Rc MarkIndexUpdating(IndexControlBlock* icb) {
  KES_RETURN_IF_ERROR(RefuseUntrustedIndex(icb));
  if ((icb->header.stateFlags & IX4_STATE_UNFINISHED) != 0) return kOk;
  const uint8_t state = static_cast<uint8_t>(icb->header.stateFlags | IX4_STATE_UNFINISHED);
  KES_RETURN_IF_ERROR(WriteAt(icb->handle, kStateFlagsAt, &state, 1, icb->fileOptions));
  icb->header.stateFlags = state;
  icb->kind |= kIndexOwnMark;
  NoteStateFlagsWritten(icb, state);
  return kOk;
}

Rc MarkIndexHolding(IndexControlBlock* icb) {
  if ((icb->header.stateFlags & IX4_STATE_UNFINISHED) != 0) return RefuseUntrustedIndex(icb);
  KES_RETURN_IF_ERROR(MarkIndexUpdating(icb));
  return UpdateDirEntry(icb->handle, icb->fileOptions);
}

// Close writes the header back only when this control block changed it. A
// clean image may be stale: another process may have split the root or moved
// the free chain since it was read, and writing it back would cut those
// changes out of the tree.
//
// An untrusted block writes nothing back: its file is closed as it is and
// the close answers DBE_UNFINISHED_UPDATE, as the open did.
Rc Ix4CloseFile(IndexControlBlock* icb) {
  if (icb == nullptr) return DBE_NULL_POINTER;
  const Rc untrusted = RefuseUntrustedIndex(icb);
  if (untrusted == kOk) {
    if (icb->handle != 0 && (icb->flags & INDEX_READ_ONLY) == 0 && TreeChangedUnseen(icb)) {
      icb->flags |= INDEX_HEADER_DIRTY;
    }
    KES_RETURN_IF_ERROR(Ix4FlushHeader(icb));
  }
  DestroyNodeCache(icb);
  KES_RETURN_IF_ERROR(CloseFile(&icb->handle, icb->fileOptions));
  icb->kind &= ~(kIndexUntrusted | kIndexOwnMark);
  if (untrusted != kOk) {
    icb->flags &= ~INDEX_HEADER_DIRTY;
    if (icb->workNode != nullptr && MemFree(icb->memoryClass, icb->workNode) == kOk) {
      icb->workNode = nullptr;
    }
  }
  return untrusted;
}

Rc Ix4CopyHeader(IndexControlBlock* icb, const char* new_file_name) {
  if (icb == nullptr || new_file_name == nullptr) return DBE_NULL_POINTER;
  const Ix4Header& h = icb->header;
  uint32_t key_flags = h.keyFlags;
  // The file keeps bits 8..15 of the key flags 0; a standalone index passes
  // its key length there, which is where creation takes it from.
  if (icb->dataFile == KES_STANDALONE_INDEX && h.keyLength <= IX4_MAX_KEY_LENGTH) {
    key_flags = (key_flags & ~KEYFLAG_KEY_LENGTH_MASK) | (h.keyLength << KEYFLAG_KEY_LENGTH_SHIFT);
  }
  // Creation compacts the expression in place; give it a terminated copy.
  char expression[IX4_MAX_EXPRESSION + 1];
  std::memcpy(expression, h.keyExpression, IX4_MAX_EXPRESSION);
  expression[IX4_MAX_EXPRESSION] = '\0';
  return Ix4CreateFile(h.nodeSize, key_flags, h.codePage, h.countryCode,
                       h.collateTableSize != 0 ? h.collateTable : nullptr, expression,
                       icb->dataFile, new_file_name, icb->parseExpHook, icb->memoryClass,
                       icb->fileOptions);
}

Rc Ix4ZapHeader(IndexControlBlock* icb) {
  if (icb == nullptr) return DBE_NULL_POINTER;
  if ((icb->flags & INDEX_READ_ONLY) != 0) return DBE_READ_ONLY;
  KES_RETURN_IF_ERROR(RefuseUntrustedIndex(icb));
  DiscardNodeCache(icb);
  KES_RETURN_IF_ERROR(SetFileSize(icb->handle, IX4_HEADER_SIZE, icb->fileOptions));
  icb->header.nextNode = 1;
  icb->bufferedNode = kNoBufferedNode;
  icb->header.rootNode = 0;
  icb->header.keyCount = 0;
  icb->header.freeList = 0;
  icb->flags |= INDEX_HEADER_DIRTY;
  return Ix4FlushHeader(icb);
}

Rc Ix4InfoFile(const char* file_name, uint32_t open_mode, void* info, FileOptions* options) {
  if (file_name == nullptr || info == nullptr) return DBE_NULL_POINTER;
  uint32_t handle = 0;
  KES_RETURN_IF_ERROR(OpenFile(file_name, open_mode, &handle, options));
  uint32_t count = IX4_INFO_SIZE;
  const Rc rc = ReadAtFile(handle, &count, info, 0, options);
  (void)CloseFile(&handle, options);
  return rc;
}

}  // namespace kes

extern "C" {

uint32_t KesIx4InfoFile(const char* fileName, uint32_t openMode, void* info,
                        FileOptions* options) noexcept {
  return kes::Guarded<kes::Ix4InfoFile>(fileName, openMode, info, options);
}

uint32_t KesIx4CreateFile(uint32_t nodeSize, uint32_t keyFlags, uint32_t codePage,
                          uint32_t countryCode, const uint8_t* collateTable, char* keyExpression,
                          DataControlBlock* dataFile, const char* fileName,
                          ParseExpHook parseExpHook, uint32_t memoryClass,
                          FileOptions* options) noexcept {
  return kes::Guarded<kes::Ix4CreateFile>(nodeSize, keyFlags, codePage, countryCode, collateTable,
                                          keyExpression, dataFile, fileName, parseExpHook,
                                          memoryClass, options);
}
uint32_t KesIx4OpenFile(IndexControlBlock* icb, uint32_t openFlags) noexcept {
  return kes::Guarded<kes::Ix4OpenFile>(icb, openFlags);
}
uint32_t KesIx4ReadHeader(IndexControlBlock* icb) noexcept {
  return kes::Guarded<kes::Ix4ReadHeader>(icb);
}
uint32_t KesIx4FlushHeader(IndexControlBlock* icb) noexcept {
  return kes::Guarded<kes::Ix4FlushHeader>(icb);
}
uint32_t KesIx4CloseFile(IndexControlBlock* icb) noexcept {
  return kes::Guarded<kes::Ix4CloseFile>(icb);
}
uint32_t KesIx4CopyHeader(IndexControlBlock* icb, const char* newFileName) noexcept {
  return kes::Guarded<kes::Ix4CopyHeader>(icb, newFileName);
}
uint32_t KesIx4ZapHeader(IndexControlBlock* icb) noexcept {
  return kes::Guarded<kes::Ix4ZapHeader>(icb);
}

}  // extern "C"
