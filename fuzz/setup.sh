#!/usr/bin/env bash
# Installs the fuzzing tools (clang with libFuzzer and the sanitizer runtimes, and atheris for the
# Python harnesses). Only `make fuzz` calls this; the normal build and tests never need it.
set -euo pipefail
PYTHON=${PYTHON:-python3}

source "$(dirname "$0")/../scripts/debian_packages.sh"
install_debian_packages clang-14 libclang-rt-14-dev

# atheris ships binary wheels; without one for this interpreter the Python harnesses are skipped.
if ! "$PYTHON" -c "import atheris" 2>/dev/null; then
  echo "Installing atheris"
  "$PYTHON" -m pip install -q --only-binary=:all: atheris ||
    echo "atheris is not installable here: the Python harnesses will be skipped"
fi
