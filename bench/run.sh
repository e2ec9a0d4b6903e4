#!/bin/sh
# Builds the comparison benchmark (Release, in build/bench-release) and runs
# it: kesdb32 against SQLite and LMDB on the same data, one after the other.
#
#   bench/run.sh [--quick | --n N] [RESULT_DIR] [-- more compare_bench options]
#
# --quick runs 100,000 records instead of 1,000,000; --n N runs N records (a
# multiple of 400; --n 10000000 takes the better part of an hour and some
# gigabytes of disk in /tmp). kesdb32 runs with every library variable at
# its default (compare_bench --cache-mib M sets the caches). The table goes to the
# terminal and, with the JSON, to RESULT_DIR (default build/bench-results).
# Needs cmake, a C++20 compiler, libsqlite3-dev and liblmdb-dev. Never run by
# CI: it takes minutes and its figures depend on the machine.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
quick=
records=
out="$root/build/bench-results"
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=--quick; shift ;;
    --n) [ $# -ge 2 ] || { echo "bench/run.sh: --n needs a count" >&2; exit 2; }
         records="--n $2"; shift 2 ;;
    --) shift; break ;;
    -*) echo "usage: bench/run.sh [--quick | --n N] [RESULT_DIR] [-- compare_bench options]" >&2; exit 2 ;;
    *) out="$1"; shift ;;
  esac
done
build="$root/build/bench-release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKES_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kes_compare_bench -j2
mkdir -p "$out"
"$build/bench/kes_compare_bench" $quick $records --out "$out" "$@"
