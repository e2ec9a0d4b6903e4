// The engine calls behind one virtual table; see table_files.h.
#include "table_files.h"

#include <cstdlib>
#include <cstring>

#include "kesdb32.h"

namespace kes_sql {
namespace {

// Both modes deny nothing to other openers, so several connections or programs can hold the files
// open at once. Keeping them consistent is then up to Lock, Convert and Unlock.
constexpr uint32_t kReadShared = KES_OPEN_ACCESS_READ | KES_OPEN_SHARE_DENY_NONE;
constexpr uint32_t kWriteShared = KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_NONE;

// Gives the number of bytes a field takes in the record. A 'C' field keeps the high byte of its
// length in decimals: length 44 with decimals 1 is 44 + 256 = 300. If both are zero, charLength
// holds the length. The numeric cases have a fixed width whatever the descriptor says, and other
// types use length as stored.
uint32_t FieldLength(const FieldDescriptor& f) {
  switch (f.type) {
    case 'C': {
      const uint32_t n = f.length | (uint32_t{f.decimals} << 8);
      return n != 0 ? n : f.charLength;
    }
    case '3':
    case '4':
      return 2;
    case '5':
    case '6':
      return 4;
    case '7':
    case '8':
    case 'Y':
      return 8;
    default:
      return f.length;
  }
}

// The control blocks are calloc'ed with a size known only at run time, so they have to be released
// with free, not delete.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

}  // namespace

// The control blocks hold raw pointers into the name strings, and each index block points to the
// data block. All of them therefore live here together until the files are closed.
struct TableFiles::Handles {
  std::unique_ptr<DataControlBlock, FreeDeleter> dcb;
  std::vector<std::unique_ptr<IndexControlBlock, FreeDeleter>> icbs;
  // The names the control blocks point to.
  std::string data_name;
  // Each string has its own allocation, so the c_str() kept in an index block stays valid when
  // this vector grows.
  std::vector<std::unique_ptr<std::string>> index_names;
  // One list element per file for the lock and write lists.
  std::vector<AccessPack> packs;
  std::vector<std::vector<uint8_t>> keys;
};

// Also cleans up after an Open that failed halfway, when only some of the files are open. The
// indexes are closed before the data file because their blocks refer to its block.
TableFiles::~TableFiles() {
  if (!h_) return;
  for (auto& icb : h_->icbs) {
    if (icb && icb->handle != 0) {
      // Closing must match the way the file was opened: a writable index goes through the index
      // close call, while a read-only one just gives up its handle.
      if (writable_) {
        (void)KesIx4CloseFile(icb.get());
      } else {
        (void)KesCloseFile(&icb->handle, nullptr);
      }
    }
  }
  if (h_->dcb && h_->dcb->handle != 0) (void)KesDataCloseFile(h_->dcb.get());
}

uint32_t TableFiles::Open(const std::string& data, const std::vector<std::string>& indexes,
                          std::unique_ptr<TableFiles>* out, std::string* failed_path) {
  std::unique_ptr<TableFiles> t(new TableFiles());
  t->path_ = data;
  t->h_ = std::make_unique<Handles>();
  Handles& h = *t->h_;
  h.data_name = data;
  *failed_path = data;
  DataHeader header{};
  uint32_t count = 0;
  // The control block's size depends on the field count, so the count is read from the file before
  // the block is allocated.
  uint32_t rc = KesDataInfoFile(data.c_str(), kReadShared, &header, &count, nullptr);
  if (rc != 0) return rc;
  if (count == 0 || count > DATA_MAX_FIELDS) return DBE_BAD_FIELD_COUNT;
  // Tries read-write first, then read-only. Only an access-denied error leads to the second pass;
  // any other error ends Open. Each pass starts with a fresh zeroed block, so nothing from the
  // failed attempt carries over.
  for (bool write : {true, false}) {
    h.dcb.reset(static_cast<DataControlBlock*>(calloc(1, KES_DCB_SIZE(count))));
    if (!h.dcb) return KES_ERROR_NOT_ENOUGH_MEMORY;
    h.dcb->openMode = write ? kWriteShared : kReadShared;
    h.dcb->fieldCount = count;
    h.dcb->fileName = h.data_name.c_str();
    rc = KesDataOpenFile(h.dcb.get(), write ? 0 : DATA_READ_ONLY);
    // A file left in the middle of an update may still be read, but in the write pass this code
    // goes back to the caller.
    if (rc == DBE_UNFINISHED_UPDATE && !write) rc = 0;
    if (rc == 0) {
      t->writable_ = write;
      break;
    }
    if (h.dcb->handle != 0) (void)KesDataCloseFile(h.dcb.get());
    // A file this process may not write is still readable.
    if (rc != KES_ERROR_ACCESS_DENIED) return rc;
  }
  if (rc != 0) return rc;
  DataControlBlock* dcb = h.dcb.get();
  // Other writers mark a memo file with version bits the engine does not
  // take for one; memo fields are enough to look for it.
  bool memo_fields = false;
  for (uint32_t i = 0; i < dcb->fieldCount; ++i) {
    const FieldDescriptor& d = dcb->fields[i];
    FieldInfo f;
    f.name.assign(d.name, strnlen(d.name, sizeof d.name));
    f.type = static_cast<char>(d.type);
    f.offset = d.offset;
    f.length = FieldLength(d);
    // For 'C' fields this byte is part of the length, as FieldLength shows, so it must not be
    // reported as decimals.
    f.decimals = d.type == 'C' ? 0 : d.decimals;
    // Later code can rely on every field lying inside the record. A field at offset 11 with length
    // 20 needs a record of at least 31 bytes.
    if (f.offset + f.length > dcb->header.recordLength) return DBE_BAD_RECORD_LENGTH;
    memo_fields |= f.type == 'M' || f.type == 'B' || f.type == 'G';
    t->fields_.push_back(f);
  }
  if (memo_fields && dcb->memoHandle == 0) {
    // Four bytes include the terminating zero.
    std::memcpy(dcb->memoExtension, "DBT", 4);
    // Failing to open the memo file does not fail Open. The handle stays 0, so has_memo() is false
    // and ReadMemo and AddMemo return DBE_MEMO_OPEN_FAILED.
    if (KesMemoOpenFile(dcb) != 0) dcb->memoHandle = 0;
  }
  for (const std::string& path : indexes) {
    *failed_path = path;
    uint8_t info[IX4_INFO_SIZE] = {};
    rc = KesIx4InfoFile(path.c_str(), kReadShared, info, nullptr);
    if (rc != 0) return rc;
    uint32_t signature = 0, node_size = 0;
    std::memcpy(&signature, info, 4);
    std::memcpy(&node_size, info + 4, 4);
    if (signature != IX4_SIGNATURE) return DBE_BAD_SIGNATURE;
    // Accepts 512, 1024, 1536, 2048 and 2560. The value comes from the file and sizes the
    // allocation below, so it is checked first.
    if (node_size == 0 || node_size > 2560 || node_size % 512 != 0) return DBE_BAD_NODE_SIZE;
    h.index_names.push_back(std::make_unique<std::string>(path));
    std::unique_ptr<IndexControlBlock, FreeDeleter> icb(
        static_cast<IndexControlBlock*>(calloc(1, KES_ICB_SIZE(node_size))));
    if (!icb) return KES_ERROR_NOT_ENOUGH_MEMORY;
    // From here on h.dcb must not be replaced, since the index block keeps this pointer.
    icb->dataFile = dcb;
    icb->fileName = h.index_names.back()->c_str();
    icb->openMode = t->writable_ ? kWriteShared : kReadShared;
    icb->header.nodeSize = node_size;
    rc = KesIx4OpenFile(icb.get(), INDEX_RESEEK | (t->writable_ ? 0 : INDEX_READ_ONLY));
    if (rc == DBE_UNFINISHED_UPDATE && !t->writable_) rc = 0;
    if (rc != 0) {
      // This block is not in h.icbs yet, so the destructor would not close its handle.
      if (icb->handle != 0) (void)KesCloseFile(&icb->handle, nullptr);
      return rc;
    }
    const Ix4Header& ih = icb->header;
    IndexInfo ix;
    ix.path = path;
    ix.expression.assign(ih.keyExpression, strnlen(ih.keyExpression, sizeof ih.keyExpression));
    ix.key_type = ih.keyFlags & KEYTYPE_MASK;
    ix.key_length = ih.keyLength;
    ix.unique = (ih.keyFlags & KEYFLAG_RECNO_ORDER) == 0;
    // An index is tied to a field only if its key has a single component covering exactly that
    // field's bytes. A component over the first 5 bytes of a 20-byte field does not match, and
    // ix.field keeps its default.
    if (ih.keyComponentCount == 1) {
      const KeyComponent& c = ih.keyComponents[0];
      for (size_t i = 0; i < t->fields_.size(); ++i) {
        const FieldInfo& f = t->fields_[i];
        if (f.offset == c.sourceOffset && f.length == c.sourceLength) {
          ix.field = static_cast<int>(i);
          ix.upper = (c.componentFlags & KEY_UPPER) != 0;
          ix.descend = (c.componentFlags & KEY_DESCEND) != 0;
        }
      }
    }
    t->indexes_.push_back(ix);
    h.icbs.push_back(std::move(icb));
  }
  // The lock list: the data file first, then each index.
  h.packs.resize(1 + h.icbs.size());
  // One key buffer per index, reused by every Insert and Update.
  h.keys.assign(h.icbs.size(), std::vector<uint8_t>(kKeyBufferSize));
  *out = std::move(t);
  return 0;
}

bool TableFiles::has_memo() const { return h_->dcb->memoHandle != 0; }
uint32_t TableFiles::record_count() const { return h_->dcb->header.recordCount; }
uint32_t TableFiles::record_length() const { return h_->dcb->header.recordLength; }

uint32_t TableFiles::code_page() const {
  const uint32_t cp =
      KesCodePageOfLanguage(h_->dcb->header.reserved15[KES_LANGUAGE_BYTE_OFFSET - 15]);
  // Falls back to code page 850 when the language byte maps to none.
  return cp != 0 ? cp : 850;
}

uint32_t TableFiles::Read(uint32_t recno, uint8_t* record) {
  return KesDataGetRecord(h_->dcb.get(), recno, record);
}

uint32_t TableFiles::BuildKey(size_t index, uint8_t* record, uint8_t* key) {
  const uint32_t rc = KesIx4KeyForRecord(h_->icbs[index].get(), key, 0, record);
  // A record that the index's filter leaves out counts as success here.
  return rc == DBE_RECORD_FILTERED ? 0 : rc;
}

int TableFiles::Compare(size_t index, const uint8_t* a, const uint8_t* b) {
  return KesFuncIx4SortCmp(h_->icbs[index].get(), a, b, nullptr, 0);
}

// Finds the nearest entry in the direction of the scan. With keys 10, 20 and 30, seeking 25 gives
// 30 going forward and 20 going backward.
uint32_t TableFiles::Seek(size_t index, bool backward, uint8_t* key, uint32_t* recno) {
  IndexControlBlock* icb = h_->icbs[index].get();
  return backward ? KesIx4EqualOrLesserKey(icb, key, recno)
                  : KesIx4EqualOrGreaterKey(icb, key, recno);
}

// A backward scan begins at the last key. Continue with Step and the same value of backward.
uint32_t TableFiles::First(size_t index, bool backward, uint8_t* key, uint32_t* recno) {
  IndexControlBlock* icb = h_->icbs[index].get();
  return backward ? KesIx4LastKey(icb, key, recno) : KesIx4FirstKey(icb, key, recno);
}

uint32_t TableFiles::Step(size_t index, bool backward, uint8_t* key, uint32_t* recno) {
  IndexControlBlock* icb = h_->icbs[index].get();
  return backward ? KesIx4PrevKey(icb, key, recno) : KesIx4NextKey(icb, key, recno);
}

namespace {

// Chains the elements of `packs` (one per index) for a write of `record`.
void ChainForWrite(std::vector<AccessPack>* packs, std::vector<IndexControlBlock*> icbs,
                   std::vector<std::vector<uint8_t>>* keys, uint8_t* record, uint32_t recno) {
  // Sized once before any next pointer is taken; resizing the vector afterwards would leave the
  // chain dangling.
  packs->assign(icbs.size(), AccessPack{});
  for (size_t i = 0; i < icbs.size(); ++i) {
    AccessPack& p = (*packs)[i];
    p.index = icbs[i];
    p.keyBuffer = (*keys)[i].data();
    p.recordBuffer = record;
    p.recordNumber = recno;
    // All elements point to the same record buffer, and those after the first say so. With three
    // indexes the flags are 0, PACK_SHARES_RECORD, PACK_SHARES_RECORD.
    p.packFlags = i == 0 ? 0 : PACK_SHARES_RECORD;
    p.next = i + 1 < icbs.size() ? &(*packs)[i + 1] : nullptr;
  }
}

}  // namespace

uint32_t TableFiles::Insert(uint8_t* record, uint32_t* recno, int* failing) {
  *failing = -1;
  // With no index there is no chain to build, so the record goes straight to the data file.
  if (h_->icbs.empty()) return KesDataAddRecord(h_->dcb.get(), record, recno);
  std::vector<IndexControlBlock*> icbs;
  for (auto& icb : h_->icbs) icbs.push_back(icb.get());
  std::vector<AccessPack> packs;
  // The record number is passed as 0 because it is not known yet; after success it is read from
  // the first element.
  ChainForWrite(&packs, icbs, &h_->keys, record, 0);
  uint32_t position = 0;
  const uint32_t rc = KesIx4InsertEx(packs.data(), &position);
  if (rc != 0) {
    // The engine counts chain elements from 1, and 0 means none is to blame. Position 2 becomes
    // *failing = 1, the second index; otherwise *failing stays -1.
    if (position != 0) *failing = static_cast<int>(position) - 1;
    return rc;
  }
  *recno = packs[0].recordNumber;
  return 0;
}

uint32_t TableFiles::Update(uint32_t recno, uint8_t* record, int* failing) {
  *failing = -1;
  if (h_->icbs.empty()) return KesDataUpdateRecord(h_->dcb.get(), recno, record);
  std::vector<IndexControlBlock*> icbs;
  for (auto& icb : h_->icbs) icbs.push_back(icb.get());
  std::vector<AccessPack> packs;
  ChainForWrite(&packs, icbs, &h_->keys, record, recno);
  uint32_t position = 0;
  const uint32_t rc = KesIx4UpdateEx(packs.data(), &position, 0);
  if (rc != 0 && position != 0) *failing = static_cast<int>(position) - 1;
  return rc;
}

// Changes only the record's mark in the data file; no index chain is involved.
uint32_t TableFiles::Mark(uint32_t recno, uint8_t mark) {
  return KesDataMarkRecord(h_->dcb.get(), recno, mark);
}

uint32_t TableFiles::ReadMemo(uint32_t block, std::string* bytes) {
  DataControlBlock* dcb = h_->dcb.get();
  if (dcb->memoHandle == 0) return DBE_MEMO_OPEN_FAILED;
  uint32_t signature = 0, size = 0;
  uint32_t rc = KesMemoGetSize(dcb, block, &signature, &size);
  if (rc != 0) return rc;
  bytes->assign(size, '\0');
  if (size == 0) return 0;
  // Carries the buffer size in and the number of bytes read out, to which the string is then cut.
  uint32_t count = size;
  rc = KesMemoGet(dcb, block, 0, &count, bytes->data());
  // Treated as an empty memo rather than an error.
  if (rc == DBE_OFFSET_BEYOND_VALUE) count = 0, rc = 0;
  bytes->resize(count);
  return rc;
}

uint32_t TableFiles::AddMemo(const std::string& bytes, uint32_t* block) {
  DataControlBlock* dcb = h_->dcb.get();
  if (dcb->memoHandle == 0) return DBE_MEMO_OPEN_FAILED;
  const auto n = static_cast<uint32_t>(bytes.size());
  return KesMemoAdd(dcb, n, n, bytes.data(), block, 0);
}

uint32_t TableFiles::FreeMemo(uint32_t block) { return KesMemoDelete(h_->dcb.get(), block); }

namespace {

// Builds the list afresh for each call, data file first: two indexes make three elements. The same
// order every time keeps callers taking the files in one sequence.
uint32_t RunLockList(std::vector<AccessPack>* packs, DataControlBlock* dcb,
                     const std::vector<std::unique_ptr<IndexControlBlock, FreeDeleter>>& icbs,
                     uint32_t mode, bool unlock, uint32_t timeout_ms) {
  const size_t n = 1 + icbs.size();
  packs->assign(n, AccessPack{});
  for (size_t i = 0; i < n; ++i) {
    AccessPack& p = (*packs)[i];
    p.index = i == 0 ? static_cast<void*>(dcb) : static_cast<void*>(icbs[i - 1].get());
    // In a lock list this member carries the mode bits as an integer, not the address of a buffer.
    p.keyBuffer = reinterpret_cast<void*>(static_cast<uintptr_t>(mode));
    p.next = i + 1 < n ? &(*packs)[i + 1] : nullptr;
  }
  uint32_t position = 0;
  return unlock ? KesUnlockEx(packs->data(), &position)
                : KesLockEx(packs->data(), &position, timeout_ms);
}

}  // namespace

// Goes on through all the indexes after a failure and returns the first error. On read-only files
// it does nothing and returns 0.
uint32_t TableFiles::Flush() {
  uint32_t rc = 0;
  if (writable_) {
    rc = KesDataFlushHeader(h_->dcb.get());
    for (auto& icb : h_->icbs) {
      const uint32_t r = KesIx4FlushHeader(icb.get());
      if (rc == 0) rc = r;
    }
  }
  return rc;
}

uint32_t TableFiles::Lock(bool shared, uint32_t timeout_ms) {
  // Taking a lock re-reads the headers, which the engine refuses while they
  // hold changes of our own.
  const uint32_t rc = Flush();
  if (rc != 0) return rc;
  return RunLockList(&h_->packs, h_->dcb.get(), h_->icbs, shared ? LOCK_SHARED : 0, false,
                     timeout_ms);
}

// Changes the mode of locks already held, to shared or back to exclusive, without the header flush
// that Lock does first.
uint32_t TableFiles::Convert(bool to_shared, uint32_t timeout_ms) {
  return RunLockList(&h_->packs, h_->dcb.get(), h_->icbs,
                     LOCK_CONVERT | (to_shared ? LOCK_SHARED : 0), false, timeout_ms);
}

uint32_t TableFiles::Unlock() {
  return RunLockList(&h_->packs, h_->dcb.get(), h_->icbs, 0, true, 0);
}

}  // namespace kes_sql
