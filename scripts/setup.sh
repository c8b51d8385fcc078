#!/usr/bin/env bash
# Installs what building and testing kelvara needs; quiet and quick when everything is present.
set -euo pipefail
PYTHON=${PYTHON:-python3}

source "$(dirname "$0")/debian_packages.sh"
install_debian_packages g++ cmake ninja-build ccache libboost-dev libboost-regex-dev libeigen3-dev nlohmann-json3-dev \
  zlib1g-dev libqhull-dev libpolyclipping-dev libgtest-dev liblapack-dev libopenblas-serial-dev \
  klayout
# The browser of the one real-browser test of the viewer's packets (driven by playwright).
install_debian_packages chromium
# A locale with a decimal comma, for the tests that numbers are read alike in every locale.
if ! locale -a 2>/dev/null | grep -qiE '^de_DE\.utf-?8$'; then
  install_debian_packages locales
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)$/\1/' /etc/locale.gen
  $sudo locale-gen > /dev/null
fi

# Python packages: module name -> distribution name.
declare -A python_packages=(
  [numpy]=numpy [scipy]=scipy [trimesh]=trimesh [pytest]=pytest [xdist]=pytest-xdist
  [scikit_build_core]=scikit-build-core [shapely]=shapely [skrf]=scikit-rf [gdstk]=gdstk [klayout]="klayout>=0.29.12"
  [osqp]="osqp>=1,<2" [bjdata]=bjdata
  [openvaf_py]=openvaf-py [playwright]=playwright
)
# One interpreter looks them all up, without importing them (importing takes seconds).
missing=()
for module in $("$PYTHON" -c 'import importlib.util, sys
print(" ".join(m for m in sys.argv[1:] if importlib.util.find_spec(m) is None))' "${!python_packages[@]}"); do
  missing+=("${python_packages[$module]}")
done
if ((${#missing[@]})); then
  echo "Installing Python packages: ${missing[*]}"
  "$PYTHON" -m pip install -q "${missing[@]}"
fi
