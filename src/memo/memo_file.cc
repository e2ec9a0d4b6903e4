// The memo file's name and the file-level memo operations: create, open,
// close, flush and reread the header. The data file operations
// (data_file.cc) call them whenever the data file's version byte has the
// memo bits; the values inside the blocks are memo_value.cc's.
#include "memo/memo_file.h"

#include <algorithm>
#include <cstring>

#include "frame/guard.h"
#include "frame/usable_limit.h"
#include "frame/vars.h"
#include "os/services.h"

namespace kes {
namespace {

constexpr uint32_t kNameBufferSize = 512;
constexpr uint32_t kClearPiece = 512;
constexpr uint32_t kHeaderAreaDelta = kMemoHeaderBytes;  // the header area after the header

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

struct NameParts {
  const char* extension;
  uint32_t extension_length;
  uint32_t name_length;
};

// Finds the extension and the length of the data file's name, and refuses a name that breaks a
// limit. The length check adds the extension to the whole name, though an old extension gets
// replaced: "DATA.DBF" counts 8 + 3 + 2 = 13, where 2 stands for the dot and the NUL. A name
// without a dot needs all of it. Both limits are exclusive.
Rc SplitName(const DataControlBlock* dcb, NameParts* parts) {
  if (dcb->memoExtension[0] != '\0') {
    parts->extension = dcb->memoExtension;
    // The cap of 4 ends the scan at the field's size, so an extension that fills it needs no NUL.
    parts->extension_length = static_cast<uint32_t>(strnlen(dcb->memoExtension, 4));
  } else {
    parts->extension = "DBT";
    parts->extension_length = 3;
  }
  // A null name counts as empty and gives DBE_BAD_MEMO_NAME.
  size_t name_length = dcb->fileName != nullptr ? std::strlen(dcb->fileName) : 0;
  uint64_t path_limit = dcb->pathLimit != 0 ? dcb->pathLimit : Var(VAR_PATH_LIMIT);
  uint64_t extension_limit =
      dcb->extensionLimit != 0 ? dcb->extensionLimit : Var(VAR_EXTENSION_LIMIT);
  if (name_length == 0 || name_length >= path_limit || parts->extension_length >= extension_limit ||
      name_length + parts->extension_length + 2 >= path_limit) {
    return DBE_BAD_MEMO_NAME;
  }
  parts->name_length = static_cast<uint32_t>(name_length);
  return 0;
}

// A name buffer of at least 512 bytes, large enough for the name; the
// naming error, if any, is kept for the step that reports it.
class NameBuffer {
 public:
  explicit NameBuffer(const DataControlBlock* dcb)
      : name_rc_(MemoFileNameSize(dcb, &size_)),
        block_(dcb->memoryClass, std::max(kNameBufferSize, size_)) {}
  Rc alloc_rc() const { return block_.rc(); }
  // Reports the naming error only here, so that a caller can test the allocation and its own
  // arguments first.
  Rc Build(DataControlBlock* dcb) {
    KES_RETURN_IF_ERROR(name_rc_);
    return BuildMemoFileName(dcb, path());
  }
  char* path() const { return block_.as<char>(); }
  Rc Release() { return block_.Release(); }

