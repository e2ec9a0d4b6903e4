// errno → OS/2 code, and OS/2 code → (class, action, locus).
//
// Callers of the engine see one numbering whatever the platform: the OS/2
// error numbers its interface was defined with. This file is the only place
// that knows errno.
#include "os/errno_map.h"

#include <cerrno>

#include "kesdb32.h"

namespace kes {

Rc ErrnoToRc(int err) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return KES_ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return KES_ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return KES_ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return KES_ERROR_ACCESS_DENIED;
    case EBADF:
      return KES_ERROR_INVALID_HANDLE;
    case ENOMEM:
      return KES_ERROR_NOT_ENOUGH_MEMORY;
    case EAGAIN:
      return KES_ERROR_LOCK_VIOLATION;
    case ENOSPC:
    case EDQUOT:
      return KES_ERROR_DISK_FULL;
    case EFBIG:
      return KES_ERROR_HANDLE_DISK_FULL;
    case EEXIST:
    case ENOTEMPTY:
      return KES_ERROR_FILE_EXISTS;
    case EINVAL:
    case ESPIPE:
    case EOVERFLOW:
      return KES_ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return KES_ERROR_FILENAME_EXCED_RANGE;
    case ETIMEDOUT:
      return KES_ERROR_TIMEOUT;
    case EXDEV:
      return KES_ERROR_NOT_SAME_DEVICE;
    case EIO:
      return KES_ERROR_WRITE_FAULT;  // reads report the same class of failure
    case EBUSY:
      return KES_ERROR_SHARING_VIOLATION;
    case ELOOP:
      return KES_ERROR_PATH_NOT_FOUND;
    case EDEADLK:
      return KES_ERROR_LOCK_VIOLATION;
    case ENOLCK:
      return KES_ERROR_SHARING_BUFFER_EXCEEDED;
    default:
      return KES_ERROR_INVALID_FUNCTION;
  }
}

namespace {

// Error classes.
constexpr uint32_t kClassOutOfResource = 1;
constexpr uint32_t kClassTempSit = 2;
constexpr uint32_t kClassAuth = 3;
constexpr uint32_t kClassIntrn = 4;
[[maybe_unused]] constexpr uint32_t kClassHrdFail = 5;  // no POSIX error maps here
constexpr uint32_t kClassAppErr = 7;
constexpr uint32_t kClassNotFound = 8;
constexpr uint32_t kClassBadFmt = 9;
constexpr uint32_t kClassLocked = 10;
constexpr uint32_t kClassMedia = 11;
constexpr uint32_t kClassAlready = 12;
constexpr uint32_t kClassUnk = 13;
constexpr uint32_t kClassTimeout = 15;
// Actions.
constexpr uint32_t kActRetry = 1;
constexpr uint32_t kActDlyRet = 2;
constexpr uint32_t kActUser = 3;
constexpr uint32_t kActAbort = 4;
constexpr uint32_t kActIgnore = 6;
// Loci.
constexpr uint32_t kLocUnk = 1;
constexpr uint32_t kLocDisk = 2;
constexpr uint32_t kLocMem = 5;

struct Entry {
  uint32_t code;
  ErrorClassInfo info;
};
constexpr Entry kTable[] = {
    {1, {kClassAppErr, kActAbort, kLocUnk}},            // invalid function
    {2, {kClassNotFound, kActUser, kLocDisk}},          // file not found
    {3, {kClassNotFound, kActUser, kLocDisk}},          // path not found
    {4, {kClassOutOfResource, kActAbort, kLocUnk}},     // too many open files
    {5, {kClassAuth, kActUser, kLocUnk}},               // access denied
    {6, {kClassIntrn, kActAbort, kLocUnk}},             // invalid handle
    {8, {kClassOutOfResource, kActAbort, kLocMem}},     // not enough memory
    {15, {kClassNotFound, kActUser, kLocDisk}},         // invalid drive
    {17, {kClassUnk, kActUser, kLocDisk}},              // not same device
    {29, {kClassMedia, kActRetry, kLocDisk}},           // write fault
    {32, {kClassTempSit, kActDlyRet, kLocDisk}},        // sharing violation
    {33, {kClassLocked, kActDlyRet, kLocDisk}},         // lock violation
    {36, {kClassOutOfResource, kActAbort, kLocUnk}},    // sharing buffer exceeded
    {38, {kClassAppErr, kActAbort, kLocDisk}},          // end of file
    {39, {kClassOutOfResource, kActAbort, kLocDisk}},   // disk full (short write)
    {80, {kClassAlready, kActUser, kLocDisk}},          // file exists
    {87, {kClassAppErr, kActAbort, kLocUnk}},           // invalid parameter
    {103, {kClassTempSit, kActDlyRet, kLocUnk}},        // too many semaphore requests
    {105, {kClassAppErr, kActAbort, kLocUnk}},          // semaphore owner died
    {112, {kClassOutOfResource, kActAbort, kLocDisk}},  // disk full
    {123, {kClassAppErr, kActAbort, kLocUnk}},          // invalid name
    {187, {kClassNotFound, kActAbort, kLocUnk}},        // semaphore not found
    {206, {kClassBadFmt, kActUser, kLocDisk}},          // file name too long
    {285, {kClassAlready, kActAbort, kLocUnk}},         // duplicate name
    {288, {kClassAppErr, kActAbort, kLocUnk}},          // not owner
    {291, {kClassOutOfResource, kActAbort, kLocUnk}},   // too many semaphore handles
    {301, {kClassTempSit, kActDlyRet, kLocUnk}},        // semaphore busy
    {398, {kClassNotFound, kActAbort, kLocUnk}},        // no such country or code page
    {487, {kClassAppErr, kActAbort, kLocMem}},          // invalid address
    {640, {kClassTimeout, kActRetry, kLocUnk}},         // timeout
};

}  // namespace

ErrorClassInfo ClassifyError(uint32_t code) {
  for (const Entry& e : kTable) {
    if (e.code == code) return e.info;
  }
  if (code == 0) return {0, kActIgnore, kLocUnk};
  return {kClassUnk, kActAbort, kLocUnk};
}

}  // namespace kes
