// Pieces of the POSIX platform that live in their own files: locale
// (locale_posix.cc), mutex semaphores (sem_posix.cc) and system facts
// (system_posix.cc). Only env_posix.cc calls them.
#ifndef KESDB_SRC_OS_POSIX_INTERNAL_H_
#define KESDB_SRC_OS_POSIX_INTERNAL_H_

#include <cstdint>

#include "frame/rc.h"

namespace kes {

// True for network file systems (NFS, SMB/CIFS, 9P, FUSE, ...).
bool IsRemoteFsType(uint64_t statfs_type);
// MemAvailable of /proc/meminfo in bytes, 0 when unknown.
uint64_t ReadMemAvailable();

Rc LocaleCountry(uint32_t* code_page, uint32_t* country);
Rc LocaleCollate(uint32_t code_page, uint32_t country, uint8_t table[256]);
// Upper-cases in `code_page` (0 = the current one).
Rc LocaleMapCase(uint32_t code_page, char* text, uint32_t length);
// The upper-case mapping of a code page (0 = the current one), built afresh.
Rc LocaleUpperTable(uint32_t code_page, uint8_t table[256]);

Rc MutexSemCreate(const char* name, uint32_t* handle, uint32_t attributes, uint32_t initial_state);
Rc MutexSemClose(uint32_t handle);
Rc MutexSemRequest(uint32_t handle, uint32_t timeout);
Rc MutexSemRelease(uint32_t handle);

}  // namespace kes

#endif  // KESDB_SRC_OS_POSIX_INTERNAL_H_