 private:
  // The order of these members matters: name_rc_ is initialised by the call that fills size_, and
  // block_ then uses size_. After a naming error size_ is still 0 and the block has the minimum
  // size.
  uint32_t size_ = 0;
  Rc name_rc_;
  ScratchBlock block_;
};

}  // namespace

Rc MemoFileNameSize(const DataControlBlock* dcb, uint32_t* size) {
  NameParts parts{};
  KES_RETURN_IF_ERROR(SplitName(dcb, &parts));
  *size = parts.name_length + parts.extension_length + 2;
  return 0;
}

// "C:\DATA\MAIN.DBF" has n = 16 and its last dot at 12, so the path becomes "C:\DATA\MAIN.DBT";
// the base name starts at 8 and is "MAIN.DBF", extension included. SplitName has refused an empty
// name, so n - 1 cannot wrap.
Rc BuildMemoFileName(DataControlBlock* dcb, char* buffer) {
  NameParts parts{};
  KES_RETURN_IF_ERROR(SplitName(dcb, &parts));
  const char* name = dcb->fileName;
  const uint32_t n = parts.name_length;

  // The stem ends at the last '.' of the last path component; the first
  // character is never taken as the dot.
  uint32_t stem = n;
  for (uint32_t i = n - 1; i >= 1; --i) {
    if (name[i] == '.') {
      stem = i;
      break;
    }
    // A dot in a directory name is not an extension: "A.B\MAIN" becomes "A.B\MAIN.DBT".
    if (IsSeparator(name[i])) break;
  }
  std::memcpy(buffer, name, stem);
  buffer[stem] = '.';
  std::memcpy(buffer + stem + 1, parts.extension, parts.extension_length);
  buffer[stem + 1 + parts.extension_length] = '\0';

  // The base name follows the last separator (the first character never
  // counts as one): 8 characters without a NUL, or a shorter rest with it.
  uint32_t start = 0;
  for (uint32_t i = n - 1; i >= 1; --i) {
    if (IsSeparator(name[i])) {
      start = i + 1;
      break;
    }
  }
  char* base = dcb->memoHeader.memoBaseName;
  std::memset(base, 0, sizeof dcb->memoHeader.memoBaseName);
  std::memcpy(base, name + start, std::min<uint32_t>(n - start, 8));
  return 0;
}

uint32_t MemoFirstBlockOffset(const DataControlBlock* dcb) {
  return dcb->memoHeaderSize != 0 ? dcb->memoHeaderSize : dcb->memoHeader.memoBlockSize;
}

// With 512-byte blocks and memoHeaderSize 0, block 3 starts at 512 + 2 * 512 = 1536, and delta -4
// gives 1536 + 8 - 4 = 1540. *offset is written only on success.
Rc MemoBlockOffset(const DataControlBlock* dcb, uint32_t block, int64_t delta, uint32_t* offset) {
  if (block == 0) return DBE_BLOCK_ZERO;
  const uint32_t block_size = dcb->memoHeader.memoBlockSize;
  if (block_size < kMemoMinBlockSize || block_size > kMemoMaxBlockSize) return DBE_BAD_BLOCK_SIZE;
  const int64_t start =
      int64_t{MemoFirstBlockOffset(dcb)} + int64_t{block - 1} * int64_t{block_size};
  const int64_t position = start + kMemoValueHeader + delta;
  // The start is tested as well as the position, since a delta below -8 puts the position before
  // the block.
  if (position < 0 || position > int64_t{UINT32_MAX} || start > int64_t{UINT32_MAX}) {
    return DBE_SIZE_LIMIT;
  }
  // A memo file keeps one block below its lock area and never halves it.
  const int64_t limit = static_cast<int64_t>(UsableLimit(dcb->lockOffset, false, block_size));
  if (start >= limit || position >= limit) return DBE_SIZE_LIMIT;
  *offset = static_cast<uint32_t>(position);
  return 0;
}

// With clearing off this returns before block, delta or count is looked at, so success does not
// prove them valid.
Rc ClearMemoSpace(DataControlBlock* dcb, uint32_t block, int64_t delta, int64_t count) {
  if (dcb->memoClearMode == MEMO_CLEAR_NEVER || count == 0) return 0;
  if (count < 0) return DBE_NEGATIVE_LENGTH;
  uint32_t start = 0;
  if (block == 0) {
    if (delta != kHeaderAreaDelta) return DBE_BLOCK_ZERO;
    start = kHeaderAreaDelta;
  } else {
    KES_RETURN_IF_ERROR(MemoBlockOffset(dcb, block, delta, &start));
  }
  if (int64_t{start} + count > int64_t{UINT32_MAX}) return DBE_SIZE_LIMIT;
  ScratchBlock zeros(dcb->memoryClass, kClearPiece);
  KES_RETURN_IF_ERROR(zeros.rc());
  // A count of 1200 is written as 512, 512 and 176 bytes.
  while (count > 0) {
    uint32_t piece = static_cast<uint32_t>(std::min<int64_t>(count, kClearPiece));
    KES_RETURN_IF_ERROR(WriteAt(dcb->memoHandle, start, zeros.data(), piece, dcb->fileOptions));
    start += piece;
    count -= piece;
  }
  return zeros.Release();
}

Rc MemoCreateFile(DataControlBlock* dcb) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  NameBuffer name(dcb);
  KES_RETURN_IF_ERROR(name.alloc_rc());
  MemoHeader& image = dcb->memoHeader;
  if (image.memoBlockSize == 0) image.memoBlockSize = MEMO_DEFAULT_BLOCK_SIZE;
  // A new file ends where block 1 would start, so 1 is the chain's end: no free area yet.
  image.memoNextBlock = 1;
  if (image.memoBlockSize < kMemoMinBlockSize || image.memoBlockSize > kMemoMaxBlockSize) {
    return DBE_BAD_BLOCK_SIZE;
  }
  // Block 1 inside the 24-byte header cannot work in either clearing mode;
  // refuse before anything is made.
  if (dcb->memoHeaderSize != 0 && dcb->memoHeaderSize < kMemoHeaderBytes) {
    return DBE_NEGATIVE_LENGTH;
  }
  // Has to come before the header is written, because it also fills memoBaseName in the image.
  KES_RETURN_IF_ERROR(name.Build(dcb));
  FileOptions* options = dcb->fileOptions;
  // A failure here returns without deleting, as the file of that name may be one that already
  // existed.
  KES_RETURN_IF_ERROR(CreateFile(name.path(), options));

