#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent; run as root
# (or through sudo) on Debian 12.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git
  clang clang-14 libclang-rt-14-dev clang-format
  # libraries
  libfmt-dev nlohmann-json3-dev libre2-dev libssl-dev zlib1g-dev
  libcurl4-openssl-dev unixodbc-dev unixodbc tdsodbc libpugixml-dev
  libcpp-httplib-dev ca-certificates
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # tools used by the scripts
  procps iproute2 netcat-openbsd freetds-bin
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "deps: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
