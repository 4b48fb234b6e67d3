#!/usr/bin/env bash
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
echo "the emulator has not landed yet"