  // From here on the file is ours: any failure removes it again.
  uint32_t handle = 0;
  Rc rc = OpenFile(name.path(), KES_OPEN_CREATED, &handle, options);
  if (rc == 0) {
    rc = WriteAt(handle, 0, &image, kMemoHeaderBytes, options);
    if (rc == 0) {
      const uint32_t first = MemoFirstBlockOffset(dcb);
      // ClearMemoSpace writes through dcb->memoHandle, so the new handle is lent to it and the old
      // value put back afterwards.
      const uint32_t saved_handle = dcb->memoHandle;
      dcb->memoHandle = handle;
      Rc clear_rc = ClearMemoSpace(dcb, 0, kHeaderAreaDelta, int64_t{first} - kHeaderAreaDelta);
      dcb->memoHandle = saved_handle;
      // Gives the file its full length even when clearing is off and only the 24 header bytes were
      // written. With 512-byte blocks and clearing on, 488 zeros already bring it to 512.
      Rc size_rc = SetFileSize(handle, first, options);
      rc = clear_rc != 0 ? clear_rc : size_rc;
    }
    Rc close_rc = CloseFile(&handle, options);
    if (rc == 0) rc = close_rc;
  }
  if (rc != 0) {
    (void)DeleteFile(name.path(), options);
    return rc;
  }
  // Set only once the file is complete, so a failed create does not leave the data header
  // announcing a memo file.
  dcb->header.version |= DATA_HAS_MEMO;
  dcb->flags |= DATA_HEADER_DIRTY;
  return name.Release();
}

// The data file must be open already, since MemoReadHeader refuses a zero data handle. The header
// read replaces the whole image, including the base name that Build has just put there.
Rc MemoOpenFile(DataControlBlock* dcb) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  if (dcb->memoHandle != 0) return DBE_ALREADY_OPEN;
  NameBuffer name(dcb);
  KES_RETURN_IF_ERROR(name.alloc_rc());
  KES_RETURN_IF_ERROR(name.Build(dcb));
  uint32_t handle = 0;
  KES_RETURN_IF_ERROR(OpenFile(name.path(), dcb->openMode, &handle, dcb->fileOptions));
  dcb->memoHandle = handle;
  // MemoReadHeader refuses a dirty header, so old flags must go first. MEMO_FREE_SIZE_BYTES goes
  // with them and has to be set after the open to count.
  dcb->memoFlags = 0;
  Rc rc = MemoReadHeader(dcb);
  if (rc != 0) {
    // The control block is marked closed first, whatever the close of the local handle returns.
    dcb->memoHandle = 0;
    (void)CloseFile(&handle, dcb->fileOptions);
  } else {
    // The cached block header may come from a file opened earlier.
    dcb->memoCacheBlock = 0;
    std::memset(dcb->memoCacheHeader, 0, sizeof dcb->memoCacheHeader);
  }
  Rc free_rc = name.Release();
  return rc != 0 ? rc : free_rc;
}

