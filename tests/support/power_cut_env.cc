#include "support/power_cut_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "kesdb32.h"

namespace kes::testing {
namespace {

// Reads the whole file through a descriptor of its own (the engine's may
// be write-only, and its position must not move).
std::vector<uint8_t> ReadThrough(const std::string& path) {
  std::vector<uint8_t> bytes;
  const int own = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (own < 0) return bytes;
  struct stat st;
  if (fstat(own, &st) == 0 && st.st_size > 0) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = pread(own, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    bytes.resize(at);
  }
  close(own);
  return bytes;
}

}  // namespace

ino_t PowerCutEnv::Track(const std::string& path, int fd) {
  struct stat st;
  if (fd >= 0 ? fstat(fd, &st) != 0 : stat(path.c_str(), &st) != 0) return 0;
  auto it = files_.find(st.st_ino);
  if (it == files_.end()) {
    Tracked t;
    t.durable = ReadThrough(fd >= 0 ? "/proc/self/fd/" + std::to_string(fd) : path);
    it = files_.emplace(st.st_ino, std::move(t)).first;
  }
  it->second.path = path;
  return st.st_ino;
}

void PowerCutEnv::Apply(const Write& w, std::vector<uint8_t>* image, size_t from, size_t to) {
  if (w.resize) {
    image->resize(w.offset);
    return;
  }
  if (to <= from) return;
  if (image->size() < w.offset + to) image->resize(w.offset + to);
  std::memcpy(image->data() + w.offset + from, w.bytes.data() + from, to - from);
}

void PowerCutEnv::Record(uint32_t handle, Write w) {
  auto h = handles_.find(handle);
  if (h == handles_.end()) return;
  auto f = files_.find(h->second.inode);
  if (f == files_.end()) return;
  if (h->second.write_through) {
    // Durable at once. Pending writes over the same bytes are older: should
    // they reach the disk later, the page they sit in already holds these
    // bytes, so they carry them from now on.
    Apply(w, &f->second.durable, 0, w.bytes.size());
    if (!w.resize) {
      for (Write& p : f->second.pending) {
        if (p.resize) continue;
        const size_t lo = std::max<size_t>(p.offset, w.offset);
        const size_t hi = std::min<size_t>(p.offset + p.bytes.size(), w.offset + w.bytes.size());
        if (lo < hi)
          std::memcpy(p.bytes.data() + (lo - p.offset), w.bytes.data() + (lo - w.offset), hi - lo);
      }
    }
    return;
  }
  f->second.pending.push_back(std::move(w));
}

std::vector<CutFile> PowerCutEnv::Cut(std::mt19937* random, CutShape* shape) const {
  CutShape local;
  CutShape& s = shape != nullptr ? *shape : local;
  s = CutShape{};
  // Per file: which pending writes land, in which order.
  std::vector<std::vector<size_t>> kept(files_.size());
  size_t i = 0;
  for (const auto& [inode, t] : files_) {
    s.pending += static_cast<uint32_t>(t.pending.size());
    std::vector<size_t>& order = kept[i++];
    switch ((*random)() % 4) {
      case 0:  // nothing since the last durability point
        break;
      case 1:  // all of it, in the order written
        for (size_t w = 0; w < t.pending.size(); ++w) order.push_back(w);
        break;
      default:  // any subset, in any order
        for (size_t w = 0; w < t.pending.size(); ++w) {
          if ((*random)() % 2 == 0) order.push_back(w);
        }
        std::shuffle(order.begin(), order.end(), *random);
        break;
    }
    s.kept += static_cast<uint32_t>(order.size());
  }
  // One landed write that spans a sector boundary may be torn there.
  struct Tear {
    size_t file, position;
    size_t at;    // bytes of the write before the boundary
    bool prefix;  // the part before the boundary landed (else the part after)
  };
  std::vector<Tear> tears;
  i = 0;
  for (const auto& [inode, t] : files_) {
    for (size_t p = 0; p < kept[i].size(); ++p) {
      const Write& w = t.pending[kept[i][p]];
      if (w.resize) continue;
      const size_t end = w.offset + w.bytes.size();
      for (size_t b = (w.offset / kSector + 1) * kSector; b < end; b += kSector) {
        tears.push_back({i, p, b - w.offset, false});
      }
    }
    ++i;
  }
  bool torn = false;
  Tear tear{};
  if (!tears.empty() && (*random)() % 2 == 0) {
    tear = tears[(*random)() % tears.size()];
    tear.prefix = (*random)() % 2 == 0;
    torn = true;
    s.torn = true;
  }
  std::vector<CutFile> out;
  i = 0;
  for (const auto& [inode, t] : files_) {
    CutFile f{t.path, t.durable};
    for (size_t p = 0; p < kept[i].size(); ++p) {
      const Write& w = t.pending[kept[i][p]];
      if (torn && tear.file == i && tear.position == p) {
        if (tear.prefix) {
          Apply(w, &f.bytes, 0, tear.at);
        } else {
          Apply(w, &f.bytes, tear.at, w.bytes.size());
        }
      } else {
        Apply(w, &f.bytes, 0, w.bytes.size());
      }
    }
    out.push_back(std::move(f));
    ++i;
  }
  return out;
}

void PowerCutEnv::Meet(const std::string& path) { (void)Track(path, -1); }

uint32_t PowerCutEnv::PendingWrites() const {
  uint32_t n = 0;
  for (const auto& [inode, t] : files_) n += static_cast<uint32_t>(t.pending.size());
  return n;
}

Rc PowerCutEnv::OpenFile(const char* p, uint32_t m, uint32_t* h) {
  Rc rc = FaultEnv::OpenFile(p, m, h);
  if (rc != 0) return rc;
  const ino_t inode = Track(p, static_cast<int>(*h));
  if (inode != 0) handles_[*h] = {inode, (m & KES_OPEN_WRITE_THROUGH) != 0};
  return rc;
}

Rc PowerCutEnv::CreateFile(const char* p) {
  Rc rc = FaultEnv::CreateFile(p);
  if (rc == 0) {
    // A new inode may reuse the number of a deleted one.
    struct stat st;
    if (stat(p, &st) == 0) files_.erase(st.st_ino);
    (void)Track(p, -1);
  }
  return rc;
}

Rc PowerCutEnv::CloseFile(uint32_t h) {
  Rc rc = FaultEnv::CloseFile(h);
  if (rc == 0) handles_.erase(h);
  return rc;
}

Rc PowerCutEnv::DeleteFile(const char* p) {
  struct stat st;
  const bool seen = stat(p, &st) == 0;
  Rc rc = FaultEnv::DeleteFile(p);
  if (rc == 0 && seen) files_.erase(st.st_ino);
  return rc;
}

Rc PowerCutEnv::MoveFile(const char* f, const char* t) {
  Rc rc = FaultEnv::MoveFile(f, t);
  if (rc == 0) {
    struct stat st;
    if (stat(t, &st) == 0) {
      auto it = files_.find(st.st_ino);
      if (it != files_.end()) it->second.path = t;
    }
  }
  return rc;
}

Rc PowerCutEnv::WriteFile(uint32_t h, uint32_t* c, const void* b) {
  if (hook) hook(Moment::kBeforeWrite, h);
  const off_t at = lseek(static_cast<int>(h), 0, SEEK_CUR);
  const uint32_t count = *c;
  Rc rc = FaultEnv::WriteFile(h, c, b);
  // A failed write may have reached the page cache in part: it counts as
  // pending in full, to land or not.
  if (at >= 0) {
    Write w;
    w.offset = static_cast<uint32_t>(at);
    w.resize = count == 0;
    if (count != 0)
      w.bytes.assign(static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(b) + count);
    Record(h, std::move(w));
  }
  return rc;
}

Rc PowerCutEnv::WriteAt(uint32_t h, uint32_t o, uint32_t* c, const void* b) {
  if (hook) hook(Moment::kBeforeWrite, h);
  const uint32_t count = *c;
  Rc rc = FaultEnv::WriteAt(h, o, c, b);
  Write w;
  w.offset = o;
  w.resize = count == 0;
  if (count != 0)
    w.bytes.assign(static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(b) + count);
  Record(h, std::move(w));
  return rc;
}

Rc PowerCutEnv::CommitFile(uint32_t h) {
  if (hook) hook(Moment::kBeforeCommit, h);
  Rc rc = FaultEnv::CommitFile(h);
  if (rc == 0) {
    auto it = handles_.find(h);
    if (it != handles_.end()) {
      auto f = files_.find(it->second.inode);
      if (f != files_.end()) {
        for (const Write& w : f->second.pending) Apply(w, &f->second.durable, 0, w.bytes.size());
        f->second.pending.clear();
      }
    }
  }
  if (hook) hook(Moment::kAfterCommit, h);
  return rc;
}

}  // namespace kes::testing
