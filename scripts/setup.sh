#!/usr/bin/env bash
# Installs what building and testing kelvara needs; quiet and quick when everything is present.
set -euo pipefail
PYTHON=${PYTHON:-python3}

debian_packages=(g++ cmake ninja-build ccache libboost-dev libeigen3-dev nlohmann-json3-dev
                 zlib1g-dev libqhull-dev libpolyclipping-dev libgtest-dev)
missing=()
for package in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Python packages: module name -> distribution name.
declare -A python_packages=(
  [numpy]=numpy [scipy]=scipy [trimesh]=trimesh [pytest]=pytest [xdist]=pytest-xdist
  [scikit_build_core]=scikit-build-core [shapely]=shapely
)
missing=()
for module in "${!python_packages[@]}"; do
  "$PYTHON" -c "import $module" 2>/dev/null || missing+=("${python_packages[$module]}")
done
if ((${#missing[@]})); then
  echo "Installing Python packages: ${missing[*]}"
  "$PYTHON" -m pip install -q "${missing[@]}"
fi
