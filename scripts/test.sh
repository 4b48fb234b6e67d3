#!/usr/bin/env bash
# Builds everything (host and firmware presets) and runs every check: unit and emulator tests,
# the PE32+ image check, both drivers in OVMF under QEMU, clang-tidy on project code. Exits
# non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

cmake --preset efi >/dev/null
cmake --build --preset efi -j "$jobs"
scripts/check-efi-images.sh build/efi/RecoveryAgentDxe.efi build/efi/SetupFormsDxe.efi \
  build/efi/firmware-check/ZkCheckCompanion.efi
scripts/firmware-check.sh

scripts/run-clang-tidy.sh build/dev
scripts/fuzz-smoke.sh
echo "all checks passed"
