// System facts for the POSIX platform: which file systems are remote, and
// how much memory is available.
#include <linux/magic.h>

#include <cstdio>
#include <cstring>

#include "os/posix_internal.h"

namespace kes {

bool IsRemoteFsType(uint64_t type) {
  constexpr uint64_t kRemote[] = {
      NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC,
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x01021997,  // 9P (v9fs)
      0x65735546,  // FUSE
      0x6B414653,  // AFS (kAFS)
      0x00C36400,  // Ceph
      0x47504653,  // GPFS
      0x0BD00BD0,  // Lustre
      CODA_SUPER_MAGIC, NCP_SUPER_MAGIC,
  };
  for (uint64_t r : kRemote) {
    if (r == type) return true;
  }
  return false;
}

uint64_t ReadMemAvailable() {
  FILE* f = std::fopen("/proc/meminfo", "re");
  if (f == nullptr) return 0;
  char line[128];
  uint64_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long v;
    if (std::sscanf(line, "MemAvailable: %llu kB", &v) == 1) {
      kib = v;
      break;
    }
  }
  std::fclose(f);
  return kib * 1024;
}

}  // namespace kes
