#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those missing. Idempotent; runs apt-get
# as root (directly, or through sudo when available).
set -euo pipefail

packages=(
  g++ clang lld llvm cmake ninja-build
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-tidy clang-format
  libyaml-cpp-dev nlohmann-json3-dev libpcre2-dev
  dosfstools gdisk mtools openssl
  qemu-system-x86 ovmf jq
  libssl-dev libcurl4-openssl-dev curl nginx-light python3-pyftpdlib libcpp-httplib-dev
  libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q || true
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
