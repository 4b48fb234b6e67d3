#!/usr/bin/env bash
# Fails when driver code (platform/, common/, recovery/, setup/, emulator/probes/) includes a header of the C++
# standard library or a hosted C header: driver code is freestanding.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
allowed='stddef\.h|stdint\.h|stdarg\.h|stdbool\.h|limits\.h|float\.h|iso646\.h|stdalign\.h|stdnoreturn\.h'
hits=$(grep -rnE '^\s*#\s*include\s*<' platform common recovery setup emulator/probes --include='*.h' --include='*.cpp' \
  | grep -vE "#\s*include\s*<(${allowed})>" || true)
if [ -n "$hits" ]; then
  echo "driver code must stay freestanding; these includes are not allowed:" >&2
  echo "$hits" >&2
  exit 1
fi