// A clean header succeeds at once, even on a read-only file. The date and the update bit change
// only in the data header's image, which is not written here.
Rc MemoFlushHeader(DataControlBlock* dcb) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  if (dcb->memoHandle == 0) return DBE_BAD_HANDLE;
  if ((dcb->memoFlags & MEMO_HEADER_DIRTY) == 0) return 0;
  if (dcb->flags & DATA_READ_ONLY) return DBE_READ_ONLY;
  KES_RETURN_IF_ERROR(StampDate(&dcb->header));
  KES_RETURN_IF_ERROR(
      WriteAt(dcb->memoHandle, 0, &dcb->memoHeader, kMemoHeaderBytes, dcb->fileOptions));
  dcb->header.updateFlags &= static_cast<uint8_t>(~DATA_MEMO_UPDATE_UNFINISHED);
  KES_RETURN_IF_ERROR(UpdateDirEntry(dcb->memoHandle, dcb->fileOptions));
  // Cleared last, so that after a failure in any earlier step the next flush writes the header
  // again.
  dcb->memoFlags &= ~MEMO_HEADER_DIRTY;
  return 0;
}

Rc MemoCloseFile(DataControlBlock* dcb) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  // A failed flush returns before the close: the file stays open and the header dirty, so the
  // close can be tried again.
  if (dcb->memoFlags & MEMO_HEADER_DIRTY) KES_RETURN_IF_ERROR(MemoFlushHeader(dcb));
  KES_RETURN_IF_ERROR(CloseFile(&dcb->memoHandle, dcb->fileOptions));
  dcb->memoFlags = 0;
  dcb->memoCacheBlock = 0;
  std::memset(dcb->memoCacheHeader, 0, sizeof dcb->memoCacheHeader);
  return 0;
}

Rc MemoReadHeader(DataControlBlock* dcb) {
  if (dcb == nullptr) return DBE_NULL_POINTER;
  if (dcb->handle == 0 || dcb->memoHandle == 0) return DBE_NOT_OPEN;
  if ((dcb->kind & 1) == 0) return DBE_NOT_DATA_BLOCK;
  // Rereading would throw away changes not yet written, such as a new head of the free chain.
  if (dcb->memoFlags & MEMO_HEADER_DIRTY) return DBE_HEADER_UNFLUSHED;
  // Read aside so that a short read leaves the image as it was.
  MemoHeader fresh{};
  KES_RETURN_IF_ERROR(ReadAt(dcb->memoHandle, 0, &fresh, kMemoHeaderBytes, dcb->fileOptions));
  // The block size is not checked here, because memo files in the dBASE III and FoxPro layouts are
  // recognised by an invalid one.
  dcb->memoHeader = fresh;
  return 0;
}

}  // namespace kes

extern "C" {

// These exports add no checks of their own; null pointers and wrong states are answered by the
// functions they call.
uint32_t KesMemoCreateFile(DataControlBlock* dcb) noexcept {
  return kes::Guarded<kes::MemoCreateFile>(dcb);
}
uint32_t KesMemoOpenFile(DataControlBlock* dcb) noexcept {
  return kes::Guarded<kes::MemoOpenFile>(dcb);
}
uint32_t KesMemoCloseFile(DataControlBlock* dcb) noexcept {
  return kes::Guarded<kes::MemoCloseFile>(dcb);
}
uint32_t KesMemoFlushHeader(DataControlBlock* dcb) noexcept {
  return kes::Guarded<kes::MemoFlushHeader>(dcb);
}
uint32_t KesMemoReadHeader(DataControlBlock* dcb) noexcept {
  return kes::Guarded<kes::MemoReadHeader>(dcb);
}

}  // extern "C"
