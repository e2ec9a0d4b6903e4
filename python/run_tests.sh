#!/usr/bin/env bash
# Runs the Python package's tests against a built libkesdb32.
#
#   python/run_tests.sh BUILD_DIR [pytest arguments...]
#
# Builds nothing: BUILD_DIR must hold libkesdb32.so (cmake --build BUILD_DIR).
# Makes a fresh virtual environment with Debian's interpreter, /usr/bin/python3,
# that sees the system's packages (pytest, dbfread, dbf, pandas, numpy, mypy;
# python3-venv, python3-setuptools and python3-wheel install the package
# offline), type-checks the package and its examples with mypy, installs
# the package from python/ into it and runs pytest with KESDB32_LIBRARY
# naming the built library. Fails when pytest fails or finds no tests.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_DIR [pytest arguments...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
library="$build/libkesdb32.so"
if [[ ! -e "$library" ]]; then
  echo "$0: $library not found; build the library first" >&2
  exit 2
fi

python=/usr/bin/python3
venv="$build/python-venv"
rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
# Build in a copy so that the source folder gets no build/ or egg-info.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/package" "$work/run"
cp -r "$here/pyproject.toml" "$here/README.md" "$here/kesdb" "$work/package/"
"$venv/bin/python" -m pip install --quiet --no-build-isolation --no-index --no-deps \
  "$work/package"

# The package and its examples must pass mypy in strict mode (the settings
# are in pyproject.toml); Debian's mypy, seen through the venv.
if "$venv/bin/python" -c 'import mypy' 2>/dev/null; then
  (cd "$here" && "$venv/bin/python" -m mypy --config-file pyproject.toml \
     --cache-dir "$work/mypy-cache" kesdb examples)
else
  echo "$0: mypy is not installed (Debian: mypy); the type check is skipped" >&2
fi

# Run from the tests folder's parent in a scratch directory, so that the
# installed package (not the source tree) is what the tests import.
cp -r "$here/tests" "$work/run/tests"
cd "$work/run"
"$venv/bin/python" -c 'import kesdb, sys; sys.exit(0 if "python-venv" in kesdb.__file__ else 1)' \
  || { echo "$0: the tests would not import the installed package" >&2; exit 1; }
set +e
KESDB32_LIBRARY="$library" "$venv/bin/python" -m pytest -p no:cacheprovider -q -rs tests "$@"
status=$?
set -e
if [[ $status -eq 5 ]]; then
  echo "$0: pytest collected no tests" >&2
  exit 1
fi
exit $status
