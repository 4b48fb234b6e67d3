#!/usr/bin/env bash
# The main job: builds the emulator and the host drivers (debug, without the sanitizers of the
# dev preset, so it builds and runs quickly) and runs a whole recovery with zkemu recover: a
# small signed sample image served over HTTP on a loopback port, the machine booted with both
# drivers, the dialogs and progress on the terminal, and the report.
#
#   scripts/run.sh                                   zkemu recover (the sample image)
#   scripts/run.sh IMAGE-DIR --source local          zkemu recover with its options
#   scripts/run.sh samples/scenarios/first-boot.yaml --json     zkemu boot of a scenario
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=build/run
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=gcc \
    -DCMAKE_CXX_COMPILER=g++ -DZK_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" --target zkemu -j "$(nproc)"

case "${1:-}" in
  *.yaml | *.yml)
    exec "$build/zkemu" boot "$@"
    ;;
esac
exec "$build/zkemu" recover "$@"
