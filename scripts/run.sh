#!/usr/bin/env bash
# The main job: builds the emulator and the host drivers (debug, without the sanitizers of the
# dev preset, so it builds and runs quickly) and boots the sample machine with both drivers, showing the screen and the report.
#
#   scripts/run.sh                                   boots samples/scenarios/recovery-needed.yaml
#   scripts/run.sh samples/scenarios/first-boot.yaml --json
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=build/run
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=gcc \
    -DCMAKE_CXX_COMPILER=g++ -DZK_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" --target zkemu -j "$(nproc)"

scenario=samples/scenarios/recovery-needed.yaml
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  scenario=$1
  shift
fi
exec "$build/zkemu" boot "$scenario" "$@"
