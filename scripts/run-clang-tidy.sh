#!/usr/bin/env bash
# clang-tidy over project sources with the profile in .clang-tidy; any finding fails.
set -euo pipefail
build=${1:-build/dev}
cd "$(dirname "$0")/.."
tidy=$(command -v clang-tidy || command -v clang-tidy-14)
mapfile -t files < <(git ls-files -- 'platform/*.cpp' 'common/*.cpp' 'recovery/*.cpp' 'setup/*.cpp' \
  'emulator/*.cpp' 'tools/*.cpp' | grep -vE '/crt/|HardwareEfi\.cpp')
[ ${#files[@]} -eq 0 ] && exit 0
# The database holds gcc's flags; clang is told to ignore those it does not know.
if ! out=$(printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 "$tidy" -p "$build" --quiet \
    --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-unused-command-line-argument 2>&1); then
  grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated' <<<"$out" >&2
  echo "clang-tidy found problems" >&2
  exit 1
fi
