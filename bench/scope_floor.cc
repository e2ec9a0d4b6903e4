// scope_floor: what the end of one lock scope costs at least, whatever the
// engine does before it. A scope of random inserts or updates ends with
// every node it changed written once and the file synced; this writes that
// many random nodes of an index-sized file (one pwrite each) and calls
// fdatasync, round after round, with direct system calls.
//
// Usage: scope_floor [nodes (default 103000)] [changed per round (8500)]
//                    [rounds (20)] [directory (/tmp)]
//
// The defaults are the 10,000,000-record index of bench/run.sh (263 MB of
// 2560-byte nodes) and the leaves a scope of 10,000 random inserts changes
// there; 9800 4000 are the 1,000,000-record figures. Not part of the tests.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr long kNodeSize = 2560;
constexpr long kHeaderSize = 1024;

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long nodes = argc > 1 ? std::atol(argv[1]) : 103000;
  const long changed = argc > 2 ? std::atol(argv[2]) : 8500;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 20;
  const std::string path = std::string(argc > 4 ? argv[4] : "/tmp") + "/scope_floor.tmp";
  if (nodes <= 0 || changed <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: scope_floor [nodes] [changed per round] [rounds] [directory]\n");
    return 2;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    return 1;
  }
  std::vector<char> node(kNodeSize, 'x');
  for (long n = 0; n < nodes; ++n) {
    if (::pwrite(fd, node.data(), kNodeSize, kHeaderSize + n * kNodeSize) != kNodeSize) {
      std::perror("pwrite");
      return 1;
    }
  }
  if (::fdatasync(fd) != 0) std::perror("fdatasync");
  std::mt19937 rng(1);
  double write_ms = 0, sync_ms = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < changed; ++i) {
      node[0] = static_cast<char>(r);
      const long n = static_cast<long>(rng() % static_cast<unsigned long>(nodes));
      if (::pwrite(fd, node.data(), kNodeSize, kHeaderSize + n * kNodeSize) != kNodeSize) {
        std::perror("pwrite");
        return 1;
      }
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (::fdatasync(fd) != 0) std::perror("fdatasync");
    const auto t2 = std::chrono::steady_clock::now();
    write_ms += Ms(t0, t1);
    sync_ms += Ms(t1, t2);
  }
  ::close(fd);
  ::unlink(path.c_str());
  std::printf(
      "%ld nodes of %ld bytes, %ld written per round: write %.1f ms, fdatasync %.1f ms, "
      "%.1f ms a round\n",
      nodes, kNodeSize, changed, write_ms / rounds, sync_ms / rounds,
      (write_ms + sync_ms) / rounds);
  return 0;
}
