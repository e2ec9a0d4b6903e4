#!/usr/bin/env python3
"""Fails when a function of the engine, the tool or the SQL module is longer
than the limit: a function that long does several things, and each of them
wants a name of its own.

A function's length is counted from the line that names it to the line of
its closing brace, both included, as Universal Ctags reports them (the
package universal-ctags). Usage: .ci/function_length.py [--limit N] [dir...]
from the top of the tree; the folders default to src, tools and sql.
"""
import argparse
import subprocess
import sys

LIMIT = 100
FOLDERS = ["src", "tools", "sql"]


def functions(folders):
    """Yields (path, first line, last line, name) of every function defined."""
    out = subprocess.run(
        ["ctags", "-R", "-f", "-", "--languages=C,C++", "--kinds-C=f", "--kinds-C++=f",
         "--fields=+nKe", "--extras=-F"] + folders,
        check=True, capture_output=True, text=True).stdout
    for row in out.splitlines():
        if row.startswith("!_"):
            continue
        cols = row.split("\t")
        fields = dict(c.split(":", 1) for c in cols[3:] if ":" in c)
        if "line" in fields and "end" in fields:
            yield cols[1], int(fields["line"]), int(fields["end"]), cols[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--limit", type=int, default=LIMIT)
    parser.add_argument("folders", nargs="*", default=FOLDERS)
    args = parser.parse_args()
    long_ones = sorted((last - first + 1, path, first, name)
                       for path, first, last, name in functions(args.folders)
                       if last - first + 1 > args.limit)
    for length, path, first, name in reversed(long_ones):
        print(f"{path}:{first}: {name} has {length} lines, more than {args.limit}")
    return 1 if long_ones else 0


if __name__ == "__main__":
    sys.exit(main())
